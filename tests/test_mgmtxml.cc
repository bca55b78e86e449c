// SPDX-License-Identifier: BSD-2-Clause
// The XML output stand-in: what it writes for the tool's calls, read back
// by libxml2. Every case runs in a child, which starts with no element open.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>

#include "platform/mgmtxml.h"
#include "support/process.h"
#include "support/xmlview.h"
#include "tags.h"

namespace {

using xmlview::Doc;
using xmlview::elements;
using xmlview::name;
using xmlview::names;
using xmlview::parse;
using xmlview::prop;
using xmlview::text;

// Runs sequences of the XML output calls in child processes and checks what reaches standard
// output, mostly as a tree parsed by libxml2. Most tests hand a lambda to in_xml_mode, which
// switches the child to XML before running it; the parent then walks the parsed elements or
// compares exact text. The calls share a stack of open elements, so their order matters: a named
// close has to match the innermost open element. Values that a child must report besides the XML,
// such as a count of refused calls, go through standard error.
const tag_entry *const kList = X509_TAG(X509_TAG_X509_CERTIFICATE_INFO_LIST);
const tag_entry *const kInfo = X509_TAG(X509_TAG_X509_CERTIFICATE_INFO);
const tag_entry *const kValidity = X509_TAG(X509_TAG_VALIDITY);
const tag_entry *const kNotBefore = X509_TAG(X509_TAG_NOT_BEFORE);
const tag_entry *const kIdentifier = X509_TAG(X509_TAG_IDENTIFIER);
const tag_entry *const kCommonName = X509_TAG(X509_TAG_COMMON_NAME);
const tag_entry *const kDn = X509_TAG(X509_TAG_DISTINGUISHED_NAME);

// Runs body in a child in XML mode and returns what it wrote.
testproc::Outcome in_xml_mode(const std::function<void()> &body)
{
    return testproc::run_child([&] {
        // Set in the child, so the parent stays as it was. TextModeWritesNothing depends on that,
        // as it never sets the flag itself.
        xml_on_board = 1;
        body();
        // The status is fixed, so a body can only report a result through what it prints.
        return 0;
    });
}

// Encodes one code point in one to three bytes: 0xE9 becomes C3 A9, and 0xE001 becomes EE 80 81.
// There is no four-byte form, so cp must stay below 0x10000; read_back passes at most 0xE01F.
void append_utf8(std::string &out, unsigned cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// What a parser reads back for the bytes of a value: each byte stands for
// its own code point (Latin-1), except that a control byte other than
// tab, LF and CR comes back as its private-use character U+E000 + byte.
std::string read_back(const std::string &bytes)
{
    std::string out;
    // The loop variable is unsigned because a signed char would make bytes from 0x80 up negative,
    // and the test below would take them for control bytes.
    for (unsigned char b : bytes) {
        bool control = b < 0x20 && b != '\t' && b != '\n' && b != '\r';
        append_utf8(out, control ? 0xE000u + b : b);
    }
    return out;
}

std::string every_byte()
{
    std::string s;
    // Starts at 1 because the values are passed as C strings, which a zero byte would cut short.
    // The counter is an int, since an unsigned char could never exceed 255 and the loop would not
    // end.
    for (int b = 1; b <= 255; b++)
        s += static_cast<char>(b);
    return s;
}

}  // namespace

// The one place where the exact text is the point.
TEST(MgmtXml, Layout)
{
    testproc::Outcome o = in_xml_mode([] {
        // Attribute text is passed as an argument to "%s", so a percent sign in it is not read as
        // a conversion.
        xml_subtree_open(nullptr, kList, "%s", xml_attr_xmlns("urn:example:x509"));
        xml_send_open(nullptr, kInfo, 4, xml_attr_style("verbose"), nullptr);
        xml_send_all(nullptr, kIdentifier, 1, nullptr, "router1");
        xml_subtree_open(nullptr, kValidity, nullptr);
        xml_subtree_open(nullptr, kNotBefore, "%s", xml_attr_seconds(1615107900));
        // The text is the test's own and agrees with the attribute above: 1615107900 seconds is
        // 09:05:00 GMT on 7 March 2021.
        xml_send(nullptr, 1, "%s", "Mar 07 09:05:00 2021 GMT");
        xml_subtree_close();
        xml_subtree_once();
        xml_subtree_close();
        xml_subtree_once();
        // Opened and closed with nothing inside, this element shrinks to a single empty tag, while
        // the empty string sent for kCommonName below keeps a start and an end tag.
        xml_subtree_open(nullptr, kDn, nullptr);
        xml_subtree_close();
        xml_subtree_once();
        xml_send_all(nullptr, kCommonName, 1, nullptr, "");
        xml_send_close(nullptr, kInfo, 4);
        xml_subtree_close();
        xml_subtree_once();
    });
    EXPECT_EQ(o.status, 0);
    // Each open level indents by two spaces. An element that holds text ends on the same line, and
    // one that holds elements ends on a line of its own.
    EXPECT_EQ(o.out,
              "<x509-certificate-info-list xmlns=\"urn:example:x509\">\n"
              "  <x509-certificate-info style=\"verbose\">\n"
              "    <identifier>router1</identifier>\n"
              "    <validity>\n"
              "      <not-before seconds=\"1615107900\">Mar 07 09:05:00 2021 GMT</not-before>\n"
              "    </validity>\n"
              "    <distinguished-name/>\n"
              "    <common-name></common-name>\n"
              "  </x509-certificate-info>\n"
              "</x509-certificate-info-list>\n");
}

TEST(MgmtXml, NestingAndAttributesReadBack)
{
    testproc::Outcome o = in_xml_mode([] {
        xml_subtree_open(nullptr, kList, "%s", xml_attr_xmlns("urn:example:x509"));
        // Zero, a negative time and both ends of the 64-bit range, in the order of want below. The
        // braces reject a narrower time_t at compile time.
        for (time_t t : {time_t{0}, time_t{-1}, time_t{INT64_MAX}, time_t{INT64_MIN}}) {
            xml_send_open(nullptr, kInfo, 4, xml_attr_style("verbose"), nullptr);
            xml_subtree_open(nullptr, kValidity, nullptr);
            xml_subtree_open(nullptr, kNotBefore, "%s", xml_attr_seconds(t));
            xml_send(nullptr, 1, "%s", "t");
            xml_subtree_close();
            xml_subtree_once();
            xml_subtree_close();
            xml_subtree_once();
            xml_send_close(nullptr, kInfo, 4);
        }
        xml_subtree_close();
        xml_subtree_once();
    });
    Doc doc = parse(o.out);
    ASSERT_TRUE(doc) << o.out;
    xmlNode *root = xmlDocGetRootElement(doc.get());
    EXPECT_EQ(name(root), "x509-certificate-info-list");
    ASSERT_NE(root->ns, nullptr);
    // libxml2 keeps an xmlns declaration as a namespace and not as an attribute, so it is read
    // from ns and not with prop.
    EXPECT_STREQ(reinterpret_cast<const char *>(root->ns->href), "urn:example:x509");

    const char *want[] = {"0", "-1", "9223372036854775807", "-9223372036854775808"};
    std::vector<xmlNode *> infos = elements(root);
    // Fatal, because want[i] in the loop has just four entries.
    ASSERT_EQ(infos.size(), 4u);
    for (size_t i = 0; i < infos.size(); i++) {
        SCOPED_TRACE(want[i]);
        EXPECT_EQ(prop(infos[i], "style"), "verbose");
        std::vector<xmlNode *> validity = elements(infos[i]);
        ASSERT_EQ(names(validity), std::vector<std::string>{"validity"});
        std::vector<xmlNode *> times = elements(validity[0]);
        ASSERT_EQ(names(times), std::vector<std::string>{"not-before"});
        EXPECT_EQ(prop(times[0], "seconds"), want[i]);
        EXPECT_EQ(text(times[0]), "t");
    }
}

// Hostile values come back exactly, as element text through both calls
// that write text and as an attribute value.
TEST(MgmtXml, ValuesReadBackExactly)
{
    const struct {
        const char *what;
        std::string value;
    } cases[] = {
        {"every byte", every_byte()},
        {"markup", "<&>\"'"},
        {"section end", "]]>"},
        {"line ends and tabs", "a\r\nb\rc\n\td \t"},
        {"references", "&amp;&#233;&#xe001;"},
        {"empty", ""},
        // Longer than the stand-in escapes in one piece, with bytes that
        // need escaping on both sides of each piece boundary.
        {"long", [] {
             std::string s;
             // The limit is 1572864 bytes and each round adds 255, so the string ends at 6169
             // rounds, or 1573095 bytes.
             while (s.size() < (size_t{3} << 19))
                 s += every_byte();
             return s;
         }()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testproc::Outcome o = in_xml_mode([&] {
            xml_subtree_open(nullptr, kList, nullptr);
            xml_send_all(nullptr, kCommonName, 1, nullptr, c.value.c_str());
            xml_subtree_open(nullptr, kNotBefore, nullptr);
            // every_byte contains a percent sign, so the value must be an argument and not the
            // format itself.
            xml_send(nullptr, 1, "%s", c.value.c_str());
            xml_subtree_close();
            xml_subtree_once();
            xml_send_open(nullptr, kInfo, 4, xml_attr_style(c.value.c_str()), nullptr);
            xml_send_close(nullptr, kInfo, 4);
            xml_subtree_close();
            xml_subtree_once();
        });
        Doc doc = parse(o.out);
        ASSERT_TRUE(doc);
        std::vector<xmlNode *> kids = elements(xmlDocGetRootElement(doc.get()));
        ASSERT_EQ(names(kids),
                  (std::vector<std::string>{"common-name", "not-before", "x509-certificate-info"}));
        // One expected string serves all three places, although a parser turns a raw CR in text
        // into LF, and raw tabs and line ends in an attribute into spaces. Those bytes therefore
        // have to be written as character references.
        std::string want = read_back(c.value);
        // Compared as a bool so that a failure prints the label alone; in the long case both
        // strings exceed a megabyte and a half.
        EXPECT_TRUE(text(kids[0]) == want) << "xml_send_all";
        EXPECT_TRUE(text(kids[1]) == want) << "xml_send";
        EXPECT_TRUE(prop(kids[2], "style") == want) << "attribute";
    }
}

TEST(MgmtXml, ErrorReportDeclaresItsPrefix)
{
    testproc::Outcome o = in_xml_mode([] {
        xml_error(0, 0, "x509tool", 0, 0, 0, 0, 0, "Error writing to directory %s\n", "<d&r>");
    });
    Doc doc = parse(o.out);
    ASSERT_TRUE(doc) << o.out;
    xmlNode *root = xmlDocGetRootElement(doc.get());
    EXPECT_EQ(name(root), "error");
    // libxml2 leaves ns null for a prefix that nothing declares. The error element is the root
    // here, so the declaration has to be its own.
    ASSERT_NE(root->ns, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char *>(root->ns->prefix), "xnm");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test,
    // and the rest of the URI is left open.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(root->ns->href)).rfind(
                  "http://" X509TOOL_NS_HOST "/", 0),
              0u);
    std::vector<xmlNode *> kids = elements(root);
    ASSERT_EQ(names(kids), (std::vector<std::string>{"source-daemon", "message"}));
    EXPECT_EQ(text(kids[0]), "x509tool");
    EXPECT_EQ(text(kids[1]), "Error writing to directory <d&r>\n");
}

// An error in the middle of a result: the report lands inside it and the
// unwind closes everything, leaving one document.
TEST(MgmtXml, UnwindClosesEverythingOpen)
{
    testproc::Outcome o = in_xml_mode([] {
        xml_subtree_open(nullptr, kList, "%s", xml_attr_xmlns("urn:example:x509"));
        xml_send_open(nullptr, kInfo, 4, xml_attr_style("verbose"), nullptr);
        xml_subtree_open(nullptr, kValidity, nullptr);
        xml_subtree_open(nullptr, kNotBefore, nullptr);
        xml_error(0, 0, "x509tool", 0, 0, 0, 0, 0, "%s", "Invalid certificate");
        xml_subtree_unwind();
        // Nothing is left to close.
        if (xml_subtree_close() != -1)
            printf("closed after unwind\n");
    });
    Doc doc = parse(o.out);
    ASSERT_TRUE(doc) << o.out;
    xmlNode *n = xmlDocGetRootElement(doc.get());
    // Walks down one level per name, each time requiring a single child, and ends with n at the
    // error element.
    for (const char *want : {"x509-certificate-info", "validity", "not-before", "error"}) {
        std::vector<xmlNode *> kids = elements(n);
        ASSERT_EQ(kids.size(), 1u) << want;
        n = kids[0];
        EXPECT_EQ(name(n), want);
    }
    EXPECT_EQ(text(elements(n).at(1)), "Invalid certificate");
    // The search starts before the final newline, so the substring is the whole last line. Had the
    // second close succeeded, the child's own message would stand there instead.
    EXPECT_EQ(o.out.substr(o.out.rfind('\n', o.out.size() - 2) + 1),
              "</x509-certificate-info-list>\n");
}

// Calls out of order are refused and leave the document well-formed.
TEST(MgmtXml, MisplacedCallsAreRefused)
{
    testproc::Outcome o = in_xml_mode([] {
        int refused = 0;
        // Each comparison adds 1 when the call returns -1. Three calls come with nothing open, one
        // names an outer element, and two pass an unusable tag, which makes the 6 expected below.
        refused += xml_send(nullptr, 1, "%s", "stray") == -1;
        refused += xml_subtree_close() == -1;
        refused += xml_send_close(nullptr, kList, 4) == -1;
        xml_send_open(nullptr, kList, 4, nullptr, nullptr);
        xml_send_open(nullptr, kInfo, 4, nullptr, nullptr);
        refused += xml_send_close(nullptr, kList, 4) == -1;  // not the innermost
        refused += xml_send_all(nullptr, nullptr, 1, nullptr, "x") == -1;
        refused += xml_send_all(nullptr, &x509_ui_tags[X509_TAG_COUNT], 1, nullptr, "x") == -1;
        // This lands inside kInfo, and the two closes after it match, only if the refused calls
        // left the stack untouched.
        xml_send_all(nullptr, kIdentifier, 1, nullptr, "inside");
        xml_send_close(nullptr, kInfo, 4);
        xml_send_close(nullptr, kList, 4);
        // Sent to standard error to keep the count out of the XML that is parsed.
        fprintf(stderr, "%d", refused);
    });
    EXPECT_EQ(o.err, "6");
    Doc doc = parse(o.out);
    ASSERT_TRUE(doc) << o.out;
    xmlNode *root = xmlDocGetRootElement(doc.get());
    EXPECT_EQ(name(root), "x509-certificate-info-list");
    std::vector<xmlNode *> info = elements(root);
    ASSERT_EQ(names(info), std::vector<std::string>{"x509-certificate-info"});
    ASSERT_EQ(names(elements(info[0])), std::vector<std::string>{"identifier"});
    EXPECT_EQ(o.out.find("stray"), std::string::npos);
}

// The open elements are a fixed stack: an element past 32 levels is
// refused, and the error report still has room for its own two.
TEST(MgmtXml, NestingBeyondTheStackIsRefused)
{
    testproc::Outcome o = in_xml_mode([] {
        for (int i = 0; i < 32; i++)
            xml_subtree_open(nullptr, kDn, nullptr);
        // With 32 elements open, each of the three ways to start one must fail. xml_send_all
        // counts too, although it would close its element at once.
        int refused = (xml_subtree_open(nullptr, kDn, nullptr) == -1) +
                      (xml_send_open(nullptr, kInfo, 4, nullptr, nullptr) == -1) +
                      (xml_send_all(nullptr, kIdentifier, 1, nullptr, "deep") == -1);
        // The error element takes level 33, and its two children take level 34 one after the
        // other.
        xml_error(0, 0, "x509tool", 0, 0, 0, 0, 0, "%s", "deepest");
        // Frees one level, so 31 stay open and the identifier sent next fits as the 32nd.
        xml_subtree_close();
        int written = xml_send_all(nullptr, kIdentifier, 1, nullptr, "room again") == 0;
        xml_subtree_unwind();
        fprintf(stderr, "%d %d", refused, written);
    });
    EXPECT_EQ(o.err, "3 1");
    Doc doc = parse(o.out);
    ASSERT_TRUE(doc) << o.out;
    xmlNode *n = xmlDocGetRootElement(doc.get());
    // Starting from the root, 31 steps down leave n at the 32nd and innermost element. The
    // identifier sent after the close is therefore in its parent, as the last child.
    for (int level = 1; level < 32; level++) {
        ASSERT_EQ(name(n), "distinguished-name") << level;
        n = elements(n).at(0);
    }
    EXPECT_EQ(names(elements(n)), std::vector<std::string>{"error"});
    EXPECT_EQ(text(elements(elements(n)[0]).at(1)), "deepest");
    EXPECT_EQ(text(elements(n->parent).back()), "room again");
    // The bare word would also match "deepest" in the error report. With the "<" of an end tag
    // after it, only the refused identifier's text can match.
    EXPECT_EQ(o.out.find("deep<"), std::string::npos);
}

TEST(MgmtXml, TextModeWritesNothing)
{
    // Calls run_child directly, because in_xml_mode would turn XML on.
    testproc::Outcome o = testproc::run_child([] {
        xml_subtree_open(nullptr, kList, "%s", xml_attr_xmlns("urn:example:x509"));
        xml_send_all(nullptr, kIdentifier, 1, nullptr, "router1");
        xml_subtree_close();
        xml_subtree_once();
        xml_error(0, 0, "x509tool", 0, 0, 0, 0, 0, "%s", "failed");
        xml_subtree_unwind();
        return 0;
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
}

// A complete document reaches standard output even when the process then
// ends without flushing stdio.
TEST(MgmtXml, CompleteDocumentIsFlushed)
{
    const struct {
        const char *what;
        void (*calls)();
        const char *want;
    } cases[] = {
        {"subtree once",
         [] {
             xml_subtree_open(nullptr, kList, nullptr);
             xml_send_all(nullptr, kIdentifier, 1, nullptr, "a");
             xml_subtree_close();
             xml_subtree_once();
         },
         "<x509-certificate-info-list>\n  <identifier>a</identifier>\n"
         "</x509-certificate-info-list>\n"},
        {"send close",
         [] {
             xml_send_open(nullptr, kInfo, 4, nullptr, nullptr);
             xml_send_close(nullptr, kInfo, 4);
         },
         "<x509-certificate-info/>\n"},
        {"unwind",
         [] {
             xml_subtree_open(nullptr, kList, nullptr);
             xml_subtree_unwind();
         },
         "<x509-certificate-info-list/>\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The return type is spelled out because the body has no return statement, and it would
        // otherwise be deduced as void.
        testproc::Outcome o = testproc::run_child([&]() -> int {
            xml_on_board = 1;
            c.calls();
            // Skips the flush that a normal exit makes, so text still in the stdio buffer would be
            // missing from o.out.
            _exit(0);
        });
        EXPECT_EQ(o.out, c.want);
    }
}

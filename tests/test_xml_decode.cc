// SPDX-License-Identifier: BSD-2-Clause
// Decoding of references and attribute lists, and the round trip from the
// escaper.
//
// The report of a malformed numeric reference is made once per process, so
// every case that decodes one runs in a child process: this process must
// never decode one itself, or the children it forks later would inherit a
// spent report flag.
#include <gtest/gtest.h>
#include <mlk/xml_codec.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

using namespace std::string_literals;

constexpr char kUntouched = '\x5A';

// Checks one well-formed decoding: the result for every size from 0 to the
// decoded length plus one (bytes that fit written, nothing beyond them, the
// terminator only on success), and the same text decoded in place.
void check_decodes(const std::string &src, const std::string &want)
{
    int need = static_cast<int>(want.size()) + 1;
    for (int size = 0; size <= need; size++) {
        std::string buf(want.size() + 8, kUntouched);
        int r = xml_unescape(buf.data(), size, src.c_str(), 0);
        ASSERT_EQ(r, size == need ? 0 : 1) << "size " << size;
        size_t fits = std::min(want.size(), static_cast<size_t>(size));
        ASSERT_EQ(buf.substr(0, fits), want.substr(0, fits)) << "size " << size;
        size_t end = r == 0 ? fits + 1 : fits;
        if (r == 0) {
            ASSERT_EQ(buf[fits], '\0');
        }
        ASSERT_EQ(buf.find_first_not_of(kUntouched, end), std::string::npos) << "size " << size;
    }
    std::string in_place = src + '\0';
    ASSERT_EQ(xml_unescape(in_place.data(), static_cast<int>(in_place.size()), in_place.data(), 1), 0);
    EXPECT_EQ(in_place.substr(0, want.size() + 1), want + '\0');
}

TEST(XmlUnescape, WellFormedText)
{
    static const struct {
        std::string src, want;
    } kCases[] = {
        // Named references.
        {"a&lt;b&amp;c", "a<b&c"},
        {"&gt;&quot;&apos;", ">\"'"},
        {"&amp;lt;", "&lt;"},  // decoded once, not twice
        // Numeric references give the low 8 bits of their number.
        {"&#65;&#x42;", "AB"},
        {"&#233;&#xe01b;", "\xe9\x1b"},
        {"&#8364;", "\xac"},
        {"&#321;&#x1F641;", "AA"},
        {"&#;", "\0"s},
        {"&#x;z", "\0z"s},
        // strtoul's own syntax: blanks, a sign, a "0x" prefix in base 16.
        {"&# 65;&#\t+66;", "AB"},
        {"&#-191;", "A"},
        {"&#x0x41;&#x4a;", "AJ"},
        {"&#99999999999999999999999;", "\xff"},
        // Not references: the "&" stays.
        {"&nbsp;", "&nbsp;"},
        {"&amp", "&amp"},
        {"&GT;", "&GT;"},
        {"&", "&"},
        {"a & b&&amp;", "a & b&&"},
        // In place, the write position lags the read one by more and more.
        {"&lt;&lt;&lt;0123456789abcdefghijklmnopqrstuvwxyz&gt;&gt;tail", "<<<0123456789abcdefghijklmnopqrstuvwxyz>>tail"},
        {"plain text with no references", "plain text with no references"},
        {"", ""},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.src);
        check_decodes(c.src, c.want);
    }
}

TEST(XmlUnescape, KeepsErrno)
{
    char buf[8];
    errno = EEXIST;
    EXPECT_EQ(xml_unescape(buf, sizeof buf, "&#99999999999999999999999;", 0), 0);
    EXPECT_EQ(errno, EEXIST);
}

// The bytes that decoding src with room to spare writes before the
// terminator; the decoded text may hold NULs, so two fills tell the written
// bytes from the untouched ones. Empty with ok false when decoding fails.
std::string decoded(const std::string &src, bool &ok)
{
    std::string a(src.size() + 1, '\0'), b(src.size() + 1, '\xff');
    int size = static_cast<int>(a.size());
    ok = xml_unescape(a.data(), size, src.c_str(), 0) == 0 &&
         xml_unescape(b.data(), size, src.c_str(), 0) == 0;
    size_t n = 0;
    while (ok && a[n] == b[n])
        n++;
    return ok ? a.substr(0, n - 1) : std::string();
}

// Decodes the sources in turn in a fresh child process; its standard
// output carries the decoded bytes and its standard error the log.
testproc::Outcome decode_in_child(const std::vector<std::string> &sources)
{
    return testproc::run_child([&] {
        for (const std::string &src : sources) {
            bool ok = false;
            std::string out = decoded(src, ok);
            if (!ok)
                return 2;
            fwrite(out.data(), 1, out.size(), stdout);
        }
        return 0;
    });
}

std::string report(const std::string &data)
{
    return "RUROZA_XML_DECODE_FAILED: Invalid XML encoding '" + data + "', skipping to ';'\n";
}

TEST(XmlUnescape, MalformedNumericReference)
{
    static const struct {
        std::string src, want, logged;
    } kCases[] = {
        {"x&#12ab;y", "x\x0cy", "&#12ab"},
        {"&#X41;z", "\0z"s, "&#X41;"},     // only a lower-case x means hex
        {"a&#x4g1;b;c", "a\x04" "b;c", "&#x4g1"},
        {"&#-;", "\0"s, "&#-;"},
        {"&#12 no semicolon", "\x0c", "&#12 n"},  // skipped to the end
        {"a&#", "a\0"s, "&#"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.src);
        testproc::Outcome o = decode_in_child({c.src});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, c.want);
        EXPECT_EQ(o.err, report(c.logged));
    }
}

TEST(XmlUnescape, MalformedReferenceReportedOncePerProcess)
{
    testproc::Outcome o = decode_in_child({"x&#12ab;y", "x&#12ab;y", "&#X41;"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "x\x0cyx\x0cy\0"s);
    EXPECT_EQ(o.err, report("&#12ab"));
}

TEST(XmlCodec, EscapeThenDecodeGivesBackTheText)
{
    std::vector<std::string> texts;
    for (int c = 1; c < 256; c++)
        texts.push_back("<" + std::string(1, static_cast<char>(c)) + "&");
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> length(0, 64);
    std::uniform_int_distribution<int> any(1, 255);
    for (int i = 0; i < 1000; i++) {
        std::string s(static_cast<size_t>(length(rng)), ' ');
        for (char &b : s)
            b = static_cast<char>(any(rng));
        texts.push_back(s);
    }
    for (const std::string &text : texts) {
        for (int attr : {0, 1}) {
            SCOPED_TRACE(testing::Message() << '"' << text << "\" attr " << attr);
            int n = xml_escaped_size(text.c_str(), attr, 0);
            std::string escaped = text;
            if (n != 0) {
                escaped.assign(static_cast<size_t>(n) + 1, kUntouched);
                ASSERT_EQ(xml_escape(escaped.data(), n + 1, text.c_str(), attr, 0), 0);
                escaped.resize(static_cast<size_t>(n));
            }
            std::string back(escaped.size() + 1, kUntouched);
            ASSERT_EQ(xml_unescape(back.data(), static_cast<int>(back.size()), escaped.c_str(), 0), 0);
            EXPECT_EQ(std::string(back.c_str()), text);
        }
    }
}

TEST(XmlCodec, SectionSignLosesTheControlByte)
{
    const char text[] = "a\x01\x1f\tb";
    int n = xml_escaped_size(text, 0, 1);
    std::string escaped(static_cast<size_t>(n) + 1, kUntouched);
    ASSERT_EQ(xml_escape(escaped.data(), n + 1, text, 0, 1), 0);
    char back[16];
    ASSERT_EQ(xml_unescape(back, sizeof back, escaped.c_str(), 0), 0);
    EXPECT_STREQ(back, "a\xa7\xa7\tb");
}

// Attribute lists.

constexpr unsigned kSpare = 3;  // slots past the array, which must stay untouched

struct AttrCase {
    const char *text;
    unsigned slots;
    int result;
    // What the slots hold from slot 0 on: texts for names and values, nullptr
    // for a null pointer; every slot after these must be untouched.
    std::vector<const char *> want;
};

void check_attributes(const AttrCase &c)
{
    char marker = 0;
    std::string text = c.text;
    std::vector<char *> slots(c.slots + kSpare, &marker);
    EXPECT_EQ(xml_parse_attributes(slots.data(), c.slots, text.data()), c.result);
    for (size_t i = 0; i < slots.size(); i++) {
        SCOPED_TRACE(testing::Message() << "slot " << i);
        if (i >= c.want.size()) {
            EXPECT_EQ(slots[i], &marker);
        } else if (c.want[i] == nullptr) {
            EXPECT_EQ(slots[i], nullptr);
        } else {
            ASSERT_NE(slots[i], nullptr);
            ASSERT_NE(slots[i], &marker);
            // Names and values point into the caller's text.
            ASSERT_GE(slots[i], text.data());
            ASSERT_LT(slots[i], text.data() + text.size());
            EXPECT_STREQ(slots[i], c.want[i]);
        }
    }
}

TEST(XmlParseAttributes, Lists)
{
    static const AttrCase kCases[] = {
        // Well-formed lists.
        {"a=\"1\" b='x&amp;y'", 5, 0, {"a", "1", "b", "x&y", nullptr}},
        {"a=\"1\"b=\"2\"", 5, 0, {"a", "1", "b", "2", nullptr}},
        {"a = \"1\"", 3, 0, {"a", "1", nullptr}},
        {" \ta=\t'1'\n ", 3, 0, {"a", "1", nullptr}},
        {"my name='v'", 3, 0, {"my name", "v", nullptr}},
        {"=\"v\"", 3, 0, {"", "v", nullptr}},
        {"q=\"it's\" r='say \"hi\"'", 5, 0, {"q", "it's", "r", "say \"hi\"", nullptr}},
        {"e='' f=\"&lt;&#65;&gt;\"", 5, 0, {"e", "", "f", "<A>", nullptr}},
        {"   ", 3, 0, {nullptr}},
        // Null and empty texts.
        {"", 3, 1, {nullptr}},
        // Malformed attributes keep the pairs before them.
        {"a=1", 3, 1, {nullptr}},
        {"a=\"1", 3, 1, {nullptr}},
        {"novalue", 3, 1, {nullptr}},
        {"a=\"1\" b=2", 5, 1, {"a", "1", nullptr}},
        {"a=\"1\" junk", 5, 1, {"a", "1", nullptr}},
        {"a='1\"", 5, 1, {nullptr}},
        // Slot limits: nothing is stored outside the array.
        {"a=\"1\"", 2, 0, {"a", "1"}},
        {"a=\"1\" ", 2, 1, {"a", "1"}},
        {"a=\"1\" b=\"2\"", 2, 1, {"a", "1"}},
        {"a=\"1\"", 0, 1, {}},
        {"", 0, 1, {}},
        {" ", 0, 1, {}},
        // One slot left for a pair: it gets the null pointer.
        {"a=\"1\"", 1, 1, {nullptr}},
        {"a=\"1\" b=\"2\"", 3, 1, {"a", "1", nullptr}},
        {"a=\"1\" ", 3, 0, {"a", "1", nullptr}},
    };
    for (const AttrCase &c : kCases) {
        SCOPED_TRACE(testing::Message() << c.text << " in " << c.slots << " slots");
        check_attributes(c);
    }
}

TEST(XmlParseAttributes, NullText)
{
    char marker = 0;
    char *slots[2] = {&marker, &marker};
    EXPECT_EQ(xml_parse_attributes(slots, 2, nullptr), 1);
    EXPECT_EQ(slots[0], nullptr);
    EXPECT_EQ(slots[1], &marker);
    slots[0] = &marker;
    EXPECT_EQ(xml_parse_attributes(slots, 0, nullptr), 1);
    EXPECT_EQ(slots[0], &marker);
}

TEST(XmlParseAttributes, NameEndsAtFirstBlankBeforeEquals)
{
    // The NUL goes over the first blank, so the bytes up to the "=" stay.
    std::string text = "ab \t=\"v\"";
    char *slots[3];
    ASSERT_EQ(xml_parse_attributes(slots, 3, text.data()), 0);
    EXPECT_EQ(text, "ab\0\t=\"v\0"s);
    EXPECT_EQ(slots[0], text.data());
    EXPECT_EQ(slots[1], text.data() + 6);
}

}  // namespace

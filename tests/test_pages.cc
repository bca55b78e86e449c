// SPDX-License-Identifier: BSD-2-Clause
// What README.md and the manual pages say, held against the tool and the
// library: the examples run as written (each command through the shell,
// in a directory holding the files the example speaks of, with the built
// tool first in PATH, its output compared with what the page shows), and
// the statements of CAVEATS and their like that a run can show.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <mlk/xml_codec.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "support/certfactory.h"
#include "support/process.h"
#include "support/schema.h"
#include "support/toolrun.h"
#include "support/xmlview.h"

namespace {

using certfactory::Cert;
using Lines = std::vector<std::string>;

// One command of a page, and the lines the page shows it printing.
struct Command {
    std::string text;
    Lines shown;
    bool output_shown;  // false: a command shown alone, which must succeed quietly or not
};

// The commands that a page shows together, run one after the other in one
// directory.
struct Example {
    std::string page;
    std::vector<Command> commands;
};

std::string source_file(const std::string &name)
{
    std::ifstream in(std::string(X509TOOL_SOURCE_DIR) + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Lines split_lines(const std::string &text)
{
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool starts_with(const std::string &s, const std::string &prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

// README: each indented line "$ command", with the indented lines up to the
// next command or the end of the block as its output.
std::vector<Example> readme_examples()
{
    std::vector<Example> examples;
    bool in_block = false;
    for (const std::string &line : split_lines(source_file("README.md"))) {
        bool indented = starts_with(line, "    ");
        if (indented && starts_with(line, "    $ ")) {
            if (!in_block)
                examples.push_back({"README.md", {}});
            examples.back().commands.push_back({line.substr(6), {}, true});
            in_block = true;
        } else if (indented && in_block) {
            examples.back().commands.back().shown.push_back(line.substr(4));
        } else {
            in_block = false;
        }
    }
    return examples;
}

// The text of a roff line as it renders: the escapes the page uses.
std::string unroff(std::string s)
{
    static const std::pair<std::string, std::string> kEscapes[] = {
        {"\\-", "-"}, {"\\e", "\\"}, {"\\&", ""}};
    for (const auto &[from, to] : kEscapes) {
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
            s.replace(at, from.size(), to);
    }
    const std::string schema = "@X509TOOL_SCHEMA_FILE@";
    if (size_t at = s.find(schema); at != std::string::npos)
        s.replace(at, schema.size(), X509TOOL_SCHEMA_PATH);
    return s;
}

// x509tool(1), EXAMPLES: a .Dl line is one command; a literal display is
// one command when no line starts with "$ ", else a series of them with
// their output.
std::vector<Example> manual_examples()
{
    std::vector<Example> examples;
    bool in_section = false, in_display = false;
    for (const std::string &line : split_lines(source_file("doc/x509tool.1.in"))) {
        if (starts_with(line, ".Sh ")) {
            in_section = line == ".Sh EXAMPLES";
            continue;
        }
        if (!in_section)
            continue;
        if (starts_with(line, ".Dl ")) {
            examples.push_back({"x509tool(1)", {{unroff(line.substr(4)), {}, false}}});
        } else if (starts_with(line, ".Bd -literal")) {
            examples.push_back({"x509tool(1)", {}});
            in_display = true;
        } else if (line == ".Ed") {
            in_display = false;
        } else if (in_display) {
            std::vector<Command> &commands = examples.back().commands;
            std::string text = unroff(line);
            if (starts_with(text, "$ "))
                commands.push_back({text.substr(2), {}, true});
            else if (!commands.empty() && commands.back().output_shown)
                commands.back().shown.push_back(text);
            else if (!commands.empty())
                commands.back().text += "\n" + text;
            else
                commands.push_back({text, {}, false});
        }
    }
    return examples;
}

// The files the examples speak of.
enum class Files {
    None,      // an empty directory
    Listing,   // ca.pem; certs/ with router1.pem, key.pem (no certificate), old.pem (expired)
    Import,    // ca.pem, router1.crt; empty certs/ and certs2/
    Renewal,   // ca.pem, router2.crt; certs/router2.pem, expired
    Fifo,      // bundle.fifo, a FIFO; certs/ as for Listing
};

// Every example, by its first command. A new example needs a row here: the
// test fails for one it does not know.
const std::map<std::string, Files> kExampleFiles = {
    {"SSL_CERT_FILE=ca.pem x509tool certs ca.pem", Files::Listing},
    {"SSL_CERT_FILE=ca.pem x509tool -X certs", Files::Listing},
    {"SSL_CERT_FILE=ca.pem x509tool -s certs router1.crt", Files::Import},
    {"SSL_CERT_FILE=ca.pem x509tool -X -s certs2 router1.crt", Files::Import},
    {"x509tool", Files::None},
    {"SSL_CERT_FILE=bundle.fifo x509tool -X certs", Files::Fifo},
    {"SSL_CERT_FILE=ca.pem x509tool -v certs /dev/null missing.pem", Files::Listing},
    {"SSL_CERT_FILE=ca.pem x509tool -v -s certs router2.crt", Files::Renewal},
    {"x509tool -X /etc/ssl/certs", Files::None},
    {"x509tool -X /etc/ssl/certs |\n    xmllint --noout --relaxng " X509TOOL_SCHEMA_PATH " -",
     Files::None},
    {"SSL_CERT_FILE=ca.pem x509tool -v certs missing.pem", Files::Listing},
    {"SSL_CERT_FILE=ca.pem x509tool -X -a certs/router1.pem certs/old.pem missing.pem",
     Files::Listing},
    {"SSL_CERT_FILE=ca.pem x509tool -c -w 30 certs >/dev/null || echo \"needs attention\"",
     Files::Listing},
    {"SSL_CERT_FILE=ca.pem x509tool -c -w 30 certs >/dev/null; echo \"status $?\"",
     Files::Listing},
    {"SSL_CERT_FILE=ca.pem x509tool -X -a certs/old.pem missing.pem", Files::Listing},
};

class PageExamples : public ::testing::Test {
protected:
    certfactory::TempDir tmp;
    Cert ca = certfactory::make(
        {.subject = {{"O", "Example"}, {"CN", "Example Root CA"}}, .ca = true});

    Cert leaf(const std::string &cn, bool expired = false)
    {
        certfactory::Params p{.subject = {{"O", "Example"}, {"OU", "Lab"}, {"CN", cn}}};
        if (expired) {
            p.not_before = certfactory::utc(2020, 1, 1);
            p.not_after = certfactory::utc(2021, 1, 1);
        }
        return certfactory::make(p, &ca);
    }

    // A fresh directory holding the files of kind.
    std::string make_files(Files kind, int n)
    {
        const std::string dir = tmp.subdir("example" + std::to_string(n));
        if (kind == Files::None)
            return dir;
        const auto at = [&](const std::string &name) { return dir + "/" + name; };
        if (kind != Files::Fifo)
            certfactory::write_pem(at("ca.pem"), {ca.get()});
        mkdir(at("certs").c_str(), 0755);
        if (kind == Files::Listing || kind == Files::Fifo) {
            certfactory::write_pem(at("certs/router1.pem"), {leaf("router1").get()});
            certfactory::write_file(at("certs/key.pem"), certfactory::key_pem(ca.key));
            certfactory::write_pem(at("certs/old.pem"), {leaf("old", true).get()});
        }
        if (kind == Files::Fifo)
            mkfifo(at("bundle.fifo").c_str(), 0600);
        if (kind == Files::Import) {
            mkdir(at("certs2").c_str(), 0755);
            certfactory::write_pem(at("router1.crt"), {leaf("router1").get()});
        }
        if (kind == Files::Renewal) {
            certfactory::write_pem(at("certs/router2.pem"), {leaf("router2", true).get(), ca.get()});
            certfactory::write_pem(at("router2.crt"), {leaf("router2").get()});
        }
        return dir;
    }
};

// What may differ from the page: the times of a certificate made today,
// and in a listing of ls -l all but the mode and the name.
std::string comparable(const std::string &line)
{
    static const std::regex seconds("seconds=\"-?[0-9]+\"");
    static const std::regex time(">[A-Z][a-z]{2} [0-9 ][0-9] [0-9:]{8} -?[0-9]+ GMT<");
    static const std::regex ls_line("^([-d][-rwxsStT]{9})\\S* .* (\\S+)$");
    std::smatch m;
    if (std::regex_match(line, m, ls_line))
        return m[1].str() + " ... " + m[2].str();
    return std::regex_replace(std::regex_replace(line, seconds, "seconds=\"N\""), time, ">TIME<");
}

// The lines of what the page shows for one stream; a line "..." stands for
// the rest of the output.
void expect_shown(const Lines &shown, const std::string &got, const char *stream)
{
    SCOPED_TRACE(stream);
    Lines lines = split_lines(got);
    for (size_t i = 0; i < shown.size(); i++) {
        size_t text = shown[i].find_first_not_of(' ');
        if (text != std::string::npos && shown[i].substr(text) == "...")
            return;
        ASSERT_LT(i, lines.size()) << "the page shows more: " << shown[i];
        EXPECT_EQ(comparable(lines[i]), comparable(shown[i]));
    }
    EXPECT_EQ(lines.size(), shown.size()) << got;
}

void run_example(const Example &example, const std::string &dir)
{
    const std::string path = std::string("PATH=") + X509TOOL_PATH;
    const std::vector<std::string> env = {
        path.substr(0, path.rfind('/')) + ":/usr/bin:/bin", "LC_ALL=C", "SSL_CERT_FILE",
        "SSL_CERT_DIR", "OPENSSL_CONF", "OPENSSL_MODULES"};
    for (const Command &c : example.commands) {
        SCOPED_TRACE(c.text);
        testproc::Outcome o = testproc::run({"/bin/sh", "-c", "cd '" + dir + "' && " + c.text}, env);
        EXPECT_EQ(o.signal, 0);
        if (!c.output_shown) {
            EXPECT_EQ(o.status, 0) << o.out << o.err;
            continue;
        }
        // Lines naming the program are standard error's. Those of a walk
        // come in the order the directory gives, which no page can show.
        Lines out, err;
        for (const std::string &line : c.shown)
            (starts_with(line, "x509tool: ") ? err : out).push_back(line);
        Lines got_err = split_lines(o.err);
        std::sort(err.begin(), err.end());
        std::sort(got_err.begin(), got_err.end());
        expect_shown(out, o.out, "standard output");
        EXPECT_EQ(got_err, err);
    }
}

TEST_F(PageExamples, RunAsWritten)
{
    std::vector<Example> examples = readme_examples();
    for (Example &e : manual_examples())
        examples.push_back(e);
    ASSERT_GE(examples.size(), kExampleFiles.size());
    std::map<std::string, int> seen;
    int n = 0;
    for (const Example &e : examples) {
        ASSERT_FALSE(e.commands.empty());
        const std::string &first = e.commands.front().text;
        SCOPED_TRACE(e.page + ": " + first);
        auto files = kExampleFiles.find(first);
        ASSERT_NE(files, kExampleFiles.end()) << "an example this test has no files for";
        seen[first]++;
        if (first.find("xmllint") != std::string::npos && access("/usr/bin/xmllint", X_OK) != 0) {
            std::cout << "not run, without xmllint (libxml2-utils): " << first << "\n";
            continue;
        }
        run_example(e, make_files(files->second, n++));
    }
    for (const auto &[command, files] : kExampleFiles)
        EXPECT_EQ(seen.count(command), 1u) << "no page shows " << command;
}

// The statements of x509tool(1) and README that a run can show, beyond
// those that the suites of their modules hold.
class PageStatements : public toolrun::ToolTest {
protected:
    std::string path(const std::string &name) const { return work.file(name); }
};

// Names are read into 1023 bytes: three that share them are one name, in
// text and XML alike, and the later ones are passed over as duplicates.
TEST_F(PageStatements, NamesSharingTheirFirst1023BytesAreOne)
{
    const std::string cut(1023, 'n');
    std::vector<std::string> files;
    for (const char *end : {"a", "b", "c"}) {
        files.push_back(path(std::string("long_") + end + ".pem"));
        trust.leaf_file(files.back(), cut + end);
    }
    std::vector<std::string> args = files;
    args.insert(args.begin(), "-v");
    testproc::Outcome text = tool(args);
    EXPECT_EQ(text.out, cut + "\n");
    EXPECT_EQ(text.err, "x509tool: " + files[1] + ": common name already reported: " + cut +
                            "\nx509tool: " + files[2] + ": common name already reported: " + cut +
                            "\n");
    files.insert(files.begin(), "-X");
    toolrun::XmlResult xml = toolrun::xml_result(tool(files), 0);
    ASSERT_TRUE(xml.root);
    EXPECT_EQ(toolrun::identifiers(xml.root), std::vector<std::string>{cut});
}

// In XML mode the C library's diagnostics of the options go to standard
// error; the document is what it would be without them. --version after
// another option is a group of option letters, the last one -s.
TEST_F(PageStatements, OptionDiagnosticsInXmlModeGoToStandardError)
{
    testproc::Outcome listed = tool({"-X", "-q", leaf});
    EXPECT_NE(listed.err.find("'q'"), std::string::npos) << listed.err;
    xmlview::Doc doc = xmlview::parse(listed.out);
    ASSERT_TRUE(doc) << listed.out;
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(toolrun::identifiers(xmlDocGetRootElement(doc.get())),
              std::vector<std::string>{"router1"});

    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"-X", "-s"}, "No cert or cert dir provided"},
        {{"-X", "--version"}, "Could not open directory ion"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        testproc::Outcome o = tool(c.args);
        EXPECT_NE(o.err, "");
        EXPECT_EQ(o.status, 255);
        xmlview::Doc error = xmlview::parse(o.out);
        ASSERT_TRUE(error) << o.out;
        xmlNode *root = xmlDocGetRootElement(error.get());
        EXPECT_EQ(xmlview::name(root), "error");
        EXPECT_EQ(xmlview::text(xmlview::child(root, "message")), c.message);
    }
    EXPECT_NE(tool({"-X", "--version"}).err.find("'r'"), std::string::npos);
}

// A listing whose reader went away ends by SIGPIPE at its write, silently;
// with SIGPIPE ignored the write fails with the system's words instead.
TEST_F(PageStatements, ReaderThatWentAwayEndsTheListing)
{
    for (bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE as it comes");
        testproc::Outcome o = toolrun::run_prepared({leaf}, trust.env, [&] {
            int p[2];
            if (pipe(p) != 0 || dup2(p[1], STDOUT_FILENO) < 0)
                return false;
            close(p[0]);
            close(p[1]);
            return signal(SIGPIPE, ignored ? SIG_IGN : SIG_DFL) != SIG_ERR;
        });
        EXPECT_EQ(o.signal, ignored ? 0 : SIGPIPE);
        EXPECT_EQ(o.status, ignored ? 1 : -1);
        EXPECT_EQ(o.err, ignored ? "x509tool: Error writing output: Broken pipe\n" : "");
    }
}

// A directory's *.pem entry holding DER is listed; an empty common name is
// a name, printed as an empty line, and a second one is a duplicate; a
// directory operand ending in "/" is joined as given.
TEST_F(PageStatements, DirectoryEntriesAsTheyAre)
{
    const std::string dir = work.subdir("certs");
    certfactory::Cert der = certfactory::make({.subject = {{"CN", "der"}}}, &trust.ca);
    certfactory::write_der(dir + "/der.pem", der.get());
    testproc::Outcome o = tool({dir});
    EXPECT_EQ(o.out, "der\n");

    trust.leaf_file(path("empty1.pem"), "");
    trust.leaf_file(path("empty2.pem"), "");
    o = tool({"-v", path("empty1.pem"), path("empty2.pem")});
    EXPECT_EQ(o.out, "\n");
    EXPECT_EQ(o.err, "x509tool: " + path("empty2.pem") + ": common name already reported: \n");

    certfactory::write_file(dir + "/key.pem", "no certificate\n");
    unlink((dir + "/der.pem").c_str());
    o = tool({"-v", dir + "/"});
    EXPECT_EQ(o.err, "x509tool: " + dir + "//key.pem: no certificate found\n");
}

// A name holding a BMPString that is no valid text: where OpenSSL reads
// such a certificate at all, it has no common name; OpenSSL 3.0 and 3.5
// read it as damaged data, and an import refuses it as an invalid
// certificate.
TEST_F(PageStatements, BmpStringThatIsNoValidText)
{
    certfactory::Cert made = certfactory::make(
        {.subject = {{"O", "odd"}, {"CN", certfactory::bmp(u"ab"), V_ASN1_BMPSTRING}}}, &trust.ca);
    std::string der = certfactory::der(made.get());
    const std::string ab("\0a\0b", 4), lone("\xd8\0\0b", 4);  // U+D800: a lone surrogate
    size_t at = der.find(ab);
    ASSERT_NE(at, std::string::npos);
    der.replace(at, ab.size(), lone);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    certfactory::X509Ptr read(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    const std::string odd = path("odd.pem");
    if (read) {
        certfactory::sign(read.get(), trust.ca.key);
        certfactory::write_pem(odd, {read.get()});
    } else {
        // The damage as it stands, in PEM.
        BIO *b = BIO_new_file(odd.c_str(), "w");
        ASSERT_TRUE(b);
        PEM_write_bio(b, "CERTIFICATE", "", reinterpret_cast<const unsigned char *>(der.data()),
                      static_cast<long>(der.size()));
        BIO_free(b);
    }
    testproc::Outcome listed = tool({"-v", odd});
    testproc::Outcome imported = tool({"-v", "-s", store, odd});
    if (!read) {
        const std::string as_der = path("odd.der");
        certfactory::write_file(as_der, der);
        EXPECT_EQ(tool({"-v", as_der}).err, "x509tool: " + as_der + ": no certificate found\n");
        EXPECT_EQ(listed.err, "x509tool: " + odd + ": damaged PEM data\n");
        EXPECT_EQ(imported.err, "x509tool: " + odd + ": damaged PEM data\nx509tool: Invalid certificate\n");
        return;
    }
    EXPECT_EQ(listed.err, "x509tool: " + odd + ": no common name\n");
    EXPECT_EQ(imported.err, "x509tool: " + odd +
                                ": no common name\nx509tool: Certificate common name is not usable "
                                "as a file name\n");
}

// The schema's names hold what the tool writes, and nothing else: at most
// 1023 characters, each below U+0100 or from U+E001 to U+E01F, never the
// three that tab, line feed and carriage return would be.
TEST_F(PageStatements, SchemaNamesHoldOnlyWhatTheToolWrites)
{
    testproc::Outcome o = tool({"-X", leaf});
    ASSERT_EQ(o.status, 0);
    const std::string id = "<identifier>router1</identifier>";
    ASSERT_NE(o.out.find(id), std::string::npos);
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"router1", true},
        {"", true},
        {"a\tb\nc&#13;", true},
        {"&#255;&#xe001;&#xe008;&#xe00b;&#xe00c;&#xe00e;&#xe01f;", true},
        {std::string(1023, 'n'), true},
        {std::string(1024, 'n'), false},
        {"&#256;", false},
        {"&#xe000;", false},
        {"&#xe009;", false},
        {"&#xe00a;", false},
        {"&#xe00d;", false},
        {"&#xe020;", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string doc = o.out;
        doc.replace(doc.find(id), id.size(), "<identifier>" + c.text + "</identifier>");
        size_t cn = doc.rfind("<common-name>router1</common-name>");
        doc.replace(cn, 34, "<common-name>" + c.text + "</common-name>");
        // Parsed alone: xmlview::parse would refuse what the schema does.
        xmlview::Doc parsed(xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "out.xml",
                                          nullptr, XML_PARSE_NONET));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(schema::errors(parsed.get()).empty(), c.valid) << schema::errors(parsed.get());
    }
}

// xml_unescape(3): "&#X41;" (upper-case X) is a decimal reference with no
// digits: the byte 0, logged as malformed.
TEST(LibraryPageStatements, UpperCaseXIsNoHexReference)
{
    testproc::Outcome o = testproc::run_child([] {
        char out[16];
        if (xml_unescape(out, sizeof out, "&#X41;z", 0) != 0)
            return 1;
        return out[0] == '\0' && out[1] == 'z' && out[2] == '\0' ? 0 : 2;
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "RUROZA_XML_DECODE_FAILED: Invalid XML encoding '&#X41;', skipping to ';'\n");
}

}  // namespace

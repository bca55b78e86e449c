// SPDX-License-Identifier: BSD-2-Clause
// The command line and run flow of the built tool: output mode, options,
// fatal errors in both modes and exit statuses.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "support/certfactory.h"
#include "support/process.h"
#include "support/toolrun.h"
#include "support/xmlview.h"

namespace {

using toolrun::entries;
using toolrun::identifiers;
using xmlview::elements;
using xmlview::name;
using xmlview::text;

// Runs the built tool in child processes and checks its exit status, its standard output and
// error, and the directory entries it leaves. Plain cases go through the fixture's tool(); those
// that need another argv[0], another binary or a step before the tool starts go through
// toolrun::run_prepared. Text results are mostly compared whole, while XML results are parsed by
// xml_result, or matched against one fatal message by expect_xml_error. The tests share the
// fixture's leaf, whose entry is router1, and its import directory store, so an unwanted import
// shows up as an entry there.
class Cli : public toolrun::ToolTest {
protected:
    // Runs with the work directory as the current directory.
    testproc::Outcome tool_in_work(const std::vector<std::string> &args,
                                   const std::string &argv0 = X509TOOL_PATH)
    {
        // The callback runs in the child just before the tool starts, so the chdir leaves the test
        // process where it was.
        std::string dir = work.path();
        return toolrun::run_prepared(
            args, trust.env, [dir] { return chdir(dir.c_str()) == 0; }, argv0);
    }
};

using toolrun::expect_xml_error;

// An argument that is exactly "-X" switches the output to XML even where getopt would take it as
// an operand, an option's value or the program name.
TEST_F(Cli, ExactXArgumentSelectsXmlWherever)
{
    // This must exist before the cases run: in "-s -X" the same word is both the XML switch and
    // the import directory, looked up relative to the work directory.
    ASSERT_EQ(mkdir(work.file("-X").c_str(), 0755), 0);
    struct Case {
        const char *label;
        std::vector<std::string> args;
        const char *root;
        // Rows that give three values run under the tool's own path; only the last row replaces
        // argv[0].
        std::string argv0 = X509TOOL_PATH;
    } cases[] = {
        {"first", {"-X", "leaf.pem"}, "x509-certificate-info-list"},
        {"after another option", {"-T", "-X", "leaf.pem"}, "x509-certificate-info-list"},
        {"after the first operand", {"leaf.pem", "-X"}, "x509-certificate-info-list"},
        {"as the -s value", {"-s", "-X", "leaf.pem"}, "x509-certificate-add-results"},
        {"as argv[0]", {"leaf.pem"}, "x509-certificate-info-list", "-X"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        toolrun::XmlResult r = toolrun::xml_result(tool_in_work(c.args, c.argv0), 0);
        xmlNode *root = r.root;
        ASSERT_TRUE(root);
        EXPECT_EQ(name(root), c.root);
        EXPECT_EQ(xmlview::ns_href(root), toolrun::kNamespace);
        EXPECT_EQ(identifiers(root), std::vector<std::string>{"router1"});
    }
    // The import above went into the directory named "-X".
    EXPECT_EQ(entries(work.file("-X")), std::vector<std::string>{"router1.pem"});
}

TEST_F(Cli, JoinedXStaysText)
{
    // The empty standard error shows that getopt knows both letters, since an unknown one draws a
    // diagnostic.
    for (const char *opt : {"-TX", "-XT"}) {
        SCOPED_TRACE(opt);
        testproc::Outcome o = tool({opt, leaf});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, "router1\n");
        EXPECT_EQ(o.err, "");
    }
}

TEST_F(Cli, OptionsAfterFirstOperandAreOperands)
{
    // "-s store" after an operand is two more listing operands, not an import.
    testproc::Outcome o = tool({leaf, "-s", store});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "router1\n");
    EXPECT_EQ(entries(store), std::vector<std::string>{});
}

TEST_F(Cli, LastOfTwoDirectoriesIsUsed)
{
    // Both directories exist, so both pass the directory test, and only the place of the import
    // tells which one was used.
    std::string first = work.subdir("first");
    testproc::Outcome o = tool({"-s", first, "-s", store, leaf});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out + o.err, "");
    EXPECT_EQ(entries(first), std::vector<std::string>{});
    EXPECT_EQ(entries(store), std::vector<std::string>{"router1.pem"});
}

TEST_F(Cli, EachDirectoryIsTestedWhenRead)
{
    // The bad directory comes first: if only the last value were tested, this run would import
    // into store and succeed.
    std::string missing = work.file("missing");
    testproc::Outcome o = tool({"-s", missing, "-s", store, leaf});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "x509tool: Could not open directory " + missing + "\n");
    EXPECT_EQ(entries(store), std::vector<std::string>{});
}

TEST_F(Cli, DirectoryThatIsNoDirectory)
{
    // A path that does not exist and one that names a regular file must give the same message, in
    // text and in XML.
    for (const std::string &bad : {work.file("missing"), leaf}) {
        SCOPED_TRACE(bad);
        testproc::Outcome o = tool({"-s", bad, leaf});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "x509tool: Could not open directory " + bad + "\n");

        expect_xml_error(tool({"-X", "-s", bad, leaf}), "Could not open directory " + bad);
    }
}

TEST_F(Cli, NoOperands)
{
    struct Case {
        const char *label;
        std::vector<std::string> args;
    } cases[] = {
        {"nothing", {}},
        {"options only", {"-T"}},
        {"import without a file", {"-s", store}},
        {"-s without its value", {"-s"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        testproc::Outcome o = tool(c.args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        // A missing -s value draws getopt's diagnostic first.
        const std::string msg = "x509tool: No cert or cert dir provided\n";
        // Without this check a shorter message would make the unsigned subtraction below wrap, and
        // substr would throw instead of failing the test cleanly.
        ASSERT_GE(o.err.size(), msg.size());
        EXPECT_EQ(o.err.substr(o.err.size() - msg.size()), msg);
        // Extra text is required for the lone "-s" and forbidden for the other rows, whose output
        // must be exactly msg.
        EXPECT_EQ(o.err.size() > msg.size(), c.args == std::vector<std::string>{"-s"}) << o.err;
    }
    expect_xml_error(tool({"-X"}), "No cert or cert dir provided");
    expect_xml_error(tool({"-X", "-s", store}), "No cert or cert dir provided");
}

// A build whose trust-store selector the trust library refuses.
TEST_F(Cli, TrustStoreThatCannotBeOpened)
{
    // argv[0] is given apart from the binary's path, so messages still begin with "x509tool".
    auto untrusted = [&](const std::vector<std::string> &args) {
        return toolrun::run_prepared(args, trust.env, [] { return true; }, "x509tool",
                                     X509TOOL_UNTRUSTED_PATH);
    };
    // The rows fix the order of the checks: a bad -s directory is reported before the trust store,
    // and the trust store before missing operands. With no arguments at all, the trust store
    // message therefore wins over "No cert or cert dir provided".
    const std::string missing = work.file("missing");
    struct Case {
        const char *label;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"listing", {leaf}, "cannot initialize trust store"},
        {"import", {"-s", store, leaf}, "cannot initialize trust store"},
        {"before the operands are counted", {}, "cannot initialize trust store"},
        {"after the directory test", {"-s", missing, leaf}, "Could not open directory " + missing},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        testproc::Outcome o = untrusted(c.args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "x509tool: " + c.message + "\n");

        std::vector<std::string> xml = c.args;
        // At the front, -X is read as an option in every row and cannot add to the operands.
        xml.insert(xml.begin(), "-X");
        expect_xml_error(untrusted(xml), c.message);
    }
    // Checked once after the loop, this covers both the text and the XML run of the import row.
    EXPECT_EQ(entries(store), std::vector<std::string>{});
}

TEST_F(Cli, ProgramNameIsLastComponentOfArgv0)
{
    auto as = [&](std::vector<std::string> args) {
        return toolrun::run_prepared(args, trust.env, [] { return true; }, "/any/where/certs-admin");
    };
    testproc::Outcome o = as({});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "certs-admin: No cert or cert dir provided\n");
    expect_xml_error(as({"-X"}), "No cert or cert dir provided", "certs-admin");
}

// Standard error names the program one way, as errx does, in -v lines
// and fatal messages alike (the C library's short name: what follows the
// last '/', empty when argv[0] ends in one); XML's source-daemon is the
// last component of argv[0].
TEST_F(Cli, StandardErrorNamesTheProgramAsErrxDoes)
{
    // The directory is good and the file is not, so the run gets as far as reading the certificate
    // and prints a -v line followed by a fatal one, both with the program name.
    const std::string missing = work.file("missing.pem");
    const struct {
        const char *argv0;
        std::string text_name;
    } cases[] = {
        {"/any/where/certs-admin", "certs-admin"},
        {"/any/where/certs-admin/", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argv0);
        auto as = [&](std::vector<std::string> args) {
            return toolrun::run_prepared(args, trust.env, [] { return true; }, c.argv0);
        };
        testproc::Outcome o = as({"-v", "-s", store, missing});
        EXPECT_EQ(o.status, 1);
        // For the argv[0] that ends in a slash the name is empty, so both lines start with ": ".
        EXPECT_EQ(o.err, c.text_name + ": " + missing + ": No such file or directory\n" +
                             c.text_name + ": Invalid certificate\n");
        expect_xml_error(as({"-X"}), "No cert or cert dir provided", "certs-admin");
    }
}

// Without an argv[0] the tool still names itself, where the C library's
// program name would be null or empty; and it fails as without operands.
// (Linux starts a program given an empty vector with one empty argument.)
TEST_F(Cli, EmptyArgumentVectorKeepsTheToolsName)
{
    struct Case {
        const char *label;
        std::vector<const char *> argv;
    } cases[] = {
        {"no arguments at all", {nullptr}},
        {"an empty argv[0]", {"", nullptr}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // The callback replaces the child itself, because the argument vector under test cannot be
        // expressed through args; execve returns only on failure, so false means the tool never
        // started.
        testproc::Outcome o = toolrun::run_prepared({}, trust.env, [&] {
            execve(X509TOOL_PATH, const_cast<char *const *>(c.argv.data()), environ);
            return false;
        });
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "x509tool: No cert or cert dir provided\n");
    }
}

TEST_F(Cli, UnknownOptionIsIgnored)
{
    testproc::Outcome o = tool({"-q", leaf});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "router1\n");
    // Only its presence is checked, as the wording belongs to the C library.
    EXPECT_NE(o.err, "");  // getopt's own diagnostic
}

TEST_F(Cli, ImportTakesOnlyTheFirstOperand)
{
    // The extra certificates carry names of their own, so importing one would add an entry such as
    // second.pem instead of overwriting router1.pem unnoticed.
    trust.leaf_file(work.file("second.pem"), "second");
    trust.leaf_file(work.file("third.pem"), "third");
    testproc::Outcome o = tool({"-s", store, leaf, work.file("second.pem"), work.file("third.pem")});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out + o.err, "");
    EXPECT_EQ(entries(store), std::vector<std::string>{"router1.pem"});
}

TEST_F(Cli, XmlListingOfNothingIsAnEmptyList)
{
    // An empty directory and a missing file contribute no elements, yet the run succeeds and still
    // prints the root element.
    toolrun::XmlResult r = toolrun::xml_result(tool({"-X", store, work.file("missing")}), 0);
    xmlNode *root = r.root;
    ASSERT_TRUE(root);
    EXPECT_EQ(name(root), "x509-certificate-info-list");
    EXPECT_EQ(xmlview::ns_href(root), toolrun::kNamespace);
    EXPECT_TRUE(elements(root).empty());
}

}  // namespace

// SPDX-License-Identifier: BSD-2-Clause
// Import: a verified certificate is stored whole as <common name>.pem, never
// over an existing file, never outside the directory, never half written,
// and every failure leaves the directory as it was.
#include <gtest/gtest.h>

#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/certfactory.h"
#include "support/process.h"
#include "support/toolrun.h"
#include "support/xmlview.h"

namespace {

using toolrun::entries;
using Names = std::vector<std::string>;

class Import : public toolrun::ToolTest {
protected:
    testproc::Outcome import(const std::string &file) { return tool({"-s", store, file}); }
};

TEST_F(Import, StoresVerifiedChainUnderCommonName)
{
    // Signed by an intermediate that only the imported file carries, so the
    // stored file lists again only if the whole chain was stored.
    certfactory::Cert mid = certfactory::intermediate(trust.ca);
    certfactory::Cert cert = certfactory::leaf(mid, "router1");
    certfactory::write_pem(work.file("chain.pem"), {cert.get(), mid.get()});

    testproc::Outcome o = import(work.file("chain.pem"));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    ASSERT_EQ(entries(store), Names{"router1.pem"});

    struct stat st;
    ASSERT_EQ(stat((store + "/router1.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::vector<certfactory::X509Ptr> stored =
        certfactory::parse_pem(certfactory::read_file(store + "/router1.pem"));
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(X509_cmp(stored[0].get(), cert.get()), 0);
    EXPECT_EQ(X509_cmp(stored[1].get(), mid.get()), 0);
    EXPECT_EQ(X509_cmp(stored[2].get(), trust.ca.get()), 0);

    testproc::Outcome listed = tool({store});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, "router1\n");
}

TEST_F(Import, NeverReplacesAStoredName)
{
    ASSERT_EQ(import(leaf).status, 0);
    const std::string before = certfactory::read_file(store + "/router1.pem");
    trust.leaf_file(work.file("other.pem"), {{"O", "other"}, {"CN", "router1"}});

    for (const std::string &file : {leaf, work.file("other.pem")}) {
        SCOPED_TRACE(file);
        testproc::Outcome o = import(file);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "x509tool: Certificate already exists\n");
        EXPECT_EQ(entries(store), Names{"router1.pem"});
        EXPECT_EQ(certfactory::read_file(store + "/router1.pem"), before);
    }
}

TEST_F(Import, MoveRefusesNameThatStatCannotSee)
{
    // A dangling symlink passes the existence test (stat follows it), so
    // only a move that refuses to replace keeps it.
    ASSERT_EQ(symlink("nowhere", (store + "/router1.pem").c_str()), 0);
    testproc::Outcome o = import(leaf);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "x509tool: Certificate already exists\n");
    EXPECT_EQ(entries(store), Names{"router1.pem"});
    char target[64] = {};
    EXPECT_EQ(readlink((store + "/router1.pem").c_str(), target, sizeof target - 1), 7);
    EXPECT_STREQ(target, "nowhere");
}

TEST_F(Import, InvalidCertificateLeavesDirectoryAsItWas)
{
    certfactory::write_file(work.file("garbage.pem"), "-----BEGIN CERTIFICATE-----\nAAAA\n");
    certfactory::Cert stranger_ca = certfactory::root("Stranger CA");
    certfactory::Cert stranger = certfactory::leaf(stranger_ca, "stranger");
    certfactory::write_pem(work.file("untrusted.pem"), {stranger.get()});

    for (const std::string &file :
         {work.file("garbage.pem"), work.file("untrusted.pem"), work.file("missing.pem")}) {
        SCOPED_TRACE(file);
        testproc::Outcome o = import(file);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "x509tool: Invalid certificate\n");
        EXPECT_EQ(entries(store), Names{});
    }
}

TEST_F(Import, UnwritableDirectory)
{
    REQUIRE_UNPRIVILEGED_RUN();
    chmod(work.path().c_str(), 0755);
    chmod(store.c_str(), 0555);
    certfactory::write_file(work.file("garbage.pem"), "not a certificate\n");
    chmod(work.file("garbage.pem").c_str(), 0644);

    // The directory is written before the file is looked at, so a bad file
    // gives the same message. The message carries a newline of its own.
    for (const std::string &file : {leaf, work.file("garbage.pem")}) {
        SCOPED_TRACE(file);
        testproc::Outcome o = toolrun::run_unprivileged({"-s", store, file}, trust.env);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "x509tool: Error writing to directory " + store + "\n\n");
    }

    toolrun::expect_xml_error(toolrun::run_unprivileged({"-X", "-s", store, leaf}, trust.env),
                              "Error writing to directory " + store + "\n");
    EXPECT_EQ(entries(store), Names{});
}

TEST_F(Import, DirectoryThatCannotBeReadIsWrittenTo)
{
    REQUIRE_UNPRIVILEGED_RUN();
    // Writing and searching are all that storing needs; listing the
    // directory's entries is not.
    chmod(work.path().c_str(), 0755);
    chmod(store.c_str(), 0733);
    testproc::Outcome o = toolrun::run_unprivileged({"-s", store, leaf}, trust.env);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out + o.err, "");
    EXPECT_EQ(entries(store), Names{"router1.pem"});
    EXPECT_EQ(tool({store}).out, "router1\n");
}

TEST_F(Import, CommonNameThatIsNoSingleFileName)
{
    struct Case {
        const char *label;
        certfactory::Name subject;
    } cases[] = {
        {"no common name", {{"O", "no name"}}},
        {"empty", {{"CN", ""}}},
        {"dot", {{"CN", "."}}},
        {"dot dot", {{"CN", ".."}}},
        {"slash", {{"CN", "a/b"}}},
        {"climbs out", {{"CN", "../escape"}}},
        {"NUL inside", {{"CN", std::string("router1\0evil", 12)}}},
        {"U+0000 inside a BMPString",
         {{"CN", certfactory::bmp(std::u16string(u"router1\0evil", 12)), V_ASN1_BMPSTRING}}},
        {"empty BIT STRING", {{"CN", "", V_ASN1_BIT_STRING}}},
        {"empty BMPString", {{"CN", "", V_ASN1_BMPSTRING}}},
        {"slash in a BMPString", {{"CN", certfactory::bmp(u"a/b"), V_ASN1_BMPSTRING}}},
        {"longer than the name buffer", {{"CN", std::string(1100, 'n')}}},
        {"name.pem longer than a file name", {{"CN", std::string(252, 'n')}}},
        {"newline", {{"CN", "two\nlines", V_ASN1_T61STRING}}},
        {"escape", {{"CN", "\x1b[2J", V_ASN1_T61STRING}}},
        {"first control byte", {{"CN", "a\x01", V_ASN1_T61STRING}}},
        {"DEL", {{"CN", "a\x7f", V_ASN1_T61STRING}}},
    };
    trust.leaf_file(work.file("odd.pem"), "placeholder");
    const Names work_before = entries(work.path());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        trust.leaf_file(work.file("odd.pem"), c.subject);
        testproc::Outcome o = import(work.file("odd.pem"));
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "x509tool: Certificate common name is not usable as a file name\n");
        EXPECT_EQ(entries(store), Names{});
        EXPECT_EQ(entries(work.path()), work_before);
    }
}

// A BMPString or UniversalString name is stored under its UTF-8 text,
// the same file name the same UTF8String gets.
TEST_F(Import, ConvertedNameIsTheFileName)
{
    struct Case {
        const char *label;
        certfactory::NameEntry cn;
        std::string file;
    } cases[] = {
        {"BMPString", {"CN", certfactory::bmp(u"router2"), V_ASN1_BMPSTRING}, "router2.pem"},
        {"non-ASCII BMPString", {"CN", certfactory::bmp(u"Z\u00fcrich"), V_ASN1_BMPSTRING},
         "Z\xc3\xbcrich.pem"},
        {"UniversalString", {"CN", certfactory::universal(U"caf\u00e9 \U0001f512"),
                             V_ASN1_UNIVERSALSTRING},
         "caf\xc3\xa9 \xf0\x9f\x94\x92.pem"},
        {"T61String keeps its bytes", {"CN", "caf\xe9", V_ASN1_T61STRING}, "caf\xe9.pem"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        trust.leaf_file(work.file("conv.pem"), {c.cn});
        testproc::Outcome o = import(work.file("conv.pem"));
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(entries(store), Names{c.file});
        unlink((store + "/" + c.file).c_str());
    }

    // The same name in another string type is the same file.
    ASSERT_EQ(import(leaf).status, 0);
    trust.leaf_file(work.file("bmp.pem"), {{"CN", certfactory::bmp(u"router1"), V_ASN1_BMPSTRING}});
    testproc::Outcome o = import(work.file("bmp.pem"));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "x509tool: Certificate already exists\n");
    EXPECT_EQ(entries(store), Names{"router1.pem"});
}

TEST_F(Import, LongestFileNameIsStored)
{
    // 251 bytes and ".pem" make 255, the longest name a directory entry has.
    const std::string cn(251, 'n');
    trust.leaf_file(work.file("long.pem"), cn);
    testproc::Outcome o = import(work.file("long.pem"));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(entries(store), Names{cn + ".pem"});
}

TEST_F(Import, PathThatDoesNotFitIsRefused)
{
    // Too long for the temporary file: refused before the file is read.
    std::string deep = toolrun::deep_dir(work.path(), 1010);
    ASSERT_EQ(deep.size(), 1010u);
    testproc::Outcome o = tool({"-s", deep, work.file("missing.pem")});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "x509tool: Path too long for directory " + deep + "\n");
    EXPECT_EQ(entries(deep), Names{});

    // Room for the temporary file, not for the stored name.
    std::string mid = toolrun::deep_dir(work.subdir("mid"), 900);
    ASSERT_EQ(mid.size(), 900u);
    trust.leaf_file(work.file("long.pem"), std::string(200, 'n'));
    o = tool({"-s", mid, work.file("long.pem")});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "x509tool: Path too long for directory " + mid + "\n");
    EXPECT_EQ(entries(mid), Names{});
}

TEST_F(Import, FailedWriteStoresNothing)
{
    // A file size limit makes the chain's write fail (EFBIG) in the tool.
    const std::string big = work.file("big.pem");
    trust.large_leaf_file(big, "router1");
    testproc::Outcome o = toolrun::run_prepared({"-s", store, big}, trust.env, toolrun::limit_writes);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "x509tool: Could not store certificate in directory " + store + "\n");
    EXPECT_EQ(entries(store), Names{});
}

// Descriptors that run out as the file for the chain is made are the
// machine's failure, said as such in both modes; nothing is stored. The
// limit leaves room for the standard descriptors and the directory.
TEST_F(Import, DescriptorsRunningOutForTheChainsFile)
{
    auto four_descriptors = [] {
        close_range(3, ~0U, 0);
        struct rlimit lim = {4, 4};
        return setrlimit(RLIMIT_NOFILE, &lim) == 0;
    };
    testproc::Outcome o = toolrun::run_prepared({"-s", store, leaf}, trust.env, four_descriptors);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "x509tool: Too many open files\n");
    toolrun::expect_xml_error(
        toolrun::run_prepared({"-X", "-s", store, leaf}, trust.env, four_descriptors),
        "Too many open files");
    EXPECT_EQ(entries(store), Names{});
}

TEST_F(Import, XmlReportsTheStoredCertificate)
{
    toolrun::XmlResult r = toolrun::xml_result(tool({"-X", "-s", store, leaf}), 0);
    xmlNode *root = r.root;
    ASSERT_TRUE(root);
    EXPECT_EQ(xmlview::name(root), "x509-certificate-add-results");
    EXPECT_EQ(xmlview::ns_href(root), toolrun::kNamespace);
    std::vector<xmlNode *> kids = xmlview::elements(root);
    ASSERT_EQ(kids.size(), 1u);
    EXPECT_EQ(xmlview::name(kids[0]), "x509-certificate-info");
    EXPECT_EQ(xmlview::text(xmlview::child(kids[0], "identifier")), "router1");
    EXPECT_EQ(entries(store), Names{"router1.pem"});
}

// The temporary's path "<dir>/certchainXXXXXX" and the stored path
// "<dir>/<common name>.pem" each have at most 1023 bytes; one byte more is
// refused, never cut to another name.
TEST_F(Import, PathsAtTheLimit)
{
    const struct {
        const char *label;
        size_t dir_length;
        size_t cn_length;  // 0: router1, the fixture's leaf
        bool stored;
    } cases[] = {
        {"temporary path of 1023 bytes", 1023 - 16, 0, true},
        {"temporary path of 1024 bytes", 1024 - 16, 0, false},
        {"stored path of 1023 bytes", 900, 1023 - 900 - 5, true},
        {"stored path of 1024 bytes", 900, 1024 - 900 - 5, false},
    };
    int run = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string base = work.subdir("run" + std::to_string(run++));
        std::string dir = toolrun::deep_dir(base, c.dir_length);
        ASSERT_EQ(dir.size(), c.dir_length);
        std::string file = leaf;
        std::string name = "router1";
        if (c.cn_length != 0) {
            name = std::string(c.cn_length, 'n');
            file = work.file("long.pem");
            trust.leaf_file(file, name);
        }
        testproc::Outcome o = tool({"-s", dir, file});
        EXPECT_EQ(o.out, "");
        if (c.stored) {
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(o.err, "");
            EXPECT_EQ(entries(dir), Names{name + ".pem"});
        } else {
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.err, "x509tool: Path too long for directory " + dir + "\n");
            EXPECT_EQ(entries(dir), Names{});
        }
    }
}

}  // namespace

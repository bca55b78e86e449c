// SPDX-License-Identifier: BSD-2-Clause
// Listing: which files are looked at, once per common name, the limit of
// 100, silence on every per-file problem, both output modes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <optional>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "certtool.h"
#include "support/certfactory.h"
#include "support/process.h"
#include "support/toolrun.h"
#include "support/xmlview.h"

namespace {

using toolrun::identifiers;

class List : public ::testing::Test {
protected:
    toolrun::Trust trust;
    certfactory::TempDir work;

    testproc::Outcome text(const std::vector<std::string> &args)
    {
        return testproc::run_tool(args, trust.env);
    }

    // The identifiers of an XML listing; fails the test unless the run
    // succeeded quietly with one well-formed list.
    std::vector<std::string> xml_ids(std::vector<std::string> args)
    {
        args.insert(args.begin(), "-X");
        toolrun::XmlResult r = toolrun::xml_result(testproc::run_tool(args, trust.env), 0);
        if (!r.root)
            return {};
        EXPECT_EQ(xmlview::name(r.root), "x509-certificate-info-list");
        return identifiers(r.root);
    }
};

// Lines of a text listing.
std::string lines(const std::vector<std::string> &names)
{
    std::string s;
    for (const std::string &n : names)
        s += n + "\n";
    return s;
}

TEST_F(List, DirectoryTakesOnlyNamesEndingInPem)
{
    std::string dir = work.subdir("certs");
    // Every file holds a valid certificate named after the file, so only the
    // name rule decides what is listed.
    const char *files[] = {"a.pem", ".pem", "B.PEM", "c.pem.bak", "d.txt", "pem", "e.pe"};
    for (const char *f : files)
        trust.leaf_file(dir + "/" + f, std::string("cn-") + f);
    testproc::Outcome o = text({dir});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "cn-a.pem\n");
    EXPECT_EQ(o.err, "");
}

TEST_F(List, FileOperandNeedsNoParticularName)
{
    trust.leaf_file(work.file("cert.crt"), "router1");
    EXPECT_EQ(text({work.file("cert.crt")}).out, "router1\n");
}

TEST_F(List, OncePerCommonName)
{
    std::string dir = work.subdir("certs");
    trust.leaf_file(dir + "/same.pem", "router1");
    certfactory::write_file(work.file("same.pem"), certfactory::read_file(dir + "/same.pem"));
    // Same name, different certificates: the first one met is reported.
    trust.leaf_file(work.file("first.pem"), {{"O", "first"}, {"CN", "twin"}});
    trust.leaf_file(work.file("second.pem"), {{"O", "second"}, {"CN", "twin"}});
    // Names that differ in case are different names.
    trust.leaf_file(work.file("upper.pem"), "Root");
    trust.leaf_file(work.file("lower.pem"), "root");

    std::vector<std::string> args = {work.file("same.pem"), dir, work.file("first.pem"),
                                     work.file("second.pem"), work.file("upper.pem"),
                                     work.file("lower.pem")};
    EXPECT_EQ(text(args).out, lines({"router1", "twin", "Root", "root"}));

    args.insert(args.begin(), "-X");
    testproc::Outcome o = text(args);
    xmlview::Doc doc = xmlview::parse(o.out);
    ASSERT_TRUE(doc) << o.out;
    xmlNode *root = xmlDocGetRootElement(doc.get());
    ASSERT_EQ(identifiers(root), (std::vector<std::string>{"router1", "twin", "Root", "root"}));
    xmlNode *twin = xmlview::elements(root)[1];
    xmlNode *dn = xmlview::child(xmlview::child(twin, "subject"), "distinguished-name");
    EXPECT_EQ(xmlview::text(xmlview::child(dn, "organization-name")), "first");
}

TEST_F(List, ProblemsWithSingleOperandsAreSilent)
{
    REQUIRE_UNPRIVILEGED_RUN();
    std::string closed = work.subdir("closed");
    trust.leaf_file(closed + "/hidden.pem", "hidden");
    chmod(closed.c_str(), 0);
    std::string dir = work.subdir("certs");
    trust.leaf_file(dir + "/good.pem", "good");
    certfactory::write_file(dir + "/garbage.pem", "not a certificate\n");
    certfactory::Cert stranger_ca = certfactory::root("Stranger CA");
    certfactory::Cert stranger = certfactory::leaf(stranger_ca, "stranger");
    certfactory::write_pem(dir + "/untrusted.pem", {stranger.get()});
    // Not descended into, and handed over like a file, which fails.
    std::string sub = dir + "/sub.pem";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    trust.leaf_file(sub + "/inner.pem", "inner");
    chmod(work.path().c_str(), 0755);
    chmod(dir.c_str(), 0755);
    for (const std::string &f : {dir + "/garbage.pem", dir + "/untrusted.pem"})
        chmod(f.c_str(), 0644);

    // Unprivileged, so that the closed directory really cannot be opened.
    testproc::Outcome o = toolrun::run_unprivileged(
        {work.file("missing"), closed, dir, work.file("missing.pem")}, trust.env);
    chmod(closed.c_str(), 0755);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "good\n");
    EXPECT_EQ(o.err, "");
}

TEST_F(List, CertificateWithoutCommonName)
{
    // Text mode has no name to print; XML mode still reports the element,
    // and two such certificates are never taken for duplicates.
    trust.leaf_file(work.file("ou1.pem"), {{"OU", "first unit"}});
    trust.leaf_file(work.file("ou2.pem"), {{"OU", "second unit"}});
    trust.leaf_file(work.file("named.pem"), "named");
    std::vector<std::string> args = {work.file("ou1.pem"), work.file("ou2.pem"),
                                     work.file("named.pem"), work.file("ou1.pem")};
    testproc::Outcome o = text(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "named\n");
    EXPECT_EQ(xml_ids(args), (std::vector<std::string>{"(none)", "(none)", "named", "(none)"}));
}

TEST_F(List, EntriesThatAreNoRegularFilesAreNeverOpened)
{
    // Opening a FIFO releases a writer blocked on it, and opening a device
    // may act on it; the listing must pass over both without opening them.
    std::string dir = work.subdir("certs");
    std::string fifo = dir + "/x.pem";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(symlink(fifo.c_str(), (dir + "/link.pem").c_str()), 0);
    ASSERT_EQ(symlink("/dev/zero", (dir + "/z.pem").c_str()), 0);
    trust.leaf_file(dir + "/good.pem", "good");

    // The kernel queues an event for every open of the FIFO, through the
    // link too, before the opening call returns.
    int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watcher, 0);
    ASSERT_GE(inotify_add_watch(watcher, fifo.c_str(), IN_OPEN), 0);

    testproc::Outcome o = text({dir, fifo});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "good\n");
    EXPECT_EQ(o.err, "");
    char events[4096];
    errno = 0;
    EXPECT_EQ(read(watcher, events, sizeof events), -1) << "the FIFO was opened";
    EXPECT_EQ(errno, EAGAIN);
    close(watcher);
}

TEST_F(List, CommonNameWithNulInsideIsNoName)
{
    // Its text is "victim", a name it does not carry: it must neither be
    // printed as that name nor keep the real "victim" from being listed.
    // Nor may two such certificates share an identifier.
    trust.leaf_file(work.file("nul.pem"), {{"O", "forged"}, {"CN", std::string("victim\0x", 8)}});
    trust.leaf_file(work.file("nul2.pem"), {{"O", "forged too"}, {"CN", std::string("victim\0y", 8)}});
    trust.leaf_file(work.file("real.pem"), {{"O", "real"}, {"CN", "victim"}});
    std::vector<std::string> args = {work.file("nul.pem"), work.file("nul2.pem"), work.file("real.pem")};

    testproc::Outcome o = text(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "victim\n");

    args.insert(args.begin(), "-X");
    o = text(args);
    xmlview::Doc doc = xmlview::parse(o.out);
    ASSERT_TRUE(doc) << o.out;
    xmlNode *root = xmlDocGetRootElement(doc.get());
    EXPECT_EQ(identifiers(root), (std::vector<std::string>{"(none)", "(none)", "victim"}));
    std::vector<std::string> orgs;
    for (const xmlNode *info : xmlview::elements(root))
        orgs.push_back(xmlview::text(
            xmlview::path(info, {"subject", "distinguished-name", "organization-name"})));
    EXPECT_EQ(orgs, (std::vector<std::string>{"forged", "forged too", "real"}));
}

TEST_F(List, TextShowsControlBytesAsQuestionMarks)
{
    // Shown alike, yet different names: each is listed. The repeated one
    // is still recognised by its real bytes.
    const char *cns[] = {"line\nbreak", "line\rbreak", "line?break", "esc\x1b[2J", "del\x7f",
                         "a\x01z", "line\nbreak", "nel\xc2\x85", "nel\x85", "rlo\xe2\x80\xaeX",
                         "caf\xc3\xa9", "A\xf0\x8f\xbf\xbf\x42"};
    std::vector<std::string> args;
    for (size_t i = 0; i < std::size(cns); i++) {
        args.push_back(work.file("c" + std::to_string(i) + ".pem"));
        trust.leaf_file(args.back(), {{"CN", cns[i], V_ASN1_T61STRING}});
    }
    testproc::Outcome o = text(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, lines({"line?break", "line?break", "line?break", "esc?[2J", "del?", "a?z",
                            "nel?", "nel?", "rlo?X", "caf\xc3\xa9",
                            // An overlong four-byte form hides a C1 byte.
                            "A\xf0?\xbf\xbf\x42"}));
}

// What a terminal would act on is one '?' per character; so is each byte
// 0x80-0x9F outside a valid UTF-8 character. The rest is written as it is.
TEST(PrintName, TerminalSafeText)
{
    struct Case {
        const char *name;
        const char *want;
    };
    const Case cases[] = {
        // Unchanged: text, and bytes that are no control to a terminal.
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"no\xc2\xa0" "break", "no\xc2\xa0" "break"},          // U+00A0
        {"\xe2\x80\xa7 \xe2\x80\xaf", "\xe2\x80\xa7 \xe2\x80\xaf"},  // U+2027, U+202F
        {"\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x81\xa5\xe2\x81\xaa"},    // U+2065, U+206A
        {"lock \xf0\x9f\x94\x92", "lock \xf0\x9f\x94\x92"},
        {"raw \xa0\xff \xc3z", "raw \xa0\xff \xc3z"},
        // C0 controls and DEL.
        {"a\x01\tb\x1b[2J\x7f", "a??b?[2J?"},
        // C1 controls, separators and bidirectional controls as UTF-8.
        {"[\xc2\x80\xc2\x9f]", "[??]"},
        {"[\xe2\x80\xa8\xe2\x80\xa9]", "[??]"},
        {"[\xe2\x80\xaa\xe2\x80\xae]", "[??]"},
        {"[\xe2\x81\xa6\xe2\x81\xa9]", "[??]"},
        // Bytes 0x80-0x9F outside a valid character: a stray byte, a cut
        // sequence, an overlong form, an encoded surrogate.
        {"a\x80\x9fz", "a??z"},
        {"\xe2\x80z", "\xe2?z"},
        {"\xc0\x85 \xe0\x80\x85", "\xc0? \xe0??"},
        {"\xed\xa0\x80", "\xed\xa0?"},
        // Four-byte forms at both ends of their range and just past them.
        {"\xf0\x90\x80\x80 \xf4\x8f\xbf\xbf", "\xf0\x90\x80\x80 \xf4\x8f\xbf\xbf"},
        {"\xf0\x8f\xbf\xbf \xf4\x90\x80\x80", "\xf0?\xbf\xbf \xf4???"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char *buf = nullptr;
        size_t size = 0;
        FILE *stream = open_memstream(&buf, &size);
        ASSERT_NE(stream, nullptr);
        cert_print_name(stream, c.name);
        fclose(stream);
        EXPECT_EQ(std::string(buf, size), c.want);
        free(buf);
    }
}

// Every string type reads as its text: BMPString and UniversalString as
// UTF-8, so that they are duplicates of the same UTF8String; other types
// as their bytes; an empty BIT STRING (a value with no data) as an empty
// name, like an empty UTF8String. A value holding U+0000 is no name.
TEST_F(List, NamesOfEveryStringType)
{
    using certfactory::bmp;
    using certfactory::universal;
    const certfactory::NameEntry cns[] = {
        {"CN", bmp(std::u16string(u"router1\0x", 9)), V_ASN1_BMPSTRING},
        {"CN", "router1"},
        {"CN", bmp(u"router1"), V_ASN1_BMPSTRING},
        {"CN", bmp(u"Z\u00fcrich"), V_ASN1_BMPSTRING},
        {"CN", "Z\xc3\xbcrich"},
        {"CN", universal(U"caf\u00e9"), V_ASN1_UNIVERSALSTRING},
        {"CN", "caf\xe9", V_ASN1_T61STRING},
        {"CN", "", V_ASN1_BIT_STRING},
        {"CN", ""},
    };
    std::vector<std::string> args;
    for (size_t i = 0; i < std::size(cns); i++) {
        args.push_back(work.file("c" + std::to_string(i) + ".pem"));
        trust.leaf_file(args.back(), {cns[i]});
    }
    testproc::Outcome o = text(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, lines({"router1", "Z\xc3\xbcrich", "caf\xc3\xa9", "caf\xe9", ""}));

    std::vector<std::string> ids;
    for (const std::string &id : xml_ids(args))
        ids.push_back(xmlview::bytes_of(id));
    EXPECT_EQ(ids, (std::vector<std::string>{"(none)", "router1", "Z\xc3\xbcrich", "caf\xc3\xa9",
                                             "caf\xe9", ""}));
}

TEST_F(List, AtMostOneHundred)
{
    std::string dir = work.subdir("many");
    for (int i = 0; i < 150; i++)
        trust.leaf_file(dir + "/c" + std::to_string(i) + ".pem", "cert " + std::to_string(i));
    trust.leaf_file(work.file("late.pem"), "late");

    // Walk order is the directory's own order.
    std::vector<std::string> walk;
    DIR *d = opendir(dir.c_str());
    ASSERT_TRUE(d);
    while (const dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 4 && n.substr(n.size() - 4) == ".pem")
            walk.push_back("cert " + n.substr(1, n.size() - 5));
    }
    closedir(d);
    ASSERT_EQ(walk.size(), 150u);
    walk.resize(100);

    testproc::Outcome o = text({dir, work.file("late.pem")});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, lines(walk));
    EXPECT_EQ(xml_ids({dir, work.file("late.pem")}), walk);
}

TEST_F(List, EntryWhosePathDoesNotFitIsSkipped)
{
    // Build a directory path so that dir + "/" + stem is exactly 1023 bytes.
    // The entry stem + ".pem" then needs more than 1024 bytes; were it cut
    // to fit, it would name the file "stem", a valid certificate.
    const std::string stem(200, 's');
    std::string dir = toolrun::deep_dir(work.path(), 1023 - 1 - stem.size());
    ASSERT_EQ(dir.size() + 1 + stem.size(), 1023u);
    trust.leaf_file(dir + "/" + stem, "cut short");
    trust.leaf_file(dir + "/" + stem + ".pem", "too long");
    trust.leaf_file(dir + "/ok.pem", "fits");

    testproc::Outcome o = text({dir});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "fits\n");
    EXPECT_EQ(o.err, "");
}

// A common name is read into 1023 bytes: a longer one is cut there, in
// text and XML alike, and a NUL anywhere in it, also past the cut, makes
// it no name.
TEST_F(List, CommonNameAtTheBufferEdge)
{
    struct Case {
        std::string cn;
        std::optional<std::string> shown;  // nullopt: no name
    };
    const auto run = [](char c, size_t n) { return std::string(n, c); };
    const Case cases[] = {
        {run('a', 1022), run('a', 1022)},
        {run('b', 1023), run('b', 1023)},
        {run('c', 1024), run('c', 1023)},
        {run('d', 1025), run('d', 1023)},
        {run('e', 1022) + '\0' + "x", std::nullopt},
        {run('f', 1023) + '\0', std::nullopt},
        {run('g', 1023) + '\0' + "x", std::nullopt},
        {run('h', 1024) + '\0' + "x", std::nullopt},
    };
    std::vector<std::string> args;
    std::vector<std::string> listed;
    std::vector<std::string> ids;
    for (size_t i = 0; i < std::size(cases); i++) {
        args.push_back(work.file("c" + std::to_string(i) + ".pem"));
        trust.leaf_file(args.back(), {{"CN", cases[i].cn}});
        if (cases[i].shown)
            listed.push_back(*cases[i].shown);
        ids.push_back(cases[i].shown.value_or("(none)"));
    }
    testproc::Outcome o = text(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, lines(listed));
    EXPECT_EQ(xml_ids(args), ids);
}

// Certificates without a common name count towards the 100 in XML (each
// is reported, never a duplicate), and not at all in text mode.
TEST_F(List, NamelessCertificatesCountInXml)
{
    trust.leaf_file(work.file("nameless.pem"), {{"OU", "no name"}});
    trust.leaf_file(work.file("named.pem"), "named");
    for (int nameless : {99, 100}) {
        SCOPED_TRACE(std::to_string(nameless) + " nameless");
        std::vector<std::string> args(static_cast<size_t>(nameless), work.file("nameless.pem"));
        args.push_back(work.file("named.pem"));
        std::vector<std::string> want(static_cast<size_t>(nameless), "(none)");
        if (nameless < 100)
            want.push_back("named");
        EXPECT_EQ(xml_ids(args), want);
        EXPECT_EQ(text(args).out, "named\n");
    }
}

// A directory entry is taken when "<dir>/<entry>" has at most 1023 bytes;
// a longer one is passed over whole, never cut to a path that names
// another file.
TEST_F(List, JoinedPathAtTheLimit)
{
    const std::string stem(200, 's');
    const std::string entry = stem + ".pem";
    for (size_t length : {1022u, 1023u, 1024u, 1025u}) {
        SCOPED_TRACE(std::to_string(length) + " bytes");
        std::string base = work.subdir("at" + std::to_string(length));
        std::string dir = toolrun::deep_dir(base, length - 1 - entry.size());
        ASSERT_EQ(dir.size() + 1 + entry.size(), length);
        const std::string path = dir + "/" + entry;
        trust.leaf_file(path, "fits");
        // Where a cut to 1023 bytes would lead.
        if (length > 1023)
            trust.leaf_file(path.substr(0, 1023), "cut short");

        testproc::Outcome o = text({"-v", dir});
        EXPECT_EQ(o.status, 0);
        if (length <= 1023) {
            EXPECT_EQ(o.out, "fits\n");
            EXPECT_EQ(o.err, "");
        } else {
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(o.err, "x509tool: " + path + ": path too long\n");
        }
    }
}

}  // namespace

// SPDX-License-Identifier: BSD-2-Clause
// A listing's account of the files it does not list: -a's elements (the
// facts of -v's lines, named by a reason token), the limit element, -c's
// status, and -w DAYS, which lists only what verifies now and as of DAYS
// days from now.
#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "certtool.h"
#include "support/certfactory.h"
#include "support/faults.h"
#include "support/process.h"
#include "support/toolrun.h"
#include "support/xmlview.h"
#include "tags.h"

namespace {

using Names = std::vector<std::string>;
using certfactory::make;
using certfactory::utc;

constexpr char kPassedOver[] = "x509-certificate-passed-over";
constexpr char kLimit[] = "x509-certificate-limit-reached";
constexpr char kInfo[] = "x509-certificate-info";
constexpr time_t kDay = 86400;

// One x509-certificate-passed-over element, its texts as the bytes they
// stand for; "(missing)" for what it lacks.
struct PassedOver {
    std::string reason, filename, message;
    std::string code = "(missing)", depth = "(missing)", error = "(missing)";
    bool operator==(const PassedOver &) const = default;
};

std::ostream &operator<<(std::ostream &os, const PassedOver &p)
{
    return os << "{" << p.reason << ", " << p.filename << ", " << p.message << ", code " << p.code
              << ", depth " << p.depth << ", " << p.error << "}";
}

// A passed-over element for a refusal other than a failed verification.
PassedOver refused(const std::string &reason, const std::string &path, const std::string &message)
{
    return {reason, path, message};
}

// The same for a failed verification: OpenSSL's number, depth and text.
PassedOver rejected(const std::string &path, int code, int depth, const std::string &error)
{
    return {"verification-failed", path,
            "verification failed at depth " + std::to_string(depth) + ": " + error,
            std::to_string(code), std::to_string(depth), error};
}

std::vector<PassedOver> passed_over(const xmlNode *list)
{
    std::vector<PassedOver> out;
    for (const xmlNode *e : xmlview::elements(list)) {
        if (xmlview::name(e) != kPassedOver)
            continue;
        PassedOver p{xmlview::prop(e, "reason"),
                     xmlview::bytes_of(xmlview::text(xmlview::child(e, "filename"))),
                     xmlview::bytes_of(xmlview::text(xmlview::child(e, "message")))};
        if (const xmlNode *v = xmlview::child(e, "verify-error")) {
            p.code = xmlview::prop(v, "code");
            p.depth = xmlview::prop(v, "depth");
            p.error = xmlview::text(v);
        }
        out.push_back(p);
    }
    return out;
}

// The identifiers of the certificates listed, the passed-over elements
// left out.
Names listed(const xmlNode *list)
{
    Names ids;
    for (const xmlNode *e : xmlview::elements(list)) {
        if (xmlview::name(e) == kInfo)
            ids.push_back(xmlview::text(xmlview::child(e, "identifier")));
    }
    return ids;
}

// The -v lines that tell the same facts as the elements.
std::string lines_of(const std::vector<PassedOver> &elements)
{
    std::string lines;
    for (const PassedOver &p : elements)
        lines += "x509tool: " + p.filename + ": " + p.message + "\n";
    return lines;
}

std::vector<std::string> with(std::vector<std::string> options, const Names &operands)
{
    options.insert(options.end(), operands.begin(), operands.end());
    return options;
}

class Account : public toolrun::ToolTest {
protected:
    // A file of a leaf issued by the trusted CA and the given others.
    void chain_file(const std::string &path, const certfactory::Cert &leaf,
                    std::vector<const X509 *> rest = {})
    {
        rest.insert(rest.begin(), leaf.get());
        certfactory::write_pem(path, rest);
    }

    // A directory of 100 certificates with distinct names.
    std::string hundred()
    {
        std::string dir = work.subdir("hundred");
        for (int i = 0; i < 100; i++)
            trust.leaf_file(dir + "/c" + std::to_string(i) + ".pem", "cert " + std::to_string(i));
        return dir;
    }

    // The listing of -X with the options, checked against the schema, with
    // nothing on standard error; null when it is no valid document.
    toolrun::XmlResult listing(const Names &args, int status = 0)
    {
        last = tool(with({"-X"}, args));
        return toolrun::xml_result(last, status);
    }
    testproc::Outcome last;
};

// Every reason a listing has, with its token: each file passed over is an
// element among the certificates, in the order met, with the path and the
// text that -v prints; -a in text mode is -v.
TEST_F(Account, EveryReasonHasItsTokenAndTheFactsOfItsLine)
{
    const std::string expired = work.file("expired.pem");
    chain_file(expired, make({.subject = {{"CN", "old"}}, .not_before = utc(2020, 1, 1),
                              .not_after = utc(2021, 1, 1)},
                             &trust.ca));
    certfactory::Cert stranger_ca =
        make({.subject = {{"CN", "Stranger CA"}}, .ca = true, .key_slot = 4});
    const std::string stranger = work.file("stranger.pem");
    chain_file(stranger, certfactory::leaf(stranger_ca, "stranger"));
    const std::string big = work.file("big.pem");
    certfactory::write_file(big, certfactory::read_file(leaf) + std::string(1 << 20, '\n'));
    const std::string words = work.file("words.pem");
    certfactory::write_file(words, "hello, not a certificate\n");
    const std::string damaged = work.file("damaged.pem");
    certfactory::write_file(damaged,
                            "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
    const std::string seventeen = work.file("seventeen.pem");
    std::vector<certfactory::Cert> others;
    for (int i = 0; i < 16; i++)
        others.push_back(certfactory::leaf(trust.ca, "other " + std::to_string(i)));
    std::vector<const X509 *> rest;
    for (const certfactory::Cert &c : others)
        rest.push_back(c.get());
    chain_file(seventeen, others[0], rest);
    const std::string twin = work.file("twin.pem");
    trust.leaf_file(twin, {{"O", "again"}, {"CN", "router1"}});
    const std::string missing = work.file("missing.pem");
    const std::string loop = work.file("loop.pem");
    ASSERT_EQ(symlink("loop.pem", loop.c_str()), 0);
    const std::string stem(200, 's');
    const std::string deep = toolrun::deep_dir(work.path(), 1023 - 1 - stem.size());
    ASSERT_FALSE(deep.empty());
    trust.leaf_file(deep + "/" + stem + ".pem", "too long");

    const Names operands = {leaf,    "/dev/null", big,     words, damaged, seventeen, expired,
                            stranger, twin,       deep,    missing, loop};
    const std::vector<PassedOver> want = {
        refused("not-regular-file", "/dev/null", "not a regular file"),
        refused("too-large", big, "larger than 1 MiB"),
        refused("no-certificate", words, "no certificate found"),
        refused("damaged-pem", damaged, "damaged PEM data"),
        refused("too-many-certificates", seventeen, "more than 16 certificates"),
        rejected(expired, 10, 0, "certificate has expired"),
        rejected(stranger, 20, 0, "unable to get local issuer certificate"),
        refused("name-already-reported", twin, "common name already reported: router1"),
        refused("path-too-long", deep + "/" + stem + ".pem", "path too long"),
        refused("ENOENT", missing, "No such file or directory"),
        refused("ELOOP", loop, "Too many levels of symbolic links"),
    };

    toolrun::XmlResult r = listing(with({"-a"}, operands));
    ASSERT_TRUE(r.root);
    Names order = {kInfo};
    order.insert(order.end(), want.size(), kPassedOver);
    EXPECT_EQ(xmlview::names(r.root), order);
    EXPECT_EQ(passed_over(r.root), want);
    const std::string document = last.out;

    // -v beside -a: the same document, and one line per element.
    testproc::Outcome o = tool(with({"-X", "-a", "-v"}, operands));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, document);
    EXPECT_EQ(o.err, lines_of(want));

    // Without -a the document holds the certificate alone; in text mode
    // -a is -v.
    o = tool(with({"-X"}, operands));
    EXPECT_EQ(xmlview::names(xmlDocGetRootElement(xmlview::parse(o.out).get())), Names{kInfo});
    testproc::Outcome verbose = tool(with({"-v"}, operands));
    o = tool(with({"-a"}, operands));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "router1\n");
    EXPECT_EQ(o.out, verbose.out);
    EXPECT_EQ(o.err, verbose.err);
    EXPECT_EQ(o.err, lines_of(want));
}

// The path and the common name are written as their bytes, escaped as every
// text, where -v shows a control byte as '?'.
TEST_F(Account, PathAndNameAreTheirBytes)
{
    const std::string odd_path = work.file("odd\x01name.pem");
    const std::string odd_name = "odd\x01one";
    const std::string first = work.file("first.pem");
    const std::string again = work.file("again.pem");
    trust.leaf_file(first, {{"CN", odd_name, V_ASN1_T61STRING}});
    trust.leaf_file(again, {{"O", "again"}, {"CN", odd_name, V_ASN1_T61STRING}});

    toolrun::XmlResult r = listing({"-a", first, again, odd_path});
    ASSERT_TRUE(r.root);
    EXPECT_EQ(passed_over(r.root),
              (std::vector<PassedOver>{
                  refused("name-already-reported", again, "common name already reported: " + odd_name),
                  refused("ENOENT", odd_path, "No such file or directory")}));
    testproc::Outcome o = tool({"-X", "-a", "-v", first, again, odd_path});
    EXPECT_EQ(o.err, "x509tool: " + again + ": common name already reported: odd?one\n" +
                         "x509tool: " + work.file("odd?name.pem") + ": No such file or directory\n");
}

// Root reads every file, so the tool runs as an ordinary user here.
TEST_F(Account, UnreadableFileAndDirectoryAreTheCLibrarysErrors)
{
    REQUIRE_UNPRIVILEGED_RUN();
    const std::string closed = work.subdir("closed");
    trust.leaf_file(closed + "/hidden.pem", "hidden");
    const std::string locked = work.file("locked.pem");
    trust.leaf_file(locked, "locked");
    chmod(closed.c_str(), 0);
    chmod(locked.c_str(), 0);
    chmod(work.path().c_str(), 0755);
    testproc::Outcome o = toolrun::run_unprivileged({"-X", "-a", closed, locked, leaf}, trust.env);
    chmod(closed.c_str(), 0755);
    toolrun::XmlResult r = toolrun::xml_result(o, 0);
    ASSERT_TRUE(r.root);
    EXPECT_EQ(passed_over(r.root),
              (std::vector<PassedOver>{refused("EACCES", closed, "Permission denied"),
                                       refused("EACCES", locked, "Permission denied")}));
    EXPECT_EQ(listed(r.root), Names{"router1"});
}

// A file replaced between its examination and its opening: the listing
// run in a child, as main runs it, with the replacement scripted.
TEST_F(Account, FileChangedWhileItIsRead)
{
    const std::string path = work.file("moving.pem");
    const std::string intruder = work.file("intruder.pem");
    certfactory::write_file(path, certfactory::read_file(leaf));
    trust.leaf_file(intruder, "intruder");
    testproc::Outcome o = testproc::run_child([&] {
        if (!trust.open_in_child())
            return 2;
        xml_on_board = 1;
        cert_account = 1;
        faults::before(faults::Call::Open, [&] { rename(intruder.c_str(), path.c_str()); });
        xml_subtree_open(nullptr, X509_TAG(X509_TAG_X509_CERTIFICATE_INFO_LIST), "%s",
                         xml_attr_xmlns(x509_namespace));
        char *const paths[] = {const_cast<char *>(path.c_str())};
        cert_list(1, paths);
        xml_subtree_close();
        xml_subtree_once();
        return cert_listing_complete() ? 0 : 3;
    });
    toolrun::XmlResult r = toolrun::xml_result(o, 3);
    ASSERT_TRUE(r.root);
    EXPECT_EQ(passed_over(r.root), (std::vector<PassedOver>{refused(
                                       "changed", path, "changed while it was read")}));
}

// The limit element ends the listing exactly when -v says the limit was
// reached: not at 100 certificates, but at a file met after them.
TEST_F(Account, LimitElementOnlyWhenAFileIsLeftUnexamined)
{
    const std::string dir = hundred();
    const std::string limit_line =
        "x509tool: limit of 100 certificates reached; the rest is not examined\n";
    struct Case {
        const char *label;
        Names operands;
        bool limit;
    } cases[] = {
        {"exactly 100", {dir}, false},
        {"a 101st operand", {dir, leaf}, true},
        {"operands after it", {dir, leaf, work.file("missing.pem"), leaf}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        toolrun::XmlResult r = listing(with({"-a"}, c.operands));
        ASSERT_TRUE(r.root);
        Names want(100, kInfo);
        if (c.limit)
            want.push_back(kLimit);
        EXPECT_EQ(xmlview::names(r.root), want);
        EXPECT_EQ(xmlview::prop(xmlview::child(r.root, kLimit), "limit"),
                  c.limit ? "100" : "(missing)");
        testproc::Outcome v = tool(with({"-X", "-a", "-v"}, c.operands));
        EXPECT_EQ(v.out, last.out);
        EXPECT_EQ(v.err, c.limit ? limit_line : "");
    }
}

// -c: 2 when a file was passed over for any reason but a name already
// reported, or the limit was reached; what each mode passes over counts,
// so a certificate without a common name counts in text mode only. The
// output is that of the same listing without -c; fatal errors keep theirs.
TEST_F(Account, CheckStatus)
{
    const std::string dir = hundred();
    const std::string expired = work.file("expired.pem");
    chain_file(expired, make({.subject = {{"CN", "old"}}, .not_before = utc(2020, 1, 1),
                              .not_after = utc(2021, 1, 1)},
                             &trust.ca));
    const std::string twin = work.file("twin.pem");
    trust.leaf_file(twin, {{"O", "again"}, {"CN", "router1"}});
    const std::string nameless = work.file("nameless.pem");
    trust.leaf_file(nameless, {{"OU", "no name"}});
    struct Case {
        const char *label;
        Names operands;
        int text;
        int xml;
    } cases[] = {
        {"all good", {leaf}, 0, 0},
        {"one bad", {leaf, expired}, 2, 2},
        {"a missing operand", {leaf, work.file("missing.pem")}, 2, 2},
        {"exactly 100", {dir}, 0, 0},
        {"101 certificates", {dir, leaf}, 2, 2},
        {"a repeated name", {leaf, twin}, 0, 0},
        {"a nameless certificate", {leaf, nameless}, 2, 0},
        {"no operand: fatal", {}, 1, 255},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        for (bool xml : {false, true}) {
            SCOPED_TRACE(xml ? "XML" : "text");
            const Names mode = xml ? Names{"-X"} : Names{};
            testproc::Outcome plain = tool(with(mode, c.operands));
            testproc::Outcome checked = tool(with(with(mode, {"-c"}), c.operands));
            EXPECT_EQ(checked.status, xml ? c.xml : c.text);
            EXPECT_EQ(plain.status, c.text == 1 ? (xml ? 255 : 1) : 0);
            EXPECT_EQ(checked.out, plain.out);
            EXPECT_EQ(checked.err, plain.err);
            if (xml) {
                EXPECT_TRUE(xmlview::parse(checked.out)) << checked.out;
            }
        }
    }
}

// With -s, -a, -c and -w change nothing: the import verifies as of now,
// and its reasons are -v's.
TEST_F(Account, ImportIgnoresTheListingOptions)
{
    const std::string soon = work.file("soon.pem");
    chain_file(soon, make({.subject = {{"CN", "soon"}}, .not_after = time(nullptr) + 10 * kDay},
                          &trust.ca));
    int run = 0;
    for (const Names &mode : {Names{}, Names{"-X"}}) {
        SCOPED_TRACE(mode.empty() ? "text" : "XML");
        for (const std::string &file : {soon, work.file("missing.pem")}) {
            SCOPED_TRACE(file);
            const std::string plain_dir = work.subdir("plain" + std::to_string(run));
            const std::string opted_dir = work.subdir("opted" + std::to_string(run++));
            testproc::Outcome plain = tool(with(mode, {"-s", plain_dir, file}));
            testproc::Outcome opted =
                tool(with(mode, {"-a", "-c", "-w", "30", "-s", opted_dir, file}));
            EXPECT_EQ(opted.status, plain.status);
            EXPECT_EQ(opted.out, plain.out);
            EXPECT_EQ(opted.err, plain.err);
            EXPECT_EQ(toolrun::entries(opted_dir), file == soon ? Names{"soon.pem"} : Names{});
            EXPECT_EQ(toolrun::entries(plain_dir), toolrun::entries(opted_dir));
        }
    }
}

// -w DAYS against a root that outlives every case, with a leaf that lasts
// 400 days.
class Ahead : public Account {
protected:
    void SetUp() override
    {
        trust.ca = make({.subject = {{"CN", "Test Root CA"}}, .ca = true,
                         .not_before = utc(2020, 1, 1), .not_after = utc(2200, 1, 1)});
        certfactory::write_pem(trust.dir.file("ca.pem"), {trust.ca.get()});
        certfactory::write_hashed_dir(trust.dir.file("hashed"), {trust.ca.get()});
        ToolTest::SetUp();
        lasting(leaf, "router1", 400 * kDay);
    }

    // A leaf named cn that ends seconds from now.
    void lasting(const std::string &path, const std::string &cn, time_t seconds)
    {
        chain_file(path, make({.subject = {{"CN", cn}}, .not_after = time(nullptr) + seconds},
                              &trust.ca));
    }
};

// What openssl verify says of the file as of at (now when 0): "OK", or the
// number and the depth of its first error.
std::string openssl_verdict(const std::string &ca, const std::string &path, time_t at)
{
    std::vector<std::string> argv = {"/usr/bin/openssl", "verify", "-CAfile", ca, "-no-CApath"};
    if (at != 0)
        argv.insert(argv.end(), {"-attime", std::to_string(at)});
    argv.insert(argv.end(), {"-untrusted", path, path});
    testproc::Outcome o = testproc::run(argv);
    std::smatch m;
    const std::string all = o.err + o.out;
    if (std::regex_search(all, m, std::regex("error ([0-9]+) at ([0-9]+) depth lookup")))
        return m[1].str() + " at " + m[2].str();
    return o.status == 0 ? "OK" : "(no error in: " + all + ")";
}

// A certificate is listed when it verifies now and as of DAYS days from
// now; else the first failure is its reason, today's before the later
// one's. The verdict is openssl verify's, now and with -attime, for every
// file; a minute either side of notAfter - DAYS decides.
TEST_F(Ahead, VerdictIsOpensslsNowAndAsOfThen)
{
    if (access("/usr/bin/openssl", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/openssl to compare with";
    const std::string ca = trust.dir.file("ca.pem");
    for (time_t days : {0, 1, 30}) {
        SCOPED_TRACE(std::to_string(days) + " days");
        certfactory::TempDir d;
        const time_t now = time(nullptr);
        const time_t then = days * kDay;
        struct Fixture {
            std::string name;
            std::string want;  // OK, or "code at depth"
        };
        std::vector<Fixture> fixtures = {
            {"minute-after", "OK"},   {"minute-before", "10 at 0"}, {"not-yet", "9 at 0"},
            {"expired", "10 at 0"},   {"intermediate", "10 at 1"},  {"stranger", "20 at 0"},
        };
        // Not valid yet today and ended by then: today's failure is told.
        if (days > 0) {
            fixtures.push_back({"brief", "9 at 0"});
            chain_file(d.file("brief.pem"),
                       make({.subject = {{"CN", "brief"}}, .not_before = now + 3600,
                             .not_after = now + then / 2 + 3600},
                            &trust.ca));
        }
        lasting(d.file("minute-after.pem"), "minute-after", then + 60);
        lasting(d.file("minute-before.pem"), "minute-before", then - 60);
        chain_file(d.file("not-yet.pem"),
                   make({.subject = {{"CN", "not-yet"}}, .not_before = now + kDay,
                         .not_after = now + 400 * kDay},
                        &trust.ca));
        chain_file(d.file("expired.pem"),
                   make({.subject = {{"CN", "expired"}}, .not_before = utc(2020, 1, 1),
                         .not_after = utc(2021, 1, 1)},
                        &trust.ca));
        certfactory::Cert mid = make({.subject = {{"CN", "Ending CA"}}, .ca = true, .key_slot = 1,
                                      .not_after = now + then - 60},
                                     &trust.ca);
        chain_file(d.file("intermediate.pem"),
                   make({.subject = {{"CN", "intermediate"}}, .not_after = now + 400 * kDay}, &mid),
                   {mid.get()});
        certfactory::Cert stranger_ca =
            make({.subject = {{"CN", "Stranger CA"}}, .ca = true, .key_slot = 4});
        chain_file(d.file("stranger.pem"), certfactory::leaf(stranger_ca, "stranger"));

        Names operands;
        for (const Fixture &f : fixtures)
            operands.push_back(d.file(f.name + ".pem"));
        toolrun::XmlResult r = listing(with({"-a", "-w", std::to_string(days)}, operands));
        ASSERT_TRUE(r.root);
        const time_t at = time(nullptr) + then;
        std::vector<PassedOver> elements = passed_over(r.root);
        const Names reported = listed(r.root);
        for (const Fixture &f : fixtures) {
            SCOPED_TRACE(f.name);
            const std::string path = d.file(f.name + ".pem");
            std::string tool_says = "(absent)";
            for (const PassedOver &p : elements) {
                if (p.filename == path)
                    tool_says = p.code + " at " + p.depth;
            }
            for (const std::string &n : reported) {
                if (n == f.name)
                    tool_says = "OK";
            }
            EXPECT_EQ(tool_says, f.want);
            std::string openssl = openssl_verdict(ca, path, 0);
            if (openssl == "OK")
                openssl = openssl_verdict(ca, path, at);
            EXPECT_EQ(tool_says, openssl);
        }
    }
}

// The check a monitoring job runs: a certificate that expires in 10 days
// fails -c -w 30, and -a names it with OpenSSL's number for an expired
// certificate; without -w the same store passes.
TEST_F(Ahead, MonitoringCheckSeesWhatWillExpire)
{
    const std::string dir = work.subdir("store");
    lasting(dir + "/soon.pem", "soon", 10 * kDay);
    lasting(dir + "/later.pem", "later", 90 * kDay);

    toolrun::XmlResult r = listing({"-c", "-a", "-w", "30", dir}, 2);
    ASSERT_TRUE(r.root);
    EXPECT_EQ(listed(r.root), Names{"later"});
    EXPECT_EQ(passed_over(r.root),
              (std::vector<PassedOver>{rejected(dir + "/soon.pem", 10, 0, "certificate has expired")}));

    testproc::Outcome o = tool({"-c", "-w", "30", dir});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "later\n");
    EXPECT_EQ(o.err, "");
    o = tool({"-c", dir});
    EXPECT_EQ(o.status, 0);
}

// DAYS is decimal digits only, 0 to 36500, checked as it is read (before
// the trust store is opened, so before an operand is missed); the last
// -w counts.
TEST_F(Ahead, DaysValues)
{
    const struct {
        Names args;
        const char *listed;  // null: "Invalid number of days: <bad>"
        const char *bad;
    } cases[] = {
        {{"-w", "0"}, "router1\n", nullptr},
        {{"-w", "000"}, "router1\n", nullptr},
        {{"-w", "0399"}, "router1\n", nullptr},
        {{"-w", "401"}, "", nullptr},
        {{"-w", "36500"}, "", nullptr},
        {{"-w", "36500", "-w", "1"}, "router1\n", nullptr},
        {{"-w", "1", "-w", "36500"}, "", nullptr},
        {{"-w", ""}, nullptr, ""},
        {{"-w", "-1"}, nullptr, "-1"},
        {{"-w", "+1"}, nullptr, "+1"},
        {{"-w", " 1"}, nullptr, " 1"},
        {{"-w", "1 "}, nullptr, "1 "},
        {{"-w", "1e3"}, nullptr, "1e3"},
        {{"-w", "0x10"}, nullptr, "0x10"},
        {{"-w", "36501"}, nullptr, "36501"},
        {{"-w", "000036501"}, nullptr, "000036501"},
        {{"-w", "99999999999999999999999"}, nullptr, "99999999999999999999999"},
        {{"-w", "x", "-w", "1"}, nullptr, "x"},
        {{"-w", "1", "-w", "x"}, nullptr, "x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        if (c.listed) {
            testproc::Outcome o = tool(with(c.args, {leaf}));
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(o.out, c.listed);
            EXPECT_EQ(o.err, "");
            continue;
        }
        const std::string message = std::string("Invalid number of days: ") + c.bad;
        for (const Names &operands : {Names{leaf}, Names{}}) {
            testproc::Outcome o = tool(with(c.args, operands));
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(o.err, "x509tool: " + message + "\n");
            toolrun::expect_xml_error(tool(with(with({"-X"}, c.args), operands)), message);
        }
    }
}

}  // namespace

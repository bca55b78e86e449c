// SPDX-License-Identifier: BSD-2-Clause
// -v: one line on standard error for every file a listing passes over or an
// import refuses, with the same reason that decided; nothing else changes.
// Also --help and --version.
#include <gtest/gtest.h>

#include <dirent.h>
#include <functional>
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

namespace {

using toolrun::entries;
using Names = std::vector<std::string>;

// A file that is refused, and the reason -v gives for it.
struct Refused {
    // Shows in the failure trace, and becomes a file name in StandardOutputAndStatusUnchangedByV,
    // which copies regular files to "label.pem". Keep it free of slashes, and distinct from the
    // other labels, or one copy would overwrite another.
    std::string label;
    // Passed to the tool as it stands and expected back unchanged in the reason line.
    std::string path;
    // The exact text after "path: ", without the newline, which reason_line adds.
    std::string reason;
    bool verification = false;  // the trust library's verification said no
};

// A -v line of the built tool or, with program, of a child of this suite
// (which names the test binary, as errx does).
std::string reason_line(const std::string &path, const std::string &reason,
                        const std::string &program = "x509tool")
{
    // For example, path "/w/key.pem" and reason "no certificate found" give "x509tool: /w/key.pem:
    // no certificate found" and a newline. Tests join several of these and compare the whole of
    // standard error, so an extra line fails them as much as a missing one.
    return program + ": " + path + ": " + reason + "\n";
}

// The .pem entries of dir in the order readdir gives them: the walk's order.
Names walk_order(const std::string &dir)
{
    // Stays empty if the directory cannot be opened. The names must not be sorted: readdir
    // promises no order, and WalkReasonsInWalkOrder needs the one that the directory really gives.
    Names names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d)) {
            std::string n = e->d_name;
            // The length test keeps compare from starting before the string and leaves out a file
            // named just ".pem". The entry's type is not looked at, so a directory called sub.pem
            // is returned too.
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".pem") == 0)
                names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

// Fixture that adds builders of odd certificate files to the tool's test setup. refused_files is
// the shared table: the tests of listing, of import, of unchanged output and of agreement with
// openssl all loop over it, so a refusal added there reaches them without further code.
class Reasons : public toolrun::ToolTest {
protected:
    // Files of a leaf issued by the trusted CA, then the given extra
    // certificates.
    void chain_file(const std::string &path, const certfactory::Cert &leaf,
                    std::vector<const X509 *> rest = {})
    {
        // The leaf has to come first, since the first certificate in the file is the one judged
        // and the rest serve its chain. rest is the function's own copy, so the caller's vector
        // keeps its contents. The pointers are borrowed: their owners must live until write_pem
        // returns.
        rest.insert(rest.begin(), leaf.get());
        certfactory::write_pem(path, rest);
        // Gives other users read access whatever the umask is, so that permissions do not become
        // the reason for a refusal.
        chmod(path.c_str(), 0644);
    }

    // A file that holds count certificates: a good leaf (CN name) and
    // count - 1 others that take no part in its chain.
    void many_file(const std::string &path, const std::string &name, int count)
    {
        certfactory::Cert leaf = certfactory::leaf(trust.ca, name);
        // Owns the extra certificates until chain_file has written them; rest holds bare pointers
        // into them.
        std::vector<certfactory::Cert> others;
        std::vector<const X509 *> rest;
        // Starts at 1 because the leaf is the first of the count: 17 makes 16 others, and 16 makes
        // 15.
        for (int i = 1; i < count; i++) {
            others.push_back(certfactory::leaf(trust.ca, "other " + std::to_string(i)));
            rest.push_back(others.back().get());
        }
        chain_file(path, leaf, rest);
    }

    // Every way a single file is refused, for listing and import alike.
    std::vector<Refused> refused_files()
    {
        using certfactory::make;
        using certfactory::utc;
        // Base for the validity dates that have to lie in the future whenever the suite runs.
        // Dates that have to be past are fixed years instead.
        const time_t now = time(nullptr);
        std::vector<Refused> cases;
        auto add = [&](const std::string &label, const std::string &name,
                       const std::string &reason, bool verification = false) {
            // A name with a leading slash, such as /dev/null, is used as it is; other names are
            // placed in the work directory. The row does not create the file, so each case sets
            // its file up separately.
            cases.push_back({label, name[0] == '/' ? name : work.file(name), reason, verification});
        };

        chain_file(work.file("expired.pem"),
                   make({.subject = {{"CN", "router1"}}, .not_before = utc(2020, 1, 1),
                         .not_after = utc(2021, 1, 1)},
                        &trust.ca));
        add("expired", "expired.pem", "verification failed at depth 0: certificate has expired",
            true);
        // Valid from one day (86400 seconds) ahead until 90 days ahead, so the start cannot be
        // reached while the test runs.
        chain_file(work.file("future.pem"),
                   make({.subject = {{"CN", "router1"}}, .not_before = now + 86400,
                         .not_after = now + 90 * 86400},
                        &trust.ca));
        add("not yet valid", "future.pem",
            "verification failed at depth 0: certificate is not yet valid", true);
        // No issuer is passed to make, so the certificate signs itself. Its dates are left at
        // their defaults, which leaves the signature as the cause of refusal.
        chain_file(work.file("self.pem"), make({.subject = {{"CN", "router1"}}, .key_slot = 3}));
        add("self-signed", "self.pem", "verification failed at depth 0: self-signed certificate",
            true);
        certfactory::Cert stranger_ca = certfactory::make(
            {.subject = {{"CN", "Stranger CA"}}, .ca = true, .key_slot = 4});
        // The stranger CA is neither trusted nor added to the file, so the issuer cannot be found
        // in either place. Adding it to the file would change the reason.
        chain_file(work.file("stranger.pem"), certfactory::leaf(stranger_ca, "router1"));
        add("unknown issuer", "stranger.pem",
            "verification failed at depth 0: unable to get local issuer certificate", true);
        certfactory::Cert old_mid =
            make({.subject = {{"CN", "Old Intermediate"}}, .ca = true, .key_slot = 1,
                  .not_before = utc(2020, 1, 1), .not_after = utc(2021, 1, 1)},
                 &trust.ca);
        // Depth counts from the leaf at 0, so its issuer is at 1. The leaf itself is in date, and
        // the reason must name the expired intermediate above it.
        chain_file(work.file("oldmid.pem"), certfactory::leaf(old_mid, "router1"), {old_mid.get()});
        add("expired intermediate", "oldmid.pem",
            "verification failed at depth 1: certificate has expired", true);

        // The block has proper BEGIN and END lines, but "!" is outside the base64 alphabet. It is
        // therefore damage, unlike the next two cases, where there is no certificate block to
        // damage.
        certfactory::write_file(work.file("damaged.pem"),
                                "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
        add("damaged PEM", "damaged.pem", "damaged PEM data");
        certfactory::write_file(work.file("key.pem"),
                                certfactory::key_pem(certfactory::key(certfactory::Key::EcP256, 2)));
        add("key only", "key.pem", "no certificate found");
        certfactory::write_file(work.file("words.pem"), "hello, not a certificate\n");
        add("words only", "words.pem", "no certificate found");
        // The good leaf is followed by 1048576 newlines, so the size alone takes the file over the
        // limit. A reader that stopped early and parsed what it had would find a valid certificate
        // and list it.
        certfactory::write_file(work.file("big.pem"), certfactory::read_file(leaf) +
                                                          std::string(1 << 20, '\n'));
        add("oversize", "big.pem", "larger than 1 MiB");
        many_file(work.file("seventeen.pem"), "router1", 17);
        add("17 certificates", "seventeen.pem", "more than 16 certificates");

        // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would wait
        // forever. A tool that opened it that way would hang here instead of giving the reason.
        mkfifo(work.file("fifo.pem").c_str(), 0644);
        add("FIFO", "fifo.pem", "not a regular file");
        add("device", "/dev/null", "not a regular file");
        add("missing", "missing.pem", "No such file or directory");
        // The link exists but its target does not, so following it fails just as for a missing
        // file. symlink does not replace an existing name, so a second call of refused_files in
        // the same work directory would fail this check.
        EXPECT_EQ(symlink("nowhere", work.file("dangling.pem").c_str()), 0);
        add("dangling symlink", "dangling.pem", "No such file or directory");
        return cases;
    }
};

TEST_F(Reasons, ListingSaysWhyEachFileIsPassedOver)
{
    for (const Refused &c : refused_files()) {
        SCOPED_TRACE(c.label);
        // The good leaf stands after the refused file, so its name in the output shows that the
        // listing went on past the refusal.
        testproc::Outcome o = tool({"-v", c.path, leaf});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, "router1\n");
        EXPECT_EQ(o.err, reason_line(c.path, c.reason));

        // The reason goes to standard error in XML mode as well. If it slipped into standard
        // output, the document would no longer parse or compare as expected.
        o = tool({"-X", "-v", c.path, leaf});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, reason_line(c.path, c.reason));
        xmlview::Doc doc = xmlview::parse(o.out);
        ASSERT_TRUE(doc) << o.out;
        EXPECT_EQ(toolrun::identifiers(xmlDocGetRootElement(doc.get())), Names{"router1"});
    }
}

// What openssl verify prints first for a file, as "at depth D: TEXT".
std::string openssl_first_error(const std::string &ca, const std::string &path)
{
    // The file is given twice: as the certificate to verify and as the source of untrusted
    // intermediates, which lets openssl build the chain from the same file as the tool. -no-CApath
    // keeps the system's default certificate directory out, so the given CA file decides.
    testproc::Outcome o = testproc::run(
        {"/usr/bin/openssl", "verify", "-CAfile", ca, "-no-CApath", "-untrusted", path, path});
    std::smatch m;
    // Both streams are searched, so it does not matter which one openssl uses for its errors.
    std::string all = o.err + o.out;
    // The search stops at the leftmost match, hence the first error reported. "error 10 at 1 depth
    // lookup: certificate has expired" becomes "at depth 1: certificate has expired". With no
    // match, the returned text holds the whole output, equals no expected reason and so explains
    // the failed comparison.
    if (!std::regex_search(all, m, std::regex("error [0-9]+ at ([0-9]+) depth lookup: ([^\n]*)")))
        return "(no error in: " + all + ")";
    return "at depth " + m[1].str() + ": " + m[2].str();
}

TEST_F(Reasons, VerificationReasonIsWhatOpensslVerifySaysFirst)
{
    if (access("/usr/bin/openssl", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/openssl to compare with";
    const std::string ca = trust.dir.file("ca.pem");
    for (const Refused &c : refused_files()) {
        // The other rows are refused for their size, type or contents, so openssl has no
        // verification error to set against them.
        if (!c.verification)
            continue;
        SCOPED_TRACE(c.label);
        EXPECT_EQ("verification failed " + openssl_first_error(ca, c.path), c.reason);
    }
}

TEST_F(Reasons, UnreadableFileAndDirectory)
{
    // Root reads everything, so the tool runs as an ordinary user here.
    REQUIRE_OTHER_USER();
    std::string closed = work.subdir("closed");
    trust.leaf_file(closed + "/hidden.pem", "hidden");
    trust.leaf_file(work.file("locked.pem"), "locked");
    // Mode 0 on the directory hides what is in it: the expected output has one line for the
    // directory and none for hidden.pem, whose name cannot be learned.
    chmod(closed.c_str(), 0);
    chmod(work.file("locked.pem").c_str(), 0);
    // The ordinary user must be able to pass through the work directory. Otherwise the good leaf
    // could not be reached either, and the test could not tell the locked file from the rest.
    chmod(work.path().c_str(), 0755);

    testproc::Outcome o = toolrun::run_unprivileged(
        {"-v", closed, work.file("locked.pem"), leaf}, trust.env);
    // Restored before the checks, so that the directory can be entered and emptied again even if
    // one of them fails and the suite is not run by root.
    chmod(closed.c_str(), 0755);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "router1\n");
    EXPECT_EQ(o.err, reason_line(closed, "Permission denied") +
                         reason_line(work.file("locked.pem"), "Permission denied"));
}

TEST_F(Reasons, SixteenCertificatesAreStillRead)
{
    // The last count that is accepted; the row with 17 in refused_files is the first that is not.
    many_file(work.file("sixteen.pem"), "sixteen", 16);
    testproc::Outcome o = tool({"-v", work.file("sixteen.pem")});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "sixteen\n");
    EXPECT_EQ(o.err, "");
}

TEST_F(Reasons, WalkReasonsInWalkOrder)
{
    // Names compared by their bytes, shown as text shows them.
    std::string first = work.file("first.pem");
    std::string dup = work.file("dup.pem");
    trust.leaf_file(first, {{"CN", "tab\there", V_ASN1_T61STRING}});
    // The added O makes the two subjects differ as a whole, so the match can come from the common
    // name alone. Its tab is reported as "?", which keeps control characters out of the message.
    trust.leaf_file(dup, {{"O", "again"}, {"CN", "tab\there", V_ASN1_T61STRING}});
    std::string nameless = work.file("nameless.pem");
    trust.leaf_file(nameless, {{"OU", "no name"}});

    std::string dir = work.subdir("certs");
    trust.leaf_file(dir + "/good.pem", "good");
    // Shares its name with good.pem. Which of the two is listed and which is the duplicate depends
    // on the order readdir gives.
    trust.leaf_file(dir + "/again.pem", "good");
    certfactory::write_file(dir + "/junk.pem", "junk\n");
    // Has no .pem suffix, so the walk ignores it and no reason is expected. sub.pem below has the
    // suffix but is a directory, so it does get one.
    certfactory::write_file(dir + "/notes.txt", "not a candidate\n");
    ASSERT_EQ(mkdir((dir + "/sub.pem").c_str(), 0755), 0);

    testproc::Outcome o = tool({"-v", first, dup, nameless, dir});
    EXPECT_EQ(o.status, 0);
    // Operands are handled in the order given, so the lines for dup and nameless precede those
    // from the directory.
    std::string want = reason_line(dup, "common name already reported: tab?here") +
                       reason_line(nameless, "no common name");
    // Set by the first of good.pem and again.pem to turn up; that one is listed without a reason,
    // and the other is then the duplicate.
    bool good_seen = false;
    for (const std::string &e : walk_order(dir)) {
        std::string path = dir + "/" + e;
        if (e == "junk.pem")
            want += reason_line(path, "no certificate found");
        else if (e == "sub.pem")
            want += reason_line(path, "not a regular file");
        else if (good_seen)
            want += reason_line(path, "common name already reported: good");
        else
            good_seen = true;
    }
    EXPECT_EQ(o.err, want);

    // XML lists the nameless certificate, so it has no reason there.
    o = tool({"-X", "-v", nameless});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
}

TEST_F(Reasons, EntryWhosePathDoesNotFit)
{
    const std::string stem(200, 's');
    // The length asked for is 1023 - 1 - 200 = 822. With the slash and the 200-character stem that
    // comes to 1023, and ".pem" makes it 1027, so it is the suffix that takes the path past 1023.
    std::string dir = toolrun::deep_dir(work.path(), 1023 - 1 - stem.size());
    // An empty string means that the deep directory could not be made; the paths below would then
    // start at the root.
    ASSERT_FALSE(dir.empty());
    trust.leaf_file(dir + "/" + stem + ".pem", "too long");
    testproc::Outcome o = tool({"-v", dir});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    // The full path is expected in the message, not a shortened one, although it was too long to
    // be examined.
    EXPECT_EQ(o.err, reason_line(dir + "/" + stem + ".pem", "path too long"));
}

TEST_F(Reasons, LimitLineOnceAndNothingAfterIt)
{
    std::string dir = work.subdir("many");
    // The common names run from "cert 0" to "cert 99" and are distinct, so no file drops out as a
    // duplicate and the count reaches exactly 100.
    for (int i = 0; i < 100; i++)
        trust.leaf_file(dir + "/c" + std::to_string(i) + ".pem", "cert " + std::to_string(i));
    const std::string limit =
        "x509tool: limit of 100 certificates reached; the rest is not examined\n";

    // Exactly 100: nothing left over, so nothing to say.
    testproc::Outcome o = tool({"-v", dir});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");

    // A 101st file, then files that are not examined at all.
    std::string closed = work.subdir("closed");
    // The leaf is the 101st and brings the limit line. The missing file would normally have a
    // reason of its own; its absence shows that the operands after the limit are not looked at.
    o = tool({"-v", dir, leaf, work.file("missing.pem"), closed});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, limit);

    // The 101st inside a directory ends the walk there.
    trust.leaf_file(dir + "/late.pem", "late");
    o = tool({"-v", "-X", dir, work.file("missing.pem")});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, limit);
}

TEST_F(Reasons, StandardOutputAndStatusUnchangedByV)
{
    // Every refused file, good ones and a duplicate, in operands and in a
    // directory.
    std::string dir = work.subdir("mixed");
    Names operands = {dir};
    for (const Refused &c : refused_files()) {
        operands.push_back(c.path);
        struct stat st;
        // stat follows links, so the dangling one is left out along with the missing file, the
        // FIFO and the device. Copying is limited to regular files because reading the FIFO would
        // block.
        if (stat(c.path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            certfactory::write_file(dir + "/" + c.label + ".pem", certfactory::read_file(c.path));
    }
    trust.leaf_file(dir + "/good.pem", "good");
    trust.leaf_file(dir + "/twin.pem", "good");
    trust.leaf_file(work.file("nameless.pem"), {{"OU", "no name"}});
    // The leaf appears twice so that the second is a duplicate, and the nameless certificate is
    // refused in text mode but listed in XML.
    operands.insert(operands.end(), {leaf, work.file("nameless.pem"), leaf});

    for (const char *mode : {"-T", "-X"}) {
        SCOPED_TRACE(mode);
        Names plain = operands;
        plain.insert(plain.begin(), mode);
        Names verbose = plain;
        verbose.insert(verbose.begin(), "-v");
        testproc::Outcome quiet = tool(plain);
        testproc::Outcome told = tool(verbose);
        EXPECT_EQ(quiet.status, 0);
        EXPECT_EQ(told.status, 0);
        // Guards the comparison below, which two empty outputs would also pass.
        EXPECT_NE(quiet.out.find("router1"), std::string::npos) << quiet.out;
        EXPECT_EQ(told.out, quiet.out);
        EXPECT_EQ(quiet.err, "");
        // Shows that -v took effect; without this, an ignored option would pass as one that
        // changes nothing.
        EXPECT_NE(told.err, "");
    }
}

TEST_F(Reasons, ImportSaysWhyBeforeItsMessage)
{
    const std::string invalid = "x509tool: Invalid certificate\n";
    for (const Refused &c : refused_files()) {
        SCOPED_TRACE(c.label);
        // The run without -v fixes the plain behaviour first: status 1 and the general message
        // alone.
        testproc::Outcome quiet = tool({"-s", store, c.path});
        EXPECT_EQ(quiet.status, 1);
        EXPECT_EQ(quiet.out, "");
        EXPECT_EQ(quiet.err, invalid);
        testproc::Outcome o = tool({"-v", "-s", store, c.path});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, reason_line(c.path, c.reason) + invalid);

        // XML: the same document and status, the line on standard error.
        testproc::Outcome xml_quiet = tool({"-X", "-s", store, c.path});
        toolrun::expect_xml_error(xml_quiet, "Invalid certificate");
        o = tool({"-X", "-v", "-s", store, c.path});
        // A refused import ends with 255 in XML mode and 1 in text mode. The general message is
        // then part of the document, so standard error has the reason line and nothing else.
        EXPECT_EQ(o.status, 255);
        EXPECT_EQ(o.out, xml_quiet.out);
        EXPECT_EQ(o.err, reason_line(c.path, c.reason));
        // Checked in each round because the cases share one store. Many of them carry the name
        // router1, and a file left behind would turn the next refusal into one for an existing
        // name.
        EXPECT_EQ(entries(store), Names{});
    }
}

TEST_F(Reasons, ImportOfUnreadableFile)
{
    REQUIRE_OTHER_USER();
    chmod(work.path().c_str(), 0755);
    // Lets the ordinary user write to the store, so that the unreadable certificate is the one
    // obstacle. The leaf's mode is then cleared.
    chmod(store.c_str(), 0777);
    chmod(leaf.c_str(), 0);
    testproc::Outcome o = toolrun::run_unprivileged({"-v", "-s", store, leaf}, trust.env);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, reason_line(leaf, "Permission denied") + "x509tool: Invalid certificate\n");
    EXPECT_EQ(entries(store), Names{});
}

TEST_F(Reasons, ImportOfAStoredName)
{
    const std::string exists = "x509tool: Certificate already exists\n";
    const std::string stored = store + "/router1.pem";
    testproc::Outcome o = tool({"-v", "-s", store, leaf});
    EXPECT_EQ(o.status, 0);
    // A successful import prints nothing, even with -v. Joining the streams checks both at once.
    EXPECT_EQ(o.out + o.err, "");
    // Stops the test on failure, since the steps below need this entry to collide with.
    ASSERT_EQ(entries(store), Names{"router1.pem"});

    o = tool({"-v", "-s", store, leaf});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, reason_line(leaf, "already stored as " + stored) + exists);

    // The stored certificate has expired since: that is what blocks its
    // renewal, and what is said.
    certfactory::Cert old = certfactory::make(
        {.subject = {{"CN", "router1"}}, .not_before = certfactory::utc(2020, 1, 1),
         .not_after = certfactory::utc(2021, 1, 1)},
        &trust.ca);
    // Replaces the stored file with an expired certificate of the same name, as time would have
    // done. The leaf being imported is still good, so the reason has to speak of the stored one.
    certfactory::write_pem(stored, {old.get(), trust.ca.get()});
    const std::string before = certfactory::read_file(stored);
    const std::string why = reason_line(
        leaf, "already stored as " + stored + ", which no longer verifies: certificate has expired");
    o = tool({"-v", "-s", store, leaf});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, why + exists);
    o = tool({"-X", "-v", "-s", store, leaf});
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.err, why);
    // The refusal must not touch the stored file, even though it no longer verifies: its contents
    // are compared with those read before the two attempts.
    EXPECT_EQ(certfactory::read_file(stored), before);
    EXPECT_EQ(entries(store), Names{"router1.pem"});
}

TEST_F(Reasons, ImportOfNameThatIsNoFileName)
{
    // The newline case is typed as a T61String, as are the names with a tab elsewhere. It is shown
    // as "?", so that one refusal stays on one line. The plain message below is the same for all
    // four names, and it is the reason that tells them apart.
    struct Case {
        const char *label;
        certfactory::Name subject;
        std::string reason;
    } cases[] = {
        {"no common name", {{"O", "no name"}}, "no common name"},
        {"dot dot", {{"CN", ".."}}, "common name not usable as a file name: .."},
        {"slash", {{"CN", "a/b"}}, "common name not usable as a file name: a/b"},
        {"newline", {{"CN", "two\nlines", V_ASN1_T61STRING}},
         "common name not usable as a file name: two?lines"},
    };
    const std::string odd = work.file("odd.pem");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // The same path is overwritten in each round, so the reason line differs in its text
        // alone.
        trust.leaf_file(odd, c.subject);
        testproc::Outcome o = tool({"-v", "-s", store, odd});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, reason_line(odd, c.reason) +
                             "x509tool: Certificate common name is not usable as a file name\n");
        EXPECT_EQ(entries(store), Names{});
    }
}

TEST_F(Reasons, OptionV)
{
    const std::string missing = work.file("missing.pem");
    const std::string why = reason_line(missing, "No such file or directory");
    // Options end at the first operand or at "--". In the last two rows "-v" is therefore itself
    // an operand naming no existing file, and both it and missing.pem are passed over in silence.
    struct Case {
        const char *label;
        Names args;
        bool verbose;
        bool xml;
    } cases[] = {
        {"alone", {"-v", leaf, missing}, true, false},
        {"joined before X", {"-vX", leaf, missing}, true, false},
        {"joined after T", {"-Tv", leaf, missing}, true, false},
        {"then -X", {"-v", "-X", leaf, missing}, true, true},
        {"after -s", {"-s", store, "-v", missing}, true, false},
        {"after the first operand", {leaf, "-v", missing}, false, false},
        {"after --", {"--", leaf, "-v", missing}, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        testproc::Outcome o = tool(c.args);
        // This row imports instead of listing, so the missing file is an error with status 1 and
        // the general message follows the reason. Its verbose and xml fields are not read.
        if (c.args[0] == "-s") {
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.err, why + "x509tool: Invalid certificate\n");
            continue;
        }
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, c.verbose ? why : "");
        // The parsed document is a temporary that lives until the comparison is done, so the root
        // pointer taken from it stays valid while the names are collected.
        if (c.xml)
            EXPECT_EQ(toolrun::identifiers(xmlDocGetRootElement(xmlview::parse(o.out).get())),
                      Names{"router1"});
        else
            EXPECT_EQ(o.out, "router1\n");
    }
}

TEST_F(Reasons, HelpAndVersionOnlyAsFirstArgument)
{
    testproc::Outcome o = tool({"--version"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "x509tool " X509TOOL_VERSION "\n");
    // The line above ties the output to the header's version; this one checks the shape of that
    // version: two or three numbers, so "1.2" and "1.2.3" pass and "1" does not.
    EXPECT_TRUE(std::regex_match(o.out, std::regex("x509tool [0-9]+\\.[0-9]+(\\.[0-9]+)?\n")))
        << o.out;

    // The arguments after --help have no effect: the usage text comes out with status 0 and
    // nothing is listed.
    o = tool({"--help", "-X", leaf});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(o.out.rfind("usage: x509tool ", 0), 0u) << o.out;
    for (const char *opt : {"-s", "-X", "-T", "-v", "-a", "-c", "-w"}) {
        SCOPED_TRACE(opt);
        // The pattern anchors the option to the start of a line with two blanks before it and one
        // after, so a mention inside another option's text does not count.
        EXPECT_NE(o.out.find(std::string("\n  ") + opt + " "), std::string::npos) << o.out;
    }

    // Elsewhere they are operands: a directory of that name is listed.
    for (const char *word : {"--help", "--version"}) {
        SCOPED_TRACE(word);
        std::string dir = work.subdir(word);
        trust.leaf_file(dir + "/in.pem", std::string("in ") + word);
        o = tool({leaf, dir});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, std::string("router1\nin ") + word + "\n");
        EXPECT_EQ(o.err, "");
    }
}

// A file is read up to 1 MiB: one of exactly 1 MiB is listed, one byte
// more is passed over whole.
TEST_F(Reasons, FileSizeAtTheLimit)
{
    const std::string pem = certfactory::read_file(leaf);
    const struct {
        size_t size;
        const char *reason;  // null: listed
    } cases[] = {
        {(1u << 20) - 1, nullptr},
        {1u << 20, nullptr},
        {(1u << 20) + 1, "larger than 1 MiB"},
    };
    const std::string path = work.file("padded.pem");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        // Newlines after the certificate bring the file to the exact size without changing what it
        // holds. The subtraction is unsigned, so the certificate must be smaller than the sizes in
        // the table.
        certfactory::write_file(path, pem + std::string(c.size - pem.size(), '\n'));
        testproc::Outcome o = tool({"-v", path});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, c.reason ? "" : "router1\n");
        EXPECT_EQ(o.err, c.reason ? reason_line(path, c.reason) : "");
    }
}

// At most 9 intermediate CAs stand between a certificate and its trust
// anchor; a chain with 10 is refused, and -v says so.
TEST_F(Reasons, ChainDepthAtTheLimit)
{
    std::vector<certfactory::Cert> cas;
    // issuer points at elements of this vector. Without room for all ten, a push_back could move
    // them and leave that pointer dangling.
    cas.reserve(10);
    const certfactory::Cert *issuer = &trust.ca;
    for (int i = 1; i <= 10; i++) {
        const std::string cn = "Intermediate " + std::to_string(i);
        // The first intermediate is signed by the trusted CA and each later one by its
        // predecessor. The key slots 11 to 20 give them separate slots, clear of those used for
        // the CAs in refused_files.
        cas.push_back(
            certfactory::make({.subject = {{"CN", cn}}, .ca = true, .key_slot = 10 + i}, issuer));
        issuer = &cas.back();
    }
    for (size_t depth : {8u, 9u, 10u}) {
        SCOPED_TRACE(std::to_string(depth) + " intermediates");
        // With depth 8 the issuer is cas[7], so cas[0] to cas[7] stand between this leaf and the
        // trusted CA.
        certfactory::Cert leaf = certfactory::leaf(cas[depth - 1], "deep");
        std::vector<const X509 *> rest;
        // Runs from the leaf's issuer down to the CA nearest the anchor. The test comes before the
        // decrement, so depth 8 visits 7 to 0 and the unsigned index ends the loop without
        // wrapping into it.
        for (size_t i = depth; i-- > 0;)
            rest.push_back(cas[i].get());
        const std::string path = work.file("deep" + std::to_string(depth) + ".pem");
        chain_file(path, leaf, rest);
        testproc::Outcome o = tool({"-v", path});
        EXPECT_EQ(o.status, 0);
        if (depth <= 9) {
            EXPECT_EQ(o.out, "deep\n");
            EXPECT_EQ(o.err, "");
        } else {
            EXPECT_EQ(o.out, "");
            // At whatever depth OpenSSL finds the chain too long.
            const std::string head = "x509tool: " + path + ": verification failed at depth ";
            const std::string tail = ": certificate chain too long\n";
            // Must stop the test: with shorter output the lengths subtracted below would wrap. It
            // is strictly greater because at least one digit has to stand between head and tail.
            ASSERT_GT(o.err.size(), head.size() + tail.size()) << o.err;
            EXPECT_EQ(o.err.substr(0, head.size()), head);
            EXPECT_EQ(o.err.substr(o.err.size() - tail.size()), tail);
            const std::string depth =
                o.err.substr(head.size(), o.err.size() - head.size() - tail.size());
            EXPECT_TRUE(std::regex_match(depth, std::regex("[0-9]+"))) << o.err;
        }
    }
}

// A file swapped for another between its examination and its opening, or
// grown before it is read, is passed over, not read as it now is.
TEST_F(Reasons, FileChangedWhileItIsRead)
{
    const std::string path = work.file("moving.pem");
    const std::string intruder = work.file("intruder.pem");
    trust.leaf_file(intruder, "intruder");
    struct Case {
        const char *label;
        faults::Call before;
        // Runs in the child just before the call named in the field above, which places the change
        // at a chosen point of the tool's work.
        std::function<void()> change;
        const char *out;
        const char *reason;  // null: none
    };
    // The first row installs a hook that does nothing and expects a normal listing, so a refusal
    // in the other rows comes from the change and not from the hook. The intruder is a valid
    // certificate: had it been read, its name would show in the output.
    const Case cases[] = {
        {"unchanged", faults::Call::Open, [] {}, "router1\n", nullptr},
        {"replaced before it is opened", faults::Call::Open,
         [&] { rename(intruder.c_str(), path.c_str()); }, "", "changed while it was read"},
        {"grown before it is read", faults::Call::Read,
         [&] {
             // Adds a single newline, which leaves the certificate as good as before. What gives
             // the change away is the file's growth, not its contents.
             FILE *f = fopen(path.c_str(), "a");
             fputs("\n", f);
             fclose(f);
         },
         "", "changed while it was read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Both files are written anew in each round, since the rename in the second row replaces
        // the one and takes the other away.
        certfactory::write_file(path, certfactory::read_file(leaf));
        trust.leaf_file(intruder, "intruder");
        // The verbose flag and the hook are process-wide, so they are set in a child and leave the
        // suite and the next round untouched.
        testproc::Outcome o = testproc::run_child([&] {
            if (!trust.open_in_child())
                return 2;
            cert_verbose = 1;
            // Set after open_in_child, so that files opened or read while the trust is set up do
            // not trigger the change too early.
            faults::before(c.before, c.change);
            char *const paths[] = {const_cast<char *>(path.c_str())};
            cert_list(1, paths);
            fflush(stdout);
            return 0;
        });
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, c.out);
        // The code runs inside the test binary here, so the line begins with that program's name
        // instead of x509tool.
        EXPECT_EQ(o.err,
                  c.reason ? reason_line(path, c.reason, program_invocation_short_name) : "");
    }
}

// An import whose chain cannot be stored says why with -v: the errno of
// the write, the fsync or the naming that failed. A file system that
// delays write errors (NFS, a full disk under write-back) reports them
// at the fsync.
TEST_F(Reasons, ImportSaysWhyStoringFailed)
{
    const auto line = [&](const std::string &program, const std::string &dir,
                          const std::string &text) {
        // Two lines are expected, both with the program's name: the reason first, then the general
        // message, which names the directory but not the cause.
        return reason_line(leaf, "storing failed: " + text, program) + program +
               ": Could not store certificate in directory " + dir + "\n";
    };
    const struct {
        faults::Call call;
        int error;
        const char *text;
    } cases[] = {
        {faults::Call::Sync, ENOSPC, "No space left on device"},
        {faults::Call::Sync, EDQUOT, "Disk quota exceeded"},
        {faults::Call::Sync, EIO, "Input/output error"},
        {faults::Call::Link, EDQUOT, "Disk quota exceeded"},
    };
    int run = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The error texts repeat, so a running number names the directories: full0 to full3. A
        // fresh one per case keeps the check for leftovers independent.
        const std::string dir = work.subdir("full" + std::to_string(run++));
        testproc::Outcome o = testproc::run_child([&] {
            if (!trust.open_in_child())
                return 2;
            cert_verbose = 1;
            // any_fd is used because the descriptor that the import will open is not known
            // beforehand.
            faults::script(c.call, faults::any_fd, {faults::fail(c.error)});
            cert_import(leaf.c_str(), dir.c_str());
            // Reached only if cert_import returns. The expected status is 1, so an import that
            // came back as if it had succeeded fails the check below.
            return 0;
        });
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, line(program_invocation_short_name, dir, c.text));
        // Whichever step fails, the import must leave no entry behind under the final name or
        // another.
        EXPECT_EQ(entries(dir), Names{});
    }

    // The write itself fails: a file size limit in the built tool.
    const std::string big = work.file("big.pem");
    // The certificate has to be larger than the limit that limit_writes sets; an ordinary leaf
    // could fit under it and be stored.
    trust.large_leaf_file(big, "router1");
    testproc::Outcome o =
        toolrun::run_prepared({"-v", "-s", store, big}, trust.env, toolrun::limit_writes);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, reason_line(big, "storing failed: File too large") +
                         "x509tool: Could not store certificate in directory " + store + "\n");
    EXPECT_EQ(entries(store), Names{});
}

}  // namespace

// SPDX-License-Identifier: BSD-2-Clause
// Output that cannot be written: a run whose result could not reach
// standard output never exits 0 and says why on standard error, in both
// modes, for a listing and for an import; an import that stored its
// certificate keeps it.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

#include "support/certfactory.h"
#include "support/process.h"
#include "support/toolrun.h"

namespace {

using Names = std::vector<std::string>;

// One way for standard output to fail, set up in the child before exec.
struct Blocked {
    const char *label;
    const char *reason;  // what the tool must name
    bool (*prepare)();
};

bool onto_full_device()
{
    int fd = open("/dev/full", O_WRONLY);
    return fd >= 0 && dup2(fd, 1) == 1 && close(fd) == 0;
}

bool closed() { return close(1) == 0; }

// "" when a program started with standard output closed still finds it
// closed; otherwise why not. A library preloaded into every program (such
// as faketime's) may open a file at start-up, which takes descriptor 1.
// Tried once, with a shell that looks at its own descriptor.
const std::string &why_not_closed()
{
    static const std::string why = [] {
        testproc::Outcome o = testproc::run_child([] {
            if (!closed())
                return 2;
            execl("/bin/sh", "sh", "-c", "test -e /proc/self/fd/1 && exit 3; exit 0", nullptr);
            return 127;
        });
        if (o.status == 0)
            return std::string();
        if (o.status == 3) {
            const char *preload = getenv("LD_PRELOAD");
            return std::string("a program started with standard output closed has it open "
                               "again (LD_PRELOAD=") +
                   (preload ? preload : "") + ")";
        }
        return "standard output could not be closed for a program (status " +
               std::to_string(o.status) + ")";
    }();
    return why;
}

bool reader_gone()
{
    int p[2];
    return signal(SIGPIPE, SIG_IGN) != SIG_ERR && pipe(p) == 0 && close(p[0]) == 0 &&
           dup2(p[1], 1) == 1 && close(p[1]) == 0;
}

// Why way b cannot be set up here, or "".
const std::string &unusable(const Blocked &b)
{
    static const std::string usable;
    return b.prepare == closed ? why_not_closed() : usable;
}

const Blocked kBlocked[] = {
    {"/dev/full", "No space left on device", onto_full_device},
    {"closed standard output", "Bad file descriptor", closed},
    {"reader gone, SIGPIPE ignored", "Broken pipe", reader_gone},
};

// In a child before exec: a mount namespace of its own with an empty
// tmpfs over /dev, so that /dev/null does not exist, and standard output
// closed.
bool closed_without_dev_null()
{
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("none", "/dev", "tmpfs", 0, nullptr) == 0 && closed();
}

// "" when closed_without_dev_null works here; otherwise why not (a user
// who may not make mount namespaces, say). Tried once.
const std::string &why_dev_null_stays()
{
    static const std::string why = [] {
        testproc::Outcome o = testproc::run_child([] {
            if (!closed_without_dev_null()) {
                fprintf(stderr, "%s", strerror(errno));
                return 1;
            }
            return access("/dev/null", F_OK) == 0 ? 2 : 0;
        });
        if (o.status == 0)
            return why_not_closed();
        return o.status == 1 ? "no mount namespace with an empty /dev: " + o.err
                             : std::string("/dev/null still exists in the new namespace");
    }();
    return why;
}

class Output : public toolrun::ToolTest {
protected:
    testproc::Outcome run(const Blocked &b, const std::vector<std::string> &args)
    {
        return toolrun::run_prepared(args, trust.env, b.prepare);
    }

    static std::string write_error(const Blocked &b)
    {
        return std::string("x509tool: Error writing output: ") + b.reason + "\n";
    }

    // False, with the reason kept for skipped(), when b cannot be set up
    // here; the other ways are still tried.
    bool usable(const Blocked &b)
    {
        if (unusable(b).empty())
            return true;
        skipped_ = std::string(b.label) + ": " + unusable(b);
        return false;
    }
    const std::string &skipped() const { return skipped_; }

private:
    std::string skipped_;
};

TEST_F(Output, ListingThatCannotBeWrittenFails)
{
    for (const Blocked &b : kBlocked) {
        if (!usable(b))
            continue;
        for (bool xml : {false, true}) {
            SCOPED_TRACE(std::string(b.label) + (xml ? ", XML" : ", text"));
            std::vector<std::string> args{leaf};
            if (xml)
                args.insert(args.begin(), "-X");
            testproc::Outcome o = run(b, args);
            EXPECT_EQ(o.status, xml ? 255 : 1);
            EXPECT_EQ(o.err, write_error(b));
        }
    }
    if (!skipped().empty())
        GTEST_SKIP() << skipped();
}

TEST_F(Output, ImportKeepsWhatItStored)
{
    int n = 0;
    for (const Blocked &b : kBlocked) {
        if (!usable(b))
            continue;
        SCOPED_TRACE(b.label);
        // Text mode writes nothing to standard output: a success as ever.
        std::string dir = work.subdir("text" + std::to_string(n));
        testproc::Outcome o = run(b, {"-s", dir, leaf});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        expect_stored(dir);
        EXPECT_EQ(tool({dir}).out, "router1\n");

        // The XML report is lost; the stored certificate is right all the same.
        dir = work.subdir("xml" + std::to_string(n++));
        o = run(b, {"-X", "-s", dir, leaf});
        EXPECT_EQ(o.status, 255);
        EXPECT_EQ(o.err, write_error(b));
        expect_stored(dir);
        EXPECT_EQ(tool({dir}).out, "router1\n");
    }
    if (!skipped().empty())
        GTEST_SKIP() << skipped();
}

TEST_F(Output, FatalErrorThatCannotBeWritten)
{
    certfactory::write_file(work.file("garbage.pem"), "not a certificate\n");
    for (const Blocked &b : kBlocked) {
        if (!usable(b))
            continue;
        SCOPED_TRACE(b.label);
        // Text mode reports on standard error only, which works.
        testproc::Outcome o = run(b, {"-s", store, work.file("garbage.pem")});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "x509tool: Invalid certificate\n");

        // XML mode's xnm:error is lost: still the failure status.
        o = run(b, {"-X", "-s", store, work.file("garbage.pem")});
        EXPECT_EQ(o.status, 255);
        EXPECT_EQ(o.err, write_error(b));
        EXPECT_EQ(toolrun::entries(store), Names{});
    }
    if (!skipped().empty())
        GTEST_SKIP() << skipped();
}

// Standard output closed and no /dev/null to hold its place: the run ends
// at once, before it reads anything, naming why, with the mode's failure
// status.
TEST_F(Output, ClosedOutputWithoutDevNullFails)
{
    if (!why_dev_null_stays().empty())
        GTEST_SKIP() << why_dev_null_stays();
    for (bool xml : {false, true}) {
        SCOPED_TRACE(xml ? "XML" : "text");
        std::vector<std::string> args{leaf};
        if (xml)
            args.insert(args.begin(), "-X");
        testproc::Outcome o = toolrun::run_prepared(args, trust.env, closed_without_dev_null);
        EXPECT_EQ(o.status, xml ? 255 : 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "x509tool: Error writing output: No such file or directory\n");
    }
}

}  // namespace

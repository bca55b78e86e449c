// SPDX-License-Identifier: BSD-2-Clause
// Failures of the machine or the setting are never taken for a file's own:
// a failed allocation that OpenSSL answered with success still makes the
// outcome the machine's; a tool that cannot count OpenSSL's allocations
// judges nothing; a reopening through /proc/self/fd that no file can have
// ends the run, while one refused for one file is that file's reason; and
// memory that runs out in the store's last steps is named as memory.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

#include <openssl/crypto.h>

#include "certtool.h"
#include "machine_failures.h"
#include "platform/mgmtxml.h"
#include "regular_file.h"
#include "support/faults.h"
#include "support/identity.h"
#include "support/process.h"
#include "support/sweep.h"
#include "support/toolrun.h"

namespace {

// Counting starts before this process's first OpenSSL allocation, as the
// tool's main starts it.
const int counted = cert_count_allocations();

}  // namespace

#ifdef UNDER_ASAN
// An allocation that cannot be had returns null, as it does without the
// sanitizer, instead of ending the process.
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}
#endif

namespace {

using toolrun::ToolTest;

// A fatal message of the tool, or (in_child) of this suite calling the
// tool's functions in a child.
std::string message(const std::string &text, bool in_child = false)
{
    return std::string(in_child ? program_invocation_short_name : "x509tool") + ": " + text + "\n";
}

class MachineFailures : public ToolTest {};

// The same verification, once before and once after an allocation of
// OpenSSL's failed that nothing reported: the second is no verdict.
TEST_F(MachineFailures, AFailedAllocationIsTheMachinesWhateverOpenSSLAnswered)
{
    ASSERT_EQ(counted, 1) << "OpenSSL allocated before the count was installed";
    testproc::Outcome o = testproc::run_child([&] {
        if (!trust.open_in_child())
            return 2;
        verify_result before{}, after{};
        X509 *verified = verify_signer_why(trust_store, leaf.c_str(), nullptr, &before);
        X509_free(verified);
        if (!verified || before.kind != VERIFY_OK)
            return 3;
        // Far more than can be had: OpenSSL's malloc fails, and the caller
        // goes on as a cache that could not grow would.
        void *huge = OPENSSL_malloc(static_cast<size_t>(PTRDIFF_MAX));
        if (huge != nullptr)
            return 4;
        X509 *cert = verify_signer_why(trust_store, leaf.c_str(), nullptr, &after);
        X509_free(cert);
        printf("%lu %d %d %d", cert_failed_allocations(), cert != nullptr, after.kind,
               after.error_number);
        return 0;
    });
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "1 0 " + std::to_string(VERIFY_RESOURCE) + " " + std::to_string(ENOMEM));
}

// OpenSSL allocated before main (a preloaded library's constructor): the
// run ends before anything is judged, in the mode's way.
TEST_F(MachineFailures, UncountedAllocationsEndTheRunFirst)
{
    std::vector<std::string> env = {trust.env[0], trust.env[1],
                                    std::string("LD_PRELOAD=") + OPENSSL_FIRST_PATH};
#ifdef UNDER_ASAN
    // The preloaded library comes before the sanitizer's runtime, which
    // must be told that this is meant.
    const char *asan = getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0");
#endif
    testproc::Outcome text = testproc::run_tool({leaf}, env);
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, message("Cannot count OpenSSL's allocations"));
    toolrun::expect_xml_error(testproc::run_tool({"-X", leaf}, env),
                              "Cannot count OpenSSL's allocations");
}

// The store's last steps, naming and syncing the chain's file, failing for
// memory: named as memory, with no reason about the file, nothing stored.
TEST_F(MachineFailures, StoreStepsThatRunOutOfMemoryNameMemory)
{
    for (faults::Call call : {faults::Call::Link, faults::Call::Sync}) {
        SCOPED_TRACE(call == faults::Call::Link ? "linkat" : "fsync");
        const std::string dir = work.subdir(call == faults::Call::Link ? "link" : "sync");
        testproc::Outcome o = testproc::run_child([&] {
            if (!trust.open_in_child())
                return 2;
            cert_verbose = 1;
            faults::script(call, faults::any_fd, {faults::fail(ENOMEM)});
            cert_import(leaf.c_str(), dir.c_str());
            return 3;
        });
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, message("Cannot allocate memory", true));
        EXPECT_EQ(toolrun::entries(dir), std::vector<std::string>{});
    }
}

// What regular_open makes of refused reopenings through /proc/self/fd,
// and whether it tried another descriptor to tell whose refusal it was.
TEST(RegularOpen, AReopeningRefusedEverywhereIsTheSettings)
{
    certfactory::TempDir work;
    const std::string path = work.file("file");
    certfactory::write_file(path, "text");
    static const struct {
        const char *name;
        std::vector<faults::Action> reopenings;
        regular_status status;
        int error;
        int tries;  // reopenings made
    } kCases[] = {
        {"refused for the file alone", {faults::fail(EACCES)}, REGULAR_FAILED, EACCES, 2},
        {"refused for every descriptor", {faults::fail(EACCES), faults::fail(EACCES)},
         REGULAR_NO_REOPEN, EACCES, 2},
        {"forbidden for every descriptor", {faults::fail(EPERM), faults::fail(EPERM)},
         REGULAR_NO_REOPEN, EPERM, 2},
        {"descriptors ran out for the second try", {faults::fail(EACCES), faults::fail(EMFILE)},
         REGULAR_NO_REOPEN, EMFILE, 2},
        {"another error, no second try", {faults::fail(EIO)}, REGULAR_FAILED, EIO, 1},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        struct stat named;
        ASSERT_EQ(regular_stat(AT_FDCWD, path.c_str(), 0, &named), 0);
        faults::script(faults::Call::Reopen, faults::any_fd, c.reopenings);
        struct regular_file file;
        regular_status status = regular_open(AT_FDCWD, path.c_str(), 0, &named, &file);
        int error = errno;
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(file.fd, -1);
        EXPECT_EQ(faults::calls(faults::Call::Reopen), c.tries);
        faults::reset();
    }
}

const std::string kNoReopen = "Could not reopen files through /proc/self/fd: Permission denied";

// A listing whose every reopening is refused ends at its first file, in
// text and in XML, instead of passing over every file with its "reason".
TEST_F(MachineFailures, ListingWithoutReopeningEndsAtOnce)
{
    for (bool xml : {false, true}) {
        SCOPED_TRACE(xml ? "XML" : "text");
        testproc::Outcome o = testproc::run_child([&] {
            if (!trust.open_in_child())
                return 2;
            xml_on_board = xml;
            cert_verbose = 1;
            faults::script(faults::Call::Reopen, faults::any_fd,
                           {faults::fail(EACCES), faults::fail(EACCES)});
            char *paths[] = {leaf.data()};
            cert_list(1, paths);
            return 3;
        });
        if (xml) {
            toolrun::expect_xml_error(o, kNoReopen);
        } else {
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(o.err, message(kNoReopen, true));
        }
    }
}

// The tool run as an ordinary user with a root-only directory mounted over
// its /proc/PID/fd, as a security policy that refuses every reopening: a
// listing ends naming the setting, text and XML; the trust bundle, opened
// when the store is set up, meets it first, so the XML error stands alone.
TEST_F(MachineFailures, ProcFdOutOfReachEndsTheListing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting over /proc/PID/fd needs root";
    REQUIRE_OTHER_USER();
    toolrun::ToolCopy copy;
    ASSERT_EQ(chmod(work.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(leaf.c_str(), 0644), 0);
    for (bool xml : {false, true}) {
        SCOPED_TRACE(xml ? "XML" : "text");
        std::vector<std::string> args = {"-v", leaf};
        if (xml)
            args.insert(args.begin(), "-X");
        testproc::Outcome o = toolrun::run_prepared(
            args, trust.env,
            [&] {
                const std::string fd_dir = "/proc/" + std::to_string(getpid()) + "/fd";
                if (unshare(CLONE_NEWNS) != 0 ||
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount("none", fd_dir.c_str(), "tmpfs", 0, "mode=0700") != 0)
                    _exit(125);
                return identity::become_nobody();
            },
            X509TOOL_PATH, copy.path());
        if (o.status == 125)
            GTEST_SKIP() << "no mount namespace here";
        if (xml) {
            toolrun::XmlResult r = toolrun::xml_result(o, 255);
            ASSERT_TRUE(r.root);
            EXPECT_EQ(xmlview::name(r.root), "error");
            EXPECT_NE(o.out.find("<message>" + kNoReopen + "</message>"), std::string::npos)
                << o.out;
        } else {
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(o.err, message(kNoReopen));
        }
    }
}

}  // namespace

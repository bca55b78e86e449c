// SPDX-License-Identifier: BSD-2-Clause
// Every way out of an import leaves the certificate directory holding
// <common name>.pem or nothing new: a signal while the chain is written
// into a named temporary or synced, a fatal path that ends without exit's
// handlers, and OpenSSL's own start-up, which runs before anything is
// written.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "certtool.h"
#include "platform/mgmtxml.h"
#include "support/faults.h"
#include "support/process.h"
#include "support/toolrun.h"

namespace {

using Names = std::vector<std::string>;

class Cleanup : public toolrun::ToolTest {
protected:
    // Imports the leaf into a new directory through a named temporary (the
    // file system "has" no unnamed files); prepare runs first in the child.
    testproc::Outcome import(const std::string &dir, const std::function<void()> &prepare)
    {
        return testproc::run_child([&] {
            if (!trust.open_in_child())
                return 2;
            // A fault raised below must not leave a core file behind.
            struct rlimit no_core = {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            faults::script(faults::Call::TmpFile, faults::any_fd, {faults::fail(EOPNOTSUPP)});
            prepare();
            cert_import(leaf.c_str(), dir.c_str());
            return 0;
        });
    }
};

const struct {
    const char *name;
    int number;
} kEndingSignals[] = {
    {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP},   {"SIGINT", SIGINT},   {"SIGQUIT", SIGQUIT},
    {"SIGPIPE", SIGPIPE}, {"SIGXFSZ", SIGXFSZ}, {"SIGXCPU", SIGXCPU}, {"SIGALRM", SIGALRM},
    {"SIGUSR1", SIGUSR1}, {"SIGUSR2", SIGUSR2}, {"SIGABRT", SIGABRT}, {"SIGSEGV", SIGSEGV},
    {"SIGBUS", SIGBUS},   {"SIGRTMIN", 0},
};

// Each signal that ends a process, raised once the named temporary
// exists: from inside the read of the certificate file (the chain is
// written after it), the fsync of the written chain, or the naming. The
// run still ends by that signal, and the temporary is gone.
TEST_F(Cleanup, SignalWhileStoringLeavesNothing)
{
    const struct {
        const char *label;
        faults::Call call;
    } moments[] = {
        {"reading the certificate", faults::Call::Read},
        {"syncing the chain", faults::Call::Sync},
        {"naming it", faults::Call::Link},
    };
    int run = 0;
    for (const auto &m : moments) {
        const faults::Call during = m.call;
        for (const auto &s : kEndingSignals) {
            const int sig = s.number != 0 ? s.number : SIGRTMIN;
            SCOPED_TRACE(std::string(s.name) + ", " + m.label);
            const std::string dir = work.subdir("store" + std::to_string(run++));
            testproc::Outcome o = import(dir, [&] { faults::before(during, [sig] { raise(sig); }); });
            EXPECT_EQ(o.signal, sig) << o.err;
            EXPECT_EQ(toolrun::entries(dir), Names{});
        }
    }
}

// A signal that the parent left ignored stays ignored: the import goes on
// and stores the certificate.
TEST_F(Cleanup, IgnoredSignalStaysIgnored)
{
    int run = 0;
    for (int sig : {SIGTERM, SIGPIPE, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string dir = work.subdir("kept" + std::to_string(run++));
        testproc::Outcome o = import(dir, [&] {
            signal(sig, SIG_IGN);
            faults::before(faults::Call::Sync, [sig] { raise(sig); });
        });
        EXPECT_EQ(o.signal, 0);
        EXPECT_EQ(o.status, 0) << o.err;
        expect_stored(dir);
    }
}

// Memory that runs out where an XML document may be half written ends the
// run without exit's handlers: the temporary is removed all the same.
TEST_F(Cleanup, EndWithoutExitHandlersLeavesNothing)
{
    const std::string dir = work.subdir("xml");
    testproc::Outcome o = import(dir, [] {
        xml_on_board = 1;
        faults::before(faults::Call::Sync, [] { cert_fatal_out_of_memory(); });
    });
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(toolrun::entries(dir), Names{});
}

// OpenSSL's configuration is loaded before the temporary is created: where
// neither can be had, the configuration is what the run names (a fault of
// OpenSSL's own start-up then meets no file of the import).
TEST_F(Cleanup, ConfigurationIsLoadedBeforeTheTemporaryIsCreated)
{
    struct stat st;
    if (stat("/proc", &st) != 0 || !S_ISDIR(st.st_mode))
        GTEST_SKIP() << "no /proc, the directory where no file can be created";
    const std::string conf = work.file("bad.cnf");
    certfactory::write_file(conf, "x\n");
    std::vector<std::string> env = trust.env;
    env.push_back("OPENSSL_CONF=" + conf);
    testproc::Outcome o = testproc::run_tool({"-s", "/proc", leaf}, env);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "x509tool: Could not load OpenSSL configuration " + conf +
                         ": missing equal sign\n");
}

}  // namespace

// SPDX-License-Identifier: BSD-2-Clause
// Address space and descriptors that run out: the built tool lists a small
// directory under RLIMIT_AS, in steps of 16 KiB from the least limit it
// starts under at all to the least one it lists under, and under
// RLIMIT_NOFILE from 3 to 16, each limit set in the child before exec.
// Every run either exits 0 with exactly the document of a run without a
// limit, or ends with the fatal report naming what ran out. Runs that the
// dynamic loader or libcrypto itself ended are counted apart (see
// support/sweep.h); the failing malloc is preloaded only to trace a failed
// allocation (it fails none itself).
//
// A few hundred runs take some seconds; CI runs it after the suite, with
// the allocation sweep.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/certfactory.h"
#include "support/process.h"
#include "support/sweep.h"
#include "support/toolrun.h"
#include "support/xmlview.h"

namespace {

using certfactory::Cert;
using certfactory::TempDir;

// A run not ended by then hangs; the alarm survives exec.
constexpr unsigned kTimeLimit = 30;
constexpr rlim_t kStep = 16 * 1024;

struct LimitRun {
    testproc::Outcome o;
    std::string trace;
    bool hung() const { return o.signal == SIGALRM; }
};

class LimitSweep : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef UNDER_ASAN
        GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here "
                        "and cannot run beside the preloaded malloc";
#endif
        listing = sweep::make_listing(work, trust);
    }

    // The XML listing with -v under the limit on resource.
    LimitRun run(int resource, rlim_t limit, const std::vector<std::string> &trust_env)
    {
        std::vector<std::string> env = trust_env;
        const std::string trace = work.file("trace");
        unlink(trace.c_str());
        env.push_back(std::string("LD_PRELOAD=") + FAILING_ALLOC_PATH);
        env.push_back("FAILING_ALLOC_REAL=1");
        env.push_back("FAILING_ALLOC_TRACE=" + trace);
        LimitRun r;
        r.o = toolrun::run_prepared({"-X", "-v", listing}, env, [&] {
            // Only what the tool opens itself counts against the limit.
            close_range(3, ~0U, 0);
            struct rlimit rl = {limit, limit};
            alarm(kTimeLimit);
            return limit == RLIM_INFINITY || setrlimit(resource, &rl) == 0;
        });
        if (access(trace.c_str(), F_OK) == 0)
            r.trace = certfactory::read_file(trace);
        return r;
    }

    // Exit 0 with exactly the unlimited run's output, or the fatal report
    // with message on its own: the XML error last in the document.
    void expect_allowed(const LimitRun &r, const std::string &message, int &complete, int &fatal)
    {
        if (r.o.status == 0) {
            complete++;
            EXPECT_EQ(r.o.out, clean.o.out);
            EXPECT_EQ(r.o.err, clean.o.err);
            return;
        }
        fatal++;
        EXPECT_FALSE(r.hung()) << "hung, killed after " << kTimeLimit << " s";
        EXPECT_EQ(r.o.signal, 0);
        ASSERT_EQ(r.o.status, 255) << r.o.err;
        EXPECT_EQ(r.o.err, "");
        EXPECT_TRUE(xmlview::parse(r.o.out)) << r.o.out;
        EXPECT_NE(r.o.out.find("<message>" + message + "</message>"), std::string::npos) << r.o.out;
        EXPECT_EQ(r.o.out.find("forged"), std::string::npos);
    }

    bool passes(const LimitRun &r) const { return r.o.status == 0 && r.o.out == clean.o.out; }

    // The least limit in (low, high] at which ok(run) holds, ok holding at high.
    template <class Ok>
    rlim_t least(rlim_t low, rlim_t high, const std::vector<std::string> &env, Ok ok)
    {
        while (high - low > kStep) {
            rlim_t mid = (low + (high - low) / 2) / 4096 * 4096;
            if (ok(run(RLIMIT_AS, mid, env)))
                high = mid;
            else
                low = mid;
        }
        return high;
    }

    TempDir work;
    toolrun::Trust trust;
    std::string listing;
    LimitRun clean;
    int libcrypto_faults = 0, loader_faults = 0;

    // Counts a run that libcrypto or the loader ended; true for those.
    bool apart(const LimitRun &r)
    {
        if (sweep::loader_fault(r.o.status, r.o.err)) {
            loader_faults++;
            return true;
        }
        if (sweep::libcrypto_fault(r.trace, r.o.err, r.o.signal, r.hung())) {
            libcrypto_faults++;
            return true;
        }
        return false;
    }
};

// Trusting through SSL_CERT_FILE alone, so that the bundle is read on the
// way, in every step from the first limit the tool starts under.
TEST_F(LimitSweep, AddressSpaceListingIsCompleteOrNamesMemory)
{
#ifdef X509TOOL_COVERAGE
    GTEST_SKIP() << "coverage counts are written at exit with memory that the limit never gives";
#endif
    const std::vector<std::string> env = {"SSL_CERT_FILE=" + trust.dir.file("ca.pem")};
    clean = run(RLIMIT_AS, RLIM_INFINITY, env);
    ASSERT_EQ(clean.o.status, 0) << clean.o.err;
    ASSERT_NE(clean.o.out.find("<identifier>router2</identifier>"), std::string::npos);
    const rlim_t high = rlim_t{1} << 30;
    ASSERT_TRUE(passes(run(RLIMIT_AS, high, env)));
    const rlim_t pass = least(0, high, env, [this](const LimitRun &r) { return passes(r); });
    const rlim_t start = least(0, pass, env, [](const LimitRun &r) {
        return !sweep::loader_fault(r.o.status, r.o.err);
    });
    int complete = 0, fatal = 0, runs = 0;
    for (rlim_t limit = start;; limit = std::min(limit + kStep, pass)) {
        SCOPED_TRACE("RLIMIT_AS " + std::to_string(limit));
        LimitRun r = run(RLIMIT_AS, limit, env);
        runs++;
        if (!apart(r))
            expect_allowed(r, "Cannot allocate memory", complete, fatal);
        if (limit == pass)
            break;
    }
    printf("address space %zu to %zu KiB: %d runs, %d complete, %d named memory, "
           "%d libcrypto faults, %d loader faults\n",
           static_cast<size_t>(start / 1024), static_cast<size_t>(pass / 1024), runs, complete,
           fatal, libcrypto_faults, loader_faults);
    EXPECT_GT(fatal, 0) << "no step ran out of memory after start-up";
    EXPECT_GT(complete, 0);
}

// Both ways of trust: the hashed directory (entries opened by OpenSSL's
// lookup) and the bundle alone (opened by the tool).
TEST_F(LimitSweep, DescriptorsListingIsCompleteOrNamesDescriptors)
{
    const std::vector<std::vector<std::string>> envs = {
        trust.env, {"SSL_CERT_FILE=" + trust.dir.file("ca.pem"), "SSL_CERT_DIR=/nonexistent"}};
    for (const std::vector<std::string> &env : envs) {
        SCOPED_TRACE(env.back());
        loader_faults = 0;
        clean = run(RLIMIT_NOFILE, RLIM_INFINITY, env);
        ASSERT_EQ(clean.o.status, 0) << clean.o.err;
        int complete = 0, fatal = 0;
        for (rlim_t limit = 3; limit <= 16; limit++) {
            SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(limit));
            LimitRun r = run(RLIMIT_NOFILE, limit, env);
            if (!apart(r))
                expect_allowed(r, "Too many open files", complete, fatal);
        }
        printf("descriptors 3 to 16 (%s): %d complete, %d named descriptors, %d loader faults\n",
               env.back().c_str(), complete, fatal, loader_faults);
        EXPECT_GT(fatal, 0);
        EXPECT_GT(complete, 0);
    }
}

}  // namespace

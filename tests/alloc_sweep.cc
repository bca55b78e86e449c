// SPDX-License-Identifier: BSD-2-Clause
// Memory that runs out anywhere: the built tool runs once for every
// allocation of a small listing and of an import, with a preloaded malloc
// (support/failing_alloc.c) that fails exactly that one. Memory is the
// machine's, never a certificate's: a listing either exits 0 with what a
// run without failures writes, or ends with the fatal report naming
// memory; an import either stores exactly the verified chain, or names
// memory and leaves the directory empty.
//
// A preloaded malloc sees every allocation of the process (the C library,
// libcrypto, the C++ runtime, the tool) without a seam in the product; it
// cannot run under AddressSanitizer, whose runtime must come first.
//
// Some twenty thousand runs of the tool take minutes, so this is no part
// of the unit suite: CI runs it (tests/alloc_sweep after the suite).
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "support/certfactory.h"
#include "support/sweep.h"
#include "support/toolrun.h"
#include "support/xmlview.h"

extern char **environ;

namespace {

using certfactory::Cert;
using certfactory::TempDir;
using toolrun::entries;

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}


// One run of the tool and how it ended.
struct ToolRun {
    std::vector<std::string> args;
    unsigned long fail_at = 0;  // 0: no failure
    std::string workdir;        // holds out, err, count and trace
    pid_t pid = -1;
    int status = -1, signal = 0;
    std::string out, err, trace;
};

// A run that has not ended by then hangs: timeout kills it and exits
// with this status.
constexpr char kTimeLimit[] = "30";
constexpr int kHung = 128 + SIGKILL;

// Starts run: the tool under timeout, with the failing malloc preloaded
// (by env, so that only the tool has it) and the trust environment, its
// output in files of run.workdir.
void start(ToolRun &run, const std::vector<std::string> &trust_env)
{
    std::vector<std::string> env = trust_env;
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "PATH=", 5) == 0 || strncmp(*e, "LANG=", 5) == 0)
            env.push_back(*e);
    std::vector<std::string> words = {
        "/usr/bin/timeout", "-s", "KILL", kTimeLimit, "/usr/bin/env",
        std::string("LD_PRELOAD=") + FAILING_ALLOC_PATH,
        "FAILING_ALLOC_AT=" + std::to_string(run.fail_at),
        "FAILING_ALLOC_COUNT=" + run.workdir + "/count",
        "FAILING_ALLOC_TRACE=" + run.workdir + "/trace", X509TOOL_PATH};
    words.insert(words.end(), run.args.begin(), run.args.end());
    std::vector<char *> envp, argv;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (run.workdir + "/out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (run.workdir + "/err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&run.pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0)
        run.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
}

// timeout passes on the tool's status, and a signal that ended the tool as
// 128 and its number (the tool itself exits with 0, 1 or 255); a run it
// killed is a hung one.
void finish(ToolRun &run, int wstatus)
{
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    run.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    // timeout ends its own process group, itself included, when it kills.
    if (run.signal == SIGKILL) {
        run.status = kHung;
        run.signal = 0;
    }
    if (run.status > 128 && run.status < 128 + NSIG && run.status != kHung) {
        run.signal = run.status - 128;
        run.status = -1;
    }
    run.out = slurp(run.workdir + "/out");
    run.err = slurp(run.workdir + "/err");
    run.trace = slurp(run.workdir + "/trace");
}

// Runs them all, a few at a time; prepare(run) is called before each start.
template <typename Prepare>
void run_all(std::vector<ToolRun> &runs, const std::vector<std::string> &trust_env, Prepare prepare)
{
    const size_t parallel = 6;
    std::map<pid_t, ToolRun *> running;
    size_t next = 0;
    while (next < runs.size() || !running.empty()) {
        while (next < runs.size() && running.size() < parallel) {
            ToolRun &r = runs[next++];
            prepare(r);
            start(r, trust_env);
            ASSERT_GT(r.pid, 0) << "cannot start the tool";
            running[r.pid] = &r;
        }
        int wstatus = 0;
        pid_t pid = waitpid(-1, &wstatus, 0);
        ASSERT_GT(pid, 0) << strerror(errno);
        auto it = running.find(pid);
        if (it == running.end())
            continue;
        finish(*it->second, wstatus);
        running.erase(it);
    }
}

bool libcrypto_fault(const ToolRun &r)
{
    return sweep::libcrypto_fault(r.trace, r.err, r.signal, r.status == kHung);
}

bool loader_fault(const ToolRun &r)
{
    return sweep::loader_fault(r.status, r.err);
}

// The fatal report naming memory: the XML error document, or, when even
// that could not be written, cert_exit's own line.
bool names_memory_in_xml(const ToolRun &r)
{
    if (r.err == "x509tool: Error writing output: Cannot allocate memory\n")
        return true;
    return r.err.empty() && xmlview::parse(r.out) &&
           r.out.find("<message>Cannot allocate memory</message>") != std::string::npos;
}

// The lines of text.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> v;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);)
        v.push_back(line);
    return v;
}

class AllocFailure : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef UNDER_ASAN
        GTEST_SKIP() << "a preloaded malloc cannot run beside AddressSanitizer's";
#endif
        import_file = work.file("import.pem");
        listing = sweep::make_listing(work, trust, import_file);
    }

    // The runs of args for every allocation of a run without failures,
    // and that run (the last): each must have ended by itself, without a
    // signal or a hang. OpenSSL's own known faults are counted in
    // libcrypto_faults and left out.
    std::vector<ToolRun> sweep(const std::vector<std::string> &args,
                           const std::function<void(ToolRun &)> &prepare)
    {
        std::vector<ToolRun> clean(1);
        clean[0].args = args;
        clean[0].workdir = work.subdir("clean");
        run_all(clean, trust.env, prepare);
        EXPECT_EQ(clean[0].status, 0) << clean[0].err;
        const unsigned long total = std::stoul("0" + slurp(clean[0].workdir + "/count"));
        EXPECT_GT(total, 100u) << "the preloaded malloc saw no allocations";
        std::vector<ToolRun> runs(total);
        for (unsigned long n = 1; n <= total; n++) {
            runs[n - 1].args = args;
            runs[n - 1].fail_at = n;
            runs[n - 1].workdir = work.subdir("run" + std::to_string(n));
        }
        run_all(runs, trust.env, prepare);
        runs.push_back(clean[0]);
        std::vector<ToolRun> ended;
        for (ToolRun &r : runs) {
            SCOPED_TRACE("allocation " + std::to_string(r.fail_at) + "\n" + r.err + r.trace);
            if (libcrypto_fault(r)) {
                libcrypto_faults++;
                continue;
            }
            if (loader_fault(r)) {
                loader_faults++;
                continue;
            }
            EXPECT_EQ(r.signal, 0);
            EXPECT_NE(r.status, kHung) << "hung, killed after " << kTimeLimit << " s";
            if (r.signal == 0 && r.status != kHung)
                ended.push_back(std::move(r));
        }
        EXPECT_LE(libcrypto_faults, 5);  // each is one or two allocations
        return ended;
    }

    TempDir work;
    toolrun::Trust trust;
    std::string listing, import_file;
    int libcrypto_faults = 0, loader_faults = 0;
};

// An XML listing with -v, trusting through SSL_CERT_FILE alone (the
// bundle is loaded on the first missing issuer): status 0 with exactly
// the document and reasons of a run without failures, or status 255 with
// the report naming memory. The file that does not verify is never listed.
TEST_F(AllocFailure, ListingIsCompleteOrNamesMemory)
{
    trust.env = {"SSL_CERT_FILE=" + trust.dir.file("ca.pem")};
    std::vector<ToolRun> runs = sweep({"-X", "-v", listing}, [](ToolRun &) {});
    ASSERT_FALSE(runs.empty());
    const ToolRun &clean = runs.back();
    ASSERT_EQ(lines(clean.err).size(), 1u) << clean.err;  // forged.pem's reason
    for (const char *name : {"router1", "router2"})
        ASSERT_NE(clean.out.find(std::string("<identifier>") + name + "</identifier>"),
                  std::string::npos) << name;
    int complete = 0, failed = 0;
    for (const ToolRun &r : runs) {
        SCOPED_TRACE("allocation " + std::to_string(r.fail_at) + "\n" + r.err + r.trace);
        ASSERT_TRUE(r.status == 0 || r.status == 255) << r.status;
        if (r.status == 255) {
            failed++;
            EXPECT_TRUE(names_memory_in_xml(r)) << r.out;
            EXPECT_EQ(r.out.find("forged"), std::string::npos);
            continue;
        }
        complete++;
        EXPECT_EQ(r.out, clean.out);
        EXPECT_EQ(r.err, clean.err);
    }
    printf("listing: %zu runs, %d complete, %d named memory, %d libcrypto faults, %d loader faults\n",
           runs.size() + libcrypto_faults + loader_faults, complete, failed, libcrypto_faults,
           loader_faults);
    EXPECT_GT(failed, 0);
}

// The same listing accounted for (-a) and verified a second time (-w):
// the passed-over element of the file that does not verify is whole in
// every complete run, and a run that memory failed is still one valid
// document naming memory, which never lists that file.
TEST_F(AllocFailure, AccountedListingIsCompleteOrNamesMemory)
{
    trust.env = {"SSL_CERT_FILE=" + trust.dir.file("ca.pem")};
    std::vector<ToolRun> runs = sweep({"-X", "-a", "-w", "1", listing}, [](ToolRun &) {});
    ASSERT_FALSE(runs.empty());
    const ToolRun &clean = runs.back();
    ASSERT_NE(clean.out.find("<x509-certificate-passed-over reason=\"verification-failed\">"),
              std::string::npos) << clean.out;
    int complete = 0, failed = 0;
    for (const ToolRun &r : runs) {
        SCOPED_TRACE("allocation " + std::to_string(r.fail_at) + "\n" + r.err + r.trace);
        ASSERT_TRUE(r.status == 0 || r.status == 255) << r.status;
        EXPECT_EQ(r.out.find("<identifier>forged"), std::string::npos);
        if (r.status == 255) {
            failed++;
            EXPECT_TRUE(names_memory_in_xml(r)) << r.out;
            continue;
        }
        complete++;
        EXPECT_EQ(r.out, clean.out);
        EXPECT_EQ(r.err, "");
    }
    printf("accounted listing: %zu runs, %d complete, %d named memory\n",
           runs.size() + libcrypto_faults + loader_faults, complete, failed);
    EXPECT_GT(failed, 0);
}

// A text import with -v: status 0 with exactly the chain of a run without
// failures stored under its name and nothing else, or status 1 naming
// memory and the directory left empty.
TEST_F(AllocFailure, ImportStoresTheVerifiedChainOrNothing)
{
    auto prepare = [this](ToolRun &r) {
        r.args.back() = import_file;
        r.args[2] = r.workdir + "/store";
        mkdir(r.args[2].c_str(), 0700);
    };
    std::vector<ToolRun> runs = sweep({"-v", "-s", "", ""}, prepare);
    ASSERT_FALSE(runs.empty());
    const ToolRun &clean = runs.back();
    const std::string chain = slurp(clean.args[2] + "/router2.pem");
    ASSERT_EQ(certfactory::parse_pem(chain).size(), 3u);
    int failed = 0;
    for (const ToolRun &r : runs) {
        SCOPED_TRACE("allocation " + std::to_string(r.fail_at) + "\n" + r.err + r.trace);
        ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status;
        EXPECT_EQ(r.out, "");
        const std::vector<std::string> stored = entries(r.args[2]);
        if (r.status == 0) {
            EXPECT_EQ(r.err, "");
            ASSERT_EQ(stored, std::vector<std::string>{"router2.pem"});
            EXPECT_EQ(slurp(r.args[2] + "/router2.pem"), chain);
            continue;
        }
        failed++;
        EXPECT_TRUE(stored.empty()) << stored.front();
        const std::vector<std::string> said = lines(r.err);
        ASSERT_FALSE(said.empty());
        EXPECT_TRUE(said.back() == "x509tool: Cannot allocate memory" ||
                    said.back() == "x509tool: Error writing output: Cannot allocate memory")
            << said.back();
    }
    printf("import: %zu runs, %d stored, %d named memory, %d libcrypto faults, %d loader faults\n",
           runs.size() + libcrypto_faults + loader_faults, static_cast<int>(runs.size()) - failed,
           failed, libcrypto_faults, loader_faults);
    EXPECT_GT(failed, 0);
}

}  // namespace

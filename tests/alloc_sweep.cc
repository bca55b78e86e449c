// SPDX-License-Identifier: BSD-2-Clause
// Memory that runs out anywhere: the built tool runs once for every
// allocation of a small listing and of an import, with a preloaded malloc
// (support/failing_alloc.c) that fails exactly that one. Memory is the
// machine's, never a certificate's: a listing either exits 0 with what a
// run without failures writes, or ends with the fatal report naming
// memory; an import either stores exactly the verified chain, or names
// memory and leaves the directory empty. Then memory that is gone for
// good, every allocation failing from the Nth on: an XML run still ends
// in one whole document that names memory.
//
// A preloaded malloc sees every allocation of the process (the C library,
// libcrypto, the C++ runtime, the tool) without a seam in the product; it
// cannot run under AddressSanitizer, whose runtime must come first.
//
// Some forty thousand runs of the tool take minutes, so this is no part
// of the unit suite: CI runs it (tests/alloc_sweep after the suite). The
// suite runs the tests of memory gone for good at a few points of each
// run only (ALLOC_SWEEP_POINTS, see points()).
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
    unsigned long fail_at = 0;    // 0: no failure
    unsigned long fail_from = 0;  // set: this one and every later one fail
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
        "FAILING_ALLOC_FROM=" + std::to_string(run.fail_from),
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

// From N on, the trace holds the stack of every failed allocation, each
// ended by an empty line: a fault of libcrypto's own follows the one
// allocation that it could not do without, not always the last.
bool libcrypto_fault(const ToolRun &r)
{
    if (r.fail_from == 0)
        return sweep::libcrypto_fault(r.trace, r.err, r.signal, r.status == kHung);
    for (size_t at = 0, end; at < r.trace.size(); at = end + 2) {
        end = std::min(r.trace.find("\n\n", at), r.trace.size());
        if (sweep::libcrypto_fault(r.trace.substr(at, end - at), r.err, r.signal,
                                   r.status == kHung))
            return true;
    }
    return false;
}

bool loader_fault(const ToolRun &r)
{
    return sweep::loader_fault(r.status, r.err);
}

// The fatal report naming memory: one document that the schema accepts
// with the error last, as the document itself or in the result (which
// up to the error is what a run without failures writes).
void expect_names_memory_in_xml(const ToolRun &r, const ToolRun &clean)
{
    xmlview::Doc doc = xmlview::parse(r.out);
    ASSERT_TRUE(doc) << r.out;
    EXPECT_EQ(schema::errors(doc.get()), "");
    xmlNode *error = xmlDocGetRootElement(doc.get());
    if (xmlview::name(error) != "error")
        error = xmlview::elements(error).empty() ? nullptr : xmlview::elements(error).back();
    EXPECT_EQ(xmlview::name(error), "error") << r.out;
    EXPECT_EQ(xmlview::text(xmlview::child(error, "message")), "Cannot allocate memory");
    const size_t start = r.out.rfind('\n', r.out.find("<xnm:error")) + 1;
    EXPECT_EQ(r.out.compare(0, start, clean.out, 0, start), 0) << r.out;
}

// The points of a sweep over allocations 1 to total: every one, or, when
// ALLOC_SWEEP_POINTS asks for fewer, that many spread evenly over them.
std::vector<unsigned long> points(unsigned long total)
{
    const char *asked = getenv("ALLOC_SWEEP_POINTS");
    const unsigned long count = asked ? std::min(total, std::stoul(asked)) : total;
    std::vector<unsigned long> n;
    for (unsigned long i = 0; i < count; i++)
        n.push_back(count > 1 ? 1 + i * (total - 1) / (count - 1) : total);
    return n;
}

// How the runs of a sweep fail: the one allocation, or from it on.
enum class Failing { One, FromOn };

// A coverage build's counts are written at exit with memory of their own,
// which a run where every allocation fails from some point on never has.
#ifdef X509TOOL_COVERAGE
#define SKIP_WHERE_MEMORY_NEVER_COMES_BACK() \
    GTEST_SKIP() << "coverage counts need memory at exit, which this sweep never gives"
#else
#define SKIP_WHERE_MEMORY_NEVER_COMES_BACK() (void)0
#endif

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

    // The runs of args failing at the points of a run without failures
    // (and, from N on, one past its last allocation), and that run (the
    // last): each must have ended by itself, without a signal or a hang.
    // OpenSSL's own known faults are counted in libcrypto_faults and left
    // out.
    std::vector<ToolRun> sweep(const std::vector<std::string> &args,
                               const std::function<void(ToolRun &)> &prepare,
                               Failing failing = Failing::One)
    {
        std::vector<ToolRun> clean(1);
        clean[0].args = args;
        clean[0].workdir = work.subdir("clean");
        run_all(clean, trust.env, prepare);
        EXPECT_EQ(clean[0].status, 0) << clean[0].err;
        const unsigned long total = std::stoul("0" + slurp(clean[0].workdir + "/count"));
        EXPECT_GT(total, 100u) << "the preloaded malloc saw no allocations";
        std::vector<unsigned long> at = points(total);
        if (failing == Failing::FromOn)
            at.push_back(total + 1);
        std::vector<ToolRun> runs(at.size());
        for (size_t i = 0; i < at.size(); i++) {
            runs[i].args = args;
            (failing == Failing::One ? runs[i].fail_at : runs[i].fail_from) = at[i];
            runs[i].workdir = work.subdir("run" + std::to_string(at[i]));
        }
        run_all(runs, trust.env, prepare);
        runs.push_back(clean[0]);
        std::vector<ToolRun> ended;
        for (ToolRun &r : runs) {
            SCOPED_TRACE(where(r));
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

    // The import's arguments and a store of its own for each run.
    static std::vector<std::string> import_args(bool xml)
    {
        std::vector<std::string> args = {"-v", "-s", "", ""};
        if (xml)
            args.insert(args.begin(), "-X");
        return args;
    }
    std::function<void(ToolRun &)> import_prepare()
    {
        return [this](ToolRun &r) {
            r.args.back() = import_file;
            r.args.end()[-2] = r.workdir + "/store";
            mkdir(r.args.end()[-2].c_str(), 0700);
        };
    }
    static const std::string &store_of(const ToolRun &r) { return r.args.end()[-2]; }

    static std::string where(const ToolRun &r)
    {
        return (r.fail_from ? "allocations from " + std::to_string(r.fail_from) + " on"
                            : "allocation " + std::to_string(r.fail_at)) +
               "\n" + r.err + r.trace.substr(0, 4000);
    }

    TempDir work;
    toolrun::Trust trust;
    std::string listing, import_file;
    int libcrypto_faults = 0, loader_faults = 0;
};

// An XML listing with -v, trusting through SSL_CERT_FILE alone (the
// bundle is loaded on the first missing issuer): status 0 with exactly
// the document and reasons of a run without failures, or status 255 with
// the report naming memory, after no reason that run does not give. The
// file that does not verify is never listed.
class Listing : public AllocFailure {
protected:
    void expect_complete_or_naming_memory(Failing failing)
    {
        trust.env = {"SSL_CERT_FILE=" + trust.dir.file("ca.pem")};
        std::vector<ToolRun> runs = sweep({"-X", "-v", listing}, [](ToolRun &) {}, failing);
        ASSERT_FALSE(runs.empty());
        const ToolRun &clean = runs.back();
        ASSERT_EQ(lines(clean.err).size(), 1u) << clean.err;  // forged.pem's reason
        for (const char *name : {"router1", "router2"})
            ASSERT_NE(clean.out.find(std::string("<identifier>") + name + "</identifier>"),
                      std::string::npos) << name;
        int complete = 0, failed = 0;
        for (const ToolRun &r : runs) {
            SCOPED_TRACE(where(r));
            ASSERT_TRUE(r.status == 0 || r.status == 255) << r.status;
            if (r.status == 255) {
                failed++;
                expect_names_memory_in_xml(r, clean);
                EXPECT_EQ(clean.err.compare(0, r.err.size(), r.err), 0);
                EXPECT_EQ(r.out.find("forged"), std::string::npos);
                continue;
            }
            complete++;
            EXPECT_EQ(r.out, clean.out);
            EXPECT_EQ(r.err, clean.err);
        }
        printf("listing, %s: %zu runs, %d complete, %d named memory, %d libcrypto faults, "
               "%d loader faults\n",
               failing == Failing::One ? "one allocation failing" : "memory gone from N on",
               runs.size() + libcrypto_faults + loader_faults, complete, failed,
               libcrypto_faults, loader_faults);
        EXPECT_GT(failed, 0);
    }
};

TEST_F(Listing, OneFailedAllocation) { expect_complete_or_naming_memory(Failing::One); }

// Memory gone for good: the document is whole even when no allocation
// succeeds any more.
TEST_F(Listing, MemoryGoneFromNOn)
{
    SKIP_WHERE_MEMORY_NEVER_COMES_BACK();
    expect_complete_or_naming_memory(Failing::FromOn);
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
            expect_names_memory_in_xml(r, clean);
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
    std::vector<ToolRun> runs = sweep(import_args(false), import_prepare());
    ASSERT_FALSE(runs.empty());
    const ToolRun &clean = runs.back();
    const std::string chain = slurp(store_of(clean) + "/router2.pem");
    ASSERT_EQ(certfactory::parse_pem(chain).size(), 3u);
    int failed = 0;
    for (const ToolRun &r : runs) {
        SCOPED_TRACE(where(r));
        ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status;
        EXPECT_EQ(r.out, "");
        const std::vector<std::string> stored = entries(store_of(r));
        if (r.status == 0) {
            EXPECT_EQ(r.err, "");
            ASSERT_EQ(stored, std::vector<std::string>{"router2.pem"});
            EXPECT_EQ(slurp(store_of(r) + "/router2.pem"), chain);
            continue;
        }
        failed++;
        EXPECT_TRUE(stored.empty()) << stored.front();
        const std::vector<std::string> said = lines(r.err);
        ASSERT_FALSE(said.empty());
        EXPECT_EQ(said.back(), "x509tool: Cannot allocate memory");
    }
    printf("import: %zu runs, %d stored, %d named memory, %d libcrypto faults, %d loader faults\n",
           runs.size() + libcrypto_faults + loader_faults, static_cast<int>(runs.size()) - failed,
           failed, libcrypto_faults, loader_faults);
    EXPECT_GT(failed, 0);
}

// An XML import with -v, memory gone for good from the Nth allocation on:
// status 0 with exactly the document and chain of a run without
// failures, or status 255 with the report naming memory, the chain stored
// whole under its name or nothing stored.
TEST_F(AllocFailure, XmlImportWithMemoryGoneFromNOn)
{
    SKIP_WHERE_MEMORY_NEVER_COMES_BACK();
    std::vector<ToolRun> runs = sweep(import_args(true), import_prepare(), Failing::FromOn);
    ASSERT_FALSE(runs.empty());
    const ToolRun &clean = runs.back();
    const std::string chain = slurp(store_of(clean) + "/router2.pem");
    ASSERT_EQ(certfactory::parse_pem(chain).size(), 3u);
    int failed = 0, stored_anyway = 0;
    for (const ToolRun &r : runs) {
        SCOPED_TRACE(where(r));
        ASSERT_TRUE(r.status == 0 || r.status == 255) << r.status;
        EXPECT_EQ(r.err, "");
        const std::vector<std::string> stored = entries(store_of(r));
        if (!stored.empty()) {
            ASSERT_EQ(stored, std::vector<std::string>{"router2.pem"});
            EXPECT_EQ(slurp(store_of(r) + "/router2.pem"), chain);
        }
        if (r.status == 0) {
            EXPECT_EQ(r.out, clean.out);
            EXPECT_FALSE(stored.empty());
            continue;
        }
        failed++;
        stored_anyway += !stored.empty();
        expect_names_memory_in_xml(r, clean);
    }
    printf("import, memory gone from N on: %zu runs, %d stored, %d named memory (%d of them "
           "after storing), %d libcrypto faults, %d loader faults\n",
           runs.size() + libcrypto_faults + loader_faults, static_cast<int>(runs.size()) - failed,
           failed, stored_anyway, libcrypto_faults, loader_faults);
    EXPECT_GT(failed, 0);
}

}  // namespace

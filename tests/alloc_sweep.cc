// SPDX-License-Identifier: BSD-2-Clause
// Memory that runs out anywhere, in every mode: the built tool runs once
// for every allocation of a listing and of an import, in text and XML, of
// certificates whose common names are UTF8Strings, PrintableStrings,
// BMPStrings or UniversalStrings, imports also on a filesystem without
// unnamed files (support/no_tmpfile.c), with a preloaded malloc
// (support/failing_alloc.c) that fails exactly that allocation; and once
// for every readdir call of a listing, with that call failing with ENOMEM
// or EIO; and, in XML mode, with every allocation failing from the Nth on,
// memory gone for good.
//
// Memory is the machine's, never a certificate's: a run either exits 0
// with exactly what a run without failures writes and stores, or names
// memory, having said before only what the run without failures says
// first (in XML, complete elements of the listing and then the error), and
// has stored nothing; an import whose report failed after the store keeps
// exactly the stored file. A directory that cannot be read on to its end
// is that operand's problem: what was read before is listed, -v names the
// directory and the error, and the status is 0.
//
// A preloaded malloc sees every allocation of the process (the C library,
// libcrypto, the C++ runtime, the tool) without a seam in the product; it
// cannot run under AddressSanitizer, whose runtime must come first.
//
// Every allocation of every mode is some 250,000 runs of the tool. With
// X509TOOL_SWEEP=whole (CI, make coverage) each sweep fails them all;
// otherwise every kStride-th and the last kTail, where results are written.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include "support/certfactory.h"
#include "support/schema.h"
#include "support/sweep.h"
#include "support/toolrun.h"
#include "support/xmlview.h"

extern char **environ;

namespace {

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
    std::vector<std::string> faults;  // the preloaded libraries' settings
    unsigned long fail_at = 0;        // the allocation failed, 0: none
    std::string workdir;              // holds out, err, count and trace
    pid_t pid = -1;
    int status = -1, signal = 0;
    std::string out, err, trace;
};

// A run that has not ended by then hangs: timeout kills it and exits
// with this status.
constexpr char kTimeLimit[] = "30";
constexpr int kHung = 128 + SIGKILL;

// What a run passes on from the suite's environment besides the trust
// settings: a coverage build's counts must land where the others do.
bool passed_on(const char *entry)
{
    for (const char *name : {"PATH=", "LANG=", "GCOV_PREFIX=", "GCOV_PREFIX_STRIP="}) {
        if (strncmp(entry, name, strlen(name)) == 0)
            return true;
    }
    return false;
}

// Starts run: the tool under timeout, with the libraries of preload (by
// env, so that only the tool has them) and the trust environment, its
// output in files of run.workdir.
void start(ToolRun &run, const std::vector<std::string> &trust_env, const std::string &preload)
{
    std::vector<std::string> env = trust_env;
    for (char **e = environ; *e; e++)
        if (passed_on(*e))
            env.push_back(*e);
    std::vector<std::string> words = {"/usr/bin/timeout", "-s", "KILL", kTimeLimit,
                                      "/usr/bin/env", "LD_PRELOAD=" + preload,
                                      "FAILING_ALLOC_COUNT=" + run.workdir + "/count",
                                      "FAILING_ALLOC_TRACE=" + run.workdir + "/trace",
                                      "NO_TMPFILE_COUNT=" + run.workdir + "/unnamed"};
    words.insert(words.end(), run.faults.begin(), run.faults.end());
    words.push_back(X509TOOL_PATH);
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

// The processors this suite may use: as many runs at a time.
size_t processors()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 2;
    return static_cast<size_t>(std::max(CPU_COUNT(&set), 1));
}

// Runs them all, a few at a time; prepare(run) is called before each start.
template <typename Prepare>
void run_all(std::vector<ToolRun> &runs, const std::vector<std::string> &trust_env,
             const std::string &preload, Prepare prepare)
{
    const size_t parallel = processors();
    std::map<pid_t, ToolRun *> running;
    size_t next = 0;
    while (next < runs.size() || !running.empty()) {
        while (next < runs.size() && running.size() < parallel) {
            ToolRun &r = runs[next++];
            prepare(r);
            start(r, trust_env, preload);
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

// The lines of text.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> v;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);)
        v.push_back(line);
    return v;
}

bool starts_with(const std::vector<std::string> &v, const std::vector<std::string> &prefix)
{
    return prefix.size() <= v.size() && std::equal(prefix.begin(), prefix.end(), v.begin());
}

bool starts_with(const std::string &s, const std::string &prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

const std::string kMemory = "x509tool: Cannot allocate memory";

// What a run said on standard error before it named memory: its lines
// without the fatal report (the XML mode's error is in the document)
// and without the line of output that memory cut short.
std::vector<std::string> said_before(const std::string &err, bool *named_memory)
{
    std::vector<std::string> said = lines(err);
    *named_memory = false;
    while (!said.empty() && said.back() == kMemory) {
        said.pop_back();
        *named_memory = true;
    }
    return said;
}

// The x509-certificate-info elements of an XML listing, as written.
std::vector<std::string> info_elements(const std::string &xml)
{
    static const std::string open = "<x509-certificate-info ", close = "</x509-certificate-info>";
    std::vector<std::string> found;
    for (size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at)) {
        size_t end = xml.find(close, at);
        if (end == std::string::npos)
            break;
        found.push_back(xml.substr(at, end + close.size() - at));
        at = end;
    }
    return found;
}

// What a listing reported: its lines in text, its elements in XML.
std::vector<std::string> reported(const std::string &out, bool xml)
{
    return xml ? info_elements(out) : lines(out);
}

// The document a failed XML run wrote: one well-formed document that the
// schema accepts, whose error names memory, last in the listing or the
// document itself; what precedes the error is what the run without
// failures wrote first, whole elements only.
void expect_error_document(const std::string &out, const std::string &clean_out)
{
    xmlview::Doc doc = xmlview::parse(out);
    ASSERT_TRUE(doc) << out;
    EXPECT_EQ(schema::errors(doc.get()), "") << out;
    EXPECT_NE(out.find("<message>Cannot allocate memory</message>"), std::string::npos) << out;
    size_t error = out.find("<xnm:error");
    ASSERT_NE(error, std::string::npos) << out;
    const std::string before = out.substr(0, out.rfind('\n', error) + 1);
    EXPECT_TRUE(starts_with(clean_out, before)) << out;
    EXPECT_EQ(info_elements(before).size(), info_elements(out).size()) << out;
}

// A run that named memory, having written before only what the run
// without failures writes first.
void expect_names_memory(const ToolRun &r, const ToolRun &clean, bool xml)
{
    ASSERT_EQ(r.status, xml ? 255 : 1) << r.err;
    bool named = false;
    std::vector<std::string> said = said_before(r.err, &named);
    EXPECT_TRUE(starts_with(lines(clean.err), said)) << r.err;
    if (!xml) {
        // The output stops where memory ran out, with nothing after it.
        EXPECT_TRUE(named) << r.err;
        EXPECT_TRUE(starts_with(clean.out, r.out)) << r.out;
        return;
    }
    expect_error_document(r.out, clean.out);
}

bool libcrypto_fault(const ToolRun &r)
{
    return sweep::libcrypto_fault(r.trace, r.err, r.signal, r.status == kHung);
}

bool loader_fault(const ToolRun &r)
{
    return sweep::loader_fault(r.status, r.err);
}

// Runs that ended by themselves, without a signal or a hang; OpenSSL's
// own known faults, the loader's and the coverage runtime's are counted
// apart and left out.
struct Ended {
    std::vector<ToolRun> runs;
    int libcrypto_faults = 0, loader_faults = 0, coverage_faults = 0;
};

// allowed_faults: how many runs OpenSSL's own start-up faults may take.
Ended sort_out(std::vector<ToolRun> &runs, size_t allowed_faults = 5)
{
    Ended e;
    for (ToolRun &r : runs) {
        SCOPED_TRACE("allocation " + std::to_string(r.fail_at) + "\n" + r.err + r.trace);
        if (libcrypto_fault(r)) {
            e.libcrypto_faults++;
            continue;
        }
        if (loader_fault(r)) {
            e.loader_faults++;
            continue;
        }
        if (sweep::coverage_fault(r.trace, r.signal)) {
            e.coverage_faults++;
            continue;
        }
        EXPECT_EQ(r.signal, 0);
        EXPECT_NE(r.status, kHung) << "hung, killed after " << kTimeLimit << " s";
        if (r.signal == 0 && r.status != kHung)
            e.runs.push_back(std::move(r));
    }
    EXPECT_LE(static_cast<size_t>(e.libcrypto_faults), allowed_faults);
    return e;
}

// One sweep's mode: what the tool does, and how.
struct Mode {
    bool import;
    bool xml;
    int cn_type;             // the string type of the common names
    bool unnamed;            // the filesystem has unnamed files (O_TMPFILE)
    bool accounted = false;  // a listing with -a and -w 1
};

const char *type_name(int type)
{
    switch (type) {
    case V_ASN1_UTF8STRING:
        return "UTF8String";
    case V_ASN1_PRINTABLESTRING:
        return "PrintableString";
    case V_ASN1_BMPSTRING:
        return "BMPString";
    default:
        return "UniversalString";
    }
}

std::string mode_name(const Mode &m)
{
    std::string name = std::string(m.import ? "Import" : "Listing") + (m.xml ? "Xml" : "Text") +
                       type_name(m.cn_type);
    if (m.accounted)
        name += "Accounted";
    return m.unnamed ? name : name + "WithoutUnnamedFiles";
}

// Named in failure reports as in the test names.
void PrintTo(const Mode &m, std::ostream *os)
{
    *os << mode_name(m);
}

std::vector<Mode> all_modes()
{
    std::vector<Mode> modes;
    for (bool import : {false, true})
        for (bool xml : {false, true})
            for (int type : {V_ASN1_UTF8STRING, V_ASN1_PRINTABLESTRING, V_ASN1_BMPSTRING,
                             V_ASN1_UNIVERSALSTRING})
                for (bool unnamed : {true, false})
                    if (unnamed || import)
                        modes.push_back({import, xml, type, unnamed});
    modes.push_back({false, true, V_ASN1_UTF8STRING, true, true});
    return modes;
}

// Memory gone for good is swept in XML mode, where the document must stay
// whole: a listing and an import, with and without unnamed files.
std::vector<Mode> memory_gone_modes()
{
    return {{false, true, V_ASN1_UTF8STRING, true},
            {true, true, V_ASN1_UTF8STRING, true},
            {true, true, V_ASN1_UTF8STRING, false}};
}

// The modes' place in all_modes(): a sampled sweep's offset.
size_t mode_index(const Mode &m)
{
    const std::vector<Mode> modes = all_modes();
    for (size_t i = 0; i < modes.size(); i++) {
        if (mode_name(modes[i]) == mode_name(m))
            return i;
    }
    return 0;
}

// Sampling for make test: every kStride-th allocation, from an offset of
// the mode's own so that the modes together try more of them, and the
// last kTail, among which are those of the results' output.
constexpr unsigned long kStride = 23;
constexpr unsigned long kTail = 40;

bool whole_sweep()
{
    const char *s = getenv("X509TOOL_SWEEP");
    return s != nullptr && strcmp(s, "whole") == 0;
}

// The allocations (1 to total) that a sweep fails.
std::vector<unsigned long> chosen(unsigned long total, unsigned long offset)
{
    std::vector<unsigned long> v;
    for (unsigned long n = 1; n <= total; n++) {
        if (whole_sweep() || (n + offset) % kStride == 0 || n + kTail > total)
            v.push_back(n);
    }
    return v;
}

class AllocSweep : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override
    {
#ifdef UNDER_ASAN
        GTEST_SKIP() << "a preloaded malloc cannot run beside AddressSanitizer's";
#endif
        import_file = work.file("import.pem");
        listing = sweep::make_listing(work, trust, import_file, GetParam().cn_type);
        // Trusting through SSL_CERT_FILE alone, so that the bundle is
        // loaded on the first missing issuer.
        trust.env = {"SSL_CERT_FILE=" + trust.dir.file("ca.pem")};
    }

    std::string preload() const
    {
        return GetParam().unnamed ? FAILING_ALLOC_PATH
                                  : std::string(FAILING_ALLOC_PATH) + " " + NO_TMPFILE_PATH;
    }

    // The arguments, and for an import a fresh store in the run's folder.
    void prepare(ToolRun &r) const
    {
        r.args = {"-v"};
        if (GetParam().xml)
            r.args.insert(r.args.begin(), "-X");
        if (GetParam().accounted)
            r.args.insert(r.args.end(), {"-a", "-w", "1"});
        if (!GetParam().import) {
            r.args.push_back(listing);
            return;
        }
        std::string store = r.workdir + "/store";
        mkdir(store.c_str(), 0700);
        r.args.insert(r.args.end(), {"-s", store, import_file});
    }

    static std::string store_of(const ToolRun &r) { return r.workdir + "/store"; }

    // The run without failures: it sizes the sweep and is what the others
    // must match.
    ToolRun clean_run()
    {
        std::vector<ToolRun> clean(1);
        clean[0].workdir = work.subdir("clean");
        run_all(clean, trust.env, preload(), [this](ToolRun &r) { prepare(r); });
        return clean[0];
    }

    void expect_clean(const ToolRun &clean) const
    {
        ASSERT_EQ(clean.status, 0) << clean.err;
        if (!GetParam().unnamed) {
            EXPECT_NE(std::stoul("0" + slurp(clean.workdir + "/unnamed")), 0u)
                << "no unnamed file was refused";
        }
        if (GetParam().import) {
            EXPECT_EQ(clean.err, "");
            ASSERT_EQ(entries(store_of(clean)), std::vector<std::string>{"router2.pem"});
            ASSERT_EQ(certfactory::parse_pem(slurp(store_of(clean) + "/router2.pem")).size(), 3u);
            return;
        }
        ASSERT_EQ(lines(clean.err).size(), 1u) << clean.err;  // forged.pem's reason
        if (GetParam().accounted) {
            ASSERT_NE(clean.out.find(
                          "<x509-certificate-passed-over reason=\"verification-failed\">"),
                      std::string::npos)
                << clean.out;
        }
        for (const char *name : {"router1", "router2"}) {
            const std::string shown = GetParam().xml
                                          ? std::string("<identifier>") + name + "</identifier>"
                                          : std::string(name) + "\n";
            ASSERT_NE(clean.out.find(shown), std::string::npos) << name;
        }
    }

    // The store after a run: exactly the chain of the run without
    // failures, or (stored is false) nothing at all.
    void expect_store(const ToolRun &r, const ToolRun &clean, bool stored) const
    {
        const std::vector<std::string> names = entries(store_of(r));
        if (!stored) {
            EXPECT_TRUE(names.empty()) << names.front();
            return;
        }
        ASSERT_EQ(names, std::vector<std::string>{"router2.pem"});
        EXPECT_EQ(slurp(store_of(r) + "/router2.pem"), slurp(store_of(clean) + "/router2.pem"));
    }

    // An allowed outcome; true when the run exited 0.
    bool expect_allowed(const ToolRun &r, const ToolRun &clean) const
    {
        const Mode &m = GetParam();
        if (r.status == 0) {
            EXPECT_EQ(r.out, clean.out);
            EXPECT_EQ(r.err, clean.err);
            if (m.import)
                expect_store(r, clean, true);
            return true;
        }
        expect_names_memory(r, clean, m.xml);
        // Only an XML import writes after the store: its report.
        if (m.import)
            expect_store(r, clean, m.xml && !entries(store_of(r)).empty());
        if (!m.xml) {
            EXPECT_EQ(r.out.find("forged"), std::string::npos);
        }
        return false;
    }

    // Fails the chosen allocations, one run each, with the preloaded
    // malloc's setting (FAILING_ALLOC_AT or FAILING_ALLOC_FROM); with
    // past_end also one run past the last allocation, which must be the
    // run without failures. Every run must end in an allowed outcome.
    void sweep_allocations(const std::string &setting, bool past_end)
    {
        const unsigned long offset = mode_index(GetParam());
        ToolRun clean = clean_run();
        ASSERT_NO_FATAL_FAILURE(expect_clean(clean));
        const unsigned long total = std::stoul("0" + slurp(clean.workdir + "/count"));
        ASSERT_GT(total, 100u) << "the preloaded malloc saw no allocations";

        std::vector<unsigned long> points = chosen(total, offset);
        if (past_end)
            points.push_back(total + 1000);
        std::vector<ToolRun> runs;
        for (unsigned long n : points) {
            ToolRun r;
            r.fail_at = n;
            r.faults = {setting + "=" + std::to_string(n)};
            r.workdir = work.subdir("run" + std::to_string(n));
            runs.push_back(std::move(r));
        }
        run_all(runs, trust.env, preload(), [this](ToolRun &r) { prepare(r); });
        // One failing allocation meets OpenSSL's own start-up faults at one
        // or two points; memory gone from some point on meets them from
        // every point before the allocation that provokes them, within
        // OpenSSL's start-up (some fifty with OpenSSL 3.5).
        const size_t allowed = setting == "FAILING_ALLOC_FROM" ? runs.size() / 100 + 5 : 5;
        Ended ended = sort_out(runs, allowed);
        int complete = 0, failed = 0;
        for (const ToolRun &r : ended.runs) {
            SCOPED_TRACE(setting + " " + std::to_string(r.fail_at) + "\n" + r.err + r.trace);
            if (expect_allowed(r, clean))
                complete++;
            else
                failed++;
        }
        printf("%s, %s: %lu allocations, %zu runs, %d complete, %d named memory, %d libcrypto "
               "faults, %d loader faults, %d coverage faults\n",
               mode_name(GetParam()).c_str(), setting.c_str(), total, runs.size(), complete,
               failed, ended.libcrypto_faults, ended.loader_faults, ended.coverage_faults);
        EXPECT_GT(failed, 0);
        if (past_end) {
            EXPECT_GT(complete, 0);
        }
    }

    TempDir work;
    toolrun::Trust trust;
    std::string listing, import_file;
};

TEST_P(AllocSweep, EndsCompleteOrNamesMemory)
{
    sweep_allocations("FAILING_ALLOC_AT", false);
}

INSTANTIATE_TEST_SUITE_P(Modes, AllocSweep, ::testing::ValuesIn(all_modes()),
                         [](const ::testing::TestParamInfo<Mode> &info) {
                             return mode_name(info.param);
                         });

// Memory gone for good, every allocation failing from the Nth on: each run
// still ends in one whole document naming memory, or (N past the last
// allocation) is the run without failures.
class MemoryGoneSweep : public AllocSweep {};

TEST_P(MemoryGoneSweep, EndsCompleteOrNamesMemory)
{
#ifdef X509TOOL_COVERAGE
    GTEST_SKIP() << "coverage counts need memory at exit, which this sweep never gives";
#endif
    sweep_allocations("FAILING_ALLOC_FROM", true);
}

INSTANTIATE_TEST_SUITE_P(Modes, MemoryGoneSweep, ::testing::ValuesIn(memory_gone_modes()),
                         [](const ::testing::TestParamInfo<Mode> &info) {
                             return mode_name(info.param);
                         });

// The names readdir gives for dir, in its order, "." and ".." included.
std::vector<std::string> readdir_order(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d))
            names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

struct ReaddirMode {
    bool xml;
    const char *error;  // the errno's name, as FAILING_READDIR_ERRNO takes it
};

std::string readdir_mode_name(const ReaddirMode &m)
{
    return std::string(m.xml ? "Xml" : "Text") + m.error;
}

void PrintTo(const ReaddirMode &m, std::ostream *os)
{
    *os << readdir_mode_name(m);
}

class ReaddirSweep : public ::testing::TestWithParam<ReaddirMode> {
protected:
    void SetUp() override
    {
#ifdef UNDER_ASAN
        GTEST_SKIP() << "a preloaded readdir cannot run beside AddressSanitizer";
#endif
        listing = sweep::make_listing(work, trust);
    }

    TempDir work;
    toolrun::Trust trust;
    std::string listing;
};

// The listing with -v, its readdir failing at each call in turn, the end
// of the directory included.
TEST_P(ReaddirSweep, ListsWhatWasReadOrNamesMemory)
{
    const bool xml = GetParam().xml;
    const bool memory = strcmp(GetParam().error, "ENOMEM") == 0;
    const std::vector<std::string> order = readdir_order(listing);
    ASSERT_EQ(order.size(), 5u);
    std::vector<ToolRun> runs(order.size() + 2);  // the last one without failure
    for (size_t i = 0; i < runs.size(); i++) {
        runs[i].args = {"-v", listing};
        if (xml)
            runs[i].args.insert(runs[i].args.begin(), "-X");
        runs[i].workdir = work.subdir("run" + std::to_string(i));
        if (i + 1 < runs.size())
            runs[i].faults = {"FAILING_READDIR_AT=" + std::to_string(i + 1),
                              std::string("FAILING_READDIR_ERRNO=") + GetParam().error};
    }
    run_all(runs, trust.env, FAILING_ALLOC_PATH, [](ToolRun &) {});
    const ToolRun &clean = runs.back();
    ASSERT_EQ(clean.status, 0) << clean.err;
    ASSERT_EQ(reported(clean.out, xml).size(), 2u) << clean.out;
    ASSERT_EQ(lines(clean.err).size(), 1u) << clean.err;

    for (size_t i = 0; i + 1 < runs.size(); i++) {
        const ToolRun &r = runs[i];
        SCOPED_TRACE("readdir call " + std::to_string(i + 1) + " fails\n" + r.out + r.err);
        // What the entries before the failed call give.
        size_t verified = 0, refused = 0;
        for (size_t e = 0; e < i && e < order.size(); e++) {
            verified += order[e] == "router1.pem" || order[e] == "router2.pem";
            refused += order[e] == "forged.pem";
        }
        std::vector<std::string> listed = reported(clean.out, xml);
        listed.resize(verified);
        std::vector<std::string> said = lines(clean.err);
        said.resize(refused);
        EXPECT_EQ(reported(r.out, xml), listed);
        if (memory) {
            expect_names_memory(r, clean, xml);
            bool named = false;
            EXPECT_EQ(said_before(r.err, &named), said);
            continue;
        }
        EXPECT_EQ(r.status, 0);
        said.push_back("x509tool: " + listing + ": Input/output error");
        EXPECT_EQ(lines(r.err), said);
        if (xml)
            toolrun::xml_result({r.status, r.signal, r.out, ""}, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ReaddirSweep,
                         ::testing::Values(ReaddirMode{false, "EIO"}, ReaddirMode{true, "EIO"},
                                           ReaddirMode{false, "ENOMEM"},
                                           ReaddirMode{true, "ENOMEM"}),
                         [](const ::testing::TestParamInfo<ReaddirMode> &info) {
                             return readdir_mode_name(info.param);
                         });

}  // namespace

// SPDX-License-Identifier: BSD-2-Clause
// Imports into one certificate directory that race each other, die part
// way, or meet another process that swaps the directory or the temporary
// file just before the naming: the stored <common name>.pem is always
// either absent or the whole verified chain, never replaced, never forged,
// and a run that ends normally leaves no temporary file behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "certtool.h"
#include "support/certfactory.h"
#include "support/faults.h"
#include "support/process.h"
#include "support/toolrun.h"

extern char **environ;

namespace {

using certfactory::Cert;

constexpr const char *kName = "router1";

std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool is_temporary(const std::string &name) { return name.rfind("certchain", 0) == 0; }

// An argument vector and environment prepared before fork, so that the
// child only has to exec.
class Command {
public:
    Command(std::vector<std::string> args, const std::vector<std::string> &env) : args_(std::move(args))
    {
        for (char **e = environ; *e; e++) {
            if (strncmp(*e, "SSL_CERT_", 9) != 0)
                env_.push_back(*e);
        }
        env_.insert(env_.end(), env.begin(), env.end());
        for (std::string &a : args_)
            argv_.push_back(a.data());
        argv_.push_back(nullptr);
        for (std::string &e : env_)
            envp_.push_back(e.data());
        envp_.push_back(nullptr);
    }

    // Forks a child that waits until go_fd reads end of file (go_fd < 0:
    // no wait), then runs the command with stdout and stderr in files.
    pid_t start(int go_fd, int go_write_fd, const std::string &out, const std::string &err) const
    {
        pid_t pid = fork();
        if (pid != 0)
            return pid;
        if (go_fd >= 0) {
            close(go_write_fd);
            char c;
            while (read(go_fd, &c, 1) < 0 && errno == EINTR) {
            }
        }
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int devnull = open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || devnull < 0)
            _exit(126);
        dup2(devnull, 0);
        dup2(o, 1);
        dup2(e, 2);
        execve(argv_[0], argv_.data(), envp_.data());
        _exit(127);
    }

private:
    std::vector<std::string> args_, env_;
    std::vector<char *> argv_, envp_;
};

struct Ended {
    int status = -1;  // exit status, -1 when killed
    int signal = 0;
};

Ended wait_for(pid_t pid)
{
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    Ended r;
    if (WIFEXITED(ws))
        r.status = WEXITSTATUS(ws);
    else if (WIFSIGNALED(ws))
        r.signal = WTERMSIG(ws);
    return r;
}

class ImportRace : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = certfactory::root();
        certfactory::write_pem(tmp_.file("root.pem"), {root_.get()});
        env_ = {"SSL_CERT_FILE=" + tmp_.file("root.pem"),
                "SSL_CERT_DIR=" + tmp_.subdir("no-hashed-certs")};
    }

    // A leaf named kName whose organisation tells the candidates apart.
    std::string candidate(int i)
    {
        Cert leaf = certfactory::make(
            {.subject = {{"O", "unit " + std::to_string(i)}, {"CN", kName}}, .key_slot = 2}, &root_);
        std::string path = tmp_.file("cand" + std::to_string(i) + ".pem");
        certfactory::write_pem(path, {leaf.get(), root_.get()});
        ders_.push_back(certfactory::der(leaf.get()));
        return path;
    }

    Command import(const std::string &store, const std::string &cert) const
    {
        return Command({X509TOOL_PATH, "-s", store, cert}, env_);
    }

    // The stored file is whole when the tool lists it under its name and
    // its first certificate is the one imported as candidate `index`.
    void expect_whole(const std::string &store, size_t index)
    {
        testproc::Outcome listed = testproc::run_tool({store}, env_);
        EXPECT_EQ(listed.status, 0);
        EXPECT_EQ(listed.out, std::string(kName) + "\n");
        std::vector<certfactory::X509Ptr> chain =
            certfactory::parse_pem(certfactory::read_file(store + "/" + kName + ".pem"));
        ASSERT_FALSE(chain.empty());
        ASSERT_LT(index, ders_.size());
        EXPECT_EQ(certfactory::der(chain[0].get()), ders_[index]);
    }

    certfactory::TempDir tmp_;
    Cert root_;
    std::vector<std::string> env_;
    std::vector<std::string> ders_;  // DER of candidate i
};

// Sixteen different certificates of one common name, imported into one
// directory at the same moment: one wins, the rest are refused, and the
// winner's chain is what the directory holds.
TEST_F(ImportRace, SameNameAtOnceStoresExactlyOne)
{
    constexpr int kImports = 16;
    constexpr int kRounds = 16;
    std::vector<std::string> certs;
    for (int i = 0; i < kImports; i++)
        certs.push_back(candidate(i));

    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string store = tmp_.subdir("store" + std::to_string(round));
        std::vector<Command> commands;
        commands.reserve(certs.size());
        for (const std::string &c : certs)
            commands.push_back(import(store, c));

        int go[2];
        ASSERT_EQ(pipe(go), 0);
        std::vector<pid_t> pids;
        for (int i = 0; i < kImports; i++) {
            std::string tag = std::to_string(round) + "." + std::to_string(i);
            pids.push_back(commands[i].start(go[0], go[1], tmp_.file("out" + tag),
                                             tmp_.file("err" + tag)));
        }
        close(go[0]);
        close(go[1]);  // releases every child at once
        ASSERT_EQ(std::count(pids.begin(), pids.end(), -1), 0) << "fork failed";

        std::vector<int> winners;
        for (int i = 0; i < kImports; i++) {
            std::string tag = std::to_string(round) + "." + std::to_string(i);
            Ended e = wait_for(pids[i]);
            std::string err = certfactory::read_file(tmp_.file("err" + tag));
            if (e.status == 0) {
                winners.push_back(i);
                EXPECT_EQ(err, "");
            } else {
                SCOPED_TRACE("import " + std::to_string(i) + ": " + err);
                EXPECT_EQ(e.status, 1);
                EXPECT_NE(err.find("Certificate already exists"), std::string::npos);
            }
            EXPECT_EQ(certfactory::read_file(tmp_.file("out" + tag)), "");
        }
        ASSERT_EQ(winners.size(), 1u);
        EXPECT_EQ(entries(store), std::vector<std::string>{std::string(kName) + ".pem"});
        expect_whole(store, static_cast<size_t>(winners[0]));
    }
}

// Imports killed with SIGKILL at seeded-random points of their run never
// leave a partial stored file. The kill points spread over the length of
// one undisturbed import, counted in polls of the child, not in time.
TEST_F(ImportRace, KilledImportLeavesNoPartialFile)
{
    std::string cert = candidate(0);

    // How many polls an undisturbed import lasts, to place the kill points.
    std::string calib = tmp_.subdir("calibration");
    pid_t pid = import(calib, cert).start(-1, -1, tmp_.file("out"), tmp_.file("err"));
    ASSERT_GT(pid, 0);
    long polls = 0;
    int ws = 0;
    while (waitpid(pid, &ws, WNOHANG) == 0)
        polls++;
    ASSERT_TRUE(WIFEXITED(ws));
    ASSERT_EQ(WEXITSTATUS(ws), 0) << certfactory::read_file(tmp_.file("err"));
    expect_whole(calib, 0);

    std::mt19937 rng(20261230);
    std::uniform_int_distribution<long> spin(0, polls);
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; round++) {
        long kill_at = spin(rng);
        SCOPED_TRACE("round " + std::to_string(round) + ", kill after " +
                     std::to_string(kill_at) + " of " + std::to_string(polls) + " polls");
        std::string store = tmp_.subdir("store" + std::to_string(round));
        Command command = import(store, cert);
        pid = command.start(-1, -1, tmp_.file("out"), tmp_.file("err"));
        ASSERT_GT(pid, 0);
        bool exited = false;
        for (long k = 0; k < kill_at && !exited; k++)
            exited = waitpid(pid, &ws, WNOHANG) == pid;
        if (!exited) {
            kill(pid, SIGKILL);
            Ended e = wait_for(pid);
            exited = e.status == 0;
            ASSERT_TRUE(e.signal == SIGKILL || e.status == 0);
        } else {
            ASSERT_TRUE(WIFEXITED(ws));
            ASSERT_EQ(WEXITSTATUS(ws), 0);
        }

        std::vector<std::string> names = entries(store);
        bool stored = std::count(names.begin(), names.end(), std::string(kName) + ".pem") == 1;
        if (stored)
            expect_whole(store, 0);
        if (exited) {
            // Ran to its end: stored, and nothing temporary left.
            EXPECT_TRUE(stored);
            EXPECT_EQ(std::count_if(names.begin(), names.end(), is_temporary), 0);
        }
        for (const std::string &n : names)
            EXPECT_TRUE(n == std::string(kName) + ".pem" || is_temporary(n)) << n;
    }
}

// Imports run in a child that calls cert_import itself, so that the
// wrapped calls can refuse unnamed files, as a filesystem without O_TMPFILE
// does, and run another process's move at the moment just before the
// chain's file is named (the first linkat).
class ImportSwap : public toolrun::ToolTest {
protected:
    using Names = std::vector<std::string>;

    void SetUp() override
    {
        ToolTest::SetUp();
        // Forged: the same common name, from a CA that nobody trusts.
        Cert forger = certfactory::root("Forger CA");
        Cert fake = certfactory::leaf(forger, kName);
        forged_ = certfactory::pem({fake.get(), forger.get()});
    }

    // The import's temporary files in dir at this moment.
    static Names temporaries(const std::string &dir)
    {
        Names names = toolrun::entries(dir);
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [](const std::string &n) { return !is_temporary(n); }),
                    names.end());
        return names;
    }

    // Imports file into dir. With named, unnamed files are refused; attack
    // runs just before the naming; links are the script for linkat. A run
    // that returns from the import exits 0 only when the file was of the
    // kind asked for: one named temporary in dir at the naming, or none.
    testproc::Outcome import_into(const std::string &dir, const std::string &file, bool named,
                                  const std::function<void()> &attack = nullptr,
                                  const std::vector<faults::Action> &links = {})
    {
        return testproc::run_child([&] {
            if (!trust.open_in_child())
                return 2;
            if (named)
                faults::script(faults::Call::TmpFile, faults::any_fd, {faults::fail(EOPNOTSUPP)});
            faults::script(faults::Call::Link, faults::any_fd, links);
            size_t seen = SIZE_MAX;
            faults::before(faults::Call::Link, [&] {
                seen = temporaries(dir).size();
                if (attack)
                    attack();
            });
            cert_import(file.c_str(), dir.c_str());
            return seen == (named ? 1u : 0u) ? 0 : 3;
        });
    }

    // What errx writes in the child, which names the test binary.
    static std::string message(const std::string &text)
    {
        return std::string(program_invocation_short_name) + ": " + text + "\n";
    }

    // Writes the forged chain under each name in dir (the temporaries the
    // attacker saw, or a guess when there were none to see).
    void forge(const std::string &dir, Names names) const
    {
        if (names.empty())
            names = {"certchainAAAAAA"};
        for (const std::string &n : names)
            certfactory::write_file(dir + "/" + n, forged_);
    }

    std::string forged_;
};

// The directory renamed away and replaced, by another directory (empty, or
// holding forged files of the temporary's name) or by a symlink to one, or
// the temporary replaced in place: the chain is stored in the directory
// first opened or not at all, and nothing of the import reaches the one
// swapped in.
TEST_F(ImportSwap, ForgedContentIsNeverStored)
{
    enum Swap { Directory, DirectoryWithForgery, Symlink, InPlace };
    const struct {
        const char *label;
        Swap swap;
    } cases[] = {
        {"directory replaced", Directory},
        {"directory replaced by one with forged temporaries", DirectoryWithForgery},
        {"directory replaced by a symlink", Symlink},
        {"temporary replaced in place", InPlace},
    };
    int run = 0;
    for (bool named : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.label) + (named ? ", named temporary" : ", unnamed file"));
            const std::string base = work.subdir("run" + std::to_string(run++));
            const std::string dir = base + "/store", moved = base + "/moved",
                              other = base + "/other";
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
            ASSERT_EQ(mkdir(other.c_str(), 0755), 0);

            testproc::Outcome o = import_into(dir, leaf, named, [&] {
                if (c.swap == InPlace) {
                    for (const std::string &t : temporaries(dir)) {
                        certfactory::write_file(dir + "/new", forged_);
                        rename((dir + "/new").c_str(), (dir + "/" + t).c_str());
                    }
                    return;
                }
                Names seen = temporaries(dir);
                rename(dir.c_str(), moved.c_str());
                if (c.swap == Symlink) {
                    forge(other, seen);
                    EXPECT_EQ(symlink(other.c_str(), dir.c_str()), 0);
                    return;
                }
                mkdir(dir.c_str(), 0755);
                if (c.swap == DirectoryWithForgery)
                    forge(dir, seen);
            });
            if (named && c.swap == InPlace) {
                // The temporary lost its last link, and the kernel never
                // links such a file again: the import fails and takes the
                // forgery that holds its name with it.
                EXPECT_EQ(o.status, 1);
                EXPECT_EQ(o.err, message("Could not store certificate in directory " + dir));
                EXPECT_EQ(toolrun::entries(dir), Names{});
                continue;
            }
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(o.out + o.err, "");

            expect_stored(c.swap == InPlace ? dir : moved);
            // Whatever the path now leads to holds only the attacker's files.
            const std::string swapped = c.swap == Symlink ? other : dir;
            if (c.swap != InPlace) {
                Names left = toolrun::entries(swapped);
                EXPECT_LE(left.size(), c.swap == Directory ? 0u : 1u);
                for (const std::string &n : left) {
                    EXPECT_TRUE(is_temporary(n)) << n;
                    EXPECT_EQ(certfactory::read_file(swapped + "/" + n), forged_) << n;
                }
            }
        }
    }
}

// Where unnamed files are refused, a named temporary serves and is always
// removed: after the chain is stored, and when the import fails.
TEST_F(ImportSwap, NamedTemporaryFallback)
{
    const std::string garbage = work.file("garbage.pem");
    certfactory::write_file(garbage, "-----BEGIN CERTIFICATE-----\nAAAA\n");

    std::string dir = work.subdir("stored");
    testproc::Outcome o = import_into(dir, leaf, true);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out + o.err, "");
    expect_stored(dir);
    EXPECT_EQ(tool({dir}).out, std::string(kName) + "\n");

    // A dangling symlink of the name is kept: the link never replaces.
    dir = work.subdir("taken");
    ASSERT_EQ(symlink("nowhere", (dir + "/" + kName + ".pem").c_str()), 0);
    o = import_into(dir, leaf, true);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, message("Certificate already exists"));
    EXPECT_EQ(toolrun::entries(dir), Names{std::string(kName) + ".pem"});
    char target[64] = {};
    EXPECT_EQ(readlink((dir + "/" + kName + ".pem").c_str(), target, sizeof target - 1), 7);

    dir = work.subdir("invalid");
    o = import_into(dir, garbage, true);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, message("Invalid certificate"));
    EXPECT_EQ(toolrun::entries(dir), Names{});
}

// Whether this process may give a file in dir a name from its descriptor
// alone: a process privileged in the initial user namespace may, and newer
// kernels let the user who opened the file do it too. Tried on an unnamed
// file, or on a named one where the file system has no unnamed files.
bool descriptor_links_allowed(const std::string &dir)
{
    const std::string source = dir + "/probe-source";
    int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        fd = open(source.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const std::string name = dir + "/probe";
    bool linked = linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;
    close(fd);
    unlink(name.c_str());
    unlink(source.c_str());
    return linked;
}

// Without /proc the file is linked from its descriptor itself, which only
// a process the kernel allows may do; otherwise the import fails cleanly.
TEST_F(ImportSwap, LinksWithoutProc)
{
    const bool allowed = descriptor_links_allowed(work.path());
    int run = 0;
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporary" : "unnamed file");
        const std::string dir = work.subdir("run" + std::to_string(run++));
        testproc::Outcome o = import_into(dir, leaf, named, nullptr, {faults::fail(ENOENT)});
        if (allowed) {
            EXPECT_EQ(o.status, 0) << o.err;
            expect_stored(dir);
        } else {
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.err, message("Could not store certificate in directory " + dir));
            EXPECT_EQ(toolrun::entries(dir), Names{});
        }
    }
}

// The chain's file is synced before it gets its name, so that a crash can
// never leave a name on an empty or partial file, and the directory after
// it, so that the new name lasts; a failed sync of the file stores
// nothing. The journal records the syncs and links of the import's child.
TEST_F(ImportSwap, ChainIsSyncedBeforeItIsNamed)
{
    int run = 0;
    for (bool named : {false, true}) {
        for (bool sync_fails : {false, true}) {
            SCOPED_TRACE(std::string(named ? "named temporary" : "unnamed file") +
                         (sync_fails ? ", sync fails" : ""));
            const std::string dir = work.subdir("run" + std::to_string(run++));
            // The child writes what befell the stored file, in order.
            testproc::Outcome o = testproc::run_child([&] {
                if (!trust.open_in_child())
                    return 2;
                if (named)
                    faults::script(faults::Call::TmpFile, faults::any_fd,
                                   {faults::fail(EOPNOTSUPP)});
                if (sync_fails)
                    faults::script(faults::Call::Sync, faults::any_fd, {faults::fail(EIO)});
                faults::journal();
                cert_import(leaf.c_str(), dir.c_str());
                struct stat st, dst;
                if (stat((dir + "/" + kName + ".pem").c_str(), &st) != 0 ||
                    stat(dir.c_str(), &dst) != 0)
                    return 3;
                for (const faults::Event &e : faults::events()) {
                    const char *call = e.call == faults::Call::Sync ? "sync" : "link";
                    if (e.dev == st.st_dev && e.ino == st.st_ino)
                        printf("%s ", call);
                    else if (e.dev == dst.st_dev && e.ino == dst.st_ino)
                        printf("directory-%s ", call);
                }
                fflush(stdout);
                return 0;
            });
            if (sync_fails) {
                EXPECT_EQ(o.status, 1);
                EXPECT_EQ(o.err, message("Could not store certificate in directory " + dir));
                EXPECT_EQ(toolrun::entries(dir), Names{});
                continue;
            }
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(o.err, "");
            // Synced (at least once) before its first link, linked, and
            // then the directory that holds the new name synced.
            EXPECT_TRUE(std::regex_match(o.out, std::regex("(sync )+link directory-sync "))) << o.out;
            expect_stored(dir);
        }
    }
}

// Where unnamed files are refused, the named temporary is made as the
// unnamed file would be safe: created exclusively and never through a
// symbolic link, so another user who plants a file or a link at the name
// it picks gets nothing written through it, and the import picks another
// name; the stored file is whole and of mode 0600, and no temporary is
// left, also after a failed write.
TEST_F(ImportSwap, NamedTemporaryIsCreatedExclusively)
{
    const std::string victim = work.file("victim");
    certfactory::write_file(victim, "kept\n");
    enum Plant { Nothing, File, Link, DanglingLink };
    const struct {
        const char *label;
        Plant plant;
    } cases[] = {
        {"nothing planted", Nothing},
        {"a file planted at the name", File},
        {"a link to a file planted at the name", Link},
        {"a dangling link planted at the name", DanglingLink},
    };
    int run = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string dir = work.subdir("run" + std::to_string(run++));
        const std::string absent = work.file("absent" + std::to_string(run));
        std::string planted;
        testproc::Outcome o = testproc::run_child([&] {
            if (!trust.open_in_child())
                return 2;
            faults::script(faults::Call::TmpFile, faults::any_fd, {faults::fail(EOPNOTSUPP)});
            // Another user who guessed the name the first attempt takes.
            faults::before(faults::Call::OpenAt, [&] {
                const std::string at = dir + "/" + faults::opening_name();
                if (c.plant == File)
                    certfactory::write_file(at, "planted\n");
                else if (c.plant == Link)
                    (void)symlink(victim.c_str(), at.c_str());
                else if (c.plant == DanglingLink)
                    (void)symlink(absent.c_str(), at.c_str());
                printf("%s", faults::opening_name());
            });
            faults::record_opens();
            cert_import(leaf.c_str(), dir.c_str());
            // Each creation asked for both, though O_EXCL alone already
            // refuses a link: the second guards a change to the first.
            for (const faults::Opened &op : faults::opens()) {
                if ((op.flags & O_CREAT) != 0 &&
                    (op.flags & (O_EXCL | O_NOFOLLOW)) != (O_EXCL | O_NOFOLLOW))
                    return 4;
            }
            return 0;
        });
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_TRUE(is_temporary(o.out)) << o.out;
        EXPECT_EQ(certfactory::read_file(victim), "kept\n");
        EXPECT_NE(access(absent.c_str(), F_OK), 0) << "created through the dangling link";
        // What the other user planted stays theirs; nothing else is left.
        Names left = toolrun::entries(dir);
        Names expected{std::string(kName) + ".pem"};
        if (c.plant != Nothing)
            expected.insert(expected.begin(), o.out);
        EXPECT_EQ(left, expected);
        if (c.plant != Nothing)
            std::remove((dir + "/" + o.out).c_str());
        expect_stored(dir);
    }
}

// A named temporary whose write fails is removed with the import.
TEST_F(ImportSwap, NamedTemporaryIsRemovedAfterAFailedWrite)
{
    const std::string dir = work.subdir("full");
    const std::string big = work.file("big.pem");
    trust.large_leaf_file(big, kName);
    testproc::Outcome o = testproc::run_child([&] {
        if (!trust.open_in_child())
            return 2;
        faults::script(faults::Call::TmpFile, faults::any_fd, {faults::fail(EOPNOTSUPP)});
        if (!toolrun::limit_writes())
            return 2;
        cert_import(big.c_str(), dir.c_str());
        return 0;
    });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, message("Could not store certificate in directory " + dir));
    EXPECT_EQ(toolrun::entries(dir), Names{});
}

}  // namespace

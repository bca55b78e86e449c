// Imports into one certificate directory that race each other or die part
// way: the stored <common name>.pem is always either absent or a whole
// chain, never replaced, and a run that ends normally leaves no temporary
// file behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/certfactory.h"
#include "support/process.h"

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

}  // namespace

// SPDX-License-Identifier: BSD-2-Clause
// Standard output or standard error left non-blocking by the parent (an
// event loop's pipe) and read by a parent that takes its time: the tool
// waits for the pipe to take more, writes exactly the bytes of a run into
// a blocking pipe, ends with the same status, and leaves the flag, which
// the parent shares, as it was. The reader reads nothing until the tool
// sleeps in poll (its system call, read from /proc), so every run meets a
// full pipe for certain.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/certfactory.h"
#include "support/process.h"
#include "support/toolrun.h"

namespace {

using Args = std::vector<std::string>;

// A run whose descriptor fd (1 or 2) was a non-blocking pipe; the other
// of the two went to a file.
struct SlowRead {
    testproc::Outcome o;
    bool waited_in_poll = false;  // the tool slept in poll on the full pipe
    bool left_nonblocking = false;
};

bool is_poll(long nr)
{
#ifdef SYS_poll
    if (nr == SYS_poll)
        return true;
#endif
    return nr == SYS_ppoll;
}

// Whether pid sleeps in a system call, and which: its number and first
// argument, from /proc.
bool sleeping_in_call(pid_t pid, long &nr, unsigned long &arg0)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream stat(proc + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t end_of_name = line.rfind(')');
    if (end_of_name == std::string::npos || line.compare(end_of_name, 3, ") S") != 0)
        return false;
    std::ifstream call(proc + "/syscall");
    std::string first;
    if (!(call >> first) || first == "running")
        return false;
    nr = std::stol(first);
    call >> std::hex >> arg0;
    return true;
}

// Reads nothing until pid sleeps in poll (true) or in a write to fd,
// which only a descriptor made blocking again would do, or has ended.
bool waits_in_poll(pid_t pid, int fd)
{
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return false;
        long nr = -1;
        unsigned long arg0 = 0;
        if (sleeping_in_call(pid, nr, arg0)) {
            if (is_poll(nr))
                return true;
            if (nr == SYS_write && arg0 == static_cast<unsigned long>(fd))
                return false;
        }
        sched_yield();
    }
}

// Runs the tool with descriptor fd on a non-blocking pipe of pipe_size
// bytes (0: the system's default), read only once the tool waits.
SlowRead run_slow_reader(const Args &args, const std::vector<std::string> &env, int fd,
                         int pipe_size)
{
    SlowRead r;
    certfactory::TempDir scratch;
    int p[2];
    int other = open(scratch.file("other").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (other < 0 || null < 0 || pipe2(p, O_CLOEXEC) != 0 ||
        (pipe_size > 0 && fcntl(p[1], F_SETPIPE_SZ, pipe_size) < 0) ||
        fcntl(p[1], F_SETFL, fcntl(p[1], F_GETFL) | O_NONBLOCK) != 0) {
        ADD_FAILURE() << "cannot set up the pipe: " << strerror(errno);
        return r;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(null, 0);
        dup2(p[1], fd);
        dup2(other, fd == 1 ? 2 : 1);
        for (const std::string &e : env)
            putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> argv{const_cast<char *>(X509TOOL_PATH)};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(X509TOOL_PATH, argv.data());
        _exit(127);
    }
    r.waited_in_poll = waits_in_poll(pid, fd);
    r.left_nonblocking = (fcntl(p[1], F_GETFL) & O_NONBLOCK) != 0;
    close(p[1]);
    std::string &piped = fd == 1 ? r.o.out : r.o.err;
    char buf[8192];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) != 0;) {
        if (n > 0)
            piped.append(buf, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    }
    close(p[0]);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    r.o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.o.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    (fd == 1 ? r.o.err : r.o.out) = certfactory::read_file(scratch.file("other"));
    close(other);
    close(null);
    return r;
}

class NonBlocking : public toolrun::ToolTest {
protected:
    // A leaf named cn whose organization and unit are 1000 bytes that XML
    // escapes five-fold: some 11 KiB of XML.
    void wide_leaf(const std::string &path, const std::string &cn)
    {
        const std::string wide(1000, '&');
        trust.leaf_file(path, {{"CN", cn}, {"O", wide}, {"OU", wide}});
    }
};

TEST_F(NonBlocking, SlowReaderGetsTheBlockingRunsBytes)
{
    const std::string listed = work.subdir("listed");
    for (int i = 0; i < 8; i++)
        wide_leaf(listed + "/r" + std::to_string(i) + ".pem", "router" + std::to_string(i));
    const std::string wide = work.file("wide.pem");
    wide_leaf(wide, "wide");
    Args missing = {"-v"};
    for (int i = 0; i < 300; i++)
        missing.push_back(work.file(std::string(200, 'm') + std::to_string(i)));

    const struct {
        const char *what;
        int fd;         // the non-blocking descriptor
        int pipe_size;  // 0: the default, 64 KiB
        std::function<Args(const std::string &store)> args;
        const char *stored;  // the file the import stores, or null
    } cases[] = {
        {"XML listing, more than the pipe holds", 1, 0,
         [&](const std::string &) { return Args{"-X", listed}; }, nullptr},
        {"XML import, into a pipe of one page", 1, 4096,
         [&](const std::string &store) { return Args{"-X", "-s", store, wide}; }, "wide.pem"},
        {"-v lines on standard error, more than the pipe holds", 2, 0,
         [&](const std::string &) { return missing; }, nullptr},
    };
    int run = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string store_a = work.subdir("store" + std::to_string(run++));
        const std::string store_b = work.subdir("store" + std::to_string(run++));
        testproc::Outcome blocking = tool(c.args(store_a));
        ASSERT_EQ(blocking.status, 0) << blocking.err;
        ASSERT_GT((c.fd == 1 ? blocking.out : blocking.err).size(),
                  c.pipe_size > 0 ? size_t(c.pipe_size) : size_t{64 * 1024});

        SlowRead slow = run_slow_reader(c.args(store_b), trust.env, c.fd, c.pipe_size);
        EXPECT_TRUE(slow.waited_in_poll) << "status " << slow.o.status << ": " << slow.o.err;
        EXPECT_TRUE(slow.left_nonblocking);
        EXPECT_EQ(slow.o.status, blocking.status);
        EXPECT_EQ(slow.o.signal, 0);
        // Compared whole, printed only in part: the texts are large.
        EXPECT_TRUE(slow.o.out == blocking.out) << slow.o.out.size() << " bytes, not "
                                                << blocking.out.size();
        EXPECT_TRUE(slow.o.err == blocking.err) << slow.o.err.substr(0, 300);
        if (c.stored) {
            EXPECT_EQ(toolrun::entries(store_b), std::vector<std::string>{c.stored});
        }
    }
}

}  // namespace

// SPDX-License-Identifier: BSD-2-Clause
// Child processes for the tests; see process.h.
#include "support/process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef X509TOOL_COVERAGE
// GCC's coverage run-time. A forked child starts with its counts at zero,
// so that what its parent ran is counted once, and writes them before
// _exit, which would skip that.
extern "C" void __gcov_reset(void);
extern "C" void __gcov_dump(void);
#endif

namespace testproc {
namespace {

void counts_reset()
{
#ifdef X509TOOL_COVERAGE
    __gcov_reset();
#endif
}

[[noreturn]] void child_exit(int status)
{
#ifdef X509TOOL_COVERAGE
    __gcov_dump();
#endif
    _exit(status);
}

// Reads both pipes to their end without letting either fill up.
void drain(int outfd, int errfd, Outcome &o)
{
    struct pollfd fds[2] = {{outfd, POLLIN, 0}, {errfd, POLLIN, 0}};
    std::string *dest[2] = {&o.out, &o.err};
    int open = 2;
    char buf[8192];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            // A closed writer may show as POLLHUP without POLLIN, so any event leads to a read,
            // which then returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                dest[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll skips entries with a negative descriptor, so a finished pipe drops out
                // while the other is still read.
                fds[i].fd = -1;
                open--;
            }
        }
    }
}

Outcome spawn(const std::function<void()> &child)
{
    Outcome o;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return o;
    // Text still buffered at the fork would be copied into the child, whose own fflush would then
    // write it into the captured output.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        counts_reset();
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        // The pipe ends are close-on-exec but dup2's copies are not, so a program started by execv
        // keeps just its standard descriptors.
        dup2(out[1], 1);
        dup2(err[1], 2);
        child();
        // Reached when child returns, which under run means that execv failed.
        child_exit(127);
    }
    // While the parent held a write end open, drain would never see the end of that pipe.
    close(out[1]);
    close(err[1]);
    drain(out[0], err[0], o);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // After a signal, status keeps its initial -1, so a caller can tell that from an exit status.
    if (WIFEXITED(wstatus))
        o.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        o.signal = WTERMSIG(wstatus);
    return o;
}

}  // namespace

Outcome run(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    return spawn([&] {
        for (const std::string &e : env) {
            // Splits at the first '=', so "A=b=c" sets A to "b=c", and "A=" sets it to an empty
            // value instead of removing it.
            size_t eq = e.find('=');
            if (eq == std::string::npos)
                unsetenv(e.c_str());
            else
                setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
    });
}

Outcome run_child(const std::function<int()> &body)
{
    return spawn([&] {
        int status = body();
        // _exit does not flush stdio, so what body printed must reach the pipes first.
        fflush(nullptr);
        child_exit(status);
    });
}

Outcome run_tool(const std::vector<std::string> &args, const std::vector<std::string> &env)
{
    std::vector<std::string> argv{X509TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, env);
}

}  // namespace testproc

// The wrapped system calls; see faults.h.
#include "support/faults.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
ssize_t __real_write(int fd, const void *buf, size_t n);
ssize_t __real_read(int fd, void *buf, size_t n);
ssize_t __real_send(int fd, const void *buf, size_t n, int flags);
int __real_poll(struct pollfd *fds, nfds_t nfds, int timeout);
int __real_renameat2(int olddirfd, const char *oldpath, int newdirfd, const char *newpath,
                     unsigned int flags);
FILE *__real_fopencookie(void *cookie, const char *mode, cookie_io_functions_t funcs);
}

namespace faults {
namespace {

struct Watch {
    bool on = false;
    int fd = -1;  // may be negative: AT_FDCWD for renameat2
    std::deque<Action> actions;
    int calls = 0;
    std::vector<size_t> sizes;
};

Watch watches[4];
int failing_streams = 0;

Watch &watch(Call call) { return watches[static_cast<int>(call)]; }

// The action for this call of fd, or Pass when fd is not watched.
Action next(Call call, int fd, size_t n)
{
    Watch &w = watch(call);
    if (!w.on || w.fd != fd)
        return pass();
    w.calls++;
    w.sizes.push_back(n);
    if (w.actions.empty())
        return pass();
    Action a = w.actions.front();
    w.actions.pop_front();
    return a;
}

}  // namespace

void script(Call call, int fd, std::vector<Action> actions)
{
    Watch &w = watch(call);
    w.on = true;
    w.fd = fd;
    w.actions.assign(actions.begin(), actions.end());
    w.calls = 0;
    w.sizes.clear();
}

void reset()
{
    for (Watch &w : watches)
        w = Watch{};
    failing_streams = 0;
}

void fail_streams(int n) { failing_streams = n; }

bool stream_fails()
{
    if (failing_streams <= 0)
        return false;
    failing_streams--;
    return true;
}

int calls(Call call) { return watch(call).calls; }

const std::vector<size_t> &sizes(Call call) { return watch(call).sizes; }

}  // namespace faults

using faults::Action;
using faults::Call;

namespace {

// The scripted outcome of one read-like or write-like call; real(n) makes
// the real call for n bytes.
template <typename Real>
ssize_t scripted_io(Call call, int fd, size_t n, Real real)
{
    Action a = faults::next(call, fd, n);
    switch (a.kind) {
    case Action::Fail:
        errno = a.value;
        return -1;
    case Action::Result:
        return a.value;
    case Action::Limit:
        return real(std::min(n, static_cast<size_t>(a.value)));
    default:
        return real(n);
    }
}

}  // namespace

extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t n)
{
    return scripted_io(Call::Write, fd, n, [&](size_t m) { return __real_write(fd, buf, m); });
}

// send counts as a write: the output queue writes sockets with send.
extern "C" ssize_t __wrap_send(int fd, const void *buf, size_t n, int flags)
{
    return scripted_io(Call::Write, fd, n,
                       [&](size_t m) { return __real_send(fd, buf, m, flags); });
}

extern "C" ssize_t __wrap_read(int fd, void *buf, size_t n)
{
    return scripted_io(Call::Read, fd, n, [&](size_t m) { return __real_read(fd, buf, m); });
}

extern "C" int __wrap_poll(struct pollfd *fds, nfds_t nfds, int timeout)
{
    Action a = faults::next(Call::Poll, nfds > 0 ? fds[0].fd : -1, 0);
    switch (a.kind) {
    case Action::Fail:
        errno = a.value;
        return -1;
    case Action::Events:
        fds[0].revents = static_cast<short>(a.value);
        return 1;
    default:
        return __real_poll(fds, nfds, timeout);
    }
}

// renameat2 is watched by olddirfd, so AT_FDCWD scripts every move by a
// relative or absolute path.
extern "C" int __wrap_renameat2(int olddirfd, const char *oldpath, int newdirfd,
                                const char *newpath, unsigned int flags)
{
    Action a = faults::next(Call::Rename, olddirfd, 0);
    if (a.kind == Action::Fail) {
        errno = a.value;
        return -1;
    }
    return __real_renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
}

extern "C" FILE *__wrap_fopencookie(void *cookie, const char *mode, cookie_io_functions_t funcs)
{
    if (faults::stream_fails()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_fopencookie(cookie, mode, funcs);
}

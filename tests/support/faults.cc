// SPDX-License-Identifier: BSD-2-Clause
// The wrapped system calls; see faults.h.
#include "support/faults.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
ssize_t __real_write(int fd, const void *buf, size_t n);
ssize_t __real_read(int fd, void *buf, size_t n);
ssize_t __real___read_chk(int fd, void *buf, size_t n, size_t buflen);
ssize_t __real_send(int fd, const void *buf, size_t n, int flags);
int __real_poll(struct pollfd *fds, nfds_t nfds, int timeout);
int __real___poll_chk(struct pollfd *fds, nfds_t nfds, int timeout, size_t fdslen);
int __real_ioctl(int fd, unsigned long request, ...);
int __real_linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath,
                  int flags);
int __real_openat(int dirfd, const char *path, int flags, ...);
int __real___openat_2(int dirfd, const char *path, int flags);
FILE *__real_fopencookie(void *cookie, const char *mode, cookie_io_functions_t funcs);
int __real_open(const char *path, int flags, ...);
int __real___open_2(const char *path, int flags);
int __real_fsync(int fd);
int __real_fdatasync(int fd);
}

namespace faults {
namespace {

struct Watch {
    bool on = false;
    int fd = -1;  // may be negative: any_fd
    std::deque<Action> actions;
    int calls = 0;
    std::vector<size_t> sizes;
};

constexpr int kCalls = static_cast<int>(Call::Ioctl) + 1;

// What the seam keeps that has a destructor. The wrapped calls are still
// made after exit has run the destructors (a coverage build writes its
// counts then) and may be made before this file's globals are set up, so
// it is made at its first use and never destroyed.
struct State {
    std::array<Watch, kCalls> watches;
    std::array<std::function<void()>, kCalls> pending;  // run before the next call of the kind
    std::vector<Event> journal_events;
    std::vector<Opened> open_records;
    std::string opening_path;
    std::function<void()> before_opening_path;  // run before the next open of opening_path
};

State &state()
{
    static State *kept = new State;
    return *kept;
}

int failing_streams = 0;
bool journal_on = false;
bool opens_on = false;
const char *open_in_progress = nullptr;  // the path of the open now being made
int served_fd = -1;
std::string_view served_rest;  // what the served descriptor has not read yet

Watch &watch(Call call) { return state().watches[static_cast<int>(call)]; }

// The action for this call of fd, or Pass when fd is not watched.
Action next(Call call, int fd, size_t n)
{
    if (std::function<void()> &action = state().pending[static_cast<int>(call)]) {
        std::function<void()> run = std::move(action);
        action = nullptr;
        run();
    }
    Watch &w = watch(call);
    if (!w.on || (w.fd != fd && w.fd != any_fd))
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
    for (Watch &w : state().watches)
        w = Watch{};
    for (std::function<void()> &action : state().pending)
        action = nullptr;
    failing_streams = 0;
    journal_on = false;
    state().journal_events.clear();
    opens_on = false;
    state().open_records.clear();
    state().before_opening_path = nullptr;
    served_fd = -1;
    served_rest = {};
}

void serve(int fd, std::string_view input)
{
    served_fd = fd;
    served_rest = input;
}

namespace {

bool served(int fd) { return served_fd >= 0 && fd == served_fd; }

ssize_t served_read(void *buf, size_t n)
{
    size_t k = std::min(n, served_rest.size());
    if (k > 0)
        memcpy(buf, served_rest.data(), k);
    served_rest.remove_prefix(k);
    return static_cast<ssize_t>(k);
}

short served_events() { return served_rest.empty() ? POLLHUP : POLLIN; }

size_t served_left() { return served_rest.size(); }

}  // namespace

void journal()
{
    journal_on = true;
    state().journal_events.clear();
}

const std::vector<Event> &events() { return state().journal_events; }

// Adds the call on the file that st describes (ok: it could be examined).
void note(Call call, bool ok, const struct stat &st)
{
    if (journal_on)
        state().journal_events.push_back({call, ok ? st.st_dev : 0, ok ? st.st_ino : 0});
}

void record_opens()
{
    opens_on = true;
    state().open_records.clear();
}

const std::vector<Opened> &opens() { return state().open_records; }

void note_open(Call call, int fd, int flags)
{
    struct stat st = {};
    if (opens_on && fstat(fd, &st) == 0)
        state().open_records.push_back({call, st.st_dev, st.st_ino, st.st_mode, flags});
}

void before_opening(const std::string &path, std::function<void()> action)
{
    state().opening_path = path;
    state().before_opening_path = std::move(action);
}

const char *opening_name() { return open_in_progress ? open_in_progress : ""; }

// Runs the action waiting for an open of path, if any.
void opening(const char *path)
{
    if (state().before_opening_path && state().opening_path == path) {
        std::function<void()> run = std::move(state().before_opening_path);
        state().before_opening_path = nullptr;
        run();
    }
}

void before(Call call, std::function<void()> action)
{
    state().pending[static_cast<int>(call)] = std::move(action);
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

// The scripted outcome of one call; real(n) makes the real call, for n
// bytes where the call takes a size (linkat and openat take none: 0).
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
    return scripted_io(Call::Read, fd, n, [&](size_t m) {
        return faults::served(fd) ? faults::served_read(buf, m) : __real_read(fd, buf, m);
    });
}

// With _FORTIFY_SOURCE the compiler may call the checking variants of
// read and poll instead; they reach the same seam. (The fortified openat
// without a mode cannot open an unnamed file, so it needs no seam.)
extern "C" ssize_t __wrap___read_chk(int fd, void *buf, size_t n, size_t buflen)
{
    return scripted_io(Call::Read, fd, n, [&](size_t m) {
        return faults::served(fd) ? faults::served_read(buf, m)
                                  : __real___read_chk(fd, buf, m, buflen);
    });
}

namespace {

template <typename Real>
int scripted_poll(struct pollfd *fds, nfds_t nfds, Real real)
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
        break;
    }
    if (nfds == 0 || !faults::served(fds[0].fd))
        return real();
    // Only the served descriptor is ready; any other entry is not.
    int ready = 0;
    for (nfds_t i = 0; i < nfds; i++) {
        bool mine = faults::served(fds[i].fd);
        fds[i].revents = mine ? faults::served_events() : 0;
        ready += mine ? 1 : 0;
    }
    return ready;
}

}  // namespace

extern "C" int __wrap_poll(struct pollfd *fds, nfds_t nfds, int timeout)
{
    return scripted_poll(fds, nfds, [&] { return __real_poll(fds, nfds, timeout); });
}

extern "C" int __wrap___poll_chk(struct pollfd *fds, nfds_t nfds, int timeout, size_t fdslen)
{
    return scripted_poll(fds, nfds,
                         [&] { return __real___poll_chk(fds, nfds, timeout, fdslen); });
}

// The served descriptor answers FIONREAD; any other request on it fails
// with ENOTTY.
extern "C" int __wrap_ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return static_cast<int>(scripted_io(Call::Ioctl, fd, 0, [&](size_t) -> int {
        if (!faults::served(fd))
            return __real_ioctl(fd, request, arg);
        if (request != FIONREAD) {
            errno = ENOTTY;
            return -1;
        }
        *static_cast<int *>(arg) = static_cast<int>(std::min<size_t>(faults::served_left(), INT_MAX));
        return 0;
    }));
}

// linkat is watched by newdirfd: the directory that receives the name.
extern "C" int __wrap_linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath,
                             int flags)
{
    struct stat st = {};
    bool seen = (flags & AT_EMPTY_PATH) != 0 && oldpath[0] == '\0'
                    ? fstat(olddirfd, &st) == 0
                    : fstatat(olddirfd, oldpath, &st,
                              (flags & AT_SYMLINK_FOLLOW) != 0 ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
    faults::note(Call::Link, seen, st);
    return static_cast<int>(scripted_io(Call::Link, newdirfd, 0, [&](size_t) {
        return __real_linkat(olddirfd, oldpath, newdirfd, newpath, flags);
    }));
}

namespace {

// The mode argument of an open, which follows the flags only when the call
// creates a file.
mode_t creation_mode(int flags, va_list ap)
{
    bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return creates ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

namespace {

constexpr char kSelfFd[] = "/proc/self/fd/";

// The kind of an open of path relative to dirfd, and the descriptor that
// watches it: a reopening through /proc/self/fd/N is watched by N, an
// openat in a directory by that directory, and an open by path (or an
// openat relative to the working directory) by any_fd only.
Call open_kind(int dirfd, const char *path, int &watched)
{
    watched = -1;
    if (strncmp(path, kSelfFd, sizeof kSelfFd - 1) == 0) {
        watched = atoi(path + sizeof kSelfFd - 1);
        return Call::Reopen;
    }
    if (dirfd != AT_FDCWD && path[0] != '/') {
        watched = dirfd;
        return Call::OpenAt;
    }
    return Call::Open;
}

// Every open of a file by name, scripted by its kind; what it opened goes
// on the record of opens.
template <typename Real>
int scripted_open(int dirfd, const char *path, int flags, Real real)
{
    int watched;
    Call kind = open_kind(dirfd, path, watched);
    faults::open_in_progress = path;
    faults::opening(path);
    int fd = static_cast<int>(scripted_io(kind, watched, 0, [&](size_t) { return real(); }));
    faults::open_in_progress = nullptr;
    if (fd >= 0)
        faults::note_open(kind, fd, flags);
    return fd;
}

}  // namespace

// The opening of an unnamed file is scripted by its directory; every other
// openat is an open by name.
extern "C" int __wrap_openat(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = creation_mode(flags, ap);
    va_end(ap);
    auto real = [&] { return __real_openat(dirfd, path, flags, mode); };
    if ((flags & O_TMPFILE) == O_TMPFILE)
        return static_cast<int>(scripted_io(Call::TmpFile, dirfd, 0, [&](size_t) { return real(); }));
    return scripted_open(dirfd, path, flags, real);
}

// What a fortified openat without a mode calls.
extern "C" int __wrap___openat_2(int dirfd, const char *path, int flags)
{
    return scripted_open(dirfd, path, flags,
                         [&] { return __real___openat_2(dirfd, path, flags); });
}

extern "C" int __wrap_open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = creation_mode(flags, ap);
    va_end(ap);
    return scripted_open(AT_FDCWD, path, flags, [&] { return __real_open(path, flags, mode); });
}

// What a fortified open without a mode calls.
extern "C" int __wrap___open_2(const char *path, int flags)
{
    return scripted_open(AT_FDCWD, path, flags, [&] { return __real___open_2(path, flags); });
}

// fsync and fdatasync are one kind, Sync, and go into the journal.
template <typename Real>
int synced(int fd, Real real)
{
    struct stat st = {};
    faults::note(Call::Sync, fstat(fd, &st) == 0, st);
    return static_cast<int>(scripted_io(Call::Sync, fd, 0, [&](size_t) { return real(fd); }));
}

extern "C" int __wrap_fsync(int fd) { return synced(fd, __real_fsync); }
extern "C" int __wrap_fdatasync(int fd) { return synced(fd, __real_fdatasync); }

extern "C" FILE *__wrap_fopencookie(void *cookie, const char *mode, cookie_io_functions_t funcs)
{
    if (faults::stream_fails()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_fopencookie(cookie, mode, funcs);
}

// SPDX-License-Identifier: BSD-2-Clause
// Deterministic fault injection for write (and send), read, poll, ioctl,
// linkat (watched by its new directory's descriptor), openat of an unnamed
// file (O_TMPFILE, watched by its directory's descriptor), fopencookie,
// open and its fortified __open_2 (by path, so only any_fd watches them;
// an openat relative to the working directory counts as one), openat of a
// name in a directory and its fortified __openat_2 (OpenAt, watched by the
// directory's descriptor), the reopening of a descriptor through
// /proc/self/fd/N (Reopen, watched by N) and fsync and fdatasync (both
// Sync). A descriptor can also be served from memory (serve), with no
// system call at all.
// Test binaries are linked with --wrap for these calls (and for the
// checking variants _FORTIFY_SOURCE turns read and poll into); every call
// from the code under test goes through here and passes to the real call
// unless a scripted action is queued for its descriptor.
#ifndef TESTS_SUPPORT_FAULTS_H
#define TESTS_SUPPORT_FAULTS_H

#include <climits>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace faults {

enum class Call {
    Write, Read, Poll, Link, TmpFile, Open, Sync,
    OpenAt,  // openat of a name in a directory, watched by the directory
    Reopen,  // open of /proc/self/fd/N, watched by N
    Ioctl,
};

struct Action {
    enum Kind {
        Pass,    // call the real function
        Fail,    // return -1 with errno = value, no system call
        Limit,   // call the real function with at most value bytes
        Result,  // return value without a system call (all but poll)
        Events,  // poll: report value as revents of the first entry, return 1
    } kind;
    int value;
};

inline Action pass() { return {Action::Pass, 0}; }
inline Action fail(int err) { return {Action::Fail, err}; }
inline Action limit(int n) { return {Action::Limit, n}; }
inline Action result(int r) { return {Action::Result, r}; }
inline Action events(int revents) { return {Action::Events, revents}; }

// Watches descriptor fd for the call: counts its calls and queues actions
// for the next ones (after the queue runs out, calls pass).
void script(Call call, int fd, std::vector<Action> actions = {});

// A descriptor to script that matches every descriptor of the call, for
// descriptors that the code under test opens itself.
constexpr int any_fd = INT_MIN;

// Runs action once, just before the next call of the kind on any
// descriptor reaches the system (or its scripted result): another
// process's move at a chosen moment of the code under test.
void before(Call call, std::function<void()> action);

// Runs action once, just before the next open, openat or reopening whose
// path is exactly path reaches the system.
void before_opening(const std::string &path, std::function<void()> action);

// In an action run before an open, openat or reopening: the path that
// the call was given ("" elsewhere).
const char *opening_name();

// Serves read, poll and ioctl(FIONREAD) of fd from input, as a pipe
// whose writer has written it all: a read takes the next bytes (0 at the
// end), poll reports POLLIN while bytes remain and POLLHUP after, and
// FIONREAD counts the bytes left; no call on fd reaches the system. Scripted
// actions still decide first: limit(n) caps a read, fail(e) answers e.
// One descriptor at a time; script() its calls to count or answer them.
// The bytes are not copied: they must outlive the serving, which lasts
// until reset().
void serve(int fd, std::string_view input);

// Makes the next n stream creations through fopencookie fail with ENOMEM.
void fail_streams(int n);

// The calls of the journal, each with the file it acted on: Sync the file
// of its descriptor, Link the file it gives a new name.
struct Event {
    Call call;
    dev_t dev;
    ino_t ino;
};

// Starts recording every Sync and Link call in order, from an empty
// journal; reset() stops it.
void journal();
const std::vector<Event> &events();

// What an open, an openat by name or a reopening returned: the file it
// opened (its type in mode) and the flags it was asked for.
struct Opened {
    Call call;
    dev_t dev;
    ino_t ino;
    mode_t mode;
    int flags;
};

// Starts recording every such open in order, from an empty record;
// reset() stops it.
void record_opens();
const std::vector<Opened> &opens();

// Forgets every script, count and record.
void reset();

// Calls of the kind on the watched descriptor since it was scripted.
int calls(Call call);

// Byte counts requested by those calls (read and write).
const std::vector<size_t> &sizes(Call call);

}  // namespace faults

#endif

// Deterministic fault injection for write (and send), read, poll,
// renameat2 (watched by its first directory descriptor) and fopencookie.
// Test binaries are linked with --wrap for these calls; every call from
// the code under test goes through here and passes to the real call unless
// a scripted action is queued for its descriptor.
#ifndef TESTS_SUPPORT_FAULTS_H
#define TESTS_SUPPORT_FAULTS_H

#include <cstddef>
#include <vector>

namespace faults {

enum class Call { Write, Read, Poll, Rename };

struct Action {
    enum Kind {
        Pass,    // call the real function
        Fail,    // return -1 with errno = value, no system call
        Limit,   // call the real function with at most value bytes
        Result,  // return value without a system call (read/write)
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

// Makes the next n stream creations through fopencookie fail with ENOMEM.
void fail_streams(int n);

// Forgets every script, count and record.
void reset();

// Calls of the kind on the watched descriptor since it was scripted.
int calls(Call call);

// Byte counts requested by those calls (read and write).
const std::vector<size_t> &sizes(Call call);

}  // namespace faults

#endif

// SPDX-License-Identifier: BSD-2-Clause
// Readiness waits over management sockets: one select for input and
// output, where input already buffered in a reader counts as ready.
#include <mlk/fwbuf.h>
#include <mlk/mgmt_sock.h>

#include <algorithm>
#include <cerrno>
#include <sys/select.h>

namespace {

// Whether the socket still takes part in waits: after end of input its
// reader has nothing more to wait for.
bool waits(const mgmt_sock_t *msp)
{
    return msp != nullptr && !(mgmt_sock_fbp(msp)->fb_flags & FBF_EOF);
}

// An fd_set holds FD_SETSIZE bits; FD_SET on any other number would write
// outside it.
bool fits_fd_set(int fd) { return fd >= 0 && fd < FD_SETSIZE; }

bool all_fit(mgmt_sock_t **socks, int count)
{
    for (int i = 0; i < count; i++)
        if (waits(socks[i]) && !fits_fd_set(socks[i]->ms_fd))
            return false;
    return true;
}

bool input_buffered(const mgmt_sock_t *msp)
{
    return (msp->ms_flags & MSF_INPUT_PENDING) || mgmt_sock_fbp(msp)->fb_count > 0;
}

// After select: sets bit on every socket of the list that set reports.
void mark_ready(mgmt_sock_t **socks, int count, uint32_t bit, const fd_set *set)
{
    for (int i = 0; i < count; i++)
        if (waits(socks[i]) && FD_ISSET(socks[i]->ms_fd, set))
            socks[i]->ms_flags |= bit;
}

}  // namespace

extern "C" int mgmt_sock_fdset(mgmt_sock_t **socks, int count, uint32_t bit, fd_set *set,
                               int *ready, int *added)
{
    if (!all_fit(socks, count)) {
        errno = EINVAL;
        return MGMT_SOCK_FD_REFUSED;
    }
    int highest = -1;
    for (int i = 0; i < count; i++) {
        mgmt_sock_t *msp = socks[i];
        if (!waits(msp))
            continue;
        if (bit == MSF_INPUT_PENDING && input_buffered(msp)) {
            msp->ms_flags |= MSF_INPUT_PENDING;
            ++*ready;
        } else {
            ++*added;
            msp->ms_flags &= ~bit;
        }
        FD_SET(msp->ms_fd, set);
        highest = std::max(highest, static_cast<int>(msp->ms_fd));
    }
    return highest;
}

extern "C" int mgmt_sock_wait(mgmt_sock_t **inputs, int ninputs, mgmt_sock_t **outputs,
                              int noutputs, struct timeval *timeout)
{
    fd_set rset, wset;
    FD_ZERO(&rset);
    FD_ZERO(&wset);
    int ready = 0, added = 0;
    int hr = mgmt_sock_fdset(inputs, ninputs, MSF_INPUT_PENDING, &rset, &ready, &added);
    if (hr == MGMT_SOCK_FD_REFUSED)
        return -1;
    int hw = mgmt_sock_fdset(outputs, noutputs, MSF_OUTPUT_READY, &wset, &ready, &added);
    if (hw == MGMT_SOCK_FD_REFUSED)
        return -1;
    if (added == 0)
        return ready;

    // Buffered input must not wait behind the others: poll instead. The
    // caller's time value is copied because Linux's select writes the time
    // left into it.
    struct timeval bound = {0, 0};
    struct timeval *tv = &bound;
    if (ready == 0) {
        if (timeout != nullptr)
            bound = *timeout;
        else
            tv = nullptr;
    }
    int n = select(std::max(hr, hw) + 1, &rset, &wset, nullptr, tv);
    if (n == 0) {
        if (ready == 0)
            fwbuf_flush(nullptr, 0);  // idle time: push queued output out
        return ready;
    }
    if (n < 0)
        return n;
    mark_ready(inputs, ninputs, MSF_INPUT_PENDING, &rset);
    mark_ready(outputs, noutputs, MSF_OUTPUT_READY, &wset);
    return n;
}

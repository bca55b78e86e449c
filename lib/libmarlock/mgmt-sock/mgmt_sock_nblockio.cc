// SPDX-License-Identifier: BSD-2-Clause
// The non-blocking switch of a management socket's descriptor.
//
// The record keeps the descriptor's mode in MSF_NONBLOCKING so that asking
// for the mode it already has costs no system call. Only this switch may
// change the mode; the check below catches anyone who changed it behind
// the record's back. While mgmt_sock_create builds the record it has not
// recorded anything yet, so the check is left out then.
#include <mlk/mgmt_sock.h>
#include <mlk/logging.h>

#include <cerrno>
#include <fcntl.h>

namespace {

// 1 when the record says the descriptor is non-blocking, else 0.
int recorded_mode(const mgmt_sock_t *msp)
{
    return (msp->ms_flags & MSF_NONBLOCKING) ? 1 : 0;
}

// The status flags mode with O_NONBLOCK set or cleared, all else kept.
int with_mode(int mode, int nblock)
{
    return nblock ? (mode | O_NONBLOCK) : (mode & ~O_NONBLOCK);
}

// A mismatch between the record and the descriptor means the record's
// view of the mode cannot be trusted for anything that follows, so it ends
// the process. nblock is the state the record holds (0 or 1); mode is the
// descriptor's status flags as fcntl reports them. The report names this
// file and line together with the expression, as every failed check of the
// support library does.
void check_recorded(int nblock, int mode)
{
    INSIST(nblock == ((mode & O_NONBLOCK) != 0));
}

}  // namespace

extern "C" int mgmt_sock_nblockio(mgmt_sock_t *msp, int nblock)
{
    if (msp == nullptr) {
        errno = EBADF;
        return -1;
    }
    int old = recorded_mode(msp);
    if ((nblock != 0) == (old != 0))
        return old;
    int mode = fcntl(msp->ms_fd, F_GETFL);
    if (mode < 0)
        return -1;
    if (!(msp->ms_flags & MSF_CONSTRUCTING))
        check_recorded(old, mode);
    if (fcntl(msp->ms_fd, F_SETFL, with_mode(mode, nblock)) < 0)
        return -1;
    if (nblock)
        msp->ms_flags |= MSF_NONBLOCKING;
    else
        msp->ms_flags &= ~MSF_NONBLOCKING;
    return old;
}

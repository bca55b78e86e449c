// SPDX-License-Identifier: BSD-2-Clause
// The management socket client: connect, line input, output through the
// queue, teardown, and the rolling buffer handed to the XML library.
#include <mlk/fbuf.h>
#include <mlk/fwbuf.h>
#include <mlk/mgmt_sock.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void *rolling_slots[MGMT_ROLLING_SLOTS];
int rolling_index;

// Holds on the rolling buffer. Nothing takes one, so counting down from 0
// never reaches 0 again and the slots live until the process ends.
int32_t rolling_holds;

// Drops one hold; the last one frees whatever the slots still point to.
void rolling_release()
{
    if (rolling_holds == INT32_MIN)
        return;  // never wraps round to 0
    if (--rolling_holds != 0)
        return;
    for (void *&slot : rolling_slots) {
        free(slot);
        slot = nullptr;
    }
    rolling_index = 0;
}

// The timeout of a wait under the flags f: none unless MSF_USE_TIMEOUT.
struct timeval *wait_bound(mgmt_sock_t *msp, uint32_t f)
{
    return (f & MSF_USE_TIMEOUT) ? &msp->ms_timeout : nullptr;
}

int close_keeping_errno(int fd)
{
    int err = errno;
    int r = close(fd);
    errno = err;
    return r;
}

}  // namespace

extern "C" {

mgmt_sock_t *mgmt_sock_connect(const char *name)
{
    if (name == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    struct sockaddr_un addr;
    mgmt_sock_address(name, &addr);
    // An empty path would name an abstract socket on Linux.
    if (addr.sun_path[0] == '\0') {
        errno = ENOENT;
        return nullptr;
    }
    int fd = socket(addr.sun_family, SOCK_STREAM, 0);
    if (fd < 0)
        return nullptr;
    // Linux has no length byte in the address; give the size of the whole
    // structure, as BSD's length byte does for its layout.
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) {
        close_keeping_errno(fd);
        return nullptr;
    }
    return mgmt_sock_create(fd);
}

mgmt_sock_t *mgmt_sock_create(int fd)
{
    auto *msp = static_cast<mgmt_sock_t *>(calloc(1, sizeof(mgmt_sock_t)));
    if (msp == nullptr) {
        close_keeping_errno(fd);
        return nullptr;
    }
    msp->ms_flags = MSF_CONSTRUCTING;
    msp->ms_fd = fd;
    // Made while the descriptor still blocks: the reader takes no
    // FBF_BLOCKING_READS and waits in poll for the rest of a line.
    msp->ms_fbp = fbuf_create(fd);
    msp->ms_fwbp = fwbuf_create(fd, 0);
    if (msp->ms_fbp == nullptr || msp->ms_fwbp == nullptr) {
        mgmt_sock_destroy(msp, FWBF_NODRAIN);
        errno = ENOMEM;
        return nullptr;
    }
    (void)mgmt_sock_nblockio(msp, 1);  // a blocking socket still works
    msp->ms_flags &= ~MSF_CONSTRUCTING;
    return msp;
}

void mgmt_sock_destroy(mgmt_sock_t *msp, uint32_t flags)
{
    if (msp->ms_close_notify != nullptr)
        msp->ms_close_notify(msp, flags);
    if (msp->ms_close_func != nullptr)
        msp->ms_close_func(msp, msp->ms_close_arg);
    if (msp->ms_fbp != nullptr)
        fbuf_close(msp->ms_fbp);
    // The queue owns the descriptor from here and closes it once its
    // output has gone.
    if (msp->ms_fwbp != nullptr)
        fwbuf_close(msp->ms_fwbp, flags & MSF_FWBUF_MASK);
    else
        close(msp->ms_fd);
    if (msp->ms_free_func != nullptr)
        msp->ms_free_func(msp);
    explicit_bzero(msp, sizeof *msp);
    free(msp);
}

char *mgmt_sock_input(mgmt_sock_t *msp, uint32_t flags)
{
    if (msp == nullptr)
        return nullptr;
    uint32_t f = flags | msp->ms_flags;
    mgmt_sock_t *inputs[1] = {msp};
    if (mgmt_sock_wait(inputs, 1, nullptr, 0, wait_bound(msp, f)) < 1)
        return nullptr;
    fbuf_t *fbp = mgmt_sock_fbp(msp);
    char *line = fbuf_gets_blocking(fbp);
    // A second line of the same read is served without select.
    msp->ms_flags &= ~MSF_INPUT_PENDING;
    if (fbp->fb_count > 0)
        msp->ms_flags |= MSF_INPUT_PENDING;
    return line;
}

int mgmt_sock_puts(mgmt_sock_t *msp, const char *text, uint32_t flags)
{
    if (text == nullptr)
        return 0;
    size_t length = strlen(text);
    if (length == 0) {
        text = "\n";
        length = 1;
    }
    if (length > UINT32_MAX) {
        errno = EINVAL;
        return -1;
    }
    return mgmt_sock_write(msp, text, static_cast<uint32_t>(length), flags | FWBF_EOL_LF);
}

int mgmt_sock_write(mgmt_sock_t *msp, const void *data, uint32_t length, uint32_t flags)
{
    if (msp == nullptr) {
        errno = EBADF;
        return -1;
    }
    uint32_t f = flags | msp->ms_flags;
    mgmt_sock_t *outputs[1] = {msp};
    int r = mgmt_sock_wait(nullptr, 0, outputs, 1, wait_bound(msp, f));
    if (r < 0)
        return r;
    // Also after a timeout: the queue keeps what the socket cannot take.
    return fwbuf_write(msp->ms_fwbp, data, length, f & MSF_FWBUF_MASK);
}

void mgmt_sock_close(mgmt_sock_t *msp, uint32_t flags)
{
    rolling_release();
    if (msp == nullptr) {
        errno = EINVAL;
        return;
    }
    (void)mgmt_sock_fbp(msp);
    mgmt_sock_destroy(msp, flags);
}

void **mgmt_get_rolling_buffer(void)
{
    if (rolling_index > MGMT_ROLLING_SLOTS - 1)
        rolling_index = 0;
    return &rolling_slots[rolling_index++];
}

}  // extern "C"

// SPDX-License-Identifier: BSD-2-Clause
// Buffered input reader: one descriptor read into a growing heap buffer and
// handed out line by line, in place.
#include <mlk/fbuf.h>
#include <mlk/msgcat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// fb_count is a signed 32-bit count of bytes inside the buffer, so the
// capacity must stay where fb_count can still hold it. A line that does
// not fit with FBUF_MIN_ROOM to spare can never be read whole.
constexpr uint64_t max_size = INT32_MAX;

// The command name the catalogued wait reports carry.
constexpr const char *wait_command = "fbuf pipe";

char *buf_end(const fbuf_t *fbp) { return fbp->fb_buf + fbp->fb_size; }

char *data_end(const fbuf_t *fbp) { return fbp->fb_pos + fbp->fb_count; }

enum class Room {
    Made,      // the room asked for is there
    NoMemory,  // growth failed; a later call may succeed
    Full,      // the largest buffer cannot give the room, now or later
};

// Grows the capacity by at least need bytes: by the capacity so far (and
// at least FBUF_GROW_STEP) when that is more, so that a long line is
// copied a number of times that grows with the logarithm of its length;
// never past max_size. *p follows the end of the data.
Room grow_by(fbuf_t *fbp, uint64_t need, char **p)
{
    uint64_t size = fbp->fb_size;
    if (size + need > max_size)
        return Room::Full;
    uint64_t extra = std::max<uint64_t>({need, size + 1, FBUF_GROW_STEP});
    extra = std::min(extra, max_size - size);
    if (fbuf_grow(fbp, static_cast<unsigned>(extra)) != 0)
        return Room::NoMemory;
    *p = data_end(fbp);
    return Room::Made;
}

// Makes FBUF_MIN_ROOM free bytes after the unconsumed data, moving it to
// the start before growing. *p follows the end of the data.
Room make_room(fbuf_t *fbp, char **p)
{
    ptrdiff_t room;
    while ((room = buf_end(fbp) - *p) < static_cast<ptrdiff_t>(FBUF_MIN_ROOM)) {
        if (fbp->fb_pos == fbp->fb_buf)
            return grow_by(fbp, FBUF_MIN_ROOM - static_cast<uint64_t>(room), p);
        memmove(fbp->fb_buf, fbp->fb_pos, static_cast<size_t>(fbp->fb_count));
        fbp->fb_pos = fbp->fb_buf;
        *p = data_end(fbp);
    }
    return Room::Made;
}

// A line too long for the largest buffer cannot be delivered, and what
// follows cannot be told apart from the inside of that line: its bytes are
// dropped and input ends, with errno EMSGSIZE for this call.
void give_up_line(fbuf_t *fbp, char **p)
{
    fbp->fb_pos = fbp->fb_buf;
    fbp->fb_count = 0;
    fbp->fb_buf[0] = '\0';
    fbp->fb_flags |= FBF_EOF;
    *p = fbp->fb_pos;
    errno = EMSGSIZE;
}

// Blocks in poll until the descriptor has input, a hang-up or an error
// condition; each of them is first read, since a peer that resets or
// hangs up may have sent a last line before. Returns which of the three
// poll reported, 0 when nothing useful happened (wait again), or -1 when
// the wait was reported or failed (end this fill).
int wait_input(const fbuf_t *fbp)
{
    // poll passes over a negative descriptor and would wait for ever.
    if (fbp->fb_fd < 0) {
        MLK_LOG_EXEC_POLL(wait_command, "file descriptor not open");
        return -1;
    }
    struct pollfd pfd = {fbp->fb_fd, POLLIN, 0};
    if (poll(&pfd, 1, -1) < 0) {
        if (errno == EINTR)
            return 0;
        int err = errno;
        MLK_LOG_EXEC_SELECT(wait_command, strerror(err));
        errno = err;
        return -1;
    }
    if (pfd.revents & POLLNVAL) {
        MLK_LOG_EXEC_POLL(wait_command, "file descriptor not open");
        return -1;
    }
    // Linux reports a pipe whose writer has gone with POLLHUP alone where
    // BSD adds POLLIN; read once either way so that end of input is seen.
    return pfd.revents & (POLLIN | POLLHUP | POLLERR);
}

// A read that found nothing after the wait reported an error condition
// or a hang-up: the condition ends this fill, and an error condition is
// reported. False when the wait is to start again.
bool nothing_after(int events)
{
    if (events & POLLERR) {
        MLK_LOG_EXEC_POLL(wait_command, "exceptional condition occurred on socket or device");
        return true;
    }
    return (events & POLLHUP) != 0;
}

// Grows the buffer so that one read takes every waiting byte. When the
// largest buffer cannot hold them all, the read takes what fits. False
// when growth fails.
bool fit_waiting(fbuf_t *fbp, char **p)
{
    int saved = errno;
    int waiting = 0;
    if (ioctl(fbp->fb_fd, FIONREAD, &waiting) < 0) {
        errno = saved;  // not every descriptor knows; read what fits
        return true;
    }
    ptrdiff_t room = buf_end(fbp) - *p;
    return waiting <= room ||
           grow_by(fbp, static_cast<uint64_t>(waiting - room), p) != Room::NoMemory;
}

// Cuts the line whose line feed is at q off the front of the data.
char *take_line(fbuf_t *fbp, char *q)
{
    char *line = fbp->fb_pos;
    *q = '\0';
    if (q > line && q[-1] == '\r')
        q[-1] = '\0';
    fbp->fb_count -= static_cast<int32_t>(q + 1 - line);
    fbp->fb_pos = q + 1;
    return line;
}

// After end of input, the unterminated rest ending at p as the last line;
// otherwise null, keeping the bytes for a later call.
char *take_last(fbuf_t *fbp, char *p)
{
    if (!(fbp->fb_flags & FBF_EOF) || fbp->fb_pos == p)
        return nullptr;
    char *line = fbp->fb_pos;
    *p = '\0';
    fbp->fb_pos = p + 1;
    fbp->fb_count = 0;
    return line;
}

}  // namespace

extern "C" fbuf_t *fbuf_create(int fd)
{
    auto *fbp = static_cast<fbuf_t *>(calloc(1, sizeof(fbuf_t)));
    if (fbp == nullptr)
        return nullptr;
    int mode = fcntl(fd, F_GETFL);
    fbp->fb_fd = fd;
    fbp->fb_flags = (mode >= 0 && (mode & O_NONBLOCK)) ? FBF_BLOCKING_READS : 0;
    if (fbuf_grow(fbp, FBUF_INITIAL_SIZE) != 0) {
        free(fbp);
        return nullptr;
    }
    return fbp;
}

extern "C" int fbuf_grow(fbuf_t *fbp, unsigned extra)
{
    uint64_t size = static_cast<uint64_t>(fbp->fb_size) + extra;
    if (size > max_size) {
        errno = ENOMEM;
        return 1;
    }
    // realloc can move the pages of a large block instead of copying its
    // bytes; the unconsumed bytes then move to the start inside it.
    ptrdiff_t offset = fbp->fb_pos - fbp->fb_buf;
    auto *block = static_cast<char *>(realloc(fbp->fb_buf, size + 1));
    if (block == nullptr)
        return 1;
    if (offset > 0 && fbp->fb_count > 0)
        memmove(block, block + offset, static_cast<size_t>(fbp->fb_count));
    block[size] = '\0';
    fbp->fb_buf = fbp->fb_pos = block;
    fbp->fb_size = static_cast<uint32_t>(size);
    return 0;
}

extern "C" int fbuf_fill(fbuf_t *fbp, char **posp)
{
    if (fbp->fb_flags & FBF_EOF)
        return 0;
    char *p = *posp;
    if (fbp->fb_count == 0 && fbp->fb_pos == p)
        p = fbp->fb_pos = fbp->fb_buf;  // all consumed: start over, nothing to move
    for (;;) {
        Room room = make_room(fbp, &p);
        if (room == Room::Full)
            give_up_line(fbp, &p);
        if (room != Room::Made) {
            *posp = p;
            return 0;
        }
        int events = wait_input(fbp);
        if (events < 0) {
            *posp = p;  // room-making may have moved the data
            return 0;
        }
        if (events == 0)
            continue;
        if (!fit_waiting(fbp, &p)) {
            *posp = p;
            return 0;
        }
        ssize_t n = read(fbp->fb_fd, p, static_cast<size_t>(buf_end(fbp) - p));
        if (n > 0) {
            p[n] = '\0';
            fbp->fb_count += static_cast<int32_t>(n);
            *posp = p;
            return static_cast<int>(n);
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            if (n == 0)
                errno = 0;  // plain end of input carries no error
            fbp->fb_flags |= FBF_EOF;
            *posp = p;
            return 0;
        }
        if (nothing_after(events)) {
            *posp = p;
            return 0;
        }
    }
}

extern "C" char *fbuf_gets(fbuf_t *fbp)
{
    errno = 0;
    char *p = fbp->fb_pos;
    int n = fbp->fb_count;
    for (;;) {
        if (n > 0) {
            // Only bytes not searched before: each byte is scanned once.
            auto *q = static_cast<char *>(memchr(p, '\n', static_cast<size_t>(n)));
            if (q != nullptr)
                return take_line(fbp, q);
            p += n;
        }
        n = fbuf_fill(fbp, &p);
        if (n <= 0)
            return take_last(fbp, p);
    }
}

extern "C" char *fbuf_gets_blocking(fbuf_t *fbp)
{
    if (!(fbp->fb_flags & FBF_BLOCKING_READS))
        return fbuf_gets(fbp);
    int mode = fcntl(fbp->fb_fd, F_GETFL);
    if (mode >= 0)
        fcntl(fbp->fb_fd, F_SETFL, mode & ~O_NONBLOCK);
    char *line = fbuf_gets(fbp);
    if (mode >= 0) {
        int err = errno;
        fcntl(fbp->fb_fd, F_SETFL, mode);
        errno = err;
    }
    return line;
}

extern "C" void fbuf_close(fbuf_t *fbp)
{
    if (fbp == nullptr)
        return;
    free(fbp->fb_buf);
    free(fbp);
}

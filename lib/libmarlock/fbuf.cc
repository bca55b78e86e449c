// Buffered input reader: one descriptor read into a growing heap buffer and
// handed out line by line, in place.
#include <mlk/fbuf.h>
#include <mlk/msgcat.h>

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
// capacity must stay where fb_count can still hold it. A peer sending a
// longer line gets the same answer as exhausted memory.
constexpr uint64_t max_size = INT32_MAX;

// The command name the catalogued wait reports carry.
constexpr const char *wait_command = "fbuf pipe";

char *buf_end(const fbuf_t *fbp) { return fbp->fb_buf + fbp->fb_size; }

char *data_end(const fbuf_t *fbp) { return fbp->fb_pos + fbp->fb_count; }

// Makes FBUF_MIN_ROOM free bytes after the unconsumed data, moving it to
// the start before growing. *p follows the end of the data. False when
// growth fails.
bool make_room(fbuf_t *fbp, char **p)
{
    while (buf_end(fbp) - *p < static_cast<ptrdiff_t>(FBUF_MIN_ROOM)) {
        if (fbp->fb_pos != fbp->fb_buf) {
            memmove(fbp->fb_buf, fbp->fb_pos, static_cast<size_t>(fbp->fb_count));
            fbp->fb_pos = fbp->fb_buf;
        } else if (fbuf_grow(fbp, FBUF_GROW_STEP) != 0) {
            return false;
        }
        *p = data_end(fbp);
    }
    return true;
}

enum class Wait {
    Read,   // input (or a hang-up) is there: read
    Again,  // nothing useful happened: wait again
    Stop,   // reported or failed: end this fill
};

// Blocks in poll until the descriptor has input. *hup tells whether the
// peer hung up, which ends the fill if the read finds nothing.
Wait wait_input(const fbuf_t *fbp, bool *hup)
{
    struct pollfd pfd = {fbp->fb_fd, POLLIN, 0};
    if (poll(&pfd, 1, -1) < 0) {
        if (errno == EINTR)
            return Wait::Again;
        int err = errno;
        MLK_LOG_EXEC_SELECT(wait_command, strerror(err));
        errno = err;
        return Wait::Stop;
    }
    if (pfd.revents & POLLNVAL) {
        MLK_LOG_EXEC_POLL(wait_command, "file descriptor not open");
        return Wait::Stop;
    }
    if (pfd.revents & POLLERR) {
        MLK_LOG_EXEC_POLL(wait_command, "exceptional condition occurred on socket or device");
        return Wait::Stop;
    }
    *hup = (pfd.revents & POLLHUP) != 0;
    // Linux reports a pipe whose writer has gone with POLLHUP alone where
    // BSD adds POLLIN; read once either way so that end of input is seen.
    if (pfd.revents & (POLLIN | POLLHUP))
        return Wait::Read;
    return Wait::Again;
}

// Grows the buffer by exactly what is missing for one read to take every
// waiting byte. *p follows the end of the data. False when growth fails.
bool fit_waiting(fbuf_t *fbp, char **p)
{
    int saved = errno;
    int waiting = 0;
    if (ioctl(fbp->fb_fd, FIONREAD, &waiting) < 0) {
        errno = saved;  // not every descriptor knows; read what fits
        return true;
    }
    ptrdiff_t room = buf_end(fbp) - *p;
    if (waiting <= room)
        return true;
    if (fbuf_grow(fbp, static_cast<unsigned>(waiting - room)) != 0)
        return false;
    *p = data_end(fbp);
    return true;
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
    auto *block = static_cast<char *>(malloc(size + 1));
    if (block == nullptr)
        return 1;
    if (fbp->fb_count > 0)
        memcpy(block, fbp->fb_pos, static_cast<size_t>(fbp->fb_count));
    free(fbp->fb_buf);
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
        bool hup = false;
        if (!make_room(fbp, &p)) {
            *posp = p;
            return 0;
        }
        Wait w = wait_input(fbp, &hup);
        if (w == Wait::Stop)
            return 0;
        if (w == Wait::Again)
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
        if (hup)
            return 0;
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

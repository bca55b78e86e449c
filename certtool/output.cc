// SPDX-License-Identifier: BSD-2-Clause
// Standard output as the tool's results reach it. At start-up descriptors
// 0 to 2 are made safe and standard output goes through a stream that
// keeps the errno of its first failed write; every run ends in cert_exit,
// which flushes and closes it and turns a result that could not be written
// into a failure.
//
// The parent may have left standard output or standard error non-blocking
// (an event loop's pipe): a write that would block waits in poll until the
// descriptor takes more, and the flag, which the parent shares, is left as
// it is. Standard error goes through a stream of the same kind, so that
// every message (warnx, getopt's, the -v lines) survives that too.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "certtool.h"
#include "platform/mgmtxml.h"

namespace {

int first_error = 0;  // errno of the first failed write or close, or 0

void note_error(int err) noexcept
{
    if (first_error == 0)
        first_error = err;
}

// Waits until fd takes more; false, with errno set, when poll fails.
bool wait_writable(int fd) noexcept
{
    struct pollfd p = {fd, POLLOUT, 0};
    while (poll(&p, 1, -1) < 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

// Writes all of buf to fd: size, or -1 with errno set. A write that would
// block waits (whatever poll reports, the next write tells the outcome);
// a signal's interruption is retried.
ssize_t write_all(int fd, const char *buf, size_t size) noexcept
{
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fd, buf + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_writable(fd))
                return -1;
            continue;
        }
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
}

// Called back by the C library, like close_stdout: nothing may throw.
ssize_t write_stdout(void *, const char *buf, size_t size) noexcept
{
    ssize_t n = write_all(STDOUT_FILENO, buf, size);
    if (n < 0)
        note_error(errno);
    return n;
}

ssize_t write_stderr(void *, const char *buf, size_t size) noexcept
{
    return write_all(STDERR_FILENO, buf, size);
}

int close_stdout(void *) noexcept
{
    if (close(STDOUT_FILENO) == 0)
        return 0;
    note_error(errno);
    return -1;
}

// A closed descriptor would be handed out by the next open, so that output
// or messages would land in a certificate file. It is opened on /dev/null
// instead: standard output read-only, so that writing it still fails and
// is reported. The descriptors are taken in order, so every one below fd
// is open and the open gets fd itself.
bool open_if_closed(int fd, int flags)
{
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
        return true;
    return open("/dev/null", flags | O_NOCTTY) == fd;
}

}  // namespace

extern "C" void cert_output_open(void)
{
    if (!open_if_closed(STDIN_FILENO, O_RDONLY) || !open_if_closed(STDOUT_FILENO, O_RDONLY) ||
        !open_if_closed(STDERR_FILENO, O_WRONLY)) {
        note_error(errno);
        cert_exit(1);
    }
    // Without the stream, the error state of stdio's own stream still
    // tells a failure, only not always its cause. Either way its buffer is
    // this one, so that an error report needs no memory when none is left.
    static char out_buffer[BUFSIZ];
    cookie_io_functions_t io = {nullptr, write_stdout, nullptr, close_stdout};
    if (FILE *out = fopencookie(nullptr, "w", io))
        stdout = out;
    setvbuf(stdout, out_buffer, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, sizeof out_buffer);
    // Unbuffered as stdio's own; without it, stdio's own stays.
    cookie_io_functions_t err_io = {nullptr, write_stderr, nullptr, nullptr};
    if (FILE *err = fopencookie(nullptr, "w", err_io)) {
        setvbuf(err, nullptr, _IONBF, 0);
        stderr = err;
    }
}

extern "C" void cert_exit(int status)
{
    // A document that lacks an element for want of memory is no result:
    // it ends with the report naming memory, which exits here again.
    if (status == 0 && xml_output_error() != 0)
        cert_fatal("%s", strerror(xml_output_error()));
    if (fflush(stdout) != 0)
        note_error(errno);
    bool failed = ferror(stdout) != 0;
    if (fclose(stdout) != 0) {
        note_error(errno);
        failed = true;
    }
    if (failed || first_error != 0) {
        warnx("Error writing output: %s", strerror(first_error != 0 ? first_error : EIO));
        status = xml_on_board ? -1 : 1;
    }
    exit(status);
}

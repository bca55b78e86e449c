/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * A filesystem without unnamed files, preloaded (LD_PRELOAD) into a
 * program under test: openat with O_TMPFILE fails with EOPNOTSUPP, as on a
 * filesystem that does not support it; every other openat is the
 * system's own.
 *
 *   NO_TMPFILE_COUNT=FILE  at exit, the number of unnamed files refused is
 *                          written to FILE (to show the refusal took effect)
 *
 * Nothing here allocates, so that it can run beside support/failing_alloc.c
 * without changing its count.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

static unsigned long refused;

static int is_unnamed(int flags)
{
    return (flags & O_TMPFILE) == O_TMPFILE;
}

static int open_at(int dirfd, const char *path, int flags, va_list ap)
{
    mode_t mode = (flags & O_CREAT) != 0 || is_unnamed(flags) ? va_arg(ap, mode_t) : 0;
    if (is_unnamed(flags)) {
        __atomic_add_fetch(&refused, 1, __ATOMIC_RELAXED);
        errno = EOPNOTSUPP;
        return -1;
    }
    return (int)syscall(SYS_openat, dirfd, path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = open_at(dirfd, path, flags, ap);
    va_end(ap);
    return fd;
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = open_at(dirfd, path, flags, ap);
    va_end(ap);
    return fd;
}

/* Written with plain system calls: stdio would allocate. */
__attribute__((destructor)) static void report_refused(void)
{
    const char *path = getenv("NO_TMPFILE_COUNT");
    if (path == NULL)
        return;
    char text[32];
    int len = snprintf(text, sizeof text, "%lu\n", refused);
    int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    if (len > 0 && write(fd, text, (size_t)len) < 0)
        (void)0;
    close(fd);
}

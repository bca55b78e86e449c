// SPDX-License-Identifier: BSD-2-Clause
// Regular files opened for reading, and nothing else: see regular_file.h.
//
// Opening a FIFO releases a writer blocked on it, opening a device can act
// on it (a tape rewinds, a pseudo-terminal is made), so the check that a
// name is a regular file and the opening must be of one file. An O_PATH
// descriptor opens nothing in that sense; its fstat is compared with the
// look by name, and the reopening through /proc/self/fd reaches the very
// file that descriptor holds, whatever the name has become since.
#include "regular_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "machine_failures.h"

namespace {

// How the file is opened for reading: never as a controlling terminal,
// never waiting for a writer.
constexpr int kReadFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

int nofollow(int flags)
{
    return (flags & REGULAR_NOFOLLOW) != 0 ? O_NOFOLLOW : 0;
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

regular_status fail(regular_file &file, regular_status status, int err)
{
    if (file.fd >= 0) {
        close(file.fd);
        file.fd = -1;
    }
    errno = err;
    return status;
}

// fd becomes file's descriptor when it is the regular file that named
// shows; it is closed otherwise.
regular_status keep_if_named_file(regular_file &file, int fd, const struct stat &named)
{
    file.fd = fd;
    if (fd < 0 || fstat(fd, &file.st) != 0)
        return fail(file, REGULAR_FAILED, errno);
    if (!same_file(named, file.st))
        return fail(file, REGULAR_CHANGED, ESTALE);
    if (!S_ISREG(file.st.st_mode))
        return fail(file, REGULAR_SPECIAL, EINVAL);
    return REGULAR_OPENED;
}

// The regular file that the O_PATH descriptor holds, opened for reading
// through /proc; -1 with errno ENOENT when /proc is missing.
int reopen(int path_fd)
{
    char self[REGULAR_PROC_PATH_MAX];
    return open(regular_proc_path(path_fd, self), kReadFlags);
}

// After a reopening was refused: 0 when /proc/self/fd reopens a directory
// that the process can read (the working directory, else "/"), so that
// the refusal was the file's own; else the errno of that reopening too.
// With no such directory to try, the refusal stays the file's, unless
// memory or descriptors ran out for the try.
int reopening_refused()
{
    constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    int dir = open(".", kDirFlags);
    if (dir < 0)
        dir = open("/", kDirFlags);
    if (dir < 0)
        return cert_resource_errno(errno) ? errno : 0;
    char self[REGULAR_PROC_PATH_MAX];
    int fd = open(regular_proc_path(dir, self), kDirFlags);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0)
        close(fd);
    close(dir);
    return err;
}

}  // namespace

extern "C" const char *regular_proc_path(int fd, char buf[REGULAR_PROC_PATH_MAX])
{
    snprintf(buf, REGULAR_PROC_PATH_MAX, REGULAR_PROC_FD_DIR "/%d", fd);
    return buf;
}

extern "C" int regular_stat(int dirfd, const char *name, int flags, struct stat *st)
{
    int at = (flags & REGULAR_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0;
    return fstatat(dirfd, name, st, at);
}

extern "C" regular_status regular_open(int dirfd, const char *name, int flags,
                                       const struct stat *named, struct regular_file *file)
{
    file->fd = -1;
    file->st = *named;
    if (!S_ISREG(named->st_mode))
        return fail(*file, REGULAR_SPECIAL, EINVAL);
    int path_fd = openat(dirfd, name, O_PATH | O_CLOEXEC | nofollow(flags));
    regular_status status = keep_if_named_file(*file, path_fd, *named);
    if (status != REGULAR_OPENED)
        return status;
    int fd = reopen(path_fd);
    int err = errno;
    close(path_fd);
    file->fd = -1;
    if (fd < 0 && err == ENOENT) {
        // No /proc: opened by name, which is as safe as the flags make it.
        fd = openat(dirfd, name, kReadFlags | nofollow(flags));
    } else if (fd < 0 && (err == EACCES || err == EPERM)) {
        int setting = reopening_refused();
        if (setting != 0)
            return fail(*file, REGULAR_NO_REOPEN, setting);
        errno = err;
    } else if (fd < 0) {
        errno = err;
    }
    return keep_if_named_file(*file, fd, *named);
}

// SPDX-License-Identifier: BSD-2-Clause
/*
 * Opening a file for reading only when it is a regular file, in
 * directories that other users can write: the file is looked at by name,
 * opened without being acted on (O_PATH), compared with what the name
 * showed, and only then, being a regular file, opened for reading through
 * that descriptor. A FIFO or device swapped in at any moment, directly or
 * behind a symbolic link, is never opened for reading.
 */
#ifndef CERTTOOL_REGULAR_FILE_H
#define CERTTOOL_REGULAR_FILE_H

#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Flag of regular_stat and regular_open: a symbolic link in the last
 * component is not followed but found as what it is, a special file. */
#define REGULAR_NOFOLLOW 1

enum regular_status {
    REGULAR_OPENED,   /* open for reading: fd and its fstat in st */
    REGULAR_FAILED,   /* a call failed: errno says why */
    REGULAR_SPECIAL,  /* not a regular file (a FIFO, device, directory,
                         socket or, with REGULAR_NOFOLLOW, a symbolic link):
                         never opened for reading; st says what it is */
    REGULAR_CHANGED,  /* the name led to another file than the one looked at */
    REGULAR_NO_REOPEN, /* /proc/self/fd refuses every reopening, also of a
                          descriptor the process can read: the setting's
                          failure, not the file's; errno says why */
};

struct regular_file {
    int fd;          /* read-only, close-on-exec, non-blocking; -1 unless opened */
    struct stat st;  /* see regular_status */
};

/* Room for the path through /proc of a descriptor. */
#define REGULAR_PROC_PATH_MAX 32

/* The directory through which descriptors are reopened. */
#define REGULAR_PROC_FD_DIR "/proc/self/fd"

/* "/proc/self/fd/N" for descriptor fd, in buf: the path that leads to the
 * very file the descriptor holds, whatever its name has become. */
const char *regular_proc_path(int fd, char buf[REGULAR_PROC_PATH_MAX]);

/*
 * Looks at name by itself, without opening anything: stat, or lstat with
 * REGULAR_NOFOLLOW, of name relative to dirfd (AT_FDCWD: a path as
 * given). 0, or -1 with errno set.
 */
int regular_stat(int dirfd, const char *name, int flags, struct stat *st);

/*
 * Opens name (relative to dirfd, with the same flags) for reading if it
 * is the regular file that *named, from regular_stat, describes: same
 * device and inode. Where /proc is missing, the file is opened by its
 * name with O_NONBLOCK and O_NOCTTY and then compared, so a special file
 * swapped in at that moment may be opened, though never read. A reopening
 * refused with EACCES or EPERM is the file's own refusal (REGULAR_FAILED)
 * unless a reopening of the working directory (else of "/") is refused
 * too (REGULAR_NO_REOPEN). The caller owns file->fd when REGULAR_OPENED is
 * returned; errno is set for every other result (EINVAL for a special
 * file, ESTALE for a changed one).
 */
enum regular_status regular_open(int dirfd, const char *name, int flags,
                                 const struct stat *named, struct regular_file *file);

#ifdef __cplusplus
}
#endif

#endif /* CERTTOOL_REGULAR_FILE_H */

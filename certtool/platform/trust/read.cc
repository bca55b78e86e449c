// SPDX-License-Identifier: BSD-2-Clause
// Files read whole into memory: see read.h. A file is judged by what its
// name shows before it is opened (opening a FIFO or a device can act on
// it: release a writer, rewind a tape), and again by what the descriptor
// holds.
#include "platform/trust/read.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "machine_failures.h"
#include "platform/trust/verdict.h"
#include "regular_file.h"

namespace trust {

namespace {

class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { close(fd_); }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// No file can be reopened through /proc/self/fd: the setting's failure,
// or the machine's when memory or descriptors ran out on the way.
bool refuse_reopening(verify_result &why, int err)
{
    if (cert_resource_errno(err))
        return refuse(why, VERIFY_RESOURCE, err);
    why.source = REGULAR_PROC_FD_DIR;
    why.detail = strerror(err);
    return refuse(why, VERIFY_BAD_REOPEN, err);
}

// A regular file of at most limit bytes.
bool acceptable(const struct stat &st, off_t limit, verify_result &why)
{
    if (!S_ISREG(st.st_mode))
        return refuse(why, VERIFY_NOT_REGULAR);
    if (limit != kNoSizeLimit && st.st_size > limit)
        return refuse(why, VERIFY_TOO_LARGE);
    return true;
}

// Reads fd to its end, or until data holds max bytes. Room for the size
// that fstat showed and one byte more is made at once, so that a file read
// in one call is read in one call, and the extra byte shows growth.
bool read_up_to(int fd, size_t expected, size_t max, std::string &data, verify_result &why)
{
    constexpr size_t kStep = 64 * 1024;
    data.resize(expected < max ? expected + 1 : max);
    size_t got = 0;
    for (;;) {
        if (got == data.size()) {
            if (got == max)
                break;
            data.resize(max - got > kStep ? got + kStep : max);
        }
        ssize_t n = read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return refuse(why, VERIFY_SYSTEM, errno);
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    data.resize(got);
    return true;
}

// The content of the regular file open on fd, whose fstat is st.
bool read_opened(int fd, const struct stat &st, off_t limit, std::string &data, verify_result &why)
{
    if (!acceptable(st, limit, why))
        return false;
    size_t size = static_cast<size_t>(st.st_size);
    if (limit == kNoSizeLimit)
        return read_up_to(fd, size, SIZE_MAX, data, why);
    // One byte past the size seen: a file that grows is not judged by a part.
    if (!read_up_to(fd, size, size + 1, data, why))
        return false;
    if (data.size() > size)
        return refuse(why, VERIFY_CHANGED);
    return true;
}

}  // namespace

bool open_path(const char *path, off_t limit, regular_file &file, verify_result &why)
{
    struct stat named;
    if (regular_stat(AT_FDCWD, path, 0, &named) != 0)
        return refuse(why, VERIFY_SYSTEM, errno);
    if (!acceptable(named, limit, why))
        return false;
    // The descriptor is of the file that was judged, not one swapped in since.
    switch (regular_open(AT_FDCWD, path, 0, &named, &file)) {
    case REGULAR_OPENED:
        return true;
    case REGULAR_CHANGED:
        return refuse(why, VERIFY_CHANGED);
    case REGULAR_SPECIAL:
        return refuse(why, VERIFY_NOT_REGULAR);
    case REGULAR_FAILED:
        break;
    case REGULAR_NO_REOPEN:
        return refuse_reopening(why, errno);
    }
    return refuse(why, VERIFY_SYSTEM, errno);
}

bool read_path(const char *path, off_t limit, std::string &data, verify_result &why)
{
    regular_file file;
    if (!open_path(path, limit, file, why))
        return false;
    UniqueFd fd(file.fd);
    return read_opened(fd.get(), file.st, limit, data, why);
}

bool read_fd(int fd, off_t limit, std::string &data, verify_result &why)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return refuse(why, VERIFY_SYSTEM, errno);
    return read_opened(fd, st, limit, data, why);
}

}  // namespace trust

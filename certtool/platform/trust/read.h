// SPDX-License-Identifier: BSD-2-Clause
// Reading a certificate file or the trust bundle into memory, through the
// tool's safe open: only a regular file is ever opened for reading.
#ifndef CERTTOOL_PLATFORM_TRUST_READ_H
#define CERTTOOL_PLATFORM_TRUST_READ_H

#include <string>
#include <sys/types.h>

#include "platform/sigtrust.h"
#include "regular_file.h"

namespace trust {

// The limit of read_path and read_fd for a file of any size.
constexpr off_t kNoSizeLimit = -1;

// The whole regular file at path, of at most limit bytes, into data. False
// with why set otherwise: VERIFY_SYSTEM with the errno of the call that
// failed, VERIFY_NOT_REGULAR (never opened for reading), VERIFY_TOO_LARGE,
// or VERIFY_CHANGED when the name led to another file than the one looked
// at, or the file grew while it was read.
bool read_path(const char *path, off_t limit, std::string &data, verify_result &why);

// The first half of read_path: the file at path opened for reading, not
// read; file.fd is then the caller's. False with why set as read_path sets
// it.
bool open_path(const char *path, off_t limit, regular_file &file, verify_result &why);

// The same for a descriptor open for reading, from its current offset.
bool read_fd(int fd, off_t limit, std::string &data, verify_result &why);

}  // namespace trust

#endif  // CERTTOOL_PLATFORM_TRUST_READ_H

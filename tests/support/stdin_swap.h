// SPDX-License-Identifier: BSD-2-Clause
// Descriptor 0 borrowed for a test: code under test that must treat it as
// an ordinary descriptor gets its own pipe or socket there, and the test
// process gets its standard input back afterwards.
#ifndef TESTS_SUPPORT_STDIN_SWAP_H
#define TESTS_SUPPORT_STDIN_SWAP_H

#include <fcntl.h>
#include <unistd.h>

// Puts a copy of fd on descriptor 0 for the scope; descriptor 0 may be
// closed by the code under test meanwhile.
class StdinSwap {
public:
    explicit StdinSwap(int fd) : saved_(fcntl(0, F_DUPFD_CLOEXEC, 3)), ok_(dup2(fd, 0) == 0) {}
    ~StdinSwap()
    {
        if (saved_ < 0) {
            close(0);
            return;
        }
        dup2(saved_, 0);
        close(saved_);
    }
    StdinSwap(const StdinSwap &) = delete;
    StdinSwap &operator=(const StdinSwap &) = delete;

    // Whether descriptor 0 became the copy.
    bool ok() const { return ok_; }

private:
    int saved_;
    bool ok_;
};

#endif

// SPDX-License-Identifier: BSD-2-Clause
// Running something as another user: whether this system lets a child
// become the ordinary user 65534, tried once. The superuser cannot always:
// a user namespace that maps only uid 0 refuses every other id.
#ifndef TESTS_SUPPORT_IDENTITY_H
#define TESTS_SUPPORT_IDENTITY_H

#include <gtest/gtest.h>

#include <string>

namespace identity {

// The ordinary user (and group) that the suites run things as.
constexpr unsigned kNobody = 65534;

// Drops this process's groups and becomes user and group kNobody; false
// (errno set, *failed naming the call when failed is given) when the
// system refuses.
bool become_nobody(const char **failed = nullptr);

// "" when a child of this process can become kNobody; otherwise why not,
// such as "setgid(65534): Invalid argument". Tried in a child on the first
// call; later calls give the same answer.
const std::string &why_no_other_user();

}  // namespace identity

// Skips the test, with the reason, when a child cannot run as kNobody.
#define REQUIRE_OTHER_USER()                                                         \
    do {                                                                             \
        if (const std::string &why_ = identity::why_no_other_user(); !why_.empty()) \
            GTEST_SKIP() << "cannot run anything as another user here: " << why_;   \
    } while (0)

#endif

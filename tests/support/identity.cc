// SPDX-License-Identifier: BSD-2-Clause
// The one attempt to become another user, in a child whose standard
// output carries the reason it failed.
#include "support/identity.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <unistd.h>

#include "support/process.h"

namespace identity {

// Gives up supplementary groups, group and user in that order, because after setuid succeeds the
// process lacks the privilege to change the other two. A forked child makes the one trial, so the
// test process keeps its own ids, and the answer is cached.
bool become_nobody(const char **failed)
{
    const char *step = "setgroups(0)";
    bool ok = setgroups(0, nullptr) == 0;
    if (ok) {
        step = "setgid(65534)";
        ok = setgid(kNobody) == 0;
    }
    if (ok) {
        step = "setuid(65534)";
        ok = setuid(kNobody) == 0;
    }
    // Reads the ids back instead of relying on the return codes; no call has failed here, so errno
    // needs a value of its own.
    if (ok && (getuid() != kNobody || geteuid() != kNobody || getgid() != kNobody)) {
        step = "the ids after setuid(65534)";
        errno = EINVAL;
        ok = false;
    }
    if (!ok && failed)
        *failed = step;
    return ok;
}

const std::string &why_no_other_user()
{
    static const std::string why = [] {
        testproc::Outcome o = testproc::run_child([] {
            const char *step = "";
            if (become_nobody(&step))
                return 0;
            printf("%s: %s", step, strerror(errno));
            return 1;
        });
        if (o.status == 0)
            return std::string();
        // A child killed by a signal may print nothing; an empty reason would read as success, so
        // the status (-1 then) is reported.
        return o.out.empty() ? "the trial child ended with status " + std::to_string(o.status)
                             : o.out;
    }();
    return why;
}

}  // namespace identity

// SPDX-License-Identifier: BSD-2-Clause
// Privilege switching, each case in a child with its own user ids.
#include <gtest/gtest.h>
#include <mlk/priv.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <unistd.h>

#if defined(__linux__) && defined(__x86_64__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#define HAVE_SETUID_FILTER 1
#endif

#include "support/identity.h"
#include "support/process.h"

namespace {

constexpr uid_t nobody = identity::kNobody;
constexpr int child_skip = 77;  // the child could not set up its ids

#define REQUIRE_ROOT()                                                        \
    do {                                                                      \
        if (geteuid() != 0)                                                   \
            GTEST_SKIP() << "setting the three user ids needs the superuser"; \
    } while (0)

// The superuser that may also take the ordinary user's id.
#define REQUIRE_ROOT_AND_NOBODY() \
    do {                          \
        REQUIRE_ROOT();           \
        REQUIRE_OTHER_USER();     \
    } while (0)

// The child's ids as "ruid/euid/suid".
std::string ids()
{
    uid_t r, e, s;
    getresuid(&r, &e, &s);
    return std::to_string(r) + "/" + std::to_string(e) + "/" + std::to_string(s);
}

// Runs body in a child whose real, effective and saved users are set first.
// body returns what it reports; that report becomes the child's standard
// output.
testproc::Outcome as_user(uid_t r, uid_t e, uid_t s, const std::function<std::string()> &body)
{
    return testproc::run_child([&] {
        if (setresuid(r, e, s) != 0)
            return child_skip;
        std::string report = body();
        fputs(report.c_str(), stdout);
        return 0;
    });
}

// "name=result errno=E ids=r/e/s" after one switch.
std::string step(const char *name, int (*fn)())
{
    errno = 0;
    int rc = fn();
    int err = errno;
    return std::string(name) + "=" + std::to_string(rc) + " errno=" + std::to_string(err) +
           " ids=" + ids() + "\n";
}

TEST(Priv, OrdinaryUserCannotRaise)
{
    REQUIRE_ROOT_AND_NOBODY();
    testproc::Outcome o = as_user(nobody, nobody, nobody, [] {
        return step("raise", priv_raise) + step("lower", priv_lower);
    });
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "raise=0 errno=" + std::to_string(EPERM) +
                         " ids=65534/65534/65534\n"
                         "lower=1 errno=0 ids=65534/65534/65534\n");
    EXPECT_EQ(o.err,
              "RUROZA_PRIV_RAISE_FAILED: Unable to raise privilege level: "
              "Operation not permitted\n");
}

// A set-user-ID-superuser program started by an ordinary user.
TEST(Priv, SetuidProgramLowersAndRaisesAgain)
{
    REQUIRE_ROOT_AND_NOBODY();
    testproc::Outcome o = as_user(nobody, 0, 0, [] {
        return step("lower", priv_lower) + step("raise", priv_raise) +
               step("raise", priv_raise);
    });
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.out,
              "lower=1 errno=0 ids=65534/65534/0\n"
              "raise=1 errno=0 ids=65534/0/0\n"
              "raise=1 errno=0 ids=65534/0/0\n");
    EXPECT_EQ(o.err, "");
}

TEST(Priv, SuperuserStaysSuperuser)
{
    REQUIRE_ROOT();
    testproc::Outcome o = as_user(0, 0, 0, [] {
        return step("lower", priv_lower) + step("raise", priv_raise);
    });
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.out,
              "lower=1 errno=0 ids=0/0/0\n"
              "raise=1 errno=0 ids=0/0/0\n");
    EXPECT_EQ(o.err, "");
}

#ifdef HAVE_SETUID_FILTER
// Makes the calls behind seteuid fail with err in this process, so that a
// failure with an error other than EPERM can be seen (and priv_lower, which
// the kernel always lets through, can fail at all).
bool fail_uid_calls(int err)
{
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setresuid, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setreuid, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K,
                 SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST(Priv, FailedSwitchLogsAndKeepsErrno)
{
    static const struct {
        const char *name;
        int (*fn)();
        const char *line;
    } cases[] = {
        {"raise", priv_raise,
         "RUROZA_PRIV_RAISE_FAILED: Unable to raise privilege level: "
         "Resource temporarily unavailable\n"},
        {"lower", priv_lower,
         "RUROZA_PRIV_LOWER_FAILED: Unable to lower privilege level: "
         "Resource temporarily unavailable\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testproc::Outcome o = testproc::run_child([&] {
            std::string before = ids();
            if (!fail_uid_calls(EAGAIN))
                return child_skip;
            std::string report = step(c.name, c.fn);
            fputs((before + " " + report).c_str(), stdout);
            return 0;
        });
        if (o.status == child_skip)
            GTEST_SKIP() << "seccomp filters are not available here";
        ASSERT_EQ(o.status, 0);
        const std::string id = ids();
        EXPECT_EQ(o.out, id + " " + c.name + "=0 errno=" + std::to_string(EAGAIN) +
                             " ids=" + id + "\n");
        EXPECT_EQ(o.err, c.line);
    }
}
#endif

}  // namespace

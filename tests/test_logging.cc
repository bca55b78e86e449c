// SPDX-License-Identifier: BSD-2-Clause
// Logging: the priority filter, "%m" expansion, the bounds of the expanded
// format, errno, the catalogued messages and the ending at priority 0.
#include <gtest/gtest.h>
#include <mlk/logging.h>
#include <mlk/msgcat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <unistd.h>

#include "support/faults.h"
#include "support/process.h"

namespace {

// Runs call in a child with errno set to err first; the child reports on
// standard output what errno the call left.
testproc::Outcome log_in_child(int err, const std::function<void()> &call)
{
    return testproc::run_child([&] {
        errno = err;
        call();
        int left = errno;
        printf("errno=%d", left);
        return 0;
    });
}

struct LineCase {
    const char *name;
    int err;                     // errno before the call
    std::function<void()> call;
    std::string want;            // everything written to standard error
};

void check_lines(const std::vector<LineCase> &cases)
{
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.name);
        testproc::Outcome o = log_in_child(c.err, c.call);
        EXPECT_EQ(o.signal, 0);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, c.want);
        EXPECT_EQ(o.out, "errno=" + std::to_string(c.err));
    }
}

TEST(Logging, PriorityFilter)
{
    check_lines({
        {"debug is dropped", EIO, [] { logging(LOG_DEBUG, "debug %d", 1); }, ""},
        {"info is written", EIO, [] { logging(LOG_INFO, "info %d", 2); }, "info 2\n"},
        {"error is written", EIO, [] { logging(LOG_ERR, "error"); }, "error\n"},
        {"facility bits ignored: debug", EIO,
         [] { logging(LOG_LOCAL3 | LOG_DEBUG, "debug"); }, ""},
        {"facility bits ignored: warning", EIO,
         [] { logging(LOG_DAEMON | LOG_WARNING, "warn %s", "x"); }, "warn x\n"},
        {"dropped message keeps errno", ENOENT, [] { logging(LOG_DEBUG, "%m"); }, ""},
        // Writing fails (EBADF): ignored, and errno is still the caller's.
        {"write error ignored", ENOENT,
         [] {
             close(STDERR_FILENO);
             logging(LOG_ERR, "lost: %m");
         },
         ""},
    });
}

TEST(Logging, ErrorTextExpansion)
{
    check_lines({
        {"ENOENT", ENOENT, [] { logging(LOG_ERR, "open %s: %m", "f"); },
         "open f: No such file or directory\n"},
        {"two occurrences", EACCES, [] { logging(LOG_ERR, "%m / %m"); },
         "Permission denied / Permission denied\n"},
        {"unknown error number", 12345, [] { logging(LOG_ERR, "e: %m"); },
         "e: Invalid argument\n"},
        {"negative error number", -3, [] { logging(LOG_ERR, "e: %m"); },
         "e: Invalid argument\n"},
        // An argument is not a format: its "%m" stays as it is.
        {"argument left alone", ENOENT, [] { logging(LOG_ERR, "%s", "100%m"); },
         "100%m\n"},
        // "%%m": the first '%' would join the inserted text into a
        // conversion ("%F" of "File exists"); it prints as a plain '%'.
        {"percent before %m", EEXIST, [] { logging(LOG_ERR, "%%m|%%%m|%%"); },
         "%File exists|%File exists|%\n"},
    });
}

TEST(Logging, ExpandedFormatIsBounded)
{
    static const std::string text = "No such file or directory";
    static const std::string head(1000, 'a');
    static const std::string tail(100, 'b');
    static const std::string long_fmt = head + "%m" + tail;
    // Cut so that the last byte kept is the '%' of "%d": the line ends with
    // the bytes before it (the unfinished conversion is not handed on).
    static const std::string pad(1023 - text.size() - 1, 'c');
    static const std::string dangling_fmt = "%m" + pad + "%d";
    // Without "%m" the format is used as given, however long.
    static const std::string plain(3000, 'p');
    // The formats are built at run time on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
    check_lines({
        {"cut at 1023", ENOENT, [] { logging(LOG_ERR, long_fmt.c_str()); },
         (head + text + tail).substr(0, 1023) + "\n"},
        {"cut inside a conversion", ENOENT,
         [] { logging(LOG_ERR, dangling_fmt.c_str(), 7); }, text + pad + "\n"},
        {"no %m, no limit", ENOENT, [] { logging(LOG_ERR, plain.c_str()); }, plain + "\n"},
    });
#pragma GCC diagnostic pop
}

TEST(Logging, VloggingAndTaggedWriteWhatLoggingWrites)
{
    static const char *const params[] = {"name", "error-message", nullptr};
    auto via_vlogging = [](int priority, const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        vlogging(priority, format, ap);
        va_end(ap);
    };
    const std::string want = "T: x No such file or directory\n";
    check_lines({
        {"logging", ENOENT, [] { logging(LOG_ERR, "T: %s %m", "x"); }, want},
        {"vlogging", ENOENT, [&] { via_vlogging(LOG_ERR, "T: %s %m", "x"); }, want},
        {"logging_tagged", ENOENT,
         [] { logging_tagged(LOG_ERR, "T", params, "T: %s %m", "x"); }, want},
        {"logging_tagged dropped", ENOENT,
         [] { logging_tagged(LOG_DEBUG, "T", params, "T: %s %m", "x"); }, ""},
    });
}

// The catalogue's exact lines, as other modules rely on them.
TEST(Logging, CataloguedMessages)
{
    check_lines({
        {"priv lower", EPERM, [] { MLK_LOG_PRIV_LOWER_FAILED("Operation not permitted"); },
         "RUROZA_PRIV_LOWER_FAILED: Unable to lower privilege level: "
         "Operation not permitted\n"},
        {"priv raise", EPERM, [] { MLK_LOG_PRIV_RAISE_FAILED("Operation not permitted"); },
         "RUROZA_PRIV_RAISE_FAILED: Unable to raise privilege level: "
         "Operation not permitted\n"},
        {"xml decode", 0, [] { MLK_LOG_XML_DECODE_FAILED("&#12ab;y"); },
         "RUROZA_XML_DECODE_FAILED: Invalid XML encoding '&#12ab', skipping to ';'\n"},
        {"exec select", EBADF,
         [] { MLK_LOG_EXEC_SELECT("fbuf pipe", "Bad file descriptor"); },
         "RUROZA_EXEC_SELECT: Unable to select input stream for command "
         "'fbuf pipe': Bad file descriptor\n"},
        {"exec poll", 0, [] { MLK_LOG_EXEC_POLL("fbuf pipe", "file descriptor not open"); },
         "RUROZA_EXEC_POLL: Unable to poll input stream for command "
         "'fbuf pipe' : file descriptor not open\n"},
    });
}

TEST(Logging, PriorityZeroAbortsAfterWriting)
{
    for (int priority : {LOG_EMERG, LOG_USER | LOG_EMERG}) {
        SCOPED_TRACE(priority);
        testproc::Outcome o = log_in_child(ENOENT, [priority] {
            logging(priority, "fatal %d: %m", 1);
        });
        EXPECT_EQ(o.signal, SIGABRT);
        EXPECT_EQ(o.err, "fatal 1: No such file or directory\n");
    }
}

TEST(Logging, Insist)
{
    testproc::Outcome held = testproc::run_child([] {
        const char *x = "set";
        INSIST(x != NULL);
        return 7;
    });
    EXPECT_EQ(held.signal, 0);
    EXPECT_EQ(held.status, 7);
    EXPECT_EQ(held.err, "");

    // The lambda stays on one line so that __LINE__ below is INSIST's line.
    testproc::Outcome failed = testproc::run_child([] { const char *x = nullptr; INSIST(x != NULL); return 0; }); const int line = __LINE__;  // NOLINT
    EXPECT_EQ(failed.signal, SIGABRT);
    EXPECT_EQ(failed.err,
              "tests/test_logging.cc:" + std::to_string(line) + ": insist 'x != NULL' failed\n");
}

}  // namespace

// Without the expansion stream the caller's format goes out unexpanded; the
// line must still name the caller's error, not the failed allocation.
TEST(Logging, StreamThatCannotBeMadeKeepsTheError)
{
    check_lines({
        {"unexpanded format", ENOENT,
         [] {
             faults::fail_streams(1);
             logging(LOG_ERR, "open %s: %m", "f");
         },
         "open f: No such file or directory\n"},
    });
}

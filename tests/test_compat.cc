// SPDX-License-Identifier: BSD-2-Clause
// The compat layer: the bounded stream that logging expands "%m" through,
// the XSI strerror_r, and strlcpy.
#include <gtest/gtest.h>
#include <mlk/compat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(BoundedStream, KeepsWhatFitsAndTerminates)
{
    static const struct {
        const char *name;
        size_t size;
        std::vector<std::string> writes;
        std::string want;
    } cases[] = {
        {"nothing written", 8, {}, ""},
        {"room for the NUL only", 1, {"abc"}, ""},
        {"exact fit", 4, {"abc"}, "abc"},
        {"one byte over", 4, {"abcd"}, "abc"},
        {"cut across writes", 8, {"abc", "defgh", "ij"}, "abcdefg"},
        {"writes after full", 4, {"abc", "d", "e"}, "abc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char buf[32];
        memset(buf, 'Z', sizeof buf);
        FILE *f = mlk_bounded_stream(buf, c.size);
        ASSERT_NE(f, nullptr);
        for (const std::string &w : c.writes)
            EXPECT_NE(fputs(w.c_str(), f), EOF) << "dropping must not fail the write";
        EXPECT_EQ(ferror(f), 0);
        EXPECT_EQ(fclose(f), 0);
        EXPECT_EQ(std::string(buf), c.want);
        // Nothing past the given size is touched.
        EXPECT_EQ(std::string(buf + c.size, sizeof buf - c.size),
                  std::string(sizeof buf - c.size, 'Z'));
    }
}

// Unbuffered: every write is in buf at once, before any flush; only the
// terminator waits for fclose.
TEST(BoundedStream, WritesLandAtOnce)
{
    char buf[8];
    memset(buf, 'Z', sizeof buf);
    FILE *f = mlk_bounded_stream(buf, sizeof buf);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::string(buf, 2), std::string("\0Z", 2));
    EXPECT_NE(fputs("ab", f), EOF);
    EXPECT_EQ(std::string(buf, 3), "abZ");
    EXPECT_NE(fputc('c', f), EOF);
    EXPECT_EQ(std::string(buf, 4), "abcZ");
    EXPECT_EQ(fclose(f), 0);
    EXPECT_STREQ(buf, "abc");
}

TEST(BoundedStream, RefusesNoRoom)
{
    char buf[1];
    errno = 0;
    EXPECT_EQ(mlk_bounded_stream(buf, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(mlk_bounded_stream(nullptr, 8), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// glibc's strerror_r under _GNU_SOURCE never fails; this one reports an
// unknown number and a short buffer as XSI says.
TEST(StrerrorR, XsiResults)
{
    static const struct {
        const char *name;
        int err;
        size_t size;
        int want_rc;
        const char *want_text;  // null: only the result matters
    } cases[] = {
        {"known", ENOENT, 64, 0, "No such file or directory"},
        {"cut to fit", ENOENT, 5, ERANGE, "No s"},
        {"unknown", 12345, 64, EINVAL, nullptr},
        {"negative", -1, 64, EINVAL, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char buf[64];
        memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(mlk_strerror_r(c.err, buf, c.size), c.want_rc);
        EXPECT_NE(memchr(buf, '\0', c.size), nullptr) << "not terminated";
        if (c.want_text != nullptr) {
            EXPECT_STREQ(buf, c.want_text);
        }
    }
}

TEST(Strlcpy, TruncatesAndReportsSourceLength)
{
    static const struct {
        size_t size;
        const char *want;
    } cases[] = {{10, "hello"}, {6, "hello"}, {5, "hell"}, {1, ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        char buf[16];
        memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(mlk_strlcpy(buf, "hello", c.size), 5u);
        EXPECT_STREQ(buf, c.want);
        EXPECT_EQ(buf[c.size], 'Z') << "wrote past size";
    }
    char untouched[2] = {'Z', 'Z'};
    EXPECT_EQ(mlk_strlcpy(untouched, "hello", 0), 5u);
    EXPECT_EQ(untouched[0], 'Z');
}

}  // namespace

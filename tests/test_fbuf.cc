// SPDX-License-Identifier: BSD-2-Clause
// The input reader on real pipes: line splitting, growth, the wait and
// read rules under injected poll and read results, blocking reads.
#include <gtest/gtest.h>
#include <mlk/fbuf.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/faults.h"
#include "support/stdin_swap.h"

namespace {

// The record's invariants; checked after every operation.
void expect_sound(const fbuf_t *fbp)
{
    ASSERT_NE(fbp->fb_buf, nullptr);
    EXPECT_LE(fbp->fb_buf, fbp->fb_pos);
    EXPECT_GE(fbp->fb_count, 0);
    EXPECT_LE(fbp->fb_pos + fbp->fb_count, fbp->fb_buf + fbp->fb_size);
    EXPECT_EQ(fbp->fb_buf[fbp->fb_size], '\0');
}

struct Pipe {
    int rd = -1;
    int wr = -1;

    Pipe()
    {
        int fds[2];
        if (pipe(fds) == 0) {
            rd = fds[0];
            wr = fds[1];
        }
    }
    ~Pipe()
    {
        if (rd >= 0)
            close(rd);
        if (wr >= 0)
            close(wr);
    }
    void put(std::string_view s) const
    {
        while (!s.empty()) {
            ssize_t n = write(wr, s.data(), s.size());
            if (n <= 0)
                break;
            s.remove_prefix(static_cast<size_t>(n));
        }
    }
    void end()
    {
        close(wr);
        wr = -1;
    }
};

// The next line (checking the record afterwards), or nothing.
std::optional<std::string> next_line(fbuf_t *fbp)
{
    char *line = fbuf_gets(fbp);
    expect_sound(fbp);
    if (line == nullptr)
        return std::nullopt;
    return std::string(line);
}

class Fbuf : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GE(p.rd, 0);
        fbp = fbuf_create(p.rd);
        ASSERT_NE(fbp, nullptr);
        expect_sound(fbp);
    }
    void TearDown() override
    {
        fbuf_close(fbp);
        faults::reset();
    }
    std::optional<std::string> next() { return next_line(fbp); }

    Pipe p;
    fbuf_t *fbp = nullptr;
};

// Line splitting.

struct LineCase {
    const char *name;
    std::string input;
    std::vector<std::string> lines;
};

const LineCase kLineCases[] = {
    // Line ends.
    {"lf", "a\nb\n", {"a", "b"}},
    {"crlf", "a\r\nb\r\n", {"a", "b"}},
    {"lone cr stays in the line", "a\rb\n", {"a\rb"}},
    {"only the cr before lf goes", "a\r\r\n", {"a\r"}},
    {"empty lines", "\n\r\n\n", {"", "", ""}},
    // End of input.
    {"unterminated last line", "a\nbc", {"a", "bc"}},
    {"cr at end of input stays", "x\r", {"x\r"}},
    {"no input", "", {}},
    // NUL bytes.
    {"nul cuts the line, the rest is consumed", std::string("x\0y\nz\n", 6), {"x", "z"}},
};

// Every line of input, read from a pipe whose writer has gone, with reads
// of at most limit bytes (0: no limit).
std::vector<std::string> all_lines(const std::string &input, int limit)
{
    Pipe p;
    p.put(input);
    p.end();
    fbuf_t *fbp = fbuf_create(p.rd);
    if (limit > 0)
        faults::script(faults::Call::Read, p.rd,
                       std::vector<faults::Action>(input.size() + 1, faults::limit(limit)));
    std::vector<std::string> lines;
    while (auto line = next_line(fbp))
        lines.push_back(*line);
    EXPECT_EQ(errno, 0) << "end of input comes with errno 0";
    EXPECT_TRUE(fbp->fb_flags & FBF_EOF);
    EXPECT_EQ(fbuf_gets(fbp), nullptr);
    fbuf_close(fbp);
    faults::reset();
    return lines;
}

TEST(FbufLines, SplitsLinesWhateverTheReads)
{
    for (const LineCase &c : kLineCases) {
        for (int limit : {0, 1, 2}) {
            SCOPED_TRACE(std::string(c.name) + ", read limit " + std::to_string(limit));
            EXPECT_EQ(all_lines(c.input, limit), c.lines);
        }
    }
}

TEST_F(Fbuf, SecondLineOfOneReadNeedsNoSystemCall)
{
    p.put("a\nb\n");
    EXPECT_EQ(next(), "a");
    EXPECT_GT(fbp->fb_count, 0);
    faults::script(faults::Call::Read, p.rd);
    faults::script(faults::Call::Poll, p.rd);
    EXPECT_EQ(next(), "b");
    EXPECT_EQ(faults::calls(faults::Call::Read), 0);
    EXPECT_EQ(faults::calls(faults::Call::Poll), 0);

    // All consumed: the next line is read to the start of the buffer.
    p.put("c\n");
    char *line = fbuf_gets(fbp);
    expect_sound(fbp);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "c");
    EXPECT_EQ(line, fbp->fb_buf);
}

TEST_F(Fbuf, EndOfInputIsFinal)
{
    p.put("last");
    p.end();
    EXPECT_EQ(next(), "last");
    faults::script(faults::Call::Read, p.rd);
    faults::script(faults::Call::Poll, p.rd);
    for (int i = 0; i < 3; i++) {
        errno = EIO;
        EXPECT_EQ(next(), std::nullopt);
        EXPECT_EQ(errno, 0);
    }
    EXPECT_EQ(faults::calls(faults::Call::Read), 0);
    EXPECT_EQ(faults::calls(faults::Call::Poll), 0);
}

// Room and growth.

TEST_F(Fbuf, RoomIsMadeByMovingBeforeGrowing)
{
    const std::string x(6000, 'x'), y(1500, 'y');
    p.put(x + "\n" + y);
    EXPECT_EQ(next(), x);
    char *block = fbp->fb_buf;
    // 690 bytes are left after "y..."; moving it to the start makes room.
    p.put("z\n");
    EXPECT_EQ(next(), y + "z");
    EXPECT_EQ(fbp->fb_buf, block);
    EXPECT_EQ(fbp->fb_size, FBUF_INITIAL_SIZE);
}

TEST_F(Fbuf, GrowsByOneStepWhenTheDataAlreadyStartsTheBuffer)
{
    const std::string a(7500, 'a'), b(100, 'b');
    p.put(a);
    char *pos = fbp->fb_pos;
    ASSERT_EQ(fbuf_fill(fbp, &pos), 7500);
    expect_sound(fbp);
    EXPECT_EQ(pos, fbp->fb_buf);

    p.put(b);
    pos = fbp->fb_pos + fbp->fb_count;
    ASSERT_EQ(fbuf_fill(fbp, &pos), 100);
    expect_sound(fbp);
    EXPECT_EQ(fbp->fb_size, FBUF_INITIAL_SIZE + FBUF_GROW_STEP);
    EXPECT_EQ(pos, fbp->fb_buf + 7500);
    EXPECT_EQ(std::string(fbp->fb_pos, static_cast<size_t>(fbp->fb_count)), a + b);
}

// Every wait has FBUF_MIN_ROOM free bytes after the data: data that
// starts the buffer and leaves that much keeps the buffer as it is; one
// byte less and it grows by one step first.
TEST(FbufLimits, RoomBeforeAWait)
{
    for (uint32_t room : {FBUF_MIN_ROOM + 1, FBUF_MIN_ROOM, FBUF_MIN_ROOM - 1}) {
        SCOPED_TRACE(room);
        Pipe p;
        fbuf_t *fbp = fbuf_create(p.rd);
        ASSERT_NE(fbp, nullptr);
        const std::string data(FBUF_INITIAL_SIZE - room, 'd');
        p.put(data);
        char *pos = fbp->fb_pos;
        ASSERT_EQ(fbuf_fill(fbp, &pos), static_cast<int>(data.size()));
        p.put("e");
        pos = fbp->fb_pos + fbp->fb_count;
        ASSERT_EQ(fbuf_fill(fbp, &pos), 1);
        expect_sound(fbp);
        EXPECT_EQ(fbp->fb_size,
                  room >= FBUF_MIN_ROOM ? FBUF_INITIAL_SIZE : FBUF_INITIAL_SIZE + FBUF_GROW_STEP);
        EXPECT_EQ(std::string(fbp->fb_pos, static_cast<size_t>(fbp->fb_count)), data + "e");
        fbuf_close(fbp);
    }
}

TEST_F(Fbuf, GrowsByExactlyWhatIsWaiting)
{
    p.put(std::string(20001, 'w'));
    faults::script(faults::Call::Read, p.rd);
    char *pos = fbp->fb_pos;
    ASSERT_EQ(fbuf_fill(fbp, &pos), 20001);
    expect_sound(fbp);
    EXPECT_EQ(fbp->fb_size, 20001u);
    EXPECT_EQ(faults::sizes(faults::Call::Read), std::vector<size_t>{20001});
}

// A descriptor that cannot count its waiting bytes is read in what fits,
// the buffer growing step by step, and the failed count leaves errno alone.
TEST_F(Fbuf, ReadsWhatFitsWhenTheWaitingBytesCannotBeCounted)
{
    const std::string line(20000, 'w');
    p.put(line + "\n");
    p.end();
    faults::script(faults::Call::Ioctl, p.rd, std::vector<faults::Action>(8, faults::fail(ENOTTY)));
    faults::script(faults::Call::Read, p.rd);
    EXPECT_EQ(next(), line);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(faults::calls(faults::Call::Ioctl), 3);
    EXPECT_EQ(faults::sizes(faults::Call::Read), (std::vector<size_t>{8191, 8192, 16384}));
    EXPECT_EQ(next(), std::nullopt);
}

TEST_F(Fbuf, LongLineArrivingInPiecesComesWhole)
{
    std::string want;
    for (int i = 0; i < 20; i++)
        want += std::string(1000, static_cast<char>('a' + i));
    std::thread writer([&] {
        for (int i = 0; i < 20; i++)
            p.put(std::string_view(want).substr(static_cast<size_t>(i) * 1000, 1000));
        p.put("\n");
        p.end();
    });
    EXPECT_EQ(next(), want);
    EXPECT_EQ(next(), std::nullopt);
    writer.join();
    EXPECT_GE(fbp->fb_size, 20001u);
}

// A long line read in small pieces: each growth at least doubles the
// buffer, so the line's bytes are copied a bounded number of times rather
// than once per piece.
TEST_F(Fbuf, LongLineGrowsGeometrically)
{
    const std::string want(1 << 20, 'g');
    faults::script(faults::Call::Read, p.rd,
                   std::vector<faults::Action>(want.size() / 1000 + 1, faults::limit(1000)));
    std::thread writer([&] { p.put(want); });
    std::vector<uint32_t> sizes{fbp->fb_size};
    size_t got = 0;
    while (got < want.size()) {
        char *pos = fbp->fb_pos + fbp->fb_count;
        int n = fbuf_fill(fbp, &pos);
        ASSERT_GT(n, 0);
        expect_sound(fbp);
        got += static_cast<size_t>(n);
        if (fbp->fb_size != sizes.back())
            sizes.push_back(fbp->fb_size);
    }
    writer.join();
    for (size_t i = 1; i < sizes.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_GE(sizes[i], 2 * sizes[i - 1] + 1);
    }
    EXPECT_EQ(std::string(fbp->fb_pos, static_cast<size_t>(fbp->fb_count)), want);
}

// Whatever is unconsumed moves to the start, however little is left or
// was consumed, and the next line continues it.
TEST(FbufGrowth, MovesTheUnconsumedBytesToTheStart)
{
    static const struct {
        const char *input, *first, *rest;
    } kCases[] = {
        {"ab\ncd", "ab", "cd"},
        {"ab\nc", "ab", "c"},  // a single byte left
        {"\ncd", "", "cd"},    // a single byte consumed
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.input);
        Pipe p;
        p.put(c.input);
        fbuf_t *fbp = fbuf_create(p.rd);
        ASSERT_NE(fbp, nullptr);
        EXPECT_EQ(next_line(fbp), c.first);
        ASSERT_EQ(fbuf_grow(fbp, 10), 0);
        expect_sound(fbp);
        EXPECT_EQ(fbp->fb_pos, fbp->fb_buf);
        EXPECT_EQ(fbp->fb_size, FBUF_INITIAL_SIZE + 10);
        EXPECT_EQ(std::string(fbp->fb_pos, static_cast<size_t>(fbp->fb_count)), c.rest);
        p.put("d\n");
        EXPECT_EQ(next_line(fbp), std::string(c.rest) + "d");
        fbuf_close(fbp);
    }
}

// The capacity must stay within what fb_count can count; a larger request
// (or one that wraps the 32-bit size) fails like exhausted memory.
TEST_F(Fbuf, GrowthPastTheCountRangeIsRefused)
{
    p.put("ab\ncd");
    EXPECT_EQ(next(), "ab");
    const fbuf_t before = *fbp;
    for (unsigned extra : {UINT_MAX, UINT_MAX - FBUF_INITIAL_SIZE + 1,
                           unsigned{INT32_MAX} - FBUF_INITIAL_SIZE + 1}) {
        SCOPED_TRACE(extra);
        errno = 0;
        EXPECT_EQ(fbuf_grow(fbp, extra), 1);
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_EQ(fbp->fb_buf, before.fb_buf);
        EXPECT_EQ(fbp->fb_pos, before.fb_pos);
        EXPECT_EQ(fbp->fb_size, before.fb_size);
        EXPECT_EQ(fbp->fb_count, before.fb_count);
        expect_sound(fbp);
    }
}

// Waiting and reading under injected results.

struct FaultCase {
    const char *name;
    std::vector<faults::Action> poll, read;
    bool line;        // "hello" is delivered by the call
    const char *log;  // what the call reports
    int err;          // errno after a null line
    bool eof;         // the call ended input
    int polls;        // poll calls the call made
};

const char kSelectEnomem[] =
    "RUROZA_EXEC_SELECT: Unable to select input stream for command 'fbuf pipe': "
    "Cannot allocate memory\n";
const char kPollNval[] =
    "RUROZA_EXEC_POLL: Unable to poll input stream for command 'fbuf pipe' : "
    "file descriptor not open\n";
const char kPollErr[] =
    "RUROZA_EXEC_POLL: Unable to poll input stream for command 'fbuf pipe' : "
    "exceptional condition occurred on socket or device\n";

const FaultCase kFaultCases[] = {
    // poll results.
    {"interrupted poll is repeated", {faults::fail(EINTR)}, {}, true, "", 0, false, 2},
    {"failed poll is reported", {faults::fail(ENOMEM)}, {}, false, kSelectEnomem, ENOMEM, false, 1},
    {"invalid descriptor", {faults::events(POLLNVAL)}, {}, false, kPollNval, 0, false, 1},
    {"invalid descriptor wins", {faults::events(POLLNVAL | POLLERR | POLLIN)}, {},
     false, kPollNval, 0, false, 1},
    // A peer that resets may have sent a last line: what is there is read
    // first, and only an error condition with nothing to read is reported.
    {"error condition with input", {faults::events(POLLERR | POLLIN)}, {}, true, "", 0, false, 1},
    {"error condition alone still reads", {faults::events(POLLERR)}, {}, true, "", 0, false, 1},
    {"error condition and nothing to read", {faults::events(POLLERR | POLLHUP)},
     {faults::fail(EAGAIN)}, false, kPollErr, EAGAIN, false, 1},
    {"other events wait again", {faults::events(POLLOUT)}, {}, true, "", 0, false, 2},
    {"hang-up alone still reads", {faults::events(POLLHUP)}, {}, true, "", 0, false, 1},
    // read results.
    {"hang-up and nothing to read", {faults::events(POLLHUP)}, {faults::fail(EAGAIN)},
     false, "", EAGAIN, false, 1},
    {"read would block", {}, {faults::fail(EAGAIN)}, true, "", 0, false, 2},
    {"interrupted read", {}, {faults::fail(EINTR)}, true, "", 0, false, 2},
    {"read error ends input", {}, {faults::fail(EIO)}, false, "", EIO, true, 1},
};

TEST(FbufFaults, WaitAndReadResults)
{
    for (const FaultCase &c : kFaultCases) {
        SCOPED_TRACE(c.name);
        Pipe p;
        p.put("hello\n");
        fbuf_t *fbp = fbuf_create(p.rd);
        faults::script(faults::Call::Poll, p.rd, c.poll);
        faults::script(faults::Call::Read, p.rd, c.read);

        testing::internal::CaptureStderr();
        char *line = fbuf_gets(fbp);
        int err = errno;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
        expect_sound(fbp);
        EXPECT_EQ(faults::calls(faults::Call::Poll), c.polls);
        EXPECT_EQ((fbp->fb_flags & FBF_EOF) != 0, c.eof);
        if (c.line) {
            EXPECT_STREQ(line, "hello");
        } else {
            EXPECT_EQ(line, nullptr);
            EXPECT_EQ(err, c.err);
            // Nothing is lost: only end of input stops the next call.
            EXPECT_EQ(next_line(fbp), c.eof ? std::nullopt : std::optional<std::string>("hello"));
        }
        fbuf_close(fbp);
        faults::reset();
    }
}

// Plain end of input comes with errno 0 even when an interrupted wait or
// a read that found nothing yet set it on the way there.
TEST(FbufFaults, EndOfInputAfterARetryLeavesErrnoZero)
{
    static const struct {
        const char *name;
        std::vector<faults::Action> poll, read;
    } kCases[] = {
        {"interrupted wait", {faults::fail(EINTR)}, {}},
        {"interrupted read", {faults::events(POLLIN)}, {faults::fail(EINTR)}},
        {"read would block", {faults::events(POLLIN)}, {faults::fail(EAGAIN)}},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        Pipe p;
        p.end();
        fbuf_t *fbp = fbuf_create(p.rd);
        faults::script(faults::Call::Poll, p.rd, c.poll);
        faults::script(faults::Call::Read, p.rd, c.read);
        EXPECT_EQ(fbuf_gets(fbp), nullptr);
        EXPECT_EQ(errno, 0);
        EXPECT_TRUE(fbp->fb_flags & FBF_EOF);
        EXPECT_EQ(faults::calls(faults::Call::Poll), 2) << "no second wait";
        fbuf_close(fbp);
        faults::reset();
    }
}

// Descriptor 0 is open like any other: a pipe on standard input is read.
TEST(FbufFaults, ReaderOnDescriptorZeroReads)
{
    Pipe p;
    p.put("first\nlast");
    p.end();
    StdinSwap on_stdin(p.rd);
    ASSERT_TRUE(on_stdin.ok());
    fbuf_t *fbp = fbuf_create(0);
    ASSERT_NE(fbp, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(next_line(fbp), "first");
    EXPECT_EQ(next_line(fbp), "last");
    EXPECT_EQ(next_line(fbp), std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(fbp->fb_flags & FBF_EOF);
    fbuf_close(fbp);
}

TEST(FbufFaults, ClosedDescriptorIsReported)
{
    // A high number, so that no descriptor opened meanwhile takes it.
    Pipe p;
    int fd = fcntl(p.rd, F_DUPFD, 900);
    ASSERT_GE(fd, 900);
    fbuf_t *fbp = fbuf_create(fd);
    close(fd);
    testing::internal::CaptureStderr();
    EXPECT_EQ(fbuf_gets(fbp), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kPollNval);
    EXPECT_FALSE(fbp->fb_flags & FBF_EOF);
    fbuf_close(fbp);
}

// poll passes over a negative descriptor without a word: the reader must
// not get that far. A poll that fails stands in for the wait that would
// never end, so that a reader that does call it fails here instead.
TEST(FbufFaults, NegativeDescriptorIsReported)
{
    fbuf_t *fbp = fbuf_create(-1);
    ASSERT_NE(fbp, nullptr);
    faults::script(faults::Call::Poll, faults::any_fd, {faults::fail(ENOMEM)});
    testing::internal::CaptureStderr();
    EXPECT_EQ(fbuf_gets(fbp), nullptr);
    int err = errno;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kPollNval);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(faults::calls(faults::Call::Poll), 0);
    EXPECT_FALSE(fbp->fb_flags & FBF_EOF);
    expect_sound(fbp);
    fbuf_close(fbp);
    faults::reset();
}

// A fill that makes room (moving the data or growing the buffer) and then
// fails its wait still hands back the end of the data where it now is.
TEST(FbufFaults, PositionFollowsTheDataWhenTheWaitFails)
{
    static const struct {
        const char *name;
        std::vector<faults::Action> poll, read;
        const char *log;
    } kWaits[] = {
        {"invalid descriptor", {faults::events(POLLNVAL)}, {}, kPollNval},
        {"failed poll", {faults::fail(ENOMEM)}, {}, kSelectEnomem},
        {"hang-up and nothing to read", {faults::events(POLLHUP)}, {faults::fail(EAGAIN)}, ""},
    };
    for (bool grow : {false, true}) {
        for (const auto &w : kWaits) {
            SCOPED_TRACE(std::string(grow ? "grown, " : "moved, ") + w.name);
            Pipe p;
            fbuf_t *fbp = fbuf_create(p.rd);
            // Moved: a consumed line leaves 1000 bytes near the end.
            // Grown: 7500 unconsumed bytes fill the buffer from its start.
            const std::string rest = grow ? std::string(7500, 'B') : std::string(1000, 'B');
            p.put(grow ? rest : std::string(7000, 'A') + "\n" + rest);
            if (grow) {
                char *start = fbp->fb_pos;
                ASSERT_EQ(fbuf_fill(fbp, &start), 7500);
            } else {
                ASSERT_EQ(next_line(fbp), std::string(7000, 'A'));
            }
            ASSERT_EQ(fbp->fb_count, static_cast<int32_t>(rest.size()));
            const uint32_t old_size = fbp->fb_size;

            faults::script(faults::Call::Poll, p.rd, w.poll);
            faults::script(faults::Call::Read, p.rd, w.read);
            char *pos = fbp->fb_pos + fbp->fb_count;
            testing::internal::CaptureStderr();
            EXPECT_EQ(fbuf_fill(fbp, &pos), 0);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), w.log);
            expect_sound(fbp);
            EXPECT_EQ(fbp->fb_pos, fbp->fb_buf) << "room was not made";
            EXPECT_EQ(fbp->fb_size != old_size, grow);
            EXPECT_EQ(pos, fbp->fb_pos + fbp->fb_count);
            EXPECT_EQ(std::string(fbp->fb_pos, static_cast<size_t>(fbp->fb_count)), rest);
            fbuf_close(fbp);
            faults::reset();
        }
    }
}

// A peer that resets the connection after its last line. The peer leaves
// a question unread, so the kernel reports its close as a reset: poll
// gives POLLERR with the input, and the read after the input ECONNRESET.
TEST(FbufPeer, LastLineBeforeAResetComesFirst)
{
    for (const char *last : {"answer\n", "answer"}) {
        SCOPED_TRACE(last);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ASSERT_EQ(write(sv[0], "question\n", 9), 9);
        ASSERT_EQ(write(sv[1], last, strlen(last)), static_cast<ssize_t>(strlen(last)));
        close(sv[1]);
        struct pollfd pfd = {sv[0], POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 0), 1);
        ASSERT_TRUE(pfd.revents & POLLERR) << "the close was not seen as a reset";

        fbuf_t *fbp = fbuf_create(sv[0]);
        testing::internal::CaptureStderr();
        EXPECT_EQ(next_line(fbp), "answer");
        EXPECT_EQ(next_line(fbp), std::nullopt);
        EXPECT_TRUE(fbp->fb_flags & FBF_EOF);
        EXPECT_EQ(next_line(fbp), std::nullopt);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        fbuf_close(fbp);
        close(sv[0]);
    }
}

// Lines near the limit of what fb_count can count, as the last line of a
// sparse file (NUL bytes, then "tail"), after a first line "head". Each
// case holds about 2 GiB while it runs.
TEST(FbufLimits, LastLineNearTheCountLimit)
{
    static const struct {
        const char *name;
        uint32_t length;  // of the unterminated last line
        bool held;        // delivered whole, else given up
    } kCases[] = {
        {"2,147,478,647 bytes fit", 2147478647u, true},
        {"longest line with room to read", INT32_MAX - FBUF_MIN_ROOM, true},
        {"too long to leave room to read", INT32_MAX - FBUF_MIN_ROOM + 1, false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        char path[] = "/tmp/fbuflongXXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        unlink(path);
        const off_t end = 5 + static_cast<off_t>(c.length);
        ASSERT_EQ(write(fd, "head\n", 5), 5);
        ASSERT_EQ(ftruncate(fd, end - 4), 0);
        ASSERT_EQ(pwrite(fd, "tail", 4, end - 4), 4);
        ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);

        fbuf_t *fbp = fbuf_create(fd);
        ASSERT_NE(fbp, nullptr);
        EXPECT_EQ(next_line(fbp), "head");
        errno = 0;
        char *line = fbuf_gets(fbp);
        int err = errno;
        expect_sound(fbp);
        EXPECT_LE(fbp->fb_size, uint32_t{INT32_MAX});
        if (c.held) {
            ASSERT_NE(line, nullptr);
            EXPECT_EQ(line, fbp->fb_buf);
            EXPECT_EQ(std::string_view(line + c.length - 4, 5), std::string_view("tail\0", 5));
        } else {
            EXPECT_EQ(line, nullptr);
            EXPECT_EQ(err, EMSGSIZE);
            EXPECT_EQ(fbp->fb_count, 0);
        }
        // End of input follows at once, and stays.
        EXPECT_TRUE(fbp->fb_flags & FBF_EOF);
        for (int i = 0; i < 2; i++) {
            errno = EIO;
            EXPECT_EQ(next_line(fbp), std::nullopt);
            EXPECT_EQ(errno, 0);
        }
        fbuf_close(fbp);
        close(fd);
    }
}

// Closing nothing is allowed, as freeing nothing is.
TEST(FbufDeathTest, CloseOfNullIsIgnored)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT((fbuf_close(nullptr), exit(0)), testing::ExitedWithCode(0), "");
}

// Blocking reads on a non-blocking descriptor.

TEST(FbufBlocking, LineReadsBlockAndTheFlagsComeBack)
{
    Pipe p;
    ASSERT_EQ(fcntl(p.rd, F_SETFL, fcntl(p.rd, F_GETFL) | O_NONBLOCK), 0);
    const int before = fcntl(p.rd, F_GETFL);
    fbuf_t *fbp = fbuf_create(p.rd);
    ASSERT_NE(fbp, nullptr);
    EXPECT_TRUE(fbp->fb_flags & FBF_BLOCKING_READS);

    p.put("ab");
    int during = -1;
    // Once "ab" has been taken the reader is inside the call, waiting for
    // the rest of the line: look at the flags then, and end the line.
    std::thread writer([&] {
        int waiting = 1;
        while (ioctl(p.rd, FIONREAD, &waiting) == 0 && waiting > 0)
            std::this_thread::yield();
        during = fcntl(p.rd, F_GETFL);
        p.put("c\n");
    });
    char *line = fbuf_gets_blocking(fbp);
    writer.join();
    expect_sound(fbp);
    EXPECT_STREQ(line, "abc");
    EXPECT_EQ(during & O_NONBLOCK, 0);
    EXPECT_EQ(fcntl(p.rd, F_GETFL), before);
    fbuf_close(fbp);
}

}  // namespace

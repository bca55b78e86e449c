// SPDX-License-Identifier: BSD-2-Clause
// Output queue: line ends, chunk filling, write-through, flush passes, the
// pending list and its walk, closing in the background, and memory
// shortage. Writes are real (a non-blocking socket pair) unless a fault is
// scripted for them.
#include <gtest/gtest.h>
#include <mlk/fwbuf.h>

#include "support/faults.h"
#include "support/insist.h"
#include "support/process.h"
#include "support/stdin_swap.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using faults::Call;

// ---- Allocation faults: the queue allocates through this seam. ----

namespace {
std::deque<bool> alloc_plan;  // per coming allocation: true = fail it
}  // namespace

extern "C" void *fwbuf_mem_alloc(size_t size)
{
    if (!alloc_plan.empty()) {
        bool fail = alloc_plan.front();
        alloc_plan.pop_front();
        if (fail) {
            errno = ENOMEM;
            return nullptr;
        }
    }
    return malloc(size);
}

namespace {

// ---- Looking inside a queue ----

std::vector<const fwbuf_chunk_t *> chunks(const fwbuf_t *q)
{
    std::vector<const fwbuf_chunk_t *> v;
    const fwbuf_chunk_t *c;
    TAILQ_FOREACH(c, q->fwb_queue, fwc_link)
        v.push_back(c);
    return v;
}

std::vector<uint32_t> capacities(const fwbuf_t *q)
{
    std::vector<uint32_t> v;
    for (const fwbuf_chunk_t *c : chunks(q))
        v.push_back(c->fwc_size);
    return v;
}

// Unwritten bytes of each chunk.
std::vector<size_t> fills(const fwbuf_t *q)
{
    std::vector<size_t> v;
    for (const fwbuf_chunk_t *c : chunks(q))
        v.push_back(static_cast<size_t>(c->fwc_end - c->fwc_pos));
    return v;
}

std::string queued(const fwbuf_t *q)
{
    std::string s;
    for (const fwbuf_chunk_t *c : chunks(q))
        s.append(c->fwc_pos, c->fwc_end);
    return s;
}

int listings(const fwbuf_t *q)
{
    int n = 0;
    const fwbuf_pend_t *e;
    TAILQ_FOREACH(e, &fwbuf_pending, fwp_link)
        n += e->fwp_fwbp == q;
    return n;
}

bool listed(const fwbuf_t *q) { return listings(q) == 1; }

// The pending list's own invariants: its count and its tail link.
void expect_sound_list()
{
    int n = 0;
    const fwbuf_pend_t *e, *last = nullptr;
    TAILQ_FOREACH(e, &fwbuf_pending, fwp_link) {
        n++;
        last = e;
        EXPECT_TRUE(e->fwp_fwbp->fwb_flags & FWBF_PENDING);
    }
    EXPECT_EQ(fwbuf_npending, n);
    EXPECT_EQ(fwbuf_pending.tqh_last,
              last ? &last->fwp_link.tqe_next : &fwbuf_pending.tqh_first);
}

// Every invariant of a live queue, and of the pending list.
void expect_sound_queue(const fwbuf_t *q)
{
    ASSERT_NE(q->fwb_queue, nullptr);
    int64_t sum = 0;
    const fwbuf_chunk_t *last = nullptr;
    for (const fwbuf_chunk_t *c : chunks(q)) {
        EXPECT_LE(c->fwc_data, c->fwc_pos);
        EXPECT_LT(c->fwc_pos, c->fwc_end);
        EXPECT_LE(c->fwc_end, c->fwc_data + c->fwc_size);
        EXPECT_GT(c->fwc_size, 0u);
        EXPECT_EQ(c->fwc_size % FWBUF_CHUNK_ROUND, 0u);
        sum += c->fwc_end - c->fwc_pos;
        last = c;
    }
    EXPECT_EQ(q->fwb_count, sum);
    EXPECT_EQ(q->fwb_queue->tqh_last,
              last ? &last->fwc_link.tqe_next : &q->fwb_queue->tqh_first);
    EXPECT_EQ(listings(q), (q->fwb_flags & FWBF_PENDING) ? 1 : 0);
    expect_sound_list();
}

#define EXPECT_SOUND(q)                                                     \
    do {                                                                    \
        SCOPED_TRACE("queue invariants");                                   \
        expect_sound_queue(q);                                              \
    } while (0)

// ---- Hooks, to see teardown ----

struct Seen {
    int closes = 0;         // fwb_close_func calls
    int final_traces = 0;   // fwb_trace_func(q, NULL, 0) calls
    bool fd_closed_first = false;    // descriptor gone when close_func ran
    bool head_gone_at_trace = false; // queue head freed before the last trace
    std::string traced;     // bytes reported written
    std::vector<std::pair<const fwbuf_t *, unsigned>> writes;
};

Seen *seen = nullptr;

void on_close(fwbuf_t *q, void *arg)
{
    Seen *s = static_cast<Seen *>(arg);
    s->closes++;
    s->fd_closed_first = q->fwb_fd == -1 && (q->fwb_flags & FWBF_CLOSED) &&
                         q->fwb_queue != nullptr;
}

void on_trace(fwbuf_t *q, const char *bytes, unsigned n)
{
    if (bytes == nullptr) {
        seen->final_traces++;
        seen->head_gone_at_trace = q->fwb_queue == nullptr;
        return;
    }
    seen->traced.append(bytes, n);
    seen->writes.emplace_back(q, n);
}

void watch(fwbuf_t *q, Seen *s)
{
    seen = s;
    q->fwb_close_arg = s;
    q->fwb_close_func = on_close;
    q->fwb_trace_func = on_trace;
}

// ---- Descriptors ----

void set_nonblock(int fd)
{
    ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
}

struct Drained {
    std::string bytes;
    bool eof = false;
};

// Everything the reader can have now, and whether the writer has gone.
Drained drain(int fd)
{
    Drained d;
    char buf[8192];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r > 0) {
            d.bytes.append(buf, static_cast<size_t>(r));
            continue;
        }
        d.eof = r == 0;
        return d;
    }
}

// Fills the writer's socket until it would block.
void fill(int fd)
{
    std::string junk(4096, '#');
    while (write(fd, junk.data(), junk.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
}

std::string letters(size_t n, char first = 'a')
{
    std::string s(n, ' ');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>(first + i % 26);
    return s;
}

class Fwbuf : public ::testing::Test {
protected:
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

    void SetUp() override
    {
        faults::reset();
        alloc_plan.clear();
        new_pair();
    }

    void TearDown() override
    {
        alloc_plan.clear();
        faults::reset();
        close(rfd_);
        if (!handed_)
            close(wfd_);
        // Every test finishes its queues; a leftover entry is a fault.
        EXPECT_EQ(fwbuf_npending, 0);
        EXPECT_TRUE(TAILQ_EMPTY(&fwbuf_pending));
        seen = nullptr;
    }

    // A fresh socket pair; the writer end is ours until a queue takes it.
    void new_pair()
    {
        if (rfd_ >= 0)
            close(rfd_);
        if (wfd_ >= 0 && !handed_)
            close(wfd_);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        set_nonblock(sv[0]);
        set_nonblock(sv[1]);
        wfd_ = sv[0];
        rfd_ = sv[1];
        handed_ = false;
    }

    // A queue on the writer end (of a fresh pair once the last was taken).
    fwbuf_t *make(uint32_t flags = 0)
    {
        if (handed_)
            new_pair();
        fwbuf_t *q = fwbuf_create(wfd_, flags);
        EXPECT_NE(q, nullptr);
        handed_ = q != nullptr;
        return q;
    }

    // A queue of three full 1024-byte chunks of distinct bytes.
    fwbuf_t *make_three(uint32_t flags = 0)
    {
        fwbuf_t *q = make(flags);
        for (char first : {'a', 'A', '0'})
            EXPECT_EQ(fwbuf_write(q, letters(1024, first).data(), 1024, 0),
                      1024);
        EXPECT_EQ(capacities(q), (std::vector<uint32_t>{1024, 1024, 1024}));
        return q;
    }

    // Closes a queue dropping what it holds; the descriptor must go too.
    void finish(fwbuf_t *q)
    {
        faults::reset();
        EXPECT_EQ(fwbuf_close(q, FWBF_DISCARD), 0);
        EXPECT_TRUE(drain(rfd_).eof);
        expect_sound_list();
    }

    int wfd_ = -1;
    int rfd_ = -1;
    bool handed_ = false;
};

// ---- Line ends ----

TEST_F(Fwbuf, LineEndRule)
{
    static const struct {
        uint32_t flags;
        std::string in, want;
    } kCases[] = {
        // LF mode.
        {FWBF_EOL_LF, "abc", "abc\n"},
        {FWBF_EOL_LF, "abc\n", "abc\n"},
        {FWBF_EOL_LF, "ab\r", "ab\r\n"},
        // CR LF mode.
        {FWBF_EOL_CRLF, "ab\n", "ab\r\n"},
        {FWBF_EOL_CRLF, "ab\r", "ab\r\n"},
        {FWBF_EOL_CRLF, "ab\n\r", "ab\r\n"},
        {FWBF_EOL_CRLF, "ab", "ab\r\n"},
        {FWBF_EOL_CRLF, "ab\r\n", "ab\r\n"},
        {FWBF_EOL_CRLF, "\n", "\r\n"},
        {FWBF_EOL_CRLF, "\r", "\r\n"},
        {FWBF_EOL_CRLF, "x", "x\r\n"},
        {FWBF_EOL_CRLF | FWBF_EOL_LF, "ab", "ab\r\n"},
        // No mode.
        {FWBF_EOL_NONE | FWBF_EOL_LF, "abc", "abc"},
        {FWBF_EOL_NONE | FWBF_EOL_CRLF, "abc\n", "abc\n"},
        {0, "abc", "abc"},
    };
    for (const auto &t : kCases) {
        SCOPED_TRACE(::testing::Message() << "flags " << std::hex << t.flags
                                          << " in '" << t.in << "'");
        fwbuf_t *q = make();
        faults::script(Call::Write, wfd_);
        auto len = static_cast<uint32_t>(t.in.size());
        EXPECT_EQ(fwbuf_write(q, t.in.data(), len, t.flags),
                  static_cast<int32_t>(len));
        EXPECT_EQ(queued(q), t.want);
        EXPECT_EQ(faults::calls(Call::Write), 0);
        EXPECT_SOUND(q);
        finish(q);
    }
}

TEST_F(Fwbuf, LineEndNeedsRoom)
{
    // Without room for the growth nothing changes; with it the change is
    // made in place and counted.
    char buf[4] = {'a', 'b', 0, 0};
    uint32_t len = 2;
    fwbuf_fix_eol(buf, 3, &len, FWBF_EOL_CRLF);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(std::string(buf, 3), std::string("ab\0", 3));
    fwbuf_fix_eol(buf, 4, &len, FWBF_EOL_CRLF);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(std::string(buf, 4), "ab\r\n");
}

// The steps under fwbuf_write keep the line-end rule for an empty text
// too, and read only the flags they are given; fwbuf_write alone takes
// nothing from an empty text and adds the record's flags.
TEST_F(Fwbuf, StepsUnderWriteUseOnlyTheirOwnFlags)
{
    for (const auto &[flags, want] : {std::pair<uint32_t, std::string>{FWBF_EOL_LF, "\n"},
                                      {FWBF_EOL_CRLF, "\r\n"}}) {
        SCOPED_TRACE(want.size());
        char buf[2] = {};
        uint32_t len = 0;
        fwbuf_fix_eol(buf, 2, &len, flags);
        EXPECT_EQ(std::string(buf, len), want);

        fwbuf_t *q = make();
        EXPECT_EQ(fwbuf_append(q, "", 0, flags), 0u);
        EXPECT_EQ(queued(q), want);
        EXPECT_SOUND(q);
        finish(q);
    }

    fwbuf_t *q = make(FWBF_EOL_LF);
    faults::script(Call::Write, wfd_);
    EXPECT_EQ(fwbuf_write(q, "", 0, 0), 0);
    EXPECT_EQ(fwbuf_append(q, "ab", 2, 0), 2u);
    EXPECT_EQ(fwbuf_write(q, "cd", 2, 0), 2);
    EXPECT_EQ(queued(q), "abcd\n");
    EXPECT_EQ(faults::calls(Call::Write), 0);
    EXPECT_SOUND(q);
    finish(q);
}

// ---- Chunk filling ----

TEST_F(Fwbuf, ChunkFilling)
{
    struct Step {
        std::string data;
        uint32_t flags;
    };
    static const std::string k1019 = letters(1019), k1020 = letters(1020),
                             k1023 = letters(1023), k1024 = letters(1024),
                             k3000 = letters(3000);
    static const struct {
        const char *name;
        std::vector<Step> steps;
        std::vector<uint32_t> sizes;
        std::vector<size_t> fills;
        std::string want;
    } kCases[] = {
        {"one short text", {{"abc", FWBF_EOL_LF}}, {1024}, {4}, "abc\n"},
        {"two texts share a chunk",
         {{"0123456789", FWBF_EOL_LF}, {"abcdefghij", FWBF_EOL_LF}},
         {1024}, {22}, "0123456789\nabcdefghij\n"},
        {"line end fills a chunk exactly",
         {{k1023, FWBF_EOL_LF}}, {1024}, {1024}, k1023 + "\n"},
        {"line end needs the next multiple",
         {{k1024, FWBF_EOL_LF}}, {2048}, {1025}, k1024 + "\n"},
        {"a multiple stays as it is", {{k1024, 0}}, {1024}, {1024}, k1024},
        {"large text rounds up", {{k3000, 0}}, {3072}, {3000}, k3000},
        {"room of 5 takes 4 beside the reserve",
         {{k1019, 0}, {"0123456789", FWBF_EOL_LF}}, {1024, 1024}, {1023, 7},
         k1019 + "0123456789\n"},
        {"reserve larger than the room leaves the chunk alone",
         {{k1023, 0}, {"ab", FWBF_EOL_CRLF}}, {1024, 1024}, {1023, 4},
         k1023 + "ab\r\n"},
        // A split before the final byte would end the new chunk with a
        // lone LF or CR and give the text a second line end.
        {"split keeps CR LF together",
         {{k1019, 0}, {"abcd\r\n", FWBF_EOL_CRLF}}, {1024, 1024}, {1023, 2},
         k1019 + "abcd\r\n"},
        {"split keeps LF CR together",
         {{k1019, 0}, {"abcd\n\r", FWBF_EOL_CRLF}}, {1024, 1024}, {1023, 2},
         k1019 + "abcd\r\n"},
        {"split of a plain CR LF text",
         {{k1020, 0}, {"abcdefg", FWBF_EOL_CRLF}}, {1024, 1024}, {1022, 7},
         k1020 + "abcdefg\r\n"},
        {"a bare CR LF beside one free byte",
         {{k1023, 0}, {"\r\n", FWBF_EOL_CRLF}}, {1024, 1024}, {1023, 2},
         k1023 + "\r\n"},
        {"a bare LF CR beside one free byte",
         {{k1023, 0}, {"\n\r", FWBF_EOL_CRLF}}, {1024, 1024}, {1023, 2},
         k1023 + "\r\n"},
    };
    for (const auto &t : kCases) {
        SCOPED_TRACE(t.name);
        fwbuf_t *q = make();
        faults::script(Call::Write, wfd_);
        for (const Step &s : t.steps) {
            auto len = static_cast<uint32_t>(s.data.size());
            EXPECT_EQ(fwbuf_write(q, s.data.data(), len, s.flags),
                      static_cast<int32_t>(len));
            EXPECT_SOUND(q);
        }
        EXPECT_EQ(capacities(q), t.sizes);
        EXPECT_EQ(fills(q), t.fills);
        EXPECT_EQ(queued(q), t.want);
        EXPECT_EQ(faults::calls(Call::Write), 0);
        EXPECT_FALSE(listed(q));
        finish(q);
    }
}

// ---- fwbuf_write ----

TEST_F(Fwbuf, NullAndEmptyArguments)
{
    errno = 0;
    EXPECT_EQ(fwbuf_write(nullptr, "a", 1, 0), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(fwbuf_close(nullptr, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(fwbuf_flush(nullptr, 0), 0);

    fwbuf_t *q = make();
    faults::script(Call::Write, wfd_);
    EXPECT_EQ(fwbuf_write(q, "", 0, FWBF_SYNC | FWBF_EOL_CRLF), 0);
    EXPECT_EQ(fwbuf_write(q, "", 0, FWBF_EOL_LF), 0);
    EXPECT_EQ(faults::calls(Call::Write), 0);
    EXPECT_EQ(q->fwb_count, 0);
    EXPECT_SOUND(q);
    finish(q);
}

TEST_F(Fwbuf, LengthBeyondTheResultIsRefused)
{
    // The result could not count the bytes; the data is never read.
    fwbuf_t *q = make();
    char one = 'x';
    errno = 0;
    EXPECT_EQ(fwbuf_write(q, &one, 0x80000000u, FWBF_SYNC), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(q->fwb_count, 0);
    EXPECT_SOUND(q);
    finish(q);
}

TEST_F(Fwbuf, QueuedWritesMakeNoSystemCall)
{
    fwbuf_t *q = make();
    faults::script(Call::Write, wfd_);
    std::string want;
    for (int i = 0; i < 200; i++) {
        std::string s = letters(static_cast<size_t>(i % 37 + 1));
        EXPECT_EQ(fwbuf_write(q, s.data(), static_cast<uint32_t>(s.size()),
                              FWBF_EOL_LF),
                  static_cast<int32_t>(s.size()));
        want += s + "\n";
    }
    EXPECT_EQ(faults::calls(Call::Write), 0);
    EXPECT_EQ(queued(q), want);
    EXPECT_FALSE(listed(q));
    EXPECT_SOUND(q);
    // A synchronous flush puts all of it out, in order.
    EXPECT_EQ(fwbuf_flush(q, FWBF_SYNC), static_cast<int32_t>(want.size()));
    EXPECT_EQ(drain(rfd_).bytes, want);
    EXPECT_SOUND(q);
    finish(q);
}

TEST_F(Fwbuf, SyncWriteGoesStraightOut)
{
    static const struct {
        const char *name;
        std::string in;
        uint32_t flags;
        std::vector<size_t> sizes;  // write system calls
        std::string out;
    } kCases[] = {
        {"no line end needed", "hello", FWBF_SYNC, {5}, "hello"},
        {"a single byte", "x", FWBF_SYNC, {1}, "x"},
        {"own line end", "hello\n", FWBF_SYNC | FWBF_EOL_LF, {6}, "hello\n"},
        {"line end added through the queue", "hello",
         FWBF_SYNC | FWBF_EOL_LF, {6}, "hello\n"},
        {"LF CR swapped through the queue", "hi\n\r",
         FWBF_SYNC | FWBF_EOL_CRLF, {4}, "hi\r\n"},
    };
    for (const auto &t : kCases) {
        SCOPED_TRACE(t.name);
        fwbuf_t *q = make();
        faults::script(Call::Write, wfd_);
        auto len = static_cast<uint32_t>(t.in.size());
        EXPECT_EQ(fwbuf_write(q, t.in.data(), len, t.flags),
                  static_cast<int32_t>(len));
        EXPECT_EQ(faults::sizes(Call::Write), t.sizes);
        EXPECT_EQ(drain(rfd_).bytes, t.out);
        EXPECT_EQ(q->fwb_count, 0);
        EXPECT_FALSE(listed(q));
        EXPECT_SOUND(q);
        finish(q);
    }
}

TEST_F(Fwbuf, SyncWriteOnFailingDescriptor)
{
    static const struct {
        const char *name;
        std::vector<faults::Action> script;
        int32_t ret;
        int err;        // errno after a failure, or after the final flush
        int32_t count;  // bytes left queued
        bool listed;
        std::vector<size_t> sizes;
        bool dead;      // FWBF_ERROR set: the descriptor failed for good
    } kCases[] = {
        {"EAGAIN queues all, final flush lists",
         {faults::fail(EAGAIN), faults::fail(EAGAIN)}, 10, EAGAIN, 10, true,
         {10, 10}, false},
        {"EINTR queues, final flush writes", {faults::fail(EINTR)}, 10, 0, 0,
         false, {10, 10}, false},
        {"EHOSTUNREACH queues", {faults::fail(EHOSTUNREACH)}, 10, 0, 0, false,
         {10, 10}, false},
        {"short direct write, rest through the queue", {faults::limit(3)}, 10,
         0, 0, false, {10, 7}, false},
        {"direct write of one byte, rest through the queue", {faults::limit(1)},
         10, 0, 0, false, {10, 9}, false},
        {"zero from the direct write queues", {faults::result(0)}, 10, 0, 0,
         false, {10, 10}, false},
        {"ENOBUFS fails without queueing", {faults::fail(ENOBUFS)}, -1,
         ENOBUFS, 0, false, {10}, false},
        {"EPIPE fails without queueing", {faults::fail(EPIPE)}, -1, EPIPE, 0,
         false, {10}, true},
        {"ECONNRESET fails without queueing", {faults::fail(ECONNRESET)}, -1,
         ECONNRESET, 0, false, {10}, true},
    };
    for (const auto &t : kCases) {
        SCOPED_TRACE(t.name);
        fwbuf_t *q = make();
        faults::script(Call::Write, wfd_, t.script);
        errno = 0;
        EXPECT_EQ(fwbuf_write(q, "0123456789", 10, FWBF_SYNC), t.ret);
        if (t.err != 0) {
            EXPECT_EQ(errno, t.err);
        }
        EXPECT_EQ(q->fwb_count, t.count);
        EXPECT_EQ(listed(q), t.listed);
        EXPECT_EQ(faults::sizes(Call::Write), t.sizes);
        EXPECT_EQ((q->fwb_flags & FWBF_ERROR) != 0, t.dead);
        EXPECT_SOUND(q);
        std::string out = drain(rfd_).bytes;
        if (t.count == 0 && t.ret > 0) {
            EXPECT_EQ(out, "0123456789");
        }
        if (t.dead) {
            EXPECT_EQ(fwbuf_close(q, 0), -1);
        } else {
            finish(q);
        }
    }
}

// A text that already ends with its line end keeps exactly that line end
// when a short direct write leaves only its last bytes for the queue.
TEST_F(Fwbuf, ShortDirectWriteKeepsTheLineEnd)
{
    static const struct {
        const char *name;
        const char *text;
        uint32_t flags;
        int cut;
    } kCases[] = {
        {"CR LF, all but the LF written", "ab\r\n", FWBF_EOL_CRLF, 3},
        {"CR LF, all but CR LF written", "ab\r\n", FWBF_EOL_CRLF, 2},
        {"LF, all but the LF written", "ab\n", FWBF_EOL_LF, 2},
    };
    for (const auto &t : kCases) {
        SCOPED_TRACE(t.name);
        fwbuf_t *q = make();
        faults::script(Call::Write, wfd_, {faults::limit(t.cut)});
        uint32_t len = static_cast<uint32_t>(strlen(t.text));
        EXPECT_EQ(fwbuf_write(q, t.text, len, FWBF_SYNC | t.flags), static_cast<int32_t>(len));
        EXPECT_EQ(q->fwb_count, 0);
        EXPECT_EQ(drain(rfd_).bytes, t.text);
        finish(q);
    }
}

TEST_F(Fwbuf, SyncWriteFlushesOlderOutputFirst)
{
    fwbuf_t *q = make();
    EXPECT_EQ(fwbuf_write(q, "old ", 4, 0), 4);
    faults::script(Call::Write, wfd_);
    EXPECT_EQ(fwbuf_write(q, "new", 3, FWBF_SYNC), 3);
    // The old bytes went first; with the queue then empty the new ones
    // went straight from the caller's buffer.
    EXPECT_EQ(faults::sizes(Call::Write), (std::vector<size_t>{4, 3}));
    EXPECT_EQ(drain(rfd_).bytes, "old new");
    EXPECT_SOUND(q);
    finish(q);
}

TEST_F(Fwbuf, SyncWriteBehindOutputThatFailsTakesNothing)
{
    fwbuf_t *q = make();
    EXPECT_EQ(fwbuf_write(q, "old ", 4, 0), 4);
    faults::script(Call::Write, wfd_, {faults::fail(EPIPE)});
    errno = 0;
    EXPECT_EQ(fwbuf_write(q, "new", 3, FWBF_SYNC | FWBF_EOL_LF), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(queued(q), "old ");
    EXPECT_TRUE(q->fwb_flags & FWBF_ERROR);
    EXPECT_EQ(faults::calls(Call::Write), 1);
    EXPECT_SOUND(q);
    EXPECT_EQ(fwbuf_close(q, 0), -1);
    EXPECT_TRUE(drain(rfd_).eof);
}

// ---- fwbuf_flush of one queue ----

TEST_F(Fwbuf, FlushOutcomes)
{
    using faults::fail;
    using faults::limit;
    using faults::pass;
    using faults::result;
    static const struct {
        const char *name;
        uint32_t flags;
        std::vector<faults::Action> script;
        int32_t ret;
        int32_t left;  // bytes still queued
        int err;       // errno expected afterwards, 0 for not checked
        bool error;    // FWBF_ERROR set
        std::vector<size_t> sizes;
    } kCases[] = {
        // Healthy descriptor.
        {"one chunk without SYNC", 0, {}, 1024, 2048, 0, false, {1024}},
        {"all chunks with SYNC", FWBF_SYNC, {}, 3072, 0, 0, false,
         {1024, 1024, 1024}},
        {"short writes cost no tries", 0,
         {limit(100), limit(100), limit(100), limit(100)}, 1024, 2048, 0,
         false, {1024, 924, 824, 724, 624}},
        {"discard makes no call", FWBF_DISCARD, {}, 3072, 0, 0, false, {}},
        // Would block.
        {"EAGAIN ends the pass", 0, {fail(EAGAIN)}, 0, 3072, EAGAIN, false,
         {1024}},
        {"ENOBUFS ends the pass", FWBF_SYNC, {pass(), fail(ENOBUFS)}, 1024,
         2048, ENOBUFS, false, {1024, 1024}},
        // Transient failures spend the tries.
        {"three EINTR end the pass", 0,
         {limit(100), fail(EINTR), fail(EINTR), fail(EINTR)}, 100, 2972,
         EINTR, false, {1024, 924, 924, 924}},
        {"two EINTR are retried", 0, {fail(EINTR), fail(ENETUNREACH)}, 1024,
         2048, 0, false, {1024, 1024, 1024}},
        {"a completed chunk renews the tries under SYNC", FWBF_SYNC,
         {fail(EINTR), fail(EINTR), pass(), fail(EINTR), fail(EINTR), pass(),
          fail(EINTR), fail(EINTR), fail(EINTR)},
         2048, 1024, EINTR, false,
         {1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024}},
        {"a zero result spends a try", 0,
         {result(0), result(0), result(0)}, 0, 3072, 0, false,
         {1024, 1024, 1024}},
        // Hard errors.
        {"EPIPE fails", 0, {fail(EPIPE)}, -1, 3072, EPIPE, true, {1024}},
        {"EPIPE after a chunk under SYNC", FWBF_SYNC, {pass(), fail(EPIPE)},
         -1, 2048, EPIPE, true, {1024, 1024}},
    };
    for (const auto &t : kCases) {
        SCOPED_TRACE(t.name);
        fwbuf_t *q = make_three();
        faults::script(Call::Write, wfd_, t.script);
        errno = 0;
        EXPECT_EQ(fwbuf_flush(q, t.flags), t.ret);
        if (t.err != 0) {
            EXPECT_EQ(errno, t.err);
        }
        EXPECT_EQ(q->fwb_count, t.left);
        EXPECT_EQ(faults::sizes(Call::Write), t.sizes);
        EXPECT_EQ((q->fwb_flags & FWBF_ERROR) != 0, t.error);
        // A queue that still holds output after a successful flush is
        // listed; a failed flush leaves the listing as it was.
        EXPECT_EQ(listed(q), t.ret >= 0 && t.left > 0);
        EXPECT_EQ(fwbuf_npending, t.ret >= 0 && t.left > 0 ? 1 : 0);
        EXPECT_SOUND(q);
        // What was written is the head of what was queued.
        std::string all = letters(1024, 'a') + letters(1024, 'A') +
                          letters(1024, '0');
        std::string out = drain(rfd_).bytes;
        if (!(t.flags & FWBF_DISCARD)) {
            EXPECT_EQ(out + queued(q), all);
        }
        if (t.error) {
            EXPECT_EQ(fwbuf_close(q, 0), -1);
        } else {
            finish(q);
        }
        EXPECT_TRUE(TAILQ_EMPTY(&fwbuf_pending));
    }
}

TEST_F(Fwbuf, FailedQueueStaysFailed)
{
    fwbuf_t *q = make_three();
    Seen s;
    watch(q, &s);
    faults::script(Call::Write, wfd_, {faults::fail(EPIPE)});
    EXPECT_EQ(fwbuf_flush(q, FWBF_SYNC), -1);
    EXPECT_EQ(faults::calls(Call::Write), 1);

    // Every later flush fails at once, leaving errno alone.
    errno = EDOM;
    EXPECT_EQ(fwbuf_flush(q, FWBF_SYNC), -1);
    EXPECT_EQ(fwbuf_flush(q, FWBF_DISCARD), -1);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(faults::calls(Call::Write), 1);

    // Nor does any write take a byte more: it could never go out.
    for (uint32_t flags : {0u, FWBF_SYNC, FWBF_EOL_LF, FWBF_NONBLOCK, FWBF_SYNC | FWBF_EOL_CRLF}) {
        SCOPED_TRACE(flags);
        errno = 0;
        EXPECT_EQ(fwbuf_write(q, "more", 4, flags), -1);
        EXPECT_EQ(errno, EPIPE);
        EXPECT_EQ(q->fwb_count, 3072);
    }
    EXPECT_EQ(fwbuf_write(q, "", 0, 0), -1);
    EXPECT_EQ(q->fwb_count, 3072);
    EXPECT_SOUND(q);

    // Closing frees it at once, with its output, and closes the descriptor.
    EXPECT_EQ(fwbuf_close(q, 0), -1);
    EXPECT_EQ(s.closes, 1);
    EXPECT_TRUE(drain(rfd_).eof);
    EXPECT_EQ(faults::calls(Call::Write), 1);
}

// FWBF_NONBLOCK given to one flush only ends its SYNC; the 1024-byte cap
// on write calls belongs to records made with it.
TEST_F(Fwbuf, NonblockingFlushOfAPlainRecord)
{
    fwbuf_t *q = make();
    std::string three = letters(3000) + letters(1000, 'A');
    EXPECT_EQ(fwbuf_write(q, three.data(), 3000, 0), 3000);
    EXPECT_EQ(fwbuf_write(q, three.data() + 3000, 1000, 0), 1000);
    faults::script(Call::Write, wfd_);
    EXPECT_EQ(fwbuf_flush(q, FWBF_SYNC | FWBF_NONBLOCK), 3072);
    EXPECT_EQ(faults::sizes(Call::Write), (std::vector<size_t>{3072}));
    EXPECT_EQ(q->fwb_count, 928);
    EXPECT_TRUE(listed(q));
    EXPECT_SOUND(q);
    EXPECT_EQ(fwbuf_flush(q, FWBF_SYNC), 928);
    EXPECT_EQ(drain(rfd_).bytes, three);
    finish(q);
}

TEST_F(Fwbuf, NonblockingRecordWritesSmallPieces)
{
    fwbuf_t *q = make(FWBF_NONBLOCK);
    faults::script(Call::Write, wfd_);
    std::string big = letters(3000);
    // SYNC has no effect on such a record: the write only queues.
    EXPECT_EQ(fwbuf_write(q, big.data(), 3000, FWBF_SYNC), 3000);
    EXPECT_EQ(faults::calls(Call::Write), 0);
    EXPECT_EQ(fwbuf_flush(q, 0), 3000);
    EXPECT_EQ(faults::sizes(Call::Write),
              (std::vector<size_t>{1024, 1024, 952}));
    EXPECT_EQ(drain(rfd_).bytes, big);
    EXPECT_FALSE(listed(q));
    EXPECT_SOUND(q);

    // Nor on its flushes: one chunk per flush.
    std::string two = letters(3072) + letters(100, 'A');
    EXPECT_EQ(fwbuf_write(q, two.data(), 3072, 0), 3072);
    EXPECT_EQ(fwbuf_write(q, two.data() + 3072, 100, 0), 100);
    faults::script(Call::Write, wfd_);
    EXPECT_EQ(fwbuf_flush(q, FWBF_SYNC), 3072);
    EXPECT_EQ(faults::sizes(Call::Write),
              (std::vector<size_t>{1024, 1024, 1024}));
    EXPECT_TRUE(listed(q));
    EXPECT_SOUND(q);
    EXPECT_EQ(fwbuf_flush(q, 0), 100);
    EXPECT_EQ(drain(rfd_).bytes, two);
    EXPECT_FALSE(listed(q));
    EXPECT_SOUND(q);
    finish(q);
}

TEST_F(Fwbuf, OwnFlushThatEmptiesUnlists)
{
    fwbuf_t *q = make_three();
    EXPECT_EQ(fwbuf_flush(q, 0), 1024);
    EXPECT_TRUE(listed(q));
    EXPECT_EQ(fwbuf_flush(q, 0), 1024);
    EXPECT_EQ(fwbuf_npending, 1);  // listed once only
    EXPECT_SOUND(q);
    EXPECT_EQ(fwbuf_flush(q, 0), 1024);
    EXPECT_FALSE(listed(q));
    EXPECT_EQ(fwbuf_npending, 0);
    EXPECT_SOUND(q);
    EXPECT_EQ(fwbuf_flush(q, 0), 0);
    fwbuf_unpend(q);  // nothing listed: nothing happens
    EXPECT_SOUND(q);
    finish(q);
}

// Taking a queue off the pending list by hand clears its mark, so that a
// later flush that leaves output lists it again.
TEST_F(Fwbuf, UnpendClearsThePendingMark)
{
    fwbuf_t *q = make_three();
    EXPECT_EQ(fwbuf_flush(q, 0), 1024);
    ASSERT_TRUE(listed(q));
    fwbuf_unpend(q);
    EXPECT_FALSE(listed(q));
    EXPECT_EQ(q->fwb_flags & FWBF_PENDING, 0u);
    EXPECT_SOUND(q);
    EXPECT_EQ(fwbuf_flush(q, 0), 1024);
    EXPECT_TRUE(listed(q));
    EXPECT_SOUND(q);
    finish(q);
}

TEST_F(Fwbuf, TraceSeesEveryWrittenByte)
{
    fwbuf_t *q = make();
    Seen s;
    watch(q, &s);
    faults::script(Call::Write, wfd_, {faults::limit(2)});
    EXPECT_EQ(fwbuf_write(q, "direct", 6, FWBF_SYNC), 6);
    EXPECT_EQ(fwbuf_write(q, "queued", 6, FWBF_EOL_LF), 6);
    EXPECT_EQ(fwbuf_flush(q, FWBF_SYNC), 7);
    EXPECT_EQ(fwbuf_write(q, "dropped", 7, 0), 7);
    EXPECT_EQ(fwbuf_flush(q, FWBF_DISCARD), 7);
    EXPECT_EQ(s.traced, "directqueued\n");
    EXPECT_EQ(drain(rfd_).bytes, s.traced);
    EXPECT_EQ(fwbuf_close(q, 0), 0);
    EXPECT_EQ(s.final_traces, 1);
}

// ---- The walk of the pending list ----

class FwbufWalk : public Fwbuf {
protected:
    void SetUp() override
    {
        Fwbuf::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv2_), 0);
        set_nonblock(sv2_[0]);
        set_nonblock(sv2_[1]);
    }
    void TearDown() override
    {
        close(sv2_[1]);
        Fwbuf::TearDown();
    }
    int sv2_[2] = {-1, -1};
};

TEST_F(FwbufWalk, OneChunkPerQueueOldestFirst)
{
    fwbuf_t *a = make_three();
    fwbuf_t *b = fwbuf_create(sv2_[0], 0);
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(fwbuf_write(b, letters(1024).data(), 1024, 0), 1024);
    Seen s;
    watch(a, &s);
    watch(b, &s);

    // b is listed first, then a.
    EXPECT_EQ(fwbuf_flush(b, 0), 1024);
    EXPECT_EQ(fwbuf_flush(a, 0), 1024);
    EXPECT_EQ(fwbuf_npending, 2);
    s.writes.clear();

    EXPECT_EQ(fwbuf_flush(nullptr, 0), 1);  // b emptied and dropped
    using W = std::pair<const fwbuf_t *, unsigned>;
    EXPECT_EQ(s.writes, (std::vector<W>{{b, 1024}, {a, 1024}}));
    EXPECT_FALSE(listed(b));
    EXPECT_TRUE(listed(a));
    EXPECT_SOUND(a);
    EXPECT_SOUND(b);

    EXPECT_EQ(fwbuf_flush(nullptr, 0), 0);
    EXPECT_EQ(s.writes.size(), 3u);
    EXPECT_FALSE(listed(a));
    EXPECT_EQ(a->fwb_count, 0);
    EXPECT_EQ(a->fwb_flags & FWBF_CLOSED, 0u);  // open queues stay open
    EXPECT_SOUND(a);
    EXPECT_EQ(fwbuf_flush(nullptr, 0), 0);
    EXPECT_EQ(s.writes.size(), 3u);

    EXPECT_EQ(fwbuf_close(b, 0), 0);
    EXPECT_TRUE(drain(sv2_[1]).eof);
    finish(a);
}

TEST_F(FwbufWalk, FailedQueueIsDroppedButStaysOpen)
{
    fwbuf_t *a = make_three();
    fwbuf_t *b = fwbuf_create(sv2_[0], 0);
    ASSERT_NE(b, nullptr);
    std::string bs = letters(2048) + letters(1024, 'A');
    EXPECT_EQ(fwbuf_write(b, bs.data(), 2048, 0), 2048);
    EXPECT_EQ(fwbuf_write(b, bs.data() + 2048, 1024, 0), 1024);
    EXPECT_EQ(capacities(b), (std::vector<uint32_t>{2048, 1024}));
    EXPECT_EQ(fwbuf_flush(a, 0), 1024);
    faults::script(Call::Write, sv2_[0], {faults::fail(EAGAIN)});
    EXPECT_EQ(fwbuf_flush(b, 0), 0);
    EXPECT_EQ(fwbuf_npending, 2);

    // The peer of a goes: its next write fails for real.
    close(rfd_);
    rfd_ = open("/dev/null", O_RDONLY);
    EXPECT_EQ(fwbuf_flush(nullptr, 0), 1);
    EXPECT_FALSE(listed(a));
    EXPECT_TRUE(a->fwb_flags & FWBF_ERROR);
    EXPECT_EQ(a->fwb_flags & FWBF_CLOSED, 0u);
    EXPECT_TRUE(listed(b));
    EXPECT_EQ(b->fwb_count, 1024);  // b's first chunk went
    EXPECT_SOUND(a);
    EXPECT_SOUND(b);

    EXPECT_EQ(fwbuf_close(a, 0), -1);
    EXPECT_EQ(fwbuf_flush(nullptr, 0), 0);  // b emptied: dropped
    EXPECT_FALSE(listed(b));
    EXPECT_EQ(fwbuf_close(b, 0), 0);
    Drained d = drain(sv2_[1]);
    EXPECT_EQ(d.bytes, bs);
    EXPECT_TRUE(d.eof);
}

// ---- fwbuf_close ----

TEST_F(Fwbuf, CloseDrainsClosesAndFrees)
{
    fwbuf_t *q = make_three();
    Seen s;
    watch(q, &s);
    EXPECT_EQ(fwbuf_close(q, 0), 0);
    Drained d = drain(rfd_);
    EXPECT_EQ(d.bytes.size(), 3072u);
    EXPECT_TRUE(d.eof);
    // Teardown order: descriptor, close hook, ..., head, final trace.
    EXPECT_EQ(s.closes, 1);
    EXPECT_TRUE(s.fd_closed_first);
    EXPECT_EQ(s.final_traces, 1);
    EXPECT_TRUE(s.head_gone_at_trace);
    expect_sound_list();
}

TEST_F(Fwbuf, CloseOnBlockedDescriptorFinishesInTheBackground)
{
    fwbuf_t *q = make_three();
    Seen s;
    watch(q, &s);
    fill(wfd_);
    EXPECT_EQ(fwbuf_close(q, 0), 3072);
    ASSERT_TRUE(listed(q));
    EXPECT_TRUE(q->fwb_flags & FWBF_CLOSING);
    EXPECT_SOUND(q);

    // Blocked still: the walk keeps it.
    EXPECT_EQ(fwbuf_flush(nullptr, 0), 1);
    EXPECT_EQ(s.closes, 0);

    Drained d = drain(rfd_);
    EXPECT_FALSE(d.eof);
    faults::script(Call::Write, wfd_);
    EXPECT_EQ(fwbuf_flush(nullptr, 0), 1);
    EXPECT_EQ(faults::sizes(Call::Write), (std::vector<size_t>{1024}));
    EXPECT_EQ(q->fwb_count, 2048);
    EXPECT_SOUND(q);
    EXPECT_EQ(fwbuf_flush(nullptr, 0), 1);
    EXPECT_EQ(q->fwb_count, 1024);
    EXPECT_EQ(s.closes, 0);
    EXPECT_FALSE(drain(rfd_).eof);

    // The walk that writes the last byte closes and frees.
    EXPECT_EQ(fwbuf_flush(nullptr, 0), 0);
    EXPECT_EQ(faults::calls(Call::Write), 3);
    EXPECT_EQ(s.closes, 1);
    EXPECT_EQ(s.final_traces, 1);
    EXPECT_EQ(s.traced, letters(1024, 'a') + letters(1024, 'A') +
                            letters(1024, '0'));
    EXPECT_TRUE(drain(rfd_).eof);
    expect_sound_list();
}

// A closing flush that leaves a single byte keeps the descriptor open
// until a walk has written that byte too.
TEST_F(Fwbuf, ClosingQueueWritesItsLastByteBeforeItCloses)
{
    fwbuf_t *q = make();
    EXPECT_EQ(fwbuf_write(q, "abc", 3, 0), 3);
    faults::script(Call::Write, wfd_, {faults::limit(2), faults::fail(EAGAIN)});
    EXPECT_EQ(fwbuf_close(q, 0), 1);
    Drained d = drain(rfd_);
    EXPECT_EQ(d.bytes, "ab");
    ASSERT_FALSE(d.eof) << "closed with a byte unwritten";
    ASSERT_TRUE(listed(q));
    EXPECT_SOUND(q);
    EXPECT_EQ(fwbuf_flush(nullptr, 0), 0);
    d = drain(rfd_);
    EXPECT_EQ(d.bytes, "c");
    EXPECT_TRUE(d.eof);
    expect_sound_list();
}

// Descriptor 0 is closed like any other: by the close that drains the
// queue, and by the one that drops a failed queue.
TEST_F(Fwbuf, QueueOnDescriptorZeroClosesIt)
{
    static const struct {
        const char *name;
        std::vector<faults::Action> writes;
        int32_t result;
        const char *arrived;
    } kCases[] = {
        {"drained", {}, 0, "abc"},
        {"failed", {faults::fail(EPIPE)}, -1, ""},
    };
    for (const auto &t : kCases) {
        SCOPED_TRACE(t.name);
        new_pair();
        StdinSwap on_stdin(wfd_);
        ASSERT_TRUE(on_stdin.ok());
        close(wfd_);
        handed_ = true;
        fwbuf_t *q = fwbuf_create(0, 0);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(fwbuf_write(q, "abc", 3, 0), 3);
        faults::script(Call::Write, 0, t.writes);
        EXPECT_EQ(fwbuf_close(q, 0), t.result);
        EXPECT_EQ(fcntl(0, F_GETFD), -1) << "descriptor 0 left open";
        Drained d = drain(rfd_);
        EXPECT_EQ(d.bytes, t.arrived);
        EXPECT_TRUE(d.eof);
        faults::reset();
    }
}

TEST_F(Fwbuf, CloseWithoutDrain)
{
    fwbuf_t *q = make_three();
    Seen s;
    watch(q, &s);
    faults::script(Call::Write, wfd_);
    EXPECT_EQ(fwbuf_close(q, FWBF_NODRAIN), 2048);
    EXPECT_EQ(faults::sizes(Call::Write), (std::vector<size_t>{1024}));
    ASSERT_TRUE(listed(q));
    EXPECT_TRUE(q->fwb_flags & FWBF_CLOSING);
    EXPECT_SOUND(q);

    // A walk with NODRAIN drops closing queues after their one flush.
    EXPECT_EQ(fwbuf_flush(nullptr, FWBF_NODRAIN), 0);
    EXPECT_EQ(faults::calls(Call::Write), 2);
    EXPECT_EQ(s.closes, 1);
    Drained d = drain(rfd_);
    EXPECT_EQ(d.bytes, letters(1024, 'a') + letters(1024, 'A'));
    EXPECT_TRUE(d.eof);
    expect_sound_list();
}

// A record made with FWBF_NODRAIN is freed by its close whatever is left:
// output that the closing flush leaves is dropped, and the result says so.
TEST_F(Fwbuf, CloseOfANodrainRecordSaysWhatWasDropped)
{
    static const struct {
        const char *name;
        uint32_t close_flags;
        std::vector<faults::Action> writes;
        int32_t result;
        int err;
        size_t arrived;
    } kCases[] = {
        {"drained whole", 0, {}, 0, 0, 3072},
        {"descriptor would block", 0, {faults::fail(EAGAIN)}, -1, ECANCELED, 0},
        {"close without drain", FWBF_NODRAIN, {}, -1, ECANCELED, 1024},
    };
    for (const auto &t : kCases) {
        SCOPED_TRACE(t.name);
        fwbuf_t *q = make_three(FWBF_NODRAIN);
        Seen s;
        watch(q, &s);
        faults::script(Call::Write, wfd_, t.writes);
        errno = 0;
        EXPECT_EQ(fwbuf_close(q, t.close_flags), t.result);
        EXPECT_EQ(errno, t.err);
        // Whatever the result, the queue is gone: freed, unlisted, its
        // descriptor closed.
        EXPECT_EQ(s.closes, 1);
        EXPECT_EQ(s.final_traces, 1);
        EXPECT_EQ(fwbuf_npending, 0);
        Drained d = drain(rfd_);
        EXPECT_EQ(d.bytes.size(), t.arrived);
        EXPECT_TRUE(d.eof);
        expect_sound_list();
        faults::reset();
    }
}

TEST_F(Fwbuf, ClosingFlushThatFailsFreesAtOnce)
{
    fwbuf_t *q = make_three();
    Seen s;
    watch(q, &s);
    EXPECT_EQ(fwbuf_flush(q, 0), 1024);
    ASSERT_TRUE(listed(q));
    faults::script(Call::Write, wfd_, {faults::fail(EPIPE)});
    errno = 0;
    EXPECT_EQ(fwbuf_close(q, 0), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(s.closes, 1);
    EXPECT_TRUE(TAILQ_EMPTY(&fwbuf_pending));  // its entry went with it
    Drained d = drain(rfd_);
    EXPECT_EQ(d.bytes.size(), 1024u);
    EXPECT_TRUE(d.eof);
    expect_sound_list();
}

TEST_F(Fwbuf, ClosingQueueFailingInTheWalkIsFreed)
{
    fwbuf_t *q = make_three();
    Seen s;
    watch(q, &s);
    faults::script(Call::Write, wfd_, {faults::fail(EAGAIN)});
    EXPECT_EQ(fwbuf_close(q, 0), 3072);
    faults::script(Call::Write, wfd_, {faults::fail(ECONNRESET)});
    EXPECT_EQ(fwbuf_flush(nullptr, 0), 0);
    EXPECT_EQ(s.closes, 1);
    EXPECT_TRUE(drain(rfd_).eof);
    expect_sound_list();
}

// ---- Memory shortage ----

TEST_F(Fwbuf, CreateWithoutMemory)
{
    for (int failing : {0, 1}) {
        SCOPED_TRACE(failing == 0 ? "record" : "queue head");
        alloc_plan.assign(static_cast<size_t>(failing), false);
        alloc_plan.push_back(true);
        errno = 0;
        EXPECT_EQ(fwbuf_create(wfd_, 0), nullptr);
        EXPECT_EQ(errno, ENOMEM);
        // The descriptor is still the caller's, and open.
        EXPECT_NE(fcntl(wfd_, F_GETFD), -1);
    }
    finish(make());
}

TEST_F(Fwbuf, AppendTakesWhatMemoryAllows)
{
    for (int failing : {0, 1}) {
        SCOPED_TRACE(failing == 0 ? "chunk record" : "chunk buffer");
        fwbuf_t *q = make();
        EXPECT_EQ(fwbuf_write(q, letters(1000).data(), 1000, 0), 1000);
        alloc_plan.assign(static_cast<size_t>(failing), false);
        alloc_plan.push_back(true);
        // 23 bytes fit the room of the last chunk beside the reserved line
        // end; the rest finds no chunk.
        std::string more = letters(100, 'A');
        EXPECT_EQ(fwbuf_append(q, more.data(), 100, FWBF_EOL_LF), 23u);
        EXPECT_EQ(queued(q), letters(1000) + more.substr(0, 23));
        EXPECT_SOUND(q);
        finish(q);
    }
}

TEST_F(Fwbuf, WriteFlushesWhenMemoryRunsShort)
{
    fwbuf_t *q = make();
    EXPECT_EQ(fwbuf_write(q, letters(1000).data(), 1000, 0), 1000);
    alloc_plan = {true};
    faults::script(Call::Write, wfd_);
    std::string more = letters(100, 'A');
    // The first round takes 23 bytes; a flush writes that chunk and frees
    // it; the second round queues the rest with the line end.
    EXPECT_EQ(fwbuf_write(q, more.data(), 100, FWBF_EOL_LF), 100);
    EXPECT_EQ(faults::sizes(Call::Write), (std::vector<size_t>{1023}));
    EXPECT_EQ(drain(rfd_).bytes + queued(q), letters(1000) + more + "\n");
    EXPECT_SOUND(q);
    EXPECT_EQ(fwbuf_flush(q, FWBF_SYNC), 78);
    finish(q);
}

// One write queues in at most FWBUF_ROUNDS rounds, each after a flush:
// memory that comes back by the last round takes the whole text, memory
// that does not leaves the write with what it took.
TEST_F(Fwbuf, QueueingRoundsEndAtTheLimit)
{
    const std::string text = letters(100, 'A');
    for (int failing : {FWBUF_ROUNDS - 1, FWBUF_ROUNDS}) {
        SCOPED_TRACE(std::to_string(failing) + " failing rounds");
        fwbuf_t *q = make();
        alloc_plan.assign(static_cast<size_t>(failing), true);
        const int32_t want = failing < FWBUF_ROUNDS ? 100 : 0;
        EXPECT_EQ(fwbuf_write(q, text.data(), 100, 0), want);
        EXPECT_EQ(queued(q), text.substr(0, static_cast<size_t>(want)));
        EXPECT_SOUND(q);
        alloc_plan.clear();
        finish(q);
    }
}

TEST_F(Fwbuf, NonblockingWriteReturnsShortCount)
{
    fwbuf_t *q = make();
    EXPECT_EQ(fwbuf_write(q, letters(1000).data(), 1000, 0), 1000);
    alloc_plan = {true};
    faults::script(Call::Write, wfd_);
    EXPECT_EQ(fwbuf_write(q, letters(100).data(), 100, FWBF_NONBLOCK), 24);
    EXPECT_EQ(faults::calls(Call::Write), 0);
    EXPECT_EQ(q->fwb_count, 1024);
    EXPECT_SOUND(q);
    finish(q);
}

TEST_F(Fwbuf, UnlistableQueue)
{
    // No entry for the pending list: the flush still reports its bytes and
    // the queue stays unlisted.
    fwbuf_t *q = make_three();
    alloc_plan = {true};
    EXPECT_EQ(fwbuf_flush(q, 0), 1024);
    EXPECT_FALSE(listed(q));
    EXPECT_EQ(fwbuf_npending, 0);
    EXPECT_SOUND(q);

    // Closing such a queue with output left cannot hand it to the walk:
    // it is freed at once, its descriptor closed, and the loss reported.
    Seen s;
    watch(q, &s);
    alloc_plan = {true};
    faults::script(Call::Write, wfd_, {faults::fail(EAGAIN)});
    errno = 0;
    EXPECT_EQ(fwbuf_close(q, 0), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(s.closes, 1);
    Drained d = drain(rfd_);
    EXPECT_EQ(d.bytes.size(), 1024u);
    EXPECT_TRUE(d.eof);
    expect_sound_list();
}

TEST_F(Fwbuf, ByteCountNeverOverflows)
{
    // A queue as full as its signed count allows takes nothing more, as
    // when memory runs out (the count is raised by hand to get there).
    fwbuf_t *q = make();
    EXPECT_EQ(fwbuf_write(q, "abc", 3, 0), 3);
    const int32_t pretend = INT32_MAX - 3;
    q->fwb_count += pretend;
    EXPECT_EQ(fwbuf_append(q, "defg", 4, FWBF_EOL_LF), 0u);

    // On a descriptor that takes nothing, a write is refused whole, never
    // taken in part or dropped as if done; all but a FWBF_NONBLOCK write
    // first try to make room.
    static const struct {
        uint32_t flags;
        int writes;
    } kBlocked[] = {
        {0, 1}, {FWBF_EOL_LF, 1}, {FWBF_NONBLOCK, 0}, {FWBF_SYNC, 2},
    };
    for (const auto &t : kBlocked) {
        SCOPED_TRACE(t.flags);
        faults::script(Call::Write, wfd_, std::vector<faults::Action>(4, faults::fail(EAGAIN)));
        errno = 0;
        EXPECT_EQ(fwbuf_write(q, "defg", 4, t.flags), -1);
        EXPECT_EQ(errno, ENOBUFS);
        EXPECT_EQ(q->fwb_count, INT32_MAX);
        EXPECT_EQ(faults::calls(Call::Write), t.writes);
    }
    // One byte of room takes a byte, but not a byte and its line end.
    q->fwb_count -= 1;
    EXPECT_EQ(fwbuf_write(q, "d", 1, FWBF_EOL_LF), -1);
    EXPECT_EQ(fwbuf_write(q, "d", 1, 0), 1);
    EXPECT_EQ(q->fwb_count, INT32_MAX);

    // Once the descriptor takes the oldest bytes, their room is used.
    faults::reset();
    EXPECT_EQ(fwbuf_write(q, "ef", 2, 0), 2);
    EXPECT_EQ(drain(rfd_).bytes, "abcd");
    EXPECT_EQ(q->fwb_count, INT32_MAX - 2);
    q->fwb_count -= pretend - 1;
    EXPECT_EQ(queued(q), "ef");
    EXPECT_SOUND(q);
    finish(q);
}

// ---- A record whose queue head is gone ----

TEST(FwbufDeathTest, RecordWithoutQueueHead)
{
    const std::string kReport =
        insist::report("lib/libmarlock/h/mlk/fwbuf.h", "fwbp->fwb_queue != NULL");
    fwbuf_t gone{};
    gone.fwb_fd = -1;
    EXPECT_DEATH(fwbuf_write(&gone, "x", 1, 0), kReport);
    EXPECT_DEATH(fwbuf_flush(&gone, 0), kReport);
    EXPECT_DEATH(fwbuf_close(&gone, 0), kReport);
}

// ---- A blocking write whose flush fails for good ----
// It has to flush before it can queue the rest, on a descriptor whose
// write fails: the failure ends the write at once, with the write's own
// error, and what was queued stays counted.

int64_t queued_bytes(const fwbuf_t *q)
{
    int64_t n = 0;
    for (size_t f : fills(q))
        n += static_cast<int64_t>(f);
    return n;
}

class FwbufFailedFlush : public ::testing::Test {
protected:
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

    void SetUp() override
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        q_ = fwbuf_create(sv[0], 0);
        ASSERT_NE(q_, nullptr);
        peer_ = sv[1];
    }

    void TearDown() override
    {
        alloc_plan.clear();
        faults::reset();
        // The queue failed for good: later writes say so, and closing it
        // reports that its output was lost.
        errno = 0;
        EXPECT_EQ(fwbuf_write(q_, "x", 1, 0), -1);
        EXPECT_EQ(errno, EPIPE);
        EXPECT_EQ(fwbuf_close(q_, FWBF_DISCARD), -1);
        close(peer_);
    }

    fwbuf_t *q_ = nullptr;
    int peer_ = -1;
};

// Memory runs short in the first queueing round: the flush that should
// free some fails, and the round's bytes stay queued.
TEST_F(FwbufFailedFlush, BetweenQueueingRounds)
{
    const std::string text(1000, 'a');
    ASSERT_EQ(fwbuf_write(q_, text.data(), 1000, 0), 1000);  // 24 bytes of room left
    alloc_plan = {true};
    faults::script(faults::Call::Write, q_->fwb_fd, {faults::fail(EIO)});
    errno = 0;
    EXPECT_EQ(fwbuf_write(q_, text.data(), 100, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(faults::calls(faults::Call::Write), 1);
    EXPECT_EQ(q_->fwb_count, 1024);
    EXPECT_EQ(queued_bytes(q_), q_->fwb_count);
}

// The queue is as full as its count allows: the flush that should make
// room fails, and that error, not ENOBUFS, is the write's.
TEST_F(FwbufFailedFlush, MakingRoom)
{
    ASSERT_EQ(fwbuf_write(q_, "abc", 3, 0), 3);
    const int32_t pretend = INT32_MAX - 3;
    q_->fwb_count += pretend;
    faults::script(faults::Call::Write, q_->fwb_fd, {faults::fail(EIO)});
    errno = 0;
    EXPECT_EQ(fwbuf_write(q_, "defg", 4, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(faults::calls(faults::Call::Write), 1);
    EXPECT_EQ(q_->fwb_count, INT32_MAX);
    q_->fwb_count -= pretend;
    EXPECT_EQ(queued_bytes(q_), q_->fwb_count);
}

}  // namespace

// A management peer that has gone away must show up as EPIPE and a failed
// queue, not end the process with SIGPIPE.
TEST(FwbufPeer, ClosedPeerGivesEpipeNotSignal)
{
    testproc::Outcome o = testproc::run_child([] {
        signal(SIGPIPE, SIG_DFL);
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            return 2;
        close(sv[1]);
        fwbuf_t *q = fwbuf_create(sv[0], 0);
        int32_t r = fwbuf_write(q, "abc", 3, FWBF_SYNC);
        int err = errno;
        fwbuf_close(q, 0);
        return r == -1 && err == EPIPE ? 0 : 1;
    });
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.status, 0);
}

// SPDX-License-Identifier: BSD-2-Clause
// A blocking fwbuf_write that has to flush before it can queue the rest,
// on a descriptor whose write fails for good: the failure ends the write
// at once, with the write's own error, and what was queued stays counted.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <mlk/fwbuf.h>

#include "support/faults.h"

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

// The byte count is the sum of what the chunks hold.
int64_t chunk_bytes(const fwbuf_t *q)
{
    int64_t n = 0;
    const fwbuf_chunk_t *c;
    TAILQ_FOREACH(c, q->fwb_queue, fwc_link)
        n += c->fwc_end - c->fwc_pos;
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
    EXPECT_EQ(chunk_bytes(q_), q_->fwb_count);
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
    EXPECT_EQ(chunk_bytes(q_), q_->fwb_count);
}

}  // namespace

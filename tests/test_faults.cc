// SPDX-License-Identifier: BSD-2-Clause
// The fault seam itself: every wrapped call that the library and the tool
// make, as this build compiled them (whatever the compiler and the
// _FORTIFY_SOURCE level turned them into), reaches tests/support/faults.cc.
// Each case runs the real code path once with the call watched but not
// scripted, on descriptors where the real call returns at once, so a
// bypassed seam fails here instead of hanging a suite that relies on it.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "certtool.h"
#include "mlk/compat.h"
#include "mlk/fbuf.h"
#include "mlk/fwbuf.h"
#include "support/faults.h"
#include "support/process.h"
#include "support/toolrun.h"

namespace {

// Reads one line from a pipe that already holds it: one poll, one read.
void read_line()
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "hello\n", 6), 6);
    faults::script(faults::Call::Poll, fds[0]);
    fbuf_t *fbp = fbuf_create(fds[0]);
    ASSERT_TRUE(fbp);
    char *line = fbuf_gets(fbp);
    EXPECT_STREQ(line, "hello");
    fbuf_close(fbp);
    close(fds[1]);
}

// Writes through an output queue: write on a pipe, send on a socket.
void write_through(bool socket)
{
    int fds[2];
    ASSERT_EQ(socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds), 0);
    faults::script(faults::Call::Write, fds[socket ? 0 : 1]);
    fwbuf_t *fwbp = fwbuf_create(fds[socket ? 0 : 1], FWBF_SYNC | FWBF_EOL_NONE);
    ASSERT_TRUE(fwbp);
    EXPECT_EQ(fwbuf_write(fwbp, "x", 1, 0), 1);
    EXPECT_EQ(fwbuf_close(fwbp, 0), 0);
    close(fds[socket ? 1 : 0]);
}

// Imports a certificate in a child: an unnamed file, then its link. The
// child's status says whether both calls reached the seam.
void import_once()
{
    toolrun::Trust trust;
    certfactory::TempDir work;
    std::string leaf = work.file("leaf.pem");
    std::string store = work.subdir("store");
    trust.leaf_file(leaf, "router1");
    testproc::Outcome o = testproc::run_child([&] {
        if (!trust.open_in_child())
            return 2;
        faults::script(faults::Call::TmpFile, faults::any_fd);
        faults::script(faults::Call::Link, faults::any_fd);
        cert_import(leaf.c_str(), store.c_str());
        bool seen = faults::calls(faults::Call::TmpFile) == 1 && faults::calls(faults::Call::Link) == 1;
        return seen ? 0 : 3;
    });
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(toolrun::entries(store), std::vector<std::string>{"router1.pem"});
}

const char *call_name(faults::Call call)
{
    switch (call) {
    case faults::Call::Write: return "write";
    case faults::Call::Read: return "read";
    case faults::Call::Poll: return "poll";
    case faults::Call::Link: return "linkat";
    case faults::Call::TmpFile: return "openat";
    default: return "another call";
    }
}

struct SeamCase {
    const char *name;
    std::vector<faults::Call> calls;  // each must have been seen at least once
    std::function<void()> run;
};

TEST(FaultSeam, EveryWrappedCallReachesIt)
{
    const SeamCase cases[] = {
        {"poll and read of the line reader", {faults::Call::Poll, faults::Call::Read},
         [] {
             // The read is watched on every descriptor: only the pipe is read.
             faults::script(faults::Call::Read, faults::any_fd);
             read_line();
         }},
        {"write of the output queue", {faults::Call::Write}, [] { write_through(false); }},
        {"send of the output queue", {faults::Call::Write}, [] { write_through(true); }},
    };
    for (const SeamCase &c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
        for (faults::Call call : c.calls)
            EXPECT_GE(faults::calls(call), 1) << call_name(call) << " bypassed the seam";
        faults::reset();
    }
}

TEST(FaultSeam, ImportReachesItForTheUnnamedFileAndTheLink) { import_once(); }

TEST(FaultSeam, StreamCreationCanBeFailed)
{
    char buf[16];
    faults::fail_streams(1);
    FILE *failed = mlk_bounded_stream(buf, sizeof buf);
    FILE *next = mlk_bounded_stream(buf, sizeof buf);
    EXPECT_EQ(failed, nullptr);
    EXPECT_NE(next, nullptr);
    if (failed)
        fclose(failed);
    if (next)
        fclose(next);
    faults::reset();
}

}  // namespace

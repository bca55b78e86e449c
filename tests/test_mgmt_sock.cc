// SPDX-License-Identifier: BSD-2-Clause
// The management socket client against a real listening local-domain
// socket in a temporary directory: path and address, connect and its
// failures, line input and its waits, output, teardown, the rolling buffer.
#include <gtest/gtest.h>
#include <mlk/fwbuf.h>
#include <mlk/mgmt_sock.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/faults.h"
#include "support/insist.h"

// The output queue allocates through this seam: the allocation it names
// (counted from 1) fails, and none when it is 0.
namespace {
int queue_alloc_failing = 0;
}  // namespace

extern "C" void *fwbuf_mem_alloc(size_t size)
{
    if (queue_alloc_failing > 0 && --queue_alloc_failing == 0) {
        errno = ENOMEM;
        return nullptr;
    }
    return malloc(size);
}

namespace {

// Descriptors open in this process.
std::set<int> open_fds()
{
    std::set<int> fds;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return fds;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            fds.insert(atoi(e->d_name));
    fds.erase(dirfd(d));
    closedir(d);
    return fds;
}

// A listening socket at path; -1 on failure.
int listen_at(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof sa.sun_path)
        return -1;
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads fd to end of input.
std::string read_all(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    return s;
}

// Writes to fd until it would block: a socket whose peer reads nothing.
void fill_socket(int fd)
{
    std::string block(65536, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
}

std::string test_dir;
std::string hook_result;

// Socket names resolve into the test's directory.
const char *dir_path(const char *name)
{
    hook_result = test_dir + "/" + name + "_mgmt";
    return hook_result.c_str();
}

// A directory for the sockets, the path hook pointing into it, and a
// listener for the name "svc".
class MgmtSock : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/mgmtsockXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        test_dir = tmpl;
        saved_hook = mgmt_sock_path_hook;
        mgmt_sock_path_hook = dir_path;
        listener = listen_at(test_dir + "/svc_mgmt");
        ASSERT_GE(listener, 0);
    }
    void TearDown() override
    {
        // No queue may outlive its test on the pending list.
        EXPECT_EQ(fwbuf_npending, 0);
        faults::reset();
        mgmt_sock_path_hook = saved_hook;
        if (peer >= 0)
            close(peer);
        close(listener);
        std::string cmd = "rm -rf " + test_dir;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // Connects to "svc" and accepts the connection as peer.
    mgmt_sock_t *connect_svc()
    {
        mgmt_sock_t *msp = mgmt_sock_connect("svc");
        if (msp != nullptr)
            peer = accept(listener, nullptr, nullptr);
        return msp;
    }
    void put(const std::string &s) const
    {
        ASSERT_EQ(write(peer, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }

    const char *(*saved_hook)(const char *) = nullptr;
    int listener = -1;
    int peer = -1;
};

// Path and address.

TEST(MgmtSockPath, DefaultPathAndAddress)
{
    EXPECT_STREQ(path_root(), "/");
    EXPECT_EQ(mgmt_sock_path_hook, &mgmt_sock_default_path);
    EXPECT_STREQ(mgmt_sock_path("x"), "//var/run/x_mgmt");
    EXPECT_EQ(strlen(mgmt_sock_default_path(std::string(2000, 'n').c_str())), 1023u);

    struct sockaddr_un sa;
    mgmt_sock_address("x", &sa);
    EXPECT_EQ(sa.sun_family, AF_LOCAL);
    EXPECT_STREQ(sa.sun_path, "//var/run/x_mgmt");
}

TEST(MgmtSockPath, AddressKeepsAtMost103Bytes)
{
    const char *(*saved)(const char *) = mgmt_sock_path_hook;
    for (size_t len : {102u, 103u, 104u, 300u}) {
        SCOPED_TRACE(len);
        static std::string path;
        path = std::string(len, 'p');
        mgmt_sock_path_hook = [](const char *) { return path.c_str(); };
        struct sockaddr_un sa;
        memset(&sa, 0x55, sizeof sa);
        mgmt_sock_address("ignored", &sa);
        EXPECT_EQ(std::string(sa.sun_path), path.substr(0, 103));
        for (size_t i = strlen(sa.sun_path); i < sizeof sa.sun_path; i++)
            EXPECT_EQ(sa.sun_path[i], '\0') << "byte " << i;
    }
    mgmt_sock_path_hook = saved;
}

// Connecting.

TEST_F(MgmtSock, ConnectsNonBlockingWithReaderAndQueue)
{
    mgmt_sock_t *msp = connect_svc();
    ASSERT_NE(msp, nullptr);
    EXPECT_GE(peer, 0);
    EXPECT_EQ(msp->ms_flags, MSF_NONBLOCKING);
    EXPECT_NE(fcntl(msp->ms_fd, F_GETFL) & O_NONBLOCK, 0);
    ASSERT_NE(msp->ms_fbp, nullptr);
    ASSERT_NE(msp->ms_fwbp, nullptr);
    EXPECT_EQ(msp->ms_fbp->fb_fd, msp->ms_fd);
    EXPECT_EQ(msp->ms_fwbp->fwb_fd, msp->ms_fd);
    // Made before the switch, the reader waits in poll, not in read.
    EXPECT_EQ(msp->ms_fbp->fb_flags & FBF_BLOCKING_READS, 0u);
    mgmt_sock_close(msp, 0);
}

TEST_F(MgmtSock, PathLongerThan103BytesIsCut)
{
    // The socket lives at the first 103 bytes of a longer path.
    std::string at = test_dir + "/" + std::string(103 - test_dir.size() - 1, 's');
    ASSERT_EQ(at.size(), 103u);
    int fd = listen_at(at);
    ASSERT_GE(fd, 0);
    static std::string longer;
    longer = at + "/beyond_the_field";
    mgmt_sock_path_hook = [](const char *) { return longer.c_str(); };
    mgmt_sock_t *msp = mgmt_sock_connect("svc");
    EXPECT_NE(msp, nullptr);
    mgmt_sock_close(msp, 0);
    close(fd);
}

TEST_F(MgmtSock, ConnectFailureLeavesNoDescriptor)
{
    // A socket file whose listener has gone refuses connections.
    int gone = listen_at(test_dir + "/gone_mgmt");
    ASSERT_GE(gone, 0);
    close(gone);

    const struct {
        const char *name;
        int err;
    } kCases[] = {
        {"missing", ENOENT},
        {"gone", ECONNREFUSED},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        std::set<int> before = open_fds();
        errno = 0;
        EXPECT_EQ(mgmt_sock_connect(c.name), nullptr);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(open_fds(), before);
    }
}

// Without memory for the output queue (its record, or its chunk list's
// head) no record is returned half made, and the connection is closed.
TEST_F(MgmtSock, ConnectWithoutMemoryForTheQueueLeavesNothing)
{
    for (int failing : {1, 2}) {
        SCOPED_TRACE(failing == 1 ? "queue record" : "queue head");
        std::set<int> before = open_fds();
        queue_alloc_failing = failing;
        errno = 0;
        mgmt_sock_t *msp = mgmt_sock_connect("svc");
        const int err = errno;
        queue_alloc_failing = 0;
        EXPECT_EQ(msp, nullptr);
        EXPECT_EQ(err, ENOMEM);
        EXPECT_EQ(open_fds(), before);
        const int conn = accept(listener, nullptr, nullptr);
        ASSERT_GE(conn, 0);
        char byte;
        EXPECT_EQ(recv(conn, &byte, 1, MSG_DONTWAIT), 0) << "the client end is still open";
        close(conn);
        if (msp != nullptr)
            mgmt_sock_close(msp, 0);
    }
}

// Input.

TEST_F(MgmtSock, TwoLinesOfOneReadComeFromTwoCalls)
{
    mgmt_sock_t *msp = connect_svc();
    ASSERT_NE(msp, nullptr);
    put("a\nb\n");
    EXPECT_STREQ(mgmt_sock_input(msp, 0), "a");
    EXPECT_TRUE(msp->ms_flags & MSF_INPUT_PENDING);

    // With its descriptor number pointing at nothing, the socket would fail
    // any select; the buffered line must not need one.
    const int fd = msp->ms_fd;
    const int dead = dup(fd);
    close(dead);
    msp->ms_fd = dead;
    faults::script(faults::Call::Read, fd);
    faults::script(faults::Call::Poll, fd);
    EXPECT_STREQ(mgmt_sock_input(msp, 0), "b");
    EXPECT_FALSE(msp->ms_flags & MSF_INPUT_PENDING);
    EXPECT_EQ(faults::calls(faults::Call::Read), 0);
    EXPECT_EQ(faults::calls(faults::Call::Poll), 0);
    msp->ms_fd = fd;

    // Nothing buffered: the third call waits for the peer.
    std::thread sender([&] {
        put("c");
        put("\n");
        shutdown(peer, SHUT_WR);
    });
    EXPECT_STREQ(mgmt_sock_input(msp, 0), "c");
    sender.join();
    mgmt_sock_close(msp, 0);
}

TEST_F(MgmtSock, AfterEndOfInputEveryCallReturnsAtOnce)
{
    mgmt_sock_t *msp = connect_svc();
    ASSERT_NE(msp, nullptr);
    put("last");
    shutdown(peer, SHUT_WR);
    EXPECT_STREQ(mgmt_sock_input(msp, 0), "last");
    EXPECT_EQ(mgmt_sock_input(msp, 0), nullptr);
    EXPECT_TRUE(msp->ms_fbp->fb_flags & FBF_EOF);

    const int fd = msp->ms_fd;
    const int dead = dup(fd);
    close(dead);
    msp->ms_fd = dead;  // a select would fail on it
    faults::script(faults::Call::Read, fd);
    faults::script(faults::Call::Poll, fd);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(mgmt_sock_input(msp, 0), nullptr);
    EXPECT_EQ(faults::calls(faults::Call::Read), 0);
    EXPECT_EQ(faults::calls(faults::Call::Poll), 0);
    // Output is still queued without waiting.
    EXPECT_EQ(mgmt_sock_puts(msp, "bye", 0), 3);
    msp->ms_fd = fd;
    mgmt_sock_close(msp, 0);
    EXPECT_EQ(read_all(peer), "bye\n");
}

TEST_F(MgmtSock, TimeoutWithNothingToReadFlushesPendingQueues)
{
    mgmt_sock_t *msp = connect_svc();
    ASSERT_NE(msp, nullptr);
    // Queue output, then have a flush fail so that the queue gets listed.
    ASSERT_EQ(mgmt_sock_puts(msp, "queued", 0), 6);
    faults::script(faults::Call::Write, msp->ms_fd, {faults::fail(EAGAIN)});
    fwbuf_flush(msp->ms_fwbp, 0);
    ASSERT_TRUE(msp->ms_fwbp->fwb_flags & FWBF_PENDING);
    ASSERT_EQ(msp->ms_fwbp->fwb_count, 7);

    EXPECT_EQ(mgmt_sock_input(msp, MSF_USE_TIMEOUT), nullptr);
    EXPECT_EQ(msp->ms_fwbp->fwb_count, 0);
    char got[16] = {};
    EXPECT_EQ(recv(peer, got, sizeof got, MSG_DONTWAIT), 7);
    EXPECT_STREQ(got, "queued\n");

    // The record's bound survives the wait (Linux select writes time left).
    msp->ms_timeout = {0, 2000};
    EXPECT_EQ(mgmt_sock_input(msp, MSF_USE_TIMEOUT), nullptr);
    EXPECT_EQ(msp->ms_timeout.tv_sec, 0);
    EXPECT_EQ(msp->ms_timeout.tv_usec, 2000);
    mgmt_sock_close(msp, 0);
}

// A peer that answers and resets the connection: it leaves the client's
// question unread, so its close reaches the client as a reset.
TEST_F(MgmtSock, LastLineBeforeAResetComesFirst)
{
    mgmt_sock_t *msp = connect_svc();
    ASSERT_NE(msp, nullptr);
    ASSERT_EQ(mgmt_sock_puts(msp, "question", FWBF_SYNC), 8);
    put("answer\n");
    close(peer);
    peer = -1;

    testing::internal::CaptureStderr();
    EXPECT_STREQ(mgmt_sock_input(msp, 0), "answer");
    EXPECT_EQ(mgmt_sock_input(msp, 0), nullptr);
    EXPECT_TRUE(msp->ms_fbp->fb_flags & FBF_EOF);
    EXPECT_EQ(mgmt_sock_input(msp, 0), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    mgmt_sock_close(msp, 0);
}

// Waits over several sockets.

TEST_F(MgmtSock, BufferedInputTurnsTheWaitIntoAPoll)
{
    mgmt_sock_t *a = connect_svc();
    ASSERT_NE(a, nullptr);
    const int peer_a = peer;
    mgmt_sock_t *b = connect_svc();
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(write(peer_a, "1\n2\n", 4), 4);
    EXPECT_STREQ(mgmt_sock_input(a, 0), "1");

    // b has nothing: without the poll this wait (no timeout) would block.
    mgmt_sock_t *inputs[] = {b, nullptr, a};
    EXPECT_EQ(mgmt_sock_wait(inputs, 3, nullptr, 0, nullptr), 1);
    EXPECT_TRUE(a->ms_flags & MSF_INPUT_PENDING);
    EXPECT_FALSE(b->ms_flags & MSF_INPUT_PENDING);

    // Writable output is reported as such.
    mgmt_sock_t *outputs[] = {b};
    EXPECT_EQ(mgmt_sock_wait(nullptr, 0, outputs, 1, nullptr), 1);
    EXPECT_TRUE(b->ms_flags & MSF_OUTPUT_READY);

    mgmt_sock_close(a, 0);
    mgmt_sock_close(b, 0);
    close(peer_a);
}

TEST_F(MgmtSock, DescriptorBeyondTheSetIsRefused)
{
    mgmt_sock_t *msp = connect_svc();
    ASSERT_NE(msp, nullptr);
    const int fd = msp->ms_fd;
    const int high = fcntl(fd, F_DUPFD, FD_SETSIZE);
    if (high < 0) {
        mgmt_sock_close(msp, 0);
        GTEST_SKIP() << "no descriptor above FD_SETSIZE can be had: " << strerror(errno);
    }
    msp->ms_fd = high;
    put("x\n");
    errno = 0;
    EXPECT_EQ(mgmt_sock_input(msp, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(mgmt_sock_puts(msp, "y", 0), -1);
    EXPECT_EQ(errno, EINVAL);
    msp->ms_fd = fd;
    close(high);
    EXPECT_STREQ(mgmt_sock_input(msp, 0), "x");
    mgmt_sock_close(msp, 0);
}

// Output.

TEST_F(MgmtSock, PutsEndsEveryTextWithOneLineFeed)
{
    const struct {
        const char *text;
        int taken;
        const char *sent;
    } kCases[] = {
        {"", 1, "\n"},
        {"abc", 3, "abc\n"},
        {"abc\n", 4, "abc\n"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.text);
        mgmt_sock_t *msp = connect_svc();
        ASSERT_NE(msp, nullptr);
        EXPECT_EQ(mgmt_sock_puts(msp, c.text, 0), c.taken);
        EXPECT_EQ(msp->ms_fwbp->fwb_count, static_cast<int32_t>(strlen(c.sent)));
        mgmt_sock_close(msp, 0);
        EXPECT_EQ(read_all(peer), c.sent);
        close(peer);
        peer = -1;
    }
}

TEST(MgmtSockNull, NullArguments)
{
    errno = 0;
    EXPECT_EQ(mgmt_sock_puts(nullptr, nullptr, 0), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(mgmt_sock_puts(nullptr, "x", 0), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(mgmt_sock_input(nullptr, 0), nullptr);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(mgmt_sock_nblockio(nullptr, 1), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    mgmt_sock_close(nullptr, 0);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(mgmt_sock_connect(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(MgmtSock, OutputWaitRunningOutStillQueues)
{
    mgmt_sock_t *msp = connect_svc();
    ASSERT_NE(msp, nullptr);
    // Fill the socket so that it is not writable.
    ASSERT_NO_FATAL_FAILURE(fill_socket(msp->ms_fd));
    EXPECT_EQ(mgmt_sock_puts(msp, "late", MSF_USE_TIMEOUT), 4);
    EXPECT_FALSE(msp->ms_flags & MSF_OUTPUT_READY);
    EXPECT_EQ(msp->ms_fwbp->fwb_count, 5);

    // Closing cannot drain a full socket: the queue takes the descriptor
    // over, and walks of the pending list finish it once the peer reads.
    const int fd = msp->ms_fd;
    mgmt_sock_close(msp, 0);
    EXPECT_EQ(fwbuf_npending, 1);
    EXPECT_GE(fcntl(fd, F_GETFD), 0);
    std::string got;
    char buf[65536];
    for (int walks = 0; walks < 1000 && fwbuf_npending > 0; walks++) {
        ssize_t n;
        while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            got.append(buf, static_cast<size_t>(n));
        fwbuf_flush(nullptr, 0);
    }
    EXPECT_EQ(fwbuf_npending, 0);
    got += read_all(peer);  // to end of input: the queue closed the descriptor
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(got.substr(got.size() - 5), "late\n");
    EXPECT_EQ(got.find_first_not_of('f'), got.size() - 5);
}

// Only the low 11 bits reach the queue: FWBF_DISCARD (0x800), given to the
// close or kept in the record, leaves the queued output to be written.
TEST_F(MgmtSock, DiscardNeverReachesTheQueue)
{
    for (bool in_record : {false, true}) {
        SCOPED_TRACE(in_record ? "in ms_flags" : "in the call's flags");
        mgmt_sock_t *msp = connect_svc();
        ASSERT_NE(msp, nullptr);
        if (in_record)
            msp->ms_flags |= FWBF_DISCARD;
        EXPECT_EQ(mgmt_sock_puts(msp, "kept", FWBF_DISCARD), 4);
        EXPECT_EQ(msp->ms_fwbp->fwb_count, 5);
        mgmt_sock_close(msp, FWBF_DISCARD);
        EXPECT_EQ(fwbuf_npending, 0);
        EXPECT_EQ(read_all(peer), "kept\n");
        close(peer);
        peer = -1;
    }
}

// A null line says nothing of why through errno: a wait that runs out and
// the end of input both leave it 0; only FBF_EOF tells them apart.
TEST_F(MgmtSock, OnlyEndOfInputSetsFbfEof)
{
    mgmt_sock_t *msp = connect_svc();
    ASSERT_NE(msp, nullptr);
    errno = 0;
    EXPECT_EQ(mgmt_sock_input(msp, MSF_USE_TIMEOUT), nullptr);  // ms_timeout 0
    EXPECT_EQ(errno, 0);
    EXPECT_FALSE(msp->ms_fbp->fb_flags & FBF_EOF);

    shutdown(peer, SHUT_WR);
    errno = 0;
    EXPECT_EQ(mgmt_sock_input(msp, MSF_USE_TIMEOUT), nullptr);
    EXPECT_EQ(errno, 0);
    EXPECT_TRUE(msp->ms_fbp->fb_flags & FBF_EOF);
    mgmt_sock_close(msp, 0);
}

// Once a write has found the peer gone, no text is taken any more: it
// could never be sent.
TEST_F(MgmtSock, NothingIsTakenAfterThePeerHasGone)
{
    static const struct {
        const char *name;
        const char *queued;  // text queued before the peer goes, or null
    } kCases[] = {
        {"the text's own write fails", nullptr},
        {"the flush of older text fails", "older"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        mgmt_sock_t *msp = connect_svc();
        ASSERT_NE(msp, nullptr);
        if (c.queued != nullptr) {
            ASSERT_EQ(mgmt_sock_puts(msp, c.queued, 0), static_cast<int>(strlen(c.queued)));
        }
        close(peer);
        peer = -1;
        errno = 0;
        EXPECT_EQ(mgmt_sock_puts(msp, "lost", FWBF_SYNC), -1);
        EXPECT_EQ(errno, EPIPE);
        EXPECT_TRUE(msp->ms_fwbp->fwb_flags & FWBF_ERROR);
        const int32_t before = msp->ms_fwbp->fwb_count;
        for (uint32_t flags : {0u, uint32_t{FWBF_SYNC}}) {
            SCOPED_TRACE(flags);
            errno = 0;
            EXPECT_EQ(mgmt_sock_puts(msp, "more", flags), -1);
            EXPECT_EQ(errno, EPIPE);
            EXPECT_EQ(msp->ms_fwbp->fwb_count, before);
        }
        mgmt_sock_close(msp, 0);
    }
}

// A peer that never reads, with its socket full and INT32_MAX bytes
// queued for it: one more text is refused, not dropped and reported as
// taken. The queue really holds the 2 GiB, copied from untouched (zero)
// anonymous pages.
TEST_F(MgmtSock, FullQueueRefusesMoreText)
{
    mgmt_sock_t *msp = connect_svc();
    ASSERT_NE(msp, nullptr);
    ASSERT_NO_FATAL_FAILURE(fill_socket(msp->ms_fd));
    const size_t big = INT32_MAX;
    void *zeros = mmap(nullptr, big, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(zeros, MAP_FAILED);
    // Waits bounded by a zero timeout: the socket will not become writable.
    EXPECT_EQ(mgmt_sock_write(msp, zeros, INT32_MAX, MSF_USE_TIMEOUT), INT32_MAX);
    munmap(zeros, big);
    ASSERT_EQ(msp->ms_fwbp->fwb_count, INT32_MAX);

    const std::string text(1000, 't');
    for (uint32_t flags : {0u, uint32_t{FWBF_NONBLOCK}, uint32_t{FWBF_SYNC}}) {
        SCOPED_TRACE(flags);
        errno = 0;
        EXPECT_EQ(mgmt_sock_puts(msp, text.c_str(), flags | MSF_USE_TIMEOUT), -1);
        EXPECT_EQ(errno, ENOBUFS);
        EXPECT_EQ(msp->ms_fwbp->fwb_count, INT32_MAX);
    }
    // Dropped here, since the peer would never take it.
    EXPECT_EQ(fwbuf_flush(msp->ms_fwbp, FWBF_DISCARD), INT32_MAX);
    mgmt_sock_close(msp, 0);
}

// The non-blocking switch.

TEST_F(MgmtSock, NonBlockingSwitch)
{
    mgmt_sock_t *msp = connect_svc();
    ASSERT_NE(msp, nullptr);
    EXPECT_EQ(mgmt_sock_nblockio(msp, 1), 1);
    EXPECT_EQ(mgmt_sock_nblockio(msp, 0), 1);
    EXPECT_EQ(fcntl(msp->ms_fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_FALSE(msp->ms_flags & MSF_NONBLOCKING);
    EXPECT_EQ(mgmt_sock_nblockio(msp, 0), 0);
    EXPECT_EQ(mgmt_sock_nblockio(msp, 1), 0);
    EXPECT_NE(fcntl(msp->ms_fd, F_GETFL) & O_NONBLOCK, 0);

    // Changed behind the record's back.
    fcntl(msp->ms_fd, F_SETFL, fcntl(msp->ms_fd, F_GETFL) & ~O_NONBLOCK);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The dying child runs the test again, with a folder of its own,
    // which it removes first (the connection no longer needs its path).
    EXPECT_DEATH((std::filesystem::remove_all(test_dir), mgmt_sock_nblockio(msp, 0)),
                 insist::report("lib/libmarlock/mgmt-sock/mgmt_sock_nblockio.cc",
                                "nblock == ((mode & O_NONBLOCK) != 0)"));
    mgmt_sock_close(msp, 0);
}

// Teardown.

std::vector<std::string> teardown_log;

TEST_F(MgmtSock, CloseRunsTheTeardownInOrder)
{
    mgmt_sock_t *msp = connect_svc();
    ASSERT_NE(msp, nullptr);
    static int fd;
    fd = msp->ms_fd;
    teardown_log.clear();
    msp->ms_close_notify = [](mgmt_sock_t *, uint32_t flags) {
        teardown_log.push_back("notify " + std::to_string(flags));
    };
    msp->ms_close_func = [](mgmt_sock_t *, void *arg) {
        teardown_log.push_back(std::string("func ") + static_cast<const char *>(arg));
    };
    msp->ms_close_arg = const_cast<char *>("arg");
    msp->ms_free_func = [](mgmt_sock_t *m) {
        teardown_log.push_back(fcntl(fd, F_GETFD) < 0 ? "free, closed" : "free, open");
        teardown_log.push_back(m->ms_fbp != nullptr ? "record intact" : "record scrubbed");
    };
    ASSERT_EQ(mgmt_sock_puts(msp, "out", 0), 3);
    mgmt_sock_close(msp, 0x200000);
    EXPECT_EQ(teardown_log, (std::vector<std::string>{
                                "notify 2097152", "func arg", "free, closed", "record intact"}));
    // The queue drained before it closed the descriptor.
    EXPECT_EQ(read_all(peer), "out\n");
}

TEST(MgmtSockDeath, RecordWithoutReaderEndsTheProcess)
{
    mgmt_sock_t rec = {};
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(mgmt_sock_close(&rec, 0),
                 insist::report("lib/libmarlock/h/mlk/mgmt_sock.h", "msp->ms_fbp != NULL"));
}

// The rolling buffer.

TEST(MgmtSockRolling, ThirtyTwoSlotsInTurnKeptAcrossClose)
{
    std::vector<void **> slots;
    for (int i = 0; i < MGMT_ROLLING_SLOTS; i++)
        slots.push_back(mgmt_get_rolling_buffer());
    EXPECT_EQ(std::set<void **>(slots.begin(), slots.end()).size(), 32u);
    for (int i = 0; i < MGMT_ROLLING_SLOTS; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(mgmt_get_rolling_buffer(), slots[static_cast<size_t>(i)]);
    }

    // No hold is ever taken, so closing never frees what the slots hold.
    void *held = malloc(16);
    void *saved = *slots[0];
    *slots[0] = held;
    mgmt_sock_close(nullptr, 0);
    mgmt_sock_close(nullptr, 0);
    EXPECT_EQ(*slots[0], held);
    EXPECT_EQ(mgmt_get_rolling_buffer(), slots[0]);
    *slots[0] = saved;
    free(held);
}

}  // namespace

// SPDX-License-Identifier: BSD-2-Clause
// The input reader against a plain line splitter, its descriptor served
// from memory through the fault seam: the input chooses how much each read
// returns and how the read, the wait and the count of waiting bytes
// answer, with no system call per read.
//
// Input:
//   byte 0: k = (bits 0-3) + 1 answer bytes follow; they are queued
//           (bits 4-7) + 1 times over, then every call is answered plainly
//   answer: bits 0-4 the read: 0 EINTR, 1 EAGAIN, else at most
//           kReadCaps[value - 2] bytes
//           bits 5-6 the wait: plain, EINTR, POLLHUP alone, POLLIN|POLLHUP
//           bit 7    the count (FIONREAD): plain, or ENOTTY
//   the rest: the stream, where 0xFF c b stands for b written c * 64 times
//           (once when c is 0), so that short inputs make long lines; a
//           0xFF without two bytes after it is itself.
#include <mlk/fbuf.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <string>
#include <string_view>
#include <vector>

#include "support/faults.h"

namespace {

// The harness's own code (decoding the input, the checks) is left out of
// the coverage the fuzzer steers by: only the reader's code should guide
// it, and the harness costs per byte.
#define ORACLE __attribute__((no_sanitize("coverage")))

using faults::Action;

// Read sizes around the reader's own: its initial capacity, the room made
// before a wait and the growth step.
constexpr size_t kReadCaps[] = {1,    2,    3,    4,    5,    7,    8,    15,   16,   31,
                                32,   63,   64,   127,  128,  255,  256,  511,  1000, 1023,
                                1024, 1025, 4095, 4096, 8190, 8191, 8192, 8193, 16384, 65536};
static_assert(std::size(kReadCaps) == 30);

// The expanded stream stays below this, so that a run stays short: lines
// of up to seven times the initial capacity, through three growths, while
// the buffer stays small enough for the allocator's fast path.
constexpr size_t kMaxStream = 60 * 1024;
// Lines beyond this many add nothing but time; the stream ends there.
constexpr size_t kMaxLines = 256;

// The descriptor served; open on /dev/null, so that a call that slipped
// past the seam would read an early end of input and fail the oracle.
int fd = -1;

// The answers of a run. Like the stream they keep their storage across
// runs, reserved at start-up: a run whose allocations and releases do not
// pair up makes libFuzzer look for leaks, which costs more than the run.
constexpr size_t kMaxAnswers = 16 * 16;

struct Answers {
    std::vector<Action> reads, polls, counts;
    int read_failures = 0;

    ORACLE void set(const uint8_t *bytes, size_t k, int rounds)
    {
        static const Action kPolls[] = {faults::pass(), faults::fail(EINTR),
                                        faults::events(POLLHUP), faults::events(POLLIN | POLLHUP)};
        reads.clear();
        polls.clear();
        counts.clear();
        read_failures = 0;
        for (int r = 0; r < rounds; r++) {
            for (size_t i = 0; i < k; i++) {
                uint8_t b = bytes[i];
                unsigned read = b & 31u;
                if (read < 2)
                    read_failures++;
                reads.push_back(read == 0   ? faults::fail(EINTR)
                                : read == 1 ? faults::fail(EAGAIN)
                                            : faults::limit(static_cast<int>(kReadCaps[read - 2])));
                polls.push_back(kPolls[(b >> 5) & 3u]);
                counts.push_back((b & 0x80) ? faults::fail(ENOTTY) : faults::pass());
            }
        }
    }
};
Answers answers;

// The stream: runs written out, cut to kMaxStream bytes and kMaxLines
// lines.
std::string stream;

ORACLE void expand(std::string_view in)
{
    std::string &out = stream;
    out.clear();
    size_t lines = 0;
    for (size_t i = 0; i < in.size() && out.size() < kMaxStream && lines < kMaxLines; i++) {
        size_t count = 1;
        char b = in[i];
        if (static_cast<uint8_t>(b) == 0xFF && i + 2 < in.size()) {
            count = std::max<size_t>(static_cast<uint8_t>(in[i + 1]) * 64, 1);
            b = in[i + 2];
            i += 2;
        }
        if (b == '\n')
            count = std::min(count, kMaxLines - lines);
        lines += b == '\n' ? count : 0;
        out.append(std::min(count, kMaxStream - out.size()), b);
    }
}

// The reference splitter, reading the stream lazily: lines split on LF,
// one CR before the LF dropped, each cut at its first NUL; a last
// unterminated line counts.
struct Reference {
    std::string_view rest;

    ORACLE bool next(std::string_view &line)
    {
        if (rest.empty())
            return false;
        size_t lf = rest.find('\n');
        line = rest.substr(0, lf);
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        line = line.substr(0, line.find('\0'));
        return true;
    }
};

ORACLE void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

ORACLE void check_sound(const fbuf_t *fbp)
{
    check(fbp->fb_pos >= fbp->fb_buf && fbp->fb_count >= 0 &&
          fbp->fb_pos + fbp->fb_count <= fbp->fb_buf + fbp->fb_size &&
          fbp->fb_buf[fbp->fb_size] == '\0');
}

ORACLE void check_line(Reference &want, const char *line)
{
    std::string_view w;
    check(want.next(w) && w == line);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        abort();
    stream.reserve(kMaxStream);
    answers.reads.reserve(kMaxAnswers);
    answers.polls.reserve(kMaxAnswers);
    answers.counts.reserve(kMaxAnswers);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    size_t k = (data[0] & 15u) + 1;
    int rounds = (data[0] >> 4) + 1;
    if (size < 1 + k)
        return 0;
    Answers &a = answers;
    a.set(data + 1, k, rounds);
    expand(std::string_view(reinterpret_cast<const char *>(data) + 1 + k, size - 1 - k));

    faults::serve(fd, stream);
    faults::script(faults::Call::Read, fd, a.reads);
    faults::script(faults::Call::Poll, fd, a.polls);
    faults::script(faults::Call::Ioctl, fd, a.counts);
    fbuf_t *fbp = fbuf_create(fd);
    check(fbp != nullptr);

    Reference want{stream};
    int stalls = 0;
    for (;;) {
        char *line = fbuf_gets(fbp);
        check_sound(fbp);
        if (line != nullptr) {
            check_line(want, line);
            continue;
        }
        if (fbp->fb_flags & FBF_EOF)
            break;
        // No line before the end only when a read asked to be tried again
        // after a wait that saw a hang-up; each such answer is used once.
        check((errno == EAGAIN || errno == EINTR) && ++stalls <= a.read_failures);
    }
    std::string_view extra;
    check(!want.next(extra) && errno == 0);
    check(fbuf_gets(fbp) == nullptr && errno == 0);
    fbuf_close(fbp);
    // What the seam allocated for this run is released in it too.
    faults::reset();
    return 0;
}

// SPDX-License-Identifier: BSD-2-Clause
// Many small writes and a flush into a pipe: the output queue against
// stdio's fwrite and fflush. A thread drains the pipe.
#include <benchmark/benchmark.h>
#include <mlk/fwbuf.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kPieces = 256;      // pieces per flush
constexpr size_t kPiece = 64;     // bytes per piece, ending in a line feed

const std::string &piece()
{
    static const std::string p = std::string(kPiece - 1, 'p') + '\n';
    return p;
}

// A pipe whose read end a thread empties until the write end is closed.
class Drain {
public:
    Drain()
    {
        signal(SIGPIPE, SIG_IGN);
        if (pipe(fds_) != 0)
            abort();
        thread_ = std::thread([this] {
            char buf[65536];
            while (read(fds_[0], buf, sizeof buf) > 0) {
            }
            close(fds_[0]);
        });
    }
    ~Drain() { thread_.join(); }
    int write_fd() const { return fds_[1]; }

private:
    int fds_[2];
    std::thread thread_;
};

void BM_fwbuf_write_flush(benchmark::State &state)
{
    Drain drain;
    fwbuf_t *q = fwbuf_create(drain.write_fd(), 0);
    const std::string &p = piece();
    for (auto _ : state) {
        int32_t taken = 0;
        for (int i = 0; i < kPieces; i++)
            taken += fwbuf_write(q, p.data(), static_cast<uint32_t>(p.size()), 0);
        if (taken != static_cast<int32_t>(kPieces * kPiece) || fwbuf_flush(q, FWBF_SYNC) < 0) {
            state.SkipWithError("fwbuf_write or fwbuf_flush failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPieces * kPiece));
    fwbuf_close(q, 0);  // closes the write end
}

void BM_stdio_fwrite_fflush(benchmark::State &state)
{
    Drain drain;
    FILE *out = fdopen(drain.write_fd(), "w");
    const std::string &p = piece();
    for (auto _ : state) {
        for (int i = 0; i < kPieces; i++)
            fwrite(p.data(), 1, p.size(), out);
        if (fflush(out) != 0) {
            state.SkipWithError("fflush failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPieces * kPiece));
    fclose(out);
}

BENCHMARK(BM_fwbuf_write_flush);
BENCHMARK(BM_stdio_fwrite_fflush);

}  // namespace

BENCHMARK_MAIN();

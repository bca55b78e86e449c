// SPDX-License-Identifier: BSD-2-Clause
// Line reading over a pipe: fbuf_gets against glibc getline on a stdio
// stream of the same pipe. A writer thread keeps the pipe full of 80-byte
// lines, so the reader's own cost, system calls included, is measured.
// Then single long lines, to see that their cost grows linearly.
#include <benchmark/benchmark.h>
#include <mlk/fbuf.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace {

constexpr size_t kLine = 80;  // bytes per line, line feed included

// 64 KiB of lines, written again and again until the reader goes away.
std::string line_block()
{
    std::string block;
    for (int i = 0; block.size() + kLine <= 65536; i++) {
        std::string line = "line " + std::to_string(i) + " ";
        line.resize(kLine - 1, 'x');
        block += line + '\n';
    }
    return block;
}

// A pipe with a writer thread on its write end, which writes the bytes
// once and closes, or with repeat writes them again and again; the read
// end is the benchmark's, and closing it stops the writer (EPIPE). The
// bytes must outlive the feeder.
class Feeder {
public:
    Feeder(std::string_view bytes, bool repeat) : bytes_(bytes), repeat_(repeat)
    {
        signal(SIGPIPE, SIG_IGN);
        if (pipe(fds_) != 0)
            abort();
        thread_ = std::thread([this] { feed(); });
    }
    ~Feeder() { thread_.join(); }
    int read_fd() const { return fds_[0]; }

private:
    // Writes the bytes whole; false when the reader has gone.
    bool write_all() const
    {
        for (std::string_view rest = bytes_; !rest.empty();) {
            ssize_t w = write(fds_[1], rest.data(), rest.size());
            if (w <= 0)
                return false;
            rest.remove_prefix(static_cast<size_t>(w));
        }
        return true;
    }
    void feed()
    {
        while (write_all() && repeat_) {
        }
        close(fds_[1]);
    }
    std::string_view bytes_;
    bool repeat_;
    int fds_[2];
    std::thread thread_;
};

void BM_fbuf_gets(benchmark::State &state)
{
    const std::string block = line_block();
    Feeder feeder(block, true);
    fbuf_t *fb = fbuf_create(feeder.read_fd());
    for (auto _ : state) {
        char *line = fbuf_gets(fb);
        if (line == nullptr) {
            state.SkipWithError("fbuf_gets returned null");
            break;
        }
        benchmark::DoNotOptimize(line);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLine));
    fbuf_close(fb);
    close(feeder.read_fd());
}

void BM_glibc_getline(benchmark::State &state)
{
    const std::string block = line_block();
    Feeder feeder(block, true);
    FILE *in = fdopen(feeder.read_fd(), "r");
    char *line = nullptr;
    size_t cap = 0;
    for (auto _ : state) {
        if (getline(&line, &cap, in) < 0) {
            state.SkipWithError("getline failed");
            break;
        }
        benchmark::DoNotOptimize(line);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLine));
    free(line);
    fclose(in);
}

// One line of state.range(0) bytes, line feed included, read from scratch
// by a new reader over a new pipe: the buffer grows from its initial size
// to the whole line, so the cost of growing is part of every iteration.
// Reading is linear when a 40 MB line costs about 4 times a 10 MB one.
void BM_fbuf_long_line(benchmark::State &state)
{
    // A fixed threshold: every large buffer is fresh mapped memory, for
    // either length. Left to itself, glibc raises the threshold to the
    // size of the blocks freed, up to 32 MiB, so the buffers of a 10 MB
    // line come back from the heap already touched while those of a 40 MB
    // line are new pages each time, and the comparison would be of page
    // faults rather than of the reader.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    const auto n = static_cast<size_t>(state.range(0));
    const std::string line = std::string(n - 1, 'x') + '\n';
    for (auto _ : state) {
        Feeder feeder(line, false);
        fbuf_t *fb = fbuf_create(feeder.read_fd());
        char *got = fbuf_gets(fb);
        bool whole = got != nullptr && got + n - 1 == fb->fb_pos - 1;
        fbuf_close(fb);
        close(feeder.read_fd());
        if (!whole) {
            state.SkipWithError("the line did not come whole");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

BENCHMARK(BM_fbuf_gets);
BENCHMARK(BM_glibc_getline);
BENCHMARK(BM_fbuf_long_line)->Arg(10'000'000)->Arg(40'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Line reading over a pipe: fbuf_gets against glibc getline on a stdio
// stream of the same pipe. A writer thread keeps the pipe full of 80-byte
// lines, so the reader's own cost, system calls included, is measured.
#include <benchmark/benchmark.h>
#include <mlk/fbuf.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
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

// A pipe with a writer thread on its write end; the read end is the
// benchmark's, and closing it stops the writer (EPIPE).
class Feeder {
public:
    Feeder()
    {
        signal(SIGPIPE, SIG_IGN);
        if (pipe(fds_) != 0)
            abort();
        thread_ = std::thread([this] { feed(); });
    }
    ~Feeder() { thread_.join(); }
    int read_fd() const { return fds_[0]; }

private:
    void feed()
    {
        static const std::string block = line_block();
        for (;;) {
            if (write(fds_[1], block.data(), block.size()) < 0)
                break;
        }
        close(fds_[1]);
    }
    int fds_[2];
    std::thread thread_;
};

void BM_fbuf_gets(benchmark::State &state)
{
    Feeder feeder;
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
    Feeder feeder;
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

BENCHMARK(BM_fbuf_gets);
BENCHMARK(BM_glibc_getline);

}  // namespace

BENCHMARK_MAIN();

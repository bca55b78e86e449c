// SPDX-License-Identifier: BSD-2-Clause
// Throughput of xml_escaped_size and xml_escape on 4 KiB of text, without
// and with 5% bytes that need a replacement, against the floor of a plain
// scan and against libxml2's own escaper.
#include <benchmark/benchmark.h>
#include <libxml/entities.h>
#include <libxml/xmlmemory.h>
#include <mlk/xml_codec.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t kTextSize = 4096;

// Printable ASCII words and spaces; with special_percent > 0 that share of
// the bytes is one of & < > or a Latin-1 byte, spread at random.
std::string make_text(int special_percent)
{
    std::mt19937 rng(4096);
    std::uniform_int_distribution<int> letter('a', 'z'), pct(0, 99), pick(0, 3);
    static const char specials[] = {'&', '<', '>', '\xe9'};
    std::string s;
    s.reserve(kTextSize);
    while (s.size() < kTextSize) {
        if (pct(rng) < special_percent)
            s += specials[pick(rng)];
        else if (s.size() % 8 == 7)
            s += ' ';
        else
            s += static_cast<char>(letter(rng));
    }
    return s;
}

const std::string &text(int special_percent)
{
    static const std::string plain = make_text(0), special = make_text(5);
    return special_percent == 0 ? plain : special;
}

void BM_xml_escaped_size(benchmark::State &state)
{
    const std::string &t = text(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(xml_escaped_size(t.c_str(), 0, 0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void BM_xml_escape(benchmark::State &state)
{
    const std::string &t = text(static_cast<int>(state.range(0)));
    int n = xml_escaped_size(t.c_str(), 0, 0);
    std::vector<char> dst(static_cast<size_t>(n > 0 ? n : static_cast<int>(t.size())) + 1);
    for (auto _ : state) {
        int r = xml_escape(dst.data(), static_cast<int>(dst.size()), t.c_str(), 0, 0);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

// The floor for a one-pass sizing: a byte loop over a 256-entry table of
// piece lengths (0 marks a byte copied as it is).
std::array<unsigned char, 256> piece_lengths()
{
    std::array<unsigned char, 256> len{};
    for (int c = 0; c < 256; c++) {
        if (c >= 0x80 || c == 0x7f)
            len[c] = c >= 100 ? 6 : 5;
        else if (c < 0x20 && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r')
            len[c] = 8;
    }
    len['&'] = 5;
    len['<'] = len['>'] = 4;
    return len;
}

void BM_baseline_table_loop(benchmark::State &state)
{
    static const std::array<unsigned char, 256> len = piece_lengths();
    const std::string &t = text(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        size_t total = 0;
        unsigned replaced = 0;
        for (const unsigned char *s = reinterpret_cast<const unsigned char *>(t.c_str()); *s; s++) {
            total += len[*s] ? len[*s] : 1;
            replaced |= len[*s];
        }
        benchmark::DoNotOptimize(replaced ? total : 0);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

// A plain byte loop that only tests each byte for needing a replacement,
// over the length found first: a scan the compiler can vectorise.
void BM_baseline_byte_loop(benchmark::State &state)
{
    const std::string &t = text(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const unsigned char *s = reinterpret_cast<const unsigned char *>(t.c_str());
        size_t n = strlen(t.c_str()), specials = 0;
        for (size_t i = 0; i < n; i++) {
            unsigned c = s[i];
            specials += (c == '&') | (c == '<') | (c == '>') | (c >= 0x7f) |
                        ((c < 0x20) & ((c < '\t') | (c > '\r')));
        }
        benchmark::DoNotOptimize(specials);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

// The floor of any scan: the C library's vectorised search (strlen, then
// memchr from one ampersand to the next) over the whole text.
void BM_baseline_memchr(benchmark::State &state)
{
    const std::string &t = text(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const char *s = t.c_str();
        const char *end = s + strlen(s);
        size_t hits = 0;
        while ((s = static_cast<const char *>(memchr(s, '&', static_cast<size_t>(end - s))))) {
            hits++;
            s++;
        }
        benchmark::DoNotOptimize(hits);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void BM_libxml2_xmlEncodeSpecialChars(benchmark::State &state)
{
    const std::string &t = text(static_cast<int>(state.range(0)));
    const xmlChar *in = reinterpret_cast<const xmlChar *>(t.c_str());
    for (auto _ : state) {
        xmlChar *out = xmlEncodeSpecialChars(nullptr, in);
        benchmark::DoNotOptimize(out);
        xmlFree(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

// Argument: percent of bytes needing a replacement.
BENCHMARK(BM_xml_escaped_size)->Arg(0)->Arg(5);
BENCHMARK(BM_xml_escape)->Arg(0)->Arg(5);
BENCHMARK(BM_baseline_table_loop)->Arg(0)->Arg(5);
BENCHMARK(BM_baseline_byte_loop)->Arg(0)->Arg(5);
BENCHMARK(BM_baseline_memchr)->Arg(0)->Arg(5);
BENCHMARK(BM_libxml2_xmlEncodeSpecialChars)->Arg(0)->Arg(5);

}  // namespace

BENCHMARK_MAIN();

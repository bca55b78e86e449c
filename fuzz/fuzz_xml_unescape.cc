// SPDX-License-Identifier: BSD-2-Clause
// xml_unescape: never writes past size, never lengthens the text, succeeds
// exactly when the decoded text and its terminator fit, and decodes in
// place as it does into a separate buffer.
#include <mlk/xml_codec.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// Decodes src into a heap buffer of exactly size bytes (so that the
// address sanitizer sees any byte written past it) filled with fill.
std::unique_ptr<char[]> decode(const std::string &src, int size, char fill, int &result)
{
    size_t n = size > 0 ? static_cast<size_t>(size) : 0;
    std::unique_ptr<char[]> buf(new char[n]);
    memset(buf.get(), fill, n);
    result = xml_unescape(buf.get(), size, src.c_str(), 0);
    return buf;
}

// Decoded length of src: the bytes written before the terminator, told
// apart from untouched ones by decoding over two different fills.
size_t decoded_length(const std::string &src, int size)
{
    int r0 = 0;
    int r1 = 0;
    auto a = decode(src, size, '\0', r0);
    auto b = decode(src, size, '\xff', r1);
    check(r0 == 0 && r1 == 0);  // the source's own length always suffices
    size_t n = 0;
    while (n < static_cast<size_t>(size) && a[n] == b[n])
        n++;
    check(n >= 1);
    return n - 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    std::string src(reinterpret_cast<const char *>(data), size);
    src.resize(strlen(src.c_str()));  // the text ends at its first NUL
    int full = static_cast<int>(src.size()) + 1;

    size_t len = decoded_length(src, full);
    check(len <= src.size());
    int result = 0;
    auto want = decode(src, full, '\0', result);

    // Room: success exactly from len + 1 on; the bytes that fit are those
    // of the full decoding.
    int pick = size > 0 ? data[0] % (full + 1) : 0;
    for (int s : {static_cast<int>(len) + 1, static_cast<int>(len), 0, -1, pick, full / 2}) {
        auto got = decode(src, s, '\x5a', result);
        check(result == (s >= static_cast<int>(len) + 1 ? 0 : 1));
        size_t fits = s > 0 ? std::min(static_cast<size_t>(s), len + 1) : 0;
        check(memcmp(got.get(), want.get(), fits) == 0);
    }

    // In place, with the source's own buffer sized exactly.
    std::unique_ptr<char[]> in_place(new char[src.size() + 1]);
    memcpy(in_place.get(), src.c_str(), src.size() + 1);
    check(xml_unescape(in_place.get(), full, in_place.get(), 1) == 0);
    check(memcmp(in_place.get(), want.get(), len + 1) == 0);
    return 0;
}

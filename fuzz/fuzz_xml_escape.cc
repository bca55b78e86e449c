// SPDX-License-Identifier: BSD-2-Clause
// xml_escape and xml_escaped_size: the size is the escaper's output length,
// decoding the output gives back the text, and with the section-sign flag
// every replaced control byte comes back as 0xA7. The first input byte
// picks the attribute flag, the rest is the text.
#include <mlk/xml_codec.h>

#include <cctype>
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

// Escapes text into a heap buffer of exactly N + 1 bytes and checks the
// agreement with xml_escaped_size; returns the escaped text.
std::string escape(const std::string &text, int attr, unsigned flags)
{
    int n = xml_escaped_size(text.c_str(), attr, flags);
    check(n >= 0);
    int len = n != 0 ? n : static_cast<int>(text.size());
    std::unique_ptr<char[]> exact(new char[static_cast<size_t>(len) + 1]);
    check(xml_escape(exact.get(), len + 1, text.c_str(), attr, flags) == 0);
    check(strlen(exact.get()) == static_cast<size_t>(len));
    if (n == 0)
        check(text == exact.get());
    std::unique_ptr<char[]> short_by_one(new char[static_cast<size_t>(len)]);
    check(xml_escape(short_by_one.get(), len, text.c_str(), attr, flags) == 1);
    return exact.get();
}

std::string unescape(const std::string &escaped)
{
    std::unique_ptr<char[]> out(new char[escaped.size() + 1]);
    check(xml_unescape(out.get(), static_cast<int>(escaped.size()) + 1, escaped.c_str(), 0) == 0);
    return out.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 4096)
        return 0;
    int attr = data[0] & 1;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text.resize(strlen(text.c_str()));

    check(unescape(escape(text, attr, 0)) == text);

    std::string lossy = text;
    for (char &c : lossy) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 && !isspace(u))
            c = '\xa7';
    }
    check(unescape(escape(text, attr, 1)) == lossy);
    return 0;
}

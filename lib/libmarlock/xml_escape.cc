// Escaping of byte strings for XML character data and attribute values.
#include <mlk/xml_codec.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// The replacement for one byte: text (null when the byte is copied) and
// its length. Numeric references are formatted into scratch.
struct Piece {
    const char *text;
    int len;
};

constexpr int kScratch = 9;  // longest reference, "&#xe01f;", and its NUL

bool copied_as_is(unsigned char c)
{
    return c < 0x80 && (isprint(c) || isspace(c));
}

Piece numeric(char *scratch, const char *format, unsigned value)
{
    int n = snprintf(scratch, kScratch, format, value);
    return {scratch, n};
}

Piece piece_of(unsigned char c, int attr, unsigned flags, char *scratch)
{
    switch (c) {
    case '&':
        return {"&amp;", 5};
    case '<':
        return {"&lt;", 4};
    case '>':
        return {"&gt;", 4};
    case '"':
        return attr ? Piece{"&quot;", 6} : Piece{nullptr, 1};
    case '\'':
        return attr ? Piece{"&apos;", 6} : Piece{nullptr, 1};
    default:
        break;
    }
    if (copied_as_is(c))
        return {nullptr, 1};
    if (c == '\t' || c == '\n' || c == '\r')
        return numeric(scratch, "&#%u;", c);
    if (c < 0x20)
        return (flags & XML_ESCAPE_SECTION_SIGN) ? Piece{"&#167;", 6}
                                                 : numeric(scratch, "&#x%04x;", 0xE000u + c);
    return numeric(scratch, "&#%u;", c);
}

}  // namespace

extern "C" int xml_escaped_size(const char *src, int attr, unsigned flags)
{
    if (src == nullptr)
        return 0;
    char scratch[kScratch];
    int total = 0;
    bool replaced = false;
    for (const unsigned char *s = reinterpret_cast<const unsigned char *>(src); *s; s++) {
        Piece p = piece_of(*s, attr, flags, scratch);
        total += p.len;
        replaced |= p.text != nullptr;
    }
    return replaced ? total : 0;
}

extern "C" int xml_escape(char *dst, int size, const char *src, int attr, unsigned flags)
{
    char scratch[kScratch];
    int remaining = size;
    for (const unsigned char *s = reinterpret_cast<const unsigned char *>(src); *s; s++) {
        Piece p = piece_of(*s, attr, flags, scratch);
        remaining -= p.len;
        if (remaining <= 0)
            return 1;
        if (p.text == nullptr) {
            *dst++ = static_cast<char>(*s);
        } else {
            memcpy(dst, p.text, p.len);
            dst += p.len;
        }
    }
    if (remaining <= 0)
        return 1;
    *dst = '\0';
    return 0;
}

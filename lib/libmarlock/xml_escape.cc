// SPDX-License-Identifier: BSD-2-Clause
// Escaping of byte strings for XML character data and attribute values.
//
// Each source byte becomes one piece: the byte itself, or a replacement
// text. Bytes below 0x80 that the C library classes as printable or white
// space in the current locale are copied; the classes are read afresh at
// every call (nothing is cached), so a setlocale between calls is honoured.
// Replacement texts come from tables built at compile time, so neither
// function formats anything at run time; both make one pass and allocate
// nothing.
#include <mlk/xml_codec.h>

#include <array>
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// A replacement text; at most 8 characters ("&#xe01f;").
struct Ref {
    char text[8];
    int len;
};

constexpr Ref decimal_ref(unsigned v)
{
    Ref r{};
    int i = 0;
    r.text[i++] = '&';
    r.text[i++] = '#';
    if (v >= 100)
        r.text[i++] = static_cast<char>('0' + v / 100);
    if (v >= 10)
        r.text[i++] = static_cast<char>('0' + v / 10 % 10);
    r.text[i++] = static_cast<char>('0' + v % 10);
    r.text[i++] = ';';
    r.len = i;
    return r;
}

// Control byte v (below 0x20) as U+E000 + v, four lower-case hex digits.
constexpr Ref private_use_ref(unsigned v)
{
    constexpr char hex[] = "0123456789abcdef";
    return {{'&', '#', 'x', 'e', '0', hex[v >> 4], hex[v & 0xF], ';'}, 8};
}

constexpr auto kDecimal = [] {
    std::array<Ref, 256> t{};
    for (unsigned v = 0; v < 256; v++)
        t[v] = decimal_ref(v);
    return t;
}();

constexpr auto kPrivateUse = [] {
    std::array<Ref, 0x20> t{};
    for (unsigned v = 0; v < 0x20; v++)
        t[v] = private_use_ref(v);
    return t;
}();

constexpr Ref kAmp{"&amp;", 5};
constexpr Ref kLt{"&lt;", 4};
constexpr Ref kGt{"&gt;", 4};
constexpr Ref kQuot{"&quot;", 6};
constexpr Ref kApos{"&apos;", 6};
constexpr Ref kSection{"&#167;", 6};

// Bytes that are copied whenever the locale classes them as printable or
// white space: 0x01 to 0x7F except the markup characters and the quotes,
// whose rows of the table come first.
constexpr bool class_decides(unsigned c)
{
    return c >= 1 && c < 0x80 && c != '&' && c != '<' && c != '>' && c != '"' && c != '\'';
}

#ifdef __GLIBC__
// glibc's isprint and isspace read this classification table of the
// current locale. Taking it once per call and masking each entry with the
// classes that matter for that byte (none for bytes the class row never
// decides) leaves one test per byte on plain text.
class Classes {
public:
    Classes() : table_(*__ctype_b_loc()) {}
    // True for a byte that the class row of the table copies; false for
    // NUL and for every byte whose piece another row decides.
    bool plain(unsigned char c) const { return (table_[c] & kWanted[c]) != 0; }

private:
    static constexpr auto kWanted = [] {
        std::array<unsigned short, 256> t{};
        for (unsigned c = 0; c < 256; c++)
            t[c] = class_decides(c) ? static_cast<unsigned short>(_ISprint | _ISspace) : 0;
        return t;
    }();
    const unsigned short *table_;
};
#else
class Classes {
public:
    bool plain(unsigned char c) const { return class_decides(c) && (isprint(c) || isspace(c)); }
};
#endif

// The first byte at or after s that is not plain. Unrolled because plain
// text spends all its time here; each byte is tested before the next is
// read, so nothing past the terminator is touched.
inline const unsigned char *skip_plain(const Classes &classes, const unsigned char *s)
{
    for (;; s += 4) {
        if (!classes.plain(s[0]))
            return s;
        if (!classes.plain(s[1]))
            return s + 1;
        if (!classes.plain(s[2]))
            return s + 2;
        if (!classes.plain(s[3]))
            return s + 3;
    }
}

// The piece of a byte that is not plain; null when it is copied (only
// a quote outside an attribute value).
const Ref *replacement(unsigned char c, int attr, unsigned flags)
{
    switch (c) {
    case '&':
        return &kAmp;
    case '<':
        return &kLt;
    case '>':
        return &kGt;
    case '"':
        return attr ? &kQuot : nullptr;
    case '\'':
        return attr ? &kApos : nullptr;
    case '\t':
    case '\n':
    case '\r':
        // Kept as the escaping rules give it, though glibc reaches it in no
        // locale: POSIX puts these three in every locale's white space, and
        // white space is copied before this is asked.
        return &kDecimal[c];
    default:
        break;
    }
    if (c < 0x20)
        return (flags & XML_ESCAPE_SECTION_SIGN) ? &kSection : &kPrivateUse[c];
    return &kDecimal[c];
}

const unsigned char *bytes(const char *s) { return reinterpret_cast<const unsigned char *>(s); }

}  // namespace

// A length beyond INT_MAX is reported as INT_MAX: no buffer whose size fits
// the int of xml_escape can hold it, so xml_escape fails for every size, as
// it must for any size below the true length plus one.
extern "C" int xml_escaped_size(const char *src, int attr, unsigned flags)
{
    if (src == nullptr)
        return 0;
    const Classes classes;
    const unsigned char *s = bytes(src);
    uint64_t extra = 0;  // replacement bytes beyond one per source byte
    bool replaced = false;
    for (;; s++) {
        s = skip_plain(classes, s);
        unsigned char c = *s;
        if (c == 0)
            break;
        if (const Ref *r = replacement(c, attr, flags)) {
            extra += static_cast<uint64_t>(r->len - 1);
            replaced = true;
        }
    }
    if (!replaced)
        return 0;
    uint64_t total = static_cast<uint64_t>(s - bytes(src)) + extra;
    return total > INT_MAX ? INT_MAX : static_cast<int>(total);
}

// A piece is written only when, after it, at least one byte is left for
// the terminator; so a failed call leaves whole pieces and no terminator.
extern "C" int xml_escape(char *dst, int size, const char *src, int attr, unsigned flags)
{
    const Classes classes;
    const unsigned char *s = bytes(src);
    ptrdiff_t remaining = size;
    for (;;) {
        const unsigned char *run = s;
        s = skip_plain(classes, s);
        ptrdiff_t n = s - run;
        if (n >= remaining) {  // also an empty source with size <= 0
            if (remaining > 1)
                memcpy(dst, run, static_cast<size_t>(remaining - 1));
            return 1;
        }
        memcpy(dst, run, static_cast<size_t>(n));
        dst += n;
        remaining -= n;
        unsigned char c = *s++;
        if (c == 0)
            break;
        const Ref *r = replacement(c, attr, flags);
        int len = r ? r->len : 1;
        remaining -= len;
        if (remaining <= 0)
            return 1;
        if (r)
            memcpy(dst, r->text, static_cast<size_t>(len));
        else
            *dst = static_cast<char>(c);
        dst += len;
    }
    *dst = '\0';  // remaining >= 1 here
    return 0;
}

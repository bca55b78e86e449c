// SPDX-License-Identifier: BSD-2-Clause
// Decoding of XML references, and splitting of start-tag attribute lists
// into name/value pairs decoded in place.
#include <mlk/msgcat.h>
#include <mlk/xml_codec.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// Cleared by the first report of a malformed numeric reference: a peer that
// sends many of them costs one log line per process, not one per reference.
bool report_pending = true;

// One decoded piece of the source: its byte and where decoding goes on.
struct Piece {
    char byte;
    const char *next;
};

struct Named {
    const char *name;  // after the "&", ";" included
    size_t len;
    char byte;
};

constexpr Named kNamed[] = {
    {"gt;", 3, '>'}, {"lt;", 3, '<'}, {"amp;", 4, '&'}, {"quot;", 5, '"'}, {"apos;", 5, '\''},
};

bool named_reference(const char *amp, Piece &piece)
{
    for (const Named &n : kNamed) {
        if (strncmp(amp + 1, n.name, n.len) == 0) {
            piece = {n.byte, amp + 1 + n.len};
            return true;
        }
    }
    return false;
}

void report_malformed(const char *amp)
{
    if (!report_pending)
        return;
    report_pending = false;
    MLK_LOG_XML_DECODE_FAILED(amp);
}

// "&#" or "&#x" at amp: the low 8 bits of the number that strtoul reads.
// A number not followed by ";" still yields its byte; the rest of the
// reference, through the next ";" or to the end of the source, is skipped.
Piece numeric_reference(const char *amp)
{
    bool hex = amp[2] == 'x';
    const char *digits = amp + (hex ? 3 : 2);
    char *end = nullptr;
    int saved = errno;  // strtoul sets ERANGE on overflow
    unsigned long value = strtoul(digits, &end, hex ? 16 : 10);
    errno = saved;
    char byte = static_cast<char>(value & 0xFF);
    if (*end == ';')
        return {byte, end + 1};
    report_malformed(amp);
    // strtoul stops at the first byte it cannot use, and ";" is never one
    // of those it uses, so the next ";" from amp is the next from end.
    const char *semi = strchr(end, ';');
    return {byte, semi ? semi + 1 : end + strlen(end)};
}

Piece reference(const char *amp)
{
    Piece piece;
    if (named_reference(amp, piece))
        return piece;
    if (amp[1] == '#')
        return numeric_reference(amp);
    return {'&', amp + 1};  // not a reference: the "&" is an ordinary byte
}

// White space of the current locale; bytes from 0x80 never are.
bool blank(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x80 && isspace(u);
}

char *skip_blanks(char *p)
{
    while (blank(*p))
        p++;
    return p;
}

// Ends the name that starts at name and runs to the "=" at eq: a NUL goes
// over the first of the blanks directly before the "=", or over the "=".
void end_name(char *name, char *eq)
{
    char *end = eq;
    while (end > name && blank(end[-1]))
        end--;
    *end = '\0';
}

// Parses one attribute at p (not blank, not the end). On success stores
// its name and value pointers and returns the byte after the closing
// quote; returns null for a malformed attribute.
char *parse_one(char *p, char *&name, char *&value)
{
    char *eq = strchr(p, '=');
    if (eq == nullptr)
        return nullptr;
    end_name(p, eq);
    char *open = skip_blanks(eq + 1);
    if (*open != '"' && *open != '\'')
        return nullptr;
    char *close = strchr(open + 1, *open);
    if (close == nullptr)
        return nullptr;
    ptrdiff_t len = close - (open + 1);
    if (len >= INT_MAX)  // too long for xml_unescape's size
        return nullptr;
    *close = '\0';
    xml_unescape(open + 1, static_cast<int>(len) + 1, open + 1, 1);
    name = p;
    value = open + 1;
    return close + 1;
}

}  // namespace

// Decoding never lengthens the text: every piece consumes at least one
// source byte and writes one, so with dst == src the write position never
// passes the read position and each reference is read before its byte is
// written over it.
extern "C" int xml_unescape(char *dst, int size, const char *src, int)
{
    ptrdiff_t room = size;
    const char *s = src;
    while (*s) {
        const char *amp = strchrnul(s, '&');
        ptrdiff_t n = amp - s;
        if (n > room) {
            if (room > 0)
                memmove(dst, s, static_cast<size_t>(room));
            return 1;
        }
        memmove(dst, s, static_cast<size_t>(n));  // dst and s may overlap
        dst += n;
        room -= n;
        if (*amp == '\0')
            break;
        Piece piece = reference(amp);
        if (room <= 0)
            return 1;
        *dst++ = piece.byte;
        room--;
        s = piece.next;
    }
    if (room <= 0)
        return 1;
    *dst = '\0';
    return 0;
}

// With exactly one slot free and an attribute still to come, the pair
// cannot be stored: the free slot gets a null pointer, so that the array
// always ends in one when it has room for it, and the result is 1. The
// text of that attribute is left untouched.
extern "C" int xml_parse_attributes(char **attrs, unsigned nslots, char *text)
{
    if (text == nullptr || *text == '\0') {
        if (nslots > 0)
            attrs[0] = nullptr;
        return 1;
    }
    unsigned used = 0;
    char *p = text;
    while (*p) {
        if (used >= nslots)
            return 1;
        p = skip_blanks(p);
        if (*p == '\0')
            break;
        if (nslots - used < 2) {
            attrs[used] = nullptr;
            return 1;
        }
        char *name = nullptr;
        char *value = nullptr;
        p = parse_one(p, name, value);
        if (p == nullptr) {
            attrs[used] = nullptr;
            return 1;
        }
        attrs[used++] = name;
        attrs[used++] = value;
    }
    if (used < nslots)
        attrs[used] = nullptr;
    return 0;
}

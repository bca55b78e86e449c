// SPDX-License-Identifier: BSD-2-Clause
// Logging to standard error with syslog priorities, and the "%m" expansion.
#include <mlk/compat.h>
#include <mlk/logging.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Messages above this priority (debug) are dropped. Fixed for the process.
constexpr int log_threshold = LOG_INFO;

constexpr size_t expand_size = 1024;   // the expanded format and its NUL
constexpr size_t errtext_size = 64;

// Characters that may stand between a '%' and its conversion letter: flags,
// width, precision, argument positions and length modifiers.
constexpr char conv_chars[] = "0123456789.*$-+ #'IhlLqjzt";

// The length of the longest prefix of fmt[0..len) that does not end inside
// a conversion: len itself, or the offset of a '%' whose conversion is not
// finished by len.
size_t closed_prefix(const char *fmt, size_t len)
{
    size_t i = 0;
    while (i < len) {
        if (fmt[i] != '%') {
            i++;
            continue;
        }
        size_t j = i + 1;
        while (j < len && fmt[j] != '%' && strchr(conv_chars, fmt[j]) != nullptr)
            j++;
        if (j >= len)
            return i;
        i = j + 1;  // past the conversion letter (or the second '%' of "%%")
    }
    return len;
}

// Cuts fmt[0..len), which ends after a whole conversion, back by one
// conversion at a time until the argument numbers that its positional
// conversions name ("%2$s", "%*3$d") leave no gap below the highest. The
// C library refuses a gap (glibc aborts), and a cut can drop the one
// conversion that named a lower number ("%2$s%1$d" cut after "%2$s").
size_t without_gaps(const char *fmt, size_t len)
{
    for (;;) {
        uint64_t named = 0;   // bit n - 1 for argument number n
        bool beyond = false;  // a number that the bits cannot hold
        size_t last = 0;      // start of the last conversion
        for (size_t i = 0; i < len; i++) {
            if (fmt[i] != '%')
                continue;
            if (i + 1 < len && fmt[i + 1] == '%') {
                i++;
                continue;
            }
            last = i;
            size_t n = 0;
            for (i++; i < len && strchr(conv_chars, fmt[i]) != nullptr; i++) {
                if (fmt[i] >= '0' && fmt[i] <= '9') {
                    n = std::min<size_t>(n * 10 + static_cast<size_t>(fmt[i] - '0'), 65);
                    continue;
                }
                if (fmt[i] == '$' && (n < 1 || n > 64))
                    beyond = true;
                else if (fmt[i] == '$')
                    named |= uint64_t{1} << (n - 1);
                n = 0;
            }
        }
        if (!beyond && (named & (named + 1)) == 0)
            return len;
        len = last;
    }
}

// The text of err in buf; an unknown error number gives the text of EINVAL.
void error_text(int err, char *buf, size_t size)
{
    buf[0] = '\0';
    if (mlk_strerror_r(err, buf, size) == EINVAL)
        mlk_strerror_r(EINVAL, buf, size);
    buf[size - 1] = '\0';
}

// Writes text so that it prints as itself when the result is used as a
// format: every '%' is doubled. (glibc's error texts contain none, so
// real output is unchanged; a text with one cannot turn into a conversion.)
void put_literal(FILE *f, const char *text)
{
    while (const char *pct = strchr(text, '%')) {
        fwrite(text, 1, static_cast<size_t>(pct - text), f);
        fputs("%%", f);
        text = pct + 1;
    }
    fputs(text, f);
}

// Copies format into f with every "%" directly followed by "m" replaced by
// errtext. A caller's segment that ends in an unfinished conversion (as the
// first '%' of "%%m" does) is closed with a '%', so that the error text
// never becomes part of a conversion: "%%m" prints as '%' and the text.
void expand_into(FILE *f, const char *format, const char *errtext)
{
    const char *seg = format;
    while (const char *m = strstr(seg, "%m")) {
        size_t n = static_cast<size_t>(m - seg);
        fwrite(seg, 1, n, f);
        if (closed_prefix(seg, n) != n)
            fputc('%', f);
        put_literal(f, errtext);
        seg = m + 2;
    }
    fputs(seg, f);
}

// Builds the expanded format in out (expand_size bytes). False when the
// stream on out cannot be made. A cut that leaves an unfinished conversion
// at the end drops it, and so a conversion whose loss leaves a gap in the
// argument numbers, so the result is always a well-formed format.
bool expand(const char *format, int err, char *out)
{
    FILE *f = mlk_bounded_stream(out, expand_size);
    if (f == nullptr)
        return false;
    char errtext[errtext_size];
    error_text(err, errtext, sizeof errtext);
    expand_into(f, format, errtext);
    fclose(f);
    size_t kept = strlen(out);
    size_t len = closed_prefix(out, kept);
    // Only a cut, which fills the buffer, can open a gap in the argument
    // numbers.
    if (kept == expand_size - 1)
        len = without_gaps(out, len);
    out[len] = '\0';
    return true;
}

}  // namespace

extern "C" void vlogging(int priority, const char *format, va_list ap)
{
    int p = priority & LOG_PRIMASK;
    if (p > log_threshold)
        return;
    int saved = errno;
    char expanded[expand_size];
    if (strstr(format, "%m") != nullptr && expand(format, saved, expanded))
        format = expanded;
    // The C library may expand an unexpanded "%m" itself: it must see the
    // caller's errno, not what a failed expansion left.
    errno = saved;
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    errno = saved;
    if (p == LOG_EMERG)
        abort();
}

extern "C" void logging(int priority, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vlogging(priority, format, ap);
    va_end(ap);
}

extern "C" void logging_tagged(int priority, const char * /*tag*/,
                               const char *const * /*params*/, const char *format, ...)
{
    // Standard error carries only the formatted text; the tag and the
    // parameter names matter to structured destinations only.
    va_list ap;
    va_start(ap, format);
    vlogging(priority, format, ap);
    va_end(ap);
}

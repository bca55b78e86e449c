// SPDX-License-Identifier: BSD-2-Clause
// The management-XML output library as the tool uses it: one well-formed
// document on standard output, whatever bytes the texts hold.
//
// Layout: one element per line, two spaces of indent per level, an element
// with text on one line with nothing added around the text, an element with
// no content as <name/>. The end of a start tag is held back until it is
// known whether text or child elements follow. Output goes through stdout's
// own buffer and is flushed when the outermost element is complete
// (xml_subtree_once, or the close of an outermost xml_send_open or
// xml_send_all) and at xml_subtree_unwind. Nothing is written while
// xml_on_board is 0.
//
// Every text and attribute value is escaped by xml_escape (flags 0, so a
// control byte keeps its identity as a private-use reference). Some bytes
// that the codec copies as white space are written as references here:
// vertical tab and form feed, which XML does not allow at all (as
// private-use references like the other control bytes); a CR in text, and
// a tab, LF or CR in an attribute value, which a parser would turn into LF
// or spaces so that the value would not read back as written.
//
// Closing is strictly innermost first: a close that names any other tag,
// or that finds nothing open, is refused (-1) and writes nothing.
//
// Memory that cannot be had ends the document where it stands: the call
// that met it and every later one write nothing and are refused, and
// xml_output_error tells the caller, which must treat it as output that
// could not be written. No exception leaves this library.
#include "platform/mgmtxml.h"

#include <mlk/logging.h>
#include <mlk/xml_codec.h>

#include <algorithm>
#include <cstdarg>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// The namespace of the xnm prefix in the error report's element name.
constexpr char kXnmNamespace[] = X509TOOL_XNM_NAMESPACE;

// Longer texts are escaped piece by piece, which keeps every size that the
// codec computes far below INT_MAX.
constexpr size_t kChunk = size_t{1} << 20;

// The open elements, innermost last.
std::vector<const tag_entry *> open_tags;
bool start_pending = false;  // the innermost start tag still lacks its '>'
bool at_line_start = true;
int output_error = 0;        // errno of the failure that ended the output

// Where escaped text goes: standard output, or an attribute text.
struct Sink {
    std::string *str = nullptr;

    void write(const char *s, size_t n) const
    {
        if (str != nullptr)
            str->append(s, n);
        else
            fwrite(s, 1, n, stdout);
    }
};

void put(const char *s) noexcept
{
    Sink{}.write(s, strlen(s));
}

void indent(size_t depth) noexcept
{
    static const char spaces[] = "                                ";
    for (size_t n = 2 * depth; n > 0;) {
        size_t k = std::min(n, sizeof spaces - 1);
        Sink{}.write(spaces, k);
        n -= k;
    }
}

// The reference for a byte that the codec copies but the output must not
// hold raw. Vertical tab and form feed are no XML characters at all: like
// every other control byte they become private-use references.
int kept_ref(char *ref, size_t size, unsigned char c) noexcept
{
    if (c == '\v' || c == '\f')
        return snprintf(ref, size, "&#x%04x;", 0xE000u + c);
    return snprintf(ref, size, "&#%u;", c);
}

// Writes escaped text s, with the bytes that a parser would reject or
// not keep as they are written as references.
void put_kept(Sink sink, const char *s, bool attr)
{
    const char *special = attr ? "\v\f\t\n\r" : "\v\f\r";
    for (;;) {
        size_t n = strcspn(s, special);
        sink.write(s, n);
        if (s[n] == '\0')
            return;
        char ref[9];
        int len = kept_ref(ref, sizeof ref, static_cast<unsigned char>(s[n]));
        sink.write(ref, static_cast<size_t>(len));
        s += n + 1;
    }
}

// Escapes one NUL-terminated piece; copies nothing when nothing needs it.
void put_piece(Sink sink, const char *s, bool attr)
{
    int n = xml_escaped_size(s, attr, 0);
    if (n == 0) {
        put_kept(sink, s, attr);
        return;
    }
    static std::vector<char> escaped;
    escaped.resize(static_cast<size_t>(n) + 1);
    int rc = xml_escape(escaped.data(), n + 1, s, attr, 0);
    INSIST(rc == 0);
    put_kept(sink, escaped.data(), attr);
}

void put_value(Sink sink, const char *s, bool attr)
{
    size_t len = strlen(s);
    if (len <= kChunk) {
        put_piece(sink, s, attr);
        return;
    }
    static std::string piece;
    for (size_t off = 0; off < len; off += kChunk) {
        piece.assign(s + off, std::min(kChunk, len - off));
        put_piece(sink, piece.c_str(), attr);
    }
}

// name="value", escaped, kept in text until the next call with it.
const char *attr_text(std::string &text, const char *name, const char *value)
{
    text.assign(name);
    text += "=\"";
    put_value(Sink{&text}, value != nullptr ? value : "", true);
    text += '"';
    return text.c_str();
}

std::string vformat(const char *fmt, va_list ap)
{
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n <= 0)
        return {};
    std::string s(static_cast<size_t>(n), '\0');
    vsnprintf(s.data(), s.size() + 1, fmt, ap);
    return s;
}

// Whether output goes on: XML mode, and no failure has ended it.
bool on() noexcept
{
    return xml_on_board != 0 && output_error == 0;
}

bool writing(const tag_entry *tag) noexcept
{
    return on() && tag != nullptr && tag->name != nullptr;
}

// Runs one call's work; memory that cannot be had ends the output, and
// the call returns failed.
template <typename Result, typename Work>
Result guarded(Result failed, Work work) noexcept
{
    try {
        return work();
    } catch (const std::bad_alloc &) {
        output_error = ENOMEM;
        return failed;
    }
}

// Ends the innermost start tag now that content follows it.
void finish_start() noexcept
{
    if (start_pending) {
        put(">");
        start_pending = false;
        at_line_start = false;
    }
}

void open_element(const tag_entry *tag, const char *attrs)
{
    finish_start();
    if (!at_line_start)
        put("\n");
    indent(open_tags.size());
    put("<");
    put(tag->name);
    if (attrs != nullptr && *attrs != '\0') {
        put(" ");
        put(attrs);
    }
    open_tags.push_back(tag);
    start_pending = true;
    at_line_start = false;
}

void put_text(const char *text)
{
    finish_start();
    put_value(Sink{}, text, false);
    at_line_start = false;
}

void close_innermost() noexcept
{
    const tag_entry *tag = open_tags.back();
    open_tags.pop_back();
    if (start_pending) {
        put("/>\n");
        start_pending = false;
    } else {
        if (at_line_start)
            indent(open_tags.size());
        put("</");
        put(tag->name);
        put(">\n");
    }
    at_line_start = true;
}

void flush_if_complete() noexcept
{
    if (open_tags.empty())
        fflush(stdout);
}

void text_element(const tag_entry *tag, const char *attrs, const char *text)
{
    open_element(tag, attrs);
    if (text != nullptr)
        put_text(text);
    close_innermost();
}

}  // namespace

extern "C" const char *xml_attr_xmlns(const char *uri)
{
    static std::string text;
    return guarded<const char *>("", [&] { return attr_text(text, "xmlns", uri); });
}

extern "C" const char *xml_attr_style(const char *style)
{
    static std::string text;
    return guarded<const char *>("", [&] { return attr_text(text, "style", style); });
}

extern "C" const char *xml_attr_seconds(time_t seconds)
{
    static std::string text;
    char digits[24];
    snprintf(digits, sizeof digits, "%" PRIdMAX, static_cast<intmax_t>(seconds));
    return guarded<const char *>("", [&] { return attr_text(text, "seconds", digits); });
}

extern "C" int xml_subtree_open(void *, const tag_entry *tag, const char *fmt, ...)
{
    if (!writing(tag))
        return -1;
    va_list ap;
    va_start(ap, fmt);
    int rc = guarded(-1, [&] {
        std::string attrs = fmt != nullptr ? vformat(fmt, ap) : std::string();
        open_element(tag, attrs.c_str());
        return 0;
    });
    va_end(ap);
    return rc;
}

extern "C" int xml_subtree_close(void)
{
    if (!on() || open_tags.empty())
        return -1;
    close_innermost();
    return 0;
}

extern "C" void xml_subtree_once(void)
{
    if (on())
        flush_if_complete();
}

extern "C" int xml_send_open(void *, const tag_entry *tag, int, const char *attrs, const void *)
{
    if (!writing(tag))
        return -1;
    return guarded(-1, [&] {
        open_element(tag, attrs);
        return 0;
    });
}

extern "C" int xml_send_close(void *, const tag_entry *tag, int)
{
    if (!on() || open_tags.empty() || open_tags.back() != tag)
        return -1;
    close_innermost();
    flush_if_complete();
    return 0;
}

extern "C" int xml_send_all(void *, const tag_entry *tag, int, const char *attrs, const char *text)
{
    if (!writing(tag))
        return -1;
    return guarded(-1, [&] {
        text_element(tag, attrs, text);
        flush_if_complete();
        return 0;
    });
}

extern "C" int xml_send(void *, int, const char *fmt, ...)
{
    if (!on() || open_tags.empty() || fmt == nullptr)
        return -1;
    va_list ap;
    va_start(ap, fmt);
    int rc = guarded(-1, [&] {
        put_text(vformat(fmt, ap).c_str());
        return 0;
    });
    va_end(ap);
    return rc;
}

// The report stands where it is called: as the document itself, or inside
// the innermost open element, which xml_subtree_unwind then closes.
extern "C" void xml_error(int, int, const char *prog, int, int, int, int, int, const char *fmt,
                          ...)
{
    if (!on())
        return;
    va_list ap;
    va_start(ap, fmt);
    guarded(0, [&] {
        std::string message = fmt != nullptr ? vformat(fmt, ap) : std::string();
        static std::string xmlns;
        open_element(&odl_ui_tags[ODL_TAG_XNM_ERROR],
                     attr_text(xmlns, "xmlns:xnm", kXnmNamespace));
        text_element(&odl_ui_tags[ODL_TAG_SOURCE_DAEMON], nullptr, prog != nullptr ? prog : "");
        text_element(&odl_ui_tags[ODL_TAG_MESSAGE], nullptr, message.c_str());
        close_innermost();
        flush_if_complete();
        return 0;
    });
    va_end(ap);
}

extern "C" void xml_subtree_unwind(void)
{
    if (!on())
        return;
    while (!open_tags.empty())
        close_innermost();
    fflush(stdout);
}

extern "C" int xml_output_error(void)
{
    return output_error;
}

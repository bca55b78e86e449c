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
// Nothing here allocates while it writes, so that a document can always be
// finished, even when memory has run out for good: the open elements are a
// fixed stack, texts are escaped through a buffer on the stack, and the
// texts that calls format (attributes, content) are built in fixed rooms
// that hold everything the tool writes; only a longer one goes to the heap,
// before anything of its call is written. The error report never
// allocates. Memory that cannot be had refuses the call that met it, which
// has written nothing, and every later call that adds content; the report
// and the unwind still write, so the caller can end the document with the
// error inside it. No exception leaves this library.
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

namespace {

// The namespace of the xnm prefix in the error report's element name.
constexpr char kXnmNamespace[] = X509TOOL_XNM_NAMESPACE;

// Room for one text built without allocating: more than any text of the
// tool (a name is at most 1023 bytes, a fatal message at most 3072).
constexpr size_t kRoom = 4096;

// The codec's longest replacement of one byte ("&#xe01f;"): escaping a
// piece of this many bytes fills at most the room.
constexpr size_t kLongestRef = 8;
constexpr size_t kPiece = (kRoom - 1) / kLongestRef;

// Nesting the callers may open, and the two levels of the error report
// beyond it, which is therefore always written.
constexpr size_t kMaxDepth = 32;
constexpr size_t kReportDepth = 2;

// The open elements, innermost last.
const tag_entry *open_tags[kMaxDepth + kReportDepth];
size_t depth = 0;
bool start_pending = false;  // the innermost start tag still lacks its '>'
bool at_line_start = true;
int output_error = 0;        // ENOMEM once a call could not get memory

// A text built in its fixed room while it fits, on the heap beyond.
class Text {
public:
    Text() noexcept { room_[0] = '\0'; }

    void clear() noexcept
    {
        len_ = 0;
        room_[0] = '\0';
        on_heap_ = false;
        heap_.clear();
    }

    void append(const char *s, size_t n)
    {
        if (!on_heap_ && n < sizeof room_ - len_) {
            memcpy(room_ + len_, s, n);
            len_ += n;
            room_[len_] = '\0';
            return;
        }
        if (!on_heap_) {
            heap_.assign(room_, len_);
            on_heap_ = true;
        }
        heap_.append(s, n);
    }
    void append(const char *s) { append(s, strlen(s)); }

    // The text of fmt; a format error gives the empty text.
    void format(const char *fmt, va_list ap)
    {
        clear();
        va_list copy;
        va_copy(copy, ap);
        int n = vsnprintf(room_, sizeof room_, fmt, copy);
        va_end(copy);
        if (n < 0) {
            room_[0] = '\0';
            return;
        }
        if (static_cast<size_t>(n) < sizeof room_) {
            len_ = static_cast<size_t>(n);
            return;
        }
        heap_.resize(static_cast<size_t>(n));
        vsnprintf(heap_.data(), heap_.size() + 1, fmt, ap);
        on_heap_ = true;
    }

    const char *c_str() const noexcept { return on_heap_ ? heap_.c_str() : room_; }

private:
    char room_[kRoom];
    size_t len_ = 0;
    bool on_heap_ = false;
    std::string heap_;
};

// The attribute texts, each kept until the next call that makes it.
Text xmlns_text, style_text, seconds_text, report_xmlns_text;

// Where escaped text goes: standard output, or an attribute text.
struct Sink {
    Text *text = nullptr;

    void write(const char *s, size_t n) const
    {
        if (text != nullptr)
            text->append(s, n);
        else
            fwrite(s, 1, n, stdout);
    }
};

void put(const char *s) noexcept
{
    Sink{}.write(s, strlen(s));
}

void indent(size_t level) noexcept
{
    static const char spaces[] = "                                ";
    for (size_t n = 2 * level; n > 0;) {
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

// Each byte is escaped on its own, so a text escaped piece by piece
// reads as the whole would: one longer than the buffer goes through it
// in pieces.
void put_in_pieces(Sink sink, const char *s, bool attr)
{
    char piece[kPiece + 1];
    char escaped[kRoom];
    for (size_t len = strlen(s), off = 0; off < len; off += kPiece) {
        size_t n = std::min(kPiece, len - off);
        memcpy(piece, s + off, n);
        piece[n] = '\0';
        int rc = xml_escape(escaped, sizeof escaped, piece, attr, 0);
        INSIST(rc == 0);
        put_kept(sink, escaped, attr);
    }
}

// Writes s escaped; copies nothing when nothing needs it.
void put_value(Sink sink, const char *s, bool attr)
{
    int n = xml_escaped_size(s, attr, 0);
    if (n == 0) {
        put_kept(sink, s, attr);
        return;
    }
    char escaped[kRoom];
    if (static_cast<size_t>(n) >= sizeof escaped) {
        put_in_pieces(sink, s, attr);
        return;
    }
    int rc = xml_escape(escaped, sizeof escaped, s, attr, 0);
    INSIST(rc == 0);
    put_kept(sink, escaped, attr);
}

// name="value", escaped, kept in text until the next call with it.
const char *attr_text(Text &text, const char *name, const char *value)
{
    text.clear();
    text.append(name);
    text.append("=\"");
    put_value(Sink{&text}, value != nullptr ? value : "", true);
    text.append("\"");
    return text.c_str();
}

// Whether content may be added: XML mode, and no call has failed for memory.
bool on() noexcept
{
    return xml_on_board != 0 && output_error == 0;
}

// Whether tag may be opened: content goes on, and there is room for it.
bool writing(const tag_entry *tag) noexcept
{
    return on() && depth < kMaxDepth && tag != nullptr && tag->name != nullptr;
}

// Runs one call's work; memory that cannot be had refuses it and every
// later call that adds content, and the call returns failed.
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
    indent(depth);
    put("<");
    put(tag->name);
    if (attrs != nullptr && *attrs != '\0') {
        put(" ");
        put(attrs);
    }
    open_tags[depth++] = tag;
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
    const tag_entry *tag = open_tags[--depth];
    if (start_pending) {
        put("/>\n");
        start_pending = false;
    } else {
        if (at_line_start)
            indent(depth);
        put("</");
        put(tag->name);
        put(">\n");
    }
    at_line_start = true;
}

void flush_if_complete() noexcept
{
    if (depth == 0)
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
    return guarded<const char *>("", [&] { return attr_text(xmlns_text, "xmlns", uri); });
}

extern "C" const char *xml_attr_style(const char *style)
{
    return guarded<const char *>("", [&] { return attr_text(style_text, "style", style); });
}

extern "C" const char *xml_attr_seconds(time_t seconds)
{
    char digits[24];
    snprintf(digits, sizeof digits, "%" PRIdMAX, static_cast<intmax_t>(seconds));
    return guarded<const char *>("", [&] { return attr_text(seconds_text, "seconds", digits); });
}

extern "C" int xml_subtree_open(void *, const tag_entry *tag, const char *fmt, ...)
{
    if (!writing(tag))
        return -1;
    va_list ap;
    va_start(ap, fmt);
    int rc = guarded(-1, [&] {
        Text attrs;
        if (fmt != nullptr)
            attrs.format(fmt, ap);
        open_element(tag, attrs.c_str());
        return 0;
    });
    va_end(ap);
    return rc;
}

extern "C" int xml_subtree_close(void)
{
    if (!on() || depth == 0)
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
    if (!on() || depth == 0 || open_tags[depth - 1] != tag)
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
    if (!on() || depth == 0 || fmt == nullptr)
        return -1;
    va_list ap;
    va_start(ap, fmt);
    int rc = guarded(-1, [&] {
        Text text;
        text.format(fmt, ap);
        put_text(text.c_str());
        return 0;
    });
    va_end(ap);
    return rc;
}

// Its namespace attribute, escaped, fits the room: the report never
// reaches the heap.
static_assert(sizeof "xmlns:xnm=\"\"" + kLongestRef * sizeof kXnmNamespace < kRoom);

// The report stands where it is called: as the document itself, or inside
// the innermost open element, which xml_subtree_unwind then closes. It is
// written also after a call failed for memory, and allocates nothing: the
// message is cut to the room.
extern "C" void xml_error(int, int, const char *prog, int, int, int, int, int, const char *fmt,
                          ...)
{
    if (xml_on_board == 0)
        return;
    char message[kRoom] = "";
    if (fmt != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        if (vsnprintf(message, sizeof message, fmt, ap) < 0)
            message[0] = '\0';
        va_end(ap);
    }
    open_element(&odl_ui_tags[ODL_TAG_XNM_ERROR],
                 attr_text(report_xmlns_text, "xmlns:xnm", kXnmNamespace));
    text_element(&odl_ui_tags[ODL_TAG_SOURCE_DAEMON], nullptr, prog != nullptr ? prog : "");
    text_element(&odl_ui_tags[ODL_TAG_MESSAGE], nullptr, message);
    close_innermost();
    flush_if_complete();
}

extern "C" void xml_subtree_unwind(void)
{
    if (xml_on_board == 0)
        return;
    while (depth > 0)
        close_innermost();
    fflush(stdout);
}

extern "C" int xml_output_error(void)
{
    return output_error;
}

// SPDX-License-Identifier: BSD-2-Clause
// Certificate names built from the input, attribute by attribute: which
// attribute, in the subject or the issuer, which string type (UTF8String,
// BMPString, UniversalString, T61String, IA5String, BIT STRING), whether an
// empty value has no data at all, and the bytes (NULs, odd lengths, invalid
// code points and values longer than the name buffer included). Each name
// goes through the XML rendering, the text display and the import's
// file-name check, and each result is held to the rules for names, worked
// out here independently from the attributes:
// - a value is its bytes, or for BMPString and UniversalString its UTF-8;
//   a value that holds a NUL or does not convert is no text;
// - the XML parses and holds, per distinguished-name field, the first
//   attribute of its type when that is text (cut to 1023 bytes), and the
//   subject's common name as identifier unless the common or unit name
//   holds a NUL;
// - displayed text holds nothing a terminal acts on, and a text without
//   such characters is displayed as it is;
// - the import takes a name only when it is one safe file name, as read.
//
// Input: records of four bytes and a value.
//   0: attribute (bits 0-2, of kFields), issuer (bit 3), no data when empty (bit 4)
//   1: string type (modulo 6, of kTypes)
//   2: length of the value's bytes that follow
//   3: repeat count - 1 (bits 0-2); with bit 3 the first byte is a filler,
//      written 128 times per count before the rest, so that what decides
//      (a NUL, a bad code unit) can lie beyond the 1023 bytes kept. The
//      values of one input are kept to 1152 bytes in all.
#include <libxml/parser.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "certtool.h"
#include "ossl.h"
#include "platform/mgmtxml.h"
#include "support/schema.h"
#include "support/xmlview.h"

namespace {

// The checks' own loops are left out of the coverage the fuzzer steers by:
// only the tool's code should guide it, and they cost per byte.
#define ORACLE __attribute__((no_sanitize("coverage")))

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

struct Field {
    int nid;
    const char *element;  // null: not rendered
};
constexpr Field kFields[] = {
    {NID_organizationName, "organization-name"},
    {NID_organizationalUnitName, "organizational-unit-name"},
    {NID_countryName, "country-name"},
    {NID_stateOrProvinceName, "state-or-province-name"},
    {NID_localityName, "locality-name"},
    {NID_commonName, "common-name"},
    {NID_pkcs9_emailAddress, "email-address"},
    {NID_domainComponent, nullptr},
};
constexpr int kTypes[] = {V_ASN1_UTF8STRING, V_ASN1_T61STRING,       V_ASN1_IA5STRING,
                          V_ASN1_BMPSTRING,  V_ASN1_UNIVERSALSTRING, V_ASN1_BIT_STRING};
constexpr size_t kMaxRecords = 8;
// Enough for one value to be cut by the 1024-byte name buffer; every
// check costs per byte (an XML character reference per byte 0x80-0xFF),
// so the values of one input hold no more in all.
constexpr size_t kMaxValues = CERT_PATH_MAX + 128;

struct Attr {
    int nid;
    bool issuer;
    int type;
    bool no_data;
    std::string value;
};

std::vector<Attr> read_attrs(const uint8_t *data, size_t size)
{
    std::vector<Attr> attrs;
    size_t at = 0;
    size_t total = 0;
    while (at + 4 <= size && attrs.size() < kMaxRecords) {
        Attr a;
        a.nid = kFields[data[at] & 7].nid;
        a.issuer = (data[at] & 8) != 0;
        a.no_data = (data[at] & 16) != 0;
        a.type = kTypes[data[at + 1] % 6];
        size_t len = std::min<size_t>(data[at + 2], size - at - 4);
        int repeat = (data[at + 3] & 7) + 1;
        std::string piece(reinterpret_cast<const char *>(data + at + 4), len);
        if ((data[at + 3] & 8) != 0 && !piece.empty()) {
            a.value.assign(static_cast<size_t>(repeat) * 128, piece[0]);
            a.value += piece.substr(1);
        } else {
            for (int i = 0; i < repeat && total + a.value.size() < kMaxValues; i++)
                a.value += piece;
        }
        a.value.resize(std::min(a.value.size(), kMaxValues - total));
        total += a.value.size();
        attrs.push_back(std::move(a));
        at += 4 + len;
    }
    return attrs;
}

// The certificate object: OpenSSL copies an entry through its encoding,
// which refuses values that do not convert, so each entry goes in with a
// placeholder value that is then replaced.
ossl::Ptr<X509> build(const std::vector<Attr> &attrs)
{
    ossl::Ptr<X509> cert(X509_new());
    check(cert != nullptr);
    for (const Attr &a : attrs) {
        X509_NAME *name = a.issuer ? X509_get_issuer_name(cert.get()) : X509_get_subject_name(cert.get());
        static const unsigned char placeholder[] = {0, 0, 0, 'a'};
        check(X509_NAME_add_entry_by_NID(name, a.nid, a.type, placeholder, 4, -1, 0) == 1);
        ASN1_STRING *value =
            X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, X509_NAME_entry_count(name) - 1));
        if (a.value.empty() && a.no_data)
            ASN1_STRING_set0(value, nullptr, 0);
        else
            check(ASN1_STRING_set(value, a.value.data(), static_cast<int>(a.value.size())) == 1);
    }
    return cert;
}

// --- The rules, from the attributes alone.

ORACLE void put_utf8(std::string &out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// The text of a value in full, nullopt when it does not convert.
ORACLE std::optional<std::string> full_text(const Attr &a)
{
    size_t unit = a.type == V_ASN1_BMPSTRING ? 2 : a.type == V_ASN1_UNIVERSALSTRING ? 4 : 0;
    if (unit == 0)
        return a.value;
    if (a.value.size() % unit != 0)
        return std::nullopt;
    std::string out;
    for (size_t i = 0; i < a.value.size(); i += unit) {
        uint32_t cp = 0;
        for (size_t k = 0; k < unit; k++)
            cp = (cp << 8) | static_cast<unsigned char>(a.value[i + k]);
        if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return std::nullopt;
        put_utf8(out, cp);
    }
    return out;
}

enum class State { Missing, Nul, Unconvertible, Text };
struct Value {
    State state = State::Missing;
    std::string text;  // in full, not cut
};

ORACLE Value expected_value(const std::vector<Attr> &attrs, bool issuer, int nid)
{
    for (const Attr &a : attrs) {
        if (a.issuer != issuer || a.nid != nid)
            continue;
        std::optional<std::string> t = full_text(a);
        if (!t)
            return {State::Unconvertible, ""};
        if (t->find('\0') != std::string::npos)
            return {State::Nul, *t};
        return {State::Text, *t};
    }
    return {};
}

// What each field of both names must read as, worked out once per input.
struct Expected {
    Value values[2][std::size(kFields)];  // [issuer][field]

    explicit Expected(const std::vector<Attr> &attrs)
    {
        for (int side = 0; side < 2; side++) {
            for (size_t f = 0; f < std::size(kFields); f++)
                values[side][f] = expected_value(attrs, side == 1, kFields[f].nid);
        }
    }
    const Value &get(bool issuer, int nid) const
    {
        for (size_t f = 0; f < std::size(kFields); f++) {
            if (kFields[f].nid == nid)
                return values[issuer ? 1 : 0][f];
        }
        __builtin_trap();
    }
};

std::string cut(const std::string &s)
{
    return s.substr(0, CERT_PATH_MAX - 1);
}

// One UTF-8 character at s[i]: its length and code point, 0 when the
// bytes there are no valid character (overlong, surrogate, beyond
// U+10FFFF, a missing or stray continuation byte).
ORACLE size_t decode(const std::string &s, size_t i, uint32_t &cp)
{
    unsigned char c = static_cast<unsigned char>(s[i]);
    int more = c < 0x80 ? 0 : (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : -1;
    if (more == 0) {
        cp = c;
        return 1;
    }
    if (more < 0 || i + static_cast<size_t>(more) >= s.size())
        return 0;
    cp = c & (0x7fu >> more);
    for (int k = 1; k <= more; k++) {
        unsigned char b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
        if ((b & 0xc0) != 0x80)
            return 0;
        cp = (cp << 6) | (b & 0x3f);
    }
    static const uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    if (cp < smallest[more] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return static_cast<size_t>(more) + 1;
}

// Nothing a terminal acts on: no C0 control, DEL, C1 control, line or
// paragraph separator, bidirectional control, nor a byte 0x80-0x9F
// outside a valid character.
ORACLE bool terminal_safe(const std::string &s)
{
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = 0;
        size_t len = decode(s, i, cp);
        if (len == 0) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c >= 0x80 && c <= 0x9f)
                return false;
            i++;
            continue;
        }
        bool acts = cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 ||
                    (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
        if (acts)
            return false;
        i += len;
    }
    return true;
}

// --- The XML as a real parser reads it.

// The XML output library writes to stdout, which here is a memory stream
// over a buffer that each run rewinds: no system call per run.
char xml_buf[1 << 20];

std::string rendered(X509 *cert)
{
    rewind(stdout);
    cert_render(cert);
    check(fflush(stdout) == 0);
    long len = ftell(stdout);
    check(len >= 0 && static_cast<size_t>(len) < sizeof xml_buf);
    return std::string(xml_buf, static_cast<size_t>(len));
}

// One parser for all runs: a fresh one per run costs more than the parse.
xmlParserCtxtPtr parser = nullptr;

// The bytes a parsed text stands for: the escaper writes each byte
// 0x80-0xFF as the character of that value and each control byte as
// U+E001-U+E01F; any other character cannot come from it.
ORACLE std::string bytes_of(const std::string &utf8)
{
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        uint32_t cp = 0;
        size_t len = decode(utf8, i, cp);
        check(len != 0);
        if (cp >= 0xe001 && cp <= 0xe01f)
            cp -= 0xe000;
        check(cp < 0x100);
        out += static_cast<char>(cp);
        i += len;
    }
    return out;
}

void check_name(const xmlNode *info, const char *side, const Expected &want, bool issuer)
{
    const xmlNode *dn = xmlview::path(info, {side, "distinguished-name"});
    check(dn != nullptr);
    std::vector<std::pair<std::string, std::string>> fields, got;
    for (const Field &f : kFields) {
        const Value &v = want.get(issuer, f.nid);
        if (f.element != nullptr && v.state == State::Text)
            fields.emplace_back(f.element, cut(v.text));
    }
    for (const xmlNode *e : xmlview::elements(dn))
        got.emplace_back(xmlview::name(e), bytes_of(xmlview::text(e)));
    check(got == fields);
}

void check_xml(X509 *cert, const Expected &want)
{
    std::string xml = rendered(cert);
    xmlview::Doc doc(xmlCtxtReadMemory(parser, xml.data(), static_cast<int>(xml.size()), "names.xml",
                                       nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    check(doc != nullptr);
    const xmlNode *info = xmlDocGetRootElement(doc.get());
    check(xmlview::name(info) == "x509-certificate-info");
    check(schema::info_errors(info).empty());
    const Value &cn = want.get(false, NID_commonName);
    bool has_id = cn.state == State::Text &&
                  want.get(false, NID_organizationalUnitName).state != State::Nul;
    const xmlNode *id = xmlview::child(info, "identifier");
    check((id != nullptr) == has_id);
    if (id != nullptr)
        check(bytes_of(xmlview::text(id)) == cut(cn.text));
    check_name(info, "issuer", want, true);
    check_name(info, "subject", want, false);
}

// --- Text display and the import's file name.

// Text display goes into one memory stream, rewound for each name; a
// displayed name is never longer than the name.
char display_buf[CERT_PATH_MAX + 1];
FILE *display = nullptr;

std::string displayed(const char *name)
{
    rewind(display);
    cert_print_name(display, name);
    check(fflush(display) == 0);
    long len = ftell(display);
    check(len >= 0 && len <= CERT_PATH_MAX);
    return std::string(display_buf, static_cast<size_t>(len));
}

// Every name the tool reads, as the one reader gives it, displayed.
void check_text(X509 *cert, const Expected &want)
{
    for (bool issuer : {false, true}) {
        const X509_NAME *name = issuer ? X509_get_issuer_name(cert) : X509_get_subject_name(cert);
        for (const Field &f : kFields) {
            char buf[CERT_PATH_MAX];
            struct cert_cn got = cert_name_text(name, f.nid, buf);
            const Value &v = want.get(issuer, f.nid);
            static const cert_cn_status kStatus[] = {CERT_CN_MISSING, CERT_CN_EMBEDDED_NUL,
                                                     CERT_CN_UNCONVERTIBLE, CERT_CN_OK};
            check(got.status == kStatus[static_cast<int>(v.state)]);
            if (v.state != State::Text)
                continue;
            check(std::string(buf, got.length) == cut(v.text) && got.cut == (v.text.size() > got.length));
            std::string shown = displayed(buf);
            check(terminal_safe(shown));
            if (terminal_safe(buf))
                check(shown == buf);
        }
    }
}

void check_file_name(X509 *cert, const Expected &want)
{
    char buf[CERT_PATH_MAX];
    bool usable = cert_usable_common_name(cert, buf) != 0;
    const Value &cn = want.get(false, NID_commonName);
    const std::string &t = cn.text;
    bool safe = cn.state == State::Text && !t.empty() && t.size() + 4 <= NAME_MAX && t != "." &&
                t != ".." && t.find('/') == std::string::npos && terminal_safe(t);
    check(usable == safe);
    if (usable)
        check(buf == t);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    xml_on_board = 1;
    stdout = fmemopen(xml_buf, sizeof xml_buf, "w");
    display = fmemopen(display_buf, sizeof display_buf, "w");
    parser = xmlNewParserCtxt();
    if (stdout == nullptr || display == nullptr || parser == nullptr)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return -1;
    std::vector<Attr> attrs = read_attrs(data, size);
    ossl::Ptr<X509> cert = build(attrs);
    Expected want(attrs);
    check_xml(cert.get(), want);
    check_text(cert.get(), want);
    check_file_name(cert.get(), want);
    ERR_clear_error();
    return 0;
}

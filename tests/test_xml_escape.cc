// SPDX-License-Identifier: BSD-2-Clause
// Escaping: the replacement table and the agreement of size and escaper.
#include <gtest/gtest.h>
#include <mlk/xml_codec.h>

#include <cctype>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// Escaped output never holds a byte of 0x80 or above, so this one marks
// bytes that a call must leave alone.
constexpr char kUntouched = '\x80';

// The piece of one byte, written out from the replacement table with the
// C library's classes and snprintf: the oracle for every byte and mode.
std::string expected_piece(unsigned char c, int attr, unsigned flags)
{
    char ref[16];
    switch (c) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return attr ? "&quot;" : "\"";
    case '\'':
        return attr ? "&apos;" : "'";
    default:
        break;
    }
    if (c < 0x80 && (isprint(c) || isspace(c)))
        return std::string(1, static_cast<char>(c));
    if (c >= 0x01 && c <= 0x1F && c != '\t' && c != '\n' && c != '\r') {
        if (flags & 1)
            return "&#167;";
        snprintf(ref, sizeof ref, "&#x%04x;", 0xE000u + c);
        return ref;
    }
    snprintf(ref, sizeof ref, "&#%u;", static_cast<unsigned>(c));
    return ref;
}

std::vector<std::string> expected_pieces(const std::string &src, int attr, unsigned flags)
{
    std::vector<std::string> pieces;
    for (unsigned char c : src)
        pieces.push_back(expected_piece(c, attr, flags));
    return pieces;
}

// Checks size and escaper against the oracle for one source: the size, the
// full output with a buffer of exactly N + 1, and for every smaller size a
// failure that leaves whole pieces, no terminator and nothing beyond.
void check_agreement(const std::string &src, int attr, unsigned flags)
{
    std::vector<std::string> pieces = expected_pieces(src, attr, flags);
    std::string want;
    for (const std::string &p : pieces)
        want += p;
    int size = xml_escaped_size(src.c_str(), attr, flags);
    EXPECT_EQ(size, want == src ? 0 : static_cast<int>(want.size()));
    int need = static_cast<int>(want.size()) + 1;

    std::string buf(want.size() + 8, kUntouched);
    ASSERT_EQ(xml_escape(buf.data(), need, src.c_str(), attr, flags), 0);
    EXPECT_EQ(buf.substr(0, want.size()), want);
    EXPECT_EQ(buf[want.size()], '\0');

    for (int k = 0; k < need; k++) {
        size_t fits = 0;  // whole pieces that leave a byte over
        for (const std::string &p : pieces) {
            if (fits + p.size() + 1 > static_cast<size_t>(k))
                break;
            fits += p.size();
        }
        std::string part(want.size() + 8, kUntouched);
        ASSERT_EQ(xml_escape(part.data(), k, src.c_str(), attr, flags), 1) << "size " << k;
        ASSERT_EQ(part.substr(0, fits), want.substr(0, fits)) << "size " << k;
        ASSERT_EQ(part.find_first_not_of(kUntouched, fits), std::string::npos) << "size " << k;
    }
}

TEST(XmlEscape, ReplacementTable)
{
    static const struct {
        const char *src;
        int attr;
        unsigned flags;
        const char *want;  // equal to src when nothing is replaced
    } kCases[] = {
        // Plain text, and the markup characters in both modes.
        {"abc", 0, 0, "abc"},
        {"a<b", 0, 0, "a&lt;b"},
        {"x>y&z", 0, 0, "x&gt;y&amp;z"},
        {"&<>", 1, 0, "&amp;&lt;&gt;"},
        // Quotes only in attribute values.
        {"'", 0, 0, "'"},
        {"'", 1, 0, "&apos;"},
        {"say \"hi\"", 0, 0, "say \"hi\""},
        {"say \"hi\"", 1, 0, "say &quot;hi&quot;"},
        // White space is copied in the C locale, vertical tab and form feed too.
        {"a\tb\nc\rd\ve\ff g", 1, 0, "a\tb\nc\rd\ve\ff g"},
        // Other control bytes: private-use references, or the section sign.
        {"\x01", 0, 0, "&#xe001;"},
        {"\x01", 0, 1, "&#167;"},
        {"\x1b[0m", 0, 0, "&#xe01b;[0m"},
        {"\x1f\x0e\x08", 1, 0, "&#xe01f;&#xe00e;&#xe008;"},
        {"\x1f\x0e\x08", 1, 1, "&#167;&#167;&#167;"},
        {"\x01", 0, 0xFFFFFFFEu, "&#xe001;"},  // only bit 0 counts
        // DEL and every byte from 0x80 become decimal references.
        {"\x7f", 0, 0, "&#127;"},
        {"\xc3\xa9", 0, 0, "&#195;&#169;"},
        {"\x80\xff", 0, 1, "&#128;&#255;"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(testing::Message() << '"' << c.src << "\" attr " << c.attr
                                        << " flags " << c.flags);
        std::string want = c.want;
        int size = xml_escaped_size(c.src, c.attr, c.flags);
        EXPECT_EQ(size, want == c.src ? 0 : static_cast<int>(want.size()));
        std::string buf(want.size() + 1, kUntouched);
        ASSERT_EQ(xml_escape(buf.data(), static_cast<int>(buf.size()), c.src, c.attr, c.flags), 0);
        EXPECT_EQ(std::string(buf.c_str()), want);
    }
}

TEST(XmlEscape, EveryByteInEveryMode)
{
    for (int attr : {0, 1}) {
        for (unsigned flags : {0u, 1u}) {
            for (int c = 1; c < 256; c++) {
                SCOPED_TRACE(testing::Message() << "byte " << c << " attr " << attr
                                                << " flags " << flags);
                check_agreement(std::string(1, static_cast<char>(c)), attr, flags);
                check_agreement("ab" + std::string(1, static_cast<char>(c)) + "cd", attr, flags);
            }
        }
    }
}

TEST(XmlEscape, RandomTextsAgree)
{
    std::mt19937 rng(20261230);
    std::uniform_int_distribution<int> length(0, 48);
    std::uniform_int_distribution<int> any(1, 255);
    std::uniform_int_distribution<int> printable(0x20, 0x7E);
    for (int i = 0; i < 2000; i++) {
        std::string src;
        int n = length(rng);
        for (int j = 0; j < n; j++)  // mostly plain text, as in practice
            src += static_cast<char>(j % 4 == 0 ? any(rng) : printable(rng));
        SCOPED_TRACE(testing::Message() << "text " << i);
        check_agreement(src, i & 1, (i >> 1) & 1);
    }
}

TEST(XmlEscape, EmptyAndNullSources)
{
    EXPECT_EQ(xml_escaped_size(nullptr, 0, 0), 0);
    EXPECT_EQ(xml_escaped_size("", 1, 1), 0);

    char buf[2] = {kUntouched, kUntouched};
    EXPECT_EQ(xml_escape(buf, 1, "", 0, 0), 0);
    EXPECT_EQ(buf[0], '\0');

    buf[0] = kUntouched;
    EXPECT_EQ(xml_escape(buf, 0, "", 0, 0), 1);
    EXPECT_EQ(xml_escape(buf, -1, "", 0, 0), 1);
    EXPECT_EQ(xml_escape(buf, -5, "a<b", 0, 0), 1);
    EXPECT_EQ(buf[0], kUntouched);
}

}  // namespace

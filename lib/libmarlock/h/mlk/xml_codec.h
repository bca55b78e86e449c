// SPDX-License-Identifier: BSD-2-Clause
/*
 * XML text codec: escaping of byte strings for character data and attribute
 * values, and decoding of references and start-tag attribute lists.
 * Results follow the codec's family: 0 for success, 1 for failure
 * (xml_escaped_size returns a length).
 */
#ifndef MLK_XML_CODEC_H
#define MLK_XML_CODEC_H

#include <mlk/export.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bit 0 of the flags word: control bytes become "&#167;" instead of a
 * private-use reference. */
#define XML_ESCAPE_SECTION_SIGN 0x1u

/*
 * Length of the escaped form of src (no terminator) when at least one byte
 * needs replacing; 0 when src is null, empty or needs no escaping.
 */
MLK_EXPORT int xml_escaped_size(const char *src, int attr, unsigned flags);

/*
 * Escapes src into dst of size bytes. Returns 0 when the whole text and its
 * terminator fit, 1 otherwise (dst then holds whole pieces, unterminated).
 */
MLK_EXPORT int xml_escape(char *dst, int size, const char *src, int attr, unsigned flags);

/*
 * Decodes the references in src into dst of size bytes; dst may be src.
 * Returns 0 when the decoded text and its terminator fit, 1 otherwise.
 * The last argument has no effect.
 */
MLK_EXPORT int xml_unescape(char *dst, int size, const char *src, int unused);

/*
 * Splits the attribute list text (modified in place) into name/value
 * pairs in attrs[2i], attrs[2i+1], decoding values, followed by a null
 * pointer when a slot is left. Returns 0 when the whole text was parsed,
 * 1 for a null or empty text, a malformed attribute or too few slots.
 */
MLK_EXPORT int xml_parse_attributes(char **attrs, unsigned nslots, char *text);

#ifdef __cplusplus
}
#endif

#endif /* MLK_XML_CODEC_H */

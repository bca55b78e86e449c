// SPDX-License-Identifier: BSD-2-Clause
/*
 * The management-XML output library as the tool uses it: elements named
 * by tag references, written to standard output, always well-formed.
 */
#ifndef CERTTOOL_PLATFORM_MGMTXML_H
#define CERTTOOL_PLATFORM_MGMTXML_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One row of a tag table: an element or attribute name and its flags. */
typedef struct tag_entry {
    const char *name;
    uint32_t    flags;
} tag_entry;

/* Kinds, the low half of the flag word. */
#define TAG_CONTAINER  0x0001u
#define TAG_VALUE      0x0002u
#define TAG_EMPTY      0x0004u
#define TAG_ATTRIBUTE  0x0040u

/* Set to 1 when XML output is selected; read by this library. */
extern unsigned char xml_on_board;

/* The generic management vocabulary, 745 rows and a terminator. */
extern const tag_entry odl_ui_tags[];

/* Rows of odl_ui_tags that the error report is made of. */
#define ODL_TAG_MESSAGE        336  /* "message" */
#define ODL_TAG_SOURCE_DAEMON  588  /* "source-daemon" */
#define ODL_TAG_XNM_ERROR      738  /* "xnm:error" */
#define ODL_TAG_COUNT          745  /* the terminator row */

/*
 * The int results below are 0 when written and -1 when the call was
 * refused (text mode, a null tag, nothing open, a close that does not
 * name the innermost element, an element beyond 32 levels of nesting, or
 * memory that the call could not get); a refused call writes nothing.
 */

/* Attribute texts, escaped, valid until the next call of the same function. */
const char *xml_attr_xmlns(const char *uri);
const char *xml_attr_style(const char *style);
const char *xml_attr_seconds(time_t seconds);

/* Opens tag with the attributes formatted from fmt (null: none). */
int xml_subtree_open(void *ctx, const tag_entry *tag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
/* The pair closes the innermost element opened by xml_subtree_open. */
int xml_subtree_close(void);
void xml_subtree_once(void);

/* Opens tag with the given attribute text; closed by xml_send_close. */
int xml_send_open(void *ctx, const tag_entry *tag, int flags, const char *attrs,
                  const void *unused);
int xml_send_close(void *ctx, const tag_entry *tag, int flags);

/* One complete element with text as its content. */
int xml_send_all(void *ctx, const tag_entry *tag, int flags, const char *attrs,
                 const char *text);

/* Formatted text as content of the innermost open element. */
int xml_send(void *ctx, int flags, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* One error report holding the formatted message (cut to 4095 bytes),
   from program prog. Written without allocating, also after a call was
   refused for memory, so that a document can always be ended with it. */
void xml_error(int a0, int a1, const char *prog, int a3, int a4, int a5, int a6,
               int a7, const char *fmt, ...)
    __attribute__((format(printf, 9, 10)));

/* Closes every element still open, also after a refusal for memory. */
void xml_subtree_unwind(void);

/*
 * 0 while the output goes on; ENOMEM once memory that a call needed could
 * not be had: that call and every later one that adds content are refused,
 * so the document lacks what they would have written. The caller ends it
 * with xml_error naming memory and xml_subtree_unwind.
 */
int xml_output_error(void);

#ifdef __cplusplus
}
#endif

#endif /* CERTTOOL_PLATFORM_MGMTXML_H */

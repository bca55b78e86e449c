// SPDX-License-Identifier: BSD-2-Clause
/* The certificate tool: run flow, import, listing and rendering. */
#ifndef CERTTOOL_CERTTOOL_H
#define CERTTOOL_CERTTOOL_H

#include <stddef.h>
#include <stdio.h>

#include <openssl/x509.h>
#include "platform/sigtrust.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CERT_PATH_MAX 1024  /* fixed buffers for paths and names */
#define CERT_LIST_MAX 100   /* certificates reported in one listing */

extern const char *prog_name;        /* last component of argv[0], for XML */
extern trust_store_t *trust_store;   /* opened once by main */
extern const char x509_namespace[];  /* namespace of both results */
extern const char x509_trust_selector[]; /* store profile for the trust library */
extern int cert_verbose;             /* -v: say why files are passed over */
extern int cert_account;             /* -a: an XML listing names them too */

/* The program's name on standard error, as errx writes it: the C
   library's short name, which the tool keeps as its own only when argv[0]
   is empty. */
const char *cert_stderr_name(void);

/* The tool's one fatal-error report; does not return. */
void cert_fatal(const char *format, ...)
    __attribute__((format(printf, 1, 2), noreturn));

/* cert_fatal with the system's words for error_number: memory or
   descriptors that ran out. */
void cert_fatal_errno(int error_number) __attribute__((noreturn));

/* cert_fatal for a failure of the machine or of the setting that the trust
   library met (verify_failed_for_machine): the system's words for memory
   or descriptors, else the file it could not load and why. */
void cert_fatal_verify(const struct verify_result *why) __attribute__((noreturn));

/* Ends the run for memory that ran out where no caller can check it
   (operator new): cert_fatal naming memory, in both modes. */
void cert_fatal_out_of_memory(void) __attribute__((noreturn));

/* Makes descriptors 0 to 2 safe to use and standard output checked; at
   the start of main, before anything is opened. */
void cert_output_open(void);

/* Ends the run with status, after flushing and closing standard output.
   When any output could not be written: "Error writing output: <reason>"
   on standard error, and status 1 in text mode, 255 in XML mode. A
   document that lacks a part for want of memory ends as cert_fatal naming
   memory ends it. */
void cert_exit(int status) __attribute__((noreturn));

/* Verifies certfile and stores its chain in dir as <common name>.pem. */
void cert_import(const char *certfile, const char *dir);

/* Lists the certificates of the given files and directories. */
void cert_list(int count, char *const *paths);

/* Lists one file; returns 1 when its certificate was reported. */
int cert_list_file(const char *path, char **seen_names, int *count);

/* 1 when stat succeeds on path and it is a directory, else 0. */
int cert_path_is_dir(const char *path);

/* Formats a path into buf (CERT_PATH_MAX bytes); 0 when it does not fit
   (buf then holds no usable path), 1 otherwise. */
int cert_join_path(char *buf, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* What a name attribute gives as text. */
enum cert_cn_status {
    CERT_CN_MISSING,      /* the name has no attribute of that type */
    CERT_CN_EMBEDDED_NUL, /* the value holds a NUL: its text names something else */
    CERT_CN_OK,
    CERT_CN_UNCONVERTIBLE, /* a BMPString or UniversalString that is no valid text */
    CERT_CN_NO_MEMORY,     /* memory ran out converting it: nothing is known of it */
};

struct cert_cn {
    enum cert_cn_status status;
    size_t length; /* bytes of text in the buffer (at most CERT_PATH_MAX - 1) */
    int cut;       /* 1 when the value was longer than the buffer holds */
};

/* Reads the first attribute of type nid of name as UTF-8 into buf: a
   BMPString or UniversalString converted, any other type as its bytes, cut
   to CERT_PATH_MAX - 1 bytes. buf is always NUL-terminated; it holds no
   text unless the status is CERT_CN_OK or CERT_CN_EMBEDDED_NUL. Every name,
   listed, stored or rendered, is read through here; a caller that meets
   CERT_CN_NO_MEMORY ends the run rather than judge the name. */
struct cert_cn cert_name_text(const X509_NAME *name, int nid, char buf[CERT_PATH_MAX]);

/* cert_name_text of the subject's first commonName. */
struct cert_cn cert_common_name(X509 *cert, char buf[CERT_PATH_MAX]);

/* The subject's first commonName when it can be one file name in a
   certificate directory (see cert_name_shown_as_is): 1 and the name in
   buf, else 0. */
int cert_usable_common_name(X509 *cert, char buf[CERT_PATH_MAX]);

/* Writes a name as text mode shows it, without a line end: each control
   character a terminal would act on (C0, DEL, C1, line and paragraph
   separators, bidirectional controls) and each byte 0x80-0x9F outside a
   valid UTF-8 character becomes one '?'. */
void cert_print_name(FILE *stream, const char *name);

/* 1 when cert_print_name shows name as it is, with no '?'; 0 otherwise.
   Only such a name is stored as a file name. */
int cert_name_shown_as_is(const char *name);

#define CERT_REASON_MAX 256  /* room for one reason text */

/* The words for why, a failure (never VERIFY_OK), as -v shows them; the
   text is static or in buf (size bytes). */
const char *cert_reason_text(const struct verify_result *why, char *buf, size_t size);

/* With -v, writes "<prog>: <path>: <text><name><after>" and a line end on
   standard error (path and name as cert_print_name shows them; name and
   after may be null); without -v nothing. */
void cert_reason(const char *path, const char *text, const char *name, const char *after);

/* cert_reason with the words for a refusal of the trust library. */
void cert_reason_verify(const char *path, const struct verify_result *why);

/* The listing's own reasons for passing over a file, besides the trust
   library's refusals. */
enum cert_pass_reason {
    CERT_PASS_NO_COMMON_NAME, /* text mode: the certificate has no name to print */
    CERT_PASS_NAME_REPORTED,  /* its common name was reported already */
    CERT_PASS_PATH_TOO_LONG,  /* a directory entry whose joined path does not fit */
};

/* Every file a listing passes over is told here: the -v line; with -a in
   XML mode an x509-certificate-passed-over element of the same facts; and,
   unless its common name was reported already, a mark that makes the
   listing incomplete. name: the common name already reported, else null. */
void cert_passed_over(const char *path, enum cert_pass_reason reason, const char *name);

/* cert_passed_over for a refusal of the trust library (a verdict or a
   problem of the file, never the machine's). */
void cert_passed_over_refusal(const char *path, const struct verify_result *why);

/* cert_passed_over for a file or directory that the C library could not
   examine, open or read: its errno. */
void cert_passed_over_errno(const char *path, int error_number);

/* cert_passed_over for a directory entry whose joined path does not fit;
   the path is put together only to be shown. */
void cert_passed_over_entry(const char *dir, const char *entry);

/* The walk ends: CERT_LIST_MAX certificates are reported and another file
   would be examined. The -v line, with -a in XML mode the
   x509-certificate-limit-reached element, and the listing is incomplete. */
void cert_limit_reached(void);

/* 1 when the listing has passed over nothing that makes it incomplete. */
int cert_listing_complete(void);

/* Writes the x509-certificate-info tree of cert in XML mode. Its names
   are read before anything is written: memory that runs out reading them
   ends the run before the tree is begun. */
void cert_render(X509 *cert);

/* cert_render inside a new element of tag row tag_index with the
   attributes attrs (may be null), which is written only once the names
   are read, so that such an end leaves no empty result element. */
void cert_render_within(X509 *cert, int tag_index, const char *attrs);

/* Writes the issuer or subject container for name, tag row index. */
void cert_render_name(const X509_NAME *name, int tag_index);

#ifdef __cplusplus
}
#endif

#endif /* CERTTOOL_CERTTOOL_H */

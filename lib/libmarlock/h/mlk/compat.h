// SPDX-License-Identifier: BSD-2-Clause
/*
 * Replacements for BSD interfaces that glibc lacks, behind this header and
 * compat.cc. (The escaper's fast read of the C library's class table is an
 * optimisation with a portable fallback, kept beside the escaper.)
 */
#ifndef MLK_COMPAT_H
#define MLK_COMPAT_H

#include <stddef.h>
#include <stdio.h>
#include <sys/queue.h>
#include <mlk/export.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * BSD strlcpy: copies at most size - 1 bytes of src into dst, always
 * terminating it when size > 0. Returns strlen(src).
 */
MLK_EXPORT size_t mlk_strlcpy(char *dst, const char *src, size_t size);

/*
 * strerror_r in its XSI form on every platform: writes the text of errnum
 * into buf (cut to fit, always terminated when buflen > 0) and returns 0,
 * EINVAL when errnum is not a known error number, ERANGE when the text was
 * cut.
 */
MLK_EXPORT int mlk_strerror_r(int errnum, char *buf, size_t buflen);

/*
 * A write-only stream over buf[0..size): what does not fit (keeping one
 * byte for the terminator) is dropped, and closing it writes the NUL after
 * the last byte kept; buf holds "" from the start. Unbuffered. Null with
 * errno set when the stream cannot be made (EINVAL for a null buf or a
 * size of 0). The caller closes it with fclose before reading buf.
 */
MLK_EXPORT FILE *mlk_bounded_stream(char *buf, size_t size);

#ifdef __cplusplus
}
#endif

/* Iteration macros that glibc's <sys/queue.h> lacks. */
#ifndef TAILQ_FOREACH_SAFE
#define TAILQ_FOREACH_SAFE(var, head, field, tvar)                           \
    for ((var) = TAILQ_FIRST((head));                                        \
         (var) && ((tvar) = TAILQ_NEXT((var), field), 1); (var) = (tvar))
#endif

#endif /* MLK_COMPAT_H */

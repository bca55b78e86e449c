// SPDX-License-Identifier: BSD-2-Clause
/*
 * Logging: printf-style messages with a syslog priority, one line each on
 * standard error, and the INSIST assertion convention.
 */
#ifndef MLK_LOGGING_H
#define MLK_LOGGING_H

#include <stdarg.h>
#include <syslog.h>
#include <mlk/export.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Writes the formatted message and a newline to standard error unless the
 * priority (low three bits) is filtered out; "%m" stands for the text of
 * errno. errno is left as it was. Priority 0 aborts after writing.
 */
MLK_EXPORT void logging(int priority, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* logging() with a va_list. */
MLK_EXPORT void vlogging(int priority, const char *format, va_list ap)
    __attribute__((format(printf, 2, 0)));

/*
 * A catalogued message: the tag names the message and the null-terminated
 * parameter-name list names the format's arguments. Writes exactly what
 * logging(priority, format, ...) writes.
 */
MLK_EXPORT void logging_tagged(int priority, const char *tag, const char *const *params,
                    const char *format, ...)
    __attribute__((format(printf, 4, 5)));

/* A failed check is logged at priority 0, which ends the process. */
#define INSIST(expr)                                                        \
    ((expr) ? (void)0                                                       \
            : logging(LOG_EMERG, "%s:%d: insist '%s' failed", __FILE__,     \
                      __LINE__, #expr))

#ifdef __cplusplus
}
#endif

#endif /* MLK_LOGGING_H */

// SPDX-License-Identifier: BSD-2-Clause
/*
 * The support library's catalogued messages. Each is defined once here,
 * with its tag, parameter names, priority and format; callers log it with
 * the macro of its name.
 */
#ifndef MLK_MSGCAT_H
#define MLK_MSGCAT_H

#include <mlk/logging.h>

#ifdef __cplusplus
extern "C" {
#endif

// Each list gives the parameter names in the order of the format's arguments, ending in a null
// pointer. Since logging_tagged() prints neither tag nor names, each format repeats its tag at the
// front so that it reaches standard error.
MLK_EXPORT extern const char *const mlk_params_error_message[];  /* "error-message" */
MLK_EXPORT extern const char *const mlk_params_data[];           /* "data" */
MLK_EXPORT extern const char *const mlk_params_command_error[];  /* "command", "error-message" */

// The caller passes the finished error text: the format has no "%m", so errno is not consulted
// here. Logging leaves errno as it was, so it can still be reported afterwards.
#define MLK_LOG_PRIV_LOWER_FAILED(errtext)                                   \
    logging_tagged(LOG_ERR, "RUROZA_PRIV_LOWER_FAILED",                      \
                   mlk_params_error_message,                                 \
                   "RUROZA_PRIV_LOWER_FAILED: Unable to lower privilege "    \
                   "level: %s", (errtext))

#define MLK_LOG_PRIV_RAISE_FAILED(errtext)                                   \
    logging_tagged(LOG_ERR, "RUROZA_PRIV_RAISE_FAILED",                      \
                   mlk_params_error_message,                                 \
                   "RUROZA_PRIV_RAISE_FAILED: Unable to raise privilege "    \
                   "level: %s", (errtext))

// The precision caps the excerpt at six bytes, so data may point into the middle of a long text:
// "&bogus;x" is shown as '&bogus'.
#define MLK_LOG_XML_DECODE_FAILED(data)                                      \
    logging_tagged(LOG_ERR, "RUROZA_XML_DECODE_FAILED", mlk_params_data,     \
                   "RUROZA_XML_DECODE_FAILED: Invalid XML encoding '%.6s', " \
                   "skipping to ';'", (data))

// The arguments must follow the order of mlk_params_command_error: command first, then error text.
#define MLK_LOG_EXEC_SELECT(command, errtext)                                \
    logging_tagged(LOG_ERR, "RUROZA_EXEC_SELECT", mlk_params_command_error,  \
                   "RUROZA_EXEC_SELECT: Unable to select input stream for "  \
                   "command '%s': %s", (command), (errtext))

// Unlike the select message, this one prints a space before the colon.
#define MLK_LOG_EXEC_POLL(command, errtext)                                  \
    logging_tagged(LOG_ERR, "RUROZA_EXEC_POLL", mlk_params_command_error,    \
                   "RUROZA_EXEC_POLL: Unable to poll input stream for "      \
                   "command '%s' : %s", (command), (errtext))

#ifdef __cplusplus
}
#endif

#endif /* MLK_MSGCAT_H */

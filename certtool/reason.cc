// SPDX-License-Identifier: BSD-2-Clause
// With -v, one line on standard error for every file that the listing
// passes over or the import refuses: the program name, the path and why.
// Paths and names are shown as text mode shows names, so that each line
// stays one line and sends nothing to the terminal.
#include <cstdio>
#include <cstring>

#include <openssl/x509_vfy.h>

#include "certtool.h"

extern "C" const char *cert_reason_text(const struct verify_result *why, char *buf, size_t size)
{
    switch (why->kind) {
    case VERIFY_SYSTEM:
    case VERIFY_WRITE_FAILED:
    case VERIFY_RESOURCE:
        return strerror(why->error_number);
    case VERIFY_BAD_CONFIG:
    case VERIFY_BAD_BUNDLE:
    case VERIFY_BAD_REOPEN:
        snprintf(buf, size, "%s: %s", why->source, why->detail);
        return buf;
    case VERIFY_NOT_REGULAR:
        return "not a regular file";
    case VERIFY_TOO_LARGE:
        static_assert(VERIFY_MAX_FILE_SIZE == 1 << 20, "the text names the limit");
        return "larger than 1 MiB";
    case VERIFY_CHANGED:
        return "changed while it was read";
    case VERIFY_NO_CERTIFICATE:
        return "no certificate found";
    case VERIFY_DAMAGED:
        return "damaged PEM data";
    case VERIFY_TOO_MANY:
        static_assert(VERIFY_MAX_CERTIFICATES == 16, "the text names the limit");
        return "more than 16 certificates";
    case VERIFY_REJECTED:
        snprintf(buf, size, "verification failed at depth %d: %s", why->depth,
                 X509_verify_cert_error_string(why->x509_error));
        return buf;
    case VERIFY_OK:  // not a failure: callers pass failures only
        __builtin_unreachable();
    }
    __builtin_unreachable();
}

extern "C" void cert_reason(const char *path, const char *text, const char *name,
                            const char *after)
{
    if (!cert_verbose)
        return;
    fprintf(stderr, "%s: ", cert_stderr_name());
    cert_print_name(stderr, path ? path : "");
    fprintf(stderr, ": %s", text);
    if (name)
        cert_print_name(stderr, name);
    fprintf(stderr, "%s\n", after ? after : "");
}

extern "C" void cert_reason_verify(const char *path, const struct verify_result *why)
{
    char buf[CERT_REASON_MAX];
    cert_reason(path, cert_reason_text(why, buf, sizeof buf), nullptr, nullptr);
}

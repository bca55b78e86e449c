// SPDX-License-Identifier: BSD-2-Clause
// The tool's one fatal-error report: a warnx line in text mode, an XML error
// element in XML mode, so the management layer always reads one document.
// Both end through cert_exit, so an error report that cannot be written
// still ends in the mode's failure status.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "certtool.h"
#include "cleanup.h"
#include "platform/mgmtxml.h"

namespace {

// Room for the longest message: two paths and a reason.
constexpr size_t kMessageMax = 3 * CERT_PATH_MAX;

// XML mode: the message is formatted here because xml_error takes no
// va_list; it is then passed as data, never as a format. The buffer is
// on the stack, and the output library writes the report and closes what
// is open without allocating: the document is whole even when memory has
// run out for good.
[[noreturn]] void fatal_xml(const char *format, va_list ap)
{
    char message[kMessageMax];
    if (vsnprintf(message, sizeof message, format, ap) < 0)
        message[0] = '\0';
    xml_error(0, 0, prog_name, 0, 0, 0, 0, 0, "%s", message);
    xml_subtree_unwind();
    cert_exit(-1);
}

// Text mode: the line that warnx would write, with every %s operand shown
// as -v lines show names, so that a directory named with ESC or BEL does
// not act on the terminal; the format's own text, its newline included,
// is written as it is. The tool's formats convert only %s; the line is
// built without allocating, since it may report that memory ran out.
void fatal_text(const char *format, va_list ap)
{
    flockfile(stderr);
    fprintf(stderr, "%s: ", cert_stderr_name());
    for (const char *p = format; *p != '\0'; p++) {
        size_t literal = strcspn(p, "%");
        fwrite(p, 1, literal, stderr);
        p += literal;
        if (*p == '\0')
            break;
        if (p[1] == 's') {
            const char *operand = va_arg(ap, const char *);
            cert_print_name(stderr, operand ? operand : "(null)");
            p++;
        } else if (p[1] == '%') {
            putc('%', stderr);
            p++;
        } else {
            putc('%', stderr);  // no other conversion is used
        }
    }
    putc('\n', stderr);
    funlockfile(stderr);
}

// A fatal error met while one is being reported. Neither report
// allocates, so none is expected; should one come (from an exit handler,
// say), the first report stands as far as it got, and the run ends at once
// with the mode's failure status, after the clean-ups that exit would have
// run.
[[noreturn]] void fatal_while_reporting()
{
    cert_cleanup_run();
    _exit(xml_on_board ? 255 : 1);
}

bool reporting;

}  // namespace

extern "C" void cert_fatal(const char *format, ...)
{
    if (reporting)
        fatal_while_reporting();
    reporting = true;
    va_list ap;
    va_start(ap, format);
    if (xml_on_board)
        fatal_xml(format, ap);
    fatal_text(format, ap);
    va_end(ap);
    cert_exit(1);
}

extern "C" void cert_fatal_verify(const struct verify_result *why)
{
    if (why->kind == VERIFY_BAD_CONFIG)
        cert_fatal("Could not load OpenSSL configuration %s: %s", why->source, why->detail);
    if (why->kind == VERIFY_BAD_BUNDLE)
        cert_fatal("Could not read trust bundle %s: %s", why->source, why->detail);
    if (why->kind == VERIFY_BAD_REOPEN)
        cert_fatal("Could not reopen files through %s: %s", why->source, why->detail);
    cert_fatal_errno(why->error_number);
}

extern "C" void cert_fatal_errno(int error_number)
{
    cert_fatal("%s", strerror(error_number));
}

extern "C" void cert_fatal_out_of_memory(void)
{
    cert_fatal_errno(ENOMEM);
}

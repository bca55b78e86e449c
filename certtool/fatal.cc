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

#include "certtool.h"
#include "platform/mgmtxml.h"

namespace {

// XML mode: the message is formatted here because xml_error takes no
// va_list; it is then passed as data, never as a format.
[[noreturn]] void fatal_xml(const char *format, va_list ap)
{
    char *message = nullptr;
    if (vasprintf(&message, format, ap) < 0)
        message = nullptr;
    xml_error(0, 0, prog_name, 0, 0, 0, 0, 0, "%s", message ? message : format);
    free(message);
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
    fprintf(stderr, "%s: ", program_invocation_short_name);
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

}  // namespace

extern "C" void cert_fatal(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    if (xml_on_board)
        fatal_xml(format, ap);
    fatal_text(format, ap);
    va_end(ap);
    cert_exit(1);
}

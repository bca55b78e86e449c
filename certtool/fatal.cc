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
#include "platform/mgmtxml.h"

namespace {

// Room for the longest message: two paths and a reason.
constexpr size_t kMessageMax = 3 * CERT_PATH_MAX;

// XML mode: the message is formatted here because xml_error takes no
// va_list; it is then passed as data, never as a format. The buffer is
// on the stack: this report must work when memory has run out.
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

// Memory ran out where the document cannot be finished (within the
// report itself, or within an element half written): the run ends as
// cert_exit ends one whose output could not be written, with plain system
// calls.
[[noreturn]] void fatal_unwritable()
{
    const char *parts[] = {cert_stderr_name(), ": Error writing output: ", strerror(ENOMEM),
                           "\n"};
    for (const char *p : parts) {
        if (write(STDERR_FILENO, p, strlen(p)) < 0)
            break;
    }
    _exit(xml_on_board ? 255 : 1);
}

bool reporting;

}  // namespace

extern "C" void cert_fatal(const char *format, ...)
{
    if (reporting)
        fatal_unwritable();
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
    if (xml_on_board)
        fatal_unwritable();
    cert_fatal_errno(ENOMEM);
}

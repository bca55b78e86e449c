// SPDX-License-Identifier: BSD-2-Clause
// The tool's one fatal-error report: warnx in text mode, an XML error
// element in XML mode, so the management layer always reads one document.
// Both end through cert_exit, so an error report that cannot be written
// still ends in the mode's failure status.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <err.h>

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

}  // namespace

extern "C" void cert_fatal(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    if (xml_on_board)
        fatal_xml(format, ap);
    vwarnx(format, ap);
    va_end(ap);
    cert_exit(1);
}

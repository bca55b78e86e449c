// The tool's one fatal-error report: errx in text mode, an XML error
// element in XML mode, so the management layer always reads one document.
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
    exit(-1);
}

}  // namespace

extern "C" void cert_fatal(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    if (xml_on_board)
        fatal_xml(format, ap);
    verrx(1, format, ap);
}

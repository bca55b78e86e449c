// Logging to standard error with syslog priorities.
// (Provisional: "%m" expansion and the errno rules are still to come.)
#include <mlk/logging.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern "C" void vlogging(int priority, const char *format, va_list ap)
{
    int p = priority & LOG_PRIMASK;
    if (p >= LOG_INFO + 1)
        return;
    int saved = errno;
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    errno = saved;
    if (p == LOG_EMERG)
        abort();
}

extern "C" void logging(int priority, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vlogging(priority, format, ap);
    va_end(ap);
}

extern "C" void logging_tagged(int priority, const char *, const char *const *,
                               const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vlogging(priority, format, ap);
    va_end(ap);
}

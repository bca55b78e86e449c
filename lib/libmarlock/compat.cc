// Replacements for BSD interfaces that glibc lacks.
#include <mlk/compat.h>

#include <cstring>

extern "C" size_t mlk_strlcpy(char *dst, const char *src, size_t size)
{
#ifdef MLK_HAVE_STRLCPY
    return strlcpy(dst, src, size);
#else
    size_t len = strlen(src);
    if (size > 0) {
        size_t n = len < size - 1 ? len : size - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
#endif
}

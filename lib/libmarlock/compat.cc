// SPDX-License-Identifier: BSD-2-Clause
// Replacements for BSD interfaces that glibc lacks or spells differently.
#include <mlk/compat.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <sys/types.h>

#if defined(__GLIBC__)
// The XSI strerror_r under its glibc name. <string.h> declares it only when
// _GNU_SOURCE is off, and this code is built with _GNU_SOURCE (which makes
// strerror_r the GNU variant that never reports an unknown number).
extern "C" int __xpg_strerror_r(int errnum, char *buf, size_t buflen);
#endif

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

extern "C" int mlk_strerror_r(int errnum, char *buf, size_t buflen)
{
#if defined(__GLIBC__)
    return __xpg_strerror_r(errnum, buf, buflen);
#else
    int rc = strerror_r(errnum, buf, buflen);
    // Some older XSI implementations return -1 and set errno instead.
    return rc == -1 ? errno : rc;
#endif
}

namespace {

// The buffer a bounded stream writes into and how much of it is used.
struct Bounded {
    char *buf;
    size_t cap;  // bytes that may hold text: the size less the terminator
    size_t len;
};

// Copies what still fits and reports the whole request as written, so that
// standard I/O drops the rest silently instead of flagging an error.
size_t bounded_put(Bounded *b, const char *data, size_t n) noexcept
{
    size_t room = b->cap - b->len;
    size_t take = n < room ? n : room;
    memcpy(b->buf + b->len, data, take);
    b->len += take;
    return n;
}

void bounded_close(Bounded *b) noexcept
{
    b->buf[b->len] = '\0';
    delete b;
}

// The stream functions below are called back by the C library: none may
// throw, and none allocates.
#ifdef MLK_HAVE_FUNOPEN
int funopen_write(void *cookie, const char *data, int n) noexcept
{
    return n < 0 ? -1
                 : static_cast<int>(bounded_put(static_cast<Bounded *>(cookie), data,
                                                static_cast<size_t>(n)));
}

int funopen_close(void *cookie) noexcept
{
    bounded_close(static_cast<Bounded *>(cookie));
    return 0;
}

FILE *open_on(Bounded *b)
{
    return funopen(b, nullptr, funopen_write, nullptr, funopen_close);
}
#else
ssize_t cookie_write(void *cookie, const char *data, size_t n) noexcept
{
    return static_cast<ssize_t>(bounded_put(static_cast<Bounded *>(cookie), data, n));
}

int cookie_close(void *cookie) noexcept
{
    bounded_close(static_cast<Bounded *>(cookie));
    return 0;
}

FILE *open_on(Bounded *b)
{
    cookie_io_functions_t io = {nullptr, cookie_write, nullptr, cookie_close};
    return fopencookie(b, "w", io);
}
#endif

}  // namespace

extern "C" FILE *mlk_bounded_stream(char *buf, size_t size)
{
    if (buf == nullptr || size == 0) {
        errno = EINVAL;
        return nullptr;
    }
    Bounded *b = new (std::nothrow) Bounded{buf, size - 1, 0};
    if (b == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    buf[0] = '\0';
    FILE *f = open_on(b);
    if (f == nullptr) {
        delete b;
        return nullptr;
    }
    // Unbuffered: every write lands in buf directly, with no stdio buffer
    // to allocate.
    setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

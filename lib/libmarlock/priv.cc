// SPDX-License-Identifier: BSD-2-Clause
// Switching the effective user between the superuser and the real user.
// Only the effective user changes, so rights lowered can be raised again.
#include <mlk/msgcat.h>
#include <mlk/priv.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

extern "C" int priv_raise(void)
{
    if (seteuid(0) >= 0)
        return 1;
    int saved = errno;
    MLK_LOG_PRIV_RAISE_FAILED(strerror(saved));
    errno = saved;
    return 0;
}

extern "C" int priv_lower(void)
{
    if (seteuid(getuid()) >= 0)
        return 1;
    int saved = errno;
    MLK_LOG_PRIV_LOWER_FAILED(strerror(saved));
    errno = saved;
    return 0;
}

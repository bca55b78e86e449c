// SPDX-License-Identifier: BSD-2-Clause
/*
 * Switching of the effective user between the superuser and the real user.
 * Results: 1 for success, 0 for failure (logged, errno from seteuid).
 */
#ifndef MLK_PRIV_H
#define MLK_PRIV_H

#include <mlk/export.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the superuser the effective user. */
MLK_EXPORT int priv_raise(void);

/* Makes the real user the effective user. */
MLK_EXPORT int priv_lower(void);

#ifdef __cplusplus
}
#endif

#endif /* MLK_PRIV_H */

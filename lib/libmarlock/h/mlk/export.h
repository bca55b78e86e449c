// SPDX-License-Identifier: BSD-2-Clause
/*
 * Marks the declarations that the shared library exports. The library is
 * built with hidden visibility, so what the headers do not mark stays
 * inside it.
 */
#ifndef MLK_EXPORT_H
#define MLK_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define MLK_EXPORT __attribute__((visibility("default")))
#else
#define MLK_EXPORT
#endif

#endif /* MLK_EXPORT_H */

/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * Preloaded (LD_PRELOAD) into the tool: OpenSSL allocates before main, as
 * a library that the process loads might make it, so that the tool can no
 * longer have OpenSSL's allocations counted.
 */
#include <openssl/crypto.h>

__attribute__((constructor)) static void allocate_first(void)
{
    OPENSSL_free(OPENSSL_malloc(16));
}

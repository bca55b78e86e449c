// SPDX-License-Identifier: BSD-2-Clause
/*
 * Signature verification that remembers what it verified, for keydecode's
 * library context.
 *
 * An intermediate that many files present is checked against the same
 * issuer key once per file, and that check costs as much as everything
 * else a file needs. The algorithms here are the default provider's,
 * wrapped: a check that has succeeded twice with exactly these inputs
 * (algorithm, digest name, message, signature and the issuer's public key
 * as its key management exports it, all compared byte for byte, and the
 * RSA padding that the key's type chose) succeeds from then on without
 * the arithmetic. Checks made once, as a leaf's are, are never
 * remembered. Anything else (a failure, a message longer than a
 * certificate's, parameters set on the operation, as RSA-PSS does) takes
 * the default provider's path unchanged, and a failure is never
 * remembered.
 */
#ifndef CERTTOOL_PLATFORM_SIGMEMO_H
#define CERTTOOL_PLATFORM_SIGMEMO_H

#include <cstddef>

#include <openssl/core.h>
#include <openssl/provider.h>

namespace sigmemo {

/*
 * The signature algorithms of inner (the default provider, loaded in the
 * default context), those of the key types that sign certificates
 * wrapped, the others as inner offers them; null-terminated, valid until
 * release. Null when inner offers none.
 */
const OSSL_ALGORITHM *algorithms(OSSL_PROVIDER *inner);

/* Forgets everything, the algorithms included. */
void release();

/* Verifications answered from memory so far; for tests. */
size_t hits();

}  // namespace sigmemo

#endif  // CERTTOOL_PLATFORM_SIGMEMO_H

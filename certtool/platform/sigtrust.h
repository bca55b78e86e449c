/*
 * The trust library as the tool uses it: a trust store opened once per run
 * and verification of certificate files against it.
 */
#ifndef CERTTOOL_PLATFORM_SIGTRUST_H
#define CERTTOOL_PLATFORM_SIGTRUST_H

#include <stdio.h>
#include <openssl/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct trust_store trust_store_t;

/* Opens the trust store named by selector with the given depth; null when
 * it cannot be set up. The handle lives until the process ends. */
trust_store_t *verify_init_trust(const char *selector, int depth);

/*
 * Reads the certificate file at path (PEM: subject first, then untrusted
 * intermediates; or DER) and verifies it. On success returns the
 * certificate, valid until the process ends, and writes the verified chain
 * as PEM to out when out is not null. Null on every failure.
 */
X509 *verify_signer(trust_store_t *store, void *unused, const char *path, FILE *out);

#ifdef __cplusplus
}
#endif

#endif /* CERTTOOL_PLATFORM_SIGTRUST_H */

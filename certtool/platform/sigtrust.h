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

/*
 * Opens a trust store. The selector names the store profile; the only one
 * is "KeepAllOut": OpenSSL's standard locations, that is the hashed
 * directory named by SSL_CERT_DIR (else OpenSSL's default directory),
 * searched lazily, and the bundle file named by SSL_CERT_FILE (else
 * OpenSSL's default file), loaded on the first verification that lacks an
 * issuer. Both variables are ignored in a set-user-ID or set-group-ID
 * process. depth is the maximum number of intermediate CA certificates
 * between a certificate and its trust anchor (0: signed by the anchor
 * itself). Null for any other selector, a negative depth or when the store
 * cannot be set up. The handle lives until verify_free_trust or the end of
 * the process.
 */
trust_store_t *verify_init_trust(const char *selector, int depth);

/* Releases a store and everything it holds; null is ignored. The tool
 * never calls it: its store lives for the whole run. */
void verify_free_trust(trust_store_t *store);

/*
 * Reads the certificate file at path and verifies it. The file must be a
 * regular file of at most 1 MiB holding PEM (the first certificate is the
 * one verified, any following ones are untrusted intermediates; other PEM
 * blocks are skipped) or exactly one DER certificate. On success writes
 * the verified chain, leaf first and trust anchor last, as PEM to out when
 * out is not null (a write failure fails the call, leaving in out what
 * was written by then), and returns the certificate as a new reference:
 * the caller owns it and may release it with X509_free at any time.
 * Null on every failure, with OpenSSL's error queue left empty and nothing
 * printed. The unused argument is ignored.
 */
X509 *verify_signer(trust_store_t *store, void *unused, const char *path, FILE *out);

#ifdef __cplusplus
}
#endif

#endif /* CERTTOOL_PLATFORM_SIGTRUST_H */

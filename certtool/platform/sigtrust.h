// SPDX-License-Identifier: BSD-2-Clause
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
 * issuer or refuses one the directory supplied. Both variables are ignored in a set-user-ID or set-group-ID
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
 * one verified, any following ones are untrusted intermediates, at most
 * VERIFY_MAX_CERTIFICATES in all; other PEM blocks are skipped) or exactly
 * one DER certificate. On success writes the verified chain, leaf first
 * and trust anchor last, as PEM to out when out is not null (a write
 * failure fails the call, leaving in out what was written by then), and
 * returns the certificate as a new reference:
 * the caller owns it and may release it with X509_free at any time.
 * Null on every failure, with OpenSSL's error queue left empty and nothing
 * printed. The unused argument is ignored.
 */
X509 *verify_signer(trust_store_t *store, void *unused, const char *path, FILE *out);

/* Why verify_signer_why refused a file. */
enum verify_failure {
    VERIFY_OK,               /* verified (and written) */
    VERIFY_SYSTEM,           /* stat, open or read failed, or memory ran out: see error_number */
    VERIFY_NOT_REGULAR,      /* a FIFO, device, directory or other special file */
    VERIFY_TOO_LARGE,        /* more than 1 MiB */
    VERIFY_CHANGED,          /* replaced or grown while it was read */
    VERIFY_NO_CERTIFICATE,   /* no certificate in it (text, a key alone, empty) */
    VERIFY_DAMAGED,          /* a PEM block that does not decode to what it claims */
    VERIFY_TOO_MANY,         /* more than VERIFY_MAX_CERTIFICATES certificates */
    VERIFY_REJECTED,         /* the chain does not verify: see x509_error and depth */
    VERIFY_WRITE_FAILED,     /* verified, but writing the chain to out failed */
};

/* Certificates one file may hold, the verified one included. */
#define VERIFY_MAX_CERTIFICATES 16

struct verify_result {
    enum verify_failure kind;
    int error_number;   /* errno for VERIFY_SYSTEM and VERIFY_WRITE_FAILED, else 0 */
    int x509_error;     /* X509_STORE_CTX_get_error of the deciding verification
                           for VERIFY_REJECTED (X509_V_OK otherwise) */
    int depth;          /* X509_STORE_CTX_get_error_depth of it, else 0 */
};

/*
 * Does what verify_signer does and, when why is not null, fills *why with
 * the outcome (VERIFY_OK on success). For a verification failure it holds
 * the error of the verification that decided: the second one when the
 * bundle file was read because an issuer was missing or the directory's
 * was refused.
 */
X509 *verify_signer_why(trust_store_t *store, const char *path, FILE *out,
                        struct verify_result *why);

/*
 * verify_signer_why for a file that holds the size bytes at data, which
 * are not read from anywhere: the same rules, the same outcome, and
 * VERIFY_SYSTEM only when memory runs out (or for a null store, or null
 * data with a size, with EINVAL).
 */
X509 *verify_data_why(trust_store_t *store, const void *data, size_t size, FILE *out,
                      struct verify_result *why);

#ifdef __cplusplus
}
#endif

#endif /* CERTTOOL_PLATFORM_SIGTRUST_H */

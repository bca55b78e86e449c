// SPDX-License-Identifier: BSD-2-Clause
/*
 * The trust library as the tool uses it: a trust store opened once per run
 * and verification of certificate files against it.
 */
#ifndef CERTTOOL_PLATFORM_SIGTRUST_H
#define CERTTOOL_PLATFORM_SIGTRUST_H

#include <stdio.h>
#include <time.h>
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
 * issuer or refuses one the directory supplied. Both variables are
 * ignored in a set-user-ID or set-group-ID process. depth is the maximum number of intermediate CA certificates
 * between a certificate and its trust anchor (0: signed by the anchor
 * itself). Null for any other selector, a negative depth or when the store
 * cannot be set up. The handle lives until verify_free_trust or the end of
 * the process.
 */
trust_store_t *verify_init_trust(const char *selector, int depth);

struct verify_result;

/* verify_init_trust that, when why is not null and the store cannot be set
   up for want of memory, says so there (VERIFY_RESOURCE); any other null
   return leaves VERIFY_SYSTEM with EINVAL. */
trust_store_t *verify_init_trust_why(const char *selector, int depth, struct verify_result *why);

/* Loads OpenSSL's configuration now, as the first verification would
   (once per store): 1, or 0 with why set, when why is not null, to what
   stops it (VERIFY_BAD_CONFIG, VERIFY_RESOURCE; VERIFY_SYSTEM with EINVAL
   for a null store). */
int verify_configure_why(trust_store_t *store, struct verify_result *why);

/* Looks at the files of the setting that a verification would open, before
   the first one: OPENSSL_CONF when it is set, and the bundle file. Each is
   looked at and opened through the safe open, neither read nor parsed. 1
   when neither can fail or block a verification; 0 with why set otherwise:
   VERIFY_BAD_CONFIG (detail "not a regular file") for a configuration that
   exists but is no regular file, VERIFY_BAD_BUNDLE for a bundle that
   exists but is no regular file or cannot be opened, VERIFY_RESOURCE when
   memory or descriptors ran out, VERIFY_SYSTEM (EINVAL) for a null store.
   A file that does not exist is none, as in verification. */
int verify_check_trust(trust_store_t *store, struct verify_result *why);

/* From now on a file verifies only when it also verifies as of seconds
   after the moment of its verification: a second verification with
   OpenSSL's time set to then (the chain written is that one's). A refusal
   holds the first failure, today's before the later one's. 0, or -1 for a
   null store or a negative number of seconds. */
int verify_set_ahead(trust_store_t *store, time_t seconds);

/* Releases a store and everything it holds; null is ignored. The tool
 * never calls it: its store lives for the whole run. */
void verify_free_trust(trust_store_t *store);

/*
 * Reads the certificate file at path and verifies it. The file must be a
 * regular file of at most VERIFY_MAX_FILE_SIZE bytes holding PEM (the
 * first certificate is the one verified, any following ones are untrusted
 * intermediates, at most VERIFY_MAX_CERTIFICATES in all; other PEM blocks
 * are skipped) or exactly one DER certificate. On success writes the verified chain, leaf first
 * and trust anchor last, as PEM to out when out is not null (a write
 * failure fails the call, leaving in out what was written by then), and
 * returns the certificate as a new reference:
 * the caller owns it and may release it with X509_free at any time.
 * Null on every failure, with OpenSSL's error queue left empty and nothing
 * printed. The unused argument is ignored.
 */
X509 *verify_signer(trust_store_t *store, void *unused, const char *path, FILE *out);

/*
 * Why verify_signer_why refused a file. Up to VERIFY_WRITE_FAILED the
 * outcome is the file's own: a verdict about its certificate or a problem
 * of that one file. From VERIFY_RESOURCE on it is the machine's or the
 * setting's (verify_failed_for_machine): nothing was judged, and the same
 * failure would meet every other file.
 */
enum verify_failure {
    VERIFY_OK,               /* verified (and written) */
    VERIFY_SYSTEM,           /* stat, open or read of this file failed: see error_number */
    VERIFY_NOT_REGULAR,      /* a FIFO, device, directory or other special file */
    VERIFY_TOO_LARGE,        /* more than VERIFY_MAX_FILE_SIZE bytes */
    VERIFY_CHANGED,          /* replaced or grown while it was read */
    VERIFY_NO_CERTIFICATE,   /* no certificate in it (text, a key alone, empty) */
    VERIFY_DAMAGED,          /* a PEM block that does not decode to what it claims */
    VERIFY_TOO_MANY,         /* more than VERIFY_MAX_CERTIFICATES certificates */
    VERIFY_REJECTED,         /* the chain does not verify: see x509_error and depth */
    VERIFY_WRITE_FAILED,     /* verified, but writing the chain to out failed */
    VERIFY_RESOURCE,         /* memory or descriptors ran out (error_number: ENOMEM,
                                EMFILE or ENFILE), whoever's call met it */
    VERIFY_BAD_CONFIG,       /* OpenSSL's configuration cannot be loaded: see source, detail */
    VERIFY_BAD_BUNDLE,       /* the trust bundle exists but cannot be loaded: see source, detail */
    VERIFY_BAD_REOPEN,       /* files cannot be reopened through the directory named by
                                source (no file can): see detail */
};

/* Certificates one file may hold, the verified one included. */
#define VERIFY_MAX_CERTIFICATES 16

/* Bytes one certificate file may hold. */
#define VERIFY_MAX_FILE_SIZE (1 << 20)

struct verify_result {
    enum verify_failure kind;
    int error_number;   /* errno for VERIFY_SYSTEM and VERIFY_WRITE_FAILED, else 0 */
    int x509_error;     /* X509_STORE_CTX_get_error of the deciding verification
                           for VERIFY_REJECTED (X509_V_OK otherwise) */
    int depth;          /* X509_STORE_CTX_get_error_depth of it, else 0 */
    const char *source; /* the file VERIFY_BAD_CONFIG or VERIFY_BAD_BUNDLE names
                           (valid while the store lives), the directory of
                           VERIFY_BAD_REOPEN (static), else null */
    const char *detail; /* why it cannot be loaded (OpenSSL's reason or the
                           system's), static text, else null */
};

/* A result of kind with error_number, and nothing else: the one place
   where a result is put together field by field. */
static inline struct verify_result verify_outcome(enum verify_failure kind, int error_number)
{
    struct verify_result r = {kind, error_number, X509_V_OK, 0, NULL, NULL};
    return r;
}

/* 1 when why is a failure of the machine or of the setting, not of the file. */
static inline int verify_failed_for_machine(const struct verify_result *why)
{
    return why->kind >= VERIFY_RESOURCE;
}

/*
 * Does what verify_signer does and, when why is not null, fills *why with
 * the outcome (VERIFY_OK on success). OpenSSL's configuration (OPENSSL_CONF,
 * else its default file) is loaded before the first verification, as the
 * openssl command loads it: a missing file is no error, one that does not
 * load or leaves no usable provider is VERIFY_BAD_CONFIG. The bundle file
 * is opened only when it is a regular file: one that does not exist trusts
 * nothing, one that exists but cannot be read (a FIFO, a device, a
 * directory, no permission) is VERIFY_BAD_BUNDLE, and a load that fails is
 * never taken for one that was done. For a verification failure it holds
 * the error of the verification that decided: the second one when the
 * bundle file was read because an issuer was missing or the directory's
 * was refused.
 */
X509 *verify_signer_why(trust_store_t *store, const char *path, FILE *out,
                        struct verify_result *why);

/*
 * verify_signer_why for the file open for reading on fd (which stays the
 * caller's), read from its current offset: the same rules and the same
 * outcome, with VERIFY_SYSTEM (EINVAL) for a negative fd. No path is
 * looked up, so nothing but the file that the caller holds is read.
 */
X509 *verify_fd_why(trust_store_t *store, int fd, FILE *out, struct verify_result *why);

/*
 * verify_signer_why for a file that holds the size bytes at data, which
 * are not read from anywhere: the same rules and the same outcome, with
 * VERIFY_SYSTEM (EINVAL) only for a null store, or null data with a size.
 */
X509 *verify_data_why(trust_store_t *store, const void *data, size_t size, FILE *out,
                      struct verify_result *why);

#ifdef __cplusplus
}
#endif

#endif /* CERTTOOL_PLATFORM_SIGTRUST_H */

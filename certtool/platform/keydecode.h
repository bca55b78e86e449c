// SPDX-License-Identifier: BSD-2-Clause
/*
 * Public-key decoding for certificates parsed by the trust stand-in.
 *
 * With OpenSSL 3.0, every SubjectPublicKeyInfo that d2i_X509 meets builds
 * a fresh key decoder, and building one looks at every decoder the library
 * context offers: about half of what a listing costs. Certificates parsed
 * into the library context kept here see only the decoders of that one
 * structure and of the key types that sign certificates, and are
 * otherwise served by the default provider. OpenSSL 3.1 and later cache
 * their decoders, and a process whose default context holds other
 * providers (FIPS, an engine's, a legacy one) must keep their view: both
 * get the plain path. Every signature is checked by the default provider,
 * whichever context decoded the key, every time.
 *
 * The context is built only against OpenSSL before 3.1 (X509TOOL_KEYDECODE
 * defined); otherwise keydecode_d2i_x509 is d2i_X509 itself.
 */
#ifndef CERTTOOL_PLATFORM_KEYDECODE_H
#define CERTTOOL_PLATFORM_KEYDECODE_H

#include <openssl/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef X509TOOL_KEYDECODE

/*
 * d2i_X509(NULL, in, len) with the public key decoded through the reduced
 * library context: the same certificate, the same result, *in advanced
 * the same way. A key of a type that context does not decode is decoded
 * again on the plain path, as is everything when the context is switched
 * off, not worth it with this OpenSSL or this provider set, or cannot be
 * set up. By default the first KEYDECODE_PLAIN_FIRST certificates of a
 * process take the plain path: setting the context up costs about what it
 * saves on four certificates, so a run that parses only a few (an import,
 * a listing of one to three files) is better off without it. The
 * context is set up when first used and lives until exit, so every
 * certificate decoded in it may live until exit too. The caller owns the
 * certificate.
 */
X509 *keydecode_d2i_x509(const unsigned char **in, long len);

#define KEYDECODE_PLAIN_FIRST 4

enum keydecode_use {
    KEYDECODE_NEVER,   /* always the plain path */
    KEYDECODE_AUTO,    /* the reduced context after the first few (default) */
    KEYDECODE_ALWAYS,  /* the reduced context from the next certificate on */
};

/*
 * Sets when later calls use the reduced context; certificates already
 * made keep theirs. For tests.
 */
void keydecode_set_use(enum keydecode_use use);

/* 1 when the certificate's public key came through the reduced context. */
int keydecode_is_reduced(const X509 *cert);

#else

static inline X509 *keydecode_d2i_x509(const unsigned char **in, long len)
{
    return d2i_X509(NULL, in, len);
}

#endif

#ifdef __cplusplus
}
#endif

#endif /* CERTTOOL_PLATFORM_KEYDECODE_H */

// SPDX-License-Identifier: BSD-2-Clause
// Certificates made in code for the tests: CAs, intermediates and leaves
// with chosen names, times and keys, and the files a trust store reads.
//
//   certfactory::Cert root = certfactory::make({.subject = {{"CN", "Root"}}, .ca = true});
//   certfactory::Cert leaf = certfactory::make({.subject = {{"CN", "router1"}}}, &root);
//   certfactory::write_pem(dir.file("chain.pem"), {leaf.get(), root.get()});
//
// Every failure throws std::runtime_error, which GoogleTest reports as a
// failure of the test that asked. The library has no test framework in
// it: the bench fixture generator and the fuzz target build with it too.
// make() may run on several threads at once.
#ifndef TESTS_SUPPORT_CERTFACTORY_H
#define TESTS_SUPPORT_CERTFACTORY_H

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "ossl.h"

namespace certfactory {

using ossl::X509Ptr;

// Key kinds. DSA keys are 2048 bits with fresh parameters (slow: seconds).
// X25519 cannot sign: a subject's key only, never an issuer's.
enum class Key { EcP256, Rsa2048, Rsa4096, RsaPss, EcP384, EcP521, Ed25519, Ed448, Dsa, X25519 };

// One attribute of a name. The value's bytes are stored exactly as given
// (NUL and over-long values included) as an ASN.1 string of the given
// type, with no length limit. A UTF8String must hold valid UTF-8 (OpenSSL
// refuses to encode it otherwise); V_ASN1_T61STRING takes any bytes. An
// MBSTRING_* type instead lets OpenSSL choose the string type for the field
// (PrintableString for C, IA5String for emailAddress, else UTF8String).
struct NameEntry {
    std::string field;                // short name ("CN", "OU", "DC") or dotted OID
    std::string value;
    int type = V_ASN1_UTF8STRING;     // V_ASN1_* string type
};
using Name = std::vector<NameEntry>;

struct Params {
    Name subject = {{"CN", "router1"}};
    bool ca = false;                  // basicConstraints CA:TRUE and CA key usage
    Key key = Key::EcP256;
    int key_slot = 0;                 // which process-wide key of that kind
    EVP_PKEY *pkey = nullptr;         // set: the subject's key, used instead
                                      // of the pool (key and key_slot are
                                      // then ignored); the caller owns it
    std::optional<time_t> not_before = std::nullopt;  // default: one day ago
    std::optional<time_t> not_after = std::nullopt;   // default: thirty days ahead
    long serial = 0;                  // 0: a fresh serial number
    bool extensions = true;           // false: a bare certificate with no
                                      // extensions at all (not usable as a CA)
    std::string signature_oid = {};   // set: replaces the outer signature
                                      // algorithm after signing (the
                                      // certificate then fails to verify)
};

// A certificate and the key of its subject (owned by the key pool, or by
// whoever passed it as Params::pkey).
struct Cert {
    X509Ptr x509;
    EVP_PKEY *key = nullptr;
    X509 *get() const { return x509.get(); }
};

// A fresh key of that kind, owned by the caller; not put in the pool.
ossl::PkeyPtr new_key(Key kind);

// A process-wide key, generated on first use and kept until exit.
// Safe to call from several threads.
EVP_PKEY *key(Key kind, int slot);

// The bytes of a BMPString (UCS-2, big-endian) and of a UniversalString
// (UCS-4, big-endian) holding the text, for NameEntry::value. No check:
// a lone surrogate or any other code unit goes in as given.
std::string bmp(std::u16string_view text);
std::string universal(std::u32string_view text);

// Makes the certificate; self-signed when issuer is null.
Cert make(const Params &params, const Cert *issuer = nullptr);

// Signs cert again with key, with SHA-256 (or, for EdDSA keys, no digest).
void sign(X509 *cert, EVP_PKEY *key);

// Shorthands: a root CA (key slot 0), an intermediate CA (slot 1) and a
// leaf (slot 2), each with the given common name.
Cert root(const std::string &cn = "Test Root CA");
Cert intermediate(const Cert &issuer, const std::string &cn = "Test Intermediate CA");
Cert leaf(const Cert &issuer, const std::string &cn = "router1");

// Seconds since the epoch of a UTC calendar time.
time_t utc(int year, int month, int day, int hour = 0, int min = 0, int sec = 0);

// PEM text of the certificates in order; DER bytes of one.
std::string pem(const std::vector<const X509 *> &certs);
std::string der(const X509 *cert);
// PEM text of a private key, unencrypted.
std::string key_pem(EVP_PKEY *key);

// Parses every certificate of a PEM text, in order.
std::vector<X509Ptr> parse_pem(const std::string &text);

// Writers. write_pem is the file a tool is given (leaf, then
// intermediates) and also a CA bundle (the trusted roots).
void write_file(const std::string &path, const std::string &bytes);
void write_pem(const std::string &path, const std::vector<const X509 *> &certs);
void write_der(const std::string &path, const X509 *cert);
// A hashed trust directory: each CA as <subject name hash>.<n>.
void write_hashed_dir(const std::string &dir, const std::vector<const X509 *> &cas);

std::string read_file(const std::string &path);

// A directory removed with its content when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Makes a subdirectory and returns its path.
    std::string subdir(const std::string &name) const;

private:
    std::string path_;
};

}  // namespace certfactory

#endif

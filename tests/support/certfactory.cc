// SPDX-License-Identifier: BSD-2-Clause
// Certificates made in code for the tests; see certfactory.h.
#include "support/certfactory.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <openssl/bio.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace certfactory {
namespace {

using ossl::BioPtr;

// Throws with the text of OpenSSL's oldest queued error, and clears the queue.
[[noreturn]] void fail(const std::string &what)
{
    // ERR_get_error takes the entry it returns off the queue and gives 0 when the queue is empty;
    // the message is then what alone.
    unsigned long e = ERR_get_error();
    std::string text = what;
    if (e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    // Entries left behind would otherwise turn up as the cause of a later, unrelated failure.
    ERR_clear_error();
    throw std::runtime_error("certfactory: " + text);
}

void check(bool ok, const std::string &what)
{
    if (!ok)
        fail(what);
}

// Entries are appended in the order given, each as an RDN of its own. The length is passed
// explicitly because values may hold zero bytes: bmp(u"A") is 00 41, which would read as empty if
// taken as a C string.
void set_name(X509_NAME *name, const Name &entries)
{
    for (const NameEntry &e : entries) {
        int ok = X509_NAME_add_entry_by_txt(
            name, e.field.c_str(), e.type, reinterpret_cast<const unsigned char *>(e.value.data()),
            static_cast<int>(e.value.size()), -1, 0);
        check(ok == 1, "name entry " + e.field);
    }
}

void set_time(ASN1_TIME *field, time_t t)
{
    check(ASN1_TIME_set(field, t) != nullptr, "validity time");
}

// The context lets a value refer to the certificates: "hash" is computed from cert's public key,
// and "keyid" is copied from issuer's subject key identifier. X509_add_ext stores a copy, so ext
// still frees its own.
void add_ext(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    ossl::Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    check(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

void add_extensions(X509 *cert, X509 *issuer, bool ca)
{
    if (ca) {
        add_ext(cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert, issuer, NID_basic_constraints, "CA:FALSE");
    }
    // This goes before the authority key identifier. In a self-signed certificate issuer is cert
    // itself, and "keyid:always" fails unless the subject key identifier is already there. An
    // issuer made without extensions therefore makes this throw too.
    add_ext(cert, issuer, NID_subject_key_identifier, "hash");
    add_ext(cert, issuer, NID_authority_key_identifier, "keyid:always");
}

// Puts an arbitrary OID into the outer signatureAlgorithm. The field is
// not part of the signed data, so the signature itself stays intact.
void replace_signature_oid(X509 *cert, const std::string &oid)
{
    const X509_ALGOR *alg = nullptr;
    // alg points into cert, so the change below is made in place; the algorithm named inside the
    // signed part keeps its old value, and the two then differ.
    X509_get0_signature(nullptr, &alg, cert);
    // The 1 accepts dotted numbers only, not names.
    ASN1_OBJECT *obj = OBJ_txt2obj(oid.c_str(), 1);
    check(obj != nullptr, "signature OID " + oid);
    // On success the certificate owns obj. V_ASN1_UNDEF leaves the parameters out altogether,
    // rather than writing a NULL.
    check(X509_ALGOR_set0(const_cast<X509_ALGOR *>(alg), obj, V_ASN1_UNDEF, nullptr) == 1,
          "signature algorithm");
}

// The first number handed out is 1001; the atomic keeps numbers distinct across threads.
long next_serial()
{
    static std::atomic<long> serial = 1000;
    return ++serial;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    ::remove(path);
    // A non-zero result would stop the walk, so an entry that cannot be removed does not keep the
    // others from being tried.
    return 0;
}

}  // namespace

// Two bytes per unit, high byte first: U+00E9 becomes 00 E9. Surrogates are not combined, so a
// character beyond U+FFFF takes four bytes.
std::string bmp(std::u16string_view text)
{
    std::string bytes;
    for (char16_t unit : text) {
        bytes += static_cast<char>(unit >> 8);
        bytes += static_cast<char>(unit & 0xff);
    }
    return bytes;
}

// Four bytes per character, high byte first: U+1F600 becomes 00 01 F6 00.
std::string universal(std::u32string_view text)
{
    std::string bytes;
    for (char32_t code : text) {
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes += static_cast<char>((code >> shift) & 0xff);
    }
    return bytes;
}

using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// The caller owns the key returned. The && chain stops at the first step that fails, so a null
// context is never used.
EVP_PKEY *new_rsa_pss_key()
{
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY *k = nullptr;
    check(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) == 1 &&
              EVP_PKEY_keygen(ctx.get(), &k) == 1,
          "RSA-PSS key");
    return k;
}

// DSA needs its domain parameters made first.
EVP_PKEY *new_dsa_key()
{
    PkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY *params = nullptr;
    check(pctx && EVP_PKEY_paramgen_init(pctx.get()) == 1 &&
              EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), 2048) == 1 &&
              EVP_PKEY_paramgen(pctx.get(), &params) == 1,
          "DSA parameters");
    // Owned from here on, so the parameters are freed on return and also when key generation
    // throws.
    ossl::PkeyPtr owned_params(params);
    PkeyCtxPtr kctx(EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY *k = nullptr;
    check(kctx && EVP_PKEY_keygen_init(kctx.get()) == 1 && EVP_PKEY_keygen(kctx.get(), &k) == 1,
          "DSA key");
    return k;
}

ossl::PkeyPtr new_key(Key kind)
{
    EVP_PKEY *k = nullptr;
    switch (kind) {
    case Key::EcP256: k = EVP_EC_gen("P-256"); break;
    case Key::Rsa2048: k = EVP_RSA_gen(2048); break;
    case Key::Rsa4096: k = EVP_RSA_gen(4096); break;
    case Key::RsaPss: k = new_rsa_pss_key(); break;
    case Key::EcP384: k = EVP_EC_gen("P-384"); break;
    case Key::EcP521: k = EVP_EC_gen("P-521"); break;
    case Key::Ed25519: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
    case Key::Ed448: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448"); break;
    case Key::Dsa: k = new_dsa_key(); break;
    case Key::X25519: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"); break;
    }
    // One test serves all the kinds whose generator returns null on failure.
    check(k != nullptr, "key generation");
    return ossl::PkeyPtr(k);
}

// The same kind and slot give the same key for the life of the process, and different slots give
// independent keys. The pool keeps ownership: callers must not free the pointer.
EVP_PKEY *key(Key kind, int slot)
{
    // Kept for the whole process: key generation (RSA above all) is slow.
    static std::map<std::pair<Key, int>, ossl::PkeyPtr> pool;
    static std::mutex lock;
    // Held during generation as well, so two threads asking for one slot cannot both make a key.
    std::lock_guard<std::mutex> hold(lock);
    auto &k = pool[{kind, slot}];
    // Null on first use, and also after an earlier attempt threw, in which case generation is
    // tried again.
    if (!k)
        k = new_key(kind);
    return k.get();
}

// Builds and signs a certificate, self-signed when issuer is null. The order matters: the subject
// is set before a self-signed certificate copies it as issuer name, the public key before the
// extensions hash it, and everything signed before sign().
Cert make(const Params &params, const Cert *issuer)
{
    Cert c;
    c.key = params.pkey ? params.pkey : key(params.key, params.key_slot);
    c.x509.reset(X509_new());
    X509 *x = c.x509.get();
    check(x != nullptr, "X509_new");
    check(X509_set_version(x, X509_VERSION_3) == 1, "version");
    // A serial of 0 counts as unset and takes the next automatic one.
    check(ASN1_INTEGER_set(X509_get_serialNumber(x), params.serial ? params.serial : next_serial()) == 1,
          "serial");
    set_name(X509_get_subject_name(x), params.subject);
    X509 *signer = issuer ? issuer->get() : x;
    check(X509_set_issuer_name(x, X509_get_subject_name(signer)) == 1, "issuer name");
    time_t now = time(nullptr);
    // Unless given, validity runs from one day ago (86400 s) to 30 days ahead.
    set_time(X509_getm_notBefore(x), params.not_before.value_or(now - 86400));
    set_time(X509_getm_notAfter(x), params.not_after.value_or(now + 30 * 86400));
    check(X509_set_pubkey(x, c.key) == 1, "public key");
    if (params.extensions)
        add_extensions(x, signer, params.ca);
    // X25519 keys cannot sign, so a certificate for one needs an issuer with a signing key.
    EVP_PKEY *signing_key = issuer ? issuer->key : c.key;
    sign(x, signing_key);
    // Has to follow sign(), which writes the signature algorithm itself and would undo the
    // replacement.
    if (!params.signature_oid.empty())
        replace_signature_oid(x, params.signature_oid);
    return c;
}

void sign(X509 *cert, EVP_PKEY *key)
{
    // EdDSA signs the message itself: no digest may be named.
    const bool eddsa = EVP_PKEY_is_a(key, "ED25519") || EVP_PKEY_is_a(key, "ED448");
    // X509_sign returns the signature's length, hence the test for more than 0 rather than for 1.
    check(X509_sign(cert, key, eddsa ? nullptr : EVP_sha256()) > 0, "signing");
}

// root, intermediate and leaf use slots 0, 1 and 2, so the three levels of a chain have different
// keys. Two certificates from the same helper share a key, whatever their names.
Cert root(const std::string &cn)
{
    return make({.subject = {{"CN", cn}}, .ca = true, .key_slot = 0});
}

Cert intermediate(const Cert &issuer, const std::string &cn)
{
    return make({.subject = {{"CN", cn}}, .ca = true, .key_slot = 1}, &issuer);
}

Cert leaf(const Cert &issuer, const std::string &cn)
{
    return make({.subject = {{"CN", cn}}, .key_slot = 2}, &issuer);
}

// Takes the calendar month, 1 to 12, and ignores the local time zone. timegm normalizes values out
// of range: 30 February 2024 becomes 1 March.
time_t utc(int year, int month, int day, int hour, int min, int sec)
{
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    return timegm(&tm);
}

std::string pem(const std::vector<const X509 *> &certs)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio != nullptr, "BIO_new");
    for (const X509 *c : certs)
        check(PEM_write_bio_X509(bio.get(), const_cast<X509 *>(c)) == 1, "PEM writing");
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    // data points into the BIO's own buffer, so the bytes are copied out before bio is freed.
    return std::string(data, static_cast<size_t>(n));
}

std::string key_pem(EVP_PKEY *key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio != nullptr, "BIO_new");
    // With no cipher and no passphrase the key is written unencrypted.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM writing of a key");
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

std::string der(const X509 *cert)
{
    unsigned char *buf = nullptr;
    // Given a null buf, i2d_X509 allocates the buffer itself, to be released with OPENSSL_free.
    int n = i2d_X509(cert, &buf);
    check(n > 0, "DER encoding");
    std::string out(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
    OPENSSL_free(buf);
    return out;
}

// Returns the certificates in the order of the text, and an empty vector if there are none. The
// BIO reads text in place without copying it.
std::vector<X509Ptr> parse_pem(const std::string &text)
{
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    check(bio != nullptr, "BIO_new_mem_buf");
    std::vector<X509Ptr> out;
    while (X509 *x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        out.emplace_back(x);
    ERR_clear_error();  // the end of the text
    return out;
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    f.close();
    // Tested after close, so that a failed open, a failed write and a failed final flush are all
    // caught here.
    if (!f)
        throw std::runtime_error("certfactory: cannot write " + path);
}

void write_pem(const std::string &path, const std::vector<const X509 *> &certs)
{
    write_file(path, pem(certs));
}

void write_der(const std::string &path, const X509 *cert)
{
    write_file(path, der(cert));
}

// Names files the way OpenSSL's directory lookup searches for them: the subject's hash in eight
// hex digits, then a counter. Two CAs with the same subject get the endings .0 and .1. The
// directory must already exist.
void write_hashed_dir(const std::string &dir, const std::vector<const X509 *> &cas)
{
    std::map<unsigned long, int> used;
    for (const X509 *ca : cas) {
        int ok = 0;
        unsigned long h = X509_NAME_hash_ex(X509_get_subject_name(ca), nullptr, nullptr, &ok);
        check(ok == 1, "name hash");
        char name[32];
        snprintf(name, sizeof name, "%08lx.%d", h, used[h]++);
        write_pem(dir + "/" + name, {ca});
    }
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("certfactory: cannot read " + path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/certtest.XXXXXX";
    // mkdtemp overwrites the X's in tmpl, which holds the real path only afterwards.
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("certfactory: mkdtemp: " + std::string(strerror(errno)));
    path_ = tmpl;
}

TempDir::~TempDir()
{
    // FTW_DEPTH visits a directory after its contents, since only an empty one can be removed.
    // FTW_PHYS does not follow symbolic links, so their targets are left alone.
    nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// A directory that already exists is accepted, so repeated calls give the same path. Only the last
// component is created.
std::string TempDir::subdir(const std::string &name) const
{
    std::string p = file(name);
    if (mkdir(p.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error("certfactory: mkdir " + p);
    return p;
}

}  // namespace certfactory

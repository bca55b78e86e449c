// Arbitrary bytes as a certificate file: read and verified by the trust
// stand-in against a fixed test root, and parsed directly (DER and PEM) so
// that hostile certificates are rendered even when they do not verify.
// Every rendering must be well-formed XML, and a chain the trust stand-in
// wrote must verify again when read back; otherwise the target traps.
//
// The root is built at start-up from a fixed private scalar, so seeds
// signed by it keep verifying across runs. To write such seeds:
//   CERT_RENDER_WRITE_SEEDS=fuzz/corpus/cert_render build/fuzz/fuzz/fuzz_cert_render
#include <libxml/parser.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "certtool.h"
#include "platform/mgmtxml.h"
#include "platform/sigtrust.h"

namespace {

template <auto F>
struct Deleter {
    template <class T>
    void operator()(T *p) const { F(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;

[[noreturn]] void setup_failed(const char *what)
{
    fprintf(stderr, "fuzz_cert_render: set-up failed: %s\n", what);
    ERR_print_errors_fp(stderr);
    abort();
}

// A P-256 key from a fixed private scalar (hex), public point derived.
Pkey fixed_ec_key(const char *scalar_hex)
{
    BIGNUM *raw = nullptr;
    if (BN_hex2bn(&raw, scalar_hex) == 0)
        setup_failed("scalar");
    Bn priv(raw);
    Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    Point pub(EC_POINT_new(group.get()));
    if (!group || !pub || !EC_POINT_mul(group.get(), pub.get(), priv.get(), nullptr, nullptr, nullptr))
        setup_failed("public point");
    unsigned char pub_oct[65];
    size_t pub_len = EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED,
                                        pub_oct, sizeof pub_oct, nullptr);
    ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bld || pub_len == 0 ||
        !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub_oct, pub_len))
        setup_failed("key parameters");
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY *key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) <= 0)
        setup_failed("key from data");
    return Pkey(key);
}

void add_name_entry(X509_NAME *name, const char *field, const std::string &value)
{
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(value.data()),
                               static_cast<int>(value.size()), -1, 0);
}

void add_ext(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr || !X509_add_ext(cert, ext, -1))
        setup_failed("extension");
    X509_EXTENSION_free(ext);
}

struct CertFields {
    std::vector<std::pair<const char *, std::string>> subject;  // field, value
    long serial;
    const char *not_before, *not_after;  // ASN.1 time strings
    bool ca;
};

// A certificate for key, signed by signer_key as issuer (null: self-signed).
Cert make_cert(const CertFields &fields, EVP_PKEY *key, X509 *issuer, EVP_PKEY *signer_key)
{
    Cert cert(X509_new());
    X509 *c = cert.get();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), fields.serial);
    X509_NAME *name = X509_get_subject_name(c);
    for (const auto &[field, value] : fields.subject)
        add_name_entry(name, field, value);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    if (!ASN1_TIME_set_string(X509_getm_notBefore(c), fields.not_before) ||
        !ASN1_TIME_set_string(X509_getm_notAfter(c), fields.not_after))
        setup_failed("validity");
    X509_set_pubkey(c, key);
    X509 *iss = issuer ? issuer : c;
    add_ext(c, iss, NID_basic_constraints, fields.ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (fields.ca)
        add_ext(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(c, iss, NID_subject_key_identifier, "hash");
    if (X509_sign(c, signer_key, EVP_sha256()) == 0)
        setup_failed("signing");
    return cert;
}

// The trust anchor: fixed name, validity and key.
Pkey root_key;
Cert root_cert;

void make_root()
{
    root_key = fixed_ec_key("5EED0F0C0FFEE0DDBA11C0DE5CAFE0F1A5C0DE0F0EC7A1DEADBEEF0BADC0FFEE");
    root_cert = make_cert({{{"O", "x509tool fuzz"}, {"CN", "x509tool fuzz root"}},
                           1, "20200101000000Z", "20991231235959Z", true},
                          root_key.get(), nullptr, root_key.get());
}

// The files of a run live in memory (libFuzzer may end the process
// without running exit handlers, so nothing is left on disk); the trust
// stand-in opens them by their /proc/self/fd names. Standard output is
// captured in another one.
struct MemFile {
    int fd = -1;
    std::string path;
};
MemFile input_file, chain_file, root_file;
int capture_fd = -1;

MemFile mem_file(const char *name)
{
    MemFile f;
    f.fd = memfd_create(name, 0);
    if (f.fd < 0)
        setup_failed(name);
    f.path = "/proc/self/fd/" + std::to_string(f.fd);
    return f;
}

// Empties f and returns a stream writing it from the start.
FILE *rewrite(const MemFile &f)
{
    if (ftruncate(f.fd, 0) != 0 || lseek(f.fd, 0, SEEK_SET) != 0)
        abort();
    FILE *out = fdopen(dup(f.fd), "w");
    if (out == nullptr)
        abort();
    return out;
}

void write_file(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr || (size > 0 && fwrite(data, 1, size, f) != size) || fclose(f) != 0)
        setup_failed(path.c_str());
}

void write_pem(const std::string &path, std::initializer_list<X509 *> certs)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr)
        setup_failed(path.c_str());
    for (X509 *c : certs)
        PEM_write_X509(f, c);
    if (fclose(f) != 0)
        setup_failed(path.c_str());
}

void write_der(const std::string &path, X509 *cert)
{
    unsigned char *der = nullptr;
    int n = i2d_X509(cert, &der);
    if (n <= 0)
        setup_failed("DER");
    write_file(path, der, static_cast<size_t>(n));
    OPENSSL_free(der);
}

// Seeds: chains that verify against the fixed root, in PEM and DER, and
// certificates with names a renderer must escape, which do not verify.
void write_seeds(const std::string &dir)
{
    Pkey inter_key = fixed_ec_key("1A7E2ED1A7E0000000000000000000000000000000000000000000000000C0DE");
    Pkey leaf_key = fixed_ec_key("1EAF000000000000000000000000000000000000000000000000000000000001");
    Cert inter = make_cert({{{"O", "x509tool fuzz"}, {"CN", "x509tool fuzz intermediate"}},
                            2, "20200101000000Z", "20991231235959Z", true},
                           inter_key.get(), root_cert.get(), root_key.get());
    Cert direct = make_cert({{{"O", "Example"}, {"OU", "Ops"}, {"C", "DE"}, {"ST", "Bayern"},
                              {"L", "Passau"}, {"CN", "router1"}, {"emailAddress", "ops@example.net"}},
                             3, "20200101000000Z", "20991231235959Z", false},
                            leaf_key.get(), root_cert.get(), root_key.get());
    Cert chained = make_cert({{{"CN", "router2"}}, 4, "20200101000000Z", "20991231235959Z", false},
                             leaf_key.get(), inter.get(), inter_key.get());
    Cert hostile = make_cert({{{"O", "<&>\"'"}, {"OU", std::string("ctl\x01\x1b\x7f", 6)},
                               {"OU", "second"}, {"CN", "caf\xc3\xa9 ]]> </x>"}},
                              5, "19500101000000Z", "99991231235959Z", false},
                             leaf_key.get(), nullptr, leaf_key.get());
    Cert nameless = make_cert({{{"DC", "example"}}, 6, "20200101000000Z", "20991231235959Z", false},
                              leaf_key.get(), root_cert.get(), root_key.get());
    write_pem(dir + "/direct.pem", {direct.get()});
    write_der(dir + "/direct.der", direct.get());
    write_pem(dir + "/chain.pem", {chained.get(), inter.get()});
    write_pem(dir + "/hostile.pem", {hostile.get()});
    write_der(dir + "/hostile.der", hostile.get());
    write_pem(dir + "/nameless.pem", {nameless.get()});
}

std::string captured()
{
    fflush(stdout);
    struct stat st;
    if (fstat(capture_fd, &st) != 0)
        abort();
    std::string text(static_cast<size_t>(st.st_size), '\0');
    if (pread(capture_fd, text.data(), text.size(), 0) != st.st_size)
        abort();
    return text;
}

void reset_capture()
{
    fflush(stdout);
    if (ftruncate(capture_fd, 0) != 0 || lseek(capture_fd, 0, SEEK_SET) != 0)
        abort();
}

// Renders cert alone and traps unless what came out is one well-formed
// XML document.
void check_render(X509 *cert)
{
    reset_capture();
    cert_render(cert);
    std::string text = captured();
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "render.xml",
                                  nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr)
        __builtin_trap();
    xmlFreeDoc(doc);
}

// Through the trust stand-in: verify the file, render what verifies, and
// check that the chain it wrote verifies again. The stand-in hands its
// caller the certificate it returns, as the import relies on.
void through_trust(const uint8_t *data, size_t size)
{
    FILE *in = rewrite(input_file);
    if (size > 0 && fwrite(data, 1, size, in) != size)
        abort();
    fclose(in);
    FILE *chain = rewrite(chain_file);
    Cert cert(verify_signer(trust_store, nullptr, input_file.path.c_str(), chain));
    fclose(chain);
    if (!cert)
        return;
    check_render(cert.get());
    Cert again(verify_signer(trust_store, nullptr, chain_file.path.c_str(), nullptr));
    if (!again)
        __builtin_trap();
}

// Directly: whatever parses as DER, and every PEM certificate in the input.
void direct_parse(const uint8_t *data, size_t size)
{
    const unsigned char *p = data;
    if (Cert der{d2i_X509(nullptr, &p, static_cast<long>(size))})
        check_render(der.get());
    Bio bio(BIO_new_mem_buf(data, static_cast<int>(size)));
    for (int i = 0; bio && i < 8; i++) {
        Cert pem(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!pem)
            break;
        check_render(pem.get());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    make_root();
    if (const char *seeds = getenv("CERT_RENDER_WRITE_SEEDS")) {
        write_seeds(seeds);
        exit(0);
    }
    input_file = mem_file("fuzz_cert_render.input");
    chain_file = mem_file("fuzz_cert_render.chain");
    root_file = mem_file("fuzz_cert_render.root");
    FILE *root = rewrite(root_file);
    if (!PEM_write_X509(root, root_cert.get()) || fclose(root) != 0)
        setup_failed("root file");
    // Only the fixed root is trusted: no system bundle, no hashed directory.
    setenv("SSL_CERT_FILE", root_file.path.c_str(), 1);
    setenv("SSL_CERT_DIR", "/nonexistent/fuzz_cert_render", 1);
    trust_store = verify_init_trust("KeepAllOut", 9);
    if (trust_store == nullptr)
        setup_failed("trust store");
    xml_on_board = 1;
    capture_fd = memfd_create("fuzz_cert_render.stdout", 0);
    if (capture_fd < 0 || dup2(capture_fd, STDOUT_FILENO) < 0)
        setup_failed("capture of standard output");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 64 * 1024)
        return -1;  // certificate files are small; keep runs fast
    through_trust(data, size);
    direct_parse(data, size);
    ERR_clear_error();
    return 0;
}

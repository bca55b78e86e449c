// SPDX-License-Identifier: BSD-2-Clause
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

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "certtool.h"
#include "platform/mgmtxml.h"
#include "platform/sigtrust.h"
#include "support/certfactory.h"
#include "support/schema.h"

namespace {

using certfactory::Cert;
using ossl::BioPtr;
using ossl::PkeyPtr;
using ossl::X509Ptr;

// Owners of what ossl.h has no pointer for.
template <auto F>
struct Deleter {
    template <class T>
    void operator()(T *p) const { F(p); }
};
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
PkeyPtr fixed_ec_key(const char *scalar_hex)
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
    return PkeyPtr(key);
}

// The fields of the certificates made here: names as OpenSSL types them
// from ASCII, validity from 2020 to the end of 2099.
certfactory::Name ascii_name(std::initializer_list<std::pair<const char *, std::string>> entries)
{
    certfactory::Name name;
    for (const auto &[field, value] : entries)
        name.push_back({field, value, MBSTRING_ASC});
    return name;
}

Cert make_cert(certfactory::Name subject, long serial, bool ca, EVP_PKEY *key,
               const Cert *issuer, time_t not_before = certfactory::utc(2020, 1, 1),
               time_t not_after = certfactory::utc(2099, 12, 31, 23, 59, 59))
{
    return certfactory::make({.subject = std::move(subject),
                              .ca = ca,
                              .pkey = key,
                              .not_before = not_before,
                              .not_after = not_after,
                              .serial = serial},
                             issuer);
}

// The trust anchor: fixed name, validity and key.
PkeyPtr root_key;
Cert root_cert;

void make_root()
{
    root_key = fixed_ec_key("5EED0F0C0FFEE0DDBA11C0DE5CAFE0F1A5C0DE0F0EC7A1DEADBEEF0BADC0FFEE");
    root_cert = make_cert(ascii_name({{"O", "x509tool fuzz"}, {"CN", "x509tool fuzz root"}}), 1,
                          true, root_key.get(), nullptr);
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

// Seeds: chains that verify against the fixed root, in PEM and DER, and
// certificates with names a renderer must escape, which do not verify.
void write_seeds(const std::string &dir)
{
    PkeyPtr inter_key = fixed_ec_key("1A7E2ED1A7E0000000000000000000000000000000000000000000000000C0DE");
    PkeyPtr leaf_key = fixed_ec_key("1EAF000000000000000000000000000000000000000000000000000000000001");
    Cert inter = make_cert(ascii_name({{"O", "x509tool fuzz"}, {"CN", "x509tool fuzz intermediate"}}),
                           2, true, inter_key.get(), &root_cert);
    Cert direct = make_cert(ascii_name({{"O", "Example"}, {"OU", "Ops"}, {"C", "DE"}, {"ST", "Bayern"},
                                        {"L", "Passau"}, {"CN", "router1"},
                                        {"emailAddress", "ops@example.net"}}),
                            3, false, leaf_key.get(), &root_cert);
    Cert chained = make_cert(ascii_name({{"CN", "router2"}}), 4, false, leaf_key.get(), &inter);
    Cert hostile = make_cert(ascii_name({{"O", "<&>\"'"}, {"OU", std::string("ctl\x01\x1b\x7f", 6)},
                                         {"OU", "second"}, {"CN", "caf\xc3\xa9 ]]> </x>"}}),
                             5, false, leaf_key.get(), nullptr, certfactory::utc(1950, 1, 1),
                             certfactory::utc(9999, 12, 31, 23, 59, 59));
    Cert nameless = make_cert(ascii_name({{"DC", "example"}}), 6, false, leaf_key.get(), &root_cert);
    certfactory::write_pem(dir + "/direct.pem", {direct.get()});
    certfactory::write_der(dir + "/direct.der", direct.get());
    certfactory::write_pem(dir + "/chain.pem", {chained.get(), inter.get()});
    certfactory::write_pem(dir + "/hostile.pem", {hostile.get()});
    certfactory::write_der(dir + "/hostile.der", hostile.get());
    certfactory::write_pem(dir + "/nameless.pem", {nameless.get()});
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
// XML document that the schema accepts as a listing's certificate.
void check_render(X509 *cert)
{
    reset_capture();
    cert_render(cert);
    std::string text = captured();
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "render.xml",
                                  nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr)
        __builtin_trap();
    std::string refused = schema::info_errors(xmlDocGetRootElement(doc));
    xmlFreeDoc(doc);
    if (!refused.empty()) {
        fprintf(stderr, "not valid against the schema:\n%s%s", refused.c_str(), text.c_str());
        __builtin_trap();
    }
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
    X509Ptr cert(verify_signer(trust_store, nullptr, input_file.path.c_str(), chain));
    fclose(chain);
    if (!cert)
        return;
    check_render(cert.get());
    X509Ptr again(verify_signer(trust_store, nullptr, chain_file.path.c_str(), nullptr));
    if (!again)
        __builtin_trap();
}

// Directly: whatever parses as DER, and every PEM certificate in the input.
void direct_parse(const uint8_t *data, size_t size)
{
    const unsigned char *p = data;
    if (X509Ptr der{d2i_X509(nullptr, &p, static_cast<long>(size))})
        check_render(der.get());
    BioPtr bio(BIO_new_mem_buf(data, static_cast<int>(size)));
    for (int i = 0; bio && i < 8; i++) {
        X509Ptr pem(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!pem)
            break;
        check_render(pem.get());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    input_file = mem_file("fuzz_cert_render.input");
    chain_file = mem_file("fuzz_cert_render.chain");
    root_file = mem_file("fuzz_cert_render.root");
    try {
        make_root();
        if (const char *seeds = getenv("CERT_RENDER_WRITE_SEEDS")) {
            write_seeds(seeds);
            exit(0);
        }
        certfactory::write_pem(root_file.path, {root_cert.get()});
    } catch (const std::exception &e) {
        setup_failed(e.what());
    }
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

// SPDX-License-Identifier: BSD-2-Clause
// Arbitrary bytes as a certificate file, verified from memory by the trust
// stand-in against a fixed test root. The outcome must be coherent (a
// verdict on the bytes, a certificate exactly when it says verified,
// OpenSSL's error queue left empty, nothing written for a refusal), and a
// verified chain must run from that certificate to the root and verify
// again when read back; otherwise the target traps.
//
// The root is built at start-up from a fixed private scalar, so seeds
// signed by it keep verifying across runs. To write such seeds:
//   CERT_TRUST_WRITE_SEEDS=fuzz/corpus/cert_trust build/fuzz/fuzz/fuzz_cert_trust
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
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "platform/sigtrust.h"
#include "support/certfactory.h"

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
    fprintf(stderr, "fuzz_cert_trust: set-up failed: %s\n", what);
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
// Intermediates allowed between a certificate and the root.
constexpr size_t kDepth = 9;

void make_root()
{
    root_key = fixed_ec_key("5EED0F0C0FFEE0DDBA11C0DE5CAFE0F1A5C0DE0F0EC7A1DEADBEEF0BADC0FFEE");
    root_cert = make_cert(ascii_name({{"O", "x509tool fuzz"}, {"CN", "x509tool fuzz root"}}), 1,
                          true, root_key.get(), nullptr);
}

// The root file lives in memory (libFuzzer may end the process without
// running exit handlers, so nothing is left on disk); the store opens it
// by its /proc/self/fd name, once.
std::string root_path;

void make_root_file()
{
    int fd = memfd_create("fuzz_cert_trust.root", 0);
    if (fd < 0)
        setup_failed("root file");
    root_path = "/proc/self/fd/" + std::to_string(fd);
    certfactory::write_pem(root_path, {root_cert.get()});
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

trust_store_t *store = nullptr;

// The chain goes into a memory stream over a buffer that each run
// rewinds; it holds a verified chain of the largest input accepted.
constexpr size_t kMaxInput = 64 * 1024;
char chain_buf[1 << 20];
FILE *chain_out = nullptr;

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// Whatever the bytes, the outcome is a verdict on them: nothing about the
// machine, the configuration, a file or the stream written.
bool verdict_on_bytes(verify_failure kind)
{
    switch (kind) {
    case VERIFY_OK:
    case VERIFY_TOO_LARGE:
    case VERIFY_NO_CERTIFICATE:
    case VERIFY_DAMAGED:
    case VERIFY_TOO_MANY:
    case VERIFY_REJECTED:
        return true;
    default:
        return false;
    }
}

// The certificates of a PEM text, in order.
std::vector<X509Ptr> pem_certs(const char *text, size_t len)
{
    std::vector<X509Ptr> certs;
    BioPtr bio(BIO_new_mem_buf(text, static_cast<int>(len)));
    check(bio != nullptr);
    while (X509 *x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        certs.emplace_back(x);
    ERR_clear_error();
    return certs;
}

// A verified certificate's chain as written: from it to the root, within
// the depth, and verifying again to the same certificate.
void check_chain(X509 *cert, const char *chain, size_t len)
{
    std::vector<X509Ptr> certs = pem_certs(chain, len);
    check(certs.size() >= 1 && certs.size() <= kDepth + 2);
    check(X509_cmp(certs.front().get(), cert) == 0);
    check(X509_cmp(certs.back().get(), root_cert.get()) == 0);
    verify_result why{};
    X509Ptr again(verify_data_why(store, chain, len, nullptr, &why));
    check(again != nullptr && why.kind == VERIFY_OK && X509_cmp(again.get(), cert) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    try {
        make_root();
        if (const char *seeds = getenv("CERT_TRUST_WRITE_SEEDS")) {
            write_seeds(seeds);
            exit(0);
        }
        make_root_file();
    } catch (const std::exception &e) {
        setup_failed(e.what());
    }
    // Only the fixed root is trusted: no system bundle, and no directory,
    // so that no lookup reaches the file system.
    setenv("SSL_CERT_FILE", root_path.c_str(), 1);
    setenv("SSL_CERT_DIR", "", 1);
    store = verify_init_trust("KeepAllOut", static_cast<int>(kDepth));
    chain_out = fmemopen(chain_buf, sizeof chain_buf, "w");
    if (store == nullptr || chain_out == nullptr)
        setup_failed("trust store");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > kMaxInput)
        return -1;  // certificate files are small; keep runs fast
    rewind(chain_out);
    verify_result why{};
    X509Ptr cert(verify_data_why(store, data, size, chain_out, &why));
    check(ERR_peek_error() == 0);
    check((cert != nullptr) == (why.kind == VERIFY_OK));
    check(verdict_on_bytes(why.kind));
    check(fflush(chain_out) == 0);
    long len = ftell(chain_out);
    check(len >= 0);
    if (!cert) {
        check(len == 0);
        return 0;
    }
    check_chain(cert.get(), chain_buf, static_cast<size_t>(len));
    return 0;
}

// Writes the certificate fixture of the end-to-end benchmark: a root, an
// intermediate and many leaves, each leaf file holding the leaf followed
// by the intermediate. One key per role is generated and reused, so that
// making ten thousand leaves costs ten thousand signatures and no more.
//
//   fixture_gen OUTDIR rsa|ec COUNT
//
// OUTDIR gets root.pem, inter.pem, distinct/ (COUNT leaves with distinct
// common names) and same/ (COUNT leaves sharing one common name).
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509 *p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "fixture_gen: %s\n", what);
    exit(1);
}

Pkey make_key(bool rsa)
{
    EVP_PKEY *k = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    if (k == nullptr)
        die("key generation failed");
    return Pkey(k);
}

void add_ext(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr || !X509_add_ext(cert, ext, -1))
        die("extension failed");
    X509_EXTENSION_free(ext);
}

// A certificate for key named cn, signed by signer_key in the name of
// issuer (null: self-signed).
Cert make_cert(const char *cn, long serial, EVP_PKEY *key, X509 *issuer,
               EVP_PKEY *signer_key, bool ca)
{
    Cert cert(X509_new());
    X509 *c = cert.get();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    X509_NAME *name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("x509tool bench"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509_gmtime_adj(X509_getm_notBefore(c), -86400);
    X509_gmtime_adj(X509_getm_notAfter(c), 10L * 365 * 86400);
    X509_set_pubkey(c, key);
    X509 *iss = issuer ? issuer : c;
    add_ext(c, iss, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (ca)
        add_ext(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(c, iss, NID_subject_key_identifier, "hash");
    if (issuer)
        add_ext(c, iss, NID_authority_key_identifier, "keyid");
    if (X509_sign(c, signer_key, EVP_sha256()) == 0)
        die("signing failed");
    return cert;
}

void write_pem(const std::string &path, X509 *first, X509 *second)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr)
        die(path.c_str());
    bool ok = PEM_write_X509(f, first) && (second == nullptr || PEM_write_X509(f, second));
    if (fclose(f) != 0 || !ok)
        die(path.c_str());
}

struct Plan {
    std::string dir;
    EVP_PKEY *leaf_key;
    X509 *inter;
    EVP_PKEY *inter_key;
};

// Leaves [from, to) of both directories.
void make_leaves(const Plan &p, int from, int to)
{
    char cn[64], path[64];
    for (int i = from; i < to; i++) {
        snprintf(cn, sizeof cn, "leaf-%05d.bench.example", i);
        snprintf(path, sizeof path, "/leaf-%05d.pem", i);
        Cert d = make_cert(cn, 1000 + i, p.leaf_key, p.inter, p.inter_key, false);
        write_pem(p.dir + "/distinct" + path, d.get(), p.inter);
        Cert s = make_cert("same.bench.example", 100000 + i, p.leaf_key, p.inter,
                           p.inter_key, false);
        write_pem(p.dir + "/same" + path, s.get(), p.inter);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4 || (strcmp(argv[2], "rsa") != 0 && strcmp(argv[2], "ec") != 0))
        die("usage: fixture_gen OUTDIR rsa|ec COUNT");
    const std::string dir = argv[1];
    const bool rsa = strcmp(argv[2], "rsa") == 0;
    const int count = atoi(argv[3]);
    for (const char *sub : {"", "/distinct", "/same"})
        if (mkdir((dir + sub).c_str(), 0755) != 0 && errno != EEXIST)
            die("mkdir failed");

    Pkey root_key = make_key(rsa), inter_key = make_key(rsa), leaf_key = make_key(rsa);
    Cert root = make_cert("x509tool bench root", 1, root_key.get(), nullptr, root_key.get(), true);
    Cert inter = make_cert("x509tool bench intermediate", 2, inter_key.get(), root.get(),
                           root_key.get(), true);
    write_pem(dir + "/root.pem", root.get(), nullptr);
    write_pem(dir + "/inter.pem", inter.get(), nullptr);

    Plan plan{dir, leaf_key.get(), inter.get(), inter_key.get()};
    const int workers = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 8);
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; w++)
        threads.emplace_back(make_leaves, std::cref(plan), count * w / workers,
                             count * (w + 1) / workers);
    for (std::thread &t : threads)
        t.join();
    return 0;
}

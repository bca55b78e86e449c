// Writes the certificate fixture of the end-to-end benchmark: a root, an
// intermediate and many leaves, each leaf file holding the leaf followed
// by the intermediate. One key per role is generated and reused, so that
// making ten thousand leaves costs ten thousand signatures and no more.
//
//   fixture_gen OUTDIR rsa|ec COUNT
//
// OUTDIR gets root.pem, inter.pem, distinct/ (COUNT leaves with distinct
// common names) and same/ (COUNT leaves sharing one common name).
//
// The certificates come from the tests' certificate factory, with this
// program's own keys passed in (Params::pkey), so the workers share no
// state of the factory's.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "support/certfactory.h"

namespace {

using certfactory::Cert;

[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "fixture_gen: %s\n", what);
    exit(1);
}

// A certificate for key named cn, signed by issuer (null: self-signed),
// valid from a day ago for ten years.
Cert make_cert(const char *cn, long serial, EVP_PKEY *key, const Cert *issuer, bool ca)
{
    const time_t now = time(nullptr);
    return certfactory::make({.subject = {{"O", "x509tool bench", MBSTRING_ASC},
                                          {"CN", cn, MBSTRING_ASC}},
                              .ca = ca,
                              .pkey = key,
                              .not_before = now - 86400,
                              .not_after = now + 10L * 365 * 86400,
                              .serial = serial},
                             issuer);
}

struct Plan {
    std::string dir;
    EVP_PKEY *leaf_key;
    const Cert *inter;
};

// Leaves [from, to) of both directories.
void make_leaves(const Plan &p, int from, int to)
{
    try {
        char cn[64], path[64];
        for (int i = from; i < to; i++) {
            snprintf(cn, sizeof cn, "leaf-%05d.bench.example", i);
            snprintf(path, sizeof path, "/leaf-%05d.pem", i);
            Cert d = make_cert(cn, 1000 + i, p.leaf_key, p.inter, false);
            certfactory::write_pem(p.dir + "/distinct" + path, {d.get(), p.inter->get()});
            Cert s = make_cert("same.bench.example", 100000 + i, p.leaf_key, p.inter, false);
            certfactory::write_pem(p.dir + "/same" + path, {s.get(), p.inter->get()});
        }
    } catch (const std::exception &e) {
        die(e.what());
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

    try {
        const certfactory::Key kind = rsa ? certfactory::Key::Rsa2048 : certfactory::Key::EcP256;
        ossl::PkeyPtr root_key = certfactory::new_key(kind), inter_key = certfactory::new_key(kind),
                      leaf_key = certfactory::new_key(kind);
        Cert root = make_cert("x509tool bench root", 1, root_key.get(), nullptr, true);
        Cert inter = make_cert("x509tool bench intermediate", 2, inter_key.get(), &root, true);
        certfactory::write_pem(dir + "/root.pem", {root.get()});
        certfactory::write_pem(dir + "/inter.pem", {inter.get()});

        Plan plan{dir, leaf_key.get(), &inter};
        const int workers = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 8);
        std::vector<std::thread> threads;
        for (int w = 0; w < workers; w++)
            threads.emplace_back(make_leaves, std::cref(plan), count * w / workers,
                                 count * (w + 1) / workers);
        for (std::thread &t : threads)
            t.join();
    } catch (const std::exception &e) {
        die(e.what());
    }
    return 0;
}

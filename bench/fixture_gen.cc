// SPDX-License-Identifier: BSD-2-Clause
// Writes the certificate fixtures of the end-to-end benchmark.
//
//   fixture_gen OUTDIR rsa|ec COUNT
//     A root, an intermediate and many leaves, each leaf file holding the
//     leaf followed by the intermediate. One key per role is generated and
//     reused, so that making ten thousand leaves costs ten thousand
//     signatures and no more. OUTDIR gets root.pem, inter.pem, distinct/
//     (COUNT leaves with distinct common names) and same/ (COUNT leaves
//     sharing one common name).
//
//   fixture_gen OUTDIR rsa-own|ec-own COUNT
//     Leaves as certificates in use look to a verifier: each with a key of
//     its own and only the fields a leaf needs (a common name, no
//     extensions). OUTDIR gets root.pem, inter.pem and distinct/.
//
//   fixture_gen OUTDIR bulky FILES CERTS
//     P-256 files in two directories: ordinary/ (FILES files of a leaf and
//     its intermediate) and bulky/ (FILES files of a leaf, its
//     intermediate and more distinct certificates, CERTS in all). Every
//     certificate is as small as it can be, so that a bulky file stays
//     within the 1 MiB the tool reads.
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
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "support/certfactory.h"

namespace {

using certfactory::Cert;
using certfactory::Key;

constexpr size_t kMaxFileSize = 1 << 20;  // the most the tool reads of a file

[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "fixture_gen: %s\n", what);
    exit(1);
}

// A certificate for key named cn, signed by issuer (null: self-signed),
// valid from a day ago for ten years. A bare one has no organisation and
// no extensions.
Cert make_cert(const char *cn, long serial, EVP_PKEY *key, const Cert *issuer, bool ca,
               bool bare = false)
{
    const time_t now = time(nullptr);
    certfactory::Name subject = {{"CN", cn, MBSTRING_ASC}};
    if (!bare)
        subject.insert(subject.begin(), {"O", "x509tool bench", MBSTRING_ASC});
    return certfactory::make({.subject = subject,
                              .ca = ca,
                              .pkey = key,
                              .not_before = now - 86400,
                              .not_after = now + 10L * 365 * 86400,
                              .serial = serial,
                              .extensions = !bare},
                             issuer);
}

struct Plan {
    std::string dir;
    Key kind;
    EVP_PKEY *leaf_key;  // shared by all leaves, or null: one each
    const Cert *inter;
    int certs;           // bulky: certificates per bulky file
};

// Runs work(from, to) over [0, count) on a few threads.
void in_parallel(int count, const std::function<void(int, int)> &work)
{
    const int workers = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 8);
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; w++)
        threads.emplace_back([&, w] {
            try {
                work(count * w / workers, count * (w + 1) / workers);
            } catch (const std::exception &e) {
                die(e.what());
            }
        });
    for (std::thread &t : threads)
        t.join();
}

std::string leaf_path(const Plan &p, const char *sub, int i)
{
    char name[32];
    snprintf(name, sizeof name, "/leaf-%05d.pem", i);
    return p.dir + "/" + sub + name;
}

// Leaves [from, to) of both directories of the shared-key fixture.
void make_leaves(const Plan &p, int from, int to)
{
    char cn[64];
    for (int i = from; i < to; i++) {
        snprintf(cn, sizeof cn, "leaf-%05d.bench.example", i);
        Cert d = make_cert(cn, 1000 + i, p.leaf_key, p.inter, false);
        certfactory::write_pem(leaf_path(p, "distinct", i), {d.get(), p.inter->get()});
        Cert s = make_cert("same.bench.example", 100000 + i, p.leaf_key, p.inter, false);
        certfactory::write_pem(leaf_path(p, "same", i), {s.get(), p.inter->get()});
    }
}

// Leaves [from, to) of the own-key fixture: a fresh key and nothing but
// a name each.
void make_own_leaves(const Plan &p, int from, int to)
{
    char cn[64];
    for (int i = from; i < to; i++) {
        snprintf(cn, sizeof cn, "leaf-%05d.bench.example", i);
        ossl::PkeyPtr key = certfactory::new_key(p.kind);
        Cert d = make_cert(cn, 1000 + i, key.get(), p.inter, false, true);
        certfactory::write_pem(leaf_path(p, "distinct", i), {d.get(), p.inter->get()});
    }
}

// Files [from, to) of both directories of the bulky fixture.
void make_bulky(const Plan &p, int from, int to)
{
    char cn[32];
    for (int i = from; i < to; i++) {
        snprintf(cn, sizeof cn, "f%d", i);
        Cert leaf = make_cert(cn, 1000 + i, p.leaf_key, p.inter, false, true);
        certfactory::write_pem(leaf_path(p, "ordinary", i), {leaf.get(), p.inter->get()});
        std::vector<Cert> extra;
        std::vector<const X509 *> file = {leaf.get(), p.inter->get()};
        for (int j = 2; j < p.certs; j++) {
            snprintf(cn, sizeof cn, "f%dx%d", i, j);
            extra.push_back(make_cert(cn, 1000000L * (i + 1) + j, p.leaf_key, p.inter, false, true));
        }
        for (const Cert &c : extra)
            file.push_back(c.get());
        const std::string text = certfactory::pem(file);
        if (text.size() > kMaxFileSize)
            die("a bulky file exceeds what the tool reads; ask for fewer certificates");
        certfactory::write_file(leaf_path(p, "bulky", i), text);
    }
}

void make_dirs(const std::string &dir, std::initializer_list<const char *> subs)
{
    for (const char *sub : subs)
        if (mkdir((dir + sub).c_str(), 0755) != 0 && errno != EEXIST)
            die("mkdir failed");
}

}  // namespace

int main(int argc, char **argv)
{
    const char *usage = "usage: fixture_gen OUTDIR rsa|ec|rsa-own|ec-own COUNT | OUTDIR bulky FILES CERTS";
    if (argc < 4)
        die(usage);
    const std::string dir = argv[1], mode = argv[2];
    const bool bulky = mode == "bulky";
    const bool own = mode == "rsa-own" || mode == "ec-own";
    if (!bulky && !own && mode != "rsa" && mode != "ec")
        die(usage);
    if (argc != (bulky ? 5 : 4))
        die(usage);
    const int count = atoi(argv[3]);
    const Key kind = mode.rfind("rsa", 0) == 0 ? Key::Rsa2048 : Key::EcP256;

    try {
        // The own-key fixture makes a key per leaf and shares none.
        ossl::PkeyPtr root_key = certfactory::new_key(kind), inter_key = certfactory::new_key(kind),
                      leaf_key = own ? ossl::PkeyPtr() : certfactory::new_key(kind);
        Cert root = make_cert("x509tool bench root", 1, root_key.get(), nullptr, true);
        Cert inter = make_cert("x509tool bench intermediate", 2, inter_key.get(), &root, true);
        make_dirs(dir, {""});
        certfactory::write_pem(dir + "/root.pem", {root.get()});
        certfactory::write_pem(dir + "/inter.pem", {inter.get()});

        Plan plan{dir, kind, leaf_key.get(), &inter, bulky ? atoi(argv[4]) : 0};
        if (bulky) {
            make_dirs(dir, {"/ordinary", "/bulky"});
            in_parallel(count, [&](int from, int to) { make_bulky(plan, from, to); });
        } else if (own) {
            make_dirs(dir, {"/distinct"});
            in_parallel(count, [&](int from, int to) { make_own_leaves(plan, from, to); });
        } else {
            make_dirs(dir, {"/distinct", "/same"});
            in_parallel(count, [&](int from, int to) { make_leaves(plan, from, to); });
        }
    } catch (const std::exception &e) {
        die(e.what());
    }
    return 0;
}

// SPDX-License-Identifier: BSD-2-Clause
// The reduced key-decoding context against the plain path: for every key
// type, the same verification result, the same chain written and the same
// listing, text and XML, also when the first certificates of a run take
// the plain path and the later ones the reduced context.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <openssl/core_dispatch.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <openssl/x509v3.h>

#include "certtool.h"
#include "platform/keydecode.h"
#include "platform/mgmtxml.h"
#include "platform/sigtrust.h"
#include "support/certfactory.h"
#include "support/process.h"

namespace {

using certfactory::Cert;
using certfactory::Key;
using certfactory::TempDir;
using certfactory::X509Ptr;

// The reduced context is only ever used before OpenSSL 3.1.
const bool kReducedExpected = OpenSSL_version_num() < 0x30100000UL;

struct Kind {
    const char *name;
    Key key;       // the CAs' keys
    Key leaf_key;  // the leaves' keys
    bool reduced;  // whether the reduced context decodes the leaf's key
};
const Kind kKinds[] = {
    {"RSA-2048", Key::Rsa2048, Key::Rsa2048, true},
    {"RSA-4096", Key::Rsa4096, Key::Rsa4096, true},
    {"RSA-PSS", Key::RsaPss, Key::RsaPss, true},
    {"P-256", Key::EcP256, Key::EcP256, true},
    {"P-384", Key::EcP384, Key::EcP384, true},
    {"P-521", Key::EcP521, Key::EcP521, true},
    {"Ed25519", Key::Ed25519, Key::Ed25519, true},
    {"Ed448", Key::Ed448, Key::Ed448, true},
    {"DSA", Key::Dsa, Key::Dsa, true},
    // A key type that signs no certificate: decoded again on the plain path.
    {"X25519 leaf under P-256", Key::EcP256, Key::X25519, false},
};

// One key type's certificates: root (the trust bundle), intermediate, a
// leaf (and three more for the listing), a leaf that an impostor of the
// intermediate signed, and a leaf whose extensions are invalid; each leaf
// file also holds the real intermediate.
struct Tree {
    TempDir dir;
    std::string bundle, good, forged, broken, listing;
};

// A second basicConstraints makes the extensions invalid; re-signed, so
// only that is wrong.
Cert with_duplicate_extension(Cert c, EVP_PKEY *issuer_key)
{
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "CA:FALSE");
    EXPECT_NE(ext, nullptr);
    EXPECT_EQ(X509_add_ext(c.get(), ext, -1), 1);
    X509_EXTENSION_free(ext);
    certfactory::sign(c.get(), issuer_key);
    return c;
}

void make_tree(Tree &t, const Kind &kind)
{
    auto make = [&](const char *cn, bool ca, int slot, const Cert *issuer) {
        return certfactory::make({.subject = {{"O", "x509tool"}, {"CN", cn}},
                                  .ca = ca,
                                  .key = ca ? kind.key : kind.leaf_key,
                                  .key_slot = slot},
                                 issuer);
    };
    Cert root = make("Root", true, 0, nullptr);
    Cert inter = make("Intermediate", true, 1, &root);
    Cert impostor = make("Intermediate", true, 0, &root);  // the root's key, not its own
    Cert leaf = make("router1", false, 2, &inter);
    Cert forged = make("forged", false, 2, &impostor);
    Cert broken = with_duplicate_extension(make("broken", false, 2, &inter), inter.key);
    t.bundle = t.dir.file("bundle.pem");
    t.listing = t.dir.subdir("list");
    t.good = t.listing + "/good.pem";
    t.forged = t.listing + "/forged.pem";
    t.broken = t.listing + "/broken.pem";
    certfactory::write_pem(t.bundle, {root.get()});
    certfactory::write_pem(t.good, {leaf.get(), inter.get()});
    certfactory::write_pem(t.forged, {forged.get(), inter.get()});
    certfactory::write_pem(t.broken, {broken.get(), inter.get()});
    for (const char *cn : {"router2", "router3", "router4"}) {
        Cert more = make(cn, false, 2, &inter);
        certfactory::write_pem(t.listing + "/" + cn + ".pem", {more.get(), inter.get()});
    }
}

// What the tool does with the tree, in a child, with the seam as given.
struct Seen {
    std::string good_chain;     // chain written for the good leaf
    bool good_reduced = false;  // its key came through the reduced context
    bool forged = false, broken = false;  // whether those verified
    std::string text, xml;      // listing of the directory
};

testproc::Outcome in_child(const Tree &t, keydecode_use use, const std::function<int()> &body)
{
    return testproc::run_child([&] {
        setenv("SSL_CERT_FILE", t.bundle.c_str(), 1);
        setenv("SSL_CERT_DIR", t.dir.file("none").c_str(), 1);
        keydecode_set_use(use);
        return body();
    });
}

std::string listing(const Tree &t, keydecode_use use, unsigned char xml)
{
    testproc::Outcome o = in_child(t, use, [&] {
        xml_on_board = xml;
        trust_store = verify_init_trust("KeepAllOut", 9);
        if (!trust_store)
            return 2;
        char *paths[] = {const_cast<char *>(t.listing.c_str())};
        cert_list(1, paths);
        fflush(stdout);
        return 0;
    });
    EXPECT_EQ(o.status, 0) << o.err;
    return o.out;
}

Seen seen(const Tree &t, keydecode_use use)
{
    Seen s;
    testproc::Outcome o = in_child(t, use, [&] {
        trust_store_t *store = verify_init_trust("KeepAllOut", 9);
        if (!store)
            return 2;
        X509 *good = verify_signer(store, nullptr, t.good.c_str(), stdout);
        fflush(stdout);
        int status = good ? 1 : 0;
        status |= good && keydecode_is_reduced(good) ? 2 : 0;
        X509_free(good);
        for (auto [path, bit] : {std::pair{&t.forged, 4}, std::pair{&t.broken, 8}}) {
            X509 *x = verify_signer(store, nullptr, path->c_str(), nullptr);
            status |= x ? bit : 0;
            X509_free(x);
        }
        verify_free_trust(store);
        return status;
    });
    EXPECT_TRUE(o.status >= 0 && (o.status & 1)) << "good leaf refused: " << o.err;
    s.good_chain = o.out;
    s.good_reduced = o.status & 2;
    s.forged = o.status & 4;
    s.broken = o.status & 8;
    s.text = listing(t, use, 0);
    s.xml = listing(t, use, 1);
    return s;
}

// Runs check on a fresh tree of every key kind.
void for_each_kind(const std::function<void(const Kind &, const Tree &)> &check)
{
    for (const Kind &k : kKinds) {
        SCOPED_TRACE(k.name);
        Tree t;
        make_tree(t, k);
        check(k, t);
    }
}

TEST(KeyDecode, EveryKeyTypeVerifiesAndListsAlikeWithAndWithout)
{
    for_each_kind([](const Kind &k, const Tree &t) {
        Seen off = seen(t, KEYDECODE_NEVER), on = seen(t, KEYDECODE_ALWAYS);

        EXPECT_FALSE(off.good_reduced);
        EXPECT_EQ(on.good_reduced, kReducedExpected && k.reduced);
        EXPECT_EQ(on.good_chain, off.good_chain);
        // Leaf, intermediate and root, read back as they were written.
        EXPECT_EQ(certfactory::parse_pem(on.good_chain).size(), 3u);
        EXPECT_FALSE(on.forged);
        EXPECT_FALSE(off.forged);
        EXPECT_FALSE(on.broken);
        EXPECT_FALSE(off.broken);
        EXPECT_EQ(on.text, off.text);
        EXPECT_NE(on.text.find("router1\n"), std::string::npos) << on.text;
        EXPECT_EQ(std::count(on.text.begin(), on.text.end(), '\n'), 4) << on.text;
        EXPECT_EQ(on.xml, off.xml);
        EXPECT_NE(on.xml.find("<common-name>router1</common-name>"), std::string::npos) << on.xml;
        EXPECT_EQ(on.xml.find("forged"), std::string::npos);
        EXPECT_EQ(on.xml.find("broken"), std::string::npos);
        // Seven certificates to parse: past the plain start of the
        // default, later leaves meet an intermediate decoded on the plain
        // path.
        EXPECT_EQ(listing(t, KEYDECODE_AUTO, 0), off.text);
        EXPECT_EQ(listing(t, KEYDECODE_AUTO, 1), off.xml);
    });
}

// Leaks so far in this process, when the leak checker is built in.
int leak_check()
{
#if defined(__SANITIZE_ADDRESS__)
    return __lsan_do_recoverable_leak_check();
#else
    return 0;
#endif
}

// The decoding itself: for each input the same answer as d2i_X509, the
// same bytes consumed, the same certificate, and nothing leaked. In a
// child, which then reports what differed: this process must not set the
// context up before the other tests' children start from it.
TEST(KeyDecode, DecodesWhatD2iDecodes)
{
    Cert root = certfactory::make({.subject = {{"CN", "Root"}}, .ca = true, .key = Key::EcP256});
    Cert leaf = certfactory::make({.subject = {{"CN", "router1"}}, .key_slot = 2}, &root);
    Cert x25519 = certfactory::make({.subject = {{"CN", "x25519"}}, .key = Key::X25519}, &root);
    Cert broken = with_duplicate_extension(certfactory::leaf(root, "broken"), root.key);
    const std::string der = certfactory::der(leaf.get());
    struct Input {
        const char *name;
        std::string bytes;
        bool reduced;  // whether the reduced context decodes its key
    };
    const Input inputs[] = {
        {"certificate", der, true},
        {"certificate and more bytes", der + "tail", true},
        {"X25519 key", certfactory::der(x25519.get()), false},
        {"invalid extensions", certfactory::der(broken.get()), true},
        {"cut short", der.substr(0, der.size() - 1), false},
        {"cut in the key", der.substr(0, der.size() / 2), false},
        {"no certificate", std::string(64, '\x30'), false},
        {"empty", "", false},
    };
    testproc::Outcome o = testproc::run_child([&] {
        keydecode_set_use(KEYDECODE_ALWAYS);
        std::string wrong;
        for (const Input &in : inputs) {
            auto start = reinterpret_cast<const unsigned char *>(in.bytes.data());
            const unsigned char *p_plain = start, *p_ours = start;
            const long len = static_cast<long>(in.bytes.size());
            X509Ptr plain(d2i_X509(nullptr, &p_plain, len));
            X509Ptr ours(keydecode_d2i_x509(&p_ours, len));
            bool same = (ours != nullptr) == (plain != nullptr);
            if (same && plain)
                same = p_ours == p_plain && certfactory::der(ours.get()) == certfactory::der(plain.get()) &&
                       (keydecode_is_reduced(ours.get()) == 1) == (kReducedExpected && in.reduced) &&
                       X509_check_purpose(ours.get(), -1, 0) == X509_check_purpose(plain.get(), -1, 0);
            if (!same)
                wrong += std::string(in.name) + "; ";
        }
        if (leak_check() != 0)
            wrong += "leaks";
        fputs(wrong.c_str(), stdout);
        fflush(stdout);
        return wrong.empty() ? 0 : 1;
    });
    EXPECT_EQ(o.status, 0) << "differs: " << o.out << o.err;
}

// A process whose default context offers more than the default provider
// keeps that view: the reduced context is not used, and nothing changes.
TEST(KeyDecode, OtherProvidersKeepThePlainPath)
{
    Tree t;
    make_tree(t, kKinds[0]);
    testproc::Outcome o = in_child(t, KEYDECODE_ALWAYS, [&] {
        if (!OSSL_PROVIDER_load(nullptr, "default") || !OSSL_PROVIDER_load(nullptr, "base"))
            return 9;
        trust_store_t *store = verify_init_trust("KeepAllOut", 9);
        X509 *good = store ? verify_signer(store, nullptr, t.good.c_str(), nullptr) : nullptr;
        int status = (good ? 1 : 0) | (good && keydecode_is_reduced(good) ? 2 : 0);
        X509_free(good);
        verify_free_trust(store);
        return status;
    });
    EXPECT_EQ(o.status, 1) << o.err;
}

// The tool itself takes the reduced context from its fifth certificate
// on. A leaf whose extensions fail to cache is refused by verification,
// with OpenSSL's reason, wherever it comes: first (the plain path) or
// after four files of five certificates (the reduced context).
TEST(KeyDecode, InvalidExtensionsAreRefusedByVerificationOnEitherPath)
{
    Tree t;
    make_tree(t, kKinds[3]);
    const std::vector<std::string> env = {"SSL_CERT_FILE=" + t.bundle,
                                          "SSL_CERT_DIR=" + t.dir.file("none")};
    const std::string before = t.listing + "/router";
    const std::vector<std::vector<std::string>> runs = {
        {t.broken},
        {t.good, before + "2.pem", before + "3.pem", before + "4.pem", t.broken},
    };
    std::string reason;
    for (const std::vector<std::string> &files : runs) {
        SCOPED_TRACE(files.size());
        std::vector<std::string> args = {"-v"};
        args.insert(args.end(), files.begin(), files.end());
        testproc::Outcome o = testproc::run_tool(args, env);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), static_cast<long>(files.size()) - 1);
        const std::string said = "x509tool: " + t.broken + ": ";
        ASSERT_EQ(o.err.rfind(said, 0), 0u) << o.err;
        if (reason.empty())
            reason = o.err.substr(said.size());
        EXPECT_EQ(o.err.substr(said.size()), reason);
    }
    EXPECT_EQ(reason.rfind("verification failed at depth 0: ", 0), 0u) << reason;
}

// Which certificates of a process take the reduced context by default:
// none of the first KEYDECODE_PLAIN_FIRST, every one after them. In a
// child, whose count is still that of a new process: this one decodes
// nothing through keydecode itself.
TEST(KeyDecode, ReducedContextFromTheFifthCertificateOn)
{
    Cert root = certfactory::root();
    const std::string der = certfactory::der(certfactory::leaf(root).get());
    testproc::Outcome o = testproc::run_child([&] {
        keydecode_set_use(KEYDECODE_AUTO);
        for (int i = 0; i < KEYDECODE_PLAIN_FIRST + 2; i++) {
            auto p = reinterpret_cast<const unsigned char *>(der.data());
            X509Ptr x(keydecode_d2i_x509(&p, static_cast<long>(der.size())));
            putchar(!x ? 'x' : keydecode_is_reduced(x.get()) ? 'r' : 'p');
        }
        fflush(stdout);
        return 0;
    });
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, kReducedExpected ? "pppprr" : "pppppp");
}

// What the reduced context offers, as its provider answers OpenSSL's
// queries: as key decoders only the DER SubjectPublicKeyInfo ones of the
// key types that sign certificates, as key managers those types and SM2.
// A wider offer would decode the same keys, only slower, so nothing else
// shows it (bench_keydecode measures what it saves).
TEST(KeyDecode, ReducedContextOffersOnlyWhatCertificatesNeed)
{
    if (!kReducedExpected)
        GTEST_SKIP() << "OpenSSL " << OpenSSL_version_num() << " caches its key decoders: no reduced context";
    const std::string der = certfactory::der(certfactory::leaf(certfactory::root()).get());
    // One line per algorithm offered: the operation, its first name, its properties.
    testproc::Outcome o = testproc::run_child([&] {
        keydecode_set_use(KEYDECODE_ALWAYS);
        auto p = reinterpret_cast<const unsigned char *>(der.data());
        X509Ptr x(keydecode_d2i_x509(&p, static_cast<long>(der.size())));
        if (!x || !keydecode_is_reduced(x.get()))
            return 2;
        OSSL_PROVIDER *ours = const_cast<OSSL_PROVIDER *>(EVP_PKEY_get0_provider(X509_get0_pubkey(x.get())));
        for (int op : {OSSL_OP_DECODER, OSSL_OP_KEYMGMT}) {
            int no_cache = 0;
            const OSSL_ALGORITHM *algs = OSSL_PROVIDER_query_operation(ours, op, &no_cache);
            for (const OSSL_ALGORITHM *a = algs; a && a->algorithm_names; a++) {
                std::string name = a->algorithm_names;
                printf("%s %s %s\n", op == OSSL_OP_DECODER ? "decoder" : "keymgmt",
                       name.substr(0, name.find(':')).c_str(),
                       a->property_definition ? a->property_definition : "");
            }
            OSSL_PROVIDER_unquery_operation(ours, op, algs);
        }
        fflush(stdout);
        return 0;
    });
    ASSERT_EQ(o.status, 0) << o.err;
    std::vector<std::string> decoders, keymgmt;
    std::istringstream lines(o.out);
    for (std::string op, name, properties; lines >> op >> name >> properties;) {
        SCOPED_TRACE(op + " " + name + " " + properties);
        if (op == "decoder") {
            decoders.push_back(name);
            EXPECT_NE((properties + ",").find("input=der,"), std::string::npos);
            EXPECT_NE((properties + ",").find("structure=SubjectPublicKeyInfo,"), std::string::npos);
        } else {
            keymgmt.push_back(name);
        }
    }
    std::sort(decoders.begin(), decoders.end());
    std::sort(keymgmt.begin(), keymgmt.end());
    using Names = std::vector<std::string>;
    EXPECT_EQ(decoders, (Names{"DSA", "EC", "ED25519", "ED448", "RSA", "RSA-PSS"})) << o.out;
    EXPECT_EQ(keymgmt, (Names{"DSA", "EC", "ED25519", "ED448", "RSA", "RSA-PSS", "SM2"})) << o.out;
}

}  // namespace

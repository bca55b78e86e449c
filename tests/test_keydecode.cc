// SPDX-License-Identifier: BSD-2-Clause
// The reduced key-decoding context against the plain path: for every key
// type, the same verification result, the same chain written and the same
// listing, text and XML, also when the first certificates of a run take
// the plain path and the later ones the reduced context.
#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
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
    // Whether a check of the intermediate's signature can be answered
    // from memory: not for RSA-PSS, whose checks set parameters.
    bool remembered;
};
const Kind kKinds[] = {
    {"RSA-2048", Key::Rsa2048, Key::Rsa2048, true, true},
    {"RSA-4096", Key::Rsa4096, Key::Rsa4096, true, true},
    {"RSA-PSS", Key::RsaPss, Key::RsaPss, true, false},
    {"P-256", Key::EcP256, Key::EcP256, true, true},
    {"P-384", Key::EcP384, Key::EcP384, true, true},
    {"P-521", Key::EcP521, Key::EcP521, true, true},
    {"Ed25519", Key::Ed25519, Key::Ed25519, true, true},
    {"Ed448", Key::Ed448, Key::Ed448, true, true},
    {"DSA", Key::Dsa, Key::Dsa, true, true},
    // A key type that signs no certificate: decoded again on the plain path.
    {"X25519 leaf under P-256", Key::EcP256, Key::X25519, false, true},
};

// One key type's certificates: root (the trust bundle), intermediate, a
// leaf (and three more for the listing), a leaf that an impostor of the
// intermediate signed, and a leaf whose extensions are invalid; each leaf
// file also holds the real intermediate.
struct Tree {
    TempDir dir;
    std::string bundle, good, forged, broken, listing;
    // For the remembered signature checks: a bundle whose root has the
    // root's name and key identifier but another key, and the good leaf
    // with an intermediate whose signature has one byte changed.
    std::string other_bundle, bad_signature;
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
    t.other_bundle = t.dir.file("other-bundle.pem");
    X509Ptr twin(X509_dup(root.get()));  // the root's name and key identifier
    EVP_PKEY *other_key = certfactory::key(kind.key, 3);
    ASSERT_EQ(X509_set_pubkey(twin.get(), other_key), 1);
    certfactory::sign(twin.get(), other_key);
    certfactory::write_pem(t.other_bundle, {twin.get()});
    std::string der = certfactory::der(inter.get());
    der.back() ^= 0x01;
    auto p = reinterpret_cast<const unsigned char *>(der.data());
    X509Ptr bad(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_NE(bad, nullptr);
    t.bad_signature = t.dir.file("bad-signature.pem");
    certfactory::write_pem(t.bad_signature, {leaf.get(), bad.get()});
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

// What verifying the good leaf then the forgeries of its chain gives, in
// one child: a bit per check that verified, and the checks answered from
// memory. The intermediate's signature is checked against the root once
// per file; once that has succeeded twice the memory must answer a check
// of the same chain in a second store, and never one whose signature or
// issuer key differs.
struct Remembered {
    int verified = 0;   // 1: good twice, 2: good in a second store, 4: bad
                        // signature, 8: good under another root's key
    int hits = 0;       // checks answered from memory (at most 7)
};

Remembered remembered(const Tree &t, keydecode_use use)
{
    testproc::Outcome o = in_child(t, use, [&] {
        // How many of times checks of path verified.
        auto verified = [](const std::string &bundle, const std::string &path, int times) {
            setenv("SSL_CERT_FILE", bundle.c_str(), 1);
            trust_store_t *store = verify_init_trust("KeepAllOut", 9);
            int n = 0;
            for (int i = 0; i < times && store; i++) {
                X509 *x = verify_signer(store, nullptr, path.c_str(), nullptr);
                n += x != nullptr;
                X509_free(x);
            }
            verify_free_trust(store);
            return n;
        };
        int bits = verified(t.bundle, t.good, 2) == 2 ? 1 : 0;
        bits |= verified(t.bundle, t.good, 1) == 1 ? 2 : 0;
        // Three times: a failure noted like a success would be answered
        // from memory the third time.
        bits |= verified(t.bundle, t.bad_signature, 3) > 0 ? 4 : 0;
        bits |= verified(t.other_bundle, t.good, 3) > 0 ? 8 : 0;
        return bits | static_cast<int>(std::min<size_t>(keydecode_remembered_signatures(), 7) << 4);
    });
    EXPECT_GE(o.status, 0) << o.err;
    return {o.status & 15, o.status >> 4};
}

TEST(KeyDecode, RemembersOnlySignaturesThatVerified)
{
    for_each_kind([](const Kind &k, const Tree &t) {
        Remembered off = remembered(t, KEYDECODE_NEVER), on = remembered(t, KEYDECODE_ALWAYS);
        EXPECT_EQ(off.verified, 1 | 2);
        EXPECT_EQ(on.verified, off.verified);
        EXPECT_EQ(off.hits, 0);
        // The third check of the good chain: the intermediate's, and the
        // leaf's too when the leaf is in the reduced context.
        const int expected = k.remembered ? 1 + (k.reduced ? 1 : 0) : 0;
        EXPECT_EQ(on.hits, kReducedExpected ? expected : 0);
    });
}

// A file that presents the same intermediate twice, with two other
// certificates between: the run takes to the reduced context on the
// second of those, while the file's first mention already uses the
// object parsed before. Listed alike with and without the reduced context
// (and, under the sanitizers, with no object used after it is freed).
TEST(KeyDecode, IntermediateReparsedWhileAFileUsesIt)
{
    Cert root = certfactory::root("Root");
    Cert inter = certfactory::intermediate(root, "Intermediate");
    TempDir dir;
    const std::string bundle = dir.file("bundle.pem"), first = dir.file("a.pem"),
                      second = dir.file("b.pem");
    certfactory::write_pem(bundle, {root.get()});
    Cert a = certfactory::leaf(inter, "router1"), b = certfactory::leaf(inter, "router2");
    Cert x = certfactory::leaf(inter, "extra1"), y = certfactory::leaf(inter, "extra2");
    certfactory::write_pem(first, {a.get(), inter.get()});
    certfactory::write_pem(second, {b.get(), inter.get(), x.get(), y.get(), inter.get()});
    auto list = [&](keydecode_use use) {
        testproc::Outcome o = testproc::run_child([&] {
            setenv("SSL_CERT_FILE", bundle.c_str(), 1);
            setenv("SSL_CERT_DIR", dir.file("none").c_str(), 1);
            keydecode_set_use(use);
            trust_store = verify_init_trust("KeepAllOut", 9);
            if (!trust_store)
                return 2;
            char *paths[] = {const_cast<char *>(first.c_str()), const_cast<char *>(second.c_str())};
            cert_list(2, paths);
            fflush(stdout);
            return 0;
        });
        EXPECT_EQ(o.status, 0) << o.err;
        return o.out;
    };
    const std::string plain = list(KEYDECODE_NEVER);
    EXPECT_EQ(plain, "router1\nrouter2\n");
    EXPECT_EQ(list(KEYDECODE_AUTO), plain);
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

}  // namespace

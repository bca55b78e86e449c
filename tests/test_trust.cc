// SPDX-License-Identifier: BSD-2-Clause
// The trust stand-in: which files verify against which trust sources, what
// the verified chain written to a stream holds, and that every failure is
// a clean null.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "platform/sigtrust.h"
#include "support/certfactory.h"
#include "support/identity.h"
#include "support/process.h"
#include "support/sweep.h"
#include "support/toolrun.h"

namespace {

using certfactory::Cert;
using certfactory::TempDir;
using certfactory::X509Ptr;

struct StoreDeleter {
    void operator()(trust_store_t *s) const { verify_free_trust(s); }
};
using StorePtr = std::unique_ptr<trust_store_t, StoreDeleter>;

struct FileDeleter {
    void operator()(FILE *f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileDeleter>;

void set_env(const char *name, const std::optional<std::string> &value)
{
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

// Opens a store with the trust locations given (the environment is read
// at opening only), then leaves the environment as it was.
StorePtr open_store(const std::optional<std::string> &file, const std::optional<std::string> &dir,
                    int depth = 9)
{
    set_env("SSL_CERT_FILE", file);
    set_env("SSL_CERT_DIR", dir);
    StorePtr s(verify_init_trust("KeepAllOut", depth));
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    return s;
}

X509Ptr verify(trust_store_t *store, const std::string &path, FILE *out = nullptr)
{
    return X509Ptr(verify_signer(store, nullptr, path.c_str(), out));
}

class TrustTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        d = new Data;
        Data &t = *d;
        t.root = certfactory::root();
        t.inter = certfactory::intermediate(t.root);
        t.leaf = certfactory::leaf(t.inter, "router1");
        t.leaf2 = certfactory::leaf(t.inter, "router2");
        t.direct = certfactory::leaf(t.root, "direct");
        t.other_root = certfactory::make({.subject = {{"CN", "Other Root"}}, .ca = true, .key_slot = 5});
        t.stranger = certfactory::leaf(t.other_root, "stranger");
        t.expired = certfactory::make({.subject = {{"CN", "expired"}},
                                       .not_before = certfactory::utc(2020, 1, 1),
                                       .not_after = certfactory::utc(2021, 12, 31, 23, 59, 59)},
                                      &t.inter);
        time_t now = time(nullptr);
        t.future = certfactory::make(
            {.subject = {{"CN", "future"}}, .not_before = now + 86400, .not_after = now + 90 * 86400},
            &t.inter);
        t.bad_sig = certfactory::make({.subject = {{"CN", "badsig"}}, .signature_oid = "1.3.6.1.4.1.55555.1.2"},
                                      &t.root);

        certfactory::write_pem(t.dir.file("bundle.pem"), {t.root.get()});
        certfactory::write_hashed_dir(t.dir.subdir("hashed"), {t.root.get()});
        t.dir.subdir("empty");
        certfactory::write_pem(t.file("chain.pem"), {t.leaf.get(), t.inter.get()});
        certfactory::write_pem(t.file("chain2.pem"), {t.leaf2.get(), t.inter.get()});
        certfactory::write_pem(t.file("leaf2only.pem"), {t.leaf2.get()});
        certfactory::write_pem(t.file("full.pem"), {t.leaf.get(), t.inter.get(), t.root.get()});
        certfactory::write_pem(t.file("root.pem"), {t.root.get()});
        certfactory::write_der(t.file("direct.der"), t.direct.get());
        certfactory::write_file(t.file("keyfirst.pem"),
                                certfactory::key_pem(t.leaf.key) + certfactory::pem({t.leaf.get(), t.inter.get()}));
    }

    static void TearDownTestSuite() { delete d; }

    struct Data {
        TempDir dir;
        Cert root, inter, leaf, leaf2, direct, other_root, stranger, expired, future, bad_sig;
        std::string file(const std::string &name) const { return dir.file(name); }
    };
    static Data *d;

    static StorePtr trusting_root() { return open_store(d->file("bundle.pem"), d->file("hashed")); }
};

TrustTest::Data *TrustTest::d = nullptr;

TEST_F(TrustTest, VerifiesAgainstEitherTrustSource)
{
    struct Source {
        const char *name;
        std::optional<std::string> file, dir;
    };
    // The other location points at nothing, so only the named one trusts.
    const Source sources[] = {
        {"bundle file", d->file("bundle.pem"), d->file("empty")},
        {"hashed directory", d->file("missing.pem"), d->file("hashed")},
        {"list of directories", d->file("missing.pem"), d->file("empty") + ":" + d->file("hashed")},
    };
    struct Input {
        const char *file;
        X509 *want;
    };
    const Input inputs[] = {
        {"chain.pem", d->leaf.get()},     // leaf, then its intermediate
        {"full.pem", d->leaf.get()},      // the root given too, as untrusted
        {"root.pem", d->root.get()},      // a trust anchor itself
        {"direct.der", d->direct.get()},  // DER, issued by the root
        {"keyfirst.pem", d->leaf.get()},  // a private key block before the chain
    };
    for (const Source &s : sources) {
        SCOPED_TRACE(s.name);
        for (const Input &in : inputs) {
            SCOPED_TRACE(in.file);
            // A fresh store each time: the first verification of a run is
            // the one that has to find the bundle.
            StorePtr store = open_store(s.file, s.dir);
            ASSERT_NE(store, nullptr);
            X509Ptr got = verify(store.get(), d->file(in.file));
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(X509_cmp(got.get(), in.want), 0);
            EXPECT_EQ(ERR_peek_error(), 0u);
        }
    }
}

TEST_F(TrustTest, NothingVerifiesWithoutTheAnchor)
{
    StorePtr store = open_store(d->file("missing.pem"), d->file("empty"));
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(verify(store.get(), d->file("chain.pem")), nullptr);
    EXPECT_EQ(verify(store.get(), d->file("root.pem")), nullptr);
}

TEST_F(TrustTest, EveryFailureIsNullAndWritesNothing)
{
    TempDir t;
    std::string chain = certfactory::read_file(d->file("chain.pem"));
    certfactory::write_pem(t.file("stranger.pem"), {d->stranger.get()});
    certfactory::write_pem(t.file("stranger_root.pem"), {d->stranger.get(), d->other_root.get()});
    certfactory::write_pem(t.file("expired.pem"), {d->expired.get(), d->inter.get()});
    certfactory::write_pem(t.file("future.pem"), {d->future.get(), d->inter.get()});
    certfactory::write_pem(t.file("badsig.pem"), {d->bad_sig.get()});
    certfactory::write_pem(t.file("leaf2only.pem"), {d->leaf2.get()});
    certfactory::write_file(t.file("text.pem"), "hello, not a certificate\n");
    certfactory::write_file(t.file("empty.pem"), "");
    certfactory::write_file(t.file("damaged.pem"),
                            chain + "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
    certfactory::write_file(t.file("notder.pem"),
                            chain + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    certfactory::write_file(t.file("oversized.pem"), chain + std::string(1 << 20, '\n'));
    certfactory::write_file(t.file("trailing.der"), certfactory::der(d->direct.get()) + "x");
    ASSERT_EQ(mkfifo(t.file("fifo.pem").c_str(), 0600), 0);
    t.subdir("dir.pem");

    // With why the trust library says it refused each one: the failure,
    // and for a verification its first error and that error's depth.
    struct Case {
        const char *name;
        verify_failure kind;
        int x509_error = X509_V_OK;
        int depth = 0;
    };
    const Case cases[] = {
        // Issued by a CA the store does not trust, even with that CA in the file.
        {"stranger.pem", VERIFY_REJECTED, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"stranger_root.pem", VERIFY_REJECTED, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, 1},
        {"leaf2only.pem", VERIFY_REJECTED, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"expired.pem", VERIFY_REJECTED, X509_V_ERR_CERT_HAS_EXPIRED},
        {"future.pem", VERIFY_REJECTED, X509_V_ERR_CERT_NOT_YET_VALID},
        // Signature does not match.
        {"badsig.pem", VERIFY_REJECTED, X509_V_ERR_CERT_SIGNATURE_FAILURE},
        {"text.pem", VERIFY_NO_CERTIFICATE},
        {"empty.pem", VERIFY_NO_CERTIFICATE},
        // A good chain followed by a broken block, or by a block that is no
        // certificate.
        {"damaged.pem", VERIFY_DAMAGED},
        {"notder.pem", VERIFY_DAMAGED},
        // A good chain past the size limit.
        {"oversized.pem", VERIFY_TOO_LARGE},
        // DER with a byte after the certificate.
        {"trailing.der", VERIFY_NO_CERTIFICATE},
        {"fifo.pem", VERIFY_NOT_REGULAR},
        {"dir.pem", VERIFY_NOT_REGULAR},
        {"missing.pem", VERIFY_SYSTEM},
    };
    StorePtr store = trusting_root();
    ASSERT_NE(store, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = t.file(c.name);
        std::string out_path = t.file("out");
        FilePtr out(fopen(out_path.c_str(), "w"));
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(verify(store.get(), path, out.get()), nullptr);
        EXPECT_EQ(ERR_peek_error(), 0u);
        verify_result why{};
        EXPECT_EQ(X509Ptr(verify_signer_why(store.get(), path.c_str(), out.get(), &why)), nullptr);
        EXPECT_EQ(ERR_peek_error(), 0u);
        EXPECT_EQ(why.kind, c.kind);
        EXPECT_EQ(why.x509_error, c.x509_error);
        EXPECT_EQ(why.depth, c.depth);
        EXPECT_EQ(why.error_number, c.kind == VERIFY_SYSTEM ? ENOENT : 0);
        out.reset();
        EXPECT_EQ(certfactory::read_file(out_path), "");
    }
    // The store is still good after all that.
    EXPECT_NE(verify(store.get(), d->file("chain.pem")), nullptr);
}

TEST_F(TrustTest, NullArgumentsGiveNull)
{
    StorePtr store = trusting_root();
    EXPECT_EQ(verify_signer(nullptr, nullptr, d->file("chain.pem").c_str(), nullptr), nullptr);
    EXPECT_EQ(verify_signer(store.get(), nullptr, nullptr, nullptr), nullptr);
}

TEST_F(TrustTest, WrittenChainVerifiesAgain)
{
    struct Case {
        const char *input;
        std::vector<X509 *> chain;
    };
    const Case cases[] = {
        {"chain.pem", {d->leaf.get(), d->inter.get(), d->root.get()}},
        {"direct.der", {d->direct.get(), d->root.get()}},
    };
    TempDir t;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        std::string stored = t.file(std::string(c.input) + ".stored");
        {
            StorePtr store = trusting_root();
            FilePtr out(fopen(stored.c_str(), "w"));
            ASSERT_NE(out, nullptr);
            ASSERT_NE(verify(store.get(), d->file(c.input), out.get()), nullptr);
        }
        std::vector<X509Ptr> written = certfactory::parse_pem(certfactory::read_file(stored));
        ASSERT_EQ(written.size(), c.chain.size());
        for (size_t i = 0; i < written.size(); i++)
            EXPECT_EQ(X509_cmp(written[i].get(), c.chain[i]), 0) << "position " << i;

        // A later run reads the stored file back.
        StorePtr again = trusting_root();
        X509Ptr got = verify(again.get(), stored);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(X509_cmp(got.get(), c.chain[0]), 0);
    }
}

// The chain's write fails at the closing flush (a buffered stream) or in
// the middle of a certificate (an unbuffered one).
TEST_F(TrustTest, FailedWriteFailsTheCall)
{
    StorePtr store = trusting_root();
    for (int mode : {_IOFBF, _IONBF}) {
        SCOPED_TRACE(mode == _IOFBF ? "buffered" : "unbuffered");
        FilePtr full(fopen("/dev/full", "w"));
        ASSERT_NE(full, nullptr);
        ASSERT_EQ(setvbuf(full.get(), nullptr, mode, BUFSIZ), 0);
        EXPECT_EQ(verify(store.get(), d->file("chain.pem"), full.get()), nullptr);
        EXPECT_EQ(ERR_peek_error(), 0u);
        clearerr(full.get());

        verify_result why{};
        EXPECT_EQ(X509Ptr(verify_signer_why(store.get(), d->file("chain.pem").c_str(), full.get(),
                                            &why)),
                  nullptr);
        EXPECT_EQ(why.kind, VERIFY_WRITE_FAILED);
        EXPECT_EQ(why.error_number, ENOSPC);
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

// The reason is the deciding verification's: when the bundle file is read
// because an issuer was missing, the second verification's.
TEST_F(TrustTest, ReasonIsTheDecidingVerifications)
{
    TempDir t;
    certfactory::write_pem(t.file("expired.pem"), {d->expired.get(), d->inter.get()});
    certfactory::write_pem(t.file("stranger.pem"), {d->stranger.get()});
    struct Case {
        const char *file;
        int x509_error;
        int depth;
    };
    // Without a directory to look in, the root comes from the bundle only:
    // the first verification of each lacks it (at depth 1 for the expired
    // leaf), the second one decides.
    const Case cases[] = {
        {"expired.pem", X509_V_ERR_CERT_HAS_EXPIRED, 0},
        {"stranger.pem", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        StorePtr store = open_store(d->file("bundle.pem"), d->file("empty"));
        verify_result why{};
        EXPECT_EQ(X509Ptr(verify_signer_why(store.get(), t.file(c.file).c_str(), nullptr, &why)),
                  nullptr);
        EXPECT_EQ(why.kind, VERIFY_REJECTED);
        EXPECT_EQ(why.x509_error, c.x509_error);
        EXPECT_EQ(why.depth, c.depth);
    }
    // A success leaves nothing of an earlier refusal.
    StorePtr store = open_store(d->file("bundle.pem"), d->file("empty"));
    verify_result why{VERIFY_BAD_BUNDLE, 5, 6, 7, "source", "detail"};
    EXPECT_NE(X509Ptr(verify_signer_why(store.get(), d->file("chain.pem").c_str(), nullptr, &why)),
              nullptr);
    EXPECT_EQ(why.kind, VERIFY_OK);
    EXPECT_EQ(why.x509_error, X509_V_OK);
    EXPECT_EQ(why.depth, 0);
    EXPECT_EQ(why.source, nullptr);
    EXPECT_EQ(why.detail, nullptr);
}

// A renewed root (same name and key) in the bundle file, the expired one
// still in the hashed directory: the directory's copy fails first, the
// bundle's decides, as openssl verify with both locations has it.
TEST_F(TrustTest, AnchorInTheBundleCuresTheDirectorysExpiredCopy)
{
    TempDir t;
    Cert old_root = certfactory::make({.subject = {{"CN", "Test Root CA"}}, .ca = true, .key_slot = 0,
                                       .not_before = certfactory::utc(2020, 1, 1),
                                       .not_after = certfactory::utc(2021, 1, 1)});
    certfactory::write_hashed_dir(t.subdir("hashed"), {old_root.get()});
    StorePtr store = open_store(d->file("bundle.pem"), t.file("hashed"));
    ASSERT_NE(store, nullptr);
    verify_result why{};
    X509Ptr got(verify_signer_why(store.get(), d->file("chain.pem").c_str(), nullptr, &why));
    ASSERT_NE(got, nullptr) << "refused at depth " << why.depth << ": "
                            << X509_verify_cert_error_string(why.x509_error);
    EXPECT_EQ(X509_cmp(got.get(), d->leaf.get()), 0);
    EXPECT_EQ(why.kind, VERIFY_OK);
}

// With a setting ahead, a file verifies only when it also verifies as of
// then, and the written chain is one that does; a root that ends before
// then in the directory is cured by its renewal in the bundle file, as
// now. The setting needs a store and a time that is not past.
TEST_F(TrustTest, AheadVerifiesAsOfThenToo)
{
    const time_t now = time(nullptr);
    const time_t day = 86400;
    TempDir t;
    Cert lasting_root = certfactory::make({.subject = {{"CN", "Test Root CA"}}, .ca = true,
                                           .not_after = now + 400 * day});
    Cert ending_root = certfactory::make({.subject = {{"CN", "Test Root CA"}}, .ca = true,
                                          .not_after = now + 10 * day});
    certfactory::write_pem(t.file("lasting.pem"), {lasting_root.get()});
    certfactory::write_hashed_dir(t.subdir("ending"), {ending_root.get()});
    certfactory::write_hashed_dir(t.subdir("lasting"), {lasting_root.get()});
    auto leaf_for = [&](const std::string &name, time_t ends) {
        Cert c = certfactory::make({.subject = {{"CN", name}}, .not_after = now + ends},
                                   &lasting_root);
        certfactory::write_pem(t.file(name + ".pem"), {c.get()});
        return t.file(name + ".pem");
    };
    const std::string soon = leaf_for("soon", 10 * day);
    const std::string later = leaf_for("later", 90 * day);

    StorePtr store = open_store(t.file("missing.pem"), t.file("lasting"));
    ASSERT_EQ(verify_set_ahead(store.get(), 30 * day), 0);
    verify_result why{};
    EXPECT_EQ(X509Ptr(verify_signer_why(store.get(), soon.c_str(), nullptr, &why)), nullptr);
    EXPECT_EQ(why.kind, VERIFY_REJECTED);
    EXPECT_EQ(why.x509_error, X509_V_ERR_CERT_HAS_EXPIRED);
    EXPECT_EQ(why.depth, 0);
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_NE(X509Ptr(verify_signer_why(store.get(), later.c_str(), nullptr, &why)), nullptr);
    EXPECT_EQ(why.kind, VERIFY_OK);

    // The directory's root ends in 10 days, its renewal in the bundle
    // lasts: the bundle is read for the second verification, whose chain
    // is written.
    store = open_store(t.file("lasting.pem"), t.file("ending"));
    ASSERT_EQ(verify_set_ahead(store.get(), 30 * day), 0);
    FilePtr out(tmpfile());
    ASSERT_NE(X509Ptr(verify_signer_why(store.get(), later.c_str(), out.get(), &why)), nullptr)
        << X509_verify_cert_error_string(why.x509_error) << " at depth " << why.depth;
    rewind(out.get());
    X509Ptr anchor;
    while (X509 *x = PEM_read_X509(out.get(), nullptr, nullptr, nullptr))
        anchor.reset(x);
    ASSERT_NE(anchor, nullptr);
    EXPECT_EQ(X509_cmp(anchor.get(), lasting_root.get()), 0);

    EXPECT_EQ(verify_set_ahead(nullptr, day), -1);
    EXPECT_EQ(verify_set_ahead(store.get(), -1), -1);
}

// At most 16 certificates a file, the verified one included; reading
// stops at the 17th, so nothing after it is even decoded.
TEST_F(TrustTest, AtMostSixteenCertificatesAFile)
{
    TempDir t;
    std::vector<Cert> others;
    for (int i = 0; i < 16; i++)
        others.push_back(certfactory::leaf(d->root, "other " + std::to_string(i)));
    auto file_of = [&](const std::string &name, size_t count, const std::string &after = "") {
        std::vector<const X509 *> certs = {d->leaf.get(), d->inter.get()};
        for (size_t i = 0; certs.size() < count; i++)
            certs.push_back(others[i].get());
        certfactory::write_file(t.file(name), certfactory::pem(certs) + after);
        return t.file(name);
    };
    const std::string broken = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
    struct Case {
        std::string path;
        verify_failure kind;
    };
    const Case cases[] = {
        {file_of("16.pem", 16), VERIFY_OK},
        {file_of("17.pem", 17), VERIFY_TOO_MANY},
        {file_of("17-broken.pem", 17, broken), VERIFY_TOO_MANY},
        // Blocks are counted before any is decoded: a damaged one counts.
        {file_of("16-broken.pem", 16, broken), VERIFY_TOO_MANY},
        {file_of("15-broken.pem", 15, broken), VERIFY_DAMAGED},
        // Only a line that opens a certificate block counts.
        {file_of("16-indented.pem", 16, " " + broken), VERIFY_OK},
    };
    StorePtr store = trusting_root();
    for (int pass = 0; pass < 2; pass++) {  // the second one through the caches
        for (const Case &c : cases) {
            SCOPED_TRACE(c.path);
            verify_result why{};
            X509Ptr got(verify_signer_why(store.get(), c.path.c_str(), nullptr, &why));
            EXPECT_EQ(got != nullptr, c.kind == VERIFY_OK);
            EXPECT_EQ(why.kind, c.kind);
        }
    }
}

// Intermediates are kept between verifications; that must never let a
// file lean on an intermediate that another file brought.
TEST_F(TrustTest, IntermediatesServeOnlyTheFilesThatHoldThem)
{
    StorePtr store = trusting_root();
    EXPECT_NE(verify(store.get(), d->file("chain.pem")), nullptr);
    EXPECT_EQ(verify(store.get(), d->file("leaf2only.pem")), nullptr);
    EXPECT_NE(verify(store.get(), d->file("chain2.pem")), nullptr);
    EXPECT_NE(verify(store.get(), d->file("chain.pem")), nullptr);
    EXPECT_EQ(verify(store.get(), d->file("leaf2only.pem")), nullptr);
}

TEST_F(TrustTest, ManyDistinctIntermediatesAllVerify)
{
    // More intermediates than the store keeps: early and late ones verify
    // on first sight and again afterwards.
    TempDir t;
    std::vector<std::string> files;
    for (int i = 0; i < 100; i++) {
        Cert ca = certfactory::make(
            {.subject = {{"CN", "CA " + std::to_string(i)}}, .ca = true, .key_slot = 1}, &d->root);
        Cert leaf = certfactory::leaf(ca, "leaf " + std::to_string(i));
        files.push_back(t.file(std::to_string(i) + ".pem"));
        certfactory::write_pem(files.back(), {leaf.get(), ca.get()});
    }
    StorePtr store = trusting_root();
    for (int pass = 0; pass < 2; pass++) {
        for (const std::string &f : files) {
            SCOPED_TRACE(f);
            EXPECT_NE(verify(store.get(), f), nullptr);
        }
    }
}

TEST_F(TrustTest, SelectorAndDepth)
{
    setenv("SSL_CERT_DIR", d->file("hashed").c_str(), 1);
    setenv("SSL_CERT_FILE", d->file("missing.pem").c_str(), 1);
    struct Case {
        const char *selector;
        int depth;
        bool opens;
        bool via_intermediate;  // chain.pem: one intermediate
        bool direct;            // direct.der: signed by the anchor
    };
    const Case cases[] = {
        {"KeepAllOut", 9, true, true, true},
        {"KeepAllOut", 1, true, true, true},
        {"KeepAllOut", 0, true, false, true},
        {"KeepAllOut", -1, false, false, false},
        {"keepallout", 9, false, false, false},
        {"", 9, false, false, false},
        {nullptr, 9, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.selector ? c.selector : "(null)") + " " + std::to_string(c.depth));
        StorePtr store(verify_init_trust(c.selector, c.depth));
        EXPECT_EQ(store != nullptr, c.opens);
        if (!store)
            continue;
        EXPECT_EQ(verify(store.get(), d->file("chain.pem")) != nullptr, c.via_intermediate);
        EXPECT_EQ(verify(store.get(), d->file("direct.der")) != nullptr, c.direct);
    }
    unsetenv("SSL_CERT_DIR");
    unsetenv("SSL_CERT_FILE");
}

// With the effective user or group not the real one, the trust locations
// in the environment are not honoured.
TEST_F(TrustTest, EnvironmentIgnoredWithChangedIdentity)
{
    REQUIRE_OTHER_USER();
    // The children read the files as nobody.
    ASSERT_EQ(chmod(d->dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(d->file("hashed").c_str(), 0755), 0);
    struct Case {
        const char *name;
        int (*become)();
        bool honoured;
    };
    const Case cases[] = {
        {"real and effective user nobody", [] { return setresuid(65534, 65534, 65534); }, true},
        {"effective user nobody", [] { return seteuid(65534); }, false},
        {"effective group nogroup", [] { return setegid(65534); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testproc::Outcome o = testproc::run_child([&] {
            setenv("SSL_CERT_DIR", d->file("hashed").c_str(), 1);
            setenv("SSL_CERT_FILE", d->file("bundle.pem").c_str(), 1);
            if (c.become() != 0 || access(d->file("chain.pem").c_str(), R_OK) != 0)
                return 2;
            StorePtr store(verify_init_trust("KeepAllOut", 9));
            return store && verify(store.get(), d->file("chain.pem")) ? 1 : 0;
        });
        EXPECT_EQ(o.status, c.honoured ? 1 : 0) << o.err;
    }
}

// Bytes in memory are judged as the file that holds them would be: the
// same certificate or refusal, and the same chain written.
TEST_F(TrustTest, BytesAreJudgedAsTheFileHoldingThem)
{
    const std::string chain = certfactory::pem({d->leaf.get(), d->inter.get()});
    const struct {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"chain", chain},
        {"der", certfactory::der(d->direct.get())},
        {"stranger", certfactory::pem({d->stranger.get(), d->other_root.get()})},
        {"damaged", chain + "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"},
        {"text", "hello, not a certificate\n"},
        {"empty", ""},
        {"at the size limit", chain + std::string((1 << 20) - chain.size(), '\n')},
        {"past the size limit", chain + std::string((1 << 20) - chain.size() + 1, '\n')},
    };
    StorePtr store = trusting_root();
    ASSERT_NE(store, nullptr);
    TempDir t;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = t.file("input");
        certfactory::write_file(path, c.bytes);
        verify_result from_file{}, from_bytes{};
        FilePtr file_out(fopen(t.file("file_out").c_str(), "w"));
        FilePtr bytes_out(fopen(t.file("bytes_out").c_str(), "w"));
        ASSERT_TRUE(file_out && bytes_out);
        X509Ptr want(verify_signer_why(store.get(), path.c_str(), file_out.get(), &from_file));
        X509Ptr got(verify_data_why(store.get(), c.bytes.data(), c.bytes.size(), bytes_out.get(),
                                    &from_bytes));
        EXPECT_EQ(ERR_peek_error(), 0u);
        ASSERT_EQ(got != nullptr, want != nullptr);
        EXPECT_TRUE(!got || X509_cmp(got.get(), want.get()) == 0);
        EXPECT_EQ(from_bytes.kind, from_file.kind);
        EXPECT_EQ(from_bytes.x509_error, from_file.x509_error);
        EXPECT_EQ(from_bytes.depth, from_file.depth);
        file_out.reset();
        bytes_out.reset();
        EXPECT_EQ(certfactory::read_file(t.file("bytes_out")), certfactory::read_file(t.file("file_out")));
    }
    verify_result why{};
    EXPECT_EQ(verify_data_why(store.get(), nullptr, 1, nullptr, &why), nullptr);
    EXPECT_EQ(why.kind, VERIFY_SYSTEM);
    EXPECT_EQ(why.error_number, EINVAL);
}

}  // namespace

namespace {

// A trust bundle that exists but is no regular file is the setting's
// failure, never a refusal of the file and never waited on (a child with
// an alarm, in case it is); one that does not exist trusts nothing. A
// failed load is not taken for one that was done: once the path holds a
// bundle, the same store trusts it.
TEST_F(TrustTest, BundleThatCannotBeReadFailsTheSettingAndIsTriedAgain)
{
    TempDir t;
    ASSERT_EQ(mkfifo(t.file("fifo").c_str(), 0600), 0);
    t.subdir("dir");
    struct Case {
        const char *bundle;
        verify_failure kind;
        const char *detail;
    };
    const Case cases[] = {
        {"fifo", VERIFY_BAD_BUNDLE, "not a regular file"},
        {"dir", VERIFY_BAD_BUNDLE, "not a regular file"},
        {"missing", VERIFY_REJECTED, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bundle);
        const std::string bundle = t.file(c.bundle);
        testproc::Outcome o = testproc::run_child([&] {
            alarm(10);
            StorePtr store = open_store(bundle, d->file("empty"));
            verify_result why{};
            if (X509Ptr(verify_signer_why(store.get(), d->file("chain.pem").c_str(), nullptr, &why)))
                return 1;
            if (why.kind != c.kind)
                return 2;
            if (c.detail && (!why.source || bundle != why.source || strcmp(why.detail, c.detail) != 0))
                return 3;
            if (c.kind == VERIFY_REJECTED &&
                why.x509_error != X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)
                return 4;
            // The path now holds the bundle: the failed load was not
            // remembered, the missing one was (it trusted nothing).
            std::string fixed = bundle + ".new";
            certfactory::write_pem(fixed, {d->root.get()});
            if (rename(fixed.c_str(), bundle.c_str()) != 0 && (rmdir(bundle.c_str()) != 0 ||
                                                               rename(fixed.c_str(), bundle.c_str()) != 0))
                return 5;
            bool verified = X509Ptr(verify_signer(store.get(), nullptr, d->file("chain.pem").c_str(),
                                                  nullptr)) != nullptr;
            return verified == (c.kind == VERIFY_BAD_BUNDLE) ? 0 : 6;
        });
        EXPECT_EQ(o.signal, 0) << "hung on the bundle";
        EXPECT_EQ(o.status, 0) << o.err;
    }
}

// Descriptors that run out on the way to the bundle are the machine's:
// with none left above standard error, no file is refused for its own
// sake, and the store is not spoiled for when there are some again.
TEST_F(TrustTest, DescriptorsRunningOutAreTheMachinesNotTheFiles)
{
    testproc::Outcome o = testproc::run_child([&] {
        StorePtr store = open_store(d->file("bundle.pem"), d->file("empty"));
        struct rlimit saved;
        getrlimit(RLIMIT_NOFILE, &saved);
        close_range(3, ~0U, 0);
        struct rlimit none = {3, saved.rlim_max};
        setrlimit(RLIMIT_NOFILE, &none);
        verify_result why{};
        X509Ptr refused(verify_signer_why(store.get(), d->file("chain.pem").c_str(), nullptr, &why));
        setrlimit(RLIMIT_NOFILE, &saved);
        if (refused || why.kind != VERIFY_RESOURCE || why.error_number != EMFILE)
            return 1;
        return X509Ptr(verify_signer(store.get(), nullptr, d->file("chain.pem").c_str(), nullptr))
                   ? 0
                   : 2;
    });
    EXPECT_EQ(o.status, 0) << o.err;
}

// What OpenSSL's lookup in the hashed directory meets when it opens the
// issuer's entry decides through the system's error it queues: an entry
// that cannot be read (a directory in its place, a file that only its
// owner may read, read by another user) leaves the issuer missing, a
// verdict; no descriptor left to open it with is the machine's failure.
// The bundle does not exist, so the directory alone decides.
TEST_F(TrustTest, DirectoryEntryThatCannotBeReadIsAVerdictUnlessDescriptorsRanOut)
{
    enum Entry { Directory, Private, Readable };
    struct Case {
        const char *label;
        Entry entry;
        verify_failure kind;
        int error_number;
        int x509_error;
    };
    const Case cases[] = {
        {"a directory as the entry", Directory, VERIFY_REJECTED, 0,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"an entry only its owner may read", Private, VERIFY_REJECTED, 0,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"no descriptor left", Readable, VERIFY_RESOURCE, EMFILE, X509_V_OK},
    };
    const std::string der = certfactory::der(d->direct.get());
    std::string skipped;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Read by another user when the tests run as root, who reads anything.
        const bool as_nobody = c.entry == Private && geteuid() == 0;
        if (as_nobody && !identity::why_no_other_user().empty()) {
            skipped = std::string(c.label) + ": " + identity::why_no_other_user();
            continue;
        }
        TempDir t;
        const std::string hashed = t.subdir("hashed");
        certfactory::write_hashed_dir(hashed, {d->root.get()});
        const std::vector<std::string> names = toolrun::entries(hashed);
        ASSERT_EQ(names.size(), 1u);
        const std::string entry = hashed + "/" + names[0];
        if (c.entry == Directory) {
            ASSERT_EQ(unlink(entry.c_str()), 0);
            ASSERT_EQ(mkdir(entry.c_str(), 0755), 0);
        }
        ASSERT_EQ(chmod(entry.c_str(), c.entry == Private ? 0 : 0755), 0);
        ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
        ASSERT_EQ(chmod(hashed.c_str(), 0755), 0);
        testproc::Outcome o = testproc::run_child([&] {
            if (as_nobody && !identity::become_nobody())
                return 2;
            StorePtr store = open_store(t.file("missing.pem"), hashed);
            // OpenSSL configured before the descriptors go.
            verify_result why{};
            X509Ptr(verify_data_why(store.get(), "x", 1, nullptr, &why));
            struct rlimit saved;
            getrlimit(RLIMIT_NOFILE, &saved);
            if (c.entry == Readable) {
                close_range(3, ~0U, 0);
                struct rlimit none = {3, saved.rlim_max};
                setrlimit(RLIMIT_NOFILE, &none);
            }
            X509Ptr got(verify_data_why(store.get(), der.data(), der.size(), nullptr, &why));
            setrlimit(RLIMIT_NOFILE, &saved);
            printf("%d %d %d", got ? -1 : why.kind, why.error_number, why.x509_error);
            return 0;
        });
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, std::to_string(c.kind) + " " + std::to_string(c.error_number) + " " +
                             std::to_string(c.x509_error));
    }
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
}

// The tool with an OpenSSL configuration that cannot be loaded, as the
// openssl command refuses it: a provider module that does not exist
// leaves nothing to verify with, a syntax error loads nothing. The run
// ends naming the file and OpenSSL's reason, and an import stores
// nothing; a configuration file that does not exist is none.
class ConfigurationTest : public toolrun::ToolTest {
protected:
    std::string config(const std::string &name, const std::string &text)
    {
        std::string path = work.file(name);
        certfactory::write_file(path, text);
        return path;
    }
};

TEST_F(ConfigurationTest, UnloadableConfigurationEndsTheRunNamingIt)
{
    const std::string no_module =
        config("nomodule.cnf", "openssl_conf = init\n[init]\nproviders = prov\n[prov]\n"
                               "nosuch = nosuch_sect\n[nosuch_sect]\nmodule = " +
                                   work.file("nosuch.so") + "\nactivate = 1\n");
    const std::string garbled = config("garbled.cnf", "not a configuration [[[\n");
    struct Case {
        std::string file;
        const char *reason;
    };
    const Case cases[] = {{no_module, "unsupported"}, {garbled, "missing equal sign"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> env = trust.env;
        env.push_back("OPENSSL_CONF=" + c.file);
        const std::string message = "Could not load OpenSSL configuration " + c.file + ": " + c.reason;
        testproc::Outcome text = testproc::run_tool({leaf}, env);
        EXPECT_EQ(text.status, 1);
        EXPECT_EQ(text.out, "");
        EXPECT_EQ(text.err, "x509tool: " + message + "\n");
        testproc::Outcome xml = testproc::run_tool({"-X", leaf}, env);
        toolrun::XmlResult r = toolrun::xml_result(xml, 255);
        ASSERT_TRUE(r.root);
        // The error alone, no certificate before it.
        ASSERT_EQ(xmlview::elements(r.root).size(), 1u) << xml.out;
        EXPECT_EQ(xmlview::name(xmlview::elements(r.root)[0]), "error");
        EXPECT_NE(xml.out.find("<message>" + message + "</message>"), std::string::npos) << xml.out;
        testproc::Outcome import = testproc::run_tool({"-s", store, leaf}, env);
        EXPECT_EQ(import.status, 1);
        EXPECT_EQ(import.err, "x509tool: " + message + "\n");
        EXPECT_EQ(toolrun::entries(store), std::vector<std::string>{});
    }
    std::vector<std::string> env = trust.env;
    env.push_back("OPENSSL_CONF=" + work.file("missing.cnf"));
    testproc::Outcome o = testproc::run_tool({leaf}, env);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "router1\n");
}

// SSL_CERT_FILE naming a FIFO, with no directory to find the issuer in:
// the run ends naming the bundle, in both modes, and never waits on it.
TEST_F(ConfigurationTest, FifoAsBundleEndsTheRunWithoutWaiting)
{
    const std::string fifo = work.file("bundle.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::vector<std::string> env = {"SSL_CERT_FILE=" + fifo, "SSL_CERT_DIR=" + work.file("none")};
    const std::string message = "Could not read trust bundle " + fifo + ": not a regular file";
    auto guarded = [] {
        alarm(10);
        return true;
    };
    testproc::Outcome text = toolrun::run_prepared({leaf}, env, guarded);
    EXPECT_EQ(text.signal, 0) << "waited on the FIFO";
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.err, "x509tool: " + message + "\n");
    testproc::Outcome xml = toolrun::run_prepared({"-X", leaf}, env, guarded);
    EXPECT_EQ(xml.signal, 0) << "waited on the FIFO";
    toolrun::XmlResult r = toolrun::xml_result(xml, 255);
    EXPECT_NE(xml.out.find("<message>" + message + "</message>"), std::string::npos) << xml.out;
}

// A bundle that exists but cannot be read ends the run naming it and the
// system's reason, in both modes: a symbolic link that loops, a file that
// only its owner may read (the tool run as another user). One that does
// not exist, also behind a path through a regular file, trusts nothing:
// the listing is empty and complete.
TEST_F(ConfigurationTest, BundleThatCannotBeReadEndsTheRunNamingIt)
{
    const std::string loop = work.file("loop.pem");
    ASSERT_EQ(symlink("loop.pem", loop.c_str()), 0);
    const std::string private_file = work.file("private.pem");
    certfactory::write_pem(private_file, {trust.ca.get()});
    ASSERT_EQ(chmod(private_file.c_str(), 0), 0);
    ASSERT_EQ(chmod(work.path().c_str(), 0755), 0);
    struct Case {
        std::string bundle;
        const char *reason;  // null: trusts nothing
        bool unprivileged;
    };
    const Case cases[] = {
        {loop, "Too many levels of symbolic links", false},
        {private_file, "Permission denied", true},
        {leaf + "/bundle.pem", nullptr, false},
    };
    std::string skipped;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bundle);
        if (c.unprivileged && geteuid() == 0 && !identity::why_no_other_user().empty()) {
            skipped = c.bundle + ": " + identity::why_no_other_user();
            continue;
        }
        const std::vector<std::string> env = {"SSL_CERT_FILE=" + c.bundle,
                                              "SSL_CERT_DIR=" + work.file("none")};
        auto run = [&](const std::vector<std::string> &args) {
            return c.unprivileged ? toolrun::run_unprivileged(args, env)
                                  : testproc::run_tool(args, env);
        };
        testproc::Outcome text = run({leaf});
        testproc::Outcome xml = run({"-X", leaf});
        if (!c.reason) {
            EXPECT_EQ(text.status, 0) << text.err;
            EXPECT_EQ(text.out + text.err, "");
            toolrun::XmlResult r = toolrun::xml_result(xml, 0);
            ASSERT_TRUE(r.root);
            EXPECT_EQ(xmlview::elements(r.root).size(), 0u) << xml.out;
            continue;
        }
        const std::string message = "Could not read trust bundle " + c.bundle + ": " + c.reason;
        EXPECT_EQ(text.status, 1);
        EXPECT_EQ(text.out, "");
        EXPECT_EQ(text.err, "x509tool: " + message + "\n");
        toolrun::XmlResult r = toolrun::xml_result(xml, 255);
        EXPECT_NE(xml.out.find("<message>" + message + "</message>"), std::string::npos) << xml.out;
    }
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
}

// A refusal of the file's own certificate stands whatever the bundle
// holds, so the bundle is neither read nor tried: an expired leaf whose
// issuer the directory supplies, and a leaf whose signature the
// directory's issuer refuses (its name, another key; the leaf names no
// key, so the name alone finds it). A bundle that would end the run if it
// were read (a FIFO, which the tool itself refuses before it lists, so the
// listing runs in a child of this suite) and one that holds the leaf's
// real issuer both leave the leaf refused for what the directory's
// verification found.
TEST_F(ConfigurationTest, RefusalOfTheFilesOwnCertificateLeavesTheBundleAlone)
{
    certfactory::Cert expired =
        certfactory::make({.subject = {{"CN", "expired"}},
                           .not_before = certfactory::utc(2020, 1, 1),
                           .not_after = certfactory::utc(2021, 1, 1)},
                          &trust.ca);
    certfactory::Cert bare = certfactory::make({.subject = {{"CN", "bare"}}, .extensions = false},
                                               &trust.ca);
    certfactory::Cert namesake = certfactory::make(
        {.subject = {{"CN", "Test Root CA"}}, .ca = true, .key_slot = 3});
    certfactory::write_pem(work.file("expired.pem"), {expired.get()});
    certfactory::write_pem(work.file("bare.pem"), {bare.get()});
    certfactory::write_hashed_dir(work.subdir("real"), {trust.ca.get()});
    certfactory::write_hashed_dir(work.subdir("namesake"), {namesake.get()});
    const std::string fifo = work.file("bundle.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    struct Case {
        const char *file;
        const char *dir;
        const char *reason;
    };
    const Case cases[] = {
        {"expired.pem", "real", "certificate has expired"},
        {"bare.pem", "namesake", "certificate signature failure"},
    };
    for (const Case &c : cases) {
        for (const std::string &bundle : {fifo, trust.dir.file("ca.pem")}) {
            SCOPED_TRACE(std::string(c.file) + " with " + bundle);
            const std::vector<std::string> env = {"SSL_CERT_FILE=" + bundle,
                                                  "SSL_CERT_DIR=" + work.file(c.dir)};
            const std::string path = work.file(c.file);
            testproc::Outcome o = testproc::run_child([&] {
                alarm(10);
                for (const std::string &e : env)
                    setenv(e.substr(0, e.find('=')).c_str(), e.substr(e.find('=') + 1).c_str(), 1);
                trust_store = verify_init_trust(x509_trust_selector, 9);
                if (!trust_store)
                    return 2;
                cert_verbose = 1;
                char *const paths[] = {const_cast<char *>(path.c_str())};
                cert_list(1, paths);
                fflush(stdout);
                return 0;
            });
            EXPECT_EQ(o.signal, 0) << "waited on the FIFO";
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(o.err, std::string(program_invocation_short_name) + ": " + path +
                                 ": verification failed at depth 0: " + c.reason + "\n");
        }
    }
}

// One allocation of libcrypto's that fails, picked by the library call
// that makes it (support/failing_alloc.c): that of the verification
// context, and the first of the run's first key decoder, which OpenSSL
// 3.0 answers by refusing the leaf (an unspecified verification error)
// without a word of memory. Either way the run names memory and judges
// nothing.
TEST_F(ConfigurationTest, OneFailedAllocationOfOpensslNamesMemory)
{
#ifdef UNDER_ASAN
    GTEST_SKIP() << "a preloaded malloc cannot run beside AddressSanitizer's";
#endif
    for (const char *call : {"X509_STORE_CTX_new_ex", "OSSL_DECODER_CTX_new_for_pkey"}) {
        SCOPED_TRACE(call);
        const std::string trace = work.file(std::string(call) + ".trace");
        std::vector<std::string> env = trust.env;
        env.insert(env.end(), {std::string("LD_PRELOAD=") + FAILING_ALLOC_PATH,
                               std::string("FAILING_ALLOC_IN=") + call, "FAILING_ALLOC_AT=1",
                               "FAILING_ALLOC_TRACE=" + trace});
        testproc::Outcome o = testproc::run_tool({"-v", leaf}, env);
        EXPECT_EQ(o.signal, 0);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "x509tool: Cannot allocate memory\n");
        // The allocation that failed was the one asked for.
        EXPECT_NE(certfactory::read_file(trace).find(call), std::string::npos);
    }
}

}  // namespace

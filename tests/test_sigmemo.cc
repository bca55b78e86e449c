// SPDX-License-Identifier: BSD-2-Clause
// The remembered signature checks on their own: a library context whose
// one provider offers sigmemo's signature algorithms and hands everything
// else to the default provider. A check answered from memory must give
// what the default provider gives for the same call.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include "ossl.h"
#include "platform/sigmemo.h"
#include "support/certfactory.h"

namespace {

using ossl::PkeyPtr;

OSSL_PROVIDER *inner = nullptr;  // the default provider, default context
const OSSL_ALGORITHM *signatures = nullptr;

const OSSL_ALGORITHM *query_operation(void *, int operation_id, int *no_cache)
{
    if (operation_id == OSSL_OP_SIGNATURE) {
        *no_cache = 0;
        return signatures;
    }
    return OSSL_PROVIDER_query_operation(inner, operation_id, no_cache);
}

void unquery_operation(void *, int operation_id, const OSSL_ALGORITHM *algs)
{
    if (algs != signatures)
        OSSL_PROVIDER_unquery_operation(inner, operation_id, algs);
}

void teardown(void *) {}

const OSSL_DISPATCH kDispatch[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<void (*)(void)>(query_operation)},
    {OSSL_FUNC_PROVIDER_UNQUERY_OPERATION, reinterpret_cast<void (*)(void)>(unquery_operation)},
    {OSSL_FUNC_PROVIDER_TEARDOWN, reinterpret_cast<void (*)(void)>(teardown)},
    {0, nullptr},
};

int provider_init(const OSSL_CORE_HANDLE *, const OSSL_DISPATCH *, const OSSL_DISPATCH **out,
                  void **provctx)
{
    *out = kDispatch;
    *provctx = OSSL_PROVIDER_get0_provider_ctx(inner);
    return 1;
}

// The context, set up once per process.
OSSL_LIB_CTX *memo_context()
{
    static OSSL_LIB_CTX *libctx = [] {
        inner = OSSL_PROVIDER_load(nullptr, "default");
        signatures = inner ? sigmemo::algorithms(inner) : nullptr;
        OSSL_LIB_CTX *c = OSSL_LIB_CTX_new();
        if (!signatures || !c || OSSL_PROVIDER_add_builtin(c, "memo-test", provider_init) != 1 ||
            !OSSL_PROVIDER_load(c, "memo-test"))
            return static_cast<OSSL_LIB_CTX *>(nullptr);
        return c;
    }();
    return libctx;
}

const unsigned char *bytes(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

std::string sign(EVP_PKEY *key, const std::string &msg, int padding)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = nullptr;
    size_t len = 0;
    std::string sig;
    if (ctx && EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, key) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(pctx, padding) == 1 &&
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char *>(msg.data()),
                       msg.size()) == 1) {
        sig.resize(len);
        if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(sig.data()), &len,
                           reinterpret_cast<const unsigned char *>(msg.data()), msg.size()) == 1)
            sig.resize(len);
        else
            sig.clear();
    }
    EVP_MD_CTX_free(ctx);
    return sig;
}

// 1 when the check verifies in libctx (null: the default context).
int verify(OSSL_LIB_CTX *libctx, EVP_PKEY *key, const std::string &msg, const std::string &sig)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    int r = -2;
    if (ctx && EVP_DigestVerifyInit_ex(ctx, nullptr, "SHA256", libctx, nullptr, key, nullptr) == 1)
        r = EVP_DigestVerify(ctx, bytes(sig), sig.size(), bytes(msg), msg.size());
    EVP_MD_CTX_free(ctx);
    return r;
}

// The public half of an RSA key as a key of the named type (RSA-PSS
// without restrictions: the same modulus and exponent, nothing more).
PkeyPtr public_as(EVP_PKEY *key, const char *type)
{
    BIGNUM *n = nullptr, *e = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM *params = nullptr;
    if (bld && n && e && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e))
        params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY *out = nullptr;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &out, EVP_PKEY_PUBLIC_KEY, params) != 1)
        out = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    return PkeyPtr(out);
}

// An RSA key and an RSA-PSS key with the same modulus and exponent check
// a signature with different paddings: one of them refuses what the
// other verified, however often the other did.
TEST(SigMemo, RsaAndRsaPssKeysOfOneModulusAreNotConfused)
{
    OSSL_LIB_CTX *libctx = memo_context();
    ASSERT_NE(libctx, nullptr);
    EVP_PKEY *priv = certfactory::key(certfactory::Key::Rsa2048, 0);
    PkeyPtr rsa = public_as(priv, "RSA"), pss = public_as(priv, "RSA-PSS");
    ASSERT_NE(rsa, nullptr);
    ASSERT_NE(pss, nullptr);
    const std::string msg = "to be signed";
    struct Case {
        const char *name;
        int padding;
        EVP_PKEY *verifies, *refuses;
    };
    const Case cases[] = {
        {"PKCS#1 v1.5", RSA_PKCS1_PADDING, rsa.get(), pss.get()},
        {"PSS", RSA_PKCS1_PSS_PADDING, pss.get(), rsa.get()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sig = sign(priv, msg, c.padding);
        ASSERT_FALSE(sig.empty());
        ASSERT_EQ(verify(nullptr, c.verifies, msg, sig), 1);
        ASSERT_NE(verify(nullptr, c.refuses, msg, sig), 1);
        const size_t hits = sigmemo::hits();
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(verify(libctx, c.verifies, msg, sig), 1);
        EXPECT_GT(sigmemo::hits(), hits);  // the memory did answer
        EXPECT_NE(verify(libctx, c.refuses, msg, sig), 1);
    }
}

// One call on a digest-verify operation: i init with the key, r init
// again without one, u update with text, f final, o one-shot of text,
// p PSS padding set, c copy into the other operation and go on there,
// s go on with the other operation.
struct Call {
    char op;
    std::string text;
};

// What each call returned, and the last error left, in libctx.
std::pair<std::string, unsigned long> run_calls(OSSL_LIB_CTX *libctx, EVP_PKEY *key,
                                                const char *md, const std::string &sig,
                                                const std::vector<Call> &calls)
{
    EVP_MD_CTX *ctx[2] = {EVP_MD_CTX_new(), EVP_MD_CTX_new()};
    int cur = 0;
    std::string out;
    ERR_clear_error();
    for (const Call &c : calls) {
        EVP_MD_CTX *x = ctx[cur];
        int r = -9;
        switch (c.op) {
        case 'i':
            r = EVP_DigestVerifyInit_ex(x, nullptr, md, libctx, nullptr, key, nullptr);
            break;
        case 'r':
            r = EVP_DigestVerifyInit_ex(x, nullptr, nullptr, libctx, nullptr, nullptr, nullptr);
            break;
        case 'u': r = EVP_DigestVerifyUpdate(x, c.text.data(), c.text.size()); break;
        case 'f': r = EVP_DigestVerifyFinal(x, bytes(sig), sig.size()); break;
        case 'o': r = EVP_DigestVerify(x, bytes(sig), sig.size(), bytes(c.text), c.text.size()); break;
        case 'p':
            r = EVP_PKEY_CTX_set_rsa_padding(EVP_MD_CTX_get_pkey_ctx(x), RSA_PKCS1_PSS_PADDING);
            break;
        case 'c': r = EVP_MD_CTX_copy_ex(ctx[1 - cur], x); cur = 1 - cur; break;
        case 's': cur = 1 - cur; r = 1; break;
        }
        out += std::to_string(r) + " ";
    }
    EVP_MD_CTX_free(ctx[0]);
    EVP_MD_CTX_free(ctx[1]);
    unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    return {out, e};
}

// Once a check is remembered, every way of driving the operation (copies,
// init again, more text after a final, parameters set after init, a
// message too long to hold back) gives what the default provider gives.
TEST(SigMemo, AnswersAsTheDefaultProviderWhateverTheCalls)
{
    OSSL_LIB_CTX *libctx = memo_context();
    ASSERT_NE(libctx, nullptr);
    struct Kind {
        const char *name;
        certfactory::Key key;
        const char *md;  // null: EdDSA, one-shot only
    };
    const Kind kinds[] = {{"RSA", certfactory::Key::Rsa2048, "SHA256"},
                          {"P-256", certfactory::Key::EcP256, "SHA256"},
                          {"Ed25519", certfactory::Key::Ed25519, nullptr}};
    for (const Kind &k : kinds) {
        EVP_PKEY *key = certfactory::key(k.key, 0);
        for (const std::string &msg : {std::string("tbs"), std::string(20000, 'x')}) {
            SCOPED_TRACE(std::string(k.name) + " " + std::to_string(msg.size()));
            EVP_MD_CTX *sc = EVP_MD_CTX_new();
            size_t len = 0;
            ASSERT_EQ(EVP_DigestSignInit_ex(sc, nullptr, k.md, nullptr, nullptr, key, nullptr), 1);
            ASSERT_EQ(EVP_DigestSign(sc, nullptr, &len, bytes(msg), msg.size()), 1);
            std::string sig(len, '\0');
            ASSERT_EQ(EVP_DigestSign(sc, reinterpret_cast<unsigned char *>(sig.data()), &len,
                                     bytes(msg), msg.size()),
                      1);
            sig.resize(len);
            EVP_MD_CTX_free(sc);
            const std::string head = msg.substr(0, 2), rest = msg.substr(2);
            const std::vector<std::vector<Call>> one_shot = {
                {{'i', ""}, {'o', msg}, {'o', msg}, {'o', msg + "x"}, {'o', msg}},
                {{'i', ""}, {'o', msg + "x"}, {'o', msg}},
                {{'i', ""}, {'o', msg}, {'r', ""}, {'o', msg}, {'o', "x"}},
            };
            const std::vector<std::vector<Call>> streamed = {
                {{'i', ""}, {'u', msg}, {'f', ""}, {'f', ""}, {'u', "x"}, {'f', ""}},
                {{'i', ""}, {'u', head}, {'c', ""}, {'u', rest}, {'f', ""}, {'s', ""},
                 {'u', rest + "x"}, {'f', ""}},
                {{'i', ""}, {'u', head}, {'c', ""}, {'u', rest + "x"}, {'f', ""}, {'s', ""},
                 {'u', rest}, {'f', ""}},
                {{'i', ""}, {'u', msg}, {'p', ""}, {'f', ""}},
                {{'i', ""}, {'u', "x"}, {'r', ""}, {'u', msg}, {'f', ""}, {'r', ""}, {'u', "x"},
                 {'f', ""}},
                {{'i', ""}, {'u', ""}, {'u', head}, {'u', ""}, {'u', rest}, {'f', ""}},
                {{'i', ""}, {'u', head}, {'o', rest}},
            };
            // The same check again and again: from the third on, the
            // memory answers it, unless the message is too long to hold.
            const size_t hits = sigmemo::hits();
            for (int i = 0; i < 3; i++)
                EXPECT_EQ(run_calls(libctx, key, k.md, sig, {{'i', ""}, {'o', msg}}).first, "1 1 ");
            EXPECT_EQ(sigmemo::hits() > hits, msg.size() <= 16 * 1024);
            // EdDSA offers no update and final: the default provider itself
            // cannot be driven that way.
            std::vector<std::vector<Call>> all = one_shot;
            if (k.md)
                all.insert(all.end(), streamed.begin(), streamed.end());
            for (size_t i = 0; i < all.size(); i++) {
                SCOPED_TRACE(i);
                EXPECT_EQ(run_calls(libctx, key, k.md, sig, all[i]),
                          run_calls(nullptr, key, k.md, sig, all[i]));
            }
        }
    }
}

}  // namespace

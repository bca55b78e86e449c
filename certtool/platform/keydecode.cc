// SPDX-License-Identifier: BSD-2-Clause
// The reduced library context for public-key decoding; see keydecode.h.
//
// The context holds one provider of our own that hands every operation on
// to the default provider of the default context (the same algorithms,
// with the default provider's own context), except two, since building a
// key decoder costs in proportion to what these offer: key decoding, where
// it offers only the DER SubjectPublicKeyInfo decoders (all that d2i_X509
// asks for) of the key types that sign certificates, and key management,
// where it offers only the key types that sign certificates. A key decoded
// there is the default provider's key data, so verification, chain
// building and PEM writing treat it as any other key of it; a key of a trust anchor
// from the default context is handed over to verify a certificate of ours
// as it would be between any two providers. Every other operation,
// signature checks included, is the default provider's own.
//
// libcrypto calls the provider's functions and the do-all callback back:
// they are noexcept and allocate nothing. Memory that setting the context
// up cannot have leaves the plain path, which needs none of it.
#include "platform/keydecode.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <strings.h>
#include <system_error>
#include <vector>

#include <openssl/core_dispatch.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

namespace {

constexpr char kProviderName[] = "x509tool-keydecode";
// OpenSSL 3.1 caches key decoders, so the plain path is cheap there.
constexpr unsigned long kFirstCachingVersion = 0x30100000UL;
// Key types decoded in the reduced context; others take the plain path.
constexpr std::string_view kDecodedTypes[] = {"RSA", "RSA-PSS", "EC", "ED25519", "ED448", "DSA"};
// Key types managed there: those, and any other that signs certificates
// (an issuer's key may be of a type that we do not decode).
constexpr std::string_view kManagedTypes[] = {"RSA", "RSA-PSS", "EC",  "ED25519",
                                              "ED448", "DSA", "SM2"};

// One operation whose algorithms are a chosen part of the default
// provider's.
struct Filtered {
    const OSSL_ALGORITHM *inner = nullptr;   // the default provider's
    std::vector<OSSL_ALGORITHM> kept;        // null-terminated
};

struct Reduced {
    OSSL_PROVIDER *inner = nullptr;          // default provider, default context
    Filtered decoders, keymgmt;
    OSSL_LIB_CTX *libctx = nullptr;
    OSSL_PROVIDER *outer = nullptr;          // ours, in libctx
};

Reduced *reduced = nullptr;  // set up once, released at exit
keydecode_use use = KEYDECODE_AUTO;
long plain_left = KEYDECODE_PLAIN_FIRST;  // for KEYDECODE_AUTO

bool same_name(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// One "name=value" item of a property definition, spaces ignored.
bool has_property(std::string_view definition, std::string_view want)
{
    while (!definition.empty()) {
        size_t comma = definition.find(',');
        std::string_view item = definition.substr(0, comma);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ')
            item.remove_suffix(1);
        if (same_name(item, want))
            return true;
        if (comma == std::string_view::npos)
            break;
        definition.remove_prefix(comma + 1);
    }
    return false;
}

// One of the names ("RSA:rsaEncryption:1.2.840.113549.1.1.1") is one of
// types.
template <size_t N>
bool names_one_of(const char *algorithm_names, const std::string_view (&types)[N])
{
    std::string_view names = algorithm_names ? algorithm_names : "";
    while (!names.empty()) {
        size_t colon = names.find(':');
        for (std::string_view type : types)
            if (same_name(names.substr(0, colon), type))
                return true;
        if (colon == std::string_view::npos)
            break;
        names.remove_prefix(colon + 1);
    }
    return false;
}

bool is_kept_decoder(const OSSL_ALGORITHM &a)
{
    std::string_view p = a.property_definition ? a.property_definition : "";
    return names_one_of(a.algorithm_names, kDecodedTypes) && has_property(p, "input=der") &&
           has_property(p, "structure=SubjectPublicKeyInfo");
}

bool is_kept_keymgmt(const OSSL_ALGORITHM &a)
{
    return names_one_of(a.algorithm_names, kManagedTypes);
}

// The provider's callbacks run only while the context exists, so they take
// it by reference, once.
Filtered *filtered(Reduced &r, int operation_id)
{
    switch (operation_id) {
    case OSSL_OP_DECODER: return &r.decoders;
    case OSSL_OP_KEYMGMT: return &r.keymgmt;
    default: return nullptr;
    }
}

const OSSL_ALGORITHM *query_operation(void *, int operation_id, int *no_cache) noexcept
{
    Reduced &r = *reduced;
    if (Filtered *f = filtered(r, operation_id)) {
        *no_cache = 0;
        return f->kept.data();
    }
    return OSSL_PROVIDER_query_operation(r.inner, operation_id, no_cache);
}

void unquery_operation(void *, int operation_id, const OSSL_ALGORITHM *algs) noexcept
{
    Reduced &r = *reduced;
    if (!filtered(r, operation_id))
        OSSL_PROVIDER_unquery_operation(r.inner, operation_id, algs);
}

const OSSL_PARAM *gettable_params(void *) noexcept
{
    return OSSL_PROVIDER_gettable_params(reduced->inner);
}

int get_params(void *, OSSL_PARAM params[]) noexcept
{
    return OSSL_PROVIDER_get_params(reduced->inner, params);
}

int get_capabilities(void *, const char *capability, OSSL_CALLBACK *cb, void *arg) noexcept
{
    return OSSL_PROVIDER_get_capabilities(reduced->inner, capability, cb, arg);
}

void teardown(void *) noexcept {}  // the provider context is the default provider's

const OSSL_DISPATCH kDispatch[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<void (*)(void)>(query_operation)},
    {OSSL_FUNC_PROVIDER_UNQUERY_OPERATION, reinterpret_cast<void (*)(void)>(unquery_operation)},
    {OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, reinterpret_cast<void (*)(void)>(gettable_params)},
    {OSSL_FUNC_PROVIDER_GET_PARAMS, reinterpret_cast<void (*)(void)>(get_params)},
    {OSSL_FUNC_PROVIDER_GET_CAPABILITIES, reinterpret_cast<void (*)(void)>(get_capabilities)},
    {OSSL_FUNC_PROVIDER_TEARDOWN, reinterpret_cast<void (*)(void)>(teardown)},
    {0, nullptr},
};

int provider_init(const OSSL_CORE_HANDLE *, const OSSL_DISPATCH *, const OSSL_DISPATCH **out,
                  void **provctx) noexcept
{
    *out = kDispatch;
    *provctx = OSSL_PROVIDER_get0_provider_ctx(reduced->inner);
    return 1;
}

// The providers seen so far: how many, and whether all are the default.
struct Seen {
    int count = 0;
    bool only_default = true;
};

int count_provider(OSSL_PROVIDER *provider, void *arg) noexcept
{
    auto *seen = static_cast<Seen *>(arg);
    seen->count++;
    seen->only_default = seen->only_default &&
                         std::string_view(OSSL_PROVIDER_get0_name(provider)) == "default";
    return 1;
}

// The default context offers exactly the default provider, in its normal
// (non-FIPS) properties: the only setting whose view ours reproduces.
bool default_provider_only()
{
    Seen seen;
    return OSSL_PROVIDER_do_all(nullptr, count_provider, &seen) == 1 && seen.count == 1 &&
           seen.only_default && EVP_default_properties_is_fips_enabled(nullptr) == 0;
}

void release(Reduced *r)
{
    if (r->outer)
        OSSL_PROVIDER_unload(r->outer);
    OSSL_LIB_CTX_free(r->libctx);
    if (r->decoders.inner)
        OSSL_PROVIDER_unquery_operation(r->inner, OSSL_OP_DECODER, r->decoders.inner);
    if (r->keymgmt.inner)
        OSSL_PROVIDER_unquery_operation(r->inner, OSSL_OP_KEYMGMT, r->keymgmt.inner);
    if (r->inner)
        OSSL_PROVIDER_unload(r->inner);
    delete r;
}

// Called back by the C library at exit.
void release_at_exit() noexcept
{
    if (reduced)
        release(reduced);
    reduced = nullptr;
}

// The algorithms of one operation that pass the test; false when none do.
bool keep(Reduced &r, int operation_id, bool (*test)(const OSSL_ALGORITHM &), Filtered &f)
{
    int no_cache = 0;
    f.inner = OSSL_PROVIDER_query_operation(r.inner, operation_id, &no_cache);
    for (const OSSL_ALGORITHM *a = f.inner; a && a->algorithm_names; a++)
        if (test(*a))
            f.kept.push_back(*a);
    const bool any = !f.kept.empty();
    f.kept.push_back({nullptr, nullptr, nullptr, nullptr});
    return any;
}

// Whether libctx can be set up in r: the default provider's algorithms
// kept, the context made and our provider loaded in it.
bool fill(Reduced &r)
{
    r.inner = OSSL_PROVIDER_load(nullptr, "default");
    const bool found = r.inner && keep(r, OSSL_OP_DECODER, is_kept_decoder, r.decoders) &&
                       keep(r, OSSL_OP_KEYMGMT, is_kept_keymgmt, r.keymgmt);
    if (found && (r.libctx = OSSL_LIB_CTX_new()) != nullptr &&
        OSSL_PROVIDER_add_builtin(r.libctx, kProviderName, provider_init) == 1)
        r.outer = OSSL_PROVIDER_load(r.libctx, kProviderName);
    return r.outer != nullptr && atexit(release_at_exit) == 0;
}

// Builds the context into reduced; leaves it null (and nothing kept) when
// it does not pay or cannot be had.
void build() noexcept
{
    if (OpenSSL_version_num() >= kFirstCachingVersion || !default_provider_only())
        return;
    reduced = new (std::nothrow) Reduced;
    if (!reduced)
        return;
    bool ok = false;
    try {
        ok = fill(*reduced);
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    if (!ok) {
        release(reduced);
        reduced = nullptr;
    }
}

// The error queue is left as the caller had it: a refused setup is no
// error of the caller's.
void set_up() noexcept
{
    ERR_set_mark();
    build();
    ERR_pop_to_mark();
}

// Whether the certificate's public key was decoded, leaving the error
// queue as it was.
bool has_key(const X509 *x)
{
    ERR_set_mark();
    bool ok = X509_get0_pubkey(x) != nullptr;
    ERR_pop_to_mark();
    return ok;
}

// The context, set up on first use; null once released at exit, or when
// it could not be set up.
Reduced *instance() noexcept
{
    static std::once_flag once;
    try {
        std::call_once(once, set_up);
    } catch (const std::system_error &) {
        return nullptr;
    }
    return reduced;
}

// d2i_X509 into libctx (null: the plain path). Decoding into an object
// also caches its extensions and fails when they are invalid, leaving the
// parsed object in into: the plain path returns that object, marked for
// verification to refuse. into is null when the parse itself failed. A key
// that libctx does not decode is decoded again on the plain path.
X509 *decode_in(OSSL_LIB_CTX *libctx, const unsigned char **in, long len)
{
    X509 *into = libctx ? X509_new_ex(libctx, nullptr) : nullptr;
    if (!into)
        return d2i_X509(nullptr, in, len);
    const unsigned char *start = *in;
    X509 *x = d2i_X509(&into, in, len);
    if (!x)
        x = into;
    if (x && !has_key(x)) {
        X509_free(x);
        *in = start;
        x = d2i_X509(nullptr, in, len);
    }
    return x;
}

}  // namespace

extern "C" {

X509 *keydecode_d2i_x509(const unsigned char **in, long len)
{
    bool reduced_path = use == KEYDECODE_ALWAYS;
    if (use == KEYDECODE_AUTO && plain_left > 0)
        plain_left--;
    else if (use == KEYDECODE_AUTO)
        reduced_path = true;
    Reduced *r = reduced_path ? instance() : nullptr;
    return decode_in(r ? r->libctx : nullptr, in, len);
}

void keydecode_set_use(enum keydecode_use how)
{
    use = how;
}

int keydecode_is_reduced(const X509 *cert)
{
    EVP_PKEY *key = X509_get0_pubkey(cert);
    return reduced && key && EVP_PKEY_get0_provider(key) == reduced->outer;
}

}  // extern "C"

// SPDX-License-Identifier: BSD-2-Clause
// Remembered signature verification; see sigmemo.h.
//
// A wrapped operation holds the default provider's operation and, while
// it may still be answered from memory, the message instead of feeding
// it on: the key of the memory is only complete once the signature is
// known. When it cannot be answered, the message is handed on first, so
// the default provider sees exactly the calls it would have seen.
#include "platform/sigmemo.h"
#include "platform/algorithm_names.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

namespace {

// Checks remembered; past this, new ones are no longer kept.
constexpr size_t kMaxRemembered = 64;
// Issuer keys remembered per check (the same certificate under renewed
// roots of one name).
constexpr size_t kMaxKeysPerCheck = 4;
// Checks that succeeded once, kept as hashes: only a check that succeeds
// a second time is remembered, so that certificates verified once (the
// leaves) never fill the memory. Forgotten all at once when full.
constexpr size_t kMaxSeen = 4096;
// Longest message held back and remembered: real certificates are far
// smaller; a longer one goes to the default provider as it comes.
constexpr size_t kMaxMessage = 16 * 1024;

// The signature algorithms wrapped, the key management whose export
// reads the keys they are given, and the integer parameter of an
// operation that the key's type sets at init and its export does not
// show, if any: RSA-PSS keys share RSA's export, and an RSA-PSS key
// without restrictions exports just what an RSA key of the same modulus
// does, but makes the operation check PSS padding where the RSA key's
// checks PKCS #1 v1.5.
struct Kind {
    std::string_view signature, keymgmt;
    const char *mode = nullptr;
};
constexpr Kind kKinds[] = {
    {"RSA", "RSA", OSSL_SIGNATURE_PARAM_PAD_MODE},
    {"ECDSA", "EC"},
    {"ED25519", "ED25519"},
    {"ED448", "ED448"},
    {"DSA", "DSA"},
};
constexpr size_t kKindCount = std::size(kKinds);
constexpr int kMaxFunction = OSSL_FUNC_SIGNATURE_SETTABLE_CTX_MD_PARAMS;

// One wrapped algorithm: the default provider's functions by id, its
// keys' export, and our dispatch table.
struct Wrapped {
    std::string_view name;  // the algorithm's, part of every key
    const char *mode = nullptr;  // Kind::mode
    std::array<void (*)(void), kMaxFunction + 1> inner{};
    OSSL_FUNC_keymgmt_export_fn *export_key = nullptr;
    std::vector<OSSL_DISPATCH> dispatch;

    template <typename F>
    F *fn(int id) const { return reinterpret_cast<F *>(inner[id]); }
};

struct State {
    OSSL_PROVIDER *inner = nullptr;
    const OSSL_ALGORITHM *inner_signatures = nullptr, *inner_keymgmt = nullptr;
    std::array<Wrapped, kKindCount> wrapped;
    std::vector<OSSL_ALGORITHM> algorithms;  // null-terminated
    // By check (algorithm, digest, mode, message, signature): the issuer
    // keys, as exported, under which it succeeded.
    std::unordered_map<std::string, std::vector<std::string>> remembered;
    std::unordered_set<size_t> seen;  // hashes of checks that succeeded once
    size_t hits = 0;
};

State *state = nullptr;

// One operation of a wrapped algorithm.
struct Op {
    const Wrapped *w;
    void *inner;
    bool memo = false;        // may still be answered from memory
    void *provkey = nullptr;  // the issuer key, exported only when needed
    std::string check;        // algorithm, digest name and mode, as fields
    std::string message;      // held back while memo
};

// A length-prefixed field, so that no two different inputs make the same
// key.
void append_field(std::string &out, const void *data, size_t size)
{
    const uint64_t n = size;
    out.append(reinterpret_cast<const char *>(&n), sizeof n);
    if (size)
        out.append(static_cast<const char *>(data), size);
}

// Collects an exported key into a string; pointer-valued parameters are
// not taken, and make the key unusable.
int collect_key(const OSSL_PARAM params[], void *arg)
{
    auto *out = static_cast<std::string *>(arg);
    for (const OSSL_PARAM *p = params; p && p->key; p++) {
        if (p->data_type == OSSL_PARAM_UTF8_PTR || p->data_type == OSSL_PARAM_OCTET_PTR)
            return 0;
        append_field(*out, p->key, strlen(p->key));
        append_field(*out, &p->data_type, sizeof p->data_type);
        append_field(*out, p->data, p->data_size);
    }
    return 1;
}

// The issuer key of op as its key management exports it (public key and
// parameters); false when it cannot be had.
bool exported_key(const Op &op, std::string &out)
{
    const int selection = OSSL_KEYMGMT_SELECT_PUBLIC_KEY | OSSL_KEYMGMT_SELECT_ALL_PARAMETERS;
    return op.w->export_key && op.provkey &&
           op.w->export_key(op.provkey, selection, collect_key, &out) == 1 && !out.empty();
}

// Whether the check succeeded before under this issuer key.
bool recall(const Op &op, const std::string &check)
{
    auto hit = state->remembered.find(check);
    std::string key;
    if (hit == state->remembered.end() || !exported_key(op, key))
        return false;
    for (const std::string &k : hit->second) {
        if (k == key) {
            state->hits++;
            return true;
        }
    }
    return false;
}

// Notes a check that succeeded; remembers it the second time.
void succeeded(const Op &op, std::string &&check)
{
    const size_t h = std::hash<std::string>{}(check);
    if (state->seen.insert(h).second) {
        if (state->seen.size() > kMaxSeen) {
            state->seen.clear();
            state->seen.insert(h);
        }
        return;
    }
    std::string key;
    if (!exported_key(op, key))
        return;
    auto it = state->remembered.find(check);
    if (it == state->remembered.end()) {
        if (state->remembered.size() >= kMaxRemembered)
            return;
        it = state->remembered.emplace(std::move(check), std::vector<std::string>{}).first;
    }
    if (it->second.size() < kMaxKeysPerCheck)
        it->second.push_back(std::move(key));
}

Op *op_of(void *ctx)
{
    return static_cast<Op *>(ctx);
}

void *inner_of(void *ctx)
{
    return ctx ? op_of(ctx)->inner : nullptr;
}

// Hands the held-back message on and leaves the operation to the default
// provider.
int stop_memo(Op &op)
{
    int ok = 1;
    if (op.memo && !op.message.empty()) {
        auto *update = op.w->fn<OSSL_FUNC_signature_digest_verify_update_fn>(
            OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE);
        ok = update ? update(op.inner, reinterpret_cast<const unsigned char *>(op.message.data()),
                             op.message.size())
                    : 0;
    }
    op.memo = false;
    op.message.clear();
    return ok;
}

// What the memory knows a check by, beside the issuer key: algorithm,
// digest name, mode, message and signature.
std::string check_of(const Op &op, const void *message, size_t message_size,
                     const unsigned char *sig, size_t siglen)
{
    std::string check = op.check;
    append_field(check, message, message_size);
    append_field(check, sig, siglen);
    return check;
}

template <size_t I>
void *newctx(void *provctx, const char *propq)
{
    const Wrapped &w = state->wrapped[I];
    void *inner = w.fn<OSSL_FUNC_signature_newctx_fn>(OSSL_FUNC_SIGNATURE_NEWCTX)(provctx, propq);
    return inner ? new Op{&w, inner, false, nullptr, {}, {}} : nullptr;
}

void freectx(void *ctx)
{
    Op *op = op_of(ctx);
    if (!op)
        return;
    op->w->fn<OSSL_FUNC_signature_freectx_fn>(OSSL_FUNC_SIGNATURE_FREECTX)(op->inner);
    delete op;
}

void *dupctx(void *ctx)
{
    const Op &op = *op_of(ctx);
    void *inner = op.w->fn<OSSL_FUNC_signature_dupctx_fn>(OSSL_FUNC_SIGNATURE_DUPCTX)(op.inner);
    if (!inner)
        return nullptr;
    Op *copy = new Op(op);
    copy->inner = inner;
    return copy;
}

// The mode that the default provider's operation took from its key at
// init; false when it does not tell.
bool inner_mode(const Op &op, int &mode)
{
    auto *get = op.w->fn<OSSL_FUNC_signature_get_ctx_params_fn>(OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS);
    OSSL_PARAM params[] = {OSSL_PARAM_int(op.w->mode, &mode), OSSL_PARAM_END};
    return get && get(op.inner, params) == 1 && OSSL_PARAM_modified(&params[0]);
}

int digest_verify_init(void *ctx, const char *mdname, void *provkey, const OSSL_PARAM params[])
{
    Op &op = *op_of(ctx);
    op.memo = false;
    op.message.clear();
    op.check.clear();
    int r = op.w->fn<OSSL_FUNC_signature_digest_verify_init_fn>(
        OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT)(op.inner, mdname, provkey, params);
    if (r != 1 || !provkey || (params && params[0].key))
        return r;
    int mode = 0;
    if (op.w->mode && !inner_mode(op, mode))
        return r;
    const char *md = mdname ? mdname : "";
    append_field(op.check, op.w->name.data(), op.w->name.size());
    append_field(op.check, md, strlen(md));
    append_field(op.check, &mode, sizeof mode);
    op.provkey = provkey;
    op.memo = true;
    return r;
}

int digest_verify_update(void *ctx, const unsigned char *data, size_t datalen)
{
    Op &op = *op_of(ctx);
    if (op.memo && op.message.size() + datalen <= kMaxMessage) {
        op.message.append(reinterpret_cast<const char *>(data), datalen);
        return 1;
    }
    if (stop_memo(op) != 1)
        return 0;
    return op.w->fn<OSSL_FUNC_signature_digest_verify_update_fn>(
        OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE)(op.inner, data, datalen);
}

int digest_verify_final(void *ctx, const unsigned char *sig, size_t siglen)
{
    Op &op = *op_of(ctx);
    auto *final = op.w->fn<OSSL_FUNC_signature_digest_verify_final_fn>(
        OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL);
    if (!op.memo)
        return final(op.inner, sig, siglen);
    std::string check = check_of(op, op.message.data(), op.message.size(), sig, siglen);
    if (recall(op, check))
        return 1;
    if (stop_memo(op) != 1)
        return 0;
    int r = final(op.inner, sig, siglen);
    if (r == 1)
        succeeded(op, std::move(check));
    return r;
}

int digest_verify(void *ctx, const unsigned char *sig, size_t siglen, const unsigned char *tbs,
                  size_t tbslen)
{
    Op &op = *op_of(ctx);
    auto *verify =
        op.w->fn<OSSL_FUNC_signature_digest_verify_fn>(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY);
    if (!op.memo || !op.message.empty() || tbslen > kMaxMessage) {
        if (stop_memo(op) != 1)
            return 0;
        return verify(op.inner, sig, siglen, tbs, tbslen);
    }
    std::string check = check_of(op, tbs, tbslen, sig, siglen);
    if (recall(op, check))
        return 1;
    op.memo = false;
    int r = verify(op.inner, sig, siglen, tbs, tbslen);
    if (r == 1)
        succeeded(op, std::move(check));
    return r;
}

// Parameters set on an operation may change what it checks: from then on
// it is the default provider's alone.
int set_ctx_params(void *ctx, const OSSL_PARAM params[])
{
    Op &op = *op_of(ctx);
    if (stop_memo(op) != 1)
        return 0;
    return op.w->fn<OSSL_FUNC_signature_set_ctx_params_fn>(OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS)(
        op.inner, params);
}

int set_ctx_md_params(void *ctx, const OSSL_PARAM params[])
{
    Op &op = *op_of(ctx);
    if (stop_memo(op) != 1)
        return 0;
    return op.w->fn<OSSL_FUNC_signature_set_ctx_md_params_fn>(
        OSSL_FUNC_SIGNATURE_SET_CTX_MD_PARAMS)(op.inner, params);
}

int get_ctx_params(void *ctx, OSSL_PARAM params[])
{
    const Op &op = *op_of(ctx);
    return op.w->fn<OSSL_FUNC_signature_get_ctx_params_fn>(OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS)(
        op.inner, params);
}

int get_ctx_md_params(void *ctx, OSSL_PARAM params[])
{
    const Op &op = *op_of(ctx);
    return op.w->fn<OSSL_FUNC_signature_get_ctx_md_params_fn>(
        OSSL_FUNC_SIGNATURE_GET_CTX_MD_PARAMS)(op.inner, params);
}

// The parameter lists may be asked for without an operation.
template <size_t I>
const OSSL_PARAM *gettable_ctx_params(void *ctx, void *provctx)
{
    return state->wrapped[I].fn<OSSL_FUNC_signature_gettable_ctx_params_fn>(
        OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS)(inner_of(ctx), provctx);
}

template <size_t I>
const OSSL_PARAM *settable_ctx_params(void *ctx, void *provctx)
{
    return state->wrapped[I].fn<OSSL_FUNC_signature_settable_ctx_params_fn>(
        OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS)(inner_of(ctx), provctx);
}

template <size_t I>
const OSSL_PARAM *gettable_ctx_md_params(void *ctx)
{
    return state->wrapped[I].fn<OSSL_FUNC_signature_gettable_ctx_md_params_fn>(
        OSSL_FUNC_SIGNATURE_GETTABLE_CTX_MD_PARAMS)(inner_of(ctx));
}

template <size_t I>
const OSSL_PARAM *settable_ctx_md_params(void *ctx)
{
    return state->wrapped[I].fn<OSSL_FUNC_signature_settable_ctx_md_params_fn>(
        OSSL_FUNC_SIGNATURE_SETTABLE_CTX_MD_PARAMS)(inner_of(ctx));
}

template <typename F>
void (*as_function(F *f))(void)
{
    return reinterpret_cast<void (*)(void)>(f);
}

// Our functions for wrapped algorithm I, by id; null for the ids that
// are not wrapped (signing, recovery, one-shot verification without a
// digest), which the wrapped algorithm then does not offer.
template <size_t I>
void (*ours(int id))(void)
{
    switch (id) {
    case OSSL_FUNC_SIGNATURE_NEWCTX: return as_function(newctx<I>);
    case OSSL_FUNC_SIGNATURE_FREECTX: return as_function(freectx);
    case OSSL_FUNC_SIGNATURE_DUPCTX: return as_function(dupctx);
    case OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT: return as_function(digest_verify_init);
    case OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE: return as_function(digest_verify_update);
    case OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL: return as_function(digest_verify_final);
    case OSSL_FUNC_SIGNATURE_DIGEST_VERIFY: return as_function(digest_verify);
    case OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS: return as_function(get_ctx_params);
    case OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS: return as_function(gettable_ctx_params<I>);
    case OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS: return as_function(set_ctx_params);
    case OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS: return as_function(settable_ctx_params<I>);
    case OSSL_FUNC_SIGNATURE_GET_CTX_MD_PARAMS: return as_function(get_ctx_md_params);
    case OSSL_FUNC_SIGNATURE_GETTABLE_CTX_MD_PARAMS: return as_function(gettable_ctx_md_params<I>);
    case OSSL_FUNC_SIGNATURE_SET_CTX_MD_PARAMS: return as_function(set_ctx_md_params);
    case OSSL_FUNC_SIGNATURE_SETTABLE_CTX_MD_PARAMS: return as_function(settable_ctx_md_params<I>);
    default: return nullptr;
    }
}

template <size_t... I>
void (*ours_for(size_t index, int id, std::index_sequence<I...>))(void)
{
    void (*f)(void) = nullptr;
    ((index == I ? (f = ours<I>(id), 0) : 0), ...);
    return f;
}

OSSL_FUNC_keymgmt_export_fn *export_of(std::string_view keymgmt)
{
    for (const OSSL_ALGORITHM *a = state->inner_keymgmt; a && a->algorithm_names; a++) {
        if (!algorithm_names::has(a->algorithm_names, keymgmt))
            continue;
        for (const OSSL_DISPATCH *d = a->implementation; d && d->function_id; d++)
            if (d->function_id == OSSL_FUNC_KEYMGMT_EXPORT)
                return reinterpret_cast<OSSL_FUNC_keymgmt_export_fn *>(d->function);
    }
    return nullptr;
}

// Builds the wrapper of one default algorithm; false when it lacks what
// wrapping needs (then it is offered as it is).
bool wrap(size_t index, const OSSL_ALGORITHM &a, Wrapped &w)
{
    for (const OSSL_DISPATCH *d = a.implementation; d && d->function_id; d++)
        if (d->function_id > 0 && d->function_id <= kMaxFunction)
            w.inner[d->function_id] = d->function;
    w.name = kKinds[index].signature;
    w.mode = kKinds[index].mode;
    w.export_key = export_of(kKinds[index].keymgmt);
    for (int id : {OSSL_FUNC_SIGNATURE_NEWCTX, OSSL_FUNC_SIGNATURE_FREECTX,
                   OSSL_FUNC_SIGNATURE_DUPCTX, OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT})
        if (!w.inner[id])
            return false;
    if (!w.export_key)
        return false;
    for (int id = 1; id <= kMaxFunction; id++) {
        void (*f)(void) = w.inner[id] ? ours_for(index, id, std::make_index_sequence<kKindCount>{})
                                      : nullptr;
        if (f)
            w.dispatch.push_back({id, f});
    }
    w.dispatch.push_back({0, nullptr});
    return true;
}

void build(State &s)
{
    int no_cache = 0;
    s.inner_signatures = OSSL_PROVIDER_query_operation(s.inner, OSSL_OP_SIGNATURE, &no_cache);
    s.inner_keymgmt = OSSL_PROVIDER_query_operation(s.inner, OSSL_OP_KEYMGMT, &no_cache);
    for (const OSSL_ALGORITHM *a = s.inner_signatures; a && a->algorithm_names; a++) {
        OSSL_ALGORITHM kept = *a;
        for (size_t i = 0; i < kKindCount; i++) {
            if (algorithm_names::has(a->algorithm_names, kKinds[i].signature) &&
                s.wrapped[i].dispatch.empty() && wrap(i, *a, s.wrapped[i])) {
                kept.implementation = s.wrapped[i].dispatch.data();
                break;
            }
        }
        s.algorithms.push_back(kept);
    }
    s.algorithms.push_back({nullptr, nullptr, nullptr, nullptr});
}

}  // namespace

namespace sigmemo {

const OSSL_ALGORITHM *algorithms(OSSL_PROVIDER *inner)
{
    if (state)
        return state->algorithms.size() > 1 ? state->algorithms.data() : nullptr;
    state = new State;
    state->inner = inner;
    build(*state);
    return state->algorithms.size() > 1 ? state->algorithms.data() : nullptr;
}

void release()
{
    if (!state)
        return;
    if (state->inner_signatures)
        OSSL_PROVIDER_unquery_operation(state->inner, OSSL_OP_SIGNATURE, state->inner_signatures);
    if (state->inner_keymgmt)
        OSSL_PROVIDER_unquery_operation(state->inner, OSSL_OP_KEYMGMT, state->inner_keymgmt);
    delete state;
    state = nullptr;
}

size_t hits()
{
    return state ? state->hits : 0;
}

}  // namespace sigmemo

// SPDX-License-Identifier: BSD-2-Clause
// Verification of a certificate file against the trust store, and the
// trust library's entry points. Every signature is checked by OpenSSL's
// default provider, every time: nothing here remembers a verdict. A
// failure of the machine or of the setting is never a verdict (judge), and
// no exception leaves this library.
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "ossl.h"
#include "platform/sigtrust.h"
#include "platform/trust/parse.h"
#include "platform/trust/read.h"
#include "platform/trust/store.h"
#include "platform/trust/verdict.h"

namespace {

using trust::refuse;
using CtxPtr = ossl::StoreCtxPtr;
using StackPtr = ossl::BorrowedStackPtr;

// Failures that the bundle file might cure: a missing issuer, or a
// refused certificate that the directory supplied (an expired copy of a
// root whose renewal, same name and key, is in the bundle). A refusal of
// a certificate of the file itself stays one whatever else is trusted.
bool bundle_may_cure(X509_STORE_CTX *ctx, X509 *subject, STACK_OF(X509) *untrusted)
{
    switch (X509_STORE_CTX_get_error(ctx)) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return true;
    default:
        break;
    }
    X509 *refused = X509_STORE_CTX_get_current_cert(ctx);
    if (!refused || refused == subject)
        return false;
    for (int i = 0; i < sk_X509_num(untrusted); i++) {
        if (sk_X509_value(untrusted, i) == refused)
            return false;
    }
    return true;
}

// One verification, as of now or, when at is not null, as of *at; a
// refusal records its first error and that error's depth, which is what
// openssl verify reports first.
bool verify_with(trust_store &ts, X509_STORE_CTX *ctx, X509 *subject, STACK_OF(X509) *untrusted,
                 const time_t *at, verify_result &why)
{
    X509_STORE_CTX_cleanup(ctx);
    if (X509_STORE_CTX_init(ctx, ts.store.get(), subject, untrusted) != 1)
        return refuse(why, VERIFY_SYSTEM, ENOMEM);
    if (at)
        X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx), *at);
    if (X509_verify_cert(ctx) == 1)
        return true;
    why.x509_error = X509_STORE_CTX_get_error(ctx);
    why.depth = X509_STORE_CTX_get_error_depth(ctx);
    return refuse(why, VERIFY_REJECTED);
}

// When the bundle file is read on the way, the second verification is the
// one that decides, and its outcome replaces the first one's.
bool verify(trust_store &ts, X509_STORE_CTX *ctx, X509 *subject, STACK_OF(X509) *untrusted,
            const time_t *at, verify_result &why)
{
    if (verify_with(ts, ctx, subject, untrusted, at, why))
        return true;
    if (why.kind != VERIFY_REJECTED || !bundle_may_cure(ctx, subject, untrusted))
        return false;
    verify_result load{};
    if (!trust::read_bundle(ts, load)) {
        if (load.kind != VERIFY_OK)
            why = load;
        return false;
    }
    ERR_clear_error();
    why = verify_result{};
    return verify_with(ts, ctx, subject, untrusted, at, why);
}

// Verified now and, with a setting ahead, as of then too: the second
// verification runs only after the first passed, so a refusal is the
// first failure's.
bool verify_now_and_ahead(trust_store &ts, X509_STORE_CTX *ctx, X509 *subject,
                          STACK_OF(X509) *untrusted, verify_result &why)
{
    if (!verify(ts, ctx, subject, untrusted, nullptr, why))
        return false;
    if (ts.ahead < 0)
        return true;
    time_t then;
    if (__builtin_add_overflow(time(nullptr), ts.ahead, &then))
        then = std::numeric_limits<time_t>::max();
    return verify(ts, ctx, subject, untrusted, &then, why);
}

bool write_chain(FILE *out, STACK_OF(X509) *chain)
{
    for (int i = 0; i < sk_X509_num(chain); i++) {
        if (PEM_write_X509(out, sk_X509_value(chain, i)) != 1)
            return false;
    }
    return fflush(out) == 0 && !ferror(out);
}

// The verification of a file's bytes, once OpenSSL is configured; the
// bytes may come from anywhere, so the limits of a file are kept here.
X509 *check_data(trust_store &ts, std::string_view data, FILE *out, verify_result &why)
{
    if (data.size() > VERIFY_MAX_FILE_SIZE) {
        refuse(why, VERIFY_TOO_LARGE);
        return nullptr;
    }
    if (data.empty()) {
        refuse(why, VERIFY_NO_CERTIFICATE);
        return nullptr;
    }
    trust::Presented pc;
    ERR_clear_error();  // parsing reads the queue
    if (!trust::parse_certificates(ts.parsed, data, pc, why))
        return nullptr;
    StackPtr untrusted(sk_X509_new_reserve(nullptr, static_cast<int>(pc.untrusted.size())));
    CtxPtr ctx(X509_STORE_CTX_new());
    if (!untrusted || !ctx) {
        refuse(why, VERIFY_SYSTEM, ENOMEM);
        return nullptr;
    }
    for (X509 *x : pc.untrusted)
        sk_X509_push(untrusted.get(), x);
    if (!verify_now_and_ahead(ts, ctx.get(), pc.subject.get(), untrusted.get(), why))
        return nullptr;
    errno = 0;
    if (out && !write_chain(out, X509_STORE_CTX_get0_chain(ctx.get()))) {
        refuse(why, VERIFY_WRITE_FAILED, errno);
        return nullptr;
    }
    return pc.subject.release();
}

// Every entry point around its check: OpenSSL configured first, the
// outcome judged as the file's or the machine's, a refusal that a
// configuration without usable providers explains said so, and OpenSSL's
// error queue left empty. args_ok: the arguments besides the store are
// usable.
template <class Check>
X509 *answer(trust_store_t *store, bool args_ok, verify_result *why, Check check)
{
    verify_result mine;
    verify_result &r = why ? *why : mine;
    r = verify_result{};
    X509 *cert = nullptr;
    try {
        ERR_clear_error();
        if (!store || !args_ok)
            refuse(r, VERIFY_SYSTEM, EINVAL);
        else if (trust::configure(*store, r))
            cert = check(*store, r);
        trust::judge(r);
        // A refusal may be the setting's: a configuration that left no
        // usable provider refuses every file. Checked after the first
        // refusal, so that runs where every file verifies pay nothing.
        verify_result probe{};
        if (store && !cert && !verify_failed_for_machine(&r) &&
            !trust::providers_usable(*store, probe))
            r = probe;
    } catch (const std::bad_alloc &) {
        r = verify_outcome(VERIFY_RESOURCE, ENOMEM);
    }
    trust::judge(r);
    if (cert && r.kind != VERIFY_OK) {
        X509_free(cert);
        cert = nullptr;
    }
    ERR_clear_error();
    return cert;
}

// answer for a file read whole by read(data, why), then verified.
template <class Read>
X509 *answer_file(trust_store_t *store, bool args_ok, FILE *out, verify_result *why, Read read)
{
    return answer(store, args_ok, why, [&](trust_store &ts, verify_result &r) -> X509 * {
        std::string data;
        if (!read(data, r))
            return nullptr;
        return check_data(ts, data, out, r);
    });
}

}  // namespace

extern "C" {

X509 *verify_signer(trust_store_t *store, void *, const char *path, FILE *out)
{
    return verify_signer_why(store, path, out, nullptr);
}

X509 *verify_signer_why(trust_store_t *store, const char *path, FILE *out, verify_result *why)
{
    return answer_file(store, path != nullptr, out, why, [&](std::string &data, verify_result &r) {
        return trust::read_path(path, VERIFY_MAX_FILE_SIZE, data, r);
    });
}

int verify_set_ahead(trust_store_t *store, time_t seconds)
{
    if (!store || seconds < 0)
        return -1;
    store->ahead = seconds;
    return 0;
}

X509 *verify_fd_why(trust_store_t *store, int fd, FILE *out, verify_result *why)
{
    return answer_file(store, fd >= 0, out, why, [&](std::string &data, verify_result &r) {
        return trust::read_fd(fd, VERIFY_MAX_FILE_SIZE, data, r);
    });
}

X509 *verify_data_why(trust_store_t *store, const void *data, size_t size, FILE *out,
                      verify_result *why)
{
    std::string_view bytes(static_cast<const char *>(data), data ? size : 0);
    return answer(store, data != nullptr || size == 0, why, [&](trust_store &ts, verify_result &r) {
        return check_data(ts, bytes, out, r);
    });
}

}  // extern "C"

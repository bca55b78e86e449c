// SPDX-License-Identifier: BSD-2-Clause
// The trust store, its OpenSSL configuration and the bundle: see store.h.
// The hashed directory is searched lazily by OpenSSL, and its entries are
// OpenSSL's to open.
#include "platform/trust/store.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <unistd.h>

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "machine_failures.h"
#include "platform/trust/read.h"
#include "platform/trust/verdict.h"

namespace {

constexpr char kSelector[] = "KeepAllOut";

using ossl::BioPtr;

// The environment as OpenSSL reads it: not trusted in a process whose
// effective identity differs from the real one.
const char *trusted_getenv(const char *name)
{
    if (getuid() != geteuid() || getgid() != getegid())
        return nullptr;
    return secure_getenv(name);
}

// OpenSSL's reason for the first error it queued, or null.
const char *queued_reason()
{
    unsigned long e = ERR_peek_error();
    return e ? ERR_reason_error_string(e) : nullptr;
}

// The configuration file that OpenSSL read, named with OpenSSL's reason.
bool bad_configuration(trust_store &ts, verify_result &why)
{
    const char *reason = queued_reason();
    if (char *file = CONF_get1_default_config_file()) {
        ts.config_file = file;
        OPENSSL_free(file);
    }
    return trust::refuse_setting(why, VERIFY_BAD_CONFIG, ts.config_file, reason);
}

// Why the bundle, as read (or opened), is the setting's failure: false with
// why set when it exists but is no regular file or cannot be read; true
// for a bundle that does not exist.
bool bundle_refused(const trust_store &ts, const verify_result &read, verify_result &why)
{
    switch (read.kind) {
    case VERIFY_BAD_REOPEN:  // no file can be opened: nothing of the bundle's own
        why = read;
        return false;
    case VERIFY_NOT_REGULAR:
        return trust::refuse_setting(why, VERIFY_BAD_BUNDLE, ts.bundle, "not a regular file");
    case VERIFY_CHANGED:
        return trust::refuse_setting(why, VERIFY_BAD_BUNDLE, ts.bundle,
                                     "changed while it was read");
    default:
        break;
    }
    if (read.error_number == ENOENT || read.error_number == ENOTDIR)
        return true;
    return trust::refuse_setting(why, VERIFY_BAD_BUNDLE, ts.bundle, strerror(read.error_number),
                                 read.error_number);
}

// The whole bundle file, read as the certificate files are but of any
// size. False with why set when it exists but cannot be read; a bundle
// that does not exist leaves data empty.
bool read_bundle_file(const trust_store &ts, std::string &data, verify_result &why)
{
    verify_result read{};
    if (trust::read_path(ts.bundle.c_str(), trust::kNoSizeLimit, data, read))
        return true;
    data.clear();
    return bundle_refused(ts, read, why);
}

// The file at path through the safe open, neither read nor parsed: true
// when it opened, else false with read set.
bool opens(const char *path, verify_result &read)
{
    regular_file file;
    if (!trust::open_path(path, trust::kNoSizeLimit, file, read))
        return false;
    close(file.fd);
    return true;
}

// The bundle that a verification may read later, looked at now: one that
// could only fail a run, or block it, fails it before it starts.
bool bundle_usable(const trust_store &ts, verify_result &why)
{
    if (ts.bundle.empty())
        return true;
    verify_result read{};
    if (opens(ts.bundle.c_str(), read))
        return true;
    return bundle_refused(ts, read, why);
}

// OPENSSL_CONF looked at before OpenSSL opens it, which it does blocking:
// a file that exists but is no regular file ends the run. A missing one is
// none; one that cannot be opened is left to OpenSSL, whose load says why.
bool configuration_usable(trust_store &ts, verify_result &why)
{
    const char *file = trusted_getenv("OPENSSL_CONF");
    verify_result read{};
    if (!file || opens(file, read))
        return true;
    if (read.kind == VERIFY_BAD_REOPEN) {
        why = read;
        return false;
    }
    if (read.kind == VERIFY_NOT_REGULAR) {
        ts.config_file = file;
        return trust::refuse_setting(why, VERIFY_BAD_CONFIG, ts.config_file, "not a regular file");
    }
    if (cert_resource_errno(read.error_number))
        return trust::refuse(why, VERIFY_RESOURCE, read.error_number);
    return true;
}

// Adds the certificates and CRLs of the bundle's text to the store, as
// X509_STORE_load_file would (a text that holds none, or a damaged
// block, adds nothing); the number added, or -1 when the store could not
// take one.
int add_bundle(trust_store &ts, const std::string &data)
{
    BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    if (!bio)
        return -1;
    STACK_OF(X509_INFO) *infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr,
                                                        const_cast<char *>(""));
    int added = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos) && added >= 0; i++) {
        X509_INFO *info = sk_X509_INFO_value(infos, i);
        if (info->x509)
            added = X509_STORE_add_cert(ts.store.get(), info->x509) == 1 ? added + 1 : -1;
        if (info->crl && added >= 0)
            added = X509_STORE_add_crl(ts.store.get(), info->crl) == 1 ? added + 1 : -1;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    return added;
}

trust_store *open_store(int depth)
{
    std::unique_ptr<trust_store> ts(new (std::nothrow) trust_store);
    if (!ts)
        return nullptr;
    ts->store.reset(X509_STORE_new());
    if (!ts->store || X509_STORE_set_depth(ts->store.get(), depth) != 1)
        return nullptr;
    X509_LOOKUP *dir = X509_STORE_add_lookup(ts->store.get(), X509_LOOKUP_hash_dir());
    if (!dir)
        return nullptr;
    const char *dirs = trusted_getenv(X509_get_default_cert_dir_env());
    // Like OpenSSL's default paths, a directory that cannot be added is
    // no error: it just trusts nothing.
    X509_LOOKUP_add_dir(dir, dirs ? dirs : X509_get_default_cert_dir(), X509_FILETYPE_PEM);
    const char *file = trusted_getenv(X509_get_default_cert_file_env());
    ts->bundle = file ? file : X509_get_default_cert_file();
    return ts.release();
}

}  // namespace

namespace trust {

bool configure(trust_store &ts, verify_result &why)
{
    if (ts.configured)
        return true;
    OPENSSL_INIT_SETTINGS *settings = OPENSSL_INIT_new();
    if (!settings)
        return refuse(why, VERIFY_RESOURCE, ENOMEM);
    OPENSSL_INIT_set_config_file_flags(settings, CONF_MFLAGS_DEFAULT_SECTION |
                                                     CONF_MFLAGS_IGNORE_MISSING_FILE);
    int ok = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, settings);
    OPENSSL_INIT_free(settings);
    if (ok != 1)
        return bad_configuration(ts, why);
    ts.configured = true;
    return true;
}

// SHA-1 names the trust directory's entries, so without it nothing can be
// trusted (a provider module that does not exist, say).
bool providers_usable(trust_store &ts, verify_result &why)
{
    if (ts.providers_checked)
        return true;
    ERR_clear_error();
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    if (!md)
        return bad_configuration(ts, why);
    EVP_MD_free(md);
    ts.providers_checked = true;
    return true;
}

bool read_bundle(trust_store &ts, verify_result &why)
{
    if (ts.bundle_read)
        return false;
    std::string data;
    if (!ts.bundle.empty() && !read_bundle_file(ts, data, why))
        return false;
    int added = data.empty() ? 0 : add_bundle(ts, data);
    if (added < 0)
        return refuse(why, VERIFY_RESOURCE, ENOMEM);
    ts.bundle_read = true;
    return added > 0;
}

}  // namespace trust

extern "C" {

trust_store_t *verify_init_trust(const char *selector, int depth)
{
    return verify_init_trust_why(selector, depth, nullptr);
}

trust_store_t *verify_init_trust_why(const char *selector, int depth, verify_result *why)
{
    verify_result mine;
    verify_result &r = why ? *why : mine;
    r = verify_result{};
    trust_store_t *ts = nullptr;
    bool valid = selector && strcmp(selector, kSelector) == 0 && depth >= 0;
    try {
        if (valid)
            ts = open_store(depth);
    } catch (const std::bad_alloc &) {
        ts = nullptr;
    }
    // Only memory can fail a valid request.
    if (!ts && valid)
        trust::refuse(r, VERIFY_RESOURCE, ENOMEM);
    else if (!ts)
        trust::refuse(r, VERIFY_SYSTEM, EINVAL);
    ERR_clear_error();
    return ts;
}

int verify_configure_why(trust_store_t *store, verify_result *why)
{
    verify_result mine;
    verify_result &r = why ? *why : mine;
    r = verify_result{};
    try {
        ERR_clear_error();
        if (!store)
            trust::refuse(r, VERIFY_SYSTEM, EINVAL);
        else
            trust::configure(*store, r);
    } catch (const std::bad_alloc &) {
        r = verify_outcome(VERIFY_RESOURCE, ENOMEM);
    }
    trust::judge(r);
    ERR_clear_error();
    return r.kind == VERIFY_OK;
}

int verify_check_trust(trust_store_t *store, verify_result *why)
{
    verify_result mine;
    verify_result &r = why ? *why : mine;
    r = verify_result{};
    if (!store)
        return trust::refuse(r, VERIFY_SYSTEM, EINVAL);
    try {
        return configuration_usable(*store, r) && bundle_usable(*store, r);
    } catch (const std::bad_alloc &) {
        return trust::refuse(r, VERIFY_RESOURCE, ENOMEM);
    }
}

void verify_free_trust(trust_store_t *store)
{
    delete store;
}

}  // extern "C"

// SPDX-License-Identifier: BSD-2-Clause
// The trust library stand-in: an OpenSSL store over the standard locations
// and verification of certificate files against it.
//
// Start-up stays cheap: the hashed directory is searched lazily by OpenSSL
// and the bundle file is read only when a verification first lacks an
// issuer or refuses one from the directory. Parsing dominates the cost of
// a verification, so every distinct intermediate is parsed once per store
// and the same object is handed to every verification that presents it (a
// certificate's checks do not depend on who else presented it, so nothing
// is weakened). Every signature is checked by OpenSSL's default provider,
// every time: nothing here remembers a verdict.
//
// A failure of the machine or of the setting is never a verdict: memory
// (any failed allocation of OpenSSL counted, the C++ runtime's, ENOMEM
// from any call), descriptors, a configuration or bundle that cannot be
// loaded are reported as such (VERIFY_RESOURCE and after), decided in one
// place (judge), and a bundle that failed to load is never taken for one
// that was read. No exception leaves this library.
#include "platform/sigtrust.h"
#include "platform/keydecode.h"
#include "platform/regular_file.h"

#include "ossl.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

namespace {

constexpr char kSelector[] = "KeepAllOut";
constexpr off_t kMaxFileSize = 1 << 20;
// Intermediates kept per store; beyond this they are parsed per file, so
// memory stays bounded whatever the files hold.
constexpr size_t kCacheMax = 64;
// Longest PEM text after a subject that the tail cache keeps.
constexpr size_t kTailMax = 16 * 1024;

using ossl::BioPtr;
using ossl::StorePtr;
using ossl::X509Ptr;
using CtxPtr = ossl::StoreCtxPtr;
using StackPtr = ossl::BorrowedStackPtr;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { if (fd_ >= 0) close(fd_); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// PEM_read_bio's buffers, released with OPENSSL_free.
struct OpensslFree {
    void operator()(void *p) const { OPENSSL_free(p); }
};
template <typename T>
using OpensslBuf = std::unique_ptr<T, OpensslFree>;

// OpenSSL's allocations that returned null, once verify_count_allocations
// installed the counting functions.
std::atomic<unsigned long> failed_allocations{0};

// As OpenSSL's own: a request for no bytes gets null and is no failure.
void *counted_malloc(size_t size, const char *, int)
{
    if (size == 0)
        return nullptr;
    void *p = malloc(size);
    if (!p)
        failed_allocations.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void *counted_realloc(void *old, size_t size, const char *, int)
{
    if (size == 0) {
        free(old);
        return nullptr;
    }
    void *p = realloc(old, size);
    if (!p)
        failed_allocations.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void counted_free(void *p, const char *, int)
{
    free(p);
}

// The environment as OpenSSL reads it: not trusted in a process whose
// effective identity differs from the real one.
const char *trusted_getenv(const char *name)
{
    if (getuid() != geteuid() || getgid() != getegid())
        return nullptr;
    return secure_getenv(name);
}

}  // namespace

struct trust_store {
    StorePtr store;
    std::string bundle;       // bundle file, read on the first missing issuer
    bool bundle_read = false; // loaded, or found missing: never tried again
    bool configured = false;  // OpenSSL's configuration loaded
    bool providers_checked = false;
    std::string config_file;  // for the message when it cannot be loaded
    std::unordered_map<std::string, X509Ptr> intermediates;  // by DER bytes
    // The intermediates that the PEM text after a subject stands for, by
    // that text: files that repeat it skip decoding it again.
    std::unordered_map<std::string, std::vector<X509 *>> tails;
};

namespace {

// The certificates of one file: the one to verify and its intermediates,
// borrowed from the store's cache or owned here.
struct Presented {
    X509Ptr subject;
    std::vector<X509 *> untrusted;
    std::vector<X509Ptr> owned;
};

// Records why a file was refused; always false, for the callers' returns.
bool refuse(verify_result &why, verify_failure kind, int error_number = 0)
{
    why.kind = kind;
    why.error_number = error_number;
    return false;
}

bool refuse_errno(verify_result &why)
{
    return refuse(why, VERIFY_SYSTEM, errno);
}

// A configuration or bundle that cannot be loaded; memory or descriptors
// that ran out on the way are reported as such.
bool refuse_setting(verify_result &why, verify_failure kind, const std::string &source,
                    const char *detail, int error_number = 0)
{
    if (verify_resource_errno(error_number))
        return refuse(why, VERIFY_RESOURCE, error_number);
    why.source = source.c_str();
    why.detail = detail ? detail : "unknown reason";
    return refuse(why, kind, error_number);
}

// OpenSSL's reason for the first error it queued, or null.
const char *queued_reason()
{
    unsigned long e = ERR_peek_error();
    return e ? ERR_reason_error_string(e) : nullptr;
}

// A regular file of at most kMaxFileSize bytes, judged by its name before
// it is opened: opening a FIFO or a device can act on it (release a
// writer, rewind a tape), so anything else is refused unopened.
bool plain_file(const struct stat &st, verify_result &why)
{
    if (!S_ISREG(st.st_mode))
        return refuse(why, VERIFY_NOT_REGULAR);
    if (st.st_size > kMaxFileSize)
        return refuse(why, VERIFY_TOO_LARGE);
    return true;
}

// A whole regular file of at most kMaxFileSize bytes, or false. A file
// that grows while it is read is refused too.
bool read_file(const char *path, std::string &data, verify_result &why)
{
    struct stat named;
    if (regular_look(AT_FDCWD, path, 0, &named) != 0)
        return refuse_errno(why);
    if (!plain_file(named, why))
        return false;
    // The descriptor is of the file that was judged, not one swapped in since.
    regular_file file;
    regular_status opened = regular_open(AT_FDCWD, path, 0, &named, &file);
    if (opened == REGULAR_CHANGED)
        return refuse(why, VERIFY_CHANGED);
    if (opened == REGULAR_SPECIAL)
        return refuse(why, VERIFY_NOT_REGULAR);
    if (opened != REGULAR_OPENED)
        return refuse_errno(why);
    Fd fd(file.fd);
    const struct stat &st = file.st;
    if (!plain_file(st, why))
        return false;
    size_t size = static_cast<size_t>(st.st_size);
    data.resize(size + 1);  // room for one byte more shows growth
    size_t got = 0;
    while (got < data.size()) {
        ssize_t n = read(fd.get(), data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return refuse_errno(why);
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    data.resize(got);
    return got <= size || refuse(why, VERIFY_CHANGED);
}

// Parses one DER certificate that must span the bytes exactly (its public
// key decoded the cheapest way keydecode knows).
X509Ptr parse_der(std::string_view der)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    X509Ptr x(keydecode_d2i_x509(&p, static_cast<long>(der.size())));
    if (x && p != reinterpret_cast<const unsigned char *>(der.data()) + der.size())
        x.reset();
    return x;
}

// The store's object for an intermediate, parsed on first sight.
bool add_intermediate(trust_store &ts, std::string_view der, Presented &pc)
{
    std::string key(der);
    auto hit = ts.intermediates.find(key);
    if (hit != ts.intermediates.end()) {
        pc.untrusted.push_back(hit->second.get());
        return true;
    }
    X509Ptr x = parse_der(der);
    if (!x)
        return false;
    pc.untrusted.push_back(x.get());
    if (ts.intermediates.size() < kCacheMax)
        ts.intermediates.emplace(std::move(key), std::move(x));
    else
        pc.owned.push_back(std::move(x));
    return true;
}

bool is_certificate_block(const char *name)
{
    return strcmp(name, PEM_STRING_X509) == 0 || strcmp(name, PEM_STRING_X509_OLD) == 0;
}

// One more certificate block after the subject would make too many.
bool full(const Presented &pc)
{
    return pc.subject && pc.untrusted.size() + 1 >= VERIFY_MAX_CERTIFICATES;
}

// Reads PEM blocks from bio into pc; false when a block is damaged or one
// certificate too many is met (nothing past it is decoded). Blocks other
// than certificates are skipped. With stop_after_subject it returns once
// the subject is read.
bool read_blocks(trust_store &ts, BIO *bio, Presented &pc, bool stop_after_subject,
                 verify_result &why)
{
    for (;;) {
        char *name_p = nullptr, *header_p = nullptr;
        unsigned char *der_p = nullptr;
        long len = 0;
        if (PEM_read_bio(bio, &name_p, &header_p, &der_p, &len) != 1)
            break;
        OpensslBuf<char> name(name_p), header(header_p);
        OpensslBuf<unsigned char> der(der_p);
        verify_failure failure = VERIFY_OK;
        bool subject = false;
        if (is_certificate_block(name.get())) {
            std::string_view block(reinterpret_cast<char *>(der.get()), static_cast<size_t>(len));
            if (full(pc))
                failure = VERIFY_TOO_MANY;
            else if (pc.subject)
                failure = add_intermediate(ts, block, pc) ? VERIFY_OK : VERIFY_DAMAGED;
            else if ((pc.subject = parse_der(block)))
                subject = true;
            else
                failure = VERIFY_DAMAGED;
        }
        if (failure != VERIFY_OK)
            return refuse(why, failure);
        if (subject && stop_after_subject)
            return true;
    }
    // The loop ends at the end of the text or at a damaged block.
    unsigned long e = ERR_peek_last_error();
    return (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) ||
           refuse(why, VERIFY_DAMAGED);
}

// True when more lines than the limit open a certificate block: such a
// file is refused before any block is decoded, so a file of thousands
// costs little more than reading it. Only a line that the PEM reader
// takes for the start of a certificate block counts (its trailing blanks
// aside), so the count never passes what the reader would find; a file
// it does not refuse is then judged block by block.
bool too_many_blocks(std::string_view text)
{
    static constexpr std::string_view kStarts[] = {"-----BEGIN " PEM_STRING_X509 "-----",
                                                   "-----BEGIN " PEM_STRING_X509_OLD "-----"};
    size_t count = 0;
    while (!text.empty()) {
        size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        for (std::string_view start : kStarts) {
            if (line == start && ++count > VERIFY_MAX_CERTIFICATES)
                return true;
        }
        if (eol == std::string_view::npos)
            break;
        text.remove_prefix(eol + 1);
    }
    return false;
}

// The subject, then the intermediates: from the tail cache when the text
// after the subject was seen before, else decoded (and remembered when
// every intermediate is the cache's own). A tail longer than the cache
// keeps is never looked up, nor copied.
bool parse_pem(trust_store &ts, std::string_view data, Presented &pc, verify_result &why)
{
    if (too_many_blocks(data))
        return refuse(why, VERIFY_TOO_MANY);
    BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    if (!bio)
        return refuse(why, VERIFY_SYSTEM, ENOMEM);
    if (!read_blocks(ts, bio.get(), pc, true, why))
        return false;
    if (!pc.subject)
        return true;
    char *rest = nullptr;
    long rest_len = BIO_get_mem_data(bio.get(), &rest);
    size_t tail_len = rest_len > 0 ? static_cast<size_t>(rest_len) : 0;
    if (tail_len > kTailMax)
        return read_blocks(ts, bio.get(), pc, false, why);
    std::string tail(rest, tail_len);
    auto hit = ts.tails.find(tail);
    if (hit != ts.tails.end()) {
        pc.untrusted = hit->second;
        return true;
    }
    if (!read_blocks(ts, bio.get(), pc, false, why))
        return false;
    if (pc.owned.empty() && ts.tails.size() < kCacheMax)
        ts.tails.emplace(std::move(tail), pc.untrusted);
    return true;
}

// PEM first; a file without certificate blocks may be one DER certificate.
bool parse_file(trust_store &ts, std::string_view data, Presented &pc, verify_result &why)
{
    if (!parse_pem(ts, data, pc, why))
        return false;
    if (!pc.subject)
        pc.subject = parse_der(data);
    return pc.subject != nullptr || refuse(why, VERIFY_NO_CERTIFICATE);
}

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

// The whole bundle file, read through the same safe open as the
// certificate files: only a regular file is ever opened for reading, so a
// FIFO or a device is never waited on. False with why set when it exists
// but cannot be read; a bundle that does not exist is empty, and trusts
// nothing, as in OpenSSL.
bool read_bundle_file(const trust_store &ts, std::string &data, verify_result &why)
{
    regular_file file;
    switch (regular_open_name(AT_FDCWD, ts.bundle.c_str(), 0, &file)) {
    case REGULAR_OPENED:
        break;
    case REGULAR_SPECIAL:
        return refuse_setting(why, VERIFY_BAD_BUNDLE, ts.bundle, "not a regular file");
    case REGULAR_CHANGED:
        return refuse_setting(why, VERIFY_BAD_BUNDLE, ts.bundle, "changed while it was read");
    case REGULAR_FAILED:
        if (errno == ENOENT || errno == ENOTDIR)
            return true;
        return refuse_setting(why, VERIFY_BAD_BUNDLE, ts.bundle, strerror(errno), errno);
    }
    Fd fd(file.fd);
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return refuse_setting(why, VERIFY_BAD_BUNDLE, ts.bundle, strerror(errno), errno);
        if (n == 0)
            return true;
        data.append(buf, static_cast<size_t>(n));
    }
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

// Reads the bundle into the store once; true when it brought anything.
// A load that fails for the machine or the setting sets why and is not
// remembered as done.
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

// The configuration file that OpenSSL read, named with OpenSSL's reason.
bool bad_configuration(trust_store &ts, verify_result &why)
{
    const char *reason = queued_reason();
    if (char *file = CONF_get1_default_config_file()) {
        ts.config_file = file;
        OPENSSL_free(file);
    }
    return refuse_setting(why, VERIFY_BAD_CONFIG, ts.config_file, reason);
}

// One verification; a refusal records its first error and that error's
// depth, which is what openssl verify reports first.
bool verify_with(trust_store &ts, X509_STORE_CTX *ctx, X509 *subject, STACK_OF(X509) *untrusted,
                 verify_result &why)
{
    X509_STORE_CTX_cleanup(ctx);
    if (X509_STORE_CTX_init(ctx, ts.store.get(), subject, untrusted) != 1)
        return refuse(why, VERIFY_SYSTEM, ENOMEM);
    if (X509_verify_cert(ctx) == 1)
        return true;
    why.x509_error = X509_STORE_CTX_get_error(ctx);
    why.depth = X509_STORE_CTX_get_error_depth(ctx);
    return refuse(why, VERIFY_REJECTED);
}

// When the bundle file is read on the way, the second verification is the
// one that decides, and its outcome replaces the first one's.
bool verify(trust_store &ts, X509_STORE_CTX *ctx, X509 *subject, STACK_OF(X509) *untrusted,
            verify_result &why)
{
    if (verify_with(ts, ctx, subject, untrusted, why))
        return true;
    if (why.kind != VERIFY_REJECTED || !bundle_may_cure(ctx, subject, untrusted))
        return false;
    verify_result load{};
    if (!read_bundle(ts, load)) {
        if (load.kind != VERIFY_OK)
            why = load;
        return false;
    }
    ERR_clear_error();
    why = verify_result{};
    return verify_with(ts, ctx, subject, untrusted, why);
}

bool write_chain(FILE *out, STACK_OF(X509) *chain)
{
    for (int i = 0; i < sk_X509_num(chain); i++) {
        if (PEM_write_X509(out, sk_X509_value(chain, i)) != 1)
            return false;
    }
    return fflush(out) == 0 && !ferror(out);
}

// OpenSSL's configuration, loaded before the first verification as the
// openssl command loads it: a missing file is no error, one that does not
// load is. Start-up that verifies nothing does not pay for it.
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

// A configuration can load and still leave the default library context
// without the algorithms that verification needs (a provider module that
// does not exist): SHA-1 names the trust directory's entries, so without
// it nothing can be trusted. Checked once, after the first failure, so
// that runs where every file verifies pay nothing.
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

// The verification of a file's bytes, once OpenSSL is configured; the
// bytes may come from anywhere, so the limits of a file are kept here.
X509 *check_data(trust_store &ts, std::string_view data, FILE *out, verify_result &why)
{
    if (data.size() > static_cast<size_t>(kMaxFileSize)) {
        refuse(why, VERIFY_TOO_LARGE);
        return nullptr;
    }
    if (data.empty()) {
        refuse(why, VERIFY_NO_CERTIFICATE);
        return nullptr;
    }
    Presented pc;
    ERR_clear_error();  // parse_pem reads the queue
    if (!parse_file(ts, data, pc, why))
        return nullptr;
    StackPtr untrusted(sk_X509_new_reserve(nullptr, static_cast<int>(pc.untrusted.size())));
    CtxPtr ctx(X509_STORE_CTX_new());
    if (!untrusted || !ctx) {
        refuse(why, VERIFY_SYSTEM, ENOMEM);
        return nullptr;
    }
    for (X509 *x : pc.untrusted)
        sk_X509_push(untrusted.get(), x);
    if (!verify(ts, ctx.get(), pc.subject.get(), untrusted.get(), why))
        return nullptr;
    errno = 0;
    if (out && !write_chain(out, X509_STORE_CTX_get0_chain(ctx.get()))) {
        refuse(why, VERIFY_WRITE_FAILED, errno);
        return nullptr;
    }
    return pc.subject.release();
}

X509 *check_file(trust_store &ts, const char *path, FILE *out, verify_result &why)
{
    std::string data;
    ERR_clear_error();
    if (!configure(ts, why) || !read_file(path, data, why))
        return nullptr;
    return check_data(ts, data, out, why);
}

// The bytes of a file that read_file would have accepted.
X509 *check_bytes(trust_store &ts, const void *bytes, size_t size, FILE *out, verify_result &why)
{
    ERR_clear_error();
    if (!configure(ts, why))
        return nullptr;
    return check_data(ts, std::string_view(static_cast<const char *>(bytes), size), out, why);
}

// The machine's reason that OpenSSL queued, if any: memory, or a system
// call that ran out of memory or descriptors (a trust directory entry that
// could not be opened, say). The queue is emptied.
int queued_machine_errno()
{
    int found = 0;
    while (unsigned long e = ERR_get_error()) {
        if (ERR_SYSTEM_ERROR(e)) {
            if (verify_resource_errno(ERR_GET_REASON(e)))
                found = ERR_GET_REASON(e);
        } else if (ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE) {
            found = ENOMEM;
        }
    }
    return found;
}

// The one place that decides whether an outcome is the file's or the
// machine's: once an allocation failed anywhere, nothing is a verdict;
// else ENOMEM, EMFILE or ENFILE from this file's calls, OpenSSL's
// out-of-memory verification error or a machine reason in its queue.
void judge(verify_result &why)
{
    int machine = 0;
    if (failed_allocations.load(std::memory_order_relaxed) != 0)
        machine = ENOMEM;
    else if (why.kind == VERIFY_OK || why.kind == VERIFY_RESOURCE)
        return;
    else if ((why.kind == VERIFY_SYSTEM || why.kind == VERIFY_WRITE_FAILED) &&
             verify_resource_errno(why.error_number))
        machine = why.error_number;
    else if (why.kind == VERIFY_REJECTED && why.x509_error == X509_V_ERR_OUT_OF_MEM)
        machine = ENOMEM;
    else
        machine = queued_machine_errno();
    if (machine == 0)
        return;
    why = verify_result{};
    refuse(why, VERIFY_RESOURCE, machine);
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

// Both entry points around check: the outcome judged as the file's or
// the machine's, a refusal that a configuration without usable providers
// explains said so, and OpenSSL's error queue left empty. args_ok: the
// arguments besides the store are usable.
template <class Check>
X509 *answer(trust_store_t *store, bool args_ok, verify_result *why, Check check)
{
    verify_result mine;
    verify_result &r = why ? *why : mine;
    r = verify_result{};
    X509 *cert = nullptr;
    try {
        if (store && args_ok)
            cert = check(r);
        else
            refuse(r, VERIFY_SYSTEM, EINVAL);
        judge(r);
        // A refusal may be the setting's: a configuration that left no
        // usable provider refuses every file.
        verify_result probe{};
        if (store && !cert && !verify_failed_for_machine(&r) && !providers_usable(*store, probe))
            r = probe;
    } catch (const std::bad_alloc &) {
        r = verify_result{};
        refuse(r, VERIFY_RESOURCE, ENOMEM);
    }
    judge(r);
    if (cert && r.kind != VERIFY_OK) {
        X509_free(cert);
        cert = nullptr;
    }
    ERR_clear_error();
    return cert;
}

}  // namespace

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
    if (!ts)
        refuse(r, valid ? VERIFY_RESOURCE : VERIFY_SYSTEM, valid ? ENOMEM : EINVAL);
    ERR_clear_error();
    return ts;
}

int verify_count_allocations(void)
{
    return CRYPTO_set_mem_functions(counted_malloc, counted_realloc, counted_free);
}

unsigned long verify_failed_allocations(void)
{
    return failed_allocations.load(std::memory_order_relaxed);
}

void verify_note_failed_allocation(void)
{
    failed_allocations.fetch_add(1, std::memory_order_relaxed);
}

void verify_free_trust(trust_store_t *store)
{
    delete store;
}

X509 *verify_signer(trust_store_t *store, void *, const char *path, FILE *out)
{
    return verify_signer_why(store, path, out, nullptr);
}

X509 *verify_signer_why(trust_store_t *store, const char *path, FILE *out, verify_result *why)
{
    return answer(store, path != nullptr, why,
                  [&](verify_result &r) { return check_file(*store, path, out, r); });
}

X509 *verify_data_why(trust_store_t *store, const void *data, size_t size, FILE *out,
                      verify_result *why)
{
    return answer(store, data != nullptr || size == 0, why,
                  [&](verify_result &r) { return check_bytes(*store, data, size, out, r); });
}

}  // extern "C"

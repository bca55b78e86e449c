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
// Memory that cannot be had fails the call that needed it (a file is then
// refused with ENOMEM); no exception leaves this library.
#include "platform/sigtrust.h"
#include "platform/keydecode.h"

#include "ossl.h"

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
#include <openssl/err.h>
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
    bool bundle_read = false;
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

// The descriptor names the file that was judged, not one swapped in since.
bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A whole regular file of at most kMaxFileSize bytes, or false. A file
// that grows while it is read is refused too.
bool read_file(const char *path, std::string &data, verify_result &why)
{
    struct stat named;
    if (stat(path, &named) != 0)
        return refuse_errno(why);
    if (!plain_file(named, why))
        return false;
    Fd fd(open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0)
        return refuse_errno(why);
    if (!same_file(named, st))
        return refuse(why, VERIFY_CHANGED);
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
    if (got > size)
        return refuse(why, VERIFY_CHANGED);
    return got > 0 || refuse(why, VERIFY_NO_CERTIFICATE);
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
        char *name = nullptr, *header = nullptr;
        unsigned char *der = nullptr;
        long len = 0;
        if (PEM_read_bio(bio, &name, &header, &der, &len) != 1)
            break;
        verify_failure failure = VERIFY_OK;
        bool subject = false;
        if (is_certificate_block(name)) {
            std::string_view block(reinterpret_cast<char *>(der), static_cast<size_t>(len));
            if (full(pc))
                failure = VERIFY_TOO_MANY;
            else if (pc.subject)
                failure = add_intermediate(ts, block, pc) ? VERIFY_OK : VERIFY_DAMAGED;
            else if ((pc.subject = parse_der(block)))
                subject = true;
            else
                failure = VERIFY_DAMAGED;
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(der);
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
// it does not refuse is judged block by block as before.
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
bool parse_pem(trust_store &ts, const std::string &data, Presented &pc, verify_result &why)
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
bool parse_file(trust_store &ts, const std::string &data, Presented &pc, verify_result &why)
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

// Reads the bundle into the store once; true when it brought anything.
bool read_bundle(trust_store &ts)
{
    if (ts.bundle_read)
        return false;
    ts.bundle_read = true;
    return !ts.bundle.empty() && X509_STORE_load_file(ts.store.get(), ts.bundle.c_str()) == 1;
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
    if (why.kind != VERIFY_REJECTED || !bundle_may_cure(ctx, subject, untrusted) || !read_bundle(ts))
        return false;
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

// The verification of a file's bytes, data (not empty, at most
// kMaxFileSize bytes).
X509 *check_data(trust_store &ts, const std::string &data, FILE *out, verify_result &why)
{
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
    return read_file(path, data, why) ? check_data(ts, data, out, why) : nullptr;
}

// The bytes of a file that read_file would have accepted.
X509 *check_bytes(trust_store &ts, const void *bytes, size_t size, FILE *out, verify_result &why)
{
    if (size > static_cast<size_t>(kMaxFileSize)) {
        refuse(why, VERIFY_TOO_LARGE);
        return nullptr;
    }
    if (size == 0) {
        refuse(why, VERIFY_NO_CERTIFICATE);
        return nullptr;
    }
    return check_data(ts, std::string(static_cast<const char *>(bytes), size), out, why);
}

trust_store *open_store(int depth)
{
    auto ts = std::make_unique<trust_store>();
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

extern "C" {

trust_store_t *verify_init_trust(const char *selector, int depth)
{
    trust_store_t *ts = nullptr;
    try {
        if (selector && strcmp(selector, kSelector) == 0 && depth >= 0)
            ts = open_store(depth);
    } catch (const std::bad_alloc &) {
        ts = nullptr;
    }
    ERR_clear_error();
    return ts;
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
    verify_result mine;
    verify_result &r = why ? *why : mine;
    r = verify_result{};
    X509 *cert = nullptr;
    try {
        if (store && path)
            cert = check_file(*store, path, out, r);
        else
            refuse(r, VERIFY_SYSTEM, EINVAL);
    } catch (const std::bad_alloc &) {
        r = verify_result{};
        refuse(r, VERIFY_SYSTEM, ENOMEM);
    }
    ERR_clear_error();
    return cert;
}

X509 *verify_data_why(trust_store_t *store, const void *data, size_t size, FILE *out,
                      verify_result *why)
{
    verify_result mine;
    verify_result &r = why ? *why : mine;
    r = verify_result{};
    X509 *cert = nullptr;
    try {
        if (store && (data || size == 0))
            cert = check_bytes(*store, data, size, out, r);
        else
            refuse(r, VERIFY_SYSTEM, EINVAL);
    } catch (const std::bad_alloc &) {
        r = verify_result{};
        refuse(r, VERIFY_SYSTEM, ENOMEM);
    }
    ERR_clear_error();
    return cert;
}

}  // extern "C"

// SPDX-License-Identifier: BSD-2-Clause
// PEM and DER parsing of a certificate file's bytes: see parse.h.
#include "platform/trust/parse.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "platform/keydecode.h"
#include "platform/trust/verdict.h"

namespace trust {

namespace {

using ossl::BioPtr;
using ossl::X509Ptr;

// Intermediates kept per store; beyond this they are parsed per file, so
// memory stays bounded whatever the files hold.
constexpr size_t kCacheMax = 64;
// Longest PEM text after a subject that the tail cache keeps.
constexpr size_t kTailMax = 16 * 1024;

// PEM_read_bio's buffers, released with OPENSSL_free.
struct OpensslFree {
    void operator()(void *p) const { OPENSSL_free(p); }
};
template <typename T>
using OpensslBuf = std::unique_ptr<T, OpensslFree>;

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

// The cache's object for an intermediate, parsed on first sight.
bool add_intermediate(ParseCache &cache, std::string_view der, Presented &pc)
{
    std::string key(der);
    auto hit = cache.intermediates.find(key);
    if (hit != cache.intermediates.end()) {
        pc.untrusted.push_back(hit->second.get());
        return true;
    }
    X509Ptr x = parse_der(der);
    if (!x)
        return false;
    pc.untrusted.push_back(x.get());
    if (cache.intermediates.size() < kCacheMax)
        cache.intermediates.emplace(std::move(key), std::move(x));
    else
        pc.owned.push_back(std::move(x));
    return true;
}

bool is_certificate_block(const char *name)
{
    return strcmp(name, PEM_STRING_X509) == 0 || strcmp(name, PEM_STRING_X509_OLD) == 0;
}

// One more certificate block after the subject would make too many.
bool holds_all_allowed(const Presented &pc)
{
    return pc.subject && pc.untrusted.size() + 1 >= VERIFY_MAX_CERTIFICATES;
}

// What one certificate block adds to pc: the subject or an intermediate.
verify_failure add_certificate_block(ParseCache &cache, std::string_view der, Presented &pc)
{
    if (holds_all_allowed(pc))
        return VERIFY_TOO_MANY;
    if (pc.subject)
        return add_intermediate(cache, der, pc) ? VERIFY_OK : VERIFY_DAMAGED;
    pc.subject = parse_der(der);
    return pc.subject ? VERIFY_OK : VERIFY_DAMAGED;
}

// Reads PEM blocks from bio into pc; false when a block is damaged or one
// certificate too many is met (nothing past it is decoded). Blocks other
// than certificates are skipped. With stop_after_subject it returns once
// the subject is read.
bool read_blocks(ParseCache &cache, BIO *bio, Presented &pc, bool stop_after_subject,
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
        if (!is_certificate_block(name.get()))
            continue;
        bool was_subject = !pc.subject;
        std::string_view block(reinterpret_cast<char *>(der.get()), static_cast<size_t>(len));
        verify_failure failure = add_certificate_block(cache, block, pc);
        if (failure != VERIFY_OK)
            return refuse(why, failure);
        if (was_subject && stop_after_subject)
            return true;
    }
    // The loop ends at the end of the text or at a damaged block.
    unsigned long e = ERR_peek_last_error();
    bool at_end = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
    if (!at_end)
        return refuse(why, VERIFY_DAMAGED);
    return true;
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
bool parse_pem(ParseCache &cache, std::string_view data, Presented &pc, verify_result &why)
{
    if (too_many_blocks(data))
        return refuse(why, VERIFY_TOO_MANY);
    BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    if (!bio)
        return refuse(why, VERIFY_SYSTEM, ENOMEM);
    if (!read_blocks(cache, bio.get(), pc, true, why))
        return false;
    if (!pc.subject)
        return true;
    char *rest = nullptr;
    long rest_len = BIO_get_mem_data(bio.get(), &rest);
    size_t tail_len = rest_len > 0 ? static_cast<size_t>(rest_len) : 0;
    if (tail_len > kTailMax)
        return read_blocks(cache, bio.get(), pc, false, why);
    std::string tail(rest, tail_len);
    auto hit = cache.tails.find(tail);
    if (hit != cache.tails.end()) {
        pc.untrusted = hit->second;
        return true;
    }
    if (!read_blocks(cache, bio.get(), pc, false, why))
        return false;
    if (pc.owned.empty() && cache.tails.size() < kCacheMax)
        cache.tails.emplace(std::move(tail), pc.untrusted);
    return true;
}

}  // namespace

// PEM first; a file without certificate blocks may be one DER certificate.
bool parse_certificates(ParseCache &cache, std::string_view data, Presented &pc,
                        verify_result &why)
{
    if (!parse_pem(cache, data, pc, why))
        return false;
    if (!pc.subject)
        pc.subject = parse_der(data);
    if (!pc.subject)
        return refuse(why, VERIFY_NO_CERTIFICATE);
    return true;
}

}  // namespace trust

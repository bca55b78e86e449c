// SPDX-License-Identifier: BSD-2-Clause
// The certificates of one file's bytes, PEM or DER. Parsing dominates the
// cost of a verification, so every distinct intermediate is parsed once
// per store and the same object is handed to every verification that
// presents it (a certificate's checks do not depend on who else presented
// it, so nothing is weakened).
#ifndef CERTTOOL_PLATFORM_TRUST_PARSE_H
#define CERTTOOL_PLATFORM_TRUST_PARSE_H

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ossl.h"
#include "platform/sigtrust.h"

namespace trust {

// The certificates of one file: the one to verify and its intermediates,
// borrowed from the store's cache or owned here.
struct Presented {
    ossl::X509Ptr subject;
    std::vector<X509 *> untrusted;
    std::vector<ossl::X509Ptr> owned;
};

// What a store remembers of the files it has parsed, bounded whatever
// the files hold.
struct ParseCache {
    std::unordered_map<std::string, ossl::X509Ptr> intermediates;  // by DER bytes
    // The intermediates that the PEM text after a subject stands for, by
    // that text: files that repeat it skip decoding it again.
    std::unordered_map<std::string, std::vector<X509 *>> tails;
};

// The certificates of data into pc: PEM blocks (the first certificate is
// the subject, the following ones intermediates, at most
// VERIFY_MAX_CERTIFICATES in all, other blocks skipped), else one DER
// certificate spanning the bytes exactly. False with why set:
// VERIFY_TOO_MANY, VERIFY_DAMAGED, VERIFY_NO_CERTIFICATE, or VERIFY_SYSTEM
// (ENOMEM). Reads OpenSSL's error queue, which the caller empties first.
bool parse_certificates(ParseCache &cache, std::string_view data, Presented &pc,
                        verify_result &why);

}  // namespace trust

#endif  // CERTTOOL_PLATFORM_TRUST_PARSE_H

// SPDX-License-Identifier: BSD-2-Clause
// The names of a provider's algorithm as OpenSSL lists them: one string,
// the names separated by colons ("RSA:rsaEncryption:1.2.840.113549.1.1.1"),
// compared without regard to case.
#ifndef CERTTOOL_PLATFORM_ALGORITHM_NAMES_H
#define CERTTOOL_PLATFORM_ALGORITHM_NAMES_H

#include <string_view>
#include <strings.h>

namespace algorithm_names {

inline bool same_name(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Whether one of the names (null: none) is name.
inline bool has(const char *names, std::string_view name)
{
    std::string_view rest = names ? names : "";
    while (!rest.empty()) {
        size_t colon = rest.find(':');
        if (same_name(rest.substr(0, colon), name))
            return true;
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

}  // namespace algorithm_names

#endif  // CERTTOOL_PLATFORM_ALGORITHM_NAMES_H

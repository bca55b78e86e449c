// SPDX-License-Identifier: BSD-2-Clause
// Outcomes of the trust path: how a refusal is recorded, and the one
// decision whether it is the file's own or the machine's.
#ifndef CERTTOOL_PLATFORM_TRUST_VERDICT_H
#define CERTTOOL_PLATFORM_TRUST_VERDICT_H

#include <string>

#include "platform/sigtrust.h"

namespace trust {

// Records why a file was refused; always false, for the callers' returns.
inline bool refuse(verify_result &why, verify_failure kind, int error_number = 0)
{
    why.kind = kind;
    why.error_number = error_number;
    return false;
}

// A configuration or bundle that cannot be loaded, named with why
// (detail: static text, or null for an unknown reason); memory or
// descriptors that ran out on the way are reported as such.
bool refuse_setting(verify_result &why, verify_failure kind, const std::string &source,
                    const char *detail, int error_number = 0);

// The one place that decides whether an outcome is the file's or the
// machine's: once an allocation failed anywhere, nothing is a verdict;
// else ENOMEM, EMFILE or ENFILE from this file's calls, OpenSSL's
// out-of-memory verification error or a machine reason in its error
// queue make it VERIFY_RESOURCE. The queue is emptied when it is read.
void judge(verify_result &why);

}  // namespace trust

#endif  // CERTTOOL_PLATFORM_TRUST_VERDICT_H

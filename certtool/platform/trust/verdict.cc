// SPDX-License-Identifier: BSD-2-Clause
// The verdict-or-machine decision of the trust path: see verdict.h.
#include "platform/trust/verdict.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "machine_failures.h"

namespace trust {

namespace {

// The machine's reason that OpenSSL queued, if any: memory, or a system
// call that ran out of memory or descriptors (a trust directory entry that
// could not be opened, say). The queue is emptied.
int queued_machine_errno()
{
    int found = 0;
    while (unsigned long e = ERR_get_error()) {
        if (ERR_SYSTEM_ERROR(e)) {
            if (cert_resource_errno(ERR_GET_REASON(e)))
                found = ERR_GET_REASON(e);
        } else if (ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE) {
            found = ENOMEM;
        }
    }
    return found;
}

bool issuer_missing(int x509_error)
{
    return x509_error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
           x509_error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
}

// The errno that makes why the machine's failure, or 0.
int machine_errno(const verify_result &why)
{
    if (cert_failed_allocations() != 0)
        return ENOMEM;
    switch (why.kind) {
    case VERIFY_OK:
    case VERIFY_RESOURCE:
        return 0;
    case VERIFY_SYSTEM:
    case VERIFY_WRITE_FAILED:
        if (cert_resource_errno(why.error_number))
            return why.error_number;
        break;
    case VERIFY_REJECTED:
        if (why.x509_error == X509_V_ERR_OUT_OF_MEM)
            return ENOMEM;
        break;
    default:
        break;
    }
    if (int queued = queued_machine_errno())
        return queued;
    // An issuer that the trust directory could not give may be one whose
    // entry could not be opened for want of descriptors, which OpenSSL
    // does not always queue; none can be had now either then.
    if (why.kind == VERIFY_REJECTED && issuer_missing(why.x509_error))
        return cert_descriptors_exhausted();
    return 0;
}

}  // namespace

bool refuse_setting(verify_result &why, verify_failure kind, const std::string &source,
                    const char *detail, int error_number)
{
    if (cert_resource_errno(error_number))
        return refuse(why, VERIFY_RESOURCE, error_number);
    why.source = source.c_str();
    why.detail = detail ? detail : "unknown reason";
    return refuse(why, kind, error_number);
}

void judge(verify_result &why)
{
    int machine = machine_errno(why);
    if (machine != 0)
        why = verify_outcome(VERIFY_RESOURCE, machine);
}

}  // namespace trust

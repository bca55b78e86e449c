// SPDX-License-Identifier: BSD-2-Clause
// Conversion of an ASN.1 time (UTCTime or GeneralizedTime) to seconds
// since the epoch.
#include "platform/asn1_time.h"

#include <openssl/err.h>

extern "C" time_t asn1_time_t(const ASN1_TIME *t)
{
    // ASN1_TIME_to_tm would take a null time as "now"; here it is no time.
    struct tm tm = {};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
        ERR_clear_error();
        return static_cast<time_t>(-1);
    }
    return timegm(&tm);
}

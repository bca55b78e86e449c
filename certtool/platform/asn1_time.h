// SPDX-License-Identifier: BSD-2-Clause
/* Conversion of an ASN.1 time to seconds since the epoch. */
#ifndef CERTTOOL_PLATFORM_ASN1_TIME_H
#define CERTTOOL_PLATFORM_ASN1_TIME_H

#include <time.h>
#include <openssl/asn1.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The instant of t in seconds since the epoch (UTC); any offset in the
 * time is applied. (time_t)-1 for a null time or one that is not a valid
 * UTCTime or GeneralizedTime (which leaves it indistinguishable from
 * 1969-12-31 23:59:59, a time no certificate in use carries). */
time_t asn1_time_t(const ASN1_TIME *t);

#ifdef __cplusplus
}
#endif

#endif /* CERTTOOL_PLATFORM_ASN1_TIME_H */

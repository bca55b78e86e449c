// SPDX-License-Identifier: BSD-2-Clause
/*
 * Failures of the machine rather than of a certificate: memory that ran
 * out, for the tool, the C++ runtime or OpenSSL, and descriptors that ran
 * out. Every output boundary asks here before it speaks, so that what was
 * said is complete and nothing is a guess; the trust path asks before it
 * gives a verdict.
 */
#ifndef CERTTOOL_MACHINE_FAILURES_H
#define CERTTOOL_MACHINE_FAILURES_H

#include <errno.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Counts, from here on, the allocations of OpenSSL that fail (through
 * CRYPTO_set_mem_functions; OpenSSL 3.2 and later do not say so in their
 * error queue), and keeps memory back for operator new: when it runs out,
 * the failure is counted and the reserve given back, so that the call in
 * progress finishes and the next cert_check_resources ends the run with
 * the whole report; no C++ exception is made for a failed allocation.
 * Must be called before OpenSSL's first allocation (at the top of main);
 * 1 when OpenSSL's allocations are counted, 0 when OpenSSL had already
 * allocated (then only the tool's own are).
 */
int cert_count_allocations(void);

/* The failed allocations counted so far. */
unsigned long cert_failed_allocations(void);

/* Ends the run naming memory when any allocation failed so far: what was
   written since may lack a part. */
void cert_check_resources(void);

/* EMFILE or ENFILE when no descriptor can be had at this moment, else 0:
   for a failure whose cause was not told (OpenSSL 3.5's lookup in the
   trust directory drops the error of an open that failed). */
int cert_descriptors_exhausted(void);

/* 1 when the errno of a failed call says that memory or descriptors ran
   out (ENOMEM, EMFILE, ENFILE): the machine's failure, whoever's call met it. */
static inline int cert_resource_errno(int error_number)
{
    return error_number == ENOMEM || error_number == EMFILE || error_number == ENFILE;
}

#ifdef __cplusplus
}
#endif

#endif /* CERTTOOL_MACHINE_FAILURES_H */

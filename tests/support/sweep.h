// SPDX-License-Identifier: BSD-2-Clause
// What the resource sweeps let pass besides the tool's own outcomes: runs
// that libcrypto or the dynamic loader ended, which no caller can avoid.
#ifndef TESTS_SUPPORT_SWEEP_H
#define TESTS_SUPPORT_SWEEP_H

#include <csignal>
#include <string>

#include <openssl/crypto.h>

namespace sweep {

// Faults of libcrypto itself that no caller can avoid, when one of its
// own allocations fails: OpenSSL 3.0's CONF_modules_load goes on without
// the modules' lock when that lock cannot be allocated and dereferences
// it (a segmentation fault); OpenSSL 3.5's OPENSSL_init_crypto then waits
// for its own once-only initialisation (the run hangs), and elsewhere it
// finds its own internal assertion failed and aborts, saying so. Only
// these are let pass, each only as what it is: trace is the failed
// allocation's stack (support/failing_alloc.c).
inline bool libcrypto_fault(const std::string &trace, const std::string &err, int signal, bool hung)
{
    auto in_trace = [&](const char *s) { return trace.find(s) != std::string::npos; };
    if (!in_trace("libcrypto"))
        return false;  // the failed allocation was not made for libcrypto
    if (signal == SIGABRT)
        return err.find("OpenSSL internal error: assertion failed") != std::string::npos;
    if (!in_trace("CRYPTO_THREAD_lock_new"))
        return false;
    if (signal == SIGSEGV)
        return OpenSSL_version_num() < 0x30100000UL && in_trace("CONF_modules_load");
    return hung && in_trace("OPENSSL_init_crypto");
}

// A run that the dynamic loader ended before main: its own words, and
// the status it exits with.
inline bool loader_fault(int status, const std::string &err)
{
    return status == 127 && (err.find("error while loading shared libraries") != std::string::npos ||
                             err.find("cannot allocate TLS data structures") != std::string::npos);
}

}  // namespace sweep

#endif

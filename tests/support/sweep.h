// SPDX-License-Identifier: BSD-2-Clause
// What the resource sweeps let pass besides the tool's own outcomes: runs
// that libcrypto or the dynamic loader ended, which no caller can avoid.
#ifndef TESTS_SUPPORT_SWEEP_H
#define TESTS_SUPPORT_SWEEP_H

#include <csignal>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "certfactory.h"
#include "toolrun.h"

// Set when AddressSanitizer is built in, with GCC or clang.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1
#endif

namespace sweep {

// A common name of ASCII text as a value of the string type (a UTF8String,
// PrintableString, BMPString or UniversalString), which the tool reads as
// the same text whatever the type.
inline certfactory::Name common_name(const std::string &text, int type)
{
    std::string value = text;
    if (type == V_ASN1_BMPSTRING)
        value = certfactory::bmp(std::u16string(text.begin(), text.end()));
    else if (type == V_ASN1_UNIVERSALSTRING)
        value = certfactory::universal(std::u32string(text.begin(), text.end()));
    return {{"CN", value, type}};
}

// The listing every sweep runs, in a new folder list of work: two files
// that verify (router2 through an intermediate, whose chain is also
// written to chain_file when one is named) and one that does not, a leaf
// of a CA nobody trusts. Every common name but the trusted CA's is of
// the string type cn_type. Returns the folder.
inline std::string make_listing(certfactory::TempDir &work, toolrun::Trust &trust,
                                const std::string &chain_file = {},
                                int cn_type = V_ASN1_UTF8STRING)
{
    using certfactory::make;
    std::string listing = work.subdir("list");
    trust.leaf_file(listing + "/router1.pem", common_name("router1", cn_type));
    certfactory::Cert inter =
        make({.subject = common_name("Intermediate", cn_type), .ca = true, .key_slot = 1},
             &trust.ca);
    certfactory::Cert leaf2 = make({.subject = common_name("router2", cn_type), .key_slot = 2},
                                   &inter);
    certfactory::write_pem(listing + "/router2.pem", {leaf2.get(), inter.get()});
    certfactory::Cert stranger =
        make({.subject = common_name("Stranger", cn_type), .ca = true, .key_slot = 0});
    certfactory::Cert forged = make({.subject = common_name("forged", cn_type), .key_slot = 2},
                                    &stranger);
    certfactory::write_pem(listing + "/forged.pem", {forged.get()});
    if (!chain_file.empty())
        certfactory::write_pem(chain_file, {leaf2.get(), inter.get()});
    return listing;
}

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

// A fault of GCC's coverage runtime, in a coverage build only: when the
// tool has ended, the loader runs the runtime among the destructors to
// write the counts, and an allocation of its own that fails ends it with a
// signal. trace (support/failing_alloc.c) names the tool as the caller, and
// its stack passes through the loader.
inline bool coverage_fault(const std::string &trace, int signal)
{
#ifdef X509TOOL_COVERAGE
    const std::string caller = trace.substr(0, trace.find('\n'));
    return signal != 0 && caller.ends_with("/x509tool") &&
           trace.find("/ld-linux") != std::string::npos;
#else
    (void)trace;
    (void)signal;
    return false;
#endif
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

// SPDX-License-Identifier: BSD-2-Clause
// Parsing one certificate, its public key included, the two ways the trust
// stand-in can: d2i_X509 itself (the plain path) and through the reduced
// key-decoding context, for an RSA-2048 and a P-256 leaf. With OpenSSL 3.0
// every key builds a fresh decoder from all the decoders its library
// context offers; the reduced context offers a few. One that offered more
// would decode the same keys at the plain path's cost: this shows the
// difference, which no test can.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/keydecode.h"
#include "support/certfactory.h"

namespace {

using certfactory::Key;

void BM_parse_certificate(benchmark::State &state, Key key, keydecode_use use)
{
    certfactory::Cert root = certfactory::make({.subject = {{"CN", "Root"}}, .ca = true, .key = key});
    certfactory::Cert leaf =
        certfactory::make({.subject = {{"CN", "router1"}}, .key = key, .key_slot = 2}, &root);
    const std::string der = certfactory::der(leaf.get());
    const bool reduced = use == KEYDECODE_ALWAYS;
    keydecode_set_use(use);
    // Decodes once; false when the certificate did not take the path asked for.
    auto parse = [&] {
        auto p = reinterpret_cast<const unsigned char *>(der.data());
        X509 *x = keydecode_d2i_x509(&p, static_cast<long>(der.size()));
        bool as_asked = x != nullptr && (keydecode_is_reduced(x) == 1) == reduced;
        X509_free(x);
        return as_asked;
    };
    // The context is set up on first use, outside the measurement.
    if (!parse())
        state.SkipWithError("the certificate did not take the path asked for");
    for (auto _ : state) {
        if (!parse()) {
            state.SkipWithError("the certificate did not take the path asked for");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_parse_certificate, rsa_plain, Key::Rsa2048, KEYDECODE_NEVER);
BENCHMARK_CAPTURE(BM_parse_certificate, rsa_reduced, Key::Rsa2048, KEYDECODE_ALWAYS);
BENCHMARK_CAPTURE(BM_parse_certificate, ec_plain, Key::EcP256, KEYDECODE_NEVER);
BENCHMARK_CAPTURE(BM_parse_certificate, ec_reduced, Key::EcP256, KEYDECODE_ALWAYS);

}  // namespace

BENCHMARK_MAIN();

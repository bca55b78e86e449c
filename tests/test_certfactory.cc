// SPDX-License-Identifier: BSD-2-Clause
// The certificate factory's own promises to its other users: a key passed
// in replaces the pool's, and the pool and fresh serial numbers hold when
// several threads make certificates at once (the bench fixture generator
// runs eight).
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/certfactory.h"

namespace {

using certfactory::Cert;

TEST(CertFactoryTest, GivenKeyReplacesThePoolKeyAndSignsWhatItIssues)
{
    ossl::PkeyPtr own(EVP_EC_gen("P-256"));
    ASSERT_NE(own, nullptr);
    Cert ca = certfactory::make({.subject = {{"CN", "Own CA"}}, .ca = true, .pkey = own.get()});
    EXPECT_EQ(ca.key, own.get());
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(ca.get()), own.get()), 1);
    EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(ca.get()), certfactory::key(certfactory::Key::EcP256, 0)), 1);
    EXPECT_EQ(X509_verify(ca.get(), own.get()), 1);

    Cert leaf = certfactory::make({.subject = {{"CN", "leaf"}}, .key_slot = 2}, &ca);
    EXPECT_EQ(leaf.key, certfactory::key(certfactory::Key::EcP256, 2));
    EXPECT_EQ(X509_verify(leaf.get(), own.get()), 1);
    EXPECT_EQ(X509_check_issued(ca.get(), leaf.get()), X509_V_OK);
}

TEST(CertFactoryTest, ThreadsShareOnePoolKeyPerSlotAndGetDistinctSerials)
{
    constexpr int kThreads = 8, kEach = 16;
    std::vector<std::vector<Cert>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&made, t] {
            for (int i = 0; i < kEach; i++)
                made[t].push_back(certfactory::make({.subject = {{"CN", "threaded"}}, .key_slot = 40 + i % 2}));
        });
    for (std::thread &t : threads)
        t.join();

    std::set<EVP_PKEY *> keys;
    std::set<long> serials;
    for (const auto &list : made)
        for (const Cert &c : list) {
            keys.insert(c.key);
            serials.insert(ASN1_INTEGER_get(X509_get0_serialNumber(c.get())));
        }
    EXPECT_EQ(keys.size(), 2u);
    EXPECT_EQ(serials.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace

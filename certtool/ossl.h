// SPDX-License-Identifier: BSD-2-Clause
// Owning pointers for the OpenSSL objects that the tool, its platform
// stand-ins and their tests create. Borrowed pointers (get0, the names
// inside a certificate) are never wrapped.
#ifndef CERTTOOL_OSSL_H
#define CERTTOOL_OSSL_H

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace ossl {

template <typename T>
struct Deleter;

#define CERTTOOL_OSSL_DELETER(type, free_fn)                 \
    template <>                                              \
    struct Deleter<type> {                                   \
        void operator()(type *p) const { free_fn(p); }       \
    }

CERTTOOL_OSSL_DELETER(X509, X509_free);
CERTTOOL_OSSL_DELETER(X509_STORE, X509_STORE_free);
CERTTOOL_OSSL_DELETER(X509_STORE_CTX, X509_STORE_CTX_free);
CERTTOOL_OSSL_DELETER(X509_EXTENSION, X509_EXTENSION_free);
CERTTOOL_OSSL_DELETER(EVP_PKEY, EVP_PKEY_free);
CERTTOOL_OSSL_DELETER(BIO, BIO_free);
// A stack whose entries are borrowed: only the stack itself is freed.
CERTTOOL_OSSL_DELETER(STACK_OF(X509), sk_X509_free);

#undef CERTTOOL_OSSL_DELETER

template <typename T>
using Ptr = std::unique_ptr<T, Deleter<T>>;

using X509Ptr = Ptr<X509>;
using StorePtr = Ptr<X509_STORE>;
using StoreCtxPtr = Ptr<X509_STORE_CTX>;
using BioPtr = Ptr<BIO>;
using PkeyPtr = Ptr<EVP_PKEY>;
using BorrowedStackPtr = Ptr<STACK_OF(X509)>;

}  // namespace ossl

#endif  // CERTTOOL_OSSL_H

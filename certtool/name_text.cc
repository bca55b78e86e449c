// SPDX-License-Identifier: BSD-2-Clause
// The text of a name attribute, the one way the tool reads names: read
// from the entry itself, never through a copy from a null data pointer,
// with BMPString and UniversalString values converted to UTF-8 so that a
// name reads the same whichever string type carries it.
#include <cstring>

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "certtool.h"
#include "machine_failures.h"

namespace {

// Owns the UTF-8 copy that ASN1_STRING_to_UTF8 allocates.
struct Utf8Copy {
    unsigned char *data = nullptr;
    ~Utf8Copy() { OPENSSL_free(data); }
};

bool needs_conversion(const ASN1_STRING *value)
{
    int type = ASN1_STRING_type(value);
    return type == V_ASN1_BMPSTRING || type == V_ASN1_UNIVERSALSTRING;
}

// Copies the first CERT_PATH_MAX - 1 bytes of a non-empty text into buf and
// classifies it; a NUL anywhere, also beyond the buffer, makes the text
// a different name from the one the certificate carries.
struct cert_cn take_text(const unsigned char *text, size_t length, char *buf)
{
    struct cert_cn cn = {CERT_CN_OK, length, 0};
    if (length > CERT_PATH_MAX - 1) {
        cn.length = CERT_PATH_MAX - 1;
        cn.cut = 1;
    }
    memcpy(buf, text, cn.length);
    buf[cn.length] = '\0';
    if (memchr(text, '\0', length) != nullptr)
        cn.status = CERT_CN_EMBEDDED_NUL;
    return cn;
}

}  // namespace

extern "C" struct cert_cn cert_name_text(const X509_NAME *name, int nid, char buf[CERT_PATH_MAX])
{
    struct cert_cn cn = {CERT_CN_MISSING, 0, 0};
    buf[0] = '\0';
    int index = name != nullptr ? X509_NAME_get_index_by_NID(name, nid, -1) : -1;
    if (index < 0)
        return cn;
    const ASN1_STRING *value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    const unsigned char *data = value != nullptr ? ASN1_STRING_get0_data(value) : nullptr;
    int length = value != nullptr ? ASN1_STRING_length(value) : 0;
    // An empty value (an empty BIT STRING has no data at all) is an empty
    // text, whatever its type.
    if (data == nullptr || length <= 0) {
        cn.status = CERT_CN_OK;
        return cn;
    }
    if (!needs_conversion(value))
        return take_text(data, static_cast<size_t>(length), buf);
    // Odd lengths, surrogates and code points beyond U+10FFFF do not
    // convert: such a value names nothing. A conversion during which an
    // allocation failed says nothing of the value.
    unsigned long failed_before = cert_failed_allocations();
    Utf8Copy utf8;
    int converted = ASN1_STRING_to_UTF8(&utf8.data, value);
    if (converted < 0) {
        ERR_clear_error();
        cn.status = cert_failed_allocations() != failed_before ? CERT_CN_NO_MEMORY
                                                                : CERT_CN_UNCONVERTIBLE;
        return cn;
    }
    // A value that is not empty converts to one byte at least.
    return take_text(utf8.data, static_cast<size_t>(converted), buf);
}

extern "C" struct cert_cn cert_common_name(X509 *cert, char buf[CERT_PATH_MAX])
{
    const X509_NAME *subject = cert != nullptr ? X509_get_subject_name(cert) : nullptr;
    return cert_name_text(subject, NID_commonName, buf);
}

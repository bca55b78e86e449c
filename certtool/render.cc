// SPDX-License-Identifier: BSD-2-Clause
// The x509-certificate-info element tree of one certificate: names,
// validity, signature algorithm and public-key algorithm, in a fixed
// order, written through the XML output library in XML mode only.
#include <ctime>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "certtool.h"
#include "platform/asn1_time.h"
#include "platform/mgmtxml.h"
#include "tags.h"

namespace {

// The distinguished-name fields in the order they are written, whatever
// their order in the certificate.
struct NameField {
    int tag;
    int nid;
};
constexpr NameField kNameFields[] = {
    {X509_TAG_ORGANIZATION_NAME, NID_organizationName},
    {X509_TAG_ORGANIZATIONAL_UNIT_NAME, NID_organizationalUnitName},
    {X509_TAG_COUNTRY_NAME, NID_countryName},
    {X509_TAG_STATE_OR_PROVINCE_NAME, NID_stateOrProvinceName},
    {X509_TAG_LOCALITY_NAME, NID_localityName},
    {X509_TAG_COMMON_NAME, NID_commonName},
    {X509_TAG_EMAIL_ADDRESS, NID_pkcs9_emailAddress},
};

using Text = char[CERT_PATH_MAX];

void text_element(int tag, const char *text)
{
    xml_send_all(nullptr, X509_TAG(tag), 1, nullptr, text);
}

void open_container(int tag)
{
    xml_subtree_open(nullptr, X509_TAG(tag), nullptr);
}

void close_container()
{
    xml_subtree_close();
    xml_subtree_once();
}

// The first entry of the type as text, cut to 1023 bytes; false when
// there is none, or when it holds a NUL or does not convert: its text
// would be a different value from the one the certificate carries.
bool name_text(const X509_NAME *name, int nid, Text &buf)
{
    return cert_name_text(name, nid, buf).status == CERT_CN_OK;
}

// OpenSSL's name of the object, or its dotted form; false when empty.
bool oid_text(const ASN1_OBJECT *obj, Text &buf)
{
    buf[0] = '\0';
    return obj != nullptr && OBJ_obj2txt(buf, sizeof buf, obj, 0) > 0;
}

// A time element, left out when the field holds no valid time.
void render_time(int tag, const ASN1_TIME *t)
{
    if (t == nullptr || ASN1_TIME_check(t) != 1)
        return;
    time_t seconds = asn1_time_t(t);
    struct tm tm;
    Text text = "";
    if (gmtime_r(&seconds, &tm) == nullptr)
        return;
    strftime(text, sizeof text, "%b %d %T %Y %Z", &tm);
    xml_subtree_open(nullptr, X509_TAG(tag), "%s", xml_attr_seconds(seconds));
    xml_send(nullptr, 1, "%s", text);
    close_container();
}

// The subject's common name, when it is one: a NUL in the common name or
// in the organizational unit name marks a forged name, and no two
// certificates may share an identifier through one.
void render_identifier(X509 *cert)
{
    Text cn;
    Text unit;
    if (cert_common_name(cert, cn).status != CERT_CN_OK ||
        cert_name_text(X509_get_subject_name(cert), NID_organizationalUnitName, unit).status ==
            CERT_CN_EMBEDDED_NUL)
        return;
    text_element(X509_TAG_IDENTIFIER, cn);
}

void render_validity(const X509 *cert)
{
    open_container(X509_TAG_VALIDITY);
    render_time(X509_TAG_NOT_BEFORE, X509_get0_notBefore(cert));
    render_time(X509_TAG_NOT_AFTER, X509_get0_notAfter(cert));
    close_container();
}

void render_signature_algorithm(const X509 *cert)
{
    const X509_ALGOR *alg = nullptr;
    X509_get0_signature(nullptr, &alg, cert);
    if (alg == nullptr)
        return;
    const ASN1_OBJECT *obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    Text text;
    if (oid_text(obj, text))
        text_element(X509_TAG_SIGNATURE_ALGORITHM, text);
}

void render_public_key(const X509 *cert)
{
    X509_PUBKEY *key = X509_get_X509_PUBKEY(cert);
    ASN1_OBJECT *obj = nullptr;
    Text text;
    if (key == nullptr || X509_PUBKEY_get0_param(&obj, nullptr, nullptr, nullptr, key) != 1 ||
        !oid_text(obj, text))
        return;
    open_container(X509_TAG_PUBLIC_KEY);
    text_element(X509_TAG_PUBLIC_KEY_ALGORITHM, text);
    close_container();
}

}  // namespace

extern "C" void cert_render_name(const X509_NAME *name, int tag_index)
{
    if (name == nullptr || xml_on_board == 0 || tag_index <= X509_TAG_NONE ||
        tag_index >= X509_TAG_COUNT)
        return;
    open_container(tag_index);
    open_container(X509_TAG_DISTINGUISHED_NAME);
    for (const NameField &f : kNameFields) {
        Text text;
        if (name_text(name, f.nid, text))
            text_element(f.tag, text);
    }
    close_container();
    close_container();
}

extern "C" void cert_render(X509 *cert)
{
    if (cert == nullptr || xml_on_board == 0)
        return;
    const tag_entry *info = X509_TAG(X509_TAG_X509_CERTIFICATE_INFO);
    xml_send_open(nullptr, info, 4, xml_attr_style("verbose"), nullptr);
    render_identifier(cert);
    cert_render_name(X509_get_issuer_name(cert), X509_TAG_ISSUER);
    cert_render_name(X509_get_subject_name(cert), X509_TAG_SUBJECT);
    render_validity(cert);
    render_signature_algorithm(cert);
    render_public_key(cert);
    xml_send_close(nullptr, info, 4);
    // Nothing is reported here; leave no trace in OpenSSL's queue either.
    ERR_clear_error();
}

// SPDX-License-Identifier: BSD-2-Clause
// The x509-certificate-info element tree of one certificate: names,
// validity, signature algorithm and public-key algorithm, in a fixed
// order, written through the XML output library in XML mode only.
#include <cerrno>
#include <ctime>
#include <iterator>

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

// The status of the first entry of the type, read as text into buf;
// memory that ran out reading it ends the run, since a field left out for
// it would pass for one the certificate lacks.
cert_cn_status read_text(const X509_NAME *name, int nid, Text &buf)
{
    cert_cn_status status = cert_name_text(name, nid, buf).status;
    if (status == CERT_CN_NO_MEMORY)
        cert_fatal_errno(ENOMEM);
    return status;
}

// The first entry of the type as text, cut to 1023 bytes; false when
// there is none, or when it holds a NUL or does not convert: its text
// would be a different value from the one the certificate carries.
bool name_text(const X509_NAME *name, int nid, Text &buf)
{
    return read_text(name, nid, buf) == CERT_CN_OK;
}

// The fields of one name container, read before any of it is written.
struct NameTexts {
    Text text[std::size(kNameFields)];
    bool present[std::size(kNameFields)];
};

// Every text of the tree that is read from a name. All of it is read
// before the tree is begun, so that memory that runs out meanwhile ends
// the run before the element, never within it.
struct CertTexts {
    Text identifier;
    bool has_identifier;
    NameTexts issuer, subject;
};

void read_name(const X509_NAME *name, NameTexts &out)
{
    for (size_t i = 0; i < std::size(kNameFields); i++)
        out.present[i] = name_text(name, kNameFields[i].nid, out.text[i]);
}

void write_name(const NameTexts &in, int tag_index)
{
    open_container(tag_index);
    open_container(X509_TAG_DISTINGUISHED_NAME);
    for (size_t i = 0; i < std::size(kNameFields); i++) {
        if (in.present[i])
            text_element(kNameFields[i].tag, in.text[i]);
    }
    close_container();
    close_container();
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
bool read_identifier(X509 *cert, Text &cn)
{
    const X509_NAME *subject = X509_get_subject_name(cert);
    Text unit;
    return read_text(subject, NID_commonName, cn) == CERT_CN_OK &&
           read_text(subject, NID_organizationalUnitName, unit) != CERT_CN_EMBEDDED_NUL;
}

void read_texts(X509 *cert, CertTexts &out)
{
    out.has_identifier = read_identifier(cert, out.identifier);
    read_name(X509_get_issuer_name(cert), out.issuer);
    read_name(X509_get_subject_name(cert), out.subject);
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

// The tree of cert, from the texts read for it.
void write_info(X509 *cert, const CertTexts &texts)
{
    const tag_entry *info = X509_TAG(X509_TAG_X509_CERTIFICATE_INFO);
    xml_send_open(nullptr, info, 4, xml_attr_style("verbose"), nullptr);
    if (texts.has_identifier)
        text_element(X509_TAG_IDENTIFIER, texts.identifier);
    write_name(texts.issuer, X509_TAG_ISSUER);
    write_name(texts.subject, X509_TAG_SUBJECT);
    render_validity(cert);
    render_signature_algorithm(cert);
    render_public_key(cert);
    xml_send_close(nullptr, info, 4);
}

bool valid_tag(int tag_index)
{
    return tag_index > X509_TAG_NONE && tag_index < X509_TAG_COUNT;
}

}  // namespace

extern "C" void cert_render_name(const X509_NAME *name, int tag_index)
{
    if (name == nullptr || xml_on_board == 0 || !valid_tag(tag_index))
        return;
    NameTexts texts;
    read_name(name, texts);
    write_name(texts, tag_index);
}

extern "C" void cert_render(X509 *cert)
{
    cert_render_within(cert, X509_TAG_NONE, nullptr);
}

extern "C" void cert_render_within(X509 *cert, int tag_index, const char *attrs)
{
    if (cert == nullptr || xml_on_board == 0)
        return;
    CertTexts texts;
    read_texts(cert, texts);
    bool within = valid_tag(tag_index);
    if (within && attrs)
        xml_subtree_open(nullptr, X509_TAG(tag_index), "%s", attrs);
    else if (within)
        open_container(tag_index);
    write_info(cert, texts);
    if (within)
        close_container();
    // Nothing is reported here; leave no trace in OpenSSL's queue either.
    ERR_clear_error();
}

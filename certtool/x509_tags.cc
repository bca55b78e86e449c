// SPDX-License-Identifier: BSD-2-Clause
// The certificate tool's own tag vocabulary: 66 rows and a null
// terminator, in the row order that tags.h numbers.
#include "tags.h"

#include <string_view>

// Maps each tag index to the element name and flags that the XML output uses, and proves at
// compile time that the two numberings agree. Code elsewhere passes an index such as
// X509_TAG_VALIDITY, and the row at that position supplies the name, so a row's position is its
// meaning. The order is not a sort order: marlock-root-tag at 34 stands before key-contents at 35.
// A new row therefore goes exactly where its enumerator stands. The table is constexpr so that the
// assertions below it can read the rows while compiling; a mismatch stops the build instead of
// producing wrongly named elements.
constexpr tag_entry x509_ui_tags[] = {
    {"NONE", 0x0},                                   // X509_TAG_NONE
    {"alternate-subject", 0x30002},                  // X509_TAG_ALTERNATE_SUBJECT
    {"alternate-subject-list", 0x1},                 // X509_TAG_ALTERNATE_SUBJECT_LIST
    {"authority-information-access-ocsp", 0x30002},  // X509_TAG_AUTHORITY_INFORMATION_ACCESS_OCSP
    {"authority-information-access-ocsp-list", 0x1}, // X509_TAG_AUTHORITY_INFORMATION_ACCESS_OCSP_LIST
    {"auto-re-enrollment", 0x1},                     // X509_TAG_AUTO_RE_ENROLLMENT
    {"auto-re-enrollment-next-trigger-time", 0x30002}, // X509_TAG_AUTO_RE_ENROLLMENT_NEXT_TRIGGER_TIME
    {"auto-re-enrollment-status", 0x30002},          // X509_TAG_AUTO_RE_ENROLLMENT_STATUS
    {"certificate-type", 0x30002},                   // X509_TAG_CERTIFICATE_TYPE
    {"common-name", 0x30002},                        // X509_TAG_COMMON_NAME
    {"country-name", 0x30002},                       // X509_TAG_COUNTRY_NAME
    {"crl-issuer", 0x30002},                         // X509_TAG_CRL_ISSUER
    {"crl-issuer-alternate-subject", 0x30002},       // X509_TAG_CRL_ISSUER_ALTERNATE_SUBJECT
    {"crl-issuer-alternate-subject-list", 0x1},      // X509_TAG_CRL_ISSUER_ALTERNATE_SUBJECT_LIST
    {"crl-issuer-detail", 0x1},                      // X509_TAG_CRL_ISSUER_DETAIL
    {"crl-number", 0x30002},                         // X509_TAG_CRL_NUMBER
    {"crl-revocation-date", 0x30002},                // X509_TAG_CRL_REVOCATION_DATE
    {"crl-revocation-list", 0x1},                    // X509_TAG_CRL_REVOCATION_LIST
    {"crl-validity", 0x1},                           // X509_TAG_CRL_VALIDITY
    {"crl-version", 0x30002},                        // X509_TAG_CRL_VERSION
    {"distinguished-name", 0x1},                     // X509_TAG_DISTINGUISHED_NAME
    {"distribution-crl", 0x30002},                   // X509_TAG_DISTRIBUTION_CRL
    {"distribution-crl-list", 0x1},                  // X509_TAG_DISTRIBUTION_CRL_LIST
    {"dn-serial-number", 0x30002},                   // X509_TAG_DN_SERIAL_NUMBER
    {"domain-component", 0x30002},                   // X509_TAG_DOMAIN_COMPONENT
    {"effective-date", 0x30002},                     // X509_TAG_EFFECTIVE_DATE
    {"email-address", 0x30002},                      // X509_TAG_EMAIL_ADDRESS
    {"fingerprint", 0x1},                            // X509_TAG_FINGERPRINT
    {"fingerprint-content", 0x30002},                // X509_TAG_FINGERPRINT_CONTENT
    {"fingerprint-hash-algorithm", 0x30002},         // X509_TAG_FINGERPRINT_HASH_ALGORITHM
    {"identifier", 0x30002},                         // X509_TAG_IDENTIFIER
    {"issue-info", 0x1},                             // X509_TAG_ISSUE_INFO
    {"issued-by", 0x30002},                          // X509_TAG_ISSUED_BY
    {"issuer", 0x1},                                 // X509_TAG_ISSUER
    {"marlock-root-tag", 0x1},                       // X509_TAG_MARLOCK_ROOT_TAG
    {"key-contents", 0x30002},                       // X509_TAG_KEY_CONTENTS
    {"key-usage", 0x30002},                          // X509_TAG_KEY_USAGE
    {"key-usage-list", 0x1},                         // X509_TAG_KEY_USAGE_LIST
    {"locality-name", 0x30002},                      // X509_TAG_LOCALITY_NAME
    {"next-update", 0x30002},                        // X509_TAG_NEXT_UPDATE
    {"not-after", 0x30002},                          // X509_TAG_NOT_AFTER
    {"not-before", 0x30002},                         // X509_TAG_NOT_BEFORE
    {"organization-name", 0x30002},                  // X509_TAG_ORGANIZATION_NAME
    {"organizational-unit-name", 0x30002},           // X509_TAG_ORGANIZATIONAL_UNIT_NAME
    {"public-key", 0x1},                             // X509_TAG_PUBLIC_KEY
    {"public-key-algorithm", 0x30002},               // X509_TAG_PUBLIC_KEY_ALGORITHM
    {"public-key-contents-list", 0x1},               // X509_TAG_PUBLIC_KEY_CONTENTS_LIST
    {"public-key-length", 0x10002},                  // X509_TAG_PUBLIC_KEY_LENGTH
    {"public-key-verification-status", 0x30002},     // X509_TAG_PUBLIC_KEY_VERIFICATION_STATUS
    {"recipient", 0x30002},                          // X509_TAG_RECIPIENT
    {"revoked-cert-serial-number", 0x30002},         // X509_TAG_REVOKED_CERT_SERIAL_NUMBER
    {"serial-number-list", 0x1},                     // X509_TAG_SERIAL_NUMBER_LIST
    {"serial-number-x509", 0x30002},                 // X509_TAG_SERIAL_NUMBER_X509
    {"signature-algorithm", 0x30002},                // X509_TAG_SIGNATURE_ALGORITHM
    {"state-or-province-name", 0x30002},             // X509_TAG_STATE_OR_PROVINCE_NAME
    {"status", 0x30002},                             // X509_TAG_STATUS
    {"subject", 0x1},                                // X509_TAG_SUBJECT
    {"subject-string", 0x30002},                     // X509_TAG_SUBJECT_STRING
    {"subject-string-list", 0x1},                    // X509_TAG_SUBJECT_STRING_LIST
    {"validity", 0x1},                               // X509_TAG_VALIDITY
    {"version", 0x30002},                            // X509_TAG_VERSION
    {"x509-certificate-add-results", 0x1},           // X509_TAG_X509_CERTIFICATE_ADD_RESULTS
    {"x509-certificate-add-success", 0x30004},       // X509_TAG_X509_CERTIFICATE_ADD_SUCCESS
    {"x509-certificate-info", 0x1},                  // X509_TAG_X509_CERTIFICATE_INFO
    {"x509-certificate-info-list", 0x1},             // X509_TAG_X509_CERTIFICATE_INFO_LIST
    {"x509-crl-information", 0x1},                   // X509_TAG_X509_CRL_INFORMATION
    {nullptr, 0x0},                                  // X509_TAG_COUNT
};

namespace {

// Compares the whole text, not the pointer or a prefix, so "public-key" does not match the row of
// "public-key-algorithm". It is constexpr for use in static_assert, where a row number outside the
// table is a compile error and not a false result.
constexpr bool row_is(int row, std::string_view name)
{
    // The null test has to come first: making a string_view from a null pointer is undefined, so
    // asking about the terminator row would not be a constant expression. With the test, the
    // answer for that row is simply false.
    return x509_ui_tags[row].name != nullptr && x509_ui_tags[row].name == name;
}

}  // namespace

// The table and the enum must not drift apart: the rows passed by index,
// the rows the tool writes, and the terminator.
static_assert(sizeof x509_ui_tags / sizeof x509_ui_tags[0] == X509_TAG_COUNT + 1);
// The size check alone would still pass if a row and its enumerator were both added behind the
// terminator. This one requires the null name to be the very last element, index 66 of 67.
static_assert(x509_ui_tags[X509_TAG_COUNT].name == nullptr);
// The number is pinned as well as the name. Inserting a row and its enumerator further up keeps
// the name check true but moves issuer to 34, and the build fails here.
static_assert(X509_TAG_ISSUER == 33 && row_is(X509_TAG_ISSUER, "issuer"));
// Catches an insertion between issuer and subject, which leaves 33 intact but makes this 57. Rows
// added after this one disturb neither number.
static_assert(X509_TAG_SUBJECT == 56 && row_is(X509_TAG_SUBJECT, "subject"));
// Row 0 must stay a placeholder: valid_tag refuses index 0, and cert_render passes it to mean that
// no element encloses the certificate.
static_assert(row_is(X509_TAG_NONE, "NONE"));
// From here on only the names are checked, so a row may move if its enumerator moves with it.
// Swapping rows 9 and 10 alone keeps the size right but fails here, where common names would
// otherwise be written as countries.
static_assert(row_is(X509_TAG_COMMON_NAME, "common-name"));
static_assert(row_is(X509_TAG_COUNTRY_NAME, "country-name"));
static_assert(row_is(X509_TAG_DISTINGUISHED_NAME, "distinguished-name"));
static_assert(row_is(X509_TAG_EMAIL_ADDRESS, "email-address"));
static_assert(row_is(X509_TAG_IDENTIFIER, "identifier"));
static_assert(row_is(X509_TAG_LOCALITY_NAME, "locality-name"));
// The table has not-after at 40 and not-before at 41, while render_validity writes not-before
// first: output order comes from the calls, not from the rows.
static_assert(row_is(X509_TAG_NOT_AFTER, "not-after"));
static_assert(row_is(X509_TAG_NOT_BEFORE, "not-before"));
static_assert(row_is(X509_TAG_ORGANIZATION_NAME, "organization-name"));
static_assert(row_is(X509_TAG_ORGANIZATIONAL_UNIT_NAME, "organizational-unit-name"));
// Opened as a container around the algorithm element, whose row comes directly after it, so a
// shift by one would confuse the two.
static_assert(row_is(X509_TAG_PUBLIC_KEY, "public-key"));
static_assert(row_is(X509_TAG_PUBLIC_KEY_ALGORITHM, "public-key-algorithm"));
static_assert(row_is(X509_TAG_SIGNATURE_ALGORITHM, "signature-algorithm"));
static_assert(row_is(X509_TAG_STATE_OR_PROVINCE_NAME, "state-or-province-name"));
static_assert(row_is(X509_TAG_VALIDITY, "validity"));
static_assert(row_is(X509_TAG_X509_CERTIFICATE_ADD_RESULTS, "x509-certificate-add-results"));
// The render fuzz target compares the root element with this same literal, so a renamed element
// has to change there too.
static_assert(row_is(X509_TAG_X509_CERTIFICATE_INFO, "x509-certificate-info"));
static_assert(row_is(X509_TAG_X509_CERTIFICATE_INFO_LIST, "x509-certificate-info-list"));
// The last real row, 65, is the highest index valid_tag accepts.
static_assert(row_is(X509_TAG_X509_CRL_INFORMATION, "x509-crl-information"));

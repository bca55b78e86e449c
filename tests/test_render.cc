// SPDX-License-Identifier: BSD-2-Clause
// The certificate element tree, rendered in a child and read back with
// libxml2; and the ASN.1 time conversion the validity elements rest on.
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include "certtool.h"
#include "platform/asn1_time.h"
#include "platform/mgmtxml.h"
#include "support/certfactory.h"
#include "support/process.h"
#include "support/toolrun.h"
#include "support/xmlview.h"
#include "tags.h"

namespace {

using certfactory::Cert;
using certfactory::Name;
using certfactory::Params;
using xmlview::bytes_of;
using xmlview::child;
using xmlview::Doc;
using xmlview::elements;
using xmlview::name;
using xmlview::names;
using xmlview::path;
using xmlview::prop;
using xmlview::text;

// What cert_render writes for cert, in a child in the given output mode.
testproc::Outcome render(const std::function<void()> &body, unsigned char mode = 1)
{
    // The mode is set inside the child, so one test's value does not carry over to the parent or
    // to the next test. The body returns 0, so an exit status of 0 tells the caller that it ran to
    // its end.
    return testproc::run_child([&] {
        xml_on_board = mode;
        body();
        // Pushes out what is still in the stdio buffer, so the captured output does not depend on
        // how the child ends after the body returns.
        fflush(stdout);
        return 0;
    });
}

// A function that returns a value cannot use gtest's fatal ASSERT macros, so failures here are
// recorded and the call still returns, possibly with a null document. Callers must therefore check
// the result with ASSERT_NE before they touch the tree.
Doc render_doc(X509 *cert)
{
    testproc::Outcome o = render([&] { cert_render(cert); });
    EXPECT_EQ(o.status, 0) << o.err;
    Doc doc = xmlview::parse(o.out);
    EXPECT_NE(doc, nullptr) << "not well-formed:\n" << o.out;
    return doc;
}

// A full name with its entries in an order unlike the written one.
Name full_name(const std::string &prefix)
{
    // This is the exact reverse of kDnOrder, so a renderer that walked the entries in certificate
    // order would fail the order check. The prefix goes into every value but the country, which
    // lets a test tell issuer from subject.
    return {
        {"emailAddress", prefix + "@example.net", V_ASN1_IA5STRING},
        {"CN", prefix + " cn"},
        {"L", prefix + " town"},
        {"ST", prefix + " state"},
        {"C", "DE", V_ASN1_PRINTABLESTRING},
        {"OU", prefix + " unit"},
        {"O", prefix + " org"},
    };
}

// TypicalCertificate pairs this list by index with its expected values, so a change of order or
// length here needs the same change there.
const std::vector<std::string> kDnOrder = {
    "organization-name", "organizational-unit-name", "country-name", "state-or-province-name",
    "locality-name",     "common-name",              "email-address",
};

TEST(RenderTest, TypicalCertificate)
{
    Cert ca = certfactory::make({.subject = full_name("issuer"), .ca = true, .key_slot = 0});
    // The subject differs from its issuer in both name prefix and key type, so a value taken from
    // the wrong certificate or the wrong side shows up in the checks below.
    Cert cert = certfactory::make({.subject = full_name("router1"),
                                   .key = certfactory::Key::Rsa2048,
                                   .not_before = certfactory::utc(2021, 3, 7, 9, 5, 0),
                                   .not_after = certfactory::utc(2049, 12, 31, 23, 59, 59)},
                                  &ca);
    Doc doc = render_doc(cert.get());
    ASSERT_NE(doc, nullptr);
    // The node pointers belong to doc and are not copies, so doc has to stay alive as long as info
    // and whatever is looked up from it are in use.
    const xmlNode *info = xmlDocGetRootElement(doc.get());
    EXPECT_EQ(name(info), "x509-certificate-info");
    EXPECT_EQ(prop(info, "style"), "verbose");
    // Comparing the whole list checks order and completeness at once: an extra, missing or moved
    // element fails.
    EXPECT_EQ(names(info), (std::vector<std::string>{"identifier", "issuer", "subject", "validity",
                                                     "signature-algorithm", "public-key"}));
    // The identifier comes from the subject's common name; the issuer's would read "issuer cn".
    EXPECT_EQ(text(child(info, "identifier")), "router1 cn");

    for (const char *side : {"issuer", "subject"}) {
        SCOPED_TRACE(side);
        // The side is a char pointer, and the std::string on the right makes this a comparison of
        // contents instead of addresses.
        std::string p = side == std::string("issuer") ? "issuer" : "router1";
        EXPECT_EQ(names(child(info, side)), std::vector<std::string>{"distinguished-name"});
        const xmlNode *dn = path(info, {side, "distinguished-name"});
        EXPECT_EQ(names(dn), kDnOrder);
        // Values stand in kDnOrder's order, so want[i] belongs to the element kDnOrder[i]. The
        // country has no prefix and is the same on both sides.
        const std::vector<std::string> want = {p + " org",   p + " unit", "DE", p + " state",
                                               p + " town", p + " cn",   p + "@example.net"};
        for (size_t i = 0; i < want.size(); i++)
            EXPECT_EQ(text(child(dn, kDnOrder[i])), want[i]);
    }

    const xmlNode *validity = child(info, "validity");
    EXPECT_EQ(names(validity), (std::vector<std::string>{"not-before", "not-after"}));
    // The day is padded with a zero, "07". The seconds value is 18693 days of 86400 seconds,
    // 1615075200, plus 32700 for 09:05.
    EXPECT_EQ(text(child(validity, "not-before")), "Mar 07 09:05:00 2021 GMT");
    EXPECT_EQ(prop(child(validity, "not-before"), "seconds"), "1615107900");
    EXPECT_EQ(text(child(validity, "not-after")), "Dec 31 23:59:59 2049 GMT");
    // This value is above 2147483647, so it also fails if the time passes through a signed 32-bit
    // integer on its way.
    EXPECT_EQ(prop(child(validity, "not-after"), "seconds"), "2524607999");

    // The signature algorithm follows the issuer's EC key while the public key below is the
    // subject's RSA key, so the two elements cannot be swapped unnoticed.
    EXPECT_EQ(text(child(info, "signature-algorithm")), "ecdsa-with-SHA256");
    EXPECT_EQ(names(child(info, "public-key")), std::vector<std::string>{"public-key-algorithm"});
    EXPECT_EQ(text(path(info, {"public-key", "public-key-algorithm"})), "rsaEncryption");
}

TEST(RenderTest, SubjectNameShapes)
{
    using Fields = std::vector<std::pair<std::string, std::string>>;
    // The dn list is compared as a whole and in order, so a repeated or unexpected element fails
    // just as a missing one does.
    struct Case {
        const char *name;
        Name subject;
        Fields dn;            // elements under subject/distinguished-name
        const char *identifier;  // null: no identifier element
    };
    // Values with a NUL are built with an explicit length, because a plain literal would end at
    // the NUL: "ops\0x" with length 5 keeps all five bytes. The rows that give the common name
    // before or between other fields also show that output order does not follow entry order.
    const Case cases[] = {
        {"two units: the first only",
         {{"OU", "first"}, {"CN", "c"}, {"OU", "second"}},
         {{"organizational-unit-name", "first"}, {"common-name", "c"}},
         "c"},
        {"no common name", {{"O", "org"}, {"L", "town"}},
         {{"organization-name", "org"}, {"locality-name", "town"}}, nullptr},
        {"empty values stay", {{"O", ""}, {"CN", ""}},
         {{"organization-name", ""}, {"common-name", ""}}, ""},
        {"only a domain component", {{"DC", "example"}}, {}, nullptr},
        // A NUL leaves its attribute out; one in the common or unit name
        // also takes the identifier.
        {"NUL in the common name",
         {{"O", "org"}, {"CN", std::string("c\0x", 3)}},
         {{"organization-name", "org"}}, nullptr},
        {"NUL in the unit",
         {{"O", "org"}, {"OU", std::string("ops\0x", 5)}, {"CN", "c"}},
         {{"organization-name", "org"}, {"common-name", "c"}}, nullptr},
        {"NUL in another field",
         {{"O", std::string("o\0x", 3)}, {"L", "town"}, {"CN", "c"}},
         {{"locality-name", "town"}, {"common-name", "c"}}, "c"},
        {"converted in every field",
         {{"O", certfactory::bmp(u"K\u00f6ln"), V_ASN1_BMPSTRING},
          {"L", certfactory::universal(U"\u00c5s"), V_ASN1_UNIVERSALSTRING}, {"CN", "c"}},
         {{"organization-name", "K\xc3\xb6ln"}, {"locality-name", "\xc3\x85s"}, {"common-name", "c"}},
         "c"},
    };
    // One issuer serves all the cases, so the subject is what changes between them.
    Cert ca = certfactory::root();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Cert cert = certfactory::make({.subject = c.subject}, &ca);
        Doc doc = render_doc(cert.get());
        ASSERT_NE(doc, nullptr);
        const xmlNode *info = xmlDocGetRootElement(doc.get());
        const xmlNode *dn = path(info, {"subject", "distinguished-name"});
        // The container is expected even when no field is rendered, as with the lone domain
        // component. Stopping here also keeps the loop below from walking a null node.
        ASSERT_NE(dn, nullptr);
        Fields got;
        for (const xmlNode *e : elements(dn))
            got.emplace_back(name(e), bytes_of(text(e)));
        EXPECT_EQ(got, c.dn);
        // An empty string and null mean different things here. With "" the element must be present
        // and have empty text; with null it must be absent, which leaves five children: issuer,
        // subject, validity, signature-algorithm and public-key.
        if (c.identifier)
            EXPECT_EQ(text(child(info, "identifier")), c.identifier);
        else
            EXPECT_EQ(child(info, "identifier"), nullptr);
        // The rest of the tree keeps its shape.
        EXPECT_EQ(names(info).size(), c.identifier ? 6u : 5u);
        EXPECT_NE(path(info, {"validity", "not-after"}), nullptr);
    }
}

TEST(RenderTest, IssuerWithNoneOfTheFieldsHasAnEmptyName)
{
    // Neither entry is one of the seven fields in kDnOrder, so the issuer name is not empty in the
    // certificate and yet has nothing to render.
    Cert ca = certfactory::make({.subject = {{"DC", "example"}, {"DC", "net"}}, .ca = true});
    Cert cert = certfactory::leaf(ca, "router1");
    Doc doc = render_doc(cert.get());
    ASSERT_NE(doc, nullptr);
    const xmlNode *info = xmlDocGetRootElement(doc.get());
    // This proves that the container is there, so the empty list in the next check means a name
    // without children and not a missing name.
    EXPECT_EQ(names(child(info, "issuer")), std::vector<std::string>{"distinguished-name"});
    EXPECT_EQ(names(path(info, {"issuer", "distinguished-name"})), std::vector<std::string>{});
    EXPECT_EQ(text(path(info, {"subject", "distinguished-name", "common-name"})), "router1");
}

// Names hold whatever bytes the certificate carries; the output stays
// well-formed and reads back as those bytes.
TEST(RenderTest, HostileNameBytesReadBack)
{
    // Longer than the 1023 bytes that are kept, so the last 77 characters must be gone from the
    // output.
    const std::string long_cn(1100, 'x');
    struct Case {
        const char *name;
        certfactory::NameEntry cn;
        std::string want;
    };
    // Escaping markup is not enough for these rows. XML 1.0 cannot carry 0x01 or 0x1b even as
    // character references, a parser turns a bare carriage return into a line feed, and the bytes
    // 0xe9 0xff 0x80 are not valid UTF-8. T61String is used where the bytes are not meant as UTF-8
    // text.
    const Case cases[] = {
        {"markup", {"CN", "<a href=\"x\">&amp;'</a>]]>"}, "<a href=\"x\">&amp;'</a>]]>"},
        {"path-like", {"CN", "../../etc/passwd/"}, "../../etc/passwd/"},
        {"UTF-8", {"CN", "Z\xc3\xbcrich"}, "Z\xc3\xbcrich"},
        {"bytes 0x80-0xFF", {"CN", "\xe9\xff\x80", V_ASN1_T61STRING}, "\xe9\xff\x80"},
        {"control bytes", {"CN", "a\x01\x1b\x7f\t\r\nb", V_ASN1_T61STRING}, "a\x01\x1b\x7f\t\r\nb"},
        {"cut to 1023 bytes", {"CN", long_cn}, long_cn.substr(0, 1023)},
    };
    Cert ca = certfactory::root();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The organization is a plain second field: if the common name broke out of its element or
        // upset its neighbours, the last check of the loop would fail.
        Cert cert = certfactory::make({.subject = {c.cn, {"O", "org"}}}, &ca);
        Doc doc = render_doc(cert.get());
        ASSERT_NE(doc, nullptr);
        const xmlNode *info = xmlDocGetRootElement(doc.get());
        // The same value is rendered in two places, as the identifier and inside the distinguished
        // name, and both must give the bytes back.
        EXPECT_EQ(bytes_of(text(child(info, "identifier"))), c.want);
        const xmlNode *dn = path(info, {"subject", "distinguished-name"});
        EXPECT_EQ(bytes_of(text(child(dn, "common-name"))), c.want);
        EXPECT_EQ(text(child(dn, "organization-name")), "org");
    }
}

// The certificate as the tool gets it from a file: signed, encoded and
// parsed again (an empty BIT STRING then has no data at all).
certfactory::X509Ptr as_read(const Name &subject)
{
    // No issuer is passed, so the subject is also the issuer name, and a test can expect the same
    // value on both sides.
    Cert cert = certfactory::make({.subject = subject});
    std::string der = certfactory::der(cert.get());
    // d2i_X509 moves the pointer it is given past what it has read, so it gets a copy and not the
    // string's own pointer. It returns null when parsing fails, which the caller checks.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    return certfactory::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// A certificate object only, for values that OpenSSL neither encodes nor
// parses; issued by its own subject, as as_read's are. OpenSSL copies an
// entry through its encoding, so the value is set after the entry is in.
certfactory::X509Ptr in_memory(const Name &subject)
{
    certfactory::X509Ptr cert(X509_new());
    // Both getters return pointers into the certificate, so the names are edited in place and must
    // not be freed. Nothing issues this object, so the issuer has to be filled in by hand as well.
    for (X509_NAME *name : {X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())}) {
        for (const certfactory::NameEntry &e : subject) {
            // The four placeholder bytes are well formed for both wide types: two units as a
            // BMPString, or the single character U+0061 as a UniversalString. The entry therefore
            // survives being encoded and copied, which the real value would not. Position -1
            // appends it.
            EXPECT_EQ(X509_NAME_add_entry_by_txt(name, e.field.c_str(), e.type,
                                                 reinterpret_cast<const unsigned char *>("\0\0\0a"), 4,
                                                 -1, 0),
                      1);
            // The entry was just appended, so it is the last one, at count minus 1. The pointer is
            // to the name's own entry, which is why setting its data changes the certificate.
            X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, X509_NAME_entry_count(name) - 1);
            // Replaces the bytes and keeps the string type, without checking that they suit that
            // type. The explicit size keeps NULs inside the value.
            EXPECT_EQ(ASN1_STRING_set(X509_NAME_ENTRY_get_data(entry), e.value.data(),
                                      static_cast<int>(e.value.size())),
                      1);
        }
    }
    return cert;
}

// Every name is read as text the same way: BMPString and UniversalString
// as UTF-8, other types as their bytes; a value that holds a NUL or does
// not convert is no text at all. The identifier and both names agree.
TEST(RenderTest, NameValuesByStringType)
{
    using certfactory::bmp;
    using certfactory::universal;
    // Each of the 600 characters takes two bytes in UTF-8, 1200 in all, so the limit applies to
    // the converted text.
    const std::string long_e = bmp(std::u16string(600, u'\u00e9'));
    // The expected result is 511 whole characters, 1022 bytes, plus the first byte of the next
    // one, 1023 in total. The cut counts bytes and may split a character.
    std::string cut;
    for (int i = 0; i < 511; i++)
        cut += "\xc3\xa9";
    cut += "\xc3";
    struct Case {
        const char *label;
        certfactory::NameEntry cn;
        // False sends the case through in_memory, because as_read would have to encode and parse a
        // value that OpenSSL refuses.
        bool encodable;
        std::optional<std::string> want;  // nullopt: no identifier, no common-name
    };
    const Case cases[] = {
        // Converted.
        {"BMPString", {"CN", bmp(u"router1"), V_ASN1_BMPSTRING}, true, "router1"},
        {"non-ASCII BMPString", {"CN", bmp(u"Z\u00fcrich caf\u00e9"), V_ASN1_BMPSTRING}, true,
         "Z\xc3\xbcrich caf\xc3\xa9"},
        {"UniversalString beyond the BMP", {"CN", universal(U"lock \U0001f512"), V_ASN1_UNIVERSALSTRING},
         true, "lock \xf0\x9f\x94\x92"},
        {"converted, then cut to 1023 bytes", {"CN", long_e, V_ASN1_BMPSTRING}, true, cut},
        {"empty BMPString", {"CN", "", V_ASN1_BMPSTRING}, true, ""},
        // As their bytes.
        {"T61String", {"CN", "caf\xe9", V_ASN1_T61STRING}, true, "caf\xe9"},
        {"IA5String", {"CN", "a\x01z", V_ASN1_IA5STRING}, true, "a\x01z"},
        {"empty BIT STRING", {"CN", "", V_ASN1_BIT_STRING}, true, ""},
        // No text.
        {"NUL in a UTF8String", {"CN", std::string("abc\0def", 7)}, true, std::nullopt},
        {"U+0000 in a BMPString", {"CN", bmp(std::u16string(u"ab\0c", 4)), V_ASN1_BMPSTRING}, true,
         std::nullopt},
        {"odd-length BMPString", {"CN", std::string("\0a\0", 3), V_ASN1_BMPSTRING}, false,
         std::nullopt},
        {"lone surrogate", {"CN", bmp(std::u16string(1, char16_t(0xd800))), V_ASN1_BMPSTRING}, false,
         std::nullopt},
        {"beyond U+10FFFF", {"CN", universal(std::u32string(1, char32_t(0x110000))),
                             V_ASN1_UNIVERSALSTRING},
         false, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Name subject = {c.cn, {"O", "org"}};
        certfactory::X509Ptr cert = c.encodable ? as_read(subject) : in_memory(subject);
        ASSERT_NE(cert, nullptr);
        Doc doc = render_doc(cert.get());
        ASSERT_NE(doc, nullptr);
        const xmlNode *info = xmlDocGetRootElement(doc.get());
        const xmlNode *id = child(info, "identifier");
        // Comparing optionals keeps a missing element apart from an empty one: the empty BMPString
        // must give an element with "", the value with a NUL must give no element.
        EXPECT_EQ(id ? std::optional(bytes_of(text(id))) : std::nullopt, c.want);
        for (const char *side : {"issuer", "subject"}) {
            SCOPED_TRACE(side);
            const xmlNode *dn = path(info, {side, "distinguished-name"});
            const xmlNode *cn = child(dn, "common-name");
            EXPECT_EQ(cn ? std::optional(bytes_of(text(cn))) : std::nullopt, c.want);
            // A common name that cannot be read costs only its own element; the organization
            // beside it must still be rendered on both sides.
            EXPECT_EQ(text(child(dn, "organization-name")), "org");
        }
    }
}

TEST(RenderTest, AlgorithmsAsOpenSslNamesThemOrDotted)
{
    struct Case {
        const char *name;
        Params params;
        const char *signature;
        const char *public_key;
    };
    // OpenSSL has no name for the second row's signature OID, so the dotted form is expected. Its
    // public key is the ordinary one, which shows that the fallback is chosen for each algorithm
    // separately.
    const Case cases[] = {
        {"EC", {.subject = {{"CN", "ec"}}}, "ecdsa-with-SHA256", "id-ecPublicKey"},
        {"unnamed signature algorithm",
         {.subject = {{"CN", "odd"}}, .signature_oid = "1.3.6.1.4.1.55555.1.2"},
         "1.3.6.1.4.1.55555.1.2", "id-ecPublicKey"},
    };
    Cert ca = certfactory::root();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Cert cert = certfactory::make(c.params, &ca);
        Doc doc = render_doc(cert.get());
        ASSERT_NE(doc, nullptr);
        const xmlNode *info = xmlDocGetRootElement(doc.get());
        EXPECT_EQ(text(child(info, "signature-algorithm")), c.signature);
        EXPECT_EQ(text(path(info, {"public-key", "public-key-algorithm"})), c.public_key);
    }
}

TEST(RenderTest, TimesAtTheEdgesOfTheEncodings)
{
    struct Case {
        time_t not_after;
        const char *text;
        const char *seconds;
    };
    // UTCTime has two-digit years covering 1950 to 2049, so the first two rows, one second apart,
    // lie on either side of the switch in encoding: 2524607999 and 2524608000. The last row is the
    // final second that a four-digit year can express.
    const Case cases[] = {
        {certfactory::utc(2049, 12, 31, 23, 59, 59), "Dec 31 23:59:59 2049 GMT", "2524607999"},  // UTCTime
        {certfactory::utc(2050, 1, 1), "Jan 01 00:00:00 2050 GMT", "2524608000"},  // GeneralizedTime
        {certfactory::utc(9999, 12, 31, 23, 59, 59), "Dec 31 23:59:59 9999 GMT", "253402300799"},
    };
    Cert ca = certfactory::root();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The start is the earliest UTCTime, before the epoch: 20 years with 5 leap days are 7305
        // days, or 631152000 seconds, so the attribute must be negative.
        Cert cert = certfactory::make(
            {.not_before = certfactory::utc(1950, 1, 1), .not_after = c.not_after}, &ca);
        Doc doc = render_doc(cert.get());
        ASSERT_NE(doc, nullptr);
        const xmlNode *validity = child(xmlDocGetRootElement(doc.get()), "validity");
        EXPECT_EQ(text(child(validity, "not-before")), "Jan 01 00:00:00 1950 GMT");
        EXPECT_EQ(prop(child(validity, "not-before"), "seconds"), "-631152000");
        EXPECT_EQ(text(child(validity, "not-after")), c.text);
        EXPECT_EQ(prop(child(validity, "not-after"), "seconds"), c.seconds);
    }
}

TEST(RenderTest, MissingValuesLeaveOnlyTheFixedContainers)
{
    // A certificate object with nothing set: no names, times or algorithms.
    certfactory::X509Ptr bare(X509_new());
    // Rendering must cope with fields that exist but were never set, and still exit with status 0
    // and give a well-formed document.
    Doc doc = render_doc(bare.get());
    ASSERT_NE(doc, nullptr);
    const xmlNode *info = xmlDocGetRootElement(doc.get());
    // The identifier, signature-algorithm and public-key elements are left out when they have no
    // value, while issuer, subject and validity are written even when empty.
    EXPECT_EQ(names(info), (std::vector<std::string>{"issuer", "subject", "validity"}));
    EXPECT_EQ(names(child(info, "validity")), std::vector<std::string>{});
    EXPECT_EQ(names(path(info, {"subject", "distinguished-name"})), std::vector<std::string>{});
}

TEST(RenderTest, WritesNothingOutsideXmlMode)
{
    Cert cert = certfactory::leaf(certfactory::root());
    // The lambdas below capture this borrowed pointer by value, so cert has to outlive the cases.
    X509 *x = cert.get();
    struct Case {
        const char *name;
        unsigned char mode;
        std::function<void()> body;
    };
    // The first two rows have valid arguments and are silent because of mode 0. The others run in
    // XML mode, so there the silence must come from the argument itself: a null object or an index
    // that has no tag.
    const Case cases[] = {
        {"text mode", 0, [x] { cert_render(x); }},
        {"text mode, name", 0, [x] { cert_render_name(X509_get_subject_name(x), X509_TAG_SUBJECT); }},
        {"null certificate", 1, [] { cert_render(nullptr); }},
        {"null name", 1, [] { cert_render_name(nullptr, X509_TAG_ISSUER); }},
        {"tag index out of the table", 1, [x] { cert_render_name(X509_get_subject_name(x), 9999); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testproc::Outcome o = render(c.body, c.mode);
        // Status 0 shows that the child came back from the call instead of crashing on the bad
        // argument; the two empty streams show that nothing is reported either.
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "");
    }
}

// asn1_time_t on its own, including texts no certificate should carry.
TEST(Asn1TimeTest, Conversions)
{
    struct Case {
        int type;
        const char *text;
        time_t want;
    };
    // The row with an offset is 10:05 at one hour east of UTC, which is 09:05 UTC, so it must give
    // the same 1615107900 as the first row.
    const Case cases[] = {
        {V_ASN1_UTCTIME, "210307090500Z", 1615107900},
        {V_ASN1_UTCTIME, "491231235959Z", 2524607999},       // last UTCTime year
        {V_ASN1_UTCTIME, "500101000000Z", -631152000},       // 50 is 1950
        {V_ASN1_UTCTIME, "210307100500+0100", 1615107900},   // offset applied
        {V_ASN1_GENERALIZEDTIME, "20500101000000Z", 2524608000},
        {V_ASN1_GENERALIZEDTIME, "99991231235959Z", 253402300799},
        // No valid time: (time_t)-1.
        {V_ASN1_UTCTIME, "", -1},
        {V_ASN1_UTCTIME, "garbage", -1},
        {V_ASN1_GENERALIZEDTIME, "20211332000000Z", -1},     // month 13
        {V_ASN1_UTCTIME, "2103070905", -1},                  // no zone
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The smart pointer frees the string on each pass, also when the assertion below leaves
        // the test early.
        std::unique_ptr<ASN1_STRING, decltype(&ASN1_STRING_free)> t(ASN1_STRING_type_new(c.type),
                                                                    ASN1_STRING_free);
        // Length -1 makes OpenSSL measure the text itself. The call does not check time syntax, so
        // malformed texts reach asn1_time_t unchanged.
        ASSERT_EQ(ASN1_STRING_set(t.get(), c.text, -1), 1);
        EXPECT_EQ(asn1_time_t(t.get()), c.want);
    }
    // A null pointer gives the same result as a text that is not a valid time.
    EXPECT_EQ(asn1_time_t(nullptr), -1);
}

// Times are UTC whatever the local zone: a listing under zones west and
// east of UTC (POSIX zone strings, which need no time-zone data) gives
// every seconds attribute and every text time as under UTC, and -v the
// same reasons.
TEST(RenderTest, TimesDoNotDependOnTheLocalZone)
{
    toolrun::Trust trust;
    certfactory::TempDir work;
    using certfactory::utc;
    // Read once, so that the expired and future certificates are built around the same moment.
    // Their one-hour margins keep them on the right side of the clock during the three runs below.
    const time_t now = time(nullptr);
    const struct {
        const char *file;
        time_t not_before, not_after;
    } certs[] = {
        {"utctime.pem", utc(2021, 3, 7, 9, 5, 0), utc(2049, 12, 31, 23, 59, 59)},
        {"generalized.pem", utc(1950, 1, 1), utc(2050, 1, 1)},
        {"expired.pem", utc(2020, 6, 30, 22, 0, 0), now - 3600},
        {"future.pem", now + 3600, utc(2049, 1, 1)},
    };
    // The two options take indexes 0 and 1, so the files follow from index 2 in the order of
    // certs: args[4] is expired.pem and args[5] is future.pem. The expected messages rely on this,
    // so a new option or certificate shifts them.
    std::vector<std::string> args = {"-X", "-v"};
    for (const auto &c : certs) {
        Cert cert = certfactory::make(
            {.subject = {{"CN", c.file}}, .not_before = c.not_before, .not_after = c.not_after},
            &trust.ca);
        args.push_back(work.file(c.file));
        certfactory::write_pem(args.back(), {cert.get()});
    }
    // Two rows for four certificates: the expired and the not yet valid one fail verification and
    // must not appear in the listing.
    const std::vector<std::vector<std::string>> want = {
        {"1615107900", "Mar 07 09:05:00 2021 GMT", "2524607999", "Dec 31 23:59:59 2049 GMT"},
        {"-631152000", "Jan 01 00:00:00 1950 GMT", "2524608000", "Jan 01 00:00:00 2050 GMT"},
    };
    // Built after the loop above, because it needs the file paths added there. The messages follow
    // argument order.
    const std::string reasons =
        "x509tool: " + args[4] + ": verification failed at depth 0: certificate has expired\n" +
        "x509tool: " + args[5] + ": verification failed at depth 0: certificate is not yet valid\n";
    // POSIX zone strings count hours west of UTC as positive, so EST5 is five hours behind and
    // JST-9 nine hours ahead. Read as local time in the last zone, 2049-12-31 23:59:59 UTC would
    // become 08:59:59 on 1 January 2050, so a slip changes even the year.
    for (const char *zone : {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "JST-9"}) {
        SCOPED_TRACE(zone);
        // A fresh copy for each run, so that the environment gets one added TZ entry and does not
        // collect those of earlier zones.
        std::vector<std::string> env = trust.env;
        env.push_back(std::string("TZ=") + zone);
        testproc::Outcome o = testproc::run_tool(args, env);
        // The tool exits with 0 although two of its four files failed verification; the failures
        // show in the error output and in the missing elements.
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, reasons);
        Doc doc = xmlview::parse(o.out);
        ASSERT_NE(doc, nullptr) << o.out;
        std::vector<std::vector<std::string>> got;
        // Each child of the root stands for one listed certificate. They are collected in document
        // order, so the final comparison also checks that the listing keeps the order of the
        // arguments.
        for (const xmlNode *info : elements(xmlDocGetRootElement(doc.get()))) {
            const xmlNode *validity = child(info, "validity");
            const xmlNode *before = child(validity, "not-before");
            const xmlNode *after = child(validity, "not-after");
            got.push_back(
                {prop(before, "seconds"), text(before), prop(after, "seconds"), text(after)});
        }
        EXPECT_EQ(got, want);
    }
}

}  // namespace

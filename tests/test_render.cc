// The certificate element tree, rendered in a child and read back with
// libxml2; and the ASN.1 time conversion the validity elements rest on.
#include <cstdint>
#include <functional>
#include <memory>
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
#include "support/xmlview.h"
#include "tags.h"

namespace {

using certfactory::Cert;
using certfactory::Name;
using certfactory::Params;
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
    return testproc::run_child([&] {
        xml_on_board = mode;
        body();
        fflush(stdout);
        return 0;
    });
}

Doc render_doc(X509 *cert)
{
    testproc::Outcome o = render([&] { cert_render(cert); });
    EXPECT_EQ(o.status, 0) << o.err;
    Doc doc = xmlview::parse(o.out);
    EXPECT_NE(doc, nullptr) << "not well-formed:\n" << o.out;
    return doc;
}

// The bytes a text stood for: the output writes bytes 0x80-0xFF as the
// characters U+0080-U+00FF and control bytes as U+E001-U+E01F.
std::string bytes_of(const std::string &utf8)
{
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        uint32_t cp = len == 1 ? c : c & (0x3F >> (len - 1));
        for (int k = 1; k < len && i + k < utf8.size(); k++)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += static_cast<size_t>(len);
        if (cp >= 0xE001 && cp <= 0xE01F)
            cp -= 0xE000;
        out += cp < 0x100 ? static_cast<char>(cp) : '?';
    }
    return out;
}

// A full name with its entries in an order unlike the written one.
Name full_name(const std::string &prefix)
{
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

const std::vector<std::string> kDnOrder = {
    "organization-name", "organizational-unit-name", "country-name", "state-or-province-name",
    "locality-name",     "common-name",              "email-address",
};

TEST(RenderTest, TypicalCertificate)
{
    Cert ca = certfactory::make({.subject = full_name("issuer"), .ca = true, .key_slot = 0});
    Cert cert = certfactory::make({.subject = full_name("router1"),
                                   .key = certfactory::Key::Rsa2048,
                                   .not_before = certfactory::utc(2021, 3, 7, 9, 5, 0),
                                   .not_after = certfactory::utc(2049, 12, 31, 23, 59, 59)},
                                  &ca);
    Doc doc = render_doc(cert.get());
    ASSERT_NE(doc, nullptr);
    const xmlNode *info = xmlDocGetRootElement(doc.get());
    EXPECT_EQ(name(info), "x509-certificate-info");
    EXPECT_EQ(prop(info, "style"), "verbose");
    EXPECT_EQ(names(info), (std::vector<std::string>{"identifier", "issuer", "subject", "validity",
                                                     "signature-algorithm", "public-key"}));
    EXPECT_EQ(text(child(info, "identifier")), "router1 cn");

    for (const char *side : {"issuer", "subject"}) {
        SCOPED_TRACE(side);
        std::string p = side == std::string("issuer") ? "issuer" : "router1";
        EXPECT_EQ(names(child(info, side)), std::vector<std::string>{"distinguished-name"});
        const xmlNode *dn = path(info, {side, "distinguished-name"});
        EXPECT_EQ(names(dn), kDnOrder);
        const std::vector<std::string> want = {p + " org",   p + " unit", "DE", p + " state",
                                               p + " town", p + " cn",   p + "@example.net"};
        for (size_t i = 0; i < want.size(); i++)
            EXPECT_EQ(text(child(dn, kDnOrder[i])), want[i]);
    }

    const xmlNode *validity = child(info, "validity");
    EXPECT_EQ(names(validity), (std::vector<std::string>{"not-before", "not-after"}));
    EXPECT_EQ(text(child(validity, "not-before")), "Mar 07 09:05:00 2021 GMT");
    EXPECT_EQ(prop(child(validity, "not-before"), "seconds"), "1615107900");
    EXPECT_EQ(text(child(validity, "not-after")), "Dec 31 23:59:59 2049 GMT");
    EXPECT_EQ(prop(child(validity, "not-after"), "seconds"), "2524607999");

    EXPECT_EQ(text(child(info, "signature-algorithm")), "ecdsa-with-SHA256");
    EXPECT_EQ(names(child(info, "public-key")), std::vector<std::string>{"public-key-algorithm"});
    EXPECT_EQ(text(path(info, {"public-key", "public-key-algorithm"})), "rsaEncryption");
}

TEST(RenderTest, SubjectNameShapes)
{
    using Fields = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char *name;
        Name subject;
        Fields dn;            // elements under subject/distinguished-name
        const char *identifier;  // null: no identifier element
    };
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
    };
    Cert ca = certfactory::root();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Cert cert = certfactory::make({.subject = c.subject}, &ca);
        Doc doc = render_doc(cert.get());
        ASSERT_NE(doc, nullptr);
        const xmlNode *info = xmlDocGetRootElement(doc.get());
        const xmlNode *dn = path(info, {"subject", "distinguished-name"});
        ASSERT_NE(dn, nullptr);
        Fields got;
        for (const xmlNode *e : elements(dn))
            got.emplace_back(name(e), text(e));
        EXPECT_EQ(got, c.dn);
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
    Cert ca = certfactory::make({.subject = {{"DC", "example"}, {"DC", "net"}}, .ca = true});
    Cert cert = certfactory::leaf(ca, "router1");
    Doc doc = render_doc(cert.get());
    ASSERT_NE(doc, nullptr);
    const xmlNode *info = xmlDocGetRootElement(doc.get());
    EXPECT_EQ(names(child(info, "issuer")), std::vector<std::string>{"distinguished-name"});
    EXPECT_EQ(names(path(info, {"issuer", "distinguished-name"})), std::vector<std::string>{});
    EXPECT_EQ(text(path(info, {"subject", "distinguished-name", "common-name"})), "router1");
}

// Names hold whatever bytes the certificate carries; the output stays
// well-formed and reads back as those bytes.
TEST(RenderTest, HostileNameBytesReadBack)
{
    const std::string long_cn(1100, 'x');
    struct Case {
        const char *name;
        certfactory::NameEntry cn;
        std::string want;
    };
    const Case cases[] = {
        {"markup", {"CN", "<a href=\"x\">&amp;'</a>]]>"}, "<a href=\"x\">&amp;'</a>]]>"},
        {"path-like", {"CN", "../../etc/passwd/"}, "../../etc/passwd/"},
        {"UTF-8", {"CN", "Z\xc3\xbcrich"}, "Z\xc3\xbcrich"},
        {"bytes 0x80-0xFF", {"CN", "\xe9\xff\x80", V_ASN1_T61STRING}, "\xe9\xff\x80"},
        {"control bytes", {"CN", "a\x01\x1b\x7f\t\r\nb", V_ASN1_T61STRING}, "a\x01\x1b\x7f\t\r\nb"},
        {"embedded NUL ends the text", {"CN", std::string("abc\0def", 7)}, "abc"},
        {"cut to 1023 bytes", {"CN", long_cn}, long_cn.substr(0, 1023)},
    };
    Cert ca = certfactory::root();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Cert cert = certfactory::make({.subject = {c.cn, {"O", "org"}}}, &ca);
        Doc doc = render_doc(cert.get());
        ASSERT_NE(doc, nullptr);
        const xmlNode *info = xmlDocGetRootElement(doc.get());
        EXPECT_EQ(bytes_of(text(child(info, "identifier"))), c.want);
        const xmlNode *dn = path(info, {"subject", "distinguished-name"});
        EXPECT_EQ(bytes_of(text(child(dn, "common-name"))), c.want);
        EXPECT_EQ(text(child(dn, "organization-name")), "org");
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
    const Case cases[] = {
        {certfactory::utc(2049, 12, 31, 23, 59, 59), "Dec 31 23:59:59 2049 GMT", "2524607999"},  // UTCTime
        {certfactory::utc(2050, 1, 1), "Jan 01 00:00:00 2050 GMT", "2524608000"},  // GeneralizedTime
        {certfactory::utc(9999, 12, 31, 23, 59, 59), "Dec 31 23:59:59 9999 GMT", "253402300799"},
    };
    Cert ca = certfactory::root();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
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
    Doc doc = render_doc(bare.get());
    ASSERT_NE(doc, nullptr);
    const xmlNode *info = xmlDocGetRootElement(doc.get());
    EXPECT_EQ(names(info), (std::vector<std::string>{"issuer", "subject", "validity"}));
    EXPECT_EQ(names(child(info, "validity")), std::vector<std::string>{});
    EXPECT_EQ(names(path(info, {"subject", "distinguished-name"})), std::vector<std::string>{});
}

TEST(RenderTest, WritesNothingOutsideXmlMode)
{
    Cert cert = certfactory::leaf(certfactory::root());
    X509 *x = cert.get();
    struct Case {
        const char *name;
        unsigned char mode;
        std::function<void()> body;
    };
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
        std::unique_ptr<ASN1_STRING, decltype(&ASN1_STRING_free)> t(ASN1_STRING_type_new(c.type),
                                                                    ASN1_STRING_free);
        ASSERT_EQ(ASN1_STRING_set(t.get(), c.text, -1), 1);
        EXPECT_EQ(asn1_time_t(t.get()), c.want);
    }
    EXPECT_EQ(asn1_time_t(nullptr), -1);
}

}  // namespace

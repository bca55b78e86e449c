// SPDX-License-Identifier: BSD-2-Clause
// The schema of the XML output: hand-made documents it must accept and
// must refuse, and which documents the suite's parser checks against it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/schema.h"
#include "support/xmlview.h"

namespace {

// Makes small XML documents by editing a few valid base texts and checks what the schema says of
// the results. The fragments are joined into one certificate, which the listing and import
// documents wrap. A Variant names a base and its edits, make() applies them, and errors_of()
// parses the text and returns the validation errors, empty for a valid document. Two tables run
// through that path, one expecting no errors and one expecting some. The last test calls
// xmlview::parse() instead, to show which root elements make it validate. The string constants are
// built from those above them, so their order matters.
#define CERT_NS X509TOOL_CERT_NAMESPACE
// Both macros must expand to string literals: they are pasted between neighbouring literals, as in
// "xmlns=\"" CERT_NS "\">", which would not compile with a variable.
#define XNM_NS X509TOOL_XNM_NAMESPACE

// One certificate as the tool writes it, every optional element present.
const std::string kIssuer = R"(
    <issuer>
      <distinguished-name>
        <organization-name>Example</organization-name>
        <common-name>Example Root CA</common-name>
      </distinguished-name>
    </issuer>)";
// The edits rely on text that differs from the issuer's: make() changes the first match, and the
// issuer comes first. "<common-name>router1</common-name>" therefore hits the subject, while
// "Example Root CA" hits the issuer. The fields also stand in the order the schema demands.
const std::string kSubject = R"(
    <subject>
      <distinguished-name>
        <organization-name>Example</organization-name>
        <organizational-unit-name>Lab</organizational-unit-name>
        <country-name>DE</country-name>
        <state-or-province-name>Berlin</state-or-province-name>
        <locality-name>Berlin</locality-name>
        <common-name>router1</common-name>
        <email-address>ops@example.net</email-address>
      </distinguished-name>
    </subject>)";
const std::string kNotBefore =
    R"(<not-before seconds="1798600965">Dec 30 03:22:45 2026 GMT</not-before>)";
// 31536000 seconds, or 365 days, after kNotBefore. The two numbers must differ, so that an edit of
// "1798600965" leaves this element alone.
const std::string kNotAfter =
    R"(<not-after seconds="1830136965">Dec 30 03:22:45 2027 GMT</not-after>)";
const std::string kSignature = "<signature-algorithm>ecdsa-with-SHA256</signature-algorithm>";
const std::string kPublicKey =
    "<public-key><public-key-algorithm>id-ecPublicKey</public-key-algorithm></public-key>";
// Carries no xmlns of its own: inside a listing or an import it takes the wrapper's default
// namespace, and parsed alone it is in none. The two times are joined without white space, because
// several edits search for kNotBefore + kNotAfter as one string.
const std::string kInfo = "<x509-certificate-info style=\"verbose\">\n"
                          "<identifier>router1</identifier>" +
                          kIssuer + kSubject + "\n<validity>" + kNotBefore + kNotAfter +
                          "</validity>\n" + kSignature + kPublicKey +
                          "\n</x509-certificate-info>\n";

// Nothing may stand between the tags and kInfo: the one-tag case searches for ">" + kInfo + the
// end tag and puts "/>" there.
const std::string kListing =
    "<x509-certificate-info-list xmlns=\"" CERT_NS "\">" + kInfo + "</x509-certificate-info-list>";
const std::string kImport = "<x509-certificate-add-results xmlns=\"" CERT_NS "\">" + kInfo +
                            "</x509-certificate-add-results>";
// Just the outer element has the prefix. Its children are in no namespace, since no default one is
// declared, and the refusal table checks that a prefixed source-daemon fails.
const std::string kError = "<xnm:error xmlns:xnm=\"" XNM_NS "\">\n"
                           "  <source-daemon>x509tool</source-daemon>\n"
                           "  <message>Invalid certificate</message>\n"
                           "</xnm:error>\n";

// A document made from base with each (text, replacement) applied once.
struct Variant {
    const char *what;
    // Not owned, so the base must outlive the variant; the bases used here are constants of this
    // namespace.
    const std::string *base;
    // Applied in order, each to the text the earlier ones left. The case with message before
    // source-daemon depends on this: it removes the element first and then inserts it after the
    // message.
    std::vector<std::pair<std::string, std::string>> edits;
};

std::string make(const Variant &v)
{
    std::string doc = *v.base;
    for (const auto &[from, to] : v.edits) {
        // Finds the first match only, so a replacement may contain its own search text: kInfo
        // replaced by kInfo + kInfo gives two certificates and no endless growth.
        size_t at = doc.find(from);
        // A search text that is gone must fail the test. Otherwise an accepting case would pass on
        // the unchanged base and check nothing.
        EXPECT_NE(at, std::string::npos) << v.what << ": no " << from;
        if (at != std::string::npos)
            doc.replace(at, from.size(), to);
    }
    return doc;
}

// Validation errors of text, which must be well-formed.
std::string errors_of(const std::string &text)
{
    // The length is passed along, so the text needs no terminator; "case.xml" is just the name
    // used for the document, and XML_PARSE_NONET forbids network access.
    xmlview::Doc doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), "case.xml",
                                   nullptr, XML_PARSE_NONET));
    // Keeps a typing slip in an edit from counting as a refusal: the fallback string below is not
    // empty, so the refusal test's own check would be satisfied by it.
    EXPECT_TRUE(doc) << "not well-formed:\n" << text;
    return doc ? schema::errors(doc.get()) : "not well-formed";
}

TEST(SchemaTest, AcceptsWhatTheToolWrites)
{
    // Some cases mark the near side of a limit whose far side is in the refusal table. An empty
    // distinguished-name passes but a missing one does not, and a validity without times passes
    // but a certificate without validity does not. The extreme times are the first second of year
    // 0, -62167219200, and of year 10000, 253402300800, so neither a minus sign nor a year of one
    // or five digits may be refused.
    const Variant cases[] = {
        {"listing", &kListing, {}},
        {"empty listing", &kListing, {{kInfo, ""}}},
        {"empty listing as one tag", &kListing,
         {{">" + kInfo + "</x509-certificate-info-list>", "/>"}}},
        {"two certificates", &kListing, {{kInfo, kInfo + kInfo}}},
        {"import", &kImport, {}},
        {"error", &kError, {}},
        {"error message ending in a newline", &kError,
         {{"Invalid certificate", "Error writing to directory d\n"}}},
        {"no optional element",
         &kListing,
         {{"<identifier>router1</identifier>", ""},
          {kSignature, ""},
          {kPublicKey, ""},
          {kNotBefore + kNotAfter, ""},
          {kIssuer, "<issuer><distinguished-name/></issuer>"}}},
        {"only one time", &kListing, {{kNotBefore, ""}}},
        {"empty name values", &kListing,
         {{"<identifier>router1</identifier>", "<identifier></identifier>"},
          {"<common-name>router1</common-name>", "<common-name/>"}}},
        {"control bytes and raw bytes in a name", &kListing,
         {{"<common-name>router1</common-name>",
           "<common-name>&#xe001;&#xe01f;&#x80;&#xff;&lt;&amp;</common-name>"}}},
        {"times before 1970 and after 9999", &kListing,
         {{"seconds=\"1798600965\">Dec 30 03:22:45 2026",
           "seconds=\"-62167219200\">Jan 01 00:00:00 0"},
          {"seconds=\"1830136965\">Dec 30 03:22:45 2027",
           "seconds=\"253402300800\">Jan 01 00:00:00 10000"}}},
        {"a dotted OID", &kListing, {{">ecdsa-with-SHA256<", ">1.2.3.4<"}}},
    };
    for (const Variant &c : cases)
        EXPECT_EQ(errors_of(make(c)), "") << c.what << ":\n" << make(c);
}

TEST(SchemaTest, RefusesWhatTheToolNeverWrites)
{
    // The namespace of another release.
    std::string other_ns = CERT_NS;
    // The slashes on both sides make the match a whole path segment, so a release number inside a
    // longer one is not taken for it.
    const std::string release = "/" X509TOOL_RELEASE "/";
    // If the namespace did not contain the release, find() would give npos and replace() would
    // throw std::out_of_range, failing the test instead of trying an unchanged namespace. A
    // release 2.0, for example, would turn "/2.0/" into "/2.0.1/".
    other_ns.replace(other_ns.find(release), release.size(), "/" X509TOOL_RELEASE ".1/");
    const std::string kOther = "<x509-certificate-info-list xmlns=\"" + other_ns + "\">";
    // Each document stays well-formed, so what refuses it is the schema. The namespace cases
    // change where names belong and leave the structure alone: xmlns="" takes the certificate out
    // of the listing's namespace, and the last case moves the declaration onto the certificate,
    // which is still refused as a root element.
    const Variant cases[] = {
        {"unknown element", &kListing,
         {{"<signature-algorithm>", "<fingerprint>ab</fingerprint><signature-algorithm>"}}},
        {"unknown distinguished-name field", &kListing,
         {{"<common-name>router1</common-name>",
           "<common-name>router1</common-name><domain-component>net</domain-component>"}}},
        {"unknown attribute", &kListing, {{"<validity>", "<validity seconds=\"1\">"}}},
        {"missing subject", &kListing, {{kSubject, ""}}},
        {"missing validity", &kListing,
         {{"<validity>" + kNotBefore + kNotAfter + "</validity>", ""}}},
        {"missing distinguished-name", &kListing, {{kIssuer, "<issuer/>"}}},
        {"missing style", &kListing, {{" style=\"verbose\"", ""}}},
        {"other style", &kListing, {{"style=\"verbose\"", "style=\"brief\""}}},
        {"missing seconds", &kListing, {{" seconds=\"1798600965\"", ""}}},
        {"public key without its algorithm", &kListing, {{kPublicKey, "<public-key/>"}}},
        {"import without a certificate", &kImport, {{kInfo, ""}}},
        {"import of two certificates", &kImport, {{kInfo, kInfo + kInfo}}},
        {"error without source-daemon", &kError,
         {{"<source-daemon>x509tool</source-daemon>", ""}}},
        {"error with an empty message", &kError, {{">Invalid certificate<", "><"}}},
        {"issuer after subject", &kListing, {{kIssuer + kSubject, kSubject + kIssuer}}},
        {"subject twice", &kListing, {{kIssuer, kSubject}}},
        {"common name before organization name", &kListing,
         {{"<organization-name>Example</organization-name>\n"
           "        <common-name>Example Root CA</common-name>",
           "<common-name>Example Root CA</common-name>\n"
           "        <organization-name>Example</organization-name>"}}},
        {"not-after before not-before", &kListing,
         {{kNotBefore + kNotAfter, kNotAfter + kNotBefore}}},
        {"message before source-daemon", &kError,
         {{"<source-daemon>x509tool</source-daemon>", ""},
          {"</message>", "</message><source-daemon>x509tool</source-daemon>"}}},
        {"a name field twice", &kListing,
         {{"<common-name>router1</common-name>",
           "<common-name>router1</common-name><common-name>router2</common-name>"}}},
        {"fractional seconds", &kListing, {{"1798600965", "1798600965.5"}}},
        {"seconds not a number", &kListing, {{"1798600965", "soon"}}},
        {"seconds with a sign", &kListing, {{"1798600965", "+1798600965"}}},
        {"seconds with a leading zero", &kListing, {{"1798600965", "01798600965"}}},
        {"empty seconds", &kListing, {{"1798600965", ""}}},
        {"time in another format", &kListing,
         {{"Dec 30 03:22:45 2026 GMT", "2026-12-30T03:22:45Z"}}},
        {"time in another zone", &kListing, {{"03:22:45 2026 GMT", "03:22:45 2026 CET"}}},
        {"empty signature algorithm", &kListing, {{">ecdsa-with-SHA256<", "><"}}},
        {"text in a container", &kListing, {{"<validity>", "<validity>soon"}}},
        {"element in a text", &kListing,
         {{"<identifier>router1</identifier>", "<identifier><b>router1</b></identifier>"}}},
        {"listing of another release", &kListing,
         {{"<x509-certificate-info-list xmlns=\"" CERT_NS "\">", kOther}}},
        {"listing in no namespace", &kListing, {{" xmlns=\"" CERT_NS "\"", ""}}},
        {"certificate outside the listing's namespace", &kListing,
         {{"<x509-certificate-info style", "<x509-certificate-info xmlns=\"\" style"}}},
        {"error element in no namespace", &kError,
         {{"<xnm:error xmlns:xnm=\"" XNM_NS "\">", "<error>"}, {"</xnm:error>", "</error>"}}},
        {"error fields in the error's namespace", &kError,
         {{"<source-daemon>x509tool</source-daemon>",
           "<xnm:source-daemon>x509tool</xnm:source-daemon>"}}},
        {"certificate as the document", &kListing,
         {{"<x509-certificate-info-list xmlns=\"" CERT_NS "\">", ""},
          {"</x509-certificate-info-list>", ""},
          {"<x509-certificate-info style", "<x509-certificate-info xmlns=\"" CERT_NS "\" style"}}},
    };
    // Asks for some error, not a particular one, so a new case should break one rule at a time to
    // show that this rule is enforced.
    for (const Variant &c : cases)
        EXPECT_NE(errors_of(make(c)), "") << c.what << ":\n" << make(c);
}

// The parser every suite reads the tool's XML with checks the tool's
// documents, and the certificate element written alone, but leaves other
// documents to their tests.
TEST(SchemaTest, SuiteParserChecksTheToolsDocuments)
{
    // Well-formed, so a failed parse can only come from the validation.
    const std::string bad_listing = make({"", &kListing, {{" style=\"verbose\"", ""}}});
    EXPECT_FALSE(xmlview::parse(bad_listing));
    EXPECT_FALSE(xmlview::parse(make({"", &kError, {{"<message>", "<message><b/>"}}})));
    EXPECT_TRUE(xmlview::parse(kListing));
    EXPECT_TRUE(xmlview::parse(kError));

    // Here the root is a certificate in no namespace, which the parser accepts. The edit below
    // shows that it was validated and not just let through.
    EXPECT_TRUE(xmlview::parse(kInfo));
    const std::string bad_info = make({"", &kInfo, {{"<validity>", "<validity>soon"}}});
    EXPECT_FALSE(xmlview::parse(bad_info));

    // Not the tool's: another namespace, or another element in none.
    EXPECT_TRUE(xmlview::parse("<x509-certificate-info-list xmlns=\"urn:example:x509\"><x/>"
                               "</x509-certificate-info-list>"));
    // The schema knows validity, but as a root in no namespace it does not trigger the check, so
    // its unknown child passes.
    EXPECT_TRUE(xmlview::parse("<validity><x/></validity>"));
}

}  // namespace

// SPDX-License-Identifier: BSD-2-Clause
// A listing's account of the files it passes over. Each one is told in one
// place: the -v line, with -a in XML mode an element of the same facts
// named by a reason token, and a mark that the listing is incomplete (for
// -c), which a common name already reported does not set. The limit is
// told the same way.
#include <cstdio>
#include <cstring>
#include <string>

#include <openssl/x509_vfy.h>

#include "certtool.h"
#include "machine_failures.h"
#include "platform/mgmtxml.h"
#include "tags.h"

namespace {

bool incomplete = false;

// The reason tokens of the passed-over element. A failure of the C
// library is named by its errno name, or E and the number when it has
// none; the machine's failures end the run and are never passed over.
const char *errno_token(int error_number, char *buf, size_t size)
{
    if (const char *name = strerrorname_np(error_number))
        return name;
    snprintf(buf, size, "E%d", error_number < 0 ? -error_number : error_number);
    return buf;
}

const char *refusal_token(const verify_result &why, char *buf, size_t size)
{
    switch (why.kind) {
    case VERIFY_SYSTEM:
    case VERIFY_WRITE_FAILED:
        return errno_token(why.error_number, buf, size);
    case VERIFY_NOT_REGULAR:
        return "not-regular-file";
    case VERIFY_TOO_LARGE:
        return "too-large";
    case VERIFY_CHANGED:
        return "changed";
    case VERIFY_NO_CERTIFICATE:
        return "no-certificate";
    case VERIFY_DAMAGED:
        return "damaged-pem";
    case VERIFY_TOO_MANY:
        return "too-many-certificates";
    case VERIFY_REJECTED:
        return "verification-failed";
    default:
        return nullptr;
    }
}

// The listing's own reasons, by enum cert_pass_reason.
struct ListingReason {
    const char *token;  // null: never an element (text mode only)
    const char *text;
    bool counts;        // makes the listing incomplete
};
constexpr ListingReason kListingReasons[] = {
    {nullptr, "no common name", true},
    {"name-already-reported", "common name already reported: ", false},
    {"path-too-long", "path too long", true},
};
static_assert(sizeof kListingReasons / sizeof kListingReasons[0] == CERT_PASS_PATH_TOO_LONG + 1);

bool element_wanted()
{
    return cert_account && xml_on_board;
}

void close_element()
{
    xml_subtree_close();
    xml_subtree_once();
}

// <x509-certificate-passed-over reason="TOKEN"> with the path, the text
// that -v prints and, for a verification that failed, OpenSSL's error.
void passed_over_element(const char *path, const char *token, const char *text, const char *name,
                         const verify_result *why)
{
    xml_subtree_open(nullptr, ACCOUNT_TAG(ACCOUNT_TAG_X509_CERTIFICATE_PASSED_OVER),
                     "reason=\"%s\"", token);
    xml_send_all(nullptr, ACCOUNT_TAG(ACCOUNT_TAG_FILENAME), 1, nullptr, path);
    xml_subtree_open(nullptr, ACCOUNT_TAG(ACCOUNT_TAG_MESSAGE), nullptr);
    xml_send(nullptr, 1, "%s%s", text, name ? name : "");
    xml_subtree_close();
    if (why && why->kind == VERIFY_REJECTED) {
        xml_subtree_open(nullptr, ACCOUNT_TAG(ACCOUNT_TAG_VERIFY_ERROR),
                         "code=\"%d\" depth=\"%d\"", why->x509_error, why->depth);
        xml_send(nullptr, 1, "%s", X509_verify_cert_error_string(why->x509_error));
        xml_subtree_close();
    }
    close_element();
    cert_check_resources();
}

void tell(const char *path, const char *token, bool counts, const char *text, const char *name,
          const verify_result *why)
{
    cert_reason(path, text, name, nullptr);
    if (counts)
        incomplete = true;
    if (element_wanted() && token)
        passed_over_element(path ? path : "", token, text, name, why);
}

}  // namespace

extern "C" void cert_passed_over(const char *path, enum cert_pass_reason reason, const char *name)
{
    const ListingReason &r = kListingReasons[reason];
    tell(path, r.token, r.counts, r.text, name, nullptr);
}

extern "C" void cert_passed_over_refusal(const char *path, const struct verify_result *why)
{
    char text[CERT_REASON_MAX];
    char token[16];
    tell(path, refusal_token(*why, token, sizeof token), true,
         cert_reason_text(why, text, sizeof text), nullptr, why);
}

extern "C" void cert_passed_over_errno(const char *path, int error_number)
{
    const verify_result why = verify_outcome(VERIFY_SYSTEM, error_number);
    cert_passed_over_refusal(path, &why);
}

extern "C" void cert_passed_over_entry(const char *dir, const char *entry)
{
    // Put together only when a line or an element shows it.
    std::string path;
    if (cert_verbose || element_wanted())
        path = std::string(dir) + "/" + entry;
    cert_passed_over(path.c_str(), CERT_PASS_PATH_TOO_LONG, nullptr);
}

extern "C" void cert_limit_reached(void)
{
    if (cert_verbose)
        fprintf(stderr, "%s: limit of %d certificates reached; the rest is not examined\n",
                cert_stderr_name(), CERT_LIST_MAX);
    incomplete = true;
    if (!element_wanted())
        return;
    char limit[32];
    snprintf(limit, sizeof limit, "limit=\"%d\"", CERT_LIST_MAX);
    xml_send_all(nullptr, ACCOUNT_TAG(ACCOUNT_TAG_X509_CERTIFICATE_LIMIT_REACHED), 1, limit,
                 nullptr);
    cert_check_resources();
}

extern "C" int cert_listing_complete(void)
{
    return !incomplete;
}

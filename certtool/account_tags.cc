// SPDX-License-Identifier: BSD-2-Clause
// The tag vocabulary of a listing's account (-a): the files passed over
// and the limit, in the row order that tags.h numbers, and a null
// terminator.
#include "tags.h"

#include <string_view>

constexpr tag_entry account_ui_tags[] = {
    {"NONE", 0x0},                               // ACCOUNT_TAG_NONE
    {"filename", 0x30002},                       // ACCOUNT_TAG_FILENAME
    {"message", 0x30002},                        // ACCOUNT_TAG_MESSAGE
    {"verify-error", 0x30002},                   // ACCOUNT_TAG_VERIFY_ERROR
    {"x509-certificate-limit-reached", 0x30004}, // ACCOUNT_TAG_X509_CERTIFICATE_LIMIT_REACHED
    {"x509-certificate-passed-over", 0x1},       // ACCOUNT_TAG_X509_CERTIFICATE_PASSED_OVER
    {nullptr, 0x0},                              // ACCOUNT_TAG_COUNT
};

namespace {

constexpr bool row_is(int row, std::string_view name)
{
    return account_ui_tags[row].name != nullptr && account_ui_tags[row].name == name;
}

}  // namespace

static_assert(sizeof account_ui_tags / sizeof account_ui_tags[0] == ACCOUNT_TAG_COUNT + 1);
static_assert(account_ui_tags[ACCOUNT_TAG_COUNT].name == nullptr);
static_assert(row_is(ACCOUNT_TAG_FILENAME, "filename"));
static_assert(row_is(ACCOUNT_TAG_MESSAGE, "message"));
static_assert(row_is(ACCOUNT_TAG_VERIFY_ERROR, "verify-error"));
static_assert(row_is(ACCOUNT_TAG_X509_CERTIFICATE_LIMIT_REACHED, "x509-certificate-limit-reached"));
static_assert(row_is(ACCOUNT_TAG_X509_CERTIFICATE_PASSED_OVER, "x509-certificate-passed-over"));

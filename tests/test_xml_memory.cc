// SPDX-License-Identifier: BSD-2-Clause
// The XML document when memory runs out: writing an element needs none, a
// call that needs some is refused before it writes anything, and the
// report and the unwind still end the document, allocating nothing
// themselves. operator new of this test binary fails on request, as it
// would with memory gone for good.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "certtool.h"
#include "platform/mgmtxml.h"
#include "support/process.h"
#include "support/xmlview.h"
#include "tags.h"

namespace {

bool new_fails = false;

}  // namespace

void *operator new(size_t size)
{
    if (!new_fails) {
        if (void *p = malloc(size != 0 ? size : 1))
            return p;
    }
    throw std::bad_alloc();
}

// Every form that the runtime or GoogleTest may call is replaced, so that
// each allocation is freed by its own kind.
void *operator new[](size_t size) { return operator new(size); }

void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    try {
        return operator new(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void *operator new[](size_t size, const std::nothrow_t &tag) noexcept
{
    return operator new(size, tag);
}

void operator delete(void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }

namespace {

using xmlview::elements;
using xmlview::name;
using xmlview::names;
using xmlview::text;

const tag_entry *const kList = X509_TAG(X509_TAG_X509_CERTIFICATE_INFO_LIST);
const tag_entry *const kInfo = X509_TAG(X509_TAG_X509_CERTIFICATE_INFO);
const tag_entry *const kIdentifier = X509_TAG(X509_TAG_IDENTIFIER);
const tag_entry *const kNotBefore = X509_TAG(X509_TAG_NOT_BEFORE);

// More than any text the output library builds in its fixed rooms.
const std::string kWide(16 * 1024, '&');

TEST(XmlMemory, RefusedCallLeavesTheDocumentToTheReport)
{
    testproc::Outcome o = testproc::run_child([] {
        xml_on_board = 1;
        xml_subtree_open(nullptr, kList, "%s", xml_attr_xmlns("urn:example:x509"));
        xml_send_open(nullptr, kInfo, 4, xml_attr_style("verbose"), nullptr);
        new_fails = true;
        const int rc[] = {
            xml_send_all(nullptr, kIdentifier, 1, nullptr, kWide.c_str()),
            xml_subtree_open(nullptr, kNotBefore, "%s", kWide.c_str()),
            xml_output_error(),
            xml_send_all(nullptr, kIdentifier, 1, nullptr, "after"),
        };
        xml_error(0, 0, "x509tool", 0, 0, 0, 0, 0, "%s", "Cannot allocate memory");
        xml_subtree_unwind();
        new_fails = false;
        for (int r : rc)
            fprintf(stderr, "%d ", r);
        return 0;
    });
    // Escaping and writing a wide text takes no memory; formatting one
    // does, and refuses that call and every later one but the report's.
    EXPECT_EQ(o.err, "0 -1 " + std::to_string(ENOMEM) + " -1 ");
    xmlview::Doc doc = xmlview::parse(o.out);
    ASSERT_TRUE(doc) << o.out;
    std::vector<xmlNode *> info = elements(xmlDocGetRootElement(doc.get()));
    ASSERT_EQ(names(info), std::vector<std::string>{"x509-certificate-info"});
    std::vector<xmlNode *> kids = elements(info[0]);
    ASSERT_EQ(names(kids), (std::vector<std::string>{"identifier", "error"}));
    EXPECT_EQ(text(kids[0]), kWide);
    EXPECT_EQ(text(xmlview::child(kids[1], "message")), "Cannot allocate memory");
}

// A run whose document lost a part for want of memory does not exit 0:
// cert_exit ends it with the report naming memory, written without any.
TEST(XmlMemory, ExitAfterARefusalReportsMemory)
{
    testproc::Outcome o = testproc::run_child([]() -> int {
        xml_on_board = 1;
        cert_output_open();
        xml_subtree_open(nullptr, kList, "%s", xml_attr_xmlns("urn:example:x509"));
        xml_send_all(nullptr, kIdentifier, 1, nullptr, "router1");
        new_fails = true;
        xml_send_open(nullptr, kInfo, 4, xml_attr_style(kWide.c_str()), nullptr);
        xml_subtree_close();
        cert_exit(0);
    });
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.err, "");
    xmlview::Doc doc = xmlview::parse(o.out);
    ASSERT_TRUE(doc) << o.out;
    std::vector<xmlNode *> kids = elements(xmlDocGetRootElement(doc.get()));
    ASSERT_EQ(names(kids), (std::vector<std::string>{"identifier", "error"}));
    EXPECT_EQ(text(xmlview::child(kids[1], "message")), "Cannot allocate memory");
}

}  // namespace

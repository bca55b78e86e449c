// SPDX-License-Identifier: BSD-2-Clause
// Arbitrary bytes parsed as certificates (one DER certificate, and every
// PEM certificate up to eight) and each rendered as XML into a memory
// stream. Every rendering must be one well-formed document whose root is
// the certificate's element; the schema check, which costs more than the
// rest together, is made for every rendering whose element structure was
// not seen before in this process and for a fixed share of the others
// chosen by the text, so that an input's own check decides the same way
// whenever it runs alone. Otherwise the target traps.
#include <libxml/parser.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

#include "certtool.h"
#include "ossl.h"
#include "platform/mgmtxml.h"
#include "support/schema.h"

namespace {

// The checks' own code is left out of the coverage the fuzzer steers by.
#define ORACLE __attribute__((no_sanitize("coverage")))

using ossl::BioPtr;
using ossl::X509Ptr;

// One rendering in eight is checked against the schema besides the new
// structures.
constexpr uint64_t kSchemaShare = 8;

// The XML output library writes to stdout, here a memory stream over a
// buffer that each rendering rewinds: no system call per run.
char xml_buf[1 << 20];

// Certificates are parsed in a library context without algorithms: the
// renderer reads only the name of the key's algorithm, and a key decoder
// built for each certificate would cost more than all the rest of a run.
OSSL_LIB_CTX *no_algorithms = nullptr;

// One parser for all runs: a fresh one per run costs more than the parse.
xmlParserCtxtPtr parser = nullptr;

// The element structures checked so far: names in document order, each
// with its children in parentheses. The structure is what the schema
// mostly judges.
std::unordered_set<std::string> structures_seen;

ORACLE void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

ORACLE void structure(const xmlNode *n, std::string &out)
{
    for (; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        out += reinterpret_cast<const char *>(n->name);
        out += '(';
        structure(n->children, out);
        out += ')';
    }
}

ORACLE uint64_t fnv1a(std::string_view s)
{
    uint64_t h = 0xcbf29ce484222325u;
    for (unsigned char c : s)
        h = (h ^ c) * 0x100000001b3u;
    return h;
}

ORACLE bool schema_due(const xmlNode *root, std::string_view text)
{
    std::string shape;
    structure(root, shape);
    bool fresh = structures_seen.insert(std::move(shape)).second;
    return fresh || fnv1a(text) % kSchemaShare == 0;
}

// Renders cert alone and traps unless what came out is one well-formed
// document that the schema, when it is asked, accepts as a listing's
// certificate.
void check_render(X509 *cert)
{
    rewind(stdout);
    cert_render(cert);
    check(fflush(stdout) == 0);
    long len = ftell(stdout);
    check(len > 0 && static_cast<size_t>(len) < sizeof xml_buf);
    std::string_view text(xml_buf, static_cast<size_t>(len));
    xmlDocPtr doc = xmlCtxtReadMemory(parser, text.data(), static_cast<int>(text.size()),
                                      "render.xml", nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    check(doc != nullptr);
    const xmlNode *root = xmlDocGetRootElement(doc);
    check(root != nullptr && strcmp(reinterpret_cast<const char *>(root->name),
                                    "x509-certificate-info") == 0);
    if (schema_due(root, text)) {
        std::string refused = schema::info_errors(root);
        if (!refused.empty()) {
            fprintf(stderr, "not valid against the schema:\n%s%.*s", refused.c_str(),
                    static_cast<int>(text.size()), text.data());
            __builtin_trap();
        }
    }
    xmlFreeDoc(doc);
}

// d2i_X509 in that context.
X509Ptr parse(const unsigned char **in, long len)
{
    X509 *x = X509_new_ex(no_algorithms, nullptr);
    if (x != nullptr && d2i_X509(&x, in, len) == nullptr) {
        X509_free(x);  // a failed d2i has already freed it and set x to null
        return nullptr;
    }
    return X509Ptr(x);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    xml_on_board = 1;
    stdout = fmemopen(xml_buf, sizeof xml_buf, "w");
    parser = xmlNewParserCtxt();
    no_algorithms = OSSL_LIB_CTX_new();
    if (stdout == nullptr || parser == nullptr || no_algorithms == nullptr ||
        OSSL_PROVIDER_load(no_algorithms, "null") == nullptr)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 64 * 1024)
        return -1;  // certificate files are small; keep runs fast
    const unsigned char *p = data;
    if (X509Ptr der = parse(&p, static_cast<long>(size)))
        check_render(der.get());
    BioPtr bio(BIO_new_mem_buf(data, static_cast<int>(size)));
    for (int i = 0; bio && i < 8; i++) {
        X509 *pem = X509_new_ex(no_algorithms, nullptr);
        if (pem == nullptr || !PEM_read_bio_X509(bio.get(), &pem, nullptr, nullptr)) {
            X509_free(pem);
            break;
        }
        check_render(X509Ptr(pem).get());
    }
    ERR_clear_error();
    return 0;
}

// SPDX-License-Identifier: BSD-2-Clause
// RELAX NG validation of the tool's XML. The schema is parsed once per
// process; each check has its own validation context and collects the
// validator's messages instead of letting libxml2 print them.
#include "support/schema.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include <libxml/relaxng.h>

namespace schema {
namespace {

constexpr char kCertNamespace[] = X509TOOL_CERT_NAMESPACE;
constexpr char kErrorNamespace[] = X509TOOL_XNM_NAMESPACE;

// The validator's messages, collected by its error handler, which
// libxml2 calls back: it neither allocates nor throws, so they go into a
// fixed buffer, and what does not fit is marked as cut.
struct Messages {
    char text[8192];
    size_t used = 0;
    bool cut = false;

    std::string str() const
    {
        return std::string(text, used) + (cut ? "(further messages cut)\n" : "");
    }
};

// Appends each message as "line N: text".
void collect(void *out, const xmlError *e) noexcept
{
    Messages &m = *static_cast<Messages *>(out);
    const char *message = e->message ? e->message : "(no message)";
    size_t length = strlen(message);
    const char *end = length > 0 && message[length - 1] == '\n' ? "" : "\n";
    size_t room = sizeof m.text - m.used;
    int n = snprintf(m.text + m.used, room, "line %d: %s%s", e->line, message, end);
    if (n < 0 || static_cast<size_t>(n) >= room) {
        m.cut = true;
        return;  // the piece that did fit is dropped: used stays
    }
    m.used += static_cast<size_t>(n);
}

// libxml2 has declared the handler's error parameter const since 2.12;
// the conversion picks whichever this build has.
template <class Error>
void on_error(void *out, Error *e) noexcept
{
    collect(out, e);
}

struct Loaded {
    xmlRelaxNGPtr grammar = nullptr;
    std::string problems;
};

Loaded load()
{
    Loaded l;
    xmlRelaxNGParserCtxtPtr p = xmlRelaxNGNewParserCtxt(X509TOOL_SCHEMA_PATH);
    Messages m;
    if (p != nullptr) {
        xmlRelaxNGSetParserStructuredErrors(p, on_error, &m);
        l.grammar = xmlRelaxNGParse(p);
        xmlRelaxNGFreeParserCtxt(p);
    }
    l.problems = m.str();
    if (l.grammar == nullptr)
        l.problems = "cannot load the schema " X509TOOL_SCHEMA_PATH "\n" + l.problems;
    return l;
}

const Loaded &loaded()
{
    static const Loaded l = load();
    return l;
}

bool in_namespace(const xmlNode *n, const char *uri)
{
    if (uri == nullptr)
        return n->ns == nullptr;
    return n->ns != nullptr && n->ns->href != nullptr &&
           strcmp(reinterpret_cast<const char *>(n->ns->href), uri) == 0;
}

struct DocFree {
    void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};

// The elements without a namespace under n moved into ns.
void adopt(xmlNode *n, xmlNs *ns)
{
    for (; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        if (n->ns == nullptr)
            n->ns = ns;
        adopt(n->children, ns);
    }
}

// A listing that holds a copy of element, for checking it in place.
std::unique_ptr<xmlDoc, DocFree> listing_of(const xmlNode *element)
{
    std::unique_ptr<xmlDoc, DocFree> doc(xmlNewDoc(reinterpret_cast<const xmlChar *>("1.0")));
    xmlNode *list = xmlNewDocNode(doc.get(), nullptr,
                                  reinterpret_cast<const xmlChar *>("x509-certificate-info-list"),
                                  nullptr);
    xmlDocSetRootElement(doc.get(), list);
    xmlNs *ns = xmlNewNs(list, reinterpret_cast<const xmlChar *>(kCertNamespace), nullptr);
    xmlSetNs(list, ns);
    xmlNode *copy = xmlDocCopyNode(const_cast<xmlNode *>(element), doc.get(), 1);
    xmlAddChild(list, copy);
    adopt(copy, ns);
    return doc;
}

}  // namespace

std::string errors(const xmlDoc *doc)
{
    const Loaded &l = loaded();
    if (l.grammar == nullptr)
        return l.problems;
    if (doc == nullptr)
        return "no document\n";
    xmlRelaxNGValidCtxtPtr v = xmlRelaxNGNewValidCtxt(l.grammar);
    if (v == nullptr)
        return "cannot make a validation context\n";
    Messages m;
    xmlRelaxNGSetValidStructuredErrors(v, on_error, &m);
    int rc = xmlRelaxNGValidateDoc(v, const_cast<xmlDoc *>(doc));
    xmlRelaxNGFreeValidCtxt(v);
    std::string problems = m.str();
    if (rc != 0 && problems.empty())
        problems = "refused by the schema (rc " + std::to_string(rc) + ")\n";
    return rc == 0 ? "" : problems;
}

std::string info_errors(const xmlNode *element)
{
    if (element == nullptr)
        return "no element\n";
    return errors(listing_of(element).get());
}

std::string output_errors(const xmlDoc *doc)
{
    const xmlNode *root = doc ? xmlDocGetRootElement(const_cast<xmlDoc *>(doc)) : nullptr;
    if (root == nullptr)
        return "";
    if (in_namespace(root, kCertNamespace) || in_namespace(root, kErrorNamespace))
        return errors(doc);
    if (in_namespace(root, nullptr) &&
        strcmp(reinterpret_cast<const char *>(root->name), "x509-certificate-info") == 0)
        return info_errors(root);
    return "";
}

}  // namespace schema

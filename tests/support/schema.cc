// SPDX-License-Identifier: BSD-2-Clause
// RELAX NG validation of the tool's XML. The schema is parsed once per
// process; each check has its own validation context and collects the
// validator's messages instead of letting libxml2 print them.
#include "support/schema.h"

#include <cstring>
#include <memory>

#include <libxml/relaxng.h>

namespace schema {
namespace {

constexpr char kCertNamespace[] =
    "http://" X509TOOL_NS_HOST "/tevos/" X509TOOL_RELEASE "/tevos-x509-certificate";
constexpr char kErrorNamespace[] = "http://" X509TOOL_NS_HOST "/xnm/1.1/xnm";

// Appends each message as "line N: text".
void collect(void *out, const xmlError *e)
{
    std::string &s = *static_cast<std::string *>(out);
    s += "line " + std::to_string(e->line) + ": ";
    s += e->message ? e->message : "(no message)";
    if (s.back() != '\n')
        s += '\n';
}

// libxml2 has declared the handler's error parameter const since 2.12;
// the conversion picks whichever this build has.
template <class Error>
void on_error(void *out, Error *e)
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
    if (p != nullptr) {
        xmlRelaxNGSetParserStructuredErrors(p, on_error, &l.problems);
        l.grammar = xmlRelaxNGParse(p);
        xmlRelaxNGFreeParserCtxt(p);
    }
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
    std::string problems;
    xmlRelaxNGValidCtxtPtr v = xmlRelaxNGNewValidCtxt(l.grammar);
    if (v == nullptr)
        return "cannot make a validation context\n";
    xmlRelaxNGSetValidStructuredErrors(v, on_error, &problems);
    int rc = xmlRelaxNGValidateDoc(v, const_cast<xmlDoc *>(doc));
    xmlRelaxNGFreeValidCtxt(v);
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

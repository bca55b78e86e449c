// SPDX-License-Identifier: BSD-2-Clause
// A small read-only view of XML output through libxml2, a real parser:
// the document, its elements in order, their names, text and attributes.
#ifndef TESTS_SUPPORT_XMLVIEW_H
#define TESTS_SUPPORT_XMLVIEW_H

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "support/schema.h"

namespace xmlview {

struct DocFree {
    void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// Null when the text is not one well-formed document (which also rules
// out a second outermost element), and when it is the tool's output (see
// schema::output_errors) but the schema refuses it; the validator's
// messages then go to standard error. Long text nodes are allowed.
inline Doc parse(const std::string &xml)
{
    Doc doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "out.xml", nullptr,
                          XML_PARSE_NONET | XML_PARSE_HUGE));
    std::string refused = schema::output_errors(doc.get());
    if (refused.empty())
        return doc;
    fprintf(stderr, "not valid against the schema:\n%s", refused.c_str());
    return nullptr;
}

// "" for a null node.
inline std::string name(const xmlNode *n)
{
    return n ? reinterpret_cast<const char *>(n->name) : "";
}

inline std::string ns_href(const xmlNode *n)
{
    return n && n->ns && n->ns->href ? reinterpret_cast<const char *>(n->ns->href) : "";
}

// The text content; "(missing)" for a null node, so that an absent
// element never passes for an empty one.
inline std::string text(const xmlNode *n)
{
    if (!n)
        return "(missing)";
    xmlChar *t = xmlNodeGetContent(n);
    std::string s = t ? reinterpret_cast<const char *>(t) : "";
    xmlFree(t);
    return s;
}

// An attribute's value; "(missing)" when the node or the attribute is absent.
inline std::string prop(const xmlNode *n, const char *attribute)
{
    xmlChar *v = n ? xmlGetProp(n, reinterpret_cast<const xmlChar *>(attribute)) : nullptr;
    std::string s = v ? reinterpret_cast<const char *>(v) : "(missing)";
    xmlFree(v);
    return s;
}

// The child elements in document order (text and comments left out).
inline std::vector<xmlNode *> elements(const xmlNode *parent)
{
    std::vector<xmlNode *> out;
    for (xmlNode *c = parent ? parent->children : nullptr; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE)
            out.push_back(c);
    }
    return out;
}

inline std::vector<std::string> names(const std::vector<xmlNode *> &nodes)
{
    std::vector<std::string> out;
    for (const xmlNode *n : nodes)
        out.push_back(name(n));
    return out;
}

inline std::vector<std::string> names(const xmlNode *parent)
{
    return names(elements(parent));
}

// The first child element of that name; null when there is none.
inline xmlNode *child(const xmlNode *parent, const std::string &wanted)
{
    for (xmlNode *c : elements(parent)) {
        if (name(c) == wanted)
            return c;
    }
    return nullptr;
}

// The bytes a text stood for: the output writes bytes 0x80-0xFF as the
// characters U+0080-U+00FF and control bytes as U+E001-U+E01F.
inline std::string bytes_of(const std::string &utf8)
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

// Follows child elements by name; null as soon as one is missing.
inline xmlNode *path(const xmlNode *n, std::initializer_list<const char *> steps)
{
    xmlNode *at = const_cast<xmlNode *>(n);
    for (const char *s : steps)
        at = at ? child(at, s) : nullptr;
    return at;
}

}  // namespace xmlview

#endif

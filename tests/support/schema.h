// SPDX-License-Identifier: BSD-2-Clause
// The tool's XML checked against its RELAX NG schema (doc/x509tool.rng as
// the build writes it) with libxml2's validator.
#ifndef TESTS_SUPPORT_SCHEMA_H
#define TESTS_SUPPORT_SCHEMA_H

#include <string>

#include <libxml/tree.h>

namespace schema {

// The validator's messages for doc as a whole, one per line; "" when the
// schema accepts it. A schema that cannot be loaded, or a null doc, is
// reported too, so that nothing passes unchecked.
std::string errors(const xmlDoc *doc);

// The same for element checked in place of the one certificate of a
// listing: for an x509-certificate-info that cert_render wrote alone. Its
// elements without a namespace are checked as in the listing's.
std::string info_errors(const xmlNode *element);

// The same for what looks like the tool's output: a document whose root
// element is in the certificate or the error namespace, and an
// x509-certificate-info in no namespace (cert_render's element written
// alone), which is checked as the one certificate of a listing. Any other
// document, such as the output library's own test documents, gives "".
std::string output_errors(const xmlDoc *doc);

}  // namespace schema

#endif

// SPDX-License-Identifier: BSD-2-Clause
// Process-wide state of the tool, shared by the run flow, import, listing
// and the XML output library.
#include <cerrno>

#include "certtool.h"
#include "platform/mgmtxml.h"

extern "C" {
unsigned char xml_on_board = 0;
const char *prog_name = "x509tool";
trust_store_t *trust_store = nullptr;
int cert_verbose = 0;
int cert_account = 0;
const char x509_namespace[] = X509TOOL_CERT_NAMESPACE;
const char x509_trust_selector[] = X509TOOL_TRUST_SELECTOR;

const char *cert_stderr_name(void)
{
    return program_invocation_short_name;
}
}

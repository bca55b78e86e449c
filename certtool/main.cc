// SPDX-License-Identifier: BSD-2-Clause
// x509tool: verifies, imports and lists X.509 certificates, in text or,
// with -X, in XML. Every path ends in cert_exit, which checks the output.
// Memory that cannot be had, by the tool, the C++ runtime or OpenSSL, ends
// the run with a fatal error naming memory: no exception leaves main, and
// none is needed to say so.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <libgen.h>
#include <new>
#include <unistd.h>

#include "certtool.h"
#include "machine_failures.h"
#include "platform/mgmtxml.h"
#include "tags.h"

namespace {

// basename may write into its argument, so it gets a copy that lives as
// long as the process (prog_name may point into it).
char *argv0_copy;

// Without an argv[0] (an empty argument vector, which Linux turns into one
// empty argument) the tool keeps its own name, also for errx, which
// prints the C library's program name.
void set_prog_name(int argc, char **argv)
{
    if (argc < 1 || argv[0] == nullptr || argv[0][0] == '\0') {
        program_invocation_name = const_cast<char *>(prog_name);
        program_invocation_short_name = const_cast<char *>(prog_name);
        return;
    }
    argv0_copy = strdup(argv[0]);
    if (argv0_copy)
        prog_name = basename(argv0_copy);
}

// -X selects XML anywhere on the line, before any message can be written.
void prescan_xml(int argc, char **argv)
{
    for (int i = 0; i < argc; i++) {
        if (argv[i] && strcmp(argv[i], "-X") == 0) {
            xml_on_board = 1;
            return;
        }
    }
}

// --help and --version count only as the first argument; anywhere else
// they are read as any other argument is.
void answer_help_or_version(int argc, char **argv)
{
    if (argc < 2 || !argv[1])
        return;
    if (strcmp(argv[1], "--version") == 0) {
        printf("x509tool %s\n", X509TOOL_VERSION);
        cert_exit(0);
    }
    if (strcmp(argv[1], "--help") == 0) {
        printf("usage: %s [-acTvX] [-w days] file|directory ...\n"
               "       %s [-TvX] -s directory file\n"
               "  -s directory  import file into directory as <common name>.pem\n"
               "  -X            XML output\n"
               "  -T            accepted and ignored\n"
               "  -v            say on standard error why a file is passed over or refused\n"
               "  -a            in an XML listing, an element for every file passed over\n"
               "  -c            exit 2 when a listing passes over a file or reaches the limit\n"
               "  -w days       list only what verifies now and also days from now\n"
               "  --help        this text; --version: the version\n",
               prog_name, prog_name);
        cert_exit(0);
    }
}

// What the command line asks besides -v and -X, which take effect as
// they are read.
struct Options {
    const char *dir = nullptr; // -s: import into it
    bool account = false;      // -a
    bool check = false;        // -c
    long days = -1;            // -w; -1: not given
};

constexpr long kMaxDays = 36500;
constexpr time_t kSecondsPerDay = 86400;

// -w's value: decimal digits only (leading zeros allowed), 0 to kMaxDays.
long parse_days(const char *text)
{
    long days = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9' && days <= kMaxDays; p++)
        days = days * 10 + (*p - '0');
    if (p == text || *p != '\0' || days > kMaxDays)
        cert_fatal("Invalid number of days: %s", text);
    return days;
}

// The leading "+" keeps glibc from permuting: parsing stops at the first
// operand. Values are checked as they are read; the last -s or -w counts.
Options parse_options(int argc, char **argv)
{
    Options o;
    int c;
    while ((c = getopt(argc, argv, "+s:XTvacw:")) != -1) {
        if (c == 'v')
            cert_verbose = 1;
        else if (c == 'a')
            o.account = true;
        else if (c == 'c')
            o.check = true;
        else if (c == 'w')
            o.days = parse_days(optarg);
        if (c != 's')
            continue;
        if (!cert_path_is_dir(optarg))
            cert_fatal("Could not open directory %s", optarg);
        o.dir = optarg;
    }
    return o;
}

// What -a, -c and -w ask of a listing; an import ignores them.
void set_listing_options(const Options &o)
{
    if (o.account && xml_on_board)
        cert_account = 1;
    else if (o.account)
        cert_verbose = 1;
    if (o.days >= 0)
        verify_set_ahead(trust_store, o.days * kSecondsPerDay);
}

[[noreturn]] void run_listing(int count, char **operands, bool check)
{
    if (xml_on_board)
        xml_subtree_open(nullptr, X509_TAG(X509_TAG_X509_CERTIFICATE_INFO_LIST), "%s",
                         xml_attr_xmlns(x509_namespace));
    cert_list(count, operands);
    cert_check_resources();
    if (xml_on_board) {
        xml_subtree_close();
        xml_subtree_once();
    }
    cert_exit(check && !cert_listing_complete() ? 2 : 0);
}

// main without the catch. counted: cert_count_allocations' answer.
[[noreturn]] void run(int argc, char **argv, bool counted)
{
    set_prog_name(argc, argv);
    prescan_xml(argc, argv);
    cert_output_open();
    // Without the count, a failed allocation of OpenSSL's could pass for a
    // verdict; nothing is judged then.
    if (!counted)
        cert_fatal("Cannot count OpenSSL's allocations");
    answer_help_or_version(argc, argv);
    const Options options = parse_options(argc, argv);

    struct verify_result why;
    trust_store = verify_init_trust_why(x509_trust_selector, 9, &why);
    if (!trust_store && verify_failed_for_machine(&why))
        cert_fatal_verify(&why);
    if (!trust_store)
        cert_fatal("cannot initialize trust store");
    // A bundle or configuration that would fail or block a verification
    // fails the run now, whatever the operands are.
    if (!verify_check_trust(trust_store, &why))
        cert_fatal_verify(&why);
    if (optind >= argc)
        cert_fatal("No cert or cert dir provided");

    if (options.dir) {
        cert_import(argv[optind], options.dir);
        cert_exit(0);
    }
    set_listing_options(options);
    run_listing(argc - optind, argv + optind, options.check);
}

}  // namespace

int main(int argc, char **argv)
{
    // Before OpenSSL's first allocation, so that every failed one counts.
    bool counted = cert_count_allocations() != 0;
    try {
        run(argc, argv, counted);
    } catch (const std::bad_alloc &) {
        cert_fatal_errno(ENOMEM);
    }
}

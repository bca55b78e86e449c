// SPDX-License-Identifier: BSD-2-Clause
// Failures of the machine: the count of failed allocations, whoever made
// them, and operator new's handler that feeds it.
#include "machine_failures.h"

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include <openssl/crypto.h>

#include "certtool.h"

namespace {

std::atomic<unsigned long> failed_allocations{0};

void count_failure()
{
    failed_allocations.fetch_add(1, std::memory_order_relaxed);
}

// As OpenSSL's own: a request for no bytes gets null and is no failure.
void *counted_malloc(size_t size, const char *, int)
{
    if (size == 0)
        return nullptr;
    void *p = malloc(size);
    if (!p)
        count_failure();
    return p;
}

void *counted_realloc(void *old, size_t size, const char *, int)
{
    if (size == 0) {
        free(old);
        return nullptr;
    }
    void *p = realloc(old, size);
    if (!p)
        count_failure();
    return p;
}

void counted_free(void *p, const char *, int)
{
    free(p);
}

// Memory kept back for a run that runs out: a failed allocation never
// becomes a C++ exception (its object may need memory that is not there
// either), and the run ends through the fatal report.
constexpr size_t kReserve = 64 * 1024;
void *reserve;

// operator new's handler. The first time it counts the failure and gives
// the reserve back, so that the request is tried again and the work in
// progress finishes; the next check of the failures then ends the run with
// the report. Without a reserve the run ends here with the report naming
// memory, which needs none: the XML output allocates only before it writes
// a call's part, so no element is ever left half written.
void out_of_memory()
{
    count_failure();
    if (reserve) {
        free(reserve);
        reserve = nullptr;
        return;
    }
    cert_fatal_out_of_memory();
}

}  // namespace

extern "C" int cert_count_allocations(void)
{
    int counted = CRYPTO_set_mem_functions(counted_malloc, counted_realloc, counted_free);
    reserve = malloc(kReserve);
    std::set_new_handler(out_of_memory);
    return counted;
}

extern "C" unsigned long cert_failed_allocations(void)
{
    return failed_allocations.load(std::memory_order_relaxed);
}

extern "C" int cert_descriptors_exhausted(void)
{
    int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) {
        close(fd);
        return 0;
    }
    return errno == EMFILE || errno == ENFILE ? errno : 0;
}

extern "C" void cert_check_resources(void)
{
    if (cert_failed_allocations() != 0)
        cert_fatal_errno(ENOMEM);
}

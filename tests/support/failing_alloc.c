/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * A malloc that fails on request, preloaded (LD_PRELOAD) into a program
 * under test. Every allocation of the process counts, whoever makes it: the
 * C library, libcrypto, the C++ runtime's operator new, the program itself.
 *
 *   FAILING_ALLOC_AT=N       the Nth allocation (from 1) returns null with
 *                            errno ENOMEM; all others succeed
 *   FAILING_ALLOC_FROM=N     the Nth allocation and every later one return
 *                            null with errno ENOMEM: memory that is gone
 *                            for good (with _AT, both fail)
 *   FAILING_ALLOC_COUNT=FILE at exit, the number of allocations made is
 *                            written to FILE (to size a sweep); with
 *                            FAILING_ALLOC_IN, of those counted
 *   FAILING_ALLOC_TRACE=FILE the object that made the failed allocation is
 *                            written to FILE, and for libcrypto's also the
 *                            call stack (to tell whose it was); with
 *                            FAILING_ALLOC_FROM, those of every one that
 *                            failed, in order, each ended by an empty line
 *   FAILING_ALLOC_REAL=1     also an allocation that glibc itself could not
 *                            satisfy (a resource limit) is traced; the
 *                            last one is what FILE holds
 *   FAILING_ALLOC_IN=NAME    only allocations made while the function NAME
 *                            (a dynamic symbol, such as one of libcrypto's)
 *                            is on the call stack are counted, so N picks
 *                            the Nth of those: one allocation of one
 *                            library call, whatever the rest of the run
 *                            allocates
 *
 * It can also make the reading of a directory break off, as getdents does
 * when the disk fails (EIO) or the kernel runs out of memory (ENOMEM):
 *
 *   FAILING_READDIR_AT=N     the Nth call of readdir or readdir64 (from 1,
 *                            over all directory streams) returns null with
 *                            errno set; all others are glibc's own
 *   FAILING_READDIR_ERRNO=E  that errno: EIO (the default), ENOMEM or a
 *                            number
 *
 * The work itself is glibc's, through its __libc_ entry points, so that
 * free and malloc_usable_size stay glibc's own.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t n, size_t size);
extern void *__libc_realloc(void *p, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);

static unsigned long fail_at;     /* 0: never */
static unsigned long fail_from;   /* 0: never */
static int trace_real;            /* FAILING_ALLOC_REAL */
static int only_in;               /* FAILING_ALLOC_IN is set */
static unsigned long made;        /* allocations so far */
static int configured;
static uintptr_t in_start, in_end; /* FAILING_ALLOC_IN's code, once found */
static __thread int unwinding;    /* in_function is on this thread's stack */

static unsigned long env_number(const char *name)
{
    const char *s = getenv(name);  /* getenv allocates nothing */
    return s ? strtoul(s, NULL, 10) : 0;
}

static int open_for_writing(const char *path)
{
    return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

static int open_for_appending(const char *path)
{
    return open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

/* The caller's object and, unless it is the dynamic linker or the C
   library, the symbols of the stack, one frame a line: an allocation of
   theirs may hold the lock that unwinding takes. The program's own count
   too, since OpenSSL's allocations reach malloc through the functions the
   tool gives CRYPTO_set_mem_functions. Neither dladdr nor
   backtrace_symbols_fd allocates. */
static void write_trace(void *caller)
{
    const char *path = getenv("FAILING_ALLOC_TRACE");
    Dl_info info;
    if (path == NULL || dladdr(caller, &info) == 0 || info.dli_fname == NULL)
        return;
    int fd = fail_from != 0 ? open_for_appending(path) : open_for_writing(path);
    if (fd < 0)
        return;
    if (write(fd, info.dli_fname, strlen(info.dli_fname)) < 0 || write(fd, "\n", 1) < 0)
        (void)0;
    if (strstr(info.dli_fname, "/ld-linux") == NULL && strstr(info.dli_fname, "/libc.so") == NULL) {
        void *frames[64];
        backtrace_symbols_fd(frames, backtrace(frames, 64), fd);
    }
    if (fail_from != 0 && write(fd, "\n", 1) < 0)
        (void)0;
    close(fd);
}

/* The code of FAILING_ALLOC_IN's function, found among the loaded
   objects (all of them are loaded and relocated before any constructor
   runs). */
static void find_function(void)
{
    const char *name = getenv("FAILING_ALLOC_IN");
    void *start = name ? dlsym(RTLD_DEFAULT, name) : NULL;
    Dl_info info;
    const ElfW(Sym) *sym = NULL;
    if (start == NULL || dladdr1(start, &info, (void **)&sym, RTLD_DL_SYMENT) == 0 || sym == NULL)
        return;
    in_start = (uintptr_t)start;
    in_end = in_start + sym->st_size;
}

/* backtrace loads the unwinder the first time: done here, before any
   allocation can fail, never from inside one. */
__attribute__((constructor)) static void load_unwinder(void)
{
    void *frame[1];
    if (getenv("FAILING_ALLOC_TRACE") != NULL || getenv("FAILING_ALLOC_IN") != NULL)
        (void)backtrace(frame, 1);
    find_function();
}

/* Whether FAILING_ALLOC_IN's function is a caller of this allocation.
   Allocations of the dynamic linker and the C library are never its own
   (and may hold the lock that unwinding takes); nor are those made while
   the stack is being looked at. A return address lies after its call,
   so within (start, end]. */
static int in_function(void *caller)
{
    Dl_info info;
    if (in_end == 0 || unwinding || dladdr(caller, &info) == 0 || info.dli_fname == NULL ||
        strstr(info.dli_fname, "/ld-linux") != NULL || strstr(info.dli_fname, "/libc.so") != NULL)
        return 0;
    unwinding = 1;
    void *frames[64];
    int n = backtrace(frames, 64);
    unwinding = 0;
    for (int i = 0; i < n; i++) {
        uintptr_t pc = (uintptr_t)frames[i];
        if (pc > in_start && pc <= in_end)
            return 1;
    }
    return 0;
}

/* False when this allocation is the one that fails; caller is the
   address the allocation returns to. */
static int may_allocate(void *caller)
{
    if (!configured) {
        fail_at = env_number("FAILING_ALLOC_AT");
        fail_from = env_number("FAILING_ALLOC_FROM");
        trace_real = env_number("FAILING_ALLOC_REAL") != 0;
        only_in = getenv("FAILING_ALLOC_IN") != NULL;
        configured = 1;
    }
    if (only_in && !in_function(caller))
        return 1;
    unsigned long n = __atomic_add_fetch(&made, 1, __ATOMIC_RELAXED);
    if (n == fail_at || (fail_from != 0 && n >= fail_from)) {
        write_trace(caller);
        errno = ENOMEM;
        return 0;
    }
    return 1;
}

/* What glibc returned, traced when it is a real failure and those are
   asked for. */
static void *got(void *p, void *caller)
{
    if (p == NULL && trace_real) {
        int saved = errno;
        write_trace(caller);
        errno = saved;
    }
    return p;
}

void *malloc(size_t size)
{
    void *caller = __builtin_return_address(0);
    return may_allocate(caller) ? got(__libc_malloc(size), caller) : NULL;
}

void *calloc(size_t n, size_t size)
{
    void *caller = __builtin_return_address(0);
    return may_allocate(caller) ? got(__libc_calloc(n, size), caller) : NULL;
}

/* A realloc to size 0 frees and is no allocation. */
void *realloc(void *p, size_t size)
{
    if (p != NULL && size == 0)
        return __libc_realloc(p, 0);
    void *caller = __builtin_return_address(0);
    return may_allocate(caller) ? got(__libc_realloc(p, size), caller) : NULL;
}

void *memalign(size_t alignment, size_t size)
{
    void *caller = __builtin_return_address(0);
    return may_allocate(caller) ? got(__libc_memalign(alignment, size), caller) : NULL;
}

void *aligned_alloc(size_t alignment, size_t size)
{
    return memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size)
{
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void *p = memalign(alignment, size);
    if (p == NULL)
        return ENOMEM;
    *out = p;
    return 0;
}

void *valloc(size_t size)
{
    return memalign((size_t)sysconf(_SC_PAGESIZE), size);
}

/* Written with plain system calls: stdio would allocate. */
__attribute__((destructor)) static void report_count(void)
{
    const char *path = getenv("FAILING_ALLOC_COUNT");
    if (path == NULL)
        return;
    char text[32];
    int len = snprintf(text, sizeof text, "%lu\n", made);
    int fd = open_for_writing(path);
    if (fd < 0)
        return;
    if (len > 0 && write(fd, text, (size_t)len) < 0)
        (void)0;
    close(fd);
}

/* Directory reading that breaks off (FAILING_READDIR_AT). */

typedef struct dirent *(*readdir_function)(DIR *);
typedef struct dirent64 *(*readdir64_function)(DIR *);
static readdir_function real_readdir;
static readdir64_function real_readdir64;
static unsigned long readdir_fail_at;  /* 0: never */
static int readdir_errno;
static unsigned long readdirs;         /* calls so far */

static int errno_named(const char *name)
{
    if (name == NULL || strcmp(name, "EIO") == 0)
        return EIO;
    if (strcmp(name, "ENOMEM") == 0)
        return ENOMEM;
    return (int)strtol(name, NULL, 10);
}

/* glibc's own functions, looked up once at load, never from inside a
   call that may have to fail. */
__attribute__((constructor)) static void load_readdir(void)
{
    readdir_fail_at = env_number("FAILING_READDIR_AT");
    readdir_errno = errno_named(getenv("FAILING_READDIR_ERRNO"));
    real_readdir = (readdir_function)dlsym(RTLD_NEXT, "readdir");
    real_readdir64 = (readdir64_function)dlsym(RTLD_NEXT, "readdir64");
}

/* False when this call is the one that fails (errno is then set). */
static int may_read_directory(void)
{
    unsigned long n = __atomic_add_fetch(&readdirs, 1, __ATOMIC_RELAXED);
    if (n != readdir_fail_at)
        return 1;
    errno = readdir_errno;
    return 0;
}

struct dirent *readdir(DIR *d)
{
    return may_read_directory() ? real_readdir(d) : NULL;
}

struct dirent64 *readdir64(DIR *d)
{
    return may_read_directory() ? real_readdir64(d) : NULL;
}

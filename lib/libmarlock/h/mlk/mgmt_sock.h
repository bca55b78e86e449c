// SPDX-License-Identifier: BSD-2-Clause
/*
 * Management socket client: a local-domain stream socket with a line
 * reader and an output queue on its descriptor.
 */
#ifndef MLK_MGMT_SOCK_H
#define MLK_MGMT_SOCK_H

#include <stdint.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <mlk/fbuf.h>
#include <mlk/fwbuf.h>
#include <mlk/logging.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mgmt_sock_s {
    int32_t   ms_fd;     /* connected stream socket */
    uint32_t  ms_flags;  /* MSF_ bits below, low 11 bits for the output queue */
#define MSF_NONBLOCKING    0x40000000u /* ms_fd has O_NONBLOCK */
#define MSF_INPUT_PENDING  0x20000000u /* input is waiting */
#define MSF_OUTPUT_READY   0x10000000u /* last output wait found it writable */
#define MSF_CONSTRUCTING   0x08000000u /* being built by mgmt_sock_create */
#define MSF_USE_TIMEOUT    0x00100000u /* waits are bounded by ms_timeout */
#define MSF_FWBUF_MASK     0x000007FFu /* flags handed to the output queue */
    fbuf_t   *ms_fbp;    /* input reader on ms_fd */
    fwbuf_t  *ms_fwbp;   /* output queue on ms_fd */
    void     *ms_close_arg;                                   /* for ms_close_func */
    void    (*ms_close_func)(struct mgmt_sock_s *, void *);   /* teardown, second */
    void    (*ms_close_notify)(struct mgmt_sock_s *, uint32_t); /* teardown, first */
    void    (*ms_free_func)(struct mgmt_sock_s *);            /* teardown, last */
    struct timeval ms_timeout;  /* bound on waits under MSF_USE_TIMEOUT */
} mgmt_sock_t;

#define MGMT_ROLLING_SLOTS 32

/* Bytes of the address's path field used: the BSD field's 104, so that a
 * path is cut where it is on BSD (at most 103 bytes and a NUL). */
#define MGMT_SOCK_PATH_FIELD 104

/* mgmt_sock_fdset() for a socket whose descriptor cannot go into an fd_set. */
#define MGMT_SOCK_FD_REFUSED (-2)

/* Turns a socket name into a path; initially mgmt_sock_default_path. */
MLK_EXPORT extern const char *(*mgmt_sock_path_hook)(const char *name);

/* Exported for the management-XML output library. */

/*
 * Connects to the management socket of the given name. Returns a new
 * record owned by the caller (release it with mgmt_sock_close), or null
 * with errno: EINVAL for a null name, ENOENT for an empty path, ENOMEM, or
 * that of the failing socket or connect.
 */
MLK_EXPORT mgmt_sock_t *mgmt_sock_connect(const char *name);

/*
 * Waits for input (bounded by ms_timeout under MSF_USE_TIMEOUT) and returns
 * the next line, without its line end, valid until the next input call on
 * the socket; null for a null msp, at end of input, on a timeout or a
 * failed wait or read.
 */
MLK_EXPORT char *mgmt_sock_input(mgmt_sock_t *msp, uint32_t flags);

/*
 * Queues text for the socket with a line-feed line end; an empty text
 * sends one line feed. Returns 0 for a null text, the bytes taken, or -1
 * with errno (EBADF for a null msp).
 */
MLK_EXPORT int mgmt_sock_puts(mgmt_sock_t *msp, const char *text, uint32_t flags);

/*
 * Tears the socket down; its output queue closes the descriptor once the
 * queued output has gone. A null msp sets errno to EINVAL.
 */
MLK_EXPORT void mgmt_sock_close(mgmt_sock_t *msp, uint32_t flags);

/*
 * One of MGMT_ROLLING_SLOTS slots, handed out in turn; what a caller
 * stores there (a heap pointer) stays there, never freed by the library,
 * also across mgmt_sock_close: the caller frees it before storing anew.
 */
MLK_EXPORT void **mgmt_get_rolling_buffer(void);

/* Internal. */

/*
 * A record over a connected descriptor, which it owns from the call on.
 * Null (the descriptor closed) when memory runs out.
 */
MLK_EXPORT mgmt_sock_t *mgmt_sock_create(int fd);

/* Runs the teardown hooks, closes reader and queue, scrubs and frees. */
MLK_EXPORT void mgmt_sock_destroy(mgmt_sock_t *msp, uint32_t flags);

/*
 * Waits until the socket can be written (or the wait runs out) and hands
 * the bytes to the output queue. Returns what fwbuf_write returns, or -1
 * with errno (EBADF for a null msp).
 */
MLK_EXPORT int mgmt_sock_write(mgmt_sock_t *msp, const void *data, uint32_t length, uint32_t flags);

/*
 * Waits with select for input on inputs or room on outputs; input already
 * buffered counts as ready and turns the wait into a poll. Returns the
 * descriptors select reported ready or, when it reported none or no wait
 * was needed, the sockets with buffered input (0 when the time ran out
 * with nothing ready, after flushing all pending output queues), or -1
 * with errno (EINVAL for a descriptor that an fd_set cannot hold).
 */
MLK_EXPORT int mgmt_sock_wait(mgmt_sock_t **inputs, int ninputs, mgmt_sock_t **outputs,
                   int noutputs, struct timeval *timeout);

/*
 * Puts the sockets to wait for into set, counting buffered input into
 * *ready and the rest into *added. Returns the highest descriptor put in,
 * -1 for none, or MGMT_SOCK_FD_REFUSED (errno EINVAL, nothing touched)
 * when a descriptor lies outside the set.
 */
MLK_EXPORT int mgmt_sock_fdset(mgmt_sock_t **socks, int count, uint32_t bit, fd_set *set,
                    int *ready, int *added);

/* Sets or clears O_NONBLOCK. Returns the previous setting, or -1 (EBADF
 * for a null msp). */
MLK_EXPORT int mgmt_sock_nblockio(mgmt_sock_t *msp, int nblock);

/* Fills a local-domain address for the socket of the given name. */
MLK_EXPORT void mgmt_sock_address(const char *name, struct sockaddr_un *addr);

/* The socket's path, through mgmt_sock_path_hook. */
MLK_EXPORT const char *mgmt_sock_path(const char *name);

/* "%s%s%s_mgmt" of root, run directory and name, in a buffer that the
 * next call overwrites. */
MLK_EXPORT const char *mgmt_sock_default_path(const char *name);

/* The root prefix of system paths, "/". */
MLK_EXPORT const char *path_root(void);

/*
 * The socket's reader. Every record handed out has one; a record without
 * one ends the process.
 */
static inline fbuf_t *mgmt_sock_fbp(const mgmt_sock_t *msp)
{
    INSIST(msp->ms_fbp != NULL);
    return msp->ms_fbp;
}

#ifdef __cplusplus
}
#endif

#endif /* MLK_MGMT_SOCK_H */

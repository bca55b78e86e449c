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

/* The socket's reader; a record without one ends the process. */
static inline fbuf_t *mgmt_sock_fbp(const mgmt_sock_t *msp)
{
    INSIST(msp->ms_fbp != NULL);
    return msp->ms_fbp;
}

/* Turns a socket name into a path; initially mgmt_sock_default_path. */
extern const char *(*mgmt_sock_path_hook)(const char *name);

/* Exported for the management-XML output library. */
mgmt_sock_t *mgmt_sock_connect(const char *name);
char *mgmt_sock_input(mgmt_sock_t *msp, uint32_t flags);
int mgmt_sock_puts(mgmt_sock_t *msp, const char *text, uint32_t flags);
void mgmt_sock_close(mgmt_sock_t *msp, uint32_t flags);
void **mgmt_get_rolling_buffer(void);

/* Internal. */
mgmt_sock_t *mgmt_sock_create(int fd);
void mgmt_sock_destroy(mgmt_sock_t *msp, uint32_t flags);
int mgmt_sock_write(mgmt_sock_t *msp, const void *data, uint32_t length, uint32_t flags);
int mgmt_sock_wait(mgmt_sock_t **inputs, int ninputs, mgmt_sock_t **outputs,
                   int noutputs, struct timeval *timeout);
int mgmt_sock_fdset(mgmt_sock_t **socks, int count, uint32_t bit, fd_set *set,
                    int *ready, int *added);
int mgmt_sock_nblockio(mgmt_sock_t *msp, int nblock);
void mgmt_sock_address(const char *name, struct sockaddr_un *addr);
const char *mgmt_sock_path(const char *name);
const char *mgmt_sock_default_path(const char *name);
const char *path_root(void);

#ifdef __cplusplus
}
#endif

#endif /* MLK_MGMT_SOCK_H */

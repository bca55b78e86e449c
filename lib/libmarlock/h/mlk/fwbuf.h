// SPDX-License-Identifier: BSD-2-Clause
/*
 * Buffered output queue: bytes for one descriptor, written at once where
 * the flags ask and the descriptor takes them, otherwise kept in a queue of
 * heap chunks for later flushes. Queues still holding output after a flush
 * are listed on the process-wide pending list. */
#ifndef MLK_FWBUF_H
#define MLK_FWBUF_H

#include <stdint.h>
#include <mlk/compat.h>
#include <mlk/logging.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fwbuf_chunk_s {
    TAILQ_ENTRY(fwbuf_chunk_s) fwc_link;  /* position in fwb_queue */
    char     *fwc_data;  /* start of the heap buffer */
    char     *fwc_end;   /* end of the queued bytes */
    char     *fwc_pos;   /* first byte not yet written */
    uint32_t  fwc_size;  /* capacity, a multiple of FWBUF_CHUNK_ROUND */
} fwbuf_chunk_t;

TAILQ_HEAD(fwbuf_queue_s, fwbuf_chunk_s);

typedef struct fwbuf_s {
    int32_t   fwb_fd;     /* descriptor written to; -1 once closed */
    uint32_t  fwb_flags;  /* FWBF_ bits below */
#define FWBF_ERROR     0x2u   /* a flush met a hard write error */
#define FWBF_PENDING   0x4u   /* listed on fwbuf_pending */
#define FWBF_SYNC      0x8u   /* write through; flush until empty */
#define FWBF_CLOSING   0x10u  /* close the descriptor once empty, then free */
#define FWBF_CLOSED    0x20u  /* the descriptor has been closed */
#define FWBF_NODRAIN   0x40u  /* close without draining; walk drops closing queues */
#define FWBF_EOL_LF    0x80u  /* each write ends with LF */
#define FWBF_EOL_CRLF  0x100u /* each write ends with CR LF; wins over LF */
#define FWBF_EOL_NONE  0x200u /* no line-end handling; wins over both */
#define FWBF_NONBLOCK  0x400u /* never wait; on the record, writes of at most FWBUF_WRITE_MAX */
#define FWBF_DISCARD   0x800u /* a flush drops queued output */
#define FWBF_IN_WALK   0x40000000u /* internal: flush called by the pending walk */
    struct fwbuf_queue_s *fwb_queue;  /* chunks, oldest first; null only while freed */
    int32_t   fwb_count;  /* bytes queued and not yet written */
    void     *fwb_close_arg;                              /* for fwb_close_func */
    void    (*fwb_close_func)(struct fwbuf_s *, void *);  /* called when freed */
    void    (*fwb_trace_func)(struct fwbuf_s *, const char *, unsigned);
                          /* bytes of every successful write; (fwbp, NULL, 0) when freed */
    void     *fwb_trace_arg;  /* the trace function's own */
} fwbuf_t;

#define FWBUF_CHUNK_ROUND 1024u  /* chunk capacities round up to this */
#define FWBUF_WRITE_MAX   1024u  /* largest write of a FWBF_NONBLOCK record */
#define FWBUF_TRIES       3      /* transient failures allowed in one pass */
#define FWBUF_ROUNDS      100    /* queueing rounds in one fwbuf_write */

/* One entry of the pending list. */
typedef struct fwbuf_pend_s {
    TAILQ_ENTRY(fwbuf_pend_s) fwp_link;
    fwbuf_t *fwp_fwbp;
} fwbuf_pend_t;

TAILQ_HEAD(fwbuf_pend_list_s, fwbuf_pend_s);
MLK_EXPORT extern struct fwbuf_pend_list_s fwbuf_pending;  /* queues still holding output */
MLK_EXPORT extern int32_t fwbuf_npending;                  /* entries on fwbuf_pending */

/*
 * Checked accessors of a record's flags and byte count. A record whose
 * queue head is gone is being freed, and using it ends the process.
 */
static inline void fwbuf_check(const fwbuf_t *fwbp)
{
    INSIST(fwbp->fwb_queue != NULL);
}

static inline uint32_t fwbuf_flags(const fwbuf_t *fwbp)
{
    fwbuf_check(fwbp);
    return fwbp->fwb_flags;
}

static inline void fwbuf_flags_set(fwbuf_t *fwbp, uint32_t bits)
{
    fwbuf_check(fwbp);
    fwbp->fwb_flags |= bits;
}

static inline void fwbuf_flags_clear(fwbuf_t *fwbp, uint32_t bits)
{
    fwbuf_check(fwbp);
    fwbp->fwb_flags &= ~bits;
}

static inline int32_t fwbuf_count(const fwbuf_t *fwbp)
{
    fwbuf_check(fwbp);
    return fwbp->fwb_count;
}

static inline void fwbuf_count_add(fwbuf_t *fwbp, int32_t delta)
{
    fwbuf_check(fwbp);
    fwbp->fwb_count += delta;
}

/* A new queue owning fd, or null when memory runs out (fd left open). */
MLK_EXPORT fwbuf_t *fwbuf_create(int fd, uint32_t flags);

/* Takes length bytes, written or queued. Returns the caller's bytes taken
 * (fewer only when memory runs short), 0 for a zero length, -1 with errno
 * on failure: EBADF for a null fwbp; EPIPE, whatever the length, once a
 * write failed for good or the descriptor is closed; EINVAL for a length
 * beyond INT32_MAX; ENOBUFS when the queue cannot take the whole text; or
 * the error of a write that fails for good, which fails the queue. */
MLK_EXPORT int32_t fwbuf_write(fwbuf_t *fwbp, const void *data, uint32_t length, uint32_t flags);

/* Writes (or discards) queued output. Returns the bytes this call wrote or
 * dropped, or -1. A null fwbp walks fwbuf_pending and returns the entries
 * left on it. */
MLK_EXPORT int32_t fwbuf_flush(fwbuf_t *fwbp, uint32_t flags);

/* Closes the queue: 0 when all output went (descriptor closed, freed), the
 * bytes still queued when the record lives on, listed and closing, for the
 * pending walk to finish; -1 when the closing flush failed, the record
 * carries FWBF_NODRAIN and output remained (ECANCELED) or the queue could
 * not be listed (ENOMEM), its output dropped and the record freed, and -1
 * with EBADF for a null fwbp. */
MLK_EXPORT int32_t fwbuf_close(fwbuf_t *fwbp, uint32_t flags);

/* Internal operations, visible for the tests. */
MLK_EXPORT uint32_t fwbuf_append(fwbuf_t *fwbp, const void *data, uint32_t length, uint32_t flags);
MLK_EXPORT void fwbuf_fix_eol(char *bytes, uint32_t capacity, uint32_t *length, uint32_t flags);
MLK_EXPORT fwbuf_chunk_t *fwbuf_chunk_free(fwbuf_t *fwbp, fwbuf_chunk_t *fwcp);
MLK_EXPORT void fwbuf_close_fd(fwbuf_t *fwbp);
MLK_EXPORT void fwbuf_unpend(fwbuf_t *fwbp);
MLK_EXPORT void fwbuf_destroy(fwbuf_t *fwbp);

/* Allocates for the queue (records, chunks, buffers, pending entries);
 * memory is released with free(). A weak definition: a test binary may
 * supply its own to make chosen allocations fail. */
MLK_EXPORT void *fwbuf_mem_alloc(size_t size);

#ifdef __cplusplus
}
#endif

#endif /* MLK_FWBUF_H */

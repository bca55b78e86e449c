// SPDX-License-Identifier: BSD-2-Clause
/*
 * Buffered input reader: reads one descriptor into a growing heap buffer
 * and hands it out line by line, in place.
 */
#ifndef MLK_FBUF_H
#define MLK_FBUF_H

#include <stdint.h>
#include <mlk/export.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fbuf_s {
    int32_t   fb_fd;     /* descriptor read from; never closed here */
    uint32_t  fb_flags;  /* FBF_ bits below */
#define FBF_EOF             0x1u    /* end of input seen; never cleared */
#define FBF_BLOCKING_READS  0x400u  /* clear O_NONBLOCK around line reads */
    char     *fb_buf;    /* heap buffer of fb_size + 1 bytes */
    char     *fb_pos;    /* first unconsumed byte */
    uint32_t  fb_size;   /* capacity, not counting the final NUL byte */
    int32_t   fb_count;  /* unconsumed bytes from fb_pos on */
} fbuf_t;

#define FBUF_INITIAL_SIZE 8191u  /* capacity at creation */
#define FBUF_MIN_ROOM     1024u  /* free bytes made before every wait */
#define FBUF_GROW_STEP    8192u  /* least growth when moving data cannot make room */

/* A new reader on fd, or null when memory runs out. */
MLK_EXPORT fbuf_t *fbuf_create(int fd);

/*
 * The next line, NUL-terminated and without its line end, valid until the
 * next call; null when no line can be delivered now (errno 0 at plain end
 * of input).
 */
MLK_EXPORT char *fbuf_gets(fbuf_t *fbp);

/* fbuf_gets() with the descriptor blocking for the call when the reader
 * has FBF_BLOCKING_READS. */
MLK_EXPORT char *fbuf_gets_blocking(fbuf_t *fbp);

/*
 * Waits for input and reads it after the unconsumed data. *posp is the end
 * of the unconsumed data on entry; on return it is the start of the new
 * bytes, or the end of the unconsumed data (wherever room-making moved it)
 * when none were added. Returns the number of bytes added, or 0.
 */
MLK_EXPORT int fbuf_fill(fbuf_t *fbp, char **posp);

/* Grows the capacity by extra bytes, moving unconsumed data to the start.
 * Returns 0, or 1 (the reader unchanged) when memory runs out or the
 * capacity would pass INT32_MAX, the most fb_count can count (errno ENOMEM). */
MLK_EXPORT int fbuf_grow(fbuf_t *fbp, unsigned extra);

/* Frees the reader (not its descriptor); null is ignored. */
MLK_EXPORT void fbuf_close(fbuf_t *fbp);

#ifdef __cplusplus
}
#endif

#endif /* MLK_FBUF_H */

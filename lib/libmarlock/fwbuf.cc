// SPDX-License-Identifier: BSD-2-Clause
// Buffered output queue: chunks of queued bytes in front of one descriptor,
// written through at once where the flags ask for it, and a process-wide
// list of queues that still hold output after a flush.
#include <mlk/fwbuf.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

struct fwbuf_pend_list_s fwbuf_pending = TAILQ_HEAD_INITIALIZER(fwbuf_pending);
int32_t fwbuf_npending = 0;

// Every allocation of the module goes through here. Weak, so that a test
// binary can supply its own and make chosen allocations fail.
extern "C" __attribute__((weak)) void *fwbuf_mem_alloc(size_t size)
{
    return malloc(size);
}

namespace {

template <typename T> T *alloc_one()
{
    return static_cast<T *>(fwbuf_mem_alloc(sizeof(T)));
}

// ---- Line ends ----

enum class Eol { None, Lf, CrLf };

Eol eol_mode(uint32_t f)
{
    if (f & FWBF_EOL_NONE)
        return Eol::None;
    if (f & FWBF_EOL_CRLF)
        return Eol::CrLf;
    if (f & FWBF_EOL_LF)
        return Eol::Lf;
    return Eol::None;
}

// The ending of a text as the line-end rule sees it.
enum class Tail { CrLf, LfCr, Lf, Cr, Other };

Tail tail_of(const char *b, uint32_t len)
{
    char last = len > 0 ? b[len - 1] : 0;
    char before = len > 1 ? b[len - 2] : 0;
    if (last == '\n')
        return before == '\r' ? Tail::CrLf : Tail::Lf;
    if (last == '\r')
        return before == '\n' ? Tail::LfCr : Tail::Cr;
    return Tail::Other;
}

// Bytes the rule adds to (b, len) under the flags.
uint32_t eol_growth(const char *b, uint32_t len, uint32_t f)
{
    switch (eol_mode(f)) {
    case Eol::Lf:
        return len > 0 && b[len - 1] == '\n' ? 0 : 1;
    case Eol::CrLf:
        switch (tail_of(b, len)) {
        case Tail::CrLf:
        case Tail::LfCr:
            return 0;
        case Tail::Lf:
        case Tail::Cr:
            return 1;
        case Tail::Other:
            return 2;
        }
        __builtin_unreachable();
    case Eol::None:
        break;
    }
    return 0;
}

// Whether a text must go through the queue to get its line end: it grows,
// or (LF CR in CR LF mode) has its last two bytes swapped there.
bool needs_eol(const char *b, uint32_t len, uint32_t f)
{
    return eol_growth(b, len, f) != 0 ||
           (eol_mode(f) == Eol::CrLf && tail_of(b, len) == Tail::LfCr);
}

void fix_crlf(char *b, uint32_t len)
{
    switch (tail_of(b, len)) {
    case Tail::CrLf:
        break;
    case Tail::LfCr:
        b[len - 2] = '\r';
        b[len - 1] = '\n';
        break;
    case Tail::Lf:
        b[len - 1] = '\r';
        b[len] = '\n';
        break;
    case Tail::Cr:
        b[len] = '\n';
        break;
    case Tail::Other:
        b[len] = '\r';
        b[len + 1] = '\n';
        break;
    }
}

// ---- Chunks ----

fwbuf_chunk_t *last_chunk(fwbuf_t *fwbp)
{
    return TAILQ_LAST(fwbp->fwb_queue, fwbuf_queue_s);
}

uint32_t chunk_room(const fwbuf_chunk_t *c)
{
    return c->fwc_size - static_cast<uint32_t>(c->fwc_end - c->fwc_data);
}

// Bytes of a text that go into the last chunk's room: as many as fit
// beside the reserved line end. In CR LF mode a split keeps the text's
// last two bytes together, so the part for the new chunk ends as the
// whole text does and gets the same line end.
uint32_t fill_amount(uint32_t room, uint32_t reserve, uint32_t length,
                     uint32_t flags)
{
    uint32_t n = room - reserve < length ? room - reserve : length;
    if (n < length && length - n < 2 && length >= 2 &&
        eol_mode(flags) == Eol::CrLf)
        n = length - 2;
    return n;
}

// Copies (data, length) to the end of c, adds the line end, and counts
// the bytes queued.
void chunk_put(fwbuf_t *fwbp, fwbuf_chunk_t *c, const char *data,
               uint32_t length, uint32_t flags, bool whole)
{
    memcpy(c->fwc_end, data, length);
    uint32_t m = length;
    if (whole)
        fwbuf_fix_eol(c->fwc_end, chunk_room(c), &m, flags);
    c->fwc_end += m;
    fwbp->fwb_count += static_cast<int32_t>(m);
}

// A new, empty last chunk of the given capacity, or null.
fwbuf_chunk_t *chunk_new(fwbuf_t *fwbp, uint32_t size)
{
    auto *c = alloc_one<fwbuf_chunk_t>();
    if (c == nullptr)
        return nullptr;
    auto *buf = static_cast<char *>(fwbuf_mem_alloc(size));
    if (buf == nullptr) {
        free(c);
        return nullptr;
    }
    c->fwc_data = c->fwc_pos = c->fwc_end = buf;
    c->fwc_size = size;
    TAILQ_INSERT_TAIL(fwbp->fwb_queue, c, fwc_link);
    return c;
}

// Capacity for need bytes, or 0 when it cannot be represented.
uint32_t chunk_capacity(uint64_t need)
{
    uint64_t size = (need + FWBUF_CHUNK_ROUND - 1) / FWBUF_CHUNK_ROUND *
                    FWBUF_CHUNK_ROUND;
    return size > UINT32_MAX ? 0 : static_cast<uint32_t>(size);
}

// ---- Pending list ----

fwbuf_pend_t *pend_find(const fwbuf_t *fwbp)
{
    fwbuf_pend_t *e;
    TAILQ_FOREACH(e, &fwbuf_pending, fwp_link) {
        if (e->fwp_fwbp == fwbp)
            return e;
    }
    return nullptr;
}

void pend_drop(fwbuf_pend_t *e)
{
    TAILQ_REMOVE(&fwbuf_pending, e, fwp_link);
    fwbuf_npending--;
    free(e);
}

// Lists a queue that still holds output; false when no entry can be had.
bool pend_list(fwbuf_t *fwbp)
{
    if (fwbuf_flags(fwbp) & FWBF_PENDING)
        return true;
    auto *e = alloc_one<fwbuf_pend_t>();
    if (e == nullptr)
        return false;
    e->fwp_fwbp = fwbp;
    TAILQ_INSERT_TAIL(&fwbuf_pending, e, fwp_link);
    fwbuf_npending++;
    fwbuf_flags_set(fwbp, FWBF_PENDING);
    return true;
}

// ---- Writing ----

bool transient(int err)
{
    return err == EINTR || err == ENETUNREACH || err == EHOSTUNREACH;
}

// A write error after which the descriptor will take nothing more.
bool fatal(int err)
{
    return !transient(err) && err != EAGAIN && err != ENOBUFS;
}

// A queue whose descriptor failed for good, or is closed, takes no more
// bytes: whatever it took could never be written.
bool dead(const fwbuf_t *fwbp)
{
    return (fwbuf_flags(fwbp) & (FWBF_ERROR | FWBF_CLOSED)) != 0;
}

// Whether length bytes and the growth of their line end fit under the
// byte count's limit, so that the whole text can be taken.
bool fits(const fwbuf_t *fwbp, uint32_t length, uint32_t growth)
{
    return static_cast<int64_t>(fwbuf_count(fwbp)) + length + growth <= INT32_MAX;
}

// One write system call, limited on a record that must never wait long.
ssize_t write_some(fwbuf_t *fwbp, const char *data, size_t n)
{
    if ((fwbuf_flags(fwbp) & FWBF_NONBLOCK) && n > FWBUF_WRITE_MAX)
        n = FWBUF_WRITE_MAX;
    // A management peer that has gone must give EPIPE, not end the process
    // with SIGPIPE: sockets are written with MSG_NOSIGNAL, other
    // descriptors with write.
    ssize_t r = send(fwbp->fwb_fd, data, n, MSG_NOSIGNAL);
    if (r < 0 && errno == ENOTSOCK)
        r = write(fwbp->fwb_fd, data, n);
    // A count beyond the request would run the chunk pointers past its end.
    return r > static_cast<ssize_t>(n) ? static_cast<ssize_t>(n) : r;
}

void trace(fwbuf_t *fwbp, const char *data, ssize_t r)
{
    if (fwbp->fwb_trace_func != nullptr)
        fwbp->fwb_trace_func(fwbp, data, static_cast<unsigned>(r));
}

struct Pass {
    int32_t written = 0;
    int err = 0;
    bool failed = false;
};

// Accounts r > 0 bytes gone from the first chunk c. Returns whether the
// chunk is done (and freed).
bool consume(fwbuf_t *fwbp, fwbuf_chunk_t *c, ssize_t r, bool discard)
{
    auto n = static_cast<int32_t>(r);
    fwbuf_count_add(fwbp, -n);
    if (!discard)
        trace(fwbp, c->fwc_pos, r);
    c->fwc_pos += n;
    if (c->fwc_pos < c->fwc_end)
        return false;
    fwbuf_chunk_free(fwbp, c);
    return true;
}

// One flush pass over the queue, which holds output. Without FWBF_SYNC it
// ends after one chunk; transient failures spend the try budget.
Pass flush_pass(fwbuf_t *fwbp, uint32_t f)
{
    Pass p;
    bool discard = f & FWBF_DISCARD;
    int tries = FWBUF_TRIES;
    do {
        fwbuf_chunk_t *c = TAILQ_FIRST(fwbp->fwb_queue);
        auto n = static_cast<size_t>(c->fwc_end - c->fwc_pos);
        ssize_t r = discard ? static_cast<ssize_t>(n)
                            : write_some(fwbp, c->fwc_pos, n);
        if (r > 0) {
            p.written += static_cast<int32_t>(r);
            p.err = 0;
            if (consume(fwbp, c, r, discard)) {
                if (!(f & FWBF_SYNC))
                    break;
                tries = FWBUF_TRIES;
            }
        } else if (r == 0) {
            // Sockets and pipes never take nothing; bound such a
            // descriptor by the same budget as a transient failure.
            tries--;
        } else {
            p.err = errno;
            if (transient(p.err)) {
                tries--;
            } else if (!fatal(p.err)) {
                tries = 0;
            } else {
                fwbuf_flags_set(fwbp, FWBF_ERROR);
                p.failed = true;
                break;
            }
        }
    } while (tries > 0 && fwbuf_count(fwbp) != 0);
    return p;
}

// The queue has gone empty: it leaves the pending list (the walk removes
// the entry itself), and a closing queue closes its descriptor.
void settle_empty(fwbuf_t *fwbp, uint32_t f)
{
    fwbuf_flags_clear(fwbp, FWBF_PENDING);
    if (f & FWBF_CLOSING)
        fwbuf_close_fd(fwbp);
    if (!(f & FWBF_IN_WALK))
        fwbuf_unpend(fwbp);
}

int32_t flush_queue(fwbuf_t *fwbp, uint32_t flags)
{
    if (dead(fwbp))
        return -1;
    uint32_t f = flags | fwbuf_flags(fwbp);
    if (f & FWBF_DISCARD)
        f |= FWBF_SYNC;
    else if (f & FWBF_NONBLOCK)
        f &= ~FWBF_SYNC;
    if (fwbuf_count(fwbp) <= 0) {
        settle_empty(fwbp, f);
        return 0;
    }
    Pass p = flush_pass(fwbp, f);
    if (fwbuf_count(fwbp) <= 0)
        settle_empty(fwbp, f);
    if (p.err != 0)
        errno = p.err;
    if (p.failed)
        return -1;
    if (fwbuf_count(fwbp) > 0)
        pend_list(fwbp);  // unlisted when memory is short
    return p.written;
}

// The walk of the pending list: one flush per listed queue; queues that
// failed, emptied or closed leave the list, and closing ones are freed.
int32_t flush_pending(uint32_t flags)
{
    fwbuf_pend_t *e, *next;
    TAILQ_FOREACH_SAFE(e, &fwbuf_pending, fwp_link, next) {
        fwbuf_t *q = e->fwp_fwbp;
        int32_t r = flush_queue(q, flags | FWBF_IN_WALK);
        uint32_t qf = fwbuf_flags(q);
        bool drop = r < 0 || (qf & FWBF_CLOSED) ||
                    ((qf & FWBF_CLOSING) && (flags & FWBF_NODRAIN)) ||
                    fwbuf_count(q) == 0;
        if (!drop)
            continue;
        pend_drop(e);
        fwbuf_flags_clear(q, FWBF_PENDING);
        if (qf & FWBF_CLOSING)
            fwbuf_destroy(q);
    }
    return fwbuf_npending;
}

// Queues (data, length) in rounds; when memory runs short, a flush frees
// what can be written before the next round.
int32_t queue_rounds(fwbuf_t *fwbp, const char *data, uint32_t length,
                     uint32_t f, int32_t total)
{
    for (int round = 0; round < FWBUF_ROUNDS; round++) {
        uint32_t a = fwbuf_append(fwbp, data, length, f);
        total += static_cast<int32_t>(a);
        if ((f & FWBF_NONBLOCK) || a == length)
            break;
        if (fwbuf_flush(fwbp, f) < 0)
            return -1;
        data += a;
        length -= a;
    }
    return total;
}

// Whether the queue can take the whole text under its byte count's limit,
// after a flush has written what the descriptor takes now (none under
// FWBF_NONBLOCK, which never waits). A full queue refuses the text whole,
// with ENOBUFS, rather than take part of it or drop it.
bool has_room(fwbuf_t *fwbp, const char *data, uint32_t length, uint32_t f)
{
    uint32_t growth = eol_growth(data, length, f);
    if (fits(fwbp, length, growth))
        return true;
    if (!(f & FWBF_NONBLOCK) && fwbuf_flush(fwbp, f) < 0)
        return false;
    if (fits(fwbp, length, growth))
        return true;
    errno = ENOBUFS;
    return false;
}

}  // namespace

extern "C" fwbuf_t *fwbuf_create(int fd, uint32_t flags)
{
    auto *fwbp = alloc_one<fwbuf_t>();
    if (fwbp == nullptr)
        return nullptr;
    memset(fwbp, 0, sizeof *fwbp);
    auto *head = alloc_one<fwbuf_queue_s>();
    if (head == nullptr) {
        free(fwbp);
        return nullptr;
    }
    TAILQ_INIT(head);
    fwbp->fwb_queue = head;
    fwbp->fwb_fd = fd;
    fwbp->fwb_flags = flags;
    return fwbp;
}

extern "C" void fwbuf_fix_eol(char *bytes, uint32_t capacity, uint32_t *length,
                              uint32_t flags)
{
    uint32_t len = *length;
    uint32_t growth = eol_growth(bytes, len, flags);
    if (capacity < len || capacity - len < growth)
        return;
    switch (eol_mode(flags)) {
    case Eol::Lf:
        if (growth != 0)
            bytes[len] = '\n';
        break;
    case Eol::CrLf:
        fix_crlf(bytes, len);
        break;
    case Eol::None:
        break;
    }
    *length = len + growth;
}

extern "C" uint32_t fwbuf_append(fwbuf_t *fwbp, const void *data,
                                 uint32_t length, uint32_t flags)
{
    const char *p = static_cast<const char *>(data);
    uint32_t reserve = eol_growth(p, length, flags);
    // The byte count must stay representable; past that the queue is as
    // full as when memory runs out.
    if (!fits(fwbp, length, reserve))
        return 0;
    uint32_t taken = 0;
    fwbuf_chunk_t *last = last_chunk(fwbp);
    if (last != nullptr && reserve <= chunk_room(last)) {
        uint32_t n = fill_amount(chunk_room(last), reserve, length, flags);
        chunk_put(fwbp, last, p, n, flags, n == length);
        if (n == length)
            return length;
        taken = n;
        p += n;
        length -= n;
    }
    uint32_t size = chunk_capacity(static_cast<uint64_t>(reserve) + length);
    fwbuf_chunk_t *c = size != 0 ? chunk_new(fwbp, size) : nullptr;
    if (c == nullptr)
        return taken;
    chunk_put(fwbp, c, p, length, flags, true);
    return taken + length;
}

extern "C" int32_t fwbuf_write(fwbuf_t *fwbp, const void *data, uint32_t length,
                               uint32_t flags)
{
    if (fwbp == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (dead(fwbp)) {
        errno = EPIPE;
        return -1;
    }
    if (length == 0)
        return 0;
    // The result counts the bytes taken; more than it can hold is refused.
    if (length > INT32_MAX) {
        errno = EINVAL;
        return -1;
    }
    const char *p = static_cast<const char *>(data);
    uint32_t f = flags | fwbuf_flags(fwbp);
    if (f & FWBF_NONBLOCK)
        f &= ~FWBF_SYNC;
    if (f & FWBF_EOL_NONE)
        f &= ~(FWBF_EOL_LF | FWBF_EOL_CRLF);
    bool needs = needs_eol(p, length, f);
    int32_t total = 0;
    if (f & FWBF_SYNC) {
        // Older output that cannot be written leaves the queue dead.
        if (fwbuf_count(fwbp) > 0 && fwbuf_flush(fwbp, f) < 0)
            return -1;
        if (fwbuf_count(fwbp) == 0 && !needs) {
            ssize_t r = write_some(fwbp, p, length);
            if (r > 0) {
                trace(fwbp, p, r);
                if (r == static_cast<ssize_t>(length))
                    return static_cast<int32_t>(r);
                total = static_cast<int32_t>(r);
                p += r;
                length -= static_cast<uint32_t>(r);
                // The text already had its line end; the rest alone (a
                // lone LF, say) must not be given another. FWBF_EOL_NONE
                // wins over the other line-end bits.
                f |= FWBF_EOL_NONE;
            } else if (r < 0 && !transient(errno) && errno != EAGAIN) {
                if (fatal(errno))
                    fwbuf_flags_set(fwbp, FWBF_ERROR);
                return -1;
            }
        }
    }
    if (!has_room(fwbp, p, length, f))
        return -1;
    total = queue_rounds(fwbp, p, length, f, total);
    if (total < 0)
        return -1;
    if ((f & FWBF_SYNC) && fwbuf_flush(fwbp, f) < 0)
        return -1;
    return total;
}

extern "C" int32_t fwbuf_flush(fwbuf_t *fwbp, uint32_t flags)
{
    if (fwbp == nullptr)
        return flush_pending(flags);
    return flush_queue(fwbp, flags);
}

extern "C" int32_t fwbuf_close(fwbuf_t *fwbp, uint32_t flags)
{
    if (fwbp == nullptr) {
        errno = EBADF;
        return -1;
    }
    fwbuf_flags_set(fwbp, FWBF_CLOSING);
    uint32_t f = (flags & FWBF_NODRAIN) ? flags : flags | FWBF_SYNC;
    int32_t result = fwbuf_flush(fwbp, f);
    if (result < 0) {
        fwbuf_flags_set(fwbp, FWBF_NODRAIN);
    } else {
        result = fwbuf_count(fwbp);
        if (result == 0) {
            fwbuf_flags_clear(fwbp, FWBF_PENDING);
        } else if (fwbuf_flags(fwbp) & FWBF_NODRAIN) {
            // The record asks not to be drained: what the flush left is
            // dropped with it, and the result must not promise it.
            errno = ECANCELED;
            result = -1;
        } else if (pend_find(fwbp) == nullptr) {
            // Output remains but no entry could be had for it: nothing
            // would ever finish this queue, so it goes now, unwritten.
            fwbuf_flags_set(fwbp, FWBF_NODRAIN);
            errno = ENOMEM;
            result = -1;
        }
    }
    if (fwbuf_flags(fwbp) & (FWBF_CLOSED | FWBF_NODRAIN)) {
        int err = errno;
        fwbuf_destroy(fwbp);
        errno = err;
    }
    return result;
}

extern "C" fwbuf_chunk_t *fwbuf_chunk_free(fwbuf_t *fwbp, fwbuf_chunk_t *fwcp)
{
    fwbuf_chunk_t *next = TAILQ_NEXT(fwcp, fwc_link);
    TAILQ_REMOVE(fwbp->fwb_queue, fwcp, fwc_link);
    free(fwcp->fwc_data);
    free(fwcp);
    return next;
}

extern "C" void fwbuf_close_fd(fwbuf_t *fwbp)
{
    fwbuf_flags_set(fwbp, FWBF_CLOSED);
    if (fwbp->fwb_fd >= 0) {
        int err = errno;  // the caller reports its own failure, not close's
        close(fwbp->fwb_fd);
        errno = err;
    }
    fwbp->fwb_fd = -1;
}

extern "C" void fwbuf_unpend(fwbuf_t *fwbp)
{
    fwbuf_pend_t *e = pend_find(fwbp);
    if (e == nullptr)
        return;
    pend_drop(e);
    fwbuf_flags_clear(fwbp, FWBF_PENDING);
}

extern "C" void fwbuf_destroy(fwbuf_t *fwbp)
{
    if (!(fwbuf_flags(fwbp) & FWBF_CLOSED) && fwbp->fwb_fd >= 0)
        fwbuf_close_fd(fwbp);
    if (fwbp->fwb_close_func != nullptr)
        fwbp->fwb_close_func(fwbp, fwbp->fwb_close_arg);
    fwbuf_unpend(fwbp);
    fwbuf_chunk_t *c = TAILQ_FIRST(fwbp->fwb_queue);
    while (c != nullptr)
        c = fwbuf_chunk_free(fwbp, c);
    free(fwbp->fwb_queue);
    fwbp->fwb_queue = nullptr;
    if (fwbp->fwb_trace_func != nullptr)
        fwbp->fwb_trace_func(fwbp, nullptr, 0);
    free(fwbp);
}

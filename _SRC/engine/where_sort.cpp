/* The irels of a where index in ascending order. The index lists them value by
 * value and key by key, so that read in its own order the lines jump over the
 * whole view and nearly every image word read misses the caches and the TLB;
 * read in ascending order, neighbouring lines share cache lines and pages and
 * the processor sees the stream. The order is made on the kept kernel threads
 * in three steps, each thread on its own memory: each reads the irels of a
 * share of the index's keys and counts them by range of relation lines (an
 * owner); each moves them to their owner's part of a scratch list; each owner
 * marks its irels in its own range of a bitmap and lists the marks in order.
 * The shares are of keys, not positions, so that no thread walks the index up
 * to its first position. The threads are woken once for the three steps: each
 * takes shares of a step until none is left, then waits for the step's end. */
#include <stdlib.h>
#include <malloc.h>
#include <sched.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "engine/executor_int.h"

/* positions one part at least reads: below it a part costs more than it saves */
#define WS_PART_MIN 16384u
/* the keys whose runs are asked from memory ahead of the walk (their place,
 * then, half as far ahead, their first irels) */
#define WS_AHEAD 8u
/* an owner's words of the bitmap are at most 1 << WS_OWNER_SHIFT_MAX lines
 * (256 KB), so that its marks, in the index's order, stay in the core's own
 * cache: a big view has more owners than parts */
#define WS_OWNER_SHIFT_MAX 21u

/* owners of the bitmap for each part at most (unless they would be too big):
 * several, so that the threads of the last step end together, whenever each
 * came and however the irels lie */
#define WS_OWNERS_PER_PART 4u
/* the irels a thread marks ahead of the one it marks, asked for writing */
#define WS_MARK_AHEAD 16u
/* an owner's bitmap is sparse below WS_LIST_SPARSE irels a word: the first
 * WS_LIST_WIDE bits of a word are then listed without a test of their count,
 * a word rarely holding more */
#define WS_LIST_SPARSE 2u
#define WS_LIST_WIDE 4u
/* the irels listed in a thread's buffer before they are copied out */
#define WS_LIST_BUF 1024u

/* count, move, list */
#define WS_STEPS 3u
/* pauses a thread waits for the end of a step before it yields */
#define WS_SPIN 8192u

namespace
{

/* The scratch lists of the last sort and the longest result list given back,
 * kept for the next sort: new memory costs a fault per page, which the
 * threads of the sort take one after another, and giving it back stops every
 * core for a TLB flush. The bitmap is kept all zero. */
struct ws_scratch {
    uint64_t *bits;
    size_t words;
    unsigned int *tmp;
    size_t len;
};
std::mutex _ws_mutex;
ws_scratch _ws_kept = {NULL, 0, NULL, 0};
unsigned int *_ws_kept_out = NULL;
size_t _ws_kept_out_len = 0;

ws_scratch _f_scratch_take(size_t words, size_t len)
{
    ws_scratch sc = {NULL, 0, NULL, 0};
    {
        std::lock_guard<std::mutex> lock(_ws_mutex);
        if (_ws_kept.words >= words) std::swap(sc.bits, _ws_kept.bits), std::swap(sc.words, _ws_kept.words);
        if (_ws_kept.len >= len) std::swap(sc.tmp, _ws_kept.tmp), std::swap(sc.len, _ws_kept.len);
    }
    if (sc.bits == NULL) sc = {(uint64_t *)f_calloc_ok(words, sizeof(uint64_t)), words, sc.tmp, sc.len};
    if (sc.tmp == NULL)
        sc = {sc.bits, sc.words, (unsigned int *)f_malloc_ok(len * sizeof(unsigned int)), len};
    return sc;
}

/* keeps the larger of each list (the bitmap all zero again) */
void _f_scratch_give(ws_scratch sc)
{
    std::lock_guard<std::mutex> lock(_ws_mutex);
    if (sc.words > _ws_kept.words) std::swap(sc.bits, _ws_kept.bits), std::swap(sc.words, _ws_kept.words);
    if (sc.len > _ws_kept.len) std::swap(sc.tmp, _ws_kept.tmp), std::swap(sc.len, _ws_kept.len);
    free(sc.bits);
    free(sc.tmp);
}

/* a result list of len entries: the kept one when it is long enough */
unsigned int *_f_out_take(size_t len)
{
    unsigned int *out = NULL;
    {
        std::lock_guard<std::mutex> lock(_ws_mutex);
        if (_ws_kept_out_len >= len) {
            out = _ws_kept_out;
            _ws_kept_out = NULL;
            _ws_kept_out_len = 0;
        }
    }
    return out != NULL ? out : (unsigned int *)f_malloc_ok(len * sizeof(unsigned int));
}

struct ws_state {
    WHERE_INDEX *w;
    unsigned int n;      /* positions from MP_IREL_FIRST */
    uint64_t keys;       /* the keys of every value in ivals order */
    unsigned int nbits;  /* the relation lines the bitmap holds: every irel is below */
    unsigned int parts;  /* shares of the keys */
    unsigned int shift;  /* an irel's owner: irel >> shift */
    unsigned int owners; /* owners of the bitmap, a few for each part in a small view */
    unsigned int *out;   /* the result by position */
    unsigned int *tmp;   /* the irels by owner */
    uint64_t *bits;
    std::vector<unsigned int> at;    /* [part * owners + owner]: its count, then its next place in tmp */
    std::vector<unsigned int> start; /* owner o's irels are tmp[start[o], start[o + 1]) */
    std::atomic<bool> wrong;         /* an irel past nbits, or one listed twice */
    /* per step: the next share to take, the shares ended, and whether the
     * step is over (its results, and for the count the places, written) */
    std::atomic<unsigned int> next[WS_STEPS], ended[WS_STEPS];
    std::atomic<bool> over[WS_STEPS];
};

/* an irel's owner of the last + 1 of 1 << shift lines each; the irels past
 * nbits go to the last one */
inline unsigned int _f_owner(unsigned int irel, unsigned int shift, unsigned int last)
{
    return std::min(irel >> shift, last);
}

/* f(irel) for each irel of the keys of part i's share, in the index's order */
template <class F> void _f_walk(const ws_state *s, unsigned int i, F f)
{
    const WHERE_INDEX *w = s->w;
    uint64_t e = s->keys * i / s->parts, end = s->keys * (i + 1) / s->parts, first = 0;
    for (unsigned int v = 0; v < w->ivals_len && e < end; v++) {
        unsigned int ival = w->ivals[v], len = w->pks_len[ival];
        if (e >= first + len) {
            first += len;
            continue;
        }
        const unsigned int *pks = w->pks_sorted + w->pks_start[ival];
        for (uint64_t k = e - first; k < len && e < end; k++, e++) {
            if (k + WS_AHEAD < len) {
                __builtin_prefetch(&w->irels_start[pks[k + WS_AHEAD]]);
                __builtin_prefetch(&w->irels_len[pks[k + WS_AHEAD]]);
            }
            if (k + WS_AHEAD / 2 < len)
                __builtin_prefetch(&w->irels_sorted[w->irels_start[pks[k + WS_AHEAD / 2]]]);
            const unsigned int *run = w->irels_sorted + w->irels_start[pks[k]];
            for (unsigned int r = 0, n = w->irels_len[pks[k]]; r < n; r++) f(run[r]);
        }
        first += len;
    }
}

/* step 1: the irels of part i's keys counted by owner, in a list of the
 * thread's own (the parts' rows of at share cache lines) */
void _f_count(ws_state *s, unsigned int i)
{
    std::vector<unsigned int> count(s->owners, 0u);
    const unsigned int shift = s->shift, last = s->owners - 1, nbits = s->nbits;
    bool outside = false;
    _f_walk(s, i, [&](unsigned int irel) {
        outside = outside || irel >= nbits;
        count[_f_owner(irel, shift, last)]++;
    });
    std::copy(count.begin(), count.end(), s->at.begin() + (size_t)i * s->owners);
    if (outside) s->wrong.store(true, std::memory_order_relaxed);
}

/* step 2: the same to their owners' parts of tmp (its places kept, so that a
 * second run writes the same) */
void _f_move(ws_state *s, unsigned int i)
{
    std::vector<unsigned int> at(s->at.begin() + (size_t)i * s->owners,
                                 s->at.begin() + (size_t)(i + 1) * s->owners);
    unsigned int *tmp = s->tmp;
    const unsigned int shift = s->shift, last = s->owners - 1;
    _f_walk(s, i, [&](unsigned int irel) { tmp[at[_f_owner(irel, shift, last)]++] = irel; });
}

/* the set bits of word m, the word's first line base, into out; sparse, the
 * first WS_LIST_WIDE are written whatever the count, which is what moves out
 * on (a loop over the bits would mispredict its end at nearly every word);
 * out has room for 64 past the bits counted so far */
template <bool SPARSE> inline unsigned int _f_list_word(uint64_t m, unsigned int base, unsigned int *out)
{
    const unsigned int n = (unsigned int)__builtin_popcountll(m), wide = SPARSE ? WS_LIST_WIDE : 0;
    for (unsigned int u = 0; u < wide; u++, m &= m - 1)
        out[u] = base + (m ? (unsigned int)__builtin_ctzll(m) : 0u);
    for (unsigned int u = wide; u < n; u++, m &= m - 1) out[u] = base + (unsigned int)__builtin_ctzll(m);
    return n;
}

/* the set bits of words [w0, w1) into out, at most len of them, the words
 * cleared (the bitmap is kept all zero); the count of bits. The bits go
 * through a buffer of the thread's own, so that the writes past the last
 * one stay off the next owner's part of the result. */
template <bool SPARSE>
unsigned int _f_list_words(uint64_t *bits, uint64_t w0, uint64_t w1, unsigned int *out, unsigned int len)
{
    unsigned int buf[WS_LIST_BUF + 64], nbuf = 0, done = 0, seen = 0;
    for (uint64_t k = w0; k < w1; k++) {
        nbuf += _f_list_word<SPARSE>(bits[k], (unsigned int)(k * 64), buf + nbuf);
        bits[k] = 0;
        if (nbuf < WS_LIST_BUF && k + 1 < w1) continue;
        seen += nbuf;
        nbuf = std::min(nbuf, len - done);
        memcpy(out + done, buf, (size_t)nbuf * sizeof(unsigned int));
        done += nbuf;
        nbuf = 0;
    }
    return seen;
}

/* step 3: owner o's irels marked in its words of the bitmap, then listed in
 * order */
void _f_list(ws_state *s, unsigned int o)
{
    const uint64_t words_per_owner = (1ull << s->shift) / 64;
    const uint64_t w0 = o * words_per_owner,
                   w1 = std::min<uint64_t>(w0 + words_per_owner, (s->nbits + 63) / 64);
    uint64_t *bits = s->bits;
    const unsigned int k0 = s->start[o], k1 = s->start[o + 1], len = k1 - k0;
    for (unsigned int k = k0; k < k1; k++) {
        /* the words were last cleared on other cores: asked for writing ahead */
        if (k + WS_MARK_AHEAD < k1 && s->tmp[k + WS_MARK_AHEAD] < s->nbits)
            __builtin_prefetch(&bits[s->tmp[k + WS_MARK_AHEAD] / 64], 1);
        unsigned int irel = s->tmp[k];
        if (irel < s->nbits) bits[irel / 64] |= 1ull << (irel % 64);
    }
    unsigned int *out = s->out + MP_IREL_FIRST + k0;
    const unsigned int seen = (uint64_t)len < WS_LIST_SPARSE * (w1 - w0)
                                  ? _f_list_words<true>(bits, w0, w1, out, len)
                                  : _f_list_words<false>(bits, w0, w1, out, len);
    /* fewer: an irel listed twice; more, a bit left by another sort */
    if (seen != len) s->wrong.store(true, std::memory_order_relaxed);
}

/* the owners' places in tmp from the counts: owner by owner, part by part */
void _f_places(ws_state *s)
{
    uint64_t next = 0;
    for (unsigned int o = 0; o < s->owners; o++) {
        s->start[o] = (unsigned int)next;
        for (unsigned int i = 0; i < s->parts; i++) {
            unsigned int &at = s->at[(size_t)i * s->owners + o];
            unsigned int c = at;
            at = (unsigned int)next;
            next += c;
        }
    }
    QV_ASSERT(next == s->n); /* the index's count is of the same runs */
    s->start[s->owners] = (unsigned int)next;
}

/* the shares of step k a thread takes, one after another, until none is left;
 * the thread that ends the last one sees every other's work, sets the places
 * after the count and declares the step over */
void _f_take(ws_state *s, unsigned int k)
{
    static void (*const fns[WS_STEPS])(ws_state *, unsigned int) = {_f_count, _f_move, _f_list};
    const unsigned int shares = k == WS_STEPS - 1 ? s->owners : s->parts;
    for (unsigned int i; (i = s->next[k].fetch_add(1, std::memory_order_relaxed)) < shares;) {
        fns[k](s, i);
        if (s->ended[k].fetch_add(1, std::memory_order_acq_rel) + 1 < shares) continue;
        if (k == 0) _f_places(s);
        s->over[k].store(true, std::memory_order_release);
    }
}

/* until step k is over: its shares are all taken, so each is on a thread that
 * runs it to its end without waiting */
void _f_wait(ws_state *s, unsigned int k)
{
    /* a share lasts microseconds: the processor is given up only when the
     * thread running it seems stopped */
    for (unsigned int spin = 0; !s->over[k].load(std::memory_order_acquire); spin++)
        if (spin < WS_SPIN)
            __builtin_ia32_pause();
        else
            sched_yield();
}

/* one thread's part of the sort: the shares of each step it takes; a thread
 * that comes late finds every share taken and only waits. One wake of the
 * kernel threads serves the three steps. */
void _f_sort_thread(void *arg)
{
    ws_state *s = (ws_state *)arg;
    for (unsigned int k = 0; k < WS_STEPS; k++) {
        _f_take(s, k);
        _f_wait(s, k);
    }
}

} // namespace

unsigned int *f_where_index_sorted(WHERE_INDEX *w, unsigned int rel_count, unsigned int cpu_count)
{
    QV_ASSERT(w->irel_count > MP_IREL_FIRST);
    ws_state s;
    s.w = w;
    s.n = w->irel_count - MP_IREL_FIRST;
    s.nbits = std::max(rel_count, 1u);
    s.keys = 0;
    for (unsigned int v = 0; v < w->ivals_len; v++) s.keys += w->pks_len[w->ivals[v]];
    s.parts = (unsigned int)std::max<uint64_t>(1, std::min<uint64_t>({cpu_count, s.n / WS_PART_MIN, s.keys}));
    /* owners of a power of two lines, a multiple of 64, at most
     * WS_OWNERS_PER_PART for each part unless that makes their words too
     * many for a core's cache */
    s.shift = 6;
    while ((((uint64_t)s.nbits - 1) >> s.shift) + 1 > (uint64_t)s.parts * WS_OWNERS_PER_PART &&
           s.shift < WS_OWNER_SHIFT_MAX)
        s.shift++;
    s.owners = (unsigned int)((((uint64_t)s.nbits - 1) >> s.shift) + 1);
    s.out = _f_out_take(w->irel_count);
    memset(s.out, 0, MP_IREL_FIRST * sizeof(unsigned int));
    ws_scratch sc = _f_scratch_take(((size_t)s.nbits + 63) / 64, s.n);
    s.tmp = sc.tmp;
    s.bits = sc.bits;
    s.at.assign((size_t)s.parts * s.owners, 0);
    s.start.assign(s.owners + 1, 0);
    s.wrong.store(false, std::memory_order_relaxed);
    for (unsigned int k = 0; k < WS_STEPS; k++) {
        s.next[k].store(0, std::memory_order_relaxed);
        s.ended[k].store(0, std::memory_order_relaxed);
        s.over[k].store(false, std::memory_order_relaxed);
    }
    /* the sort on the kept kernel threads; when none could be started, or
     * with one part, on this thread alone (which then finds what is left) */
    std::vector<EX_POOL_JOB> jobs(s.parts, EX_POOL_JOB{NULL, NULL, _f_sort_thread, &s});
    if (s.parts > 1) (void)f_ex_pool_run(jobs.data(), s.parts);
    _f_sort_thread(&s);
    if (s.wrong.load(std::memory_order_relaxed)) { /* the irels sorted on one thread */
        memcpy(s.out + MP_IREL_FIRST, s.tmp, (size_t)s.n * sizeof(unsigned int));
        qsort(s.out + MP_IREL_FIRST, s.n, sizeof(unsigned int), f_sort);
    }
    _f_scratch_give(sc);
    return s.out;
}

void f_where_index_sorted_free(unsigned int *list)
{
    if (list == NULL) return;
    size_t len = malloc_usable_size(list) / sizeof(unsigned int);
    {
        std::lock_guard<std::mutex> lock(_ws_mutex);
        if (len > _ws_kept_out_len) std::swap(list, _ws_kept_out), std::swap(len, _ws_kept_out_len);
    }
    free(list);
}

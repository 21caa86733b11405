/* The irels of a where index in ascending order. The index lists them value by
 * value and key by key, so that read in its own order the lines jump over the
 * whole view and nearly every image word read misses the caches and the TLB;
 * read in ascending order, neighbouring lines share cache lines and pages and
 * the processor sees the stream. The order is made on the kept kernel threads,
 * each thread on its own memory, in one of two ways.
 *
 * Searched, when the keys' runs are long: each run of a key ascends, so each
 * owner of a range of relation lines finds its irels in every run by a binary
 * search for its first line, marks them in its own range of a bitmap and lists
 * the marks in order at its place, which is the count of the irels the
 * searches passed over. No owner waits for another: the threads are woken once
 * and waited for once.
 *
 * Moved, when the runs are short (a search per key and owner would cost more
 * than the irels): in three steps, each thread reads the irels of a share of
 * the index's keys and counts them by owner; each moves them to their owner's
 * part of a scratch list; each owner marks its irels in its own range of the
 * bitmap and lists the marks in order, or, when the irels are fewer than the
 * bitmap's words, sorts its part of the list by the bits of its lines in one
 * or two passes in its own cache and needs no bitmap: reading and clearing
 * the words of the whole view would cost more than the irels. The shares are
 * of keys, not positions, so that no thread walks the index up to its first
 * position.
 * The threads are woken once for the three steps: each takes shares of a step
 * until none is left, then waits for the step's end. */
#include <stdlib.h>
#include <malloc.h>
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
/* a moved sort whose irels are fewer than one in WS_RADIX_SPARSE words of the
 * bitmap sorts each owner's irels by their bits instead, WS_RADIX_BITS bits a
 * pass at most (two passes cover an owner's 1 << WS_OWNER_SHIFT_MAX lines) */
#define WS_RADIX_SPARSE 1u
#define WS_RADIX_BITS 11u
#define WS_RADIX_PASSES ((WS_OWNER_SHIFT_MAX + WS_RADIX_BITS - 1) / WS_RADIX_BITS)
/* the irels of an owner whose passes go through a scratch of the thread's own
 * at most (an owner of a sparse sort holds fewer than its words) */
#define WS_RADIX_BUF 32768u

/* the owners of a searched sort for each part at most: several, so that the
 * threads end together whenever each came */
#define WS_SEARCH_OWNERS_PER_PART 4u
/* the irels of a run an owner of a searched sort finds on average at least: a
 * search per key and owner costs the reads of a few irels */
#define WS_SEARCH_RUN_MIN 16u
/* the runs ahead of the one searched whose part an owner reads is asked from
 * memory, and the cache lines of that part asked at most */
#define WS_SEARCH_AHEAD 4u
#define WS_SEARCH_LINES 4u

/* count, move, list */
#define WS_STEPS 3u
/* pauses a thread waits for the end of a step before it sleeps */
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
        if (words > 0 && _ws_kept.words >= words)
            std::swap(sc.bits, _ws_kept.bits), std::swap(sc.words, _ws_kept.words);
        if (len > 0 && _ws_kept.len >= len) std::swap(sc.tmp, _ws_kept.tmp), std::swap(sc.len, _ws_kept.len);
    }
    if (sc.bits == NULL && words > 0)
        sc = {(uint64_t *)f_calloc_ok(words, sizeof(uint64_t)), words, sc.tmp, sc.len};
    if (sc.tmp == NULL && len > 0)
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

/* a key's run of irels */
struct ws_run {
    const unsigned int *irels;
    unsigned int len;
};

struct ws_state {
    WHERE_INDEX *w;
    unsigned int n;      /* positions from MP_IREL_FIRST */
    uint64_t keys;       /* the keys of every value in ivals order */
    unsigned int nbits;  /* the relation lines the bitmap holds: every irel is below */
    unsigned int parts;  /* threads asked for; moved, the shares of the keys */
    unsigned int shift;  /* moved, an irel's owner: irel >> shift */
    unsigned int owners; /* owners of the bitmap, a few for each part in a small view */
    bool radix;          /* moved, each owner sorts its irels by their bits: no bitmap */
    uint64_t span;       /* searched, the lines of an owner (a multiple of 64) */
    unsigned int *out;   /* the result by position */
    unsigned int *tmp;   /* the irels by owner */
    uint64_t *bits;
    std::vector<unsigned int> at;    /* [part * owners + owner]: its count, then its next place in tmp */
    std::vector<unsigned int> start; /* owner o's irels are tmp[start[o], start[o + 1]) */
    std::vector<unsigned int> below, mine; /* searched, by owner: its place in out and its count */
    std::vector<ws_run> runs;              /* searched, every key's run in the index's order */
    std::atomic<bool> wrong;               /* an irel past nbits, or one listed twice */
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

/* f(run, len) for each key e to end - 1 of the keys of every value in ivals
 * order: its run of irels, in the index's order */
template <class F> void _f_walk_runs(const WHERE_INDEX *w, uint64_t e, uint64_t end, F f)
{
    uint64_t first = 0;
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
            f(w->irels_sorted + w->irels_start[pks[k]], w->irels_len[pks[k]]);
        }
        first += len;
    }
}

/* f(irel) for each irel of the keys of part i's share, in the index's order */
template <class F> void _f_walk(const ws_state *s, unsigned int i, F f)
{
    _f_walk_runs(s->w, s->keys * i / s->parts, s->keys * (i + 1) / s->parts,
                 [&](const unsigned int *run, unsigned int n) {
                     for (unsigned int r = 0; r < n; r++) f(run[r]);
                 });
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
 * one stay off the next owner's part of the result. They are stored as
 * atomics (plain stores all the same): the owners of a searched sort whose
 * runs are out of order may take places that overlap, before the order is
 * found wrong and made again on one thread. */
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
        for (unsigned int i = 0; i < nbuf; i++)
            std::atomic_ref<unsigned int>(out[done + i]).store(buf[i], std::memory_order_relaxed);
        done += nbuf;
        nbuf = 0;
    }
    return seen;
}

/* the bitmap's words [w0, w1), which hold len marks, listed into out and
 * cleared; the marks listed */
unsigned int _f_list_range(uint64_t *bits, uint64_t w0, uint64_t w1, unsigned int *out, unsigned int len)
{
    return (uint64_t)len < WS_LIST_SPARSE * (w1 - w0) ? _f_list_words<true>(bits, w0, w1, out, len)
                                                      : _f_list_words<false>(bits, w0, w1, out, len);
}

/* the scratch of a thread's radix passes, kept in its cache between owners */
thread_local std::vector<unsigned int> _ws_radix_buf;

/* list[0, len), irels of lines below 1 << shift past a multiple of it, into
 * out in ascending order by their low shift bits (the bits above, the same
 * for each, keep their place), in passes of the bits from the lowest. The
 * passes go between list and a scratch of the thread's own, then the result
 * is copied out in order: scattered, the writes would each miss on lines of
 * out another core last held. */
void _f_radix(unsigned int *list, unsigned int len, unsigned int shift, unsigned int *out)
{
    const unsigned int passes = (shift + WS_RADIX_BITS - 1) / WS_RADIX_BITS,
                       bits = (shift + passes - 1) / passes, mask = (1u << bits) - 1;
    QV_ASSERT(passes <= WS_RADIX_PASSES);
    unsigned int at[WS_RADIX_PASSES][1u << WS_RADIX_BITS];
    memset(at, 0, sizeof at);
    for (unsigned int k = 0; k < len; k++)
        for (unsigned int p = 0; p < passes; p++) at[p][(list[k] >> (p * bits)) & mask]++;
    for (unsigned int p = 0; p < passes; p++)
        for (unsigned int d = 0, next = 0; d <= mask; d++) {
            const unsigned int c = at[p][d];
            at[p][d] = next;
            next += c;
        }
    /* each pass writes one of the scratch's two halves (list and out by turns
     * when the irels are too many for it), the first reading list */
    if (len <= WS_RADIX_BUF && _ws_radix_buf.size() < 2 * (size_t)len) _ws_radix_buf.resize(2 * (size_t)len);
    unsigned int *const scratch = len <= WS_RADIX_BUF ? _ws_radix_buf.data() : NULL;
    const size_t half = _ws_radix_buf.size() / 2;
    unsigned int *from = list;
    for (unsigned int p = 0; p < passes; p++) {
        unsigned int *to = scratch != NULL ? scratch + (p % 2) * half : from == list ? out : list;
        unsigned int *place = at[p];
        for (unsigned int k = 0; k < len; k++) to[place[(from[k] >> (p * bits)) & mask]++] = from[k];
        from = to;
    }
    if (from != out) memcpy(out, from, (size_t)len * sizeof(unsigned int));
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
    unsigned int *out = s->out + MP_IREL_FIRST + k0;
    if (s->radix) {
        _f_radix(s->tmp + k0, len, s->shift, out);
        return;
    }
    for (unsigned int k = k0; k < k1; k++) {
        /* the words were last cleared on other cores: asked for writing ahead */
        if (k + WS_MARK_AHEAD < k1 && s->tmp[k + WS_MARK_AHEAD] < s->nbits)
            __builtin_prefetch(&bits[s->tmp[k + WS_MARK_AHEAD] / 64], 1);
        unsigned int irel = s->tmp[k];
        if (irel < s->nbits) bits[irel / 64] |= 1ull << (irel % 64);
    }
    const unsigned int seen = _f_list_range(bits, w0, w1, out, len);
    /* fewer: an irel listed twice; more, a bit left by another sort */
    if (seen != len) s->wrong.store(true, std::memory_order_relaxed);
}

/* the first irel of run[0, n) at or past line x (n if none): the run ascends
 * over lines spread about evenly below nbits, so that the search starts where
 * x would lie and widens from there, reading a cache line or two where a
 * binary search over the run would miss at each of its first steps. Any run
 * gives a place in [0, n]. */
unsigned int _f_first_at(const unsigned int *run, unsigned int n, unsigned int x, unsigned int nbits)
{
    unsigned int lo, hi = (unsigned int)((uint64_t)n * x / nbits), step = 1;
    if (hi < n && run[hi] < x) { /* past the guess: every irel before lo is below x */
        for (lo = hi + 1, hi = lo; hi < n && run[hi] < x; step *= 2) lo = hi + 1, hi = lo + step;
        hi = std::min(hi, n);
    } else { /* at or before the guess: the place is hi or one before it */
        for (;; step *= 2) {
            lo = hi >= step ? hi - step : 0;
            if (run[lo] < x) {
                lo++;
                break;
            }
            hi = lo;
            if (lo == 0) break;
        }
    }
    return (unsigned int)(std::lower_bound(run + lo, run + hi, x) - run);
}

/* the cache lines where the irels of lines [first, first + width) should lie
 * in run, asked from memory: an owner's part of each run is short and the
 * parts lie far apart, so that each would miss */
inline void _f_ask_part(ws_run run, unsigned int first, unsigned int width, unsigned int nbits)
{
    const uint64_t at = (uint64_t)run.len * first / nbits, len = (uint64_t)run.len * width / nbits + 16;
    for (uint64_t i = 0; i < len && i < 16 * WS_SEARCH_LINES && at + i < run.len; i += 16)
        __builtin_prefetch(run.irels + at + i);
}

/* a searched share: owner o's irels of each run, from the first at or past its
 * first line (a search, the run ascending) to the first past its last
 * one, marked in its words and listed at its place. An irel below its first
 * line among them, a place past the end or marks that are not the irels
 * counted tell a run out of order or an irel listed twice. */
void _f_search(ws_state *s, unsigned int o)
{
    const uint64_t first64 = (uint64_t)o * s->span;
    const unsigned int first = (unsigned int)first64,
                       width = (unsigned int)(std::min<uint64_t>(first64 + s->span, s->nbits) - first64);
    uint64_t *bits = s->bits, below = 0, mine = 0;
    bool unsorted = false;
    const ws_run *runs = s->runs.data();
    const size_t nruns = s->runs.size();
    for (size_t r = 0; r < nruns; r++) {
        if (r + WS_SEARCH_AHEAD < nruns) _f_ask_part(runs[r + WS_SEARCH_AHEAD], first, width, s->nbits);
        const unsigned int *run = runs[r].irels, n = runs[r].len;
        const unsigned int lo = n == 0 ? 0 : _f_first_at(run, n, first, s->nbits);
        unsigned int k = lo;
        for (; k < n && run[k] - first < width; k++) bits[run[k] / 64] |= 1ull << (run[k] % 64);
        unsorted = unsorted || (k < n && run[k] < first);
        below += lo;
        mine += k - lo;
    }
    const bool inside = below + mine <= s->n;
    const unsigned int len = inside ? (unsigned int)mine : 0;
    const unsigned int seen = _f_list_range(bits, first64 / 64, (first64 + width + 63) / 64,
                                            s->out + MP_IREL_FIRST + (inside ? below : 0), len);
    s->below[o] = inside ? (unsigned int)below : 0;
    s->mine[o] = len;
    if (unsorted || !inside || seen != len) s->wrong.store(true, std::memory_order_relaxed);
}

/* whether the owners' places follow one another from 0 to the last irel */
bool _f_searched_whole(const ws_state *s)
{
    uint64_t next = 0;
    for (unsigned int o = 0; o < s->owners; o++) {
        if (s->below[o] != next) return false;
        next += s->mine[o];
    }
    return next == s->n;
}

/* one thread's part of a searched sort: owners until none is left */
void _f_search_thread(void *arg)
{
    ws_state *s = (ws_state *)arg;
    for (unsigned int o; (o = s->next[0].fetch_add(1, std::memory_order_relaxed)) < s->owners;)
        _f_search(s, o);
}

/* the irels of the index in its order, sorted on this thread alone */
void _f_sort_alone(ws_state *s)
{
    unsigned int *out = s->out + MP_IREL_FIRST;
    uint64_t at = 0;
    _f_walk_runs(s->w, 0, s->keys, [&](const unsigned int *run, unsigned int n) {
        QV_ASSERT(at + n <= s->n);
        memcpy(out + at, run, (size_t)n * sizeof(unsigned int));
        at += n;
    });
    QV_ASSERT(at == s->n); /* the index's count is of the same runs */
    qsort(out, s->n, sizeof(unsigned int), f_sort);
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
        s->over[k].notify_all();
    }
}

/* Until step k is over: its shares are all taken, so each is on a thread that
 * runs it to its end without waiting. A share lasts microseconds: the thread
 * spins a while, then sleeps until the step's end wakes it. Yielding in a loop
 * instead kept every waiter runnable, so that on a loaded machine the waiters
 * took turns on the processors with the threads whose shares were still
 * running: a sort of 477,000 irels then spent two thirds of its processor
 * time in sched_yield. (The caller's pool run returns once every thread's
 * part has ended, the wake of the last step included, so that the state
 * outlives it.) */
void _f_wait(ws_state *s, unsigned int k)
{
    for (unsigned int spin = 0; spin < WS_SPIN; spin++) {
        if (s->over[k].load(std::memory_order_acquire)) return;
        __builtin_ia32_pause();
    }
    while (!s->over[k].load(std::memory_order_acquire)) s->over[k].wait(false, std::memory_order_acquire);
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

/* the shares and owners of the bitmap: searched when an owner for each part
 * finds WS_SEARCH_RUN_MIN irels in a run on average, moved otherwise */
void _f_shape(ws_state *s, unsigned int cpu_count)
{
    const uint64_t per_cpu = std::max<uint64_t>(1, std::min<uint64_t>(cpu_count, s->n / WS_PART_MIN));
    const uint64_t owners = std::min<uint64_t>({per_cpu * WS_SEARCH_OWNERS_PER_PART,
                                                s->n / (std::max<uint64_t>(s->keys, 1) * WS_SEARCH_RUN_MIN),
                                                ((uint64_t)s->nbits + 63) / 64});
    if (owners >= per_cpu) {
        s->parts = (unsigned int)per_cpu;
        s->span = (((uint64_t)s->nbits + owners - 1) / owners + 63) / 64 * 64;
        s->owners = (unsigned int)(((uint64_t)s->nbits + s->span - 1) / s->span);
        s->below.assign(s->owners, 0);
        s->mine.assign(s->owners, 0);
        s->radix = false;
        return;
    }
    s->span = 0;
    s->parts = (unsigned int)std::max<uint64_t>(1, std::min(per_cpu, s->keys));
    /* owners of a power of two lines, a multiple of 64, at most
     * WS_OWNERS_PER_PART for each part unless that makes their words too
     * many for a core's cache */
    s->shift = 6;
    while ((((uint64_t)s->nbits - 1) >> s->shift) + 1 > (uint64_t)s->parts * WS_OWNERS_PER_PART &&
           s->shift < WS_OWNER_SHIFT_MAX)
        s->shift++;
    s->owners = (unsigned int)((((uint64_t)s->nbits - 1) >> s->shift) + 1);
    s->at.assign((size_t)s->parts * s->owners, 0);
    s->start.assign(s->owners + 1, 0);
    s->radix = (uint64_t)s->n * WS_RADIX_SPARSE < ((uint64_t)s->nbits + 63) / 64;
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
    _f_shape(&s, cpu_count);
    const bool searched = s.span != 0;
    if (searched)
        _f_walk_runs(w, 0, s.keys, [&](const unsigned int *run, unsigned int n) {
            s.runs.push_back({run, n});
        });
    s.out = _f_out_take(w->irel_count);
    memset(s.out, 0, MP_IREL_FIRST * sizeof(unsigned int));
    ws_scratch sc = _f_scratch_take(s.radix ? 0 : ((size_t)s.nbits + 63) / 64, searched ? 0 : s.n);
    s.tmp = sc.tmp;
    s.bits = sc.bits;
    s.wrong.store(false, std::memory_order_relaxed);
    for (unsigned int k = 0; k < WS_STEPS; k++) {
        s.next[k].store(0, std::memory_order_relaxed);
        s.ended[k].store(0, std::memory_order_relaxed);
        s.over[k].store(false, std::memory_order_relaxed);
    }
    /* the sort on the kept kernel threads; when none could be started, or
     * with one part, on this thread alone (which then finds what is left) */
    void (*const task)(void *) = searched ? _f_search_thread : _f_sort_thread;
    std::vector<EX_POOL_JOB> jobs(s.parts, EX_POOL_JOB{NULL, NULL, task, &s});
    if (s.parts > 1) (void)f_ex_pool_run(jobs.data(), s.parts);
    task(&s);
    if (s.wrong.load(std::memory_order_relaxed) || (searched && !_f_searched_whole(&s))) _f_sort_alone(&s);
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

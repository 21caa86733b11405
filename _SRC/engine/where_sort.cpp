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
 * to its first position. */
#include <stdlib.h>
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

namespace
{

/* The scratch lists of the last sort, kept for the next one: new memory costs
 * a fault per page and giving it back stops every core for a TLB flush. The
 * bitmap is kept all zero. */
struct ws_scratch {
    uint64_t *bits;
    size_t words;
    unsigned int *tmp;
    size_t len;
};
std::mutex _ws_mutex;
ws_scratch _ws_kept = {NULL, 0, NULL, 0};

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

struct ws_state {
    WHERE_INDEX *w;
    unsigned int n;      /* positions from MP_IREL_FIRST */
    uint64_t keys;       /* the keys of every value in ivals order */
    unsigned int nbits;  /* the relation lines the bitmap holds: every irel is below */
    unsigned int parts;  /* shares of the keys */
    unsigned int shift;  /* an irel's owner: irel >> shift */
    unsigned int owners; /* owners of the bitmap, at most parts */
    unsigned int *out;   /* the result by position */
    unsigned int *tmp;   /* the irels by owner */
    uint64_t *bits;
    std::vector<unsigned int> at;    /* [part * owners + owner]: its count, then its next place in tmp */
    std::vector<unsigned int> start; /* owner o's irels are tmp[start[o], start[o + 1]) */
    std::atomic<bool> wrong;         /* an irel past nbits, or one listed twice */
};

struct ws_part {
    ws_state *s;
    unsigned int i;
    void (*fn)(ws_state *s, unsigned int i);
};

/* an irel's owner; the irels past nbits go to the last one */
inline unsigned int _f_owner(const ws_state *s, unsigned int irel)
{
    return std::min(irel >> s->shift, s->owners - 1);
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

/* step 1: the irels of part i's keys counted by owner */
void _f_count(ws_state *s, unsigned int i)
{
    unsigned int *count = &s->at[(size_t)i * s->owners];
    std::fill(count, count + s->owners, 0u);
    bool outside = false;
    _f_walk(s, i, [&](unsigned int irel) {
        outside = outside || irel >= s->nbits;
        count[_f_owner(s, irel)]++;
    });
    if (outside) s->wrong.store(true, std::memory_order_relaxed);
}

/* step 2: the same to their owners' parts of tmp (its places kept, so that a
 * second run writes the same) */
void _f_move(ws_state *s, unsigned int i)
{
    std::vector<unsigned int> at(s->at.begin() + (size_t)i * s->owners,
                                 s->at.begin() + (size_t)(i + 1) * s->owners);
    unsigned int *tmp = s->tmp;
    _f_walk(s, i, [&](unsigned int irel) { tmp[at[_f_owner(s, irel)]++] = irel; });
}

/* step 3: owner o's irels marked in its words of the bitmap, then listed in
 * order and the words cleared */
void _f_list(ws_state *s, unsigned int o)
{
    const uint64_t words_per_owner = (1ull << s->shift) / 64;
    const uint64_t w0 = o * words_per_owner,
                   w1 = std::min<uint64_t>(w0 + words_per_owner, (s->nbits + 63) / 64);
    uint64_t *bits = s->bits;
    for (unsigned int k = s->start[o]; k < s->start[o + 1]; k++) {
        unsigned int irel = s->tmp[k];
        if (irel < s->nbits) bits[irel / 64] |= 1ull << (irel % 64);
    }
    unsigned int *out = s->out + MP_IREL_FIRST + s->start[o], *end = s->out + MP_IREL_FIRST + s->start[o + 1];
    for (uint64_t k = w0; k < w1; k++) {
        for (uint64_t m = bits[k]; m && out != end; m &= m - 1)
            *out++ = (unsigned int)(k * 64) + (unsigned int)__builtin_ctzll(m);
        bits[k] = 0; /* the bitmap is kept all zero */
    }
    if (out != end) s->wrong.store(true, std::memory_order_relaxed); /* an irel listed twice */
}

void _f_part_run(void *arg)
{
    ws_part *part = (ws_part *)arg;
    part->fn(part->s, part->i);
}

/* fn for parts 0 to count - 1, side by side when there are several; a step
 * run again writes the same */
void _f_each(ws_state *s, unsigned int count, void (*fn)(ws_state *s, unsigned int i))
{
    std::vector<ws_part> parts(count);
    std::vector<EX_POOL_JOB> jobs(count);
    for (unsigned int i = 0; i < count; i++) {
        parts[i] = {s, i, fn};
        jobs[i] = {NULL, NULL, _f_part_run, &parts[i]};
    }
    if (count < 2 || f_ex_pool_run(jobs.data(), count) != 0)
        for (unsigned int i = 0; i < count; i++) fn(s, i);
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
    /* owners of a power of two lines, a multiple of 64, at most parts of them */
    s.shift = 6;
    while ((((uint64_t)s.nbits - 1) >> s.shift) + 1 > s.parts) s.shift++;
    s.owners = (unsigned int)((((uint64_t)s.nbits - 1) >> s.shift) + 1);
    s.out = (unsigned int *)f_calloc_ok(w->irel_count, sizeof(unsigned int));
    ws_scratch sc = _f_scratch_take(((size_t)s.nbits + 63) / 64, s.n);
    s.tmp = sc.tmp;
    s.bits = sc.bits;
    s.at.assign((size_t)s.parts * s.owners, 0);
    s.start.assign(s.owners + 1, 0);
    s.wrong.store(false, std::memory_order_relaxed);
    _f_each(&s, s.parts, _f_count);
    _f_places(&s);
    _f_each(&s, s.parts, _f_move);
    _f_each(&s, s.owners, _f_list);
    if (s.wrong.load(std::memory_order_relaxed)) { /* the irels sorted on one thread */
        memcpy(s.out + MP_IREL_FIRST, s.tmp, (size_t)s.n * sizeof(unsigned int));
        qsort(s.out + MP_IREL_FIRST, s.n, sizeof(unsigned int), f_sort);
    }
    _f_scratch_give(sc);
    return s.out;
}

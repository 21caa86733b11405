/* The irels of a where index in ascending order. The index lists them value by
 * value and key by key, so that read in its own order the lines jump over the
 * whole view and nearly every image word read misses the caches and the TLB;
 * read in ascending order, neighbouring lines share cache lines and pages and
 * the processor sees the stream. The order is made on the kept kernel threads:
 * each marks the irels of a share of the positions in a bitmap of the view's
 * relation lines, then each counts, and lists, the marks of a share of it. */
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "engine/executor_int.h"

/* positions one part at least reads: below it a part costs more than it saves */
#define WS_PART_MIN 16384u
/* irels read from the index at a time */
#define WS_RUN 1024u

namespace
{

struct ws_state {
    WHERE_INDEX *w;
    uint64_t *bits;
    unsigned int nbits;
    unsigned int parts;
    unsigned int *out;
    std::atomic<bool> outside; /* an irel past nbits: the bitmap cannot hold it */
    std::vector<unsigned int> counts;
};

struct ws_part {
    ws_state *s;
    unsigned int i;
    void (*fn)(ws_state *s, unsigned int i);
};

/* part i's share [first, end) of n items from first0 */
void _f_share(unsigned int first0, unsigned int n, unsigned int parts, unsigned int i, unsigned int *first,
              unsigned int *end)
{
    *first = first0 + (unsigned int)((uint64_t)n * i / parts);
    *end = first0 + (unsigned int)((uint64_t)n * (i + 1) / parts);
}

unsigned int _f_words(const ws_state *s)
{
    return (s->nbits + 63) / 64;
}

void _f_mark(ws_state *s, unsigned int i)
{
    unsigned int first, end;
    _f_share(MP_IREL_FIRST, s->w->irel_count - MP_IREL_FIRST, s->parts, i, &first, &end);
    if (first == end) return;
    WI_READER *r = f_where_index_reader_init(s->w, first);
    unsigned int run[WS_RUN];
    bool outside = false;
    for (unsigned int p = first; p < end;) {
        unsigned int n = std::min(WS_RUN, end - p);
        f_where_index_get_run(r, run, n);
        for (unsigned int k = 0; k < n; k++) {
            unsigned int irel = run[k];
            if (irel >= s->nbits) {
                outside = true;
                continue;
            }
            __atomic_fetch_or(&s->bits[irel / 64], 1ull << (irel % 64), __ATOMIC_RELAXED);
        }
        p += n;
    }
    f_where_index_reader_drop(r);
    if (outside) s->outside.store(true, std::memory_order_relaxed);
}

void _f_count(ws_state *s, unsigned int i)
{
    unsigned int first, end, c = 0;
    _f_share(0, _f_words(s), s->parts, i, &first, &end);
    for (unsigned int k = first; k < end; k++) c += (unsigned int)__builtin_popcountll(s->bits[k]);
    s->counts[i] = c;
}

/* part i's marks from position counts[i] (by then its first position) */
void _f_list(ws_state *s, unsigned int i)
{
    unsigned int first, end;
    _f_share(0, _f_words(s), s->parts, i, &first, &end);
    unsigned int *out = s->out + s->counts[i];
    for (unsigned int k = first; k < end; k++)
        for (uint64_t m = s->bits[k]; m; m &= m - 1) *out++ = k * 64 + (unsigned int)__builtin_ctzll(m);
}

void _f_part_run(void *arg)
{
    ws_part *part = (ws_part *)arg;
    part->fn(part->s, part->i);
}

/* fn for every part, side by side when there are several */
void _f_each_part(ws_state *s, void (*fn)(ws_state *s, unsigned int i))
{
    std::vector<ws_part> parts(s->parts);
    std::vector<EX_POOL_JOB> jobs(s->parts);
    for (unsigned int i = 0; i < s->parts; i++) {
        parts[i] = {s, i, fn};
        jobs[i] = {NULL, NULL, _f_part_run, &parts[i]};
    }
    if (s->parts < 2 || f_ex_pool_run(jobs.data(), s->parts) != 0)
        for (unsigned int i = 0; i < s->parts; i++) fn(s, i); /* a part that ran marks or writes the same again */
}

/* the index's order sorted on one thread: an index that lists an irel twice */
void _f_sort_whole(WHERE_INDEX *w, unsigned int *out)
{
    WI_READER *r = f_where_index_reader_init(w, MP_IREL_FIRST);
    f_where_index_get_run(r, out + MP_IREL_FIRST, w->irel_count - MP_IREL_FIRST);
    f_where_index_reader_drop(r);
    std::sort(out + MP_IREL_FIRST, out + w->irel_count);
}

} // namespace

unsigned int *f_where_index_sorted(WHERE_INDEX *w, unsigned int rel_count, unsigned int cpu_count)
{
    QV_ASSERT(w->irel_count > MP_IREL_FIRST);
    unsigned int n = w->irel_count - MP_IREL_FIRST;
    unsigned int *out = (unsigned int *)f_calloc_ok(w->irel_count, sizeof(unsigned int));
    ws_state s;
    s.w = w;
    s.nbits = rel_count;
    s.parts = std::max(1u, std::min(cpu_count, n / WS_PART_MIN));
    s.out = out;
    s.outside.store(false, std::memory_order_relaxed);
    s.counts.assign(s.parts, 0);
    s.bits = (uint64_t *)f_calloc_ok((size_t)_f_words(&s) + 1, sizeof(uint64_t));
    _f_each_part(&s, _f_mark);
    _f_each_part(&s, _f_count);
    uint64_t total = 0;
    for (unsigned int i = 0; i < s.parts; i++) {
        unsigned int c = s.counts[i];
        s.counts[i] = (unsigned int)(MP_IREL_FIRST + total);
        total += c;
    }
    if (!s.outside.load(std::memory_order_relaxed) && total == n)
        _f_each_part(&s, _f_list);
    else
        _f_sort_whole(w, out);
    free(s.bits);
    return out;
}

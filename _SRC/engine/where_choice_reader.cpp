/* Walking a where index: the cursor the kernels and the sort read its irels
 * through, position by position from 10, and the slice end that keeps every
 * value's irels on one thread. */
#include <string.h>

#include <algorithm>

#include "engine/engine.h"

void f_where_index_drop(WHERE_INDEX *where_index)
{
    if (where_index == NULL) return;
    free(where_index->ivals);
    free(where_index);
}

/* points the reader at value i_ival (its pk run) */
static void _f_reader_value(WI_READER *r)
{
    const WHERE_INDEX *w = r->where_index;
    r->ival = w->ivals[r->i_ival];
    r->len_pk = w->pks_len[r->ival];
    r->start_pk = w->pks_start[r->ival];
    r->end_pk = r->start_pk + r->len_pk;
    r->i_pk = r->start_pk;
}

/* points the reader at pk i_pk (its irel run) */
static void _f_reader_pk(WI_READER *r)
{
    const WHERE_INDEX *w = r->where_index;
    r->ival_pk = w->pks_sorted[r->i_pk];
    r->len_irel = w->irels_len[r->ival_pk];
    r->start_irel = w->irels_start[r->ival_pk];
    r->end_irel = r->start_irel + r->len_irel;
}

WI_READER *f_where_index_reader_init(WHERE_INDEX *index, unsigned int irel1)
{
    if (index == NULL) return NULL;
    if (irel1 < MP_IREL_FIRST || irel1 >= index->irel_count) f_error(QV_LOG_GLOBAL, QV_ERR_INTERNAL);
    WI_READER *r = (WI_READER *)f_calloc_ok(1, sizeof(WI_READER));
    r->where_index = index;
    uint64_t c = MP_IREL_FIRST;
    for (r->i_ival = 0; r->i_ival < index->ivals_len; r->i_ival++) {
        _f_reader_value(r);
        for (; r->i_pk < r->end_pk; r->i_pk++) {
            _f_reader_pk(r);
            if (c <= irel1 && irel1 < c + r->len_irel) {
                r->i_irel = (unsigned int)(irel1 + r->start_irel - c);
                return r;
            }
            c += r->len_irel;
        }
    }
    f_error(QV_LOG_GLOBAL, QV_ERR_INTERNAL);
}

/* the keys whose runs are asked from memory ahead of the reader: a key's run
 * of lines is short and starts anywhere in the index */
#define WI_AHEAD 8u

/* points the reader at the next key with lines, the runs WI_AHEAD keys on
 * asked from memory */
static void _f_reader_next(WI_READER *r)
{
    const WHERE_INDEX *w = r->where_index;
    while (r->i_irel == r->end_irel) {
        r->i_pk++;
        while (r->i_pk == r->end_pk) {
            r->i_ival++;
            QV_ASSERT(r->i_ival < w->ivals_len);
            _f_reader_value(r);
        }
        _f_reader_pk(r);
        r->i_irel = r->start_irel;
        if (r->i_pk + WI_AHEAD < r->end_pk) {
            unsigned int pk = w->pks_sorted[r->i_pk + WI_AHEAD];
            __builtin_prefetch(&w->irels_start[pk]);
            __builtin_prefetch(&w->irels_len[pk]);
        }
        if (r->i_pk + WI_AHEAD / 2 < r->end_pk)
            __builtin_prefetch(&w->irels_sorted[w->irels_start[w->pks_sorted[r->i_pk + WI_AHEAD / 2]]]);
    }
}

unsigned int f_where_index_get(WI_READER *r)
{
    _f_reader_next(r);
    return r->where_index->irels_sorted[r->i_irel++];
}

void f_where_index_get_run(WI_READER *r, unsigned int *out, unsigned int n)
{
    const unsigned int *irels = r->where_index->irels_sorted;
    for (unsigned int i = 0; i < n;) {
        _f_reader_next(r);
        unsigned int take = std::min(r->end_irel - r->i_irel, n - i);
        memcpy(out + i, irels + r->i_irel, (size_t)take * sizeof *out);
        r->i_irel += take;
        i += take;
    }
}

void f_where_index_reader_drop(WI_READER *r)
{
    free(r);
}

unsigned int f_where_index_qv_parallel(WHERE_INDEX *index, unsigned int irel2)
{
    uint64_t c = MP_IREL_FIRST;
    for (unsigned int i = 0; i < index->ivals_len; i++) {
        unsigned int v = index->ivals[i];
        unsigned int start = index->pks_start[v], end = start + index->pks_len[v];
        bool covered = false;
        for (unsigned int k = start; k < end; k++) {
            unsigned int len = index->irels_len[index->pks_sorted[k]];
            if (c <= irel2 && irel2 < c + len) covered = true;
            c += len;
        }
        if (covered) return (unsigned int)c;
    }
    return irel2;
}

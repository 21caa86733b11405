/* Per-line blocks of the kernels: what one kernel thread does with a relation
 * line once the join steps have left its table lines in read1 and its stored
 * codes in read2 (where tests, group key, expression values, the analytic
 * per-line hook, the eight aggregate kinds).
 *
 * Every block is an inline template over N, the slot count of its kind
 * (300 in a full form, 10 in a specialised one). A block reads its slots from
 * the kernel slot tables of the thread record (MAX_PERF_FN_PARAM), walks them
 * from slot 0 and stops at the first empty slot or after slot N-1. Blocks take
 * no lock, allocate only where noted and make no indirect call except the
 * computed-column functions and the analytic member (blocks a specialised form
 * never holds). The per-line locals of a kernel run live in one KB_LINE the
 * form keeps on its stack.
 *
 * Contract, in per-line order (the digit is the signature digit whose block it
 * is; a specialised form holds a block only when its digit is 1, the group key
 * is always there):
 *
 *   f_kb_line_start(p, l)        before the first line: loads the counters and
 *                                the distinct-count budget from p into l
 *   f_kb_line_end(p, l)          after the last line or an early stop: writes
 *                                irel_ok_count and small_ival_count back to p
 *   f_kb_where_fulls<N>(p)       7  WHERE_fulls: code -> ival cell
 *   f_kb_where_fn<N>(p)          8  WHERE_fns: computed where columns
 *   f_kb_where<N>(p)             1  WHERE_ivals / WHERE_ival_to_yess; false when
 *                                   a map says no (the line is dropped, uncounted)
 *   f_kb_accept(l)                  the line passed every test: irel_ok_count + 1
 *   f_kb_gby_fulls<N>(p)         6  GBY_fulls: code -> ival cell
 *   f_kb_gby_fn<N>(p)            9  GBY_fns: computed group columns
 *   f_kb_group_key<N>(p, l)      -  GBY_ivals / GBY_bit_shifts (a column with a
 *                                   re-coding table in GBY_ival_ival_to_ival_news
 *                                   groups on the new code), booster or group
 *                                   index; sets l->ival_group_by, saves the old
 *                                   has-line flag in l->has_irel_bck and sets it;
 *                                   KB_STOP when the group table is full
 *   f_kb_exp_fulls<N>(p)        11  EXP_fulls: code -> value or ival cell
 *   f_kb_exp_vals<N>(p)          4  EXP_vals, then EXP_mult1s x EXP_mult2s
 *   f_kb_exp_fn<N>(p, l)        12  EXP_fns; KB_DROP when a function writes ival 5
 *   f_kb_fn_loop(p, l)          10  analytic member; KB_DROP when it answers no
 *   f_kb_sum<N>(p, l)            5  SUM_vals, SUM_ress
 *   f_kb_countd<N>(p, l)         2  COUNTD_ivals, COUNTD_rs; KB_STOP when the
 *                                   distinct-count budget is exceeded
 *   f_kb_count<N>(p, l)          3  COUNT_ivals, COUNT_counts
 *   f_kb_min<N>(p, l)           13  MIN_ivals, MIN_vals, MIN_ress, MIN_res_pivals
 *   f_kb_max<N>(p, l)           14  MAX_... as MIN
 *   f_kb_avg<N>(p, l)           15  AVG_ivals, AVG_vals, AVG_ress, AVG_res2s
 *   f_kb_unique<N>(p, l)        16  UNIQUE_ivals, UNIQUE_res_pivals,
 *                                   UNIQUE_res_non_unique_found
 *   f_kb_counts<N>(p, l)        17  COUNTS_ivals, COUNTS_rs
 *   f_kb_line<N, MASK>(p, l)        everything above after the join steps, for a
 *                                   form holding the blocks of MASK (KB_MASK_FULL
 *                                   for a full form, the six digits for a
 *                                   specialised one); KB_GO, KB_DROP or KB_STOP
 *
 * On KB_STOP the record's iindex_to_ival_gbys_is_full is already 7777; the form
 * leaves its line loop and runs the kernel end (f_kb_line_end first).
 *
 * Slot tables read (members of the thread record's kernel slot tables; a slot
 * is empty when the named table entry is NULL):
 *   FULLS tables WHERE_fulls, GBY_fulls, EXP_fulls: ival_paretos (the test),
 *     ival_par_to_ivals, ival_par_to_vals, arr_ival_par_to_vals, ivals, vals;
 *   FNS tables WHERE_fns, GBY_fns, EXP_fns: FNs (the test), FN_ivalss,
 *     FN_valss, FN_contexts, FN_param_lens;
 *   VALS table EXP_vals: ival_paretos (the test), ival_par_to_vals,
 *     arr_ival_par_to_vals, vals;
 *   the per-kind tables named above; per-group-line tables are indexed by the
 *   line's group line. A value cell a value aggregate reads is never NULL (the
 *   setup points a column without one at a zero cell).
 * Group index state: gby_ivals, gby_cell, GBY_ival_idx (NULL: no cache),
 *   GBY_ival_idx_len, GBY_ival_idx_to_gby_ivals_10 (per ival, KT_GBY_10 key
 *   copies), GBY_ival_idx_to_ival_group_by_10 (per ival, KT_GBY_10 group lines);
 *   cache rows and key copies come from f_malloc_ok, the kernel end frees them.
 * Analytic hook: fn_res, fn_loop (NULL: no analytic function; the dry run and a
 *   plan without one never call it).
 */
#ifndef QV_KERNELS_BLOCKS_H
#define QV_KERNELS_BLOCKS_H

#include "kernels/kernels.h"

/* the per-line steps go inline into the line loop; the rare steps (a line of
 * the index method, a full table, the budget log) stay calls */
#define KB_HOT static inline __attribute__((always_inline))
#define KB_COLD static inline __attribute__((noinline))

/* what a block tells the line loop */
enum kb_result {
    KB_GO = 0,   /* the line goes on */
    KB_DROP = 1, /* the line is dropped: next relation line */
    KB_STOP = 2  /* the scan ends (group table full, distinct-count budget exceeded) */
};

/* signature digits as bits: digit d is bit d-1 */
enum kb_digit : unsigned int {
    KB_WHERE = 1u << 0,
    KB_COUNTD = 1u << 1,
    KB_COUNT = 1u << 2,
    KB_EXP_VALS = 1u << 3,
    KB_SUM = 1u << 4,
    KB_GBY_FULLS = 1u << 5,
    KB_WHERE_FULLS = 1u << 6,
    KB_WHERE_FN = 1u << 7,
    KB_GBY_FN = 1u << 8,
    KB_FN_LOOP = 1u << 9,
    KB_EXP_FULLS = 1u << 10,
    KB_EXP_FN = 1u << 11,
    KB_MIN = 1u << 12,
    KB_MAX = 1u << 13,
    KB_AVG = 1u << 14,
    KB_UNIQUE = 1u << 15,
    KB_COUNTS = 1u << 16,
};
#define KB_MASK_FULL 0x1FFFFu

/* per-line locals of one kernel run */
typedef struct kb_line {
    unsigned int ival_group_by; /* the line's group line */
    unsigned char has_irel_bck; /* its has-line flag before the line */
    unsigned int irel_ok_count;
    int small_ival_count;
    int64_t size_countd; /* distinct-count bytes taken by this run */
    int64_t max_countd;  /* and allowed */
} KB_LINE;

KB_HOT void f_kb_line_start(MAX_PERF_FN_PARAM *p, KB_LINE *l)
{
    l->ival_group_by = 0;
    l->has_irel_bck = no;
    l->irel_ok_count = p->irel_ok_count;
    l->small_ival_count = p->small_ival_count;
    l->size_countd = 0;
    unsigned int threads = p->thread_count ? p->thread_count : 1;
    l->max_countd = (int64_t)CPU_COUNT * (int64_t)MAX_COUNT_DISTINCT_THREAD_SIZE / (int64_t)threads;
}

KB_HOT void f_kb_line_end(MAX_PERF_FN_PARAM *p, const KB_LINE *l)
{
    p->irel_ok_count = l->irel_ok_count;
    p->small_ival_count = l->small_ival_count;
}

/* ---- translations of stored codes (where and group-by FULLS) */

template <unsigned N> KB_HOT void f_kb_fulls_ival(FULLS *f)
{
    for (unsigned k = 0; k < N; ++k) {
        unsigned int *src = f->ival_paretos[k];
        if (!src) break;
        unsigned int *t = f->ival_par_to_ivals[k];
        *f->ivals[k] = t ? t[*src] : *src;
    }
}

/* computed columns called without value cells (where and group by) */
template <unsigned N> KB_HOT void f_kb_fns(FNS *f)
{
    for (unsigned k = 0; k < N; ++k) {
        t_fn_computed_column fn = f->FNs[k];
        if (!fn) break;
        fn(f->FN_ivalss[k], NULL, f->FN_param_lens[k], f->FN_contexts[k]);
    }
}

template <unsigned N> KB_HOT void f_kb_where_fulls(MAX_PERF_FN_PARAM *p)
{
    f_kb_fulls_ival<N>(p->WHERE_fulls);
}

template <unsigned N> KB_HOT void f_kb_where_fn(MAX_PERF_FN_PARAM *p)
{
    f_kb_fns<N>(p->WHERE_fns);
}

/* false as soon as one condition's map says no for the line's code */
template <unsigned N> KB_HOT bool f_kb_where(MAX_PERF_FN_PARAM *p)
{
    for (unsigned k = 0; k < N; ++k) {
        unsigned int *cell = p->WHERE_ivals[k];
        if (!cell) break;
        if ((unsigned char)p->WHERE_ival_to_yess[k][*cell] == no) return false;
    }
    return true;
}

KB_HOT void f_kb_accept(KB_LINE *l)
{
    l->irel_ok_count++;
}

template <unsigned N> KB_HOT void f_kb_gby_fulls(MAX_PERF_FN_PARAM *p)
{
    f_kb_fulls_ival<N>(p->GBY_fulls);
}

template <unsigned N> KB_HOT void f_kb_gby_fn(MAX_PERF_FN_PARAM *p)
{
    f_kb_fns<N>(p->GBY_fns);
}

/* ---- group key */

KB_COLD kb_result f_kb_full_table(MAX_PERF_FN_PARAM *p)
{
    p->iindex_to_ival_gbys_is_full = QV_YES;
    return KB_STOP;
}

/* the ival group slot k groups on: its cell, re-coded when the column has a
 * re-coded value list (whose code count sized the column's key bits) */
KB_HOT unsigned int f_kb_gby_ival(const MAX_PERF_FN_PARAM *p, unsigned k)
{
    unsigned int v = *p->GBY_ivals[k];
    const unsigned int *news = p->GBY_ival_ival_to_ival_news[k];
    return news ? news[v] : v;
}

/* a new group line for key, or in run mode the run's line when key is the
 * run's key; KB_STOP when the group table is full */
KB_HOT kb_result f_kb_booster_new(MAX_PERF_FN_PARAM *p, KB_LINE *l, unsigned int key)
{
    int g;
    if (p->ival_gby_to_small_ival_needed_yn == 'n') { /* run mode: one group line per run of a key */
        if (key == p->last_ival_group_by && p->last_small_ival >= 0) {
            l->ival_group_by = (unsigned int)p->last_small_ival;
            return KB_GO;
        }
        if (l->small_ival_count >= p->exp_iline_gby_results_len) return f_kb_full_table(p);
        g = l->small_ival_count++;
        p->last_small_ival = g;
        p->last_ival_group_by = key;
    } else {
        if (l->small_ival_count >= p->exp_iline_gby_results_len) return f_kb_full_table(p);
        g = l->small_ival_count++;
        p->ival_gby_to_small_ival[key] = g;
    }
    p->small_ival_to_ival_gby[g] = (int)key;
    l->ival_group_by = (unsigned int)g;
    return KB_GO;
}

/* booster: the packed key of the group columns -> a small group number */
template <unsigned N> KB_HOT kb_result f_kb_group_booster(MAX_PERF_FN_PARAM *p, KB_LINE *l)
{
    unsigned int key = 0;
    if (p->GBY_ivals[0]) {
        key = f_kb_gby_ival(p, 0);
        for (unsigned k = 1; k < N; ++k) {
            if (!p->GBY_ivals[k]) break;
            key |= f_kb_gby_ival(p, k) << (p->GBY_bit_shifts[k] & 31u); /* bit positions wrap at 32 */
        }
    }
    if (p->ival_gby_to_small_ival_needed_yn != 'n') {
        int g = p->ival_gby_to_small_ival[key];
        if (g != -1) {
            l->ival_group_by = (unsigned int)g;
            return KB_GO;
        }
    }
    return f_kb_booster_new(p, l, key);
}

KB_COLD unsigned int *f_kb_key_copy(const unsigned int *key, unsigned int len)
{
    unsigned int *c = (unsigned int *)f_malloc_ok((size_t)len * sizeof(unsigned int));
    memcpy(c, key, (size_t)len * sizeof(unsigned int));
    return c;
}

/* whether two keys of len ivals are the same: a key is a few ivals, compared
 * in a loop rather than by a call */
KB_HOT bool f_kb_same_key(const unsigned int *a, const unsigned int *b, unsigned int len)
{
    for (unsigned int k = 0; k < len; ++k)
        if (a[k] != b[k]) return false;
    return true;
}

/* the group line of the key in gby_ivals through the per-ival cache; false when
 * the cache cannot answer (no cache, an ival beyond it, or its KT_GBY_10 keys
 * are other keys) */
KB_COLD bool f_kb_group_cache(MAX_PERF_FN_PARAM *p, INDEX *ind, unsigned int *pg)
{
    unsigned int v = *p->GBY_ival_idx;
    if (v >= p->GBY_ival_idx_len) return false;
    unsigned int len = p->group_by_len;
    unsigned int **keys = p->GBY_ival_idx_to_gby_ivals_10[v];
    if (!keys) {
        keys = (unsigned int **)f_calloc_ok(KT_GBY_10, sizeof(unsigned int *));
        p->GBY_ival_idx_to_gby_ivals_10[v] = keys;
        p->GBY_ival_idx_to_ival_group_by_10[v] = (unsigned int *)f_calloc_ok(KT_GBY_10, sizeof(unsigned int));
    }
    unsigned int *lines = p->GBY_ival_idx_to_ival_group_by_10[v];
    for (unsigned int e = 0; e < KT_GBY_10; ++e) {
        if (!keys[e]) {
            keys[e] = f_kb_key_copy(p->gby_ivals, len);
            lines[e] = ind->lval_count++;
            *pg = lines[e];
            return true;
        }
        if (f_kb_same_key(keys[e], p->gby_ivals, len)) {
            *pg = lines[e];
            return true;
        }
    }
    return false;
}

/* indexed: the list of group ivals -> a group line of the thread's index */
template <unsigned N> KB_COLD kb_result f_kb_group_indexed(MAX_PERF_FN_PARAM *p, KB_LINE *l)
{
    INDEX *ind = p->gby_index;
    for (unsigned k = 0; k < N; ++k) {
        if (!p->GBY_ivals[k]) break;
        p->gby_ivals[k] = f_kb_gby_ival(p, k);
    }
    unsigned int lval = ind->lval_count;
    unsigned int g;
    if (p->no_group_by == QV_YES) {
        g = ind->lval_count++;
    } else if (p->cidx) {
        char is_new = 'n';
        g = (unsigned int)f_combined_idx_put(p->cidx, p->gby_ivals, &is_new);
        if (is_new == 'y') ind->lval_count++;
    } else if (!p->GBY_ival_idx || !f_kb_group_cache(p, ind, &g)) {
        g = f_ind_index(p->gby_cell, ind, 0, 0);
    }
    if (ind->lval_count != lval) {
        if ((int64_t)g >= (int64_t)p->gby_booster_resultset_len) {
            ind->lval_count--;
            return f_kb_full_table(p);
        }
        /* a detail select keeps its line's text columns here too; only a
         * select without any group column has nothing to keep */
        if (p->group_by_len > 0) p->iindex_to_ival_gbys[g] = f_kb_key_copy(p->gby_ivals, p->group_by_len);
    }
    l->ival_group_by = g;
    return KB_GO;
}

/* the line's group line, then its has-line flag (the old one kept to give back) */
template <unsigned N> KB_HOT kb_result f_kb_group_key(MAX_PERF_FN_PARAM *p, KB_LINE *l)
{
    kb_result r = p->gby_index ? f_kb_group_indexed<N>(p, l) : f_kb_group_booster<N>(p, l);
    if (r != KB_GO) return r;
    char *flag = &p->iline_gby_to_has_irel[l->ival_group_by];
    l->has_irel_bck = (unsigned char)*flag;
    *flag = (char)yes;
    return KB_GO;
}

/* ---- expression values */

template <unsigned N> KB_HOT void f_kb_exp_fulls(MAX_PERF_FN_PARAM *p)
{
    FULLS *f = p->EXP_fulls;
    for (unsigned k = 0; k < N; ++k) {
        unsigned int *src = f->ival_paretos[k];
        if (!src) break;
        unsigned int code = *src;
        float *val = f->vals[k];
        /* an entry without a value cell (a type-B coefficient code) gives its ival */
        if (val && f->ival_par_to_vals[k]) {
            *val = f->ival_par_to_vals[k][code];
        } else if (val && f->arr_ival_par_to_vals[k]) {
            *val = f_array_get_float(f->arr_ival_par_to_vals[k], code);
        } else {
            unsigned int *t = f->ival_par_to_ivals[k];
            *f->ivals[k] = t ? t[code] : code;
        }
    }
}

template <unsigned N> KB_HOT void f_kb_exp_vals(MAX_PERF_FN_PARAM *p)
{
    VALS *v = p->EXP_vals;
    for (unsigned k = 0; k < N; ++k) {
        unsigned int *src = v->ival_paretos[k];
        if (!src) break;
        float *t = v->ival_par_to_vals[k];
        v->vals[k] = t ? t[*src] : f_array_get_float(v->arr_ival_par_to_vals[k], *src);
    }
    for (unsigned k = 0; k < N; ++k) {
        float *m1 = p->EXP_mult1s[k];
        if (!m1) break;
        *m1 = *m1 * *p->EXP_mult2s[k];
    }
}

/* gives the line back: the group keeps the has-line flag it had before it */
KB_HOT kb_result f_kb_drop_line(MAX_PERF_FN_PARAM *p, const KB_LINE *l)
{
    p->iline_gby_to_has_irel[l->ival_group_by] = (char)l->has_irel_bck;
    return KB_DROP;
}

/* computed expression columns; a function that writes ival 5 rejects the line */
template <unsigned N> KB_HOT kb_result f_kb_exp_fn(MAX_PERF_FN_PARAM *p, KB_LINE *l)
{
    FNS *f = p->EXP_fns;
    for (unsigned k = 0; k < N; ++k) {
        t_fn_computed_column fn = f->FNs[k];
        if (!fn) break;
        unsigned int **ivals = f->FN_ivalss[k];
        fn(ivals, f->FN_valss[k], f->FN_param_lens[k], f->FN_contexts[k]);
        if (*ivals[0] == IVAL_ERROR) {
            /* without group by each line has its own group line: give it back */
            if (p->no_group_by == QV_YES && p->gby_index) p->gby_index->lval_count--;
            *ivals[0] = IVAL_NULL;
            return f_kb_drop_line(p, l);
        }
    }
    return KB_GO;
}

/* the analytic function's per-line member, when the select has one */
KB_HOT kb_result f_kb_fn_loop(MAX_PERF_FN_PARAM *p, KB_LINE *l)
{
    if (!p->fn_loop) return KB_GO;
    unsigned int pos = p->GBY_ivals[0] ? *p->GBY_ivals[0] : 0;
    if (p->fn_loop(p->fn_res, pos, p->thread_pos) == no) return f_kb_drop_line(p, l);
    return KB_GO;
}

/* ---- value aggregates */

template <unsigned N> KB_HOT void f_kb_sum(MAX_PERF_FN_PARAM *p, const KB_LINE *l)
{
    unsigned int g = l->ival_group_by;
    for (unsigned k = 0; k < N; ++k) {
        double *res = p->SUM_ress[k];
        if (!res) break;
        res[g] += (double)*p->SUM_vals[k];
    }
}

/* min (IS_MAX false) and max: a non-null value replaces a strictly worse one */
template <unsigned N, bool IS_MAX>
KB_HOT void f_kb_extreme(double **ress, unsigned int **pivalss, unsigned int **ivals, float **vals,
                         unsigned int g)
{
    for (unsigned k = 0; k < N; ++k) {
        double *res = ress[k];
        if (!res) break;
        unsigned int code = *ivals[k];
        if (code == IVAL_NULL) continue;
        double v = (double)*vals[k];
        unsigned int *pival = &pivalss[k][g];
        double *r = &res[g];
        if (*pival == IVAL_NULL || (IS_MAX ? v > *r : *r > v)) {
            *pival = code;
            *r = v;
        }
    }
}

template <unsigned N> KB_HOT void f_kb_min(MAX_PERF_FN_PARAM *p, const KB_LINE *l)
{
    f_kb_extreme<N, false>(p->MIN_ress, p->MIN_res_pivals, p->MIN_ivals, p->MIN_vals, l->ival_group_by);
}

template <unsigned N> KB_HOT void f_kb_max(MAX_PERF_FN_PARAM *p, const KB_LINE *l)
{
    f_kb_extreme<N, true>(p->MAX_ress, p->MAX_res_pivals, p->MAX_ivals, p->MAX_vals, l->ival_group_by);
}

template <unsigned N> KB_HOT void f_kb_avg(MAX_PERF_FN_PARAM *p, const KB_LINE *l)
{
    unsigned int g = l->ival_group_by;
    for (unsigned k = 0; k < N; ++k) {
        double *res = p->AVG_ress[k];
        if (!res) break;
        res[g] += (double)*p->AVG_vals[k];
        if (*p->AVG_ivals[k] != IVAL_NULL) p->AVG_res2s[k][g] += 1.0;
    }
}

/* ---- counting aggregates */

template <unsigned N> KB_HOT void f_kb_count(MAX_PERF_FN_PARAM *p, const KB_LINE *l)
{
    unsigned int g = l->ival_group_by;
    for (unsigned k = 0; k < N; ++k) {
        int64_t *counts = p->COUNT_counts[k];
        if (!counts) break;
        if (*p->COUNT_ivals[k] != IVAL_NULL) counts[g]++;
    }
}

KB_COLD kb_result f_kb_countd_over_budget(MAX_PERF_FN_PARAM *p)
{
    f_log_s("size > _MAX_COUNT_DISTINCT_THREAD_SIZE", "-1", QV_LOG_SQL, 10);
    return f_kb_full_table(p);
}

/* one code into one group line's distinct-count lists: first list, then map */
KB_HOT kb_result f_kb_countd_put(MAX_PERF_FN_PARAM *p, KB_LINE *l, RESULT_PARAM *r, unsigned int code)
{
    if (r->countd_first_ivals_pos != r->countd_first_ivals_len) {
        if (!r->countd_first_ivals) {
            size_t bytes = (size_t)r->countd_first_ivals_len * sizeof(unsigned int);
            r->countd_first_ivals = (unsigned int *)f_malloc_ok(bytes);
            l->size_countd += (int64_t)bytes;
            if (l->size_countd > l->max_countd) return f_kb_countd_over_budget(p);
        }
        r->countd_first_ivals[r->countd_first_ivals_pos++] = code;
        return KB_GO;
    }
    if (!r->ival_to_yes) {
        l->size_countd += r->ival_to_yes_len;
        r->ival_to_yes = (char *)f_malloc_ok(r->ival_to_yes_len);
        memset(r->ival_to_yes, no, r->ival_to_yes_len);
        size_t bytes = (size_t)r->ival_to_yes_ivals_len * sizeof(unsigned int);
        r->ival_to_yes_ivals = (unsigned int *)f_malloc_ok(bytes);
        l->size_countd += (int64_t)bytes;
        if (l->size_countd > l->max_countd) return f_kb_countd_over_budget(p);
    }
    if ((unsigned char)r->ival_to_yes[code] == no) {
        if (r->ival_to_yes_ivals_pos != r->ival_to_yes_ivals_len)
            r->ival_to_yes_ivals[r->ival_to_yes_ivals_pos++] = code;
        r->ival_to_yes[code] = (char)yes;
    }
    return KB_GO;
}

template <unsigned N> KB_HOT kb_result f_kb_countd(MAX_PERF_FN_PARAM *p, KB_LINE *l)
{
    unsigned int g = l->ival_group_by;
    for (unsigned k = 0; k < N; ++k) {
        unsigned int *cell = p->COUNTD_ivals[k];
        if (!cell) break;
        unsigned int code = *cell;
        if (code == IVAL_NULL) continue;
        if (f_kb_countd_put(p, l, &p->COUNTD_rs[k][g], code) == KB_STOP) return KB_STOP;
    }
    return KB_GO;
}

template <unsigned N> KB_HOT void f_kb_unique(MAX_PERF_FN_PARAM *p, const KB_LINE *l)
{
    unsigned int g = l->ival_group_by;
    for (unsigned k = 0; k < N; ++k) {
        unsigned int *pivals = p->UNIQUE_res_pivals[k];
        if (!pivals) break;
        unsigned int code = *p->UNIQUE_ivals[k];
        unsigned int *prev = &pivals[g];
        char *non_unique = &p->UNIQUE_res_non_unique_found[k][g];
        if (code == IVAL_NULL || (unsigned char)*non_unique == yes || code == *prev) continue;
        if (*prev == IVAL_NULL)
            *prev = code;
        else
            *non_unique = (char)yes;
    }
}

template <unsigned N> KB_HOT void f_kb_counts(MAX_PERF_FN_PARAM *p, const KB_LINE *l)
{
    unsigned int g = l->ival_group_by;
    for (unsigned k = 0; k < N; ++k) {
        RESULT_PARAM *rs = p->COUNTS_rs[k];
        if (!rs) break;
        unsigned int code = *p->COUNTS_ivals[k];
        if (code == IVAL_NULL) continue;
        RESULT_PARAM *r = &rs[g];
        if (r->cseq_first_ival == IVAL_NULL) r->cseq_first_ival = code;
        if (r->cseq_prev_ival != code) {
            r->cseq_prev_ival = code;
            r->cseq_result += 1.0;
        }
    }
}

/* ---- one line after the join steps, for a form holding the blocks of MASK */
template <unsigned N, unsigned MASK> KB_HOT kb_result f_kb_line(MAX_PERF_FN_PARAM *p, KB_LINE *l)
{
    if constexpr ((MASK & KB_WHERE_FULLS) != 0) f_kb_where_fulls<N>(p);
    if constexpr ((MASK & KB_WHERE_FN) != 0) f_kb_where_fn<N>(p);
    if constexpr ((MASK & KB_WHERE) != 0)
        if (!f_kb_where<N>(p)) return KB_DROP;
    f_kb_accept(l);
    if constexpr ((MASK & KB_GBY_FULLS) != 0) f_kb_gby_fulls<N>(p);
    if constexpr ((MASK & KB_GBY_FN) != 0) f_kb_gby_fn<N>(p);
    if (f_kb_group_key<N>(p, l) == KB_STOP) return KB_STOP;
    if constexpr ((MASK & KB_EXP_FULLS) != 0) f_kb_exp_fulls<N>(p);
    if constexpr ((MASK & KB_EXP_VALS) != 0) f_kb_exp_vals<N>(p);
    if constexpr ((MASK & KB_EXP_FN) != 0)
        if (f_kb_exp_fn<N>(p, l) == KB_DROP) return KB_DROP;
    if constexpr ((MASK & KB_FN_LOOP) != 0)
        if (f_kb_fn_loop(p, l) == KB_DROP) return KB_DROP;
    if constexpr ((MASK & KB_SUM) != 0) f_kb_sum<N>(p, l);
    if constexpr ((MASK & KB_COUNTD) != 0)
        if (f_kb_countd<N>(p, l) == KB_STOP) return KB_STOP;
    if constexpr ((MASK & KB_COUNT) != 0) f_kb_count<N>(p, l);
    if constexpr ((MASK & KB_MIN) != 0) f_kb_min<N>(p, l);
    if constexpr ((MASK & KB_MAX) != 0) f_kb_max<N>(p, l);
    if constexpr ((MASK & KB_AVG) != 0) f_kb_avg<N>(p, l);
    if constexpr ((MASK & KB_UNIQUE) != 0) f_kb_unique<N>(p, l);
    if constexpr ((MASK & KB_COUNTS) != 0) f_kb_counts<N>(p, l);
    return KB_GO;
}

#endif

/* Block-at-a-time lines of the specialised forms. Once the join steps of a
 * block are decoded, a plan whose per-line blocks are only stored where
 * columns, a booster group key (with its code translations), expression
 * values, sums and counts runs each block slot by slot over the block's
 * passing lines: every cell a slot reads is followed to the block buffer
 * that holds its values for the block's lines, so the per-line work is a
 * tight loop over buffers rather than reads and writes of the cells (a lone
 * sum from a small value table, its codes read in place, is added in the
 * loop that finds each line's group line). When a
 * value table is larger than the caches, a block's sums are added when the
 * next block is run, so that its random reads of the table overlap the next
 * decode (one block later again when the codes are the fact's own column read
 * in place, whose reads of few lines miss as well). The results are those of the line-by-line blocks of blocks.h, group
 * lines numbered and values added in line order. A plan with another block, a
 * group index or a cell no buffer holds runs line by line. */
#ifndef QV_KERNELS_COLUMNS_H
#define QV_KERNELS_COLUMNS_H

#include "kernels/block_decoder.h"

/* the blocks a form may hold to run block at a time */
#define KC_MASK (KB_WHERE | KB_COUNT | KB_EXP_VALS | KB_SUM | KB_GBY_FULLS)

/* out[i] = table ? table[in[i]] : in[i] over the block's lines */
struct kc_map {
    const unsigned int *table;
    const unsigned int *in;
    unsigned int *out;
};

/* which block buffer holds each cell, latest writer last */
struct kc_cells {
    unsigned int n;
    const unsigned int *cell[3 * KT_LEN];
    unsigned int *buf[3 * KT_LEN];
};

/* a run's slots bound to block buffers; NP plain second steps, N slots per
 * kind */
template <unsigned NP, unsigned N> struct kc_run {
    unsigned int nplain; /* the plain second steps, in per-line order */
    kc_map plain[NP];
    unsigned int nwhere;
    const unsigned int *where_in[N]; /* NULL: a test the pass tables made */
    const char *where_map[N];
    unsigned int where_cover[N]; /* ... for first-step lines below this */
    bool where_made[N];          /* the prefilter made the test: on the same codes,
                                    or for the lines of the cover (where_in NULL) */
    const unsigned int *where_line[N];
    const kt_list *where_list[N];
    unsigned int nfull; /* code translations: the where ones, then the group-by ones */
    kc_map full[N];
    unsigned int ngby;
    const unsigned int *gby_in[N];
    const unsigned int *gby_news[N];
    unsigned int gby_shift[N];
    bool gby_lazy;                 /* the one group column's codes looked up through its step's
                               table from the step's lines, which no other slot reads */
    kt_code_look gby_look;         /* ... that table */
    const unsigned int *gby_words; /* ... or the words of its image of one value per word */
    const unsigned int *gby_line;
    unsigned int nval; /* expression values, into val_buf by slot */
    const unsigned int *val_in[N];
    const float *val_table[N];
    ARRAY *val_arr[N];
    bool val_buffered[N]; /* a product or an ARRAY read: the others are read where summed */
    bool val_far[N];      /* a value table larger than the caches */
    unsigned int nmult;   /* value slot mult1 times value slot mult2 */
    unsigned int mult1[N], mult2[N];
    unsigned int nsum;
    unsigned int sum_val[N]; /* the value slot each sum adds */
    double *sum_res[N];
    bool one_sum; /* one sum of a value read by its code from a small table, no count and
                     no value kept in a buffer, its codes read in place: a line's value is
                     added as it gets its group */
    unsigned int ncount;
    const unsigned int *count_in[N];
    int64_t *count_res[N];
    kc_cells cells;
    unsigned int plain_buf[NP][KT_BLOCK];
    unsigned int full_buf[N][KT_BLOCK];
    /* With a value table too large for the caches (defer), the adds of a
     * block's lines wait for the next block with passing lines (or the run's
     * end): their table entries, asked from memory when the block is queued,
     * arrive while the next block decodes. By pending line: */
    bool defer;
    unsigned int npend;
    unsigned int pend_group[KT_BLOCK];
    unsigned int pend_code[N][KT_BLOCK]; /* by value slot */
    /* The codes of a value slot read in place (the fact's own column of one
     * code per word) miss the caches too when few lines pass: with defer,
     * a block's lines then wait one block more, their codes asked from
     * memory when they are queued here and read when they move to the
     * pending lines. By queued line: */
    bool late;         /* a slot's codes are read in place */
    bool val_place[N]; /* ... that slot */
    unsigned int nnext;
    unsigned int next_group[KT_BLOCK];
    unsigned int next_sel[KT_BLOCK]; /* the queued lines in their block */
    const unsigned int *next_in[N];  /* by value slot: the codes in place of their block, or NULL
                                         when read into next_code */
    unsigned int next_code[N][KT_BLOCK];
    float val_buf[N][KT_BLOCK];
};

static inline void f_kc_cell_add(kc_cells *c, const unsigned int *cell, unsigned int *buf)
{
    QV_ASSERT(c->n < 3 * KT_LEN);
    c->cell[c->n] = cell;
    c->buf[c->n++] = buf;
}

/* the buffer of the latest writer of cell among the first n, or NULL */
static inline unsigned int *f_kc_cell_buf(const kc_cells *c, const unsigned int *cell, unsigned int n)
{
    for (unsigned int e = n; e-- > 0;)
        if (c->cell[e] == cell) return c->buf[e];
    return NULL;
}

/* the buffer a plain second step reads: a first step's lines or an earlier code */
template <unsigned N1, unsigned N2, unsigned NP, unsigned N>
static const unsigned int *f_kc_step_in(kc_run<NP, N> *c, const kt_block<N1, N2> *b, MAX_PERF_FN_PARAM *p,
                                        const unsigned int *cell)
{
    int pos = fn_get_pos((unsigned int *)cell, p->read1);
    if (pos < 0 || pos >= (int)KT_STEP1) return f_kc_cell_buf(&c->cells, cell, c->cells.n);
    for (unsigned int s = 0; s < b->ns1; s++)
        if (b->s1[s].pos == (unsigned int)pos) return b->line[pos];
    return NULL;
}

/* the value buffer of a float cell of the expression values, or NULL */
template <unsigned NP, unsigned N>
static float *f_kc_val_buf(kc_run<NP, N> *c, const MAX_PERF_FN_PARAM *p, const float *cell)
{
    uintptr_t a = (uintptr_t)cell, v = (uintptr_t)p->EXP_vals->vals;
    if (a < v || (a - v) % sizeof(float) || (a - v) / sizeof(float) >= c->nval) return NULL;
    return c->val_buf[(a - v) / sizeof(float)];
}

/* a value table of at most this many entries stays in the caches: its
 * lines are added at once */
#define KC_NEAR_CODES (1u << 16)

/* the codes a block buffer of image codes can hold (its image's largest code
 * plus one), or 0 when it is another buffer */
template <unsigned N1, unsigned N2>
static uint64_t f_kc_code_count(const kt_block<N1, N2> *b, const kt_join<N1, N2> *j,
                                const MAX_PERF_FN_PARAM *p, const unsigned int *buf)
{
    for (unsigned int s = 0; s < j->n2c; s++) {
        if (b->code[s] != buf) continue;
        size_t pos2 = (size_t)(j->c2_out[s] - p->read2);
        if (pos2 >= p->iline_to_ivals_length || !p->iline_to_ivals[pos2]) return 0;
        return (uint64_t)(unsigned int)p->iline_to_ivals[pos2]->max_ival + 1;
    }
    return 0;
}

/* the steps and slots that read buffer buf */
template <unsigned NP, unsigned N>
static unsigned int f_kc_readers(const kc_run<NP, N> *c, const unsigned int *buf)
{
    unsigned int r = 0;
    for (unsigned int k = 0; k < c->nplain; k++) r += c->plain[k].in == buf;
    for (unsigned int k = 0; k < c->nwhere; k++) r += c->where_in[k] == buf;
    for (unsigned int k = 0; k < c->nfull; k++) r += c->full[k].in == buf;
    for (unsigned int k = 0; k < c->ngby; k++) r += c->gby_in[k] == buf;
    for (unsigned int k = 0; k < c->nval; k++) r += c->val_in[k] == buf;
    for (unsigned int k = 0; k < c->ncount; k++) r += c->count_in[k] == buf;
    return r;
}

/* a group column alone and without re-coding whose codes only it reads and
 * whose step has a small table, or an image of one value per word (its words
 * are the table), is looked up by the key from the step's lines */
template <unsigned N1, unsigned N2, unsigned NP, unsigned N>
static void f_kc_gby_lazy(kc_run<NP, N> *c, kt_block<N1, N2> *b, const kt_join<N1, N2> *j)
{
    c->gby_lazy = false;
    if (c->ngby != 1 || c->gby_news[0]) return;
    for (unsigned int k = 0; k < j->n2c; k++) {
        const bool plain = b->c2[k].words && b->c2[k].vpw == 1;
        if (b->code[k] == c->gby_in[0] && (b->c2_table[k] || plain) && !b->c2_early[k] && !b->c2_seq[k] &&
            f_kc_readers(c, b->code[k]) == 1) {
            b->c2_lazy[k] = c->gby_lazy = true;
            c->gby_look = {b->c2_table[k], b->c2_table_len[k], &b->c2[k]};
            c->gby_words = b->c2_table[k] ? NULL : b->c2[k].words;
            c->gby_line = b->line[b->c2_pos[k]];
        }
    }
}

/* whether the slots of the plan fit a run of NP plain second steps and N
 * slots per kind (a full form's plan may hold more) */
template <unsigned NP, unsigned N> static bool f_kc_fits(const MAX_PERF_FN_PARAM *p, unsigned int nplain)
{
    const int counts[] = {(int)p->WHERE_pos,
                          (int)p->GBY_pos,
                          (int)p->SUM_pos,
                          (int)p->COUNT_pos,
                          p->EXP_vals->pos,
                          p->EXP_mult_pos,
                          p->GBY_fulls->pos + p->WHERE_fulls->pos};
    for (int n : counts)
        if (n > (int)N) return false;
    return nplain <= NP;
}

/* A full form's plan whose only blocks beside those of KC_MASK are where
 * translations runs block at a time too (a where column with a code
 * translation is tested on its code, so the plan takes the full form for
 * the translation alone). Its other blocks must be empty. */
#define KC_FULL_MASK (KC_MASK | KB_WHERE_FULLS)

static inline bool f_kc_full_plan(const MAX_PERF_FN_PARAM *p)
{
    if (p->fn_res || p->fn_loop) return false;
    const int others[] = {(int)p->COUNTD_pos, (int)p->MIN_pos,    (int)p->MAX_pos,      (int)p->AVG_pos,
                          (int)p->UNIQUE_pos, (int)p->COUNTS_pos, p->WHERE_fns->FN_pos, p->GBY_fns->FN_pos,
                          p->EXP_fns->FN_pos, p->EXP_fulls->pos};
    for (int n : others)
        if (n) return false;
    return true;
}

/* the code translations of FULLS table f into the run's map buffers from
 * c->nfull on, each reading a step's code; false when one reads another cell */
template <unsigned NP, unsigned N>
static bool f_kc_fulls(kc_run<NP, N> *c, const FULLS *f, unsigned int steps)
{
    for (unsigned int k = 0; k < N && f->ival_paretos[k]; k++) {
        const unsigned int *in = f_kc_cell_buf(&c->cells, f->ival_paretos[k], steps);
        if (!in) return false;
        QV_ASSERT(c->nfull < N);
        c->full[c->nfull] = {f->ival_par_to_ivals[k], in, c->full_buf[c->nfull]};
        f_kc_cell_add(&c->cells, f->ivals[k], c->full_buf[c->nfull]);
        c->nfull++;
    }
    return true;
}

/* leaves out the where translations nothing reads (the where tests read the
 * codes): the first nwhere maps */
template <unsigned NP, unsigned N> static void f_kc_fulls_read(kc_run<NP, N> *c, unsigned int nwhere)
{
    unsigned int n = 0;
    for (unsigned int k = 0; k < c->nfull; k++) {
        if (k < nwhere && f_kc_readers(c, c->full[k].out) == 0) continue;
        c->full[n++] = c->full[k];
    }
    c->nfull = n;
}

/* binds the slots of the blocks in MASK; false when one reads a cell no
 * buffer holds, the group key goes through an index or the slots are more
 * than the run holds */
template <unsigned MASK, unsigned N1, unsigned N2, unsigned NP, unsigned N>
static bool f_kc_load(kc_run<NP, N> *c, kt_block<N1, N2> *b, const kt_join<N1, N2> *j, MAX_PERF_FN_PARAM *p)
{
    if (p->gby_index || !f_kc_fits<NP, N>(p, j->n2n)) return false;
    kc_cells *cells = &c->cells;
    cells->n = 0;
    for (unsigned int k = 0; k < j->n2c; k++) f_kc_cell_add(cells, j->c2_out[k], b->code[k]);
    c->nplain = j->n2n;
    for (unsigned int k = 0; k < j->n2n; k++) {
        const unsigned int *in = f_kc_step_in(c, b, p, j->n2[k].iline);
        if (!in) return false;
        c->plain[k] = {j->n2[k].iline_2_ival, in, c->plain_buf[k]};
        f_kc_cell_add(cells, j->n2[k].ival, c->plain_buf[k]);
    }
    unsigned int steps = cells->n; /* the where tests and translations read step codes only */
    c->nwhere = 0;
    if constexpr ((MASK & KB_WHERE) != 0)
        for (unsigned int k = 0; k < N && p->WHERE_ivals[k]; k++) {
            if (!(c->where_in[k] = f_kc_cell_buf(cells, p->WHERE_ivals[k], steps))) return false;
            c->where_map[k] = p->WHERE_ival_to_yess[k];
            c->where_cover[k] = 0;
            c->where_made[k] = false;
            for (unsigned int t = 0; t < b->ntest; t++)
                c->where_made[k] = c->where_made[k] || (b->code[b->test[t].slot] == c->where_in[k] &&
                                                        b->test[t].map == c->where_map[k]);
            for (unsigned int s = 0; s < j->n2c; s++)
                if (b->prefilter && k < N2 && b->where_cover[k] && c->where_in[k] == b->code[s]) {
                    c->where_in[k] = NULL;
                    c->where_cover[k] = b->where_cover[k];
                    c->where_line[k] = b->line[b->c2_pos[s]];
                    c->where_list[k] = &b->c2[s];
                    c->where_made[k] = true;
                }
            c->nwhere++;
        }
    c->nfull = 0;
    if constexpr ((MASK & KB_WHERE_FULLS) != 0)
        if (!f_kc_fulls(c, p->WHERE_fulls, steps)) return false;
    const unsigned int nwhere_full = c->nfull;
    if constexpr ((MASK & KB_GBY_FULLS) != 0)
        if (!f_kc_fulls(c, p->GBY_fulls, steps)) return false;
    c->ngby = 0;
    for (unsigned int k = 0; k < N && p->GBY_ivals[k]; k++) {
        if (!(c->gby_in[k] = f_kc_cell_buf(cells, p->GBY_ivals[k], cells->n))) return false;
        c->gby_news[k] = p->GBY_ival_ival_to_ival_news[k];
        c->gby_shift[k] = k ? p->GBY_bit_shifts[k] & 31u : 0; /* bit positions wrap at 32 */
        c->ngby++;
    }
    c->nval = c->nmult = 0;
    c->defer = false;
    if constexpr ((MASK & KB_EXP_VALS) != 0) {
        VALS *v = p->EXP_vals;
        for (unsigned int k = 0; k < N && v->ival_paretos[k]; k++) {
            if (!(c->val_in[k] = f_kc_cell_buf(cells, v->ival_paretos[k], cells->n))) return false;
            c->val_table[k] = v->ival_par_to_vals[k];
            c->val_arr[k] = v->arr_ival_par_to_vals[k];
            c->nval++;
        }
        for (unsigned int k = 0; k < N && p->EXP_mult1s[k]; k++) {
            float *m1 = f_kc_val_buf(c, p, p->EXP_mult1s[k]), *m2 = f_kc_val_buf(c, p, p->EXP_mult2s[k]);
            if (!m1 || !m2) return false;
            c->mult1[k] = (unsigned int)(m1 - c->val_buf[0]) / KT_BLOCK;
            c->mult2[k] = (unsigned int)(m2 - c->val_buf[0]) / KT_BLOCK;
            c->nmult++;
        }
        for (unsigned int k = 0; k < c->nval; k++) c->val_buffered[k] = !c->val_table[k];
        for (unsigned int k = 0; k < c->nval; k++) {
            uint64_t codes = c->val_table[k] ? f_kc_code_count(b, j, p, c->val_in[k]) : 1;
            c->val_far[k] = codes == 0 || codes > KC_NEAR_CODES;
            c->defer = c->defer || c->val_far[k];
        }
        for (unsigned int k = 0; k < c->nmult; k++)
            c->val_buffered[c->mult1[k]] = c->val_buffered[c->mult2[k]] = true;
    }
    c->late = false;
    for (unsigned int k = 0; k < c->nval; k++) {
        c->val_place[k] = false;
        for (unsigned int s = 0; s < j->n2c; s++)
            c->val_place[k] = c->val_place[k] || (b->code[s] == c->val_in[k] && b->c2_place[s]);
        c->late = c->late || (c->defer && c->val_place[k]);
    }
    c->nsum = 0;
    if constexpr ((MASK & KB_SUM) != 0)
        for (unsigned int k = 0; k < N && p->SUM_ress[k]; k++) {
            const float *in = f_kc_val_buf(c, p, p->SUM_vals[k]);
            if (!in) return false;
            c->sum_val[k] = (unsigned int)(in - c->val_buf[0]) / KT_BLOCK;
            c->sum_res[k] = p->SUM_ress[k];
            c->nsum++;
        }
    c->ncount = 0;
    if constexpr ((MASK & KB_COUNT) != 0)
        for (unsigned int k = 0; k < N && p->COUNT_counts[k]; k++) {
            if (!(c->count_in[k] = f_kc_cell_buf(cells, p->COUNT_ivals[k], cells->n))) return false;
            c->count_res[k] = p->COUNT_counts[k];
            c->ncount++;
        }
    /* with codes from a block buffer the adds took longer in the loop that
     * finds the group lines than after it, though they ran fewer instructions */
    c->one_sum = !c->defer && c->ncount == 0 && c->nsum == 1 && c->val_place[c->sum_val[0]];
    for (unsigned int k = 0; k < c->nval; k++) c->one_sum = c->one_sum && !c->val_buffered[k];
    f_kc_fulls_read(c, nwhere_full);
    for (unsigned int k = 0; k < j->n2c; k++) b->c2_need[k] = f_kc_readers(c, b->code[k]) > 0;
    f_kc_gby_lazy(c, b, j);
    c->npend = c->nnext = 0;
    return true;
}

/* m over the lines of sel, its input values in in (m.in this block) */
static inline void f_kc_map(const kc_map m, const unsigned int *__restrict in,
                            const unsigned int *__restrict sel, unsigned int n)
{
    if (m.table) {
        for (unsigned int t = 0; t < n; t++) m.out[sel[t]] = m.table[in[sel[t]]];
    } else {
        for (unsigned int t = 0; t < n; t++) m.out[sel[t]] = in[sel[t]];
    }
}

/* keeps the lines of sel whose code passes map; their new count. A test the
 * pass tables made holds for first-step lines below cover: the others read
 * their code from the list. */
static inline unsigned int f_kc_where(const unsigned int *__restrict in, const char *__restrict map,
                                      unsigned int *__restrict sel, unsigned int n, unsigned int cover,
                                      const unsigned int *__restrict line, const kt_list *list)
{
    unsigned int m = 0;
    if (!in) {
        unsigned int top = 0; /* lines are seldom past the cover: then all pass */
        for (unsigned int t = 0; t < n; t++) top = line[sel[t]] > top ? line[sel[t]] : top;
        if (top < cover) return n;
        for (unsigned int t = 0; t < n; t++) {
            unsigned int i = sel[t], v = line[i];
            sel[m] = i;
            m += v < cover || map[f_kt_list_at(list, v)] != (char)no;
        }
        return m;
    }
    for (unsigned int t = 0; t < n; t++) {
        unsigned int i = sel[t];
        sel[m] = i;
        m += map[in[i]] != (char)no;
    }
    return m;
}

/* the group key of block line i: the group columns' ivals, re-coded where
 * the column has a re-coding table, side by side from bit 0 */
template <unsigned N> struct kc_key {
    unsigned int n;
    const unsigned int *in[N];
    const unsigned int *news[N];
    unsigned int shift[N];
    unsigned int operator()(unsigned int i) const
    {
        unsigned int key = 0;
        for (unsigned int k = 0; k < n; k++) {
            unsigned int v = in[k][i];
            if (news[k]) v = news[k][v];
            key |= v << shift[k];
        }
        return key;
    }
};

/* the key of one group column without re-coding: its ival */
struct kc_key1 {
    const unsigned int *in;
    unsigned int operator()(unsigned int i) const { return in[i]; }
};

/* the same looked up from the line of its table */
struct kc_key_look {
    const unsigned int *line;
    kt_code_look look;
    unsigned int operator()(unsigned int i) const { return look(line[i]); }
};

/* ... or from the line in the words of its image of one value per word */
struct kc_key_words {
    const unsigned int *line, *words;
    unsigned int operator()(unsigned int i) const { return words[line[i]]; }
};

/* the group lines of the lines of sel from t on into group, up to the first
 * line whose key has none yet; that line's t, or n. A function of its own:
 * inlined among the booster's calls, its loop keeps its values on the stack. */
template <class KEY>
__attribute__((noinline)) static unsigned int
f_kc_known_groups(const KEY key, const int *__restrict small, unsigned int *__restrict group,
                  const unsigned int *__restrict sel, unsigned int t, unsigned int n)
{
    for (; t < n; t++) {
        const int g = small[key(sel[t])];
        if (g == -1) break;
        group[t] = (unsigned int)g;
    }
    return t;
}

/* the group line of each passing line into group, in line order; the count
 * of lines that got one (fewer than n when the group table fills up). NO_TABLE:
 * no small-code table is read, every key goes to the booster. A group's
 * has-line flag is set once, when the booster gives it its line: these blocks
 * never give a line back, so no later line of it could clear the flag. */
template <bool NO_TABLE, class KEY>
static inline unsigned int f_kc_groups(const KEY key, unsigned int *__restrict group, MAX_PERF_FN_PARAM *p,
                                       KB_LINE *l, const unsigned int *__restrict sel, unsigned int n)
{
    char *has = p->iline_gby_to_has_irel;
    const char y = (char)yes;
    const int *small = p->ival_gby_to_small_ival;
    for (unsigned int t = 0;; t++) {
        if constexpr (!NO_TABLE) t = f_kc_known_groups(key, small, group, sel, t, n);
        if (t == n) return n;
        const unsigned int k = key(sel[t]);
        if (f_kb_booster_new(p, l, k) == KB_STOP) return t;
        const unsigned int g = l->ival_group_by;
        has[g] = y;
        group[t] = g;
    }
}

/* f_kc_groups with the key's table read or not */
template <class KEY>
static inline unsigned int f_kc_groups_of(bool no_table, const KEY key, unsigned int *group,
                                          MAX_PERF_FN_PARAM *p, KB_LINE *l, const unsigned int *sel,
                                          unsigned int n)
{
    return no_table ? f_kc_groups<true>(key, group, p, l, sel, n)
                    : f_kc_groups<false>(key, group, p, l, sel, n);
}

/* run mode (each run of a key its own group), or a record without the small-code table */
static inline bool f_kc_no_table(const MAX_PERF_FN_PARAM *p)
{
    return p->ival_gby_to_small_ival_needed_yn == 'n' || p->ival_gby_to_small_ival == NULL;
}

/* f(key) with the group key of the block's lines */
template <unsigned N1, unsigned N2, unsigned NP, unsigned N, class F>
static inline unsigned int f_kc_with_key(const kc_run<NP, N> *c, const kt_block<N1, N2> *b, F &&f)
{
    if (c->gby_lazy && c->gby_words) return f(kc_key_words{f_kt_at(b, c->gby_line), c->gby_words});
    if (c->gby_lazy) return f(kc_key_look{f_kt_at(b, c->gby_line), c->gby_look});
    if (c->ngby == 1 && !c->gby_news[0]) return f(kc_key1{f_kt_at(b, c->gby_in[0])});
    kc_key<N> key;
    key.n = c->ngby;
    for (unsigned int k = 0; k < c->ngby; k++) {
        key.in[k] = f_kt_at(b, c->gby_in[k]);
        key.news[k] = c->gby_news[k];
        key.shift[k] = c->gby_shift[k];
    }
    return f(key);
}

template <unsigned N1, unsigned N2, unsigned NP, unsigned N>
static inline unsigned int f_kc_groups(const kc_run<NP, N> *c, const kt_block<N1, N2> *b,
                                       MAX_PERF_FN_PARAM *p, KB_LINE *l, const unsigned int *sel,
                                       unsigned int n, unsigned int *group)
{
    const bool no_table = f_kc_no_table(p);
    return f_kc_with_key(c, b,
                         [&](const auto key) { return f_kc_groups_of(no_table, key, group, p, l, sel, n); });
}

/* the one sum of a run of one_sum: its codes, its value table and its results */
struct kc_one_sum {
    const unsigned int *code;
    const float *table;
    double *res;
};

/* f_kc_known_groups adding each line's value to its group's sum in place of
 * keeping its group line */
template <class KEY>
__attribute__((noinline)) static unsigned int
f_kc_known_sums(const KEY key, const int *__restrict small, const kc_one_sum sum,
                const unsigned int *__restrict sel, unsigned int t, unsigned int n)
{
    const unsigned int *__restrict code = sum.code;
    const float *__restrict table = sum.table;
    double *__restrict res = sum.res;
    for (; t < n; t++) {
        const unsigned int i = sel[t];
        const int g = small[key(i)];
        if (g == -1) break;
        res[g] += (double)table[code[i]];
    }
    return t;
}

/* f_kc_groups with the small-code table for a run of one_sum, the sum made
 * line after line as each gets its group line: the lines summed are those
 * that got one, in line order */
template <class KEY>
static inline unsigned int f_kc_group_sums(const KEY key, const kc_one_sum sum, MAX_PERF_FN_PARAM *p,
                                           KB_LINE *l, const unsigned int *sel, unsigned int n)
{
    char *has = p->iline_gby_to_has_irel;
    for (unsigned int t = 0;; t++) {
        t = f_kc_known_sums(key, p->ival_gby_to_small_ival, sum, sel, t, n);
        if (t == n) return n;
        const unsigned int i = sel[t];
        if (f_kb_booster_new(p, l, key(i)) == KB_STOP) return t;
        const unsigned int g = l->ival_group_by;
        has[g] = (char)yes;
        sum.res[g] += (double)sum.table[sum.code[i]];
    }
}

/* the code of value slot k for line t: through sel from its block buffer,
 * or as queued */
struct kc_sel_codes {
    const unsigned int *in, *sel;
    unsigned int operator()(unsigned int t) const { return in[sel[t]]; }
};
struct kc_queued_codes {
    const unsigned int *in;
    unsigned int operator()(unsigned int t) const { return in[t]; }
};

/* the values, products and sums of n lines of groups group, added in line
 * order; codes(k) reads the codes of value slot k */
template <unsigned NP, unsigned N, class CODES>
static inline void f_kc_add(kc_run<NP, N> *c, const unsigned int *__restrict group, unsigned int n,
                            CODES codes)
{
    for (unsigned int k = 0; k < c->nval; k++) {
        if (!c->val_buffered[k]) continue;
        const auto code = codes(k);
        const float *table = c->val_table[k];
        float *__restrict out = c->val_buf[k];
        if (table)
            for (unsigned int t = 0; t < n; t++) out[t] = table[code(t)];
        else
            for (unsigned int t = 0; t < n; t++) out[t] = f_array_get_float(c->val_arr[k], code(t));
    }
    for (unsigned int k = 0; k < c->nmult; k++) {
        float *m1 = c->val_buf[c->mult1[k]];
        const float *m2 = c->val_buf[c->mult2[k]];
        for (unsigned int t = 0; t < n; t++) m1[t] = m1[t] * m2[t];
    }
    for (unsigned int k = 0; k < c->nsum; k++) {
        unsigned int x = c->sum_val[k];
        double *res = c->sum_res[k];
        if (c->val_buffered[x]) {
            const float *in = c->val_buf[x];
            for (unsigned int t = 0; t < n; t++) res[group[t]] += (double)in[t];
        } else {
            const float *table = c->val_table[x];
            const auto code = codes(x);
            for (unsigned int t = 0; t < n; t++) res[group[t]] += (double)table[code(t)];
        }
    }
}

/* the codes of value slot k of the n lines of sel into code, their entries
 * asked from memory when its table is large */
template <unsigned NP, unsigned N>
static inline void f_kc_codes(const kc_run<NP, N> *c, unsigned int k, const unsigned int *__restrict in,
                              const unsigned int *__restrict sel, unsigned int n,
                              unsigned int *__restrict code)
{
    const float *table = c->val_far[k] ? c->val_table[k] : NULL;
    if (table)
        for (unsigned int t = 0; t < n; t++) {
            code[t] = in[sel[t]];
            __builtin_prefetch(table + code[t]);
        }
    else
        for (unsigned int t = 0; t < n; t++) code[t] = in[sel[t]];
}

/* the adds of the n lines of sel: at once when the value tables are small,
 * else their codes queued and their entries in the large tables asked from
 * memory, the adds waiting for f_kc_flush_pending; with codes read in place
 * (late), the lines go to the queued lines first, those codes asked from
 * memory (f_kc_pend moves them on). The groups of the lines are in
 * next_group when late, else in pend_group. */
template <unsigned N1, unsigned N2, unsigned NP, unsigned N>
static inline void f_kc_queue(kc_run<NP, N> *c, const kt_block<N1, N2> *b, const unsigned int *__restrict sel,
                              unsigned int n)
{
    QV_ASSERT(c->nnext == 0 && (c->late || c->npend == 0));
    if (c->nsum == 0) return;
    if (!c->defer)
        return f_kc_add(c, c->pend_group, n, [c, b, sel](unsigned int k) {
            return kc_sel_codes{f_kt_at(b, c->val_in[k]), sel};
        });
    for (unsigned int k = 0; k < c->nval; k++) {
        const unsigned int *__restrict in = f_kt_at(b, c->val_in[k]);
        if (c->late && c->val_place[k]) {
            c->next_in[k] = in;
            for (unsigned int t = 0; t < n; t++) __builtin_prefetch(in + sel[t]);
            continue;
        }
        if (c->late) c->next_in[k] = NULL;
        f_kc_codes(c, k, in, sel, n, c->late ? c->next_code[k] : c->pend_code[k]);
    }
    if (!c->late) {
        c->npend = n;
        return;
    }
    memcpy(c->next_sel, sel, n * sizeof(unsigned int));
    c->nnext = n;
}

/* the queued lines to the pending lines: the codes read in place read, and
 * the entries of the large tables for them asked from memory */
template <unsigned NP, unsigned N> static inline void f_kc_pend(kc_run<NP, N> *c)
{
    const unsigned int n = c->nnext;
    if (n == 0) return;
    QV_ASSERT(c->npend == 0);
    c->nnext = 0;
    for (unsigned int k = 0; k < c->nval; k++) {
        unsigned int *code = c->pend_code[k];
        const unsigned int *in = c->next_in[k];
        if (!in) {
            memcpy(code, c->next_code[k], n * sizeof(unsigned int));
            continue;
        }
        f_kc_codes(c, k, in, c->next_sel, n, code);
    }
    memcpy(c->pend_group, c->next_group, n * sizeof(unsigned int));
    c->npend = n;
}

/* the adds of the pending lines */
template <unsigned NP, unsigned N> static inline void f_kc_flush_pending(kc_run<NP, N> *c)
{
    unsigned int n = c->npend;
    if (n == 0) return;
    c->npend = 0;
    f_kc_add(c, c->pend_group, n, [c](unsigned int k) { return kc_queued_codes{c->pend_code[k]}; });
}

/* the adds of every line still waiting, in line order (the run's end) */
template <unsigned NP, unsigned N> static inline void f_kc_flush(kc_run<NP, N> *c)
{
    f_kc_flush_pending(c);
    f_kc_pend(c);
    f_kc_flush_pending(c);
}

/* the blocks of the lines of b->sel (the where tests drop lines from it);
 * false when the scan stops. The slots name the block's buffers: each reads
 * its values where they are this block (f_kt_at). */
template <unsigned N1, unsigned N2, unsigned NP, unsigned N>
static inline bool f_kc_block(kc_run<NP, N> *c, kt_block<N1, N2> *b, MAX_PERF_FN_PARAM *p, KB_LINE *l)
{
    unsigned int *sel = b->sel, n = b->nsel;
    for (unsigned int k = 0; k < c->nplain; k++) f_kc_map(c->plain[k], f_kt_at(b, c->plain[k].in), sel, n);
    for (unsigned int k = 0; k < c->nwhere && n; k++)
        if (!c->where_made[k] || (!c->where_in[k] && b->beyond))
            n = f_kc_where(c->where_in[k] ? f_kt_at(b, c->where_in[k]) : NULL, c->where_map[k], sel, n,
                           c->where_cover[k], c->where_in[k] ? NULL : f_kt_at(b, c->where_line[k]),
                           c->where_list[k]);
    if (n == 0) return true;
    for (unsigned int k = 0; k < c->nfull; k++) f_kc_map(c->full[k], f_kt_at(b, c->full[k].in), sel, n);
    f_kc_flush_pending(c);
    f_kc_pend(c);
    const bool summed = c->one_sum && !f_kc_no_table(p);
    unsigned int done;
    if (summed) {
        const unsigned int x = c->sum_val[0];
        const kc_one_sum sum{f_kt_at(b, c->val_in[x]), c->val_table[x], c->sum_res[0]};
        done = f_kc_with_key(c, b, [&](const auto key) { return f_kc_group_sums(key, sum, p, l, sel, n); });
    } else {
        done = f_kc_groups(c, b, p, l, sel, n, c->late ? c->next_group : c->pend_group);
    }
    bool stop = done < n;
    l->irel_ok_count += stop ? done + 1 : n; /* a line that finds the table full was accepted */
    if (summed) return !stop;
    n = done;
    const unsigned int *group = c->late ? c->next_group : c->pend_group;
    for (unsigned int k = 0; k < c->ncount; k++) {
        const unsigned int *in = f_kt_at(b, c->count_in[k]);
        int64_t *res = c->count_res[k];
        for (unsigned int t = 0; t < n; t++) res[group[t]] += in[sel[t]] != IVAL_NULL;
    }
    f_kc_queue(c, b, sel, n);
    return !stop;
}

#endif

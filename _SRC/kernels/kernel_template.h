/* The one kernel template every rendering comes from: a line source (relation
 * lines in order, from a where index, or through ARRAYs for slow selects), the
 * join steps that leave each line's table lines in read1 and its stored codes
 * in read2, and the per-line blocks of blocks.h, with the slot counts and the
 * blocks a rendering holds as template parameters. */
#ifndef QV_KERNEL_TEMPLATE_H
#define QV_KERNEL_TEMPLATE_H

#include <stddef.h>
#include <string.h>

#include "kernels/columns.h"

/* first and second step through ARRAYs (slow selects); a table line 0 gives null */
static inline void f_kt_arrays_at(MAX_PERF_FN_PARAM *p, unsigned int r)
{
    if (p->STEP1_ARRAY_pos) {
        ARRAY *a = p->STEP1_ARRAY_arr_irel_2_ilines[0];
        *p->STEP1_ARRAY_ilines[0] = a ? f_array_get2(a, r, p->STEP1_ARRAY_th_blocks[0]) : r;
    }
    for (unsigned int k = 1; k < p->STEP1_ARRAY_pos; k++)
        *p->STEP1_ARRAY_ilines[k] =
            f_array_get2(p->STEP1_ARRAY_arr_irel_2_ilines[k], r, p->STEP1_ARRAY_th_blocks[k]);
    for (unsigned int k = 0; k < p->STEP2_ARRAY_pos; k++) {
        STEP2_ARRAY *s = &p->STEP2_ARRAYs[k];
        unsigned int line = *s->iline;
        *s->ival = line ? f_array_get2(s->arr_iline_2_ival, line, s->th_block) : IVAL_NULL;
    }
}

/* second step: image lists first, then plain tables (the extra steps of
 * type-A computed columns, which see fresh codes) */
template <unsigned N1, unsigned N2> static inline void f_kt_step2(const kt_join<N1, N2> *j)
{
    for (unsigned int k = 0; k < j->n2c; k++)
        *j->c2_out[k] = f_kt_unpack(j->c2_words[k], j->c2_shift[k], j->c2_mask[k], j->c2_vpw[k], j->c2_div[k],
                                    *j->c2_in[k]);
    for (unsigned int k = 0; k < j->n2n; k++) *j->n2[k].ival = j->n2[k].iline_2_ival[*j->n2[k].iline];
}

/* The value tables too large for the caches that the expression values of
 * the line-by-line blocks read by a code the block decoded. Read line after
 * line, each entry is a miss the next line waits behind; asked from memory
 * for every passing line before the lines run, the misses overlap. */
template <unsigned C> struct kt_far {
    unsigned int n;
    const float *table[C];
    const unsigned int *code[C]; /* the block buffer of its codes */
};

template <unsigned N1, unsigned N2, unsigned C>
static void f_kt_far_load(kt_far<C> *f, const kt_block<N1, N2> *b, const kt_join<N1, N2> *j,
                          const MAX_PERF_FN_PARAM *p)
{
    f->n = 0;
    const VALS *v = p->EXP_vals;
    for (int k = 0; k < v->pos && f->n < C; k++) {
        const unsigned int *cell = v->ival_paretos[k];
        bool plain = false; /* a plain step writes the cell after the image steps */
        for (unsigned int t = 0; t < j->n2n; t++) plain = plain || j->n2[t].ival == cell;
        unsigned int s = j->n2c;
        for (unsigned int t = 0; t < j->n2c; t++)
            if (j->c2_out[t] == cell && !b->c2_lazy[t]) s = t;
        if (!v->ival_par_to_vals[k] || plain || s == j->n2c) continue;
        uint64_t codes = f_kc_code_count(b, j, p, b->code[s]);
        if (codes != 0 && codes <= KC_NEAR_CODES) continue;
        f->table[f->n] = v->ival_par_to_vals[k];
        f->code[f->n++] = b->code[s];
    }
}

/* the lines of the block that pass, line by line; false when the scan stops */
template <unsigned N, unsigned N1, unsigned MASK, unsigned C>
static inline bool f_kt_block_lines(kt_block<N1, N> *b, const kt_join<N1, N> *j, MAX_PERF_FN_PARAM *p,
                                    KB_LINE *l, const kt_far<C> *far)
{
    for (unsigned int f = 0; f < far->n; f++) {
        const unsigned int *code = f_kt_at(b, far->code[f]);
        for (unsigned int s = 0; s < b->nsel; s++) __builtin_prefetch(far->table[f] + code[b->sel[s]]);
    }
    for (unsigned int s = 0; s < b->nsel; s++) {
        f_kt_block_line(b, j, p->read1, b->sel[s]);
        if (f_kb_line<N, MASK>(p, l) == KB_STOP) return false;
    }
    return true;
}

/* the block buffers of a run, zeroed but for the code rows past its image
 * second steps, which no step writes or reads (every code row is indexed by
 * a step below n2c): in a full form those rows are nearly all of its 700 KB,
 * cleared for each slice */
template <unsigned N1, unsigned N> static kt_block<N1, N> *f_kt_block_take(const kt_join<N1, N> *j)
{
    typedef kt_block<N1, N> block;
    QV_ASSERT(j->n2c <= block::C2);
    block *b = (block *)f_kt_buffer_take_uncleared(KT_BUFFER_BLOCK, sizeof(block));
    const size_t code = offsetof(block, code), rows_end = code + sizeof b->code;
    memset(b, 0, code + j->n2c * sizeof b->code[0]);
    memset((char *)b + rows_end, 0, sizeof(block) - rows_end);
    return b;
}

/* the blocks a rendering of MASK may run block at a time: its own when they
 * are all of KC_MASK; a full form's plan holding only those of KC_FULL_MASK
 * (f_kc_full_plan); none (0) for the other renderings */
template <unsigned MASK> constexpr unsigned int f_kt_column_mask()
{
    return (MASK & ~KC_MASK) == 0 ? MASK : MASK == KB_MASK_FULL ? KC_FULL_MASK : 0;
}

/* one rendering: SRC line source, N slots per kind, N1 first-step slots, the
 * per-line blocks of MASK */
template <int SRC, unsigned N, unsigned N1, unsigned MASK> void f_kt_run(MAX_PERF_FN_PARAM *p)
{
    constexpr unsigned int CMASK = f_kt_column_mask<MASK>();
    constexpr unsigned int CN = N < KT_SMALL_SLOTS ? N : KT_SMALL_SLOTS; /* a column run's slots */
    typedef kc_run<CN, CN> kc_t;
    f_max_perf_copy(p->pivot_for_clone, p);
    if (p->irel1 == p->irel2) return;
    bool indexed =
        SRC == KT_SRC_INDEX || (SRC == KT_SRC_ARRAY && (p->where_index || p->where_index_sorted_irels));
    p->kt_through_index = indexed ? QV_YES : QV_NO;
    f_kernel_setup(p);
    kt_join<N1, N> j;
    f_kt_join_load(&j, p);
    if (indexed && !p->where_index_sorted_irels) {
        QV_ASSERT(p->where_index);
        p->wi_reader = f_where_index_reader_init(p->where_index, p->irel1);
    }
    KB_LINE l;
    f_kb_line_start(p, &l);
    if constexpr (SRC == KT_SRC_ARRAY) {
        for (unsigned int irel = p->irel1; irel < p->irel2; irel++) {
            f_kt_arrays_at(p, indexed ? f_kt_index_line(p, irel) : irel);
            f_kt_step2(&j);
            if (f_kb_line<N, MASK>(p, &l) == KB_STOP) break;
        }
    } else {
        kt_block<N1, N> *b = f_kt_block_take(&j);
        f_kt_block_load<SRC>(b, &j, p);
        f_kt_block_prepare(b, &j, p);
        kc_t *c = NULL;
        if constexpr (CMASK != 0)
            if (CMASK == MASK || f_kc_full_plan(p)) {
                c = (kc_t *)f_kt_buffer_take(KT_BUFFER_COLUMNS, sizeof(kc_t));
                if (!f_kc_load<CMASK>(c, b, &j, p)) {
                    f_kt_buffer_give(KT_BUFFER_COLUMNS, c);
                    c = NULL;
                }
            }
        f_kt_block_needs<SRC>(b, &j);
        kt_far<kt_block<N1, N>::C2> far;
        far.n = 0;
        if (!c) f_kt_far_load(&far, b, &j, p);
        bool go = true;
        for (unsigned int irel = p->irel1; irel < p->irel2 && go; irel += KT_BLOCK) {
            unsigned int cnt = p->irel2 - irel < KT_BLOCK ? p->irel2 - irel : KT_BLOCK;
            f_kt_block_decode<SRC>(b, &j, p, irel, cnt);
            if (b->nsel == 0) continue;
            if constexpr (CMASK != 0)
                if (c) {
                    go = f_kc_block(c, b, p, &l);
                    continue;
                }
            go = f_kt_block_lines<N, N1, MASK>(b, &j, p, &l, &far);
        }
        if (c) f_kc_flush(c);
        f_kt_buffer_give(KT_BUFFER_COLUMNS, c);
        f_kt_block_free(b);
    }
    f_kb_line_end(p, &l);
    f_kernel_end(p);
}

/* the six selecting digits of form number i are its bits 0 to 5, which are the
 * block bits of those digits */
template <int SRC, unsigned... I>
constexpr std::array<t_kernel_fn, sizeof...(I)> f_kt_forms(std::integer_sequence<unsigned, I...>)
{
    return {{&f_kt_run<SRC, KT_SMALL_SLOTS, KT_SMALL_STEP1_SLOTS, I>...}};
}

#endif

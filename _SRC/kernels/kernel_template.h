/* The one kernel template every rendering comes from: a line source (relation
 * lines in order, from a where index, or through ARRAYs for slow selects), the
 * join steps that leave each line's table lines in read1 and its stored codes
 * in read2, and the per-line blocks of blocks.h, with the slot counts and the
 * blocks a rendering holds as template parameters. */
#ifndef QV_KERNEL_TEMPLATE_H
#define QV_KERNEL_TEMPLATE_H

#include "kernels/blocks.h"
#include "kernels/kernels_int.h"

enum kt_source { KT_SRC_SEQUENTIAL = 0, KT_SRC_INDEX = 1, KT_SRC_ARRAY = 2 };

/* the join slots of one run, copied into kernel locals before the first line */
template <unsigned N1, unsigned N2> struct kt_join {
    unsigned int n1n; /* STEP1_NCOMP */
    unsigned int *n1_words[N1];
    unsigned int *n1_cell[N1];
    unsigned int n1c; /* STEP1_COMP */
    unsigned int *c1_words[N1];
    unsigned int *c1_cell[N1];
    const unsigned int *c1_shift[N1];
    unsigned int c1_mask[N1], c1_bits[N1], c1_vpw[N1];
    unsigned int c1_pos1[N1], c1_pos2[N1], c1_word[N1];
    uint64_t c1_div[N1];
    unsigned int n2c; /* STEP2_COMP */
    unsigned int *c2_in[N2];
    unsigned int *c2_words[N2];
    unsigned int *c2_out[N2];
    const unsigned int *c2_shift[N2];
    unsigned int c2_mask[N2], c2_vpw[N2];
    uint64_t c2_div[N2];
    unsigned int n2n; /* STEP2_NCOMP: the run's table, which may hold more than N2 in a full form */
    const STEP2 *n2;
};

static inline unsigned int f_kt_min(unsigned int a, unsigned int b)
{
    return a < b ? a : b;
}

template <unsigned N1, unsigned N2> static void f_kt_join_load(kt_join<N1, N2> *j, MAX_PERF_FN_PARAM *p)
{
    j->n1n = f_kt_min(p->STEP1_NCOMP_pos, N1);
    for (unsigned int k = 0; k < j->n1n; k++) {
        j->n1_words[k] = p->STEP1_NCOMP_step1s[k];
        j->n1_cell[k] = p->STEP1_NCOMP_ilines[k];
    }
    j->n1c = f_kt_min(p->STEP1_COMP_pos, N1);
    for (unsigned int k = 0; k < j->n1c; k++) {
        j->c1_words[k] = p->STEP1_COMP_irels[k];
        j->c1_cell[k] = p->STEP1_COMP_ilines[k];
        j->c1_shift[k] = p->STEP1_COMP_bin_shift_countss[k];
        j->c1_mask[k] = p->STEP1_COMP_patterns[k];
        j->c1_bits[k] = p->STEP1_COMP_bit_per_vals[k];
        j->c1_vpw[k] = p->STEP1_COMP_val_per_u_ints[k];
        j->c1_pos1[k] = p->STEP1_COMP_pos1s[k];
        j->c1_pos2[k] = p->STEP1_COMP_pos2s[k];
        j->c1_word[k] = p->STEP1_COMP_u_ints[k];
        j->c1_div[k] = p->STEP1_COMP_dividers[k];
    }
    j->n2c = f_kt_min(p->STEP2_COMP_pos, N2);
    for (unsigned int k = 0; k < j->n2c; k++) {
        j->c2_in[k] = p->STEP2_COMP_ilines[k];
        j->c2_words[k] = p->STEP2_COMP_step2s[k];
        j->c2_out[k] = p->STEP2_COMP_ivals[k];
        j->c2_shift[k] = p->STEP2_COMP_bin_shift_countss[k];
        j->c2_mask[k] = p->STEP2_COMP_patterns[k];
        j->c2_vpw[k] = p->STEP2_COMP_val_per_u_ints[k];
        j->c2_div[k] = p->STEP2_COMP_dividers[k];
    }
    j->n2n = N2 >= KT_LEN ? p->STEP2_NCOMP_pos : f_kt_min(p->STEP2_NCOMP_pos, N2);
    j->n2 = p->STEP2_NCOMPs;
}

/* one value of a packed list read at random: word by multiplication, no division */
static inline unsigned int f_kt_unpack(const unsigned int *words, const unsigned int *shift,
                                       unsigned int mask, unsigned int vpw, uint64_t div, unsigned int line)
{
    unsigned int w = f_array_div(div, line);
    return (words[w] >> shift[line - w * vpw]) & mask;
}

/* first step, one value per word; slot A without a word array is the identity */
template <unsigned N1, unsigned N2>
static inline void f_kt_step1_ncomp(const kt_join<N1, N2> *j, unsigned int r)
{
    if (j->n1n == 0) return;
    *j->n1_cell[0] = j->n1_words[0] ? j->n1_words[0][r] : r;
    for (unsigned int k = 1; k < j->n1n; k++) *j->n1_cell[k] = j->n1_words[k][r];
}

/* first step, packed, relation lines in order: one shift per line, one word load
 * per word used up */
template <unsigned N1, unsigned N2> static inline void f_kt_step1_comp_next(kt_join<N1, N2> *j)
{
    for (unsigned int k = 0; k < j->n1c; k++) {
        *j->c1_cell[k] = j->c1_word[k] & j->c1_mask[k];
        if (++j->c1_pos2[k] == j->c1_vpw[k]) {
            j->c1_pos2[k] = 0;
            j->c1_word[k] = j->c1_words[k][++j->c1_pos1[k]];
        } else {
            j->c1_word[k] >>= j->c1_bits[k];
        }
    }
}

/* first step, packed, relation lines at random */
template <unsigned N1, unsigned N2>
static inline void f_kt_step1_comp_at(const kt_join<N1, N2> *j, unsigned int r)
{
    for (unsigned int k = 0; k < j->n1c; k++)
        *j->c1_cell[k] =
            f_kt_unpack(j->c1_words[k], j->c1_shift[k], j->c1_mask[k], j->c1_vpw[k], j->c1_div[k], r);
}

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

/* second step: packed lists first, then plain tables (the extra steps of
 * type-A computed columns come last among those and see fresh codes) */
template <unsigned N1, unsigned N2> static inline void f_kt_step2(const kt_join<N1, N2> *j)
{
    for (unsigned int k = 0; k < j->n2c; k++)
        *j->c2_out[k] = f_kt_unpack(j->c2_words[k], j->c2_shift[k], j->c2_mask[k], j->c2_vpw[k], j->c2_div[k],
                                    *j->c2_in[k]);
    for (unsigned int k = 0; k < j->n2n; k++) *j->n2[k].ival = j->n2[k].iline_2_ival[*j->n2[k].iline];
}

/* the relation line of index position irel in the where-index and array forms */
static inline unsigned int f_kt_index_line(MAX_PERF_FN_PARAM *p, unsigned int irel)
{
    return p->where_index_sorted_irels ? p->where_index_sorted_irels[irel] : f_where_index_get(p->wi_reader);
}

/* Join steps a block of lines ahead: they only fill read1 and read2, so the
 * lines, codes and first-step states of KT_BLOCK lines are decoded slot by slot
 * into kernel buffers (tight loops the processor overlaps), then each line
 * copies its values into its cells before its own blocks run, in line order. */
#define KT_BLOCK 64u

template <unsigned N1, unsigned N2> struct kt_block {
    unsigned int npos; /* read1 positions a first step writes */
    unsigned int pos[2 * N1 + 1];
    unsigned int line[KT_STEP1][KT_BLOCK]; /* by read1 position */
    unsigned int c2_pos[N2];               /* read1 position each packed second step reads */
    unsigned int code[N2][KT_BLOCK];
    unsigned int irel[KT_BLOCK];
    /* where prefilter: when every where test reads a code that one packed
     * second step alone writes, the block's codes of those steps are tested
     * first and the other steps decode the passing lines only */
    unsigned int nwhere;
    unsigned int where_slot[N2]; /* the second step whose code is tested */
    const char *where_map[N2];
    bool is_where_slot[N2];
    unsigned int nsel;
    unsigned int sel[KT_BLOCK]; /* lines of the block that pass */
};

/* the where prefilter's slots, or nwhere 0 when a where test reads another cell */
template <unsigned N1, unsigned N2>
static void f_kt_block_where(kt_block<N1, N2> *b, const kt_join<N1, N2> *j, MAX_PERF_FN_PARAM *p)
{
    b->nwhere = 0;
    for (unsigned int k = 0; k < j->n2c; k++) b->is_where_slot[k] = false;
    if (p->WHERE_fulls->pos || p->WHERE_fns->FN_pos || p->WHERE_pos > N2) return;
    for (unsigned int w = 0; w < p->WHERE_pos; w++) {
        unsigned int *cell = p->WHERE_ivals[w];
        for (unsigned int k = 0; k < j->n2n; k++)
            if (j->n2[k].ival == cell) return; /* a plain or in-place step writes it */
        unsigned int k = 0;
        while (k < j->n2c && j->c2_out[k] != cell) k++;
        if (k == j->n2c) return;
        b->where_slot[w] = k;
        b->where_map[w] = p->WHERE_ival_to_yess[w];
    }
    b->nwhere = p->WHERE_pos;
    for (unsigned int w = 0; w < b->nwhere; w++) b->is_where_slot[b->where_slot[w]] = true;
}

template <unsigned N1, unsigned N2>
static void f_kt_block_load(kt_block<N1, N2> *b, const kt_join<N1, N2> *j, MAX_PERF_FN_PARAM *p)
{
    b->npos = 0;
    for (unsigned int k = 0; k < j->n1n; k++)
        b->pos[b->npos++] = (unsigned int)fn_get_pos(j->n1_cell[k], p->read1);
    for (unsigned int k = 0; k < j->n1c; k++)
        b->pos[b->npos++] = (unsigned int)fn_get_pos(j->c1_cell[k], p->read1);
    for (unsigned int k = 0; k < b->npos; k++) QV_ASSERT(b->pos[k] < KT_STEP1);
    for (unsigned int k = 0; k < j->n2c; k++) {
        int pos = fn_get_pos(j->c2_in[k], p->read1);
        QV_ASSERT(pos >= 0 && pos < (int)KT_STEP1);
        b->c2_pos[k] = (unsigned int)pos;
    }
}

/* the codes of packed second step k for the first cnt lines of the block */
template <unsigned N1, unsigned N2>
static inline void f_kt_block_codes(kt_block<N1, N2> *b, const kt_join<N1, N2> *j, unsigned int k,
                                    unsigned int cnt)
{
    const unsigned int *in = b->line[b->c2_pos[k]];
    unsigned int *out = b->code[k];
    for (unsigned int i = 0; i < cnt; i++)
        out[i] =
            f_kt_unpack(j->c2_words[k], j->c2_shift[k], j->c2_mask[k], j->c2_vpw[k], j->c2_div[k], in[i]);
}

/* first and packed second steps of the cnt lines from irel on; with the where
 * prefilter, b->sel lists the lines that pass */
template <int SRC, unsigned N1, unsigned N2>
static inline void f_kt_block_decode(kt_block<N1, N2> *b, kt_join<N1, N2> *j, MAX_PERF_FN_PARAM *p,
                                     unsigned int irel, unsigned int cnt)
{
    const unsigned int *r = b->irel;
    if constexpr (SRC == KT_SRC_INDEX)
        for (unsigned int i = 0; i < cnt; i++) b->irel[i] = f_kt_index_line(p, irel + i);
    else
        for (unsigned int i = 0; i < cnt; i++) b->irel[i] = irel + i;
    unsigned int s = 0;
    for (unsigned int k = 0; k < j->n1n; k++, s++) {
        unsigned int *out = b->line[b->pos[s]];
        const unsigned int *w = j->n1_words[k];
        if (w)
            for (unsigned int i = 0; i < cnt; i++) out[i] = w[r[i]];
        else
            for (unsigned int i = 0; i < cnt; i++) out[i] = r[i];
    }
    for (unsigned int k = 0; k < j->n1c; k++, s++) {
        unsigned int *out = b->line[b->pos[s]];
        if constexpr (SRC == KT_SRC_SEQUENTIAL) {
            unsigned int word = j->c1_word[k], pos1 = j->c1_pos1[k], pos2 = j->c1_pos2[k];
            const unsigned int mask = j->c1_mask[k], bits = j->c1_bits[k], vpw = j->c1_vpw[k];
            const unsigned int *w = j->c1_words[k];
            for (unsigned int i = 0; i < cnt; i++) {
                out[i] = word & mask;
                if (++pos2 == vpw) {
                    pos2 = 0;
                    word = w[++pos1];
                } else {
                    word >>= bits;
                }
            }
            j->c1_word[k] = word;
            j->c1_pos1[k] = pos1;
            j->c1_pos2[k] = pos2;
        } else {
            for (unsigned int i = 0; i < cnt; i++)
                out[i] = f_kt_unpack(j->c1_words[k], j->c1_shift[k], j->c1_mask[k], j->c1_vpw[k],
                                     j->c1_div[k], r[i]);
        }
    }
    b->nsel = cnt;
    for (unsigned int i = 0; i < cnt; i++) b->sel[i] = i;
    if (b->nwhere) {
        for (unsigned int w = 0; w < b->nwhere; w++) f_kt_block_codes(b, j, b->where_slot[w], cnt);
        unsigned int n = 0;
        for (unsigned int i = 0; i < cnt; i++) {
            bool pass = true;
            for (unsigned int w = 0; w < b->nwhere; w++)
                pass &= b->where_map[w][b->code[b->where_slot[w]][i]] != (char)no;
            b->sel[n] = i;
            n += pass;
        }
        b->nsel = n;
    }
    for (unsigned int k = 0; k < j->n2c; k++) {
        if (b->nwhere && b->is_where_slot[k]) continue;
        if (b->nsel == cnt) {
            f_kt_block_codes(b, j, k, cnt);
            continue;
        }
        const unsigned int *in = b->line[b->c2_pos[k]];
        for (unsigned int s = 0; s < b->nsel; s++) {
            unsigned int i = b->sel[s];
            b->code[k][i] =
                f_kt_unpack(j->c2_words[k], j->c2_shift[k], j->c2_mask[k], j->c2_vpw[k], j->c2_div[k], in[i]);
        }
    }
}

/* line i of the block into its cells, then the plain second steps */
template <unsigned N1, unsigned N2>
static inline void f_kt_block_line(const kt_block<N1, N2> *b, const kt_join<N1, N2> *j, unsigned int *read1,
                                   unsigned int i)
{
    for (unsigned int s = 0; s < b->npos; s++) read1[b->pos[s]] = b->line[b->pos[s]][i];
    for (unsigned int k = 0; k < j->n2c; k++) *j->c2_out[k] = b->code[k][i];
    for (unsigned int k = 0; k < j->n2n; k++) *j->n2[k].ival = j->n2[k].iline_2_ival[*j->n2[k].iline];
}

/* one rendering: SRC line source, N slots per kind, N1 first-step slots, the
 * per-line blocks of MASK */
template <int SRC, unsigned N, unsigned N1, unsigned MASK> void f_kt_run(MAX_PERF_FN_PARAM *p)
{
    f_max_perf_copy(p->pivot_for_clone, p);
    if (p->irel1 == p->irel2) return;
    f_kernel_setup(p);
    kt_join<N1, N> j;
    f_kt_join_load(&j, p);
    bool indexed =
        SRC == KT_SRC_INDEX || (SRC == KT_SRC_ARRAY && (p->where_index || p->where_index_sorted_irels));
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
        kt_block<N1, N> *b = (kt_block<N1, N> *)f_malloc_ok(sizeof(kt_block<N1, N>));
        f_kt_block_load(b, &j, p);
        f_kt_block_where(b, &j, p);
        bool stop = false;
        for (unsigned int irel = p->irel1; irel < p->irel2 && !stop; irel += KT_BLOCK) {
            unsigned int cnt = p->irel2 - irel < KT_BLOCK ? p->irel2 - irel : KT_BLOCK;
            f_kt_block_decode<SRC>(b, &j, p, irel, cnt);
            for (unsigned int s = 0; s < b->nsel; s++) {
                unsigned int i = b->sel[s];
                f_kt_block_line(b, &j, p->read1, i);
                if (f_kb_line<N, MASK>(p, &l) == KB_STOP) {
                    stop = true;
                    break;
                }
            }
        }
        free(b);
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

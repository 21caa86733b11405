/* The block decoder of the kernels: the join steps of a kernel run (first
 * step: relation line -> line of each table, second step: table line ->
 * stored code of each needed column) made KT_BLOCK relation lines at a time,
 * slot by slot into block buffers, with the where tests that can be made on
 * the codes alone dropping lines before the other steps decode them. */
#ifndef QV_KERNELS_BLOCK_DECODER_H
#define QV_KERNELS_BLOCK_DECODER_H

#include <emmintrin.h>

#include "kernels/blocks.h"
#include "kernels/kernels_int.h"
#include "kernels/lists.h"
#include "kernels/shared_tables.h"

enum kt_source { KT_SRC_SEQUENTIAL = 0, KT_SRC_INDEX = 1, KT_SRC_ARRAY = 2 };

/* second steps from images a run holds: its packed steps and its image steps
 * of one value per word, at most N2 of each in a specialised form; a full
 * form has one per image, at most KT_LEN */
constexpr unsigned int f_kt_c2_cap(unsigned int n2)
{
    return n2 >= KT_LEN ? n2 : 2 * n2;
}

/* the join slots of one run, copied into kernel locals before the first line */
template <unsigned N1, unsigned N2> struct kt_join {
    static constexpr unsigned int C2 = f_kt_c2_cap(N2);
    unsigned int n1n; /* STEP1_NCOMP */
    unsigned int *n1_words[N1];
    unsigned int *n1_cell[N1];
    unsigned int n1c; /* STEP1_COMP */
    unsigned int *c1_words[N1];
    unsigned int *c1_cell[N1];
    const unsigned int *c1_shift[N1];
    unsigned int c1_mask[N1], c1_bits[N1], c1_vpw[N1];
    uint64_t c1_div[N1];
    unsigned int n2c; /* STEP2_COMP, then the STEP2_NCOMP steps of images */
    unsigned int *c2_in[C2];
    unsigned int *c2_words[C2];
    unsigned int *c2_out[C2];
    const unsigned int *c2_shift[C2];
    unsigned int c2_mask[C2], c2_vpw[C2];
    uint64_t c2_div[C2];
    unsigned int
        n2n; /* the other STEP2_NCOMP steps (type-A extra steps); a full form may hold more than N2 */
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
    /* the setup lists the image steps first; each reads a table line and
     * writes its own code, so it runs among the packed steps as a list of one
     * value per word */
    static const unsigned int no_shift[1] = {0};
    unsigned int n2n = N2 >= KT_LEN ? p->STEP2_NCOMP_pos : f_kt_min(p->STEP2_NCOMP_pos, N2), first = 0;
    for (; first < n2n && j->n2c < j->C2; first++) {
        const STEP2 *s = &p->STEP2_NCOMPs[first];
        int pos = fn_get_pos(s->iline, p->read1);
        if (pos < 0 || pos >= (int)KT_STEP1) break;
        unsigned int k = j->n2c++;
        j->c2_in[k] = s->iline;
        j->c2_words[k] = s->iline_2_ival;
        j->c2_out[k] = s->ival;
        j->c2_shift[k] = no_shift;
        j->c2_mask[k] = ~0u;
        j->c2_vpw[k] = 1;
        j->c2_div[k] = f_array_divider(1);
    }
    j->n2n = n2n - first;
    j->n2 = p->STEP2_NCOMPs + first;
}

/* the relation line of index position irel in the where-index and array forms */
static inline unsigned int f_kt_index_line(MAX_PERF_FN_PARAM *p, unsigned int irel)
{
    return p->where_index_sorted_irels ? p->where_index_sorted_irels[irel] : f_where_index_get(p->wi_reader);
}

/* Join steps a block of lines ahead: they only fill read1 and read2, so the
 * lines and codes of KT_BLOCK lines are decoded slot by slot into kernel
 * buffers (tight loops the processor overlaps), then each line copies its
 * values into its cells before its own blocks run, in line order. */
#define KT_BLOCK 512u /* a multiple of 64; 256 and 1024 both took longer on star scans */
/* a pass table is built for a table of at most this many lines, and only
 * when the run reads KT_PASS_RUN times as many lines as the table has */
#define KT_PASS_MAX_LINES (1u << 24)
#define KT_PASS_RUN 4u

/* a where test the block makes on the codes of one image second step */
struct kt_code_test {
    unsigned int slot;
    const char *map;
};

/* per line of one table reached by a first step, 0 when a where test on the
 * table's columns fails for it; lines from len on may pass. A table for a
 * packed first step covers every value the step can give (whole: no test of
 * len needed). */
struct kt_pass {
    unsigned int s1; /* the first-step slot whose lines it tests */
    unsigned char *line_ok;
    unsigned int len;
    bool whole;
    unsigned int cover; /* every test's verdict is in the table for lines below this */
    kt_bits bits;       /* line_ok in bits, made once every test is in */
    uint32_t regs[KT_REG_WORDS]; /* the register layout of the bits, which bits.regs names */
};

/* Where prefilter: when every where test reads a code that one image second
 * step alone writes, the block tests its lines before the other steps decode
 * the passing ones. A test on a table much smaller than the run goes through
 * the table's pass table (built once per plan), so a failing line costs one
 * first-step value; the other tests decode their codes. A pass table may let
 * a line through that fails (a line past the table): the line's own where
 * block still tests every condition, so the prefilter only ever saves work.
 * When the block knows that no line it lets through is past a pass table
 * (beyond false), the per-line blocks may take its verdicts as made. */
template <unsigned N1, unsigned N2> struct kt_block {
    static constexpr unsigned int C2 = f_kt_c2_cap(N2);
    unsigned int ns1;
    kt_list s1[2 * N1];
    bool s1_early[2 * N1];        /* decoded for every line, before the tests */
    kt_list c2[C2];               /* the second steps from images */
    unsigned int c2_pos[C2];      /* read1 position each reads */
    bool c2_early[C2];            /* decoded by a code test */
    bool c2_need[C2];             /* a block or a plain step reads its codes */
    bool c2_lazy[C2];             /* its reader looks its codes up in c2_table itself: only
                                     its lines are decoded */
    bool s1_need[2 * N1];         /* a second step reads its lines */
    unsigned int where_cover[N2]; /* per where test: its verdict is in the pass tables
                                     for first-step lines below this (0: none) */
    bool c2_seq[C2];              /* reads the relation line itself */
    bool c2_sparse[C2];           /* its last block read it line by line: not asked ahead */
    unsigned int *c2_table[C2];   /* a small table's codes unpacked once per run, or NULL */
    unsigned int c2_table_len[C2];
    unsigned int ntest;
    kt_code_test test[N2];
    unsigned int npass;
    kt_pass pass[2 * N1];
    bool prefilter;
    KT_SHARED *own;     /* the run's own tables when the plan shares none */
    bool beyond;        /* a line of sel may be past the cover of a pass table */
    unsigned int ncopy; /* read1 positions a plain second step reads, copied per line */
    unsigned int copy[2 * N1];
    unsigned int line[KT_STEP1][KT_BLOCK]; /* by read1 position; a position no first step writes reads 0 */
    unsigned int code[C2][KT_BLOCK];
    /* Where the values of the block's lines are, by read1 position and by
     * image second step: their buffer above, or for a list of one value per
     * word read in order (in place) the list's own words from the block's
     * first line, which the block then never copies. Readers of the block
     * read through these, or through f_kt_at. */
    bool s1_place[2 * N1];
    bool c2_place[C2];
    const unsigned int *at_line[KT_STEP1];
    const unsigned int *at_code[C2];
    unsigned int irel[KT_BLOCK];
    unsigned int ahead[KT_BLOCK]; /* where-index source: the next block's relation lines */
    unsigned int nsel;
    unsigned int sel[KT_BLOCK]; /* lines of the block that pass */
};

/* the first-step slot writing read1 position pos, or ns1 */
template <unsigned N1, unsigned N2>
static unsigned int f_kt_s1_of(const kt_block<N1, N2> *b, unsigned int pos)
{
    unsigned int s = 0;
    while (s < b->ns1 && b->s1[s].pos != pos) s++;
    return s;
}

template <int SRC, unsigned N1, unsigned N2>
static void f_kt_block_load(kt_block<N1, N2> *b, const kt_join<N1, N2> *j, MAX_PERF_FN_PARAM *p)
{
    b->ns1 = 0;
    for (unsigned int k = 0; k < j->n1n; k++)
        b->s1[b->ns1++] = {
            j->n1_words[k], NULL, ~0u, 32, 1, 0, (unsigned int)fn_get_pos(j->n1_cell[k], p->read1)};
    for (unsigned int k = 0; k < j->n1c; k++)
        b->s1[b->ns1++] = {j->c1_words[k],
                           j->c1_shift[k],
                           j->c1_mask[k],
                           j->c1_bits[k],
                           j->c1_vpw[k],
                           j->c1_div[k],
                           (unsigned int)fn_get_pos(j->c1_cell[k], p->read1)};
    b->ncopy = 0;
    for (unsigned int s = 0; s < b->ns1; s++) {
        QV_ASSERT(b->s1[s].pos < KT_STEP1);
        bool read = false;
        for (unsigned int k = 0; k < j->n2n && !read; k++) read = j->n2[k].iline == &p->read1[b->s1[s].pos];
        if (read) b->copy[b->ncopy++] = b->s1[s].pos;
    }
    for (unsigned int k = 0; k < j->n2c; k++) {
        int pos = fn_get_pos(j->c2_in[k], p->read1);
        QV_ASSERT(pos >= 0 && pos < (int)KT_STEP1);
        b->c2_pos[k] = (unsigned int)pos;
        b->c2[k] = {j->c2_words[k],
                    j->c2_shift[k],
                    j->c2_mask[k],
                    (unsigned int)__builtin_popcount(j->c2_mask[k]),
                    j->c2_vpw[k],
                    j->c2_div[k],
                    0};
        unsigned int s = f_kt_s1_of(b, (unsigned int)pos);
        b->c2_seq[k] = s < b->ns1 && !b->s1[s].words;
        b->c2_sparse[k] = false;
        b->c2_need[k] = true;
        b->c2_lazy[k] = false;
    }
    for (unsigned int pos = 0; pos < KT_STEP1; pos++) b->at_line[pos] = b->line[pos];
    for (unsigned int s = 0; s < b->ns1; s++)
        b->s1_place[s] = SRC == KT_SRC_SEQUENTIAL && b->s1[s].words && b->s1[s].vpw == 1;
    for (unsigned int k = 0; k < j->n2c; k++) {
        b->at_code[k] = b->code[k];
        b->c2_place[k] = SRC == KT_SRC_SEQUENTIAL && b->c2_seq[k] && b->c2[k].vpw == 1;
    }
}

/* the lists read in place point at the words of the block of lines from irel */
template <unsigned N1, unsigned N2>
static inline void f_kt_block_place(kt_block<N1, N2> *b, const kt_join<N1, N2> *j, unsigned int irel)
{
    for (unsigned int s = 0; s < b->ns1; s++)
        if (b->s1_place[s]) b->at_line[b->s1[s].pos] = b->s1[s].words + irel;
    for (unsigned int k = 0; k < j->n2c; k++)
        if (b->c2_place[k]) b->at_code[k] = b->c2[k].words + irel;
}

/* the values of the block's lines of buffer buf this block: buf itself, or
 * the list's words when buf is the buffer of a list read in place; a buffer
 * not of the block (one of the column blocks') is buf */
template <unsigned N1, unsigned N2>
static inline const unsigned int *f_kt_at(const kt_block<N1, N2> *b, const unsigned int *buf)
{
    const uintptr_t a = (uintptr_t)buf, line = (uintptr_t)b->line, code = (uintptr_t)b->code;
    if (a - line < sizeof b->line) {
        QV_ASSERT((a - line) % sizeof b->line[0] == 0);
        return b->at_line[(a - line) / sizeof b->line[0]];
    }
    if (a - code < sizeof b->code) {
        QV_ASSERT((a - code) % sizeof b->code[0] == 0);
        return b->at_code[(a - code) / sizeof b->code[0]];
    }
    return buf;
}

/* the first-step slots a later step reads: the lines of a plain (type-A)
 * second step, and those of an image one that needs its codes (in order, an
 * image step on the relation line itself reads no buffer) */
template <int SRC, unsigned N1, unsigned N2>
static void f_kt_block_needs(kt_block<N1, N2> *b, const kt_join<N1, N2> *j)
{
    for (unsigned int s = 0; s < b->ns1; s++) {
        bool need = false;
        for (unsigned int t = 0; t < b->ncopy; t++) need = need || b->copy[t] == b->s1[s].pos;
        for (unsigned int k = 0; k < j->n2c; k++)
            need = need || ((b->c2_need[k] || b->c2_early[k]) && b->c2_pos[k] == b->s1[s].pos &&
                            !(SRC == KT_SRC_SEQUENTIAL && b->c2_seq[k]));
        b->s1_need[s] = need;
    }
}

/* the relation line of block line i: from the block's list, or in order from first */
template <int SRC> struct kt_irel {
    const unsigned int *r;
    unsigned int first;
    unsigned int operator()(unsigned int i) const { return SRC == KT_SRC_SEQUENTIAL ? first + i : r[i]; }
};

/* the table line of block line i in a first step's buffer */
struct kt_buf {
    const unsigned int *in;
    unsigned int operator()(unsigned int i) const { return in[i]; }
};

/* lines of the image second step k reads; 0 when not known */
template <unsigned N1, unsigned N2>
static unsigned int f_kt_c2_lines(const kt_join<N1, N2> *j, MAX_PERF_FN_PARAM *p, unsigned int k)
{
    size_t pos2 = (size_t)(j->c2_out[k] - p->read2);
    if (pos2 >= p->iline_to_ivals_length || !p->iline_to_ivals[pos2]) return 0;
    const COMP *c = p->iline_to_ivals[pos2];
    QV_ASSERT(c->u_ints == j->c2_words[k]);
    uint64_t lines = (uint64_t)c->u_int_init_len * c->val_count_per_u_int;
    return lines > KT_PASS_MAX_LINES ? 0 : (unsigned int)lines;
}

/* lays out the test of map over image second step k in the pass table of
 * first-step slot s, made on its first test; the lines below the count it
 * gives will have the test's verdict in the table */
template <unsigned N1, unsigned N2>
static unsigned int f_kt_pass_add(const kt_block<N1, N2> *b, kt_tables *lay, unsigned int s, unsigned int k,
                                  const char *map, unsigned int lines)
{
    unsigned int t = 0;
    while (t < lay->npass && lay->pass[t].s1 != s) t++;
    kt_pass_table *ps = &lay->pass[t];
    if (t == lay->npass) {
        QV_ASSERT(lay->npass < KT_SHARED_PASS);
        lay->npass++;
        const kt_list *in = &b->s1[s];
        *ps = {};
        ps->s1 = s;
        ps->whole = in->words && in->vpw > 1 && in->mask < KT_PASS_MAX_LINES;
        ps->len = ps->whole && in->mask >= lines ? in->mask + 1 : lines;
        ps->cover = ~0u;
    }
    /* a test says nothing of the lines past its image: they may pass */
    unsigned int n = lines < ps->len ? lines : ps->len;
    ps->cover = f_kt_min(ps->cover, n);
    QV_ASSERT(lay->ntest < KT_LEN);
    lay->test[lay->ntest++] = {t, b->c2[k], map, n};
    return n;
}

/* share of the lines of a pass table that pass, in 1/1024, among the lines
 * below its cover: those a run reaches. The lines past the cover (a whole
 * table's values past its dimension) pass untested when one test covers the
 * table alone; counted in, they would put a table that keeps few of its
 * dimension's lines behind one that keeps more. With several tests the
 * share may come out low: it only orders the tables. */
static inline uint64_t f_kt_pass_share(const kt_pass_table *ps)
{
    QV_ASSERT(ps->cover <= ps->len);
    const uint64_t past = ps->len - ps->cover, below = ps->passing > past ? ps->passing - past : 0;
    return ps->cover ? (below << 10) / ps->cover : 1024;
}

/* the pass tables that keep the fewest lines first, so that the next ones
 * read fewer lines; the code tests of one code next to each other, so that
 * it is decoded once. The order of the tests changes no verdict. */
template <unsigned N1, unsigned N2> static void f_kt_block_order(kt_block<N1, N2> *b, uint64_t *share)
{
    for (unsigned int t = 1; t < b->npass; t++)
        for (unsigned int u = t; u > 0 && share[u] < share[u - 1]; u--) {
            std::swap(share[u], share[u - 1]);
            std::swap(b->pass[u], b->pass[u - 1]);
        }
    for (unsigned int t = 1; t < b->ntest; t++)
        for (unsigned int u = t; u > 0 && b->test[u].slot < b->test[u - 1].slot; u--)
            std::swap(b->test[u], b->test[u - 1]);
}

/* the lines a per-plan table is weighed against: those of the whole plan when
 * its threads share the tables, else those of the run */
static inline uint64_t f_kt_table_run_lines(const MAX_PERF_FN_PARAM *p)
{
    const MAX_PERF_FN_PARAM *plan = p->pivot_for_clone;
    if (plan && plan->kt_shared && plan->irel2 > plan->irel1) return plan->irel2 - plan->irel1;
    return p->irel2 - p->irel1;
}

/* the prefilter of the run, or none when a where test reads another cell;
 * its pass tables laid out in lay. A where column stored as pareto codes is
 * tested on its code (the plan's map is over codes); its translation
 * (WHERE_fulls) is only made for the lines that pass, by their line block. */
template <unsigned N1, unsigned N2>
static void f_kt_block_where(kt_block<N1, N2> *b, const kt_join<N1, N2> *j, MAX_PERF_FN_PARAM *p,
                             kt_tables *lay)
{
    b->prefilter = false;
    b->ntest = b->npass = 0;
    for (unsigned int s = 0; s < b->ns1; s++) b->s1_early[s] = false;
    for (unsigned int k = 0; k < j->n2c; k++) b->c2_early[k] = false;
    for (unsigned int w = 0; w < N2; w++) b->where_cover[w] = 0;
    if (p->WHERE_pos == 0 || p->WHERE_fns->FN_pos || p->WHERE_pos > N2) return;
    unsigned int slot[N2];
    for (unsigned int w = 0; w < p->WHERE_pos; w++) {
        unsigned int *cell = p->WHERE_ivals[w];
        for (unsigned int k = 0; k < j->n2n; k++)
            if (j->n2[k].ival == cell) return; /* a plain or in-place step writes it */
        unsigned int k = 0;
        while (k < j->n2c && j->c2_out[k] != cell) k++;
        if (k == j->n2c) return;
        slot[w] = k;
    }
    b->prefilter = true;
    uint64_t run_lines = f_kt_table_run_lines(p);
    for (unsigned int w = 0; w < p->WHERE_pos; w++) {
        unsigned int k = slot[w];
        unsigned int s = f_kt_s1_of(b, b->c2_pos[k]);
        unsigned int lines = f_kt_c2_lines(j, p, k);
        if (s < b->ns1 && lines > 0 && (uint64_t)lines * KT_PASS_RUN <= run_lines) {
            b->where_cover[w] = f_kt_pass_add(b, lay, s, k, p->WHERE_ival_to_yess[w], lines);
        } else {
            b->test[b->ntest++] = {k, p->WHERE_ival_to_yess[w]};
            b->c2_early[k] = true;
            if (s < b->ns1) b->s1_early[s] = true;
        }
    }
    b->npass = lay->npass;
    for (unsigned int t = 0; t < b->npass; t++) b->s1_early[lay->pass[t].s1] = true;
}

/* a table of at most this many lines read through a first step has its codes
 * unpacked once per plan (when the plan reads KT_PASS_RUN times as many lines) */
#define KT_TABLE_MAX_LINES (1u << 20)

/* lays out the code tables of the small tables the packed second steps read */
template <unsigned N1, unsigned N2>
static void f_kt_block_tables(kt_block<N1, N2> *b, const kt_join<N1, N2> *j, MAX_PERF_FN_PARAM *p,
                              kt_tables *lay)
{
    uint64_t run_lines = f_kt_table_run_lines(p);
    for (unsigned int k = 0; k < j->n2c; k++) {
        unsigned int lines = b->c2_seq[k] || b->c2[k].vpw == 1 ? 0 : f_kt_c2_lines(j, p, k);
        b->c2_table[k] = NULL;
        b->c2_table_len[k] = 0;
        if (lines == 0 || lines > KT_TABLE_MAX_LINES || (uint64_t)lines * KT_PASS_RUN > run_lines) continue;
        QV_ASSERT(lay->ncode < KT_LEN);
        lay->code[lay->ncode++] = {k, lines, b->c2[k], NULL};
    }
}

/* the tables of lay, built once for the plan (or for this run when the plan
 * has no shared record), into the block */
template <unsigned N1, unsigned N2>
static void f_kt_block_share(kt_block<N1, N2> *b, MAX_PERF_FN_PARAM *p, const kt_tables *lay)
{
    KT_SHARED *s = p->pivot_for_clone ? p->pivot_for_clone->kt_shared : NULL;
    if (!s) s = b->own = f_kt_shared_new();
    const kt_tables *t = f_kt_shared_build(s, lay);
    uint64_t share[2 * N1];
    QV_ASSERT(t->npass == b->npass && t->npass <= 2 * N1);
    for (unsigned int i = 0; i < t->npass; i++) {
        const kt_pass_table *ps = &t->pass[i];
        b->pass[i] = {ps->s1, ps->line_ok, ps->len, ps->whole, ps->cover, ps->bits, {}};
        f_kt_bits_run(&b->pass[i].bits, ps->first, ps->last, ps->passing);
        share[i] = f_kt_pass_share(ps);
    }
    for (unsigned int c = 0; c < t->ncode; c++) {
        b->c2_table[t->code[c].k] = t->code[c].code;
        b->c2_table_len[t->code[c].k] = t->code[c].len;
    }
    f_kt_block_order(b, share);
    for (unsigned int i = 0; i < b->npass; i++) f_kt_bits_regs(&b->pass[i].bits, b->pass[i].regs);
}

/* the prefilter and the per-plan tables of the run */
template <unsigned N1, unsigned N2>
static void f_kt_block_prepare(kt_block<N1, N2> *b, const kt_join<N1, N2> *j, MAX_PERF_FN_PARAM *p)
{
    kt_tables *lay = (kt_tables *)f_calloc_ok(1, sizeof(kt_tables));
    f_kt_block_where(b, j, p, lay);
    f_kt_block_tables(b, j, p, lay);
    f_kt_block_share(b, p, lay);
    free(lay);
}

template <unsigned N1, unsigned N2> static void f_kt_block_free(kt_block<N1, N2> *b)
{
    f_kt_shared_free(b->own);
    f_kt_buffer_give(KT_BUFFER_BLOCK, b);
}

/* put(i, value) for values first to first+cnt-1 of a list packed BITS to a
 * word, word by word with constant shifts (loops the compiler unrolls) */
template <unsigned BITS, class PUT>
static inline void f_kt_unpack_run(const unsigned int *words, unsigned int first, unsigned int cnt, PUT &put)
{
    constexpr unsigned int VPW = 32 / BITS, MASK = (1u << BITS) - 1;
    unsigned int w = first / VPW, k = first % VPW, i = 0;
    if (k) {
        unsigned int word = words[w++] >> (k * BITS);
        for (; k < VPW && i < cnt; k++, i++, word >>= BITS) put(i, word & MASK);
    }
    for (; i + VPW <= cnt; i += VPW, w++) {
        const unsigned int word = words[w];
        for (unsigned int v = 0; v < VPW; v++) put(i + v, (word >> (v * BITS)) & MASK);
    }
    if (i < cnt) {
        unsigned int word = words[w];
        for (; i < cnt; i++, word >>= BITS) put(i, word & MASK);
    }
}

/* slot s for lines first to first+cnt-1 into out; false without a run decoder */
static inline bool f_kt_run_decode(const kt_list *s, unsigned int first, unsigned int cnt, unsigned int *out)
{
    return f_kt_with_bits(s, [&]<unsigned BITS>() {
        unsigned int i = 0;
#if KT_VECTOR
        i = cnt / KT_LANES * KT_LANES;
        f_kt_unpack_vectors<BITS, true>(s->words, first, cnt / KT_LANES,
                                  [out](unsigned int v, kt_vec x) { kt_v_store(out + v, x); });
#endif
        unsigned int *rest = out + i;
        auto put = [rest](unsigned int r, unsigned int v) { rest[r] = v; };
        f_kt_unpack_run<BITS>(s->words, first + i, cnt - i, put);
    });
}

/* values first to first+cnt-1 of a list packed BITS to a word into out, the
 * lines i whose value v has ok[v] into sel; their count */
template <unsigned BITS>
static inline unsigned int f_kt_unpack_pass(const unsigned int *__restrict words, unsigned int first,
                                            unsigned int cnt, unsigned int *__restrict out,
                                            unsigned int *__restrict sel, const unsigned char *__restrict ok)
{
    constexpr unsigned int VPW = 32 / BITS, MASK = (1u << BITS) - 1;
    /* word-sized positions: no widening of each index */
    size_t w = first / VPW, k = first % VPW, i = 0, n = 0;
    if (k) {
        unsigned int word = words[w++] >> (k * BITS);
        for (; k < VPW && i < cnt; k++, i++, word >>= BITS) {
            out[i] = word & MASK;
            sel[n] = (unsigned int)i;
            n += ok[word & MASK];
        }
    }
    for (; i + VPW <= cnt; i += VPW, w++) {
        const unsigned int word = words[w];
        for (unsigned int v = 0; v < VPW; v++) {
            const size_t x = (word >> (v * BITS)) & MASK;
            out[i + v] = (unsigned int)x;
            sel[n] = (unsigned int)(i + v);
            n += ok[x];
        }
    }
    if (i < cnt) {
        unsigned int word = words[w];
        for (; i < cnt; i++, word >>= BITS) {
            out[i] = word & MASK;
            sel[n] = (unsigned int)i;
            n += ok[word & MASK];
        }
    }
    return (unsigned int)n;
}

/* whether a line of sel from t on has a value from cover on in out */
static inline bool f_kt_beyond(const unsigned int *out, const unsigned int *sel, unsigned int t,
                               unsigned int n, unsigned int cover)
{
    bool beyond = false;
    for (; t < n; t++) beyond |= out[sel[t]] >= cover;
    return beyond;
}

#if KT_VECTOR
/* f.template operator()<TEST>() with the vector test of pass table ps: its
 * run's bounds when its passing lines are one run, else its bit table in
 * registers (or gathered); ALL_IN: a test of values below the table's len.
 * A table of more than MAX_REGS registers (gathered: when GATHER) has no
 * vector test: false then. */
template <bool ALL_IN = false, int MAX_REGS = KT_REGS_MAX, bool GATHER = true, class F>
static inline bool f_kt_with_pass_test(const kt_pass *ps, F &&f)
{
    if (ps->bits.run) return f.template operator()<kt_run_test<ALL_IN>>(), true;
    bool made = false;
    f_kt_with_regs(ps->len, [&]<int REGS>() {
        if constexpr (REGS == 0 ? GATHER : REGS <= MAX_REGS) {
            f.template operator()<kt_bit_test<REGS, ALL_IN && REGS != 0>>();
            made = true;
        }
    });
    return made;
}

/* run(test) over vectors of lines with the pass test of table ps, the lanes
 * that pass into sel: first as if every value were below the table's cover,
 * which needs no test of the table's len nor of the cover (the largest value
 * tested says after the run whether that held), else again with the whole
 * test. False when the table has no vector test; *beyond: a passing line has
 * a value from the cover on. */
template <int MAX_REGS, bool GATHER, class RUN>
static inline bool f_kt_pass_lanes(const kt_pass *ps, bool *beyond, RUN &&run)
{
    QV_ASSERT(ps->cover <= ps->len);
    bool below = false;
    if (!f_kt_with_pass_test<true, MAX_REGS, GATHER>(ps, [&]<class TEST>() {
            kt_lane_top<TEST> test(ps->bits);
            run(test);
            below = test.below(ps->cover);
        }))
        return false;
    *beyond = false;
    if (below) return true;
    return f_kt_with_pass_test<false, MAX_REGS, GATHER>(ps, [&]<class TEST>() {
        kt_lane_pass<TEST> test(ps->bits, ps->cover);
        run(test);
        *beyond = test.beyond != 0;
    });
}
#endif

/* the packed list s for the cnt lines from first into out, the lines that
 * pass table ps into sel: whole vectors first, the rest line by line; their
 * count */
template <unsigned BITS>
static inline unsigned int f_kt_pass_run(const kt_list *s, const kt_pass *ps, unsigned int first,
                                         unsigned int cnt, unsigned int *out, unsigned int *sel, bool *beyond)
{
    unsigned int i = 0, n = 0;
    *beyond = false;
#if KT_VECTOR
    const unsigned int nvec = cnt / KT_LANES;
    if (f_kt_pass_lanes<KT_RUN_REGS_MAX, KT_RUN_GATHER>(ps, beyond, [&](auto &test) {
            n = f_kt_unpack_pass_vec<BITS>(s->words, first, nvec, out, sel, test);
        }))
        i = nvec * KT_LANES;
#endif
    unsigned int m = f_kt_unpack_pass<BITS>(s->words, first + i, cnt - i, out + i, sel + n, ps->line_ok);
    for (unsigned int t = n; t < n + m; t++) sel[t] += i;
    *beyond = *beyond || f_kt_beyond(out, sel, n, n + m, ps->cover);
    return n + m;
}

/* the same into the block's line buffer of the first pass table's slot while
 * the table is tested (a list of one value per word is read in place, not
 * copied): b->sel lists the lines that may pass */
template <unsigned N1, unsigned N2>
static inline bool f_kt_run_pass(kt_block<N1, N2> *b, unsigned int first, unsigned int cnt)
{
    const kt_pass *ps = &b->pass[0];
    const kt_list *s = &b->s1[ps->s1];
    unsigned int *out = b->line[s->pos], *sel = b->sel, n = 0;
    const unsigned char *ok = ps->line_ok;
    if (s->words && s->vpw == 1) { /* one line per word: lines past the table pass */
        QV_ASSERT(b->s1_place[ps->s1] && b->at_line[s->pos] == s->words + first);
        const unsigned int *__restrict w = s->words + first;
        const unsigned int len = ps->len;
        size_t i = 0;
        bool beyond = false;
#if KT_VECTOR
        f_kt_pass_lanes<KT_REGS_MAX, true>(
            ps, &beyond, [&](auto &test) { n = f_kt_words_pass_vec(w, cnt / KT_LANES, sel, test); });
        i = cnt / KT_LANES * KT_LANES;
#endif
        const unsigned int t0 = n;
        for (; i < cnt; i++) {
            const unsigned int v = w[i];
            sel[n] = (unsigned int)i;
            n += v < len ? ok[v] : 1u;
        }
        b->nsel = n;
        b->beyond = b->npass > 1 || beyond || f_kt_beyond(w, sel, t0, n, ps->cover);
        return true;
    }
    if (!ps->whole) return false;
    bool beyond = true;
    if (!f_kt_with_bits(
            s, [&]<unsigned BITS>() { n = f_kt_pass_run<BITS>(s, ps, first, cnt, out, sel, &beyond); }))
        return false;
    b->nsel = n;
    b->beyond = b->npass > 1 || beyond;
    return true;
}

/* n words in order, 16 bytes at a time (a short copy the compiler would
 * otherwise make a string move, slow at this size on some processors) */
static inline void f_kt_copy(unsigned int *__restrict out, const unsigned int *__restrict in, unsigned int n)
{
    unsigned int i = 0;
    for (; i + 4 <= n; i += 4)
        _mm_storeu_si128((__m128i *)(out + i), _mm_loadu_si128((const __m128i *)(in + i)));
    for (; i < n; i++) out[i] = in[i];
}

/* slot s for the cnt lines of the block (relation lines rl) */
template <int SRC>
static inline void f_kt_list_all(const kt_list *s, unsigned int *out, const kt_irel<SRC> rl, unsigned int cnt)
{
    if constexpr (SRC == KT_SRC_SEQUENTIAL) {
        if (s->words && s->vpw == 1) return f_kt_copy(out, s->words + rl.first, cnt);
        if (s->words && s->vpw > 1 && f_kt_run_decode(s, rl.first, cnt, out)) return;
    }
    f_kt_list_sel(*s, out, rl, NULL, cnt);
}

/* the code of table line l of a list whose first len lines' codes are unpacked in table */
struct kt_code_look {
    const unsigned int *table;
    unsigned int len;
    const kt_list *list;
    unsigned int operator()(unsigned int l) const { return l < len ? table[l] : f_kt_list_at(list, l); }
};

/* the codes of image second step k for the n lines in b->sel (all cnt lines
 * when n is cnt), its table lines read by line */
template <class LINE, unsigned N1, unsigned N2>
static inline void f_kt_c2_lines_sel(kt_block<N1, N2> *b, unsigned int k, LINE line, unsigned int n,
                                     unsigned int cnt)
{
    const unsigned int *table = b->c2_table[k];
    const unsigned int *sel = n == cnt ? NULL : b->sel;
    if (!table) return f_kt_list_sel(b->c2[k], b->code[k], line, sel, n);
    const kt_code_look look{table, b->c2_table_len[k], &b->c2[k]};
    unsigned int *out = b->code[k];
    for (unsigned int t = 0; t < n; t++) {
        unsigned int i = sel ? sel[t] : t;
        out[i] = look(line(i));
    }
}

/* the same, its table lines from its first step's buffer, or in order from
 * irel for a step on the relation line itself */
template <int SRC, unsigned N1, unsigned N2>
static inline void f_kt_c2_sel(kt_block<N1, N2> *b, unsigned int k, unsigned int irel, unsigned int n,
                               unsigned int cnt)
{
    if constexpr (SRC == KT_SRC_SEQUENTIAL)
        if (b->c2_seq[k]) return f_kt_c2_lines_sel(b, k, kt_irel<SRC>{NULL, irel}, n, cnt);
    f_kt_c2_lines_sel(b, k, kt_buf{b->at_line[b->c2_pos[k]]}, n, cnt);
}

/* lines are dense enough in a block when one in KT_DENSE passes: the lists
 * are then decoded in order rather than line by line (sixteen lines decoded
 * in order take about the time of one line read alone). A list of one value per
 * word is copied in order unless fewer than one line in 16, a cache line of
 * its words, passes. */
#define KT_DENSE 16u
#define KT_DENSE_PLAIN 16u

static inline bool f_kt_dense(const kt_list *l, unsigned int nsel, unsigned int cnt)
{
    return nsel * (l->vpw == 1 ? KT_DENSE_PLAIN : KT_DENSE) >= cnt;
}

/* image second step k for the lines of b->sel; a step on the relation line
 * itself (a fact column) is decoded in order when the lines are dense, or
 * read in place (only asked from memory ahead while dense) */
template <int SRC, unsigned N1, unsigned N2>
static inline void f_kt_c2_decode(kt_block<N1, N2> *b, unsigned int k, unsigned int irel, unsigned int cnt)
{
    if constexpr (SRC == KT_SRC_SEQUENTIAL) {
        if (b->c2_place[k]) {
            b->c2_sparse[k] = !f_kt_dense(&b->c2[k], b->nsel, cnt);
            return;
        }
        if (b->c2_seq[k] && f_kt_dense(&b->c2[k], b->nsel, cnt)) {
            b->c2_sparse[k] = false;
            if (b->c2[k].vpw == 1)
                return f_kt_list_all<SRC>(&b->c2[k], b->code[k], kt_irel<SRC>{NULL, irel}, cnt);
            if (f_kt_run_decode(&b->c2[k], irel, cnt, b->code[k])) return;
        }
    }
    b->c2_sparse[k] = true;
    f_kt_c2_sel<SRC>(b, k, irel, b->nsel, cnt);
}

/* a list of lines tested line by line against a byte pass table of more
 * lines than this reads the table's bits instead: its lines jump, and the
 * bytes of such a table miss the caches near the core where the bits hit */
#define KT_BYTES_MAX_LINES (1u << 14)

/* keeps the lines of b->sel whose first-step line passes table ps */
template <unsigned N1, unsigned N2> static inline void f_kt_block_pass(kt_block<N1, N2> *b, const kt_pass *ps)
{
    const unsigned int *line = b->at_line[b->s1[ps->s1].pos];
    const unsigned char *ok = ps->line_ok;
    const unsigned int len = ps->len, nsel = b->nsel;
    unsigned int *sel = b->sel, n = 0;
#if KT_VECTOR
    /* a vector of lines at a time against the table's bits, 8 times less
     * cache than its bytes; a list of lines gathers its values too */
    if (nsel == KT_BLOCK) {
        f_kt_with_pass_test(ps, [&]<class TEST>() {
            TEST test(ps->bits);
            const kt_vec step = kt_v_set(KT_LANES);
            kt_vec at = kt_v_set(0);
            for (unsigned int i = 0; i < KT_BLOCK; i += KT_LANES, at = kt_v_add(at, step))
                n = f_kt_select_lanes(test, kt_v_load(line + i), at, sel, n);
        });
        b->nsel = n;
        return;
    }
    if (len >= KT_SEL_GATHER_MIN && !ps->bits.run) {
        kt_bit_test<0> test(ps->bits);
        b->nsel = f_kt_sel_pass_vec(line, sel, nsel, test);
        return;
    }
    if (len > KT_BYTES_MAX_LINES && !ps->bits.run) {
        const uint32_t *words = ps->bits.words;
        for (unsigned int t = 0; t < nsel; t++) {
            unsigned int i = sel[t], v = line[i];
            sel[n] = i;
            n += v < len ? words[v / 32] >> (v % 32) & 1u : 1u;
        }
        b->nsel = n;
        return;
    }
#endif
    if (nsel == KT_BLOCK) { /* a whole block: a bit per line, then the set bits */
        for (unsigned int i0 = 0; i0 < KT_BLOCK; i0 += 64) {
            uint64_t m = 0;
            for (unsigned int u = 0; u < 64; u++) {
                unsigned int v = line[i0 + u];
                m |= (uint64_t)(v < len ? ok[v] : 1u) << u;
            }
            for (; m; m &= m - 1) sel[n++] = i0 + (unsigned int)__builtin_ctzll(m);
        }
    } else if (ps->bits.run) { /* no table read: its bounds */
        const unsigned int lo = ps->bits.lo, span = ps->bits.end - lo;
        for (unsigned int t = 0; t < nsel; t++) {
            unsigned int i = sel[t], v = line[i];
            sel[n] = i;
            n += (v - lo < span) | (v >= len);
        }
    } else {
        for (unsigned int t = 0; t < nsel; t++) {
            unsigned int i = sel[t], v = line[i];
            sel[n] = i;
            n += v < len ? ok[v] : 1u;
        }
    }
    b->nsel = n;
}

/* keeps the lines of b->sel whose code passes test te */
template <unsigned N1, unsigned N2>
static inline void f_kt_block_test(kt_block<N1, N2> *b, const kt_code_test *te)
{
    const unsigned int *code = b->at_code[te->slot];
    const char *map = te->map;
    unsigned int *sel = b->sel, n = 0, nsel = b->nsel;
    for (unsigned int t = 0; t < nsel; t++) {
        unsigned int i = sel[t];
        sel[n] = i;
        n += map[code[i]] != (char)no;
    }
    b->nsel = n;
}

/* first-step slot s for the lines of b->sel, unless done holds it (a slot
 * read in place is in done from the block's start): in order when the lines
 * are dense, else line by line. Lines only leave b->sel, so a slot decoded
 * once holds every later passing line. */
template <int SRC, unsigned N1, unsigned N2>
static inline void f_kt_s1_decode(kt_block<N1, N2> *b, unsigned int s, const kt_irel<SRC> rl,
                                  unsigned int cnt, uint64_t *done)
{
    if (s >= b->ns1 || (*done >> s & 1u)) return;
    *done |= 1ull << s;
    unsigned int *out = b->line[b->s1[s].pos];
    if (b->nsel == cnt || (SRC == KT_SRC_SEQUENTIAL && f_kt_dense(&b->s1[s], b->nsel, cnt)))
        f_kt_list_all<SRC>(&b->s1[s], out, rl, cnt);
    else
        f_kt_list_sel(b->s1[s], out, rl, b->sel, b->nsel);
}

/* the lists read in order are asked from memory KT_PREFETCH blocks (2048
 * lines) ahead: the processor's own prefetch falls behind when every core
 * streams */
#define KT_PREFETCH 4u

static inline void f_kt_list_prefetch(const kt_list *l, unsigned int irel)
{
    if (!l->words) return;
    const char *a = (const char *)(l->words + irel / l->vpw);
    for (unsigned int o = 0; o < KT_BLOCK * 4 / l->vpw; o += 64) __builtin_prefetch(a + o);
}

template <unsigned N1, unsigned N2>
static inline void f_kt_block_prefetch(const kt_block<N1, N2> *b, const kt_join<N1, N2> *j, unsigned int irel)
{
    for (unsigned int s = 0; s < b->ns1; s++) f_kt_list_prefetch(&b->s1[s], irel);
    for (unsigned int k = 0; k < j->n2c; k++)
        if (b->c2_seq[k] && !b->c2_sparse[k]) f_kt_list_prefetch(&b->c2[k], irel);
}

/* the lists the where-index source reads for every line of a block: the
 * list of the first where test, or every list a later step needs when no
 * test comes first; the others are read for the passing lines alone. A
 * first code test on the line itself counts as well after a pass table:
 * the table is often of the index's own dimension, which lets nearly every
 * line through. */
template <unsigned N1, unsigned N2> static inline bool f_kt_s1_all(const kt_block<N1, N2> *b, unsigned int s)
{
    if (!b->prefilter) return b->s1_need[s];
    if (b->npass) return s == b->pass[0].s1;
    return b->ntest && s == f_kt_s1_of(b, b->c2_pos[b->test[0].slot]);
}

template <unsigned N1, unsigned N2> static inline bool f_kt_c2_all(const kt_block<N1, N2> *b, unsigned int k)
{
    if (!b->prefilter) return b->c2_need[k] && !b->c2_lazy[k];
    return b->ntest && b->test[0].slot == k;
}

static inline void f_kt_list_prefetch_at(const kt_list *l, const unsigned int *r, unsigned int n)
{
    for (unsigned int i = 0; i < n; i++) __builtin_prefetch(l->words + f_array_div(l->div, r[i]));
}

/* Where-index source: the relation lines of the cnt lines from position irel
 * into b->irel, and those of the next block (read from the index into b->ahead,
 * or from the sorted irels), with the words the next block reads for every
 * line asked from memory. The lines jump, so each of those reads misses; asked
 * a block ahead, the misses overlap this block's work. */
template <unsigned N1, unsigned N2>
static inline void f_kt_index_block(kt_block<N1, N2> *b, const kt_join<N1, N2> *j, MAX_PERF_FN_PARAM *p,
                                    unsigned int irel, unsigned int cnt)
{
    const unsigned int *sorted = p->where_index_sorted_irels;
    if (sorted) {
        f_kt_copy(b->irel, sorted + irel, cnt);
    } else {
        if (irel == p->irel1) f_where_index_get_run(p->wi_reader, b->ahead, cnt);
        f_kt_copy(b->irel, b->ahead, cnt);
    }
    if (p->irel2 - irel <= cnt) return;
    const unsigned int n = f_kt_min(KT_BLOCK, p->irel2 - irel - cnt);
    const unsigned int *next = sorted ? sorted + irel + cnt : b->ahead;
    if (!sorted) f_where_index_get_run(p->wi_reader, b->ahead, n);
    for (unsigned int s = 0; s < b->ns1; s++)
        if (b->s1[s].words && f_kt_s1_all(b, s)) f_kt_list_prefetch_at(&b->s1[s], next, n);
    for (unsigned int k = 0; k < j->n2c; k++)
        if (b->c2_seq[k] && f_kt_c2_all(b, k)) f_kt_list_prefetch_at(&b->c2[k], next, n);
}

/* Sequential source: the words of the lists on the relation line itself that
 * the block reads line by line (sparse: not asked ahead) asked from memory,
 * a cache line once, for the lines the first test let through, so that their
 * misses overlap the later tests rather than follow them */
template <unsigned N1, unsigned N2>
static inline void f_kt_sparse_prefetch(const kt_block<N1, N2> *b, const kt_join<N1, N2> *j,
                                        unsigned int irel, unsigned int cnt)
{
    for (unsigned int k = 0; k < j->n2c; k++) {
        const kt_list *l = &b->c2[k];
        if (!b->c2_seq[k] || !b->c2_sparse[k] || b->c2_lazy[k] || !(b->c2_need[k] || b->c2_early[k]) ||
            f_kt_dense(l, b->nsel, cnt))
            continue;
        uintptr_t last = 0;
        for (unsigned int t = 0; t < b->nsel; t++) {
            const unsigned int *a = l->words + f_array_div(l->div, irel + b->sel[t]);
            if ((uintptr_t)a >> 6 == last) continue;
            last = (uintptr_t)a >> 6;
            __builtin_prefetch(a);
        }
    }
}

/* first and second steps of the cnt lines from irel on; b->sel lists the
 * lines the where prefilter lets through. Each test decodes its steps for the
 * lines still passing, and the other steps come after the tests, for the
 * lines that passed them all. Steps nothing reads are left out. */
template <int SRC, unsigned N1, unsigned N2>
static inline void f_kt_block_decode(kt_block<N1, N2> *b, const kt_join<N1, N2> *j, MAX_PERF_FN_PARAM *p,
                                     unsigned int irel, unsigned int cnt)
{
    static_assert(2 * N1 <= 64, "first-step slots fit the decoded mask");
    const kt_irel<SRC> rl{b->irel, irel};
    if constexpr (SRC == KT_SRC_INDEX) f_kt_index_block(b, j, p, irel, cnt);
    if constexpr (SRC == KT_SRC_SEQUENTIAL) f_kt_block_prefetch(b, j, irel + KT_PREFETCH * KT_BLOCK);
    bool fused = false; /* the first pass table tested as its slot is decoded */
    b->beyond = true;
    uint64_t done = 0;
    if constexpr (SRC == KT_SRC_SEQUENTIAL) {
        f_kt_block_place(b, j, irel);
        for (unsigned int s = 0; s < b->ns1; s++) done |= (uint64_t)b->s1_place[s] << s;
        if (b->prefilter && b->npass) fused = f_kt_run_pass(b, irel, cnt);
    }
    if (!fused) {
        b->nsel = cnt;
        for (unsigned int i = 0; i < cnt; i++) b->sel[i] = i;
    }
    if (!b->prefilter) {
        for (unsigned int s = 0; s < b->ns1; s++)
            if (b->s1_need[s] && !(done >> s & 1u))
                f_kt_list_all<SRC>(&b->s1[s], b->line[b->s1[s].pos], rl, cnt);
        for (unsigned int k = 0; k < j->n2c; k++)
            if (b->c2_need[k] && !b->c2_lazy[k]) f_kt_c2_decode<SRC>(b, k, irel, cnt);
        return;
    }
    if (fused) done |= 1ull << b->pass[0].s1;
    if constexpr (SRC == KT_SRC_SEQUENTIAL)
        if (fused) f_kt_sparse_prefetch(b, j, irel, cnt);
    for (unsigned int t = fused ? 1 : 0; t < b->npass && b->nsel; t++) {
        f_kt_s1_decode(b, b->pass[t].s1, rl, cnt, &done);
        f_kt_block_pass(b, &b->pass[t]);
        if constexpr (SRC == KT_SRC_SEQUENTIAL)
            if (t == 0) f_kt_sparse_prefetch(b, j, irel, cnt);
    }
    for (unsigned int t = 0; t < b->ntest && b->nsel; t++) {
        unsigned int k = b->test[t].slot;
        if (t == 0 || b->test[t - 1].slot != k) { /* tests of one code follow each other */
            if (!(SRC == KT_SRC_SEQUENTIAL && b->c2_seq[k]))
                f_kt_s1_decode(b, f_kt_s1_of(b, b->c2_pos[k]), rl, cnt, &done);
            f_kt_c2_decode<SRC>(b, k, irel, cnt);
        }
        f_kt_block_test(b, &b->test[t]);
    }
    if (b->nsel == 0) return;
    for (unsigned int s = 0; s < b->ns1; s++)
        if (b->s1_need[s]) f_kt_s1_decode(b, s, rl, cnt, &done);
    for (unsigned int k = 0; k < j->n2c; k++)
        if (!b->c2_early[k] && b->c2_need[k] && !b->c2_lazy[k]) f_kt_c2_decode<SRC>(b, k, irel, cnt);
}

/* line i of the block into the cells the blocks and the plain second steps
 * read, then the plain second steps */
template <unsigned N1, unsigned N2>
static inline void f_kt_block_line(const kt_block<N1, N2> *b, const kt_join<N1, N2> *j, unsigned int *read1,
                                   unsigned int i)
{
    for (unsigned int t = 0; t < b->ncopy; t++) read1[b->copy[t]] = b->at_line[b->copy[t]][i];
    for (unsigned int k = 0; k < j->n2c; k++) *j->c2_out[k] = b->at_code[k][i];
    for (unsigned int k = 0; k < j->n2n; k++) *j->n2[k].ival = j->n2[k].iline_2_ival[*j->n2[k].iline];
}

#endif

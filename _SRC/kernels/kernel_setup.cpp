/* The setup of a kernel run: turns the lists of a copied plan into the slot
 * tables of every kind (join steps, where tests, group key, expression values,
 * aggregates) before the first relation line. The selectors' dry run runs this
 * same setup on a scratch record and reads the tables it leaves. */
#include "kernels/kernels_int.h"

// Wires the arrays that the per-line code of a run walks, by storing the addresses of shared
// cells. The first join step leaves a table's line in read1, the second a column's code in read2,
// and the where, group and expression slots point at those cells or at cells derived from them.
// f_kernel_setup fixes the order: the word tables come before the steps that copy their pointers,
// and the column tables before the passes that place columns. Those passes share one in_out record
// and append to the same second-step list, so a result must be copied before the next placing.
template <class T> static T *f_kt_table(size_t n)
{
    // Length 0 gives NULL instead of an empty block, so f_kt_words can test the pointer to skip
    // the conversion of an empty list.
    return n ? (T *)f_calloc_ok(n, sizeof(T)) : NULL;
}

/* a cell of the run, released at the kernel end */
static void *f_kt_cell(MAX_PERF_FN_PARAM *p, size_t size)
{
    // The bound is checked before the cell is made. f_kt_column_tables must already have made
    // TO_BE_FREE and reset its count.
    QV_ASSERT(p->TO_BE_FREE_pos < KT_TO_BE_FREE_LEN);
    void *c = f_calloc_ok(1, size);
    p->TO_BE_FREE[p->TO_BE_FREE_pos++] = c;
    return c;
}

/* whether step-1 image c holds the relation line itself for every line of the run */
static bool f_kt_relation_lines(const MAX_PERF_FN_PARAM *p, const COMP *c)
{
    return c && c->is_identity == QV_YES && p->irel1 >= IVAL_FIRST && p->irel2 <= c->u_int_init_len;
}

/* word tables of the step-1 and step-2 images */
static void f_kt_words(MAX_PERF_FN_PARAM *p)
{
    p->kt_irel_to_words = f_kt_table<unsigned int *>(p->irel_to_ilines_length);
    if (p->kt_irel_to_words) {
        f_comps_to_u_ints(p->kt_irel_to_words, p->irel_to_ilines, 0, p->irel_to_ilines_length);
        /* a table whose lines are the relation lines (the view's first, at
         * whatever position the plan lists it) is read as the relation line
         * itself, as in a view without a list for it */
        for (unsigned int k = 0; k < p->irel_to_ilines_length; k++)
            if (f_kt_relation_lines(p, p->irel_to_ilines[k])) p->kt_irel_to_words[k] = NULL;
    }
    p->kt_iline_to_words = f_kt_table<unsigned int *>(p->iline_to_ivals_length);
    if (p->kt_iline_to_words)
        f_comps_to_u_ints(p->kt_iline_to_words, p->iline_to_ivals, 0, p->iline_to_ivals_length);
}

/* first step: relation line -> line of each table */
static void f_kt_step1(MAX_PERF_FN_PARAM *p)
{
    // The NCOMP arrays take images with one code per word, the COMP arrays those that pack
    // several. Within a group the arrays are parallel: index n describes the same step in each.
    p->STEP1_NCOMP_step1s = f_kt_table<unsigned int *>(KT_STEP1);
    p->STEP1_NCOMP_ilines = f_kt_table<unsigned int *>(KT_STEP1);
    p->STEP1_COMP_irels = f_kt_table<unsigned int *>(KT_STEP1);
    p->STEP1_COMP_ilines = f_kt_table<unsigned int *>(KT_STEP1);
    p->STEP1_COMP_bin_shift_countss = f_kt_table<unsigned int *>(KT_STEP1);
    p->STEP1_COMP_patterns = f_kt_table<unsigned int>(KT_STEP1);
    p->STEP1_COMP_bit_per_vals = f_kt_table<unsigned int>(KT_STEP1);
    p->STEP1_COMP_val_per_u_ints = f_kt_table<unsigned int>(KT_STEP1);
    p->STEP1_COMP_pos1s = f_kt_table<unsigned int>(KT_STEP1);
    p->STEP1_COMP_pos2s = f_kt_table<unsigned int>(KT_STEP1);
    p->STEP1_COMP_u_ints = f_kt_table<unsigned int>(KT_STEP1);
    p->STEP1_COMP_dividers = f_kt_table<uint64_t>(KT_STEP1);
    p->STEP1_NCOMP_pos = p->STEP1_COMP_pos = 0;
    unsigned int k = 0;
    // Slot 0 gets only an output cell here, and the loop then starts at 1. This matters because
    // the loop dereferences its COMP, while entry 0 may have no image at all.
    if (p->irel_to_ilines_length && !p->kt_irel_to_words[0]) { /* the first table's line is the irel */
        p->STEP1_NCOMP_ilines[p->STEP1_NCOMP_pos++] = &p->read1[0];
        k = 1;
    }
    // A table takes one slot in one of the two groups, so bounding the list length bounds both
    // cursors.
    QV_ASSERT(p->irel_to_ilines_length <= KT_STEP1);
    for (; k < p->irel_to_ilines_length; k++) {
        COMP *c = p->irel_to_ilines[k];
        // With a single code per word, the line number is the word index, so no shift, mask or
        // divider has to be stored.
        if (c->val_count_per_u_int == 1) { /* words NULL: the relation line itself */
            unsigned int n = p->STEP1_NCOMP_pos++;
            p->STEP1_NCOMP_step1s[n] = p->kt_irel_to_words[k];
            p->STEP1_NCOMP_ilines[n] = &p->read1[k];
            continue;
        }
        unsigned int n = p->STEP1_COMP_pos++;
        unsigned int vpw = c->val_count_per_u_int;
        p->STEP1_COMP_irels[n] = p->kt_irel_to_words[k];
        p->STEP1_COMP_ilines[n] = &p->read1[k];
        p->STEP1_COMP_bin_shift_countss[n] = c->bin_shift_counts;
        p->STEP1_COMP_patterns[n] = c->bin_and_patterns[0];
        p->STEP1_COMP_bit_per_vals[n] = c->bit_used_per_val;
        p->STEP1_COMP_val_per_u_ints[n] = vpw;
        p->STEP1_COMP_dividers[n] = f_array_divider(vpw);
        // Splits the first line into a word and a place inside it. With irel1 = 10 and vpw = 4
        // this is word 2, place 2, so the start word is u_ints[2] shifted right by
        // bin_shift_counts[2]. If the word lies past the image, no start word is loaded.
        p->STEP1_COMP_pos1s[n] = p->irel1 / vpw;
        p->STEP1_COMP_pos2s[n] = p->irel1 % vpw;
        /* the where-index form reads at random and never uses this start word */
        if (p->STEP1_COMP_pos1s[n] < c->u_int_init_len)
            p->STEP1_COMP_u_ints[n] =
                c->u_ints[p->STEP1_COMP_pos1s[n]] >> c->bin_shift_counts[p->STEP1_COMP_pos2s[n]];
    }
}

/* computed columns of every list: each may add two second-step records */
static unsigned int f_kt_computed_count(MAX_PERF_FN_PARAM *p)
{
    unsigned int n = 0;
    // A column used in both the where and the group by counts twice, since each pass places it
    // separately and may add its own records.
    for (unsigned int i = 0; i < p->where_len; i++) n += p->where_pos2s[i]->is_computed == QV_YES;
    for (unsigned int i = 0; i < p->group_by_len; i++) n += p->group_by_pos2s[i]->is_computed == QV_YES;
    for (unsigned int i = 0; i < p->exp_len; i++) n += p->exp_pos2s[i]->is_computed == QV_YES;
    return n;
}

/* second step from the images: table line -> code of each needed column */
static void f_kt_step2(MAX_PERF_FN_PARAM *p)
{
    // This is a capacity, not the number of steps in use. Five image columns and three computed
    // ones give 5 + 2 * 3 + 1 = 12, raised to KT_LEN if that is larger. f_kt_place checks the
    // cursor against it after every placing.
    p->STEP2_NCOMP_len = p->iline_to_ivals_length + 2 * f_kt_computed_count(p) + 1;
    if (p->STEP2_NCOMP_len < KT_LEN) p->STEP2_NCOMP_len = KT_LEN;
    p->STEP2_NCOMPs = f_kt_table<STEP2>(p->STEP2_NCOMP_len);
    p->STEP2_COMP_ilines = f_kt_table<unsigned int *>(KT_LEN);
    p->STEP2_COMP_step2s = f_kt_table<unsigned int *>(KT_LEN);
    p->STEP2_COMP_ivals = f_kt_table<unsigned int *>(KT_LEN);
    p->STEP2_COMP_bin_shift_countss = f_kt_table<unsigned int *>(KT_LEN);
    p->STEP2_COMP_patterns = f_kt_table<unsigned int>(KT_LEN);
    p->STEP2_COMP_val_per_u_ints = f_kt_table<unsigned int>(KT_LEN);
    p->STEP2_COMP_dividers = f_kt_table<uint64_t>(KT_LEN);
    // Only the image columns are entered below. STEP2_NCOMP_pos then keeps advancing as f_kt_place
    // hands it to fn_cpos, so records for computed columns land behind these and run after the
    // codes they read.
    p->STEP2_NCOMP_pos = p->STEP2_COMP_pos = 0;
    QV_ASSERT(p->iline_to_ivals_length <= KT_LEN);
    for (unsigned int pos2 = 0; pos2 < p->iline_to_ivals_length; pos2++) {
        COMP *c = p->iline_to_ivals[pos2];
        // A position without an image takes no slot. The read2 cells are indexed by pos2 and not
        // by slot number, so the columns after it keep their cells.
        if (!c) continue;
        // Columns of the same table share one input cell: if pos2_to_pos1[3] is 1, column 3 looks
        // up the line that the first step left in read1[1].
        unsigned int *iline = &p->read1[p->pos2_to_pos1[pos2]];
        if (c->val_count_per_u_int == 1) {
            STEP2 *s = &p->STEP2_NCOMPs[p->STEP2_NCOMP_pos++];
            s->iline = iline;
            s->iline_2_ival = p->kt_iline_to_words[pos2];
            s->ival = &p->read2[pos2];
            continue;
        }
        unsigned int n = p->STEP2_COMP_pos++;
        p->STEP2_COMP_ilines[n] = iline;
        p->STEP2_COMP_step2s[n] = p->kt_iline_to_words[pos2];
        p->STEP2_COMP_ivals[n] = &p->read2[pos2];
        p->STEP2_COMP_bin_shift_countss[n] = c->bin_shift_counts;
        p->STEP2_COMP_patterns[n] = c->bin_and_patterns[0];
        p->STEP2_COMP_val_per_u_ints[n] = c->val_count_per_u_int;
        p->STEP2_COMP_dividers[n] = f_array_divider(c->val_count_per_u_int);
    }
}

/* both steps from ARRAYs (slow selects) */
static void f_kt_arrays(MAX_PERF_FN_PARAM *p)
{
    p->STEP1_ARRAY_arr_irel_2_ilines = f_kt_table<ARRAY *>(KT_STEP1);
    p->STEP1_ARRAY_th_blocks = f_kt_table<THREAD_BLOCK *>(KT_STEP1);
    p->STEP1_ARRAY_ilines = f_kt_table<unsigned int *>(KT_STEP1);
    p->STEP1_ARRAY_pos = 0;
    unsigned int k = 0;
    QV_ASSERT(p->arr_irel_to_ilines_length <= KT_STEP1);
    // Only position 0 may lack an ARRAY, meaning that the relation line is used as it is.
    // f_kt_arrays_at tests slot 0 for NULL but reads the later slots without a test.
    if (p->arr_irel_to_ilines_length && !p->arr_irel_to_ilines[0]) {
        p->STEP1_ARRAY_ilines[p->STEP1_ARRAY_pos++] = &p->read1[0];
        k = 1;
    }
    for (; k < p->arr_irel_to_ilines_length; k++) {
        unsigned int n = p->STEP1_ARRAY_pos++;
        p->STEP1_ARRAY_arr_irel_2_ilines[n] = p->arr_irel_to_ilines[k];
        // The slot has its own th_block, which goes to f_array_get2 together with this ARRAY, so
        // the two must stay at the same index.
        p->STEP1_ARRAY_th_blocks[n] = f_th_block_factory2(p->arr_irel_to_ilines[k]);
        p->STEP1_ARRAY_ilines[n] = &p->read1[k];
    }
    p->STEP2_ARRAYs = f_kt_table<STEP2_ARRAY>(KT_LEN);
    p->STEP2_ARRAY_pos = 0;
    QV_ASSERT(p->arr_iline_to_ivals_length <= KT_LEN);
    for (unsigned int pos2 = 0; pos2 < p->arr_iline_to_ivals_length; pos2++) {
        // Nothing is skipped here, unlike in f_kt_step2, so the slot number equals pos2.
        STEP2_ARRAY *s = &p->STEP2_ARRAYs[p->STEP2_ARRAY_pos++];
        s->iline = &p->read1[p->pos2_to_pos1[pos2]];
        s->arr_iline_2_ival = p->arr_iline_to_ivals[pos2];
        s->th_block = f_th_block_factory2(p->arr_iline_to_ivals[pos2]);
        s->ival = &p->read2[pos2];
    }
}

// Makes the records that column placing writes to. It has to run before the first f_kt_place or
// f_kt_cell. ALL_fulls is handed to every placing, whereas the where, group and expression passes
// have their own FNS and FULLS.
static void f_kt_column_tables(MAX_PERF_FN_PARAM *p)
{
    p->in_out = (fn_cpos_in_out *)f_calloc_ok(1, sizeof(fn_cpos_in_out));
    p->GBY_fns = fn_fns_factory(QV_NO);
    p->GBY_fulls = fn_fulls_factory();
    p->WHERE_fns = fn_fns_factory(QV_NO);
    p->WHERE_fulls = fn_fulls_factory();
    p->EXP_fns = fn_fns_factory(QV_YES);
    p->EXP_fulls = fn_fulls_factory();
    p->EXP_vals = fn_vals_factory();
    p->TO_BE_FREE = f_kt_table<void *>(KT_TO_BE_FREE_LEN);
    p->TO_BE_FREE_pos = 0;
    p->ALL_fulls = fn_fulls_factory();
    p->EXP_mult1s = f_kt_table<float *>(KT_LEN);
    p->EXP_mult2s = f_kt_table<float *>(KT_LEN);
    p->EXP_mult_pos = 0;
}

/* 'n' reads a plain column's stored code in place: it has no code translation */
static char f_kt_create_full(CPOS *cpos)
{
    return cpos->is_computed == QV_NO && !cpos->ival_par_to_ivals[0] ? 'n' : 'y';
}

// The one way a column enters the tables. The cells it ends up in are reported through p->in_out,
// which the next call reuses. The capacity check follows the call because only fn_cpos decides how
// many second-step records it adds.
static void f_kt_place(MAX_PERF_FN_PARAM *p, CPOS *cpos, FNS *fns, FULLS *fulls, char create_full_yn)
{
    fn_cpos(cpos, fns, fulls, p->read2, p->in_out, create_full_yn, p->STEP2_NCOMPs, &p->STEP2_NCOMP_pos,
            p->ALL_fulls);
    QV_ASSERT(p->STEP2_NCOMP_pos <= p->STEP2_NCOMP_len);
}

/* the condition a run through the where index has no test for, since every
 * line the index yields passes it; where_len when there is none */
static unsigned int f_kt_implied_where(const MAX_PERF_FN_PARAM *p)
{
    const WHERE_INDEX *w = p->where_index;
    // where_len serves as "none" because the loop in f_kt_where stops before that index.
    // kt_through_index has to be set before the setup, as f_kt_run does, or the test would not be
    // dropped.
    if (p->kt_through_index != QV_YES || !w || w->implies_where != QV_YES) return p->where_len;
    // The dropped condition's column is not placed at all, so it must be a plain one with no
    // translation, which needs no cell beyond its stored code.
    QV_ASSERT(w->where_pos < p->where_len && f_kt_create_full(p->where_pos2s[w->where_pos]) == 'n');
    return w->where_pos;
}

// Pairs a code cell with the table that says which codes pass. The slot number n runs apart from i
// so that the dropped condition leaves no hole: of three conditions with number 1 implied, 0 and 2
// take slots 0 and 1, and WHERE_pos becomes 2.
static void f_kt_where(MAX_PERF_FN_PARAM *p)
{
    p->WHERE_ivals = f_kt_table<unsigned int *>(KT_LEN);
    p->WHERE_ival_to_yess = f_kt_table<char *>(KT_LEN);
    QV_ASSERT(p->where_len <= KT_LEN);
    const unsigned int implied = f_kt_implied_where(p);
    unsigned int n = 0;
    for (unsigned int i = 0; i < p->where_len; i++) {
        if (i == implied) continue;
        CPOS *cpos = p->where_pos2s[i];
        f_kt_place(p, cpos, p->WHERE_fns, p->WHERE_fulls, f_kt_create_full(cpos));
        // Cell and table must speak of the same codes. A computed column is tested by its own
        // result code with where_ival_to_yes, a plain one by its stored code with
        // where_ival_depend_to_yes.
        if (cpos->is_computed == QV_YES) {
            p->WHERE_ivals[n] = p->in_out->pfirst_ival;
            p->WHERE_ival_to_yess[n] = p->where_ival_to_yes[i];
        } else {
            p->WHERE_ivals[n] = p->in_out->pfirst_ival_par;
            p->WHERE_ival_to_yess[n] = p->where_ival_depend_to_yes[i];
        }
        n++;
    }
    p->WHERE_pos = n;
}

/* the key cell and the per-ival cache of the index method */
static void f_kt_gby_index(MAX_PERF_FN_PARAM *p)
{
    // Everything is reset before the early returns, so a run without the index method or without
    // the cache shows NULL tables and length 0 instead of what the record held before.
    p->gby_ivals = NULL;
    p->gby_cell = NULL;
    p->GBY_ival_idx = NULL;
    p->GBY_ival_idx_len = 0;
    p->GBY_ival_idx_to_gby_ivals_10 = NULL;
    p->GBY_ival_idx_to_ival_group_by_10 = NULL;
    p->GBY_10 = KT_GBY_10;
    if (!p->gby_index) return;
    // At least one entry is asked for, since f_kt_table(0) would leave the key cell with a NULL
    // val when there is no group key.
    p->gby_ivals = f_kt_table<unsigned int>(p->group_by_len ? p->group_by_len : 1);
    p->gby_cell = (CELL *)f_calloc_ok(1, sizeof(CELL));
    // The cell points at gby_ivals and holds no copy, so writing the codes there changes the key
    // in place.
    p->gby_cell->val = p->gby_ivals;
    p->gby_cell->len = p->group_by_len;
    if (p->no_group_by == QV_YES || p->group_by_len == 0) return;
    // Finds the key part with the most bits, the first one on a tie: bit counts 3, 7, 7 choose
    // part 1.
    unsigned int widest = 0;
    for (unsigned int i = 1; i < p->group_by_len; i++)
        if (p->group_by_bit_counts[i] > p->group_by_bit_counts[widest]) widest = i;
    unsigned int bits = p->group_by_bit_counts[widest];
    // Keeps the length within the unsigned int of GBY_ival_idx_len: 31 bits still fit, 32 would
    // not.
    if (bits >= 32) return;
    uint64_t len = (uint64_t)1 << bits;
    // A cache this large is not made. The key cell set up above stays usable, and the zero length
    // and NULL tables show that there is no cache.
    if ((int64_t)len >= 10 * (int64_t)MAX_GBY_BOOSTER_LEN) return;
    p->GBY_ival_idx_len = (unsigned int)len;
    // The index is read through a pointer into the key itself, so it follows the current line's
    // codes. A widest part of 7 bits gives 128 entries, for codes 0 to 127.
    p->GBY_ival_idx = &p->gby_ivals[widest];
    p->GBY_ival_idx_to_gby_ivals_10 = f_kt_table<unsigned int **>(len);
    p->GBY_ival_idx_to_ival_group_by_10 = f_kt_table<unsigned int *>(len);
}

// Lays the key parts side by side as bit fields. Bit counts 3, 7, 4 give shifts 0, 3 and 10, so a
// part must fit its bit count or it would run into the next. Slot i is always key part i, and the
// cell used is the column's final code, pfirst_ival.
static void f_kt_group_by(MAX_PERF_FN_PARAM *p)
{
    p->GBY_ivals = f_kt_table<unsigned int *>(KT_LEN);
    p->GBY_bit_shifts = f_kt_table<unsigned int>(KT_LEN);
    p->GBY_ival_ival_to_ival_news = f_kt_table<unsigned int *>(KT_LEN);
    QV_ASSERT(p->group_by_len <= KT_LEN);
    unsigned int shift = 0;
    for (unsigned int i = 0; i < p->group_by_len; i++) {
        CPOS *cpos = p->group_by_pos2s[i];
        f_kt_place(p, cpos, p->GBY_fns, p->GBY_fulls, f_kt_create_full(cpos));
        p->GBY_ivals[i] = p->in_out->pfirst_ival;
        p->GBY_bit_shifts[i] = shift;
        // The recoding table is optional. NULL stands for a run without such a list.
        p->GBY_ival_ival_to_ival_news[i] =
            p->group_by_ival_to_ival_new ? p->group_by_ival_to_ival_new[i] : NULL;
        shift += p->group_by_bit_counts[i];
    }
    p->GBY_pos = p->group_by_len;
}

// Every kind gets KT_LEN slots. An expression takes at most one slot of one kind and
// f_kernel_setup asserts exp_len <= KT_LEN, so no cursor can pass the end, even if all expressions
// are of the same kind.
static void f_kt_aggregate_tables(MAX_PERF_FN_PARAM *p)
{
    p->SUM_ivals = f_kt_table<unsigned int *>(KT_LEN);
    p->SUM_vals = f_kt_table<float *>(KT_LEN);
    p->SUM_ress = f_kt_table<double *>(KT_LEN);
    p->COUNTD_ivals = f_kt_table<unsigned int *>(KT_LEN);
    p->COUNTD_rs = f_kt_table<RESULT_PARAM *>(KT_LEN);
    p->COUNT_ivals = f_kt_table<unsigned int *>(KT_LEN);
    p->COUNT_counts = f_kt_table<int64_t *>(KT_LEN);
    p->MIN_ivals = f_kt_table<unsigned int *>(KT_LEN);
    p->MIN_vals = f_kt_table<float *>(KT_LEN);
    p->MIN_ress = f_kt_table<double *>(KT_LEN);
    p->MIN_res_pivals = f_kt_table<unsigned int *>(KT_LEN);
    p->MAX_ivals = f_kt_table<unsigned int *>(KT_LEN);
    p->MAX_vals = f_kt_table<float *>(KT_LEN);
    p->MAX_ress = f_kt_table<double *>(KT_LEN);
    p->MAX_res_pivals = f_kt_table<unsigned int *>(KT_LEN);
    p->AVG_ivals = f_kt_table<unsigned int *>(KT_LEN);
    p->AVG_vals = f_kt_table<float *>(KT_LEN);
    p->AVG_ress = f_kt_table<double *>(KT_LEN);
    p->AVG_res2s = f_kt_table<double *>(KT_LEN);
    p->UNIQUE_ivals = f_kt_table<unsigned int *>(KT_LEN);
    p->UNIQUE_res_pivals = f_kt_table<unsigned int *>(KT_LEN);
    p->UNIQUE_res_non_unique_found = f_kt_table<char *>(KT_LEN);
    p->COUNTS_ivals = f_kt_table<unsigned int *>(KT_LEN);
    p->COUNTS_rs = f_kt_table<RESULT_PARAM *>(KT_LEN);
    p->SUM_pos = p->COUNTD_pos = p->COUNT_pos = p->MIN_pos = p->MAX_pos = 0;
    p->AVG_pos = p->UNIQUE_pos = p->COUNTS_pos = 0;
}

/* the analytic function's per-line member and this thread's rows; the dry
 * run (thread_pos -1) looks up nothing */
static void f_kt_analytic(MAX_PERF_FN_PARAM *p)
{
    // Cleared ahead of the return, because f_kt_hand_to_analytic decides by fn_res and _i_params
    // whether there is anything to fill.
    p->fn_res = NULL;
    p->fn_loop = NULL;
    p->_i_params = NULL;
    p->_float_params = NULL;
    p->fn_res_pos = 0;
    if (!p->select || !p->select->fn_res || p->thread_pos == -1) return;
    p->fn_res = p->select->fn_res;
    p->fn_loop = kernels_hooks.analytic_fn_loop(p->fn_res);
    kernels_hooks.analytic_thread_rows(p->fn_res, p->thread_pos, &p->_i_params, &p->_float_params);
}

// Gives the analytic function the address of a cell, not its value, so it sees the current line.
// Both rows share one position: number, text, number fill 0, 1 and 2, with a NULL at
// _float_params[1]. The order of the expressions therefore decides the order of the parameters.
static void f_kt_hand_to_analytic(MAX_PERF_FN_PARAM *p, unsigned int *ival, float *val)
{
    if (!p->fn_res || !p->_i_params) return;
    p->_i_params[p->fn_res_pos] = ival;
    if (p->_float_params) p->_float_params[p->fn_res_pos] = val;
    p->fn_res_pos++;
}

/* an accumulator row the blocks index by group line; none without group lines */
template <class T> static T *f_kt_row(T *row, int64_t L)
{
    // L is the number of group lines. A NULL row marks the slot as having no per-group storage.
    return L > 0 ? row : NULL;
}

// Lists the operators whose slots read a float. The counting, unique and text operators work on
// codes, so no value read is set up for them. MP_OP_P_NUMBER belongs here because it shares the
// slots of MAX.
static bool f_kt_needs_val(unsigned int op)
{
    return op == MP_OP_SUM || op == MP_OP_MIN || op == MP_OP_MAX || op == MP_OP_AVG || op == MP_OP_P_NUMBER;
}

// The entry's result goes to v->vals at the same index. Callers take that address as pos - 1 right
// after the call, so nothing may be appended in between.
static void f_kt_vals_append(VALS *v, unsigned int *cell, float *to_val, ARRAY *arr)
{
    QV_ASSERT(v->pos < KT_LEN);
    v->ival_paretos[v->pos] = cell;
    v->ival_par_to_vals[v->pos] = to_val;
    v->arr_ival_par_to_vals[v->pos] = arr;
    v->pos++;
}

/* a type-B column: its value times the coefficient of its second needed column */
static void f_kt_type_b(MAX_PERF_FN_PARAM *p, CPOS *cpos, float *value_cell)
{
    fn_cpos_in_out *io = p->in_out;
    unsigned int *coef = &p->read2[cpos->iline_to_ivals_poss[1]];
    io->pfirst_ival_par_to_val = cpos->ival_par_to_vals[1];
    io->pfirst_arr_ival_par_to_vals = cpos->arr_ival_par_to_vals[1];
    io->pfirst_ival_par_to_ival = cpos->ival_par_to_ivals[1];
    // The stored code of the coefficient column must be translated before it can index the
    // coefficients. An extra FULLS step writes the new code to a cell of its own, and coef moves
    // on to that cell. Its vals entry is NULL since only the code is wanted.
    if (cpos->ival_par_to_ivals[1]) {
        FULLS *f = p->EXP_fulls;
        QV_ASSERT(f->pos < KT_LEN);
        unsigned int *ival = (unsigned int *)f_kt_cell(p, sizeof(unsigned int));
        f->ival_paretos[f->pos] = coef;
        f->comp_col_signatures[f->pos] = cpos->comp_col_signature;
        f->ival_par_to_ivals[f->pos] = cpos->ival_par_to_ivals[1];
        f->ival_par_to_vals[f->pos] = NULL;
        f->arr_ival_par_to_vals[f->pos] = cpos->arr_ival_par_to_vals[1];
        f->ivals[f->pos] = ival;
        f->vals[f->pos] = NULL;
        f->pos++;
        coef = ival;
    }
    // The value itself was appended by f_kt_place_exp just before, so the coefficient becomes the
    // next entry of EXP_vals. The pair of cell addresses recorded below joins the two.
    f_kt_vals_append(p->EXP_vals, coef, kernels_hooks.type_b_coefs(cpos->_context), NULL);
    QV_ASSERT(p->EXP_mult_pos < KT_LEN);
    p->EXP_mult1s[p->EXP_mult_pos] = value_cell;
    p->EXP_mult2s[p->EXP_mult_pos] = &p->EXP_vals->vals[p->EXP_vals->pos - 1];
    p->EXP_mult_pos++;
}

/* places operator column i with its value reads */
static void f_kt_place_exp(MAX_PERF_FN_PARAM *p, unsigned int i)
{
    unsigned int op = p->exp_ops[i];
    CPOS *cpos = p->exp_pos2s[i];
    // A plain column gets kind 0, so the test on !kind below covers it without asking the hook.
    char kind = cpos->is_computed == QV_YES ? kernels_hooks.computed_col_kind(cpos->comp_col) : 0;
    char create_full_yn = 'y';
    // A plain column under a sum gives 'n', the same column under MP_OP_P_TEXT gives 'y'. Kind 'B'
    // gives 'n' for every operator, and other nonzero kinds keep 'y'.
    if ((!kind && op != MP_OP_P_TEXT) || kind == 'B') create_full_yn = 'n';
    f_kt_place(p, cpos, p->EXP_fns, p->EXP_fulls, create_full_yn);
    fn_cpos_in_out *io = p->in_out;
    // With 'n' the value read is added here, and pfirst_val is redirected to its cell for
    // f_kt_expression to pick up. A count over such a column adds no entry.
    if (create_full_yn == 'n' && f_kt_needs_val(op)) {
        VALS *v = p->EXP_vals;
        f_kt_vals_append(v, io->pfirst_ival_par, io->pfirst_ival_par_to_val, io->pfirst_arr_ival_par_to_vals);
        io->pfirst_val = &v->vals[v->pos - 1];
        if (kind == 'B') f_kt_type_b(p, cpos, io->pfirst_val);
    }
    /* a value aggregate over a column that has no value cell reads 0 */
    if (f_kt_needs_val(op) && !io->pfirst_val) io->pfirst_val = (float *)f_kt_cell(p, sizeof(float));
}

/* the ival cell that distinct count and unique read */
static unsigned int *f_kt_code_cell(CPOS *cpos, fn_cpos_in_out *io)
{
    // A computed column with no value table and no value ARRAY is identified by its own result
    // code. Otherwise the code that indexes the values is used.
    bool computed_ival =
        cpos->is_computed == QV_YES && !io->pfirst_ival_par_to_val && !io->pfirst_arr_ival_par_to_vals;
    return computed_ival ? io->pfirst_ival : io->pfirst_ival_par;
}

// Places one expression and files its cells under its operator. k numbers the slots within a kind
// while i stays the expression's index: sums at expressions 0 and 2 take SUM slots 0 and 1, with
// SUM_ress pointing at results[0] and results[2].
static void f_kt_expression(MAX_PERF_FN_PARAM *p, unsigned int i)
{
    f_kt_place_exp(p, i);
    fn_cpos_in_out *io = p->in_out;
    CPOS *cpos = p->exp_pos2s[i];
    int64_t L = p->exp_iline_gby_results_len;
    RESULT_PARAM *rp = p->exp_iline_gby_results ? p->exp_iline_gby_results[i] : NULL;
    unsigned int k;
    switch (p->exp_ops[i]) {
        case MP_OP_SUM:
            k = p->SUM_pos++;
            p->SUM_ivals[k] = io->pfirst_ival_par;
            p->SUM_vals[k] = io->pfirst_val;
            p->SUM_ress[k] = f_kt_row(p->results[i], L);
            break;
        case MP_OP_COUNTDISTINCT:
            k = p->COUNTD_pos++;
            p->COUNTD_ivals[k] = f_kt_code_cell(cpos, io);
            p->COUNTD_rs[k] = rp;
            break;
        case MP_OP_COUNT:
            k = p->COUNT_pos++;
            p->COUNT_ivals[k] = io->pfirst_ival_par;
            // Needs both group lines and a list of counts; without either the slot has no counter.
            p->COUNT_counts[k] = L > 0 && p->exp_iline_gby_counts ? p->exp_iline_gby_counts[i] : NULL;
            break;
        case MP_OP_MIN:
            k = p->MIN_pos++;
            p->MIN_ivals[k] = io->pfirst_ival_par;
            p->MIN_vals[k] = io->pfirst_val;
            p->MIN_ress[k] = f_kt_row(p->results[i], L);
            p->MIN_res_pivals[k] = f_kt_row(p->prev_ivals[i], L);
            break;
        case MP_OP_MAX:
        case MP_OP_P_NUMBER:
            k = p->MAX_pos++;
            p->MAX_ivals[k] = io->pfirst_ival_par;
            p->MAX_vals[k] = io->pfirst_val;
            p->MAX_ress[k] = f_kt_row(p->results[i], L);
            p->MAX_res_pivals[k] = f_kt_row(p->prev_ivals[i], L);
            // The cells are handed over only when the slot has a result row, so an expression
            // without group lines does not use up a parameter position.
            if (p->MAX_ress[k]) f_kt_hand_to_analytic(p, io->pfirst_ival, io->pfirst_val);
            break;
        case MP_OP_AVG:
            k = p->AVG_pos++;
            p->AVG_ivals[k] = io->pfirst_ival_par;
            p->AVG_vals[k] = io->pfirst_val;
            p->AVG_ress[k] = f_kt_row(p->results[i], L);
            p->AVG_res2s[k] = f_kt_row(p->result2s[i], L);
            break;
        case MP_OP_UNIQUE:
        case MP_OP_UNIQUESOFT:
        // The three operators share one slot layout: a code cell, the row of codes from prev_ivals
        // and the row of non-unique flags. No float is involved.
        case MP_OP_IVAL:
            k = p->UNIQUE_pos++;
            p->UNIQUE_ivals[k] = f_kt_code_cell(cpos, io);
            p->UNIQUE_res_pivals[k] = f_kt_row(p->prev_ivals[i], L);
            p->UNIQUE_res_non_unique_found[k] = f_kt_row(p->non_unique_founds[i], L);
            break;
        case MP_OP_COUNTSEQUENCE:
        case MP_OP_P_TEXT:
            k = p->COUNTS_pos++;
            p->COUNTS_ivals[k] = io->pfirst_ival_par;
            p->COUNTS_rs[k] = f_kt_row(rp, L);
            // Passing NULL for the value keeps the position in step with the number parameters.
            if (p->COUNTS_rs[k]) f_kt_hand_to_analytic(p, io->pfirst_ival, NULL);
            break;
        default:
            break; /* the plan admits no other code */
    }
}

// Expects the run's own copy of the plan, since it overwrites fields of the record, with a
// non-empty line range, as f_kt_run ensures. The join and block structures are loaded from these
// tables afterwards, so they must not be built earlier.
void f_kernel_setup(MAX_PERF_FN_PARAM *p)
{
    f_kt_words(p);
    f_kt_column_tables(p);
    f_kt_step1(p);
    f_kt_step2(p);
    f_kt_arrays(p);
    f_kt_where(p);
    f_kt_gby_index(p);
    f_kt_group_by(p);
    f_kt_aggregate_tables(p);
    f_kt_analytic(p);
    QV_ASSERT(p->exp_len <= KT_LEN);
    for (unsigned int i = 0; i < p->exp_len; i++) f_kt_expression(p, i);
    // Starts without a reader. f_kt_run opens one after the setup, when lines come from the where
    // index and no sorted line list is given.
    p->wi_reader = NULL;
    p->kt_made = QV_YES;
    if (DEBUG == 'y' && p->thread_pos != -1) f_kernel_debug_dump(p);
}

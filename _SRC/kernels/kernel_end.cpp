/* The end of a kernel run: releases everything its setup made. What stays in
 * the thread record (accumulators, group tables, counters) is the thread's
 * result, which the merge reads after every thread is joined. */
#include "kernels/kernels_int.h"

/* the next slot of operator column i's kind */
static void f_kt_free_exp_rows(MAX_PERF_FN_PARAM *p, unsigned int op)
{
    // Kinds that share a slot table also share a counter, so the counts f_kernel_end leaves behind
    // are per table and not per operator. With exp_ops holding SUM, MAX, P_NUMBER and SUM, the
    // result is SUM_pos 2 and MAX_pos 2.
    switch (op) {
        case MP_OP_SUM:
            p->SUM_pos++;
            break;
        case MP_OP_COUNTDISTINCT:
            p->COUNTD_pos++;
            break;
        case MP_OP_COUNT:
            p->COUNT_pos++;
            break;
        case MP_OP_MIN:
            p->MIN_pos++;
            break;
        case MP_OP_MAX:
        case MP_OP_P_NUMBER:
            p->MAX_pos++;
            break;
        case MP_OP_AVG:
            p->AVG_pos++;
            break;
        case MP_OP_UNIQUE:
        case MP_OP_UNIQUESOFT:
        case MP_OP_IVAL:
            p->UNIQUE_pos++;
            break;
        case MP_OP_COUNTSEQUENCE:
        case MP_OP_P_TEXT:
            p->COUNTS_pos++;
            break;
        // An operator outside the cases above takes no slot, so it moves no counter.
        default:
            break;
    }
}

// Frees the slot arrays themselves and nothing their elements point at. The pointers in p keep
// their old values afterwards, so it is the kt_made test in f_kernel_end that stops a second call
// from freeing them again.
static void f_kt_free_aggregate_tables(MAX_PERF_FN_PARAM *p)
{
    void *tables[] = {p->SUM_ivals,
                      p->SUM_vals,
                      p->SUM_ress,
                      p->COUNTD_ivals,
                      p->COUNTD_rs,
                      p->COUNT_ivals,
                      p->COUNT_counts,
                      p->MIN_ivals,
                      p->MIN_vals,
                      p->MIN_ress,
                      p->MIN_res_pivals,
                      p->MAX_ivals,
                      p->MAX_vals,
                      p->MAX_ress,
                      p->MAX_res_pivals,
                      p->AVG_ivals,
                      p->AVG_vals,
                      p->AVG_ress,
                      p->AVG_res2s,
                      p->UNIQUE_ivals,
                      p->UNIQUE_res_pivals,
                      p->UNIQUE_res_non_unique_found,
                      p->COUNTS_ivals,
                      p->COUNTS_rs};
    // free accepts NULL, so a table that was never allocated needs no test here, as long as its
    // pointer is NULL.
    for (void *t : tables) free(t);
}

// Releases the tables of both steps, the where and the group-by slots. Like the aggregate tables,
// these go one level deep: cells reached through STEP1_NCOMP_ilines or GBY_ivals are not freed
// here.
static void f_kt_free_join_tables(MAX_PERF_FN_PARAM *p)
{
    free(p->kt_irel_to_words);
    free(p->kt_iline_to_words);
    void *tables[] = {p->STEP1_NCOMP_step1s,
                      p->STEP1_NCOMP_ilines,
                      p->STEP1_COMP_irels,
                      p->STEP1_COMP_ilines,
                      p->STEP1_COMP_bin_shift_countss,
                      p->STEP1_COMP_patterns,
                      p->STEP1_COMP_bit_per_vals,
                      p->STEP1_COMP_val_per_u_ints,
                      p->STEP1_COMP_pos1s,
                      p->STEP1_COMP_pos2s,
                      p->STEP1_COMP_u_ints,
                      p->STEP1_COMP_dividers,
                      p->STEP2_NCOMPs,
                      p->STEP2_COMP_ilines,
                      p->STEP2_COMP_step2s,
                      p->STEP2_COMP_ivals,
                      p->STEP2_COMP_bin_shift_countss,
                      p->STEP2_COMP_patterns,
                      p->STEP2_COMP_val_per_u_ints,
                      p->STEP2_COMP_dividers,
                      p->WHERE_ivals,
                      p->WHERE_ival_to_yess,
                      p->GBY_ivals,
                      p->GBY_bit_shifts,
                      p->GBY_ival_ival_to_ival_news};
    for (void *t : tables) free(t);
    // gby_ivals is a different field from GBY_ivals in the list above, so this is not a second
    // free of the same member.
    free(p->gby_ivals);
    free(p->gby_cell);
}

// The cache has two levels: per index v a row of up to GBY_10 key arrays, and a parallel row in
// GBY_ival_idx_to_ival_group_by_10. Inner arrays go first, because their addresses are only
// reachable through the rows.
static void f_kt_free_gby_cache(MAX_PERF_FN_PARAM *p)
{
    if (!p->GBY_ival_idx_to_gby_ivals_10) return;
    for (unsigned int v = 0; v < p->GBY_ival_idx_len; v++) {
        unsigned int **keys = p->GBY_ival_idx_to_gby_ivals_10[v];
        if (!keys) continue;
        // The bound is tested before keys[e], since a full row has no NULL to end it. With GBY_10
        // at 10 and three keys stored, e runs 0, 1, 2 and stops at the NULL in keys[3].
        for (unsigned int e = 0; e < p->GBY_10 && keys[e]; e++) free(keys[e]);
        free(keys);
        free(p->GBY_ival_idx_to_ival_group_by_10[v]);
    }
    free(p->GBY_ival_idx_to_gby_ivals_10);
    free(p->GBY_ival_idx_to_ival_group_by_10);
}

static void f_kt_free_column_tables(MAX_PERF_FN_PARAM *p)
{
    fn_fns_free(p->GBY_fns);
    fn_fns_free(p->WHERE_fns);
    fn_fns_free(p->EXP_fns);
    // The last argument is not the same for all lists: the three per-clause lists pass 'n' and
    // ALL_fulls passes 'y', so these calls are not interchangeable.
    fn_fulls_free(p->GBY_fulls, 'n');
    fn_fulls_free(p->WHERE_fulls, 'n');
    fn_fulls_free(p->EXP_fulls, 'n');
    fn_vals_free(p->EXP_vals);
    fn_fulls_free(p->ALL_fulls, 'y');
    free(p->in_out);
    // The registered blocks must go before the array that lists them, or their addresses would be
    // lost.
    for (int i = 0; i < p->TO_BE_FREE_pos; i++) free(p->TO_BE_FREE[i]);
    free(p->TO_BE_FREE);
    free(p->EXP_mult1s);
    free(p->EXP_mult2s);
}

// The blocks are released before the arrays that hold their pointers. Step 1 keeps them in a
// parallel array, step 2 inside the STEP2_ARRAYs entries; in both, an entry without a block is
// skipped.
static void f_kt_free_arrays(MAX_PERF_FN_PARAM *p)
{
    for (unsigned int k = 0; k < p->STEP1_ARRAY_pos; k++)
        if (p->STEP1_ARRAY_th_blocks[k]) f_th_block_free(p->STEP1_ARRAY_th_blocks[k]);
    free(p->STEP1_ARRAY_arr_irel_2_ilines);
    free(p->STEP1_ARRAY_th_blocks);
    free(p->STEP1_ARRAY_ilines);
    for (unsigned int k = 0; k < p->STEP2_ARRAY_pos; k++)
        if (p->STEP2_ARRAYs[k].th_block) f_th_block_free(p->STEP2_ARRAYs[k].th_block);
    free(p->STEP2_ARRAYs);
}

// Does its work only when kt_made is QV_YES and sets it to QV_NO at the end, so calling it on a
// record that was never set up, or twice in a row, changes nothing.
void f_kernel_end(MAX_PERF_FN_PARAM *p)
{
    if (p->kt_made != QV_YES) return;
    if (p->wi_reader) f_where_index_reader_drop(p->wi_reader);
    p->wi_reader = NULL;
    // The counters must be zero before the loop over exp_ops, which counts the slots afresh;
    // otherwise the new counts would be added to the old ones. STEP1_ARRAY_pos and STEP2_ARRAY_pos
    // are left alone because f_kt_free_arrays still needs them as bounds.
    p->SUM_pos = p->COUNTD_pos = p->COUNT_pos = p->MIN_pos = p->MAX_pos = 0;
    p->AVG_pos = p->UNIQUE_pos = p->COUNTS_pos = 0;
    for (unsigned int i = 0; i < p->exp_len; i++) f_kt_free_exp_rows(p, p->exp_ops[i]);
    f_kt_free_join_tables(p);
    f_kt_free_aggregate_tables(p);
    f_kt_free_gby_cache(p);
    f_kt_free_column_tables(p);
    f_kt_free_arrays(p);
    p->kt_made = QV_NO;
}

/* ---- the debug listing: each slot's cell as its position in read1 or read2 */

static void f_kt_dump_cells(const char *title, unsigned int **cells, unsigned int n, unsigned int *read)
{
    // Stops at n or at the first NULL cell, whichever comes first. Cells found at positions 3 and
    // 5 print as "0->3 1->5 ".
    printf("%s", title);
    for (unsigned int k = 0; k < n && cells[k]; k++) printf("%d->%d ", (int)k, fn_get_pos(cells[k], read));
    printf("\n");
}

/* a group cell outside read2 is shown by the pareto cell of the entry that owns it */
static int f_kt_gby_pos(MAX_PERF_FN_PARAM *p, unsigned int *cell)
{
    int pos = fn_get_pos(cell, p->read2);
    if (pos >= 0) return pos;
    // Matches by address, not by the value in the cell, and the first match wins. If cell is the
    // address in ivals[2] and ival_paretos[2] sits at position 4 of read2, the result is 4.
    for (int k = 0; k < p->ALL_fulls->pos; k++)
        if (p->ALL_fulls->ivals[k] == cell) return fn_get_pos(p->ALL_fulls->ival_paretos[k], p->read2);
    return -1;
}

// Has to run while the tables are alive, so before f_kernel_end: it reads them, and the fulls
// lists, without looking at kt_made.
void f_kernel_debug_dump(MAX_PERF_FN_PARAM *p)
{
    printf("## ------ f_max_perf_run_template ------\n");
    printf("## -- irel (%s): %u->%u \n", p->is_rare_yn == 'y' ? "rare" : "often", p->irel1, p->irel2);
    f_kt_dump_cells("## -- NCOMP iline: ", p->STEP1_NCOMP_ilines, p->STEP1_NCOMP_pos, p->read1);
    f_kt_dump_cells("## -- COMP iline: ", p->STEP1_COMP_ilines, p->STEP1_COMP_pos, p->read1);
    f_kt_dump_cells("## -- ARRAY iline: ", p->STEP1_ARRAY_ilines, p->STEP1_ARRAY_pos, p->read1);
    f_kt_dump_cells("## -- COMP ival: ", p->STEP2_COMP_ivals, p->STEP2_COMP_pos, p->read2);
    printf("## -- NCOMP ival: ");
    // STEP2_NCOMPs holds structs and not cell pointers, so f_kt_dump_cells cannot walk it; this
    // loop covers all STEP2_NCOMP_pos entries with no stop at NULL.
    for (unsigned int k = 0; k < p->STEP2_NCOMP_pos; k++)
        printf("%d->%d ", (int)k, fn_get_pos(p->STEP2_NCOMPs[k].ival, p->read2));
    printf("\n## -- ARRAY ival: ");
    for (unsigned int k = 0; k < p->STEP2_ARRAY_pos; k++)
        printf("%d->%d ", (int)k, fn_get_pos(p->STEP2_ARRAYs[k].ival, p->read2));
    printf("\n");
    f_kt_dump_cells("## -- WHERE full: ", p->WHERE_fulls->ival_paretos, p->WHERE_fulls->pos, p->read2);
    f_kt_dump_cells("## -- WHERE ival: ", p->WHERE_ivals, p->WHERE_pos, p->read2);
    f_kt_dump_cells("## -- GBY full: ", p->GBY_fulls->ival_paretos, p->GBY_fulls->pos, p->read2);
    printf("## -- GBY ival: ");
    // Goes through f_kt_gby_pos because a group cell may lie outside read2, where a plain lookup
    // would give only a negative position.
    for (unsigned int k = 0; k < p->GBY_pos && p->GBY_ivals[k]; k++)
        printf("%d->%d ", (int)k, f_kt_gby_pos(p, p->GBY_ivals[k]));
    printf("\n");
    f_kt_dump_cells("## -- EXP full: ", p->EXP_fulls->ival_paretos, p->EXP_fulls->pos, p->read2);
    printf("## ------ ------\n## \n");
    // Pushes the listing out of the stdio buffer, so it is not lost if the process dies later in
    // the run.
    fflush(stdout);
}

/* The plan record's start values, the copy of a plan that each kernel thread
 * works on (shared read-only lists, owned accumulators), and the frees of a
 * copy and of a plan. */
#include <algorithm>

#include "engine/engine_int.h"
#include "engine/plan_int.h"

// Prepares the group tables a kernel thread accumulates into, and later releases them or hands
// them back for reuse. A zeroed record gets its slice and run mode, then f_max_perf_copy borrows
// the plan's lists, fixes the number of group lines and creates one set of accumulators per
// operator column. Freeing a copy works out how many lines were written, so that a kept table
// needs only those restored. The borrowed lists are still read during that free, so copies have to
// be released before their plan.
void f_max_perf_fn_param_init(MAX_PERF_FN_PARAM *p)
{
    memset(p, 0, sizeof *p);
    p->is_real_run_yn = 'y';
}

// Leaves the three _len fields alone; _f_result_start sets them right after this call. NULL
// pointers mean nothing is allocated yet, which lets _f_free_results call free on lines the kernel
// did not touch.
void f_init_res(RESULT_PARAM *r)
{
    r->ival_to_yes = NULL;
    r->ival_to_yes_ivals = NULL;
    r->ival_to_yes_ivals_pos = 0;
    r->cseq_first_ival = MP_PARETO_CODE_NULL;
    r->cseq_prev_ival = MP_PARETO_CODE_NULL;
    r->cseq_ival_already_counteds = NULL;
    r->cseq_result = 0;
    r->countd_first_ivals = NULL;
    r->countd_first_ivals_pos = 0;
    r->countd_result = 0;
}

// comp_len is an exclusive end index, not a count from start: start 2 and comp_len 5 write ret[2]
// to ret[4] and leave ret[0] and ret[1] as they were. An absent comp gives a NULL entry at its own
// position, so positions keep matching.
void f_comps_to_u_ints(unsigned int **ret, COMP **comps, unsigned int start, unsigned int comp_len)
{
    for (unsigned int i = start; i < comp_len; i++) ret[i] = comps[i] != NULL ? comps[i]->u_ints : NULL;
}

// Copies pointers, not contents: the lists stay the plan's, many are freed by
// f_max_perf_free_pivot_fn_param, and f_max_perf_free_thread_fn_param frees none of them. The
// slice bounds irel1 and irel2 and the flag is_real_run_yn are not copied, since they belong to
// each copy. This has to run first, because the later steps read the operators, column paths and
// group settings from p.
static void _f_copy_shared(const MAX_PERF_FN_PARAM *P, MAX_PERF_FN_PARAM *p)
{
    p->select = P->select;
    p->where_index = P->where_index;
    p->where_index_sorted_irels = P->where_index_sorted_irels;
    p->no_group_by = P->no_group_by;
    p->group_by_read_pattern = P->group_by_read_pattern;
    p->prel_matrix = P->prel_matrix;
    p->use_compression = P->use_compression;
    p->sequence_context = P->sequence_context;
    p->irel_type = P->irel_type;
    p->irel_to_ilines = P->irel_to_ilines;
    p->irel_to_ilines_length = P->irel_to_ilines_length;
    p->arr_irel_to_ilines = P->arr_irel_to_ilines;
    p->arr_irel_to_ilines_length = P->arr_irel_to_ilines_length;
    p->iline_to_ivals = P->iline_to_ivals;
    p->pos2_to_pos1 = P->pos2_to_pos1;
    p->iline_to_ivals_length = P->iline_to_ivals_length;
    p->arr_iline_to_ivals = P->arr_iline_to_ivals;
    p->arr_iline_to_ivals_length = P->arr_iline_to_ivals_length;
    p->where_pos2s = P->where_pos2s;
    p->where_ival_depend_to_yes = P->where_ival_depend_to_yes;
    p->where_ival_depend_to_yes_do_free_yn = P->where_ival_depend_to_yes_do_free_yn;
    p->where_ival_to_yes = P->where_ival_to_yes;
    p->where_len = P->where_len;
    p->group_by_pos2s = P->group_by_pos2s;
    p->group_by_bit_counts = P->group_by_bit_counts;
    p->group_by_ival_par_to_ival = P->group_by_ival_par_to_ival;
    p->group_by_ival_to_ival_new = P->group_by_ival_to_ival_new;
    p->group_by_len = P->group_by_len;
    p->gby_booster_resultset_len = P->gby_booster_resultset_len;
    p->gby_booster_max_ival_group_by = P->gby_booster_max_ival_group_by;
    p->exp_ival_par_to_ival = P->exp_ival_par_to_ival;
    p->exp_col_type = P->exp_col_type;
    p->gby_no_booster = P->gby_no_booster;
    p->ival_gby_to_small_ival_needed_yn = P->ival_gby_to_small_ival_needed_yn;
    p->exp_pos2s = P->exp_pos2s;
    p->exp_fns = P->exp_fns;
    p->exp_len = P->exp_len;
    p->exp_ops = P->exp_ops;
    p->exp_is_pareto = P->exp_is_pareto;
}

/* group tables of len entries of T, every entry at its start value */
template <typename T> static T *_f_table(int64_t len, int fill = 0)
{
    return (T *)f_mp_group_table((size_t)len * sizeof(T), fill);
}

// Sets up one of two ways to number group lines: through gby_index when there is no booster, or
// through the pair of maps between group values and small line numbers. The map pointers are
// cleared without a free, so a copy that is filled again must have been released first.
static void _f_copy_group_state(MAX_PERF_FN_PARAM *p, int64_t L)
{
    p->iindex_to_ival_gbys_is_full = QV_NO;
    p->small_ival_to_ival_gby = NULL;
    p->ival_gby_to_small_ival = NULL;
    p->last_ival_group_by = 0;
    p->last_small_ival = -1;
    p->small_ival_count = -1;
    // The free computes table sizes from this length, so it must stay unchanged while the copy
    // holds its tables.
    p->exp_iline_gby_results_len = L;
    if (p->gby_no_booster == QV_YES) {
        if (p->gby_index == NULL)
            p->gby_index = f_ind_init(NULL, "GROUP_BY.INDEX.TMP.MAX_PERF", "", QV_YES, QV_YES);
        if (p->iindex_to_ival_gbys == NULL) p->iindex_to_ival_gbys = _f_table<unsigned int *>(L);
        if (p->cidx == NULL && p->no_group_by != QV_YES && ACTIVATE_NEW_DEV == 'y' && p->group_by_len > 0) {
            // The array has MP_LIST_LEN entries, so group_by_len must not exceed that.
            int bits[MP_LIST_LEN];
            for (unsigned int g = 0; g < p->group_by_len; g++) bits[g] = (int)p->group_by_bit_counts[g];
            p->cidx = f_combined_idx_factory((int)p->group_by_len, bits);
        }
        // small_ival_count stays at -1 on this path; _f_used_lines takes the count from gby_index
        // instead.
        return;
    }
    p->gby_index = NULL;
    if (p->is_real_run_yn == 'y') {
        // The two maps differ in size: this one has an entry per group line, the reverse one an
        // entry per possible group value, gby_booster_max_ival_group_by in all. Both start at -1,
        // for no partner yet. A dry run leaves both NULL.
        p->small_ival_to_ival_gby = _f_table<int>(L, -1);
        if (p->ival_gby_to_small_ival_needed_yn != 'n')
            p->ival_gby_to_small_ival = _f_table<int>(p->gby_booster_max_ival_group_by, -1);
    }
    p->small_ival_count = 0;
}

/* one more than the highest code that operator column i can carry */
static unsigned int _f_countd_map_len(const MAX_PERF_FN_PARAM *p, unsigned int i)
{
    const CPOS *c = p->exp_pos2s[i];
    if (c->is_computed == QV_YES) return f_mp_value_count(p->exp_col_type[i]) + 1;
    int pos2 = c->iline_to_ivals_poss[0];
    // A position outside iline_to_ivals, or one without a loaded column, falls through to the
    // value count of the column's type.
    if (pos2 >= 0 && p->iline_to_ivals != NULL && (unsigned int)pos2 < p->iline_to_ivals_length &&
        p->iline_to_ivals[pos2] != NULL) {
        int max_ival = p->iline_to_ivals[pos2]->max_ival;
        // A negative maximum cannot size a map: -1 would give length 0, and -5 would wrap to a
        // huge unsigned length.
        if (max_ival < 0) {
            f_log("f_max_perf_copy #1 %s", max_ival, QV_LOG_GLOBAL, 10);
            f_log("f_max_perf_copy #2 %s", pos2, QV_LOG_GLOBAL, 10);
            f_error(QV_LOG_GLOBAL, QV_ERR_INTERNAL);
        }
        // Codes start at 0, so a highest code of 41 needs 42 entries.
        return (unsigned int)max_ival + 1;
    }
    return f_mp_value_count(c->pcol_type) + 1;
}

/* the start state of the accumulators of column i: a distinct count's are
 * sized by the highest code the column can carry, a sequence count's are not */
static RESULT_PARAM _f_result_start(const MAX_PERF_FN_PARAM *p, unsigned int i)
{
    bool sized = p->exp_ops[i] == MP_OP_COUNTDISTINCT;
    unsigned int map_len = sized ? _f_countd_map_len(p, i) : 0;
    RESULT_PARAM r;
    f_init_res(&r);
    r.ival_to_yes_len = map_len;
    // The two lists start at a hundredth and a tenth of the map length, but with at least 10
    // entries. A map length of 5000 gives 50 and 500; a map length of 42 gives 10 and 10.
    r.countd_first_ivals_len = sized ? (map_len / 100 < 10 ? 10 : map_len / 100) : 0;
    r.ival_to_yes_ivals_len = sized ? (map_len / 10 < 10 ? 10 : map_len / 10) : 0;
    return r;
}

// Packs what distinguishes one start state from another into a single number: the map length in
// the low 32 bits and the distinct count flag in bit 32. A distinct count with map length 42 gives
// 4294967338 before f_mp_group_kind, a sequence count gives 0. The cast to 64 bits must come
// before the shift, which would overflow an int.
static uint64_t _f_results_kind(const RESULT_PARAM &start, bool sized)
{
    return f_mp_group_kind((uint64_t)(sized ? 1 : 0) << 32 | start.ival_to_yes_len);
}

// A spare table is used exactly as it comes, with no initialisation here. That relies on
// _f_free_results having put every written line back to the start state, and on the kind matching,
// because the start state carries lengths that depend on the column.
static RESULT_PARAM *_f_new_results(const MAX_PERF_FN_PARAM *p, unsigned int i, int64_t L)
{
    RESULT_PARAM start = _f_result_start(p, i);
    size_t bytes = (size_t)L * sizeof(RESULT_PARAM);
    RESULT_PARAM *rs = (RESULT_PARAM *)f_mp_group_table_spare(
        bytes, _f_results_kind(start, p->exp_ops[i] == MP_OP_COUNTDISTINCT));
    if (rs != NULL) return rs;
    rs = (RESULT_PARAM *)f_malloc_ok(bytes);
    for (int64_t g = 0; g < L; g++) rs[g] = start;
    return rs;
}

// Which slot lists are filled for column i depends on its operator; the other lists keep NULL at
// i, and the free skips those. The lists have MP_LIST_LEN slots, so exp_len must not exceed it. A
// new operator needs its tables here with the same fill value that f_max_perf_free_thread_fn_param
// passes when giving them back.
static void _f_copy_accumulators(MAX_PERF_FN_PARAM *p, int64_t L)
{
    for (unsigned int i = 0; i < p->exp_len; i++) {
        switch (p->exp_ops[i]) {
            case MP_OP_SUM:
                p->results[i] = _f_table<double>(L);
                break;
            case MP_OP_MIN:
            case MP_OP_MAX:
            case MP_OP_P_NUMBER:
                p->results[i] = _f_table<double>(L);
                // The null code marks a group line that has no earlier value to compare with.
                p->prev_ivals[i] = _f_table<unsigned int>(L, (int)MP_PARETO_CODE_NULL);
                break;
            case MP_OP_AVG:
                p->results[i] = _f_table<double>(L);
                p->result2s[i] = _f_table<double>(L);
                break;
            case MP_OP_COUNT:
                p->exp_iline_gby_counts[i] = _f_table<int64_t>(L);
                break;
            case MP_OP_COUNTDISTINCT:
                p->exp_iline_gby_results[i] = _f_new_results(p, i, L);
                break;
            case MP_OP_UNIQUE:
            case MP_OP_UNIQUESOFT:
            case MP_OP_IVAL:
                p->non_unique_founds[i] = _f_table<char>(L, no);
                p->prev_ivals[i] = _f_table<unsigned int>(L, (int)MP_PARETO_CODE_NULL);
                break;
            case MP_OP_COUNTSEQUENCE:
            case MP_OP_P_TEXT:
                p->exp_iline_gby_results[i] = _f_new_results(p, i, L);
                break;
            default:
                break;
        }
    }
}

// The caller must have set irel1, irel2 and is_real_run_yn in p, as they decide the table length.
// With 1000000 possible group lines, a booster copy for irels 10 to 5010 gets 5000 lines; a dry
// run gets 1. Lists are created only where p holds NULL, so p must start zeroed or come from
// f_max_perf_free_thread_fn_param.
void f_max_perf_copy(MAX_PERF_FN_PARAM *P, MAX_PERF_FN_PARAM *p)
{
    QV_ASSERT(P != NULL && p != NULL && P != p);
    _f_copy_shared(P, p);
    p->irel_ok_count = 0;
    /* the selectors' dry run reads only which slot lists are filled: one
     * group line is enough, and spares it tables of every group line */
    int64_t L =
        P->gby_booster_resultset_len < 1 || p->is_real_run_yn != 'y' ? 1 : P->gby_booster_resultset_len;
    /* a booster copy numbers at most one group line per line of its slice,
     * and its table refuses a line past L: the slice bounds its tables */
    if (P->gby_no_booster != QV_YES && p->irel2 > p->irel1 && (int64_t)(p->irel2 - p->irel1) < L)
        L = (int64_t)(p->irel2 - p->irel1);
    _f_copy_group_state(p, L);
    if (p->read1 == NULL) p->read1 = (unsigned int *)f_calloc_ok(MP_STEP1_LEN, sizeof(unsigned int));
    if (p->read2 == NULL) p->read2 = (unsigned int *)f_calloc_ok(MP_LIST_LEN, sizeof(unsigned int));
    if (p->exp_iline_gby_results == NULL)
        p->exp_iline_gby_results = (RESULT_PARAM **)f_calloc_ok(MP_LIST_LEN, sizeof(RESULT_PARAM *));
    if (p->exp_iline_gby_counts == NULL)
        p->exp_iline_gby_counts = (int64_t **)f_calloc_ok(MP_LIST_LEN, sizeof(int64_t *));
    if (p->iline_gby_to_has_irel == NULL) {
        p->iline_gby_to_has_irel = _f_table<char>(L, no);
        // Kept apart from exp_iline_gby_results_len because a table already present is not resized
        // to the new L.
        p->iline_gby_to_has_irel_len = L;
    }
    if (p->results == NULL) p->results = (double **)f_calloc_ok(MP_LIST_LEN, sizeof(double *));
    if (p->result2s == NULL) p->result2s = (double **)f_calloc_ok(MP_LIST_LEN, sizeof(double *));
    if (p->non_unique_founds == NULL)
        p->non_unique_founds = (char **)f_calloc_ok(MP_LIST_LEN, sizeof(char *));
    if (p->prev_ivals == NULL)
        p->prev_ivals = (unsigned int **)f_calloc_ok(MP_LIST_LEN, sizeof(unsigned int *));
    // Has to come last, as it stores into the slot lists created above.
    _f_copy_accumulators(p, L);
}

/* the accumulators of column i: what the kernel made for the lines it used
 * is freed, and a table that is kept gets those lines' start state back */
static void _f_free_results(const MAX_PERF_FN_PARAM *p, unsigned int i, int64_t len, int64_t used)
{
    RESULT_PARAM *rs = p->exp_iline_gby_results[i];
    size_t bytes = (size_t)len * sizeof(RESULT_PARAM);
    bool kept = f_mp_group_table_keeps(bytes);
    // A table that is not kept is released whole, so every line is visited; untouched lines hold
    // NULL pointers, which free ignores.
    if (!kept) used = len;
    for (int64_t g = 0; g < used; g++) {
        free(rs[g].ival_to_yes);
        free(rs[g].ival_to_yes_ivals);
        free(rs[g].countd_first_ivals);
        free(rs[g].cseq_ival_already_counteds);
    }
    if (!kept) {
        free(rs);
        return;
    }
    // Without this reset the kept table would hand freed pointers to its next user. The start
    // state is derived again from the operators and column paths of the plan, which must therefore
    // still exist.
    RESULT_PARAM start = _f_result_start(p, i);
    for (int64_t g = 0; g < used; g++) rs[g] = start;
    f_mp_group_table_keep(rs, bytes, _f_results_kind(start, p->exp_ops[i] == MP_OP_COUNTDISTINCT));
}

/* gives back group table t of len entries, of which the first used were written */
template <typename T> static void _f_give(T *&t, int64_t len, int64_t used, int fill = 0)
{
    // The fill must equal the one the table was created with, as it is the state the written part
    // returns to. The min keeps the written size inside a table shorter than used.
    f_mp_group_table_give(t, (size_t)len * sizeof(T), fill, (size_t)std::min(used, len) * sizeof(T));
    t = NULL;
}

template <typename T> static void _f_give_list(T **&list, int64_t len, int64_t used, int fill = 0)
{
    if (list == NULL) return;
    // Walks every slot rather than exp_len, relying on unused slots being NULL.
    for (unsigned int i = 0; i < MP_LIST_LEN; i++)
        if (list[i] != NULL) _f_give(list[i], len, used, fill);
    free(list);
    list = NULL;
}

/* the group lines a copy may have written: those it numbered, and the one a
 * line that was given back left behind */
static int64_t _f_used_lines(const MAX_PERF_FN_PARAM *p)
{
    int64_t n = p->gby_index != NULL ? (int64_t)p->gby_index->lval_count : p->small_ival_count;
    return n < 0 ? 0 : n + 1;
}

// Releases what the copy owns but not the record p itself, which stays with the caller.
void f_max_perf_free_thread_fn_param(MAX_PERF_FN_PARAM *p)
{
    if (p == NULL) return;
    // The count must be taken before gby_index is dropped below, since it is read from that index.
    int64_t L = p->exp_iline_gby_results_len, used = std::min(_f_used_lines(p), L);
    if (p->iindex_to_ival_gbys != NULL)
        for (int64_t g = 0; g < used; g++) free(p->iindex_to_ival_gbys[g]);
    if (p->gby_index != NULL) {
        f_ind_drop(p->gby_index);
        p->gby_index = NULL;
    }
    _f_give(p->iindex_to_ival_gbys, L, used);
    if (p->ival_gby_to_small_ival != NULL) {
        /* its written entries are the keys of the numbered lines */
        int64_t keys = std::max<int64_t>(0, std::min<int64_t>(p->small_ival_count, L));
        // Must precede the release of small_ival_to_ival_gby, whose first keys entries tell which
        // map entries were written. That avoids going through the whole map, which can be far
        // larger than the number of groups.
        f_mp_group_map_give(p->ival_gby_to_small_ival, (size_t)p->gby_booster_max_ival_group_by,
                            p->small_ival_to_ival_gby, keys);
        p->ival_gby_to_small_ival = NULL;
    }
    _f_give(p->small_ival_to_ival_gby, L, used, -1);
    if (p->exp_iline_gby_results != NULL)
        for (unsigned int i = 0; i < MP_LIST_LEN; i++)
            if (p->exp_iline_gby_results[i] != NULL)
                _f_free_results(p, i, L, used);
    free(p->exp_iline_gby_results);
    p->exp_iline_gby_results = NULL;
    _f_give_list(p->exp_iline_gby_counts, L, used);
    _f_give_list(p->results, L, used);
    _f_give_list(p->result2s, L, used);
    _f_give_list(p->non_unique_founds, L, used, no);
    _f_give_list(p->prev_ivals, L, used, (int)MP_PARETO_CODE_NULL);
    free(p->read1);
    free(p->read2);
    // Uses the table's own recorded length, which can differ from L.
    _f_give(p->iline_gby_to_has_irel, p->iline_gby_to_has_irel_len, used, no);
    p->read1 = p->read2 = NULL;
    p->iline_gby_to_has_irel = NULL;
    f_combined_idx_drop(p->cidx);
    p->cidx = NULL;
}

// Stops at the first NULL, so the paths must be stored without gaps; a path after a gap would not
// be freed.
static void _f_free_paths(CPOS **list)
{
    if (list == NULL) return;
    for (unsigned int i = 0; i < MP_LIST_LEN && list[i] != NULL; i++) f_cpos_free(list[i]);
    free(list);
}

// Unlike the free of a copy, this also frees the record itself, so P must come from the heap and
// no copy may still be using its lists.
void f_max_perf_free_pivot_fn_param(MAX_PERF_FN_PARAM *P)
{
    if (P == NULL) return;
    f_where_index_drop(P->where_index);
    f_where_index_sorted_free(P->where_index_sorted_irels);
    if (P->where_ival_depend_to_yes != NULL)
        for (unsigned int i = 0; i < P->where_len; i++)
            if (P->where_ival_depend_to_yes_do_free_yn[i] == 'y') free(P->where_ival_depend_to_yes[i]);
    free(P->irel_to_ilines);
    free(P->arr_irel_to_ilines);
    free(P->iline_to_ivals);
    free(P->arr_iline_to_ivals);
    free(P->computed_col_pos2s);
    free(P->pos2_to_pos1);
    _f_free_paths(P->where_pos2s);
    free(P->where_ival_depend_to_yes);
    free(P->where_ival_to_yes_length);
    free(P->where_ival_depend_to_yes_do_free_yn);
    if (P->where_ival_yes_lists != NULL)
        for (unsigned int i = 0; i < MP_LIST_LEN; i++) free(P->where_ival_yes_lists[i]);
    free(P->where_ival_yes_lists);
    free(P->where_yes_counts);
    _f_free_paths(P->group_by_pos2s);
    free(P->group_by_bit_counts);
    free(P->group_by_read_pattern);
    free(P->group_by_ival_par_to_ival);
    free(P->group_by_ival_to_ival_new);
    _f_free_paths(P->exp_pos2s);
    free(P->exp_ops);
    free(P->exp_is_pareto);
    free(P->exp_ival_par_to_ival);
    free(P->exp_col_type);
    free(P);
}

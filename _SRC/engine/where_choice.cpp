/* Choosing the where index a select's often part reads its irels through: one
 * candidate per indexable where condition, counted exactly, the cheapest kept,
 * weighed against the sequence companion table, dropped when it would read
 * too large a share of the view, sorted in a sequence context. */
#include "engine/engine.h"
#include "engine/plan_int.h"

#include <limits.h>
#include <stdlib.h>

namespace
{

unsigned int *_f_image(VIEW *pview, const CPOS *cpos, int col_pos, unsigned int data_type, QV_TAG *tag,
                       int64_t *psize = NULL)
{
    return (unsigned int *)f_mp_image_bytes(pview, (unsigned int)cpos->tab_pos_in_view, col_pos, data_type,
                                            MP_PT_ALL, tag, psize);
}

/* a candidate with its images, or NULL when one of them is missing */
WHERE_INDEX *_f_candidate(VIEW *pview, const CPOS *cpos, unsigned int pos, QV_TAG *tag)
{
    WHERE_INDEX *w = (WHERE_INDEX *)f_calloc_ok(1, sizeof(WHERE_INDEX));
    int64_t len_size = 0;
    w->where_pos = pos;
    w->is_qv_parallel = cpos->is_qv_parallel;
    w->dim_tab_pos = (unsigned int)cpos->tab_pos;
    w->irels_sorted = _f_image(pview, cpos, -1, MP_DT_PK_SORTED, tag);
    w->irels_start = _f_image(pview, cpos, -1, MP_DT_PK_START, tag);
    w->irels_len = _f_image(pview, cpos, -1, MP_DT_PK_LEN, tag);
    w->pks_sorted = _f_image(pview, cpos, cpos->col_pos, MP_DT_IVAL_SORTED, tag);
    w->pks_start = _f_image(pview, cpos, cpos->col_pos, MP_DT_IVAL_START, tag);
    w->pks_len = _f_image(pview, cpos, cpos->col_pos, MP_DT_IVAL_LEN, tag, &len_size);
    w->irel_count = MP_IREL_FIRST;
    w->ival_count_index = (unsigned int)(len_size / 4);
    if (w->irels_sorted && w->irels_start && w->irels_len && w->pks_sorted && w->pks_start && w->pks_len)
        return w;
    f_where_index_drop(w);
    return NULL;
}

/* the passing values of condition pos; QV_NO when they hold the null value
 * in the list form */
unsigned int _f_passing_values(WHERE_INDEX *w, const MAX_PERF_FN_PARAM *pth, unsigned int pos)
{
    const unsigned int *list = pth->where_ival_yes_lists[pos];
    if (list != NULL) {
        f_max_perf_log_i("index using ival_yes_list", -1);
        int n = pth->where_yes_counts[pos];
        w->ivals = (unsigned int *)f_malloc_ok((size_t)(n > 0 ? n : 1) * sizeof(unsigned int));
        bool has_null = false;
        for (int i = 0; i < n; i++)
            if (list[i] < w->ival_count_index) {
                has_null = has_null || list[i] == MP_PARETO_CODE_NULL;
                w->ivals[w->ivals_len++] = list[i];
            }
        return has_null ? QV_NO : QV_YES;
    }
    const char *map = pth->where_ival_depend_to_yes[pos];
    unsigned int len = pth->where_ival_to_yes_length[pos];
    if (len > w->ival_count_index) len = w->ival_count_index;
    w->ivals = (unsigned int *)f_malloc_ok((size_t)(len > 0 ? len : 1) * sizeof(unsigned int));
    for (unsigned int v = 0; v < len; v++)
        if (map[v] == (char)yes) w->ivals[w->ivals_len++] = v;
    return QV_YES;
}

void _f_count(WHERE_INDEX *w)
{
    uint64_t count = MP_IREL_FIRST;
    for (unsigned int i = 0; i < w->ivals_len; i++) {
        unsigned int v = w->ivals[i];
        for (unsigned int k = w->pks_start[v]; k < w->pks_start[v] + w->pks_len[v]; k++)
            count += w->irels_len[w->pks_sorted[k]];
    }
    w->irel_count = count > UINT_MAX ? UINT_MAX : (unsigned int)count;
}

/* whether the candidate reads fewer irels than the winner (a qv_parallel
 * index competes with a tenth of its count) */
bool _f_beats(const WHERE_INDEX *candidate, const WHERE_INDEX *winner)
{
    unsigned int wc = candidate->is_qv_parallel == QV_YES ? 10 : 1,
                 ww = winner->is_qv_parallel == QV_YES ? 10 : 1;
    return winner->irel_count / ww > candidate->irel_count / wc;
}

} // namespace

WHERE_INDEX *f_get_winning_where_index2(MAX_PERF_FN_PARAM *pth, struct select *sel, TABLE *this_table_only)
{
    VIEW *pview = sel->pview;
    WHERE_INDEX *winner = NULL;
    for (unsigned int pos = 0; pos < pth->where_len; pos++) {
        const CPOS *cpos = pth->where_pos2s[pos];
        if (this_table_only != NULL && cpos->tab_pos != (int)this_table_only->tab_pos) continue;
        if (_f_image(pview, cpos, cpos->col_pos, MP_DT_IVAL_LEN, sel->qv_tag) == NULL) continue;
        /* a computed column is never placed in this build */
        if (cpos->is_computed == QV_YES) continue;
        WHERE_INDEX *w = _f_candidate(pview, cpos, pos, sel->qv_tag);
        if (w == NULL) continue;
        if (_f_passing_values(w, pth, pos) != QV_YES) {
            f_max_perf_log_i("where_index with null value, index can't be used", -1);
            f_where_index_drop(w);
            continue;
        }
        f_max_perf_log_i("where_index ivals_len : %s", (int)w->ivals_len);
        _f_count(w);
        f_max_perf_log_i("where_index irel_count : %s", (int)(w->irel_count - MP_IREL_FIRST));
        if (winner == NULL || _f_beats(w, winner)) {
            f_where_index_drop(winner);
            winner = w;
        } else
            f_where_index_drop(w);
    }
    if (winner == NULL) return NULL;
    f_max_perf_log_i("winning where_index irel_count : %s", (int)(winner->irel_count - MP_IREL_FIRST));
    if (winner->irel_count > pview->mp_irel_count) {
        f_log_s("internal error for view: %s", pview->view_name, QV_LOG_GLOBAL, 10);
        f_log("mp_irel_count: %s", (int)pview->mp_irel_count, QV_LOG_GLOBAL, 10);
        f_log("winning where_index irel_count : %s", (int)(winner->irel_count - MP_IREL_FIRST), QV_LOG_GLOBAL,
              10);
        f_where_index_drop(winner);
        return NULL;
    }
    return winner;
}

WHERE_INDEX *f_get_winning_where_index(MAX_PERF_FN_PARAM *pth, struct select *sel)
{
    return f_get_winning_where_index2(pth, sel, NULL);
}

/* the index on the sequence companion table against the chosen one */
static unsigned int _f_companion(MAX_PERF_FN_PARAM *often, MAX_PERF_FN_PARAM *rare, struct select *pselect,
                                 TABLE *companion)
{
    WHERE_INDEX *chosen = often->where_index;
    if (chosen != NULL && chosen->dim_tab_pos == companion->tab_pos) {
        f_max_perf_log_i("index is on a companion table, rel_count (index) %s",
                         (int)(chosen->irel_count - MP_IREL_FIRST));
        return QV_YES;
    }
    WHERE_INDEX *cand = f_get_winning_where_index2(rare, pselect, companion);
    if (cand == NULL) return QV_NO;
    f_max_perf_log_i("index on companion table found, rel_count (index) %s",
                     (int)(cand->irel_count - MP_IREL_FIRST));
    if (chosen == NULL) {
        often->where_index = cand;
        return QV_NO;
    }
    f_max_perf_log_i("compare against other index, rel_count (index) %s",
                     (int)(chosen->irel_count - MP_IREL_FIRST));
    if (cand->irel_count / USE_INDEX_WITH_SORT_LIMIT < chosen->irel_count / USE_INDEX_LIMIT) {
        f_max_perf_log_i("winner: index on companion table", -1);
        f_where_index_drop(chosen);
        often->where_index = cand;
        return QV_YES;
    }
    f_max_perf_log_i("winner: other index", -1);
    f_where_index_drop(cand);
    return QV_NO;
}

unsigned int f_max_perf_choose_where_index(MAX_PERF_FN_PARAM *often, MAX_PERF_FN_PARAM *rare,
                                           struct select *pselect)
{
    often->where_index = f_get_winning_where_index(rare, pselect);
    if (often->where_index != NULL && often->where_index->is_qv_parallel == QV_YES) {
        f_max_perf_log_i("index with qv_parallel used, rel_count (index) %s",
                         (int)(often->where_index->irel_count - MP_IREL_FIRST));
        return QV_NO;
    }
    if (often->sequence_context != QV_YES) return QV_NO;
    TABLE *companion = f_get_sequence_companion(pselect->pview);
    return companion != NULL ? _f_companion(often, rare, pselect, companion) : QV_NO;
}

static void _f_drop_index(MAX_PERF_FN_PARAM *often, const char *why)
{
    f_max_perf_log_i(why, (int)(often->where_index->irel_count - MP_IREL_FIRST));
    f_where_index_drop(often->where_index);
    often->where_index = NULL;
}

static void _f_sort_irels(MAX_PERF_FN_PARAM *often, unsigned int rel_count)
{
    WHERE_INDEX *w = often->where_index;
    unsigned int n = w->irel_count - MP_IREL_FIRST;
    f_max_perf_log_i("countsequence and index read context, sorting #1 %s irel, start", (int)n);
    f_max_perf_log_i("countsequence and index read context, sorting #2 %s irel, start", (int)n);
    often->where_index_sorted_irels = f_where_index_sorted(w, rel_count, CPU_COUNT);
    f_max_perf_log_i("countsequence and index read context, sorting end", -1);
}

/* the drop of an index that reads too large a share, and in a sequence
 * context the drop or the sort of its irels */
static void _f_keep_index(MAX_PERF_FN_PARAM *often, struct select *pselect, unsigned int rel_count,
                          unsigned int index_is_dim_companion)
{
    const QV_TAG *tag = pselect->qv_tag;
    unsigned int use_index = tag != NULL ? tag->use_index : QV_NO,
                 no_index = tag != NULL ? tag->no_index : QV_NO;
    if (often->where_index != NULL && use_index != QV_YES && often->has_qv_parallel != QV_YES &&
        (no_index == QV_YES || often->where_index->irel_count > rel_count / USE_INDEX_LIMIT))
        _f_drop_index(often, "non efficient where_index drop, rel_count (index) %s");
    if (often->where_index == NULL || often->sequence_context != QV_YES || index_is_dim_companion != QV_NO)
        return;
    if (use_index != QV_YES && often->where_index->irel_count > rel_count / USE_INDEX_WITH_SORT_LIMIT)
        _f_drop_index(often, "non efficient where_index drop in sequence/sort context, rel_count (index) %s");
    else if (often->where_index->irel_count != MP_IREL_FIRST)
        _f_sort_irels(often, rel_count);
}

/* Whether every irel the chosen index yields passes the often plan's test of
 * its condition: the test reads the same column without a code translation
 * and passes every value of the index. A merge table's key is unique, so an
 * irel listed under a key joins the line of that key, which holds the value;
 * a line keyed by null is left to the test (the join of a null key). */
static unsigned int _f_implies_where(const MAX_PERF_FN_PARAM *often, struct select *pselect)
{
    const WHERE_INDEX *w = often->where_index;
    if (w->where_pos >= often->where_len) return QV_NO;
    const CPOS *cpos = often->where_pos2s[w->where_pos];
    if (cpos->is_computed == QV_YES || cpos->len != 1 || cpos->ival_par_to_ivals[0] != NULL) return QV_NO;
    if (_f_image(pselect->pview, cpos, cpos->col_pos, MP_DT_IVAL_LEN, pselect->qv_tag) != w->pks_len)
        return QV_NO;
    const char *map = often->where_ival_depend_to_yes[w->where_pos];
    const unsigned int len = often->where_ival_to_yes_length[w->where_pos];
    for (unsigned int i = 0; i < w->ivals_len; i++) {
        unsigned int v = w->ivals[i];
        if (v >= len || map[v] != (char)yes) return QV_NO;
        for (unsigned int k = w->pks_start[v]; k < w->pks_start[v] + w->pks_len[v]; k++)
            if (w->pks_sorted[k] == MP_PARETO_CODE_NULL) return QV_NO;
    }
    return QV_YES;
}

void f_max_perf_where_index_efficiency(MAX_PERF_FN_PARAM *often, struct select *pselect,
                                       unsigned int rel_count, unsigned int index_is_dim_companion)
{
    _f_keep_index(often, pselect, rel_count, index_is_dim_companion);
    if (often->where_index != NULL) often->where_index->implies_where = _f_implies_where(often, pselect);
}

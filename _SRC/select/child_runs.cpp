/* The runs of one select over the partition views and the refresh-online
 * children of its view: after the first run, the same statement runs once per
 * child with the first run's where conditions and analytic result; every run
 * but the last parks its thread results with the engine, the last one merges
 * them all, and its reply becomes the first select's. */
#include <exception>
#include <vector>

#include "select/select_int.h"

namespace
{

bool _f_has_relations(VIEW *v)
{
    return f_get_rel_matrix_irel_count(v->rel_matrix_pos) > IVAL_FIRST;
}

/* the partition views that have relation lines (the last one always), the
 * view's own refresh-online child, then each partition view's */
std::vector<VIEW *> _f_run_list(SQL_PARAM *p)
{
    std::vector<VIEW *> runs;
    for (int k = 0; k < p->child_partition_views_count; k++) {
        VIEW *v = p->child_partition_views[k];
        if (k == p->child_partition_views_count - 1 || _f_has_relations(v)) runs.push_back(v);
    }
    if (p->child_refresh_online_view != NULL) runs.push_back(p->child_refresh_online_view);
    for (int k = 0; k < p->child_partition_views_count; k++) {
        VIEW *child = p->child_partition_views[p->child_partition_views_count + k]; /* held since the parse */
        if (child != NULL) runs.push_back(child);
    }
    return runs;
}

/* the words of the first run, again, for a child run */
CELL_ARRAY *_f_words_again(SELECT *first)
{
    CELL_ARRAY *words = f_cell_array_init_tmp_small(NULL, "SQL_PARSING", "CHAR_ONLY;", QV_YES);
    for (const std::string &w : f_words(first->pSQL_WORDS)) f_cell_array_append_string(words, w.c_str());
    return words;
}

/* the last run's reply, group validity bytes and group-line count become the first's */
void _f_take_reply(SELECT *first, SELECT *last)
{
    f_select_set_response(first, last->response);
    last->response = NULL;
    free(first->piline_gby_to_is_valid_internal);
    first->piline_gby_to_is_valid_internal = last->piline_gby_to_is_valid_internal;
    last->piline_gby_to_is_valid_internal = NULL;
    if (first->pgby != NULL && last->pgby != NULL) first->pgby->iline_gby_count = last->pgby->iline_gby_count;
}

} // namespace

void f_select_child_runs(struct select *psel, SQL_PARAM *p, const char *SQL_ori, unsigned int *perr_code)
{
    if (f_select_is_cache_hit(psel) == QV_YES || psel->pview == QV_NO_VIEW_OBJ) return; /* or no view */
    if (p->child_partition_views_count == 0 && p->child_refresh_online_view == NULL) return;
    std::vector<VIEW *> runs = _f_run_list(p);
    QV_ASSERT(!runs.empty());
    p->child_refresh_online_view = NULL;
    p->pre_parse = NULL; /* the first select keeps the blocks */
    WHERE *where = psel->pwhere;
    if (where != NULL) where->is_computed = QV_YES;
    psel->pwhere = NULL;
    std::vector<SELECT *> children;
    /* also when a run ends by an exception: no child record stays running */
    qv_release_at_exit end_runs(true, [&] {
        if (*perr_code != 0 || std::uncaught_exceptions() > 0)
            select_hooks.release_parked(p); /* a run failed before the last one merged */
        psel->pwhere = where;
        for (SELECT *child : children) f_drop_select(child);
    });
    for (size_t k = 0; k < runs.size() && *perr_code == 0; k++) {
        f_log_s("  -> running select against child view : %s", runs[k]->view_name, QV_LOG_GLOBAL, 10);
        if (k + 1 == runs.size()) p->is_last = QV_YES;
        CELL_ARRAY *words = f_pre_select(_f_words_again(psel));
        SELECT *child = f_select(words, p, runs[k], psel->fn_res, where, SQL_ori, perr_code);
        if (child != NULL) children.push_back(child);
        if (child == NULL && *perr_code == 0) *perr_code = QV_ERR_INTERNAL;
    }
    if (*perr_code == 0 && !children.empty()) _f_take_reply(psel, children.back());
}

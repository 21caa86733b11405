/* The select executor: refuses what the images cannot answer, builds the often
 * and the rare plan with their where index and group-by method, picks a kernel
 * per plan, then runs the thread records (executor_threads.cpp) and hands them
 * to the merge and the reply (executor_reply.cpp). */
#include <string.h>

#include <algorithm>

#include "engine/executor_int.h"

static struct kt_shared *_f_no_kernel_shared(void)
{
    return NULL;
}
static void _f_no_kernel_shared_free(struct kt_shared *) {}

ENGINE_HOOKS engine_hooks = {NULL, NULL, _f_no_kernel_shared, _f_no_kernel_shared_free};

/* a client select that is not slow on out-of-date images, or a slow select on a
 * dirty view, is answered without running */
static void _f_refusals(EXEC_RUN *r)
{
    SELECT *psel = r->psel;
    VIEW *v = psel->pview;
    if (psel->is_internal != QV_YES && psel->is_select_slow_yn != 'y' && v->is_max_perf_dirty == QV_YES) {
        fn_log("no execution (max_perf_dirty) %s", v->view_name);
        r->compute_yn = 'n';
        r->non_compute_reason = 'a';
    } else if (psel->is_select_slow_yn == 'y' && v->is_dirty == QV_YES) {
        fn_log("no execution (select_slow+view dirty) %s", v->view_name);
        r->compute_yn = 'n';
        r->non_compute_reason = 'b';
    }
}

/* a failure after the plans exist: this run and every parked run go */
static struct select *_f_fail(EXEC_RUN *r)
{
    QV_ASSERT(*r->perr_code != 0);
    f_ex_release_run(r);
    f_max_perf_release_parked(r->p);
    return r->psel;
}

static unsigned int _f_build_plans(EXEC_RUN *r, unsigned int use_compression)
{
    r->often = f_max_perf_data_creation(use_compression, r->psel, MP_PT_OFTEN, r->perr_code);
    if (r->often != NULL) {
        r->often->is_rare_yn = 'n';
        r->rare = f_max_perf_data_creation(use_compression, r->psel, MP_PT_RARE, r->perr_code);
    }
    if (r->often == NULL || r->rare == NULL) {
        if (*r->perr_code == 0) *r->perr_code = QV_ERR_SELECT_TOO_COMPLEX;
        return QV_NO;
    }
    r->rare->is_rare_yn = 'y';
    if (DEBUG == 'y') {
        f_max_perf_debug(r->often);
        f_max_perf_debug(r->rare);
    }
    r->often->where_ival_to_yes = r->rare->where_ival_to_yes;
    return QV_YES;
}

/* the ends of the often and rare ranges before any where index */
static void _f_relation_counts(EXEC_RUN *r)
{
    VIEW *v = r->psel->pview;
    r->view_has_full_delete = QV_NO;
    if (strstr(v->view_name, "#refresh_online#") == NULL) {
        TABLE *first = f_get_first_table(v);
        if (first != NULL && first->hide_parent_view_yn == 'y') {
            f_max_perf_log_s("full delete detected", "-1");
            r->view_has_full_delete = QV_YES;
        }
    }
    if (r->view_has_full_delete == QV_YES) {
        /* the whole first table is deleted: neither part holds a line */
        r->rel_count = EX_OFTEN_FIRST_IREL;
        r->rare_count = 0;
    } else if (r->psel->is_select_slow_yn == 'y') {
        TABLE *first = f_get_first_table(v);
        r->rel_count = strncmp(v->view_name, "volatile", 8) == 0 && first != NULL
                           ? first->line_count
                           : f_get_rel_matrix_irel_count(v->rel_matrix_pos);
        r->rare_count = 0;
    } else {
        r->rel_count = v->mp_often_used_irels_count;
        r->rare_count = v->mp_rarely_used_irels_count;
    }
    f_max_perf_log_i("rel_count %s", (int)r->rel_count - (int)EX_OFTEN_FIRST_IREL);
}

/* the often lines in ascending order rather than the index's own, unless they
 * are few or sparse in a view within the caches, the order is the select's (a
 * sequence context keeps the index's order when it did not sort it) or a
 * qv_parallel index keeps each value on one thread */
static void _f_index_order(EXEC_RUN *r)
{
    MAX_PERF_FN_PARAM *often = r->often;
    WHERE_INDEX *w = often->where_index;
    if (often->where_index_sorted_irels != NULL || often->sequence_context == QV_YES ||
        w->is_qv_parallel == QV_YES || w->irel_count < MP_IREL_FIRST + EX_INDEX_ORDER_MIN ||
        ((uint64_t)(w->irel_count - MP_IREL_FIRST) * EX_INDEX_ORDER_SHARE < r->rel_count &&
         r->rel_count < EX_INDEX_ORDER_VIEW))
        return;
    often->where_index_sorted_irels =
        f_where_index_sorted(w, r->rel_count, r->p->cpu_count == 0 ? 1 : r->p->cpu_count);
}

/* the kernel of each plan and each part's range */
static unsigned int _f_kernels(EXEC_RUN *r)
{
    if (engine_hooks.get_sequential_fn == NULL || engine_hooks.get_index_fn == NULL) {
        f_not_available("query kernels (f_get_sequential_fn)", r->perr_code);
        return QV_NO;
    }
    r->fn_often = engine_hooks.get_sequential_fn(r->often);
    r->fn_rare = engine_hooks.get_sequential_fn(r->rare);
    r->often->irel1 = EX_OFTEN_FIRST_IREL;
    r->often->irel2 = r->rel_count;
    r->rare->irel1 = 0;
    r->rare->irel2 = r->rare_count;
    if (r->psel->has_between == QV_YES) { /* rownum: those relation lines of the arrays, in order */
        SELECT *psel = r->psel;
        /* a first row past the last: a run over a partition or child of the
         * view, whose rows the view's own run read */
        if (psel->between1 > psel->between2) {
            r->often->irel1 = r->often->irel2 = r->rel_count;
        } else {
            r->often->irel1 = std::min(r->rel_count, EX_OFTEN_FIRST_IREL + psel->between1);
            r->often->irel2 = std::min(r->rel_count, EX_OFTEN_FIRST_IREL + psel->between2 + 1);
        }
    }
    r->index_read = QV_NO;
    if (r->view_has_full_delete == QV_NO && MAX_PERF_USE_WHERE_INDEX == 'y' &&
        r->often->where_index != NULL) {
        f_max_perf_log_s("function f_max_perf_run_where_index", "-1");
        r->fn_often = engine_hooks.get_index_fn(r->often);
        r->often->irel2 = r->often->where_index->irel_count;
        r->index_read = QV_YES;
        _f_index_order(r);
    }
    QV_ASSERT(r->fn_often != NULL && r->fn_rare != NULL);
    return QV_YES;
}

/* a where index holds positions of the images: a slow select, which reads the
 * arrays by relation line, has no use for one */
static bool _f_uses_where_index(const EXEC_RUN *r)
{
    return MAX_PERF_USE_WHERE_INDEX == 'y' && r->psel->is_select_slow_yn != 'y';
}

/* plans, where index, group-by method and kernels of a select that runs */
static unsigned int _f_prepare(EXEC_RUN *r, unsigned int use_compression)
{
    if (_f_build_plans(r, use_compression) != QV_YES) return QV_NO;
    f_exec_select_before_fns(r->often, r->rare, r->perr_code);
    if (*r->perr_code != 0) return QV_NO;
    r->index_is_dim_companion = QV_NO;
    if (_f_uses_where_index(r))
        r->index_is_dim_companion = f_max_perf_choose_where_index(r->often, r->rare, r->psel);
    f_max_perf_log_i("running sql with multi thread, cpu_count : %s", (int)r->p->cpu_count);
    _f_relation_counts(r);
    if (_f_uses_where_index(r))
        f_max_perf_where_index_efficiency(r->often, r->psel, r->rel_count, r->index_is_dim_companion);
    /* a group table need not hold more lines than the run reads: the often
     * lines and the rare ones, which the merge puts in one table */
    fn_max_perf_gby_booster(r->psel, r->often, r->rel_count + r->rare_count);
    r->rare->gby_no_booster = r->often->gby_no_booster;
    r->rare->gby_booster_resultset_len = r->often->gby_booster_resultset_len;
    r->rare->gby_booster_max_ival_group_by = r->often->gby_booster_max_ival_group_by;
    if (_f_kernels(r) != QV_YES) return QV_NO;
    if (r->p->qv_tag != NULL && r->p->qv_tag->one_cpu == QV_YES) r->p->cpu_count = 1;
    return QV_YES;
}

/* plans, records and kernels; a failure carried as an exception gives the
 * run back before it goes on to the statement */
static unsigned int _f_run(EXEC_RUN *r, unsigned int use_compression)
{
    try {
        if (_f_prepare(r, use_compression) != QV_YES) return QV_NO;
        f_ex_slices(r);
        if (f_ex_make_records(r) != QV_YES) return QV_NO;
        f_ex_phase_end(r, EX_PHASE_PLAN);
        if (f_ex_run_kernels(r) != QV_YES) return QV_NO;
    } catch (...) {
        f_ex_release_run(r);
        f_max_perf_release_parked(r->p);
        throw;
    }
    f_ex_phase_end(r, EX_PHASE_KERNELS);
    return QV_YES;
}

struct select *f_max_perf(unsigned int use_compression, struct select *pselect, struct sql_param *sql_param,
                          unsigned int *perr_code)
{
    EXEC_RUN run;
    memset(&run, 0, sizeof run);
    EXEC_RUN *r = &run;
    r->psel = pselect;
    r->p = sql_param;
    r->perr_code = perr_code;
    r->start = time(NULL);
    f_ex_phase_end(r, EX_PHASE_PLAN); /* starts the clock */
    r->compute_yn = 'y';
    r->non_compute_reason = 'z';
    /* the rows of a rownum clause are the view's relation lines in order,
     * which only the arrays keep */
    if (pselect->has_between == QV_YES) pselect->is_select_slow_yn = 'y';
    _f_refusals(r);
    if (r->compute_yn == 'y') {
        f_max_perf_log_s(use_compression == QV_YES ? "start SQL execution with compression"
                                                   : "start SQL execution without compression",
                         "-1");
        if (f_create_col_type_checks(pselect, perr_code) != QV_YES || *perr_code != 0) {
            f_max_perf_release_parked(sql_param);
            return pselect;
        }
        if (sql_param->is_last == QV_YES && sql_param->col_type_check != NULL && pselect->pwhere != NULL &&
            f_col_type_check_expand_key(pselect, sql_param) == QV_YES)
            return pselect; /* an identical ready check stands in for this one */
        f_set_tmp_ct(pselect);
        if (pselect->pview == QV_NO_VIEW_OBJ) return f_max_perf_qv_no_view(pselect, perr_code);
        if (pselect->fn_res != NULL) { /* analytic functions are not part of this build */
            f_not_available("analytic functions (fn_init_fn_res)", perr_code);
            f_max_perf_release_parked(sql_param);
            return pselect;
        }
        if (_f_run(r, use_compression) != QV_YES) return _f_fail(r);
    }
    f_ex_reply(r);
    return pselect;
}

struct select *f_max_perf_qv_no_view(struct select *pselect, unsigned int *perr_code)
{
    if (pselect->fn_res == NULL) {
        *perr_code = QV_ERR_NO_VIEW_NEEDS_FN;
        return pselect;
    }
    f_not_available("analytic functions (fn_init_fn_res)", perr_code);
    return pselect;
}

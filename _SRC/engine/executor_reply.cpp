/* The end of every run of the select executor: on the last run of a statement
 * the thread records of all its runs go to the merge and the reply is built (or
 * the refusal answered); a run that is not the last parks its records. */
#include "engine/executor_int.h"

/* a full group table is expected only in a select without group by whose rows
 * a callback limits; a distinct count over its budget is never expected */
static unsigned int _f_full_tables_ok(EXEC_RUN *r)
{
    SELECT *psel = r->psel;
    for (unsigned int i = 0; i < r->thread_count; i++) {
        MAX_PERF_FN_PARAM *rec = r->p_list[i];
        if (rec->iindex_to_ival_gbys_is_full == QV_NO) continue;
        bool has_countdistinct = false;
        for (unsigned int e = 0; e < rec->exp_len; e++)
            if (rec->exp_ops != NULL && rec->exp_ops[e] == 5) has_countdistinct = true;
        if (rec->gby_booster_resultset_len != (int64_t)psel->callback_limit + 10 || has_countdistinct) {
            f_max_perf_log_s("f_max_perf_post_select_step1 error", "-1");
            f_max_perf_log_i("  -> full group table in thread record : %s", (int)i);
            f_max_perf_log_i("  -> its length : %s", (int)rec->gby_booster_resultset_len);
            *r->perr_code = QV_ERR_TOO_MANY_GROUPS;
            return QV_NO;
        }
    }
    return QV_YES;
}

static void _f_merge(EXEC_RUN *r)
{
    if (_f_full_tables_ok(r) != QV_YES) return;
    if (f_max_perf_post_select_col_type_check(r->psel, r->p_list, r->thread_count) == QV_YES) return;
    if (r->thread_count != 0) f_max_perf_post_select_step1(r->psel, r->p_list, r->thread_count, r->perr_code);
}

static void _f_free_results(EXEC_RUN *r)
{
    if (r->compute_yn != 'y' || r->results_freed == QV_YES) return;
    unsigned int err = 0;
    f_max_perf_post_select_free(r->psel, r->p_list, r->thread_count, &err);
    r->results_freed = QV_YES;
}

/* the reply of the last run; 8888 with the error code set on failure */
static unsigned int _f_last_run_reply(EXEC_RUN *r)
{
    SELECT *psel = r->psel;
    if (r->compute_yn == 'y') {
        _f_merge(r);
        f_ex_phase_end(r, EX_PHASE_MERGE);
        if (*r->perr_code != 0) return QV_NO;
    }
    if (psel->is_internal != QV_YES) {
        if (r->compute_yn == 'n') { /* a count select too: no merge runs to answer it */
            f_lua_simple_response(psel->sql_param,
                                  r->non_compute_reason == 'a'
                                      ? "not in memory, use select_slow"
                                      : "view and table out of sync, refresh dirty view is needed");
            /* the statement sends the select's reply */
            if (psel->sql_param->result != NULL)
                f_select_set_response(psel, f_low_init_string(psel->sql_param->result));
            return QV_YES;
        }
        if (psel->cb_c_type == 'c') return QV_YES; /* the merge made the count reply */
        if (f_print_res(psel, NULL) != QV_YES) {
            *r->perr_code = QV_ERR_REPLY_SCRIPT_FAILED;
            return QV_NO;
        }
        return QV_YES;
    }
    const char *with_name = r->p->with_name;
    if (with_name != NULL && f_is_col_type_check(psel) != QV_YES && psel->fn_res == NULL) {
        f_log_s("writing response string for with %s", with_name, QV_LOG_SELECT_RUN, 8);
        if (f_print_res(psel, with_name) != QV_YES) {
            *r->perr_code = QV_ERR_REPLY_SCRIPT_FAILED;
            return QV_NO;
        }
    }
    return QV_YES;
}

void f_ex_reply(EXEC_RUN *r)
{
    SQL_PARAM *p = r->p;
    if (p->is_last != QV_YES) {
        f_max_perf_log_i("  -> elapsed : %s sec (step #4)", f_ex_elapsed(r));
        if (r->compute_yn == 'y') f_ex_park(r);
        return;
    }
    _f_last_run_reply(r);
    f_ex_phase_end(r, EX_PHASE_REPLY);
    _f_free_results(r);
    f_ex_phase_end(r, EX_PHASE_FREE);
    f_max_perf_log_i("  -> elapsed : %s sec (step #4)", f_ex_elapsed(r));
    f_ex_log_phases(r);
    if (r->compute_yn == 'y') f_ex_release_run(r);
    if (r->results_freed == QV_YES)
        f_ex_release_parked_merged(p);
    else
        f_max_perf_release_parked(p);
}

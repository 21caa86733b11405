/* Runs of one statement over several views (partition views, refresh-online
 * children): every run but the last parks its thread records, plans and lists
 * in the session; the next run takes the records over in front of its own, and
 * the last run merges them all and releases every parked run. The parking lists
 * grow as runs come, so no count of runs overflows them. */
#include <string.h>

#include "engine/executor_int.h"

void f_ex_take_over_parked(EXEC_RUN *r)
{
    SQL_PARAM *p = r->p;
    if (p->previous_len <= 0) return;
    unsigned int parked = p->thread_count_previous_list[p->previous_len - 1];
    QV_ASSERT(parked + r->own_count <= r->thread_list_length);
    memmove(&r->p_list[parked], &r->p_list[0], r->own_count * sizeof(MAX_PERF_FN_PARAM *));
    memcpy(&r->p_list[0], p->p_list_previous_list[p->previous_len - 1], parked * sizeof(MAX_PERF_FN_PARAM *));
    r->thread_count = parked + r->own_count;
}

template <typename T> static void _f_grow(T **list, size_t old_len, size_t new_len)
{
    T *grown = (T *)f_calloc_ok(new_len, sizeof(T));
    if (*list != NULL) memcpy(grown, *list, old_len * sizeof(T));
    free(*list);
    *list = grown;
}

/* room for one more run: the lists start with EX_PARK_START entries and double
 * whenever they are full */
static void _f_park_room(SQL_PARAM *p)
{
    size_t len = (size_t)p->previous_len;
    size_t cap = EX_PARK_START;
    while (cap < len) cap *= 2;
    if (len != 0 && len < cap) return;
    size_t new_cap = len == 0 ? EX_PARK_START : cap * 2;
    _f_grow(&p->p_list_previous_list, len, new_cap);
    _f_grow(&p->thread_count_previous_list, len, new_cap);
    _f_grow(&p->thread_list_length_previous_list, len, new_cap);
    _f_grow(&p->thread_list_previous_list, len, new_cap);
    _f_grow(&p->P_previous_list, len, new_cap);
    _f_grow(&p->param_rare_previous_list, len, new_cap);
}

void f_ex_park(EXEC_RUN *r)
{
    SQL_PARAM *p = r->p;
    _f_park_room(p);
    int k = p->previous_len;
    p->p_list_previous_list[k] = r->p_list;
    p->thread_count_previous_list[k] = r->thread_count;
    p->thread_list_length_previous_list[k] = r->thread_list_length;
    p->thread_list_previous_list[k] = r->thread_list;
    p->P_previous_list[k] = r->often;
    p->param_rare_previous_list[k] = r->rare;
    p->previous_len = k + 1;
    r->p_list = NULL;
    r->thread_list = NULL;
    r->often = r->rare = NULL;
}

/* the records of p_list from first to end, each with what it still owns */
static void _f_free_records(MAX_PERF_FN_PARAM **p_list, unsigned int first, unsigned int end,
                            unsigned int results_freed)
{
    for (unsigned int i = first; i < end; i++) {
        if (results_freed != QV_YES) f_max_perf_free_thread_fn_param(p_list[i]);
        free(p_list[i]);
    }
}

void f_ex_release_run(EXEC_RUN *r)
{
    if (r->p_list != NULL) {
        unsigned int parked = r->thread_count - r->own_count;
        _f_free_records(r->p_list, parked, r->thread_count, r->results_freed);
    }
    free(r->p_list);
    free(r->thread_list);
    r->p_list = NULL;
    r->thread_list = NULL;
    r->own_count = r->thread_count = 0;
    if (r->often != NULL) {
        f_where_index_sorted_free(r->often->where_index_sorted_irels);
        r->often->where_index_sorted_irels = NULL;
        r->often->where_ival_to_yes = NULL; /* the rare plan's list */
        f_max_perf_free_pivot_fn_param(r->often);
    }
    if (r->rare != NULL) f_max_perf_free_pivot_fn_param(r->rare);
    r->often = r->rare = NULL;
}

static void _f_release_parked(SQL_PARAM *p, unsigned int results_freed)
{
    for (int k = 0; k < p->previous_len; k++) {
        unsigned int first = k == 0 ? 0 : p->thread_count_previous_list[k - 1];
        _f_free_records(p->p_list_previous_list[k], first, p->thread_count_previous_list[k], results_freed);
        free(p->p_list_previous_list[k]);
        free(p->thread_list_previous_list[k]);
        if (p->P_previous_list[k] != NULL) {
            p->P_previous_list[k]->where_ival_to_yes = NULL;
            f_max_perf_free_pivot_fn_param(p->P_previous_list[k]);
        }
        if (p->param_rare_previous_list[k] != NULL)
            f_max_perf_free_pivot_fn_param(p->param_rare_previous_list[k]);
    }
    free(p->p_list_previous_list);
    free(p->thread_count_previous_list);
    free(p->thread_list_length_previous_list);
    free(p->thread_list_previous_list);
    free(p->P_previous_list);
    free(p->param_rare_previous_list);
    p->p_list_previous_list = NULL;
    p->thread_count_previous_list = NULL;
    p->thread_list_length_previous_list = NULL;
    p->thread_list_previous_list = NULL;
    p->P_previous_list = NULL;
    p->param_rare_previous_list = NULL;
    p->previous_len = 0;
}

void f_ex_release_parked_merged(SQL_PARAM *p)
{
    _f_release_parked(p, QV_YES);
}

void f_max_perf_release_parked(struct sql_param *sql_param)
{
    if (sql_param != NULL) _f_release_parked(sql_param, QV_NO);
}

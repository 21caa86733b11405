/* Placeholders for query-engine functions that other subsystems call before the
 * engine exists; each goes away when its real definition lands. */
#include "engine/engine.h"
#include "select/select.h"

void f_init_in_memory(unsigned int, unsigned int, unsigned int) {}
unsigned int f_do_view(VIEW *)
{
    return QV_YES;
}
struct max_perf *f_get_max_perf_retry(VIEW *, unsigned int, int, unsigned int, unsigned int, struct qv_tag *)
{
    return NULL;
}
void f_free_max_perf_for_view(VIEW *) {}
int f_refresh_online_count(VIEW *view, unsigned int)
{
    return view->refresh_online_count;
}
int f_max_perf_refresh_online_count(VIEW *view, unsigned int)
{
    return view->max_perf_refresh_online_count;
}
void f_max_perf_thread_fn(void (*)(void *)) {}
void f_max_perf_save(void *) {}
void f_write_max_perf_desc(void) {}
/* the engine's entry point: the value checks are made, then the run itself is
 * not available in this build */
struct select *f_max_perf(unsigned int, struct select *pselect, struct sql_param *, unsigned int *perr_code)
{
    if (f_create_col_type_checks(pselect, perr_code) != QV_YES) return pselect;
    f_log("query engine not available in this build", -1, 63, 10);
    *perr_code = QV_ERR_NOT_AVAILABLE;
    return pselect;
}
struct select *f_max_perf_qv_no_view(struct select *pselect, unsigned int *)
{
    return pselect;
}
unsigned int f_is_col_type_check(struct select *)
{
    return QV_NO;
}
void f_init_res(struct result_param *) {}
void f_max_perf_free_thread_fn_param(struct max_perf_fn_param *) {}

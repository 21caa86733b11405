/* Placeholders for query-engine functions that other subsystems call before the
 * engine exists; each goes away when its real definition lands. */
#include "engine/engine.h"

struct select *f_max_perf(unsigned int, struct select *pselect, struct sql_param *, unsigned int *)
{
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

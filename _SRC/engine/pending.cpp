/* Placeholders for query-engine functions that other subsystems call before the
 * engine exists; each goes away when its real definition lands. */
#include "engine/engine.h"
#include "select/select.h"

ENGINE_HOOKS engine_hooks = {NULL, NULL};

/* the engine's entry point: the value checks are made, then the run itself is
 * not available in this build */
struct select *f_max_perf(unsigned int, struct select *pselect, struct sql_param *, unsigned int *perr_code)
{
    if (f_create_col_type_checks(pselect, perr_code) != QV_YES) return pselect;
    f_not_available("query engine (f_max_perf)", perr_code);
    return pselect;
}
struct select *f_max_perf_qv_no_view(struct select *pselect, unsigned int *)
{
    return pselect;
}

/* The in-memory members of a view record and its refresh-online counters. */
#include "catalog/catalog.h"

void f_init_view_members(VIEW *view)
{
    view->mp_rarely_used_irels_count = 0;
    view->mp_often_used_irels_count = 0;
    view->mp_irel_count = 0;
    view->is_max_perf_dirty = QV_YES;
    view->refresh_online_count = 0;
    view->max_perf_refresh_online_count = 0;
    view->is_partial_view = QV_NO;
    view->big_table_first_iline = 10;
}

/* the counters cycle from 1 to 5 */
int f_refresh_online_count_next(int curr)
{
    return curr >= 5 ? 1 : curr + 1;
}

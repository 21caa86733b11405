/* The two refresh-online counters of a view: the newest child made valid, and
 * the child whose images are ready, the one selects read. */
#include <string>

#include "catalog/catalog.h"
#include "engine/engine.h"

int f_max_perf_refresh_online_count(VIEW *view, unsigned int increment)
{
    qv_mutex_guard guard(f_max_perf_refresh_online_count_mutex);
    if (increment == QV_YES)
        view->max_perf_refresh_online_count =
            f_refresh_online_count_next(view->max_perf_refresh_online_count);
    return view->max_perf_refresh_online_count;
}

/* advancing makes the child of the new number valid; this mutex is taken
 * before GLOBAL_OBJECT_MUTEX, never after it */
int f_refresh_online_count(VIEW *view, unsigned int increment)
{
    qv_mutex_guard guard(f_max_perf_refresh_online_count_mutex);
    if (increment == QV_YES) {
        view->refresh_online_count = f_refresh_online_count_next(view->refresh_online_count);
        char digits[16];
        snprintf(digits, sizeof digits, "%05d", view->refresh_online_count);
        std::string name = std::string(view->view_name) + "_#refresh_online#_" + digits;
        unsigned int pos = 0, err = 0;
        VIEW *child = (VIEW *)f_get_object2(name.c_str(), OBJ_VIEW, QV_NO, &pos, &err, QV_STATUS_RUNNING);
        if (child) f_set_view_status(child, QV_STATUS_VALID);
    }
    return view->refresh_online_count;
}

/* The rows the query engine fills in the hook tables of the storage engine and
 * the catalog. */
#include "engine/engine.h"

void f_engine_init_hooks(void)
{
    storage_hooks.show_engine_memory = f_max_perf_show_memory;
    catalog_hooks.init_in_memory = f_init_in_memory;
    catalog_hooks.do_view = f_do_view;
    catalog_hooks.free_images_of_view = f_free_max_perf_for_view;
    catalog_hooks.refresh_online_count = f_refresh_online_count;
    catalog_hooks.images_refresh_online_count = f_max_perf_refresh_online_count;
    catalog_hooks.save_images = f_max_perf_save_all;
    select_hooks.max_perf = f_max_perf;
    select_hooks.release_parked = f_max_perf_release_parked;
}

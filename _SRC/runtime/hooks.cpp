/* Fills every subsystem's hook table, lowest folder first: each folder's init
 * puts its own functions into the tables of the folders it serves. */
#include <mutex>

#include "runtime/runtime.h"

static void _f_runtime_init_hooks(void)
{
    entry_hooks.clean_periodic = f_clean_periodic_with_mutex;
    entry_hooks.server_init = f_server_init;
    entry_hooks.shutdown = f_shutdown;
    select_hooks.transac_sql = f_transac_sql;
}

void f_init_hooks(void)
{
    static std::once_flag once;
    std::call_once(once, [] {
        f_catalog_init_hooks();
        f_entry_init_hooks();
        f_select_init_hooks();
        f_engine_init_hooks();
        f_kernels_init_hooks();
        f_analytic_init_hooks();
        _f_runtime_init_hooks();
    });
}

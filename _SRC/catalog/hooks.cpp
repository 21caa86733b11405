/* The catalog's calls into higher subsystems: each row starts as a safe
 * do-nothing call until its owner fills it at init; and the rows the catalog
 * fills in the storage engine's table. */
#include "catalog/catalog.h"

CATALOG_HOOKS catalog_hooks = {
    /* statement entry */
    [](const char *) { return QV_NO; }, [](int) -> SQL_PARAM * { return NULL; }, [](SQL_PARAM *) {},
    [](SQL_PARAM *p) -> void * {
        p->err_code = QV_ERR_UNKNOWN_STATEMENT;
        return NULL;
    },
    /* select pipeline */
    [](VIEW *, unsigned int) {}, [](unsigned int) {}, [](unsigned int) { return QV_NO; },
    [](const char *, unsigned int) { return 0u; }, [](struct table_loop *) {},
    [](int, unsigned int *pirel_count) -> struct array *{ *pirel_count = 0;
return NULL;
}
, [](int) {},
    /* query engine */
    [](unsigned int, unsigned int, unsigned int) {}, [](VIEW *) { return QV_YES; }, [](VIEW *) {},
    [](VIEW *view, unsigned int) { return view->refresh_online_count; },
    [](VIEW *view, unsigned int) { return view->max_perf_refresh_online_count; },
    [](const char *) { return QV_YES; },
    /* analytic */
    []() {}, [](const char *, CATALOG_COMPUTED_COL *) { return QV_NO; },
    [](int, CATALOG_COMPUTED_COL *) { return QV_NO; },
}
;

void f_catalog_init_hooks(void)
{
    storage_hooks.memory_by_object_type = f_memory_by_object_type;
}

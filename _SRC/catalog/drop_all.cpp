/* The "drop all" statement: every view, every table but the two system tables,
 * every col_type and every turbo, each kind by one pass over the catalog. */
#include <cstring>
#include <initializer_list>

#include "catalog/catalog_int.h"

static void drop_kind(unsigned int kind)
{
    for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++) {
        if (GLOBAL_OBJECT_TYPE_LIST[pos] != kind) continue;
        if (kind == OBJ_VIEW)
            f_drop_view(&GLOBAL_VIEW_LIST[pos]);
        else if (kind == OBJ_COL_TYPE)
            f_drop_col_type(&GLOBAL_COL_TYPE_LIST[pos]);
        else if (kind == OBJ_TURBO)
            f_drop_turbo(&GLOBAL_TURBO_LIST[pos]);
        else if (kind == OBJ_TABLE) {
            TABLE *t = &GLOBAL_TABLE_LIST[pos];
            if (t->table_name &&
                (strcmp(t->table_name, "sys#object") == 0 || strcmp(t->table_name, "sys#insert") == 0))
                continue;
            f_drop_table(t);
        }
    }
}

void f_drop_all(void)
{
    f_log("drop all", -1, QV_LOG_GLOBAL, 10);
    for (unsigned int kind : {OBJ_VIEW, OBJ_TABLE, OBJ_COL_TYPE, OBJ_TURBO}) drop_kind(kind);
    cat_forget_altered();
}

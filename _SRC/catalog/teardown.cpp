/* The release of the whole catalog when a bounce replaces it: every object with
 * what it owns, then the object lists. No repository file is touched: the
 * teardown has begun, so the array drops keep their files. */
#include <initializer_list>

#include "catalog/catalog_int.h"

static void release_kind(unsigned int kind)
{
    for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++) {
        if (GLOBAL_OBJECT_TYPE_LIST[pos] != kind) continue;
        if (kind == OBJ_VIEW) f_drop_view(&GLOBAL_VIEW_LIST[pos]);
        if (kind == OBJ_REL_MATRIX) f_drop_rel_matrix(&GLOBAL_REL_MATRIX_LIST[pos]);
        if (kind == OBJ_TURBO) f_drop_turbo(&GLOBAL_TURBO_LIST[pos]);
        if (kind == OBJ_TABLE) f_drop_table(&GLOBAL_TABLE_LIST[pos]);
        /* the system col_types too, which a drop statement keeps */
        if (kind == OBJ_COL_TYPE && GLOBAL_COL_TYPE_LIST[pos].status != QV_STATUS_FREE) {
            GLOBAL_COL_TYPE_LIST[pos].status = QV_STATUS_FREE;
            cat_release_col_type(&GLOBAL_COL_TYPE_LIST[pos]);
        }
    }
}

void f_release_catalog(void)
{
    if (GLOBAL_OBJECT_TYPE_LIST == NULL) return;
    f_log("  -> objects", -1, QV_LOG_GLOBAL, 8);
    for (unsigned int kind : {OBJ_VIEW, OBJ_REL_MATRIX, OBJ_TURBO, OBJ_TABLE, OBJ_COL_TYPE})
        release_kind(kind);
    f_drop_permission();
    for (ARRAY **list : {&OLD_ALTERED_TABLE_POS_LIST, &NEW_ALTERED_TABLE_POS_LIST, &OLD_ALTERED_VIEW_POS_LIST,
                         &NEW_ALTERED_VIEW_POS_LIST}) {
        if (*list != NULL) f_array_drop(*list);
        *list = NULL;
    }
    f_free_object_lists();
}

/* The memory report by catalog kind: dictionary, value and relation sizes of
 * every valid catalog object, in megabytes. */
#include "catalog/repository_int.h"

struct kind_totals {
    int64_t index_number = 0, index_text = 0, col_type_values = 0, table_values = 0;
    int64_t rel_matrix_index = 0, rel_matrix_relations = 0;
};

static void _f_add_col_type(kind_totals &t, COL_TYPE *ct)
{
    int64_t index = f_ind_size(ct->pind_val_to_ival);
    if (ct->is_number == QV_YES) {
        t.index_number += index;
        if (ct->pival_to_float_val) t.col_type_values += (int64_t)ct->pival_to_float_val->small_val_pos * 4;
    } else {
        t.index_text += index;
        if (ct->pival_to_val) t.col_type_values += ct->pival_to_val->size;
    }
}

static void _f_add_table(kind_totals &t, TABLE *tab)
{
    for (unsigned int c = 0; c < tab->col_count; c++)
        if (tab->piline_to_ival_list && tab->piline_to_ival_list[c])
            t.table_values += f_array_size(tab->piline_to_ival_list[c]);
}

static void _f_add_rel_matrix(kind_totals &t, REL_MATRIX *rm)
{
    t.rel_matrix_index += f_ind_size(rm->pind_rel_to_irel);
    for (unsigned int i = 0; i < rm->table_count; i++)
        if (rm->pirel_to_iline_list && rm->pirel_to_iline_list[i])
            t.rel_matrix_relations += f_array_size(rm->pirel_to_iline_list[i]);
}

void f_memory_by_object_type(void)
{
    kind_totals t;
    for (unsigned int pos = 0; GLOBAL_OBJECT_TYPE_LIST && pos < GLOBAL_OBJECT_POS; pos++) {
        switch (GLOBAL_OBJECT_TYPE_LIST[pos]) {
            case OBJ_COL_TYPE:
                if (GLOBAL_COL_TYPE_LIST[pos].status == QV_STATUS_VALID)
                    _f_add_col_type(t, &GLOBAL_COL_TYPE_LIST[pos]);
                break;
            case OBJ_TABLE:
                if (GLOBAL_TABLE_LIST[pos].status == QV_STATUS_VALID)
                    _f_add_table(t, &GLOBAL_TABLE_LIST[pos]);
                break;
            case OBJ_REL_MATRIX:
                if (GLOBAL_REL_MATRIX_LIST[pos].status == QV_STATUS_VALID)
                    _f_add_rel_matrix(t, &GLOBAL_REL_MATRIX_LIST[pos]);
                break;
        }
    }
    const struct {
        const char *text;
        int64_t bytes;
    } lines[] = {
        {"COL_TYPE / INDEX (NUMBER) : %s MB", t.index_number},
        {"COL_TYPE / INDEX (TEXT) : %s MB", t.index_text},
        {"COL_TYPE / VALUES : %s MB", t.col_type_values},
        {"TABLE / VALUES (COMPRESS) : %s MB", t.table_values},
        {"VIEW / JOINS : %s MB", 0},
        {"REL_MATRIX / INDEX : %s MB", t.rel_matrix_index},
        {"REL_MATRIX / RELATIONS : %s MB", t.rel_matrix_relations},
        {"TOTAL : %s MB", t.index_number + t.index_text + t.col_type_values + t.table_values +
                              t.rel_matrix_index + t.rel_matrix_relations},
    };
    f_log("--", -1, QV_LOG_MEM_STATUS, 8);
    for (const auto &l : lines) f_log(l.text, (int)(l.bytes / 1000000), QV_LOG_MEM_STATUS, 8);
}

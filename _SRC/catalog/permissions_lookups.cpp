/* Catalog lookups of the select pipeline: a view's relation count, the view
 * column that carries a col_type, the join columns of two views, and the thread
 * starter of the where run. */

#include "catalog/catalog_int.h"

unsigned int f_get_irel_count(VIEW *pview)
{
    if (!pview || pview->rel_matrix_pos >= GLOBAL_OBJECT_LIST_LEN) return 0;
    return f_get_rel_matrix_irel_count(pview->rel_matrix_pos);
}

/* calls fn(table, column) for the columns of the view's tables, in view order
 * from view position `from`; stops when fn answers true */
template <typename F> static bool find_column(VIEW *pview, unsigned int from, unsigned int to, F fn)
{
    for (unsigned int i = from; i < to; i++) {
        TABLE *t = &GLOBAL_TABLE_LIST[cat_view_tab_pos(pview, i)];
        for (unsigned int c = 0; c < t->col_count; c++)
            if (fn(t, c)) return true;
    }
    return false;
}

void f_get_info_for_col_type(VIEW *pview, COL_TYPE *pcol_type_in, const char *alias_group_by_col,
                             int *ptab_pos, int *pcol_pos)
{
    auto match = [&](TABLE *t, unsigned int c) {
        if (t->pcol_type_list[c] != pcol_type_in) return false;
        if (alias_group_by_col && cat_col_name(t, c) != alias_group_by_col) return false;
        *ptab_pos = (int)t->tab_pos;
        *pcol_pos = (int)c;
        return true;
    };
    unsigned int n = cat_view_table_count(pview);
    if (!find_column(pview, 1, n, match)) find_column(pview, 0, n ? 1 : 0, match);
}

char *f_get_column_name_for_col_type(VIEW *pview, COL_TYPE *pcol_type_in)
{
    char *name = NULL;
    find_column(pview, 0, cat_view_table_count(pview), [&](TABLE *t, unsigned int c) {
        if (t->pcol_type_list[c] != pcol_type_in) return false;
        name = f_low_init_string(cat_col_name(t, c).c_str());
        return true;
    });
    return name;
}

unsigned int f_get_column_names_for_join(VIEW *_pview, VIEW *_pother_view, char **pcol_view,
                                         char **pcol_other_view)
{
    bool found =
        find_column(_pother_view, 0, cat_view_table_count(_pother_view), [&](TABLE *t, unsigned int c) {
            COL_TYPE *ct = t->pcol_type_list[c];
            if (ct->is_functional == QV_NO) return false;
            char *mine = f_get_column_name_for_col_type(_pview, ct);
            if (!mine) return false;
            *pcol_view = mine;
            *pcol_other_view = f_low_init_string(cat_col_name(t, c).c_str());
            return true;
        });
    return found ? QV_YES : QV_NO;
}

int my_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start_routine)(void *),
                      void *arg)
{
    if (!getenv("VALGRIND_ON_EL_CAPITAN")) return pthread_create(thread, attr, start_routine, arg);
    printf("VALGRIND_ON_EL_CAPITAN FOUND\n");
    *thread = pthread_self(); /* nothing runs apart: a join of it returns at once */
    start_routine(arg);
    return 0;
}

/* Propagation, first half: the walk over a view's join graph from each of its
 * tables (kept in the table's four propagation lists), the top level that fills
 * a relation matrix, and the lookups on a view's first table. The join maps and
 * the threaded walk of the first table's lines are in propagation_rel_matrix.cpp. */

#include "catalog/catalog_int.h"

static const char *const PROPAGATION_LISTS[4] = {"view_pos_to_join_pos_read", "view_pos_to_tab_pos_read",
                                                 "view_pos_to_col_pos_read", "view_pos_to_join_pos_write"};

static CELL_ARRAY **propagation_list(TABLE *t, unsigned int k)
{
    CELL_ARRAY **lists[4] = {&t->pview_pos_to_join_pos_read, &t->pview_pos_to_tab_pos_read,
                             &t->pview_pos_to_col_pos_read, &t->pview_pos_to_join_pos_write};
    return lists[k];
}

/* step 1: the four lists of a table, dropped and made anew, empty */
static void renew_propagation_lists(TABLE *t)
{
    for (unsigned int k = 0; k < 4; k++) {
        CELL_ARRAY **pl = propagation_list(t, k);
        if (*pl) f_cell_array_drop(*pl);
        std::string name = std::string(t->table_name) + "." + PROPAGATION_LISTS[k];
        *pl = f_cell_array_init_big(NULL, name.c_str(), "", QV_YES);
    }
}

static bool on_path(ARRAY *path, unsigned int len, unsigned int tab_pos)
{
    for (unsigned int i = 0; i < len; i++)
        if (f_array_get(path, i) == tab_pos) return true;
    return false;
}

/* One step of the walk from the path's start table T: every condition that
 * touches the path's last table A leads to another table B. The recursive form
 * of f_build_propagation: parr is the path, len its length. */
static void walk_from(VIEW *pview, ARRAY *path, unsigned int len, CELL_ARRAY *join_read, CELL_ARRAY *tab_read,
                      CELL_ARRAY *col_read, CELL_ARRAY *join_write)
{
    unsigned int a = f_array_get(path, len - 1);
    for (unsigned int c = 0; c < pview->join_count; c++) {
        std::vector<unsigned int> d = cat_join_desc(pview, c);
        QV_ASSERT(d.size() >= 6);
        for (unsigned int side = 0; side < 2; side++) {
            /* side 0: A is tab_pos1, B tab_pos2 through join_pos2; side 1 the reverse */
            unsigned int tab_a = side == 0 ? d[0] : d[2], col_a = side == 0 ? d[1] : d[3];
            unsigned int tab_b = side == 0 ? d[2] : d[0];
            unsigned int join_to_b = side == 0 ? d[5] : d[4], join_to_a = side == 0 ? d[4] : d[5];
            if (tab_a != a) continue;
            if (len == 1) f_cell_array_put_u_int(join_write, pview->view_pos, join_to_a);
            if (on_path(path, len, tab_b)) continue;
            f_array_put_at_line(path, len, tab_b);
            f_cell_array_put_u_int(join_read, pview->view_pos, join_to_b);
            f_cell_array_put_u_int(tab_read, pview->view_pos, a);
            f_cell_array_put_u_int(col_read, pview->view_pos, col_a);
            f_build_propagation(pview, path, len + 1, join_read, tab_read, col_read, join_write);
        }
    }
}

/* the value-to-lines maps of the joins that give lines of a table that is not big */
static void fill_write_joins(TABLE *t, VIEW *pview)
{
    if (t->is_big_table == QV_YES) return;
    f_propagate_line(t, pview, QV_NO, QV_YES, QV_NO, QV_NO, QV_NO, IVAL_FIRST);
}

unsigned int f_build_propagation(VIEW *pview, ARRAY *parr, unsigned int len,
                                 CELL_ARRAY *pview_pos_to_join_pos_read,
                                 CELL_ARRAY *pview_pos_to_tab_pos_read, CELL_ARRAY *pview_pos_to_col_pos_read,
                                 CELL_ARRAY *pview_pos_to_join_pos_write)
{
    if (parr) {
        walk_from(pview, parr, len, pview_pos_to_join_pos_read, pview_pos_to_tab_pos_read,
                  pview_pos_to_col_pos_read, pview_pos_to_join_pos_write);
        return 0;
    }
    unsigned int n = cat_view_table_count(pview);
    std::vector<TABLE *> tables;
    for (unsigned int i = 0; i < n; i++) {
        TABLE *t = &GLOBAL_TABLE_LIST[cat_view_tab_pos(pview, i)];
        bool seen = false;
        for (TABLE *u : tables) seen = seen || u == t;
        if (!seen) tables.push_back(t);
    }
    for (TABLE *t : tables) renew_propagation_lists(t);
    for (TABLE *t : tables) {
        if (pview->join_count > 0) {
            ARRAY *path = f_array_init_tmp_small(NULL, "TMP_PROPAGATION", "");
            f_array_put(path, t->tab_pos);
            f_build_propagation(pview, path, 1, t->pview_pos_to_join_pos_read, t->pview_pos_to_tab_pos_read,
                                t->pview_pos_to_col_pos_read, t->pview_pos_to_join_pos_write);
            f_array_drop(path);
        }
        fill_write_joins(t, pview);
    }
    return f_update_rel_matrix(pview);
}

TABLE *f_get_first_table(VIEW *view)
{
    return &GLOBAL_TABLE_LIST[cat_view_tab_pos(view, 0)];
}

int f_get_sequence_col_pos(TABLE *ptable)
{
    if (ptable->is_big_table != QV_YES || !SEQUENCE_COLUMNS) return -1;
    for (unsigned int c = 0; c < ptable->col_count; c++)
        if (cat_col_name_listed(ptable, c, SEQUENCE_COLUMNS)) return (int)c;
    return -1;
}

TABLE *f_get_sequence_companion(VIEW *view)
{
    TABLE *first = f_get_first_table(view);
    int c = f_get_sequence_col_pos(first);
    if (c < 0 || !SEQUENCE_COLUMN_COMPANIONS) return NULL;
    std::string column = cat_col_name(first, (unsigned int)c);
    for (unsigned int i = 1; i < cat_view_table_count(view); i++) {
        TABLE *t = &GLOBAL_TABLE_LIST[cat_view_tab_pos(view, i)];
        std::string needle = "," + column + "=" + t->table_name + ",";
        if (strstr(SEQUENCE_COLUMN_COMPANIONS, needle.c_str())) return t;
    }
    return NULL;
}

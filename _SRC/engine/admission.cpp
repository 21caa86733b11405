/* Small predicates on a view shared by the build, the loader and the planner:
 * admission by the in-memory parameters, the join test (relation lines follow
 * the first table's lines one to one), the pareto test and joined columns. */
#include <string>

#include "catalog/catalog.h"
#include "engine/engine.h"
#include "engine/engine_int.h"
#include "entry/entry.h"

/* the list holds ",name," */
static bool _f_list_names(const char *list, const char *name)
{
    // The commas around the name prevent partial matches: "sales" is not found in ",sales_old,". A
    // NULL list names nothing.
    if (!list || !name) return false;
    std::string needle = std::string(",") + name + ",";
    return strstr(list, needle.c_str()) != NULL;
}

// A partition view is judged through its parent, so both get the same answer. A view whose first
// table is not big is admitted whatever the parameters say.
unsigned int f_do_view(VIEW *_pview)
{
    VIEW *parent = f_get_parent_view_for_partition_view(_pview);
    VIEW *pview = parent ? parent : _pview;
    TABLE *first = f_get_first_table(pview);
    if (!first || first->is_big_table != QV_YES) return QV_YES;
    // An unset list and ",*," both admit every big table.
    if (IN_MEMORY_BIG_TABLES && strcmp(IN_MEMORY_BIG_TABLES, ",*,") != 0 &&
        !_f_list_names(IN_MEMORY_BIG_TABLES, first->table_name)) {
        f_max_perf_log_s("view not in memory (see IN_MEMORY_BIG_TABLES param) : %s", pview->view_name);
        f_max_perf_log_s("IN_MEMORY_BIG_TABLES : %s", IN_MEMORY_BIG_TABLES);
        return QV_NO;
    }
    // Tested last, so a table named in both lists is refused.
    if (_f_list_names(NOT_IN_MEMORY_BIG_TABLES, first->table_name)) {
        f_max_perf_log_s("view not in memory (see NOT_IN_MEMORY_BIG_TABLES param) : %s", pview->view_name);
        f_max_perf_log_s("NOT_IN_MEMORY_BIG_TABLES : %s", NOT_IN_MEMORY_BIG_TABLES);
        return QV_NO;
    }
    return QV_YES;
}

/* the relation lines of the view, of its visible child or of its parent added */
static unsigned int _f_relation_lines(VIEW *pview)
{
    unsigned int count = f_get_rel_matrix_irel_count(pview->rel_matrix_pos);
    VIEW *other = f_get_child_refresh_online_view(pview);
    if (!other && pview->is_partial_view == QV_YES)
        other = f_get_parent_refresh_online_view(pview->view_name, QV_YES, QV_NO);
    if (other) {
        unsigned int more = f_get_rel_matrix_irel_count(other->rel_matrix_pos);
        // Both counts include the reserved lines, which must be counted once: with ten of them,
        // 110 and 60 give 160.
        if (more > IVAL_FIRST) count += more - IVAL_FIRST;
    }
    return count;
}

// The order of the tests decides. No condition answers yes even for a small first table; then a
// first table that is not big answers no; then a view with merge dimensions only answers yes. Just
// the remaining case compares line counts. With check_sequence set, a sequence column in the first
// table answers no before all of these.
unsigned int f_is_big_merge2(VIEW *pview, unsigned int check_sequence)
{
    if (pview == QV_NO_VIEW_OBJ) return QV_NO;
    TABLE *first = f_get_first_table(pview);
    if (!first) return QV_NO;
    if (check_sequence == QV_YES && f_get_sequence_col_pos(first) >= 0) return QV_NO;
    TABLE *non_merge = NULL;
    for (unsigned int t = 1; t < f_view_table_count(pview) && !non_merge; t++) {
        TABLE *dim = f_get_table_from_view(pview, t);
        if (dim->is_merge_table != QV_YES) non_merge = dim;
    }
    if (pview->join_count == 0) return QV_YES;
    if (first->is_big_table != QV_YES) return QV_NO;
    if (!non_merge) return QV_YES;
    unsigned int relations = _f_relation_lines(pview);
    // Agreement with either count is enough, so lines added to the table since the last refresh of
    // dirty views need not break the match.
    if (first->line_count == relations || first->line_count_after_last_refresh_dirty == relations)
        return QV_YES;
    f_max_perf_log_s("warning view not in memory because of non merge dimension : %s", pview->view_name);
    f_max_perf_log_s("non merge dimension : %s", non_merge->table_name);
    return QV_NO;
}

unsigned int f_is_big_merge(VIEW *pview)
{
    return f_is_big_merge2(pview, QV_YES);
}

// Only columns of a big first table can be split. The sequence test is left out, so a sequence
// column does not prevent a split here, though it does make f_is_big_merge answer no.
unsigned int f_is_pareto(VIEW *pview, unsigned int tab_pos_in_view, unsigned int is_big_table,
                         unsigned int is_number, unsigned int select_slow_yn)
{
    if (select_slow_yn == 'y' || tab_pos_in_view != 0 || is_big_table != QV_YES) return QV_NO;
    return f_is_big_merge2(pview, QV_NO);
}

// Finds the first condition that has the column on either side and gives the opposite side. For
// the descriptor {4,1,7,2}, asking for table 4 column 1 gives 7 and 2, and asking for 7 and 2
// gives 4 and 1. Either output pointer may be NULL; without a match neither is written.
unsigned int f_is_column_joined2(unsigned int tab_pos, unsigned int col_pos, VIEW *pview,
                                 unsigned int *pother_tab_pos, unsigned int *pother_col_pos)
{
    CELL_ARRAY *desc = pview->pwhere_pos_to_join_desc;
    if (!desc || desc->cell_count == 0) return QV_NO;
    for (unsigned int i = 0; i <= desc->iline_max; i++) {
        CELL cell;
        f_cell_init(&cell);
        f_cell_array_get(&cell, desc, i);
        if (cell.len < 4) continue;
        // The index where the other side starts, 2 or 0; -1 when the condition does not concern
        // the column.
        int side = cell.val[0] == tab_pos && cell.val[1] == col_pos   ? 2
                   : cell.val[2] == tab_pos && cell.val[3] == col_pos ? 0
                                                                      : -1;
        if (side < 0) continue;
        if (pother_tab_pos) *pother_tab_pos = cell.val[side];
        if (pother_col_pos) *pother_col_pos = cell.val[side + 1];
        return QV_YES;
    }
    return QV_NO;
}

unsigned int f_is_column_joined(unsigned int tab_pos, unsigned int col_pos, VIEW *pview)
{
    return f_is_column_joined2(tab_pos, col_pos, pview, NULL, NULL);
}

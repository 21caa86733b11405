/* Accessors of view and table records: line count, tables in view order,
 * column names and the kind of a col_type. */
#include <string>

#include "catalog/catalog.h"

// Answers questions about views, tables and col_types by reading their records, changing nothing.
// A view's line count is the length of the first table's list in its relation matrix, or 0 while
// that matrix is absent or empty. Table lookups go through the view's own list, which turns a
// position in the view into a registry position.
unsigned int get_view_line_count(VIEW *pview)
{
    if (pview->rel_matrix_pos >= GLOBAL_OBJECT_LIST_LEN) return 0;
    REL_MATRIX *rm = &GLOBAL_REL_MATRIX_LIST[pview->rel_matrix_pos];
    if (rm->table_count == 0 || rm->pirel_to_iline_list == NULL || rm->pirel_to_iline_list[0] == NULL)
        return 0;
    return rm->pirel_to_iline_list[0]->small_val_pos;
}

unsigned int f_view_table_count(VIEW *pview)
{
    return pview->ptab_pos_in_view_to_tab_pos == NULL ? 0 : pview->ptab_pos_in_view_to_tab_pos->small_val_pos;
}

// The position is not checked here, so callers keep it below f_view_table_count.
TABLE *f_get_table_from_view(VIEW *pview, unsigned int tab_pos_in_view)
{
    return &GLOBAL_TABLE_LIST[f_array_get(pview->ptab_pos_in_view_to_tab_pos, tab_pos_in_view)];
}

// Compares record addresses, not names, so another record with the same name gives -1.
int f_get_tab_pos_in_view(VIEW *pview, TABLE *table)
{
    for (unsigned int i = 0; i < f_view_table_count(pview); i++)
        if (f_get_table_from_view(pview, i) == table) return (int)i;
    return -1;
}

std::string f_column_name(TABLE *table, unsigned int col_pos)
{
    return f_cell_array_get_text(table->pcol_pos_to_col_name, col_pos);
}

// Sparse text is tested first, as a col_type may also be flagged as text.
const char *f_col_type_kind(COL_TYPE *ct, unsigned int with_sparse_text)
{
    if (with_sparse_text == QV_YES && ct->is_sparse_text == QV_YES) return "sparse_text";
    if (ct->is_text == QV_YES) return "text";
    if (ct->is_number == QV_YES) return "number";
    return "?";
}

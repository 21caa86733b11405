/* Relation matrices: per view, one relation (irel) per joined combination of
 * lines, holding one line number per table of the view. */

#include "catalog/catalog_int.h"

// Creates, drops and reads relation matrices. Each matrix holds one array of line numbers per
// table of its view, and entry irel across these arrays makes up one relation. Creation reserves a
// record in the registry, fills it and sets it valid as its last step; it returns NULL, with the
// error code set, when the name is taken. The readers go by position and do not check the status.
REL_MATRIX *f_create_rel_matrix(VIEW *pview, unsigned int *perr_code)
{
    std::string name = std::string(pview->view_name) + ".REL_MATRIX";
    unsigned int pos = 0;
    REL_MATRIX *rm = (REL_MATRIX *)f_get_object(name.c_str(), OBJ_REL_MATRIX, QV_YES, &pos, perr_code);
    if (!rm) return NULL;
    f_log_s("  -> rel_matrix_name : %s ", name.c_str(), QV_LOG_CREATE_REL_MATRIX, 5);
    rm->rel_matrix_pos = pos;
    rm->view_pos = pview->view_pos;
    rm->table_count = cat_view_table_count(pview);
    rm->pind_rel_to_irel = f_ind_init(NULL, (name + ".INDEX_REL").c_str(), "", QV_YES, QV_NO);
    rm->ptab_pos_to_tab_pos_in_view = f_array_init_small(NULL, name.c_str(), "");
    // One slot more than the tables need; f_drop_rel_matrix must free it with the same size, so
    // table_count may not change in between.
    rm->pirel_to_iline_list = (ARRAY **)f_mem_malloc(CAT_MEM_ID, sizeof(ARRAY *) * (rm->table_count + 1));
    std::string lines_name = name + ".ARRAY_ILINE";
    for (unsigned int i = 0; i < rm->table_count; i++) {
        rm->pirel_to_iline_list[i] = f_array_init_big(NULL, lines_name.c_str(), "SEQUENTIAL;");
        f_array_put_at_line(rm->ptab_pos_to_tab_pos_in_view, cat_view_tab_pos(pview, i), i);
    }
    cat_set_status(&rm->status, QV_STATUS_VALID);
    return rm;
}

void f_drop_rel_matrix(REL_MATRIX *prel_matrix)
{
    // A second drop has no effect.
    if (prel_matrix->status == QV_STATUS_FREE) return;
    cat_set_status(&prel_matrix->status, QV_STATUS_FREE);
    cat_strfree_locked({&prel_matrix->rel_matrix_name});
    if (prel_matrix->pind_rel_to_irel) f_ind_drop(prel_matrix->pind_rel_to_irel);
    prel_matrix->pind_rel_to_irel = NULL;
    if (prel_matrix->pirel_to_iline_list) {
        for (unsigned int i = 0; i < prel_matrix->table_count; i++)
            f_array_drop(prel_matrix->pirel_to_iline_list[i]);
        f_mem_free(CAT_MEM_ID, prel_matrix->pirel_to_iline_list,
                   sizeof(ARRAY *) * (prel_matrix->table_count + 1));
        // With the list NULL, f_get_rel_matrix_irel_count returns 0 for a dropped matrix.
        prel_matrix->pirel_to_iline_list = NULL;
    }
    if (prel_matrix->ptab_pos_to_tab_pos_in_view) f_array_drop(prel_matrix->ptab_pos_to_tab_pos_in_view);
    prel_matrix->ptab_pos_to_tab_pos_in_view = NULL;
}

REL_MATRIX *f_get_rel_matrix(unsigned int rel_matrix_pos)
{
    return &GLOBAL_REL_MATRIX_LIST[rel_matrix_pos];
}

unsigned int f_get_rel_matrix_irel_count(unsigned int rel_matrix_pos)
{
    if (rel_matrix_pos == COL_NO_VIEW_POS) return 0;
    REL_MATRIX *rm = f_get_rel_matrix(rel_matrix_pos);
    if (!rm->pirel_to_iline_list || rm->table_count == 0) return 0;
    // A relation has one entry in each array, so the first array's length is the count.
    return rm->pirel_to_iline_list[0]->small_val_pos;
}

TABLE *f_get_table(REL_MATRIX *prel_matrix, unsigned int tab_pos_in_view)
{
    return &GLOBAL_TABLE_LIST[cat_view_tab_pos(&GLOBAL_VIEW_LIST[prel_matrix->view_pos], tab_pos_in_view)];
}

/* Joins: the value-to-lines maps of the column pairs of a view, which exist only
 * while its relation matrix is built. */

#include "catalog/catalog_int.h"

/* the join's positions and col_type, with an empty map */
static void _f_join_bind(JOIN *j, const std::string &name, COL_TYPE *ct, unsigned int to_tab_pos,
                         unsigned int to_col_pos, unsigned int from_tab_pos, unsigned int from_col_pos)
{
    // All positions are written again in full, since f_create_join also calls this for a JOIN
    // found by name whose positions belong to earlier tables.
    j->from_tab_pos = from_tab_pos;
    j->from_col_pos = from_col_pos;
    j->to_tab_pos = to_tab_pos;
    j->to_col_pos = to_col_pos;
    j->pcol_type = ct;
    j->is_join_concat = ct->is_concat;
    j->line_count_treated = 0;
    // A JOIN bound a second time still holds the map of its former lines; it is dropped before the
    // pointer is overwritten, and line_count_treated goes back to 0 so that the count agrees with
    // the empty map.
    if (j->pival_join_to_iline) f_cell_array_drop(j->pival_join_to_iline);
    j->pival_join_to_iline = f_cell_array_init_tmp_big(NULL, name.c_str(), "", QV_YES);
}

// Gives the join of one direction, new or already registered under its name. A join that is found
// again is returned as it stands when positions and col_type agree, so its map and
// line_count_treated are kept.
JOIN *f_create_join(VIEW *pview, unsigned int col_type_pos, unsigned int to_tab_pos, unsigned int to_col_pos,
                    unsigned int from_tab_pos, unsigned int from_col_pos, unsigned int *perr_code)
{
    COL_TYPE *ct = &GLOBAL_COL_TYPE_LIST[col_type_pos];
    if (ct->is_concat == QV_YES) {
        f_log_s("join on a concatenated col_type is not supported : %s", ct->col_type_name,
                QV_LOG_CREATE_JOIN, 10);
        *perr_code = QV_ERR_JOIN_COL_TYPES_DIFFER;
        return NULL;
    }
    TABLE *from = &GLOBAL_TABLE_LIST[from_tab_pos], *to = &GLOBAL_TABLE_LIST[to_tab_pos];
    std::string from_col = cat_col_name(f_get_table_new(from), from_col_pos);
    std::string to_col = cat_col_name(f_get_table_new(to), to_col_pos);
    // The name carries the direction: T1.a to T2.b gives "T1.a.ival.to.T2.b.nline", and the
    // opposite call gives "T2.b.ival.to.T1.a.nline". One condition therefore needs two JOINs,
    // unless both sides are the same column.
    std::string name = std::string(from->table_name) + "." + from_col + ".ival.to." + to->table_name + "." +
                       to_col + ".nline";
    f_log_s("  -> join_name : %s ", name.c_str(), QV_LOG_CREATE_JOIN, 5);
    unsigned int pos = 0, err = 0;
    // The first call asks for a new object. A name that exists already is the one failure that
    // goes on, to a second call that looks the object up; other errors go to the caller.
    JOIN *j = (JOIN *)f_get_object(name.c_str(), OBJ_JOIN, QV_YES, &pos, &err);
    if (!j) {
        if (err != QV_ERR_NAME_EXISTS) {
            *perr_code = err;
            return NULL;
        }
        f_log_s("  -> exists already ", NULL, QV_LOG_CREATE_JOIN, 5);
        err = 0;
        j = (JOIN *)f_get_object(name.c_str(), OBJ_JOIN, QV_NO, &pos, &err);
        if (j && (j->from_tab_pos != from_tab_pos || j->from_col_pos != from_col_pos ||
                  j->to_tab_pos != to_tab_pos || j->to_col_pos != to_col_pos || j->pcol_type != ct)) {
            /* left by a table of the same name that is gone: its columns and lines are not these */
            f_log_s("  -> renewed for the tables of today : %s", name.c_str(), QV_LOG_CREATE_JOIN, 10);
            _f_join_bind(j, name, ct, to_tab_pos, to_col_pos, from_tab_pos, from_col_pos);
        }
        return j;
    }
    j->join_pos = pos;
    j->from_tab_name = cat_strdup(from->table_name);
    j->from_col_name = cat_strdup(from_col.c_str());
    j->to_tab_name = cat_strdup(to->table_name);
    j->to_col_name = cat_strdup(to_col.c_str());
    _f_join_bind(j, name, ct, to_tab_pos, to_col_pos, from_tab_pos, from_col_pos);
    // The status turns valid only after names, positions and map are in place, because the drop
    // paths of a view go by it.
    cat_set_status(&j->status, QV_STATUS_VALID);
    return j;
}

/* NULL when the table or the column the view was made on is no longer there */
static COL_TYPE *column_col_type(unsigned int tab_pos, unsigned int col_pos)
{
    // A view keeps positions, not pointers, so the slot may since have passed to an object of
    // another kind. Each test guards the next read: the range before the type list, the type
    // before the table.
    if (tab_pos >= GLOBAL_OBJECT_POS || GLOBAL_OBJECT_TYPE_LIST[tab_pos] != OBJ_TABLE) return NULL;
    TABLE *t = f_get_table_new(&GLOBAL_TABLE_LIST[tab_pos]);
    if (t->status != QV_STATUS_VALID || col_pos >= t->col_count || !t->pcol_type_list) return NULL;
    /* the join maps read the column's ivals */
    if (!t->piline_to_ival_list || !t->piline_to_ival_list[col_pos]) return NULL;
    return t->pcol_type_list[col_pos];
}

// Builds a new description with six numbers per condition: table 7 column 2 joined to table 9
// column 0 gives 7, 2, 9, 0 and then the two join positions. On failure the view keeps its former
// description.
VIEW *f_create_joins_for_view(VIEW *pview, unsigned int *perr_code)
{
    CELL_ARRAY *desc = f_cell_array_init_small(NULL, pview->view_name, "", QV_YES);
    std::vector<JOIN *> made;
    for (unsigned int c = 0; c < pview->join_count; c++) {
        std::vector<unsigned int> d = cat_join_desc(pview, c);
        for (unsigned int k = 0; k < 4; k++) f_cell_array_put_u_int(desc, c, d[k]);
        COL_TYPE *ct1 = column_col_type(d[0], d[1]), *ct2 = column_col_type(d[2], d[3]);
        JOIN *j1 = NULL, *j2 = NULL;
        if (!ct1 || !ct2) {
            f_log_s("view %s joins a column that is no longer there", pview->view_name, QV_LOG_GLOBAL, 10);
            *perr_code = QV_ERR_NO_SUCH_COLUMN_IN_TABLE;
        } else if (ct1 != ct2) {
            f_log_s("col_type #1 %s", ct1->col_type_name, QV_LOG_GLOBAL, 10);
            f_log_s("col_type #2 %s", ct2->col_type_name, QV_LOG_GLOBAL, 10);
            *perr_code = QV_ERR_JOIN_COL_TYPES_DIFFER;
        } else if ((j1 = f_create_join(pview, ct1->col_type_pos, d[0], d[1], d[2], d[3], perr_code))) {
            made.push_back(j1);
            if ((j2 = f_create_join(pview, ct1->col_type_pos, d[2], d[3], d[0], d[1], perr_code)))
                made.push_back(j2);
        }
        if (!j1 || !j2) {
            // A condition of a column with itself puts one JOIN into the list twice, and
            // f_drop_join raises an error on a freed one, hence the status test.
            for (JOIN *j : made)
                if (j->status == QV_STATUS_VALID) f_drop_join(j);
            f_cell_array_drop(desc);
            return NULL;
        }
        f_cell_array_put_u_int(desc, c, j1->join_pos);
        f_cell_array_put_u_int(desc, c, j2->join_pos);
    }
    CELL_ARRAY *old = pview->pwhere_pos_to_join_desc;
    {
        /* a desc of the view's statement reads its join descriptions under this lock */
        qv_mutex_guard guard(GLOBAL_OBJECT_MUTEX);
        pview->pwhere_pos_to_join_desc = desc;
    }
    // Freed only after the swap: a reader that takes the lock from now on finds the new
    // description.
    f_cell_array_drop(old);
    return pview;
}

void f_drop_join(JOIN *j1)
{
    if (j1->status == QV_STATUS_FREE) f_error(QV_LOG_GLOBAL, 2345);
    cat_set_status(&j1->status, QV_STATUS_FREE);
    // Logged before the strings are freed, as the message reads join_name.
    f_log_s("dropping join %s", j1->join_name, QV_LOG_GLOBAL, 10);
    if (j1->pival_join_to_iline) f_cell_array_drop(j1->pival_join_to_iline);
    j1->pival_join_to_iline = NULL;
    cat_strfree_locked(
        {&j1->join_name, &j1->from_tab_name, &j1->from_col_name, &j1->to_tab_name, &j1->to_col_name});
}

void f_drop_join_for_view(VIEW *pview)
{
    unsigned int cells = pview->pwhere_pos_to_join_desc->pcell_len_arr->small_val_pos;
    for (unsigned int c = 0; c < cells; c++) {
        std::vector<unsigned int> d = cat_join_desc(pview, c);
        // Entries 4 and 5 are the join positions. A cell that still has only its four column
        // positions gives the loop no turn.
        for (unsigned int k = 4; k < d.size() && k < 6; k++) {
            JOIN *j = &GLOBAL_JOIN_LIST[d[k]];
            /* a condition of a table with itself names one join twice */
            if (GLOBAL_OBJECT_TYPE_LIST[d[k]] == OBJ_JOIN && j->status == QV_STATUS_VALID) f_drop_join(j);
        }
    }
}

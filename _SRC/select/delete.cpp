/* The delete statement: "delete" table "where" conditions. The matching lines
 * are found by the where run; a delete of every line is applied at once, any
 * other stays pending on the table until the next refresh of dirty objects. */
#include "select/select_int.h"

/* 0, or 118 when a valid view that uses the table is linked to a turbo */
static unsigned int _f_turbo_check(TABLE *table)
{
    unsigned int count = 0, err = 0;
    for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++) {
        if (GLOBAL_OBJECT_TYPE_LIST[pos] != OBJ_VIEW) continue;
        VIEW *v = &GLOBAL_VIEW_LIST[pos];
        if (v->status != QV_STATUS_VALID || f_get_tab_pos_in_view(v, table) < 0) continue;
        count += f_get_linked_tables_via_turbo_count(v, QV_NO, &err);
    }
    f_log("number of linked view associated with turbo : %s", (int)count, QV_LOG_GLOBAL, 8);
    return count > 0 ? QV_ERR_VIEW_LINKED_TO_TURBO : 0;
}

static TABLE *_f_fail(WHERE *pwhere, unsigned int code, unsigned int *perr_code)
{
    if (pwhere != NULL) f_drop_where(pwhere);
    *perr_code = code;
    return NULL;
}

TABLE *f_delete(struct cell_array *pSQL_WORDS, unsigned int *perr_code, TABLE *partition)
{
    std::vector<std::string> w = f_words(pSQL_WORDS);
    if (w.empty() || w[0] != "delete") return _f_fail(NULL, QV_ERR_NOT_DELETE, perr_code);
    if (w.size() < 2) return _f_fail(NULL, QV_ERR_DELETE_NEEDS_WHERE, perr_code);
    TABLE *table = partition;
    if (table == NULL) {
        unsigned int pos = 0, err = 0;
        table = (TABLE *)f_get_object(w[1].c_str(), OBJ_TABLE, QV_NO, &pos, &err);
        if (table == NULL)
            return _f_fail(NULL, err != 0 ? err : (unsigned int)QV_ERR_NO_SUCH_OBJECT, perr_code);
    }
    if (table->where_pos_delete != -1) return _f_fail(NULL, QV_ERR_DELETE_PENDING, perr_code);
    unsigned int err = _f_turbo_check(table);
    if (err != 0) return _f_fail(NULL, err, perr_code);
    if (w.size() < 3) return _f_fail(NULL, QV_ERR_DELETE_NEEDS_WHERE, perr_code);
    if (w[2] != "where") return _f_fail(NULL, QV_ERR_WHERE_EXPECTED, perr_code);
    if (w.size() < 4) return _f_fail(NULL, QV_ERR_DELETE_NEEDS_WHERE, perr_code);

    SELECT stmt;
    f_select_init_plain(&stmt, pSQL_WORDS, table);
    WHERE *pwhere = f_where(&stmt, 3, (unsigned int)w.size(), NULL, &err);
    if (pwhere == NULL) return _f_fail(NULL, err, perr_code);
    if (f_where_run(pwhere, &err) == NULL) return _f_fail(pwhere, err, perr_code);

    unsigned int lines = table->line_count - IVAL_FIRST;
    f_log("  -> delete line count : %s", (int)pwhere->irel_count, QV_LOG_GLOBAL, 10);
    f_log("  -> line count in table: %s", (int)lines, QV_LOG_GLOBAL, 10);
    if (pwhere->irel_count == 0) {
        f_log("  -> 0 rows deleted", -1, QV_LOG_GLOBAL, 10);
        f_drop_where(pwhere);
        return table;
    }
    table->where_pos_delete = (int)pwhere->where_pos; /* the WHERE now belongs to the table */
    if (pwhere->irel_count == lines) {
        f_log("  -> delete is full", -1, QV_LOG_GLOBAL, 10);
        f_apply_delete(table, QV_NO);
        table->hide_parent_view_yn = 'y';
    }
    f_flag_views_dirty(table);
    return table;
}

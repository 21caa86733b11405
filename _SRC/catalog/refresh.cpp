/* The refresh of one view ("refresh view" name): its joins and a new relation
 * matrix are built from the current tables, then the new matrix replaces the
 * old one. Also the lookups of refresh-online children and of the turbos that
 * keep a table in step with a view. */

#include "catalog/catalog_int.h"

void cat_rename_locked(char **pname, const std::string &name)
{
    char *fresh = cat_strdup(name.c_str());
    char *old;
    {
        qv_mutex_guard guard(GLOBAL_OBJECT_MUTEX);
        old = *pname;
        *pname = fresh;
    }
    f_low_free_string(old);
}

/* undoes a refresh that failed after the view was renamed */
static VIEW *refresh_failed(VIEW *pview, const VIEW &saved, const std::string &name, unsigned int err,
                            unsigned int *perr_code)
{
    pview->rel_matrix_pos = saved.rel_matrix_pos;
    cat_rename_locked(&pview->view_name, name);
    *perr_code = err;
    return NULL;
}

/* propagation, unless the view is a big one kept out of memory and told to skip */
static unsigned int fill_rel_matrix(VIEW *pview)
{
    if (SKIP_REFRESH_FOR_NOT_IN_MEMORY_BIG_TABLES == 'y' && catalog_hooks.do_view(pview) != QV_YES) return 0;
    return f_build_propagation(pview, NULL, 0, NULL, NULL, NULL, NULL);
}

VIEW *f_refresh(CELL_ARRAY *pSQL_WORDS, unsigned int *perr_code)
{
    std::vector<std::string> w = f_words(pSQL_WORDS);
    if (w.size() < 2 || w[1] != "view") {
        *perr_code = QV_ERR_VIEW_EXPECTED;
        return NULL;
    }
    if (w.size() != 3) {
        *perr_code = QV_ERR_WORDS_AFTER_END;
        return NULL;
    }
    VIEW *pview = f_get_view_by_name(w[2].c_str());
    if (!pview) {
        *perr_code = QV_ERR_NO_SUCH_VIEW;
        return NULL;
    }
    if (cat_starts_with(pview->view_name, VOLATILE_PREFIX) == QV_YES) return pview;
    /* the joins are made from the current tables, and the view's conditions may name columns of
     * their pending versions: the refresh of dirty objects swaps those in and then refreshes it */
    if (cat_view_reads_pending_version(pview) == QV_YES) {
        *perr_code = QV_ERR_ALTERATION_PENDING;
        return NULL;
    }
    const VIEW saved = *pview;
    const std::string name = pview->view_name;
    f_init_where_infos(name.c_str());
    cat_rename_locked(&pview->view_name, "#SYS#" + name + "#");
    unsigned int err = 0;
    REL_MATRIX *rm = NULL;
    bool joined = false;
    /* every way out before the new matrix takes over, an exception included,
     * leaves the view as it was, under its own name */
    qv_release_at_exit undo(true, [&] {
        if (joined) f_drop_join_for_view(pview);
        if (rm != NULL) f_drop_rel_matrix(rm);
        refresh_failed(pview, saved, name, err, perr_code);
    });
    if (!f_create_joins_for_view(pview, &err)) {
        err = err ? err : 43;
        return NULL;
    }
    joined = true;
    rm = f_create_rel_matrix(pview, &err);
    if (!rm) {
        err = err ? err : 1;
        return NULL;
    }
    pview->rel_matrix_pos = rm->rel_matrix_pos;
    err = fill_rel_matrix(pview);
    f_drop_join_for_view(pview);
    joined = false;
    if (err) return NULL;
    catalog_hooks.drop_cache(pview, QV_NO);
    undo.dismiss();
    cat_rename_locked(&pview->view_name, name);
    f_drop_rel_matrix(f_get_rel_matrix(saved.rel_matrix_pos));
    cat_rename_locked(&rm->rel_matrix_name, name + ".REL_MATRIX");
    cat_set_status(&pview->status, QV_STATUS_VALID);
    pview->is_dirty = QV_NO;
    pview->is_max_perf_dirty = QV_YES;
    return pview;
}

/* ------------------------------------------------------------------ refresh-online children */

static std::string child_name(VIEW *pview, int count)
{
    return std::string(pview->view_name) + REFRESH_ONLINE_TAG + cat_five_digits((unsigned int)count);
}

VIEW *f_get_parent_refresh_online_view(const char *refresh_online_view_name, unsigned int return_current,
                                       unsigned int return_next)
{
    if (return_current != QV_YES && return_next != QV_YES) f_error(QV_LOG_GLOBAL, 34553);
    if (!refresh_online_view_name || !strstr(refresh_online_view_name, REFRESH_ONLINE_TAG)) return NULL;
    for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++) {
        VIEW *v = cat_view_at(pos);
        if (!v || !v->view_name) continue;
        int current = catalog_hooks.refresh_online_count(v, QV_NO);
        if (return_current == QV_YES && child_name(v, current) == refresh_online_view_name) return v;
        if (return_next == QV_YES &&
            child_name(v, f_refresh_online_count_next(current)) == refresh_online_view_name)
            return v;
    }
    return NULL;
}

VIEW *f_get_child_refresh_online_view(VIEW *pview)
{
    return f_get_view_by_name(
        child_name(pview, catalog_hooks.images_refresh_online_count(pview, QV_NO)).c_str());
}

VIEW *f_get_next_refresh_online_view(VIEW *pview)
{
    std::string name =
        child_name(pview, f_refresh_online_count_next(catalog_hooks.refresh_online_count(pview, QV_NO)));
    VIEW *valid = f_get_view_by_name(name.c_str());
    if (valid != NULL) return valid;
    unsigned int pos = 0, err = 0;
    return (VIEW *)f_get_object2(name.c_str(), OBJ_VIEW, QV_NO, &pos, &err, QV_STATUS_RUNNING);
}

char *f_create_online_view_sql(VIEW *pview)
{
    std::string sql =
        "create view " +
        child_name(pview, f_refresh_online_count_next(catalog_hooks.refresh_online_count(pview, QV_NO))) +
        " as select * from ";
    for (unsigned int i = 0; i < cat_view_table_count(pview); i++)
        sql += std::string(i ? ", " : "") + GLOBAL_TABLE_LIST[cat_view_tab_pos(pview, i)].table_name;
    for (unsigned int c = 0; c < pview->join_count; c++) {
        std::vector<unsigned int> d = cat_join_desc(pview, c);
        TABLE *t1 = &GLOBAL_TABLE_LIST[d[0]], *t2 = &GLOBAL_TABLE_LIST[d[2]];
        sql += std::string(c ? " and " : " where ") + t1->table_name + "." + cat_col_name(t1, d[1]) + "=" +
               t2->table_name + "." + cat_col_name(t2, d[3]);
    }
    return f_low_init_string(sql.c_str());
}

/* ------------------------------------------------------------------ turbos linked to a view */

static std::string cell_text(CELL_ARRAY *pcarr, unsigned int line)
{
    return f_cell_array_get_text(pcarr, line);
}

unsigned int f_get_linked_tables_via_turbo_count(VIEW *pview, unsigned int do_resync, unsigned int *perr_code)
{
    unsigned int count = 0;
    for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++) {
        if (GLOBAL_OBJECT_TYPE_LIST[pos] != OBJ_TURBO) continue;
        TURBO *turbo = &GLOBAL_TURBO_LIST[pos];
        if (turbo->status != QV_STATUS_VALID || !turbo->linked_views_name) continue;
        for (unsigned int k = 0; k < turbo->linked_tables_count; k++) {
            if (cell_text(turbo->linked_views_name, k) != pview->view_name) continue;
            f_log_s("linked table (via turbo) found for view: %s", pview->view_name, QV_LOG_GLOBAL, 10);
            count++;
            if (do_resync != QV_YES) continue;
            unsigned int copied = f_array_get(turbo->linked_views_irel_count, k);
            unsigned int err =
                f_resync_linked_table(pview, copied >= IVAL_FIRST ? copied - IVAL_FIRST : 0, turbo, k);
            if (err) {
                *perr_code = err;
                return count;
            }
        }
    }
    return count;
}

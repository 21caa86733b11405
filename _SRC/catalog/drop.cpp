/* The drop statement for every kind of object, and the drops of views and
 * turbos. */

#include "catalog/catalog_int.h"

/* the view's own relation matrix, or NULL when it has none yet */
static REL_MATRIX *own_rel_matrix(VIEW *pview)
{
    unsigned int pos = pview->rel_matrix_pos;
    if (pos >= GLOBAL_OBJECT_POS || GLOBAL_OBJECT_TYPE_LIST[pos] != OBJ_REL_MATRIX) return NULL;
    REL_MATRIX *rm = &GLOBAL_REL_MATRIX_LIST[pos];
    return rm->status == QV_STATUS_VALID && rm->view_pos == pview->view_pos ? rm : NULL;
}

static void release_view_structures(VIEW *pview)
{
    if (pview->ptab_pos_in_view_to_tab_pos) f_array_drop(pview->ptab_pos_in_view_to_tab_pos);
    pview->ptab_pos_in_view_to_tab_pos = NULL;
    if (pview->pwhere_pos_to_join_desc) f_cell_array_drop(pview->pwhere_pos_to_join_desc);
    pview->pwhere_pos_to_join_desc = NULL;
    REL_MATRIX *rm = own_rel_matrix(pview);
    if (rm) f_drop_rel_matrix(rm);
}

void cat_release_view(VIEW *pview)
{
    release_view_structures(pview);
    cat_strfree_locked({&pview->view_name});
}

static VIEW *valid_view_named(const std::string &name)
{
    unsigned int pos, err = 0;
    return (VIEW *)f_get_object(name.c_str(), OBJ_VIEW, QV_NO, &pos, &err);
}

/* no new select finds the view from now on, and the ones already reading it
 * have ended when this returns */
static void close_view(VIEW *pview)
{
    {
        qv_mutex_guard guard(GLOBAL_OBJECT_MUTEX);
        f_log_s("dropping view %s", pview->view_name, QV_LOG_GLOBAL, 10);
        f_log("dropping view at pos %s", (int)pview->view_pos, QV_LOG_GLOBAL, 10);
        __atomic_store_n(&pview->status, QV_STATUS_DROPPING, __ATOMIC_RELEASE);
    }
    cat_wait_for_selects(pview);
}

/* a closed view's images and structures are freed, then its refresh-online child */
static void free_closed_view(VIEW *pview)
{
    catalog_hooks.free_images_of_view(pview);
    std::string child_name =
        std::string(pview->view_name) + REFRESH_ONLINE_TAG +
        cat_five_digits((unsigned int)catalog_hooks.images_refresh_online_count(pview, QV_NO));
    VIEW *child = valid_view_named(child_name);
    catalog_hooks.drop_cache(pview, QV_NO);
    release_view_structures(pview);
    f_log_s("dropping view %s -> done", pview->view_name, QV_LOG_GLOBAL, 10);
    {
        qv_mutex_guard guard(GLOBAL_OBJECT_MUTEX);
        cat_strfree(&pview->view_name);
        __atomic_store_n(&pview->status, QV_STATUS_FREE, __ATOMIC_RELEASE);
    }
    if (child) f_drop_view(child);
}

void f_drop_view(VIEW *pview)
{
    if (pview->status == QV_STATUS_FREE) return;
    close_view(pview);
    free_closed_view(pview);
}

void f_drop_turbo(TURBO *pturbo)
{
    if (pturbo->status == QV_STATUS_FREE) return;
    cat_set_status(&pturbo->status, QV_STATUS_FREE);
    cat_strfree_locked({&pturbo->turbo_name, &pturbo->view_name, &pturbo->turbo_view_name,
                        &pturbo->replaced_col_type_name, &pturbo->replacer_table_name,
                        &pturbo->replacer_column_name});
    CELL_ARRAY **cell_arrays[] = {&pturbo->removed_table_names,
                                  &pturbo->removed_column_names,
                                  &pturbo->operator_names,
                                  &pturbo->linked_views_name,
                                  &pturbo->linked_tables_insert_string,
                                  &pturbo->linked_tables_export_string};
    for (CELL_ARRAY **pc : cell_arrays) {
        if (*pc) f_cell_array_drop(*pc);
        *pc = NULL;
    }
    if (pturbo->linked_views_irel_count) f_array_drop(pturbo->linked_views_irel_count);
    pturbo->linked_views_irel_count = NULL;
}

/* 7777 when a position is one side of a pending alteration */
static unsigned int is_altered(ARRAY *old_list, ARRAY *new_list, unsigned int pos)
{
    ARRAY *lists[2] = {old_list, new_list};
    for (ARRAY *l : lists)
        if (l && f_array_index_of(l, pos) >= 0) return QV_YES;
    return QV_NO;
}

/* the valid views that list a table */
static std::vector<VIEW *> views_of(TABLE *ptable)
{
    std::vector<VIEW *> views;
    for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++) {
        VIEW *v = cat_view_at(pos);
        if (!v) continue;
        for (unsigned int j = 0; j < cat_view_table_count(v); j++)
            if (cat_view_tab_pos(v, j) == ptable->tab_pos) {
                views.push_back(v);
                break;
            }
    }
    return views;
}

static std::vector<TABLE *> partition_tables(TABLE *ptable)
{
    std::vector<TABLE *> tables;
    MY_ARRAY *parts = f_get_child_partition_tables(ptable, NULL);
    for (int i = 0; i < parts->len; i++) tables.push_back(&GLOBAL_TABLE_LIST[parts->ints[i]]);
    f_my_array_drop(parts);
    return tables;
}

/* a table goes with its partitions and their volatile views; any other view over
 * one of them, or a pending alteration, keeps them all */
static unsigned int drop_table(TABLE *ptable)
{
    std::vector<TABLE *> tables = partition_tables(ptable);
    tables.insert(tables.begin(), ptable);
    for (TABLE *t : tables)
        for (VIEW *v : views_of(t))
            if (cat_starts_with(v->view_name, VOLATILE_PREFIX) == QV_NO) {
                f_log_s("view : %s\n", v->view_name, QV_LOG_GLOBAL, 10);
                return 87;
            }
    for (TABLE *t : tables)
        if (is_altered(OLD_ALTERED_TABLE_POS_LIST, NEW_ALTERED_TABLE_POS_LIST, t->tab_pos) == QV_YES)
            return 174;
    for (TABLE *t : tables)
        for (VIEW *v : views_of(t)) f_drop_view(v);
    for (size_t i = tables.size(); i-- > 1;) f_drop_table(tables[i]);
    f_drop_table(ptable);
    return 0;
}

static unsigned int drop_view(VIEW *pview)
{
    unsigned int err = 0;
    if (f_get_linked_tables_via_turbo_count(pview, QV_NO, &err) != 0) return 119;
    if (is_altered(OLD_ALTERED_VIEW_POS_LIST, NEW_ALTERED_VIEW_POS_LIST, pview->view_pos) == QV_YES)
        return 174;
    /* a select of the view runs over its partition views after its own run:
     * the view is closed, and its selects ended, before they go */
    MY_ARRAY *parts = f_get_child_partition_views(pview, QV_NO, NULL);
    close_view(pview);
    for (int i = 0; i < parts->len; i++) f_drop_view(&GLOBAL_VIEW_LIST[parts->ints[i]]);
    f_my_array_drop(parts);
    free_closed_view(pview);
    return 0;
}

/* the dictionary starts again empty, keeping its value count so that ivals
 * already given stay valid; selects still reading the old one end first */
static void rebuild_col_type_index(COL_TYPE *ct)
{
    INDEX *old_ind = ct->pind_val_to_ival;
    std::string name = old_ind->name, option = old_ind->option;
    INDEX *new_ind = f_ind_init(NULL, name.c_str(), option.c_str(), QV_YES, QV_NO);
    new_ind->lval_count = old_ind->lval_count;
    {
        /* a desc reads the count of the dictionary under this lock: once it is
         * taken here, none still holds the old one */
        qv_mutex_guard guard(GLOBAL_OBJECT_MUTEX);
        ct->pind_val_to_ival = new_ind;
    }
    for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++) {
        VIEW *v = cat_view_at(pos);
        if (!v) continue;
        bool uses = false;
        for (unsigned int j = 0; j < cat_view_table_count(v) && !uses; j++) {
            TABLE *t = &GLOBAL_TABLE_LIST[cat_view_tab_pos(v, j)];
            for (unsigned int c = 0; c < t->col_count && !uses; c++) uses = t->pcol_type_list[c] == ct;
        }
        if (uses) cat_wait_for_selects(v);
    }
    f_ind_drop(old_ind);
}

static const struct {
    const char *word;
    unsigned int kind;
} DROP_KINDS[] = {{"table", OBJ_TABLE},
                  {"view", OBJ_VIEW},
                  {"col_type", OBJ_COL_TYPE},
                  {"col_type_index", OBJ_COL_TYPE},
                  {"turbo", OBJ_TURBO}};

char *f_drop_object(CELL_ARRAY *pSQL_WORDS, unsigned int *perr_code)
{
    std::vector<std::string> w = f_words(pSQL_WORDS);
    if (w.empty() || w[0] != "drop") return *perr_code = QV_ERR_NOT_DROP, (char *)NULL;
    if (w.size() > 1 && w[1] == "all") {
        if (w.size() > 2) return *perr_code = QV_ERR_WORDS_AFTER_END, (char *)NULL;
        f_drop_all();
        return cat_strdup("all");
    }
    unsigned int kind = OBJ_FREE;
    for (const auto &k : DROP_KINDS)
        if (w.size() > 1 && w[1] == k.word) kind = k.kind;
    if (kind == OBJ_FREE) return *perr_code = QV_ERR_DROP_UNKNOWN_KIND, (char *)NULL;
    unsigned int pos = 0, err = 0;
    void *obj = w.size() > 2 ? f_get_object(w[2].c_str(), kind, QV_NO, &pos, &err) : NULL;
    if (!obj) return *perr_code = QV_ERR_NO_SUCH_OBJECT, (char *)NULL;
    if (kind == OBJ_TABLE)
        err = drop_table((TABLE *)obj);
    else if (kind == OBJ_VIEW)
        err = drop_view((VIEW *)obj);
    else if (kind == OBJ_TURBO)
        f_drop_turbo((TURBO *)obj);
    else if (w[1] == "col_type_index")
        rebuild_col_type_index((COL_TYPE *)obj);
    else if (f_has_tables((COL_TYPE *)obj) == QV_YES)
        err = QV_ERR_COL_TYPE_USED_BY_TABLE;
    else
        f_drop_col_type((COL_TYPE *)obj);
    if (err) return *perr_code = err, (char *)NULL;
    return cat_strdup(w[2].c_str());
}

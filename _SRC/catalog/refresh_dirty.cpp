/* The refresh of dirty objects ("refresh", "refresh_online" and "refresh_force"
 * followed by "dirty" and "table(s)" or "view(s)"): pending updates and deletes,
 * altered tables and views, then every dirty view (rebuilt, or given a
 * refresh-online child), the in-memory images, permissions, init file and
 * computed columns.
 *
 * The refresh changes tables although the dispatcher gives it no write gate, so
 * it takes the single-writer gate itself, under a session number of its own, for
 * everything up to the init file: it never runs beside another session's
 * writing statement, and its internal statements pass the gate as its own. */
#include <chrono>

#include "catalog/catalog_int.h"

/* the state of one refresh of dirty objects */
typedef struct dirty_refresh {
    unsigned int online;
    unsigned int force;
    unsigned int table_only;
    int session_num; /* the refresh's identity at the write gate */
    std::chrono::steady_clock::time_point start;
} DIRTY_REFRESH;

static void log_r(const char *text, int val = -1)
{
    f_log(text, val, QV_LOG_REFRESH, 10);
}

static void log_elapsed(const char *text, const DIRTY_REFRESH &r)
{
    auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - r.start).count();
    log_r(text, (int)s);
}

static bool altered_pending(void)
{
    ARRAY *lists[] = {OLD_ALTERED_TABLE_POS_LIST, OLD_ALTERED_VIEW_POS_LIST};
    for (ARRAY *l : lists)
        if (l && l->small_val_pos > 0) return true;
    return false;
}

/* an internal slot for one statement of the refresh, released at scope end;
 * session number -1 keeps the fresh number the pool gave it */
struct RefreshSlot {
    SQL_PARAM *p;
    explicit RefreshSlot(int session_num)
    {
        p = catalog_hooks.session_open(session_num); /* NULL when the pool is full */
    }
    ~RefreshSlot()
    {
        if (p) catalog_hooks.session_close(p);
    }
};

/* ------------------------------------------------------------------ online checks */

static unsigned int refuse_online(const char *text, VIEW *pview)
{
    f_log_s(text, pview->view_name, QV_LOG_GLOBAL, 10);
    return 141;
}

/* 0 when the view may get a refresh-online child, else 141 */
static unsigned int online_allowed(VIEW *pview)
{
    TABLE *first = f_get_first_table(pview);
    unsigned int n = cat_view_table_count(pview);
    if (first->is_big_table == QV_YES) {
        for (unsigned int i = 0; i < n; i++)
            if (GLOBAL_TABLE_LIST[cat_view_tab_pos(pview, i)].where_pos_delete != -1)
                return refuse_online(
                    i == 0 ? "refresh_online not allowed for view (first table has a delete): %s"
                           : "refresh_online not allowed for view (at least one dimension table has a "
                             "delete): %s",
                    pview);
        return 0;
    }
    if (first->is_merge_table == QV_YES)
        return n == 1 ? 0
                      : refuse_online("refresh_online not allowed for view (mono table view only when first "
                                      "table is merge): %s",
                                      pview);
    return refuse_online("refresh_online not allowed for view (first table must be big or merge): %s", pview);
}

/* ------------------------------------------------------------------ the views */

static bool needs_refresh(VIEW *v, const DIRTY_REFRESH &r)
{
    if (cat_starts_with(v->view_name, VOLATILE_PREFIX) == QV_YES) return false;
    if (r.force == QV_YES) v->is_dirty = QV_YES;
    if (v->is_dirty != QV_YES || v->is_partial_view == QV_YES) return false;
    return f_get_parent_refresh_online_view(v->view_name, QV_YES, QV_NO) == NULL;
}

/* the statement that refreshes one view, "" when the view is skipped; 141 when
 * the online mode refuses it */
static std::string view_statement(VIEW *v, const DIRTY_REFRESH &r, unsigned int *perr_code)
{
    if (r.online != QV_YES) return std::string("refresh view ") + v->view_name;
    if ((*perr_code = online_allowed(v))) return "";
    if (f_get_next_refresh_online_view(v) != NULL) {
        /* the engine that makes a child valid and moves the count past it is not
         * in this build: the child of the next number is still there */
        f_not_available("refresh_online of a view with a child (f_refresh_online_count)", perr_code);
        return "";
    }
    if (f_get_irel_count(v) == 0 && f_get_first_table(v)->line_count == IVAL_FIRST) return "";
    char *sql = f_create_online_view_sql(v);
    std::string s = sql;
    f_low_free_string(sql);
    return s;
}

/* step 7 for one view: 0 or the error that ends the refresh */
static unsigned int refresh_one_view(VIEW *v, const DIRTY_REFRESH &r)
{
    unsigned int err = 0;
    std::string name = v->view_name;
    std::string sql = view_statement(v, r, &err);
    if (err || sql.empty()) return err;
    RefreshSlot slot(r.session_num);
    if (!slot.p) return 131;
    cat_run_sql(slot.p, sql.c_str(), &err);
    if (err) return err;
    if (r.online == QV_YES) catalog_hooks.refresh_online_count(v, QV_YES);
    VIEW *again = f_get_view_by_name(name.c_str());
    if (again) f_get_linked_tables_via_turbo_count(again, QV_YES, &err);
    return err;
}

static unsigned int refresh_views(const DIRTY_REFRESH &r)
{
    /* children made by this loop take later positions and are skipped as partial */
    for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++) {
        VIEW *v = cat_view_at(pos);
        if (!v || !needs_refresh(v, r)) continue;
        unsigned int err = refresh_one_view(v, r);
        if (err) return err;
    }
    log_elapsed("  -> elapsed (refresh views) : %s sec", r);
    return 0;
}

/* ------------------------------------------------------------------ steps */

static void apply_pending(const DIRTY_REFRESH &r)
{
    log_r("  -> managing loop updates");
    for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++)
        if (TABLE *t = cat_table_at(pos)) f_apply_update(t);
    log_elapsed("  -> elapsed (update) : %s sec", r);
    if (r.online == QV_YES) return;
    log_r("  -> managing deletes");
    for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++)
        if (TABLE *t = cat_table_at(pos)) f_apply_delete(t, QV_NO);
    log_elapsed("  -> elapsed (update) : %s sec", r);
}

/* 0, or the error of a refused table change (every other altered object is swapped) */
static unsigned int apply_altered(const DIRTY_REFRESH &r)
{
    if (r.online == QV_YES) {
        log_r("  -> refresh online (allowed because no altered tables)");
        log_r("  -> refresh online (allowed because no altered views)");
        return 0;
    }
    log_r("  -> managing altered tables");
    unsigned int err = cat_swap_altered_tables();
    log_elapsed("  -> elapsed (altered tables) : %s sec", r);
    log_r("  -> managing altered views");
    cat_swap_altered_views();
    log_elapsed("  -> elapsed (altered views) : %s sec", r);
    return err;
}

static void mark_tables_refreshed(void)
{
    for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++) {
        TABLE *t = cat_table_at(pos);
        if (!t) continue;
        t->line_count_after_last_refresh_dirty = t->line_count;
        if (t->hide_parent_view_yn == 'y') t->hide_parent_view_yn = 'n';
    }
}

/* steps 3 to 11, under the write gate: 0 or the error that stopped the refresh;
 * a refused permission rebuild goes to *pperm_err and stops nothing */
static unsigned int refresh_under_gate(const DIRTY_REFRESH &r, unsigned int *pperm_err)
{
    apply_pending(r);
    unsigned int altered_err = apply_altered(r);
    if (altered_err) return altered_err;
    if (r.table_only != QV_YES) {
        unsigned int err = refresh_views(r);
        if (err) return err;
        catalog_hooks.init_in_memory(QV_YES, r.online, r.force);
        log_elapsed("  -> elapsed (max performance) : %s sec", r);
        if (r.online != QV_YES) mark_tables_refreshed();
    }
    catalog_hooks.drop_col_type_check_cache(r.online == QV_YES ? QV_YES : QV_NO);
    if (r.online == QV_YES) return 0;
    *pperm_err = f_refresh_permissions('n');
    catalog_hooks.drop_cache(QV_NO_VIEW_OBJ, QV_NO);
    return 0;
}

/* the dispatcher takes no swap for an online refresh; one that falls back to
 * a normal refresh rebuilds images in place, so the selects still reading
 * them end first and no new one starts until it is done */
struct SwapForFallback {
    bool taken = false;
    void take()
    {
        f_request_swap();
        taken = true;
    }
    ~SwapForFallback()
    {
        if (taken) f_stop_swap();
    }
};

void f_refresh_dirty_views(unsigned int is_refresh_online, unsigned int is_refresh_force,
                           unsigned int is_table_only, unsigned int *perr_code)
{
    DIRTY_REFRESH r = {is_refresh_online, is_refresh_force, is_table_only, 0,
                       std::chrono::steady_clock::now()};
    SwapForFallback swap;
    if (r.online == QV_YES && altered_pending()) {
        log_r("  -> refresh online not allowed, doing normal refresh instead");
        r.online = QV_NO;
        swap.take();
    }
    RefreshSlot own(-1); /* only its fresh session number is used */
    if (!own.p) {
        *perr_code = QV_ERR_INTERNAL;
        return;
    }
    r.session_num = own.p->session_num;
    qv_release_at_exit write(f_start_write((unsigned int)r.session_num) == QV_YES, f_stop_write);
    if (!write.held()) {
        *perr_code = QV_ERR_WRITER_BUSY;
        return;
    }
    if (r.online != QV_YES) f_start_refresh_dirty();
    qv_release_at_exit dirty(r.online != QV_YES, f_stop_refresh_dirty);
    unsigned int perm_err = 0, err = refresh_under_gate(r, &perm_err);
    write.release();
    if (!err && r.online != QV_YES && r.table_only != QV_YES) {
        catalog_hooks.exec_file(INIT_FILE_PATH, QV_NO);
        catalog_hooks.set_computed_cols();
    }
    dirty.release();
    log_elapsed("  -> elapsed (refresh dirty views) : %s sec", r);
    if (err || perm_err) *perr_code = err ? err : perm_err;
}

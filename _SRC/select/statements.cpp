/* The statements of the select pipeline as rows of the dispatcher's handler
 * table (select, delete, loop), and the hooks the select pipeline fills in the
 * catalog and the statement entry. */
#include <ctime>

#include "select/select_int.h"

// Connects select, delete and loop to the statement dispatcher. f_select_init_hooks registers a
// handler for each statement word and fills the function pointers through which the catalog and
// the statement entry reach the select code. A handler works on the words in its STMT, lets errors
// collect in p->err_code, and returns a non-NULL pointer only when that code is 0. The stubs set
// here give each hook a callable default: for example transac_sql answers -1, which the file
// runner takes as a refusal.
SELECT_HOOKS select_hooks = {
    .transac_sql = [](char *, int *) { return -1; },
    .max_perf =
        [](unsigned int, struct select *pselect, SQL_PARAM *, unsigned int *perr_code) {
            f_not_available("query engine (f_max_perf)", perr_code);
            return pselect;
        },
    .get_fn = [](struct select *, char *, struct cell_array *, int, int,
                 unsigned int *perr_code) { f_not_available("analytic functions (f_get_fn)", perr_code); },
    .hgb_context = [](const char *, int *) -> void * { return NULL; },
    .hgb_get_id = [](void *, unsigned int *) { return -1; },
    .release_parked = [](SQL_PARAM *) {},
};

static void *_f_do_delete(STMT *st)
{
    // The same words run first against the table they name, then once for each child partition,
    // which is passed explicitly. The first error ends the loop, and nothing here undoes the
    // partitions already handled.
    TABLE *table = f_delete(st->words, &st->p->err_code, NULL);
    if (table == NULL || st->p->err_code != 0) return NULL;
    MY_ARRAY *parts = f_get_child_partition_tables(table, NULL);
    for (int i = 0; parts != NULL && i < parts->len && st->p->err_code == 0; i++)
        f_delete(st->words, &st->p->err_code, &GLOBAL_TABLE_LIST[parts->ints[i]]);
    f_my_array_drop(parts);
    return st->p->err_code != 0 ? NULL : table;
}

static void *_f_do_loop(STMT *st)
{
    unsigned int line_fetch_count = 0;
    f_loop(st->words, st->p, NULL, NULL, NULL, &line_fetch_count);
    return st->p->err_code != 0 ? NULL : st->p;
}

static void *_f_do_select(STMT *st)
{
    SQL_PARAM *p = st->p;
    time_t start = time(NULL);
    unsigned int client = st->is_internal == QV_YES ? QV_NO : QV_YES;
    // Only a client select asks for a session. An internal one never holds the gate, so a gate
    // that is not held means a refusal for clients alone.
    qv_release_at_exit gate(client == QV_YES && f_start_select_session(p) == QV_YES, f_stop_select_session);
    if (client == QV_YES && !gate.held()) {
        p->err_code = QV_ERR_VIEW_REFRESHING;
        return NULL;
    }
    if (st->pre_parse != NULL && st->pre_parse->with_sqls_len > 0)
        p->pre_parse = st->pre_parse;
    else
        f_pre_parse_drop(st->pre_parse, NULL);
    st->pre_parse = NULL;
    // An internal select without WITH blocks of its own gets a pre-parse built from its father's,
    // so names defined in the outer WITH still resolve.
    if (client != QV_YES && p->select_father_pos != -1 && p->pre_parse == NULL) {
        PRE_PARSE *outer = f_select_pre_parse(p->select_father_pos);
        if (outer != NULL) p->pre_parse = f_pre_parse_factory(outer);
    }
    CELL_ARRAY *words = f_pre_select(st->words);
    st->words = NULL; /* handed to the select pipeline */
    // Read before f_select runs, so the record carries the epoch from before its data was read,
    // even if the epoch moves during the run.
    const unsigned long epoch = f_reply_cache_epoch();
    struct select *psel = f_select(words, p, NULL, NULL, NULL, st->received, &p->err_code);
    /* a record left running would hold its view for ever against drops and refreshes */
    qv_release_at_exit drop_on_throw(true, [&psel] {
        if (psel != NULL) f_drop_select(psel);
    });
    if (psel != NULL) f_select_begin_epoch(psel, epoch);
    // The return below looks only at err_code, so a missing record must not leave it at 0.
    if (psel == NULL && p->err_code == 0) p->err_code = QV_ERR_INTERNAL;
    if (psel != NULL && p->err_code == 0) f_select_child_runs(psel, p, st->received, &p->err_code);
    if (psel != NULL && p->err_code != 0) {
        /* a failed child run: the first run's record would otherwise stay
         * "running" for ever, and a drop or refresh of its view wait for it */
        f_drop_select(psel);
        psel = NULL;
    }
    if (psel != NULL) {
        f_select_after_runs(psel, p, (unsigned int)(time(NULL) - start));
        p->select_pos = f_select_slot(psel);
    }
    // From here the record outlives this function; a guard still armed would drop the reply just
    // handed over.
    drop_on_throw.dismiss();
    gate.release();
    return st->p->err_code != 0 ? NULL : psel;
}

void f_select_init_hooks(void)
{
    for (const char *word : {"select", "select_all", "select_slow", "__pre_sql_start__"})
        f_set_stmt_handler(word, _f_do_select);
    f_set_stmt_handler("delete", _f_do_delete);
    f_set_stmt_handler("loop", _f_do_loop);

    catalog_hooks.drop_cache = f_drop_cache;
    catalog_hooks.drop_col_type_check_cache = f_drop_col_type_check_cache;
    catalog_hooks.select_reads_view = f_select_reads_view;
    catalog_hooks.exec_file = f_exec_file;
    catalog_hooks.table_loop_free = f_table_loop_free;
    catalog_hooks.where_delete_lines = f_where_delete_lines;
    catalog_hooks.drop_where_at = f_drop_where_at;

    entry_hooks.compute_exec = fn_compute_exec2;
    entry_hooks.print_logs = f_print_logs;
    entry_hooks.select_formula_io = f_select_formula_io;
    entry_hooks.col_type_check_formula_io = f_col_type_check_formula_io;
    entry_hooks.tmp_col_type2_drop = f_tmp_col_type2_drop;
}

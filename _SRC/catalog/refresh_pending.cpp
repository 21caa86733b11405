/* The pending changes that the refresh of dirty objects applies to a table: the
 * update side of a loop (new values, deleted lines) and a pending delete. Both
 * rewrite the affected column arrays in one pass over the table's lines. */
#include <climits>

#include "catalog/catalog_int.h"

/* what one pass keeps and changes: two ascending line lists and the new values */
typedef struct line_rewrite {
    ARRAY *deleted; /* lines left out, may be NULL */
    unsigned int deleted_count;
    ARRAY *updated; /* lines that take new values, may be NULL */
    unsigned int updated_count;
    std::vector<ARRAY *> new_ivals; /* per table column: the new ivals by update rank, or NULL */
    std::vector<bool> rewritten;    /* per table column: gets a new array */
} LINE_REWRITE;

/* a new column array like the old one (option, block kind, temporary flag),
 * named after the table */
static ARRAY *array_like(TABLE *t, ARRAY *old)
{
    return f_array_init(NULL, t->table_name, old->option, old->small_block, old->is_tmp);
}

/* the saved repository may still name the old array: it goes at the next save */
static void retire_array(ARRAY *old)
{
    if (DIRTY_ARRAY_POS_LIST && old->is_tmp != QV_YES && old->array_pos != 0)
        f_array_put(DIRTY_ARRAY_POS_LIST, old->array_pos);
    else
        f_array_drop(old);
}

/* the next line of an ascending list at or after `line`, UINT_MAX past its end */
static unsigned int next_at_least(ARRAY *list, unsigned int count, unsigned int *cursor, unsigned int line)
{
    while (*cursor < count && f_array_get(list, *cursor) < line) (*cursor)++;
    return *cursor < count ? f_array_get(list, *cursor) : UINT_MAX;
}

/* one pass over lines 0 to line_count - 1; returns the number of lines kept */
static unsigned int rewrite_lines(TABLE *t, const LINE_REWRITE &r)
{
    unsigned int n = t->col_count, di = 0, ui = 0, kept = 0;
    std::vector<ARRAY *> fresh(n, NULL);
    std::vector<THREAD_BLOCK *> th(n, NULL);
    for (unsigned int c = 0; c < n; c++)
        if (r.rewritten[c]) {
            fresh[c] = array_like(t, t->piline_to_ival_list[c]);
            th[c] = f_th_block_factory2(t->piline_to_ival_list[c]);
        }
    for (unsigned int line = 0; line < t->line_count; line++) {
        bool is_updated = next_at_least(r.updated, r.updated_count, &ui, line) == line;
        if (next_at_least(r.deleted, r.deleted_count, &di, line) == line) {
            if (is_updated) ui++; /* a deleted line's new values are passed over */
            continue;
        }
        for (unsigned int c = 0; c < n; c++) {
            if (!fresh[c]) continue;
            unsigned int v = is_updated && r.new_ivals[c]
                                 ? f_array_get(r.new_ivals[c], ui)
                                 : f_array_get2(t->piline_to_ival_list[c], line, th[c]);
            f_array_put(fresh[c], v);
        }
        if (is_updated) ui++;
        kept++;
    }
    for (unsigned int c = 0; c < n; c++) {
        if (!fresh[c]) continue;
        f_th_block_free(th[c]);
        retire_array(t->piline_to_ival_list[c]);
        t->piline_to_ival_list[c] = fresh[c];
    }
    return kept;
}

void f_apply_update(TABLE *ptable)
{
    TABLE_LOOP *u = ptable->update;
    if (!u) return;
    f_log_s("committing update for table %s", ptable->table_name, QV_LOG_REFRESH, 8);
    f_log("deleted_line_count : %s", (int)u->deleted_line_count, QV_LOG_REFRESH, 8);
    f_log("updated_line_count : %s", (int)u->updated_line_count, QV_LOG_REFRESH, 8);
    LINE_REWRITE r = {u->deleted_ilines,
                      u->deleted_line_count,
                      u->updated_ilines,
                      u->updated_line_count,
                      std::vector<ARRAY *>(ptable->col_count, NULL),
                      std::vector<bool>(ptable->col_count, u->deleted_line_count > 0)};
    for (unsigned int k = 0; k < u->col_count; k++) {
        unsigned int c = u->col_poss[k];
        QV_ASSERT(c < ptable->col_count);
        r.new_ivals[c] = u->col_ivals[k];
        r.rewritten[c] = true;
    }
    ptable->line_count = rewrite_lines(ptable, r);
    ptable->update = NULL;
    catalog_hooks.table_loop_free(u);
    /* a permission table's rights follow its rows at the next permission refresh */
    ptable->permission_already_good = QV_NO;
}

void f_apply_delete(TABLE *ptable, unsigned int migrate_to_big_online)
{
    if (ptable->where_pos_delete < 0) return;
    QV_ASSERT(migrate_to_big_online == QV_NO);
    f_log_s("committing delete for table %s", ptable->table_name, QV_LOG_REFRESH, 8);
    int where_pos = ptable->where_pos_delete;
    unsigned int count = 0;
    ARRAY *lines = catalog_hooks.where_delete_lines(where_pos, &count);
    if (!lines) count = 0;
    LINE_REWRITE r = {lines,
                      count,
                      NULL,
                      0,
                      std::vector<ARRAY *>(ptable->col_count, NULL),
                      std::vector<bool>(ptable->col_count, true)};
    ptable->line_count = rewrite_lines(ptable, r);
    ptable->where_pos_delete = -1;
    catalog_hooks.drop_where_at(where_pos);
    ptable->permission_already_good = QV_NO;
}

/* Column resolution: turns a column name, in the context of a view or of one
 * table, into table, column and view positions, and gives the col_type of any
 * resolved column. */

#include "catalog/catalog_int.h"

// Fills a COL_INFO with a position triple (table, column, table within the view) for a name and
// answers QV_YES or QV_NO. The select and where entry points differ only in from_select_clause;
// both end in _is_column_in_view, which tries the special names, then the view's tables or the
// single table, then computed columns. Checking what a computed column needs calls
// _is_column_in_view again, with computed columns switched off. f_get_col_type goes the other way,
// from a stored tab_pos and col_pos to the col_type.
static void info_init(COL_INFO *info, const char *col_name)
{
    info->tab_pos = info->col_pos = info->tab_pos_in_view = -1;
    info->op = -1;
    info->params = info->in_memory_col_name = info->lua_var = NULL;
    info->before_select_done_yn = info->after_select_done_yn = 'n';
    // Copied before cut_parameters can shorten col_name, so the stored name keeps its parameters.
    // Whoever passed info must free it whatever the result, as needs_resolve does.
    info->col_name = cat_strdup(col_name);
}

static void set_position(COL_INFO *info, int tab_pos, int col_pos, int tab_pos_in_view)
{
    info->tab_pos = tab_pos;
    info->col_pos = col_pos;
    info->tab_pos_in_view = tab_pos_in_view;
}

/* a qualified name has exactly one '#' splitting it in two parts */
static bool split_qualifier(const std::string &name, std::string &table, std::string &column)
{
    // "t#c" gives "t" and "c"; "#c", "t#" and "a#b#c" are refused and leave both outputs
    // untouched, so the caller then looks up the whole name as a column.
    size_t p = name.find('#');
    if (p == std::string::npos || p == 0 || p + 1 == name.size() ||
        name.find('#', p + 1) != std::string::npos)
        return false;
    table = name.substr(0, p);
    column = name.substr(p + 1);
    return true;
}

/* dimension tables first, where a table that holds lines wins; then the first table */
static bool resolve_in_view(VIEW *pview, const std::string &name, COL_INFO *info)
{
    std::string qualifier, column = name;
    bool qualified = split_qualifier(name, qualifier, column);
    bool found = false;
    unsigned int n = cat_view_table_count(pview);
    for (unsigned int j = 1; j < n; j++) {
        TABLE *t = &GLOBAL_TABLE_LIST[cat_view_tab_pos(pview, j)];
        if (qualified && qualifier != t->table_name) continue;
        unsigned int c = f_get_col_pos(t, column.c_str());
        if (c == QV_NO) continue;
        // A later match overwrites an earlier one: if tables 1 and 3 both match and neither holds
        // lines, tab_pos_in_view ends as 3.
        set_position(info, (int)t->tab_pos, (int)c, (int)j);
        found = true;
        if (t->line_count != IVAL_FIRST) return true;
    }
    if (found || n == 0) return found;
    TABLE *first = &GLOBAL_TABLE_LIST[cat_view_tab_pos(pview, 0)];
    if (qualified) {
        // The first table may be a partition, so the qualifier is compared with the name stripped
        // of its partition part, while dimension tables compare table_name as it is.
        char *parent = f_remove_partion_from_str(first->table_name);
        bool same = qualifier == parent;
        cat_strfree(&parent);
        if (!same) return false;
    }
    unsigned int c = f_get_col_pos(first, column.c_str());
    if (c == QV_NO) return false;
    set_position(info, (int)first->tab_pos, (int)c, 0);
    return true;
}

/* cuts "name(params)" or "name#params#" in place; the parameters or NULL */
static char *cut_parameters(char *col_name)
{
    size_t len = strlen(col_name);
    if (len == 0) return NULL;
    char last = col_name[len - 1];
    char open = last == ')' ? '(' : (last == '#' ? '#' : 0);
    if (!open) return NULL;
    // The first opening mark counts: "f(x)" gives "x" and leaves "f", "c#a#b#" gives "a#b". In
    // "c#" the only '#' is the closing one, so there are no parameters.
    char *p = strchr(col_name, open);
    if (!p || p == col_name + len - 1) return NULL;
    std::string params(p + 1, col_name + len - 1);
    *p = 0;
    return cat_strdup(params.c_str());
}

/* every column a computed column needs must be a column of the view */
static bool needs_resolve(const CATALOG_COMPUTED_COL *cc, VIEW *pview)
{
    const COMPUTED_COL_PREREQ *pre = cc->prereq;
    if (!pre || !pre->needed_col) return true;
    for (int i = 0; i < pre->needed_col->needed_col_count; i++) {
        COL_INFO need;
        std::string needed = pre->needed_col->needed_col_names[i];
        // Passing QV_NO for is_max_perf ends the recursion after one level, so a computed column
        // cannot satisfy another's need. The lookup may cut its name in place, hence the copy in
        // needed.
        unsigned int ok = _is_column_in_view(&needed[0], pview, NULL, QV_YES, QV_NO, NULL, &need);
        cat_strfree(&need.col_name);
        if (ok != QV_YES) return false;
    }
    return true;
}

static void computed_column(char *col_name, VIEW *pview, unsigned int is_max_perf, COL_INFO *info)
{
    // This cuts the caller's buffer even when is_max_perf is off, so col_name must be writable and
    // may come back shorter.
    char *params = cut_parameters(col_name);
    CATALOG_COMPUTED_COL found;
    CATALOG_COMPUTED_COL *cc =
        is_max_perf == QV_YES && catalog_hooks.computed_col_by_name(col_name, &found) == QV_YES ? &found
                                                                                                : NULL;
    bool matched = info->col_pos != -1;
    // Only an explicit 'n' lets a real column win; without a prereq the computed column replaces
    // it.
    bool priority = cc && !(cc->prereq && cc->prereq->priority_over_real_column_yn == 'n');
    if (cc && (!matched || priority) && needs_resolve(cc, pview)) {
        set_position(info, COL_COMPUTED_TAB_POS, cc->col_pos, -1);
        info->params = params;
        // Ownership has moved to info, so the free below must not see the pointer.
        params = NULL;
    }
    cat_strfree(&params);
}

unsigned int _is_column_in_view(char *col_name, VIEW *pview, TABLE *ptable_delete,
                                unsigned int from_select_clause, unsigned int is_max_perf,
                                struct select *_psel, COL_INFO *info)
{
    info_init(info, col_name);
    std::string name = col_name;
    if (from_select_clause != QV_YES && name == "end_user") {
        set_position(info, COL_END_USER_POS, COL_END_USER_POS, -1);
        return QV_YES;
    }
    if (pview && pview == QV_NO_VIEW_OBJ) {
        if (from_select_clause != QV_YES) return QV_NO;
        set_position(info, COL_NO_VIEW_POS, COL_NO_VIEW_POS, -1);
        return QV_YES;
    }
    if (pview && from_select_clause == QV_YES && name == "*") {
        set_position(info, (int)cat_view_tab_pos(pview, 0), 0, 0);
        return QV_YES;
    }
    if (pview) {
        // The result is ignored because a computed column may still replace or supply the match;
        // col_pos decides at the end.
        resolve_in_view(pview, name, info);
    } else if (ptable_delete) {
        unsigned int c = f_get_col_pos(ptable_delete, col_name);
        if (c != QV_NO) {
            set_position(info, (int)ptable_delete->tab_pos, (int)c, -1);
            // A real column of ptable_delete returns here, so a computed column cannot take
            // priority over it as it can in a view.
            return QV_YES;
        }
    } else {
        return QV_NO;
    }
    computed_column(col_name, pview, is_max_perf, info);
    return info->col_pos != -1 ? QV_YES : QV_NO;
}

unsigned int is_column_in_view_new(char *col_name, VIEW *pview, TABLE *ptable_delete,
                                   unsigned int from_select_clause, unsigned int is_max_perf,
                                   struct select *_psel, COL_INFO *info)
{
    return _is_column_in_view(col_name, pview, ptable_delete, from_select_clause, is_max_perf, _psel, info);
}

unsigned int is_column_in_view_select(char *col_name, VIEW *pview, TABLE *ptable_delete,
                                      unsigned int is_max_perf, struct select *psel, COL_INFO *info)
{
    return is_column_in_view_new(col_name, pview, ptable_delete, QV_YES, is_max_perf, psel, info);
}

unsigned int is_column_in_view_where(char *col_name, VIEW *pview, TABLE *ptable_delete,
                                     unsigned int is_max_perf, struct select *psel, COL_INFO *info)
{
    return is_column_in_view_new(col_name, pview, ptable_delete, QV_NO, is_max_perf, psel, info);
}

COL_TYPE *f_get_col_type(int tab_pos, int col_pos)
{
    if (tab_pos == COL_END_USER_POS) return f_get_col_type_by_name("end_user");
    if (tab_pos == COL_COMPUTED_TAB_POS) {
        CATALOG_COMPUTED_COL cc;
        // For a computed column, col_pos is its position among the computed columns, not within a
        // table.
        return catalog_hooks.computed_col_by_pos(col_pos, &cc) == QV_YES ? cc.dest_ct : NULL;
    }
    if (tab_pos < 0 || tab_pos == COL_NO_VIEW_POS || (unsigned int)tab_pos >= GLOBAL_OBJECT_POS) return NULL;
    TABLE *t = &GLOBAL_TABLE_LIST[tab_pos];
    if (col_pos < 0 || (unsigned int)col_pos >= t->col_count) return NULL;
    return t->pcol_type_list[col_pos];
}

/* Views: the create view statement, new versions of a view, the dirty flags and
 * the lookups of the views that use a table. */

#include "catalog/catalog_int.h"

/* state of one create view statement */
struct ViewBuild {
    // Stays NULL until register_view obtains a record, which is how f_create_view knows whether a
    // failed statement leaves something to release.
    VIEW *v = NULL;
    // Set only when the name is already taken: the view in service, against which settle_version
    // compares the new version. NULL means a first creation.
    VIEW *current = NULL;
    std::string name;
    std::vector<std::string> w;
    // The parsers move this on only after accepting a word, so after an error it still points at
    // the word that was refused.
    size_t i = 0;
    std::vector<unsigned int> tables; /* table positions in view order */
};

// Looks at the current word without consuming it. Past the end it returns a static empty string,
// so callers can compare without a bounds test and a missing word fails like a wrong one.
static const std::string &word(ViewBuild &b)
{
    static const std::string none;
    const std::string &s = b.i < b.w.size() ? b.w[b.i] : none;
    if (b.i < b.w.size()) f_log_s("SQL word -> %s", s.c_str(), QV_LOG_REFRESH, 5);
    return s;
}

/* a valid table named by the current word, or NULL after logging */
static TABLE *table_word(ViewBuild &b, const char *log_text)
{
    // The bounds test makes a statement that ends after "from", "," or "and" fail as an unknown
    // table with an empty name in the log.
    TABLE *t = b.i < b.w.size() ? f_get_table_by_name(word(b).c_str()) : NULL;
    if (!t) f_log_s(log_text, b.i < b.w.size() ? b.w[b.i].c_str() : "", QV_LOG_INSERT, 10);
    return t;
}

// Each entry of the table pairs an expected word with the code returned when it is wrong; the NULL
// entry stands for the view name, which may be neither a keyword nor a refused name. "create view
// v1 as table" stops at the fifth word and returns 21. On success the index rests on the first
// table name.
static unsigned int head_words(ViewBuild &b)
{
    static const struct {
        const char *word;
        unsigned int code;
    } head[] = {{"create", 3}, {"view", 32}, {NULL, 7}, {"as", 5}, {"select", 21}, {"*", 22}, {"from", 23}};
    for (const auto &h : head) {
        const std::string &s = word(b);
        // A statement that ends early gets the code of the word it lacks: "create view v1" returns
        // 5.
        if (b.i >= b.w.size()) return h.code;
        if (h.word ? s != h.word
                   : catalog_hooks.is_keyword(s.c_str()) == QV_YES || cat_name_refused(s.c_str()) == QV_YES)
            return h.code;
        b.i++;
    }
    return 0;
}

// Each position goes both to b.tables and to the view's own array, in the same order, since later
// steps take entry 0 as the first table. The list ends at the first word that is not a comma,
// which where_part then judges.
static unsigned int from_list(ViewBuild &b)
{
    for (;;) {
        TABLE *t = table_word(b, "  -> not a table : %s #2");
        if (!t) return 34;
        // A big table is accepted in first place only, while b.tables is still empty.
        if (!b.tables.empty() && t->is_big_table == QV_YES) return 92;
        b.tables.push_back(t->tab_pos);
        f_array_put(b.v->ptab_pos_in_view_to_tab_pos, t->tab_pos);
        b.i++;
        if (b.i >= b.w.size() || word(b) != ",") return 0;
        // A comma commits to another table, so "from a," returns 34 on the next turn.
        b.i++;
    }
}

/* one side of a condition: table "." column; fills the table and column positions */
static unsigned int condition_side(ViewBuild &b, const char *log_text, unsigned int *ptab, unsigned int *pcol)
{
    TABLE *t = table_word(b, log_text);
    if (!t) return 34;
    bool listed = false;
    // The table must exist and also stand in the from list; a known table that is not listed gives
    // 41.
    for (unsigned int pos : b.tables) listed = listed || pos == t->tab_pos;
    if (!listed) return 41;
    b.i++;
    if (word(b) != ".") return 39;
    b.i++;
    const std::string &column = word(b);
    // The column is looked up in the table f_get_table_new returns, while the position stored
    // below is that of the named table. A condition can therefore use a column that only a pending
    // version has.
    TABLE *tn = f_get_table_new(t);
    unsigned int col = b.i < b.w.size() ? f_get_col_pos(tn, column.c_str()) : QV_NO;
    if (col == QV_NO) {
        f_log_s("table name : %s", t->table_name, QV_LOG_GLOBAL, 10);
        f_log_s("column name : %s", column.c_str(), QV_LOG_GLOBAL, 10);
        return 35;
    }
    b.i++;
    *ptab = t->tab_pos;
    *pcol = col;
    return 0;
}

// Reads "a.x = b.y" conditions joined by "and". The statement may end right after the from list,
// but any other word there than "where" gives 27.
static unsigned int where_part(ViewBuild &b)
{
    if (b.i >= b.w.size()) return 0;
    if (word(b) != "where") return 27;
    b.i++;
    for (;;) {
        // Left table, left column, right table, right column: the order cat_join_desc's readers
        // rely on.
        unsigned int d[4], err;
        if ((err = condition_side(b, "  -> not a table : %s #3", &d[0], &d[1]))) return err;
        if (word(b) != "=") return 40;
        b.i++;
        if ((err = condition_side(b, "  -> not a table : %s #4", &d[2], &d[3]))) return err;
        for (unsigned int k = 0; k < 4; k++)
            f_cell_array_put_u_int(b.v->pwhere_pos_to_join_desc, b.v->join_count, d[k]);
        // Raised only after the four values are stored under the old count, so the count is also
        // the next free line of the descriptor.
        b.v->join_count++;
        if (b.i >= b.w.size()) return 0;
        if (word(b) != "and") return 33;
        b.i++;
    }
}

/* two conditions between the same tables give 66; a table in no condition 37 */
static unsigned int check_conditions(ViewBuild &b)
{
    // A view without conditions passes here whatever the number of its tables.
    if (b.v->join_count == 0) return 0;
    std::vector<std::vector<unsigned int>> d;
    for (unsigned int c = 0; c < b.v->join_count; c++) d.push_back(cat_join_desc(b.v, c));
    // Each pair is compared once, in both directions. Descriptors {1,5,2,6} and {2,7,1,3} both
    // join tables 1 and 2, so they give 66 although the sides are swapped.
    for (unsigned int c = 0; c < d.size(); c++)
        for (unsigned int e = 0; e < c; e++)
            if ((d[c][0] == d[e][0] && d[c][2] == d[e][2]) || (d[c][0] == d[e][2] && d[c][2] == d[e][0]))
                return 66;
    // With "from a, b, c where a.x = b.x" table c is on no side, so the result is 37.
    for (unsigned int pos : b.tables) {
        bool used = false;
        for (const auto &x : d) used = used || x[0] == pos || x[2] == pos;
        if (!used) return 37;
    }
    return 0;
}

// Asks for a record under the wanted name. If that fails, the name is taken as existing and a
// second record is requested, so a new version of v1 is built as "__NEW_v1__" while v1 stays in
// place.
static unsigned int register_view(ViewBuild &b)
{
    unsigned int pos = 0, err = 0;
    std::string reg_name = b.name;
    b.v = (VIEW *)f_get_object(b.name.c_str(), OBJ_VIEW, QV_YES, &pos, &err);
    if (!b.v) {
        f_log_s("view already exists, computing new view version", NULL, QV_LOG_GLOBAL, 10);
        if (b.name.find("#refresh_online#") != std::string::npos) return 205;
        b.current = f_get_view_by_name(b.name.c_str());
        reg_name = "__NEW_" + b.name + "__";
        err = 0;
        b.v = (VIEW *)f_get_object(reg_name.c_str(), OBJ_VIEW, QV_YES, &pos, &err);
        // The fallback to 1 keeps the result non-zero even if no code was set; a zero would let
        // build_view go on without a record.
        if (!b.v || !b.current) return err ? err : 1;
    }
    VIEW *v = b.v;
    v->view_pos = pos;
    v->is_dirty = QV_NO;
    // A new view has no images yet, and a refresh statement builds images only for views with this
    // flag set.
    v->is_max_perf_dirty = QV_YES;
    v->ptab_pos_in_view_to_tab_pos = f_array_init_small(NULL, v->view_name, "");
    v->pwhere_pos_to_join_desc = f_cell_array_init_small(NULL, v->view_name, "", QV_YES);
    v->join_count = 0;
    return 0;
}

/* step 6: a refresh-online child covers only the first-table lines its parent lacks */
static void mark_partial(ViewBuild &b)
{
    // A new version is registered under its "__NEW_" name, so the parent has to be searched with
    // the name of the current view.
    const char *name = b.current ? b.current->view_name : b.v->view_name;
    VIEW *parent = f_get_parent_refresh_online_view(name, QV_NO, QV_YES);
    if (!parent) return;
    VIEW *v = b.v;
    v->is_partial_view = QV_YES;
    TABLE *first = &GLOBAL_TABLE_LIST[b.tables[0]];
    // Without a big first table the first line set by f_init_view_members stands.
    if (first->is_big_table != QV_YES) return;
    unsigned int count = f_get_rel_matrix_irel_count(parent->rel_matrix_pos);
    v->big_table_first_iline = first->hide_parent_view_yn == 'y' || count == 0 ? IVAL_FIRST : count;
}

/* step 9: a new version is kept only when it differs from the current view */
static VIEW *settle_version(ViewBuild &b)
{
    if (!b.current) return b.v;
    if (f_view_signature_changed(b.current, b.v) == QV_YES) {
        b.v->is_dirty = QV_YES;
        cat_put_altered_pair(OLD_ALTERED_VIEW_POS_LIST, NEW_ALTERED_VIEW_POS_LIST, b.current->view_pos,
                             b.v->view_pos);
        return b.v;
    }
    // Read before the drop, because the record is given up on the next line.
    unsigned int partial = b.v->is_partial_view;
    f_drop_view(b.v);
    if (partial == QV_YES) f_set_view_status(b.current, QV_STATUS_RUNNING);
    return b.current;
}

// The parsing steps run in order and the first non-zero code ends the chain. Once the joins exist,
// each way out drops them again, as they serve only this build.
static unsigned int build_view(ViewBuild &b, unsigned int *perr_code)
{
    unsigned int err;
    if ((err = head_words(b)) || (err = from_list(b)) || (err = where_part(b)) || (err = check_conditions(b)))
        return err;
    if (!f_create_joins_for_view(b.v, perr_code)) return *perr_code;
    REL_MATRIX *rm = f_create_rel_matrix(b.v, perr_code);
    if (!rm) {
        f_drop_join_for_view(b.v);
        return *perr_code;
    }
    b.v->rel_matrix_pos = rm->rel_matrix_pos;
    // Must come before mark_partial: it resets is_partial_view and big_table_first_iline, and
    // would wipe out what mark_partial sets.
    f_init_view_members(b.v);
    mark_partial(b);
    // A new version is not filled here; settle_version either drops it or flags it dirty.
    if (b.current)
        err = 0;
    else if (cat_view_reads_pending_version(b.v) == QV_YES)
        /* the conditions name the new version's columns, which the current table may not have until
         * the refresh of dirty objects swaps them in; like the views the alteration found, it fills it */
        b.v->is_dirty = QV_YES;
    else
        err = f_build_propagation(b.v, NULL, 0, NULL, NULL, NULL, NULL);
    f_drop_join_for_view(b.v);
    return err;
}

// Registers the record first, then parses into it, and compares it with the current view last. The
// returned view may thus be the existing one when the statement changes nothing. On failure the
// result is NULL and the code is in *perr_code.
VIEW *f_create_view(CELL_ARRAY *pSQL_WORDS, unsigned int *perr_code)
{
    ViewBuild b;
    b.w = f_words(pSQL_WORDS);
    b.name = b.w.size() > 2 ? b.w[2] : std::string();
    // The name is needed before registration, ahead of the full check in head_words. The code
    // still names the earliest faulty word: "create" alone gives 32, not 7.
    if (b.name.empty() || cat_name_refused(b.name.c_str()) == QV_YES) {
        *perr_code = b.w.empty() || b.w[0] != "create" ? 3 : (b.w.size() < 2 || b.w[1] != "view" ? 32 : 7);
        return NULL;
    }
    unsigned int err = register_view(b);
    if (!err) err = build_view(b, perr_code);
    if (err) {
        *perr_code = err;
        // NULL when registration itself failed, and then there is nothing to release.
        if (b.v) {
            cat_set_status(&b.v->status, QV_STATUS_FREE);
            cat_release_view(b.v);
        }
        return NULL;
    }
    if (b.v->is_partial_view != QV_YES) f_set_view_status(b.v, QV_STATUS_VALID);
    return settle_version(b);
}

// Stops at the first difference. Conditions and tables are compared position by position, so the
// same ones written in another order also count as a change.
unsigned int f_view_signature_changed(VIEW *v1, VIEW *v2)
{
    if (v1->join_count != v2->join_count) return QV_YES;
    if (v1->pwhere_pos_to_join_desc->pcell_len_arr->small_val_pos !=
        v2->pwhere_pos_to_join_desc->pcell_len_arr->small_val_pos)
        return QV_YES;
    for (unsigned int c = 0; c < v1->join_count; c++) {
        std::vector<unsigned int> d1 = cat_join_desc(v1, c), d2 = cat_join_desc(v2, c);
        for (unsigned int k = 0; k < 4; k++)
            if (d1[k] != d2[k]) return QV_YES;
    }
    /* a view over other tables is another view, whatever its conditions */
    unsigned int n = cat_view_table_count(v1);
    // Equal counts are what allow the loop below to index both views with one bound.
    if (n != cat_view_table_count(v2)) return QV_YES;
    for (unsigned int i = 0; i < n; i++)
        if (cat_view_tab_pos(v1, i) != cat_view_tab_pos(v2, i)) return QV_YES;
    return QV_NO;
}

/* calls fn(view) for every valid view that is not partial and that the table
 * affects; stops when fn answers false */
template <typename F> static void for_affected_views(TABLE *ptable, F fn)
{
    for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++) {
        VIEW *v = cat_view_at(pos);
        if (!v || v->is_partial_view == QV_YES) continue;
        unsigned int n = cat_view_table_count(v);
        for (unsigned int j = 0; j < n; j++) {
            if (cat_view_tab_pos(v, j) != ptable->tab_pos) continue;
            TABLE *first = &GLOBAL_TABLE_LIST[cat_view_tab_pos(v, 0)];
            // A merge dimension of a view over a big first table does not count as affecting it;
            // the same table in first place does.
            bool merge_dimension =
                j != 0 && ptable->is_merge_table == QV_YES && first->is_big_table == QV_YES;
            if (!merge_dimension && !fn(v)) return;
            // One match is enough: a view that lists the table twice is reported once.
            break;
        }
    }
}

void f_flag_views_dirty(TABLE *ptable)
{
    for_affected_views(ptable, [](VIEW *v) {
        v->is_dirty = QV_YES;
        return true;
    });
}

unsigned int f_has_views_dirty(TABLE *ptable)
{
    unsigned int dirty = QV_NO;
    for_affected_views(ptable, [&](VIEW *v) {
        if (v->is_dirty == QV_YES) dirty = QV_YES;
        // Answering false at the first dirty view ends the walk.
        return dirty == QV_NO;
    });
    return dirty;
}

// Wider than for_affected_views: partial views and merge dimensions count too. Returns the first
// match in object order, or NULL.
VIEW *f_has_views(TABLE *ptable)
{
    for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++) {
        VIEW *v = cat_view_at(pos);
        if (!v) continue;
        for (unsigned int j = 0; j < cat_view_table_count(v); j++)
            if (cat_view_tab_pos(v, j) == ptable->tab_pos) return v;
    }
    return NULL;
}

MY_ARRAY *f_get_views_for_partition(TABLE *ptable, MY_ARRAY *ret)
{
    std::vector<int> found;
    for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++) {
        VIEW *v = cat_view_at(pos);
        // The count test protects the read of table 0. A view that uses the table only as a
        // dimension is left out.
        if (v && v->is_partial_view != QV_YES && cat_view_table_count(v) > 0 &&
            cat_view_tab_pos(v, 0) == ptable->tab_pos)
            found.push_back((int)pos);
    }
    return cat_my_array_of_ints(ret, found);
}

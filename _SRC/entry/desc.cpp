/* The desc statement: lists the catalog (views, tables, col_types, or the
 * statements that create them), contexts, computed columns, parameters and the
 * reply script's functions, as a table built through the reply script. */
#include <cstring>
#include <string>
#include <vector>

#include <lua.hpp>

#include "catalog/catalog.h"
#include "entry/entry.h"
#include "storage/storage.h"

/* one reply line being made: texts and numbers by column */
struct desc_row {
    // The three vectors run in parallel: index i in each describes the same column, so a value
    // must be added through t or n, which push to all of them.
    std::vector<std::string> texts;
    std::vector<double> nums;
    std::vector<char> is_text;
    desc_row &t(const std::string &s)
    {
        texts.push_back(s);
        nums.push_back(0);
        is_text.push_back(1);
        return *this;
    }
    // The empty text is only a placeholder that keeps the vectors the same length; is_text tells
    // _f_put to ignore it.
    desc_row &n(double v)
    {
        texts.emplace_back();
        nums.push_back(v);
        is_text.push_back(0);
        return *this;
    }
};

// The request borrows its strings: kind and name must stay alive until f_describe_lua returns, as
// nothing here copies or frees them.
typedef struct desc_req {
    const char *kind; /* NULL, or "view", "table", "col_type", "context", ... */
    const char *name; /* NULL, or the object name */
    unsigned int verbose;
    unsigned int sql;
} DESC_REQ;

static const char *yn(unsigned int flag)
{
    return flag == QV_YES ? "y" : "n";
}

// A NULL text marks a column as a number. The text pointers point into r, so r has to outlive the
// call; the callers pass a temporary, which lives until the full expression ends.
static unsigned int _f_put(lua_State *L, const desc_row &r)
{
    std::vector<REPLY_VAL> vals(r.texts.size());
    for (size_t i = 0; i < vals.size(); i++) {
        vals[i].text = r.is_text[i] ? r.texts[i].c_str() : NULL;
        vals[i].num = r.nums[i];
    }
    return f_lua_put_row(L, vals.data(), (int)vals.size());
}

/* the words of a statement, ";" added, joined with blanks */
static std::string _f_statement_row(CELL_ARRAY *words)
{
    std::string s;
    // Each word is followed by a blank, so the words "a" and "b" come out as "a b ;" with a blank
    // before the semicolon.
    for (const std::string &w : f_words(words)) s += w + " ";
    // The array is consumed here, so callers hand over a freshly made one and must not touch it
    // afterwards.
    f_cell_array_drop(words);
    return s + ";";
}

/* ------------------------------------------------------------------ headers */

static void _f_header(lua_State *L, const DESC_REQ *rq)
{
    // The second member is 1 for a text column and 0 for a number. Names, order and kinds must
    // match the t and n calls of the function that makes the rows, so a column added here needs
    // its value added there at the same position.
    static const REPLY_COL sql[] = {{"sql", 1}};
    static const REPLY_COL none[] = {{"object_name", 1}, {"object_type", 1}};
    static const REPLY_COL col_type[] = {{"col_type_name", 1}, {"data_type", 1}, {"ival_count", 0}};
    static const REPLY_COL views[] = {{"view_name", 1},   {"table_count", 0},    {"rel_count", 0},
                                      {"is_dirty", 1},    {"is_mp_dirty", 1},    {"is_partial", 1},
                                      {"first_iline", 0}, {"mp_rare_count", 0},  {"mp_often_count", 0},
                                      {"mp_count", 0},    {"r_online_count", 0}, {"mp_r_online_count", 0}};
    static const REPLY_COL view[] = {{"view_name", 1}, {"table_name", 1}, {"column_names", 1}};
    static const REPLY_COL view_verbose[] = {
        {"view_name", 1}, {"table_name", 1}, {"column_name", 1}, {"column_type", 1}, {"col_type_name", 1}};
    static const REPLY_COL tables[] = {{"table_name", 1}, {"column_count", 0}, {"line_count", 0},
                                       {"has_delete", 1}, {"has_update", 1},   {"parent_view_hidden", 1}};
    static const REPLY_COL table[] = {
        {"table_name", 1}, {"column_name", 1}, {"column_type", 1}, {"col_type_name", 1}};
    static const REPLY_COL context[] = {{"context_name", 1}, {"is_drop_yn", 1}};
    static const REPLY_COL computed[] = {{"comp_col_name", 1}, {"error", 1}};
    static const REPLY_COL param[] = {
        {"param_name", 1}, {"current_value", 1}, {"comment", 1}, {"is_default", 1}, {"default_value", 1}};
// This is a macro because sizeof needs the array itself: passed to a function, the array would
// decay to a pointer and the column count would be lost.
#define QV_HEADER(h) f_lua_set_header(L, h, (int)(sizeof(h) / sizeof(h[0])))
    // The tests follow the same order as the row functions: sql wins over any kind, then comes the
    // request without a kind. A "function" request without sql matches no branch and sets no
    // header here.
    const char *k = rq->kind;
    if (rq->sql == QV_YES)
        QV_HEADER(sql);
    else if (k == NULL)
        QV_HEADER(none);
    else if (strcmp(k, "col_type") == 0)
        QV_HEADER(col_type);
    else if (strcmp(k, "view") == 0 && rq->name == NULL)
        QV_HEADER(views);
    else if (strcmp(k, "view") == 0)
        rq->verbose == QV_YES ? QV_HEADER(view_verbose) : QV_HEADER(view);
    else if (strcmp(k, "table") == 0 && rq->name == NULL && rq->verbose != QV_YES)
        QV_HEADER(tables);
    else if (strcmp(k, "table") == 0)
        QV_HEADER(table);
    else if (strcmp(k, "context") == 0)
        QV_HEADER(context);
    else if (strcmp(k, "computed_column") == 0)
        QV_HEADER(computed);
    else if (strcmp(k, "parameter") == 0)
        QV_HEADER(param);
#undef QV_HEADER
}

/* ------------------------------------------------------------------ catalog rows */

static bool _f_kind_is(const DESC_REQ *rq, const char *kind)
{
    // The NULL test comes first because strcmp may not be given a NULL kind.
    return rq->kind != NULL && strcmp(rq->kind, kind) == 0;
}

// Gives one row for sql, for a request without a kind, or for the list of views; a named view
// gives a row per table, or per column with verbose. These cases must pick the same layout as
// _f_header. The result is QV_YES unless a put fails.
static unsigned int _f_view_rows(lua_State *L, const DESC_REQ *rq, VIEW *v)
{
    if (rq->sql == QV_YES) return _f_put(L, desc_row().t(_f_statement_row(f_get_view_sql(v, NULL, NULL))));
    if (rq->kind == NULL) return _f_put(L, desc_row().t(v->view_name).t("view"));
    if (rq->name == NULL) {
        unsigned int lines = get_view_line_count(v);
        REL_MATRIX *rm = &GLOBAL_REL_MATRIX_LIST[v->rel_matrix_pos];
        // The count shown is the stored one less 10: 25 gives 15, while 7 gives 0. The test is
        // needed because lines is unsigned and 7 - 10 would wrap to a huge number.
        return _f_put(L, desc_row()
                             .t(v->view_name)
                             .n(rm->table_count)
                             .n(lines < 10 ? 0 : lines - 10)
                             .t(yn(v->is_dirty))
                             .t(yn(v->is_max_perf_dirty))
                             .t(yn(v->is_partial_view))
                             .n(v->big_table_first_iline)
                             .n(v->mp_rarely_used_irels_count)
                             .n(v->mp_often_used_irels_count)
                             .n(v->mp_irel_count)
                             .n(v->refresh_online_count)
                             .n(v->max_perf_refresh_online_count));
    }
    // Once a put fails, ok ends both loops and is handed up, so no further row is tried.
    unsigned int ok = QV_YES;
    for (unsigned int t = 0; t < f_view_table_count(v) && ok == QV_YES; t++) {
        TABLE *table = f_get_table_from_view(v, t);
        if (rq->verbose != QV_YES) {
            std::string cols;
            // The comma goes before every column but the first, giving "a,b,c" with no trailing
            // separator.
            for (unsigned int c = 0; c < table->col_count; c++)
                cols += (c ? "," : "") + f_column_name(table, c);
            ok = _f_put(L, desc_row().t(v->view_name).t(table->table_name).t(cols));
            continue;
        }
        for (unsigned int c = 0; c < table->col_count && ok == QV_YES; c++) {
            COL_TYPE *ct = table->pcol_type_list[c];
            ok = _f_put(L, desc_row()
                               .t(v->view_name)
                               .t(table->table_name)
                               .t(f_column_name(table, c))
                               .t(f_col_type_kind(ct, QV_NO))
                               .t(ct->col_type_name));
        }
    }
    return ok;
}

// Unlike views, tables with verbose and no name are also described column by column; _f_header
// picks its four-column layout under the same condition.
static unsigned int _f_table_rows(lua_State *L, const DESC_REQ *rq, TABLE *t)
{
    if (rq->sql == QV_YES) return _f_put(L, desc_row().t(_f_statement_row(f_get_table_sql(t, NULL))));
    if (rq->kind == NULL) return _f_put(L, desc_row().t(t->table_name).t("table"));
    // The count is read once into a local, so the comparison with 10 and the subtraction below see
    // the same value even while rows are being inserted.
    const unsigned int lines = __atomic_load_n(&t->line_count, __ATOMIC_ACQUIRE); /* inserts publish it */
    if (rq->name == NULL && rq->verbose != QV_YES)
        return _f_put(L, desc_row()
                             .t(t->table_name)
                             .n(t->col_count)
                             .n(lines < 10 ? 0 : lines - 10)
                             .t(t->where_pos_delete != -1 ? "y" : "n")
                             .t(t->update != NULL ? "y" : "n")
                             .t(t->hide_parent_view_yn == 'y' ? "y" : "n"));
    unsigned int ok = QV_YES;
    for (unsigned int c = 0; c < t->col_count && ok == QV_YES; c++) {
        COL_TYPE *ct = t->pcol_type_list[c];
        ok = _f_put(L, desc_row()
                           .t(t->table_name)
                           .t(f_column_name(t, c))
                           .t(f_col_type_kind(ct, QV_YES))
                           .t(ct->col_type_name));
    }
    return ok;
}

// Types with "sys#type#" in their name are left out of sql output and of a request without a kind,
// and appear for kind "col_type" only with verbose. Skipping returns QV_YES, since anything else
// would stop the catalog loop as a failure.
static unsigned int _f_col_type_rows(lua_State *L, const DESC_REQ *rq, COL_TYPE *ct)
{
    bool is_sys = strstr(ct->col_type_name, "sys#type#") != NULL;
    if (rq->sql == QV_YES)
        return is_sys ? QV_YES : _f_put(L, desc_row().t(_f_statement_row(f_get_col_type_sql(ct))));
    if (rq->kind == NULL) return is_sys ? QV_YES : _f_put(L, desc_row().t(ct->col_type_name).t("col_type"));
    if (is_sys && rq->verbose != QV_YES) return QV_YES;
    // The string belongs to this function. The row holds its own copy, and the free further down
    // must be reached on a failed put too, which is why ok is kept and returned last.
    char *type = f_get_col_type_type(ct);
    // A column type may have no index yet; its value count is then shown as 0.
    INDEX *ind = ct->pind_val_to_ival;
    unsigned int count =
        ind == NULL ? 0 : __atomic_load_n(&ind->lval_count, __ATOMIC_ACQUIRE); /* inserts publish it */
    unsigned int ok = _f_put(L, desc_row().t(ct->col_type_name).t(type).n(count < 10 ? 0 : count - 10));
    f_low_free_string(type);
    return ok;
}

// One position serves all the lists: GLOBAL_OBJECT_TYPE_LIST[pos] tells which of the view, table
// and column type lists holds the object at that same pos. The caller holds GLOBAL_OBJECT_MUTEX,
// so positions do not shift during the walk.
static unsigned int _f_catalog_rows(lua_State *L, const DESC_REQ *rq)
{
    bool all = rq->kind == NULL;
    unsigned int ok = QV_YES;
    for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS && ok == QV_YES; pos++) {
        switch (GLOBAL_OBJECT_TYPE_LIST[pos]) {
            case OBJ_VIEW: {
                VIEW *v = &GLOBAL_VIEW_LIST[pos];
                // Entries that are not valid are passed over. Without a kind, a name is compared
                // with objects of every kind, so it can match in more than one list.
                if ((all || _f_kind_is(rq, "view")) && v->status == QV_STATUS_VALID &&
                    (rq->name == NULL || strcmp(rq->name, v->view_name) == 0))
                    ok = _f_view_rows(L, rq, v);
                break;
            }
            case OBJ_TABLE: {
                TABLE *t = &GLOBAL_TABLE_LIST[pos];
                if ((all || _f_kind_is(rq, "table")) && t->status == QV_STATUS_VALID &&
                    (rq->name == NULL || strcmp(rq->name, t->table_name) == 0))
                    ok = _f_table_rows(L, rq, t);
                break;
            }
            case OBJ_COL_TYPE: {
                COL_TYPE *ct = &GLOBAL_COL_TYPE_LIST[pos];
                if ((all || _f_kind_is(rq, "col_type")) && ct->status == QV_STATUS_VALID &&
                    (rq->name == NULL || strcmp(rq->name, ct->col_type_name) == 0))
                    ok = _f_col_type_rows(L, rq, ct);
                break;
            }
        }
    }
    return ok;
}

/* ------------------------------------------------------------------ other lists */

static bool _f_param_is_default(const QV_PARAM *q)
{
    // NULL counts as an empty string, so a parameter with a NULL value and an empty default is at
    // its default.
    const char *v = q->value ? q->value : "", *d = q->default_value ? q->default_value : "";
    return strcmp(v, d) == 0;
}

static unsigned int _f_other_rows(lua_State *L, const DESC_REQ *rq)
{
    bool all = rq->kind == NULL;
    unsigned int ok = QV_YES;
    // Carries the Lua state and the second column through the hooks' void pointer. For everything,
    // kind fills that column, matching object_type; for a single kind it is NULL and the detail
    // from the hook is shown, matching is_drop_yn or error.
    struct named_rows {
        lua_State *L;
        const char *kind; /* the kind column of a desc of everything, NULL for a desc of the kind */
        // Static, so that it can be passed as a plain function pointer; ctx must point to a
        // named_rows.
        static unsigned int put(void *ctx, const char *name, const char *detail)
        {
            named_rows *r = (named_rows *)ctx;
            return _f_put(r->L, desc_row().t(name).t(r->kind ? r->kind : detail));
        }
    };
    if (all || _f_kind_is(rq, "context")) {
        named_rows r = {L, all ? "context" : NULL};
        ok = entry_hooks.each_context(named_rows::put, &r);
    }
    if (ok == QV_YES && (all || _f_kind_is(rq, "computed_column"))) {
        named_rows r = {L, all ? "computed_column" : NULL};
        ok = entry_hooks.each_computed_col(named_rows::put, &r);
    }
    if (all || _f_kind_is(rq, "parameter")) {
        // This lock is taken while f_describe_lua holds GLOBAL_OBJECT_MUTEX. Code that took the
        // two in the opposite order could deadlock with a desc.
        qv_mutex_guard guard(GLOBAL_PARAMS_MUTEX); /* a set replaces a record and frees the old one */
        for (unsigned int i = 0; i < GLOBAL_QV_PARAMS_POS && ok == QV_YES; i++) {
            QV_PARAM *q = GLOBAL_QV_PARAMS[i];
            if (q == NULL) continue;
            bool is_default = _f_param_is_default(q);
            // Parameters at their default appear only for "desc parameter verbose"; a request
            // without a kind lists just the changed ones, even with verbose.
            if (is_default && (all || rq->verbose != QV_YES)) continue;
            ok = _f_put(L, all ? desc_row().t(q->name).t("parameter")
                               : desc_row()
                                     .t(q->name)
                                     .t(q->value ? q->value : "")
                                     .t(q->comment ? q->comment : "")
                                     .t(is_default ? "y" : "n")
                                     .t(q->default_value ? q->default_value : ""));
        }
    }
    // Functions are listed only when asked for by kind, never in a desc of everything. The reply
    // script makes this list itself, so no row is put from here.
    if (ok == QV_YES && _f_kind_is(rq, "function") &&
        f_lua_call_logged(L, "show_functions", "pcall error for show_functions") != QV_YES)
        ok = QV_NO;
    return ok;
}

/* ------------------------------------------------------------------ the statement */

void f_describe_lua(const char *param, const char *name, unsigned int verbose, unsigned int sql,
                    const char *callback, SQL_PARAM *p)
{
    // From here on the state has to be handed back through f_lua_reply_state_give, so a new exit
    // after the NULL test must not skip the end of the function.
    lua_State *L = f_get_lua(NULL, p, p->is_internal);
    if (L == NULL) {
        p->err_code = QV_ERR_REPLY_SCRIPT_LOAD;
        return;
    }
    DESC_REQ rq = {param, name, verbose, sql};
    unsigned int ok;
    {
        qv_mutex_guard g(GLOBAL_OBJECT_MUTEX); /* the catalog holds still while it is described */
        // The header goes first because the rows that follow are laid out by its columns.
        _f_header(L, &rq);
        ok = _f_catalog_rows(L, &rq);
        // With sql the reply has a single column of statements, which the rows of contexts,
        // parameters and the rest would not fit.
        if (ok == QV_YES && sql != QV_YES) ok = _f_other_rows(L, &rq);
    }
    unsigned int err = 0;
    // The chain stops at the first failure: the callback runs only on a complete table, and the
    // response is built only when the callback returned 0 or none was given.
    if (ok != QV_YES)
        p->err_code = QV_ERR_REPLY_SCRIPT_FAILED;
    else if (callback != NULL && (err = f_lua_run_callback(L, callback)) != 0) /* no lock: client code */
        p->err_code = err;
    else if (f_build_response_string(L, p) == QV_YES)
        p->select_pos = -2;
    // The error flag is taken from err_code rather than ok, so a failed callback is reported as
    // well.
    f_lua_reply_state_give(L, p->err_code != 0 ? QV_YES : QV_NO);
}

void f_describe(CELL_ARRAY *pSQL_WORDS, SQL_PARAM *p)
{
    // Static storage lets kind point at an entry here instead of into the word list.
    static const char *const KINDS[] = {"view",    "table",     "col_type", "computed_column",
                                        "context", "parameter", "function"};
    std::vector<std::string> w = f_words(pSQL_WORDS);
    const char *kind = NULL;
    std::string name, callback;
    bool has_name = false, in_callback = false;
    unsigned int verbose = QV_NO, sql = QV_NO;
    // Word 0 is the statement's own word. For "desc table orders verbose" the loop sets kind to
    // "table", name to "orders" and verbose to QV_YES; the order of these words does not matter.
    for (size_t i = 1; i < w.size(); i++) {
        const std::string &word = w[i];
        // Tested before the keywords, so everything after the callback word belongs to the
        // callback: in "desc view cb f sql" the callback is " f sql", with a leading blank, and
        // sql stays QV_NO.
        if (in_callback) {
            callback += " " + word;
        } else if (word == "sql") {
            sql = QV_YES;
        } else if (word == "verbose") {
            verbose = QV_YES;
        } else if (word == "callback" || word == "cb" || word == "|") {
            in_callback = true;
        } else {
            const char *k = NULL;
            for (const char *candidate : KINDS)
                if (word == candidate) k = candidate;
            if (k != NULL) {
                kind = k;
            } else {
                // Any word that is neither a keyword nor a kind is taken as the name; if there are
                // several, the last one wins.
                name = word;
                has_name = true;
            }
        }
    }
    // The flags, not the strings, decide between NULL and a pointer, because NULL means "not
    // given" further down. Both strings are locals that live until the call returns.
    f_describe_lua(kind, has_name ? name.c_str() : NULL, verbose, sql, in_callback ? callback.c_str() : NULL,
                   p);
}

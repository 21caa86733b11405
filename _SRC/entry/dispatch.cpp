/* The one entry point of every statement, f_SQL: prepares a client's text
 * (replay files, quote markers, dynamic SQL, hint line, comments, WITH blocks),
 * classifies it once into a row of the handler table, checks the session's
 * rights, takes the gates the statement needs and calls the row's handler. */
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <lua.hpp>

#include "entry/entry.h"

#define REPLAY_FILE1 "quelvanix_replay1.sql"
#define REPLAY_FILE2 "quelvanix_replay2.sql"
#define LONG_INSERT_PREFIX 1000

static pthread_mutex_t REPLAY_MUTEX = PTHREAD_MUTEX_INITIALIZER;

/* ------------------------------------------------------------------ helpers */

char *f_sql_quote(const char *value)
{
    std::string quoted = "'";
    for (const char *c = value; *c; c++) quoted += *c == '\'' ? double_quote_symbol : *c;
    return f_low_init_string((quoted + "'").c_str());
}

unsigned int f_may_hold_login(const char *text)
{
    if (text == NULL) return QV_NO;
    return (strcasestr(text, "exec") != NULL && strcasestr(text, "security") != NULL) ? QV_YES : QV_NO;
}

/* a control byte, which the tokenizer refuses and logs with the text around it */
static unsigned int _f_has_control_byte(const char *text)
{
    for (const unsigned char *c = (const unsigned char *)text; *c; c++)
        if (*c <= 31 && *c != '\t' && *c != '\n' && *c != '\r' && *c != (unsigned char)double_quote_symbol)
            return QV_YES;
    return QV_NO;
}

static void _f_append_replay(const char *file_name, const char *text)
{
    qv_mutex_guard g(REPLAY_MUTEX);
    FILE *f = fopen(file_name, "a");
    if (f == NULL) return;
    fputs(text, f);
    fputs(";\n", f);
    fflush(f);
    fclose(f);
}

void f_SQL_error(unsigned int err_code)
{
    f_log("  -> error : %s", (int)err_code, QV_LOG_SQL, 9);
    f_log_s("  -> mess : %s", f_get_error_message(err_code), QV_LOG_SQL, 9);
}

/* ------------------------------------------------------------------ statement kinds */

/* what the dispatcher does beyond the row's handler: a create names its object
 * kind, a select keeps its WITH blocks */
enum stmt_class { K_CREATE, K_SELECT, K_OTHER };
enum stmt_right { R_NONE, R_READ, R_WRITE };

/* one row of the handler table */

struct stmt_handler {
    const char *word;
    unsigned int kind;        /* stmt_class */
    unsigned int right;       /* stmt_right */
    unsigned int takes_write; /* the dispatcher holds the single-writer gate around it */
    unsigned int logs_elapsed;
    f_stmt_fn fn;
};
typedef struct stmt_handler STMT_HANDLER;

static void *_f_do_create(STMT *st);
static void *_f_do_insert(STMT *st);
static void *_f_do_drop(STMT *st);
static void *_f_do_save(STMT *st);
static void *_f_do_refresh(STMT *st);
static void *_f_do_exec(STMT *st);
static void *_f_do_desc(STMT *st);
static void *_f_do_backup(STMT *st);
static void *_f_do_not_installed(STMT *st);

/* a statement run by a function of its words */
template <void (*F)(const std::vector<std::string> &, SQL_PARAM *)> static void *_f_do_words(STMT *st)
{
    F(st->w, st->p);
    return st->p->err_code != 0 ? NULL : st->p;
}

/* the select, delete and loop rows are filled by the select pipeline at init */
static STMT_HANDLER STMT_HANDLERS[] = {
    {"create", K_CREATE, R_WRITE, QV_YES, QV_YES, _f_do_create},
    {"insert", K_OTHER, R_WRITE, QV_YES, QV_YES, _f_do_insert},
    {"select", K_SELECT, R_READ, QV_NO, QV_YES, _f_do_not_installed},
    {"select_all", K_SELECT, R_READ, QV_NO, QV_YES, _f_do_not_installed},
    {"select_slow", K_SELECT, R_READ, QV_NO, QV_YES, _f_do_not_installed},
    {"__pre_sql_start__", K_SELECT, R_READ, QV_NO, QV_YES, _f_do_not_installed},
    {"delete", K_OTHER, R_WRITE, QV_YES, QV_YES, _f_do_not_installed},
    {"loop", K_OTHER, R_WRITE, QV_YES, QV_YES, _f_do_not_installed},
    {"drop", K_OTHER, R_WRITE, QV_YES, QV_YES, _f_do_drop},
    {"save", K_OTHER, R_WRITE, QV_YES, QV_NO, _f_do_save},
    {"refresh", K_OTHER, R_WRITE, QV_NO, QV_YES, _f_do_refresh},
    {"refresh_online", K_OTHER, R_WRITE, QV_NO, QV_YES, _f_do_refresh},
    {"refresh_force", K_OTHER, R_WRITE, QV_NO, QV_YES, _f_do_refresh},
    {"exec", K_OTHER, R_NONE, QV_NO, QV_NO, _f_do_exec},
    {"desc", K_OTHER, R_NONE, QV_NO, QV_NO, _f_do_desc},
    {"set", K_OTHER, R_WRITE, QV_YES, QV_YES, _f_do_words<f_set_statement>},
    {"bounce", K_OTHER, R_WRITE, QV_NO, QV_YES, _f_do_words<f_bounce>},
    {"system", K_OTHER, R_WRITE, QV_NO, QV_NO, _f_do_words<f_system>},
    {"backup", K_OTHER, R_WRITE, QV_YES, QV_NO, _f_do_backup},
    {"set_dirty", K_OTHER, R_WRITE, QV_YES, QV_YES, _f_do_words<f_set_dirty>},
    {"stop_on_error", K_OTHER, R_NONE, QV_NO, QV_NO, _f_do_words<f_stop_on_error>},
    {"continue_on_error", K_OTHER, R_NONE, QV_NO, QV_NO, _f_do_words<f_continue_on_error>},
    {"set_sparse_text", K_OTHER, R_WRITE, QV_YES, QV_YES, _f_do_words<f_set_sparse_text>},
    {"defrag", K_OTHER, R_WRITE, QV_YES, QV_NO, _f_do_words<f_defrag>},
    {"set_text", K_OTHER, R_WRITE, QV_YES, QV_YES, _f_do_words<f_set_text>},
    {"shutdown", K_OTHER, R_WRITE, QV_NO, QV_NO, _f_do_words<f_shutdown_statement>},
};

static const STMT_HANDLER *_f_find_handler(const char *first_word)
{
    for (const STMT_HANDLER &h : STMT_HANDLERS)
        if (strcmp(h.word, first_word) == 0) return &h;
    return NULL;
}

unsigned int f_set_stmt_handler(const char *word, f_stmt_fn fn)
{
    for (STMT_HANDLER &h : STMT_HANDLERS)
        if (strcmp(h.word, word) == 0) {
            h.fn = fn;
            return QV_YES;
        }
    return QV_NO;
}

/* a row whose subsystem never filled it (a process that skipped f_init_hooks) */
static void *_f_do_not_installed(STMT *st)
{
    f_log_s("no handler installed for : %s", st->w[0].c_str(), QV_LOG_SQL, 9);
    st->p->err_code = QV_ERR_UNKNOWN_STATEMENT;
    return NULL;
}

/* ------------------------------------------------------------------ long inserts */

/* the row length after a row of end - start values: the same for every row, or -1
 * (so that the insert refuses rows of different lengths instead of shifting values) */
static int _f_row_len(int row_len, size_t start, size_t end)
{
    int len = (int)(end - start);
    return start == 0 ? len : (row_len == len ? row_len : -1);
}

/* splits the value list of a long insert, from its first "(" on, into
 * _SQL_values; 0 or error 13 (before a row) or 14 (after a value) */
static unsigned int _f_pre_split_values(const char *list, SQL_PARAM *p)
{
    size_t n = strlen(list);
    char *values = (char *)malloc(n + 1);
    std::vector<int> starts;
    size_t out = 0;
    int state = 0;
    unsigned int err = 0;
    int row_len = 0;      /* values of every row so far, -1 once two rows differ */
    size_t row_start = 0; /* value count before the current row */
    for (size_t i = 0; i < n && err == 0; i++) {
        char c = list[i];
        bool blank = c == ' ' || c == '\r' || c == '\n';
        switch (state) {
            case 0:
                if (c == '(') {
                    state = 1;
                    row_start = starts.size();
                } else if (!blank) {
                    err = QV_ERR_OPEN_PAREN_EXPECTED;
                }
                break;
            case 1:
                if (blank) break;
                starts.push_back((int)out);
                if (c == '\'') {
                    state = 2;
                    break;
                }
                state = 3;
                [[fallthrough]]; /* the byte is the value's first */
            case 3:
                if (c == ',' || c == ')') {
                    values[out++] = '\0';
                    state = 4;
                    i--; /* that character is read again after the value */
                } else {
                    values[out++] = c;
                }
                break;
            case 2:
                if (c == '\'') {
                    values[out++] = '\0';
                    state = 4;
                } else {
                    values[out++] = c;
                }
                break;
            case 4:
                if (c == ',') {
                    state = 1;
                } else if (c == ')') {
                    state = 0;
                    row_len = _f_row_len(row_len, row_start, starts.size());
                } else {
                    err = QV_ERR_LIST_SEPARATOR_EXPECTED;
                }
                break;
        }
    }
    if (err == 0 && state != 0) err = QV_ERR_LIST_SEPARATOR_EXPECTED; /* the list ends inside a row */
    if (err != 0) {
        free(values);
        return err;
    }
    p->_SQL_values = values;
    p->_SQL_values_poss = (int *)malloc(sizeof(int) * (starts.size() + 1));
    memcpy(p->_SQL_values_poss, starts.data(), sizeof(int) * starts.size());
    p->_SQL_values_poss_len = (int)starts.size();
    p->_SQL_values_row_len = row_len;
    return 0;
}

static void _f_drop_pre_split_values(SQL_PARAM *p)
{
    free(p->_SQL_values);
    free(p->_SQL_values_poss);
    p->_SQL_values = NULL;
    p->_SQL_values_poss = NULL;
    p->_SQL_values_poss_len = -1;
    p->_SQL_values_row_len = -1;
}

/* a text over 1,000 characters whose words before its first "(" start with
 * "insert": those words, with the value list pre-split; NULL otherwise (with
 * err_code set when the value list is malformed) */
static CELL_ARRAY *_f_long_insert_words(const char *SQL, SQL_PARAM *p)
{
    const char *open = (const char *)memchr(SQL, '(', LONG_INSERT_PREFIX);
    if (open == NULL) return NULL;
    std::string prefix(SQL, (size_t)(open - SQL));
    unsigned int err = 0;
    CELL_ARRAY *words = f_lowercase(&prefix[0], &err);
    if (words == NULL) return NULL;
    if (f_words(words).front() != "insert") {
        f_cell_array_drop(words);
        return NULL;
    }
    err = _f_pre_split_values(open, p);
    if (err != 0) {
        f_cell_array_drop(words);
        p->err_code = err;
        return NULL;
    }
    return words;
}

/* ------------------------------------------------------------------ classification */

/* tokenizes the text into st->words and st->w and finds its row of the handler
 * table (st->h, and st->object_type for a create); 8888 with the slot's err_code
 * set when the text is refused */
static unsigned int _f_classify(STMT *st, char *SQL)
{
    SQL_PARAM *p = st->p;
    st->object_type = 0;
    CELL_ARRAY *words = NULL;
    if (strlen(SQL) > LONG_INSERT_PREFIX) {
        words = _f_long_insert_words(SQL, p);
        if (words == NULL && p->err_code != 0) return QV_NO;
    }
    if (words == NULL) words = f_lowercase(SQL, &p->err_code);
    if (words == NULL) return QV_NO;
    std::vector<std::string> w = f_words(words);
    const STMT_HANDLER *h = _f_find_handler(w[0].c_str());
    if (h == NULL) {
        p->err_code = QV_ERR_UNKNOWN_STATEMENT;
    } else if (h->kind == K_CREATE && w.size() < 5) {
        p->err_code = QV_ERR_CREATE_TOO_SHORT;
    } else if (h->kind == K_CREATE) {
        const std::string &what = w[1];
        if (what == "col_type")
            st->object_type = 1;
        else if (what == "table" || what == "merge" || what == "big" || what == "big_online")
            st->object_type = 2;
        else if (what == "view")
            st->object_type = 3;
        else if (what == "turbo")
            st->object_type = 6;
        else
            p->err_code = QV_ERR_CREATE_UNKNOWN_KIND;
    }
    if (p->err_code != 0) {
        f_cell_array_drop(words);
        return QV_NO;
    }
    st->words = words;
    st->w = std::move(w);
    st->h = h;
    return QV_YES;
}

/* ------------------------------------------------------------------ handlers */

static bool _f_failed(const STMT *st)
{
    return st->p->err_code != 0;
}

static TABLE *_f_create_table(STMT *st)
{
    SQL_PARAM *p = st->p;
    TABLE *table = f_create_table(st->words, p->session_num, &p->err_code, NULL);
    if (table == NULL || _f_failed(st)) return NULL;
    MY_ARRAY *parts = f_get_child_partition_tables(table, NULL);
    for (int i = 0; parts != NULL && i < parts->len && !_f_failed(st); i++)
        if (f_create_table(st->words, p->session_num, &p->err_code, &GLOBAL_TABLE_LIST[parts->ints[i]]) ==
                NULL &&
            p->err_code == 0)
            p->err_code = QV_ERR_NO_SUCH_OBJECT;
    f_my_array_drop(parts);
    return _f_failed(st) ? NULL : table;
}

/* the partition view of view over one partition table of its first table */
static unsigned int _f_create_partition_view(STMT *st, VIEW *view, TABLE *partition)
{
    const char *suffix = strstr(partition->table_name, "_#partition#_");
    if (suffix == NULL) return QV_YES;
    std::string name = std::string(f_get_view_old(view)->view_name) + suffix;
    CELL_ARRAY *words = f_get_view_sql(view, name.c_str(), partition->table_name);
    char *joined = f_cell_array_join(words);
    f_log_s("partition sql : %s", joined, QV_LOG_SQL, 10);
    f_low_free_string(joined);
    VIEW *made = f_create_view(words, &st->p->err_code);
    f_cell_array_drop(words);
    return (made != NULL && made->view_name != NULL && !_f_failed(st)) ? QV_YES : QV_NO;
}

static VIEW *_f_create_view(STMT *st)
{
    VIEW *view = f_create_view(st->words, &st->p->err_code);
    if (view == NULL || view->view_name == NULL || _f_failed(st)) return NULL;
    if (st->is_internal == QV_YES) return view;
    MY_ARRAY *parts = f_get_child_partition_tables(f_get_table_from_view(view, 0), NULL);
    unsigned int ok = QV_YES;
    for (int i = 0; parts != NULL && i < parts->len && ok == QV_YES; i++)
        ok = _f_create_partition_view(st, view, &GLOBAL_TABLE_LIST[parts->ints[i]]);
    f_my_array_drop(parts);
    return ok == QV_YES ? view : NULL;
}

static void *_f_do_create(STMT *st)
{
    unsigned int object_pos_bck = GLOBAL_OBJECT_POS;
    void *made = NULL;
    switch (st->object_type) {
        case 1:
            made = f_create_col_type(st->words, QV_YES, &st->p->err_code);
            break;
        case 2:
            made = _f_create_table(st);
            break;
        case 3:
            made = _f_create_view(st);
            break;
        case 6: {
            TURBO *turbo = f_create_turbo(st->words, &st->p->err_code);
            made = (turbo != NULL && turbo->view_name != NULL) ? turbo : NULL;
            break;
        }
    }
    if (made == NULL && st->p->err_code == 0) st->p->err_code = QV_ERR_NO_SUCH_OBJECT;
    if (_f_failed(st)) {
        f_drop_last_object(object_pos_bck);
        return NULL;
    }
    return made;
}

static void *_f_do_insert(STMT *st)
{
    unsigned int rows = 0;
    return f_insert(st->words, &rows, st->p);
}

static void *_f_do_drop(STMT *st)
{
    char *name = f_drop_object(st->words, &st->p->err_code);
    if (name == NULL) return NULL;
    f_low_free_string(name);
    return _f_failed(st) ? NULL : st->p;
}

static void *_f_do_save(STMT *st)
{
    if (f_save_all() != QV_YES) st->p->err_code = QV_ERR_SAVE_FAILED;
    return _f_failed(st) ? NULL : st->p;
}

/* backup 'directory': the repository written into another directory */
static void *_f_do_backup(STMT *st)
{
    if (st->w.size() != 2) {
        st->p->err_code = QV_ERR_BACKUP_DIRECTORY;
        return NULL;
    }
    std::string dir = st->w[1];
    if (!dir.empty() && dir.front() == '\'') dir.erase(0, 1);
    if (!dir.empty() && dir.back() == '\'') dir.pop_back();
    if (dir.empty()) { /* no directory: the files would go to the filesystem root */
        st->p->err_code = QV_ERR_BACKUP_DIRECTORY;
        return NULL;
    }
    if (f_save(dir.c_str(), QV_NO) != QV_YES) {
        st->p->err_code = QV_ERR_SAVE_FAILED;
        return NULL;
    }
    f_lua_simple_response(st->p, "BACKUP OK");
    return _f_failed(st) ? NULL : st->p;
}

static void *_f_do_exec(STMT *st)
{
    SQL_PARAM *p = st->p;
    if (strstr(st->received, "security") == NULL && p->can_read != QV_YES) {
        /* code that is not a login reads the catalog: it needs the read right */
        p->err_code = QV_ERR_NO_READ_RIGHT;
        f_log("read right needed", -1, QV_LOG_SQL, 9);
        return NULL;
    }
    p->select_pos = -2;
    data_model_exec(st->received, p);
    return _f_failed(st) ? NULL : p;
}

static void *_f_do_desc(STMT *st)
{
    st->p->select_pos = -2;
    f_describe(st->words, st->p);
    return _f_failed(st) ? NULL : st->p;
}

/* refresh of permissions, computed columns or the cache, or of dirty objects */
static void *_f_refresh_under_swap(STMT *st, unsigned int with_swap, void (*work)(STMT *))
{
    if (with_swap == QV_YES) f_request_swap();
    qv_release_at_exit swap(with_swap == QV_YES, f_stop_swap);
    work(st);
    swap.release();
    return _f_failed(st) ? NULL : st->p;
}

static void _f_refresh_permissions(STMT *st)
{
    unsigned int err = f_refresh_permissions(st->w[0] == "refresh_force" ? 'y' : 'n');
    if (err != 0) st->p->err_code = err;
}
static void _f_refresh_computed_cols(STMT *)
{
    catalog_hooks.set_computed_cols();
}
static void _f_refresh_cache(STMT *)
{
    catalog_hooks.drop_cache(NULL, QV_NO);
}

static void _f_refresh_dirty(STMT *st)
{
    const std::string &what = st->w[2];
    unsigned int online = st->w[0] == "refresh_online" ? QV_YES : QV_NO;
    unsigned int force = st->w[0] == "refresh_force" ? QV_YES : QV_NO;
    unsigned int table_only = (what == "table" || what == "tables") ? QV_YES : QV_NO;
    f_refresh_dirty_views(online, force, table_only, &st->p->err_code);
}

static void *_f_do_refresh(STMT *st)
{
    const std::vector<std::string> &w = st->w;
    if (w.size() == 2 && (w[1] == "permissions" || w[1] == "permission"))
        return _f_refresh_under_swap(st, QV_YES, _f_refresh_permissions);
    if (w.size() == 2 && w[1] == "computed_column")
        return _f_refresh_under_swap(st, QV_YES, _f_refresh_computed_cols);
    if (w.size() == 2 && w[1] == "cache") return _f_refresh_under_swap(st, QV_YES, _f_refresh_cache);
    if (w.size() >= 2 && w[1] == "dirty") {
        const char *what = w.size() >= 3 ? w[2].c_str() : "";
        if (strcmp(what, "table") != 0 && strcmp(what, "tables") != 0 && strcmp(what, "view") != 0 &&
            strcmp(what, "views") != 0) {
            st->p->err_code = QV_ERR_REFRESH_DIRTY_WHAT;
            return NULL;
        }
        void *ret = _f_refresh_under_swap(st, w[0] == "refresh_online" ? QV_NO : QV_YES, _f_refresh_dirty);
        if (w[0] == "refresh_online")
            f_log("call f_clean_periodic_with_mutex post refresh_online", -1, QV_LOG_SQL, 9);
        if (w[0] != "refresh") entry_hooks.clean_periodic();
        return ret;
    }
    /* one view: the single writer, and the swap for a client's statement */
    qv_release_at_exit write(f_start_write(st->p->session_num) == QV_YES, f_stop_write);
    if (!write.held()) {
        st->p->err_code = QV_ERR_WRITER_BUSY;
        return NULL;
    }
    if (st->is_internal != QV_YES) f_request_swap();
    qv_release_at_exit swap(st->is_internal != QV_YES, f_stop_swap);
    VIEW *view = f_refresh(st->words, &st->p->err_code);
    swap.release();
    write.release();
    return _f_failed(st) ? NULL : view;
}

/* ------------------------------------------------------------------ preparation of a client's text */

/* replay, quote markers, dynamic SQL, pre-parse; the text to classify, or "" after an error */
static std::string _f_prepare_client_text(SQL_PARAM *p, PRE_PARSE **ppre, unsigned int hides_login)
{
    f_replace_quote(p->SQL);
    p->err_code = 0;
    *ppre = f_pre_parse_factory(NULL);
    static const char *const markers[] = {"`#DYN_SQL#", "`#LOAD#", "`#LOAD_KEEP#"};
    bool dynamic = false;
    for (const char *m : markers) dynamic = dynamic || strstr(p->SQL, m) != NULL;
    if (dynamic) {
        p->L = f_get_lua(p->L, p, p->is_internal);
        if (p->L == NULL) {
            p->err_code = QV_ERR_REPLY_SCRIPT_LOAD;
            return "";
        }
        char *rewritten = entry_hooks.compute_exec(p->SQL, p, p->is_internal, "#");
        f_low_free_string(p->SQL);
        p->SQL = rewritten;
        if (p->err_code != 0) return "";
    }
    if (GENERATE_REPLAY == 'y')
        _f_append_replay(REPLAY_FILE2, hides_login == QV_YES ? QV_LOGIN_REDACTED : p->SQL);
    if (strstr(p->SQL, "`#LOAD_KEEP#") != NULL) {
        char *rewritten = entry_hooks.compute_exec(p->SQL, p, p->is_internal, "#LOAD_KEEP___REMOVE#");
        f_low_free_string(p->SQL);
        p->SQL = rewritten;
        if (p->err_code != 0) return "";
    }
    f_pre_parse(p->SQL, *ppre, &p->err_code, p->qv_tag);
    if (p->err_code != 0) return "";
    if (p->qv_tag != NULL && p->qv_tag->verbose == QV_YES) p->log_verbose_overload = QV_YES;
    if ((*ppre)->with_sqls_len > 0)
        return std::string("__pre_sql_start__\n") + (*ppre)->sql + "\n__pre_sql_end__\n" + p->SQL;
    return p->SQL;
}

/* ------------------------------------------------------------------ entry point */

static unsigned int _f_has_right(const STMT_HANDLER *h, SQL_PARAM *p)
{
    if (h->right == R_WRITE && p->can_write != QV_YES) {
        p->err_code = QV_ERR_NO_WRITE_RIGHT;
        f_log("write right needed", -1, QV_LOG_SQL, 9);
        return QV_NO;
    }
    if (h->right == R_READ && p->can_read != QV_YES) {
        p->err_code = QV_ERR_NO_READ_RIGHT;
        f_log("read right needed", -1, QV_LOG_SQL, 9);
        return QV_NO;
    }
    return QV_YES;
}

/* explain is not in this build: refused before the statement does any work */
static unsigned int _f_refuse_explain(SQL_PARAM *p)
{
    if (p->qv_tag == NULL || p->qv_tag->explain != QV_YES) return QV_NO;
    f_not_available("explain (--#QV explain)", &p->err_code);
    f_qv_tag_discard_logs(p->qv_tag); /* no reply is built from a refused statement's lines */
    return QV_YES;
}

/* classifies once, checks the rights, takes the write gate and runs the row's handler */
static void *_f_run(STMT *st, char *text)
{
    SQL_PARAM *p = st->p;
    if (f_may_hold_login(text) == QV_YES && _f_has_control_byte(text) == QV_YES) {
        p->err_code = QV_ERR_CONTROL_CHAR; /* refused here so that the tokenizer never logs the login */
        return NULL;
    }
    if (_f_classify(st, text) != QV_YES) return NULL;
    const STMT_HANDLER *h = st->h;
    if (h->kind != K_SELECT) {
        f_pre_parse_drop(st->pre_parse, NULL);
        st->pre_parse = NULL;
    }
    if (_f_has_right(h, p) != QV_YES || _f_refuse_explain(p) == QV_YES) return NULL;
    qv_release_at_exit write(h->takes_write == QV_YES && f_start_write(p->session_num) == QV_YES, f_stop_write);
    if (h->takes_write == QV_YES && !write.held()) {
        p->err_code = QV_ERR_WRITER_BUSY;
        return NULL;
    }
    return h->fn(st);
}

void *f_SQL(SQL_PARAM *p)
{
    QV_ASSERT(p != NULL && p->SQL != NULL);
    time_t start = time(NULL);
    STMT st = {};
    st.p = p;
    st.is_internal = p->is_internal == QV_YES ? QV_YES : QV_NO;
    unsigned int hides_login = f_may_hold_login(p->SQL);
    char *received = f_low_init_string(p->SQL);
    st.received = received;
    if (st.is_internal != QV_YES && GENERATE_REPLAY == 'y')
        _f_append_replay(REPLAY_FILE1, hides_login == QV_YES ? QV_LOGIN_REDACTED : received);
    f_log_s("%s", hides_login == QV_YES ? QV_LOGIN_REDACTED : received, QV_LOG_SQL, 9);

    /* the statement's own records, also when it ends by an exception */
    qv_release_at_exit drop_records(true, [&st, p, received] {
        if (st.words != NULL) f_cell_array_drop(st.words);
        f_pre_parse_drop(st.pre_parse, NULL);
        _f_drop_pre_split_values(p);
        f_low_free_string(received);
    });
    void *ret = NULL;
    std::string text = st.is_internal == QV_YES ? std::string(p->SQL)
                                                : _f_prepare_client_text(p, &st.pre_parse, hides_login);
    if (p->err_code == 0) ret = _f_run(&st, &text[0]);

    const STMT_HANDLER *h = st.h;
    if (p->err_code != 0)
        f_SQL_error(p->err_code);
    else if (h != NULL && h->logs_elapsed == QV_YES)
        f_log("  -> elapsed : %s", (int)(time(NULL) - start), QV_LOG_SQL, 9);

    drop_records.release();
    return p->err_code == 0 ? (ret != NULL ? ret : (void *)p) : NULL;
}

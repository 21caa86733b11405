/* The exec statement: a login through the security script, or a question about
 * the data model answered by the data-model script after the server has fed it
 * the catalog. The client's code runs under the client budgets and without any
 * lock: a login in a security state of its own, a question after the feed. */
#include <cstdio>
#include <cstring>
#include <string>

#include <lua.hpp>

#include "catalog/catalog.h"
#include "entry/entry.h"
#include "storage/storage.h"

#define DATA_MODEL_SCRIPT "./_FUNCTIONS/data_model.lua"
#define SAMPLE_LINES 10u

pthread_mutex_t GLOBAL_EXEC_MUTEX = PTHREAD_MUTEX_INITIALIZER;

/* ------------------------------------------------------------------ the data-model script */

unsigned int data_model_add(lua_State *L, const char *val, const char *s1, const char *s2, const char *s3,
                            const char *s4, const char *s5, const char *s6, const char *s7, const char *s8)
{
    const char *parts[] = {s1, s2, s3, s4, s5, s6, s7, s8};
    int top = lua_gettop(L);
    lua_getglobal(L, "data_model_add");
    lua_pushstring(L, val);
    for (const char *s : parts) {
        if (s != NULL)
            lua_pushstring(L, s);
        else
            lua_pushnil(L);
    }
    if (lua_pcall(L, 9, 0, 0) == 0) return QV_YES;
    std::string path;
    for (const char *s : parts)
        if (s != NULL) path += (path.empty() ? "" : "/") + std::string(s);
    f_log("data_model_add failed", -1, QV_LOG_PRINT_RES, 10);
    f_log_s("error: %s", lua_tostring(L, -1), QV_LOG_GLOBAL, 10);
    f_log_s("path: %s", path.c_str(), QV_LOG_GLOBAL, 10);
    lua_settop(L, top);
    return QV_NO;
}

/* the text of value code ival of col_type ct, as the samples show it */
static std::string _f_sample_value(COL_TYPE *ct, unsigned int ival)
{
    if (ival == IVAL_NULL) return "NULL";
    if (ct->is_number == QV_YES) {
        char buf[64];
        snprintf(buf, sizeof buf, "%.2f", (double)f_array_get_float(ct->pival_to_float_val, ival));
        return buf;
    }
    CELL_ARRAY *store = ct->pival_to_val;
    if (store == NULL) return "NULL";
    if (store->f_yn == 'y')
        return f_cell_array_get_text(store, ival); /* sparse text: "?" once out of the ring */
    if (ival >= store->cell_count) return "NULL";
    if (ival == IVAL_FIRST && store->size == 0) return "NULL";
    return f_cell_array_get_text(store, ival);
}

/* one value of an array that may keep only its last block in memory: such
 * arrays are read through a block cache of their own */
static unsigned int _f_sample_get(ARRAY *parr, unsigned int line)
{
    THREAD_BLOCK *cache = f_th_block_factory2(parr);
    unsigned int v = f_array_get2(parr, line, cache);
    if (cache) f_th_block_free(cache);
    return v;
}

/* whether the column holds the line: a relation line of a view not refreshed
 * since its table changed, or a table's line count ahead of one of its
 * columns, must read as no line, not past the column's end */
static bool _f_sample_line_held(TABLE *ptable, unsigned int col, unsigned int line)
{
    ARRAY *parr = ptable->piline_to_ival_list[col];
    return line != 0 && line < ptable->line_count && parr != NULL &&
           line < __atomic_load_n(&parr->small_val_pos, __ATOMIC_ACQUIRE);
}

unsigned int value_samples_add_one_line(lua_State *L, TABLE *ptable, unsigned int line)
{
    for (unsigned int col = 0; col < ptable->col_count; col++) {
        const bool held = _f_sample_line_held(ptable, col, line);
        if (line != 0 && !held)
            f_log_s("  -> sample line beyond a column of table %s", ptable->table_name, QV_LOG_GLOBAL, 10);
        unsigned int ival = held ? _f_sample_get(ptable->piline_to_ival_list[col], line) : 0;
        std::string value = held ? _f_sample_value(ptable->pcol_type_list[col], ival) : "NO_REL";
        int top = lua_gettop(L);
        lua_getglobal(L, "value_samples_add");
        lua_pushstring(L, value.c_str());
        lua_pushnumber(L, ival);
        lua_pushstring(L, ptable->table_name);
        lua_pushnumber(L, line);
        lua_pushnumber(L, col);
        if (lua_pcall(L, 5, 0, 0) != 0) {
            f_log("value_samples_add failed", -1, QV_LOG_PRINT_RES, 10);
            f_log_s("error: %s", lua_tostring(L, -1), QV_LOG_GLOBAL, 10);
            lua_settop(L, top);
            return QV_NO;
        }
    }
    return QV_YES;
}

static unsigned int _f_irel_samples_add(lua_State *L, VIEW *pview, unsigned int irel, unsigned int tab_pos,
                                        unsigned int line)
{
    int top = lua_gettop(L);
    lua_getglobal(L, "irel_samples_add");
    lua_pushstring(L, pview->view_name);
    lua_pushnumber(L, irel);
    lua_pushnumber(L, tab_pos);
    lua_pushnumber(L, line);
    if (lua_pcall(L, 4, 0, 0) == 0) return QV_YES;
    f_log("irel_samples_add failed", -1, QV_LOG_PRINT_RES, 10);
    f_log_s("error: %s", lua_tostring(L, -1), QV_LOG_GLOBAL, 10);
    lua_settop(L, top);
    return QV_NO;
}

/* ------------------------------------------------------------------ catalog feed */

static std::string _f_num(long v)
{
    return std::to_string(v);
}

static unsigned int _f_feed_view(lua_State *L, VIEW *v, unsigned int view_num, unsigned int with_samples)
{
    unsigned int lines = get_view_line_count(v);
    const char *name = v->view_name;
    unsigned int ok = data_model_add(L, _f_num(lines < 10 ? 0 : lines - 10).c_str(), "all_views", name,
                                     "line_count", NULL, NULL, NULL, NULL, NULL);
    ok = ok == QV_YES ? data_model_add(L, _f_num(view_num).c_str(), "all_views", name, "pos", NULL, NULL,
                                       NULL, NULL, NULL)
                      : QV_NO;
    REL_MATRIX *rm = &GLOBAL_REL_MATRIX_LIST[v->rel_matrix_pos];
    unsigned int tables = f_view_table_count(v);
    for (unsigned int t = 0; t < tables && ok == QV_YES; t++)
        ok = data_model_add(L, _f_num(t + 1).c_str(), "all_views", name, "view_tables",
                            f_get_table_from_view(v, t)->table_name, "pos", NULL, NULL, NULL);
    if (with_samples != QV_YES) return ok;
    for (unsigned int irel = IVAL_FIRST; irel < lines && irel < IVAL_FIRST + SAMPLE_LINES && ok == QV_YES;
         irel++)
        for (unsigned int t = 0; t < rm->table_count && t < tables && ok == QV_YES; t++) {
            unsigned int line = _f_sample_get(rm->pirel_to_iline_list[t], irel);
            ok = value_samples_add_one_line(L, f_get_table_from_view(v, t), line);
            if (ok == QV_YES) ok = _f_irel_samples_add(L, v, irel, t, line);
        }
    return ok;
}

static unsigned int _f_feed_table(lua_State *L, TABLE *t, unsigned int table_num, unsigned int with_samples)
{
    const char *name = t->table_name;
    unsigned int lines = t->line_count < 10 ? 0 : t->line_count - 10;
    unsigned int ok = data_model_add(L, _f_num(lines).c_str(), "all_tables", name, "line_count", NULL, NULL,
                                     NULL, NULL, NULL);
    if (ok == QV_YES)
        ok = data_model_add(L, _f_num(table_num).c_str(), "all_tables", name, "pos", NULL, NULL, NULL, NULL,
                            NULL);
    const struct {
        const char *key;
        unsigned int flag;
    } flags[] = {{"is_merge_table", t->is_merge_table},
                 {"is_big_table", t->is_big_table},
                 {"is_big_online_table", t->is_big_online_table}};
    for (const auto &f : flags)
        if (ok == QV_YES)
            ok = data_model_add(L, f.flag == QV_YES ? "y" : "n", "all_tables", name, f.key, NULL, NULL, NULL,
                                NULL, NULL);
    for (unsigned int c = 0; c < t->col_count && ok == QV_YES; c++) {
        std::string col = f_column_name(t, c);
        COL_TYPE *ct = t->pcol_type_list[c];
        ok = data_model_add(L, ct->col_type_name, "all_tables", name, "columns", col.c_str(), "col_type",
                            NULL, NULL, NULL);
        if (ok == QV_YES)
            ok = data_model_add(L, f_col_type_kind(ct, QV_YES), "all_tables", name, "columns", col.c_str(),
                                "type", NULL, NULL, NULL);
        if (ok == QV_YES)
            ok = data_model_add(L, _f_num(c + 1).c_str(), "all_tables", name, "columns", col.c_str(), "pos",
                                NULL, NULL, NULL);
    }
    for (unsigned int line = IVAL_FIRST;
         with_samples == QV_YES && line < t->line_count && line < IVAL_FIRST + SAMPLE_LINES && ok == QV_YES;
         line++)
        ok = value_samples_add_one_line(L, t, line);
    return ok;
}

static unsigned int _f_feed_catalog(lua_State *L, unsigned int with_samples)
{
    unsigned int views = 0, tables = 0, ok = QV_YES;
    for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS && ok == QV_YES; pos++) {
        if (GLOBAL_OBJECT_TYPE_LIST[pos] == OBJ_VIEW && GLOBAL_VIEW_LIST[pos].status == QV_STATUS_VALID)
            ok = _f_feed_view(L, &GLOBAL_VIEW_LIST[pos], ++views, with_samples);
        else if (GLOBAL_OBJECT_TYPE_LIST[pos] == OBJ_TABLE &&
                 GLOBAL_TABLE_LIST[pos].status == QV_STATUS_VALID)
            ok = _f_feed_table(L, &GLOBAL_TABLE_LIST[pos], ++tables, with_samples);
    }
    return ok;
}

/* ------------------------------------------------------------------ running the code */

void data_model_unlock(unsigned int took_write, SQL_PARAM *p)
{
    (void)p;
    pthread_mutex_unlock(&GLOBAL_EXEC_MUTEX);
    pthread_mutex_unlock(&GLOBAL_OBJECT_MUTEX);
    if (took_write == QV_YES) f_stop_write();
}

/* the exec's error code after a run of the client's code that gave no reply */
static void _f_exec_failed(lua_State *L, SQL_PARAM *p)
{
    unsigned int spent = f_lua_budget_spent(L);
    if (spent != 0) p->err_code = spent;
}

/* the name the login is known by from now on: the script's global login_user,
 * which only the script's own functions can set (the client's code writes to
 * an environment of its own), and only when the login was accepted; a refused
 * login leaves the session without a name, as without rights */
static void _f_set_login_user(lua_State *L, SQL_PARAM *p)
{
    f_low_free_string(p->login_user);
    p->login_user = NULL;
    if (p->can_read != QV_YES) return;
    lua_pushliteral(L, "login_user");
    lua_rawget(L, LUA_GLOBALSINDEX);
    size_t len = 0;
    const char *name = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &len) : NULL;
    if (name != NULL && len > 0 && strlen(name) == len)
        p->login_user = f_low_init_string(name); /* no NUL inside */
    lua_pop(L, 1);
}

/* a login: a security state of its own, so that nothing a login leaves behind
 * reaches the next one and no lock is held while the client's code runs */
static void _f_login(const char *code, SQL_PARAM *p)
{
    lua_State *L = f_get_lua_security();
    if (L == NULL) return;
    lua_pushnumber(L, 0);
    lua_setglobal(L, "driver_version");
    char *reply = f_lua_exec_login(L, code);
    if (reply == NULL) {
        _f_exec_failed(L, p);
        f_lua_close(L);
        return;
    }
    p->can_read = QV_NO;
    p->can_write = QV_NO;
    if (strstr(reply, "KO\x01") == NULL) {
        if (strstr(reply, "RW\x01") != NULL) {
            p->can_read = QV_YES;
            p->can_write = QV_YES;
        } else if (strstr(reply, "R\x01") != NULL) {
            p->can_read = QV_YES;
        }
    }
    _f_set_login_user(L, p);
    lua_getglobal(L, "driver_version");
    p->driver_version = (int)lua_tointeger(L, -1);
    lua_pop(L, 1);
    f_lua_close(L);
    f_log("driver version: %s", p->driver_version, QV_LOG_GLOBAL, 10);
    f_low_free_string(p->result);
    p->result = reply;
    p->err_code = 0;
}

/* feeds the catalog to the data-model state while nothing changes it: the exec
 * lock, the object lock and, for samples, the single-writer gate */
static unsigned int _f_feed_catalog_locked(lua_State *L, const char *code, SQL_PARAM *p)
{
    pthread_mutex_lock(&GLOBAL_EXEC_MUTEX);
    pthread_mutex_lock(&GLOBAL_OBJECT_MUTEX);
    unsigned int took_write = QV_NO;
    qv_release_at_exit unlock(true, [&took_write, p] { data_model_unlock(took_write, p); });
    unsigned int with_samples = strstr(code, "values(") != NULL ? QV_YES : QV_NO;
    if (with_samples == QV_YES && f_start_write((unsigned int)p->session_num) != QV_YES) {
        p->err_code = QV_ERR_SAMPLES_WRITER_BUSY;
        return QV_NO;
    }
    took_write = with_samples;
    return _f_feed_catalog(L, with_samples);
}

/* a question about the data model; the client's code runs after the locks are released */
static void _f_data_model(const char *code, SQL_PARAM *p)
{
    lua_State *L =
        f_lua_new_script_state(DATA_MODEL_SCRIPT, NULL, "file _FUNCTIONS/data_model.lua does not compile");
    if (L == NULL) return;
    if (BACKGROUND_MODE == QV_NO) {
        lua_pushboolean(L, 0);
        lua_setglobal(L, "background_mode");
    }
    if (_f_feed_catalog_locked(L, code, p) == QV_YES) {
        char *reply = f_lua_exec_call_env(L, code);
        if (reply != NULL) {
            f_low_free_string(p->result);
            p->result = reply;
            p->err_code = 0;
        } else {
            _f_exec_failed(L, p);
        }
    }
    f_lua_close(L);
}

void data_model_exec(const char *SQL, SQL_PARAM *p)
{
    p->err_code = QV_ERR_EXEC_FAILED;
    const char *code = strpbrk(SQL, " \n");
    if (code == NULL) return;
    if (strstr(code, "security") != NULL)
        _f_login(code, p);
    else
        _f_data_model(code, p);
}

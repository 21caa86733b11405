/* One-column replies ("success", messages, command output, error-policy notices)
 * built through the reply script, and the header and line helpers that the
 * replies and desc share. */
#include <lua.hpp>

#include "entry/entry.h"
#include "storage/storage.h"

// Stores the name at pos and marks the column "y", text. Both table indexes must be absolute,
// since the pushed value would shift a relative one; pos counts from 1.
void f_str(lua_State *L, int idx_name, int idx_type, const char *s, int pos)
{
    lua_pushstring(L, s);
    lua_rawseti(L, idx_name, pos);
    lua_pushliteral(L, "y");
    lua_rawseti(L, idx_type, pos);
}

// The counterpart of f_str for a number column, marked "n".
void f_num(lua_State *L, int idx_name, int idx_type, const char *s, int pos)
{
    lua_pushstring(L, s);
    lua_rawseti(L, idx_name, pos);
    lua_pushliteral(L, "n");
    lua_rawseti(L, idx_type, pos);
}

// Builds the two header tables and stores them as the globals column_name and column_type. Raw
// sets bypass any metatable on the globals, and the stack ends as high as it began.
void f_lua_set_header(lua_State *L, const REPLY_COL *cols, int n)
{
    lua_newtable(L);
    lua_newtable(L);
    int names = lua_gettop(L) - 1, types = lua_gettop(L);
    for (int i = 0; i < n; i++) {
        if (cols[i].is_text)
            f_str(L, names, types, cols[i].name, i + 1);
        else
            f_num(L, names, types, cols[i].name, i + 1);
    }
    // The types table is on top, so it is stored first; the key is moved below it because
    // lua_rawset expects the key under the value.
    lua_pushliteral(L, "column_type");
    lua_insert(L, -2);
    lua_rawset(L, LUA_GLOBALSINDEX);
    lua_pushliteral(L, "column_name");
    lua_insert(L, -2);
    lua_rawset(L, LUA_GLOBALSINDEX);
}

// A missing function is fetched as nil, and calling nil fails inside lua_pcall, so it is logged
// like any other script error. The stack is balanced on both paths.
unsigned int f_lua_call_logged(lua_State *L, const char *fn_name, const char *fail_message)
{
    lua_pushstring(L, fn_name);
    lua_rawget(L, LUA_GLOBALSINDEX);
    if (lua_pcall(L, 0, 0, 0) == 0) return QV_YES;
    f_log(fail_message, -1, QV_LOG_PRINT_RES, 10);
    f_log_s("error: %s", lua_tostring(L, -1), QV_LOG_PRINT_RES, 10);
    lua_pop(L, 1);
    return QV_NO;
}

// Carries the arguments through the single pointer lua_cpcall takes. ends[r] is the index behind
// the last value of row r: ends {2, 5} makes rows of vals 0..1 and 2..4.
typedef struct put_rows {
    const REPLY_VAL *vals;
    const size_t *ends;
    size_t count;
} PUT_ROWS;

/* under protection: the two global names stay on the stack, so that no line
 * makes them again */
static int _f_put_rows_cp(lua_State *L)
{
    const PUT_ROWS *rows = (const PUT_ROWS *)lua_touserdata(L, 1);
    lua_pushliteral(L, "result_line");
    lua_pushliteral(L, "put_line");
    // lua_cpcall gives the function a fresh stack with the pointer at 1, which puts the two names
    // at 2 and 3.
    const int line_key = 2, put_key = 3;
    size_t at = 0;
    for (size_t r = 0; r < rows->count; r++) {
        size_t end = rows->ends[r];
        // Ends may repeat, which gives an empty line, but must not go down.
        QV_ASSERT(end >= at);
        lua_pushvalue(L, line_key);
        // Each line gets a new table, so one the script has kept is not changed by later lines.
        lua_createtable(L, (int)(end - at), 0);
        for (int i = 1; at < end; at++, i++) {
            const REPLY_VAL *v = &rows->vals[at];
            if (v->text != NULL)
                lua_pushstring(L, v->text);
            else
                lua_pushnumber(L, (lua_Number)v->num);
            lua_rawseti(L, -2, i);
        }
        lua_rawset(L, LUA_GLOBALSINDEX);
        lua_pushvalue(L, put_key);
        lua_rawget(L, LUA_GLOBALSINDEX);
        // Unprotected here on purpose of the surrounding lua_cpcall: a script error leaves the
        // loop at once and is reported by f_lua_put_rows.
        lua_call(L, 0, 0);
    }
    return 0;
}

// Lines put before a failing one have already reached the script and are not taken back. With no
// rows the script is not called.
unsigned int f_lua_put_rows(lua_State *L, const REPLY_VAL *vals, const size_t *ends, size_t count)
{
    if (count == 0) return QV_YES;
    PUT_ROWS rows = {vals, ends, count};
    if (lua_cpcall(L, _f_put_rows_cp, &rows) == 0) return QV_YES;
    f_log("pcall error for put_line", -1, QV_LOG_PRINT_RES, 10);
    f_log_s("error: %s", lua_tostring(L, -1), QV_LOG_PRINT_RES, 10);
    lua_pop(L, 1);
    return QV_NO;
}

// A single row is a batch whose only end is n.
unsigned int f_lua_put_row(lua_State *L, const REPLY_VAL *vals, int n)
{
    size_t end = (size_t)n;
    return f_lua_put_rows(L, vals, &end, 1);
}

unsigned int f_build_response_string(lua_State *L, SQL_PARAM *p)
{
    lua_pushliteral(L, "build_response_string");
    lua_rawget(L, LUA_GLOBALSINDEX);
    // The type is tested strictly: a number is refused although lua_tostring would convert it.
    if (lua_pcall(L, 0, 1, 0) != 0 || lua_type(L, -1) != LUA_TSTRING) {
        f_log("build_response_string failed", -1, QV_LOG_PRINT_RES, 10);
        f_log_s("error: %s", lua_tostring(L, -1), QV_LOG_GLOBAL, 10);
        lua_pop(L, 1);
        p->err_code = QV_ERR_INTERNAL;
        return QV_NO;
    }
    f_low_free_string(p->result);
    // Copied before the pop, because Lua may collect the string once it has left the stack.
    p->result = f_low_init_string(lua_tostring(L, -1));
    lua_pop(L, 1);
    return QV_YES;
}

/* explain mode: the reply is the statement's collected log lines */
static void _f_explain_response(SQL_PARAM *p)
{
    lua_State *L = f_get_lua(p->L, p, p->is_internal);
    if (L == NULL) {
        p->err_code = QV_ERR_REPLY_SCRIPT_LOAD;
        return;
    }
    // The state stays with the statement here, whereas f_lua_simple_response2 gives back one it
    // took itself.
    p->L = L;
    // Taking the lines also detaches the list from the tag, so it is no longer there for a second
    // reply.
    CELL_ARRAY *logs = f_qv_tag_take_logs(p->qv_tag);
    char *text = entry_hooks.print_logs(L, logs, NULL);
    f_cell_array_drop(logs);
    if (text == NULL) {
        p->err_code = QV_ERR_REPLY_SCRIPT_FAILED;
        return;
    }
    f_low_free_string(p->result);
    p->result = text;
}

/* puts every line of text (an empty last piece excepted) as a one-column line */
static unsigned int _f_put_text_lines(lua_State *L, const char *text)
{
    int len = 0;
    char **pieces = f_low_split_string(text, '\n', &len);
    unsigned int ok = QV_YES;
    for (int i = 0; i < len && ok == QV_YES; i++) {
        // "a\nb\n" splits into "a", "b" and "", and gives two lines; an empty piece in the middle
        // is still put.
        if (i == len - 1 && pieces[i][0] == '\0') break;
        REPLY_VAL v = {pieces[i], 0};
        ok = f_lua_put_row(L, &v, 1);
    }
    f_low_split_string_free(pieces, len);
    return ok;
}

// Runs header, lines, callback and response text in that order, and the first failure skips the
// rest. In explain mode buf and callback are not used.
void f_lua_simple_response2(SQL_PARAM *p, const char *buf, const char *callback)
{
    if (p->qv_tag != NULL && p->qv_tag->logs != NULL) {
        _f_explain_response(p);
        return;
    }
    lua_State *L = f_get_lua(p->L, p, p->is_internal);
    if (L == NULL) {
        p->err_code = QV_ERR_REPLY_SCRIPT_LOAD;
        return;
    }
    int top = lua_gettop(L);
    unsigned int err = 0;
    static const REPLY_COL header[] = {{"reponse", 1}};
    f_lua_set_header(L, header, 1);
    if (_f_put_text_lines(L, buf) != QV_YES) {
        p->err_code = QV_ERR_REPLY_SCRIPT_FAILED;
    } else if (callback != NULL && (err = f_lua_run_callback(L, callback)) != 0) {
        p->err_code = err;
    } else if (f_build_response_string(L, p) == QV_YES) {
        // Set only once the response text has been built.
        p->select_pos = -2;
    }
    lua_settop(L, top);
    // Only a state taken for this reply is given back; the statement's own stays in p->L. The flag
    // is QV_YES after an error, as f_get_lua does when setting the globals fails.
    if (L != p->L) f_lua_reply_state_give(L, p->err_code != 0 ? QV_YES : QV_NO);
}

void f_lua_simple_response(SQL_PARAM *p, const char *buf)
{
    f_lua_simple_response2(p, buf, NULL);
}

// Returns 0 on success, the code budget_pcall left in spent if there is one, and otherwise 78 for
// a callback that did not compile or failed.
unsigned int f_lua_run_callback(lua_State *L, const char *callback)
{
    f_log_s("callbacks : %s", callback, QV_LOG_PRINT_RES, 10);
    int top = lua_gettop(L);
    const char *failed = NULL;
    unsigned int spent = 0;
    if (f_lua_load_sandboxed(L, callback) != 0)
        failed = "callbacks did not compile";
    else if (f_lua_budget_pcall(L, 0, 0, &spent) != 0)
        failed = "callbacks failed";
    // The message is still on top of the stack here, so it is logged before lua_settop drops it.
    if (failed != NULL) {
        f_log(failed, -1, QV_LOG_PRINT_RES, 10);
        f_log_s("error: %s", lua_tostring(L, -1), QV_LOG_PRINT_RES, 10);
    }
    lua_settop(L, top);
    if (spent != 0) return spent;
    return failed == NULL ? 0 : 78;
}

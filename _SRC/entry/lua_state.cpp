/* Scripting states: the session state of a statement (reply script), the
 * security state of a login, the process's transaction state, the globals the server gives them,
 * and the number-to-text helpers of the Lua code. Every call into a script is a
 * protected call. */

#include <lua.hpp>

#include "entry/entry.h"

lua_State *TRANSAC_L = NULL;

#define SECURITY_SCRIPT "./_FUNCTIONS/security.lua"
#define TRANSAC_SCRIPT "./_FUNCTIONS/transac.lua"

/* loads and runs a script file in L; on failure logs fail_message and the Lua
 * message, closes L and returns NULL */
static lua_State *_f_run_script(lua_State *L, const char *path, const char *fail_message)
{
    if (f_lua_load_script(L, path) == 0 && lua_pcall(L, 0, 0, 0) == 0) return L;
    f_log(fail_message, -1, QV_LOG_GLOBAL, 10);
    f_log_s("compilation error: %s", lua_tostring(L, -1), QV_LOG_GLOBAL, 10);
    f_lua_close(L);
    return NULL;
}

lua_State *f_lua_new_script_state(const char *path, lua_CFunction panic, const char *fail_message)
{
    lua_State *L = f_lua_budget_state();
    if (L == NULL) return NULL;
    if (panic != NULL) lua_atpanic(L, panic);
    f_lua_open_libs(L);
    return _f_run_script(L, path, fail_message);
}

/* globals set by the server, assigned under protection (the script may have put
 * a metatable on its globals) */
struct lua_global {
    const char *name;
    int type; /* LUA_TBOOLEAN, LUA_TNUMBER or LUA_TSTRING */
    lua_Number number;
    const char *text;
};

struct lua_globals {
    struct lua_global list[4];
    int count;
};

static void _f_add_global(struct lua_globals *g, const char *name, int type, lua_Number number,
                          const char *text)
{
    QV_ASSERT(g->count < 4);
    g->list[g->count++] = {name, type, number, text};
}

static int _f_set_globals_cp(lua_State *L)
{
    const struct lua_globals *g = (const struct lua_globals *)lua_touserdata(L, 1);
    for (int i = 0; i < g->count; i++) {
        const struct lua_global *v = &g->list[i];
        if (v->type == LUA_TBOOLEAN)
            lua_pushboolean(L, v->number != 0);
        else if (v->type == LUA_TNUMBER)
            lua_pushnumber(L, v->number);
        else
            lua_pushstring(L, v->text);
        lua_setglobal(L, v->name);
    }
    return 0;
}

static unsigned int _f_set_globals(lua_State *L, struct lua_globals *g)
{
    if (g->count == 0) return QV_YES;
    if (lua_cpcall(L, _f_set_globals_cp, g) == 0) return QV_YES;
    f_log_s("lua error: %s", lua_tostring(L, -1), QV_LOG_GLOBAL, 10);
    lua_pop(L, 1);
    return QV_NO;
}

/* background_mode and no_log of a session state; driver_version on a new one */
static unsigned int _f_session_globals(lua_State *L, SQL_PARAM *p, unsigned int is_internal,
                                       unsigned int is_new)
{
    struct lua_globals g = {};
    if (BACKGROUND_MODE == QV_NO && is_internal != QV_YES)
        _f_add_global(&g, "background_mode", LUA_TBOOLEAN, 0, NULL);
    if (p != NULL) _f_add_global(&g, "no_log", LUA_TBOOLEAN, p->no_log == QV_YES, NULL);
    if (p != NULL && is_new == QV_YES)
        _f_add_global(&g, "driver_version", LUA_TNUMBER, p->driver_version, NULL);
    return _f_set_globals(L, &g);
}

lua_State *f_get_lua(lua_State *_L, SQL_PARAM *p, unsigned int is_internal)
{
    if (_L != NULL) {
        _f_session_globals(_L, p, is_internal, QV_NO);
        return _L;
    }
    lua_State *L = f_lua_reply_state_take();
    if (L == NULL) return NULL;
    if (_f_session_globals(L, p, is_internal, QV_YES) != QV_YES) {
        f_lua_reply_state_give(L, QV_YES);
        return NULL;
    }
    return L;
}

lua_State *f_get_lua_security(void)
{
    lua_State *L = f_lua_budget_state();
    if (L == NULL) f_error(QV_LOG_INIT, QV_ERR_VIEW_EXPECTED);
    lua_atpanic(L, f_lua_panic);
    f_lua_open_libs(L);
    struct lua_globals g = {};
    if (BACKGROUND_MODE == QV_NO) _f_add_global(&g, "background_mode", LUA_TBOOLEAN, 0, NULL);
    if (_f_set_globals(L, &g) != QV_YES) {
        f_lua_close(L);
        return NULL;
    }
    return _f_run_script(L, SECURITY_SCRIPT, "file _FUNCTIONS/security.lua does not compile");
}

lua_State *f_get_lua_transac(void)
{
    lua_State *L = f_lua_new_script_state(TRANSAC_SCRIPT, f_lua_panic_transac,
                                          "file _FUNCTIONS/transac.lua does not compile");
    if (L == NULL) return NULL;
    struct lua_globals g = {};
    _f_add_global(&g, "background_mode", LUA_TBOOLEAN, BACKGROUND_MODE == QV_YES, NULL);
    _f_add_global(&g, "TRANSAC_FILES_DIR", LUA_TSTRING, 0, TRANSAC_FILES_DIR);
    if (_f_set_globals(L, &g) == QV_YES) {
        lua_pushliteral(L, "fn_init");
        lua_rawget(L, LUA_GLOBALSINDEX);
        if (lua_pcall(L, 0, 0, 0) == 0) return L;
        f_log("fn_init failed", -1, QV_LOG_GLOBAL, 10);
        f_log_s("error: %s", lua_tostring(L, -1), QV_LOG_GLOBAL, 10);
    }
    f_lua_close(L);
    f_error(QV_LOG_GLOBAL, QV_ERR_INTERNAL);
}

char *str(char **pg_str_convert, unsigned int i)
{
    if (*pg_str_convert == NULL) *pg_str_convert = (char *)malloc(STR_CONVERT_LEN);
    if (*pg_str_convert == NULL) f_error(QV_LOG_GLOBAL, QV_ERR_INTERNAL);
    snprintf(*pg_str_convert, STR_CONVERT_LEN, "%u", i);
    return *pg_str_convert;
}

char *strf(char **pg_str_convert, float f)
{
    if (*pg_str_convert == NULL) *pg_str_convert = (char *)malloc(STR_CONVERT_LEN);
    if (*pg_str_convert == NULL) f_error(QV_LOG_GLOBAL, QV_ERR_INTERNAL);
    snprintf(*pg_str_convert, STR_CONVERT_LEN, "%.2f", f);
    return *pg_str_convert;
}

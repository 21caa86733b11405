/* Environments for Lua text sent by clients. A client's formula, callback or
 * merge formula runs in the state's sandbox, and an exec text in a per-call
 * environment. Both read through to the state's globals (the script's functions
 * and the globals the server sets) but never see the libraries and functions
 * that reach files, processes, loaders or other environments, and their writes
 * stay in their own table; their metatables are locked. An exec text sees the
 * tables it reads (string, the script's own tables) as read-only views, so a
 * login cannot change what the security script calls. Both run under the
 * client budgets. */
#include <cstring>

#include <lua.hpp>

#include "entry/entry.h"

static const char *const REFUSED_NAMES[] = {
    "os",       "io",     "debug",   "package", "require",  "module",         "load", "loadstring",
    "loadfile", "dofile", "getfenv", "setfenv", "newproxy", "collectgarbage", "_G",   NULL,
};

/* refused to an exec text too: it would hand out the string library's metatable */
static const char *const EXEC_REFUSED_NAMES[] = {"getmetatable", NULL};

/* registry keys: the state's sandbox and the __index of each kind of environment */
static char SANDBOX_KEY;
static char SANDBOX_INDEX_KEY;
static char EXEC_INDEX_KEY;

static void _f_client_value(lua_State *L, int objects, int views);

static int _f_readonly_newindex(lua_State *L)
{
    return luaL_error(L, "read-only table");
}

/* __index of a read-only view; upvalues: the table, the refused objects */
static int _f_view_index(lua_State *L)
{
    lua_settop(L, 2);
    lua_gettable(L, lua_upvalueindex(1));
    _f_client_value(L, lua_upvalueindex(2), 1);
    return 1;
}

/* replaces the table on top by a read-only view of it */
static void _f_push_view(lua_State *L, int objects)
{
    lua_newtable(L);
    lua_createtable(L, 0, 3);
    lua_pushvalue(L, -3);
    lua_pushvalue(L, objects);
    lua_pushcclosure(L, _f_view_index, 2);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, _f_readonly_newindex);
    lua_setfield(L, -2, "__newindex");
    lua_pushliteral(L, "locked");
    lua_setfield(L, -2, "__metatable");
    lua_setmetatable(L, -2);
    lua_replace(L, -2);
}

/* the value on top as a client may see it: nil for a refused object (so an
 * alias such as "myos = os" leads nowhere), a read-only view for a table when
 * views is set; objects is the (pseudo-)index of the refused objects */
static void _f_client_value(lua_State *L, int objects, int views)
{
    if (lua_isnil(L, -1)) return;
    lua_pushvalue(L, -1);
    lua_rawget(L, objects);
    int refused = lua_toboolean(L, -1);
    lua_pop(L, 1);
    if (refused) {
        lua_pop(L, 1);
        lua_pushnil(L);
    } else if (views && lua_istable(L, -1)) {
        _f_push_view(L, objects);
    }
}

/* __index(env, k) of a client environment. Upvalues: the globals, the refused
 * names, the refused objects, whether tables are given as read-only views. */
static int _f_env_index(lua_State *L)
{
    lua_settop(L, 2);
    lua_pushvalue(L, 2);
    lua_rawget(L, lua_upvalueindex(2));
    if (lua_toboolean(L, -1)) {
        lua_pushnil(L);
        return 1;
    }
    lua_pop(L, 1);
    lua_pushvalue(L, 2);
    lua_rawget(L, lua_upvalueindex(1));
    _f_client_value(L, lua_upvalueindex(3), lua_toboolean(L, lua_upvalueindex(4)));
    return 1;
}

static void _f_refuse_names(lua_State *L, const char *const *names, int name_set, int object_set)
{
    for (const char *const *n = names; *n != NULL; n++) {
        lua_pushboolean(L, 1);
        lua_setfield(L, name_set, *n);
        lua_pushstring(L, *n);
        lua_rawget(L, LUA_GLOBALSINDEX);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            continue;
        }
        lua_pushboolean(L, 1);
        lua_rawset(L, object_set);
    }
}

/* pushes the __index of one kind of environment, made once per state */
static void _f_push_env_index(lua_State *L, char *key, int views)
{
    lua_pushlightuserdata(L, key);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (!lua_isnil(L, -1)) return;
    lua_pop(L, 1);
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    lua_newtable(L);
    lua_newtable(L);
    int names = lua_gettop(L) - 1, objects = lua_gettop(L);
    _f_refuse_names(L, REFUSED_NAMES, names, objects);
    if (views) _f_refuse_names(L, EXEC_REFUSED_NAMES, names, objects);
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    lua_pushboolean(L, 1);
    lua_rawset(L, objects);
    lua_pushboolean(L, views);
    lua_pushcclosure(L, _f_env_index, 4);
    lua_pushlightuserdata(L, key);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

/* pushes a new empty environment that reads through to the globals */
static void _f_push_client_env(lua_State *L, char *index_key, int views)
{
    lua_newtable(L);
    lua_createtable(L, 0, 2);
    _f_push_env_index(L, index_key, views);
    lua_setfield(L, -2, "__index");
    lua_pushliteral(L, "locked");
    lua_setfield(L, -2, "__metatable");
    lua_setmetatable(L, -2);
}

/* pushes the state's sandbox, made on first use */
static void _f_push_sandbox(lua_State *L)
{
    lua_pushlightuserdata(L, &SANDBOX_KEY);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (!lua_isnil(L, -1)) return;
    lua_pop(L, 1);
    _f_push_client_env(L, &SANDBOX_INDEX_KEY, 0);
    lua_pushlightuserdata(L, &SANDBOX_KEY);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

void f_lua_sandbox_reset(lua_State *L)
{
    lua_pushlightuserdata(L, &SANDBOX_KEY);
    lua_pushnil(L);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

int f_lua_load_sandboxed(lua_State *L, const char *text)
{
    int status = luaL_loadstring(L, text);
    if (status != 0) return status;
    _f_push_sandbox(L);
    lua_setfenv(L, -2);
    return 0;
}

/* shown: the text logged for the code on failure, NULL for a login, whose
 * code and Lua messages may quote its password */
static char *_f_exec_fail(lua_State *L, int top, const char *what, const char *shown)
{
    f_log_s(what, shown != NULL ? shown : QV_LOGIN_REDACTED, QV_LOG_GLOBAL, 10);
    f_log_s("error: %s", shown != NULL ? lua_tostring(L, -1) : "<redacted>", QV_LOG_GLOBAL, 10);
    lua_settop(L, top);
    return NULL;
}

/* chunk: the code's name in Lua's messages */
static char *_f_exec(lua_State *L, const char *code, const char *shown, const char *chunk)
{
    int top = lua_gettop(L);
    if (luaL_loadbuffer(L, code, strlen(code), chunk) != 0)
        return _f_exec_fail(L, top, "load failed for : %s", shown);
    _f_push_client_env(L, &EXEC_INDEX_KEY, 1);
    lua_setfenv(L, -2);
    if (f_lua_budget_pcall(L, 0, 0, NULL) != 0) return _f_exec_fail(L, top, "call failed for : %s", shown);
    lua_pushliteral(L, "build_response_string");
    lua_rawget(L, LUA_GLOBALSINDEX);
    if (lua_pcall(L, 0, 1, 0) != 0 || lua_type(L, -1) != LUA_TSTRING) {
        f_log("build_response_string failed", -1, QV_LOG_GLOBAL, 10);
        f_log_s("error: %s", lua_tostring(L, -1), QV_LOG_GLOBAL, 10);
        lua_settop(L, top);
        return NULL;
    }
    char *result = f_low_init_string(lua_tostring(L, -1));
    lua_settop(L, top);
    return result;
}

char *f_lua_exec_call_env(lua_State *L, const char *code)
{
    return _f_exec(L, code, code, code);
}

char *f_lua_exec_login(lua_State *L, const char *code)
{
    return _f_exec(L, code, NULL, "=" QV_LOGIN_REDACTED);
}

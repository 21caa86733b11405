/* The standard libraries of every scripting state, with the few functions that
 * client text could turn against the server replaced: ones that loop in C where
 * no budget sees them, one whose range check overflows, and xpcall, whose
 * message handler would run with the count hook off once a budget ran out in
 * it. The replacements give the library's results everywhere else. */
#include <limits.h>

#include <lua.hpp>

#include "entry/entry.h"

/* string.rep of an empty text: the library would loop n times without an
 * instruction or an allocation that a budget sees */
static int _f_rep(lua_State *L)
{
    size_t len = 0;
    luaL_checklstring(L, 1, &len);
    lua_Number n = luaL_checknumber(L, 2);
    if (len == 0 || n < 1) {
        lua_pushliteral(L, "");
        return 1;
    }
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    return 1;
}

/* unpack(t, i, e): the library's count e - i + 1 overflows for a wide range
 * and its check of the count is then gone */
static int _f_unpack(lua_State *L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    long long i = luaL_optint(L, 2, 1);
    long long e = luaL_opt(L, luaL_checkint, 3, (int)lua_objlen(L, 1));
    if (i > e) return 0;
    long long n = e - i + 1;
    if (n >= INT_MAX || !lua_checkstack(L, (int)n)) return luaL_error(L, "too many results to unpack");
    for (long long k = i; k <= e; k++) lua_rawgeti(L, 1, (int)k);
    return (int)n;
}

/* table.insert(t, pos, v) moves every element from pos to the end in C: a
 * far position moves billions; the moves count as instructions. A position
 * beyond the integers is refused, where the library's conversion is undefined. */
static int _f_insert(lua_State *L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    long long e = (long long)lua_objlen(L, 1) + 1; /* the first empty element */
    long long pos = e;
    if (lua_gettop(L) == 3) {
        lua_Number n = luaL_checknumber(L, 2);
        luaL_argcheck(L, n >= INT_MIN && n <= INT_MAX, 2, "position out of range");
        pos = (long long)n;
        if (pos > e) e = pos;
        for (long long i = e; i > pos; i--) {
            if ((e - i + 1) % QV_LUA_BUDGET_STEP == 0) f_lua_budget_charge(L);
            lua_rawgeti(L, 1, (int)(i - 1));
            lua_rawseti(L, 1, (int)i);
        }
    } else if (lua_gettop(L) != 2) {
        return luaL_error(L, "wrong number of arguments to 'insert'");
    }
    lua_rawseti(L, 1, (int)pos);
    return 0;
}

/* xpcall(f, handler): the handler is called with the error once f has failed,
 * as an ordinary call that the budgets see */
static int _f_xpcall(lua_State *L)
{
    luaL_checkany(L, 2);
    lua_settop(L, 2);
    lua_pushvalue(L, 1);
    if (lua_pcall(L, 0, LUA_MULTRET, 0) == 0) {
        lua_pushboolean(L, 1);
        lua_replace(L, 1);
        lua_remove(L, 2);
        return lua_gettop(L);
    }
    lua_pushvalue(L, 2);
    lua_insert(L, -2);
    if (lua_pcall(L, 1, 1, 0) != 0) {
        lua_pop(L, 1);
        lua_pushliteral(L, "error in error handling");
    }
    lua_pushboolean(L, 0);
    lua_insert(L, -2);
    return 2;
}

/* replaces lib.name (the globals for a NULL lib) by fn, with the replaced
 * function as its upvalue */
static void _f_replace(lua_State *L, const char *lib, const char *name, lua_CFunction fn)
{
    if (lib != NULL)
        lua_getglobal(L, lib);
    else
        lua_pushvalue(L, LUA_GLOBALSINDEX);
    lua_getfield(L, -1, name);
    lua_pushcclosure(L, fn, 1);
    lua_setfield(L, -2, name);
    lua_pop(L, 1);
}

void f_lua_open_libs(lua_State *L)
{
    luaL_openlibs(L);
    _f_replace(L, "string", "rep", _f_rep);
    _f_replace(L, "table", "insert", _f_insert);
    _f_replace(L, NULL, "unpack", _f_unpack);
    _f_replace(L, NULL, "xpcall", _f_xpcall);
    f_lua_open_patterns(L);
}

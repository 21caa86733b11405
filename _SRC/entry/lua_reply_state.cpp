/* The reply states kept between statements. A statement's state (standard
 * libraries opened, the reply script loaded and run) costs more to make than
 * a small reply costs to build, so a statement that ends without an error
 * gives its state back to a pool and a later statement of any session takes
 * it. Taken again, the state is brought back to what a new one would show:
 * the globals, every table among them (the libraries, package.loaded) and the
 * strings' metatable get back the fields and the metatable they had once the
 * libraries were open; the callbacks' sandbox goes; then the script's chunk,
 * kept compiled, runs again, so that its tables and functions (and their
 * upvalues) are new. A state whose budget ran out, which holds much memory or
 * whose script file changed on disk is closed instead. A kept state's garbage
 * is collected when it is given back, as closing it would have freed it. */
#include <sys/stat.h>

#include <vector>

#include <lua.hpp>

#include "entry/entry.h"

#define RS_SCRIPT "./_FUNCTIONS/quelvanix.lua"
/* states kept at most: one per session that runs at once is enough */
#define RS_KEPT_MAX 16u
/* a state that holds more (in KB, its garbage counted) is closed: its arena
 * would keep the memory of one big reply for as long as the state is kept */
#define RS_KEEP_KB_MAX 1024

/* registry keys: the list of {table, fields, metatable} taken once the
 * libraries were open, the globals table, the script's compiled chunk and the
 * stat of the file it was compiled from (a userdata) */
static char RS_PRISTINE_KEY;
static char RS_GLOBALS_KEY;
static char RS_CHUNK_KEY;
static char RS_FILE_KEY;

typedef struct rs_kept {
    lua_State *L;
    struct stat script; /* the script file the state loaded */
} RS_KEPT;

static pthread_mutex_t _rs_mutex = PTHREAD_MUTEX_INITIALIZER;
static std::vector<RS_KEPT> *_rs_pool = NULL; /* never freed: a few states */

/* the stat of the script file a state made here loaded, NULL for another state */
static const struct stat *_f_script_file(lua_State *L)
{
    lua_pushlightuserdata(L, &RS_FILE_KEY);
    lua_rawget(L, LUA_REGISTRYINDEX);
    const struct stat *file = (const struct stat *)lua_touserdata(L, -1);
    lua_pop(L, 1);
    return file;
}

/* under protection: the stat given kept in the registry */
static int _f_keep_file_cp(lua_State *L)
{
    const struct stat *now = (const struct stat *)lua_touserdata(L, 1);
    lua_pushlightuserdata(L, &RS_FILE_KEY);
    *(struct stat *)lua_newuserdata(L, sizeof *now) = *now;
    lua_rawset(L, LUA_REGISTRYINDEX);
    return 0;
}

/* ---- the libraries' values, taken and put back */

/* appends {t, a copy of t's fields, t's metatable or false} to the list at
 * index list, t being on top (popped); seen holds the tables already listed */
static void _f_take_table(lua_State *L, int list, int seen)
{
    int t = lua_gettop(L);
    lua_pushvalue(L, t);
    lua_rawget(L, seen);
    bool listed = lua_toboolean(L, -1);
    lua_pop(L, 1);
    if (listed) {
        lua_pop(L, 1);
        return;
    }
    lua_pushvalue(L, t);
    lua_pushboolean(L, 1);
    lua_rawset(L, seen);
    lua_createtable(L, 3, 0);
    lua_pushvalue(L, t);
    lua_rawseti(L, -2, 1);
    lua_newtable(L);
    for (lua_pushnil(L); lua_next(L, t) != 0;) {
        lua_pushvalue(L, -2);
        lua_insert(L, -2);
        lua_rawset(L, -4);
    }
    lua_rawseti(L, -2, 2);
    if (!lua_getmetatable(L, t)) lua_pushboolean(L, 0);
    lua_rawseti(L, -2, 3);
    lua_rawseti(L, list, (int)lua_objlen(L, list) + 1);
    lua_pop(L, 1);
}

/* under protection: the pristine list of a state whose libraries were just
 * opened, and its globals table */
static int _f_take_pristine_cp(lua_State *L)
{
    lua_settop(L, 0);
    lua_newtable(L);
    lua_newtable(L);
    const int list = 1, seen = 2;
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    _f_take_table(L, list, seen);
    for (lua_pushnil(L); lua_next(L, LUA_GLOBALSINDEX) != 0; lua_pop(L, 1))
        if (lua_istable(L, -1)) {
            lua_pushvalue(L, -1);
            _f_take_table(L, list, seen);
        }
    lua_getglobal(L, "package");
    if (lua_istable(L, -1)) {
        lua_getfield(L, -1, "loaded");
        if (lua_istable(L, -1))
            _f_take_table(L, list, seen);
        else
            lua_pop(L, 1);
    }
    lua_pop(L, 1);
    lua_pushliteral(L, "");
    if (lua_getmetatable(L, -1)) _f_take_table(L, list, seen);
    lua_pop(L, 1);
    lua_pushlightuserdata(L, &RS_PRISTINE_KEY);
    lua_pushvalue(L, list);
    lua_rawset(L, LUA_REGISTRYINDEX);
    lua_pushlightuserdata(L, &RS_GLOBALS_KEY);
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    lua_rawset(L, LUA_REGISTRYINDEX);
    return 0;
}

/* the table at t gets back exactly the fields of the copy at fields */
static void _f_put_fields(lua_State *L, int t, int fields)
{
    for (lua_pushnil(L); lua_next(L, t) != 0;) {
        lua_pop(L, 1);
        lua_pushvalue(L, -1);
        lua_rawget(L, fields);
        bool kept = !lua_isnil(L, -1);
        lua_pop(L, 1);
        if (kept) continue;
        /* clearing a field met by lua_next is allowed during the walk */
        lua_pushvalue(L, -1);
        lua_pushnil(L);
        lua_rawset(L, t);
    }
    for (lua_pushnil(L); lua_next(L, fields) != 0;) {
        lua_pushvalue(L, -2);
        lua_insert(L, -2);
        lua_rawset(L, t);
    }
}

/* under protection: every listed table as it was, the globals those of the
 * main thread again, the sandbox gone */
static int _f_put_pristine_cp(lua_State *L)
{
    lua_pushlightuserdata(L, &RS_GLOBALS_KEY);
    lua_rawget(L, LUA_REGISTRYINDEX);
    lua_replace(L, LUA_GLOBALSINDEX);
    lua_pushlightuserdata(L, &RS_PRISTINE_KEY);
    lua_rawget(L, LUA_REGISTRYINDEX);
    const int list = lua_gettop(L);
    const int n = (int)lua_objlen(L, list);
    for (int i = 1; i <= n; i++) {
        lua_rawgeti(L, list, i);
        const int entry = lua_gettop(L);
        lua_rawgeti(L, entry, 1);
        lua_rawgeti(L, entry, 2);
        _f_put_fields(L, entry + 1, entry + 2);
        lua_rawgeti(L, entry, 3);
        if (lua_isboolean(L, -1)) {
            lua_pop(L, 1);
            lua_pushnil(L);
        }
        lua_setmetatable(L, entry + 1);
        lua_settop(L, list);
    }
    lua_pop(L, 1);
    f_lua_sandbox_reset(L);
    lua_gc(L, LUA_GCRESTART, 0);
    return 0;
}

/* runs the kept chunk of the script in L, in the globals (a script may have
 * given its chunk others); 0 on success */
static int _f_run_chunk(lua_State *L)
{
    lua_pushlightuserdata(L, &RS_CHUNK_KEY);
    lua_rawget(L, LUA_REGISTRYINDEX);
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    lua_setfenv(L, -2);
    return lua_pcall(L, 0, 0, 0);
}

/* ---- new and kept states */

/* a new state with the script run, its pristine values and chunk kept; NULL
 * after logging when the script does not load */
static lua_State *_f_new_state(struct stat *now)
{
    lua_State *L = f_lua_budget_state();
    if (L == NULL) return NULL;
    lua_atpanic(L, f_lua_panic);
    f_lua_open_libs(L);
    if (lua_cpcall(L, _f_take_pristine_cp, NULL) != 0 || (now != NULL && lua_cpcall(L, _f_keep_file_cp, now) != 0)) {
        f_log_s("lua error: %s", lua_tostring(L, -1), QV_LOG_GLOBAL, 10);
        f_lua_close(L);
        return NULL;
    }
    int status = f_lua_load_script(L, RS_SCRIPT);
    if (status == 0) {
        lua_pushlightuserdata(L, &RS_CHUNK_KEY);
        lua_pushvalue(L, -2);
        lua_rawset(L, LUA_REGISTRYINDEX);
        status = lua_pcall(L, 0, 0, 0);
    }
    if (status == 0) return L;
    f_log("file _FUNCTIONS/quelvanix.lua does not compile", -1, QV_LOG_GLOBAL, 10);
    f_log_s("compilation error: %s", lua_tostring(L, -1), QV_LOG_GLOBAL, 10);
    f_lua_close(L);
    return NULL;
}

/* a kept state of the script file now, NULL if none */
static lua_State *_f_pool_take(const struct stat *now)
{
    std::vector<lua_State *> stale;
    lua_State *L = NULL;
    {
        qv_mutex_guard guard(_rs_mutex);
        while (L == NULL && _rs_pool != NULL && !_rs_pool->empty()) {
            RS_KEPT k = _rs_pool->back();
            _rs_pool->pop_back();
            if (f_lua_same_file(&k.script, now))
                L = k.L;
            else
                stale.push_back(k.L);
        }
    }
    for (lua_State *s : stale) f_lua_close(s);
    return L;
}

/* L brought back to a new state's values and the script run again; QV_NO
 * (L closed) when that fails */
static unsigned int _f_renew(lua_State *L)
{
    lua_settop(L, 0);
    if (lua_cpcall(L, _f_put_pristine_cp, NULL) == 0 && _f_run_chunk(L) == 0) {
        f_lua_budget_rebase(L);
        return QV_YES;
    }
    f_log_s("lua error: %s", lua_tostring(L, -1), QV_LOG_GLOBAL, 10);
    f_lua_close(L);
    return QV_NO;
}

lua_State *f_lua_reply_state_take(void)
{
    struct stat now;
    if (stat(RS_SCRIPT, &now) != 0) return _f_new_state(NULL); /* logs why it does not load */
    for (lua_State *L; (L = _f_pool_take(&now)) != NULL;)
        if (_f_renew(L) == QV_YES) return L;
    return _f_new_state(&now);
}

void f_lua_reply_state_give(lua_State *L, unsigned int failed)
{
    if (L == NULL) return;
    const struct stat *file = _f_script_file(L);
    if (file != NULL && failed != QV_YES && f_lua_budget_spent(L) == 0 &&
        lua_gc(L, LUA_GCCOUNT, 0) <= RS_KEEP_KB_MAX) {
        /* the reply's garbage goes now, once the reply is sent: left to the
         * incremental collector, it would be walked during the next replies */
        lua_settop(L, 0);
        lua_gc(L, LUA_GCCOLLECT, 0);
        qv_mutex_guard guard(_rs_mutex);
        if (_rs_pool == NULL) _rs_pool = new std::vector<RS_KEPT>();
        if (_rs_pool->size() < RS_KEPT_MAX) {
            _rs_pool->push_back({L, *file});
            return;
        }
    }
    f_lua_close(L);
}

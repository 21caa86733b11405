/* A statement's reply state from birth to close: new state, libraries, the
 * reply script, LINES lines of four cells put one by one, the reply text, and
 * the close. The server's state (its own heap, f_lua_budget_state) against the
 * same steps on a state whose every block is a malloc block. Prints us per
 * reply for both and the ratio, measured in the same run (best of ROUNDS). */
#include <cstdio>
#include <cstdlib>
#include <string>

#include <lua.hpp>

#include "bench_reply.h"
#include "bench_timer.h"
#include "entry/entry.h"

static const int LINES = 300;
static const int ROUNDS = 40;
static const int REPLIES = 50;

static void *_malloc_alloc(void *, void *ptr, size_t, size_t nsize)
{
    if (nsize == 0) {
        free(ptr);
        return NULL;
    }
    return realloc(ptr, nsize);
}

static std::string _script_path()
{
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/../run/_FUNCTIONS/quelvanix.lua";
}

static void _reply(lua_State *L, const std::string &script)
{
    f_lua_open_libs(L);
    if (f_lua_load_script(L, script.c_str()) != 0 || lua_pcall(L, 0, 0, 0) != 0) {
        fprintf(stderr, "script: %s\n", lua_tostring(L, -1));
        exit(1);
    }
    bench_reply(L, LINES);
}

int main()
{
    std::string script = _script_path();
    double best_own = 1e30, best_malloc = 1e30;
    for (int r = 0; r < ROUNDS; r++) {
        double own = ns_per_op(REPLIES, [&] {
            lua_State *L = f_lua_budget_state();
            _reply(L, script);
            f_lua_close(L);
        });
        double plain = ns_per_op(REPLIES, [&] {
            lua_State *L = lua_newstate(_malloc_alloc, NULL);
            _reply(L, script);
            lua_close(L);
        });
        if (own < best_own) best_own = own;
        if (plain < best_malloc) best_malloc = plain;
    }
    printf("reply state, %d lines: own heap %.1f us, malloc blocks %.1f us, ratio %.2f\n", LINES,
           best_own / 1000, best_malloc / 1000, best_malloc / best_own);
    return 0;
}

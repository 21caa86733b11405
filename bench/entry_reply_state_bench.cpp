/* A statement's reply, its state included: a state made for the reply and
 * closed after it (libraries, the reply script) against a state taken from
 * the kept ones and given back (brought back to a new state's values, the
 * script's chunk run again, the garbage collected). Replies of a few lines
 * and of many; prints us per reply for both and the ratio, measured in the
 * same run (best of ROUNDS). Runs in the server's run folder, whose reply
 * script it reads. */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <lua.hpp>

#include "bench_timer.h"
#include "entry/entry.h"

static const int ROUNDS = 30;
static const int REPLIES = 40;

static void _reply(lua_State *L, int lines)
{
    if (L == NULL) exit(1);
    lua_pushboolean(L, 1);
    lua_setglobal(L, "background_mode");
    lua_pushstring(L, "%.3f");
    lua_setglobal(L, "float_precision_string");
    static const REPLY_COL header[] = {{"d_year", 0}, {"s_city", 1}, {"p_brand1", 1}, {"profit", 0}};
    f_lua_set_header(L, header, 4);
    char city[32], brand[32];
    for (int i = 0; i < lines; i++) {
        snprintf(city, sizeof city, "UNITED ST%d", i % 10);
        snprintf(brand, sizeof brand, "MFGR#14%02d", i % 40);
        REPLY_VAL v[4] = {{NULL, 1992.0 + i % 7}, {city, 0}, {brand, 0}, {NULL, (double)(float)(1234567.1 + i * 37.3)}};
        if (f_lua_put_row(L, v, 4) != QV_YES) exit(1);
    }
    lua_getglobal(L, "build_response_string");
    if (lua_pcall(L, 0, 1, 0) != 0) exit(1);
    lua_pop(L, 1);
}

int main()
{
    std::string here = __FILE__;
    if (chdir((here.substr(0, here.rfind('/')) + "/../run").c_str()) != 0) return 1;
    for (int lines : {1, 20, 600}) {
        double best_new = 1e30, best_kept = 1e30;
        for (int r = 0; r < ROUNDS; r++) {
            double made = ns_per_op(REPLIES, [&] {
                lua_State *L = f_lua_new_script_state("./_FUNCTIONS/quelvanix.lua", NULL, "no script");
                _reply(L, lines);
                f_lua_close(L);
            });
            double kept = ns_per_op(REPLIES, [&] {
                lua_State *L = f_lua_reply_state_take();
                _reply(L, lines);
                f_lua_reply_state_give(L, QV_NO);
            });
            if (made < best_new) best_new = made;
            if (kept < best_kept) best_kept = kept;
        }
        printf("reply of %d lines: new state %.1f us, kept state %.1f us, ratio %.2f\n", lines, best_new / 1000,
               best_kept / 1000, best_new / best_kept);
    }
    return 0;
}

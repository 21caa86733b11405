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

#include "bench_reply.h"
#include "bench_timer.h"
#include "entry/entry.h"

static const int ROUNDS = 30;
static const int REPLIES = 40;

int main()
{
    std::string here = __FILE__;
    if (chdir((here.substr(0, here.rfind('/')) + "/../run").c_str()) != 0) return 1;
    for (int lines : {1, 20, 600}) {
        double best_new = 1e30, best_kept = 1e30;
        for (int r = 0; r < ROUNDS; r++) {
            double made = ns_per_op(REPLIES, [&] {
                lua_State *L = f_lua_new_script_state("./_FUNCTIONS/quelvanix.lua", NULL, "no script");
                bench_reply(L, lines);
                f_lua_close(L);
            });
            double kept = ns_per_op(REPLIES, [&] {
                lua_State *L = f_lua_reply_state_take();
                bench_reply(L, lines);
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

/* The reply the reply benchmarks build: a header of four columns and `lines`
 * lines of the shape of an SSB answer, put one by one, then the reply text. */
#ifndef QV_BENCH_REPLY_H
#define QV_BENCH_REPLY_H

#include <cstdio>
#include <cstdlib>

#include <lua.hpp>

#include "entry/entry.h"

static void bench_reply(lua_State *L, int lines)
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

#endif

/* Select-column formula over group lines: f_eval_formula_col (private state,
 * sandboxed chunk, operands set per line) against a bare Lua loop that sets two
 * globals and calls the compiled chunk per line. Prints ns per line for both and
 * the ratio, measured in the same run. */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include <lua.hpp>

#include "entry/entry.h"
#include "runtime/runtime.h"

// Runs one formula over two million generated operand pairs, first in a bare Lua loop and then
// through f_eval_formula_col, whose callbacks read and write the same kind of columns. The run
// happens in a temporary folder holding a stub reply script, and the exit code is 0 only when both
// outputs match on every line.
static const unsigned int LINES = 2000000;
static const char *const FORMULA = "return s / c + 1";

static double now_ns()
{
    return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The callbacks index these without a bounds check, so all three must hold LINES elements before
// the evaluation starts.
struct bench_col {
    std::vector<double> s, c, out;
};

// The returned struct keeps a bare pointer to col, which must outlive it. Operand numbers follow
// the order of vars: 0 is s, 1 is c.
static FORMULA_COL_IO bench_io(bench_col *col)
{
    static const char *const vars[] = {"s", "c"};
    FORMULA_COL_IO io = {};
    io.ctx = col;
    io.op2 = 7;
    io.no_group_by = QV_NO;
    io.line_count = LINES;
    io.operand_count = 2;
    io.lua_var = [](void *, unsigned int k) { return vars[k]; };
    io.operand_number = [](void *ctx, unsigned int k, unsigned int l) {
        bench_col *b = (bench_col *)ctx;
        return k == 0 ? b->s[l] : b->c[l];
    };
    io.put_number = [](void *ctx, unsigned int l, double v) { ((bench_col *)ctx)->out[l] = v; };
    return io;
}

static double bare_lua(const bench_col &col, std::vector<double> &out)
{
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    luaL_loadstring(L, FORMULA);
    int chunk = lua_gettop(L);
    double t0 = now_ns();
    for (unsigned int l = 0; l < LINES; l++) {
        lua_pushnumber(L, col.s[l]);
        lua_setglobal(L, "s");
        lua_pushnumber(L, col.c[l]);
        lua_setglobal(L, "c");
        lua_pushvalue(L, chunk);
        lua_pcall(L, 0, 1, 0);
        out[l] = lua_tonumber(L, -1);
        lua_pop(L, 1);
    }
    double elapsed = now_ns() - t0;
    lua_close(L);
    return elapsed;
}

int main()
{
    LOG_FILE = fopen("/dev/null", "w");
    F_ERROR = NAN;
    F_ERROR2 = INFINITY;
    // mkdtemp fills in the X characters in place, hence a writable array. Changing into the folder
    // makes the relative script path resolve there.
    char dir[] = "/tmp/qv_formula_bench_XXXXXX";
    if (mkdtemp(dir) == NULL || chdir(dir) != 0 || mkdir("_FUNCTIONS", 0700) != 0) return 1;
    FILE *script = fopen("_FUNCTIONS/quelvanix.lua", "w");
    fputs("function build_response_string() return '' end\n", script);
    fclose(script);

    bench_col col;
    col.s.resize(LINES);
    col.c.resize(LINES);
    col.out.resize(LINES);
    for (unsigned int l = 0; l < LINES; l++) {
        col.s[l] = l * 3.0;
        // Stays within 1 to 7, so the formula never divides by zero.
        col.c[l] = (l % 7) + 1;
    }
    std::vector<double> bare_out(LINES);
    double bare = bare_lua(col, bare_out);

    FORMULA_COL_IO io = bench_io(&col);
    double t0 = now_ns();
    unsigned int ret = f_eval_formula_col(FORMULA, &io, QV_NO, QV_YES, QV_YES);
    double ours = now_ns() - t0;

    // A failed evaluation skips the comparison and counts as a difference.
    unsigned int same = ret == QV_YES;
    for (unsigned int l = 0; l < LINES && same; l++) same = col.out[l] == bare_out[l];
    printf("formula per group line   f_eval_formula_col %7.1f ns/line   bare Lua loop %7.1f ns/line   ratio "
           "%5.2f%s\n",
           ours / LINES, bare / LINES, ours / bare, same ? "" : "   (results differ!)");

    remove("_FUNCTIONS/quelvanix.lua");
    rmdir("_FUNCTIONS");
    // The process leaves the folder before removing it, by its absolute path, once it is empty.
    if (chdir("/") != 0 || rmdir(dir) != 0) return 1;
    return same ? 0 : 1;
}

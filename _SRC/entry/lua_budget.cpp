/* Budgets of client Lua. Every scripting state is made with an allocator that
 * counts the bytes the state holds. While a client's text runs (a login, an
 * exec, a formula, a callback) the state is armed: a count hook stops the text
 * once it has run LUA_INSTRUCTION_BUDGET instructions, and the allocator refuses
 * to grow the state past LUA_MEMORY_BUDGET_MB above what it held when it was
 * first armed. A text that catches the error does not escape: once a budget has
 * run out, every further instruction raises it again, so the run unwinds to the
 * server's protected call, which answers the budget's error code. */
#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>

#include <lua.hpp>

#include "entry/entry.h"

#define HOOK_STEP QV_LUA_BUDGET_STEP /* instructions between two looks at the budget */
#define TRIM_AFTER_BYTES (8u << 20) /* a state that grew past this gives its heap back when closed */
#define MEMORY_BUDGET_UNIT ((size_t)1 << 20)
/* bytes a text allocates that count as one instruction: a single instruction
 * such as a concatenation can copy any length */
#define BYTES_PER_INSTRUCTION 64

typedef struct lua_budget {
    size_t used;             /* bytes the state holds */
    size_t peak;             /* the most it held */
    size_t base;             /* what it held when first armed, SIZE_MAX before */
    size_t limit;            /* growth past this is refused; SIZE_MAX while not armed */
    unsigned long steps;     /* hook calls of the running text */
    unsigned long max_steps; /* hook calls its instruction budget allows */
    size_t work;             /* bytes allocated while armed, not yet counted as a step */
    lua_State *L;            /* the thread armed */
    unsigned int armed;      /* QV_YES while a client's text runs */
    unsigned int spent;      /* 0, or the error code of the budget that ran out */
    LUA_ARENA arena;         /* the state's heap */
} LUA_BUDGET;

static void _f_budget_hook(lua_State *L, lua_Debug *);

/* counts an allocation's bytes as instructions; once they spend the
 * instruction budget, the next instruction of the armed thread raises it */
static void _f_charge_bytes(LUA_BUDGET *b, size_t bytes)
{
    const size_t per_step = (size_t)BYTES_PER_INSTRUCTION * HOOK_STEP;
    b->work += bytes;
    b->steps += b->work / per_step;
    b->work %= per_step;
    if (b->spent != 0 || b->steps <= b->max_steps) return;
    b->spent = QV_ERR_LUA_INSTRUCTIONS;
    lua_sethook(b->L, _f_budget_hook, LUA_MASKCOUNT, 1);
}

static void *_f_budget_alloc(void *ud, void *ptr, size_t osize, size_t nsize)
{
    LUA_BUDGET *b = (LUA_BUDGET *)ud;
    if (nsize == 0) {
        f_lua_arena_realloc(&b->arena, ptr, osize, 0);
        b->used -= osize;
        return NULL;
    }
    if (nsize > osize && b->used - osize + nsize > b->limit) {
        if (b->spent == 0) b->spent = QV_ERR_LUA_MEMORY;
        return NULL;
    }
    if (nsize > osize && b->armed == QV_YES) _f_charge_bytes(b, nsize);
    void *q = f_lua_arena_realloc(&b->arena, ptr, osize, nsize);
    if (q == NULL) return NULL;
    b->used = b->used - osize + nsize;
    if (b->used > b->peak) b->peak = b->used;
    return q;
}

/* the budget of a state made here, NULL for another state */
static LUA_BUDGET *_f_budget(lua_State *L)
{
    void *ud = NULL;
    return lua_getallocf(L, &ud) == _f_budget_alloc ? (LUA_BUDGET *)ud : NULL;
}

static void _f_budget_hook(lua_State *L, lua_Debug *)
{
    f_lua_budget_charge(L);
}

void f_lua_budget_charge(lua_State *L)
{
    LUA_BUDGET *b = _f_budget(L);
    if (b == NULL || b->armed != QV_YES) return;
    if (b->spent == 0 && ++b->steps <= b->max_steps) return;
    if (b->spent == 0) b->spent = QV_ERR_LUA_INSTRUCTIONS;
    /* from now on every instruction of this thread fails, so no pcall of the
     * text can keep it running */
    lua_sethook(L, _f_budget_hook, LUA_MASKCOUNT, 1);
    luaL_error(L, b->spent == QV_ERR_LUA_MEMORY ? "memory budget exhausted" : "instruction budget exhausted");
}

lua_State *f_lua_budget_state(void)
{
    LUA_BUDGET *b = (LUA_BUDGET *)calloc(1, sizeof *b);
    if (b == NULL) return NULL;
    b->base = SIZE_MAX;
    b->limit = SIZE_MAX;
    b->armed = QV_NO;
    lua_State *L = lua_newstate(_f_budget_alloc, b);
    if (L == NULL) {
        f_lua_arena_drop(&b->arena);
        free(b);
    }
    return L;
}

void f_lua_close(lua_State *L)
{
    if (L == NULL) return;
    LUA_BUDGET *b = _f_budget(L);
    lua_close(L);
    if (b == NULL) return;
    size_t peak = b->peak;
    f_lua_arena_drop(&b->arena);
    free(b);
    if (peak > TRIM_AFTER_BYTES) malloc_trim(0);
}

void f_lua_budget_arm(lua_State *L)
{
    LUA_BUDGET *b = _f_budget(L);
    if (b == NULL) return;
    if (b->base == SIZE_MAX) b->base = b->used;
    size_t allowed = (size_t)LUA_MEMORY_BUDGET_MB * MEMORY_BUDGET_UNIT;
    b->limit = b->base + allowed;
    b->steps = 0;
    b->work = 0;
    b->L = L;
    b->max_steps = LUA_INSTRUCTION_BUDGET / HOOK_STEP + 1;
    b->spent = 0;
    b->armed = QV_YES;
    lua_sethook(L, _f_budget_hook, LUA_MASKCOUNT, HOOK_STEP);
}

void f_lua_budget_rebase(lua_State *L)
{
    LUA_BUDGET *b = _f_budget(L);
    if (b != NULL) b->base = SIZE_MAX;
}

unsigned int f_lua_budget_disarm(lua_State *L)
{
    LUA_BUDGET *b = _f_budget(L);
    if (b == NULL) return 0;
    lua_sethook(L, NULL, 0, 0);
    b->armed = QV_NO;
    b->limit = SIZE_MAX;
    if (b->spent != 0) f_log("client Lua stopped, error code %s", (int)b->spent, QV_LOG_GLOBAL, 10);
    return b->spent;
}

unsigned int f_lua_budget_spent(lua_State *L)
{
    LUA_BUDGET *b = _f_budget(L);
    return b == NULL ? 0 : b->spent;
}

int f_lua_budget_pcall(lua_State *L, int nargs, int nresults, unsigned int *pspent)
{
    f_lua_budget_arm(L);
    int status = lua_pcall(L, nargs, nresults, 0);
    unsigned int spent = f_lua_budget_disarm(L);
    if (pspent != NULL) *pspent = spent;
    if (spent == 0 || status != 0) return status;
    /* the text caught the budget's error and ended normally: still a failure */
    lua_pop(L, nresults);
    lua_pushliteral(L, "budget exhausted");
    return LUA_ERRRUN;
}

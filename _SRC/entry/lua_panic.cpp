/* Panic handlers of the scripting states. A Lua error raised outside a protected
 * call reaches them; they send control back, with -1, to the return point that
 * the calling thread armed, so the error ends only the running statement (or
 * transaction request). A point is armed per thread: a panic never lands in a
 * point that another thread set, nor in one whose frame has already returned. */
#include <lua.hpp>

#include "entry/entry.h"

static thread_local jmp_buf *ARMED_JUMP = NULL;

jmp_buf *f_lua_arm_jump(jmp_buf *point)
{
    jmp_buf *previous = ARMED_JUMP;
    ARMED_JUMP = point;
    return previous;
}

void f_lua_disarm_jump(jmp_buf *previous)
{
    ARMED_JUMP = previous;
}

/* Lua calls exit() when a panic handler returns, so without an armed point the
 * process cannot go on: every server call into a script is protected, and a
 * panic here means an unprotected call that armed nothing. */
[[noreturn]] static void _f_panic_jump(lua_State *L)
{
    f_log("lua panic error", -1, QV_LOG_GLOBAL, 10);
    f_log_s("panic error: %s", lua_tostring(L, -1), QV_LOG_GLOBAL, 10);
    jmp_buf *point = ARMED_JUMP;
    if (point == NULL) {
        f_log("lua panic error: no return point armed by this thread", -1, QV_LOG_GLOBAL, 10);
        f_error(QV_LOG_GLOBAL, QV_ERR_INTERNAL);
    }
    longjmp(*point, -1);
}

int f_lua_panic(lua_State *L)
{
    _f_panic_jump(L);
}

int f_lua_panic_transac(lua_State *L)
{
    _f_panic_jump(L);
}

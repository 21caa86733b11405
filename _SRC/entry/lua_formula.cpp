/* Lua formulas of select columns, where conditions and value checks
 * (eval_expr, eval_expr2). A call that needs Lua gets a private state with the
 * reply script loaded, compiles the formula once, sets the formula's variables
 * in its environment (the sandbox for a client's formula, the globals for an
 * operator's) and runs it per group line or per value. Any Lua error fails only
 * the formula; a client's formula that spends its budgets stops the whole
 * evaluation (8888). The state is closed before the call returns, unless it is
 * the one the thread keeps for client formulas that cannot change it
 * (lua_formula_state.cpp). */
#include <cmath>

#include <lua.hpp>

#include "entry/entry.h"

#define OP2_UNIQUE 8
#define OP2_UNIQUESOFT 9
#define OP2_IVAL 12
#define OP2_LIST 20

/* one formula under evaluation */
struct formula {
    const char *exp;
    unsigned int show_log;
    unsigned int sandboxed;
    lua_State *L;
    unsigned int kept;  /* QV_YES when L is the thread's kept formula state */
    int chunk;          /* stack index of the compiled formula, 0 until loaded */
    int env;            /* stack index of the table that holds its variables */
    unsigned int spent; /* 0, or the code of the client budget a run spent: the evaluation stops */
};

static void _f_flog(const struct formula *f, const char *txt, const char *val)
{
    if (f->show_log == QV_YES) f_log_s(txt, val, QV_LOG_GLOBAL, 10);
}

/* the Lua message on top of the stack, logged under txt */
static void _f_flog_error(const struct formula *f, const char *txt)
{
    _f_flog(f, txt, lua_tostring(f->L, -1));
}

/* the private state with the reply script, then the compiled formula; 8888 (logged) on failure */
static unsigned int _f_formula_load(struct formula *f)
{
    QV_ASSERT(f->L == NULL);
    if (f->exp == NULL) return QV_NO;
    if (f->sandboxed == QV_YES) f->L = f_lua_formula_state_take(f->exp);
    if (f->L != NULL) {
        f->kept = QV_YES;
    } else {
        f->L = f_lua_budget_state();
        if (f->L == NULL) return QV_NO;
        f_lua_open_libs(f->L);
    }
    if (f->kept != QV_YES &&
        (f_lua_load_script(f->L, "./_FUNCTIONS/quelvanix.lua") != 0 || lua_pcall(f->L, 0, 0, 0) != 0)) {
        _f_flog(f, "file _FUNCTIONS/quelvanix.lua does not compile #1", "-1");
        _f_flog_error(f, "compilation error: %s");
        return QV_NO;
    }
    int status = f->sandboxed == QV_YES ? f_lua_load_sandboxed(f->L, f->exp) : luaL_loadstring(f->L, f->exp);
    if (status != 0) {
        _f_flog(f, "luaL_loadstring error for : %s", f->exp);
        _f_flog_error(f, "lua error: %s");
        return QV_NO;
    }
    f->chunk = lua_gettop(f->L);
    lua_getfenv(f->L, f->chunk);
    f->env = lua_gettop(f->L);
    return QV_YES;
}

static void _f_formula_close(struct formula *f)
{
    if (f->kept == QV_YES)
        f_lua_formula_state_give(f->L);
    else
        f_lua_close(f->L);
    f->L = NULL;
    f->kept = QV_NO;
}

/* sets the variable whose name is at stack index name to the value on top */
static void _f_set_var(struct formula *f, int name)
{
    lua_pushvalue(f->L, name);
    lua_insert(f->L, -2);
    lua_rawset(f->L, f->env);
}

/* sets the formula's x to the value on top */
static void _f_set_x(struct formula *f)
{
    lua_pushliteral(f->L, "x");
    lua_insert(f->L, -2);
    lua_rawset(f->L, f->env);
}

/* runs the formula (a client's under the client budgets); its result, or its
 * error message, is left on top */
static int _f_call(struct formula *f)
{
    lua_pushvalue(f->L, f->chunk);
    if (f->sandboxed != QV_YES) return lua_pcall(f->L, 0, 1, 0);
    return f_lua_budget_pcall(f->L, 0, 1, &f->spent);
}

/* unique family: the column takes the value code of its first operand, no Lua */
static unsigned int _f_col_copy_ivals(const FORMULA_COL_IO *io)
{
    if (io->operand_count == 0) return QV_NO;
    unsigned int ret = QV_YES;
    for (unsigned int line = 0; line < io->line_count; line++) {
        unsigned int ival = io->operand_ival(io->ctx, 0, line);
        if (ival == IVAL_ERROR && io->op2 == OP2_UNIQUE) ret = QV_NO;
        if (ival == IVAL_ERROR && io->op2 != OP2_UNIQUE) ival = IVAL_NULL;
        io->put_ival(io->ctx, line, ival);
    }
    return ret;
}

/* pushes the operands' variable names (nil for none) from stack index first on */
static int _f_push_var_names(struct formula *f, const FORMULA_COL_IO *io)
{
    if (!lua_checkstack(f->L, (int)io->operand_count + 8)) return 0;
    int first = lua_gettop(f->L) + 1;
    for (unsigned int k = 0; k < io->operand_count; k++) {
        const char *var = io->lua_var(io->ctx, k);
        if (var != NULL)
            lua_pushstring(f->L, var);
        else
            lua_pushnil(f->L);
    }
    return first;
}

/* a trial run with the operands set to 1, 2, 3 ...: the result must be a
 * number, a text or a boolean */
static unsigned int _f_col_trial(struct formula *f, const FORMULA_COL_IO *io)
{
    if (io->no_group_by == QV_YES && io->operand_count == 1) return QV_YES;
    if (_f_formula_load(f) != QV_YES) return QV_NO;
    int names = _f_push_var_names(f, io);
    if (names == 0) return QV_NO;
    for (unsigned int k = 0; k < io->operand_count; k++) {
        if (lua_isnil(f->L, names + (int)k)) continue;
        lua_pushnumber(f->L, k + 1);
        _f_set_var(f, names + (int)k);
    }
    if (_f_call(f) != 0) {
        _f_flog(f, "lua_pcall error for : %s", f->exp);
        _f_flog_error(f, "lua error: %s");
        return QV_NO;
    }
    int t = lua_type(f->L, -1);
    if (t == LUA_TNUMBER || t == LUA_TSTRING || t == LUA_TBOOLEAN) return QV_YES;
    _f_flog(f, "lua_pcall error for : %s (neither number, string or boolean)", f->exp);
    return QV_NO;
}

/* sets the operands of one group line; 8888 when a number operand is NaN */
static unsigned int _f_set_line_vars(struct formula *f, const FORMULA_COL_IO *io, int names,
                                     unsigned int line)
{
    for (unsigned int k = 0; k < io->operand_count; k++) {
        if (lua_isnil(f->L, names + (int)k)) continue;
        if (io->op2 == OP2_LIST) {
            const char *text = io->operand_text(io->ctx, k, line);
            if (text != NULL)
                lua_pushstring(f->L, text);
            else
                lua_pushnil(f->L);
        } else {
            double v = io->operand_number(io->ctx, k, line);
            if (std::isnan(v)) return QV_NO;
            lua_pushnumber(f->L, v);
        }
        _f_set_var(f, names + (int)k);
    }
    return QV_YES;
}

/* stores the formula's result on top of the stack for one group line: a
 * boolean or a number (texts that read as numbers included) as the number, NaN
 * and positive infinity as the error value; another text as the line's text */
static void _f_store_line_result(lua_State *L, const FORMULA_COL_IO *io, unsigned int line)
{
    int t = lua_type(L, -1);
    if (t == LUA_TBOOLEAN) {
        io->put_number(io->ctx, line, lua_toboolean(L, -1) ? 1.0 : 0.0);
    } else if (lua_isnumber(L, -1)) {
        double v = lua_tonumber(L, -1);
        if (std::isnan(v) || v == (double)F_ERROR2) v = F_ERROR;
        io->put_number(io->ctx, line, v);
    } else if (t == LUA_TSTRING) {
        if (io->op2 == OP2_LIST)
            io->put_operand_text(io->ctx, line, lua_tostring(L, -1));
        else
            io->put_text(io->ctx, line, lua_tostring(L, -1));
    }
}

/* the column's value for every group line */
static unsigned int _f_col_lines(struct formula *f, const FORMULA_COL_IO *io)
{
    if (io->no_group_by == QV_YES && io->operand_count == 1) {
        for (unsigned int line = 0; line < io->line_count; line++)
            io->put_number(io->ctx, line, io->operand_number(io->ctx, 0, line));
        return QV_YES;
    }
    if (io->line_count == 0) return QV_YES;
    if (_f_formula_load(f) != QV_YES) return QV_NO;
    int names = _f_push_var_names(f, io);
    if (names == 0) return QV_NO;
    int top = lua_gettop(f->L);
    unsigned int logged = QV_NO;
    for (unsigned int line = 0; line < io->line_count; line++) {
        lua_settop(f->L, top);
        if (_f_set_line_vars(f, io, names, line) != QV_YES) continue;
        if (_f_call(f) == 0) {
            _f_store_line_result(f->L, io, line);
            continue;
        }
        io->put_number(io->ctx, line, F_ERROR);
        if (logged == QV_NO) {
            _f_flog(f, "lua_pcall error for : %s", f->exp);
            _f_flog_error(f, "lua error: %s");
        }
        logged = QV_YES;
        if (f->spent != 0) return QV_NO;
    }
    return QV_YES;
}

unsigned int f_eval_formula_col(const char *exp, const FORMULA_COL_IO *io, unsigned int test_only,
                                unsigned int show_log, unsigned int sandboxed)
{
    if (test_only != QV_YES && (io->op2 == OP2_UNIQUE || io->op2 == OP2_UNIQUESOFT || io->op2 == OP2_IVAL))
        return _f_col_copy_ivals(io);
    struct formula f = {exp, show_log, sandboxed, NULL, QV_NO, 0, 0, 0};
    unsigned int ret = test_only == QV_YES ? _f_col_trial(&f, io) : _f_col_lines(&f, io);
    _f_formula_close(&f);
    return ret;
}

/* where formula trial: x = 1.123 must give a boolean */
unsigned int f_eval_formula_where_trial(const char *exp, unsigned int show_log, unsigned int sandboxed)
{
    struct formula f = {exp, show_log, sandboxed, NULL, QV_NO, 0, 0, 0};
    unsigned int ret = _f_formula_load(&f);
    if (ret == QV_YES) {
        lua_pushnumber(f.L, 1.123);
        _f_set_x(&f);
        if (_f_call(&f) != 0) {
            _f_flog_error(&f, "lua error: %s");
            ret = QV_NO;
        } else if (lua_type(f.L, -1) != LUA_TBOOLEAN) {
            _f_flog(&f, "luaL_pcall error for : %s (not a boolean)", exp);
            ret = QV_NO;
        }
    }
    _f_formula_close(&f);
    return ret;
}

/* number col_type: the first value whose call fails or gives no boolean stops the check */
static unsigned int _f_check_numbers(struct formula *f, const FORMULA_CHECK_IO *io)
{
    int top = lua_gettop(f->L);
    for (unsigned int ival = IVAL_FIRST; ival < io->len; ival++) {
        lua_settop(f->L, top);
        lua_pushnumber(f->L, io->value_number(io->ctx, ival));
        _f_set_x(f);
        if (_f_call(f) != 0) {
            _f_flog_error(f, "lua error: %s");
            return QV_NO;
        }
        if (lua_type(f->L, -1) != LUA_TBOOLEAN) {
            _f_flog(f, "luaL_pcall error for : %s (boolean expected)", f->exp);
            return QV_NO;
        }
        io->result[ival] = lua_toboolean(f->L, -1) ? yes : no;
    }
    return QV_YES;
}

/* text col_type: a value whose call fails or gives no boolean keeps its byte;
 * only the first such warning is logged */
static unsigned int _f_check_texts(struct formula *f, const FORMULA_CHECK_IO *io)
{
    int top = lua_gettop(f->L);
    unsigned int warned = QV_NO;
    for (unsigned int ival = IVAL_FIRST; ival < io->len; ival++) {
        lua_settop(f->L, top);
        const char *value = io->value_text(io->ctx, ival);
        if (value != NULL)
            lua_pushstring(f->L, value);
        else
            lua_pushnil(f->L);
        _f_set_x(f);
        int failed = _f_call(f);
        if (failed == 0 && lua_type(f->L, -1) == LUA_TBOOLEAN) {
            io->result[ival] = lua_toboolean(f->L, -1) ? yes : no;
            continue;
        }
        if (f->spent != 0) {
            _f_flog_error(f, "lua error: %s");
            return QV_NO;
        }
        if (warned == QV_YES) continue;
        warned = QV_YES;
        _f_flog(f, "WARNING (only first warning is logged), where check returned an error", "-1");
        if (failed != 0) {
            _f_flog(f, "parameter: %s", value);
            _f_flog_error(f, "lua error: %s");
        } else {
            _f_flog(f, "lua_pcall error for : %s (not a boolean)", value);
        }
    }
    return QV_YES;
}

unsigned int f_eval_formula_check(const char *exp, const FORMULA_CHECK_IO *io, unsigned int show_log,
                                  unsigned int sandboxed)
{
    if (io->len <= IVAL_FIRST) return QV_YES;
    struct formula f = {exp, show_log, sandboxed, NULL, QV_NO, 0, 0, 0};
    unsigned int ret = _f_formula_load(&f);
    if (ret == QV_YES) ret = io->is_number == QV_YES ? _f_check_numbers(&f, io) : _f_check_texts(&f, io);
    _f_formula_close(&f);
    return ret;
}

static unsigned int _f_eval(const char *exp, struct select *psel, struct col_type_check *pcol_type_check,
                            unsigned int sel_col_pos, unsigned int test_only, unsigned int show_log,
                            unsigned int sandboxed)
{
    if (psel != NULL) {
        FORMULA_COL_IO io = {};
        if (entry_hooks.select_formula_io(psel, sel_col_pos, &io) != QV_YES) return QV_NO;
        return f_eval_formula_col(exp, &io, test_only, show_log, sandboxed);
    }
    if (test_only == QV_YES) return f_eval_formula_where_trial(exp, show_log, sandboxed);
    if (pcol_type_check == NULL) return QV_NO;
    FORMULA_CHECK_IO io = {};
    if (entry_hooks.col_type_check_formula_io(pcol_type_check, &io) != QV_YES) return QV_NO;
    return f_eval_formula_check(exp, &io, show_log, sandboxed);
}

unsigned int eval_expr2(const char *exp, struct select *psel, struct col_type_check *pcol_type_check,
                        unsigned int sel_col_pos, unsigned int test_only, unsigned int show_log)
{
    return _f_eval(exp, psel, pcol_type_check, sel_col_pos, test_only, show_log, QV_YES);
}

unsigned int eval_expr(const char *exp, struct select *psel, struct col_type_check *pcol_type_check,
                       unsigned int sel_col_pos, unsigned int test_only)
{
    return eval_expr2(exp, psel, pcol_type_check, sel_col_pos, test_only, QV_YES);
}

unsigned int eval_expr_operator(const char *exp, struct select *psel, struct col_type_check *pcol_type_check,
                                unsigned int sel_col_pos, unsigned int test_only)
{
    return _f_eval(exp, psel, pcol_type_check, sel_col_pos, test_only, QV_YES, QV_NO);
}

/* Public face of the entry subsystem: what other subsystems may call. */
#ifndef QV_ENTRY_H
#define QV_ENTRY_H

#include <setjmp.h>

#include <atomic>

#include "catalog/catalog.h"
#include "entry/entry_types.h"

/* ---- session pool */
extern unsigned int GLOBAL_SQL_PARAM_LEN; /* capacity of the pool */
extern SQL_PARAM *GLOBAL_SQL_PARAM_LIST;  /* NULL while the pool does not exist */
extern unsigned int GLOBAL_SQL_PARAM_POS; /* high-water mark */
extern pthread_t *GLOBAL_SQL_THREAD_LIST; /* per slot, the thread that serves it (0 when none) */
extern jmp_buf *GLOBAL_JUMP_BUF_LIST;     /* per slot, the return point of the Lua panic handler */
extern unsigned int SESSION_POS;          /* next session number */
extern pthread_mutex_t GLOBAL_SQL_PARAM;
/* -1, or the slot of the foreground SQL file; every log line of any session reads it */
extern std::atomic<int> FOREGROUND_ACTIVE_SQL_PARAM_POS;

void f_init_sql_param_list(void);
void f_free_sql_param_list(void);
/* NULL when the running-session limit applies (check_max_session 7777) or the pool
 * is exhausted; the waiting form waits out the limit but gives NULL at once for
 * an exhausted pool, so the caller can refuse the connection */
SQL_PARAM *f_get_sql_param(unsigned int check_max_session);
SQL_PARAM *f_get_sql_param_wait(void);
void f_init_sql_param(SQL_PARAM *p);
void f_drop_sql_param(SQL_PARAM *p);
void f_start_session(SQL_PARAM *p);
void f_reset_session(SQL_PARAM *p);
void f_set_status(SQL_PARAM *p, unsigned int status);
int f_sql_ok(SQL_PARAM *p, int add);
int f_get_active_session_count(unsigned int log);
int f_get_session_num(unsigned int *plog_verbose_overload, QV_TAG **pqv_tag);
unsigned int f_get_sql_param_pos(void);

/* ---- hint flags */
QV_TAG *f_qv_tag_factory(void);
void f_qv_tag_drop(QV_TAG *qv_tag);
/* sets the flags named on the statement's first "--#QV" line */
void f_qv_tag_read_hint(const char *SQL, QV_TAG *qv_tag);
/* appends a log line to the explain log of the statement (when it has one) */
void f_qv_tag_log(QV_TAG *qv_tag, const char *text);
/* the statement's explain lines as a new temporary cell array; the tag keeps none */
struct cell_array *f_qv_tag_take_logs(QV_TAG *qv_tag);
void f_qv_tag_discard_logs(QV_TAG *qv_tag);

/* ---- tokenizer, reserved words and text helpers */
extern struct cell_array *pKEY_WORDS;

void f_replace_quote(char *SQL);
struct cell_array *f_lowercase(char *str, unsigned int *perr_code);
char *f_get_next_word(char *str, int *plast_position, unsigned int *perr_code);
void f_init_key_words(void);
unsigned int f_is_keyword(const char *SQL_WORD);

void f_remove_quotes(CELL *cell);
char **f_low_split_string(const char *str, char split_char, int *plen);
void f_low_split_string_free(char **ret, int len);

/* ---- pre-parse: hint line, comments, WITH blocks */
PRE_PARSE *f_pre_parse_factory(PRE_PARSE *parent);
void f_pre_parse_drop(PRE_PARSE *pre_parse, unsigned int *pL_closed);
void f_pre_parse(char *SQL, PRE_PARSE *pre_parse, unsigned int *perr_code, QV_TAG *qv_tag);

void f_get_string_positions(const char *s, const char *sub_s, unsigned int is_word, unsigned int is_end,
                            MY_ARRAY *positions);
unsigned int f_is_between(int i, MY_ARRAY *starts, MY_ARRAY *ends);
void f_set_pos(int pos, MY_ARRAY *starts, MY_ARRAY *ends);
char *f_get_between(const char *SQL, MY_ARRAY *starts, MY_ARRAY *ends, char last_char);
void f_delete_between(char *SQL, MY_ARRAY *starts, MY_ARRAY *ends);
char *f_substr(char *SQL, int start, int end, unsigned int remove);

/* ---- Lua hosting: session, security and transaction states */
struct select;
extern struct lua_State *TRANSAC_L; /* the transaction script's state */

/* the session state: _L refreshed, or a state with the reply script as a new
 * one shows it (NULL when it does not load); the caller keeps it in the slot's
 * L and hands it to f_lua_reply_state_give at the statement's end */
struct lua_State *f_get_lua(struct lua_State *_L, SQL_PARAM *p, unsigned int is_internal);
/* a state with the reply script run: a kept one brought back to what a new
 * one shows, or a new one; NULL when the script does not load */
struct lua_State *f_lua_reply_state_take(void);
/* the end of a reply state: kept for a later statement unless failed is
 * QV_YES, its budget ran out or it holds much memory; closed otherwise */
void f_lua_reply_state_give(struct lua_State *L, unsigned int failed);
/* a new state (panic handler when given) with the standard libraries and the
 * script at path run; NULL when no state can be made or, after logging
 * fail_message and "compilation error: %s", when the script does not load */
struct lua_State *f_lua_new_script_state(const char *path, int (*panic)(struct lua_State *),
                                         const char *fail_message);
/* a new security state, made for each login so that logins share nothing and
 * run without a lock (fatal 0/32 when no state can be made); NULL when the
 * script does not load */
struct lua_State *f_get_lua_security(void);
/* a new transaction state after the script's fn_init(), NULL when the script does not load */
struct lua_State *f_get_lua_transac(void);

/* Budgets of client Lua (logins, exec texts, formulas, callbacks). A state made
 * by f_lua_budget_state counts its memory; while armed, a count hook stops the
 * running text after LUA_INSTRUCTION_BUDGET instructions and the allocator
 * refuses growth past LUA_MEMORY_BUDGET_MB above what the state held when first
 * armed. Arming and disarming another state does nothing. */
struct lua_State *f_lua_budget_state(void);
/* the allocation step of a state's heap, with Lua's meaning of sizes (nsize 0
 * frees); the drop frees every block at once */
void *f_lua_arena_realloc(LUA_ARENA *a, void *block, size_t osize, size_t nsize);
void f_lua_arena_drop(LUA_ARENA *a);
/* luaL_loadfile of a script file, from its compiled chunk while the file is
 * the one compiled (same device, inode, size and times) */
int f_lua_load_script(struct lua_State *L, const char *path);
struct stat;
bool f_lua_same_file(const struct stat *a, const struct stat *b);
/* the standard libraries, with a string.rep and pattern functions (find,
 * match, gmatch, gsub) whose every run a budget sees */
void f_lua_open_libs(struct lua_State *L);
/* replaces the string library's pattern functions by ones that charge their
 * steps to the budget and refuse patterns nested too deep */
void f_lua_open_patterns(struct lua_State *L);
/* instructions a count-hook call stands for */
#define QV_LUA_BUDGET_STEP 1000
/* C work worth QV_LUA_BUDGET_STEP instructions was done for the running text:
 * in an armed state past its instruction budget this raises the budget's error */
void f_lua_budget_charge(struct lua_State *L);
/* closes any state; one that held much memory gives the heap's free pages back */
void f_lua_close(struct lua_State *L);
void f_lua_budget_arm(struct lua_State *L);
/* the next arming measures the memory budget from what the state holds then */
void f_lua_budget_rebase(struct lua_State *L);
/* 0, or the error code of the budget that ran out since the arming */
unsigned int f_lua_budget_disarm(struct lua_State *L);
/* the same, kept from the last armed run until the next arming */
unsigned int f_lua_budget_spent(struct lua_State *L);
/* lua_pcall (no message handler) of a client's text under its budgets; a run that
 * spent a budget fails even when the text caught the error. *pspent (when
 * given): 0 or the budget's error code */
int f_lua_budget_pcall(struct lua_State *L, int nargs, int nresults, unsigned int *pspent);

/* Panic handlers. A thread that calls into a state without protection first
 * sets a return point and arms it; the handlers jump (with -1) only to the point
 * armed by the calling thread:
 *     jmp_buf *volatile prev = NULL;
 *     if (setjmp(GLOBAL_JUMP_BUF_LIST[pos]) != 0) { f_lua_disarm_jump(prev); ...failed...; }
 *     prev = f_lua_arm_jump(&GLOBAL_JUMP_BUF_LIST[pos]);  ...  f_lua_disarm_jump(prev);
 * No C++ object with a destructor may live between the setjmp and the Lua call. */
int f_lua_panic(struct lua_State *L);
int f_lua_panic_transac(struct lua_State *L);
jmp_buf *f_lua_arm_jump(jmp_buf *point); /* returns the point armed before */
void f_lua_disarm_jump(jmp_buf *previous);

/* Client texts (formulas, callbacks, merge formulas) run in the state's sandbox:
 * the script's globals and the base functions, string, math and table, but no
 * os, io, debug, package, loaders, getfenv, setfenv, newproxy or collectgarbage;
 * their writes stay in the sandbox. Loads text like luaL_loadstring and gives
 * the compiled chunk the sandbox as its environment. */
int f_lua_load_sandboxed(struct lua_State *L, const char *text);
/* the next sandboxed load gets a new, empty sandbox */
void f_lua_sandbox_reset(struct lua_State *L);
/* exec: runs code in a per-call environment that reads through to the state's
 * globals with the sandbox's refusals, shows tables as read-only views and keeps
 * the code's writes, under the client budgets; then calls the script's
 * build_response_string(). A new string (f_low_init_string) with the reply, or
 * NULL after logging the failure (f_lua_budget_spent tells a spent budget) */
char *f_lua_exec_call_env(struct lua_State *L, const char *code);
/* the same for a login text: neither it nor Lua's messages about it are logged
 * (they may quote the password) */
char *f_lua_exec_login(struct lua_State *L, const char *code);

/* ---- Lua formulas */
/* evaluates a Lua chunk for a select column (psel), a where trial (test_only
 * 7777) or a value check (pcol_type_check); 7777 or 8888 */
unsigned int eval_expr(const char *exp, struct select *psel, struct col_type_check *pcol_type_check,
                       unsigned int sel_col_pos, unsigned int test_only);
unsigned int eval_expr2(const char *exp, struct select *psel, struct col_type_check *pcol_type_check,
                        unsigned int sel_col_pos, unsigned int test_only, unsigned int show_log);
/* the same for a formula set by the operator in the configuration: full libraries */
unsigned int eval_expr_operator(const char *exp, struct select *psel, struct col_type_check *pcol_type_check,
                                unsigned int sel_col_pos, unsigned int test_only);
/* the state this thread kept for formulas, with the reply script loaded and a
 * new sandbox, when the client formula exp cannot change the state and sees in
 * it what a new state would show it; NULL otherwise (the caller makes a new
 * state). Given back by f_lua_formula_state_give once the formula has run. */
struct lua_State *f_lua_formula_state_take(const char *exp);
void f_lua_formula_state_give(struct lua_State *L);
/* the evaluations themselves, over the column or check described by io */
unsigned int f_eval_formula_col(const char *exp, const FORMULA_COL_IO *io, unsigned int test_only,
                                unsigned int show_log, unsigned int sandboxed);
unsigned int f_eval_formula_where_trial(const char *exp, unsigned int show_log, unsigned int sandboxed);
unsigned int f_eval_formula_check(const char *exp, const FORMULA_CHECK_IO *io, unsigned int show_log,
                                  unsigned int sandboxed);

/* number to text in the caller's buffer *pg_str_convert (made on first use,
 * STR_CONVERT_LEN bytes, released with free) */
#define STR_CONVERT_LEN 64
char *str(char **pg_str_convert, unsigned int i);
char *strf(char **pg_str_convert, float f);

/* ---- statement entry: dispatcher, replies, desc, exec, error policy */
/* log ids written by the statement entry */
/* what the log and the replay files show in place of a login's text */
#define QV_LOGIN_REDACTED "exec security <redacted>"

extern pthread_mutex_t GLOBAL_EXEC_MUTEX; /* exec statements feed the catalog one at a time */

/* runs the statement p->SQL on slot p: err_code, and select_pos / result for the
 * reply; the object made or touched, the slot, or NULL after an error */
void *f_SQL(SQL_PARAM *p);
void f_SQL_error(unsigned int err_code);
/* a value as a quoted literal for a statement the server builds itself: each
 * single quote inside becomes the marker byte (internal statements skip the
 * doubled-quote pass, the tokenizer turns the marker back into a quote inside
 * its word), so no value can end the literal; a new f_low_init_string text */
char *f_sql_quote(const char *value);
/* 7777 when a text may be a login (it names exec and security): such a text is
 * never logged or written to the replay files */
unsigned int f_may_hold_login(const char *text);
#ifdef __cplusplus
#include <string>
#include <vector>
/* The dispatcher's statement: the session, its words and the row of the handler
 * table it was classified into, once. */
struct stmt_handler;
typedef struct stmt {
    SQL_PARAM *p;
    struct cell_array *words;
    std::vector<std::string> w;
    const char *received; /* the text as it arrived */
    PRE_PARSE *pre_parse;
    unsigned int object_type; /* create: 1 col_type, 2 table, 3 view, 6 turbo */
    unsigned int is_internal;
    const struct stmt_handler *h;
} STMT;
/* a statement's handler: the object made or touched, or NULL after an error */
typedef void *(*f_stmt_fn)(STMT *st);
/* sets the handler of the row of that first word (the select pipeline fills its
 * rows at init); 8888 when no row has that word */
unsigned int f_set_stmt_handler(const char *word, f_stmt_fn fn);

/* the settings, maintenance and stop statements, by their words; the dispatcher
 * holds the single-writer gate around set, set_dirty, set_sparse_text, defrag
 * and set_text */
void f_set_statement(const std::vector<std::string> &w, SQL_PARAM *p);
void f_set_dirty(const std::vector<std::string> &w, SQL_PARAM *p);
void f_set_text(const std::vector<std::string> &w, SQL_PARAM *p);
void f_set_sparse_text(const std::vector<std::string> &w, SQL_PARAM *p);
void f_defrag(const std::vector<std::string> &w, SQL_PARAM *p);
void f_system(const std::vector<std::string> &w, SQL_PARAM *p);
void f_shutdown_statement(const std::vector<std::string> &w, SQL_PARAM *p);
void f_bounce(const std::vector<std::string> &w, SQL_PARAM *p);
/* the error policy: continue_on_error and stop_on_error set the session's allowed
 * errors; f_manage_error turns an allowed error into its "(continue)" reply */
void f_stop_on_error(const std::vector<std::string> &w, SQL_PARAM *p);
void f_continue_on_error(const std::vector<std::string> &w, SQL_PARAM *p);
#endif
extern pthread_mutex_t QV_SYSTEM_MUTEX; /* system statements run one at a time */

void f_manage_error(SQL_PARAM *param);
/* resets the slot after a statement (its allowed errors stay) and closes its Lua state */
void f_after_call(SQL_PARAM *p);
/* 7777 when the gathered text holds a ';' outside single quotes */
unsigned int f_statement_is_complete(const char *sql);

/* one-column replies through the reply script: result, select_pos -2 */
void f_lua_simple_response(SQL_PARAM *p, const char *buf);
void f_lua_simple_response2(SQL_PARAM *p, const char *buf, const char *callback);
unsigned int f_build_response_string(struct lua_State *L, SQL_PARAM *p);
void f_str(struct lua_State *L, int idx_name, int idx_type, const char *s, int pos);
void f_num(struct lua_State *L, int idx_name, int idx_type, const char *s, int pos);
/* reply columns and values shared by the replies and desc */
typedef struct reply_col {
    const char *name;
    unsigned int is_text; /* 1 text ("y"), 0 number ("n") */
} REPLY_COL;
typedef struct reply_val {
    const char *text; /* NULL for a number */
    double num;
} REPLY_VAL;
void f_lua_set_header(struct lua_State *L, const REPLY_COL *cols, int n);
/* result_line = the values, then a protected put_line(); 7777, or 8888 after logging */
unsigned int f_lua_put_row(struct lua_State *L, const REPLY_VAL *vals, int n);
/* the same for count lines at once, line r being vals[ends[r - 1]] up to
 * vals[ends[r]] (from vals[0] for the first), all under one protected call:
 * the lines after a failing put_line() are not put */
unsigned int f_lua_put_rows(struct lua_State *L, const REPLY_VAL *vals, const size_t *ends, size_t count);
/* a protected call of a script function without arguments; 7777, or 8888 after logging */
unsigned int f_lua_call_logged(struct lua_State *L, const char *fn_name, const char *fail_message);
/* runs a client's callback text in the state's sandbox under the client
 * budgets; 0, or the statement's error code: 78, or the spent budget's code */
unsigned int f_lua_run_callback(struct lua_State *L, const char *callback);

/* desc */
void f_describe(struct cell_array *pSQL_WORDS, SQL_PARAM *p);
void f_describe_lua(const char *param, const char *name, unsigned int verbose, unsigned int sql,
                    const char *callback, SQL_PARAM *p);

/* exec: a login through the security script, or the data-model script */
void data_model_exec(const char *SQL, SQL_PARAM *p);
unsigned int data_model_add(struct lua_State *L, const char *val, const char *s1, const char *s2,
                            const char *s3, const char *s4, const char *s5, const char *s6, const char *s7,
                            const char *s8);
unsigned int value_samples_add_one_line(struct lua_State *L, TABLE *ptable, unsigned int line);
void data_model_unlock(unsigned int took_write, SQL_PARAM *p);

#ifdef __cplusplus
#include <string>
#include <vector>
#endif

/* ---- calls the statement entry makes into higher subsystems. Each row starts
 * as a safe do-nothing call; the owner fills it at init (f_init_hooks). */
typedef struct entry_hooks {
    /* select pipeline */
    char *(*compute_exec)(const char *formula, SQL_PARAM *p, unsigned int is_internal, const char *match);
    char *(*print_logs)(struct lua_State *L, struct cell_array *logs, const char *callback);
    unsigned int (*select_formula_io)(struct select *psel, unsigned int sel_col_pos, FORMULA_COL_IO *io);
    unsigned int (*col_type_check_formula_io)(struct col_type_check *pcol_type_check, FORMULA_CHECK_IO *io);
    void (*tmp_col_type2_drop)(struct tmp_col_type2 *tmp_ct);
    /* analytic: put(ctx, name, detail) per named context (detail "y" when dropped,
     * else "n") or computed column (its error, or "no error"); stops at a put
     * that answers 8888, and then answers 8888 itself */
    unsigned int (*each_context)(unsigned int (*put)(void *ctx, const char *name, const char *detail),
                                 void *ctx);
    unsigned int (*each_computed_col)(unsigned int (*put)(void *ctx, const char *name, const char *detail),
                                      void *ctx);
    void (*drop_fn_res)(struct fn_result *res, unsigned int *pL_closed);
    /* runtime */
    void (*clean_periodic)(void); /* the periodic clean, under the save lock */
    void (*server_init)(void);    /* the start-up of a bounce */
    void (*shutdown)(unsigned int exit_process);
} ENTRY_HOOKS;
extern ENTRY_HOOKS entry_hooks;

/* fills the catalog's hooks of the statement entry */
void f_entry_init_hooks(void);

#endif

/* Runner of SQL script files (the init file at every start, a file named on the
 * command line). */
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <lua.hpp>

#include "catalog/catalog.h"
#include "entry/entry.h"
#include "select/select.h"
#include "storage/storage.h"

#define ECHO_MAX 100000u

/* ------------------------------------------------------------------ gathering lines into statements */

/* read from the start, so that a line ending with ';' inside a literal that
 * goes on over the next line does not end the statement */
unsigned int f_statement_is_complete(const char *sql)
{
    bool inside = false;
    for (const char *c = sql; *c; c++) {
        if (*c == '\'')
            inside = !inside;
        else if (*c == ';' && !inside)
            return QV_YES;
    }
    return QV_NO;
}

static bool _f_starts_with(const char *s, const char *prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

/* prints the statement as the echo shows it: "##  " before each of its lines */
static void _f_echo_statement(const char *sql)
{
    std::string shown(sql, strnlen(sql, ECHO_MAX));
    std::string out;
    for (size_t i = 0; i < shown.size(); i++) {
        out += shown[i];
        if (shown[i] == '\n' && i + 1 < shown.size()) out += "##  ";
    }
    printf("##  %s\n", out.c_str());
    fflush(stdout);
}

/* ------------------------------------------------------------------ the runner */

typedef struct file_run {
    unsigned int do_printf;
    SQL_PARAM *p;
    std::string sql; /* the statement being gathered */
    unsigned int transac_mode;
    unsigned int skipping;
    unsigned int no_wait;
    unsigned int stopped; /* "stop" or an error ended the file */
} FILE_RUN;

static void _f_setup_slot(SQL_PARAM *p, unsigned int do_printf)
{
    p->can_read = QV_YES;
    p->can_write = QV_YES;
    p->SQL = NULL;
    p->err_code = 0;
    p->driver_version = 1;
    p->select_pos = -1;
    p->no_log = do_printf == QV_YES ? QV_NO : QV_YES;
}

static SQL_PARAM *_f_take_slot(unsigned int do_printf)
{
    SQL_PARAM *p = f_get_sql_param_wait();
    if (p == NULL) return NULL;
    _f_setup_slot(p, do_printf);
    if (BACKGROUND_MODE == QV_NO) FOREGROUND_ACTIVE_SQL_PARAM_POS = (int)p->sql_param_pos;
    return p;
}

/* a statement of a file run from the command line that ends by an exception
 * fails with an error like any other (do_printf); the init file's goes to the
 * statement that ran the file, which answers for it */
static void _f_run_sql(SQL_PARAM *p, unsigned int do_printf)
{
    if (do_printf != QV_YES) {
        f_SQL(p);
        return;
    }
    try {
        f_SQL(p);
    } catch (const std::exception &e) {
        f_log_s("statement ended by an exception: %s", e.what(), QV_LOG_INIT, 10);
        p->err_code = QV_ERR_INTERNAL;
    }
}

typedef struct no_wait_arg {
    char *sql;
    unsigned int do_printf;
} NO_WAIT_ARG;

/* a no_wait statement on a thread and a slot of its own */
static void *_f_no_wait_thread(void *varg)
{
    NO_WAIT_ARG *arg = (NO_WAIT_ARG *)varg;
    SQL_PARAM *p = f_get_sql_param_wait();
    if (p != NULL) {
        _f_setup_slot(p, arg->do_printf);
        p->SQL = arg->sql;
        _f_run_sql(p, arg->do_printf);
        f_after_call(p);
        f_drop_sql_param(p);
    } else {
        f_low_free_string(arg->sql);
    }
    free(arg);
    return NULL;
}

static void _f_start_no_wait(FILE_RUN *run, const char *sql)
{
    NO_WAIT_ARG *arg = (NO_WAIT_ARG *)f_malloc_ok(sizeof(NO_WAIT_ARG));
    arg->sql = f_low_init_string(sql);
    arg->do_printf = run->do_printf;
    pthread_t t;
    if (pthread_create(&t, NULL, _f_no_wait_thread, arg) != 0) f_error(QV_LOG_GLOBAL, QV_ERR_INTERNAL);
    pthread_detach(t);
}

/* the one-column reply of an error that ends the file */
static void _f_stopping_reply(SQL_PARAM *p)
{
    unsigned int code = p->err_code;
    std::string text = "error " + std::to_string(code) + " (stopping): " + f_get_error_message(code);
    f_lua_simple_response(p, text.c_str());
    p->err_code = code;
}

/* runs one complete statement of the file */
static void _f_run_statement(FILE_RUN *run, MY_FILE *mf, unsigned int display)
{
    std::string sql = run->sql;
    run->sql.clear();
    if (run->do_printf == QV_YES)
        _f_echo_statement(f_may_hold_login(sql.c_str()) == QV_YES ? QV_LOGIN_REDACTED : sql.c_str());
    if (!sql.empty() && sql.back() == ';') sql.pop_back();
    SQL_PARAM *p = run->p;
    if (sql == "stop") {
        run->stopped = QV_YES;
        return;
    }
    if (display == QV_YES) return;
    if (run->no_wait == QV_YES) {
        _f_start_no_wait(run, sql.c_str());
        return;
    }
    if (run->transac_mode == QV_YES) {
        std::string text = sql;
        if (select_hooks.transac_sql(&text[0], NULL) < 0) {
            f_log("transac statement refused, stopping", -1, QV_LOG_INIT, 10);
            f_exit(-1);
        }
        return;
    }
    if (sql == "shutdown") { /* the shutdown does not return */
        f_mem_free_file(*mf);
        mf->file_content = NULL;
        mf->file_path = NULL;
    }
    p->SQL = f_low_init_string(sql.c_str());
    p->err_code = 0;
    if (sql == "bounce" || sql == "BOUNCE") {
        /* the bounce frees every slot: the next line takes a new one */
        FOREGROUND_ACTIVE_SQL_PARAM_POS = -1;
        run->p = NULL;
        f_SQL(p);
        return;
    }
    _f_run_sql(p, run->do_printf);
    f_manage_error(p);
    if (p->err_code != 0) {
        _f_stopping_reply(p);
        run->stopped = QV_YES;
    } else if (p->select_pos < 0 && p->select_pos != -2) {
        f_lua_simple_response(p, "success");
    } else if (p->select_pos >= 0) {
        /* the runner is the reply's only reader: done with it */
        f_status_select(f_get_select(p->select_pos), QV_STATUS_VALID);
        if (CACHE == QV_NO) f_no_cache(f_get_select(p->select_pos));
    }
    if (run->stopped == QV_YES) return; /* the slot keeps the error for the result */
    f_low_free_string(p->SQL);
    p->SQL = NULL;
    free(p->child_partition_views);
    p->child_partition_views = NULL;
    p->child_partition_views_count = 0;
    f_after_call(p);
}

/* one line of the file: directives, comments, or statement text */
static void _f_read_line(FILE_RUN *run, MY_FILE *mf, const char *line)
{
    if (line[0] == '\0') return;
    if (run->p == NULL) {
        run->p = _f_take_slot(run->do_printf);
        if (run->p == NULL) {
            run->stopped = QV_YES;
            return;
        }
    }
    run->p->no_log = run->do_printf == QV_YES ? QV_NO : QV_YES;
    f_log_s("READ : %s", f_may_hold_login(line) == QV_YES ? QV_LOGIN_REDACTED : line, QV_LOG_INIT, 8);
    if (_f_starts_with(line, "y;")) { /* a directive, never a statement */
        run->skipping = QV_NO;
        return;
    }
    if (run->skipping == QV_YES) return;
    unsigned int display = QV_NO;
    if (strcmp(line, "transac;") == 0) {
        run->transac_mode = QV_YES;
        return;
    }
    if (strcmp(line, "bi;") == 0) {
        run->transac_mode = QV_NO;
        return;
    }
    if (strcmp(line, "no_wait;") == 0) {
        /* honoured only when a file is run from the command line: the runner then
         * never returns, which the start-up could not survive */
        if (run->do_printf == QV_YES)
            run->no_wait = QV_YES;
        else
            f_log("no_wait; ignored in this file", -1, QV_LOG_INIT, 10);
        return;
    }
    if (strcmp(line, "display;") == 0) {
        display = QV_YES;
    } else if (line[0] == '#' || (_f_starts_with(line, "--") && line[2] != '#' && run->sql.empty())) {
        if (run->do_printf == QV_YES) printf("##  %s\n", line);
        return;
    } else if (_f_starts_with(line, "n;")) {
        run->skipping = QV_YES;
        return;
    }
    run->sql = run->sql.empty() ? std::string(line) : run->sql + "\n" + line;
    if (display != QV_YES && f_statement_is_complete(run->sql.c_str()) != QV_YES) return;
    _f_run_statement(run, mf, display);
}

unsigned int f_exec_file(const char *filename, unsigned int do_printf)
{
    MY_FILE mf = {};
    if (f_file_load(&mf, filename, '\n', QV_YES) != QV_YES) return QV_ERR_FILE_UNREADABLE;
    FILE_RUN run = {};
    run.do_printf = do_printf;
    run.transac_mode = run.skipping = run.no_wait = run.stopped = QV_NO;
    /* also when a statement ends by an exception: the file and the slot are given back */
    qv_release_at_exit give_back(true, [&run, &mf] {
        if (mf.file_content != NULL) f_mem_free_file(mf);
        mf.file_content = NULL;
        if (run.p != NULL) {
            f_after_call(run.p);
            f_drop_sql_param(run.p);
        }
        FOREGROUND_ACTIVE_SQL_PARAM_POS = -1;
    });
    while (run.stopped != QV_YES && mf.byte_pos < mf.len) {
        char *line = f_file_get_val(&mf);
        _f_read_line(&run, &mf, line);
    }
    if (mf.file_content != NULL) f_mem_free_file(mf);
    mf.file_content = NULL; /* freed: not again at the end */
    if (run.no_wait == QV_YES)
        for (;;) f_sleep();
    unsigned int result = run.p != NULL ? run.p->err_code : 0;
    give_back.release();
    return result;
}

int f_exec_file_mode(const char *filename)
{
    f_log_s("running SQL from file %s", filename, QV_LOG_INIT, 8);
    return f_exec_file(filename, QV_YES) == 0 ? 0 : -1;
}

/* The maintenance and stop statements: defrag (compacts the cell store), system
 * (a shell command whose output is the reply), shutdown (ends the process) and
 * bounce (tears the server down and starts it again from the saved repository
 * while every connection stays open). */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "entry/entry.h"
#include "storage/storage.h"

#define SYSTEM_OUT "./system.out"

pthread_mutex_t QV_SYSTEM_MUTEX = PTHREAD_MUTEX_INITIALIZER;

/* defrag: the whole cell store is compacted; the dispatcher holds the
 * single-writer gate, and the swap keeps selects from reading a cell while it moves */
void f_defrag(const std::vector<std::string> &, SQL_PARAM *)
{
    unsigned int frag_limit = CELL_BLOCK_FRAG_LIMIT;
    f_request_swap();
    qv_release_at_exit restore(true, [frag_limit] {
        INITIAL_LOAD = 'n';
        SYS_UNFRAG_ALLOWED = QV_NO;
        CELL_BLOCK_FRAG_LIMIT = frag_limit;
        f_stop_swap();
    });
    INITIAL_LOAD = 'y';
    SYS_UNFRAG_ALLOWED = QV_YES;
    CELL_BLOCK_FRAG_LIMIT = 0;
    f_cell_array_unfrag();
}

/* runs the command with its output sent to the output file, and reads that file */
static std::string _f_run_command(const std::string &command)
{
    qv_mutex_guard guard(QV_SYSTEM_MUTEX);
    remove(SYSTEM_OUT); /* an earlier command's output is never taken for this one's */
    if (system(command.c_str()) == -1) {
        std::string err = strerror(errno);
        f_log_s("system error, mess: %s", err.c_str(), QV_LOG_GLOBAL, 10);
        f_log_s("system error, cmd: %s", command.c_str(), QV_LOG_GLOBAL, 10);
        return "QV error: " + err + " for command: " + command;
    }
    FILE *f = fopen(SYSTEM_OUT, "r");
    if (f == NULL) return "QV error: ./system.out not found";
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    fclose(f);
    return out;
}

/* system 'command' [callback|cb text...] */
void f_system(const std::vector<std::string> &w, SQL_PARAM *p)
{
    if (w.size() < 2 || (w.size() >= 3 && w[2] != "callback" && w[2] != "cb")) {
        p->err_code = QV_ERR_SYSTEM_CALLBACK_EXPECTED;
        return;
    }
    std::string callback;
    for (size_t i = 3; i < w.size(); i++) callback += (i > 3 ? " " : "") + w[i];
    std::string command = w[1];
    if (!command.empty() && command.front() == '\'') command.erase(0, 1);
    if (!command.empty() && command.back() == '\'') command.pop_back();
    std::string out = _f_run_command(command + " >" SYSTEM_OUT " 2>&1");
    f_lua_simple_response2(p, out.c_str(), w.size() >= 3 ? callback.c_str() : NULL);
}

/* shutdown: no reply; the process ends with exit code 0 */
void f_shutdown_statement(const std::vector<std::string> &, SQL_PARAM *)
{
    f_log("shutting down", -1, QV_LOG_SQL, 9);
    entry_hooks.shutdown(QV_YES);
}

/* bounce: teardown and start-up on this thread, with every writer and select
 * kept out until the restart is complete */
void f_bounce(const std::vector<std::string> &, SQL_PARAM *p)
{
    qv_release_at_exit write(f_start_write(p->session_num) == QV_YES, f_stop_write);
    if (!write.held()) {
        p->err_code = QV_ERR_WRITER_BUSY;
        return;
    }
    f_request_swap();
    qv_release_at_exit swap(true, [] {
        BOUNCE_IN_PROGRESS = QV_NO;
        f_stop_swap();
    });
    BOUNCE_IN_PROGRESS = QV_YES;
    entry_hooks.shutdown(QV_NO);
    entry_hooks.server_init();
}

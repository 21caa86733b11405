/* The runtime's own start-up, listeners, control thread and teardown; the shared
 * runtime services every subsystem calls are declared in quelvanix.h. */
#ifndef QV_RUNTIME_H
#define QV_RUNTIME_H

#include <netinet/in.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include "analytic/analytic.h"

/* Lock order: every global mutex, outermost first. A thread that holds one may
 * take only those below it; the storage locks are only ever taken in the order
 * given, and nothing is taken under the log lock.
 *
 *   GLOBAL_EXEC_MUTEX          entry    exec (then the catalog lock)
 *   QV_SYSTEM_MUTEX            entry    the `system` statement's command and output file
 *   GLOBAL_MUTEX_SAVE          runtime  a save or backup, the periodic clean, a teardown
 *   f_max_perf_refresh_online_count_mutex
 *                              engine   a refresh-online child made visible
 *   GLOBAL_OBJECT_MUTEX        catalog  the registry; desc; the snapshot of a save
 *   GLOBAL_PARAMS_MUTEX        runtime  the list of parameter records
 *   CHECK_STATUS, CHECK_SWAP   runtime  gate state only (the log inside)
 *   GLOBAL_SQL_PARAM           entry    session slots
 *   REPLAY_MUTEX               entry    the replay files
 *   f_start_ok_ko_mutex        runtime  the start-status files
 *   GLOBAL_MUTEX_ARRAY         storage  array slots (a drop frees memory under it)
 *   MEMORY_MUTEX               storage  memory counters and the cell-store allocator
 *   GLOBAL_MUTEX_CELL_ARRAY    storage  cell-array slots
 *   GLOBAL_MUTEX_INDEX         storage  dictionary slots
 *   f_callback_mutex           storage  the queue of parallel dictionary lookups
 *   f_audit_malloc_mutex       engine   image memory pools
 *   GLOBAL_MUTEX_LOG           runtime  one log line; always the innermost
 *   (the explain log store)    entry    a statement's explain lines: appended
 *                                       under the log lock into plain heap
 *                                       memory of its own, so it takes no lock
 *
 * Logging is allowed under any of them: a line is formatted before the log lock
 * and the statement's explain store takes no lock, neither the memory lock nor
 * a storage lock, which its caller may already hold. */

/* process entry: runs the start-up and returns the exit code */
int f_start_qv(int argc, char **argv);

/* ---- start-up, process state and the control thread */
extern int EXIT_CODE;          /* the code main returns */
extern char *NOT_QUELVANIX_SO; /* the environment variable of that name, or NULL */
extern pthread_t contral_thread;
extern char contral_thread_init_yn;    /* 'y' while the control thread runs */
extern time_t STARTUP_TIME;            /* log lines count seconds from it */
extern struct timeval STARTUP_TIME_MS; /* ... or milliseconds, when DEBUG is y */
extern char *SHARED_LIB_DIR;           /* directory of the custom-function library */
extern pthread_mutex_t f_start_ok_ko_mutex;

void f_init(const char *option, const char *quelvanix_version);
void f_server_init(void);
void f_qv_start(const char *filename, const char *mode, const char *mess, ...)
    __attribute__((format(printf, 3, 4)));
/* every configured port listens: qv_start.tmp becomes qv_start.ok */
void f_qv_start_done(void);
void f_init_internal_objects(void);
void *f_control_thread(void *unused);
/* starts the control thread (after the ports listen, or before an SQL file runs) */
void f_start_control_thread(void);
void f_clean_periodic_with_mutex(void);

/* binds and listens on port at address (network order), retrying while it is in
 * use; prefix ("" or "transac ") names the port in log lines and markers; the
 * listening socket, or -1 (qv_start.ko written when the port stayed in use) */
int f_listen_port(in_addr_t address, int port, const char *prefix);
/* logs the listening port and appends its line to qv_start.tmp */
void f_port_listening(int port, const char *prefix);

/* opens the transaction port and starts its accept thread */
void f_transac_thread(void);
/* one request to the transaction script: its number, or -1; psocket NULL sends nothing */
int f_transac_sql(char *sql, int *psocket);
/* makes the transaction state (start-up and a bounce's restart); NULL when the script does not load */
struct lua_State *f_transac_open_state(void);
/* closes the transaction state once no request is inside it; later requests get error 901 */
void f_transac_close_state(void);
/* never returns: accepts client connections on the listening socket */
void f_accept_loop(int listen_socket);
/* serves the connection of slot p (its socket) until the peer closes it, then frees the slot */
void f_call(SQL_PARAM *p);
/* installs the handler of the stopping and child signals */
void f_catch_signal(void);
/* the developer benchmark run before any initialisation */
void f_speed_mode(void);
/* runs the offline mode (or SQL file) named by the mode word; returns the exit code */
int f_offline_mode(char *mode_word);

/* teardown: 7777 ends the process with exit code 0, 8888 returns for a restart */
void f_shutdown(unsigned int exit_process);
/* the signal handler: records the signal for the thread that acts on it */
void f_log_signal(int signum, siginfo_t *info, void *ptr);
/* a "save.lock" left by a save that never ended is reported and removed */
void f_remove_stale_save_lock(void);

/* fills every subsystem's hooks, in folder order; the start-up calls it before
 * anything runs (idempotent) */
void f_init_hooks(void);

#endif

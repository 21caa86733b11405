/* Public face of the runtime subsystem: what other subsystems may call. */
#ifndef QV_RUNTIME_H
#define QV_RUNTIME_H

#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include "quelvanix.h"

#ifdef __cplusplus
#define QV_NORETURN [[noreturn]]
#else
#define QV_NORETURN
#endif

/* logging (the message is a constant text; outside text goes only in the argument) */
void f_log(const char *txt, int val, unsigned int i_function, unsigned int debug_level);
void f_log_s(const char *txt, const char *val, unsigned int i_function, unsigned int debug_level);
void fn_log(const char *txt, ...) __attribute__((format(printf, 1, 2)));
QV_NORETURN void f_error(unsigned int function_code, unsigned int err_code);
const char *f_get_error_message(unsigned int pos);
/* logs the entry point that this build does not have and sets QV_ERR_NOT_AVAILABLE */
void f_not_available(const char *entry_point, unsigned int *perr_code);
void f_debug(const char *txt, int val, unsigned int i_function, unsigned int debug_level);
void f_debug_s(const char *txt, const char *val, unsigned int i_function, unsigned int debug_level);
void f_init_debug(unsigned int first_time);
/* opens the log stream: "quelvanix.log" (truncated) in background mode, else standard
 * output; 8888 when the file cannot be created (lines then go to standard error) */
unsigned int f_open_log(unsigned int background_mode);
/* closes the log stream under the log lock; later lines go to standard error */
void f_close_log(void);
void f_load_error_messages(void);
void f_free_error_messages(void);

#define QV_LOG_ID_LEN 1000u
#define QV_LOG_OFF 8888u
extern char DEBUG_FUNCTION_NAME[QV_LOG_ID_LEN][200]; /* log-id names */
extern unsigned int DEBUG_FUNCTION[QV_LOG_ID_LEN];   /* per log id: lowest level written, 8888 off */
extern FILE *LOG_FILE;                               /* NULL while closed */
extern pthread_mutex_t GLOBAL_MUTEX_LOG;             /* always the innermost lock */
extern char **ERROR_MESSAGES_LIST;                   /* 1001 texts by error code, NULL until loaded */
/* set by the session pool: the calling thread's session number (-1 none), its
 * verbose flag and hint flags; while unset every line shows session 0 */
extern int (*f_log_session_lookup)(unsigned int *plog_verbose_overload, QV_TAG **pqv_tag);
/* set by the statement entry: appends one message to the explain log of a QV_TAG
 * whose logs list exists; called under GLOBAL_MUTEX_LOG */
extern void (*f_log_explain_append)(QV_TAG *qv_tag, const char *text);

/* ---- strings in accounted memory (object id SMALL_OBJECT3), fill helpers */
char *f_low_init_string(const char *str);
char *f_low_init_string3(const char *str1, const char *str2, const char *str3);
char *f_low_init_string5(const char *str1, const char *str2, const char *str3, const char *str4,
                         const char *str5);
char *f_low_init_string7(const char *str1, const char *str2, const char *str3, const char *str4,
                         const char *str5, const char *str6, const char *str7);
char *f_low_init_string8(const char *str1, const char *str2, const char *str3, const char *str4,
                         const char *str5, const char *str6, const char *str7, const char *str8);
char *f_low_format_string(const char *str, unsigned int len, unsigned int column_size);
void f_low_free_string(char *str);
void f_low_free_string_and_set_null(char **pstr);
char *f_low_strcat(char *dest, const char *src);
int f_low_index_of_char(const char *str, char **strs, int strs_len);
unsigned int f_low_index_of_w_comma(const char *str, const char *str_w_comm);
void f_set_null(void **arr, unsigned int len);
void f_set_def(int *arr, unsigned int len, int def);
void f_memset_zero_float(double **arr2d, unsigned int pos_arr2d, unsigned int init_len);
void f_memset_no_char(char **arr2d, unsigned int pos_arr2d, unsigned int init_len);
void f_memset_null_ival(unsigned int **arr2d, unsigned int pos_arr2d, unsigned int init_len);

/* ---- parameters: one validating setter for the defaults, the configuration file and `set` */
#define GLOBAL_QV_PARAMS_LEN 1000u
#define INSERT_FORCE_VALUES_MAX 1000u

typedef struct qv_param {
    char *name;          /* as given */
    char *value;         /* the text shown for it */
    char *default_value; /* the first value it ever received */
    char *comment;       /* help text, "-" when none */
    const char *error;   /* reason a value was refused, while it is validated */
} QV_PARAM;

extern QV_PARAM **GLOBAL_QV_PARAMS;
extern unsigned int GLOBAL_QV_PARAMS_POS;

/* 7777 stored, 8888 refused with *err_code 202 (unknown), 203 (invalid value) or 204
 * (not changeable at run time, is_startup_yn 'n'); err_code may be NULL */
unsigned int f_set_param(const char *key, const char *val, char is_startup_yn, unsigned int *err_code);
void _f_set_param(const char *key, const char *val);
void f_set_param_default(void);
/* reads NAME, VALUE pairs from an opened reader (a refused pair's value is read again as a name) */
void f_set_param_from_file(MY_FILE *pmf);
/* releases the parameter table, the forced values and the text parameters (teardown) */
void f_free_params(void);
char *f_qv_param_default(const char *name);
QV_PARAM *f_qv_param_factory(const char *key);
void f_qv_param_free(QV_PARAM *param);
void f_qv_param_put(QV_PARAM *param);
int f_get_col_type_insert_pos(TABLE *table, const char *ct);

/* network and process */
extern int TCP_PORT;
extern int TCP_PORT_TRANSAC;
extern char LOG_VERBOSE;
extern char GENERATE_REPLAY;
extern unsigned int CPU_COUNT;
extern char SLEEP_AFTER_SQL;
extern char ACTIVITY_SECURITY;
extern char SESSION_SECURITY;
extern char PROD_SERVER;
extern char DEBUG;
extern char ACTIVATE_NEW_DEV;
extern char *INIT_FILE_PATH;
/* storage */
extern char *CSV_FILES_DIR;
extern char *INTERNAL_FILES_DIR;
extern char *TMP_FILES_DIR;
extern char *MAX_PERF_FILES_DIR;
extern char *TRANSAC_FILES_DIR;
extern long CELL_BLOCK_INCREMENT_SIZE; /* bytes, from CELL_BLOCK_INCREMENT_SIZE_GB or _B */
extern unsigned int ARRAY_BLOCK_SIZE_BIG;
extern unsigned int ARRAY_BLOCK_SIZE_SMALL;
extern unsigned int MEMORY_MAX_GB;
extern char UNFRAG_BLOCK_PER_BLOCK;
extern unsigned int SPARSE_TEXT_KEEP;
/* catalog and input */
extern char QUERY_TABLE_ALLOWED;
extern unsigned int ALLOW_ORPHAN; /* 7777/8888 */
extern char *NEW_COLUMN_NULL_STRING;
extern char FILE_SEPARATOR;
extern char *FILE_SEPARATOR_STRING;
extern unsigned int HEADER; /* 7777/8888 */
extern unsigned int FLOAT_PRECISION;
extern char *FLOAT_PRECISION_STRING; /* "%.3f" for FLOAT_PRECISION 3 */
extern unsigned int SHOW_LINE;
extern unsigned int PARTITION_LINE_COUNT;
extern char FILE_LOAD_WITHOUT_BUFFER;
extern unsigned int ESCAPE_SEPARATOR_INSIDE_DOUBLE_QUOTE; /* 7777/8888 */
extern char SKIP_LINE_KO;
extern char SKIP_REFRESH_FOR_NOT_IN_MEMORY_BIG_TABLES;
extern char *SEQUENCE_COLUMNS;
extern char *SEQUENCE_COLUMN_COMPANIONS;
extern char **INSERT_FORCE_VALUES_CT_NAME; /* lower-cased col_type names */
extern char **INSERT_FORCE_VALUES_VAL;
extern unsigned int INSERT_FORCE_VALUES_LEN;
/* select and query engine */
extern unsigned int CACHE; /* 7777/8888 */
extern char *IN_MEMORY_BIG_TABLES;
extern char *NOT_IN_MEMORY_BIG_TABLES;
extern char *NOT_IN_MEMORY_COLUMNS;
extern char *NOT_INDEXED_DIMENSIONS;
extern char MAX_PERF_INDEX_FOR_NOT_IN_MEMORY_BIG_TABLES;
extern char MAX_PERF_INDEX_ONLY;
extern char *MAX_PERF_FILTER_COL_TYPE;
extern char *MAX_PERF_FILTER_FN;
extern unsigned int MAX_PERF_USE_COMPRESSION; /* 7777/8888 */
extern float PARETO_LIMIT;
extern unsigned int MAX_PERF_USE_IVAL_OFTEN_LIMIT;
extern char PIN_MEMORY;
extern char MAX_PERF_COMPUTE_BIG_TABLES_JOIN;
extern long MAX_COUNT_DISTINCT_THREAD_SIZE; /* bytes, from MAX_COUNT_DISTINCT_THREAD_SIZE_GB */
extern char MAX_PERF_USE_WHERE_INDEX;
extern unsigned int USE_INDEX_LIMIT;
extern unsigned int USE_INDEX_WITH_SORT_LIMIT;
extern unsigned int REPLACE_COUNTDISTINCT_BY_COUNTSEQUENCE; /* 7777/8888 */
extern char MAX_PERF_CHANGE_COUNT;
extern long MAX_GBY_BOOSTER_LEN;
extern char ALLOW_WHERE_ERROR;
extern char ALLOW_GROUP_BY_ERROR;
extern char ALLOW_EXP_ERROR;
/* extensions */
extern char *COMPUTED_COLUMNS;
extern char *SO_FILE_NAME;
/* settings fixed when the defaults are set (not parameters) */
extern unsigned int DEBUG_MEM;
extern char USE_TURBO;
extern char INITIAL_LOAD;
extern char CACHE_WHERE_ON_DISK;
extern unsigned int CELL_BLOCK_FRAG_LIMIT;
extern char *MAX_PERF_QTY_PATTERNS;
extern char *MAX_PERF_AMOUNT_PATTERNS;
extern unsigned int SELECT_CACHE;
extern unsigned int BIG_DATA;

/* process exit from any thread */
QV_NORETURN void f_exit(int status);

/* process entry: runs the start-up and returns the exit code */
int f_start_qv(int argc, char **argv);

/* ---- start-up, process state and the control thread */
extern int EXIT_CODE;                     /* the code main returns */
extern unsigned int BACKGROUND_MODE;      /* 7777: log to quelvanix.log, 8888: to standard output */
extern char *NOT_QUELVANIX_SO;            /* the environment variable of that name, or NULL */
extern unsigned int SHUTDOWN_IN_PROGRESS; /* 7777 from a teardown until the next f_init("ALL") */
extern pthread_t contral_thread;
extern char contral_thread_init_yn;       /* 'y' while the control thread runs */
extern time_t STARTUP_TIME;               /* log lines count seconds from it */
extern struct timeval STARTUP_TIME_MS;    /* ... or milliseconds, when DEBUG is y */
extern struct view *QV_NO_VIEW_OBJ;       /* the view of a select that names none */
extern char *SHARED_LIB_DIR;              /* directory of the custom-function library */
extern pthread_mutex_t GLOBAL_MUTEX_SAVE; /* a save, the periodic clean and a teardown exclude each other */
extern pthread_mutex_t f_start_ok_ko_mutex;

void f_init(const char *option, const char *quelvanix_version);
void f_server_init(void);
void f_qv_start(const char *filename, const char *mode, const char *mess, ...)
    __attribute__((format(printf, 3, 4)));
/* every configured port listens: qv_start.tmp becomes qv_start.ok */
void f_qv_start_done(void);
void f_system_memory(const char *tag);
void f_init_internal_objects(void);
void *f_control_thread(void *unused);
/* starts the control thread (after the ports listen, or before an SQL file runs) */
void f_start_control_thread(void);
void f_clean_periodic_with_mutex(void);

/* slot numbers of listed arrays whose drop waits for the next save */
extern struct array *DIRTY_ARRAY_POS_LIST;

/* opens the transaction port and starts its accept thread */
void f_transac_thread(void);
/* one request to the transaction script: its number, or -1; psocket NULL sends nothing */
int f_transac_sql(char *sql, int *psocket);
/* never returns: accepts client connections on the listening socket */
void f_accept_loop(int listen_socket);
/* installs the handler of the stopping and child signals */
void f_catch_signal(void);
/* the developer benchmark run before any initialisation */
void f_speed_mode(void);
/* runs the offline mode (or SQL file) named by the mode word; returns the exit code */
int f_offline_mode(char *mode_word);

/* teardown: 7777 ends the process with exit code 0, 8888 returns for a restart */
void f_shutdown(unsigned int exit_process);
/* 7777 from the start of a bounce's teardown to the end of its restart */
extern unsigned int BOUNCE_IN_PROGRESS;
/* the signal handler: records the signal for the thread that acts on it */
void f_log_signal(int signum, siginfo_t *info, void *ptr);
/* a "save.lock" left by a save that never ended is reported and removed */
void f_remove_stale_save_lock(void);

/* drops every view, every table but the system tables, every col_type and turbo */
void f_drop_all(void);

/* pauses */
void f_sleep(void);
void f_pause(unsigned int count);

/* gates: select/swap, refresh-dirty flag, single writer */
extern unsigned int SWAP_STATUS; /* 2013 idle, 0 swap requested, 1 swap running */
extern int ACTIVE_SELECT_SESSION;
extern unsigned int IS_REFRESH_DIRTY_RUNNING; /* 7777 while a refresh of dirty views runs */
extern unsigned int IS_WRITING;               /* 7777 while a session holds the single-writer gate */
extern unsigned int ACTIVE_WRITE_SESSION;
extern pthread_mutex_t CHECK_SWAP;
extern pthread_mutex_t CHECK_STATUS;

void f_init_gates(void);
unsigned int f_start_select_session(SQL_PARAM *p);
void f_stop_select_session(void);
void f_request_swap(void);
void f_stop_swap(void);
void f_start_refresh_dirty(void);
void f_stop_refresh_dirty(void);
unsigned int f_start_write(unsigned int session_num);
void f_stop_write(void);

/* worker pool: runs fn once on every item with at most CPU_COUNT threads */
typedef void (*f_th_fn)(void *);
void f_thread_run(f_th_fn fn, void **arg_list, int arg_list_len);

#endif

/* Process initialisation: the constants, the UTILITY record, the log, the
 * parameters from the configuration file, every fixed pool, the scripting states
 * and the error texts, in the order the rest of the server relies on. */
#include <math.h>

#include "analytic/analytic.h"
#include "catalog/catalog.h"
#include "engine/engine.h"
#include "entry/entry.h"
#include "runtime/runtime.h"
#include "select/select.h"
#include "storage/storage.h"

unsigned int SHUTDOWN_IN_PROGRESS = QV_NO;
pthread_t contral_thread;
char contral_thread_init_yn = 'n';
time_t STARTUP_TIME;
struct timeval STARTUP_TIME_MS;
char *SHARED_LIB_DIR = NULL;

unsigned char no = 0;
unsigned char yes = 1;
float F_ERROR;
float F_ERROR2;
unsigned int U_INT_LIMIT;
unsigned int FILE_BLOCK_SIZE;
unsigned int STORAGE_FORMAT_VERSION;
unsigned int BIG_VAL_BIT_LEN;
unsigned int BIT[32];
unsigned int SYS_UNFRAG_ALLOWED = QV_NO;

#define QV_SELECT_LIST_LEN_PROD 10000000u
#define QV_SELECT_LIST_LEN_SMALL 10000u
#define QV_NO_VIEW_POS 999996u

static void f_init_utility(void)
{
    U = (UTILITY *)calloc(1, sizeof(UTILITY));
    if (U == NULL) {
        fprintf(stderr, "problem when trying to allocate the UTILITY record\n");
        f_exit(-1);
    }
    U->fn_get_context = fn_get_context;
    U->fn_log = fn_log;
    U->fn_get_col_type_ival_count = fn_get_col_type_ival_count;
    U->fn_get_col_type_ival = fn_get_col_type_ival;
    U->fn_get_col_type_strings = fn_get_col_type_strings;
    U->fn_get_context_is_drop_yn = fn_get_context_is_drop_yn;
    U->fn_table_csv_init = fn_table_csv_init;
    U->fn_table_csv_free = fn_table_csv_free;
}

static void f_init_constants(void)
{
    no = 0;
    yes = 1;
    double_quote_symbol = 2;
    F_ERROR2 = INFINITY;
    F_ERROR = NAN;
    U_INT_LIMIT = 4000000000u;
    if (BOUNCE_IN_PROGRESS != QV_YES) { /* a bounce keeps its sessions and their numbers */
        SESSION_POS = 1;
        FOREGROUND_ACTIVE_SQL_PARAM_POS = -1;
    }
    DYN_CODE_SEQUENCE = 0;
    CURRENT_LOOP_CONTEXT = NULL;
}

static void f_init_storage_constants(void)
{
    MEMORY_STEP_SIZE = 20000000u;
    STORAGE_FORMAT_VERSION = 5;
    BIG_VAL_BIT_LEN = 32;
    for (unsigned int i = 0; i < 32; i++) BIT[i] = 1u << i;
    SYS_UNFRAG_ALLOWED = QV_NO;
}

static void f_init_no_view_obj(void)
{
    QV_NO_VIEW_OBJ = (VIEW *)f_calloc_ok(1, sizeof(VIEW));
    f_init_view_members(QV_NO_VIEW_OBJ);
    QV_NO_VIEW_OBJ->view_name = f_low_init_string("no_view");
    QV_NO_VIEW_OBJ->view_pos = QV_NO_VIEW_POS;
    QV_NO_VIEW_OBJ->rel_matrix_pos = QV_NO_VIEW_POS;
    QV_NO_VIEW_OBJ->is_dirty = QV_NO;
    QV_NO_VIEW_OBJ->is_max_perf_dirty = QV_NO;
}

/* the configuration file: QV_CONF_PATH when set and not empty, else ./quelvanix.conf */
static void f_open_conf_file(MY_FILE *pmf)
{
    const char *conf_path = getenv("QV_CONF_PATH");
    if (conf_path != NULL && *conf_path != '\0')
        f_log_s("using QV_CONF_PATH: %s", conf_path, QV_LOG_INIT, 10);
    else
        conf_path = "quelvanix.conf";
    if (f_file_load(pmf, conf_path, ':', QV_YES) != QV_YES) {
        f_log_s("error: conf file not found: %s, exiting", conf_path, QV_LOG_INIT, 10);
        f_exit(-1);
    }
}

static void f_read_conf_file(MY_FILE *pmf)
{
    f_log("loading parameter", -1, QV_LOG_INIT, 8);
    f_set_param_from_file(pmf);
    f_log("  -> done", -1, QV_LOG_INIT, 8);
    f_mem_free_file(*pmf);
}

/* every fixed pool with its capacity; the pages of the big ones stay unbacked until used */
static void f_init_pools(void)
{
    f_array_init_list();
    f_cell_array_init_list();
    f_ind_init_list();
    f_init_object_lists();
    f_init_select_lists(PROD_SERVER == 'n' ? QV_SELECT_LIST_LEN_SMALL : QV_SELECT_LIST_LEN_PROD);
    if (BOUNCE_IN_PROGRESS != QV_YES) f_init_sql_param_list(); /* a bounce keeps the connected sessions */
    f_init_col_type_check_list();
}

static void f_init_scripting_states(void)
{
    /* each login makes its own security state: here the script is only tried,
     * so that a script that does not load is logged at start */
    f_lua_close(f_get_lua_security());
    f_init_GLOBAL_PERMISSIONS();
    if (TCP_PORT_TRANSAC != -1) {
        if (f_transac_open_state() == NULL) {
            f_log("transac lua problem", -1, QV_LOG_GLOBAL, 10);
            f_error(QV_LOG_GLOBAL, QV_ERR_INTERNAL);
        }
    }
}

static void f_init_all(const char *quelvanix_version)
{
    ERROR_MESSAGES_LIST = NULL;
    STARTUP_TIME = time(NULL);
    gettimeofday(&STARTUP_TIME_MS, NULL);
    f_init_utility();
    f_init_debug(QV_YES);
    f_open_log(BACKGROUND_MODE);

    f_init_constants();
    f_init_analytic_registries();
    if (BOUNCE_IN_PROGRESS != QV_YES) f_init_gates(); /* a bounce holds the gates through its restart */
    f_log_s("quelvanix's version : %s ", quelvanix_version, QV_LOG_INIT, 10);

    /* a bounce keeps the memory counters: connected sessions' memory is counted there */
    if (OBJECT_ID_TO_OBJECT_NAME == NULL) f_mem_init_object_ids();
    FILE_BLOCK_SIZE = 10000000u;
    MY_FILE conf;
    memset(&conf, 0, sizeof conf);
    f_open_conf_file(&conf);
    f_set_param_default();
    SHARED_LIB_DIR = f_low_init_string("./_SO_LINUX");
    f_init_max_perf_pools();
    f_init_no_view_obj();
    f_read_conf_file(&conf);

    f_mem_init_cell_store();
    f_init_storage_constants();
    f_init_pools();
    f_init_scripting_states();
    f_load_error_messages();
}

void f_init(const char *option, const char *quelvanix_version)
{
    f_init_hooks(); /* before anything runs; done once per process */
    bool all = strcmp(option, "ALL") == 0;
    if (all) {
        /* a bounce restarts while its teardown still holds the save lock */
        if (SHUTDOWN_IN_PROGRESS == QV_YES) pthread_mutex_unlock(&GLOBAL_MUTEX_SAVE);
        SHUTDOWN_IN_PROGRESS = QV_NO;
        f_init_all(quelvanix_version);
    }
    if (all || strcmp(option, "MEMORY_STEP") == 0) f_init_memory_step();
}

void f_init_internal_objects(void)
{
    DIRTY_ARRAY_POS_LIST = f_array_init(NULL, "DIRTY_ARRAY_POS_LIST", "", QV_YES, QV_YES);
    OLD_ALTERED_TABLE_POS_LIST = f_array_init(NULL, "OLD_ALTERED_TABLE_POS_LIST", "", QV_YES, QV_YES);
    NEW_ALTERED_TABLE_POS_LIST = f_array_init(NULL, "NEW_ALTERED_TABLE_POS_LIST", "", QV_YES, QV_YES);
    OLD_ALTERED_VIEW_POS_LIST = f_array_init(NULL, "OLD_ALTERED_VIEW_POS_LIST", "", QV_YES, QV_YES);
    NEW_ALTERED_VIEW_POS_LIST = f_array_init(NULL, "NEW_ALTERED_VIEW_POS_LIST", "", QV_YES, QV_YES);
    f_init_key_words();
}

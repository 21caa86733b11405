/* The query engine's memory: the TEMP blocks other subsystems borrow, and the
 * image, permanent and mapping pools that every start and bounce sets empty. */
#include "engine/engine.h"

pthread_mutex_t f_audit_malloc_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t f_max_perf_refresh_online_count_mutex = PTHREAD_MUTEX_INITIALIZER;

struct max_perf *IN_MEMORY_PARAMS = NULL;
unsigned int IN_MEMORY_PARAMS_LEN = 0;
struct max_perf ***VIEM_POS_2_IN_MEMORY_PARAMS = NULL;
int *VIEM_POS_2_IN_MEMORY_PARAMS_POS = NULL;
char *PERM_MEMORY = NULL;
int64_t PERM_MEMORY_POS = 0;
char *MAP_MEMORY = NULL;
int64_t MAP_MEMORY_POS = 0;
int64_t TEMP_MEMORY_POS = 0;
int64_t *DEBUG_MEM_VALS = NULL;
void *_MAX_PERF_FILTER_COL_TYPE = NULL;
void *_MAX_PERF_FILTER_FN = NULL;

void f_init_max_perf_pools(void)
{
    IN_MEMORY_PARAMS = NULL;
    IN_MEMORY_PARAMS_LEN = 0;
    VIEM_POS_2_IN_MEMORY_PARAMS = NULL;
    VIEM_POS_2_IN_MEMORY_PARAMS_POS = NULL;
    PERM_MEMORY = NULL;
    PERM_MEMORY_POS = 0;
    MAP_MEMORY = NULL;
    MAP_MEMORY_POS = 0;
    TEMP_MEMORY_POS = 0;
    DEBUG_MEM_VALS = NULL;
}

void f_max_perf_log_i(const char *s, int val)
{
    f_log(s, val, QV_LOG_MAX_PERFORMANCE, 10);
}

/* gigabytes as "%f", followed by the byte count below 1,000,000 bytes */
static void f_show_pool(const char *gb_line, const char *b_line, int64_t bytes)
{
    char gb[64];
    snprintf(gb, sizeof gb, "%f", (double)bytes / 1e9);
    f_log_s(gb_line, gb, QV_LOG_MAX_PERFORMANCE, 10);
    if (bytes < 1000000) {
        char b[32];
        snprintf(b, sizeof b, "%lld", (long long)bytes);
        f_log_s(b_line, b, QV_LOG_MAX_PERFORMANCE, 10);
    }
}

void f_max_perf_show_memory(void)
{
    f_show_pool("  -> TEMP memory used : %s GB", "  -> TEMP memory used : %s B", TEMP_MEMORY_POS);
    f_show_pool("  -> PERM memory used : %s GB", "  -> PERM memory used : %s B", PERM_MEMORY_POS);
    f_show_pool("  -> MAP memory used : %s GB", "  -> MAP memory used : %s B", MAP_MEMORY_POS);
}

/* Public face of the engine subsystem: what other subsystems may call. */
#ifndef QV_ENGINE_H
#define QV_ENGINE_H

#include "select/select.h"
#include "engine/engine_types.h"

struct select;
struct sql_param;
struct qv_tag;
struct max_perf_fn_param;
struct result_param;

/* ---- in-memory images of the views */
void f_init_in_memory(unsigned int is_refresh_sql, unsigned int is_refresh_online,
                      unsigned int is_refresh_force);
unsigned int f_do_view(VIEW *view);
struct max_perf *f_get_max_perf_retry(VIEW *pview, unsigned int tab_pos_in_view, int col_pos,
                                      unsigned int data_type, unsigned int pareto_type,
                                      struct qv_tag *qv_hint);
void f_free_max_perf_for_view(VIEW *pview);
int f_refresh_online_count(VIEW *view, unsigned int increment);
int f_max_perf_refresh_online_count(VIEW *view, unsigned int increment);
void f_max_perf_thread_fn(void (*pfn)(void *));
void f_max_perf_save(void *p);
void f_write_max_perf_desc(void);

/* ---- running a select */
struct select *f_max_perf(unsigned int use_compression, struct select *pselect, struct sql_param *sql_param,
                          unsigned int *perr_code);
struct select *f_max_perf_qv_no_view(struct select *pselect, unsigned int *perr_code);
unsigned int f_is_col_type_check(struct select *pselect);
void f_init_res(struct result_param *r);
void f_max_perf_free_thread_fn_param(struct max_perf_fn_param *p);

/* ---- the engine's memory pools (blocks come from f_malloc_ok) */
void f_max_perf_show_memory(void);
void f_max_perf_log_i(const char *s, int val);

extern pthread_mutex_t f_audit_malloc_mutex;
extern pthread_mutex_t f_max_perf_refresh_online_count_mutex;

extern struct max_perf *IN_MEMORY_PARAMS;              /* the image records, made by the first build */
extern unsigned int IN_MEMORY_PARAMS_LEN;              /* records taken at least once */
extern struct max_perf ***VIEM_POS_2_IN_MEMORY_PARAMS; /* per object position, its images */
extern int *VIEM_POS_2_IN_MEMORY_PARAMS_POS;
extern char *PERM_MEMORY;
extern int64_t PERM_MEMORY_POS;
extern char *MAP_MEMORY;
extern int64_t MAP_MEMORY_POS;
extern int64_t TEMP_MEMORY_POS;
extern int64_t *DEBUG_MEM_VALS;
extern void *_MAX_PERF_FILTER_COL_TYPE; /* parsed on first use; NULL until then */
extern void *_MAX_PERF_FILTER_FN;

/* sets the engine's pools empty (every start and bounce) */
void f_init_max_perf_pools(void);

/* fills the hooks of the storage engine and the catalog */
void f_engine_init_hooks(void);

#endif

/* Public face of the engine subsystem: what other subsystems may call. */
#ifndef QV_ENGINE_H
#define QV_ENGINE_H

#include "engine/engine_types.h"
#include "select/select.h"

struct select;
struct sql_param;
struct qv_tag;
struct max_perf_fn_param;
struct result_param;

/* ---- building the in-memory view store */
void f_init_in_memory(unsigned int is_refresh_sql, unsigned int is_refresh_online,
                      unsigned int is_refresh_force);
void f_compute_max_perf(VIEW *_pview, VIEW_TMP_OBJ *view_tmps, unsigned int view_tmps_pos,
                        unsigned int start_after_clear_max_perf);
MP_FILTER *f_max_perf_filter_init(void);

/* ---- refresh-online counters */
int f_refresh_online_count(VIEW *view, unsigned int increment);
int f_max_perf_refresh_online_count(VIEW *view, unsigned int increment);

/* ---- view admission and join tests */
unsigned int f_do_view(VIEW *view);
unsigned int f_is_big_merge2(VIEW *pview, unsigned int check_sequence);
unsigned int f_is_big_merge(VIEW *pview);
unsigned int f_is_pareto(VIEW *pview, unsigned int tab_pos_in_view, unsigned int is_big_table,
                         unsigned int is_number, unsigned int select_slow_yn);
unsigned int f_is_column_joined(unsigned int tab_pos, unsigned int col_pos, VIEW *pview);
unsigned int f_is_column_joined2(unsigned int tab_pos, unsigned int col_pos, VIEW *pview,
                                 unsigned int *pother_tab_pos, unsigned int *pother_col_pos);

/* ---- image records */
void f_init_memory_params(void);
MAX_PERF *f_param_factory(const char *view_name, unsigned int tab_pos_in_view, int col_pos,
                          unsigned int data_type, unsigned int pareto_type);
MAX_PERF *f_get_max_perf(VIEW *pview, unsigned int tab_pos_in_view, int col_pos, unsigned int data_type,
                         unsigned int pareto_type, struct qv_tag *qv_hint);
MAX_PERF *f_get_max_perf_retry(VIEW *pview, unsigned int tab_pos_in_view, int col_pos, unsigned int data_type,
                               unsigned int pareto_type, struct qv_tag *qv_hint);
MAX_PERF *_f_get_max_perf(VIEW *pview, unsigned int tab_pos_in_view, int col_pos, unsigned int data_type,
                          unsigned int pareto_type, unsigned int retry, struct qv_tag *qv_hint);
void f_max_perf_free(MAX_PERF *p);
void f_free_max_perf_for_view(VIEW *pview);
void f_desc_max_perf(VIEW *__pview);

/* ---- bit-packed value arrays */
COMP *f_comp_init(char *name, unsigned int line_count_in_array, unsigned int val_count_current,
                  unsigned int use_compression, unsigned int id);
COMP *f_comp_init_from_param(MAX_PERF *p, const char *name);
int64_t f_get_size(MAX_PERF *p);
void f_comp_put_ival(COMP *comp, unsigned int iline, unsigned int ival);
void f_comp_drop(COMP *comp);

/* ---- pareto split */
void f_pareto(PARETO *pareto);
void f_pareto_sort(PARETO *pareto, unsigned int ival_count);
int f_comp2(const void *elem1, const void *elem2);
unsigned int f_pareto_get_price_ival(PRICE_IVAL *p, unsigned int iline);
float f_pareto_get_price_float(unsigned int price_ival);
unsigned int f_pareto_price_to_ival(float price);
MAX_PERF *f_pareto_create_rarely_used(MAX_PERF *p);
void f_pareto_filter_counts(VIEW_TMP_OBJ *view_tmp, unsigned int first_iline, unsigned int last_iline);

/* ---- where-index images */
void f_max_perf_where_indexes(VIEW *pview, VIEW_TMP_OBJ *view_tmp);

/* ---- image files and their descriptor; a save writes into images_dir */
void f_max_perf_memory(void *p);
void f_max_perf_save(void *p);
void f_load_max_perf(void *p);
void f_max_perf_memory_save(MAX_PERF *p, unsigned int do_memory, unsigned int do_save);
void f_max_perf_thread_fn(void (*pfn)(void *));
void f_write_max_perf_desc(void);
unsigned int f_read_max_perf_desc(unsigned int load_data);
/* the save and the backup: every image that needs it, then _DESC_Z, into
 * images_dir; 7777, or 8888 when a file could not be written (the previous
 * descriptor then stays) */
unsigned int f_max_perf_save_all(const char *images_dir);

/* ---- running a select */
struct select *f_max_perf(unsigned int use_compression, struct select *pselect, struct sql_param *sql_param,
                          unsigned int *perr_code);
struct select *f_max_perf_qv_no_view(struct select *pselect, unsigned int *perr_code);
unsigned int f_is_col_type_check(struct select *pselect);
void f_init_res(struct result_param *r);
void f_max_perf_free_thread_fn_param(struct max_perf_fn_param *p);

/* ---- the engine's memory pools: plain blocks come from f_malloc_ok; the PERM
 * pool (images, counted) and the MAP pool's count are the engine's own */
void *f_max_perf_malloc_perm(size_t size);
void f_max_perf_mem_free_perm(size_t size, void *block);
void f_max_perf_malloc_map(size_t size);
void f_max_perf_free_map(size_t size);
void f_max_perf_show_memory(void);
void f_max_perf_log_i(const char *s, int val);
void f_max_perf_log_s(const char *s, const char *val);
void f_max_perf_log_i_show(const char *s, int val);

extern pthread_mutex_t f_audit_malloc_mutex;
extern pthread_mutex_t f_max_perf_refresh_online_count_mutex;

extern MAX_PERF *IN_MEMORY_PARAMS;                     /* the image records, made by the first build */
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

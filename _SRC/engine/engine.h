/* Public face of the engine subsystem: what other subsystems may call. */
#ifndef QV_ENGINE_H
#define QV_ENGINE_H

#include "engine/engine_types.h"
#include "select/select.h"

struct select;
struct sql_param;
struct qv_tag;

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

/* ---- plans: one per part (often 11, rare 12) of a select's view */
/* a new plan, or NULL with *perr_code set (left 0 when a limit was passed: the
 * caller answers 133) */
MAX_PERF_FN_PARAM *f_max_perf_data_creation(unsigned int use_compression, struct select *pselect,
                                            unsigned int irel_type, unsigned int *perr_code);
/* sets a record the caller owns (thread copies, dry runs) to its start values */
void f_max_perf_fn_param_init(MAX_PERF_FN_PARAM *p);
/* places one column (ppos tab_pos, col_pos, col_info in; path, col_type, table
 * out, or err_code) for the list _pos_type (1 where, 2 group by, 3 operator) */
void f_max_perf_fn_param(MAX_PERF_FN_PARAM *ret, IN_OUT *ppos, unsigned int use_compression,
                         unsigned int ival_type, unsigned int _pos_type, struct qv_tag *qv_hint);
MAX_PERF_FN_PARAM *f_max_perf_init_exp(MAX_PERF_FN_PARAM *ret, unsigned int use_compression,
                                       struct select *pselect, unsigned int irel_type, unsigned int *perr_code);
unsigned int f_change_to_count_distinct(unsigned int op, int tab_pos_in_view, unsigned int is_internal);
MAX_PERF_FN_PARAM *f_max_perf_check(MAX_PERF_FN_PARAM *ret);
unsigned int f_bit_pattern(unsigned int last_bit_pos_used, unsigned int bit_count);
int f_sort(const void *a, const void *b);

/* ---- column paths */
CPOS *f_cpos_factory(int init_len);
void f_cpos_free(CPOS *cpos);
IN_OUT *f_qv_pos_factory(struct select *sel);
void f_qv_pos_free(IN_OUT *ret);
/* attaches the statement's re-coded value list to the group-by columns of its col_type */
void f_set_tmp_ct(struct select *pselect);

/* ---- before-select hooks of computed columns, plan dump */
void f_exec_select_before_fns(MAX_PERF_FN_PARAM *param_often, MAX_PERF_FN_PARAM *param_rare,
                              unsigned int *perr_code);
void f_exec_select_before_fn(CPOS *cpos, unsigned int *err_code);
void f_max_perf_debug(MAX_PERF_FN_PARAM *p);

/* ---- where index: choice and reader */
WHERE_INDEX *f_get_winning_where_index2(MAX_PERF_FN_PARAM *pth, struct select *sel, TABLE *this_table_only);
WHERE_INDEX *f_get_winning_where_index(MAX_PERF_FN_PARAM *pth, struct select *sel);
void f_where_index_drop(WHERE_INDEX *where_index);
WI_READER *f_where_index_reader_init(WHERE_INDEX *index, unsigned int irel1);
unsigned int f_where_index_get(WI_READER *reader);
/* the next n lines of the reader into out, as n calls of f_where_index_get */
void f_where_index_get_run(WI_READER *reader, unsigned int *out, unsigned int n);
void f_where_index_reader_drop(WI_READER *r);
unsigned int f_where_index_qv_parallel(WHERE_INDEX *index, unsigned int irel2);
/* the irels of index w (more than MP_IREL_FIRST positions) in ascending order
 * from position MP_IREL_FIRST (the first ones 0), made with up to cpu_count
 * threads; rel_count bounds the irels (an index with a larger one, or with an
 * irel listed twice, is sorted on one thread) */
unsigned int *f_where_index_sorted(WHERE_INDEX *w, unsigned int rel_count, unsigned int cpu_count);
/* gives back a list of f_where_index_sorted (NULL: nothing); the longest is
 * kept for the next sort */
void f_where_index_sorted_free(unsigned int *list);
/* the executor's choice (only when MAX_PERF_USE_WHERE_INDEX is 'y'): stores the
 * winner (with the sequence companion weighed) in the often plan, read from the
 * rare plan's maps; returns index_is_dim_companion (7777/8888) */
unsigned int f_max_perf_choose_where_index(MAX_PERF_FN_PARAM *often, MAX_PERF_FN_PARAM *rare,
                                           struct select *pselect);
/* once rel_count is known: drops an inefficient index, sorts the irels of one
 * kept in a sequence context (where_index_sorted_irels, freed with the plan);
 * the often plan keeps what survives */
void f_max_perf_where_index_efficiency(MAX_PERF_FN_PARAM *often, struct select *pselect,
                                       unsigned int rel_count, unsigned int index_is_dim_companion);

/* ---- group-by method */
void fn_max_perf_gby_booster(struct select *pselect, MAX_PERF_FN_PARAM *ret, unsigned int rel_count);
unsigned int f_is_col_type_check(struct select *pselect);
/* the rare plan takes the often plan's method with a group-table length sized
 * from its own range (rare_rel_count: the end of the rare positions), never
 * from the often range; call it instead of copying the three members */
void f_max_perf_gby_booster_rare(MAX_PERF_FN_PARAM *often, MAX_PERF_FN_PARAM *rare, unsigned int rare_rel_count);

/* ---- kernel thread copies, accumulators and frees */
/* fills copy p (identity already set by its owner) from plan P */
void f_max_perf_copy(MAX_PERF_FN_PARAM *P, MAX_PERF_FN_PARAM *p);
void f_init_res(RESULT_PARAM *r);
void f_comps_to_u_ints(unsigned int **ret, COMP **comps, unsigned int start, unsigned int comp_len);
/* frees what a thread copy owns (not the record) */
void f_max_perf_free_thread_fn_param(MAX_PERF_FN_PARAM *p);
/* frees a plan and the record, with its where index and sorted irels */
void f_max_perf_free_pivot_fn_param(MAX_PERF_FN_PARAM *P);

/* ---- hand-over of a run's thread records to the merge: p_list holds
 * thread_count pointers to records, the records of earlier (parked) runs of the
 * statement first; the executor owns the list and the records, the merge frees
 * what each record owns (f_max_perf_post_select_free) */
unsigned int f_max_perf_post_select_col_type_check(struct select *pselect, MAX_PERF_FN_PARAM **p_list,
                                                   unsigned int thread_count);
void f_max_perf_post_select_step1(struct select *pselect, MAX_PERF_FN_PARAM **p_list, unsigned int thread_count,
                                  unsigned int *perr_code);
void f_max_perf_post_select_free(struct select *pselect, MAX_PERF_FN_PARAM **p_list, unsigned int thread_count,
                                 unsigned int *perr_code);
/* releases the runs a statement parked (partition and refresh-online runs) */
void f_max_perf_release_parked(struct sql_param *sql_param);

/* ---- calls the executor makes into the kernels, filled by the kernels at init
 * (f_kernels_init_hooks); a row left NULL makes a select answer "not available" */
typedef void (*t_max_perf_kernel)(struct max_perf_fn_param *p);
typedef struct engine_hooks {
    /* the kernel for a plan's relation lines read in order (or from arrays in a
     * slow select), and the one reading them through the plan's where index */
    t_max_perf_kernel (*get_sequential_fn)(struct max_perf_fn_param *pivot);
    t_max_perf_kernel (*get_index_fn)(struct max_perf_fn_param *pivot);
    /* the record of the tables a plan's kernel threads share, made before
     * they start and freed once they have all ended */
    struct kt_shared *(*kernel_shared_new)(void);
    void (*kernel_shared_free)(struct kt_shared *s);
} ENGINE_HOOKS;
extern ENGINE_HOOKS engine_hooks;

/* ---- the engine's memory pools: plain blocks come from f_malloc_ok; the PERM
 * pool (images, counted) and the MAP pool's count are the engine's own */
void *f_max_perf_malloc_perm(size_t size);
void f_max_perf_mem_free_perm(size_t size, void *block);
void *f_max_perf_realloc_perm(size_t old_size, void *block, size_t size);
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

/* Public face of the select subsystem: what other subsystems may call. */
#ifndef QV_SELECT_H
#define QV_SELECT_H

#include "entry/entry.h"
#include "select/select_types.h"

/* describe a select column or a value check for the Lua formula code; 8888 when
 * the record cannot be described */
unsigned int f_select_formula_io(struct select *psel, unsigned int sel_col_pos, FORMULA_COL_IO *io);
unsigned int f_col_type_check_formula_io(struct col_type_check *pcol_type_check, FORMULA_CHECK_IO *io);

/* start-up: the select, group-by, where and intersection lists, and the value-check list */
void f_init_select_lists(unsigned int select_list_len);
void f_init_col_type_check_list(void);
/* the pooled check of (col_type, formula) (cache 7777) or a private one: a
 * ready one (*pis_same 7777, held once more), else a new one with every byte
 * no, which the caller computes and marks ready (status 1) */
COL_TYPE_CHECK *f_get_col_type_check(unsigned int col_type_pos, const char *formula,
                                     unsigned int cache_col_type_check, unsigned int *pis_same);
void f_set_col_type_check_status(COL_TYPE_CHECK *pcol_type_check, unsigned int status);
/* lets go of a check taken with f_get_col_type_check */
void f_release_col_type_check(COL_TYPE_CHECK *p);

/* drops the cached replies of one view (every view when view is NULL) */
void f_drop_cache(VIEW *view, unsigned int a);
/* drops of the reply cache so far; a reply computed across a drop is not kept
 * (f_select_cache_is_stale: that record, decided when it finished) */
unsigned long f_reply_cache_epoch(void);
unsigned int f_select_cache_is_stale(struct select *psel);
/* 7777 while a select record of status 0 reads the view at that position */
unsigned int f_select_reads_view(unsigned int view_pos);

/* drops the stale refresh-online copies of views (under GLOBAL_MUTEX_SAVE) */
void f_clean_periodic(void);

/* the value checks of a select's where conditions, made before the engine
 * plans it; 7777, or 8888 with the error code set */
unsigned int f_create_col_type_checks(struct select *pselect, unsigned int *perr_code);
/* an internal sub-select computing the session's value check: keys that check by
 * its text expanded with the keys of the sub-select's own checks; 7777 when a
 * ready pooled check of the same expanded key stands in for it (the sub-select
 * then need not run) */
unsigned int f_col_type_check_expand_key(struct select *pselect, SQL_PARAM *p);

/* SQL script runner: 0, the code of the error that stopped the file, or 58 */
unsigned int f_exec_file(const char *filename, unsigned int do_printf);
/* the command-line run of a file, every statement echoed: the exit code, 0, or
 * -1 when the file stopped on an error or could not be read */
int f_exec_file_mode(const char *filename);

/* frees a statement's re-coded value list with its three blocks; NULL does nothing */
void f_tmp_col_type2_drop(struct tmp_col_type2 *tmp_ct);

/* ---- select statements as the statement entry runs them (the select record
 * and its pool are the select pipeline's) */
struct lua_State;
struct where;
struct fn_result;
struct table_loop;
struct cell_array *f_pre_select(struct cell_array *words);
struct select *f_select(struct cell_array *select_words, SQL_PARAM *p, VIEW *refresh_online_view,
                        struct fn_result *fn_res, struct where *where_already_computed, const char *SQL_ori,
                        unsigned int *perr_code);
void f_status_select(struct select *psel, unsigned int status);
void f_no_cache(struct select *psel);
/* a session has sent the record's reply: it stays an entry only when keep is
 * yes and it did not finish across a drop of the cache (one step under the lock,
 * so the slot cannot be taken by another select in between) */
void f_select_sent(struct select *psel, unsigned int keep);
/* the select record in that slot of the pool, and its slot number */
struct select *f_get_select(int select_pos);
int f_select_slot(struct select *psel);
/* its reply text, NULL while it has none; a reply set here becomes the record's */
const char *f_select_response(struct select *psel);
void f_select_set_response(struct select *psel, char *response);
/* the WITH blocks of the select in that slot, NULL when it has none */
PRE_PARSE *f_select_pre_parse(int select_pos);
/* after a select's first run: its runs over the partition views and
 * refresh-online children that the run listed on the slot */
void f_select_child_runs(struct select *psel, SQL_PARAM *p, const char *SQL_ori, unsigned int *perr_code);
/* once every run is done: use count, elapsed seconds, working memory released */
/* QV_YES for a record that answered from the reply cache */
unsigned int f_select_is_cache_hit(struct select *psel);
/* the cache epoch a run began in, kept only by a record this statement made */
void f_select_begin_epoch(struct select *psel, unsigned long epoch);
void f_select_after_runs(struct select *psel, SQL_PARAM *p, unsigned int el_time);
/* the reply made of an explain statement's collected log lines, NULL on failure */
char *f_print_logs(struct lua_State *L, struct cell_array *logs, const char *callback);
/* the reply script's fn_compute_exec(formula, match): a new text (error 222 in
 * the session and a copy of the text when the call fails) */
char *fn_compute_exec2(const char *formula, SQL_PARAM *p, unsigned int is_internal, const char *match);
TABLE *f_delete(struct cell_array *pSQL_WORDS, unsigned int *perr_code, TABLE *partition);
/* releases a loop side with everything it owns */
void f_table_loop_free(TABLE_LOOP *ptable_loop);
/* drops (flag_dirty_only 8888) or flags dirty (7777) every pooled value check */
void f_drop_col_type_check_cache(unsigned int flag_dirty_only);
/* the pending delete held in that slot of the where pool: its matching table
 * lines in ascending order and their count; NULL when the slot holds none */
struct array *f_where_delete_lines(int where_pos, unsigned int *pirel_count);
/* releases the pending delete's WHERE in that slot of the where pool */
void f_drop_where_at(int where_pos);
void f_loop(struct cell_array *pSQL_WORDS, SQL_PARAM *sql_param, TABLE *partition,
            struct table_loop *main_table_update, struct table_loop *main_table_read,
            unsigned int *line_fetch_count);

/* ---- the result of a merged select and its reply */
/* 'y' for a select with a top or bottom callback */
char f_is_top_bottom(struct select *pselect);
/* 'n' without values or without a top or bottom callback; else 'y' and the
 * limit: the cb_c_count-th largest (top) or smallest (bottom) value, or the
 * smallest (top) or largest (bottom) of fewer values */
char f_get_top_bottom_limit(struct select *pselect, const double *values, int64_t count,
                            double *ptop_bottom_limit);
/* turns the merged values into the select's result lines, values, list texts
 * and formula values; the group ivals of the result lines are taken out of m */
void f_max_perf_post_select_step2(struct select *pselect, POST_SELECT_MERGE *m, unsigned int *perr_code);
/* the ival of the largest (maxstr, 15) or smallest (minstr, 16) text met, 4 when none */
unsigned int f_compute_max_min_str(const MERGED_RESULT *R, COL_TYPE *col_type, int op2);
/* builds the reply of a merged select (with_name: the WITH step whose result the
 * reply script keeps, or NULL); 7777, or 8888 after logging (the caller answers 76) */
unsigned int f_print_res(struct select *psel, const char *with_name);

/* ---- combined group index: one per kernel thread, and one for the merge */
COMBINED_IDX *f_combined_idx_factory(int gby_col_count, const int *bit_counts);
/* the group number of gby_ivals (one ival per column), made when new; *is_new 'y' or 'n' */
int f_combined_idx_put(COMBINED_IDX *cidx, unsigned int *gby_ivals, char *is_new);
void f_combined_idx_realloc(COMBINED_IDX *cidx, int cival_pos, int64_t ival_combined);
void f_combined_idx_drop(COMBINED_IDX *cidx); /* accepts NULL */
void f_combined_idx_print(COMBINED_IDX *cidx);

/* ---- calls the select pipeline makes into higher subsystems, filled at init */
typedef struct select_hooks {
    /* runtime: one request to the transaction script, its number or -1 */
    int (*transac_sql)(char *sql, int *psocket);
    /* query engine: runs a parsed select (error code set on failure) */
    struct select *(*max_perf)(unsigned int use_compression, struct select *pselect, SQL_PARAM *sql_param,
                               unsigned int *perr_code);
    /* analytic: binds the select's analytic function into its fn_res */
    void (*get_fn)(struct select *psel, char *fn_name, struct cell_array *pSQL_WORDS, int param_start_pos,
                   int param_end_pos, unsigned int *perr_code);
    /* analytic: the complete hash group-by context of that name and its count of
     * group ids, or NULL; the id of a key of one ival per group-by column, or -1 */
    void *(*hgb_context)(const char *name, int *gby_count);
    int (*hgb_get_id)(void *hgb, unsigned int *ivals);
    /* query engine: releases the runs of a statement parked for its last run */
    void (*release_parked)(SQL_PARAM *sql_param);
} SELECT_HOOKS;
extern SELECT_HOOKS select_hooks;

/* fills the hooks and handler rows of the catalog and the statement entry */
void f_select_init_hooks(void);

#endif

/* Shared internals of the select pipeline (not for other subsystems). */
#ifndef QV_SELECT_INT_H
#define QV_SELECT_INT_H

#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "entry/entry.h"
#include "select/select.h"
#include "storage/storage.h"

/* ---- pools */
extern SELECT *GLOBAL_SELECT_LIST;
extern unsigned int GLOBAL_SELECT_LIST_LEN;
extern unsigned int GLOBAL_SELECT_POS;
extern pthread_mutex_t GLOBAL_SELECT;
extern unsigned int GLOBAL_SELECT_SEQUENCE;
extern WHERE *GLOBAL_WHERE_LIST;
extern unsigned int GLOBAL_WHERE_LIST_LEN;
extern unsigned int GLOBAL_WHERE_POS;
extern COL_TYPE_CHECK *GLOBAL_COL_TYPE_CHECK_LIST;
extern unsigned int GLOBAL_COL_TYPE_CHECK_POS;
extern pthread_mutex_t GLOBAL_COL_TYPE_CHECK;

/* a new select record from the pool (fatal 43/756 only when every slot is in use) */
SELECT *f_take_select(SQL_PARAM *p, char *hash_value, const char *SQL_ori, struct fn_result *fn_res,
                      WHERE *pwhere);
/* the view a pool record reads, set under GLOBAL_SELECT: a drop of the view
 * waits for the records that read it */
void f_select_set_view_pos(SELECT *psel, int view_pos);
/* the refresh-online children the select's later runs read: held from now on,
 * so that the clean of old children never drops one before its run */
void f_select_hold_child_views(SELECT *psel, const int *view_poses, unsigned int count);
/* a statement record that is not in the pool (delete): words and table */
void f_select_init_plain(SELECT *psel, CELL_ARRAY *words, TABLE *ptable_delete);
void f_select_free_plain(SELECT *psel);

void f_init_where_list(void);
void f_free_select_lists(void);
/* status 2013 under GLOBAL_SELECT: reply and key freed, slot free again (once no session sends it) */
void f_select_release_locked(SELECT *psel);
void f_select_mark_stale_locked(SELECT *psel);
WHERE *f_where_private(int select_pos);

/* ---- small helpers */
std::string f_sel_word(CELL_ARRAY *words, unsigned int i);
unsigned int f_sel_word_count(CELL_ARRAY *words);
std::string f_sel_text(CELL_ARRAY *texts, unsigned int i);
/* a temporary text list, int array or u_int-list cell array */
CELL_ARRAY *f_sel_text_list(const char *name);
ARRAY *f_sel_int_array(const char *name);
CELL_ARRAY *f_sel_ival_lists(const char *name);
int f_sel_int(ARRAY *parr, unsigned int i);
void f_sel_put_int(ARRAY *parr, unsigned int i, int v);
void f_sel_drop_array(ARRAY **pparr);
void f_sel_drop_cell_array(CELL_ARRAY **ppcarr);

/* ---- column references */
COL_INFOS *f_col_infos_factory(void);
COL_INFO *f_col_infos_get(COL_INFOS *infos, unsigned int pos);
void f_col_infos_drop(COL_INFOS *infos);
void f_info_init(COL_INFO *info);
COL_INFO *f_col_info_clone(COL_INFO *col_info);
void f_col_info_copy(COL_INFO *dest, const COL_INFO *src); /* dest's strings are released first */
void f_col_info_drop(COL_INFO *info);

/* ---- where and group by */
WHERE *f_where(SELECT *psel, unsigned int word_position1, unsigned int word_position2, PRE_PARSE *pre_parse,
               unsigned int *perr_code);
unsigned int f_where_set_ival(WHERE *pwhere, unsigned int where_col_pos, unsigned int *pat_least_one_new);
WHERE *f_get_where(int select_pos);
TABLE *f_drop_where(WHERE *pwhere);
GROUP_BY *f_gby(SELECT *psel, unsigned int word_position1, unsigned int word_position2,
                unsigned int *perr_code);
GROUP_BY *f_gby_words(SELECT *psel, const std::vector<std::string> &words, unsigned int *perr_code);
COL_TYPE *f_get_gby_col_type(GROUP_BY *pgby, unsigned int gby_col_pos);
void f_drop_gby(GROUP_BY *pgby);
/* condition k's values and ivals */
unsigned int f_where_val_count(WHERE *pwhere, unsigned int k);
std::vector<unsigned int> f_where_ivals(WHERE *pwhere, unsigned int k);
int f_where_int(ARRAY *parr, unsigned int k);

/* ---- value checks */
COL_TYPE_CHECK *f_create_col_type_check(WHERE *pwhere, unsigned int where_col_pos, unsigned int where_type,
                                        unsigned int cache);
COL_TYPE_CHECK *f_get_col_type_check(unsigned int col_type_pos, const char *formula,
                                     unsigned int cache_col_type_check, unsigned int *pis_same);
COL_TYPE_CHECK *_f_get_col_type_check(unsigned int col_type_pos, const char *formula,
                                      unsigned int cache_col_type_check, unsigned int *pis_same,
                                      unsigned int *pis_in_progress);
void f_set_col_type_check_status(COL_TYPE_CHECK *pcol_type_check, unsigned int status);
void f_set_col_type_check_col_type_pos(COL_TYPE_CHECK *ctc, unsigned int col_type_pos);
unsigned int f_get_col_type_check_col_type_pos(COL_TYPE_CHECK *ctc);
char *f_get_col_type_check_formula(COL_TYPE_CHECK *ctc);
void f_drop_col_type_check(COL_TYPE_CHECK *p);
/* a statement lets go of a check it held (private checks are dropped) */
void f_release_col_type_check(COL_TYPE_CHECK *p);
void f_drop_not_cached_col_type_check(COL_TYPE_CHECK *check);

/* ---- where run */
WHERE *f_where_run(WHERE *pwhere, unsigned int *perr_code);

/* ---- select items */
void f_get_op(const char *word, int *pop, int *pop2);
void f_lua_var(char *text);
unsigned int f_check_formula(SELECT *psel, unsigned int word_position1, unsigned int word_position2,
                             unsigned int *pis_an_expression, unsigned int *perr_code);
unsigned int f_operator_col(SELECT *psel, unsigned int *perr_code, const char *operator_str,
                            const char *lua_var, int op2);
VIEW *f_get_view_from_sql(CELL_ARRAY *words);
void f_init_resultset(SELECT *psel);
/* the col_type of operator column e */
COL_TYPE *f_op_col_type(SELECT *psel, unsigned int e);
/* 7777 when a select column of that refinement holds an ival per line (unique family, maxstr, minstr) */
unsigned int f_is_ival_op2(int op2);
/* the list texts and formulas of every select column over the result lines;
 * groups[i] is the merged group of result line i (error 110 when a formula fails) */
void f_result_formulas(SELECT *psel, POST_SELECT_MERGE *m, const int64_t *groups, unsigned int *perr_code);
void f_drop_select2(SELECT *psel, unsigned int status, unsigned int group_by_is_needed);
/* frees the list and formula texts of the result lines */
void f_free_result_texts(SELECT *psel);
void f_drop_select(SELECT *psel);
void f_error_select(SELECT *psel);

/* ---- export file: opened under a unique temporary name beside TMP_FILES_DIR/name
 * while the select is parsed (0, or 114 for a refused or unopenable name);
 * a select released before its reply removes it */
unsigned int f_export_open(SELECT *psel, const char *name);
void f_export_abandon(SELECT *psel);

/* ---- reply cache */
char *f_get_hash_from_SQL(CELL_ARRAY *pSQL_WORDS, unsigned int remove_end_user_clause, const char *SQL_ori);
/* a cached reply of the same text for a session of the same driver version and end user */
SELECT *f_get_select_from_hash(const char *hash_value, const char *SQL_ori, const SQL_PARAM *p);
/* the key function, replaceable by tests (to force collisions) */
extern char *(*f_reply_cache_key)(const char *SQL_ori);

#endif

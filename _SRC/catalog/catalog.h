/* Public face of the catalog subsystem: what other subsystems may call. */
#ifndef QV_CATALOG_H
#define QV_CATALOG_H

#include <atomic>

#include "storage/storage.h"
#include "catalog/catalog_types.h"

struct select;

/* ---- field reader */
unsigned int f_file_load(MY_FILE *pmf, const char *file_path, char split, unsigned int first_time);
void f_file_load_from_string(MY_FILE *pmf, char *content, int64_t len, char split);
char *f_file_get_val(MY_FILE *pmf);
void f_mem_free_file(MY_FILE mf);
void f_check_word_end(char *pword_end, char c, char *word);
int exists(const char *fname);

/* ---- registry: one position space shared by every kind of object */

#define GLOBAL_OBJECT_LIST_LEN 10000u

/* The kinds and the high-water mark are read without the lock (selects resolve
 * positions while a refresh creates objects), so they are atomics; a record's
 * other fields are published by the release store of its status. */
extern std::atomic<unsigned int> *GLOBAL_OBJECT_TYPE_LIST; /* kind per position, OBJ_* */
extern COL_TYPE *GLOBAL_COL_TYPE_LIST;
extern TABLE *GLOBAL_TABLE_LIST;
extern VIEW *GLOBAL_VIEW_LIST;
extern JOIN *GLOBAL_JOIN_LIST;
extern REL_MATRIX *GLOBAL_REL_MATRIX_LIST;
extern TURBO *GLOBAL_TURBO_LIST;
extern std::atomic<unsigned int> GLOBAL_OBJECT_POS; /* high-water mark */
extern pthread_mutex_t GLOBAL_OBJECT_MUTEX;

/* pairs of (current, new version) positions waiting for the refresh of dirty objects */
extern struct array *OLD_ALTERED_TABLE_POS_LIST;
extern struct array *NEW_ALTERED_TABLE_POS_LIST;
extern struct array *OLD_ALTERED_VIEW_POS_LIST;
extern struct array *NEW_ALTERED_VIEW_POS_LIST;

/* allocates the registry lists (start-up); their pages stay unbacked until used */
void f_init_object_lists(void);
/* releases the registry lists (teardown) */
void f_free_object_lists(void);
/* drops every object, the permissions and the altered lists, then frees the
 * object lists; no repository file is touched (a bounce's teardown) */
void f_release_catalog(void);

void *f_get_object(const char *name, unsigned int kind, unsigned int create_new_unique,
                   unsigned int *pobject_pos, unsigned int *perr_code);
void *f_get_object2(const char *name, unsigned int kind, unsigned int create_new_unique,
                    unsigned int *pobject_pos, unsigned int *perr_code, unsigned int status);
void f_drop_last_object(unsigned int object_pos_bck);
unsigned int f_get_view_status(VIEW *pview);
void f_set_view_status(VIEW *pview, unsigned int status);
TABLE *f_get_table_new(TABLE *ptable);
VIEW *f_get_view_old(VIEW *pview);

/* ---- col_types and tables */

COL_TYPE *f_create_col_type(struct cell_array *pSQL_WORDS, unsigned int is_functional,
                            unsigned int *perr_code);
TABLE *f_create_table(struct cell_array *pSQL_WORDS, int session_num, unsigned int *perr_code,
                      TABLE *partition);
unsigned int f_table_signature_changed(TABLE *table1, TABLE *table2);
const char *f_get_type(COL_TYPE *col_type);
char *f_drop_object(struct cell_array *pSQL_WORDS, unsigned int *perr_code);
unsigned int f_get_new_column_null_string_ival(COL_TYPE *pcol_type);
void f_init_empty_table(TABLE *ptable);
void f_volatile_views(void);
void f_volatile_view(const char *table_name, unsigned int *err_code);

/* ---- views, joins, relation matrices, drops */

VIEW *f_create_view(struct cell_array *pSQL_WORDS, unsigned int *perr_code);
unsigned int f_view_signature_changed(VIEW *v1, VIEW *v2);
VIEW *f_create_joins_for_view(VIEW *pview, unsigned int *perr_code);
JOIN *f_create_join(VIEW *pview, unsigned int col_type_pos, unsigned int to_tab_pos, unsigned int to_col_pos,
                    unsigned int from_tab_pos, unsigned int from_col_pos, unsigned int *perr_code);
REL_MATRIX *f_create_rel_matrix(VIEW *pview, unsigned int *perr_code);
void f_drop_join_for_view(VIEW *pview);
void f_drop_join(JOIN *j1);
void f_drop_view(VIEW *pview);
void f_drop_rel_matrix(REL_MATRIX *prel_matrix);
void f_drop_turbo(TURBO *pturbo);
void f_drop_table(TABLE *ptable);
void f_drop_col_type(COL_TYPE *pcol_type);
void f_flag_views_dirty(TABLE *ptable);
unsigned int f_has_views_dirty(TABLE *ptable);
VIEW *f_has_views(TABLE *ptable);
MY_ARRAY *f_get_views_for_partition(TABLE *ptable, MY_ARRAY *ret);
unsigned int f_has_tables(COL_TYPE *pcol_type);
unsigned int f_get_tables_using_col_type_count(COL_TYPE *ct);
REL_MATRIX *f_get_rel_matrix(unsigned int rel_matrix_pos);
unsigned int f_get_rel_matrix_irel_count(unsigned int rel_matrix_pos);
TABLE *f_get_table(REL_MATRIX *prel_matrix, unsigned int tab_pos_in_view);
unsigned int f_get_col_pos(TABLE *ptable, const char *column_name);
unsigned int f_s1_starts_with_s2(const char *s1, const char *s2);

/* ---- relation-matrix propagation */
/* fills a view's empty relation matrix from the current table lines (callers pass
 * the view and NULL, 0, NULL...); 0, or 132 when a line of a big first table has
 * no relation in a dimension while ALLOW_ORPHAN is n (nothing is then written) */
unsigned int f_build_propagation(VIEW *pview, struct array *parr, unsigned int len,
                                 struct cell_array *pview_pos_to_join_pos_read,
                                 struct cell_array *pview_pos_to_tab_pos_read,
                                 struct cell_array *pview_pos_to_col_pos_read,
                                 struct cell_array *pview_pos_to_join_pos_write);
void f_propagate_line(TABLE *ptable, VIEW *pview, unsigned int update_table, unsigned int update_join,
                      unsigned int update_rel_matrix, unsigned int only_no_rel, unsigned int orphan_forbiden,
                      unsigned int first_iline);
/* walks the first table's lines into relations (the threaded phases); 0 or 132 */
unsigned int f_update_rel_matrix(VIEW *pview);
TABLE *f_get_first_table(VIEW *view);
int f_get_sequence_col_pos(TABLE *ptable);
TABLE *f_get_sequence_companion(VIEW *view);

/* ---- refresh and pending changes */
VIEW *f_get_parent_refresh_online_view(const char *refresh_online_view_name, unsigned int return_current,
                                       unsigned int return_next);
VIEW *f_get_child_refresh_online_view(VIEW *pview);
/* the child, valid or not, that the next online refresh of pview would make; NULL when none */
VIEW *f_get_next_refresh_online_view(VIEW *pview);
/* the create view statement of a view's next refresh-online child (f_low_init_string) */
char *f_create_online_view_sql(VIEW *pview);
unsigned int f_get_linked_tables_via_turbo_count(VIEW *pview, unsigned int do_resync,
                                                 unsigned int *perr_code);
unsigned int f_resync_linked_table(VIEW *current_view, unsigned int between1_start, TURBO *pturbo,
                                   unsigned int linked_table_pos);
void f_apply_update(TABLE *ptable);
void f_apply_delete(TABLE *ptable, unsigned int migrate_to_big_online);

/* ---- row-level permissions */
extern PERMISSIONS GLOBAL_PERMISSIONS;
void f_init_GLOBAL_PERMISSIONS(void); /* the empty permissions record */
/* rebuilds the record ('y' forces it); 0, or 59 for more than 10 permission
 * tables (the record is then left as it was) */
unsigned int f_refresh_permissions(char refresh_force_yn);
unsigned int f_permission_has_changed(void);
void f_load_permission(void);
void f_drop_permission(void);
void f_mark_super_users(void);
void f_init_where_infos(const char *view_name);
COL_TYPE *f_get_end_user_col_type(void);
/* the ival of an end user's name in the col_type "end_user", read only;
 * IVAL_NOT_FOUND for no name, no such col_type or a name that is not a value */
unsigned int f_end_user_ival(const char *name);
unsigned int f_get_col_type_max_ival(COL_TYPE *pcol_type);
/* what the record grants an end user on a permission column: 7777 or 8888; a user
 * the permission tables do not know is granted nothing */
unsigned int f_permission_sees_all(unsigned int iuser, unsigned int col_pos);
unsigned int f_permission_is_granted(unsigned int iuser, unsigned int col_pos, unsigned int ival);
/* lookups of the select pipeline */
unsigned int f_get_irel_count(VIEW *pview);
void f_get_info_for_col_type(VIEW *pview, COL_TYPE *pcol_type_in, const char *alias_group_by_col,
                             int *ptab_pos, int *pcol_pos);
char *f_get_column_name_for_col_type(VIEW *pview, COL_TYPE *pcol_type_in);
unsigned int f_get_column_names_for_join(VIEW *_pview, VIEW *_pother_view, char **pcol_view,
                                         char **pcol_other_view);
int my_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start_routine)(void *),
                      void *arg);

/* ---- partitions and regenerated statements */

MY_ARRAY *f_get_child_partition_tables(TABLE *table, MY_ARRAY *ret);
MY_ARRAY *f_get_child_partition_views(VIEW *view, unsigned int check_mp_dirty, MY_ARRAY *ret);
TABLE *f_get_current_partition(TABLE *table, unsigned int *ppartition_num);
TABLE *f_create_partition(TABLE *table, unsigned int current_partition_num);
unsigned int f_five_dig_to_int(const char *table_name);
VIEW *f_get_parent_view_for_partition_view(VIEW *partition_view);
char *f_remove_partion_from_str(const char *s);
void f_my_array_sort(MY_ARRAY *arr);
struct cell_array *f_get_table_sql(TABLE *table, const char *_partition_name);
struct cell_array *f_get_view_sql(VIEW *view, const char *_view_partition_name, const char *_partition_name);
struct cell_array *f_get_col_type_sql(COL_TYPE *ct);
char *f_get_col_type_type(COL_TYPE *ct);

/* ---- column resolution */

unsigned int is_column_in_view_select(char *col_name, VIEW *pview, TABLE *ptable_delete,
                                      unsigned int is_max_perf, struct select *psel, COL_INFO *info);
unsigned int is_column_in_view_where(char *col_name, VIEW *pview, TABLE *ptable_delete,
                                     unsigned int is_max_perf, struct select *psel, COL_INFO *info);
unsigned int is_column_in_view_new(char *col_name, VIEW *pview, TABLE *ptable_delete,
                                   unsigned int from_select_clause, unsigned int is_max_perf,
                                   struct select *_psel, COL_INFO *info);
unsigned int _is_column_in_view(char *col_name, VIEW *pview, TABLE *ptable_delete,
                                unsigned int from_select_clause, unsigned int is_max_perf,
                                struct select *_psel, COL_INFO *info);
COL_TYPE *f_get_col_type(int tab_pos, int col_pos);
TABLE *f_get_table_by_name(const char *name);
COL_TYPE *f_get_col_type_by_name(const char *name);

/* ---- insert, permissions and whole-file CSV loads */
/* The ival of the value whose text the work cell holds (as given, not yet
 * normalised) in the col_type, added with its text or number when new;
 * possible_ival is an ival already known, or 6. "null" and no text are 4. A
 * text of a number col_type that does not read wholly as a number (other than
 * "nan", which stands for 0.0) gives 44 through perr_code and is not added. */
unsigned int f_add_val_to_col_type2(COL_TYPE *ct, CELL *pcell_o, unsigned int *perr_code,
                                    unsigned int possible_ival);
unsigned int f_add_val_to_col_type(COL_TYPE *ct, CELL *pcell_o, unsigned int *perr_code);
/* end the process (exit -1) when a line or relation count would reach U_INT_LIMIT + 10 */
void f_check_u_int_limit(unsigned int line_count, unsigned int add_line_count);
void f_check_u_int_limit2(unsigned int line_count);
TABLE_CSV *fn_table_csv_init(char *table_name, char *file_name);
void fn_table_csv_free(TABLE_CSV *table_csv);

/* ---- statements of the statement entry: insert, turbos, refresh */
TABLE *f_insert(struct cell_array *pSQL_WORDS, unsigned int *pnum_rows, SQL_PARAM *p);
TURBO *f_create_turbo(struct cell_array *pSQL_WORDS, unsigned int *perr_code);
VIEW *f_refresh(struct cell_array *pSQL_WORDS, unsigned int *perr_code);
void f_refresh_dirty_views(unsigned int is_refresh_online, unsigned int is_refresh_force,
                           unsigned int is_table_only, unsigned int *perr_code);

/* ---- small lists of texts or ints */
MY_ARRAY *f_my_array_factory(void);
void f_my_array_drop(MY_ARRAY *a);

/* ---- view records: in-memory members and the refresh-online counters */
VIEW *f_get_view_by_name(const char *view_name);
void f_init_view_members(VIEW *view);
int f_refresh_online_count_next(int curr); /* the counters cycle from 1 to 5 */
extern VIEW *QV_NO_VIEW_OBJ;               /* the view of a select that names none */

/* ---- view and table accessors */
unsigned int get_view_line_count(VIEW *pview);
TABLE *f_get_table_from_view(VIEW *pview, unsigned int tab_pos_in_view);
int f_get_tab_pos_in_view(VIEW *pview, TABLE *table);
unsigned int f_view_table_count(VIEW *pview);
/* "sparse_text" (when asked for), "text", "number" or "?" */
const char *f_col_type_kind(COL_TYPE *ct, unsigned int with_sparse_text);
#ifdef __cplusplus
#include <string>
/* the name of a table's column */
std::string f_column_name(TABLE *table, unsigned int col_pos);
#endif

/* drops every view, every table but the system tables, every col_type and turbo */
void f_drop_all(void);
/* the position of the column of that col_type in the table, -1 when none */
int f_get_col_type_insert_pos(TABLE *table, const char *ct);

/* start-up: 7777 when a repository was loaded, 8888 for a new one */
unsigned int f_load_all(unsigned int is_startup);
/* ---- the repository: saved into a directory, loaded from INTERNAL_FILES_DIR */
/* a save (is_save_all 7777) or a backup (8888) into the directory; 7777, or
 * 8888 when refused or failed, the repository already there left intact */
unsigned int f_save(const char *_INTERNAL_FILES_DIR, unsigned int is_save_all);
/* saves the repository into INTERNAL_FILES_DIR; 7777, or 8888 when refused or failed */
unsigned int f_save_all(void);
/* the system tables, found again by the load */
extern TABLE *pSYS_OBJECT;
extern TABLE *pSYS_INSERT;
/* the report's sizes by catalog kind */
void f_memory_by_object_type(void);

/* what the catalog reads of a computed column */
typedef struct catalog_computed_col {
    int col_pos;
    const COMPUTED_COL_PREREQ *prereq; /* may be NULL */
    struct col_type *dest_ct;
} CATALOG_COMPUTED_COL;

/* ---- calls the catalog makes into higher subsystems. Each row starts as a safe
 * do-nothing call; the subsystem that owns the work fills its rows at init
 * (f_init_hooks, before anything runs). */
typedef struct catalog_hooks {
    /* statement entry */
    unsigned int (*is_keyword)(const char *word); /* QV_YES for a reserved word */
    SQL_PARAM *(*session_open)(int session_num);  /* an internal slot with every right, NULL when full */
    void (*session_close)(SQL_PARAM *p);
    void *(*run_sql)(SQL_PARAM *p); /* runs p->SQL, error in p->err_code */
    /* select pipeline */
    void (*drop_cache)(VIEW *view, unsigned int a);
    void (*drop_col_type_check_cache)(unsigned int flag_dirty_only);
    unsigned int (*select_reads_view)(unsigned int view_pos);
    unsigned int (*exec_file)(const char *filename, unsigned int do_printf);
    void (*table_loop_free)(struct table_loop *ptable_loop);
    struct array *(*where_delete_lines)(int where_pos, unsigned int *pirel_count);
    void (*drop_where_at)(int where_pos);
    /* query engine */
    void (*init_in_memory)(unsigned int is_refresh_sql, unsigned int is_refresh_online,
                           unsigned int is_refresh_force);
    unsigned int (*do_view)(VIEW *view);
    void (*free_images_of_view)(VIEW *view);
    int (*refresh_online_count)(VIEW *view, unsigned int increment);
    int (*images_refresh_online_count)(VIEW *view, unsigned int increment);
    /* writes the images of every view that needs it and their descriptor into
     * images_dir; QV_NO when a file could not be written */
    unsigned int (*save_images)(const char *images_dir);
    /* analytic */
    void (*set_computed_cols)(void);
    unsigned int (*computed_col_by_name)(const char *name, CATALOG_COMPUTED_COL *out); /* QV_YES when found */
    unsigned int (*computed_col_by_pos)(int col_pos, CATALOG_COMPUTED_COL *out);
} CATALOG_HOOKS;
extern CATALOG_HOOKS catalog_hooks;

/* fills the storage engine's hooks */
void f_catalog_init_hooks(void);

#endif

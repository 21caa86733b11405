/* Records, constants and helper declarations shared by every subsystem of the server.
 * Each subsystem keeps its shared records in its own section below; the public
 * functions of a subsystem are declared in its folder's header. */
#ifndef QUELVANIX_H
#define QUELVANIX_H

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>

#include "common.h" /* UTILITY record and the custom-function types */

/* yes / no in flags, fields and results */
#define QV_YES 7777u
#define QV_NO 8888u

/* status values of slots and objects */
#define QV_STATUS_RUNNING 0
#define QV_STATUS_VALID 1
#define QV_STATUS_IDLE 2
#define QV_STATUS_FREE 2013
#define QV_STATUS_DROPPING 2020

/* reserved ivals */
#define IVAL_NULL 4u
#define IVAL_ERROR 5u
#define IVAL_NOT_FOUND 6u
#define IVAL_FIRST 10u

#define QV_VERSION "v1.17.10_F35"

/* the answer of a statement or call whose subsystem this build does not have */
#define QV_ERR_NOT_AVAILABLE 123u

/* ---------------------------------------------------------------- runtime */

/* process-wide constants, set by f_init("ALL") */
extern unsigned char no;         /* byte maps: 0 */
extern unsigned char yes;        /* byte maps: 1 */
extern float F_ERROR;            /* NaN */
extern float F_ERROR2;           /* positive infinity */
extern unsigned int U_INT_LIMIT; /* line and relation counts stay below it + 10 */
extern unsigned int FILE_BLOCK_SIZE;
extern unsigned int STORAGE_FORMAT_VERSION;
extern unsigned int BIG_VAL_BIT_LEN;
extern unsigned int BIT[32]; /* BIT[i] = 2 to the power i */
extern unsigned int SYS_UNFRAG_ALLOWED;

#ifdef __cplusplus
/* holds a pthread mutex for the rest of the enclosing scope */
class qv_mutex_guard
{
  public:
    explicit qv_mutex_guard(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
    ~qv_mutex_guard() { pthread_mutex_unlock(&m_); }
    qv_mutex_guard(const qv_mutex_guard &) = delete;
    qv_mutex_guard &operator=(const qv_mutex_guard &) = delete;

  private:
    pthread_mutex_t &m_;
};
#endif

/* ---------------------------------------------------------------- storage */

typedef struct array ARRAY;

/* decoding state of a packed array, published whole: a reader that loads it
 * once sees one consistent width, bit tables and block table */
typedef struct array_packing {
    unsigned int **big_val_list; /* the block table of this width (grows in place) */
    unsigned int small_val_bit_len;
    unsigned int small_val_max;
    unsigned int big_val_len; /* values per 32-bit word */
    uint64_t word_div;        /* divides a line by big_val_len */
    unsigned int pos_to_bit_pos[32];
    unsigned int pos_to_bit_mask[32];
} ARRAY_PACKING;

/* memory given up by an array while readers may still hold it, freed at drop */
typedef struct array_retired {
    void *block;
    size_t size;
    struct array_retired *next;
} ARRAY_RETIRED;

/* A growable column of fixed-width values in blocks: unsigned ints (optionally
 * bit-packed), floats, cell-store positions or bytes. */
struct array {
    char *option;
    char *name;
    unsigned int array_pos; /* slot in GLOBAL_ARRAY_LIST, 0 when temporary */
    unsigned int is_drop;   /* 7777 free, 8888 in use */
    unsigned int do_not_save;
    unsigned int object_id;
    unsigned int small_block; /* 7777 ARRAY_BLOCK_SIZE_SMALL, 8888 ARRAY_BLOCK_SIZE_BIG */
    unsigned int is_tmp;
    unsigned int all_in_memory; /* 8888: only the last block is kept in memory */
    unsigned int big_val_pos;   /* storage slots filled (packed: completed words) */
    unsigned int big_val_alloc; /* storage slots allocated */
    unsigned int small_val_pos; /* values stored */
    unsigned int block_count;
    unsigned int is_int_array;
    unsigned int **big_val_list;
    int big_val_list_len_allocated; /* capacity of the block table, -1 while it grows one by one */
    unsigned int small_val_bit_len;
    unsigned int small_val_max;
    unsigned int big_val_len;
    unsigned int *pos_to_bit_pos;
    unsigned int *pos_to_bit_mask;
    unsigned int bit_level_compression;
    unsigned int is_float_array;
    float **float_list;
    unsigned int is_pointer_array;
    int64_t **cell_pos_list;
    unsigned int is_char_array;
    char **char_list;
    int first_block_in_tmp;
    char *tmp_file_name;
    float *iline_to_float;
    unsigned int *iline_to_ival;
    unsigned int *irel_to_iline;
    unsigned int max_perf_loaded;
    double *res_float_array;
    int res_float_array_len;
    /* private to the storage engine */
    unsigned int block_size;  /* values (packed: words) per block */
    uint64_t block_div;       /* divides a storage slot by block_size */
    ARRAY_PACKING *packing;   /* packed arrays: what readers decode with */
    ARRAY_RETIRED *retired;   /* old block tables and blocks, freed at drop */
    unsigned int spill_epoch; /* not-in-memory arrays: readers of in-memory blocks */
    unsigned int spill_readers[2];
};

/* a reader's one-block cache of a not-in-memory array */
typedef struct thread_block {
    ARRAY *parr; /* array whose block is cached, NULL at first */
    unsigned int iblock;
    unsigned int *block; /* ARRAY_BLOCK_SIZE_BIG values */
    unsigned int id;
    unsigned int **big_val_list;
    unsigned int ipos_in_block;
} THREAD_BLOCK;

/* Work object for one value being read or written (the text, its packed
 * symbols, its length); also the plain holder of a list read in place. */
typedef struct cell {
    unsigned int len;          /* packed symbols, or elements of a list read */
    unsigned int *val;         /* packed symbols, or a u_int list in the store */
    unsigned short *val_us;    /* a u_short list in the store */
    unsigned int init_o;       /* 7777 for a work object */
    unsigned int set_str;      /* 7777 when it owns a text buffer */
    unsigned int str_len;      /* capacity of str */
    char *str;                 /* the text, terminated */
    unsigned int set_val_comp; /* 7777: two bytes per symbol, 8888: one */
    unsigned int val_len;      /* capacity of val */
    unsigned int len_not_comp; /* text length in bytes */
    unsigned int *val_not_comp;
    void *parr_comp;
    unsigned int use_hash; /* always 8888 */
    unsigned int hash_key1;
    unsigned int hash_key2;
    void *pival_to_val;
    unsigned int is_number; /* 7777: the text is a number to normalise */
} CELL;

/* One variable-length value per line: texts ("CHAR_ONLY;"), u_short lists
 * ("U_SHORT_ONLY;") or u_int lists; lengths and store positions are kept in two
 * arrays of the same name. */
typedef struct cell_array {
    unsigned int object_id;
    char *option;
    char *name;
    unsigned int cell_array_pos; /* slot in GLOBAL_CELL_ARRAY_LIST, 0 when temporary */
    unsigned int is_drop;        /* 7777 free, 8888 in use */
    unsigned int small_block;
    unsigned int is_tmp;
    ARRAY *pcell_len_arr;     /* per line: bytes of a text, elements of a list */
    ARRAY *pcell_address_arr; /* per line: byte position in the store ("POINTER_ARRAY;") */
    int64_t size;             /* bytes put, never lowered */
    unsigned int cell_count;  /* lines covered by the position array's blocks */
    unsigned int iline_max;   /* highest line written */
    unsigned int is_u_int_only;
    unsigned int is_char_only;
    unsigned int is_u_short_only;
    /* own store of a temporary cell array */
    int64_t TMP_MEM_ALLOCATED;
    unsigned int TMP_CELL_STORE_LEN; /* capacity of TMP_CELL_BLOCK_LIST */
    int64_t TMP_CELL_STORE_POS;      /* next free byte position */
    char **TMP_CELL_BLOCK_LIST;
    unsigned int TMP_CELL_BLOCK_LIST_POS; /* entries used in TMP_CELL_BLOCK_LIST */
    char *TMP_CELL_BLOCK;
    int64_t TMP_CELL_BLOCK_INCREMENT_SIZE;
    unsigned int error_allowed; /* 7777: a read beyond cell_count gives an empty value */
    /* sparse-text file mode */
    char f_yn;
    char *f_path;
    FILE *f_file;
    int64_t f_buffer_pos;
    int64_t f_buffer_len;
    char **f_buffer;
    char *f_iline_2_type;
    int64_t *f_iline_2_pos;
    int *f_iline_2_len;
    int64_t f_iline_last;
    int64_t f_iline_len;
} CELL_ARRAY;

/* Value dictionary: a trie of u_int node cells mapping a packed value to its ival. */
typedef struct index {
    unsigned int object_id;
    int64_t u_path_size; /* symbols held in unique paths */
    char *option;
    char *name;
    unsigned int index_pos; /* slot in GLOBAL_INDEX_LIST */
    unsigned int is_drop;   /* 7777 free, 8888 in use */
    unsigned int char_only;
    unsigned int lval_count; /* next ival to hand out */
    unsigned int cref_count; /* next node number; node 10 is the root */
    unsigned int is_u_short_only;
    CELL_ARRAY *pcref_to_unique_path;
    unsigned int cref_u_path_count;
    CELL_ARRAY *pcref_to_nval; /* the nodes, line = node number */
    unsigned int use_hash;
    ARRAY *phash_key1_to_lval;
    ARRAY *phash_key2_to_lval;
    CELL *pcell_tmp;
    CELL cell_tmp;
    unsigned int *booster_list;
    unsigned int booster_pos;
    unsigned int *booster_cref_to_pos;
    unsigned int *booster_cref_val0;
} INDEX;

/* work queue of parallel read-only dictionary lookups */
typedef struct fn_callback_arg {
    void **args;
    unsigned int args_len;
    unsigned int args_pos;
} fn_callback_arg;

typedef struct f_ind_strs_to_ivals_read_only_arg {
    int64_t i1; /* first value to look up */
    int64_t i2; /* one past the last */
    char **strs;
    unsigned int *ivals;
    INDEX *pind_val_to_ival;
    fn_callback_arg *p;
} f_ind_strs_to_ivals_read_only_arg;

/* ---------------------------------------------------------------- catalog */

struct array;
struct cell_array;
struct index;
struct table_loop;

/* block-buffered reader of a delimited file or of a string, one field at a time */
typedef struct my_file {
    unsigned int status; /* 0 not opened, 1 reading blocks, 2 rest in buffer, 3 string */
    char *file_path;
    FILE *f;                       /* open while status is 1 */
    char *file_content;            /* FILE_BLOCK_SIZE + 1 bytes, or the caller's string */
    int64_t len;                   /* size of the whole source */
    int64_t byte_pos;              /* source offset of the next field */
    int64_t file_content_pos;      /* index of that byte in file_content */
    unsigned int line_pos;         /* lines ended so far */
    unsigned int val_pos;          /* position of the next field in its line, 0 after a line end */
    char split;                    /* field separator */
    unsigned int is_from_tmp;      /* 7777: the batch reader looks in TMP_FILES_DIR */
    unsigned int soft_field_limit; /* 7777: a field longer than one block ends the source
                                    * and sets field_too_long instead of the fatal error */
    unsigned int field_too_long;   /* 7777 once such a field was met */
} MY_FILE;

/* catalog object kinds, one per registry position */
#define OBJ_FREE 0u
#define OBJ_COL_TYPE 1u
#define OBJ_TABLE 2u
#define OBJ_VIEW 3u
#define OBJ_JOIN 4u
#define OBJ_REL_MATRIX 5u
#define OBJ_TURBO 6u

/* a value domain: the dictionary that gives every distinct value its ival */
typedef struct col_type {
    unsigned int status; /* 0 building, 1 valid, 2013 dropped */
    unsigned int col_type_pos;
    char *col_type_name;
    unsigned int is_functional;
    unsigned int is_concat; /* the name holds '+' */
    unsigned int is_number;
    unsigned int is_text; /* also set for sparse text */
    unsigned int is_sparse_text;
    unsigned int is_date;
    struct array *pival_to_ival_glo;
    struct index *pind_val_to_ival;   /* value -> ival */
    struct cell_array *pival_to_val;  /* ival -> text (text col_types) */
    struct array *pival_to_float_val; /* ival -> number (number col_types) */
} COL_TYPE;

/* a table: one ival array per column, lines 0 to 9 reserved */
typedef struct table {
    unsigned int status;
    unsigned int is_merge_table;
    unsigned int is_big_table; /* also set for big online */
    unsigned int is_big_online_table;
    char *table_name;
    unsigned int tab_pos;
    unsigned int line_count; /* the ten reserved lines included */
    unsigned int line_count_after_last_refresh_dirty;
    unsigned int col_count;
    struct cell_array *pcol_pos_to_col_name;
    struct array **piline_to_ival_list; /* per column: iline -> ival */
    struct array *pcol_pos_to_col_type_pos;
    COL_TYPE **pcol_type_list;
    struct cell_array *pview_pos_to_join_pos_read; /* propagation lists by view position */
    struct cell_array *pview_pos_to_tab_pos_read;
    struct cell_array *pview_pos_to_col_pos_read;
    struct cell_array *pview_pos_to_join_pos_write;
    int where_pos_delete; /* pending delete, -1 none */
    char hide_parent_view_yn;
    unsigned int permission_already_good;
    struct table_loop *update; /* pending loop update */
} TABLE;

struct join;

/* a view: its first table joined to dimension tables through a relation matrix */
typedef struct view {
    unsigned int status; /* 0 building, 1 valid, 2020 dropping, 2013 dropped */
    unsigned int is_dirty;
    unsigned int is_max_perf_dirty;
    char *view_name;
    unsigned int view_pos;
    struct array *ptab_pos_in_view_to_tab_pos; /* table positions in view order */
    struct join **pjoin_list_osolete;
    unsigned int join_count;
    struct cell_array *pwhere_pos_to_join_desc; /* per condition: tab1, col1, tab2, col2[, join1, join2] */
    unsigned int rel_matrix_pos;
    int refresh_online_count;
    int max_perf_refresh_online_count;
    unsigned int is_partial_view; /* refresh-online child */
    unsigned int big_table_first_iline;
    unsigned int mp_rarely_used_irels_count;
    unsigned int mp_often_used_irels_count;
    unsigned int mp_irel_count;
} VIEW;

/* value -> lines map of one column pair; lives only while a relation matrix is built */
typedef struct join {
    unsigned int status;
    char *join_name;
    unsigned int join_pos;
    unsigned int is_join_concat;
    char *from_tab_name;
    unsigned int from_tab_pos;
    char *from_col_name;
    unsigned int from_col_pos;
    char *to_tab_name;
    unsigned int to_tab_pos;
    char *to_col_name;
    unsigned int to_col_pos;
    COL_TYPE *pcol_type;
    unsigned int line_count_treated;
    struct cell_array *pival_join_to_iline; /* per ival: lines of the to-table */
} JOIN;

/* the materialised join of a view: per irel one line of each table */
typedef struct rel_matrix {
    unsigned int status;
    char *rel_matrix_name;
    unsigned int rel_matrix_pos;
    unsigned int view_pos;
    unsigned int table_count;
    struct index *pind_rel_to_irel;
    struct array **pirel_to_iline_list; /* per table in view order: irel -> line */
    struct array *ptab_pos_to_tab_pos_in_view;
} REL_MATRIX;

/* the resolved objects of a turbo, in memory only */
typedef struct turbo_int {
    VIEW *view;
    VIEW *turbo_view;
    COL_TYPE *replaced_col_type;
    TABLE *replacer_table;
    unsigned int replacer_column_pos;
    TABLE **removed_tables;
    unsigned int *removed_columns_pos;
    unsigned int removed_count;
    int *operators;
    unsigned int operator_count;
} TURBO_INT;

/* a pre-aggregated copy of a view */
typedef struct turbo {
    unsigned int status;
    unsigned int turbo_pos;
    unsigned int is_dirty;
    char *turbo_name;
    char *view_name;
    char *turbo_view_name;
    char *replaced_col_type_name;
    char *replacer_table_name;
    char *replacer_column_name;
    struct cell_array *removed_table_names;
    struct cell_array *removed_column_names;
    unsigned int removed_count;
    struct cell_array *operator_names;
    unsigned int operator_count;
    struct cell_array *linked_views_name;
    struct array *linked_views_irel_count;
    struct cell_array *linked_tables_insert_string;
    struct cell_array *linked_tables_export_string;
    unsigned int linked_tables_count;
    TURBO_INT *pturbo_int;
} TURBO;

/* special positions of a resolved column */
#define COL_END_USER_POS 999999
#define COL_NO_VIEW_POS 999996
#define COL_COMPUTED_TAB_POS 111110

/* one column reference as resolved against a view or a table */
typedef struct col_info {
    int tab_pos;
    int col_pos;
    int tab_pos_in_view; /* -1: resolved on a table alone or special */
    char *params;        /* computed column parameters */
    char *in_memory_col_name;
    char *lua_var;
    int op;
    char before_select_done_yn;
    char after_select_done_yn;
    char *col_name;
} COL_INFO;

/* Row-level permissions: per end user (an ival of the col_type "end_user") and
 * permission column, one yes/no byte per ival of the column's col_type. */
#define PERMISSION_COL_MAX 10u

typedef struct permissions {
    unsigned int col_count;                            /* permission columns, at most 10 */
    unsigned int iuser_count;                          /* highest end-user ival + 1 */
    struct array *pcol_pos_to_col_type_pos;            /* "PERMISSION0" */
    struct cell_array *piuser_to_user_permission_pos;  /* "PERMISSION1": per user, its array slots */
    struct array ***piuserXperm_col_pos_to_permission; /* per user, 10 "PERMISSION2" byte arrays */
    unsigned int *iuser_to_is_super;                   /* per user, 7777 when it sees everything */
    char **iuser_to_col_perm_to_is_super;              /* per user and column, yes when it sees every value */
} PERMISSIONS;

/* ---------------------------------------------------------------- entry */

struct cell_array;
struct view;
struct col_type_check;
struct tmp_col_type2;
struct max_perf_fn_param;
struct fn_result;
struct lua_State;

/* the statement's hint flags, read from its "--#QV" line; each flag 7777/8888 */
typedef struct qv_tag {
    unsigned int use_index;
    unsigned int no_index;
    unsigned int verbose;
    unsigned int no_cache;
    unsigned int one_cpu;
    unsigned int explain;
    unsigned int use_booster;
    unsigned int no_booster;
    struct cell_array *logs; /* explain mode: the statement's log lines */
} QV_TAG;

/* the WITH blocks of a select; a clone shares every per-block list but the two
 * use marks with its parent */
typedef struct pre_parse {
    char *sql; /* the WITH part without its leading "with" */
    int with_sqls_len;
    char **with_sqls;                /* per block: the text inside its parentheses */
    char **with_names;               /* per block: its name, lower case */
    struct fn_result **with_fn_ress; /* per block: its result once run, else NULL */
    char *has_exclamations;
    unsigned int is_clone;
    char *used_in_select;
    int *pos_to_pos_in_where;
} PRE_PARSE;

/* small list of texts or ints with a cursor; the texts come from f_low_init_string,
 * the two lists from malloc (f_my_array_drop frees them so) */
typedef struct my_array {
    int pos;
    int len;
    char **strings;
    int *ints;
} MY_ARRAY;

/* one session slot of GLOBAL_SQL_PARAM_LIST and the state of the statement it runs */
typedef struct sql_param {
    struct cell_array *pSQL; /* pieces of the request as read, "SQL" CHAR_ONLY */
    unsigned int buffer_len;
    char *buffer;    /* receive buffer, f_mem_malloc(SMALL_OBJECT4_ID, buffer_len) */
    char *SQL;       /* statement text, owned by the slot (f_low_free_string) */
    char *with_name; /* WITH sub-query: the block it computes (f_low_init_string) */
    int socket;
    int server_socket;
    unsigned int err_code;
    unsigned int status; /* 0 running, 2 idle, 2013 free */
    unsigned int sql_param_pos;
    int select_pos;  /* -1 no select reply, -2 reply in result, else SELECT slot */
    char *result;    /* owned by the slot (f_low_free_string) */
    int session_num; /* writer identity for the single-writer gate */
    int select_father_pos;
    struct col_type_check *pcol_type_check;
    unsigned int can_read;
    unsigned int can_write;
    int driver_version;
    unsigned int is_internal;
    unsigned int group_by_is_needed;
    time_t start;
    int sql_ok_count;
    QV_TAG *qv_tag;
    unsigned int log_verbose_overload;
    unsigned int cpu_count;
    struct view *child_refresh_online_view;
    struct view **child_partition_views; /* malloc'ed list, freed with the slot */
    int child_partition_views_count;
    struct max_perf_fn_param ***p_list_previous_list;
    unsigned int *thread_count_previous_list;
    unsigned int *thread_list_length_previous_list;
    pthread_t **thread_list_previous_list;
    struct max_perf_fn_param **P_previous_list;
    struct max_perf_fn_param **param_rare_previous_list;
    int previous_len;
    unsigned int crov_part_init_done;
    unsigned int is_last;
    PRE_PARSE *pre_parse;
    char *_SQL_values; /* pre-split insert values, each NUL-ended */
    int *_SQL_values_poss;
    int _SQL_values_poss_len; /* -1 when there are none */
    int _SQL_values_row_len;  /* values in every row of them, -1 when rows differ */
    struct tmp_col_type2 *tmp_ct;
    struct col_type_check *col_type_check;
    struct lua_State *L;
    unsigned int *error_alloweds; /* malloc'ed; 1000000 lets every error pass */
    int error_alloweds_len;
    unsigned int no_log;
} SQL_PARAM;

/* How a Lua formula reads and writes one select column over the group lines of
 * its select: the select pipeline describes the column with this record
 * (f_select_formula_io), so the formula code never walks the select's layout.
 * Operands are the operator columns the column uses, in order; texts handed to
 * the put functions are copied by the receiver. */
typedef struct formula_col_io {
    void *ctx;
    unsigned int op2;         /* refinement of the select column (8, 9, 12: unique family, 20: list) */
    unsigned int no_group_by; /* 7777 for a detail select */
    unsigned int line_count;  /* group lines */
    unsigned int operand_count;
    const char *(*lua_var)(void *ctx, unsigned int k); /* NULL: the operand has no variable */
    unsigned int (*operand_ival)(void *ctx, unsigned int k, unsigned int line);
    double (*operand_number)(void *ctx, unsigned int k, unsigned int line);
    const char *(*operand_text)(void *ctx, unsigned int k, unsigned int line); /* may be NULL */
    void (*put_ival)(void *ctx, unsigned int line, unsigned int ival);
    void (*put_number)(void *ctx, unsigned int line, double value);
    void (*put_text)(void *ctx, unsigned int line, const char *text);
    void (*put_operand_text)(void *ctx, unsigned int line, const char *text); /* first operand's text */
} FORMULA_COL_IO;

/* How a Lua formula fills a value check: one yes/no byte per ival of its col_type */
typedef struct formula_check_io {
    void *ctx;
    unsigned int len;       /* bytes in result; ivals 10 to len - 1 are evaluated */
    unsigned int is_number; /* 7777: x is the value's number, else its text */
    char *result;
    double (*value_number)(void *ctx, unsigned int ival);
    const char *(*value_text)(void *ctx, unsigned int ival); /* valid until the next call */
} FORMULA_CHECK_IO;

/* ---------------------------------------------------------------- select */

/* one side of a loop statement; the update side stays on its table as the
 * pending update until the refresh of dirty objects applies it */
typedef struct table_loop {
    struct table *table;
    struct array *updated_ilines; /* ascending table lines (update side) */
    struct array *deleted_ilines; /* ascending table lines (update side) */
    unsigned int col_count;
    unsigned int *col_poss; /* column positions in the table */
    struct col_type **col_types;
    struct array **col_ivals; /* per column, the new ival of each updated line */
    unsigned int updated_line_count;
    unsigned int deleted_line_count;
    QV_VALS *qv_vals;
} TABLE_LOOP;

/* ---------------------------------------------------------------- engine, kernels, analytic */

struct dyn_fn;    /* t_dyn_fn: one bound custom function */
struct fn_result; /* FN_RESULT: the state of a select's analytic function */
struct max_perf;  /* MAX_PERF: one in-memory image of a view */

/* a named context that custom code built and the server keeps for later statements */
typedef struct context {
    int pos; /* registry position, never changes */
    char *name;
    void *context;              /* the custom data, released only by its free function */
    char *fn_free_context_name; /* may be NULL */
    char *fn_context_origin;    /* the loop function that registered it */
    char is_drop_yn;            /* 'n' live, 'y' dropped by custom code */
} CONTEXT;

/* a column that selects use like a view column, computed by custom functions */
typedef struct computed_col {
    int col_pos; /* position in COMPUTED_COLS */
    char *name;
    struct dyn_fn *fn_before;
    struct dyn_fn *fn_before_select;
    struct dyn_fn *fn_after_select;
    struct dyn_fn *fn;
    COMPUTED_COL_PREREQ *computed_col_prereq;
    struct col_type *dest_ct; /* not owned */
    CONTEXT *qv_context;      /* not owned */
    void *idx_rev;
    char *error; /* NULL when the column is usable */
} COMPUTED_COL;

#endif

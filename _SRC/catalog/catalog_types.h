/* Records of the catalog: col_types, tables, views, relation matrices, turbos, permissions. */
#ifndef QV_CATALOG_TYPES_H
#define QV_CATALOG_TYPES_H

#include "quelvanix.h"

struct array;
struct cell_array;
struct index;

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

/* small list of texts or ints with a cursor; the texts come from f_low_init_string,
 * the two lists from malloc (f_my_array_drop frees them so) */
typedef struct my_array {
    int pos;
    int len;
    char **strings;
    int *ints;
} MY_ARRAY;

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

#endif

/* Records of the select pipeline: the select record and its pool, the where and
 * group-by records, column references and value checks. */
#ifndef QV_SELECT_TYPES_H
#define QV_SELECT_TYPES_H

#include <stdio.h>

#include "quelvanix.h"

/* markers of the where and select records */
#define QV_STATUS_RELEASED 2013u
#define QV_WITH_COL_TYPE_POS 999998 /* a WITH condition's col_type, not yet known */
#define QV_WHERE_TEXT_NORMAL "WHERE_TYPE_NORMAL"
#define QV_NOT_EXP "NOT_EXP"
#define QV_WHERE_MAX_VALUES 15001u
#define QV_REPLACED_COLUMNS_LEN 100
#define QV_CHECK_LIST_LEN 100000u

/* where_type of a condition */
enum {
    WHERE_TYPE_COLUMN = 1,
    WHERE_TYPE_FORMULA = 2,
    WHERE_TYPE_OTHER_VIEW = 3,
    WHERE_TYPE_OTHER_VIEW_NOT = 4
};
/* where_op of a condition */
enum { WHERE_OP_EQUAL = 1, WHERE_OP_IN = 2, WHERE_OP_LIKE = 3, WHERE_OP_FORMULA = 4 };

/* column references, growing by doubling */
typedef struct col_infos {
    COL_INFO *infos;
    unsigned int init_len;
} COL_INFOS;

/* a per-value yes/no vector that answers one where condition */
typedef struct col_type_check {
    unsigned int status_mutex;       /* 0 being computed, 1 ready, 2013 dropped or failed */
    char *formula_mutex;             /* the key text */
    unsigned int col_type_pos_mutex; /* key: col_type position, or 999998 */
    char *formula_expanded;
    int _formula_expended_col_type_check_pos;
    unsigned int len;
    COL_TYPE *pcol_type;
    int col_type_check_pos; /* -1 for a private check */
    char *result;
    unsigned int cache_col_type_check; /* 7777 pooled, 8888 private */
    unsigned int dirty;
    char *alias_group_by_col;
    /* statements that hold the check; a pooled slot is taken again only at 0 */
    unsigned int ref_count;
} COL_TYPE_CHECK;

/* the parsed conditions of one statement */
typedef struct where {
    unsigned int where_pos;
    unsigned int status;
    unsigned int session_count, el_time, exe_count;
    int size;
    unsigned int where_len;
    COL_INFOS *where_col_pos_to_infos_parse;
    ARRAY *pwhere_col_pos_to_view_pos_parse;
    COL_INFOS *where_col_pos_to_infos_run;
    ARRAY *pwhere_col_pos_to_where_type;
    CELL_ARRAY *pwhere_col_pos_to_text;
    COL_TYPE_CHECK **result_list;
    CELL_ARRAY **pwhere_col_pos_to_val_list;
    unsigned int val_list_len; /* capacity of pwhere_col_pos_to_val_list */
    CELL_ARRAY *pwhere_col_pos_to_ival;
    unsigned int irel_count;
    ARRAY *pirel_list;
    unsigned int view_pos;
    VIEW *pview;
    unsigned int has_where_best_match, where_best_match_pos;
    unsigned int check_only_end_user, end_user_col_pos;
    TABLE *ptable_delete;
    ARRAY *pwhere_col_pos_to_is_not;
    ARRAY *pwhere_col_pos_to_where_op;
    unsigned int **th_pos_2_irels;
    unsigned int *th_pos_2_irel_count;
    unsigned int th_pos_count;
    char **pwhere_col_pos_to_with_names;
    int i_time_sequence;
    int select_pos;
    unsigned int is_computed;
    unsigned int is_pooled; /* 7777 for a slot of the where pool */
} WHERE;

/* the group-by columns of one select */
typedef struct group_by {
    unsigned int status;
    unsigned int session_count;
    int el_time, exe_count, size;
    unsigned int gby_pos;
    unsigned int view_pos;
    VIEW *pview;
    COL_INFOS *pgby_col_pos_to_infos;
    unsigned int gby_col_count;
    unsigned int iline_gby_count;
    ARRAY **piline_gby_to_ival;
    ARRAY *pirel0_to_iline_gby2;
    int64_t pirel0_to_iline_gby2_size;
    ARRAY *pirel0_to_iline_gby_on_disk;
    int i_time_sequence;
    int select_pos;
    struct tmp_col_type2 **gby_col_pos_to_tmp_col_type;
} GROUP_BY;

/* one select: a slot of GLOBAL_SELECT_LIST */
typedef struct select {
    unsigned int status; /* 0 parsed or running, 1 finished (cache entry), 2013 released */
    char *hash_value;
    int driver_version;
    unsigned int el_time;
    unsigned int exe_count;
    unsigned long cache_epoch; /* reply-cache drops counted when the run began */
    unsigned int cache_stale;  /* yes: finished across a drop of the cache, so never an entry */
    int size;
    char is_cb_buffer_yn;
    char cb_c_type;
    int cb_c_count;
    CELL_ARRAY *pSQL_WORDS;
    unsigned int select_pos;
    int view_pos;
    int *child_view_poses; /* the refresh-online children its later runs read (malloc'ed) */
    unsigned int child_view_count;
    VIEW *pview;
    unsigned int sel_col_count;
    unsigned int having_col_count;
    CELL_ARRAY *psel_col_pos_to_alias;
    unsigned int has_callback;
    char *pcallback;
    int callback_limit;
    char *response;
    unsigned int is_select_all;
    unsigned int is_max_perf;
    char is_select_slow_yn;
    CELL_ARRAY *psel_col_pos_to_formula;
    CELL_ARRAY *psel_col_pos_to_lua_formula;
    CELL_ARRAY *psel_col_pos_to_op_col_pos;
    int sel_col_pos_ignored;
    unsigned int op_col_count;
    unsigned int sel_gby_col_count;
    ARRAY *psel_gby_col_pos_to_gby_col_pos;
    COL_INFOS *pop_col_pos_to_infos;
    ARRAY *pop_col_pos_to_op2;
    unsigned int where_pos;
    WHERE *pwhere;
    unsigned int gby_pos;
    GROUP_BY *pgby;
    ARRAY **piline_gby_to_op_col_pos_result_list;
    ARRAY **piline_gby_to_op_col_pos_result2_list;
    ARRAY **piline_gby_pos_to_sel_col_result_list;
    char *piline_gby_to_is_valid_internal;
    ARRAY *sel_col_pos_to_op2;
    TABLE *ptable_delete;
    unsigned int has_export;
    char *export_file_name;
    FILE *export_file;
    /* the export is written here and renamed to its name only once complete;
     * a failed or released select removes it */
    char *export_tmp_path;
    unsigned int has_between;
    unsigned int between1, between2;
    unsigned int is_internal;
    unsigned int no_group_by;
    char ***op_col_pos_to_iline_gby_to_str;
    unsigned int **op_col_pos_to_iline_gby_to_str_len;
    char ***sel_col_pos_to_iline_gby_to_str;
    struct fn_result *fn_res;
    SQL_PARAM *sql_param;
    PRE_PARSE *pre_parse;
    QV_TAG *qv_tag;
    char **column_replaced_froms;
    char **column_replaced_tos;
    int column_replaceds_len;
    /* per operator column its text (keyword, "(", column, ")"): a column is
     * reused only for the identical text */
    CELL_ARRAY *pop_col_pos_to_text;
    /* the statement text, to tell apart two texts whose keys collide */
    char *cache_text;
    /* who asked: the session's login name (owned, NULL without one) and, when
     * 7777 in login_is_end_user, the end user it names (login_iuser, else
     * IVAL_NOT_FOUND), whose row permissions the plans apply; a cached reply is served only to sessions of
     * the same end user (or of none) */
    char *login_user;
    unsigned int login_is_end_user;
    unsigned int login_iuser;
    /* 7777 for a partition or refresh-online run: its WHERE and FN_RESULT are the first run's */
    unsigned int borrows_first_run;
    /* sessions sending this record's reply; its reply and slot stay until 0 */
    unsigned int sending_count;
} SELECT;

/* the merged distinct values and sequence count of one operator column in one
 * merged group (countdistinct and its list forms, countsequence) */
typedef struct merged_result {
    unsigned char *ival_to_yes; /* bitmap form: yes per ival met, or NULL */
    unsigned int ival_to_yes_len;
    unsigned int *countd_first_ivals; /* list form: the ivals met, each once, in order met; or NULL */
    unsigned int countd_first_ivals_len;
    unsigned int countd_first_ivals_pos;
    unsigned int cseq_first_ival, cseq_last_ival; /* first and last value of the last slice merged */
    double cseq_result;
    double countd_result;
} MERGED_RESULT;

/* What the merge of a select's thread results hands to its result lines: per
 * merged group (0 .. merge_gby_len - 1) its group ivals and, per operator column,
 * its merged values; a per-operator array is NULL when no thread had values of
 * that kind for the column. */
typedef struct post_select_merge {
    unsigned int exp_len;
    const unsigned int *merge_exp_ops;
    unsigned int group_by_len;
    int64_t merge_gby_len;
    unsigned int **merge_ival_gby_to_ival_gbys; /* group_by_len ivals per group; owned by the merge */
    unsigned char *merge_iline_gby_to_has_irel; /* or NULL */
    MERGED_RESULT **merge_exp_iline_gby_results;
    int64_t **merge_exp_iline_gby_counts;
    double **merge_results;
    double **merge_result2s;
    unsigned char **merge_non_unique_founds;
    unsigned int **merge_prev_ivals;
} POST_SELECT_MERGE;

/* one where thread of a delete or loop */
typedef struct where_thread_param {
    WHERE *pwhere;
    unsigned int tab_pos_in_view;
    unsigned int irel1, irel2;
    ARRAY **parr_list_iline;
    ARRAY **parr_list_ival;
    CELL *pcell_ival_list;
    unsigned int *iwhere_col_pos_to_is_not;
    unsigned int irel_count;
    unsigned int *pirel_list2;
    unsigned int err_code;
    THREAD_BLOCK **pth_block_iline;
    THREAD_BLOCK **pth_block_ival;
} WHERE_THREAD_PARAM;

/* Dense numbering of multi-column group-by keys: each column's ival is cut into
 * 4-bit chunks, and one table per chunk ("level") maps the number reached so
 * far and the chunk to the number at this level; the number after the last
 * level is the group number. One column may get a direct table from its ival to
 * a group number, and a hash group-by context may number the keys it knows. */
typedef struct combined_idx {
    int gby_col_count;             /* G */
    int max_bit_per_gby_col_split; /* 4 */
    int max_bit_mask;              /* 15 */
    int cival_len;                 /* levels in use */
    int *gby_col_poss;             /* per level: the column it reads */
    int *cival_lens;               /* per level: length of its table */
    int **cival_2_ival_smalls;     /* per level: entry -> number at this level, -1 none */
    int *ival_small_counts;        /* per level: numbers handed out; the last level's is the group count */
    int *ival_bit_counts;          /* per level: bits of the column it covers */
    unsigned int **gby_col_pos_2_cival_2_gby_ival; /* per column: group number -> ival */
    int cival_2_gby_ival_len;
    int hc_limit;
    int hc_gby_col_pos; /* the direct column, -1 none */
    int *gby_col_pos_2_bit_count;
    int *hc_ival_2_cival; /* direct column's ival -> group number, -1 none */
    void *hgb;            /* the hash group-by context "foo", or NULL */
    int *hgb_id_2_cival;  /* context id -> group number, -1 none */
    /* private */
    int level_alloc;          /* room of the per-level lists */
    int hgb_gby_count;        /* entries of hgb_id_2_cival */
    int no_level_group_count; /* groups when no column takes a level (every bit count 0) */
} COMBINED_IDX;

#endif

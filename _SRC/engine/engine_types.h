/* Records of the query engine: the image records of the views, the bit-packing
 * descriptor of a line array, the often/rare split of a column and the build
 * record of one view. */
#ifndef QV_ENGINE_TYPES_H
#define QV_ENGINE_TYPES_H

#include "catalog/catalog_types.h"
#include "quelvanix.h"
#include "storage/storage_types.h"

/* image kinds (MAX_PERF.data_type) */
#define MP_DT_LINES 4u /* COMP words: ival per line, or iline per irel (col_pos -1) */
#define MP_DT_FLOAT 5u
#define MP_DT_PARETO_NORMAL 7u  /* pareto code -> ival */
#define MP_DT_PARETO_REVERSE 8u /* ival -> pareto code */
#define MP_DT_PK_SORTED 20u
#define MP_DT_PK_START 21u
#define MP_DT_PK_LEN 22u
#define MP_DT_IVAL_SORTED 25u
#define MP_DT_IVAL_START 26u
#define MP_DT_IVAL_LEN 27u

/* pareto types */
#define MP_PT_ALL 10u
#define MP_PT_OFTEN 11u
#define MP_PT_RARE 12u
#define MP_PT_ANY 50u

#define MP_RECORDS 1000000u   /* IN_MEMORY_PARAMS records; one less can be in use */
#define MP_VIEW_RECORDS 10000 /* entries of one view's list */
#define MP_PARETO_CODE_NULL 4u
#define MP_PRICE_IVALS 2000000u
#define MP_PRICE_IVAL_OUT 5000000u
#define MP_PRICE_IVAL_BASE 1000000

/* how one unsigned value per line is packed into 32-bit words */
typedef struct comp {
    unsigned int *u_ints; /* the words; owned by the image record */
    unsigned int bit_used_per_val;
    unsigned int val_count_per_u_int;
    int max_ival;
    unsigned int u_int_init_len;
    unsigned int line_count_in_array;
    unsigned int *bin_and_patterns;
    unsigned int *bin_shift_counts;
    unsigned int u_int_count;
    unsigned int val_count;
    unsigned int is_compressed;
    unsigned int is_identity; /* QV_YES: every line from EX_OFTEN_FIRST_IREL on holds its own number */
    char *name;
    unsigned int id;
} COMP;

struct pareto;

/* one in-memory image of a view */
typedef struct max_perf {
    unsigned int id;
    char *view_name; /* NULL: free slot */
    unsigned int tab_pos_in_view;
    int col_pos; /* -1 for table images */
    int obsolete_qty_col_pos;
    char *filename;
    unsigned int data_type;
    unsigned int line_count;
    unsigned int val_count_current;
    unsigned int use_compression;
    unsigned int pareto_type;
    int64_t size;
    ARRAY *_parr;
    unsigned char *_irel_to_has_rarely_used;
    unsigned int _view_pos;
    unsigned int _line_count_before_filter;
    unsigned int _loop_start;
    struct pareto *_pareto;
    unsigned int _minus_to_arr_val;
    unsigned char *_max_perf_filter_view_irel_to_yn;
    unsigned int need_compute;
    unsigned int need_save;
    unsigned int is_drop;
    int64_t _size_bck;
    unsigned int *_u_ints;
    char *bytes;
    unsigned int is_map;
    COMP *comp;
} MAX_PERF;

typedef struct pareto_info {
    unsigned int count;
    unsigned int ival;
    unsigned char is_often_used;
} PARETO_INFO;

/* price-mode readers of one amount column */
typedef struct price_ival {
    ARRAY *amount_iline_to_ival;
    ARRAY *amount_ival_to_float;
    THREAD_BLOCK *amount_th;
    ARRAY *qty_iline_to_ival;
    ARRAY *qty_ival_to_float;
    THREAD_BLOCK *qty_th;
} PRICE_IVAL;

struct view_tmp_obj;

/* the often/rare split of one column of a big first table */
typedef struct pareto {
    ARRAY *qty_piline_to_ival;
    unsigned int qty_col_type_pos;
    ARRAY *piline_to_ival;
    unsigned int col_type_pos;
    unsigned char *irel_to_has_rarely_used;
    PARETO_INFO *ival_to_pareto_info;
    unsigned int ival_to_pareto_info_len;
    unsigned int ival_to_ival_pareto_len;
    unsigned int *ival_to_ival_pareto;
    unsigned int ival_pareto_to_float_len;
    float *ival_pareto_to_float;
    unsigned int ival_often_used_count;
    unsigned int ival_rarely_used_count;
    unsigned int *prarely_used_irels_count;
    unsigned int is_amount_col;
    PRICE_IVAL *price_ival_p;
    unsigned int is_partial_view;
    unsigned int big_table_first_iline;
    unsigned int big_table_last_iline;
    struct view_tmp_obj *_view_tmp;
    const unsigned char *_max_perf_filter; /* the filter's yes/no byte per ival, or NULL */
    unsigned int _max_perf_filter_len;
    unsigned int _max_perf_filter_col_type_pos;
    unsigned int use_real_ival;
} PARETO;

struct col_type_check;

/* the max-perf filter: which ivals of one col_type keep their lines */
typedef struct mp_filter {
    unsigned int col_type_pos;
    const unsigned char *result; /* yes/no per ival */
    unsigned int len;
    struct col_type_check *check; /* the value check the bytes belong to, held until released */
} MP_FILTER;

/* the build record of one view */
typedef struct view_tmp_obj {
    unsigned int *view_rarely_used_irels_count;
    unsigned char *view_irel_to_has_rarely_used;
    int64_t view_irel_to_has_rarely_used_size;
    PARETO *view_paretos;
    unsigned int view_paretos_count;
    VIEW *parent_refresh_online_view;
    unsigned char *max_perf_filter_view_irel_to_yn;
    unsigned int max_perf_filter_often_irels_count;
    unsigned int max_perf_filter_rare_irels_count;
    unsigned int view_pos;
} VIEW_TMP_OBJ;

/* ---- plans of a select and the records of their kernel threads */

#define MP_LIST_LEN 300u  /* entries of every per-column list of a plan */
#define MP_STEP1_LEN 20u  /* entries of the two step-1 lists */
#define MP_IREL_FIRST 10u /* positions 0 to 9 of irels and index positions are reserved */

/* list kinds a column is placed for */
enum { MP_POS_WHERE = 1, MP_POS_GROUP_BY = 2, MP_POS_EXP = 3 };

/* operator codes a plan carries (after the rewrites) */
enum {
    MP_OP_SUM = 0,
    MP_OP_MIN = 1,
    MP_OP_MAX = 2,
    MP_OP_AVG = 3,
    MP_OP_COUNT = 4,
    MP_OP_COUNTDISTINCT = 5,
    MP_OP_UNIQUE = 8,
    MP_OP_UNIQUESOFT = 9,
    MP_OP_COUNTSEQUENCE = 10,
    MP_OP_IVAL = 12,
    MP_OP_P_TEXT = 18,  /* a "p" column on a text col_type: like countsequence */
    MP_OP_P_NUMBER = 19 /* a "p" column on a number col_type: like max */
};

struct computed_col;
struct fn_col2;
struct select;
struct combined_idx;

/* the re-coded value list of a statement, made by an analytic step and
 * attached to the group-by columns of its source col_type */
typedef struct tmp_col_type2 {
    COL_TYPE *ori_ct;               /* the source col_type */
    unsigned int ival_new_count;    /* codes after the re-coding */
    unsigned int *ival_to_ival_new; /* per source ival, its new code */
} TMP_COL_TYPE2;

/* the path of one column from a relation line to its values: per source column
 * (one, or each needed column of a computed column) its step-2 position and
 * the tables that turn a code read there into an ival and a number */
typedef struct cpos {
    int init_len;                     /* entries */
    int len;                          /* entries filled */
    int *iline_to_ivals_poss;         /* per entry: its step-2 position, -1 unset */
    unsigned int **ival_par_to_ivals; /* per entry: pareto code -> ival (often plan), or NULL */
    float **ival_par_to_vals;         /* per entry: code -> number (float image), or NULL */
    ARRAY **arr_ival_par_to_vals;     /* per entry: the col_type's numbers by ival, or NULL */
    unsigned int is_computed;         /* 7777 for a computed column */
    char *comp_col_signature;         /* computed: list letter, "_", name[, "_", params] */
    void *_context;                   /* computed: its select context (not owned) */
    COL_INFO *col_info;               /* computed: the select column it stands for (not owned) */
    struct computed_col *comp_col;    /* not owned */
    int already_here_iline_to_ivals_pos0;
    struct fn_col2 *fn_col2; /* computed: its needed columns in the view */
    int tab_pos_in_view;
    int tab_pos;
    int col_pos;
    COL_TYPE *pcol_type;
    unsigned int is_qv_parallel; /* 7777: its where condition carries qv_parallel */
} CPOS;

/* the in/out record of one column placement */
typedef struct in_out {
    unsigned int tab_pos;         /* in: table, or 111110 for a computed column */
    unsigned int col_pos;         /* in: column, or the computed column's registry position */
    CPOS *iline_pos2;             /* out: the column's path (not owned) */
    COL_TYPE *pcol_type;          /* out */
    unsigned int tab_pos_in_view; /* out; every bit set for a computed column */
    TABLE *ptable;                /* out; NULL for a computed column */
    COL_INFO *col_info;           /* in: the select column being placed */
    unsigned int err_code;        /* 0, or the placement's error */
} IN_OUT;

/* one where index: the irels of the view whose line in one dimension table
 * holds a passing value of one where condition. The six image arrays are
 * borrowed from the view's images. Positions run from 10 to irel_count - 1:
 * values in ivals order, then pks in pks_sorted order, then irels. */
typedef struct where_index {
    unsigned int where_pos;
    unsigned int *irels_sorted;
    unsigned int *irels_start;
    unsigned int *irels_len;
    unsigned int *pks_sorted;
    unsigned int *pks_start;
    unsigned int *pks_len;
    unsigned int ival_count_index; /* value codes the pks images cover */
    unsigned int *ivals;           /* owned: the passing value codes */
    unsigned int ivals_len;
    unsigned int irel_count; /* 10 + irels the index yields */
    unsigned int is_qv_parallel;
    unsigned int dim_tab_pos;
    unsigned int implies_where; /* QV_YES: every irel it yields passes the often plan's
                                   condition where_pos, whose test a run through it leaves out */
} WHERE_INDEX;

/* a cursor over one where index */
typedef struct wi_reader {
    WHERE_INDEX *where_index; /* not owned */
    unsigned int i_ival, ival;
    unsigned int len_pk, start_pk, end_pk, i_pk;
    unsigned int ival_pk;
    unsigned int len_irel, start_irel, end_irel, i_irel;
} WI_READER;

/* the distinct-count or sequence-count accumulator of one operator column in
 * one group line */
typedef struct result_param {
    char *ival_to_yes; /* countdistinct: yes per code seen, made when the first list fills */
    unsigned int ival_to_yes_len;
    unsigned int *ival_to_yes_ivals; /* the codes set in ival_to_yes, first seen first */
    unsigned int ival_to_yes_ivals_pos;
    unsigned int ival_to_yes_ivals_len;
    unsigned int cseq_first_ival;
    unsigned int cseq_prev_ival;
    unsigned int *cseq_ival_already_counteds;
    double cseq_result;
    unsigned int *countd_first_ivals; /* the first codes seen, repeats kept */
    unsigned int countd_first_ivals_len;
    unsigned int countd_first_ivals_pos;
    double countd_result;
} RESULT_PARAM;

/* The plan of one part (often or rare) of a select and, copied, the working
 * state and results of one kernel thread. A copy shares the plan's lists and
 * owns only its thread state (marked "thread"). */
typedef struct max_perf_fn_param {
    struct max_perf_fn_param *pivot_for_clone; /* copy: the plan */
    char is_real_run_yn;                       /* 'n' only in the selectors' dry run */
    REL_MATRIX *prel_matrix;
    unsigned int use_compression;
    unsigned int has_qv_parallel;
    unsigned int sequence_context;
    COMP **irel_to_ilines; /* step-1 images (20); entry 0 NULL in a big merge view */
    unsigned int irel_to_ilines_length;
    ARRAY **arr_irel_to_ilines; /* step-1 arrays of a slow select (20) */
    unsigned int arr_irel_to_ilines_length;
    unsigned int irel_type; /* 11 often, 12 rare */
    COMP **iline_to_ivals;  /* step-2 images (300) */
    unsigned int iline_to_ivals_length;
    ARRAY **arr_iline_to_ivals; /* step-2 arrays of a slow select (300) */
    unsigned int arr_iline_to_ivals_length;
    CPOS **computed_col_pos2s; /* refers to paths owned by the three lists below */
    int computed_col_pos2s_len;
    unsigned int *pos2_to_pos1; /* per step-2 position, its step-1 position */
    /* where */
    CPOS **where_pos2s;                        /* NULL after the last */
    char **where_ival_depend_to_yes;           /* per entry: yes/no map by the code read */
    char *where_ival_depend_to_yes_do_free_yn; /* 'n': a value check's map, not ours */
    char **where_ival_to_yes;                  /* maps by ival (the rare plan's list) */
    unsigned int *where_ival_to_yes_length;
    unsigned int **where_ival_yes_lists; /* positive "=" / "in": the ivals admitted */
    int *where_yes_counts;               /* their lengths, -1 none */
    unsigned int where_len;
    /* group by */
    CPOS **group_by_pos2s; /* NULL after the last */
    unsigned int *group_by_bit_counts;
    unsigned int *group_by_read_pattern;
    unsigned int **group_by_ival_par_to_ival;
    unsigned int **group_by_ival_to_ival_new;
    unsigned int group_by_len;
    int64_t gby_booster_resultset_len;
    int64_t gby_booster_max_ival_group_by;
    unsigned int gby_no_booster;
    INDEX *gby_index;                         /* thread */
    unsigned int **iindex_to_ival_gbys;       /* thread */
    unsigned int iindex_to_ival_gbys_is_full; /* thread */
    char ival_gby_to_small_ival_needed_yn;
    int *ival_gby_to_small_ival;       /* thread */
    unsigned int last_ival_group_by;   /* thread */
    int last_small_ival;               /* thread */
    int *small_ival_to_ival_gby;       /* thread */
    int small_ival_count;              /* thread */
    int64_t exp_iline_gby_results_len; /* thread */
    /* operator columns */
    CPOS **exp_pos2s; /* NULL after the last */
    unsigned int *exp_ops;
    unsigned int *exp_is_pareto;
    unsigned int exp_len;
    unsigned int **exp_ival_par_to_ival;
    COL_TYPE **exp_col_type;
    unsigned int irel1, irel2;
    unsigned int *read1;                  /* thread: current line per step-1 position (20) */
    unsigned int *read2;                  /* thread: current code per step-2 position (300) */
    void **exp_fns;                       /* reserved, always NULL */
    RESULT_PARAM **exp_iline_gby_results; /* thread */
    int64_t **exp_iline_gby_counts;       /* thread */
    unsigned int irel_ok_count;           /* thread */
    char *iline_gby_to_has_irel;          /* thread */
    int64_t iline_gby_to_has_irel_len;    /* thread: bytes of the map above, 0 when not known */
    unsigned int _gby_used_booster_len;
    WHERE_INDEX *where_index;
    unsigned int *where_index_sorted_irels;
    struct kt_shared *kt_shared; /* plan: the tables its kernel threads make once and share, or NULL */
    unsigned int no_group_by;
    char is_rare_yn;
    struct select *select;
    int thread_pos;
    unsigned int thread_count;
    double **results;          /* thread */
    double **result2s;         /* thread */
    char **non_unique_founds;  /* thread */
    unsigned int **prev_ivals; /* thread */
    struct combined_idx *cidx; /* thread */
    /* kernel slot tables: the state of one kernel run over this record, made
     * by the kernel's setup, read by its per-line blocks and released by its
     * end (the records are in kernels/kernels_types.h). Entry k of a table is
     * slot k of its kind; a kind's slots are filled from entry 0 and the first
     * empty one ends the kind. */
    unsigned int kt_made;              /* 7777 while the tables below exist */
    unsigned int **kt_irel_to_words;   /* word array of each step-1 image */
    unsigned int **kt_iline_to_words;  /* word array of each step-2 image */
    unsigned int **STEP1_NCOMP_step1s; /* 20: one value per word, NULL = identity */
    unsigned int **STEP1_NCOMP_ilines;
    unsigned int STEP1_NCOMP_pos;
    unsigned int **STEP1_COMP_irels; /* 20: packed */
    unsigned int **STEP1_COMP_ilines;
    unsigned int **STEP1_COMP_bin_shift_countss;
    unsigned int *STEP1_COMP_patterns;
    unsigned int *STEP1_COMP_bit_per_vals;
    unsigned int *STEP1_COMP_val_per_u_ints;
    unsigned int *STEP1_COMP_pos1s;
    unsigned int *STEP1_COMP_pos2s;
    unsigned int *STEP1_COMP_u_ints;
    uint64_t *STEP1_COMP_dividers; /* n / val_per_u_int by multiplication */
    unsigned int STEP1_COMP_pos;
    ARRAY **STEP1_ARRAY_arr_irel_2_ilines; /* 20: slow selects */
    THREAD_BLOCK **STEP1_ARRAY_th_blocks;
    unsigned int **STEP1_ARRAY_ilines;
    unsigned int STEP1_ARRAY_pos;
    struct step2 *STEP2_NCOMPs; /* 300 records */
    unsigned int STEP2_NCOMP_pos;
    unsigned int STEP2_NCOMP_len; /* records: room for every step the plan adds */
    unsigned int **STEP2_COMP_ilines;
    unsigned int **STEP2_COMP_step2s;
    unsigned int **STEP2_COMP_ivals;
    unsigned int **STEP2_COMP_bin_shift_countss;
    unsigned int *STEP2_COMP_patterns;
    unsigned int *STEP2_COMP_val_per_u_ints;
    uint64_t *STEP2_COMP_dividers;
    unsigned int STEP2_COMP_pos;
    struct step2_array *STEP2_ARRAYs; /* 300 records: slow selects */
    unsigned int STEP2_ARRAY_pos;
    unsigned int **WHERE_ivals; /* the cell tested */
    char **WHERE_ival_to_yess;  /* its yes/no map */
    unsigned int WHERE_pos;
    unsigned int **GBY_ivals;                  /* the group column's ival cell */
    unsigned int *GBY_bit_shifts;              /* its shift in the booster key */
    unsigned int **GBY_ival_ival_to_ival_news; /* its re-coding table, or NULL */
    unsigned int GBY_pos;
    struct fns *GBY_fns;
    struct fulls *GBY_fulls;
    struct fns *WHERE_fns;
    struct fulls *WHERE_fulls;
    struct fns *EXP_fns;
    struct fulls *EXP_fulls;
    struct vals *EXP_vals;
    struct fulls *ALL_fulls; /* owns every FULLS cell of the run */
    struct fn_cpos_in_out *in_out;
    void **TO_BE_FREE; /* 1000 cells released at the kernel end */
    int TO_BE_FREE_pos;
    float **EXP_mult1s; /* value cell multiplied in place by its coefficient */
    float **EXP_mult2s;
    int EXP_mult_pos;
    unsigned int **SUM_ivals;
    float **SUM_vals;
    double **SUM_ress; /* per slot: the column's accumulator row, by group line */
    unsigned int SUM_pos;
    unsigned int **COUNTD_ivals;
    RESULT_PARAM **COUNTD_rs; /* per slot: the column's RESULT_PARAM row */
    unsigned int COUNTD_pos;
    unsigned int **COUNT_ivals;
    int64_t **COUNT_counts; /* per slot: the column's count row */
    unsigned int COUNT_pos;
    unsigned int **MIN_ivals;
    float **MIN_vals;
    double **MIN_ress;
    unsigned int **MIN_res_pivals;
    unsigned int MIN_pos;
    unsigned int **MAX_ivals;
    float **MAX_vals;
    double **MAX_ress;
    unsigned int **MAX_res_pivals;
    unsigned int MAX_pos;
    unsigned int **AVG_ivals;
    float **AVG_vals;
    double **AVG_ress;
    double **AVG_res2s;
    unsigned int AVG_pos;
    unsigned int **UNIQUE_ivals;
    unsigned int **UNIQUE_res_pivals;
    char **UNIQUE_res_non_unique_found;
    unsigned int UNIQUE_pos;
    unsigned int **COUNTS_ivals;
    RESULT_PARAM **COUNTS_rs; /* per slot: the column's RESULT_PARAM row */
    unsigned int COUNTS_pos;
    unsigned int *gby_ivals;    /* index method: the key as a list (group_by_len) */
    CELL *gby_cell;             /* its len and val */
    unsigned int *GBY_ival_idx; /* the gby_ivals cell of the cached column, or NULL */
    unsigned int GBY_ival_idx_len;
    unsigned int ***GBY_ival_idx_to_gby_ivals_10;    /* per ival: up to 100 key lists */
    unsigned int **GBY_ival_idx_to_ival_group_by_10; /* per ival: their group lines */
    unsigned int GBY_10;
    struct fn_result *fn_res; /* analytic hook; NULL without one or in the dry run */
    unsigned char (*fn_loop)(struct fn_result *res, unsigned int pos, int thread_pos);
    unsigned int **_i_params;
    float **_float_params;
    int fn_res_pos;
    WI_READER *wi_reader;          /* the where-index line source's cursor */
    unsigned int kt_through_index; /* QV_YES: the run reads its lines through where_index */
    /* end of kernel slot tables */
} MAX_PERF_FN_PARAM;

#endif

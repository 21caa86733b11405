/* Records of the query engine: the image records of the views, the bit-packing
 * descriptor of a line array, the often/rare split of a column and the build
 * record of one view. */
#ifndef QV_ENGINE_TYPES_H
#define QV_ENGINE_TYPES_H

#include "catalog/catalog_types.h"
#include "quelvanix.h"
#include "storage/storage_types.h"

struct max_perf_fn_param;
struct result_param;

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

#endif

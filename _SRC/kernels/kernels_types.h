/* Records of the kernels: the column tables a kernel run fills before its scan
 * (computed-column calls, code translations, value reads), the records of the
 * second join step, the answer of one column placement and the signature of a
 * plan. The slot tables themselves are members of the thread record
 * (MAX_PERF_FN_PARAM, block "kernel slot tables" in engine_types.h). */
#ifndef QV_KERNELS_TYPES_H
#define QV_KERNELS_TYPES_H

#include "quelvanix.h"
#include "storage/storage_types.h"

struct fn_result;

/* entries of every kernel table; the first-step tables have KT_STEP1 */
#define KT_LEN 300
#define KT_STEP1 20
/* slots of a full form and of a specialised form per kind */
#define KT_FULL_SLOTS KT_LEN
#define KT_FULL_STEP1_SLOTS KT_STEP1
#define KT_SMALL_SLOTS 10
#define KT_SMALL_STEP1_SLOTS 5
#define KT_TO_BE_FREE_LEN 1000
/* per ival of the cached group column, the key lists the index method keeps */
#define KT_GBY_10 100

/* a computed column's per-line function: ival cells and value cells (NULL in
 * where and group-by use), one per needed column, their count and the context;
 * the result goes into the first cells, ival 5 asks to drop the line */
typedef void (*t_fn_computed_column)(unsigned int **ivals, float **vals, int len, void *context);
/* an analytic function's per-line member: `no` drops the line */
typedef unsigned char (*t_fn_loop)(struct fn_result *res, unsigned int pos, int thread_pos);

/* the computed-column calls of one column kind */
typedef struct fns {
    int FN_pos;
    t_fn_computed_column *FNs;
    unsigned int ***FN_ivalss;
    float ***FN_valss; /* NULL in the where and group-by tables */
    void **FN_contexts;
    int *FN_param_lens;
} FNS;

/* the translations of a stored code into an ival and a value */
typedef struct fulls {
    int pos;
    unsigned int **ival_paretos; /* the read2 cell of the stored code; NULL ends the list */
    unsigned int **ival_par_to_ivals;
    float **ival_par_to_vals;
    ARRAY **arr_ival_par_to_vals;
    unsigned int **ivals;
    float **vals;
    char **comp_col_signatures;
} FULLS;

/* the value reads of expression columns; the value cells live in vals */
typedef struct vals {
    int pos;
    unsigned int **ival_paretos;
    float **ival_par_to_vals;
    ARRAY **arr_ival_par_to_vals;
    float *vals;
} VALS;

/* the cells of one placed column */
typedef struct fn_cpos_in_out {
    unsigned int *pfirst_ival_par;
    unsigned int *pfirst_ival;
    float *pfirst_val;
    float *pfirst_ival_par_to_val;
    ARRAY *pfirst_arr_ival_par_to_vals;
    unsigned int *pfirst_ival_par_to_ival;
} fn_cpos_in_out;

/* one second-step read from a plain table: ival cell = iline_2_ival[iline cell] */
typedef struct step2 {
    unsigned int *iline;
    unsigned int *iline_2_ival;
    unsigned int *ival;
} STEP2;

/* one second-step read from an ARRAY (slow selects) */
typedef struct step2_array {
    unsigned int *iline;
    ARRAY *arr_iline_2_ival;
    unsigned int *ival;
    THREAD_BLOCK *th_block;
} STEP2_ARRAY;

/* the signature of a plan: each member is slot A of one per-line block as the
 * dry run left it; only whether it is set counts */
typedef struct blocks {
    void *A_WHERE_ival;
    void *A_COUNTD_ival;
    void *A_COUNT_count;
    void *A_EXP_VALS_ival_pareto;
    void *A_SUM_res;
    void *A_GBY_FULLS_ival_pareto;
    void *A_WHERE_FULLS_ival_pareto;
    void *A_WHERE_FN;
    void *A_GBY_FN;
    void *fn_loop;
    void *A_EXP_FULLS_ival_pareto;
    void *A_EXP_FN;
    void *A_MIN_res;
    void *A_MAX_res;
    void *A_AVG_res;
    void *A_UNIQUE_res_pival;
    void *A_COUNTS_res_pival;
    char use_small_yn;
} BLOCKS;

#define KT_SIGNATURE_LEN 17
#define KT_SIGNATURE_BUF 100

#endif

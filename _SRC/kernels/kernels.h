/* Public face of the kernels subsystem: what other subsystems may call. */
#ifndef QV_KERNELS_H
#define QV_KERNELS_H

#include <array>

#include "engine/engine.h"
#include "kernels/kernels_types.h"

/* a kernel: scans the slice irel1 .. irel2 - 1 of its thread record */
typedef t_max_perf_kernel t_kernel_fn;

/* ---- slot tables and column placement */
FNS *fn_fns_factory(unsigned int is_exp);
void fn_fns_free(FNS *ret);
FULLS *fn_fulls_factory(void);
void fn_fulls_free(FULLS *ret, char is_all_yn);
VALS *fn_vals_factory(void);
void fn_vals_free(VALS *ret);
void fn_cpos(CPOS *cpos, FNS *fns, FULLS *fulls, unsigned int *read2, fn_cpos_in_out *in_out,
             char create_full_yn, STEP2 *NCOMPs, unsigned int *STEP2_NCOMP_pos, FULLS *ALL_fulls);
/* index i (0 to 299) for which p is &read[i], or -1 */
int fn_get_pos(unsigned int *p, unsigned int *read);

/* ---- kernels: three full forms and, per line source, 64 specialised forms
 * named by the first six digits of a plan's signature */
void _f_max_perf_run_sequential(MAX_PERF_FN_PARAM *p);
void _f_max_perf_run_index(MAX_PERF_FN_PARAM *p);
void _f_max_perf_run_array(MAX_PERF_FN_PARAM *p);
#define KT_COMB_FORMS 64
extern const std::array<t_kernel_fn, KT_COMB_FORMS> KT_SEQUENTIAL_FORMS;
extern const std::array<t_kernel_fn, KT_COMB_FORMS> KT_INDEX_FORMS;
extern int COMB_COUNT; /* digits of the signature that pick a specialised form: 6 */

/* ---- signature and kernel selection */
/* the kernel setup alone, on a scratch record: the plan's signature */
BLOCKS *_f_max_perf_common(MAX_PERF_FN_PARAM *p);
char *fn_block_to_string(BLOCKS *b); /* 17 digits; free() it */
t_kernel_fn f_get_sequential_fn(MAX_PERF_FN_PARAM *pivot);
t_kernel_fn f_get_index_fn(MAX_PERF_FN_PARAM *pivot);
/* the log name of a kernel ("_f_max_perf_run_index010100"), NULL for none */
const char *f_kernel_name(t_kernel_fn fn);

/* ---- what the kernels need of the analytic subsystem, filled by it at init;
 * every row starts as a call that knows no computed column and no analytic
 * function */
typedef struct kernels_hooks {
    /* kind of a computed column: '?' called per line, 'A' code map, 'B' coefficient */
    char (*computed_col_kind)(struct computed_col *cc);
    t_fn_computed_column (*computed_col_fn)(struct computed_col *cc);
    /* TYPE_A context: destination ival per ival of the needed column */
    unsigned int *(*type_a_map)(void *context);
    /* TYPE_B context: coefficient per ival of the second needed column */
    float *(*type_b_coefs)(void *context);
    /* the per-line member of an analytic function */
    t_fn_loop (*analytic_fn_loop)(struct fn_result *res);
    /* the rows of thread_pos in its per-thread parameter tables */
    void (*analytic_thread_rows)(struct fn_result *res, int thread_pos, unsigned int ***pi_params,
                                 float ***pfloat_params);
} KERNELS_HOOKS;
extern KERNELS_HOOKS kernels_hooks;

/* fills the engine's hook rows that run kernels */
void f_kernels_init_hooks(void);

#endif

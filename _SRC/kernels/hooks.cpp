/* The rows the kernels fill in the engine's hook table, and the kernels' own
 * table of what they need from the analytic subsystem, which starts knowing no
 * computed column and no analytic function. */
#include "kernels/kernels.h"
#include "kernels/shared_tables.h"

static char f_kt_no_kind(struct computed_col *)
{
    return '?';
}
static t_fn_computed_column f_kt_no_fn(struct computed_col *)
{
    return NULL;
}
static unsigned int *f_kt_no_map(void *)
{
    return NULL;
}
static float *f_kt_no_coefs(void *)
{
    return NULL;
}
static t_fn_loop f_kt_no_loop(struct fn_result *)
{
    return NULL;
}
static void f_kt_no_rows(struct fn_result *, int, unsigned int ***pi_params, float ***pfloat_params)
{
    *pi_params = NULL;
    *pfloat_params = NULL;
}

KERNELS_HOOKS kernels_hooks = {f_kt_no_kind,  f_kt_no_fn,   f_kt_no_map,
                               f_kt_no_coefs, f_kt_no_loop, f_kt_no_rows};

void f_kernels_init_hooks(void)
{
    engine_hooks.get_sequential_fn = f_get_sequential_fn;
    engine_hooks.get_index_fn = f_get_index_fn;
    engine_hooks.kernel_shared_new = f_kt_shared_new;
    engine_hooks.kernel_shared_free = f_kt_shared_free;
}

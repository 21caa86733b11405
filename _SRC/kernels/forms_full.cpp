/* The three full renderings of the kernel template: every per-line block, 300
 * slots per kind and 20 first-step slots. */
#include "kernels/kernel_template.h"

void _f_max_perf_run_sequential(MAX_PERF_FN_PARAM *p)
{
    f_kt_run<KT_SRC_SEQUENTIAL, KT_FULL_SLOTS, KT_FULL_STEP1_SLOTS, KB_MASK_FULL>(p);
}

void _f_max_perf_run_index(MAX_PERF_FN_PARAM *p)
{
    f_kt_run<KT_SRC_INDEX, KT_FULL_SLOTS, KT_FULL_STEP1_SLOTS, KB_MASK_FULL>(p);
}

void _f_max_perf_run_array(MAX_PERF_FN_PARAM *p)
{
    f_kt_run<KT_SRC_ARRAY, KT_FULL_SLOTS, KT_FULL_STEP1_SLOTS, KB_MASK_FULL>(p);
}

/* Helpers shared by the files of the kernels only: the setup every kernel run
 * (and the selectors' dry run) makes before its first line, and the kernel end. */
#ifndef QV_KERNELS_INT_H
#define QV_KERNELS_INT_H

#include "kernels/kernels.h"

/* fills the slot tables of a copied thread record (kt_made 7777 after) */
void f_kernel_setup(MAX_PERF_FN_PARAM *p);
/* releases what f_kernel_setup made; the record keeps its results */
void f_kernel_end(MAX_PERF_FN_PARAM *p);
/* the slot and table listing printed when DEBUG is 'y' */
void f_kernel_debug_dump(MAX_PERF_FN_PARAM *p);

#endif

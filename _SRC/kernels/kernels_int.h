/* Helpers shared by the files of the kernels only: the setup every kernel run
 * (and the selectors' dry run) makes before its first line, and the kernel end. */
#ifndef QV_KERNELS_INT_H
#define QV_KERNELS_INT_H

#include "kernels/kernels.h"

/* fills the slot tables of a copied thread record (kt_made 7777 after) */
void f_kernel_setup(MAX_PERF_FN_PARAM *p);
/* releases what f_kernel_setup made; the record keeps its results */
void f_kernel_end(MAX_PERF_FN_PARAM *p);
/* a zeroed buffer of a run, the thread's kept one of its kind when free
 * (KT_BUFFER_BLOCK: the block decoder's, KT_BUFFER_COLUMNS: the column
 * blocks'); given back at the run's end */
#define KT_BUFFER_BLOCK 0u
#define KT_BUFFER_COLUMNS 1u
#define KT_BUFFER_KINDS 2u
void *f_kt_buffer_take(unsigned int kind, size_t size);
/* the same left as the last run left it (a new one is zeroed): the caller
 * clears what it reads before writing */
void *f_kt_buffer_take_uncleared(unsigned int kind, size_t size);
void f_kt_buffer_give(unsigned int kind, void *block);
/* the slot and table listing printed when DEBUG is 'y' */
void f_kernel_debug_dump(MAX_PERF_FN_PARAM *p);

#endif

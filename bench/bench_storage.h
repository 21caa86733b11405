/* What the dictionary benchmarks share: a storage engine set up alone, the
 * CPU time of the calling thread, and a bijection of 32-bit numbers. */
#ifndef QV_BENCH_STORAGE_H
#define QV_BENCH_STORAGE_H

#include <ctime>

#include "runtime/runtime.h"
#include "storage/storage.h"

/* CPU time of this thread: time spent waiting for a core on a busy machine
 * would blur the comparison */
static inline double now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

/* a bijection of 32-bit numbers, so that texts made from distinct ones are distinct */
static inline uint32_t mix(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

static inline void storage_setup(void)
{
    f_set_param_default();
    LOG_VERBOSE = 'n';
    f_init_debug(QV_YES);
    f_mem_init_object_ids();
    f_init_memory_step();
    f_mem_init_cell_store();
    f_array_init_list();
    f_cell_array_init_list();
    f_ind_init_list();
}

#endif

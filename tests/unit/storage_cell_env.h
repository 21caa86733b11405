/* Storage set-up shared by the cell-array and dictionary tests: the shared
 * process set-up, and a private cell store with the block size a test asks
 * for, in place of the process one (whose blocks other suites' words and
 * values still live in) until qv_test_storage_release() puts it back. */
#ifndef QV_STORAGE_CELL_ENV_H
#define QV_STORAGE_CELL_ENV_H

#include "qv_test_env.h"
#include "runtime/runtime.h"
#include "storage/storage.h"

struct QvSavedCellStore {
    bool active = false;
    char **blocks = nullptr, **recycle = nullptr, *block = nullptr;
    unsigned int block_pos = 0, recycle_pos = 0;
    int64_t store_pos = 0, store_freed = 0, allocated = 0;
    long increment = 0;
    unsigned int small = 0, big = 0;
};
inline QvSavedCellStore qv_saved_cell_store;

inline void qv_test_storage(long cell_block_size)
{
    qv_test_process_ready();
    f_set_param("FLOAT_PRECISION", "3", 'y', nullptr);
    QvSavedCellStore &s = qv_saved_cell_store;
    if (s.active) {
        f_mem_free_cell_store();
    } else {
        s = {true,
             CELL_BLOCK_LIST,
             CELL_BLOCK_TO_RECYCLE_LIST,
             CELL_BLOCK,
             CELL_BLOCK_LIST_POS,
             CELL_BLOCK_TO_RECYCLE_LIST_POS,
             CELL_STORE_POS,
             CELL_STORE_FREED,
             MEM_ALLOCATED[CELL_BLOCK_ID],
             CELL_BLOCK_INCREMENT_SIZE,
             ARRAY_BLOCK_SIZE_SMALL,
             ARRAY_BLOCK_SIZE_BIG};
        CELL_BLOCK_LIST = nullptr;
    }
    ARRAY_BLOCK_SIZE_SMALL = 100;
    ARRAY_BLOCK_SIZE_BIG = 10000;
    CELL_BLOCK_INCREMENT_SIZE = cell_block_size;
    f_mem_init_cell_store();
}

/* frees the private cell store and puts the process one back */
inline void qv_test_storage_release()
{
    QvSavedCellStore &s = qv_saved_cell_store;
    if (!s.active) return;
    f_mem_free_cell_store();
    CELL_BLOCK_LIST = s.blocks;
    CELL_BLOCK_TO_RECYCLE_LIST = s.recycle;
    CELL_BLOCK = s.block;
    CELL_BLOCK_LIST_POS = s.block_pos;
    CELL_BLOCK_TO_RECYCLE_LIST_POS = s.recycle_pos;
    CELL_STORE_POS = s.store_pos;
    CELL_STORE_FREED = s.store_freed;
    MEM_ALLOCATED[CELL_BLOCK_ID] = s.allocated;
    CELL_BLOCK_INCREMENT_SIZE = s.increment;
    ARRAY_BLOCK_SIZE_SMALL = s.small;
    ARRAY_BLOCK_SIZE_BIG = s.big;
    s.active = false;
}

/* a fixed run of pseudo-random numbers, for the keys of the dictionary tests */
struct QvTestSequence {
    uint64_t x;
    unsigned int next()
    {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        return (unsigned int)(x >> 33);
    }
};

#endif

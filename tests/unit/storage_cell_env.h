/* Storage set-up shared by the cell-array and dictionary tests: parameters, id
 * tables and slot lists once per process (whoever made them first), and a
 * global cell store with the block size a test asks for. */
#ifndef QV_STORAGE_CELL_ENV_H
#define QV_STORAGE_CELL_ENV_H

#include "runtime/runtime.h"
#include "storage/storage.h"

inline void qv_test_storage(long cell_block_size)
{
    if (GLOBAL_QV_PARAMS == nullptr)
        f_set_param_default();
    f_set_param("FLOAT_PRECISION", "3", 'y', nullptr);
    LOG_VERBOSE = 'n';
    f_init_debug(QV_YES);
    if (OBJECT_ID_TO_OBJECT_NAME == nullptr)
        f_mem_init_object_ids();
    if (GLOBAL_ARRAY_LIST == nullptr)
        f_array_init_list();
    if (GLOBAL_CELL_ARRAY_LIST == nullptr)
        f_cell_array_init_list();
    if (GLOBAL_INDEX_LIST == nullptr)
        f_ind_init_list();
    ARRAY_BLOCK_SIZE_SMALL = 100;
    ARRAY_BLOCK_SIZE_BIG = 10000;
    if (CELL_BLOCK_LIST == nullptr || CELL_BLOCK_INCREMENT_SIZE != cell_block_size) {
        f_mem_free_cell_store();
        CELL_BLOCK_INCREMENT_SIZE = cell_block_size;
        f_mem_init_cell_store();
    }
}

#endif

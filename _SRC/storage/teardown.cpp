/* The release of every storage structure when a bounce replaces them: the
 * indexes, cell arrays and arrays left in the slot lists, the lists, and the
 * cell store with its blocks. Array files stay: the teardown has begun. */
#include "storage/storage.h"

void f_release_storage(void)
{
    for (unsigned int i = 0; GLOBAL_INDEX_LIST != NULL && i < GLOBAL_INDEX_POS; i++)
        if (GLOBAL_INDEX_LIST[i].is_drop == QV_NO) f_ind_drop(&GLOBAL_INDEX_LIST[i]);
    for (unsigned int i = 0; GLOBAL_CELL_ARRAY_LIST != NULL && i < GLOBAL_CELL_ARRAY_POS; i++)
        if (GLOBAL_CELL_ARRAY_LIST[i].is_drop == QV_NO) f_cell_array_drop(&GLOBAL_CELL_ARRAY_LIST[i]);
    f_array_free_list();
    f_cell_array_free_list();
    f_ind_free_list();
    f_mem_free_cell_store();
}

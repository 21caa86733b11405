/* Gives a storage test its own memory ids, cell store and array list, and puts
 * back whatever the test runner held before (other suites share the process). */
#ifndef QV_STORAGE_TEST_STATE_H
#define QV_STORAGE_TEST_STATE_H

#include "runtime/runtime.h"
#include "storage/storage.h"

/* Swaps a test's own storage globals in and the runner's back, tied to the life of one object. The
   default member initialisers copy the current globals first; the constructor then builds fresh
   ids and a fresh cell store, plus an array list if asked for. The destructor frees what the
   globals point to at that moment and only then writes the copies back. Nested objects must
   therefore end in reverse order of creation. */
struct StorageTestState {
    /* memory ids */
    char **names = OBJECT_ID_TO_OBJECT_NAME;
    int64_t *allocated = MEM_ALLOCATED, *freed = MEM_FREED;
    unsigned int id_pos = OBJECT_ID_POS;
    /* cell store */
    char **blocks = CELL_BLOCK_LIST, **recycle = CELL_BLOCK_TO_RECYCLE_LIST, *block = CELL_BLOCK;
    unsigned int block_pos = CELL_BLOCK_LIST_POS, recycle_pos = CELL_BLOCK_TO_RECYCLE_LIST_POS;
    int64_t store_pos = CELL_STORE_POS, store_freed = CELL_STORE_FREED;
    /* arrays */
    ARRAY *arrays = GLOBAL_ARRAY_LIST, *dirty = DIRTY_ARRAY_POS_LIST;
    THREAD_BLOCK *caches = THREAD_BLOCK_LIST;
    unsigned int array_pos = GLOBAL_ARRAY_POS, tmp_file_pos = GLOBAL_TMP_FILE_POS;
    /* settings */
    FILE *log = LOG_FILE;
    unsigned int debug_mem = DEBUG_MEM, big_data = BIG_DATA, shutdown = SHUTDOWN_IN_PROGRESS;
    unsigned int small = ARRAY_BLOCK_SIZE_SMALL, big = ARRAY_BLOCK_SIZE_BIG;
    long increment = CELL_BLOCK_INCREMENT_SIZE;
    /* Only the pointers are kept: a new directory assigned by a test is undone, a text edited in
       place is not. */
    char *internal_dir = INTERNAL_FILES_DIR, *tmp_dir = TMP_FILES_DIR;

    /* fresh memory ids and cell store; with_arrays: a fresh array list too */
    explicit StorageTestState(bool with_arrays)
    {
        OBJECT_ID_TO_OBJECT_NAME = NULL;
        CELL_BLOCK_LIST = NULL;
        f_mem_init_object_ids();
        f_mem_init_cell_store();
        if (with_arrays) {
            GLOBAL_ARRAY_LIST = NULL;
            f_array_init_list();
            GLOBAL_TMP_FILE_POS = 0;
        }
    }

    ~StorageTestState()
    {
        /* An unchanged pointer means the list is still the runner's, as when with_arrays was false
           and the test made none, so it must not be freed. */
        if (GLOBAL_ARRAY_LIST != arrays) {
            unsigned int old_shutdown = SHUTDOWN_IN_PROGRESS;
            SHUTDOWN_IN_PROGRESS = QV_YES; /* releasing the list touches no repository file */
            f_array_free_list();
            SHUTDOWN_IN_PROGRESS = old_shutdown;
        }
        /* These two calls work on the globals, so they must come before the restore below; after
           it they would release the runner's store and ids. */
        f_mem_free_cell_store();
        f_mem_free_object_ids();
        OBJECT_ID_TO_OBJECT_NAME = names;
        MEM_ALLOCATED = allocated;
        MEM_FREED = freed;
        OBJECT_ID_POS = id_pos;
        CELL_BLOCK_LIST = blocks;
        CELL_BLOCK_TO_RECYCLE_LIST = recycle;
        CELL_BLOCK = block;
        CELL_BLOCK_LIST_POS = block_pos;
        CELL_BLOCK_TO_RECYCLE_LIST_POS = recycle_pos;
        CELL_STORE_POS = store_pos;
        CELL_STORE_FREED = store_freed;
        GLOBAL_ARRAY_LIST = arrays;
        DIRTY_ARRAY_POS_LIST = dirty;
        THREAD_BLOCK_LIST = caches;
        GLOBAL_ARRAY_POS = array_pos;
        GLOBAL_TMP_FILE_POS = tmp_file_pos;
        LOG_FILE = log;
        DEBUG_MEM = debug_mem;
        BIG_DATA = big_data;
        SHUTDOWN_IN_PROGRESS = shutdown;
        ARRAY_BLOCK_SIZE_SMALL = small;
        ARRAY_BLOCK_SIZE_BIG = big;
        CELL_BLOCK_INCREMENT_SIZE = increment;
        INTERNAL_FILES_DIR = internal_dir;
        TMP_FILES_DIR = tmp_dir;
    }
};

#endif

/* The global cell store: one growing byte store in blocks of
 * CELL_BLOCK_INCREMENT_SIZE bytes, addressed by a single 64-bit position, where
 * cell arrays bump-allocate their values. Temporary cell arrays allocate the
 * same way in blocks of their own. */
#include "storage/storage_int.h"

char **CELL_BLOCK_LIST = NULL;
unsigned int CELL_BLOCK_LIST_POS = 0;
char *CELL_BLOCK = NULL;
int64_t CELL_STORE_POS = 0;
int64_t CELL_STORE_FREED = 0;
char **CELL_BLOCK_TO_RECYCLE_LIST = NULL;
unsigned int CELL_BLOCK_TO_RECYCLE_LIST_POS = 0;

#define CELL_FILL 'D' /* bytes of a new block that no cell covers */
#define TMP_CELL_STORE_STEP 1000u

void f_mem_init_cell_store(void)
{
    CELL_BLOCK_LIST = (char **)f_calloc_ok(CELL_BLOCK_LIST_LEN, sizeof(char *));
    CELL_BLOCK_TO_RECYCLE_LIST = (char **)f_calloc_ok(CELL_BLOCK_TO_RECYCLE_LIST_LEN, sizeof(char *));
    CELL_BLOCK_LIST_POS = 0;
    CELL_BLOCK = NULL;
    CELL_STORE_POS = 0;
    CELL_STORE_FREED = 0;
    CELL_BLOCK_TO_RECYCLE_LIST_POS = 0;
    MEM_ALLOCATED[CELL_BLOCK_ID] = 0;
}

void f_mem_free_cell_store(void)
{
    f_log("  -> cell block", -1, QV_LOG_GLOBAL, 8);
    if (CELL_BLOCK_LIST)
        for (unsigned int i = 0; i < CELL_BLOCK_LIST_POS; i++) free(CELL_BLOCK_LIST[i]);
    if (CELL_BLOCK_TO_RECYCLE_LIST)
        for (unsigned int i = 0; i < CELL_BLOCK_TO_RECYCLE_LIST_POS; i++) free(CELL_BLOCK_TO_RECYCLE_LIST[i]);
    free(CELL_BLOCK_LIST);
    free(CELL_BLOCK_TO_RECYCLE_LIST);
    CELL_BLOCK_LIST = CELL_BLOCK_TO_RECYCLE_LIST = NULL;
    CELL_BLOCK_LIST_POS = CELL_BLOCK_TO_RECYCLE_LIST_POS = 0;
    CELL_BLOCK = NULL;
    CELL_STORE_POS = CELL_STORE_FREED = 0;
    if (MEM_ALLOCATED) MEM_ALLOCATED[CELL_BLOCK_ID] = 0;
}

/* A kept block is handed out as it is; a new one is filled with 'D'. */
char *f_mem_get_new_block(void)
{
    if (CELL_BLOCK_TO_RECYCLE_LIST_POS > 0)
        return CELL_BLOCK_TO_RECYCLE_LIST[--CELL_BLOCK_TO_RECYCLE_LIST_POS];
    char *block = (char *)malloc((size_t)CELL_BLOCK_INCREMENT_SIZE);
    if (!block) {
        f_log_s("problem when trying to allocate %s", qv_num_text(CELL_BLOCK_INCREMENT_SIZE).s, QV_LOG_GLOBAL,
                10);
        f_error(QV_LOG_GLOBAL, QV_ERR_OUT_OF_MEMORY);
    }
    memset(block, CELL_FILL, (size_t)CELL_BLOCK_INCREMENT_SIZE);
    return block;
}

/* keeps one released block for the next f_mem_get_new_block */
void f_mem_free_block(char *block)
{
    if (CELL_BLOCK_TO_RECYCLE_LIST_POS == 0)
        CELL_BLOCK_TO_RECYCLE_LIST[CELL_BLOCK_TO_RECYCLE_LIST_POS++] = block;
    else
        free(block);
}

/* global store, MEMORY_MUTEX held: a cell never crosses or reaches the end of its block */
static char *_f_mem_malloc_cell_global(int64_t size, int64_t *cell_pos, unsigned int *err)
{
    const int64_t inc = CELL_BLOCK_INCREMENT_SIZE;
    if (size + CELL_STORE_POS >= MEM_ALLOCATED[CELL_BLOCK_ID]) {
        if (size >= inc) {
            fn_log("size (%ld) > CELL_BLOCK_INCREMENT_SIZE (%ld) --> increase CELL_BLOCK_INCREMENT_SIZE "
                   "(needs full clear)",
                   (long)size, (long)inc);
            if (err) {
                *err = QV_ERR_TOO_LARGE;
                return NULL;
            }
            f_error(QV_LOG_MEM_MALLOC, QV_ERR_DOT_EXPECTED);
        }
        if (CELL_BLOCK_LIST_POS >= CELL_BLOCK_LIST_LEN) {
            f_log("cell store full, blocks : %s", (int)CELL_BLOCK_LIST_POS, QV_LOG_MEM_MALLOC, 10);
            f_error(QV_LOG_MEM_MALLOC, QV_ERR_INTERNAL);
        }
        char *block = f_mem_get_new_block();
        MEM_ALLOCATED[CELL_BLOCK_ID] += inc;
        __atomic_store_n(&CELL_BLOCK_LIST[CELL_BLOCK_LIST_POS], block, __ATOMIC_RELEASE);
        CELL_BLOCK = block;
        CELL_STORE_POS = (int64_t)CELL_BLOCK_LIST_POS * inc;
        f_log("  -> position of new block : %s", (int)CELL_BLOCK_LIST_POS, QV_LOG_MEM_MALLOC, 8);
        CELL_BLOCK_LIST_POS++;
    }
    *cell_pos = CELL_STORE_POS;
    CELL_STORE_POS += size;
    return CELL_BLOCK + *cell_pos % inc;
}

/* Own store of a temporary cell array, MEMORY_MUTEX held. A cell too big for a
 * block gets a block of its own size; the next cell then opens a new block. */
static char *_f_mem_malloc_cell_tmp(int64_t size, int64_t *cell_pos, CELL_ARRAY *c, unsigned int *err)
{
    const int64_t inc = c->TMP_CELL_BLOCK_INCREMENT_SIZE;
    const int64_t block_end = (int64_t)c->TMP_CELL_BLOCK_LIST_POS * inc;
    if (size + c->TMP_CELL_STORE_POS < block_end) {
        *cell_pos = c->TMP_CELL_STORE_POS;
        c->TMP_CELL_STORE_POS += size;
        return c->TMP_CELL_BLOCK + *cell_pos % inc;
    }
    const bool own_size = size >= inc;
    const int64_t bytes = own_size ? size + 1 : inc;
    if (own_size) f_log_s("  -> size needed (cell too small) : %s", qv_num_text(size).s, QV_LOG_GLOBAL, 10);
    char *block = (char *)malloc((size_t)bytes);
    if (!block) {
        f_log("TMP_CELL_BLOCK is NULL", -1, QV_LOG_GLOBAL, 10);
        if (err) {
            *err = QV_ERR_TOO_LARGE;
            return NULL;
        }
        f_error(QV_LOG_GLOBAL, QV_ERR_INTERNAL);
    }
    memset(block, CELL_FILL, (size_t)bytes);
    MEM_ALLOCATED[CELL_BLOCK_TMP_ID] += bytes;
    c->TMP_MEM_ALLOCATED += bytes;
    if (c->TMP_CELL_BLOCK_LIST_POS >= c->TMP_CELL_STORE_LEN) {
        unsigned int len = c->TMP_CELL_STORE_LEN + TMP_CELL_STORE_STEP;
        char **list = (char **)f_mem_malloc(SMALL_OBJECT_ID, len * sizeof(char *));
        if (c->TMP_CELL_BLOCK_LIST)
            memcpy(list, c->TMP_CELL_BLOCK_LIST, c->TMP_CELL_STORE_LEN * sizeof(char *));
        f_mem_free(SMALL_OBJECT_ID, c->TMP_CELL_BLOCK_LIST, c->TMP_CELL_STORE_LEN * sizeof(char *));
        c->TMP_CELL_BLOCK_LIST = list;
        c->TMP_CELL_STORE_LEN = len;
    }
    c->TMP_CELL_BLOCK_LIST[c->TMP_CELL_BLOCK_LIST_POS] = block;
    c->TMP_CELL_BLOCK = block;
    *cell_pos = (int64_t)c->TMP_CELL_BLOCK_LIST_POS * inc;
    c->TMP_CELL_BLOCK_LIST_POS++;
    c->TMP_CELL_STORE_POS = own_size ? (int64_t)c->TMP_CELL_BLOCK_LIST_POS * inc : *cell_pos + size;
    return block;
}

char *f_mem_malloc_cell2(int64_t size, int64_t *cell_pos, CELL_ARRAY *tmp_cell_array, unsigned int *err)
{
    QV_ASSERT(size >= 0);
    if (err) *err = 0;
    qv_mutex_guard lock(MEMORY_MUTEX);
    if (tmp_cell_array) return _f_mem_malloc_cell_tmp(size, cell_pos, tmp_cell_array, err);
    return _f_mem_malloc_cell_global(size, cell_pos, err);
}

char *f_mem_malloc_cell(int64_t size, int64_t *cell_pos, CELL_ARRAY *tmp_cell_array)
{
    return f_mem_malloc_cell2(size, cell_pos, tmp_cell_array, NULL);
}

char *f_array_get_pointer(ARRAY *parr, unsigned int iline, CELL_ARRAY *pcarr)
{
    int64_t pos = f_array_get_cell_pos(parr, iline);
    if (pcarr && pcarr->is_tmp == QV_YES) {
        int64_t inc = pcarr->TMP_CELL_BLOCK_INCREMENT_SIZE;
        int64_t iblock = pos / inc;
        if (iblock >= (int64_t)pcarr->TMP_CELL_BLOCK_LIST_POS) return NULL;
        return pcarr->TMP_CELL_BLOCK_LIST[iblock] + pos % inc;
    }
    char *block = __atomic_load_n(&CELL_BLOCK_LIST[pos / CELL_BLOCK_INCREMENT_SIZE], __ATOMIC_ACQUIRE);
    return block ? block + pos % CELL_BLOCK_INCREMENT_SIZE : NULL;
}

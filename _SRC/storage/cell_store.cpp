/* The global cell store: one growing byte store in blocks of
 * CELL_BLOCK_INCREMENT_SIZE bytes, addressed by a single 64-bit position, where
 * cell arrays bump-allocate their values. A listed cell array takes a run of
 * the store under MEMORY_MUTEX and allocates inside it without any lock (each
 * cell array has one writer at a time); runs double with the array's use, so
 * a small array wastes little and a big one rarely takes the lock. Temporary
 * cell arrays allocate the same way in blocks of their own. */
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
#define CELL_RUN_MAX (1 << 20) /* bytes of the biggest run */

/* Changes whenever the store is made, released or compacted: every run taken
 * before then is void. Starts at 1, so a zeroed cell array has no run. */
static uint64_t CELL_STORE_EPOCH = 1;

void _f_cell_store_forget_runs(void)
{
    __atomic_add_fetch(&CELL_STORE_EPOCH, 1, __ATOMIC_RELAXED);
}

void f_mem_init_cell_store(void)
{
    _f_cell_store_wait_prefill();
    CELL_BLOCK_LIST = (char **)f_calloc_ok(CELL_BLOCK_LIST_LEN, sizeof(char *));
    CELL_BLOCK_TO_RECYCLE_LIST = (char **)f_calloc_ok(CELL_BLOCK_TO_RECYCLE_LIST_LEN, sizeof(char *));
    CELL_BLOCK_LIST_POS = 0;
    CELL_BLOCK = NULL;
    CELL_STORE_POS = 0;
    CELL_STORE_FREED = 0;
    CELL_BLOCK_TO_RECYCLE_LIST_POS = 0;
    MEM_ALLOCATED[CELL_BLOCK_ID] = 0;
    _f_cell_store_forget_runs();
}

void f_mem_free_cell_store(void)
{
    _f_cell_store_wait_prefill();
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
    _f_cell_store_forget_runs();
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
    /* trie walks read the blocks at random: on small pages most reads would
     * miss the TLB (the first fill may wait for the system to gather them) */
    f_mem_prefer_huge_pages(block, (size_t)CELL_BLOCK_INCREMENT_SIZE);
    f_mem_fill(block, CELL_FILL, (size_t)CELL_BLOCK_INCREMENT_SIZE);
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

/* The next block is filled on a thread of its own while the store still has
 * room, and kept: a writer that opens it neither fills it nor holds every other
 * writer for the length of the fill. At most one fill runs at a time. */
static bool CELL_BLOCK_PREFILLING = false; /* under MEMORY_MUTEX */
static pthread_cond_t CELL_BLOCK_PREFILLED = PTHREAD_COND_INITIALIZER;

/* The fill starts once a quarter of the current block is taken: a first touch
 * of a whole block can take most of a second on a busy machine, which a bulk
 * load's writers, that open a block every second or so, would all wait for if
 * it started near the block's end. */
static bool _f_cell_store_wants_prefill(int64_t size)
{
    return !CELL_BLOCK_PREFILLING && CELL_BLOCK_TO_RECYCLE_LIST_POS == 0 && CELL_BLOCK_LIST_POS > 0 &&
           CELL_BLOCK_LIST_POS + 1 < CELL_BLOCK_LIST_LEN &&
           size + CELL_RUN_MAX + CELL_STORE_POS >=
               MEM_ALLOCATED[CELL_BLOCK_ID] - CELL_BLOCK_INCREMENT_SIZE / 4 * 3;
}

void _f_cell_store_wait_prefill(void)
{
    qv_mutex_guard lock(MEMORY_MUTEX);
    while (CELL_BLOCK_PREFILLING) pthread_cond_wait(&CELL_BLOCK_PREFILLED, &MEMORY_MUTEX);
}

/* arg: the CPU_COUNT of the statement that started the fill; the thread
 * outlives it, and a later `set` may change the parameter */
static void *_f_cell_store_prefill(void *arg)
{
    const unsigned int cpus = (unsigned int)(uintptr_t)arg;
    char *block = (char *)malloc((size_t)CELL_BLOCK_INCREMENT_SIZE);
    if (block) {
        f_mem_prefer_huge_pages(block, (size_t)CELL_BLOCK_INCREMENT_SIZE);
        f_mem_fill_on(block, CELL_FILL, (size_t)CELL_BLOCK_INCREMENT_SIZE, cpus);
    }
    qv_mutex_guard lock(MEMORY_MUTEX);
    if (block && CELL_BLOCK_TO_RECYCLE_LIST != NULL && CELL_BLOCK_TO_RECYCLE_LIST_POS == 0) {
        CELL_BLOCK_TO_RECYCLE_LIST[CELL_BLOCK_TO_RECYCLE_LIST_POS++] = block;
        block = NULL;
    }
    free(block); /* a block was kept meanwhile; a failed malloc is met again under the lock */
    CELL_BLOCK_PREFILLING = false;
    pthread_cond_broadcast(&CELL_BLOCK_PREFILLED);
    return NULL;
}

/* the fill on a detached thread, or on this one when none can start */
static void _f_cell_store_start_prefill(void)
{
    pthread_attr_t attr;
    pthread_t th;
    bool started = pthread_attr_init(&attr) == 0;
    if (started) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        started = pthread_create(&th, &attr, _f_cell_store_prefill, (void *)(uintptr_t)CPU_COUNT) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!started) _f_cell_store_prefill((void *)(uintptr_t)CPU_COUNT);
}

/* MEMORY_MUTEX held: opens a new block when `size` bytes do not fit before the
 * current block's last byte; NULL (err 221) or fatal when they never fit */
static bool _f_cell_store_make_room(int64_t size, unsigned int *err)
{
    const int64_t inc = CELL_BLOCK_INCREMENT_SIZE;
    /* a fill that runs ends with its block kept, which is taken rather than a
     * second one filled; another writer may have opened it meanwhile */
    for (;;) {
        if (size + CELL_STORE_POS < MEM_ALLOCATED[CELL_BLOCK_ID]) return true;
        if (!CELL_BLOCK_PREFILLING) break;
        pthread_cond_wait(&CELL_BLOCK_PREFILLED, &MEMORY_MUTEX);
    }
    if (size >= inc) {
        fn_log("size (%ld) > CELL_BLOCK_INCREMENT_SIZE (%ld) --> increase CELL_BLOCK_INCREMENT_SIZE "
               "(needs full clear)",
               (long)size, (long)inc);
        if (err) {
            *err = QV_ERR_TOO_LARGE;
            return false;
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
    return true;
}

/* global store, MEMORY_MUTEX held: a cell never crosses or reaches the end of its block */
static char *_f_mem_malloc_cell_global(int64_t size, int64_t *cell_pos, unsigned int *err)
{
    if (!_f_cell_store_make_room(size, err)) return NULL;
    *cell_pos = CELL_STORE_POS;
    CELL_STORE_POS += size;
    return CELL_BLOCK + *cell_pos % CELL_BLOCK_INCREMENT_SIZE;
}

static bool _f_cell_array_take_run(CELL_ARRAY *c, int64_t size, unsigned int *err);

/* A new run of at least `size` bytes for cell array c: as big as the runs it
 * took so far (at most CELL_RUN_MAX), cut to what is left of the current
 * block. The tail of the run it had stays unused. */
static bool _f_cell_array_new_run(CELL_ARRAY *c, int64_t size, unsigned int *err)
{
    bool prefill = false;
    {
        qv_mutex_guard lock(MEMORY_MUTEX);
        if (!_f_cell_array_take_run(c, size, err)) return false;
        prefill = _f_cell_store_wants_prefill(size);
        if (prefill) CELL_BLOCK_PREFILLING = true;
    }
    if (prefill) _f_cell_store_start_prefill();
    return true;
}

/* MEMORY_MUTEX held: the run of _f_cell_array_new_run */
static bool _f_cell_array_take_run(CELL_ARRAY *c, int64_t size, unsigned int *err)
{
    if (!_f_cell_store_make_room(size, err)) return false;
    int64_t want = c->run_bytes < CELL_RUN_MAX ? c->run_bytes : CELL_RUN_MAX;
    if (want < size) want = size;
    const int64_t room =
        MEM_ALLOCATED[CELL_BLOCK_ID] - 1 - CELL_STORE_POS; /* a cell ends below the last byte */
    if (want > room) want = room;
    QV_ASSERT(want >= size);
    c->run_pos = CELL_STORE_POS;
    c->run_end = CELL_STORE_POS + want;
    c->run_block = CELL_BLOCK;
    c->run_bytes += want;
    c->run_epoch = __atomic_load_n(&CELL_STORE_EPOCH, __ATOMIC_RELAXED);
    CELL_STORE_POS += want;
    return true;
}

char *_f_mem_malloc_cell_run(CELL_ARRAY *c, int64_t size, int64_t *cell_pos, unsigned int *err)
{
    QV_ASSERT(size >= 0 && c->is_tmp != QV_YES);
    if (err) *err = 0;
    if (c->run_epoch != __atomic_load_n(&CELL_STORE_EPOCH, __ATOMIC_RELAXED) ||
        size > c->run_end - c->run_pos) {
        if (!_f_cell_array_new_run(c, size, err)) return NULL;
    }
    *cell_pos = c->run_pos;
    c->run_pos += size;
    return c->run_block + *cell_pos % CELL_BLOCK_INCREMENT_SIZE;
}

/* Own store of a temporary cell array, which has one writer: only a new
 * block's accounting takes MEMORY_MUTEX. A cell too big for a block gets a
 * block of its own size; the next cell then opens a new block. */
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
    /* Not filled: a temporary store's bytes are read only where a cell was
     * written, and a big block left untouched costs no memory. Filling it
     * made every grouped select touch 100 MB per group dictionary. */
    {
        qv_mutex_guard lock(MEMORY_MUTEX);
        MEM_ALLOCATED[CELL_BLOCK_TMP_ID] += bytes;
    }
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
    if (tmp_cell_array) return _f_mem_malloc_cell_tmp(size, cell_pos, tmp_cell_array, err);
    qv_mutex_guard lock(MEMORY_MUTEX);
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

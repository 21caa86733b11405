/* Memory accounting: every allocation of the server goes through f_mem_malloc /
 * f_mem_free under an object id; ids are registered by name at start-up and
 * the report breaks memory down by id. Also the memory-step table. */
#include <sys/mman.h>

#include <algorithm>
#include <bit>

#include <vector>

#include "storage/storage_int.h"

unsigned int OBJECT_ID_POS = 0;
char **OBJECT_ID_TO_OBJECT_NAME = NULL;
int64_t *MEM_ALLOCATED = NULL;
int64_t *MEM_FREED = NULL;
pthread_mutex_t MEMORY_MUTEX = PTHREAD_MUTEX_INITIALIZER;

unsigned int *MEMORY_STEP = NULL;
unsigned int MEMORY_STEP_SIZE = 20000000;
/* entries actually held: the steps are a pure function of n, so only the small
 * sizes that lists use constantly are tabled; the rest is computed */
static const unsigned int MEMORY_STEP_TABLE_MAX = 1u << 16;
static unsigned int MEMORY_STEP_LEN = 0;

static const char *const REGISTERED_NAMES[] = {
    "REMOVE_SIZE_ID", "SMALL_OBJECT",   "SMALL_OBJECT2", "SMALL_OBJECT3",  "SMALL_OBJECT4",   "SMALL_OBJECT5",
    "SMALL_OBJECT13", "SMALL_OBJECT14", "INTERSEC1",     "INTERSEC2",      "INTERSEC3",       "INTERSEC4",
    "SELECT",         "MAX_PERF_ID",    "WHERE",         "COL_TYPE_CHECK", "GROUP_BY",        "FILE_LOAD_MEM",
    "CELL_BLOCK",     "TMP_CELL_BLOCK", "MEMORY_STEP",   "PERMISSIONS",    "ILINE_TO_MEMORY", "OTHERS"};

/* ---------------------------------------------------------------- object ids */

void f_mem_init_object_ids(void)
{
    /* calloc: the big tables cost memory only for the ids in use */
    OBJECT_ID_TO_OBJECT_NAME = (char **)calloc(OBJECT_ID_LEN, sizeof(char *));
    MEM_ALLOCATED = (int64_t *)calloc(OBJECT_ID_LEN, sizeof(int64_t));
    MEM_FREED = (int64_t *)calloc(OBJECT_ID_LEN, sizeof(int64_t));
    if (!OBJECT_ID_TO_OBJECT_NAME || !MEM_ALLOCATED || !MEM_FREED) {
        f_log("problem when trying to allocate %s", (int)OBJECT_ID_LEN, QV_LOG_GLOBAL, 10);
        f_error(QV_LOG_GLOBAL, QV_ERR_OUT_OF_MEMORY);
    }
    OBJECT_ID_POS = 0;
    for (const char *name : REGISTERED_NAMES) f_mem_get_object_id2(name, QV_YES);
    QV_ASSERT(OBJECT_ID_POS == OTHERS_ID + 1);
}

void f_mem_free_object_ids(void)
{
    if (OBJECT_ID_TO_OBJECT_NAME)
        for (unsigned int i = 0; i < OBJECT_ID_POS; i++) free(OBJECT_ID_TO_OBJECT_NAME[i]);
    free(OBJECT_ID_TO_OBJECT_NAME);
    free(MEM_ALLOCATED);
    free(MEM_FREED);
    OBJECT_ID_TO_OBJECT_NAME = NULL;
    MEM_ALLOCATED = MEM_FREED = NULL;
    OBJECT_ID_POS = 0;
}

unsigned int f_mem_get_object_id2(const char *object_name, unsigned int is_init)
{
    for (unsigned int i = 0; i < OBJECT_ID_POS; i++)
        if (strcmp(OBJECT_ID_TO_OBJECT_NAME[i], object_name) == 0) return i;
    if (OBJECT_ID_POS >= OBJECT_ID_LEN) f_error(QV_LOG_MEM_GET_OBJECT_ID, QV_ERR_INTERNAL);
    if (is_init != QV_YES) return OTHERS_ID;
    unsigned int id = OBJECT_ID_POS;
    OBJECT_ID_TO_OBJECT_NAME[id] = strdup(object_name);
    MEM_ALLOCATED[id] = 0;
    MEM_FREED[id] = 0;
    OBJECT_ID_POS++;
    return id;
}

unsigned int f_mem_get_object_id(const char *object_name)
{
    return f_mem_get_object_id2(object_name, QV_NO);
}

/* ---------------------------------------------------------------- allocation */

void *f_mem_malloc(unsigned int object_id, size_t size)
{
    if (size == 0) return NULL;
    if (DEBUG_MEM == QV_YES && MEM_ALLOCATED) {
        qv_mutex_guard lock(MEMORY_MUTEX);
        MEM_ALLOCATED[object_id] += (int64_t)size;
    }
    void *block = calloc(1, size);
    if (!block) {
        f_log_s("problem when trying to allocate %s", qv_num_text((int64_t)size).s, QV_LOG_GLOBAL, 10);
        f_error(QV_LOG_GLOBAL, QV_ERR_OUT_OF_MEMORY);
    }
    return block;
}

void f_mem_touch(void *block, size_t size)
{
    /* volatile: the compiler drops a plain store of a zero into calloc memory */
    volatile char *p = (volatile char *)block;
    for (size_t at = 0; at < size; at += 4096) p[at] = 0;
}

void f_mem_prefer_huge_pages(void *block, size_t size)
{
    const uintptr_t huge = 2u << 20, from = ((uintptr_t)block + huge - 1) & ~(huge - 1),
                    to = ((uintptr_t)block + size) & ~(huge - 1);
    if (to > from) madvise((void *)from, to - from, MADV_HUGEPAGE); /* a hint: small pages work too */
}

void *f_mem_malloc_huge(unsigned int object_id, size_t size)
{
    const size_t huge = 2u << 20;
    QV_ASSERT(size > 0 && size % huge == 0);
    /* mapped a huge page longer, then cut to a huge page bound at both ends */
    char *map = (char *)mmap(NULL, size + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        f_log_s("problem when trying to map %s", qv_num_text((int64_t)size).s, QV_LOG_GLOBAL, 10);
        f_error(QV_LOG_GLOBAL, QV_ERR_OUT_OF_MEMORY);
    }
    char *block = (char *)(((uintptr_t)map + huge - 1) & ~(uintptr_t)(huge - 1));
    const size_t head = (size_t)(block - map);
    if (head > 0) munmap(map, head);
    munmap(block + size, huge - head);
    madvise(block, size, MADV_HUGEPAGE); /* a hint: small pages work too */
    if (DEBUG_MEM == QV_YES && MEM_ALLOCATED) {
        qv_mutex_guard lock(MEMORY_MUTEX);
        MEM_ALLOCATED[object_id] += (int64_t)size;
    }
    return block;
}

void f_mem_free_huge(unsigned int object_id, void *block, size_t size)
{
    if (!block) return;
    if (DEBUG_MEM == QV_YES && MEM_FREED) {
        qv_mutex_guard lock(MEMORY_MUTEX);
        MEM_FREED[object_id] += (int64_t)size;
    }
    munmap(block, size);
}

#define MEM_FILL_PART (16u << 20) /* bytes of a parallel fill's part at least */

void f_mem_fill(void *block, int byte, size_t size)
{
    f_mem_fill_on(block, byte, size, CPU_COUNT);
}

void f_mem_fill_on(void *block, int byte, size_t size, unsigned int cpus)
{
    const size_t huge = 2u << 20;
    const unsigned int parts =
        (unsigned int)std::min<size_t>(std::max(cpus / 2, 1u), size / MEM_FILL_PART + 1);
    const uintptr_t start = (uintptr_t)block, end = start + size;
    /* the parts meet at huge page bounds: a page is faulted in by one thread */
    auto bound = [&](unsigned int p) {
        if (p == 0) return start;
        if (p == parts) return end;
        return std::max(start, (start + size / parts * p) & ~(uintptr_t)(huge - 1));
    };
    qv_on_threads(parts, [&](unsigned int p) {
        const uintptr_t from = bound(p), to = bound(p + 1);
        if (to > from) memset((void *)from, byte, to - from);
    });
}

void f_mem_free(unsigned int object_id, void *block, size_t size)
{
    if (DEBUG_MEM == QV_YES && MEM_FREED) {
        qv_mutex_guard lock(MEMORY_MUTEX);
        if (object_id == CELL_BLOCK_ID)
            CELL_STORE_FREED += (int64_t)size;
        else
            MEM_FREED[object_id] += (int64_t)size;
    }
    /* cells live in the store's blocks: they come back only by defragmentation */
    if (object_id != CELL_BLOCK_ID && block) free(block);
}

void f_mem_free_s(unsigned int object_id, char *string)
{
    if (string) f_mem_free(object_id, string, strlen(string) + 1);
}

/* ---------------------------------------------------------------- memory step */

/* Entry n is 1 for n <= 1, else the smallest power of two not below n. The table
 * is built once and never rebuilt: insert threads read it concurrently, and
 * entries beyond it are computed the same way. */
void f_init_memory_step(void)
{
    if (MEMORY_STEP) return;
    f_log("loading memory step converter", -1, QV_LOG_INIT, 8);
    f_log("  -> size : %s", (int)MEMORY_STEP_SIZE, QV_LOG_INIT, 8);
    unsigned int len = MEMORY_STEP_SIZE < MEMORY_STEP_TABLE_MAX ? MEMORY_STEP_SIZE : MEMORY_STEP_TABLE_MAX;
    unsigned int *table = (unsigned int *)f_mem_malloc(MEMORY_STEP_ID, (size_t)len * sizeof(unsigned int));
    for (unsigned int n = 0; n < len; n++) table[n] = n <= 1 ? 1u : std::bit_ceil(n);
    MEMORY_STEP_LEN = len;
    __atomic_store_n(&MEMORY_STEP, table, __ATOMIC_RELEASE);
    f_log("  -> done ", -1, QV_LOG_INIT, 8);
}

void f_free_memory_step(void)
{
    f_log("dropping memory step from memory", -1, QV_LOG_GLOBAL, 10);
    f_mem_free(MEMORY_STEP_ID, MEMORY_STEP, (size_t)MEMORY_STEP_LEN * sizeof(unsigned int));
    MEMORY_STEP = NULL;
    MEMORY_STEP_LEN = 0;
}

unsigned int f_get_mem_step(unsigned int n)
{
    const unsigned int *table = __atomic_load_n(&MEMORY_STEP, __ATOMIC_ACQUIRE);
    if (table && n < MEMORY_STEP_LEN) return table[n];
    /* beyond 2^31 no power of two fits: the list is then always "full" at n */
    return n <= 1 ? 1u : n > (1u << 31) ? n : std::bit_ceil(n);
}

/* ---------------------------------------------------------------- report */

static void _f_mem_log_mb(const char *text, int64_t bytes)
{
    f_log(text, (int)(bytes / 1000000), QV_LOG_MEM_STATUS, 8);
}

/* the counters as they stood at one moment: writers change them under
 * MEMORY_MUTEX, and the report is written outside it */
struct mem_snapshot {
    std::vector<int64_t> allocated, freed;
    int64_t cell_store_pos = 0, cell_store_freed = 0;
};

static mem_snapshot _f_mem_snapshot(void)
{
    mem_snapshot m;
    qv_mutex_guard lock(MEMORY_MUTEX);
    m.allocated.assign(MEM_ALLOCATED, MEM_ALLOCATED + OBJECT_ID_POS);
    m.freed.assign(MEM_FREED, MEM_FREED + OBJECT_ID_POS);
    m.cell_store_pos = CELL_STORE_POS;
    m.cell_store_freed = CELL_STORE_FREED;
    return m;
}

static void _f_mem_status_id(const mem_snapshot &m, unsigned int id)
{
    f_log_s("OBJECT_NAME : %s", OBJECT_ID_TO_OBJECT_NAME[id], QV_LOG_MEM_STATUS, 8);
    _f_mem_log_mb("MEM_ALLOCATED : %s MB", m.allocated[id]);
    _f_mem_log_mb("MEM_FREED : %s MB", m.freed[id]);
    _f_mem_log_mb("MEM_CURRENT : %s MB", m.allocated[id] - m.freed[id]);
    if (id == CELL_BLOCK_ID) {
        _f_mem_log_mb("CELL_STORE_POS : %s MB", m.cell_store_pos);
        _f_mem_log_mb("CELL_STORE_FREED : %s MB", m.cell_store_freed);
        _f_mem_log_mb("REAL MEM_CURRENT : %s MB", m.cell_store_pos - m.cell_store_freed);
    }
    f_log("--", -1, QV_LOG_MEM_STATUS, 8);
}

void f_mem_status(char option)
{
    storage_hooks.show_engine_memory();
    if (!MEM_ALLOCATED) return;
    const mem_snapshot m = _f_mem_snapshot();
    int64_t allocated = 0, freed = 0;
    for (unsigned int id = 0; id < OBJECT_ID_POS; id++) {
        if (option == 'd' || (option == 's' && m.allocated[id] > 10000000)) _f_mem_status_id(m, id);
        allocated += m.allocated[id];
        freed += m.freed[id];
    }
    if (option == '1') {
        _f_mem_log_mb("TOTAL MEM_CURRENT : %s MB", allocated - freed);
        return;
    }
    _f_mem_log_mb("TOTAL MEM_ALLOCATED : %s MB", allocated);
    _f_mem_log_mb("TOTAL MEM_FREED : %s MB", freed);
    _f_mem_log_mb("TOTAL MEM_CURRENT : %s MB", allocated - freed);
    storage_hooks.memory_by_object_type();
    for (int i = 0; i < 3; i++) f_log("--", -1, QV_LOG_MEM_STATUS, 8);
}

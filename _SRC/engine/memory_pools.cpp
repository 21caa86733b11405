/* The query engine's memory: the TEMP blocks other subsystems borrow, the
 * counted PERM blocks of image contents, the MAP counter of mapped image files,
 * and the reset of every start and bounce. */
#include <sys/mman.h>

#include "catalog/catalog.h"
#include "engine/engine.h"
#include "engine/engine_int.h"

pthread_mutex_t f_audit_malloc_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t f_max_perf_refresh_online_count_mutex = PTHREAD_MUTEX_INITIALIZER;

struct max_perf *IN_MEMORY_PARAMS = NULL;
unsigned int IN_MEMORY_PARAMS_LEN = 0;
struct max_perf ***VIEM_POS_2_IN_MEMORY_PARAMS = NULL;
int *VIEM_POS_2_IN_MEMORY_PARAMS_POS = NULL;
char *PERM_MEMORY = NULL;
int64_t PERM_MEMORY_POS = 0;
char *MAP_MEMORY = NULL;
int64_t MAP_MEMORY_POS = 0;
int64_t TEMP_MEMORY_POS = 0;
int64_t *DEBUG_MEM_VALS = NULL;
void *_MAX_PERF_FILTER_COL_TYPE = NULL;
void *_MAX_PERF_FILTER_FN = NULL;

/* a bounce gives back what the previous run's images held, so that the next
 * build starts from an empty store */
static void _f_release_store(void)
{
    if (!IN_MEMORY_PARAMS) return;
    for (unsigned int i = 0; i < IN_MEMORY_PARAMS_LEN; i++) {
        MAX_PERF *p = &IN_MEMORY_PARAMS[i];
        if (p->view_name == NULL) continue;
        if (p->bytes && p->is_map == QV_YES)
            munmap(p->bytes, (size_t)p->_size_bck);
        else if (p->bytes)
            f_mp_perm_release(p->_size_bck ? (size_t)p->_size_bck : MP_ZERO_BLOCK, p->bytes);
        if (p->comp) f_comp_free_raw(p->comp);
        free(p->view_name);
        free(p->filename);
    }
    free(IN_MEMORY_PARAMS);
    if (VIEM_POS_2_IN_MEMORY_PARAMS)
        for (unsigned int v = 0; v < GLOBAL_OBJECT_LIST_LEN; v++) free(VIEM_POS_2_IN_MEMORY_PARAMS[v]);
    free(VIEM_POS_2_IN_MEMORY_PARAMS);
    free(VIEM_POS_2_IN_MEMORY_PARAMS_POS);
}

void f_init_max_perf_pools(void)
{
    _f_release_store();
    f_mp_group_tables_release();
    IN_MEMORY_PARAMS = NULL;
    IN_MEMORY_PARAMS_LEN = 0;
    VIEM_POS_2_IN_MEMORY_PARAMS = NULL;
    VIEM_POS_2_IN_MEMORY_PARAMS_POS = NULL;
    PERM_MEMORY = NULL;
    PERM_MEMORY_POS = 0;
    MAP_MEMORY = NULL;
    MAP_MEMORY_POS = 0;
    TEMP_MEMORY_POS = 0;
    DEBUG_MEM_VALS = NULL;
}

/* Large PERM blocks (whole images) are their own mappings, so that a rebuilt
 * image is resized in place. They take plain pages: asking for huge pages
 * made the kernel compact memory at each first touch, which nearly doubled
 * the time of a refresh when memory is fragmented, and the kernels read
 * images in order no faster with them. The value tables read at random by
 * code are the exception (f_mp_perm_prefer_huge). The size given back at
 * release tells which kind a block is. */
#define MP_MAP_BLOCK (4u << 20)
#define MP_MAP_ROUND (2u << 20)

static size_t _f_map_size(size_t size)
{
    return (size + MP_MAP_ROUND - 1) / MP_MAP_ROUND * MP_MAP_ROUND;
}

static void *_f_perm_alloc(size_t size)
{
    if (size < MP_MAP_BLOCK) return malloc(size);
    void *block = mmap(NULL, _f_map_size(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? NULL : block;
}

/* A table read at random across megabytes misses the TLB on nearly every
 * read with small pages (a page walk each, nested under a hypervisor); its
 * huge pages hold it in a few entries. Only a mapping of its own: a heap
 * block shares its pages. */
void f_mp_perm_prefer_huge(void *block, size_t size)
{
    if (block != NULL && size >= MP_MAP_BLOCK) f_mem_prefer_huge_pages(block, _f_map_size(size));
}

void f_mp_perm_release(size_t size, void *block)
{
    if (size >= MP_MAP_BLOCK)
        munmap(block, _f_map_size(size));
    else
        free(block);
}

/* PERM blocks are counted, not zeroed */
void *f_max_perf_malloc_perm(size_t size)
{
    if (size == 0) return NULL;
    {
        qv_mutex_guard guard(f_audit_malloc_mutex);
        PERM_MEMORY_POS += (int64_t)size;
    }
    void *block = _f_perm_alloc(size);
    if (block == NULL) f_error(QV_LOG_GLOBAL, QV_ERR_OUT_OF_MEMORY);
    return block;
}

/* A mapped block resized in place: a shrunk tail goes back to the system, a
 * grown one is added by mremap, which keeps the pages already faulted in.
 * NULL when the kernel refuses. */
static void *_f_map_resize(void *block, size_t old_size, size_t size)
{
    size_t old_len = _f_map_size(old_size), len = _f_map_size(size);
    if (len < old_len) munmap((char *)block + len, old_len - len);
    if (len <= old_len) return block;
    void *grown = mremap(block, old_len, len, MREMAP_MAYMOVE);
    return grown == MAP_FAILED ? NULL : grown;
}

/* The block of an image computed again, made to hold `size` bytes; its
 * contents are not kept. A rebuild thus rewrites pages it already holds
 * instead of faulting in fresh ones that the kernel must zero first, and only
 * the image's own block is taken back, so nothing is held beyond the images.
 * The count follows the new size. */
void *f_max_perf_realloc_perm(size_t old_size, void *block, size_t size)
{
    if (block == NULL || old_size == 0) return f_max_perf_malloc_perm(size);
    void *kept = NULL;
    if (old_size >= MP_MAP_BLOCK && size >= MP_MAP_BLOCK)
        kept = _f_map_resize(block, old_size, size);
    else if (old_size < MP_MAP_BLOCK && size < MP_MAP_BLOCK && size != 0 && size <= old_size &&
             size >= old_size / 2)
        kept = block; /* a heap block: free() needs no size */
    if (kept == NULL) {
        f_max_perf_mem_free_perm(old_size, block);
        return f_max_perf_malloc_perm(size);
    }
    qv_mutex_guard guard(f_audit_malloc_mutex);
    PERM_MEMORY_POS += (int64_t)size - (int64_t)old_size;
    return kept;
}

void f_max_perf_mem_free_perm(size_t size, void *block)
{
    {
        qv_mutex_guard guard(f_audit_malloc_mutex);
        PERM_MEMORY_POS -= (int64_t)size;
    }
    if (size != 0) f_mp_perm_release(size, block);
}

void f_max_perf_malloc_map(size_t size)
{
    qv_mutex_guard guard(f_audit_malloc_mutex);
    MAP_MEMORY_POS += (int64_t)size;
}

void f_max_perf_free_map(size_t size)
{
    qv_mutex_guard guard(f_audit_malloc_mutex);
    MAP_MEMORY_POS -= (int64_t)size;
}

void f_max_perf_log_i(const char *s, int val)
{
    f_log(s, val, QV_LOG_MAX_PERFORMANCE, 10);
}

void f_max_perf_log_s(const char *s, const char *val)
{
    f_log_s(s, val, QV_LOG_MAX_PERFORMANCE, 10);
}

void f_max_perf_log_i_show(const char *s, int val)
{
    f_log(s, val, QV_LOG_MAX_PERFORMANCE_2, 10);
}

/* gigabytes as "%f", followed by the byte count below 1,000,000 bytes */
static void f_show_pool(const char *gb_line, const char *b_line, int64_t bytes)
{
    char gb[64];
    snprintf(gb, sizeof gb, "%f", (double)bytes / 1e9);
    f_max_perf_log_s(gb_line, gb);
    if (bytes < 1000000) {
        char b[32];
        snprintf(b, sizeof b, "%lld", (long long)bytes);
        f_max_perf_log_s(b_line, b);
    }
}

void f_max_perf_show_memory(void)
{
    int64_t temp, perm, map;
    { /* builds beside the report count under the lock */
        qv_mutex_guard guard(f_audit_malloc_mutex);
        temp = TEMP_MEMORY_POS;
        perm = PERM_MEMORY_POS;
        map = MAP_MEMORY_POS;
    }
    f_show_pool("  -> TEMP memory used : %s GB", "  -> TEMP memory used : %s B", temp);
    f_show_pool("  -> PERM memory used : %s GB", "  -> PERM memory used : %s B", perm);
    f_show_pool("  -> MAP memory used : %s GB", "  -> MAP memory used : %s B", map);
}

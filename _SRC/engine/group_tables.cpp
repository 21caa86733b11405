/* The per-thread group tables of kernel copies (accumulators, line flags,
 * booster maps, distinct-count records): sized by the plan's group lines or
 * key space, but a thread touches only the lines it numbers. Fresh pages cost a
 * fault and a zeroing each, so large tables are kept between selects: whoever
 * gives one back has put the entries it used back to their start state, and
 * the next copy that asks for the same size and kind takes it as new. Small
 * tables come from the plain allocator. */
#include <string.h>

#include <vector>

#include "engine/engine_int.h"

#define GT_POOLED_MIN (64u << 10)      /* smaller tables are not kept */
#define GT_POOLED_MAX (64u << 20)      /* nor larger ones */
#define GT_POOL_BYTES_MIN (256u << 20) /* what the spare tables may hold in all, at least */
#define GT_SPARES_MAX 512              /* and at most this many of them */
#define GT_KIND_FILL 0xFFFFFFFFull     /* kinds up to this are 32-bit start values */

typedef struct gt_spare {
    void *table;
    size_t bytes;
    uint64_t kind;
} GT_SPARE;

/* a plain array, never destroyed: the spares stay reachable until the end */
static pthread_mutex_t _gt_mutex = PTHREAD_MUTEX_INITIALIZER;
static GT_SPARE _gt_spares[GT_SPARES_MAX]; /* oldest first */
static unsigned int _gt_spare_count = 0;
static size_t _gt_spare_bytes = 0;

/* takes spare i out, keeping the others in their order; under the mutex */
static void *_f_take(unsigned int i)
{
    void *t = _gt_spares[i].table;
    _gt_spare_bytes -= _gt_spares[i].bytes;
    memmove(&_gt_spares[i], &_gt_spares[i + 1], (_gt_spare_count - i - 1) * sizeof(GT_SPARE));
    _gt_spare_count--;
    return t;
}

static bool _f_pooled(size_t bytes)
{
    return bytes >= GT_POOLED_MIN && bytes <= GT_POOLED_MAX;
}

/* Every kernel thread of a select takes its own key map, sized by the key
 * space: the spares hold one of the largest kept size per core, so that the
 * next select's copies all find theirs instead of faulting in fresh pages. */
static size_t _f_pool_bytes_max(void)
{
    size_t per_core = (size_t)CPU_COUNT * GT_POOLED_MAX;
    return per_core > GT_POOL_BYTES_MIN ? per_core : GT_POOL_BYTES_MIN;
}

void *f_mp_group_table_spare(size_t bytes, uint64_t kind)
{
    if (!_f_pooled(bytes)) return NULL;
    qv_mutex_guard guard(_gt_mutex);
    for (unsigned int i = 0; i < _gt_spare_count; i++)
        if (_gt_spares[i].bytes == bytes && _gt_spares[i].kind == kind) return _f_take(i);
    return NULL;
}

bool f_mp_group_table_keeps(size_t bytes)
{
    return _f_pooled(bytes);
}

void f_mp_group_table_keep(void *table, size_t bytes, uint64_t kind)
{
    if (table == NULL) return;
    if (!_f_pooled(bytes)) {
        free(table);
        return;
    }
    /* the oldest spares make room */
    std::vector<void *> dropped;
    const size_t max_bytes = _f_pool_bytes_max();
    {
        qv_mutex_guard guard(_gt_mutex);
        while (_gt_spare_count > 0 &&
               (_gt_spare_count == GT_SPARES_MAX || _gt_spare_bytes + bytes > max_bytes))
            dropped.push_back(_f_take(0));
        _gt_spares[_gt_spare_count++] = {table, bytes, kind};
        _gt_spare_bytes += bytes;
    }
    for (void *t : dropped) free(t);
}

/* ---- tables whose every entry starts at one 32-bit value */

static uint64_t _f_fill_kind(int fill)
{
    return (uint64_t)(uint32_t)fill;
}

static void _f_fill(void *table, size_t bytes, int fill)
{
    if (fill == 0) {
        memset(table, 0, bytes);
        return;
    }
    int *t = (int *)table;
    for (size_t i = 0; i < bytes / sizeof(int); i++) t[i] = fill;
}

void *f_mp_group_table(size_t bytes, int fill)
{
    /* a byte table can only start at zero (the `no` of byte maps) */
    QV_ASSERT(fill == 0 || bytes % sizeof(int) == 0);
    if (bytes == 0) bytes = sizeof(int);
    void *t = f_mp_group_table_spare(bytes, _f_fill_kind(fill));
    if (t != NULL) return t;
    t = f_malloc_ok(bytes);
    _f_fill(t, bytes, fill);
    return t;
}

void f_mp_group_table_give(void *table, size_t bytes, int fill, size_t used_bytes)
{
    if (table == NULL) return;
    if (bytes == 0) bytes = sizeof(int);
    if (_f_pooled(bytes)) _f_fill(table, used_bytes < bytes ? used_bytes : bytes, fill);
    f_mp_group_table_keep(table, bytes, _f_fill_kind(fill));
}

void f_mp_group_map_give(int *map, size_t len, const int *keys, int64_t key_count)
{
    if (map == NULL) return;
    size_t bytes = (len == 0 ? 1 : len) * sizeof(int);
    if (_f_pooled(bytes))
        for (int64_t g = 0; g < key_count; g++) {
            QV_ASSERT(keys[g] >= 0 && (size_t)keys[g] < len);
            map[keys[g]] = -1;
        }
    f_mp_group_table_keep(map, bytes, _f_fill_kind(-1));
}

uint64_t f_mp_group_kind(uint64_t shape)
{
    QV_ASSERT(shape < UINT64_MAX - GT_KIND_FILL);
    return GT_KIND_FILL + 1 + shape;
}

void f_mp_group_tables_release(void)
{
    qv_mutex_guard guard(_gt_mutex);
    for (unsigned int i = 0; i < _gt_spare_count; i++) free(_gt_spares[i].table);
    _gt_spare_count = 0;
    _gt_spare_bytes = 0;
}

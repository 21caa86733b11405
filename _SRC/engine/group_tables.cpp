/* The per-thread group tables of kernel copies (accumulators, line flags,
 * booster maps): sized by the plan's group lines or key space, but a thread
 * touches only the lines it numbers. Fresh pages cost a fault and a zeroing
 * each, so large tables are kept between selects: whoever gives one back puts
 * the entries it used back to the table's start value, and the next copy takes
 * it as new. Small tables come from the plain allocator. */
#include <string.h>

#include <vector>

#include "engine/engine_int.h"

#define GT_POOLED_MIN (64u << 10)     /* smaller tables are not kept */
#define GT_POOLED_MAX (64u << 20)     /* nor larger ones */
#define GT_POOL_BYTES_MAX (512u << 20) /* what the spare tables may hold in all */

typedef struct gt_spare {
    void *table;
    size_t bytes;
    int fill;
} GT_SPARE;

static pthread_mutex_t _gt_mutex = PTHREAD_MUTEX_INITIALIZER;
static std::vector<GT_SPARE> _gt_spares;
static size_t _gt_spare_bytes = 0;

static bool _f_pooled(size_t bytes)
{
    return bytes >= GT_POOLED_MIN && bytes <= GT_POOLED_MAX;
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
    if (_f_pooled(bytes)) {
        qv_mutex_guard guard(_gt_mutex);
        for (size_t i = 0; i < _gt_spares.size(); i++) {
            if (_gt_spares[i].bytes != bytes || _gt_spares[i].fill != fill) continue;
            void *t = _gt_spares[i].table;
            _gt_spares.erase(_gt_spares.begin() + (long)i);
            _gt_spare_bytes -= bytes;
            return t;
        }
    }
    void *t = f_malloc_ok(bytes);
    _f_fill(t, bytes, fill);
    return t;
}

/* keeps a table whose entries all hold their start value again; the oldest
 * spares go when the pool would hold too much */
static void _f_keep(void *table, size_t bytes, int fill)
{
    std::vector<void *> dropped;
    {
        qv_mutex_guard guard(_gt_mutex);
        while (!_gt_spares.empty() && _gt_spare_bytes + bytes > GT_POOL_BYTES_MAX) {
            dropped.push_back(_gt_spares.front().table);
            _gt_spare_bytes -= _gt_spares.front().bytes;
            _gt_spares.erase(_gt_spares.begin());
        }
        _gt_spares.push_back({table, bytes, fill});
        _gt_spare_bytes += bytes;
    }
    for (void *t : dropped) free(t);
}

void f_mp_group_table_give(void *table, size_t bytes, int fill, size_t used_bytes)
{
    if (table == NULL) return;
    if (bytes == 0) bytes = sizeof(int);
    if (!_f_pooled(bytes)) {
        free(table);
        return;
    }
    _f_fill(table, used_bytes < bytes ? used_bytes : bytes, fill);
    _f_keep(table, bytes, fill);
}

void f_mp_group_map_give(int *map, size_t len, const int *keys, int64_t key_count)
{
    if (map == NULL) return;
    size_t bytes = (len == 0 ? 1 : len) * sizeof(int);
    if (!_f_pooled(bytes)) {
        free(map);
        return;
    }
    for (int64_t g = 0; g < key_count; g++) {
        QV_ASSERT(keys[g] >= 0 && (size_t)keys[g] < len);
        map[keys[g]] = -1;
    }
    _f_keep(map, bytes, -1);
}

void f_mp_group_tables_release(void)
{
    qv_mutex_guard guard(_gt_mutex);
    for (const GT_SPARE &s : _gt_spares) free(s.table);
    _gt_spares.clear();
    _gt_spare_bytes = 0;
}

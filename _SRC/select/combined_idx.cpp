/* The combined group index: numbers multi-column group-by keys densely, in the
 * order of first arrival, by walking one small table per 4-bit chunk of each
 * column's ival. Used by one thread at a time; nothing is locked. */
#include <string>

#include "select/select.h"

// Turns a multi-column key into a group number and reports whether the key is new.
// f_combined_idx_put tries the hash group-by context, then a direct table on one column, then the
// walk through the levels, and all three draw new numbers from one sequence. The ivals of each new
// group are stored by group number; the direct path needs them to compare keys and to build its
// table. The factory must run first, and f_combined_idx_drop frees what it and the puts allocated.
#define CIDX_CHUNK_BITS 4
#define CIDX_IVAL_TABLE_START 10
#define CIDX_HC_LIMIT 10000000
// Keeps the doubled table length of f_combined_idx_realloc, below 2,000,000,000, within an int.
#define CIDX_ENTRY_LIMIT 1000000000LL
#define CIDX_LOG_GLOBAL 43
#define CIDX_HGB_NAME "foo"

static int *_f_cidx_ints(size_t count, int fill)
{
    // A count of 0 still allocates one entry.
    int *t = (int *)f_malloc_ok((count ? count : 1) * sizeof(int));
    for (size_t i = 0; i < count; i++) t[i] = fill;
    return t;
}

/* grows a per-level list to `len` entries */
template <typename T> static void _f_cidx_grow(T *&list, int old_len, int len)
{
    // Entries past old_len are left unset, so the caller must fill them. The copy is bytewise,
    // which suits the plain ints and pointers used here.
    T *bigger = (T *)f_malloc_ok((size_t)len * sizeof(T));
    if (old_len > 0) memcpy(bigger, list, (size_t)old_len * sizeof(T));
    free(list);
    list = bigger;
}

static void _f_cidx_add_level(COMBINED_IDX *c, int col, int bits)
{
    // The five lists share the index k and must grow together. One column of 10 bits needs three
    // levels, of 4, 4 and 2 bits, but starts with room for two, so the third doubles the room to
    // 4.
    if (c->cival_len == c->level_alloc) {
        int len = c->level_alloc * 2;
        _f_cidx_grow(c->gby_col_poss, c->cival_len, len);
        _f_cidx_grow(c->cival_lens, c->cival_len, len);
        _f_cidx_grow(c->cival_2_ival_smalls, c->cival_len, len);
        _f_cidx_grow(c->ival_small_counts, c->cival_len, len);
        _f_cidx_grow(c->ival_bit_counts, c->cival_len, len);
        c->level_alloc = len;
    }
    int k = c->cival_len++;
    c->gby_col_poss[k] = col;
    c->ival_bit_counts[k] = bits;
    c->cival_lens[k] = 1 << bits;
    c->cival_2_ival_smalls[k] = _f_cidx_ints((size_t)c->cival_lens[k], -1);
    c->ival_small_counts[k] = 0;
}

/* the list text of a per-level list: numbers joined by '/' */
static std::string _f_combined_idx_print(const int *values, int count)
{
    std::string text;
    for (int i = 0; i < count; i++) {
        if (i > 0) text += '/';
        text += std::to_string(values[i]);
    }
    return text;
}

void f_combined_idx_print(COMBINED_IDX *c)
{
    if (LOG_VERBOSE == 'n') return;
    char line[1024];
    // The temporary strings live until the call ends, so their c_str pointers are good here; a
    // text longer than the buffer is cut.
    snprintf(line, sizeof line, "cidx, poss: %10s, bit_counts: %15s, lens: %20s, counts: %20s, hc_col: %2d",
             _f_combined_idx_print(c->gby_col_poss, c->cival_len).c_str(),
             _f_combined_idx_print(c->ival_bit_counts, c->cival_len).c_str(),
             _f_combined_idx_print(c->cival_lens, c->cival_len).c_str(),
             _f_combined_idx_print(c->ival_small_counts, c->cival_len).c_str(), c->hc_gby_col_pos);
    f_log_s("%s", line, CIDX_LOG_GLOBAL, 10);
}

COMBINED_IDX *f_combined_idx_factory(int gby_col_count, const int *bit_counts)
{
    QV_ASSERT(gby_col_count > 0);
    COMBINED_IDX *c = (COMBINED_IDX *)f_malloc_ok(sizeof(COMBINED_IDX));
    // The zeros count: tables that are never built stay NULL for the drop, and the group count
    // without levels starts at 0.
    memset(c, 0, sizeof *c);
    c->gby_col_count = gby_col_count;
    c->max_bit_per_gby_col_split = CIDX_CHUNK_BITS;
    c->max_bit_mask = (1 << CIDX_CHUNK_BITS) - 1;
    c->level_alloc = 2 * gby_col_count;
    c->gby_col_poss = _f_cidx_ints((size_t)c->level_alloc, 0);
    c->cival_lens = _f_cidx_ints((size_t)c->level_alloc, 0);
    c->ival_small_counts = _f_cidx_ints((size_t)c->level_alloc, 0);
    c->ival_bit_counts = _f_cidx_ints((size_t)c->level_alloc, 0);
    c->cival_2_ival_smalls = (int **)f_malloc_ok((size_t)c->level_alloc * sizeof(int *));
    c->gby_col_pos_2_bit_count = _f_cidx_ints((size_t)gby_col_count, 0);
    c->gby_col_pos_2_cival_2_gby_ival =
        (unsigned int **)f_malloc_ok((size_t)gby_col_count * sizeof(unsigned int *));
    c->cival_2_gby_ival_len = CIDX_IVAL_TABLE_START;
    for (int col = 0; col < gby_col_count; col++) {
        int b = bit_counts[col];
        QV_ASSERT(b >= 0 && b <= 32);
        c->gby_col_pos_2_bit_count[col] = b;
        // A column of 0 bits adds no level, as it cannot tell two keys apart.
        for (int done = 0; done < b; done += CIDX_CHUNK_BITS)
            _f_cidx_add_level(c, col, b - done < CIDX_CHUNK_BITS ? b - done : CIDX_CHUNK_BITS);
        c->gby_col_pos_2_cival_2_gby_ival[col] =
            (unsigned int *)calloc(CIDX_IVAL_TABLE_START, sizeof(unsigned int));
        if (!c->gby_col_pos_2_cival_2_gby_ival[col]) f_error(CIDX_LOG_GLOBAL, QV_ERR_OUT_OF_MEMORY);
    }
    // With one column the direct table is chosen the first time an entry outgrows its table; with
    // more columns that entry must also lie above 10,000,000.
    c->hc_limit = gby_col_count == 1 ? 0 : CIDX_HC_LIMIT;
    c->hc_gby_col_pos = -1;
    f_combined_idx_print(c);
    int gby_count = 0;
    // Without a context hgb is NULL and f_combined_idx_put goes straight to the other paths.
    c->hgb = select_hooks.hgb_context(CIDX_HGB_NAME, &gby_count);
    if (c->hgb) {
        c->hgb_gby_count = gby_count > 0 ? gby_count : 0;
        c->hgb_id_2_cival = _f_cidx_ints((size_t)c->hgb_gby_count, -1);
    }
    return c;
}

void f_combined_idx_realloc(COMBINED_IDX *c, int cival_pos, int64_t ival_combined)
{
    if (ival_combined >= CIDX_ENTRY_LIMIT) {
        char num[32];
        snprintf(num, sizeof num, "%lld", (long long)ival_combined);
        f_log_s("ival_combined >= 1E9, ival_combined %s\n", num, CIDX_LOG_GLOBAL, 10);
        f_combined_idx_print(c);
        f_error(CIDX_LOG_GLOBAL, QV_ERR_INTERNAL);
    }
    // Twice the entry leaves room for the entry itself: entry 4 in a table of 4 gives a length of
    // 8.
    int old_len = c->cival_lens[cival_pos], len = (int)(2 * ival_combined);
    int *table = c->cival_2_ival_smalls[cival_pos];
    _f_cidx_grow(table, old_len, len);
    for (int i = old_len; i < len; i++) table[i] = -1;
    // Growing moved the table, so the new address must be stored back.
    c->cival_2_ival_smalls[cival_pos] = table;
    c->cival_lens[cival_pos] = len;
}

/* the next group number, from the one sequence every path shares */
static int _f_cidx_next_group(COMBINED_IDX *c)
{
    if (c->cival_len == 0) return c->no_level_group_count++;
    // The last level's count doubles as the group sequence, so a number given by another path is
    // not given again by the walk.
    return c->ival_small_counts[c->cival_len - 1]++;
}

static int _f_cidx_group_count(COMBINED_IDX *c)
{
    return c->cival_len == 0 ? c->no_level_group_count : c->ival_small_counts[c->cival_len - 1];
}

/* the column that gets the direct table, chosen at level k reading column col */
static int _f_cidx_choose_direct(COMBINED_IDX *c, int k, int col)
{
    double count[64] = {0};
    int cols = col + 1 < 64 ? col + 1 : 64;
    // Levels of one column follow each other, so the latest one up to k stays: counts 16 and 90 on
    // two levels of column 0 leave count[0] at 90.
    for (int level = 0; level <= k; level++)
        if (c->gby_col_poss[level] < cols)
            count[c->gby_col_poss[level]] = (double)c->ival_small_counts[level];
    int winner = 0;
    for (int j = 1; j < cols; j++)
        if (count[j] / count[j - 1] > count[winner]) winner = j;
    return winner;
}

static bool _f_cidx_same_key(COMBINED_IDX *c, int group, const unsigned int *ivals)
{
    for (int col = 0; col < c->gby_col_count; col++)
        if (c->gby_col_pos_2_cival_2_gby_ival[col][group] != ivals[col]) return false;
    return true;
}

/* the walk over the levels; *chose is set when it chose the direct column */
static int _f_cidx_walk(COMBINED_IDX *c, const unsigned int *ivals, char *is_new, bool *chose)
{
    int64_t n = 0;
    unsigned int rem = 0;
    for (int k = 0; k < c->cival_len; k++) {
        int col = c->gby_col_poss[k];
        // A new column starts from its full ival; further levels of the same column shift out the
        // chunk already used.
        rem = k == 0 || c->gby_col_poss[k - 1] != col ? ivals[col] : rem >> CIDX_CHUNK_BITS;
        int64_t entry = (n << c->ival_bit_counts[k]) | (int64_t)(rem & (unsigned int)c->max_bit_mask);
        // The first level's number grows with the keys, so later tables can be outgrown: in the
        // 6-bit example, first number 1 with chunk 0 is entry 4 in a table of 4.
        if (entry >= c->cival_lens[k]) {
            if (c->hc_limit < entry && c->hc_gby_col_pos == -1) {
                c->hc_gby_col_pos = _f_cidx_choose_direct(c, k, col);
                *chose = true;
            }
            f_combined_idx_realloc(c, k, entry);
        }
        int *table = c->cival_2_ival_smalls[k];
        n = table[entry];
        if (n == -1) {
            n = c->ival_small_counts[k]++;
            table[entry] = (int)n;
            *is_new = 'y';
        }
    }
    // With no levels every key falls into group 0, which is new once.
    if (c->cival_len == 0 && c->no_level_group_count == 0) {
        *is_new = 'y';
        return _f_cidx_next_group(c);
    }
    return (int)n;
}

/* a new group keeps the ivals of its key */
static void _f_cidx_store_key(COMBINED_IDX *c, int group, const unsigned int *ivals)
{
    if (group >= c->cival_2_gby_ival_len) {
        // Groups are numbered without gaps, so one step is enough: group 10 is the first to exceed
        // 10 entries and brings the length to 100.
        int len = c->cival_2_gby_ival_len * 10;
        for (int col = 0; col < c->gby_col_count; col++) {
            unsigned int *t = (unsigned int *)realloc(c->gby_col_pos_2_cival_2_gby_ival[col],
                                                      (size_t)len * sizeof(unsigned int));
            if (!t) f_error(CIDX_LOG_GLOBAL, QV_ERR_OUT_OF_MEMORY);
            c->gby_col_pos_2_cival_2_gby_ival[col] = t;
        }
        c->cival_2_gby_ival_len = len;
    }
    QV_ASSERT(group < c->cival_2_gby_ival_len);
    for (int col = 0; col < c->gby_col_count; col++)
        c->gby_col_pos_2_cival_2_gby_ival[col][group] = ivals[col];
}

/* the direct table, built from every group made so far (a later group of the
 * same ival wins) */
static void _f_cidx_build_direct(COMBINED_IDX *c)
{
    int bits = c->gby_col_pos_2_bit_count[c->hc_gby_col_pos];
    // Widened before the shift, since 1 << 32 does not fit an int. A column of 10 bits gets 1024
    // entries.
    size_t len = (size_t)1 << (bits < 32 ? bits : 32);
    c->hc_ival_2_cival = _f_cidx_ints(len, -1);
    const unsigned int *col_ivals = c->gby_col_pos_2_cival_2_gby_ival[c->hc_gby_col_pos];
    // Ivals beyond the table are left out, and _f_cidx_from_direct sends such keys to the walk as
    // well.
    for (int group = 0; group < _f_cidx_group_count(c); group++)
        if (col_ivals[group] < len) c->hc_ival_2_cival[col_ivals[group]] = group;
}

/* the context path: a number for a key the hash group-by context knows, -1 else */
static int _f_cidx_from_context(COMBINED_IDX *c, unsigned int *ivals, char *is_new)
{
    int id = select_hooks.hgb_get_id(c->hgb, ivals);
    if (id < 0 || id >= c->hgb_gby_count) return -1;
    // The context's own ids are mapped to group numbers, so its order of ids does not affect the
    // order of arrival.
    if (c->hgb_id_2_cival[id] != -1) return c->hgb_id_2_cival[id];
    int group = _f_cidx_next_group(c);
    c->hgb_id_2_cival[id] = group;
    *is_new = 'y';
    return group;
}

/* the direct path: -1 when the key must go down the walk */
static int _f_cidx_from_direct(COMBINED_IDX *c, const unsigned int *ivals, char *is_new)
{
    unsigned int v = ivals[c->hc_gby_col_pos];
    int bits = c->gby_col_pos_2_bit_count[c->hc_gby_col_pos];
    // The test for 32 bits avoids shifting a 32-bit value by its full width, which is undefined.
    if (bits < 32 && v >= (1u << bits)) return -1; /* beyond the column's bit count: walk */
    int group = c->hc_ival_2_cival[v];
    if (group == -1) {
        group = _f_cidx_next_group(c);
        // This key is not entered in the walk's tables, so its entry here must not be overwritten
        // by a later key of the same ival.
        c->hc_ival_2_cival[v] = group;
        *is_new = 'y';
        return group;
    }
    // The ival of one column does not identify the whole key. If group 7 holds (3, 1) and column 0
    // is direct, key (3, 1) gives 7 while (3, 2) goes down the walk.
    return _f_cidx_same_key(c, group, ivals) ? group : -1;
}

int f_combined_idx_put(COMBINED_IDX *c, unsigned int *gby_ivals, char *is_new)
{
    *is_new = 'n';
    int group = -1;
    bool chose = false;
    if (c->hgb) group = _f_cidx_from_context(c, gby_ivals, is_new);
    if (group == -1 && c->hc_gby_col_pos != -1) group = _f_cidx_from_direct(c, gby_ivals, is_new);
    if (group == -1) group = _f_cidx_walk(c, gby_ivals, is_new, &chose);
    // The key is stored before the direct table is built, because the build reads the ivals of
    // every group, the new one included.
    if (*is_new == 'y') _f_cidx_store_key(c, group, gby_ivals);
    if (chose) _f_cidx_build_direct(c);
    return group;
}

void f_combined_idx_drop(COMBINED_IDX *c)
{
    if (!c) return;
    // Entries past cival_len were never set and must not be freed.
    for (int k = 0; k < c->cival_len; k++) free(c->cival_2_ival_smalls[k]);
    for (int col = 0; col < c->gby_col_count; col++) free(c->gby_col_pos_2_cival_2_gby_ival[col]);
    free(c->gby_col_poss);
    free(c->cival_lens);
    free(c->cival_2_ival_smalls);
    free(c->ival_small_counts);
    free(c->ival_bit_counts);
    free(c->gby_col_pos_2_cival_2_gby_ival);
    free(c->gby_col_pos_2_bit_count);
    free(c->hc_ival_2_cival);
    free(c->hgb_id_2_cival);
    free(c);
}

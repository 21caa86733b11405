/* Rebuilt column arrays of a table: the merge-table rebuild that keeps one line
 * per key, and the cut back of the columns after a failed insert. */

#include "catalog/insert_int.h"

/* a new, empty array with the name, options and block size of old */
static ARRAY *_f_array_like(ARRAY *old)
{
    return f_array_init(NULL, old->name, old->option, old->small_block, old->is_tmp);
}

/* the values of a column, read with a cache of its own */
struct ColumnReader {
    ARRAY *arr;
    THREAD_BLOCK *th;
    explicit ColumnReader(ARRAY *a) : arr(a), th(f_th_block_factory2(a)) {}
    ~ColumnReader()
    {
        if (th) f_th_block_free(th);
    }
    ColumnReader(const ColumnReader &) = delete;
    ColumnReader &operator=(const ColumnReader &) = delete;
    unsigned int get(unsigned int iline) { return f_array_get2(arr, iline, th); }
};

/* Replacing a column array drops the old one, which a select running beside
 * the insert may be reading: both replacements below take the swap a refresh
 * takes, so the selects running end first and no new one starts meanwhile. */

void f_insert_cut_columns(TABLE *ptable, unsigned int line_count)
{
    bool swapped = false;
    qv_release_at_exit swap(true, [&swapped] {
        if (swapped) f_stop_swap();
    });
    for (unsigned int c = 0; c < ptable->col_count; c++) {
        ARRAY *old = ptable->piline_to_ival_list[c];
        if (old->small_val_pos <= line_count) continue;
        if (!swapped) f_request_swap();
        swapped = true;
        ARRAY *cut = _f_array_like(old);
        {
            ColumnReader r(old);
            for (unsigned int i = 0; i < line_count; i++) f_array_put(cut, r.get(i));
        }
        ptable->piline_to_ival_list[c] = cut;
        f_array_drop(old);
    }
}

void f_merge_table_rebuild(TABLE *ptable)
{
    unsigned int n = ptable->line_count;
    std::vector<unsigned int> keys(n, 0);
    unsigned int ival_count = ptable->pcol_type_list[0]->pind_val_to_ival->lval_count;
    std::vector<unsigned int> first(ival_count, 0), last(ival_count, 0);
    unsigned int kept = 0;
    {
        ColumnReader r(ptable->piline_to_ival_list[0]);
        for (unsigned int i = IVAL_FIRST; i < n; i++) {
            unsigned int k = keys[i] = r.get(i);
            QV_ASSERT(k < ival_count);
            if (!first[k]) {
                first[k] = i;
                kept++;
            }
            last[k] = i;
        }
    }
    if (kept + IVAL_FIRST == n) return; /* every key once: nothing moves */
    f_request_swap();
    qv_release_at_exit swap(true, f_stop_swap);
    for (unsigned int c = 0; c < ptable->col_count; c++) {
        ARRAY *old = ptable->piline_to_ival_list[c];
        ARRAY *rebuilt = _f_array_like(old);
        for (unsigned int i = 0; i < IVAL_FIRST; i++) f_array_put(rebuilt, 0);
        {
            ColumnReader r(old);
            for (unsigned int i = IVAL_FIRST; i < n; i++)
                if (first[keys[i]] == i) f_array_put(rebuilt, r.get(last[keys[i]]));
        }
        ptable->piline_to_ival_list[c] = rebuilt;
        f_array_drop(old);
    }
    ptable->line_count = kept + IVAL_FIRST;
}

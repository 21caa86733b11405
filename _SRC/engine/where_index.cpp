/* Where-index images of a view built whole: per dimension merge table joined
 * on its key to the first table, "pk_to_irels" (key ival -> positions of the
 * kept relation lines in the often images) and, per column, "ival_to_pks"
 * (ival -> key ivals of the dimension lines holding it); each level is three
 * arrays made by counting sort. */
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalog.h"
#include "engine/engine.h"
#include "engine/engine_int.h"
#include "entry/entry.h"

// Argument of one first-wave thread. The caller allocates it with new and f_from_array deletes it.
// The two vectors stay with f_max_perf_where_indexes, which joins the threads before they go out
// of scope.
typedef struct _f_from_array_arg {
    unsigned int big_table_first_iline;
    std::vector<unsigned int> *iline_ft_to_ival; /* by irel */
    ARRAY *piline_to_ival;
    // NULL means that the relation lines follow the first table's lines without gaps, starting at
    // big_table_first_iline.
    const std::vector<unsigned int> *first_table_irel_to_iline; /* by irel, or NULL */
} _f_from_array_arg;

typedef struct _f_where_index_arg {
    unsigned int view_pos;
    unsigned int tab_pos_in_view;
    // May be NULL, and then no relation line is filtered out.
    const unsigned char *max_perf_filter_view_irel_to_yn;
    const unsigned char *view_irel_to_has_rarely_used;
    // The bound on irel checked before either byte map is read.
    int64_t map_size;
    const std::vector<unsigned int> *join_values; /* the join value by irel, or NULL */
} _f_where_index_arg;

// Fills the join values by relation line, either through an explicit line list or by one bulk read
// at a constant offset.
static void f_from_array(_f_from_array_arg *p)
{
    f_array_load_data(p->piline_to_ival);
    unsigned int len = p->piline_to_ival->small_val_pos;
    std::vector<unsigned int> &out = *p->iline_ft_to_ival;
    // Slots that get no value below keep 0, and the first IVAL_FIRST slots always exist, even for
    // an empty column.
    out.assign(len > IVAL_FIRST ? len : IVAL_FIRST, 0);
    THREAD_BLOCK *th = f_th_block_factory2(p->piline_to_ival);
    if (p->first_table_irel_to_iline) {
        const std::vector<unsigned int> &lines = *p->first_table_irel_to_iline;
        for (unsigned int irel = IVAL_FIRST; irel < lines.size() && irel < out.size(); irel++)
            if (lines[irel] < len) out[irel] = f_array_get2(p->piline_to_ival, lines[irel], th);
    } else if (len > p->big_table_first_iline) {
        unsigned int n = len - p->big_table_first_iline;
        if (n > out.size() - IVAL_FIRST) n = (unsigned int)out.size() - IVAL_FIRST;
        f_array_read_run(p->piline_to_ival, p->big_table_first_iline, n, out.data() + IVAL_FIRST, th);
    }
    f_th_block_free(th);
    delete p;
}

// Points the descriptor of one image at a new array, which the descriptor owns from then on. A
// col_pos of -1 stands for the whole table and leaves the column out of the name.
static void _f_register(unsigned int data_type, VIEW *v, TABLE *t, unsigned int tab_pos_in_view, int col_pos,
                        const char *word, const char *part, unsigned int *array, unsigned int count)
{
    MAX_PERF *p = f_param_factory(v->view_name, tab_pos_in_view, col_pos, data_type, MP_PT_ALL);
    f_max_perf_free(p);
    // The old array is released with its old size, so this has to come before size and _u_ints are
    // overwritten.
    if (p->_u_ints) f_max_perf_mem_free_perm((size_t)p->size, p->_u_ints);
    std::string name = "index_";
    name.append(word).append(part).append("__").append(v->view_name).append(".").append(t->table_name);
    if (col_pos >= 0) name.append("_").append(f_column_name(t, (unsigned int)col_pos));
    free(p->filename);
    p->filename = strdup(name.c_str());
    p->_view_pos = v->view_pos;
    p->line_count = count;
    p->size = 4 * (int64_t)count;
    p->_u_ints = array;
}

// Registers the three arrays of one level under their own data types. The sorted list has its own
// length, while the other two are indexed by ival and share theirs. Called with NULL arrays and
// zero counts, it just drops what was registered before.
void f_max_perf_where_index(unsigned int view_pos, unsigned int tab_pos, unsigned int tab_pos_in_view,
                            int col_pos, const char *word, unsigned int *irels_sorted,
                            unsigned int *ival_to_len, unsigned int *ival_to_start,
                            unsigned int t_irels_sorted, unsigned int t_ival_to_len,
                            unsigned int t_ival_to_start, unsigned int irel_count, unsigned int ival_count)
{
    VIEW *v = &GLOBAL_VIEW_LIST[view_pos];
    TABLE *t = &GLOBAL_TABLE_LIST[tab_pos];
    _f_register(t_irels_sorted, v, t, tab_pos_in_view, col_pos, word, "_sorted", irels_sorted, irel_count);
    _f_register(t_ival_to_len, v, t, tab_pos_in_view, col_pos, word, "_len", ival_to_len, ival_count);
    _f_register(t_ival_to_start, v, t, tab_pos_in_view, col_pos, word, "_start", ival_to_start, ival_count);
}

// The zeros matter: lengths are counted up from them, and the reserved head of a sorted list is
// never written afterwards.
static unsigned int *_f_perm_zeroed(unsigned int count)
{
    unsigned int *a = (unsigned int *)f_max_perf_malloc_perm(4 * (size_t)count);
    if (a) memset(a, 0, 4 * (size_t)count);
    return a;
}

/* start[v] = 10 + the lengths of the smaller ivals; len is cleared for the fill */
static void _f_starts(unsigned int *len, unsigned int *start, unsigned int count)
{
    // For lengths 0, 2, 3 the starts become 10, 10, 12. An ival without entries shares its start
    // with the next one and is told apart by its length of 0.
    unsigned int next = IVAL_FIRST;
    for (unsigned int v = 0; v < count; v++) {
        start[v] = next;
        next += len[v];
        len[v] = 0;
    }
}

// Counting sort in two passes over the relation lines: the first counts per key, the second
// places. Both must use the same test, or the second would write outside the places counted.
static void _f_pk_to_irels(_f_where_index_arg *a, VIEW *v, TABLE *t)
{
    // Releases the arrays of an earlier build before the new ones are allocated.
    f_max_perf_where_index(a->view_pos, t->tab_pos, a->tab_pos_in_view, -1, "pk_to_irels", NULL, NULL, NULL,
                           MP_DT_PK_SORTED, MP_DT_PK_LEN, MP_DT_PK_START, 0, 0);
    unsigned int keys = t->pcol_type_list[0]->pind_val_to_ival->lval_count;
    REL_MATRIX *rm = f_get_rel_matrix(v->rel_matrix_pos);
    unsigned int relations = rm->pirel_to_iline_list[a->tab_pos_in_view]->small_val_pos;
    const std::vector<unsigned int> &jv = *a->join_values;
    // The range checks come first because they guard the reads of the maps and of jv. The last
    // test keeps len[jv[irel]] inside its array. A join value of 0 passes it, so such lines are
    // listed under key 0.
    auto kept = [&](unsigned int irel) {
        if (irel >= jv.size() || irel >= a->map_size) return false;
        if (a->max_perf_filter_view_irel_to_yn && a->max_perf_filter_view_irel_to_yn[irel] == yes)
            return false;
        return a->view_irel_to_has_rarely_used[irel] != yes && jv[irel] < keys;
    };
    unsigned int *len = _f_perm_zeroed(keys), *start = _f_perm_zeroed(keys);
    // Starts at IVAL_FIRST so that the count includes the reserved head and can serve as the
    // length of sorted.
    unsigned int count = IVAL_FIRST;
    for (unsigned int irel = IVAL_FIRST; irel < relations; irel++)
        if (kept(irel)) {
            len[jv[irel]]++;
            count++;
        }
    // The positions stored below are only meaningful if this pass keeps as many lines as the view
    // has counted for its often used images.
    if (count != v->mp_often_used_irels_count) {
        f_log("non_filter_irel_count %s", (int)count, QV_LOG_GLOBAL, 10);
        f_log("pview->irel_count %s", (int)v->mp_irel_count, QV_LOG_GLOBAL, 10);
        f_log_s("pview->view_name %s", v->view_name, QV_LOG_GLOBAL, 10);
        f_error(QV_LOG_GLOBAL, 24205);
    }
    _f_starts(len, start, keys);
    unsigned int *sorted = _f_perm_zeroed(count);
    // Numbers the kept lines only: if irel 11 is dropped, irels 10 and 12 get positions 10 and 11.
    unsigned int position = IVAL_FIRST;
    for (unsigned int irel = IVAL_FIRST; irel < relations; irel++)
        if (kept(irel)) {
            unsigned int key = jv[irel];
            // len[key] serves as the fill cursor and ends at the key's count again. Since irel
            // ascends, the positions within each key ascend too.
            sorted[start[key] + len[key]++] = position++;
        }
    f_max_perf_where_index(a->view_pos, t->tab_pos, a->tab_pos_in_view, -1, "pk_to_irels", sorted, len, start,
                           MP_DT_PK_SORTED, MP_DT_PK_LEN, MP_DT_PK_START, count, keys);
}

// Same counting sort over the dimension's own lines, grouped by the column's ival and storing the
// key ival of column 0. It runs for column 0 as well.
static void _f_ival_to_pks(_f_where_index_arg *a, TABLE *t, unsigned int c)
{
    ARRAY *col = t->piline_to_ival_list[c], *key = t->piline_to_ival_list[0];
    f_array_load_data(col);
    f_array_load_data(key);
    unsigned int lines = col->small_val_pos;
    if (key->small_val_pos < lines) lines = key->small_val_pos;
    unsigned int ivals = t->pcol_type_list[c]->pind_val_to_ival->lval_count;
    std::vector<unsigned int> values(lines), keys(lines);
    // Without this test the unsigned subtraction would wrap for a table with no data lines.
    if (lines > IVAL_FIRST) {
        f_array_read_run(col, IVAL_FIRST, lines - IVAL_FIRST, values.data() + IVAL_FIRST, NULL);
        f_array_read_run(key, IVAL_FIRST, lines - IVAL_FIRST, keys.data() + IVAL_FIRST, NULL);
    }
    unsigned int *len = _f_perm_zeroed(ivals), *start = _f_perm_zeroed(ivals);
    // An empty dimension still gets a list with its reserved head.
    unsigned int size = lines > IVAL_FIRST ? lines : IVAL_FIRST;
    for (unsigned int l = IVAL_FIRST; l < lines; l++) {
        QV_ASSERT(values[l] < ivals);
        len[values[l]]++;
    }
    _f_starts(len, start, ivals);
    unsigned int *sorted = _f_perm_zeroed(size);
    for (unsigned int l = IVAL_FIRST; l < lines; l++) sorted[start[values[l]] + len[values[l]]++] = keys[l];
    f_max_perf_where_index(a->view_pos, t->tab_pos, a->tab_pos_in_view, (int)c, "ival_to_pks", sorted, len,
                           start, MP_DT_IVAL_SORTED, MP_DT_IVAL_LEN, MP_DT_IVAL_START, size, ivals);
}

// Second-wave thread body, which owns its argument. A table without join values is left as it is,
// its registered images included.
static void f_where_index(_f_where_index_arg *a)
{
    VIEW *v = &GLOBAL_VIEW_LIST[a->view_pos];
    TABLE *t = f_get_table_from_view(v, a->tab_pos_in_view);
    if (t->is_merge_table == QV_YES && a->join_values) {
        _f_pk_to_irels(a, v, t);
        for (unsigned int c = 0; c < t->col_count; c++) _f_ival_to_pks(a, t, c);
    }
    delete a;
}

static bool _f_excluded(TABLE *t)
{
    // The commas around the name prevent partial matches: t1 is found in ",t1,t2," but t is not.
    // The list therefore needs a comma at both ends.
    if (!NOT_INDEXED_DIMENSIONS ||
        !strstr(NOT_INDEXED_DIMENSIONS, (std::string(",") + t->table_name + ",").c_str()))
        return false;
    f_log_s("index not computed for (see NOT_INDEXED_DIMENSIONS param) : %s", t->table_name, QV_LOG_GLOBAL,
            10);
    return true;
}

// Builds the where indexes of one view in two waves of threads. The second reads the vectors the
// first fills, so the join between them is essential.
void f_max_perf_where_indexes(VIEW *v, VIEW_TMP_OBJ *tmp)
{
    f_log_s("VIEW : %s ", v->view_name, QV_LOG_GLOBAL, 10);
    time_t started = time(NULL);
    TABLE *first = f_get_first_table(v);
    REL_MATRIX *rm = f_get_rel_matrix(v->rel_matrix_pos);
    unsigned int tables = f_view_table_count(v);
    std::vector<unsigned int> irel_to_iline;
    bool sequence = first->is_big_table == QV_YES && f_get_sequence_col_pos(first) >= 0;
    if (sequence) {
        ARRAY *lines = rm->pirel_to_iline_list[0];
        irel_to_iline.assign(lines->small_val_pos, 0);
        if (lines->small_val_pos > IVAL_FIRST)
            f_array_read_run(lines, IVAL_FIRST, lines->small_val_pos - IVAL_FIRST,
                             irel_to_iline.data() + IVAL_FIRST, NULL);
    }
    std::vector<bool> excluded(tables);
    for (unsigned int t = 0; t < tables; t++) excluded[t] = _f_excluded(f_get_table_from_view(v, t));

    /* wave 1: the join value of every relation line, once per joined first-table column */
    f_log("  -> #threads: %s (compute view indexes #1)", (int)tables, QV_LOG_GLOBAL, 10);
    // Map nodes do not move on insertion, so a running thread's vector stays valid while further
    // columns are added.
    std::map<unsigned int, std::vector<unsigned int>> by_column;
    std::vector<std::vector<unsigned int> *> table_values(tables, nullptr);
    qv_threads threads;
    // A view of one merge table has no join to look up, so the table's own column 0 supplies the
    // values.
    bool single = tables == 1 && first->is_merge_table == QV_YES;
    for (unsigned int t = single ? 0 : 1; t < tables; t++) {
        TABLE *dim = f_get_table_from_view(v, t);
        if (excluded[t] || dim->is_merge_table != QV_YES) continue;
        unsigned int other_tab = first->tab_pos, other_col = 0;
        // A dimension not joined to the first table through its own column 0 keeps a NULL entry,
        // and the second wave then builds nothing for it.
        if (!single && (f_is_column_joined2(dim->tab_pos, 0, v, &other_tab, &other_col) != QV_YES ||
                        other_tab != first->tab_pos))
            continue;
        // Has to be read before operator[] creates the entry. Dimensions joined on the same column
        // share one vector, filled by a single thread.
        bool made = by_column.count(other_col) != 0;
        table_values[t] = &by_column[other_col];
        if (made) continue;
        threads.start(f_from_array, new _f_from_array_arg{v->big_table_first_iline, table_values[t],
                                                          first->piline_to_ival_list[other_col],
                                                          sequence ? &irel_to_iline : NULL});
    }
    threads.join();
    f_log("  -> elapsed (compute view indexes #1) : %s", (int)(time(NULL) - started), QV_LOG_GLOBAL, 10);

    /* wave 2: both levels of every table */
    f_log("  -> #threads: %s (compute view indexes #2)", (int)tables, QV_LOG_GLOBAL, 10);
    for (unsigned int t = 0; t < tables; t++) {
        if (excluded[t]) continue;
        threads.start(f_where_index,
                      new _f_where_index_arg{v->view_pos, t, tmp->max_perf_filter_view_irel_to_yn,
                                             tmp->view_irel_to_has_rarely_used,
                                             tmp->view_irel_to_has_rarely_used_size, table_values[t]});
    }
    threads.join();
    f_log("  -> elapsed (compute view indexes #2) : %s", (int)(time(NULL) - started), QV_LOG_GLOBAL, 10);
}

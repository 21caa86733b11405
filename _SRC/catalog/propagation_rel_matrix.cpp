/* Propagation, second half: the value-to-lines maps of a view's joins, then the
 * walk of every first-table line through the joins on CPU_COUNT threads (one
 * relation per line), the optional sequence order, and the write of the
 * relations into the relation matrix with one thread per table. */
#include <chrono>
#include <climits>
#include <thread>

#include "catalog/catalog_int.h"

/* while a relation is built: no line, because the join value was NEW_COLUMN_NULL_STRING */
#define NULL_STRING_MISS 6u

/* the positions listed for a view in one of a table's propagation lists */
static std::vector<unsigned int> propagation_steps(CELL_ARRAY *list, unsigned int view_pos)
{
    if (!list || view_pos >= list->cell_count) return {};
    CELL cell;
    f_cell_init(&cell);
    f_cell_array_get(&cell, list, view_pos);
    return std::vector<unsigned int>(cell.val, cell.val + cell.len);
}

static long elapsed_ms(std::chrono::steady_clock::time_point start)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                       start)
        .count();
}

/* ------------------------------------------------------------------ join maps */

/* The join's lines per to-column ival, over the to-table's current lines. The map
 * is kept in small blocks: a big temporary block costs 100 MB filled at once,
 * more than the maps of most dimensions hold. */
static unsigned int fill_join_map(JOIN *j, TABLE *t)
{
    CELL_ARRAY *map = j->pival_join_to_iline;
    if (map && (map->small_block != QV_YES || map->TMP_CELL_BLOCK_LIST_POS > 0)) {
        f_cell_array_drop(map);
        map = NULL;
    }
    if (!map) j->pival_join_to_iline = f_cell_array_init_tmp_small(NULL, j->join_name, "", QV_YES);
    /* a number col_type holds numbers only: its missing value is null, not a text */
    if (j->pcol_type->is_text == QV_YES) f_get_new_column_null_string_ival(j->pcol_type);
    ARRAY *column = t->piline_to_ival_list[j->to_col_pos];
    THREAD_BLOCK *th = f_th_block_factory2(column);
    unsigned int written = 0;
    for (unsigned int line = IVAL_FIRST; line < t->line_count; line++) {
        if (line % 1000000 == 0) f_log("  -> iline : %s ", (int)line, QV_LOG_PROPAGATE_LINE, 5);
        f_cell_array_put_u_int(j->pival_join_to_iline, f_array_get2(column, line, th), line);
        written++;
    }
    f_th_block_free(th);
    j->line_count_treated = t->line_count - IVAL_FIRST;
    return written;
}

void f_propagate_line(TABLE *ptable, VIEW *pview, unsigned int update_table, unsigned int update_join,
                      unsigned int update_rel_matrix, unsigned int only_no_rel, unsigned int orphan_forbiden,
                      unsigned int first_iline)
{
    const unsigned int id = QV_LOG_PROPAGATE_LINE;
    auto start = std::chrono::steady_clock::now();
    std::vector<unsigned int> joins = propagation_steps(ptable->pview_pos_to_join_pos_write, pview->view_pos);
    f_log_s("TABLE : %s ", ptable->table_name, id, 5);
    f_log("  -> update_table : %s ", (int)update_table, id, 5);
    f_log("  -> update_join : %s ", (int)update_join, id, 5);
    f_log("  -> update_rel_matrix : %s ", (int)update_rel_matrix, id, 5);
    f_log("  -> #lines to propagate : %s ", (int)(ptable->line_count - first_iline), id, 5);
    f_log("  -> #joins : %s ", (int)joins.size(), id, 5);
    unsigned int written = 0;
    if (update_join == QV_YES)
        for (unsigned int jpos : joins) {
            JOIN *j = &GLOBAL_JOIN_LIST[jpos];
            QV_ASSERT(GLOBAL_OBJECT_TYPE_LIST[jpos] == OBJ_JOIN && j->to_tab_pos == ptable->tab_pos);
            written += fill_join_map(j, ptable);
        }
    f_log("  -> commit done ", -1, id, 5);
    f_log("  -> line_count : %s ", (int)written, id, 5);
    f_log("  -> housekeeping done ", -1, id, 5);
    f_log("  -> elapsed : %s", (int)(elapsed_ms(start) / 1000), id, 9);
}

/* ------------------------------------------------------------------ phase 1: walking */

/* one step of the first table's walk, as one thread reads it */
typedef struct prop_step {
    JOIN *join;
    unsigned int from_tab_pos;
    unsigned int from_col_pos;
    unsigned int from_vpos; /* view positions of the step's two tables */
    unsigned int to_vpos;
    ARRAY *from_column;
    THREAD_BLOCK *th;       /* this thread's cache of from_column, NULL when in memory */
    CELL_ARRAY *map;        /* the join's ival -> to-table lines */
    unsigned int null_ival; /* ival of NEW_COLUMN_NULL_STRING, UINT_MAX for none */
} PROP_STEP;

/* one walking thread */
typedef struct _f_propagate_line_update_rel_matrix_arg {
    TABLE *ptable; /* the first table */
    VIEW *pview;
    unsigned int only_no_rel;     /* always 8888 here */
    unsigned int orphan_forbiden; /* 7777 when the first table is big */
    unsigned int first_iline;
    unsigned int thread_pos;
    unsigned int **tab_pos_2_irel_2_iline; /* per view table, per first-table line, the line found */
    unsigned int iline1;                   /* this thread's lines, iline2 excluded */
    unsigned int iline2;
    unsigned int orphan_iline; /* first orphan line found, 0 for none */
    unsigned int orphan_vpos;
} PROPAGATE_ARG;

/* one writing thread */
typedef struct _f_propagate_line_update_rel_matrix_arg2 {
    TABLE *ptable;
    VIEW *pview;
    unsigned int *irel_2_iline; /* that table's lines, by first-table line */
    ARRAY *parr;                /* that table's line array in the relation matrix */
    unsigned int first_irel;
} PROPAGATE_ARG2;

/* the steps of the first table's walk for the view, with the caches of one thread */
static std::vector<PROP_STEP> prepare_steps(TABLE *first, VIEW *pview, REL_MATRIX *rm)
{
    std::vector<unsigned int> joins = propagation_steps(first->pview_pos_to_join_pos_read, pview->view_pos);
    std::vector<unsigned int> tabs = propagation_steps(first->pview_pos_to_tab_pos_read, pview->view_pos);
    std::vector<unsigned int> cols = propagation_steps(first->pview_pos_to_col_pos_read, pview->view_pos);
    QV_ASSERT(joins.size() == tabs.size() && tabs.size() == cols.size());
    std::vector<PROP_STEP> steps(joins.size());
    for (size_t k = 0; k < joins.size(); k++) {
        PROP_STEP &s = steps[k];
        s.join = &GLOBAL_JOIN_LIST[joins[k]];
        s.from_tab_pos = tabs[k];
        s.from_col_pos = cols[k];
        s.from_vpos = f_array_get(rm->ptab_pos_to_tab_pos_in_view, tabs[k]);
        s.to_vpos = f_array_get(rm->ptab_pos_to_tab_pos_in_view, s.join->to_tab_pos);
        s.from_column = GLOBAL_TABLE_LIST[tabs[k]].piline_to_ival_list[cols[k]];
        s.th = f_th_block_factory2(s.from_column);
        s.map = s.join->pival_join_to_iline;
        s.null_ival = UINT_MAX;
        COL_TYPE *ct = s.join->pcol_type;
        if (ct->is_text == QV_YES) {
            CELL cell;
            f_cell_init_o(&cell, QV_YES, QV_YES);
            s.null_ival = f_ind_str_to_ival_read_only(&cell, NEW_COLUMN_NULL_STRING, ct->pind_val_to_ival);
            f_cell_drop_o(&cell);
        }
    }
    return steps;
}

static void free_steps(std::vector<PROP_STEP> &steps)
{
    for (PROP_STEP &s : steps) f_th_block_free(s.th);
}

/* The walk of one first-table line: cur (one line per view table, the first
 * table's set) gets the line of every table the steps reach. When a join value
 * matches several lines, the relation keeps the last of them. */
static void NEW__f_update_rel_matrix(const std::vector<PROP_STEP> &steps, unsigned int *cur)
{
    for (const PROP_STEP &s : steps) {
        unsigned int from_line = cur[s.from_vpos];
        if (from_line == 0 || from_line == NULL_STRING_MISS) {
            cur[s.to_vpos] = 0;
            continue;
        }
        unsigned int ival = f_array_get2(s.from_column, from_line, s.th);
        CELL cell = {};
        if (s.map && ival < s.map->cell_count) f_cell_array_get(&cell, s.map, ival);
        if (cell.len == 0)
            cur[s.to_vpos] = ival == s.null_ival ? NULL_STRING_MISS : 0;
        else
            cur[s.to_vpos] = cell.val[cell.len - 1];
    }
}

/* the missing-line rule per view table: only a big first table forbids orphans,
 * and never in an empty table */
static std::vector<char> orphan_rule(VIEW *pview, unsigned int orphan_forbiden)
{
    unsigned int n = cat_view_table_count(pview);
    std::vector<char> forbidden(n, 0);
    for (unsigned int k = 1; k < n && orphan_forbiden == QV_YES; k++)
        forbidden[k] = GLOBAL_TABLE_LIST[cat_view_tab_pos(pview, k)].line_count != IVAL_FIRST;
    return forbidden;
}

static void f_propagate_line_update_rel_matrix(PROPAGATE_ARG *a)
{
    REL_MATRIX *rm = f_get_rel_matrix(a->pview->rel_matrix_pos);
    std::vector<PROP_STEP> steps = prepare_steps(a->ptable, a->pview, rm);
    std::vector<char> forbidden = orphan_rule(a->pview, a->orphan_forbiden);
    unsigned int n = (unsigned int)forbidden.size();
    std::vector<unsigned int> cur(n, 0);
    bool check = ALLOW_ORPHAN == QV_NO && a->orphan_forbiden == QV_YES;
    for (unsigned int j = a->iline1; j < a->iline2; j++) {
        std::fill(cur.begin(), cur.end(), 0u);
        cur[0] = j;
        NEW__f_update_rel_matrix(steps, cur.data());
        for (unsigned int k = 0; k < n; k++) {
            if (check && cur[k] == 0 && forbidden[k]) {
                a->orphan_iline = j;
                a->orphan_vpos = k;
                free_steps(steps);
                return;
            }
            a->tab_pos_2_irel_2_iline[k][j] = cur[k] == NULL_STRING_MISS ? 0 : cur[k];
        }
    }
    free_steps(steps);
}

/* ------------------------------------------------------------------ orphans */

/* "NULL", the number or the text of an ival of a col_type */
static std::string value_text(COL_TYPE *ct, unsigned int ival)
{
    if (ival == IVAL_NULL) return "NULL";
    if (ct->is_number == QV_YES) {
        if (ival >= ct->pival_to_float_val->small_val_pos) return "?";
        char buf[64];
        snprintf(buf, sizeof buf, "%g", (double)f_array_get_float(ct->pival_to_float_val, ival));
        return buf;
    }
    if (!ct->pival_to_val || ival >= ct->pival_to_val->cell_count) return "?";
    return f_cell_array_get_text(ct->pival_to_val, ival);
}

/* the columns of a from-table line, as the debug walk shows them */
static void log_line_columns(TABLE *t, unsigned int line)
{
    for (unsigned int c = 0; c < t->col_count; c++) {
        unsigned int ival = line ? f_array_get2(t->piline_to_ival_list[c], line, NULL) : 0;
        std::string shown =
            cat_col_name(t, c) + " -> " + (line ? value_text(t->pcol_type_list[c], ival) : "NO_REL");
        f_log("COL I VALUE : %s", (int)ival, QV_LOG_GLOBAL, 10);
        f_log_s("COL VALUE : %s", shown.c_str(), QV_LOG_GLOBAL, 10);
    }
}

/* the walk of an orphan line again, logging every step */
static void log_orphan_walk(PROPAGATE_ARG *a)
{
    REL_MATRIX *rm = f_get_rel_matrix(a->pview->rel_matrix_pos);
    std::vector<PROP_STEP> steps = prepare_steps(a->ptable, a->pview, rm);
    std::vector<unsigned int> cur(cat_view_table_count(a->pview), 0);
    cur[0] = a->orphan_iline;
    for (const PROP_STEP &s : steps) {
        TABLE *from = &GLOBAL_TABLE_LIST[s.from_tab_pos];
        f_log("------------------", -1, QV_LOG_GLOBAL, 10);
        f_log_s("from table : %s", from->table_name, QV_LOG_GLOBAL, 10);
        f_log_s("to table : %s", s.join->to_tab_name, QV_LOG_GLOBAL, 10);
        f_log_s("from column : %s", cat_col_name(from, s.from_col_pos).c_str(), QV_LOG_GLOBAL, 10);
        f_log_s("to column : %s", s.join->to_col_name, QV_LOG_GLOBAL, 10);
        unsigned int line = cur[s.from_vpos] == NULL_STRING_MISS ? 0 : cur[s.from_vpos];
        log_line_columns(from, line);
        if (line == 0) {
            f_log("iline : NO_REL", -1, QV_LOG_GLOBAL, 10);
        } else {
            unsigned int ival = f_array_get2(s.from_column, line, s.th);
            f_log("iline : %s", (int)line, QV_LOG_GLOBAL, 10);
            f_log("ival : %s", (int)ival, QV_LOG_GLOBAL, 10);
            f_log("ival_max : %s", s.map ? (int)s.map->cell_count : 0, QV_LOG_GLOBAL, 10);
            CELL cell = {};
            if (s.map && ival < s.map->cell_count) f_cell_array_get(&cell, s.map, ival);
            if (cell.len == 0) f_log("cell length : %s", 0, QV_LOG_GLOBAL, 10);
        }
        std::vector<PROP_STEP> one(1, s);
        NEW__f_update_rel_matrix(one, cur.data());
    }
    free_steps(steps);
    f_log("error, a big table should not have an orphan join", -1, QV_LOG_GLOBAL, 10);
    f_log("line number in the big table : %s", (int)(a->orphan_iline - IVAL_FIRST), QV_LOG_GLOBAL, 10);
    f_log("bad table position (start at 0) : %s", (int)a->orphan_vpos, QV_LOG_GLOBAL, 10);
}

/* ------------------------------------------------------------------ sequence order */

/* reorders the relations of lines first..count - 1 by the sequence column's ival,
 * ascending, keeping line order among equal ivals */
static void sequence_order(TABLE *first, unsigned int col_pos, unsigned int **lines, unsigned int n,
                           unsigned int first_iline)
{
    f_log("sequence column found at pos : %s", (int)col_pos, QV_LOG_GLOBAL, 10);
    unsigned int count = first->line_count;
    if (count <= first_iline) return;
    ARRAY *column = first->piline_to_ival_list[col_pos];
    THREAD_BLOCK *th = f_th_block_factory2(column);
    std::vector<unsigned int> ivals(count - first_iline);
    unsigned int max_ival = 0;
    for (unsigned int j = first_iline; j < count; j++) {
        ivals[j - first_iline] = f_array_get2(column, j, th);
        max_ival = std::max(max_ival, ivals[j - first_iline]);
    }
    f_th_block_free(th);
    std::vector<unsigned int> start((size_t)max_ival + 2, 0);
    for (unsigned int v : ivals) start[(size_t)v + 1]++;
    for (size_t v = 1; v < start.size(); v++) start[v] += start[v - 1];
    std::vector<unsigned int> order(ivals.size());
    for (unsigned int i = 0; i < ivals.size(); i++) order[start[ivals[i]]++] = i;
    std::vector<unsigned int> copy(ivals.size());
    for (unsigned int k = 0; k < n; k++) {
        for (size_t i = 0; i < order.size(); i++) copy[i] = lines[k][first_iline + order[i]];
        memcpy(lines[k] + first_iline, copy.data(), copy.size() * sizeof(unsigned int));
    }
}

/* ------------------------------------------------------------------ phase 2: writing */

static void f_propagate_line_update_rel_matrix2(PROPAGATE_ARG2 *a)
{
    ARRAY *arr = a->parr;
    if (a->pview->big_table_first_iline >= a->ptable->line_count) return; /* an empty matrix stays empty */
    QV_ASSERT(arr->small_val_pos <= a->first_irel);
    while (arr->small_val_pos < a->first_irel) f_array_put(arr, 0);
    for (unsigned int j = a->pview->big_table_first_iline; j < a->ptable->line_count; j++)
        f_array_put(arr, a->irel_2_iline[j]);
}

/* ------------------------------------------------------------------ the two phases */

static unsigned int walk_lines(TABLE *first, VIEW *pview, unsigned int **lines)
{
    unsigned int count = first->line_count, first_iline = pview->big_table_first_iline;
    unsigned int threads = CPU_COUNT ? CPU_COUNT : 1, d = count / threads + 1;
    f_log("  -> #threads: %s (update rel matrix #1)", (int)threads, QV_LOG_GLOBAL, 10);
    std::vector<PROPAGATE_ARG> args(threads);
    qv_threads pool;
    for (unsigned int t = 0; t < threads; t++) {
        PROPAGATE_ARG &a = args[t];
        a = {first, pview, QV_NO, first->is_big_table, first_iline, t, lines, 0, 0, 0, 0};
        a.iline1 = std::max(first_iline, t * d);
        a.iline2 = std::min(count, (t + 1) * d);
        if (a.iline1 < a.iline2) pool.start(f_propagate_line_update_rel_matrix, &a);
    }
    pool.join();
    for (PROPAGATE_ARG &a : args)
        if (a.orphan_iline != 0) {
            log_orphan_walk(&a);
            return 132;
        }
    return 0;
}

static void write_relations(TABLE *first, VIEW *pview, REL_MATRIX *rm, unsigned int **lines, unsigned int n)
{
    f_log("  -> #threads: %s (update rel matrix #2)", (int)n, QV_LOG_GLOBAL, 10);
    std::vector<PROPAGATE_ARG2> args(n);
    qv_threads pool;
    for (unsigned int k = 0; k < n; k++) {
        args[k] = {first, pview, lines[k], rm->pirel_to_iline_list[k], rm->pind_rel_to_irel->lval_count};
        pool.start(f_propagate_line_update_rel_matrix2, &args[k]);
    }
    pool.join();
    rm->pind_rel_to_irel->lval_count += first->line_count - pview->big_table_first_iline;
}

unsigned int f_update_rel_matrix(VIEW *pview)
{
    TABLE *first = f_get_first_table(pview);
    REL_MATRIX *rm = f_get_rel_matrix(pview->rel_matrix_pos);
    unsigned int n = cat_view_table_count(pview), count = first->line_count;
    QV_ASSERT(rm->table_count == n && count >= IVAL_FIRST);
    if (pview->big_table_first_iline < IVAL_FIRST) pview->big_table_first_iline = IVAL_FIRST;
    if (pview->big_table_first_iline > count) pview->big_table_first_iline = count;
    f_log_s("VIEW : %s ", pview->view_name, QV_LOG_GLOBAL, 10);
    f_log_s("TABLE : %s ", first->table_name, QV_LOG_GLOBAL, 10);
    f_log("  -> #lines to propagate : %s (update rel matrix #1)", (int)(count - pview->big_table_first_iline),
          QV_LOG_GLOBAL, 10);
    auto start = std::chrono::steady_clock::now();
    std::vector<unsigned int *> lines(n);
    for (unsigned int k = 0; k < n; k++)
        lines[k] = (unsigned int *)f_mem_malloc(ILINE_TO_MEMORY_ID, (size_t)count * sizeof(unsigned int));
    unsigned int err = walk_lines(first, pview, lines.data());
    if (!err) {
        int seq = f_get_sequence_col_pos(first);
        if (seq >= 0) sequence_order(first, (unsigned int)seq, lines.data(), n, pview->big_table_first_iline);
        f_log("  -> elapsed (update rel matrix #1) : %s", (int)elapsed_ms(start), QV_LOG_GLOBAL, 9);
        start = std::chrono::steady_clock::now();
        write_relations(first, pview, rm, lines.data(), n);
        f_log("  -> elapsed (update rel matrix #2) : %s", (int)elapsed_ms(start), QV_LOG_GLOBAL, 9);
    }
    for (unsigned int k = 0; k < n; k++)
        f_mem_free(ILINE_TO_MEMORY_ID, lines[k], (size_t)count * sizeof(unsigned int));
    return err;
}

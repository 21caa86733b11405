/* The in-memory view store: at a start with _DESC_Z the saved images are mapped
 * back; otherwise (every refresh of dirty views, a start without descriptor)
 * each admitted view gets its image records prepared, its big first table
 * split into often and rare values, its where indexes, and its images computed
 * on the worker pool. A start without descriptor then saves them all. */
#include <algorithm>
#include <thread>
#include <vector>

#include "catalog/catalog.h"
#include "engine/engine.h"
#include "engine/engine_int.h"
#include "engine/max_perf_filter.h"
#include "entry/entry.h"
#include "select/select.h"

/* what one view's build decided */
struct view_build {
    VIEW *view;
    REL_MATRIX *rm;
    TABLE *first;
    unsigned int relations; /* relation count, the 10 reserved lines included */
    bool strict;            /* the strict join test passes */
    bool index_only;
    // -1 when the first table is not big or has no matching numeric column; amount handling is
    // then off for the whole view.
    int qty_col_pos;
    // Both stay -1 until _f_column_images meets the first column with the filter's col_type.
    int filter_tab_pos, filter_col_pos;
    // Buffers owned by this build and shared by its splits and records; _f_free_build gives them
    // back.
    VIEW_TMP_OBJ tmp;
    // Records and worker threads keep pointers to these elements, so the vector must not
    // reallocate while it fills.
    std::vector<PARETO> paretos;
};

// A column without a dictionary counts as having just the reserved values.
static unsigned int _f_dictionary_size(COL_TYPE *ct)
{
    return ct && ct->pind_val_to_ival ? ct->pind_val_to_ival->lval_count : IVAL_FIRST;
}

static bool _f_listed(const char *list, const std::string &name)
{
    return list && strstr(list, ("," + name + ",").c_str()) != NULL;
}

// Kind "ival_often", view v1, table sales and column city give "ival_often__v1.sales.city";
// without a column the last part is left out. The string comes from strdup and ends up owned by
// the record.
static char *_f_name(const char *kind, VIEW *v, TABLE *t, const std::string *column)
{
    std::string s = std::string(kind) + "__" + v->view_name + "." + t->table_name;
    if (column) s += "." + *column;
    return strdup(s.c_str());
}

// Obtains the record for one image and takes over filename, freeing the name the factory gave. The
// callers then fill in source array, counts and links.
static MAX_PERF *_f_prepare(view_build &b, unsigned int t, int c, unsigned int data_type,
                            unsigned int pareto_type, char *filename)
{
    MAX_PERF *p = f_param_factory(b.view->view_name, t, c, data_type, pareto_type);
    free(p->filename);
    p->filename = filename;
    p->_view_pos = b.view->view_pos;
    // These links point into buffers that live for one build only, so each preparation starts
    // without them.
    p->_irel_to_has_rarely_used = NULL;
    p->_pareto = NULL;
    p->_max_perf_filter_view_irel_to_yn = NULL;
    p->use_compression = QV_NO;
    p->obsolete_qty_col_pos = -1;
    p->size = 0;
    return p;
}

// Holds one 4-byte float per dictionary value, whatever the number of lines: 1010 values take 4040
// bytes.
static void _f_float_image(view_build &b, unsigned int t, int c, unsigned int pareto_type, const char *kind,
                           TABLE *table, const std::string &column, COL_TYPE *ct, PARETO *pa)
{
    MAX_PERF *p = _f_prepare(b, t, c, MP_DT_FLOAT, pareto_type, _f_name(kind, b.view, table, &column));
    unsigned int dict = _f_dictionary_size(ct);
    p->_parr = ct->pival_to_float_val;
    p->line_count = p->val_count_current = dict;
    // Widened before the multiplication, which in 32 bits would overflow from 2^30 values on.
    p->size = 4 * (int64_t)dict;
    p->_pareto = pa;
}

/* The end of the first table's lines a view's images read: its relations'.
 * A partial view holds the lines from big_table_first_iline on that its
 * relation matrix got when it was made; its table may have grown since (a
 * child left without images, then built by a later refresh), and its images
 * and line maps hold only those lines. */
static unsigned int _f_first_end(const view_build &b)
{
    if (b.view->is_partial_view != QV_YES) return b.relations;
    // Guards the unsigned subtraction when only reserved lines exist.
    const unsigned int held = b.relations > IVAL_FIRST ? b.relations - IVAL_FIRST : 0;
    return std::min(b.first->line_count, b.view->big_table_first_iline + held);
}

// Prepares the records of one split column: the often and rare line images, two float images for a
// number, and two conversions between value numberings. They are tied together through one PARETO,
// whose results are filled in later by _f_run_splits.
static void _f_split_images(view_build &b, unsigned int c, TABLE *table, const std::string &column,
                            COL_TYPE *ct)
{
    VIEW *v = b.view;
    unsigned int dict = _f_dictionary_size(ct);
    bool partial = v->is_partial_view == QV_YES;
    MAX_PERF *often =
        _f_prepare(b, 0, (int)c, MP_DT_LINES, MP_PT_OFTEN, _f_name("ival_often", v, table, &column));
    often->_line_count_before_filter = _f_first_end(b);
    often->line_count = partial ? often->_line_count_before_filter - v->big_table_first_iline + IVAL_FIRST
                                : b.relations;
    often->_loop_start = v->big_table_first_iline;
    often->val_count_current = dict;
    often->use_compression = b.strict ? MAX_PERF_USE_COMPRESSION : QV_NO;
    often->_parr = table->piline_to_ival_list[c];
    often->_irel_to_has_rarely_used = b.tmp.view_irel_to_has_rarely_used;
    // An amount column is split together with a quantity column, so it needs one in the same table
    // as well as a matching name.
    bool amount = ct->is_number == QV_YES && b.qty_col_pos >= 0 &&
                  f_low_index_of_w_comma(column.c_str(), MAX_PERF_AMOUNT_PATTERNS) == QV_YES;
    if (amount) often->obsolete_qty_col_pos = b.qty_col_pos;

    b.paretos.push_back(PARETO{});
    // The address is kept in the records below. It stays valid because _f_build_view reserves one
    // place per column of the first table, and at most one is pushed per column.
    PARETO *pa = &b.paretos.back();
    pa->is_partial_view = v->is_partial_view;
    pa->big_table_first_iline = v->big_table_first_iline;
    pa->big_table_last_iline = often->_line_count_before_filter;
    pa->piline_to_ival = often->_parr;
    pa->col_type_pos = ct->col_type_pos;
    pa->irel_to_has_rarely_used = b.tmp.view_irel_to_has_rarely_used;
    pa->prarely_used_irels_count = b.tmp.view_rarely_used_irels_count;
    pa->is_amount_col = amount ? QV_YES : QV_NO;
    pa->qty_col_type_pos = amount ? b.first->pcol_type_list[b.qty_col_pos]->col_type_pos : (unsigned int)-1;
    pa->qty_piline_to_ival = amount ? b.first->piline_to_ival_list[b.qty_col_pos] : NULL;
    pa->use_real_ival = QV_NO;
    often->_pareto = pa;

    // Made from the often record, hence after that one is filled. The name it came with is freed
    // before it is replaced.
    MAX_PERF *rare = f_pareto_create_rarely_used(often);
    free(rare->filename);
    rare->filename = _f_name("ival_rare", v, table, &column);
    if (ct->is_number == QV_YES) {
        _f_float_image(b, 0, (int)c, MP_PT_OFTEN, "float_often", table, column, ct, pa);
        _f_float_image(b, 0, (int)c, MP_PT_RARE, "float_rare", table, column, ct, NULL);
    }
    // Sized for the full dictionary here; _f_finish_records releases both again if the split
    // decides to keep the real value numbers.
    for (unsigned int dt : {MP_DT_PARETO_NORMAL, MP_DT_PARETO_REVERSE}) {
        const char *kind = dt == MP_DT_PARETO_NORMAL ? "pareto_conv_normal" : "pareto_conv_reverse";
        MAX_PERF *p = _f_prepare(b, 0, (int)c, dt, MP_PT_OFTEN, _f_name(kind, v, table, &column));
        p->line_count = p->val_count_current = dict;
        p->size = 4 * (int64_t)dict;
        p->_pareto = pa;
    }
}

// Handles the columns that are not split: one line image for all values, plus one float image for
// a number.
static void _f_plain_images(view_build &b, unsigned int t, unsigned int c, TABLE *table,
                            const std::string &column, COL_TYPE *ct)
{
    MAX_PERF *p =
        _f_prepare(b, t, (int)c, MP_DT_LINES, MP_PT_ALL, _f_name("ival_no_pareto", b.view, table, &column));
    p->line_count = p->_line_count_before_filter = table->line_count;
    p->_loop_start = t == 0 ? b.view->big_table_first_iline : IVAL_FIRST;
    // For a partial view the source lines end where its relations end, not at the current end of
    // the table.
    if (t == 0 && b.view->is_partial_view == QV_YES) p->_line_count_before_filter = _f_first_end(b);
    p->val_count_current = _f_dictionary_size(ct);
    p->_irel_to_has_rarely_used = b.tmp.view_irel_to_has_rarely_used;
    p->_parr = table->piline_to_ival_list[c];
    if (ct->is_number == QV_YES)
        _f_float_image(b, t, (int)c, MP_PT_ALL, "float_no_pareto", table, column, ct, NULL);
}

// Goes through each table of the view in order and chooses per column between no image, a split
// and plain images. Nothing is computed yet: the records are prepared for the later steps.
static void _f_column_images(view_build &b, const MP_FILTER *filter)
{
    VIEW *v = b.view;
    for (unsigned int t = 0; t < f_view_table_count(v); t++) {
        TABLE *table = f_get_table_from_view(v, t);
        f_log_s("compute iline to ival table : %s", table->table_name, QV_LOG_MAX_PERFORMANCE, 10);
        for (unsigned int c = 0; c < table->col_count; c++) {
            COL_TYPE *ct = table->pcol_type_list[c];
            std::string column = f_column_name(table, c);
            // Only the first column with the filter's col_type is remembered, even if others share
            // that type.
            if (filter && b.filter_tab_pos < 0 && ct->col_type_pos == filter->col_type_pos) {
                b.filter_tab_pos = (int)t;
                b.filter_col_pos = (int)c;
            }
            bool is_filter = b.filter_tab_pos == (int)t && b.filter_col_pos == (int)c;
            // Under a strict join the parameter can leave out the joined columns of the first
            // table. The filter column is exempt and keeps its images.
            if (b.strict && MAX_PERF_COMPUTE_BIG_TABLES_JOIN == 'n' && t == 0 &&
                f_is_column_joined(table->tab_pos, c, v) == QV_YES && !is_filter)
                continue;
            if (_f_listed(NOT_IN_MEMORY_COLUMNS, column)) {
                f_log_s("column %s not in memory (see param NOT_IN_MEMORY_COLUMNS)", column.c_str(),
                        QV_LOG_GLOBAL, 10);
                continue;
            }
            if (f_is_pareto(v, t, table->is_big_table, ct->is_number, QV_NO) == QV_YES)
                _f_split_images(b, c, table, column, ct);
            else
                _f_plain_images(b, t, c, table, column, ct);
        }
    }
}

// Runs one thread per split column. They share b.tmp, where the view-wide marks and counts come
// together, so nothing may read those before the join.
static void _f_run_splits(view_build &b, const MP_FILTER *filter)
{
    f_log_s("VIEW : %s ", b.view->view_name, QV_LOG_GLOBAL, 10);
    f_log("  -> #threads: %s (paretos #1)", (int)b.paretos.size(), QV_LOG_GLOBAL, 10);
    qv_threads threads;
    for (PARETO &pa : b.paretos) {
        // The shared fields are set before the thread starts, since it reads them through its own
        // PARETO.
        pa._view_tmp = &b.tmp;
        pa._max_perf_filter = filter ? filter->result : NULL;
        pa._max_perf_filter_len = filter ? filter->len : 0;
        pa._max_perf_filter_col_type_pos = filter ? filter->col_type_pos : (unsigned int)-1;
        threads.start(f_pareto, &pa);
    }
    // The filter counts below depend on the marks of all splits, so every thread must have ended.
    threads.join();
    f_log("  -> #threads: %s (paretos #2)", 1, QV_LOG_GLOBAL, 10);
    f_pareto_filter_counts(&b.tmp, b.view->big_table_first_iline, _f_first_end(b));
}

// Relations hidden by the filter are taken out of each group. With 1010 relations, 200 rare, and
// 300 often and 50 rare ones filtered, 510 often and 150 rare remain, 660 in total.
static void _f_irel_counts(view_build &b)
{
    VIEW *v = b.view;
    unsigned int rare = *b.tmp.view_rarely_used_irels_count;
    // A zero count is replaced by the reserved lines.
    unsigned int total = b.relations ? b.relations : IVAL_FIRST;
    v->mp_often_used_irels_count = total - rare - b.tmp.max_perf_filter_often_irels_count;
    v->mp_rarely_used_irels_count = rare - b.tmp.max_perf_filter_rare_irels_count;
    v->mp_irel_count = v->mp_often_used_irels_count + v->mp_rarely_used_irels_count;
    f_log_s("#irel view_name: %s", v->view_name, QV_LOG_GLOBAL, 10);
    f_log("#irel rel_matrix: %s", (int)b.relations, QV_LOG_GLOBAL, 10);
    f_log("#irel irel_count: %s", (int)v->mp_irel_count, QV_LOG_GLOBAL, 10);
    f_log("#irel often_used_irels_count: %s", (int)v->mp_often_used_irels_count, QV_LOG_GLOBAL, 10);
    f_log("#irel rarely_used_irels_count: %s", (int)v->mp_rarely_used_irels_count, QV_LOG_GLOBAL, 10);
    f_log("#irel filter_rare_irels_count: %s", (int)b.tmp.max_perf_filter_rare_irels_count, QV_LOG_GLOBAL,
          10);
}

// Prepares for each table the map from relation line to table line, again as an often and a rare
// record.
static void _f_line_images(view_build &b)
{
    VIEW *v = b.view;
    bool sequence = f_get_sequence_col_pos(b.first) >= 0;
    for (unsigned int t = 0; t < b.rm->table_count; t++) {
        // Under a strict join the relation lines follow the first table's lines one to one, so no
        // map is needed for it.
        if (t == 0 && b.strict) continue;
        TABLE *table = f_get_table_from_view(v, t);
        f_log_s("compute irel to iline for table : %s", table->table_name, QV_LOG_MAX_PERFORMANCE, 10);
        MAX_PERF *often =
            _f_prepare(b, t, -1, MP_DT_LINES, MP_PT_OFTEN, _f_name("iline_often", v, table, NULL));
        often->_parr = b.rm->pirel_to_iline_list[t];
        often->_irel_to_has_rarely_used = b.tmp.view_irel_to_has_rarely_used;
        often->line_count = often->_line_count_before_filter = b.relations;
        often->_loop_start = IVAL_FIRST;
        // The stored values are line numbers of the table, so its line count bounds them.
        often->val_count_current = table->line_count;
        often->use_compression = b.strict ? MAX_PERF_USE_COMPRESSION : QV_NO;
        MAX_PERF *rare = f_pareto_create_rarely_used(often);
        free(rare->filename);
        rare->filename = _f_name("iline_rare", v, table, NULL);
        // The two parts get different offsets: for a first line of 1000 with ten reserved lines,
        // 990 for the often part and 1000 for the rare one.
        if (t == 0 && sequence) {
            often->_minus_to_arr_val = v->big_table_first_iline - IVAL_FIRST;
            rare->_minus_to_arr_val = v->big_table_first_iline;
        }
    }
}

static void _f_load_all_arrays(void)
{
    for (unsigned int i = 0; i < GLOBAL_ARRAY_POS; i++)
        if (GLOBAL_ARRAY_LIST[i].is_drop != QV_YES) f_array_load_data(&GLOBAL_ARRAY_LIST[i]);
}

static void _f_size_recap(MAX_PERF *p)
{
    f_max_perf_log_s("name : %s", p->filename ? p->filename : "");
    if (p->pareto_type != MP_PT_OFTEN)
        f_max_perf_log_i("  -> val count (w/o compression) : %s", (int)p->line_count);
    // Divided before the cast, so that large sizes fit an int: 2500000000 bytes are logged as 2500
    // MB.
    if (p->size > 1000000000)
        f_max_perf_log_i("  -> size (w compression) : %s MB", (int)(p->size / 1000000));
    else if (p->size > 1000000)
        f_max_perf_log_i("  -> size (w compression) : %s KB", (int)(p->size / 1000));
    else
        f_max_perf_log_i("  -> size (w compression) : %s B", (int)p->size);
}

/* final counts and sizes of the records this build prepared; the others are dropped */
static void _f_finish_records(VIEW *v, VIEW_TMP_OBJ *tmp)
{
    // Runs after the splits, because only they settle how many relations and values each part has.
    for (unsigned int i = 0; i < IN_MEMORY_PARAMS_LEN; i++) {
        MAX_PERF *p = &IN_MEMORY_PARAMS[i];
        if (!p->view_name || strcmp(p->view_name, v->view_name) != 0) continue;
        // Left over from an earlier build and not prepared by this one: marked as dropped and not
        // sized.
        if (p->need_compute != QV_YES) {
            p->is_drop = QV_YES;
            continue;
        }
        if (p->data_type == MP_DT_LINES && (p->pareto_type == MP_PT_OFTEN || p->pareto_type == MP_PT_RARE))
            p->_max_perf_filter_view_irel_to_yn = tmp ? tmp->max_perf_filter_view_irel_to_yn : NULL;
        if (p->data_type == MP_DT_LINES && p->pareto_type == MP_PT_RARE)
            p->line_count = v->mp_rarely_used_irels_count;
        if (p->data_type == MP_DT_LINES && p->pareto_type == MP_PT_OFTEN) {
            // The often image spans the rare relations too, so it takes the total and not the
            // often count.
            p->line_count = v->mp_irel_count;
            if (p->_pareto) p->val_count_current = p->_pareto->ival_often_used_count;
        }
        // Computed once the counts above are final.
        if (p->data_type == MP_DT_LINES) p->size = f_get_size(p);
        // With real value numbers in use there is nothing to convert, so the two conversion
        // records are released, under the mutex that guards the record list.
        if ((p->data_type == MP_DT_PARETO_NORMAL || p->data_type == MP_DT_PARETO_REVERSE) && p->_pareto &&
            p->_pareto->use_real_ival == QV_YES) {
            qv_mutex_guard guard(f_param_factory_mutex);
            f_max_perf_release_record(p);
            continue;
        }
        f_log("", -1, QV_LOG_MAX_PERFORMANCE, 10);
        _f_size_recap(p);
    }
}

// May run only after the images are computed, since the records and workers read these buffers
// until then. The price readers exist for amount columns alone.
static void _f_free_build(view_build &b)
{
    for (PARETO &pa : b.paretos) {
        free(pa.ival_to_pareto_info);
        free(pa.ival_to_ival_pareto);
        free(pa.ival_pareto_to_float);
        if (PRICE_IVAL *pr = pa.price_ival_p) {
            f_th_block_free(pr->amount_th);
            f_th_block_free(pr->qty_th);
            delete pr;
        }
    }
    b.paretos.clear();
    delete b.tmp.view_rarely_used_irels_count;
    delete[] b.tmp.view_irel_to_has_rarely_used;
    delete[] b.tmp.max_perf_filter_view_irel_to_yn;
    b.tmp = VIEW_TMP_OBJ{};
}

// Last stage of a build: completes the records, loads the arrays, and lets the worker pool compute
// the images. Only then is the parent of a refresh-online child updated. view_tmps is searched by
// view position; without a match tmp stays NULL and the parent step is skipped.
void f_compute_max_perf(VIEW *_pview, VIEW_TMP_OBJ *view_tmps, unsigned int view_tmps_pos,
                        unsigned int start_after_clear_max_perf)
{
    time_t start = time(NULL);
    VIEW_TMP_OBJ *tmp = NULL;
    for (unsigned int i = 0; i < view_tmps_pos; i++)
        if (view_tmps[i].view_pos == _pview->view_pos) tmp = &view_tmps[i];
    f_log("", -1, QV_LOG_GLOBAL, 10);
    f_log("------ size recap start -------", -1, QV_LOG_GLOBAL, 10);
    f_log_s("VIEW : %s ", _pview->view_name, QV_LOG_GLOBAL, 10);
    f_log("  -> #threads: ? (max perf end)", -1, QV_LOG_GLOBAL, 10);
    _f_finish_records(_pview, tmp);
    f_log("------ size recap -------", -1, QV_LOG_MAX_PERFORMANCE, 10);
    // Comes before the workers start, so the source arrays are in memory when they run.
    _f_load_all_arrays();
    f_max_perf_thread_fn(f_max_perf_memory);
    if (start_after_clear_max_perf != QV_YES) {
        VIEW *parent = tmp ? tmp->parent_refresh_online_view : NULL;
        // The parent's counter and cache are touched after the child's images are done, so the
        // change takes effect with the images in place. A start without descriptor leaves both
        // alone.
        if (parent) {
            f_max_perf_refresh_online_count(parent, QV_YES);
            f_drop_cache(parent, QV_NO);
        }
    }
    f_log("  -> elapsed (max perf end) : %s", (int)(time(NULL) - start), QV_LOG_GLOBAL, 9);
}

/* steps 6 to 9: whether the view is built, and how */
enum view_choice { VIEW_SKIP, VIEW_EMPTY, VIEW_WHOLE, VIEW_INDEX_ONLY };

static view_choice _f_choose(VIEW *v, unsigned int is_refresh_sql, unsigned int is_refresh_online,
                             unsigned int is_refresh_force)
{
    view_choice choice = VIEW_WHOLE;
    // A view refused by the parameters can still get where indexes if the parameter below is y. A
    // forced refresh also frees the images it already has.
    if (f_do_view(v) != QV_YES) {
        if (is_refresh_force == QV_YES) f_free_max_perf_for_view(v);
        if (MAX_PERF_INDEX_FOR_NOT_IN_MEMORY_BIG_TABLES != 'y') return VIEW_SKIP;
        choice = VIEW_INDEX_ONLY;
    }
    // A refresh statement rebuilds only what is flagged, and an online one only partial views; a
    // start takes views regardless of the flag.
    if (is_refresh_sql == QV_YES && v->is_max_perf_dirty != QV_YES) return VIEW_SKIP;
    if (is_refresh_sql == QV_YES && is_refresh_online == QV_YES && v->is_partial_view != QV_YES)
        return VIEW_SKIP;
    // Its relations are not up to date, so the build is put off; the flag makes a later refresh
    // take it.
    if (v->is_dirty == QV_YES) {
        v->is_max_perf_dirty = QV_YES;
        return VIEW_SKIP;
    }
    v->is_max_perf_dirty = QV_NO;
    // Checked last, so a view without relations is handled as empty even when only indexes were
    // wanted.
    if (f_get_rel_matrix_irel_count(v->rel_matrix_pos) == 0) return VIEW_EMPTY;
    return choice;
}

// The first numeric column whose name matches wins. Columns are split only for a big first table,
// so for others the search is pointless and gives -1.
static int _f_qty_col_pos(TABLE *first)
{
    if (first->is_big_table != QV_YES) return -1;
    for (unsigned int c = 0; c < first->col_count; c++)
        if (first->pcol_type_list[c]->is_number == QV_YES &&
            f_low_index_of_w_comma(f_column_name(first, c).c_str(), MAX_PERF_QTY_PATTERNS) == QV_YES)
            return (int)c;
    return -1;
}

// Has to run between _f_column_images, which creates the paretos, and _f_run_splits, whose threads
// use them. Amount and quantity each get their own reading block.
static void _f_price_readers(view_build &b)
{
    for (PARETO &pa : b.paretos) {
        if (pa.is_amount_col != QV_YES) continue;
        PRICE_IVAL *pr = new PRICE_IVAL{};
        pr->amount_iline_to_ival = pa.piline_to_ival;
        pr->amount_ival_to_float = GLOBAL_COL_TYPE_LIST[pa.col_type_pos].pival_to_float_val;
        pr->amount_th = f_th_block_factory2(pa.piline_to_ival);
        pr->qty_iline_to_ival = pa.qty_piline_to_ival;
        pr->qty_ival_to_float = GLOBAL_COL_TYPE_LIST[pa.qty_col_type_pos].pival_to_float_val;
        pr->qty_th = f_th_block_factory2(pa.qty_piline_to_ival);
        pa.price_ival_p = pr;
    }
}

// The order is fixed: prepare column records, split, derive the counts, prepare line maps, build
// where indexes, compute images, free the buffers. Each step uses what the earlier ones left in b.
static void _f_build_view(VIEW *v, view_choice choice, const MP_FILTER *filter,
                          unsigned int start_after_clear)
{
    VIEW *parent = f_get_parent_refresh_online_view(v->view_name, QV_YES, QV_NO);
    /* a whole view's relation matrix already holds its children's lines: they
     * stop being visible before the join tests of its build count them again */
    if (!parent && start_after_clear != QV_YES) {
        qv_mutex_guard guard(f_max_perf_refresh_online_count_mutex);
        v->refresh_online_count = 0;
        v->max_perf_refresh_online_count = 0;
    }
    view_build b;
    b.view = v;
    b.rm = f_get_rel_matrix(v->rel_matrix_pos);
    b.first = f_get_first_table(v);
    b.relations = f_get_rel_matrix_irel_count(v->rel_matrix_pos);
    b.strict = f_is_big_merge(v) == QV_YES;
    // For such a view no image records are prepared, and what it has is freed further down; only
    // where indexes remain possible.
    b.index_only =
        choice == VIEW_INDEX_ONLY || (b.first->is_big_table == QV_YES && MAX_PERF_INDEX_ONLY == 'y');
    b.qty_col_pos = _f_qty_col_pos(b.first);
    b.filter_tab_pos = b.filter_col_pos = -1;
    v->mp_rarely_used_irels_count = 0;
    if (v->is_partial_view == QV_YES) {
        f_max_perf_log_s("## compute partial view %s", v->view_name);
        f_max_perf_log_i("##  -> big_table_first_iline %s", (int)v->big_table_first_iline);
    } else
        f_max_perf_log_s("## compute total view %s", v->view_name);

    const unsigned int first_end = v->is_partial_view == QV_YES ? _f_first_end(b) : b.first->line_count;
    int64_t map_size = b.strict ? (int64_t)first_end - v->big_table_first_iline + IVAL_FIRST : b.relations;
    if (map_size < (int64_t)b.relations) map_size = b.relations;
    if (map_size < (int64_t)IVAL_FIRST) map_size = IVAL_FIRST;
    // Fixes the addresses of the elements; see the pointers taken in _f_split_images.
    b.paretos.reserve(b.first->col_count);
    b.tmp.view_rarely_used_irels_count = new unsigned int(0);
    // The closing parentheses set the marks to zero, so a relation counts as not rare until a
    // split marks it.
    b.tmp.view_irel_to_has_rarely_used = new unsigned char[map_size]();
    b.tmp.view_irel_to_has_rarely_used_size = map_size;
    b.tmp.parent_refresh_online_view = parent;
    b.tmp.max_perf_filter_view_irel_to_yn = filter ? new unsigned char[map_size]() : NULL;
    b.tmp.view_pos = v->view_pos;

    if (!b.index_only) _f_column_images(b, filter);
    _f_price_readers(b);
    time_t split_start = time(NULL);
    _f_run_splits(b, filter);
    _f_irel_counts(b);
    if (!b.index_only) _f_line_images(b);
    f_log("  -> elapsed (paretos) : %s", (int)(time(NULL) - split_start), QV_LOG_GLOBAL, 10);
    if (b.index_only) f_free_max_perf_for_view(v);
    // The sequence test is off here, so a view that is not strict because of a sequence column can
    // still get its indexes.
    if (MAX_PERF_USE_WHERE_INDEX == 'y' && f_is_big_merge2(v, QV_NO) == QV_YES)
        f_max_perf_where_indexes(v, &b.tmp);
    // The single buffer set is passed as a list of one.
    f_compute_max_perf(v, &b.tmp, 1, start_after_clear);
    _f_free_build(b);
}

static void _f_load_saved_images(void)
{
    _f_load_all_arrays();
    f_read_max_perf_desc(QV_YES);
    f_max_perf_show_memory();
}

// Entry point for both a start and a refresh. It either maps saved images back or goes through the
// relation matrices and builds each chosen view in turn, with one filter shared by all of them.
void f_init_in_memory(unsigned int is_refresh_sql, unsigned int is_refresh_online,
                      unsigned int is_refresh_force)
{
    f_init_memory_params();
    unsigned int has_desc = f_read_max_perf_desc(QV_NO);
    // A refresh statement does not take the saved images, even when a descriptor exists.
    if (is_refresh_sql != QV_YES && has_desc == QV_YES) {
        _f_load_saved_images();
        return;
    }
    MP_FILTER *filter = f_max_perf_filter_init();
    unsigned int start_after_clear = is_refresh_sql != QV_YES && has_desc != QV_YES ? QV_YES : QV_NO;
    for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++) {
        if (GLOBAL_OBJECT_TYPE_LIST[pos] != OBJ_REL_MATRIX) continue;
        REL_MATRIX *rm = &GLOBAL_REL_MATRIX_LIST[pos];
        if (rm->status == QV_STATUS_FREE) continue;
        VIEW *v = &GLOBAL_VIEW_LIST[rm->view_pos];
        // Views without a name or not in valid status are passed over.
        if (!v->view_name || v->status != QV_STATUS_VALID) continue;
        view_choice choice = _f_choose(v, is_refresh_sql, is_refresh_online, is_refresh_force);
        if (choice == VIEW_SKIP) continue;
        // An empty view is recorded with the reserved lines only and loses its images, so none
        // from an earlier content remain.
        if (choice == VIEW_EMPTY) {
            v->mp_rarely_used_irels_count = 0;
            v->mp_often_used_irels_count = v->mp_irel_count = IVAL_FIRST;
            f_free_max_perf_for_view(v);
            continue;
        }
        _f_build_view(v, choice, filter, start_after_clear);
    }
    f_max_perf_filter_release(filter);
    // A failed save raises an error instead of going on with an incomplete set of files.
    if (start_after_clear == QV_YES && f_max_perf_save_all(MAX_PERF_FILES_DIR) != QV_YES)
        f_error(QV_LOG_GLOBAL, QV_ERR_IMAGE_FILE_WRITE);
    f_max_perf_show_memory();
}

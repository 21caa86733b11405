/* The often/rare split of one column of a big first table: lines counted per
 * value, values sorted by count and marked often up to PARETO_LIMIT of the
 * lines, rare lines flagged in the view's shared map, and the translation
 * tables of the compact pareto code space (4 is the null code). Price mode
 * splits an amount column by unit price instead of by value. */
#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "catalog/catalog.h"
#include "engine/engine.h"
#include "engine/engine_int.h"

pthread_mutex_t f_pareto_mutex = PTHREAD_MUTEX_INITIALIZER;

/* the fatal code of a filter on an amount column split by price */
#define MP_FATAL_FILTER_ON_PRICE 5043u

int f_comp2(const void *elem1, const void *elem2)
{
    const PARETO_INFO *a = *(PARETO_INFO *const *)elem1, *b = *(PARETO_INFO *const *)elem2;
    return a->count < b->count ? 1 : a->count == b->count ? 0 : -1;
}

/* ---- price mode */

/* the rounded unit price as a price ival; a price outside the table is taken
 * through a 64-bit integer first, so a negative price never wraps */
unsigned int f_pareto_price_to_ival(float price)
{
    if (!std::isfinite(price)) return 0;
    float rounded = price < 1.0f    ? roundf(price * 100.0f) / 100.0f
                    : price < 10.0f ? roundf(price * 10.0f) / 10.0f
                                    : roundf(price);
    double scaled = std::round((double)rounded * 100.0);
    if (scaled < -1e12 || scaled > 1e12) return MP_PRICE_IVAL_OUT;
    int64_t ival = (int64_t)scaled + MP_PRICE_IVAL_BASE;
    return ival < 0 || ival >= (int64_t)MP_PRICE_IVALS ? MP_PRICE_IVAL_OUT : (unsigned int)ival;
}

unsigned int f_pareto_get_price_ival(PRICE_IVAL *p, unsigned int iline)
{
    float amount = f_array_get_float(p->amount_ival_to_float,
                                     f_array_get2(p->amount_iline_to_ival, iline, p->amount_th));
    float qty = f_array_get_float(p->qty_ival_to_float, f_array_get2(p->qty_iline_to_ival, iline, p->qty_th));
    return f_pareto_price_to_ival(amount / qty);
}

float f_pareto_get_price_float(unsigned int price_ival)
{
    return (float)((int64_t)price_ival - MP_PRICE_IVAL_BASE) / 100.0f;
}

/* ---- the passes over the scanned lines, a run at a time */

#define MP_SLICE_LINES 1000000u

/* the scanned lines are read in slices of at least a million lines, one thread
 * each (one slice in price mode, whose read caches are shared) */
static unsigned int _f_slices(const PARETO *pareto)
{
    unsigned int lines = pareto->big_table_last_iline - pareto->big_table_first_iline;
    if (pareto->price_ival_p || pareto->ival_to_pareto_info_len > MP_SLICE_LINES * 4)
        return 1; /* one count table */
    unsigned int n = std::min(std::max(1u, CPU_COUNT), lines / MP_SLICE_LINES);
    return std::max(1u, n);
}

/* calls fn(slice, irel, values, n) for every run of scanned lines: their
 * ivals, or their price ivals, the first at relation position irel */
template <class F> static void _f_scan(PARETO *pareto, unsigned int slices, F &&fn)
{
    unsigned int first = pareto->big_table_first_iline, lines = pareto->big_table_last_iline - first;
    auto slice = [&](unsigned int k) {
        unsigned int s = first + (unsigned int)((uint64_t)lines * k / slices);
        unsigned int end = first + (unsigned int)((uint64_t)lines * (k + 1) / slices);
        THREAD_BLOCK *th = pareto->price_ival_p ? NULL : f_th_block_factory2(pareto->piline_to_ival);
        std::vector<unsigned int> run(MP_READ_RUN);
        while (s < end) {
            unsigned int n = std::min(MP_READ_RUN, end - s);
            if (pareto->price_ival_p)
                for (unsigned int i = 0; i < n; i++)
                    run[i] = f_pareto_get_price_ival(pareto->price_ival_p, s + i);
            else
                f_array_read_run(pareto->piline_to_ival, s, n, run.data(), th);
            fn(k, IVAL_FIRST + (s - first), run.data(), n);
            s += n;
        }
        f_th_block_free(th);
    };
    qv_threads threads;
    for (unsigned int k = 1; k < slices; k++) threads.start(slice, k);
    slice(0);
    threads.join();
}

/* a per-slice figure alone on its cache line: the slices update theirs
 * without sharing a line */
struct alignas(64) mp_slice_count {
    unsigned int n;
};

static bool _f_filter_applies(const PARETO *pareto)
{
    return pareto->_max_perf_filter && pareto->_max_perf_filter_col_type_pos == pareto->col_type_pos;
}

/* lines per value, each slice into its own table, added up at the end */
static void _f_count(PARETO *pareto)
{
    unsigned int len = pareto->ival_to_pareto_info_len, slices = _f_slices(pareto);
    bool filter = _f_filter_applies(pareto);
    if (filter && pareto->price_ival_p) f_error(QV_LOG_GLOBAL, MP_FATAL_FILTER_ON_PRICE);
    unsigned char *filter_map = pareto->_view_tmp ? pareto->_view_tmp->max_perf_filter_view_irel_to_yn : NULL;
    std::vector<std::vector<unsigned int>> counts(slices, std::vector<unsigned int>(len, 0));
    std::vector<mp_slice_count> bad(slices, mp_slice_count{0});
    bool price = pareto->price_ival_p != NULL;
    _f_scan(pareto, slices, [&](unsigned int k, unsigned int irel, const unsigned int *vals, unsigned int n) {
        unsigned int *count = counts[k].data(), out = 0;
        for (unsigned int i = 0; i < n; i++) {
            unsigned int v = vals[i];
            if (v == MP_PRICE_IVAL_OUT && price) continue;
            if (v >= len) {
                out = 1;
                continue;
            }
            count[v]++;
            if (filter && filter_map &&
                (v >= pareto->_max_perf_filter_len || pareto->_max_perf_filter[v] == no))
                __atomic_store_n(&filter_map[irel + i], yes, __ATOMIC_RELAXED);
        }
        bad[k].n |= out;
    });
    for (unsigned int k = 0; k < slices; k++) {
        QV_ASSERT(bad[k].n == 0); /* every value lies below the dictionary size read after the line count */
        for (unsigned int v = 0; v < len; v++) pareto->ival_to_pareto_info[v].count += counts[k][v];
    }
}

void f_pareto_sort(PARETO *pareto, unsigned int ival_count)
{
    std::vector<PARETO_INFO *> order(ival_count);
    for (unsigned int i = 0; i < ival_count; i++) order[i] = &pareto->ival_to_pareto_info[i];
    /* descending by count; equal counts keep ascending ival order */
    std::stable_sort(order.begin(), order.end(),
                     [](const PARETO_INFO *a, const PARETO_INFO *b) { return f_comp2(&a, &b) < 0; });
    unsigned int scanned = pareto->big_table_last_iline - pareto->big_table_first_iline;
    float limit = (float)scanned * PARETO_LIMIT;
    unsigned int total = 0, often = 0;
    unsigned char flag = yes;
    const char *label =
        pareto->piline_to_ival && pareto->piline_to_ival->name ? pareto->piline_to_ival->name : "";
    for (unsigned int i = 0; i < ival_count; i++) {
        PARETO_INFO *e = order[i];
        e->is_often_used = flag;
        if (flag != yes) continue;
        often++;
        total += e->count;
        if ((float)total > limit || e->count == 0) {
            char text[600];
            snprintf(text, sizeof text, "%s : %u / %u -> %.2f %%", label, i, ival_count,
                     scanned ? 100.0 * total / scanned : 0.0);
            f_max_perf_log_s(pareto->price_ival_p ? "PARETO (AMOUNT) %s" : "PARETO %s", text);
            flag = no;
        }
    }
    pareto->ival_often_used_count = often;
}

/* rare lines flagged once in the view's shared map, counted once; a line
 * another split already flagged is only read */
static void _f_mark_rare(PARETO *pareto)
{
    unsigned int len = pareto->ival_to_pareto_info_len;
    std::vector<unsigned char> often(len); /* dense: stays in the processor's cache */
    for (unsigned int v = 0; v < len; v++) often[v] = pareto->ival_to_pareto_info[v].is_often_used == yes;
    unsigned char *rare = pareto->irel_to_has_rarely_used;
    unsigned int slices = _f_slices(pareto);
    std::vector<mp_slice_count> marked(slices, mp_slice_count{0});
    _f_scan(pareto, slices, [&](unsigned int k, unsigned int irel, const unsigned int *vals, unsigned int n) {
        unsigned int count = 0;
        for (unsigned int i = 0; i < n; i++) {
            unsigned int v = vals[i];
            if (v != MP_PRICE_IVAL_OUT && often[v]) continue;
            unsigned char *flag = &rare[irel + i];
            if (__atomic_load_n(flag, __ATOMIC_RELAXED) == yes) continue;
            if (__atomic_exchange_n(flag, yes, __ATOMIC_RELAXED) == no) count++;
        }
        marked[k].n += count;
    });
    for (const mp_slice_count &m : marked)
        __atomic_add_fetch(pareto->prarely_used_irels_count, m.n, __ATOMIC_RELAXED);
}

static void _f_translation_tables(PARETO *pareto, const COL_TYPE *ct)
{
    unsigned int len = pareto->ival_to_pareto_info_len;
    unsigned int space = std::max(pareto->ival_often_used_count + 1, 5u);
    pareto->ival_to_ival_pareto_len = len;
    pareto->ival_to_ival_pareto = (unsigned int *)f_malloc_ok(4 * (size_t)len);
    bool number = ct->is_number == QV_YES;
    if (number) {
        pareto->ival_pareto_to_float_len = space;
        pareto->ival_pareto_to_float = (float *)f_malloc_ok(4 * (size_t)space);
        std::fill(pareto->ival_pareto_to_float, pareto->ival_pareto_to_float + space, 0.0f);
    }
    ARRAY *floats = ct->pival_to_float_val;
    unsigned int next = 0;
    for (unsigned int i = 0; i < len; i++) {
        unsigned int code;
        if (pareto->ival_to_pareto_info[i].is_often_used != yes || i == IVAL_NULL)
            code = MP_PARETO_CODE_NULL;
        else {
            code = next++;
            if (next == MP_PARETO_CODE_NULL) next++;
        }
        pareto->ival_to_ival_pareto[i] = code;
        if (!number || code == MP_PARETO_CODE_NULL) continue;
        pareto->ival_pareto_to_float[code] = pareto->price_ival_p ? f_pareto_get_price_float(i)
                                             : floats && i < floats->small_val_pos
                                                 ? f_array_get_float(floats, i)
                                                 : 0.0f;
    }
    pareto->ival_often_used_count = space;
}

static void _f_no_split(PARETO *pareto, const COL_TYPE *ct, unsigned int dictionary)
{
    const char *label =
        pareto->piline_to_ival && pareto->piline_to_ival->name ? pareto->piline_to_ival->name : "";
    f_log_s("no pareto for column %s, sparsity too high (see param MAX_PERF_USE_IVAL_OFTEN_LIMIT)", label,
            QV_LOG_GLOBAL, 10);
    pareto->use_real_ival = QV_YES;
    pareto->ival_often_used_count = dictionary;
    if (_f_filter_applies(pareto)) {
        f_log_s(
            "max perf filter can't be used on column with high cardinality (col_type: %s), see parameters "
            "MAX_PERF_FILTER & MAX_PERF_FILTER_FN, quelvanix will stop",
            ct->col_type_name, QV_LOG_GLOBAL, 10);
        f_error(QV_LOG_GLOBAL, QV_ERR_INTERNAL);
    }
}

static void _f_load_sources(PARETO *pareto, const COL_TYPE *ct)
{
    qv_mutex_guard guard(f_pareto_mutex);
    f_array_load_data(pareto->piline_to_ival);
    if (ct->is_number == QV_YES && ct->pival_to_float_val) f_array_load_data(ct->pival_to_float_val);
    if (PRICE_IVAL *pr = pareto->price_ival_p) {
        f_array_load_data(pr->qty_iline_to_ival);
        if (pr->qty_ival_to_float) f_array_load_data(pr->qty_ival_to_float);
    }
}

static unsigned int _f_dictionary_size(const COL_TYPE *ct)
{
    return ct->pind_val_to_ival ? ct->pind_val_to_ival->lval_count : IVAL_FIRST;
}

void f_pareto(PARETO *pareto)
{
    COL_TYPE *ct = &GLOBAL_COL_TYPE_LIST[pareto->col_type_pos];
    _f_load_sources(pareto, ct);
    const char *name = pareto->piline_to_ival->name ? pareto->piline_to_ival->name : "";
    char label[600];
    snprintf(label, sizeof label, "%s %.2f ML", name, pareto->piline_to_ival->small_val_pos / 1e6);
    unsigned int dictionary = _f_dictionary_size(ct);
    pareto->ival_rarely_used_count = dictionary;
    if (ct->is_text == QV_YES && dictionary > IVAL_FIRST && !pareto->_max_perf_filter) {
        _f_no_split(pareto, ct, dictionary);
        return;
    }
    unsigned int len = pareto->price_ival_p ? MP_PRICE_IVALS : dictionary;
    f_max_perf_log_s(pareto->price_ival_p ? "PARETO (AMOUNT) start for : %s" : "PARETO start for : %s",
                     label);
    pareto->ival_to_pareto_info_len = len;
    pareto->ival_to_pareto_info = (PARETO_INFO *)f_malloc_ok(sizeof(PARETO_INFO) * (size_t)len);
    for (unsigned int i = 0; i < len; i++) pareto->ival_to_pareto_info[i] = PARETO_INFO{0, i, no};
    _f_count(pareto);
    f_pareto_sort(pareto, len);
    if (ct->is_text == QV_YES &&
        (pareto->ival_often_used_count > MAX_PERF_USE_IVAL_OFTEN_LIMIT || dictionary > 10000000u)) {
        _f_no_split(pareto, ct, dictionary);
        return;
    }
    pareto->use_real_ival = QV_NO;
    _f_mark_rare(pareto);
    _f_translation_tables(pareto, ct);
    char text[600];
    snprintf(text, sizeof text, "%s : %u / %u", name, pareto->ival_often_used_count, dictionary);
    f_max_perf_log_s(pareto->price_ival_p ? "PARETO (AMOUNT) end for %s" : "PARETO end for %s", text);
}

/* the lines the filter removed, counted once after every split of the view
 * has ended, against the final rare-line flags */
void f_pareto_filter_counts(VIEW_TMP_OBJ *view_tmp, unsigned int first_iline, unsigned int last_iline)
{
    view_tmp->max_perf_filter_often_irels_count = 0;
    view_tmp->max_perf_filter_rare_irels_count = 0;
    const unsigned char *filtered = view_tmp->max_perf_filter_view_irel_to_yn;
    if (!filtered) return;
    const unsigned char *rare = view_tmp->view_irel_to_has_rarely_used;
    for (unsigned int irel = IVAL_FIRST; irel < IVAL_FIRST + (last_iline - first_iline); irel++) {
        if (filtered[irel] != yes) continue;
        if (rare[irel] == yes)
            view_tmp->max_perf_filter_rare_irels_count++;
        else
            view_tmp->max_perf_filter_often_irels_count++;
    }
}

MAX_PERF *f_pareto_create_rarely_used(MAX_PERF *p)
{
    MAX_PERF *r = f_param_factory(p->view_name, p->tab_pos_in_view, p->col_pos, p->data_type, MP_PT_RARE);
    free(r->filename);
    r->filename = p->filename ? strdup(p->filename) : NULL;
    r->_parr = p->_parr;
    r->line_count = p->line_count;
    r->_line_count_before_filter = p->_line_count_before_filter;
    r->_loop_start = p->_loop_start;
    r->val_count_current = p->val_count_current;
    r->_irel_to_has_rarely_used = p->_irel_to_has_rarely_used;
    r->use_compression = QV_NO;
    r->_pareto = NULL;
    return r;
}

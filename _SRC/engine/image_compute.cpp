/* The compute step of one image: the bytes of each image kind made from its
 * source array, its PARETO or the where-index arrays handed over, and the
 * runner that applies a step to every record that needs it, largest first, on
 * the worker pool. */
#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_int.h"

pthread_mutex_t f_put_array_in_memory_save_mutex = PTHREAD_MUTEX_INITIALIZER;

static bool _f_known_data_type(unsigned int t)
{
    switch (t) {
        case MP_DT_LINES:
        case MP_DT_FLOAT:
        case MP_DT_PARETO_NORMAL:
        case MP_DT_PARETO_REVERSE:
        case MP_DT_PK_SORTED:
        case MP_DT_PK_START:
        case MP_DT_PK_LEN:
        case MP_DT_IVAL_SORTED:
        case MP_DT_IVAL_START:
        case MP_DT_IVAL_LEN:
            return true;
        default:
            return false;
    }
}

#define _f_comp_log(format, a, b)                                                                            \
    do {                                                                                                     \
        char text[200];                                                                                      \
        snprintf(text, sizeof text, format, a, b);                                                           \
        f_max_perf_log_s("%s", text);                                                                        \
    } while (0)

static COMP *_f_new_comp(MAX_PERF *p)
{
    qv_mutex_guard guard(f_put_array_in_memory_save_mutex);
    f_log_s("COMP start : %s", p->filename ? p->filename : "", QV_LOG_MAX_PERFORMANCE, 8);
    COMP *c = f_comp_init_from_param(p, p->filename);
    if (p->comp) f_comp_drop(p->comp);
    p->comp = c;
    _f_comp_log("  -> distinct val count : %d, #lines : %u", p->val_count_current, p->line_count);
    _f_comp_log("  -> max computed : %d, bits : %u", (unsigned int)c->max_ival, c->bit_used_per_val);
    _f_comp_log("  -> comp. lev. : %u, len(4B) : %u", c->val_count_per_u_int, c->u_int_init_len);
    return c;
}

/* lines read at once: a run stays in the processor's cache between its read,
 * its filtering and its packing */
#define MP_FILL_RUN 16384u

/* the source lines s = _loop_start .. _line_count_before_filter - 1 a run at a
 * time, relation position k = 10 + (s - _loop_start); take(vals, k, n) gets
 * each run */
template <class Take> static void _f_walk(MAX_PERF *p, THREAD_BLOCK *th, PRICE_IVAL *price, Take take)
{
    std::unique_ptr<unsigned int[]> run(new unsigned int[MP_FILL_RUN]); /* written before read */
    unsigned int k = IVAL_FIRST;
    for (unsigned int s = p->_loop_start; s < p->_line_count_before_filter;) {
        unsigned int n = std::min(MP_FILL_RUN, p->_line_count_before_filter - s);
        if (price)
            for (unsigned int i = 0; i < n; i++) run[i] = f_pareto_get_price_ival(price, s + i);
        else
            f_array_read_run(p->_parr, s, n, run.get(), th);
        take(run.get(), k, n);
        k += n;
        s += n;
    }
}

/* keep(k) tells whether relation position k is kept; the kept values, mapped,
 * go to the writer in order */
template <class Keep, class Map>
static void _f_fill(MAX_PERF *p, COMP_WRITER *w, THREAD_BLOCK *th, PRICE_IVAL *price, Keep keep, Map map)
{
    _f_walk(p, th, price, [&](unsigned int *run, unsigned int k, unsigned int n) {
        unsigned int kept = 0; /* the kept values move to the front of the run */
        for (unsigned int i = 0; i < n; i++) {
            run[kept] = map(run[i]);
            kept += keep(k + i) ? 1 : 0;
        }
        f_comp_writer_put_run(w, run, kept);
    });
}

/* the often and the rare image of one source in one read: a line that is not
 * filtered out goes to the rare writer when it is rare, else mapped to the
 * often one */
template <class Map>
static void _f_fill_pair(MAX_PERF *p, COMP_WRITER *often, COMP_WRITER *rare_w, THREAD_BLOCK *th, Map map)
{
    const unsigned char *filtered = p->_max_perf_filter_view_irel_to_yn, *rare = p->_irel_to_has_rarely_used;
    const unsigned int minus = p->_minus_to_arr_val;
    std::unique_ptr<unsigned int[]> rare_run(new unsigned int[MP_FILL_RUN]);
    _f_walk(p, th, NULL, [&](unsigned int *run, unsigned int k, unsigned int n) {
        unsigned int kept = 0, kept_rare = 0;
        for (unsigned int i = 0; i < n; i++) {
            unsigned int v = run[i], out = filtered && filtered[k + i] == yes ? 1 : 0;
            unsigned int is_rare = rare[k + i] == yes ? 1 : 0;
            rare_run[kept_rare] = v - minus;
            kept_rare += is_rare & (out ^ 1);
            run[kept] = map(v);
            kept += (is_rare | out) ^ 1;
        }
        f_comp_writer_put_run(often, run, kept);
        f_comp_writer_put_run(rare_w, rare_run.get(), kept_rare);
    });
}

/* A line image computed again with the same size keeps its words: a refresh
 * then rewrites pages already in memory instead of faulting in fresh ones
 * that the kernel must zero, and the counted PERM size does not change.
 * Mapped files and the zero block are always given back. */
static bool _f_may_keep_words(const MAX_PERF *p)
{
    return p->data_type == MP_DT_LINES && p->bytes && p->is_map != QV_YES && p->_size_bck > 0;
}

/* the COMP and its words; the reserved lines of an all or often image (the
 * null ival at line 0, then zeros) are put first */
static void _f_lines_start(MAX_PERF *p, COMP_WRITER *w)
{
    COMP *c = _f_new_comp(p);
    size_t bytes = 4 * (size_t)c->u_int_init_len;
    if (p->bytes && (size_t)p->_size_bck == bytes) { /* every word is written again below */
        c->u_ints = (unsigned int *)p->bytes;
        p->bytes = NULL;
    } else {
        f_max_perf_free(p);
        c->u_ints = (unsigned int *)f_max_perf_malloc_perm(bytes);
    }
    f_comp_writer_init(w, c);
    if (c->u_int_init_len > 0 && p->pareto_type != MP_PT_RARE) {
        f_comp_writer_put(w, IVAL_NULL);
        for (unsigned int i = 1; i < IVAL_FIRST; i++) f_comp_writer_put(w, 0);
    }
}

/* every word is written once: the words past the last line are zeroed here */
static void _f_lines_end(MAX_PERF *p, COMP_WRITER *w)
{
    COMP *c = w->comp;
    size_t words = c->u_int_init_len;
    f_comp_writer_end(w);
    size_t used = w->word + (w->slot ? 1 : 0);
    if (used < words) memset(c->u_ints + used, 0, 4 * (words - used));
    if (p->pareto_type == MP_PT_RARE && w->line == 0 && words > 0) c->u_ints[0] = IVAL_NULL;
    p->bytes = (char *)c->u_ints;
}

/* the pareto codes of a split column's often values, or NULL when the often
 * image keeps real ivals */
static const PARETO *_f_coded(const MAX_PERF *p)
{
    const PARETO *pa = p->_pareto;
    return pa && pa->use_real_ival != QV_YES ? pa : NULL;
}

/* a value beyond the table only comes from a line left out (a price beyond the
 * table makes its line rare); a kept one fails the writer's bound */
static auto _f_code_map(const PARETO *pa)
{
    const unsigned int *to_pareto = pa->ival_to_ival_pareto, len = pa->ival_to_ival_pareto_len;
    return [to_pareto, len](unsigned int v) { return v < len ? to_pareto[v] : 0xFFFFFFFFu; };
}

static void _f_compute_lines(MAX_PERF *p)
{
    COMP_WRITER w;
    _f_lines_start(p, &w);
    if (p->_parr) {
        f_array_load_data(p->_parr);
        THREAD_BLOCK *th = f_th_block_factory2(p->_parr);
        const unsigned char *filtered = p->_max_perf_filter_view_irel_to_yn;
        const unsigned char *rare = p->_irel_to_has_rarely_used;
        const PARETO *pa = _f_coded(p);
        unsigned int minus = p->_minus_to_arr_val;
        auto plain = [minus](unsigned int v) { return v - minus; };
        auto not_filtered = [filtered](unsigned int k) { return !filtered || filtered[k] != yes; };
        auto often = [=](unsigned int k) { return not_filtered(k) && !(rare && rare[k] == yes); };
        if (p->pareto_type == MP_PT_ALL)
            _f_fill(p, &w, th, NULL, not_filtered, plain);
        else if (p->pareto_type == MP_PT_RARE)
            _f_fill(
                p, &w, th, NULL, [=](unsigned int k) { return not_filtered(k) && rare && rare[k] == yes; },
                plain);
        else if (pa)
            _f_fill(p, &w, th, pa->is_amount_col == QV_YES ? pa->price_ival_p : NULL, often, _f_code_map(pa));
        else
            _f_fill(p, &w, th, NULL, often, plain);
        f_th_block_free(th);
    }
    _f_lines_end(p, &w);
}

/* the rare twin of an often image reads the same lines of the same source */
static bool _f_is_twin(const MAX_PERF *often, const MAX_PERF *rare)
{
    const PARETO *pa = _f_coded(often);
    return often->data_type == MP_DT_LINES && rare->data_type == MP_DT_LINES &&
           often->pareto_type == MP_PT_OFTEN && rare->pareto_type == MP_PT_RARE && often->_parr &&
           often->_parr == rare->_parr && often->_irel_to_has_rarely_used &&
           often->_irel_to_has_rarely_used == rare->_irel_to_has_rarely_used &&
           often->_max_perf_filter_view_irel_to_yn == rare->_max_perf_filter_view_irel_to_yn &&
           often->_loop_start == rare->_loop_start &&
           often->_line_count_before_filter == rare->_line_count_before_filter &&
           often->_minus_to_arr_val == rare->_minus_to_arr_val && !(pa && pa->is_amount_col == QV_YES);
}

static void _f_compute_twins(MAX_PERF *often, MAX_PERF *rare)
{
    COMP_WRITER w_often, w_rare;
    _f_lines_start(often, &w_often);
    _f_lines_start(rare, &w_rare);
    f_array_load_data(often->_parr);
    THREAD_BLOCK *th = f_th_block_factory2(often->_parr);
    const PARETO *pa = _f_coded(often);
    unsigned int minus = often->_minus_to_arr_val;
    if (pa)
        _f_fill_pair(often, &w_often, &w_rare, th, _f_code_map(pa));
    else
        _f_fill_pair(often, &w_often, &w_rare, th, [minus](unsigned int v) { return v - minus; });
    f_th_block_free(th);
    _f_lines_end(often, &w_often);
    _f_lines_end(rare, &w_rare);
}

/* a table of `count` u32 or float entries; the caller writes every entry
 * once, so a fresh page is touched once */
static void *_f_new_table(MAX_PERF *p, unsigned int count)
{
    p->size = 4 * (int64_t)count;
    void *t = f_max_perf_malloc_perm((size_t)p->size);
    p->bytes = (char *)t;
    return t;
}

static void _f_compute_floats(MAX_PERF *p)
{
    f_log_s("FLOAT start : %s", p->filename ? p->filename : "", QV_LOG_MAX_PERFORMANCE, 8);
    if (p->pareto_type == MP_PT_OFTEN) {
        PARETO *pa = p->_pareto;
        QV_ASSERT(pa != NULL);
        p->line_count = p->val_count_current = pa->ival_often_used_count;
        float *t = (float *)_f_new_table(p, p->val_count_current);
        unsigned int held = pa->ival_pareto_to_float ? pa->ival_pareto_to_float_len : 0;
        for (unsigned int i = 0; i < p->val_count_current; i++)
            t[i] = i < held ? pa->ival_pareto_to_float[i] : 0.0f;
        return;
    }
    if (p->pareto_type != MP_PT_ALL && p->pareto_type != MP_PT_RARE)
        f_error(QV_LOG_MAX_PERFORMANCE, QV_ERR_IMAGE_KIND);
    float *t = (float *)_f_new_table(p, (unsigned int)(p->size / 4));
    unsigned int held = p->_parr ? p->_parr->small_val_pos : 0;
    for (unsigned int i = 0; i < p->size / 4; i++) t[i] = i < held ? f_array_get_float(p->_parr, i) : 0.0f;
}

static void _f_compute_pareto_normal(MAX_PERF *p)
{
    PARETO *pa = p->_pareto;
    QV_ASSERT(pa != NULL && pa->ival_to_ival_pareto != NULL);
    p->val_count_current = pa->ival_often_used_count;
    unsigned int *t = (unsigned int *)_f_new_table(p, p->val_count_current);
    if (t) memset(t, 0, (size_t)p->size); /* filled out of order below */
    if (p->val_count_current > 3) t[MP_PARETO_CODE_NULL] = IVAL_NULL;
    unsigned int len = std::min(p->line_count, pa->ival_to_pareto_info_len);
    for (unsigned int i = 0; i < len; i++)
        if (pa->ival_to_pareto_info[i].is_often_used == yes &&
            pa->ival_to_ival_pareto[i] < p->val_count_current)
            t[pa->ival_to_ival_pareto[i]] = i;
    p->line_count = p->val_count_current;
}

static void _f_compute_pareto_reverse(MAX_PERF *p)
{
    PARETO *pa = p->_pareto;
    QV_ASSERT(pa != NULL && pa->ival_to_ival_pareto != NULL);
    unsigned int *t = (unsigned int *)_f_new_table(p, p->val_count_current);
    for (unsigned int i = 0; i < p->val_count_current; i++)
        t[i] = i < pa->ival_to_ival_pareto_len ? pa->ival_to_ival_pareto[i] : 0;
}

static void _f_compute_begin(MAX_PERF *p)
{
    if (!_f_known_data_type(p->data_type)) {
        f_max_perf_log_i("invalid data_type %s", (int)p->data_type);
        f_error(QV_LOG_MAX_PERFORMANCE, QV_ERR_INTERNAL);
    }
    f_log_s("compute : %s", p->filename ? p->filename : "", QV_LOG_MAX_PERFORMANCE, 8);
    if (!_f_may_keep_words(p)) f_max_perf_free(p);
}

static void _f_compute_done(MAX_PERF *p)
{
    p->_size_bck = p->size;
    p->is_map = QV_NO;
}

static void _f_compute(MAX_PERF *p)
{
    _f_compute_begin(p);
    switch (p->data_type) {
        case MP_DT_LINES:
            _f_compute_lines(p);
            break;
        case MP_DT_FLOAT:
            _f_compute_floats(p);
            break;
        case MP_DT_PARETO_NORMAL:
            _f_compute_pareto_normal(p);
            break;
        case MP_DT_PARETO_REVERSE:
            _f_compute_pareto_reverse(p);
            break;
        default: /* where indexes: the builder's array becomes the image */
            p->bytes = (char *)p->_u_ints;
            p->_u_ints = NULL;
    }
    _f_compute_done(p);
}

void f_max_perf_memory_save(MAX_PERF *p, unsigned int do_memory, unsigned int do_save)
{
    if (do_memory == QV_YES) _f_compute(p);
    if (do_save == QV_YES) f_max_perf_save(p);
}

void f_max_perf_memory(void *p)
{
    f_max_perf_memory_save((MAX_PERF *)p, QV_YES, QV_NO);
}

/* ---- the runner */

static bool _f_f_comp1(const MAX_PERF *a, const MAX_PERF *b)
{
    return a->size > b->size;
}

/* one task of the compute runner: one image, or an often image and its rare
 * twin computed in one read of their source */
struct mp_compute_task {
    MAX_PERF *first, *twin;
    int64_t size;
};

static void _f_compute_task(void *arg)
{
    mp_compute_task *t = (mp_compute_task *)arg;
    if (!t->twin) {
        _f_compute(t->first);
        return;
    }
    _f_compute_begin(t->first);
    _f_compute_begin(t->twin);
    _f_compute_twins(t->first, t->twin);
    _f_compute_done(t->first);
    _f_compute_done(t->twin);
}

void f_max_perf_compute_list(MAX_PERF **list, unsigned int count)
{
    std::vector<mp_compute_task> tasks;
    std::vector<bool> taken(count, false);
    std::unordered_multimap<const void *, unsigned int> rare_by_source;
    for (unsigned int i = 0; i < count; i++)
        if (list[i]->data_type == MP_DT_LINES && list[i]->pareto_type == MP_PT_RARE && list[i]->_parr)
            rare_by_source.emplace(list[i]->_parr, i);
    for (unsigned int i = 0; i < count; i++) {
        if (taken[i]) continue;
        mp_compute_task t{list[i], NULL, list[i]->size};
        if (list[i]->pareto_type == MP_PT_OFTEN && list[i]->_parr) {
            auto range = rare_by_source.equal_range(list[i]->_parr);
            for (auto it = range.first; it != range.second; ++it)
                if (!taken[it->second] && _f_is_twin(list[i], list[it->second])) {
                    t.twin = list[it->second];
                    t.size += t.twin->size;
                    taken[it->second] = true;
                    break;
                }
        }
        taken[i] = true;
        tasks.push_back(t);
    }
    std::stable_sort(tasks.begin(), tasks.end(),
                     [](const mp_compute_task &a, const mp_compute_task &b) { return a.size > b.size; });
    std::vector<void *> args(tasks.size());
    for (size_t i = 0; i < tasks.size(); i++) args[i] = &tasks[i];
    f_thread_run(_f_compute_task, args.data(), (int)args.size());
}

void f_max_perf_thread_fn(void (*pfn)(void *))
{
    if (pfn != f_max_perf_memory && pfn != f_max_perf_save && pfn != f_load_max_perf) {
        f_log("f_max_perf_thread_fn, invalid fn", -1, QV_LOG_GLOBAL, 10);
        f_error(QV_LOG_GLOBAL, QV_ERR_INTERNAL);
    }
    if (!IN_MEMORY_PARAMS) return;
    std::vector<MAX_PERF *> list;
    for (unsigned int i = 0; i < IN_MEMORY_PARAMS_LEN; i++) {
        MAX_PERF *p = &IN_MEMORY_PARAMS[i];
        if (!p->view_name) continue;
        unsigned int *flag = pfn == f_max_perf_memory ? &p->need_compute
                             : pfn == f_max_perf_save ? &p->need_save
                                                      : NULL;
        if (flag && *flag == QV_NO) continue;
        if (flag) *flag = QV_NO;
        list.push_back(p);
    }
    std::stable_sort(list.begin(), list.end(), _f_f_comp1);
    if (pfn == f_max_perf_memory)
        f_max_perf_compute_list(list.data(), (unsigned int)list.size());
    else
        f_thread_run(pfn, (void **)list.data(), (int)list.size());
}

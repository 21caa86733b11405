/* The compute step of one image: the bytes of each image kind made from its
 * source array, its PARETO or the where-index arrays handed over, and the
 * runner that applies a step to every record that needs it, largest first, on
 * the worker pool, the large line images a chunk of lines at a time. */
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

/* the source lines s = from .. to - 1 a run at a time, relation position
 * k = 10 + (s - _loop_start); take(vals, k, n) gets each run */
template <class Take>
static void _f_walk(MAX_PERF *p, unsigned int from, unsigned int to, THREAD_BLOCK *th, PRICE_IVAL *price,
                    Take take)
{
    std::unique_ptr<unsigned int[]> run(new unsigned int[MP_FILL_RUN]); /* written before read */
    unsigned int k = IVAL_FIRST + (from - p->_loop_start);
    for (unsigned int s = from; s < to;) {
        unsigned int n = std::min(MP_FILL_RUN, to - s);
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
static void _f_fill(MAX_PERF *p, unsigned int from, unsigned int to, COMP_WRITER *w, THREAD_BLOCK *th,
                    PRICE_IVAL *price, Keep keep, Map map)
{
    _f_walk(p, from, to, th, price, [&](unsigned int *run, unsigned int k, unsigned int n) {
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
static void _f_fill_pair(MAX_PERF *p, unsigned int from, unsigned int to, COMP_WRITER *often,
                         COMP_WRITER *rare_w, THREAD_BLOCK *th, Map map)
{
    const unsigned char *filtered = p->_max_perf_filter_view_irel_to_yn, *rare = p->_irel_to_has_rarely_used;
    const unsigned int minus = p->_minus_to_arr_val;
    std::unique_ptr<unsigned int[]> rare_run(new unsigned int[MP_FILL_RUN]);
    _f_walk(p, from, to, th, NULL, [&](unsigned int *run, unsigned int k, unsigned int n) {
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

/* An image computed again takes its own PERM block back, resized (see
 * f_max_perf_realloc_perm); mapped files and the zero block are given back.
 * Where-index images come from their builder and never keep one. */
static bool _f_may_keep_block(const MAX_PERF *p)
{
    return p->bytes && p->is_map != QV_YES && p->_size_bck > 0 &&
           (p->data_type == MP_DT_LINES || p->data_type == MP_DT_FLOAT ||
            p->data_type == MP_DT_PARETO_NORMAL || p->data_type == MP_DT_PARETO_REVERSE);
}

/* `bytes` bytes of PERM for the image: its kept block resized, or a new one */
static void *_f_take_block(MAX_PERF *p, size_t bytes)
{
    void *block = p->bytes ? f_max_perf_realloc_perm((size_t)p->_size_bck, p->bytes, bytes)
                           : f_max_perf_malloc_perm(bytes);
    p->bytes = NULL;
    return block;
}

/* the COMP and its words; the reserved lines of an all or often image (the
 * null ival at line 0, then zeros) are put first */
static void _f_lines_start(MAX_PERF *p, COMP_WRITER *w)
{
    COMP *c = _f_new_comp(p);
    c->u_ints = (unsigned int *)_f_take_block(p, 4 * (size_t)c->u_int_init_len);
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
    f_mp_mark_identity(p);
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

/* the source lines from .. to - 1 of a line image into its writer */
static void _f_lines_fill(MAX_PERF *p, unsigned int from, unsigned int to, COMP_WRITER *w)
{
    THREAD_BLOCK *th = f_th_block_factory2(p->_parr);
    const unsigned char *filtered = p->_max_perf_filter_view_irel_to_yn;
    const unsigned char *rare = p->_irel_to_has_rarely_used;
    const PARETO *pa = _f_coded(p);
    unsigned int minus = p->_minus_to_arr_val;
    auto plain = [minus](unsigned int v) { return v - minus; };
    auto not_filtered = [filtered](unsigned int k) { return !filtered || filtered[k] != yes; };
    auto often = [=](unsigned int k) { return not_filtered(k) && !(rare && rare[k] == yes); };
    if (p->pareto_type == MP_PT_ALL)
        _f_fill(p, from, to, w, th, NULL, not_filtered, plain);
    else if (p->pareto_type == MP_PT_RARE)
        _f_fill(
            p, from, to, w, th, NULL,
            [=](unsigned int k) { return not_filtered(k) && rare && rare[k] == yes; }, plain);
    else if (pa)
        _f_fill(p, from, to, w, th, pa->is_amount_col == QV_YES ? pa->price_ival_p : NULL, often,
                _f_code_map(pa));
    else
        _f_fill(p, from, to, w, th, NULL, often, plain);
    f_th_block_free(th);
}

static void _f_compute_lines(MAX_PERF *p)
{
    COMP_WRITER w;
    _f_lines_start(p, &w);
    if (p->_parr) {
        f_array_load_data(p->_parr);
        _f_lines_fill(p, p->_loop_start, p->_line_count_before_filter, &w);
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

/* the source lines from .. to - 1 of an often image and its rare twin */
static void _f_twins_fill(MAX_PERF *often, unsigned int from, unsigned int to, COMP_WRITER *w_often,
                          COMP_WRITER *w_rare)
{
    THREAD_BLOCK *th = f_th_block_factory2(often->_parr);
    const PARETO *pa = _f_coded(often);
    unsigned int minus = often->_minus_to_arr_val;
    if (pa)
        _f_fill_pair(often, from, to, w_often, w_rare, th, _f_code_map(pa));
    else
        _f_fill_pair(often, from, to, w_often, w_rare, th, [minus](unsigned int v) { return v - minus; });
    f_th_block_free(th);
}

/* a table of `count` u32 or float entries; the caller writes every entry
 * once, so a fresh page is touched once */
static void *_f_new_table(MAX_PERF *p, unsigned int count)
{
    p->size = 4 * (int64_t)count;
    void *t = _f_take_block(p, (size_t)p->size);
    p->bytes = (char *)t;
    return t;
}

/* a value table: the kernels read it at random by code, on huge pages when
 * it is a mapping of its own */
static float *_f_new_floats(MAX_PERF *p, unsigned int count)
{
    float *t = (float *)_f_new_table(p, count);
    f_mp_perm_prefer_huge(t, (size_t)p->size);
    return t;
}

static void _f_compute_floats(MAX_PERF *p)
{
    f_log_s("FLOAT start : %s", p->filename ? p->filename : "", QV_LOG_MAX_PERFORMANCE, 8);
    if (p->pareto_type == MP_PT_OFTEN) {
        PARETO *pa = p->_pareto;
        QV_ASSERT(pa != NULL);
        p->line_count = p->val_count_current = pa->ival_often_used_count;
        float *t = _f_new_floats(p, p->val_count_current);
        unsigned int held = pa->ival_pareto_to_float ? pa->ival_pareto_to_float_len : 0;
        for (unsigned int i = 0; i < p->val_count_current; i++)
            t[i] = i < held ? pa->ival_pareto_to_float[i] : 0.0f;
        return;
    }
    if (p->pareto_type != MP_PT_ALL && p->pareto_type != MP_PT_RARE)
        f_error(QV_LOG_MAX_PERFORMANCE, QV_ERR_IMAGE_KIND);
    float *t = _f_new_floats(p, (unsigned int)(p->size / 4));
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
    if (!_f_may_keep_block(p)) f_max_perf_free(p);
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

unsigned int MP_FILL_CHUNK_LINES = 1u << 22;

/* One task of the compute runner: one image, or an often image and its rare
 * twin computed in one read of their source. A line task over more source
 * lines than a chunk is filled a chunk at a time by every thread of the pool,
 * so that no image waits on one thread (nor do the fresh pages it faults in):
 * the kept lines before each chunk, counted first from the filter and rare
 * maps, tell where its lines go in each image. */
struct mp_compute_task {
    MAX_PERF *first, *twin;
    int64_t size;
    unsigned int outputs; /* images written: 1, or 2 with the twin */
    unsigned int chunks;  /* 0: computed whole */
    COMP_WRITER writer[2];
    std::vector<COMP_WRITER> at[2];                   /* per chunk: its writer, from its first line */
    std::vector<unsigned int> kept[2], first_word[2]; /* per chunk */
};

struct mp_chunk {
    mp_compute_task *task;
    unsigned int j;
};

/* a price-split often image reads through the split's shared caches: one thread */
static bool _f_chunkable(const MAX_PERF *p)
{
    const PARETO *pa = _f_coded(p);
    return p->data_type == MP_DT_LINES && p->_parr && !(pa && pa->is_amount_col == QV_YES) &&
           p->_line_count_before_filter > p->_loop_start &&
           p->_line_count_before_filter - p->_loop_start > MP_FILL_CHUNK_LINES;
}

static unsigned int _f_chunk_from(const mp_compute_task *t, unsigned int j)
{
    const MAX_PERF *p = t->first;
    uint64_t s = p->_loop_start + (uint64_t)j * MP_FILL_CHUNK_LINES;
    return (unsigned int)std::min<uint64_t>(s, p->_line_count_before_filter);
}

/* of relation positions k .. k + n - 1: the lines not filtered out, and the
 * rare ones among them */
struct mp_map_count {
    unsigned int kept, rare;
};

static mp_map_count _f_count_maps(const unsigned char *filtered, const unsigned char *rare, unsigned int k,
                                  unsigned int n)
{
    const unsigned char y = yes, *f = filtered ? filtered + k : NULL, *r = rare ? rare + k : NULL;
    unsigned int out = 0, kept_rare = 0; /* loops over pointers from 0: they vectorise */
    if (f)
        for (unsigned int i = 0; i < n; i++) out += f[i] == y;
    if (r && f)
        for (unsigned int i = 0; i < n; i++) kept_rare += (r[i] == y) & (f[i] != y);
    else if (r)
        for (unsigned int i = 0; i < n; i++) kept_rare += r[i] == y;
    return mp_map_count{n - out, kept_rare};
}

/* the lines image p keeps of those counted (see _f_lines_fill) */
static unsigned int _f_kept_lines(const MAX_PERF *p, mp_map_count c)
{
    if (p->pareto_type == MP_PT_ALL) return c.kept;
    return p->pareto_type == MP_PT_RARE ? c.rare : c.kept - c.rare;
}

static void _f_task_images(mp_compute_task *t, MAX_PERF *images[2])
{
    images[0] = t->first;
    images[1] = t->twin;
}

static void _f_compute_whole(mp_compute_task *t)
{
    if (!t->twin) {
        _f_compute(t->first);
        return;
    }
    COMP_WRITER w_often, w_rare;
    _f_compute_begin(t->first);
    _f_compute_begin(t->twin);
    _f_lines_start(t->first, &w_often);
    _f_lines_start(t->twin, &w_rare);
    f_array_load_data(t->first->_parr);
    _f_twins_fill(t->first, t->first->_loop_start, t->first->_line_count_before_filter, &w_often, &w_rare);
    _f_lines_end(t->first, &w_often);
    _f_lines_end(t->twin, &w_rare);
    _f_compute_done(t->first);
    _f_compute_done(t->twin);
}

/* a task computed whole, or its images started for the chunks */
static void _f_task_open(void *arg)
{
    mp_compute_task *t = (mp_compute_task *)arg;
    if (t->chunks == 0) {
        _f_compute_whole(t);
        return;
    }
    MAX_PERF *images[2];
    _f_task_images(t, images);
    for (unsigned int o = 0; o < t->outputs; o++) {
        _f_compute_begin(images[o]);
        _f_lines_start(images[o], &t->writer[o]);
        t->at[o].resize(t->chunks);
        t->kept[o].resize(t->chunks);
        t->first_word[o].resize(t->chunks);
    }
    f_array_load_data(t->first->_parr);
}

static void _f_chunk_count(void *arg)
{
    mp_chunk *c = (mp_chunk *)arg;
    mp_compute_task *t = c->task;
    MAX_PERF *images[2];
    _f_task_images(t, images);
    unsigned int from = _f_chunk_from(t, c->j), to = _f_chunk_from(t, c->j + 1);
    const MAX_PERF *p = t->first;
    const unsigned char *rare = p->pareto_type == MP_PT_ALL ? NULL : p->_irel_to_has_rarely_used;
    mp_map_count count = _f_count_maps(p->_max_perf_filter_view_irel_to_yn, rare,
                                       IVAL_FIRST + (from - p->_loop_start), to - from);
    for (unsigned int o = 0; o < t->outputs; o++) t->kept[o][c->j] = _f_kept_lines(images[o], count);
}

/* each chunk's writer goes on at the line after the kept lines before it; the
 * words before its first line's word are another chunk's */
static void _f_chunk_writers(mp_compute_task *t)
{
    for (unsigned int o = 0; o < t->outputs; o++) {
        const COMP_WRITER &base = t->writer[o];
        unsigned int per = base.comp->val_count_per_u_int, line = base.line;
        for (unsigned int j = 0; j < t->chunks; j++) {
            COMP_WRITER w = base;
            if (j > 0) w = COMP_WRITER{base.comp, line, line / per, line % per, 0};
            t->at[o][j] = w;
            t->first_word[o][j] = w.word;
            line += t->kept[o][j];
        }
    }
}

static void _f_chunk_fill(void *arg)
{
    mp_chunk *c = (mp_chunk *)arg;
    mp_compute_task *t = c->task;
    unsigned int from = _f_chunk_from(t, c->j), to = _f_chunk_from(t, c->j + 1);
    if (t->twin)
        _f_twins_fill(t->first, from, to, &t->at[0][c->j], &t->at[1][c->j]);
    else
        _f_lines_fill(t->first, from, to, &t->at[0][c->j]);
}

/* The chunks joined in line order: a chunk that began inside a word stored
 * that word with its own lines alone, or kept them in its open word when it
 * did not fill it; the lines before them come in by OR. */
static COMP_WRITER _f_join_chunks(const std::vector<COMP_WRITER> &at,
                                  const std::vector<unsigned int> &first_word)
{
    unsigned int carry = 0;
    for (size_t j = 0; j < at.size(); j++) {
        if (at[j].word > first_word[j]) {
            at[j].comp->u_ints[first_word[j]] |= carry;
            carry = at[j].acc;
        } else
            carry |= at[j].acc;
    }
    COMP_WRITER end = at.back();
    end.acc = carry;
    return end;
}

static void _f_task_close(void *arg)
{
    mp_compute_task *t = (mp_compute_task *)arg;
    MAX_PERF *images[2];
    _f_task_images(t, images);
    for (unsigned int o = 0; o < t->outputs; o++) {
        COMP_WRITER w = _f_join_chunks(t->at[o], t->first_word[o]);
        _f_lines_end(images[o], &w);
        _f_compute_done(images[o]);
    }
}

static std::vector<void *> _f_args(std::vector<mp_compute_task> &tasks, bool chunked_only)
{
    std::vector<void *> args;
    for (mp_compute_task &t : tasks)
        if (!chunked_only || t.chunks > 0) args.push_back(&t);
    return args;
}

static void _f_run_tasks(std::vector<mp_compute_task> &tasks)
{
    std::vector<void *> args = _f_args(tasks, false);
    f_thread_run(_f_task_open, args.data(), (int)args.size());
    std::vector<mp_chunk> chunks;
    for (mp_compute_task &t : tasks)
        for (unsigned int j = 0; j < t.chunks; j++) chunks.push_back(mp_chunk{&t, j});
    if (chunks.empty()) return;
    std::vector<void *> chunk_args(chunks.size());
    for (size_t i = 0; i < chunks.size(); i++) chunk_args[i] = &chunks[i];
    f_thread_run(_f_chunk_count, chunk_args.data(), (int)chunk_args.size());
    for (mp_compute_task &t : tasks)
        if (t.chunks > 0) _f_chunk_writers(&t);
    f_thread_run(_f_chunk_fill, chunk_args.data(), (int)chunk_args.size());
    args = _f_args(tasks, true);
    f_thread_run(_f_task_close, args.data(), (int)args.size());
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
        mp_compute_task t{};
        t.first = list[i];
        t.size = list[i]->size;
        t.outputs = 1;
        if (list[i]->pareto_type == MP_PT_OFTEN && list[i]->_parr) {
            auto range = rare_by_source.equal_range(list[i]->_parr);
            for (auto it = range.first; it != range.second; ++it)
                if (!taken[it->second] && _f_is_twin(list[i], list[it->second])) {
                    t.twin = list[it->second];
                    t.size += t.twin->size;
                    t.outputs = 2;
                    taken[it->second] = true;
                    break;
                }
        }
        if (_f_chunkable(t.first)) {
            uint64_t lines = t.first->_line_count_before_filter - t.first->_loop_start;
            t.chunks = (unsigned int)((lines + MP_FILL_CHUNK_LINES - 1) / MP_FILL_CHUNK_LINES);
        }
        taken[i] = true;
        tasks.push_back(std::move(t));
    }
    std::stable_sort(tasks.begin(), tasks.end(),
                     [](const mp_compute_task &a, const mp_compute_task &b) { return a.size > b.size; });
    _f_run_tasks(tasks);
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

/* The merge of a select's kernel-thread records: one group numbering over every
 * thread (and every partition or refresh-online run), the aggregates merged
 * per group, then the result lines of the select pipeline; the shortened form
 * of a value-check sub-select, and the count callback. */
#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "engine/executor_int.h"
#include "engine/post_select_int.h"

#define LOG_I f_max_perf_log_i
#define MERGE_PREFETCH_LINES 8 /* how far ahead a record's group codes are asked for */
#define KEY_SLOTS_START_MAX ((size_t)1 << 20) /* the most slots a key table starts with */
/* the group lines of all records below which the session thread frees them
 * alone: the wake and the wait of the kernel threads cost about as much as
 * freeing a few thousand lines */
#define FREE_POOL_LINES_MIN 6000

void f_max_perf_prepare_merge(MAX_PERF_FN_PARAM **p_list, unsigned int thread_count, int64_t *psum,
                              int64_t *pmax_key, char *phas_flags)
{
    for (unsigned int r = 0; r < thread_count; r++) {
        MAX_PERF_FN_PARAM *p = p_list[r];
        bool same_run = r > 0 && p_list[r - 1]->select->view_pos == p->select->view_pos;
        if (!same_run) *psum += p->gby_booster_resultset_len;
        if (p->gby_booster_max_ival_group_by > *pmax_key) *pmax_key = p->gby_booster_max_ival_group_by;
        if (p->iline_gby_to_has_irel != NULL) *phas_flags = 'y';
    }
}

/* the lines a record numbered */
static int64_t _f_thread_lines(const MAX_PERF_FN_PARAM *p)
{
    if (p->gby_no_booster == QV_YES) return p->gby_index != NULL ? (int64_t)p->gby_index->lval_count : 0;
    return p->small_ival_count > 0 ? p->small_ival_count : 0;
}

unsigned int f_max_perf_post_select_full_check(struct select *pselect, MAX_PERF_FN_PARAM **p_list,
                                               unsigned int thread_count)
{
    for (unsigned int r = 0; r < thread_count; r++) {
        MAX_PERF_FN_PARAM *p = p_list[r];
        if (p->iindex_to_ival_gbys_is_full != QV_YES) continue;
        bool limited = p->gby_booster_resultset_len == (int64_t)pselect->callback_limit + 10;
        bool table_full = _f_thread_lines(p) >= p->gby_booster_resultset_len;
        if (!limited || !table_full) return QV_ERR_TOO_MANY_GROUPS;
    }
    return 0;
}

/* ---- value-check sub-selects */

/* what line j of a record gives a value check: its count, else its result */
static double _f_check_value(const MAX_PERF_FN_PARAM *p, int j)
{
    if (p->exp_iline_gby_counts != NULL && p->exp_iline_gby_counts[0] != NULL)
        return (double)p->exp_iline_gby_counts[0][j];
    if (p->results != NULL && p->results[0] != NULL) return p->results[0][j];
    if (p->iline_gby_to_has_irel_len > 0 && (int64_t)j >= p->iline_gby_to_has_irel_len) return 0;
    return p->iline_gby_to_has_irel != NULL && p->iline_gby_to_has_irel[j] == (char)yes ? 1 : 0;
}

static unsigned int _f_check_plain(MAX_PERF_FN_PARAM **p_list, unsigned int thread_count, char *pass,
                                   int64_t len)
{
    unsigned int ok_count = 0;
    for (unsigned int r = 0; r < thread_count; r++) {
        MAX_PERF_FN_PARAM *p = p_list[r];
        for (int j = 0; j < p->small_ival_count; j++) {
            int key = p->small_ival_to_ival_gby[j];
            if (key < 0 || key >= len || _f_check_value(p, j) <= 0) continue;
            if (pass[key] != (char)yes) ok_count++;
            pass[key] = (char)yes;
        }
    }
    return ok_count;
}

static unsigned int _f_check_top_bottom(SELECT *pselect, MAX_PERF_FN_PARAM **p_list,
                                        unsigned int thread_count, char *pass, int64_t len)
{
    std::vector<int> keys;
    std::vector<double> sums;
    std::vector<int> key_to_slot((size_t)len, -1);
    for (unsigned int r = 0; r < thread_count; r++) {
        MAX_PERF_FN_PARAM *p = p_list[r];
        for (int j = 0; j < p->small_ival_count; j++) {
            int key = p->small_ival_to_ival_gby[j];
            if (key < 0 || key >= len) continue;
            if (key_to_slot[key] < 0) {
                key_to_slot[key] = (int)keys.size();
                keys.push_back(key);
                sums.push_back(0);
            }
            sums[key_to_slot[key]] += _f_check_value(p, j);
        }
    }
    double limit = 0;
    if (f_get_top_bottom_limit(pselect, sums.data(), (int64_t)sums.size(), &limit) != 'y') return 0;
    unsigned int ok_count = 0;
    for (size_t k = 0; k < keys.size(); k++) {
        bool keep = pselect->cb_c_type == 't' ? sums[k] >= limit : sums[k] <= limit;
        if (keep) pass[keys[k]] = (char)yes, ok_count++;
    }
    return ok_count;
}

unsigned int f_max_perf_post_select_col_type_check(struct select *pselect, MAX_PERF_FN_PARAM **p_list,
                                                   unsigned int thread_count)
{
    if (f_is_col_type_check(pselect) != QV_YES) return QV_NO;
    if (thread_count == 0) {
        f_log("f_max_perf_post_select_col_type_check without thread records", -1, QV_LOG_GLOBAL, 10);
        f_error(QV_LOG_GLOBAL, QV_ERR_INTERNAL);
    }
    int64_t sum = 0, len = 0;
    char has_flags = 'n';
    f_max_perf_prepare_merge(p_list, thread_count, &sum, &len, &has_flags);
    LOG_I("start simple conversion for col_type_check (NEW), select_pos : %s", (int)pselect->select_pos);
    pselect->pgby->iline_gby_count = (unsigned int)len;
    free(pselect->piline_gby_to_is_valid_internal);
    char *pass = (char *)f_malloc_ok((size_t)len + 1);
    memset(pass, no, (size_t)len + 1);
    pselect->piline_gby_to_is_valid_internal = pass;
    unsigned int ok_count = f_is_top_bottom(pselect) == 'y'
                                ? _f_check_top_bottom(pselect, p_list, thread_count, pass, len)
                                : _f_check_plain(p_list, thread_count, pass, len);
    LOG_I("end simple conversion for col_type_check (NEW), ok_count : %s", (int)ok_count);
    return QV_YES;
}

/* ---- the group keys of the indexed merge */

static uint64_t _f_key_hash(const unsigned int *ivals, unsigned int len)
{
    uint64_t h = 0x9E3779B97F4A7C15ull;
    for (unsigned int c = 0; c < len; c++) {
        h ^= ivals[c];
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    }
    return h;
}

/* keys are a few codes long: a loop beats a call to memcmp */
static bool _f_same_key(const unsigned int *a, const unsigned int *b, unsigned int len)
{
    for (unsigned int c = 0; c < len; c++)
        if (a[c] != b[c]) return false;
    return true;
}

/* a slot holds its merged group + 1 in the high half (0: empty) and the low
 * half of its key's hash in the low half: a probe compares the keys only when
 * the hashes agree, and a growing table places its slots again without
 * reading a key */
static uint64_t _f_slot(uint32_t hash, int64_t m)
{
    QV_ASSERT(m >= 0 && m + 1 <= (int64_t)UINT32_MAX); /* a view's lines, and so its groups, fit 32 bits */
    return ((uint64_t)(m + 1) << 32) | hash;
}

static int64_t _f_slot_group(uint64_t slot)
{
    return (int64_t)(slot >> 32) - 1;
}

/* the slot of ivals: the one holding its merged group, or the empty one where it would go */
static size_t _f_key_slot(const MERGE_STATE *ms, const unsigned int *ivals, uint32_t hash)
{
    size_t mask = ms->key_slots.size() - 1, at = hash & mask;
    for (;; at = (at + 1) & mask) {
        uint64_t slot = ms->key_slots[at];
        if (slot == 0) return at;
        if ((uint32_t)slot == hash &&
            _f_same_key(ms->out.merge_ival_gby_to_ival_gbys[_f_slot_group(slot)], ivals, ms->group_by_len))
            return at;
    }
}

/* merged group m (just made) into the empty slot at; the table stays at most half full */
static void _f_key_add(MERGE_STATE *ms, size_t at, uint32_t hash, int64_t m)
{
    if ((size_t)ms->out.merge_gby_len * 2 > ms->key_slots.size()) {
        std::vector<uint64_t> old;
        old.swap(ms->key_slots);
        ms->key_slots.assign(old.size() * 2, 0);
        size_t mask = ms->key_slots.size() - 1;
        for (uint64_t slot : old) {
            if (slot == 0) continue;
            size_t to = (uint32_t)slot & mask;
            while (ms->key_slots[to] != 0) to = (to + 1) & mask;
            ms->key_slots[to] = slot;
        }
        at = _f_key_slot(ms, ms->out.merge_ival_gby_to_ival_gbys[m], hash);
    }
    ms->key_slots[at] = _f_slot(hash, m);
}

/* ---- renumbering */

/* room for one merged group's ivals, zeroed; a block holds many groups, so a
 * merge of many groups makes a few allocations instead of one per group */
static unsigned int *_f_group_ivals(MERGE_STATE *ms)
{
    size_t len = ms->group_by_len + 1;
    if (ms->ival_blocks.empty() || ms->ival_block_used + len > ms->ival_block_len) {
        size_t groups = ms->ival_blocks.empty() ? 256 : std::min<size_t>(ms->ival_block_len / len * 2, 65536);
        ms->ival_block_len = groups * len;
        ms->ival_blocks.push_back((unsigned int *)f_calloc_ok(ms->ival_block_len, sizeof(unsigned int)));
        ms->ival_block_used = 0;
    }
    unsigned int *at = ms->ival_blocks.back() + ms->ival_block_used;
    ms->ival_block_used += len;
    return at;
}

/* a new merged group for line t of record p, its group ivals copied */
static int64_t _f_new_group(MERGE_STATE *ms, MAX_PERF_FN_PARAM *p, int t, const unsigned int *ivals)
{
    POST_SELECT_MERGE *out = &ms->out;
    int64_t m = out->merge_gby_len++;
    ms->first_line.resize((size_t)out->merge_gby_len * ms->thread_count, -1);
    unsigned int *copy = _f_group_ivals(ms);
    if (ivals != NULL) {
        memcpy(copy, ivals, ms->group_by_len * sizeof(unsigned int));
    } else if (p->gby_no_booster != QV_YES) { /* booster: decoded from the key */
        unsigned int key = (unsigned int)p->small_ival_to_ival_gby[t], shift = 0;
        for (unsigned int c = 0; c < ms->group_by_len; c++) {
            copy[c] = (key & p->group_by_read_pattern[c]) >> shift;
            shift += p->group_by_bit_counts[c];
        }
    }
    out->merge_ival_gby_to_ival_gbys[m] = copy;
    return m;
}

/* index mode: the merged group of line t (not made when it would reach the
 * capacity sum), -1 for a line without group */
static int64_t _f_index_group(MERGE_STATE *ms, MAX_PERF_FN_PARAM *p, int t)
{
    int64_t next = ms->out.merge_gby_len;
    unsigned int *ivals = p->iindex_to_ival_gbys != NULL ? p->iindex_to_ival_gbys[t] : NULL;
    /* a detail select: each line its own group, with the values of its text columns */
    if (p->no_group_by == QV_YES) return next >= ms->S ? next : _f_new_group(ms, p, t, ivals);
    if (ms->group_by_len == 0) { /* operators only: every line of every thread is the one group */
        if (ms->only_group < 0 && next < ms->S) ms->only_group = _f_new_group(ms, p, t, NULL);
        return ms->only_group < 0 ? next : ms->only_group;
    }
    if (ivals == NULL) return -1;
    int64_t m;
    bool is_new;
    uint32_t hash = 0;
    size_t at = 0;
    if (ms->cidx != NULL) {
        char new_yn = 'n';
        m = f_combined_idx_put(ms->cidx, ivals, &new_yn);
        is_new = new_yn == 'y';
    } else {
        hash = (uint32_t)_f_key_hash(ivals, ms->group_by_len);
        at = _f_key_slot(ms, ivals, hash);
        is_new = ms->key_slots[at] == 0;
        m = is_new ? next : _f_slot_group(ms->key_slots[at]);
    }
    if (!is_new || m >= ms->S) return m;
    QV_ASSERT(m == next);
    m = _f_new_group(ms, p, t, ivals);
    if (ms->cidx == NULL) _f_key_add(ms, at, hash, m);
    return m;
}

static int64_t _f_booster_group(MERGE_STATE *ms, MAX_PERF_FN_PARAM *p, int t)
{
    int key = p->small_ival_to_ival_gby[t];
    if (key < 0 || key >= ms->K || ms->key_to_merged[key] == -1) {
        int64_t next = ms->out.merge_gby_len;
        if (key < 0 || key >= ms->K || next >= ms->S || ms->out.merge_ival_gby_to_ival_gbys == NULL) {
            f_log_s("## merge_ival_gby2 %s", std::to_string(next).c_str(), QV_LOG_GLOBAL, 10);
            f_log_s("p->gby_booster_resultset_len %s, max_gby_booster_resultset_len",
                    (std::to_string(p->gby_booster_resultset_len) + " " + std::to_string(ms->S)).c_str(),
                    QV_LOG_GLOBAL, 10);
            f_error(QV_LOG_GLOBAL, QV_ERR_INTERNAL);
        }
        ms->key_to_merged[key] = (int)_f_new_group(ms, p, t, NULL);
        ms->merged_keys.push_back(key);
    }
    return ms->key_to_merged[key];
}

/* a record's lines keep their group codes in blocks of their own, made by
 * another thread: asked for a few lines ahead, a line's codes are in the
 * cache when the merge reads them. Only the lines within the kernel's map
 * have codes (the index may number more). */
static void _f_prefetch_ivals(const MAX_PERF_FN_PARAM *p, int64_t t, int64_t lines)
{
    bool past_map = p->iline_gby_to_has_irel_len > 0 && t >= p->iline_gby_to_has_irel_len;
    if (t < lines && !past_map && p->iindex_to_ival_gbys != NULL) __builtin_prefetch(p->iindex_to_ival_gbys[t]);
}

/* line t of record r goes to merged group m, after the record's earlier lines of m */
static void _f_map_line(MERGE_STATE *ms, unsigned int r, int64_t m, int t)
{
    QV_ASSERT(m >= 0 && m < ms->out.merge_gby_len);
    int *at = &ms->first_line[(size_t)m * ms->thread_count + r];
    if (*at >= 0 && ms->next_line[r].empty())
        ms->next_line[r].assign((size_t)_f_thread_lines(ms->p_list[r]) + 1, -1);
    while (*at >= 0) at = &ms->next_line[r][*at];
    *at = t;
}

/* every line of every record gets its merged group; false on error 134 */
static bool _f_renumber(MERGE_STATE *ms, unsigned int *perr_code)
{
    LOG_I("start post select re index the group by", -1);
    bool index_mode = ms->p_list[0]->gby_no_booster == QV_YES;
    for (unsigned int r = 0; r < ms->thread_count; r++) {
        MAX_PERF_FN_PARAM *p = ms->p_list[r];
        int64_t lines = _f_thread_lines(p);
        for (int64_t t = 0; t < lines; t++) {
            if (index_mode) _f_prefetch_ivals(p, t + MERGE_PREFETCH_LINES, lines);
            /* the index may number more lines than the kernel's map holds: those got no line */
            bool past_map = p->iline_gby_to_has_irel_len > 0 && t >= p->iline_gby_to_has_irel_len;
            char flag = p->iline_gby_to_has_irel == NULL ? (char)yes
                        : past_map                       ? (char)no
                                                         : p->iline_gby_to_has_irel[t];
            /* select_all keeps the booster's lines that no relation reached:
             * each stands for a key; an indexed line without relation (the
             * ones below the index's first number) stands for nothing */
            bool keep_empty = ms->psel->is_select_all == QV_YES && !index_mode;
            if (!keep_empty && flag != (char)yes) continue;
            int64_t m = index_mode ? _f_index_group(ms, p, (int)t) : _f_booster_group(ms, p, (int)t);
            if (m < 0) continue;
            if (m >= ms->S) {
                if (p->gby_booster_resultset_len == (int64_t)ms->psel->callback_limit + 10) break;
                *perr_code = QV_ERR_TOO_MANY_GROUPS;
                return false;
            }
            _f_map_line(ms, r, m, (int)t);
            if (ms->out.merge_iline_gby_to_has_irel != NULL &&
                (flag == (char)yes || p->iline_gby_to_has_irel == NULL))
                ms->out.merge_iline_gby_to_has_irel[m] = yes;
        }
    }
    LOG_I("end post select re index the group by, merge_gby_len %s", (int)ms->out.merge_gby_len);
    return true;
}

/* ---- the merge */

static void _f_state_init(MERGE_STATE *ms, SELECT *pselect, MAX_PERF_FN_PARAM **p_list,
                          unsigned int thread_count)
{
    MAX_PERF_FN_PARAM *first = p_list[0];
    ms->psel = pselect;
    ms->p_list = p_list;
    ms->thread_count = thread_count;
    ms->exp_len = first->exp_len;
    ms->group_by_len = first->group_by_len;
    f_max_perf_prepare_merge(p_list, thread_count, &ms->S, &ms->K, &ms->H);
    /* every merged group comes from a line some record numbered: the tables
     * indexed by merged group need no more entries than there are such lines,
     * often far fewer than the capacity sum */
    int64_t lines = 0, max_lines = 0;
    for (unsigned int r = 0; r < thread_count; r++) {
        lines += _f_thread_lines(p_list[r]);
        max_lines = std::max(max_lines, _f_thread_lines(p_list[r]));
    }
    size_t groups_len = (size_t)std::min(ms->S, lines) + 1;
    POST_SELECT_MERGE *out = &ms->out;
    out->exp_len = ms->exp_len;
    out->merge_exp_ops = first->exp_ops;
    out->group_by_len = ms->group_by_len;
    if (ms->H == 'y') {
        out->merge_iline_gby_to_has_irel = (unsigned char *)f_malloc_ok(groups_len);
        memset(out->merge_iline_gby_to_has_irel, no, groups_len);
    }
    out->merge_ival_gby_to_ival_gbys = (unsigned int **)f_calloc_ok(groups_len, sizeof(unsigned int *));
    if (first->gby_no_booster != QV_YES || first->no_group_by == QV_YES) {
        ms->key_to_merged = (int *)f_mp_group_table(((size_t)ms->K + 1) * sizeof(int), -1);
    } else if (ACTIVATE_NEW_DEV == 'y') {
        ms->cidx = f_combined_idx_factory((int)ms->group_by_len, (const int *)first->group_by_bit_counts);
    } else {
        /* the merged groups are at least as many as one record's lines: a
         * table made for them grows seldom */
        size_t slots = 64;
        while (slots < (size_t)2 * (size_t)max_lines && slots < KEY_SLOTS_START_MAX) slots *= 2;
        ms->key_slots.assign(slots, 0);
    }
    ms->first_line.reserve(std::min<size_t>(groups_len, 4096) * thread_count);
    ms->next_line.resize(thread_count);
}

static void _f_state_free(MERGE_STATE *ms)
{
    POST_SELECT_MERGE *out = &ms->out;
    LOG_I("start housekeeping", -1);
    for (unsigned int *block : ms->ival_blocks) free(block);
    free(out->merge_ival_gby_to_ival_gbys);
    free(out->merge_iline_gby_to_has_irel);
    f_merge_aggregates_free(ms);
    f_mp_group_map_give(ms->key_to_merged, (size_t)ms->K + 1, ms->merged_keys.data(),
                        (int64_t)ms->merged_keys.size());
    if (ms->cidx != NULL) f_combined_idx_drop(ms->cidx);
    LOG_I("end housekeeping", -1);
}

/* the count callback: the number of groups as a one-column reply */
static void _f_simple_count(SELECT *pselect, int64_t merge_gby_len)
{
    LOG_I("simple count", -1);
    SQL_PARAM *p = pselect->sql_param;
    std::string n = std::to_string(merge_gby_len);
    f_lua_simple_response(p, n.c_str());
    f_low_free_string(pselect->response);
    pselect->response = p->result;
    p->result = NULL;
}

void f_max_perf_post_select_step1(struct select *pselect, MAX_PERF_FN_PARAM **p_list,
                                  unsigned int thread_count, unsigned int *perr_code)
{
    LOG_I("f_max_perf_post_select_step1", -1);
    if (thread_count == 0) return;
    unsigned int err = f_max_perf_post_select_full_check(pselect, p_list, thread_count);
    if (err != 0) {
        *perr_code = err;
        return;
    }
    MERGE_STATE ms;
    _f_state_init(&ms, pselect, p_list, thread_count);
    if (_f_renumber(&ms, perr_code)) {
        f_merge_aggregates(&ms);
        if (pselect->cb_c_type == 'c')
            _f_simple_count(pselect, ms.out.merge_gby_len);
        else
            f_max_perf_post_select_step2(pselect, &ms.out, perr_code);
    }
    _f_state_free(&ms);
}

void f_max_perf_post_select_free(struct select *, MAX_PERF_FN_PARAM **p_list, unsigned int thread_count,
                                 unsigned int *)
{
    LOG_I("start post select free", -1);
    /* each record's tables and dictionary are its own: the kernel threads free
     * them side by side, with the session thread, when the records hold
     * enough group lines to pay for waking them. A free leaves the record
     * without anything to free, so after a failed start the session thread
     * goes over every record again. */
    int64_t lines = 0;
    for (unsigned int r = 0; r < thread_count; r++) lines += _f_thread_lines(p_list[r]);
    std::vector<EX_POOL_JOB> jobs(thread_count);
    for (unsigned int r = 0; r < thread_count; r++)
        jobs[r] = {f_max_perf_free_thread_fn_param, p_list[r], NULL, NULL};
    if (thread_count < 2 || lines < FREE_POOL_LINES_MIN || f_ex_pool_run(jobs.data(), thread_count) != 0)
        for (unsigned int r = 0; r < thread_count; r++) f_max_perf_free_thread_fn_param(p_list[r]);
    LOG_I("end post select free", -1);
}

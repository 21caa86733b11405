/* The aggregates of the merge: per merged group and operator column, every
 * record's value of the thread line mapped to that group is folded in by the
 * operator's rule. Distinct counts merge small groups as lists and large ones
 * through a bitmap (one shared bitmap per operator when only the count is
 * wanted). */
#include <cstring>
#include <vector>

#include "engine/post_select_int.h"

// The op2 of a distinct count decides what outlives the merge: with OP2_PLAIN only the number is
// kept, with the two string forms the group's list or bitmap stays in its merged result, and with
// other values the group always keeps a bitmap of its own.
enum { OP2_PLAIN = 7, OP2_MAXSTR = 15, OP2_MINSTR = 16 };
// Bounds the list form because _f_distinct_put searches the list linearly for each value it is
// given.
#define LIST_FORM_MAX 1000u

/* merged array e of a family, made at first use for every merged group */
template <class T> static T *_f_merged(T ***plist, const MERGE_STATE *ms, unsigned int e, const T &start)
{
    // Zeroed pointers mark the columns not merged yet; a family that no operator touches stays
    // NULL as a whole.
    if (*plist == NULL) *plist = (T **)f_calloc_ok(ms->exp_len + 1, sizeof(T *));
    if ((*plist)[e] == NULL) {
        // The arrays never grow, so merge_gby_len must be final before the first call. The extra
        // entry keeps the size above zero when there are no groups.
        size_t n = (size_t)ms->out.merge_gby_len + 1;
        T *a = (T *)f_malloc_ok(n * sizeof(T));
        for (size_t i = 0; i < n; i++) a[i] = start;
        (*plist)[e] = a;
    }
    return (*plist)[e];
}

// Columns that were never merged hold NULL, which free accepts. The family pointer is cleared, so
// a second call does nothing.
template <class T> static void _f_free_family(T ***plist, unsigned int exp_len)
{
    if (*plist == NULL) return;
    for (unsigned int e = 0; e < exp_len; e++) free((*plist)[e]);
    free(*plist);
    *plist = NULL;
}

// Records may number their values on their own, so codes of two records can be compared only after
// this mapping. Computed columns and records without a map keep their codes. The code indexes the
// map unchecked, so it must lie within it.
static unsigned int _f_translate(const MAX_PERF_FN_PARAM *p, unsigned int e, unsigned int code)
{
    bool computed = p->exp_pos2s != NULL && p->exp_pos2s[e] != NULL && p->exp_pos2s[e]->is_computed == QV_YES;
    if (computed || p->exp_ival_par_to_ival == NULL || p->exp_ival_par_to_ival[e] == NULL) return code;
    return p->exp_ival_par_to_ival[e][code];
}

/* ---- sums, minimum and maximum, average, unique, sequence count */

static void _f_merge_min_max(MERGE_STATE *ms, MAX_PERF_FN_PARAM *p, unsigned int e, int64_t m, int t,
                             bool is_min)
{
    if (p->prev_ivals == NULL || p->prev_ivals[e] == NULL || p->results == NULL || p->results[e] == NULL)
        return;
    unsigned int ival = p->prev_ivals[e][t];
    // A thread line without a value has no say; its result must not be compared.
    if (ival == IVAL_NULL) return;
    double v = p->results[e][t];
    double *res = _f_merged(&ms->out.merge_results, ms, e, 0.0);
    unsigned int *ivals = _f_merged(&ms->out.merge_prev_ivals, ms, e, IVAL_NULL);
    // The merged ival, not the 0.0 start value, tells whether the group has a value yet; otherwise
    // a minimum over 5 and 3 would stay 0. On a tie the earlier record's value and ival stay.
    if (ivals[m] == IVAL_NULL || (is_min ? res[m] > v : res[m] < v)) {
        res[m] = v;
        ivals[m] = ival;
    }
}

static void _f_merge_unique(MERGE_STATE *ms, MAX_PERF_FN_PARAM *p, unsigned int e, int64_t m, int t)
{
    unsigned int *ivals = _f_merged(&ms->out.merge_prev_ivals, ms, e, IVAL_NULL);
    unsigned char *broken = _f_merged(&ms->out.merge_non_unique_founds, ms, e, (unsigned char)no);
    _f_merged(&ms->out.merge_results, ms, e, 0.0)[m] = 1;
    // A record that already met two different values spoils the group for good, whatever the other
    // records hold.
    if (p->non_unique_founds != NULL && p->non_unique_founds[e] != NULL &&
        p->non_unique_founds[e][t] == (char)yes) {
        ivals[m] = IVAL_NULL;
        broken[m] = yes;
        return;
    }
    if (p->prev_ivals == NULL || p->prev_ivals[e] == NULL || p->prev_ivals[e][t] == IVAL_NULL) return;
    // The translated code is also written back into the record, so a line may pass here only once:
    // a second pass would translate a translated code. It comes before the test of broken, so
    // lines of a spoiled group are translated too.
    unsigned int ival = p->prev_ivals[e][t] = _f_translate(p, e, p->prev_ivals[e][t]);
    if (broken[m] == yes) return;
    // With codes 4, 4, 9 the first is stored, the second agrees and the third sets broken and
    // clears the ival. Without the flag, a following 4 would find IVAL_NULL and pass as the
    // group's single value.
    if (ivals[m] == IVAL_NULL) {
        ivals[m] = ival;
    } else if (ivals[m] != ival) {
        broken[m] = yes;
        ivals[m] = IVAL_NULL;
    }
}

static MERGED_RESULT _f_merged_result_start(void)
{
    MERGED_RESULT r = {};
    r.cseq_first_ival = r.cseq_last_ival = IVAL_NULL;
    return r;
}

// Adds up the runs counted per slice and joins those that continue across a border. This relies on
// the lines of a group arriving in slice order, which f_merge_aggregates gives by walking records
// upwards and each record's lines along their chain.
static void _f_merge_sequence(MERGE_STATE *ms, MAX_PERF_FN_PARAM *p, unsigned int e, int64_t m, int t)
{
    if (p->exp_iline_gby_results == NULL || p->exp_iline_gby_results[e] == NULL) return;
    RESULT_PARAM *rp = &p->exp_iline_gby_results[e][t];
    MERGED_RESULT *R = &_f_merged(&ms->out.merge_exp_iline_gby_results, ms, e, _f_merged_result_start())[m];
    unsigned int first = rp->cseq_first_ival, last = rp->cseq_prev_ival;
    if (p->exp_ival_par_to_ival != NULL && p->exp_ival_par_to_ival[e] != NULL) {
        first = p->exp_ival_par_to_ival[e][first];
        last = p->exp_ival_par_to_ival[e][last];
    }
    R->cseq_result += rp->cseq_result;
    /* a slice whose lines of the group are all null leaves the run of the
     * slices before it open: nulls do not split a run */
    if (p->is_rare_yn == 'y' || first == IVAL_NULL) return;
    // Slices A A B and B C count 2 runs each; B ends one and starts the other, so the total is 2 +
    // 2 - 1 = 3. For the first slice the last ival is still IVAL_NULL and cannot match, as a null
    // first has returned above.
    if (first == R->cseq_last_ival) R->cseq_result -= 1; /* the run across the border */
    R->cseq_first_ival = first;
    R->cseq_last_ival = last;
}

/* ---- distinct counts */

/* per operator column with code 5: the form of each merged group */
struct distinct_op {
    int op2 = OP2_PLAIN;
    unsigned int bitmap_len = 0;
    std::vector<int64_t> list_len;        /* per group: list form capacity, -1 bitmap form */
    std::vector<unsigned char> shared;    /* op2 7: the one bitmap, cleared after each group */
    // Lets the shared bitmap be cleared by touching only the entries that were set, not its whole
    // length for every group.
    std::vector<unsigned int> shared_set; /* the ivals set in it */
};

// Chooses the form of each group before any value is merged. It needs at least one record, and the
// line chains of all groups must be complete.
static void _f_distinct_prepare(MERGE_STATE *ms, unsigned int e, distinct_op *d)
{
    MAX_PERF_FN_PARAM *first = ms->p_list[0];
    d->op2 = e < ms->psel->pop_col_pos_to_op2->small_val_pos
                 ? (int)f_array_get(ms->psel->pop_col_pos_to_op2, e)
                 : OP2_PLAIN;
    COL_TYPE *ct = first->exp_col_type != NULL ? first->exp_col_type[e] : NULL;
    d->bitmap_len = ct != NULL && ct->pind_val_to_ival != NULL ? ct->pind_val_to_ival->lval_count + 1 : 0;
    for (unsigned int r = 0; r < ms->thread_count; r++) { /* every record's codes must fit once translated */
        MAX_PERF_FN_PARAM *p = ms->p_list[r];
        if (p->exp_iline_gby_results != NULL && p->exp_iline_gby_results[e] != NULL &&
            p->exp_iline_gby_results_len > 0 &&
            (p->exp_ival_par_to_ival == NULL || p->exp_ival_par_to_ival[e] == NULL) &&
            p->exp_iline_gby_results[e][0].ival_to_yes_len > d->bitmap_len)
            d->bitmap_len = p->exp_iline_gby_results[e][0].ival_to_yes_len;
    }
    // An empty vector may return a null data pointer, and _f_distinct_put takes a null bitmap for
    // the list form.
    if (d->bitmap_len == 0) d->bitmap_len = 1;
    d->list_len.assign((size_t)ms->out.merge_gby_len, -1);
    if (d->op2 == OP2_PLAIN) d->shared.assign(d->bitmap_len, no);
    if (d->op2 != OP2_PLAIN && d->op2 != OP2_MAXSTR && d->op2 != OP2_MINSTR) return;
    for (int64_t m = 0; m < ms->out.merge_gby_len; m++) {
        // An upper bound of the list's length, since a value held by several lines counts each
        // time. Lines with 400, 500 and 50 entries give 950 and a list; 400, 500 and 101 give 1001
        // and a bitmap.
        uint64_t fills = 0;
        bool has_bitmap = false;
        for (unsigned int r = 0; r < ms->thread_count; r++) {
            MAX_PERF_FN_PARAM *p = ms->p_list[r];
            if (p->exp_iline_gby_results == NULL || p->exp_iline_gby_results[e] == NULL) continue;
            for (int t = f_merge_first_line(ms, r, m); t >= 0; t = f_merge_next_line(ms, r, t)) {
                fills += p->exp_iline_gby_results[e][t].countd_first_ivals_pos;
                // The codes in a line's bitmap are not part of fills, so one such line rules out
                // the list form for the group.
                has_bitmap = has_bitmap || p->exp_iline_gby_results[e][t].ival_to_yes != NULL;
            }
        }
        if (!has_bitmap && fills <= LIST_FORM_MAX) d->list_len[m] = (int64_t)fills;
    }
}

/* one value of a record into group m; counts it when new and not null */
static void _f_distinct_put(MERGED_RESULT *R, distinct_op *d, unsigned char *bitmap, unsigned int ival)
{
    if (bitmap == NULL) { /* list form */
        for (unsigned int i = 0; i < R->countd_first_ivals_pos; i++)
            if (R->countd_first_ivals[i] == ival) return;
        // Holds because the list was allocated with the group's fills plus one, and no line adds
        // more than its own entries.
        QV_ASSERT(R->countd_first_ivals_pos < R->countd_first_ivals_len);
        R->countd_first_ivals[R->countd_first_ivals_pos++] = ival;
    } else {
        // A code beyond the bitmap is dropped without being counted, which is why bitmap_len is
        // widened beforehand for records without a map.
        if (ival >= d->bitmap_len || bitmap[ival] == yes) return;
        bitmap[ival] = yes;
        if (bitmap == d->shared.data()) d->shared_set.push_back(ival);
    }
    // Null is stored like any value but not counted: codes 3, 3 and null leave two list entries
    // and a count of 1.
    if (ival != IVAL_NULL) R->countd_result += 1;
}

static void _f_merge_distinct(MERGE_STATE *ms, distinct_op *d, MAX_PERF_FN_PARAM *p, unsigned int e,
                              int64_t m, int t, unsigned char *bitmap)
{
    if (p->exp_iline_gby_results == NULL || p->exp_iline_gby_results[e] == NULL) return;
    RESULT_PARAM *rp = &p->exp_iline_gby_results[e][t];
    MERGED_RESULT *R = &ms->out.merge_exp_iline_gby_results[e][m];
    // A line can hold both a list and a bitmap, so both are read; a value found in both is counted
    // once by _f_distinct_put.
    for (unsigned int i = 0; rp->countd_first_ivals != NULL && i < rp->countd_first_ivals_pos; i++)
        _f_distinct_put(R, d, bitmap, _f_translate(p, e, rp->countd_first_ivals[i]));
    if (rp->ival_to_yes == NULL) return;
    // The list of set codes is relied on only while it has room left. A full one may have missed
    // codes, so then the whole bitmap is scanned: 40 of 100 used reads 40 entries, 100 of 100
    // reads ival_to_yes_len.
    if (rp->ival_to_yes_ivals != NULL && rp->ival_to_yes_ivals_pos < rp->ival_to_yes_ivals_len) {
        for (unsigned int i = 0; i < rp->ival_to_yes_ivals_pos; i++)
            _f_distinct_put(R, d, bitmap, _f_translate(p, e, rp->ival_to_yes_ivals[i]));
        return;
    }
    for (unsigned int code = 0; code < rp->ival_to_yes_len; code++)
        if (rp->ival_to_yes[code] == (char)yes) _f_distinct_put(R, d, bitmap, _f_translate(p, e, code));
}

/* group m of distinct column e over every record */
static void _f_distinct_group(MERGE_STATE *ms, distinct_op *d, unsigned int e, int64_t m)
{
    // Creates the column's array as well, which _f_merge_distinct then indexes without a check.
    MERGED_RESULT *R = &_f_merged(&ms->out.merge_exp_iline_gby_results, ms, e, _f_merged_result_start())[m];
    R->ival_to_yes_len = d->bitmap_len;
    unsigned char *bitmap = NULL;
    if (d->list_len[m] >= 0) {
        // One more than needed, so that a group without any entries still gets a list of nonzero
        // size.
        R->countd_first_ivals_len = (unsigned int)d->list_len[m] + 1;
        R->countd_first_ivals = (unsigned int *)f_malloc_ok(R->countd_first_ivals_len * sizeof(unsigned int));
    } else if (d->op2 == OP2_PLAIN) {
        bitmap = d->shared.data();
    } else {
        R->ival_to_yes = (unsigned char *)f_malloc_ok(d->bitmap_len + 1);
        memset(R->ival_to_yes, no, d->bitmap_len + 1);
        bitmap = R->ival_to_yes;
    }
    for (unsigned int r = 0; r < ms->thread_count; r++) {
        for (int t = f_merge_first_line(ms, r, m); t >= 0; t = f_merge_next_line(ms, r, t))
            _f_merge_distinct(ms, d, ms->p_list[r], e, m, t, bitmap);
    }
    if (d->op2 == OP2_PLAIN) { /* only the count is wanted */
        // Freed group by group, so at most one such list per merge exists at a time in the
        // count-only form.
        free(R->countd_first_ivals);
        R->countd_first_ivals = NULL;
        R->countd_first_ivals_pos = R->countd_first_ivals_len = 0;
        // A code left set would look already seen in the next group, whose count would come out
        // too low. In the list form shared_set is empty and nothing happens.
        for (unsigned int ival : d->shared_set) d->shared[ival] = no;
        d->shared_set.clear();
    }
}

/* ---- one group */

static void _f_merge_line(MERGE_STATE *ms, MAX_PERF_FN_PARAM *p, unsigned int e, int64_t m, int t)
{
    // A column with line counts is merged from them alone, whatever its operator code.
    if (p->exp_iline_gby_counts != NULL && p->exp_iline_gby_counts[e] != NULL) {
        _f_merged(&ms->out.merge_exp_iline_gby_counts, ms, e, (int64_t)0)[m] += p->exp_iline_gby_counts[e][t];
        return;
    }
    switch (p->exp_ops[e]) {
        case 0:
        case 4:
        case 3:
            if (p->results == NULL || p->results[e] == NULL) return;
            _f_merged(&ms->out.merge_results, ms, e, 0.0)[m] += p->results[e][t];
            // Operator 3 carries a second sum, which is added up separately from the first.
            if (p->exp_ops[e] == 3 && p->result2s != NULL && p->result2s[e] != NULL)
                _f_merged(&ms->out.merge_result2s, ms, e, 0.0)[m] += p->result2s[e][t];
            return;
        case 1:
            return _f_merge_min_max(ms, p, e, m, t, true);
        case 2:
        case 19:
            return _f_merge_min_max(ms, p, e, m, t, false);
        case 8:
            return _f_merge_unique(ms, p, e, m, t);
        case 10:
        case 18:
            return _f_merge_sequence(ms, p, e, m, t);
        default:
            return;
    }
}

void f_merge_aggregates(MERGE_STATE *ms)
{
    f_max_perf_log_i("start post select merge results, merge_gby_len: %s", (int)ms->out.merge_gby_len);
    const unsigned int *ops = ms->out.merge_exp_ops;
    std::vector<distinct_op> distinct(ms->exp_len);
    // Distinct columns are sized over all records first, because their groups are merged whole by
    // _f_distinct_group rather than line by line.
    for (unsigned int e = 0; e < ms->exp_len; e++)
        if (ops[e] == 5) _f_distinct_prepare(ms, e, &distinct[e]);
    for (int64_t m = 0; m < ms->out.merge_gby_len; m++) {
        for (unsigned int e = 0; e < ms->exp_len; e++) {
            if (ops[e] == 5) {
                _f_distinct_group(ms, &distinct[e], e, m);
                continue;
            }
            for (unsigned int r = 0; r < ms->thread_count; r++) {
                for (int t = f_merge_first_line(ms, r, m); t >= 0; t = f_merge_next_line(ms, r, t))
                    _f_merge_line(ms, ms->p_list[r], e, m, t);
            }
        }
    }
    f_max_perf_log_i("end post select merge results", -1);
}

// Needs exp_len and merge_gby_len unchanged since the merge, as they bound the loops. Lists and
// bitmaps still referenced by a merged result are freed before the arrays that point to them; a
// pointer handed on must therefore be NULL here.
void f_merge_aggregates_free(MERGE_STATE *ms)
{
    POST_SELECT_MERGE *out = &ms->out;
    for (unsigned int e = 0; out->merge_exp_iline_gby_results != NULL && e < ms->exp_len; e++) {
        MERGED_RESULT *rs = out->merge_exp_iline_gby_results[e];
        for (int64_t m = 0; rs != NULL && m < out->merge_gby_len; m++) {
            free(rs[m].ival_to_yes);
            free(rs[m].countd_first_ivals);
        }
    }
    _f_free_family(&out->merge_exp_iline_gby_results, ms->exp_len);
    _f_free_family(&out->merge_exp_iline_gby_counts, ms->exp_len);
    _f_free_family(&out->merge_results, ms->exp_len);
    _f_free_family(&out->merge_result2s, ms->exp_len);
    _f_free_family(&out->merge_non_unique_founds, ms->exp_len);
    _f_free_family(&out->merge_prev_ivals, ms->exp_len);
}

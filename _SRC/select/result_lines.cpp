/* The second step of the merge of a select's thread results: the top or bottom
 * filter, the result lines with their group ivals, one value per operator
 * column and result line, and then the list texts and formulas
 * (result_lines_formula.cpp). */
#include <cmath>
#include <ctime>
#include <functional>
#include <queue>

#include "select/select_int.h"

#define LOG_I(text, v) f_log(text, (int)(v), QV_LOG_MAX_PERFORMANCE, 10)

char f_is_top_bottom(SELECT *pselect)
{
    return pselect->cb_c_type == 't' || pselect->cb_c_type == 'b' ? 'y' : 'n';
}

/* keeps the cb_c_count largest (top) or smallest (bottom) values; the kept
 * value nearest the others is the limit */
template <class Keep> static double _f_limit(const double *values, int64_t count, size_t n)
{
    std::priority_queue<double, std::vector<double>, Keep> kept;
    for (int64_t i = 0; i < count; i++) {
        if (kept.size() < n) {
            kept.push(values[i]);
        } else if (Keep()(values[i], kept.top())) {
            kept.pop();
            kept.push(values[i]);
        }
    }
    return kept.top();
}

char f_get_top_bottom_limit(SELECT *pselect, const double *values, int64_t count, double *ptop_bottom_limit)
{
    if (values == NULL || count <= 0 || f_is_top_bottom(pselect) != 'y') return 'n';
    size_t n = pselect->cb_c_count < 1 ? 1 : (size_t)pselect->cb_c_count;
    if (pselect->cb_c_type == 't')
        *ptop_bottom_limit = _f_limit<std::greater<double>>(values, count, n);
    else
        *ptop_bottom_limit = _f_limit<std::less<double>>(values, count, n);
    return 'y';
}

/* the merged groups that become result lines, in merged order */
static std::vector<int64_t> _f_result_groups(SELECT *psel, POST_SELECT_MERGE *m)
{
    std::vector<int64_t> groups;
    double limit = 0;
    const double *first =
        psel->op_col_count > 0 && m->exp_len > 0 && m->merge_results != NULL ? m->merge_results[0] : NULL;
    LOG_I("put values dimensions, merge_gby_len: %s", (int)m->merge_gby_len);
    if (f_get_top_bottom_limit(psel, first, m->merge_gby_len, &limit) != 'y') {
        for (int64_t g = 0; g < m->merge_gby_len; g++) groups.push_back(g);
        return groups;
    }
    LOG_I("top/bottom, top_bottom_limit %s", (int)limit);
    for (int64_t g = 0; g < m->merge_gby_len; g++) {
        bool keep = psel->cb_c_type == 't' ? first[g] >= limit : first[g] <= limit;
        if (keep) groups.push_back(g);
    }
    LOG_I("top/bottom, merge_gby_oks_len %s", (int)groups.size());
    return groups;
}

/* result line i takes the group ivals of its merged group */
static void _f_put_dimensions(SELECT *psel, POST_SELECT_MERGE *m, const std::vector<int64_t> &groups)
{
    GROUP_BY *pgby = psel->pgby;
    if (pgby->piline_gby_to_ival != NULL) {
        for (unsigned int c = 0; c < pgby->gby_col_count; c++) f_sel_drop_array(&pgby->piline_gby_to_ival[c]);
        free(pgby->piline_gby_to_ival);
    }
    pgby->piline_gby_to_ival = (ARRAY **)f_calloc_ok(pgby->gby_col_count + 1, sizeof(ARRAY *));
    for (unsigned int c = 0; c < pgby->gby_col_count; c++) {
        ARRAY *a = f_array_init_tmp_small(NULL, "GROUP_BY.ILINE_GBY_TO_IVAL", "");
        for (size_t i = 0; i < groups.size(); i++) {
            unsigned int *ivals = m->merge_ival_gby_to_ival_gbys[groups[i]];
            f_array_put_at_line(a, (unsigned int)i,
                                ivals != NULL && c < m->group_by_len ? ivals[c] : IVAL_NULL);
        }
        pgby->piline_gby_to_ival[c] = a;
    }
    pgby->iline_gby_count = (unsigned int)groups.size();
}

/* the merged value of operator column e in group g, before its operator's rule */
static double _f_merged_value(POST_SELECT_MERGE *m, unsigned int e, int64_t g)
{
    double v = 0;
    if (m->merge_exp_iline_gby_results != NULL && m->merge_exp_iline_gby_results[e] != NULL) {
        MERGED_RESULT *r = &m->merge_exp_iline_gby_results[e][g];
        v = r->cseq_result > r->countd_result ? r->cseq_result : r->countd_result;
    }
    if (m->merge_exp_iline_gby_counts != NULL && m->merge_exp_iline_gby_counts[e] != NULL)
        v = (double)m->merge_exp_iline_gby_counts[e][g];
    if (m->merge_results != NULL && m->merge_results[e] != NULL) v = m->merge_results[e][g];
    return v;
}

static unsigned int _f_merged_ival(POST_SELECT_MERGE *m, unsigned int e, int64_t g)
{
    if (m->merge_prev_ivals == NULL || m->merge_prev_ivals[e] == NULL) return IVAL_NULL;
    return m->merge_prev_ivals[e][g];
}

static void _f_put_values(SELECT *psel, POST_SELECT_MERGE *m, const std::vector<int64_t> &groups)
{
    LOG_I("put values expressions, merge_gby_len: %s", (int)m->merge_gby_len);
    for (unsigned int e = 0; e < psel->op_col_count && e < m->exp_len; e++) {
        ARRAY *a = psel->piline_gby_to_op_col_pos_result_list[e];
        unsigned int op = m->merge_exp_ops[e];
        for (size_t i = 0; i < groups.size(); i++) {
            int64_t g = groups[i];
            double v = _f_merged_value(m, e, g);
            if (op == 8) {
                f_array_put_at_line(a, (unsigned int)i, _f_merged_ival(m, e, g));
                continue;
            }
            if (op == 3) {
                double n =
                    m->merge_result2s != NULL && m->merge_result2s[e] != NULL ? m->merge_result2s[e][g] : 0;
                if (n > -1e-4 && n < 1e-4) v = 0, n = 1;
                v = v / std::round(n);
            } else if (op == 4) {
                v = std::round(v);
            }
            f_array_put_res_float_at_line(a, (unsigned int)i, v);
        }
    }
}

/* every select column starts null on every result line: a formula that skips a
 * line leaves it null */
static void _f_init_sel_col_results(SELECT *psel, unsigned int n)
{
    for (unsigned int s = 0; s < psel->sel_col_count; s++) {
        ARRAY *a = psel->piline_gby_pos_to_sel_col_result_list[s];
        if (a == NULL) continue;
        bool is_ival = f_is_ival_op2(f_sel_int(psel->sel_col_pos_to_op2, s)) == QV_YES;
        for (unsigned int i = 0; i < n; i++) {
            if (is_ival)
                f_array_put_at_line(a, i, IVAL_NULL);
            else
                f_array_put_res_float_at_line(a, i, (double)F_ERROR);
        }
    }
}

void f_max_perf_post_select_step2(SELECT *pselect, POST_SELECT_MERGE *m, unsigned int *perr_code)
{
    time_t start = time(NULL);
    if (pselect->fn_res != NULL) { /* analytic functions are not part of this build */
        f_not_available("analytic after-step (fn_after)", perr_code);
        return;
    }
    f_free_result_texts(pselect); /* a select's result is made once; never leak an earlier one */
    std::vector<int64_t> groups = _f_result_groups(pselect, m);
    LOG_I("put values dimensions, merge_gby_len: %s", (int)m->merge_gby_len);
    _f_put_dimensions(pselect, m, groups);
    _f_put_values(pselect, m, groups);
    _f_init_sel_col_results(pselect, (unsigned int)groups.size());
    LOG_I("do formulas, merge_gby_len: %s", (int)m->merge_gby_len);
    f_result_formulas(pselect, m, groups.data(), perr_code);
    LOG_I("  -> elapsed #3 : %s", (int)(time(NULL) - start));
}

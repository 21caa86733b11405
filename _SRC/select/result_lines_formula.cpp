/* The list texts (ivallist, list, ivalbin), the largest and smallest texts
 * (maxstr, minstr) and the Lua formulas of a select's columns over its result
 * lines, and the description of a select column that the formula code reads
 * and writes through. */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "select/select_int.h"

// Turns the merged records of a select into the final texts and values of its columns. For columns
// with one of the op2 codes here, f_result_formulas first runs _f_list_column, which reads the
// ivals each group met; a list column then still has its formula evaluated, while the other four
// are finished at that point. Remaining formulas go to a shortcut for a lone operand or to
// eval_expr2. Operands and results are reached through the callbacks that f_select_formula_io
// fills in, and these share the text tables that f_result_formulas allocates at its start.
enum { OP2_IVALLIST = 13, OP2_IVALBIN = 14, OP2_MAXSTR = 15, OP2_MINSTR = 16, OP2_LIST = 20 };

/* the ivals a merged distinct record met, ascending */
static std::vector<unsigned int> _f_ivals_ascending(const MERGED_RESULT *r)
{
    // A record keeps its ivals either as a yes map indexed by ival or as a plain list. Scanning
    // the map gives ascending order by itself; the list has to be sorted. A record with neither
    // gives an empty result.
    std::vector<unsigned int> v;
    if (r->ival_to_yes != NULL) {
        for (unsigned int i = 0; i < r->ival_to_yes_len; i++)
            if (r->ival_to_yes[i] == yes) v.push_back(i);
        return v;
    }
    if (r->countd_first_ivals != NULL)
        v.assign(r->countd_first_ivals, r->countd_first_ivals + r->countd_first_ivals_pos);
    std::sort(v.begin(), v.end());
    return v;
}

static std::string _f_ct_text(COL_TYPE *ct, unsigned int ival)
{
    // A missing column type or value array reads as an empty text, so callers need no null test.
    if (ct == NULL || ct->pival_to_val == NULL) return "";
    return f_cell_array_get_text(ct->pival_to_val, ival);
}

unsigned int f_compute_max_min_str(const MERGED_RESULT *R, COL_TYPE *col_type, int op2)
{
    // Order matters here only between equal texts, where the first candidate stays, so the list
    // form is not sorted.
    std::vector<unsigned int> candidates;
    if (R->ival_to_yes != NULL)
        candidates = _f_ivals_ascending(R);
    else if (R->countd_first_ivals != NULL)
        candidates.assign(R->countd_first_ivals, R->countd_first_ivals + R->countd_first_ivals_pos);
    unsigned int best = IVAL_NULL;
    std::string best_text;
    for (unsigned int ival : candidates) {
        std::string text = _f_ct_text(col_type, ival);
        int cmp = strcmp(best_text.c_str(), text.c_str());
        // The IVAL_NULL test lets the first candidate in whatever its text: for the smallest text,
        // the empty start value would otherwise never be beaten. Texts compare byte by byte, so
        // "10" is smaller than "9". With no candidate the result stays IVAL_NULL.
        if (best == IVAL_NULL || (op2 == OP2_MAXSTR ? cmp < 0 : cmp > 0)) {
            best = ival;
            best_text = text;
        }
    }
    return best;
}

static std::string _f_ivallist(const MERGED_RESULT *r)
{
    std::string s;
    // An ival prints at least one digit, so an empty s can only mean the first one; ivals 3, 7 and
    // 12 give 3/7/12.
    for (unsigned int ival : _f_ivals_ascending(r)) s += (s.empty() ? "" : "/") + std::to_string(ival);
    return s;
}

static std::string _f_list(const MERGED_RESULT *r, COL_TYPE *ct)
{
    std::string s;
    char sep[2] = {FILE_SEPARATOR, 0}, num[64];
    // A flag, not a test for an empty s as in _f_ivallist: a value's text can be empty, and the
    // separator must still follow it.
    bool first = true;
    for (unsigned int ival : _f_ivals_ascending(r)) {
        if (!first) s += sep;
        first = false;
        if (ct != NULL && ct->is_number == QV_YES && ct->pival_to_float_val != NULL) {
            snprintf(num, sizeof(num), "%.2f", (double)f_array_get_float(ct->pival_to_float_val, ival));
            s += num;
        } else {
            s += _f_ct_text(ct, ival);
        }
    }
    return s;
}

/* the bitmap in 32-bit words (ival k is bit k mod 32 of word k div 32), every word written */
static std::string _f_ivalbin(const MERGED_RESULT *r)
{
    // Rounded up to whole words: a length of 40 gives 2 words, and ivals 1 and 33 then set bit 1
    // of each, giving 2/2. The bounds test below keeps a larger ival from writing outside the
    // vector.
    std::vector<unsigned int> words((r->ival_to_yes_len + 31) / 32, 0);
    for (unsigned int ival : _f_ivals_ascending(r))
        if (ival / 32 < words.size()) words[ival / 32] |= 1u << (ival % 32);
    std::string s;
    for (size_t w = 0; w < words.size(); w++) s += (w == 0 ? "" : "/") + std::to_string(words[w]);
    return s;
}

static std::vector<unsigned int> _f_sel_col_ops(SELECT *psel, unsigned int s)
{
    // Operand k of a select column is entry k of its cell; a column without a cell has no
    // operands.
    std::vector<unsigned int> ops;
    if (psel->psel_col_pos_to_op_col_pos == NULL || s >= psel->psel_col_pos_to_op_col_pos->cell_count)
        return ops;
    CELL cell = {};
    f_cell_array_get(&cell, psel->psel_col_pos_to_op_col_pos, s);
    for (unsigned int k = 0; k < cell.len && cell.val != NULL; k++) ops.push_back(cell.val[k]);
    return ops;
}

static void _f_set_op_text(SELECT *psel, unsigned int e, unsigned int line, const std::string &text)
{
    char **texts = psel->op_col_pos_to_iline_gby_to_str[e];
    // Each slot owns its text, so the earlier one is freed before it is replaced. The length
    // stored beside it counts the closing zero: "3/7" is stored as 4.
    f_low_free_string(texts[line]);
    texts[line] = f_low_init_string(text.c_str());
    psel->op_col_pos_to_iline_gby_to_str_len[e][line] = (unsigned int)text.size() + 1;
}

COL_TYPE *f_op_col_type(SELECT *psel, unsigned int e)
{
    COL_INFO *info = f_col_infos_get(psel->pop_col_pos_to_infos, e);
    return f_get_col_type(info->tab_pos, info->col_pos);
}

/* one refinement of a list or text column over every result line; false when
 * the column's formula is not evaluated afterwards */
static bool _f_list_column(SELECT *psel, POST_SELECT_MERGE *m, const int64_t *groups, unsigned int s, int op2)
{
    unsigned int n = psel->pgby->iline_gby_count;
    for (unsigned int e : _f_sel_col_ops(psel, s)) {
        // Operator columns without merged distinct records are passed over; their texts stay null
        // from the zeroed table.
        if (e >= m->exp_len || m->merge_exp_iline_gby_results == NULL ||
            m->merge_exp_iline_gby_results[e] == NULL)
            continue;
        COL_TYPE *ct = f_op_col_type(psel, e);
        for (unsigned int i = 0; i < n; i++) {
            // groups maps a result line to its merged group; the two numbers differ once the top
            // or bottom filter has dropped groups.
            const MERGED_RESULT *r = &m->merge_exp_iline_gby_results[e][groups[i]];
            if (op2 == OP2_IVALLIST) _f_set_op_text(psel, e, i, _f_ivallist(r));
            if (op2 == OP2_LIST) _f_set_op_text(psel, e, i, _f_list(r, ct));
            if (op2 == OP2_IVALBIN) _f_set_op_text(psel, e, i, _f_ivalbin(r));
            // The largest or smallest text is kept as its ival in the select column's own result,
            // not in the operator column's text table.
            if (op2 == OP2_MAXSTR || op2 == OP2_MINSTR)
                f_array_put_at_line(psel->piline_gby_pos_to_sel_col_result_list[s], i,
                                    f_compute_max_min_str(r, ct, op2));
        }
    }
    return op2 == OP2_LIST;
}

template <class T> static T **_f_text_table(unsigned int columns, unsigned int lines)
{
    // One spare element per dimension keeps the requested size above zero when there are no
    // columns or lines; zeroed memory makes unset texts null and unset lengths 0.
    T **t = (T **)f_calloc_ok(columns + 1, sizeof(T *));
    for (unsigned int c = 0; c < columns; c++) t[c] = (T *)f_calloc_ok(lines + 1, sizeof(T));
    return t;
}

/* a column that only shows its one operator ("return sum_amount"): the
 * formula would give back each line's operand, so no Lua state is made for it;
 * the lines get what the evaluation would store (a NaN operand leaves the line
 * alone, NaN and infinity results are the error value) */
static bool _f_operand_only(SELECT *psel, unsigned int s, const std::string &formula)
{
    int op2 = f_sel_int(psel->sel_col_pos_to_op2, s);
    if (op2 == OP2_LIST || f_is_ival_op2(op2) == QV_YES) return false;
    FORMULA_COL_IO io = {};
    if (f_select_formula_io(psel, s, &io) != QV_YES || io.operand_count != 1) return false;
    const char *var = io.lua_var(io.ctx, 0);
    // Only the exact text counts: with the variable sum_amount, "return sum_amount * 2" goes to
    // the evaluation.
    if (var == NULL || formula != std::string("return ") + var) return false;
    for (unsigned int line = 0; line < io.line_count; line++) {
        double v = io.operand_number(io.ctx, 0, line);
        if (std::isnan(v)) continue;
        io.put_number(io.ctx, line, v == (double)F_ERROR2 ? (double)F_ERROR : v);
    }
    return true;
}

void f_result_formulas(SELECT *psel, POST_SELECT_MERGE *m, const int64_t *groups, unsigned int *perr_code)
{
    unsigned int n = psel->pgby->iline_gby_count;
    // The tables must exist before the loop, since the list columns and the put callbacks write
    // into them.
    psel->op_col_pos_to_iline_gby_to_str = _f_text_table<char *>(psel->op_col_count, n);
    psel->op_col_pos_to_iline_gby_to_str_len = _f_text_table<unsigned int>(psel->op_col_count, n);
    psel->sel_col_pos_to_iline_gby_to_str = _f_text_table<char *>(psel->sel_col_count, n);
    for (unsigned int s = 0; s < psel->sel_col_count; s++) {
        std::string formula = f_sel_text(psel->psel_col_pos_to_lua_formula, s);
        if (formula == QV_NOT_EXP) continue;
        int op2 = f_sel_int(psel->sel_col_pos_to_op2, s);
        bool evaluate = true;
        if (op2 == OP2_IVALLIST || op2 == OP2_LIST || op2 == OP2_IVALBIN || op2 == OP2_MAXSTR ||
            op2 == OP2_MINSTR)
            evaluate = _f_list_column(psel, m, groups, s, op2);
        // _f_operand_only has stored the results itself when it returns true, so eval_expr2 runs
        // only for the rest. A failed formula sets the error code, and the loop still goes on with
        // the next columns.
        if (evaluate && !_f_operand_only(psel, s, formula) &&
            eval_expr2(formula.c_str(), psel, NULL, s, QV_NO, QV_YES) != QV_YES)
            *perr_code = QV_ERR_FORMULA_FAILED;
    }
}

/* ---- a select column as the formula code sees it */

struct formula_ctx {
    SELECT *psel;
    unsigned int s;
    // Operator column positions, indexed by the operand number k that the callbacks take.
    std::vector<unsigned int> ops;
};

static formula_ctx *_f_ctx(void *ctx)
{
    return (formula_ctx *)ctx;
}

static ARRAY *_f_op_array(formula_ctx *c, unsigned int k)
{
    if (c->psel->piline_gby_to_op_col_pos_result_list == NULL) return NULL;
    return c->psel->piline_gby_to_op_col_pos_result_list[c->ops[k]];
}

static unsigned int _f_op_is_ival(formula_ctx *c, unsigned int k)
{
    // Operator 8 stores ivals in its result array where the others store floats, so the array must
    // be read with the matching getter.
    return f_col_infos_get(c->psel->pop_col_pos_to_infos, c->ops[k])->op == 8 ? QV_YES : QV_NO;
}

static const char *_f_io_lua_var(void *ctx, unsigned int k)
{
    return f_col_infos_get(_f_ctx(ctx)->psel->pop_col_pos_to_infos, _f_ctx(ctx)->ops[k])->lua_var;
}

static unsigned int _f_io_operand_ival(void *ctx, unsigned int k, unsigned int line)
{
    ARRAY *a = _f_op_array(_f_ctx(ctx), k);
    if (a == NULL || _f_op_is_ival(_f_ctx(ctx), k) != QV_YES) return IVAL_ERROR;
    return f_array_get(a, line);
}

static double _f_io_operand_number(void *ctx, unsigned int k, unsigned int line)
{
    ARRAY *a = _f_op_array(_f_ctx(ctx), k);
    if (a == NULL) return (double)F_ERROR;
    // An ival operand is handed out as its plain number, not as the value behind it.
    if (_f_op_is_ival(_f_ctx(ctx), k) == QV_YES) return (double)f_array_get(a, line);
    return f_array_get_res_float(a, line);
}

static const char *_f_io_operand_text(void *ctx, unsigned int k, unsigned int line)
{
    char ***texts = _f_ctx(ctx)->psel->op_col_pos_to_iline_gby_to_str;
    return texts == NULL ? NULL : texts[_f_ctx(ctx)->ops[k]][line];
}

static void _f_io_put_ival(void *ctx, unsigned int line, unsigned int ival)
{
    formula_ctx *c = _f_ctx(ctx);
    f_array_put_at_line(c->psel->piline_gby_pos_to_sel_col_result_list[c->s], line, ival);
}

static void _f_io_put_number(void *ctx, unsigned int line, double value)
{
    formula_ctx *c = _f_ctx(ctx);
    ARRAY *a = c->psel->piline_gby_pos_to_sel_col_result_list[c->s];
    // Columns whose op2 yields ivals store the number with its fraction cut, 7.0 as ival 7, and
    // NaN as IVAL_NULL.
    if (f_is_ival_op2(f_sel_int(c->psel->sel_col_pos_to_op2, c->s)) == QV_YES)
        f_array_put_at_line(a, line, std::isnan(value) ? IVAL_NULL : (unsigned int)value);
    else
        f_array_put_res_float_at_line(a, line, value);
}

static void _f_io_put_text(void *ctx, unsigned int line, const char *text)
{
    formula_ctx *c = _f_ctx(ctx);
    if (c->psel->sel_col_pos_to_iline_gby_to_str == NULL) return;
    char **texts = c->psel->sel_col_pos_to_iline_gby_to_str[c->s];
    f_low_free_string(texts[line]);
    texts[line] = f_low_init_string(text);
}

static void _f_io_put_operand_text(void *ctx, unsigned int line, const char *text)
{
    formula_ctx *c = _f_ctx(ctx);
    // Replaces the text of the first operand, the same slot that _f_list_column fills for a list
    // column, and its length along with it.
    if (c->psel->op_col_pos_to_iline_gby_to_str == NULL || c->ops.empty()) return;
    _f_set_op_text(c->psel, c->ops[0], line, text);
}

unsigned int f_select_formula_io(struct select *psel, unsigned int sel_col_pos, FORMULA_COL_IO *io)
{
    // One context per thread: the next call on the same thread overwrites it, so an io is good
    // only until then. _f_operand_only is done with its own before eval_expr2 is called.
    static thread_local formula_ctx ctx;
    if (psel == NULL || sel_col_pos >= psel->sel_col_count) return QV_NO;
    ctx.psel = psel;
    ctx.s = sel_col_pos;
    ctx.ops = _f_sel_col_ops(psel, sel_col_pos);
    io->ctx = &ctx;
    io->op2 = (unsigned int)f_sel_int(psel->sel_col_pos_to_op2, sel_col_pos);
    io->no_group_by = psel->no_group_by;
    io->line_count = psel->pgby != NULL ? psel->pgby->iline_gby_count : 0;
    io->operand_count = (unsigned int)ctx.ops.size();
    io->lua_var = _f_io_lua_var;
    io->operand_ival = _f_io_operand_ival;
    io->operand_number = _f_io_operand_number;
    io->operand_text = _f_io_operand_text;
    io->put_ival = _f_io_put_ival;
    io->put_number = _f_io_put_number;
    io->put_text = _f_io_put_text;
    io->put_operand_text = _f_io_put_operand_text;
    return QV_YES;
}

/* The operator columns of a plan (their code tables, the count rewrites) and
 * the limits a plan is checked against before kernels read it. */
#include "engine/engine.h"
#include "engine/plan_int.h"

// Prepares the operator columns of a plan in two passes and checks the finished plan against its
// limits. The first pass places each column only to learn its type and fill its code table, then
// drops the path; the second places it again and stores path and operator for good. Both apply the
// same count rewrite, so a code table matches the operator that is stored later. The limit check
// has to come after both, as it also merges the unique-like operators into one. Two small helpers,
// for bit patterns and for sorting, close the code.
#define MP_COUNTD_ONE_CPU_VALUES 100000000u

// A plain count on a table other than the view's first becomes a countdistinct, unless the select
// is internal or the setting is off.
unsigned int f_change_to_count_distinct(unsigned int op, int tab_pos_in_view, unsigned int is_internal)
{
    return MAX_PERF_CHANGE_COUNT == 'y' && op == MP_OP_COUNT && tab_pos_in_view != 0 && is_internal == QV_NO
               ? QV_YES
               : QV_NO;
}

// Countdistinct and countsequence are both listed, so the table filled during the scan still
// serves when the later pass turns the first into the second.
static bool _f_needs_code_table(unsigned int op)
{
    return op == MP_OP_COUNTDISTINCT || op == MP_OP_UNIQUE || op == MP_OP_UNIQUESOFT || op == MP_OP_IVAL ||
           op == MP_OP_COUNTSEQUENCE || op == MP_OP_P_TEXT;
}

// Unlike _f_place, this leaves the path in io when an error occurs, so the caller has to free it.
static void _f_place_exp(MAX_PERF_FN_PARAM *ret, IN_OUT *io, COL_INFO *info)
{
    io->tab_pos = (unsigned int)info->tab_pos;
    io->col_pos = (unsigned int)info->col_pos;
    io->col_info = info;
    io->iline_pos2 = NULL;
    io->err_code = 0;
    f_max_perf_fn_param(ret, io, ret->use_compression, ret->irel_type, MP_POS_EXP, ret->select->qv_tag);
}

/* the kind an operator code counts under, -1 for an unknown code */
static int _f_op_kind(unsigned int op)
{
    switch (op) {
        case MP_OP_SUM:
            return 0;
        case MP_OP_MIN:
            return 1;
        case MP_OP_MAX:
        case MP_OP_P_NUMBER:
            return 2;
        case MP_OP_AVG:
            return 3;
        case MP_OP_COUNT:
            return 4;
        case MP_OP_COUNTDISTINCT:
            return 5;
        case MP_OP_UNIQUE:
        case MP_OP_UNIQUESOFT:
        case MP_OP_IVAL:
            return 6;
        case MP_OP_COUNTSEQUENCE:
        case MP_OP_P_TEXT:
            return 7;
        default:
            return -1;
    }
}

static const char *const MP_KIND_MESSAGES[] = {
    "more than %s sum",   "more than %s min",           "more than %s max",    "more than %s avg",
    "more than %s count", "more than %s countdistinct", "more than %s unique", "more than %s countsequence"};

// QV_YES means refused here, the reverse of the other checks. The kind only selects the message:
// 301 sums report too many sums, while 200 sums and 101 mins report too many operator columns.
static unsigned int _f_too_many_exps(SELECT *sel, unsigned int *perr_code)
{
    if (sel->op_col_count <= MP_LIST_LEN) return QV_NO;
    /* the lists hold 300 operator columns: refused before any is stored */
    unsigned int counts[8] = {0};
    const char *msg = "more than %s operator columns";
    for (unsigned int p = 0; p < sel->op_col_count; p++) {
        int kind = _f_op_kind((unsigned int)f_mp_col_info(sel->pop_col_pos_to_infos, p)->op);
        if (kind >= 0 && ++counts[kind] > MP_LIST_LEN) {
            msg = MP_KIND_MESSAGES[kind];
            break;
        }
    }
    f_max_perf_log_i_show(msg, (int)MP_LIST_LEN);
    *perr_code = QV_ERR_SELECT_TOO_COMPLEX;
    return QV_YES;
}

// Fills exp_col_type and exp_ival_par_to_ival by column position and may set the one-cpu position,
// which is left untouched when no column calls for it.
unsigned int f_mp_prescan_exp(MAX_PERF_FN_PARAM *ret, IN_OUT *io, int *pone_cpu_pos, unsigned int *perr_code)
{
    SELECT *sel = ret->select;
    if (_f_too_many_exps(sel, perr_code) == QV_YES) return QV_NO;
    bool grouped = sel->pgby != NULL && sel->pgby->gby_col_count >= 1;
    for (unsigned int p = 0; p < sel->op_col_count; p++) {
        COL_INFO *info = f_mp_col_info(sel->pop_col_pos_to_infos, p);
        int computed_len = ret->computed_col_pos2s_len;
        unsigned int len2 = ret->iline_to_ivals_length, arr_len2 = ret->arr_iline_to_ivals_length;
        _f_place_exp(ret, io, info);
        // Placing a column can lengthen these lists, and this pass keeps no path, so the lengths
        // are put back, also when the placement failed.
        ret->computed_col_pos2s_len = computed_len;
        ret->iline_to_ivals_length = len2;
        ret->arr_iline_to_ivals_length = arr_len2;
        if (io->err_code != 0) {
            f_cpos_free(io->iline_pos2);
            io->iline_pos2 = NULL;
            *perr_code = io->err_code;
            return QV_NO;
        }
        COL_TYPE *ct = io->pcol_type;
        unsigned int op = (unsigned int)info->op;
        // The rewrite comes before the two tests below, so a count that becomes a countdistinct is
        // treated as one in both.
        if (f_change_to_count_distinct(op, (int)io->tab_pos_in_view, sel->is_internal) == QV_YES)
            op = MP_OP_COUNTDISTINCT;
        // Exactly 100000000 values do not trigger this, one more does. If several columns qualify,
        // the last one is reported.
        if (op == MP_OP_COUNTDISTINCT && grouped && f_mp_value_count(ct) > MP_COUNTD_ONE_CPU_VALUES)
            *pone_cpu_pos = (int)p;
        if (_f_needs_code_table(op)) {
            ret->exp_col_type[p] = ct;
            ret->exp_ival_par_to_ival[p] =
                io->iline_pos2->is_computed == QV_YES ? NULL : f_mp_pareto_to_ival(ret, io);
        }
        f_cpos_free(io->iline_pos2);
        io->iline_pos2 = NULL;
    }
    return QV_YES;
}

// Appends one entry per operator column to the plan and returns the plan, or NULL with the error
// code set. Entries stored before a failure stay in the plan for its owner to free.
MAX_PERF_FN_PARAM *f_max_perf_init_exp(MAX_PERF_FN_PARAM *ret, unsigned int, struct select *pselect,
                                       unsigned int, unsigned int *perr_code)
{
    if (_f_too_many_exps(pselect, perr_code) == QV_YES) return NULL;
    IN_OUT *io = f_qv_pos_factory(pselect);
    for (unsigned int p = 0; p < pselect->op_col_count; p++) {
        COL_INFO *info = f_mp_col_info(pselect->pop_col_pos_to_infos, p);
        _f_place_exp(ret, io, info);
        if (io->err_code != 0) {
            f_cpos_free(io->iline_pos2);
            *perr_code = io->err_code;
            f_qv_pos_free(io);
            return NULL;
        }
        unsigned int op = (unsigned int)info->op;
        // Computed columns keep their operator as it is: neither rewrite applies to them.
        if (info->tab_pos == COL_COMPUTED_TAB_POS)
            ret->exp_is_pareto[ret->exp_len] = QV_NO;
        else {
            if (f_change_to_count_distinct(op, (int)io->tab_pos_in_view, pselect->is_internal) == QV_YES)
                op = MP_OP_COUNTDISTINCT;
            // Follows the count rewrite on purpose, so the two can chain: a count on the sequence
            // column of a later table ends as a countsequence.
            if (op == MP_OP_COUNTDISTINCT && REPLACE_COUNTDISTINCT_BY_COUNTSEQUENCE == QV_YES &&
                f_get_sequence_col_pos(io->ptable) == (int)io->col_pos) {
                f_max_perf_log_i("countdistinct change to countsequence, exp at pos: %s", (int)ret->exp_len);
                op = MP_OP_COUNTSEQUENCE;
            }
            if (op == MP_OP_COUNTSEQUENCE) ret->sequence_context = QV_YES;
            ret->exp_is_pareto[ret->exp_len] = f_mp_path_is_pareto(ret, io);
        }
        // The path now belongs to the plan, which is why it is not freed here as it is in the
        // scan.
        ret->exp_pos2s[ret->exp_len] = io->iline_pos2;
        ret->exp_ops[ret->exp_len] = op;
        ret->exp_len++;
    }
    f_qv_pos_free(io);
    return ret;
}

static MAX_PERF_FN_PARAM *_f_over(const char *msg, unsigned int limit)
{
    f_max_perf_log_i_show(msg, (int)limit);
    return NULL;
}

// Returns the same plan when it is within limits and NULL otherwise; the error code is left to the
// caller.
MAX_PERF_FN_PARAM *f_max_perf_check(MAX_PERF_FN_PARAM *ret)
{
    unsigned int counts[8] = {0};
    for (unsigned int i = 0; i < ret->exp_len; i++) {
        int kind = _f_op_kind(ret->exp_ops[i]);
        if (kind < 0) {
            f_max_perf_log_i_show("unknown operator: %s", (int)ret->exp_ops[i]);
            return NULL;
        }
        // Compared before counting, so a kind may fill the limit exactly and the next operator of
        // that kind is refused.
        if (counts[kind] >= MP_LIST_LEN) return _f_over(MP_KIND_MESSAGES[kind], MP_LIST_LEN);
        counts[kind]++;
        // After this, uniquesoft and ival can no longer be told from unique, so code that needs
        // the difference must run earlier.
        if (kind == 6) ret->exp_ops[i] = MP_OP_UNIQUE;
    }
    if (ret->irel_to_ilines_length > MP_STEP1_LEN || ret->arr_irel_to_ilines_length > MP_STEP1_LEN)
        return _f_over("more than %s step1", MP_STEP1_LEN);
    if (ret->iline_to_ivals_length > MP_LIST_LEN || ret->arr_iline_to_ivals_length > MP_LIST_LEN)
        return _f_over("more than %s step2", MP_LIST_LEN);
    if (ret->where_len > MP_LIST_LEN) return _f_over("more than %s where", MP_LIST_LEN);
    if (ret->group_by_len > MP_LIST_LEN) return _f_over("more than %s group by", MP_LIST_LEN);
    // This length is signed, so the limit is cast to keep the comparison signed.
    if (ret->computed_col_pos2s_len > (int)MP_LIST_LEN)
        return _f_over("more than %s computed columns", MP_LIST_LEN);
    return ret;
}

// The remainder keeps each shift below 32 and wraps the run into the next word: start 30 with 4
// bits sets bits 30, 31, 0 and 1, which is 0xC0000003. A count of 0 gives 0.
unsigned int f_bit_pattern(unsigned int last_bit_pos_used, unsigned int bit_count)
{
    unsigned int mask = 0;
    for (unsigned int b = last_bit_pos_used; b < last_bit_pos_used + bit_count; b++) mask |= 1u << (b % 32);
    return mask;
}

// Compares instead of subtracting, because an unsigned difference wraps: 1 minus 2 would come out
// as a large positive number.
int f_sort(const void *a, const void *b)
{
    unsigned int x = *(const unsigned int *)a, y = *(const unsigned int *)b;
    return x < y ? -1 : x > y ? 1 : 0;
}

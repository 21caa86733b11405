/* How kernel threads address their group table: directly by the bit-packed
 * group key (the booster) or through a per-thread dictionary (the indexed
 * group-by), and how long that table is. */
#include "engine/engine.h"
#include "engine/plan_int.h"

#include <math.h>

#define MP_GBY_KEY_SPACE_MAX 1000000000.0
/* the widest group key the booster map may be indexed by: 2^29 entries of a
 * 4-byte map stay within 2 GB and the key stays a positive int */
#define MP_BOOSTER_MAX_BITS 29u

unsigned int f_is_col_type_check(struct select *pselect)
{
    if (pselect->fn_res != NULL || pselect->is_internal != QV_YES || pselect->op_col_count != 1 ||
        pselect->pgby == NULL || pselect->pgby->gby_col_count != 1)
        return QV_NO;
    const COL_INFO *op = f_mp_col_info(pselect->pop_col_pos_to_infos, 0);
    if (op->op == MP_OP_COUNT) return QV_YES;
    if (op->op == MP_OP_SUM && (pselect->cb_c_type == 't' || pselect->cb_c_type == 'b')) return QV_YES;
    return QV_NO;
}

static void _f_no_group_by(struct select *pselect, MAX_PERF_FN_PARAM *ret, unsigned int rel_count)
{
    f_max_perf_log_i("  - no_group_by : %s", (int)pselect->no_group_by);
    if (pselect->callback_limit != -1) f_max_perf_log_i("  - callback_limit : %s", pselect->callback_limit);
    ret->gby_no_booster = QV_YES;
    ret->gby_booster_max_ival_group_by = 0;
    int64_t len = MAX_GBY_BOOSTER_LEN;
    if (pselect->callback_limit >= 0 && (int64_t)pselect->callback_limit + 10 < MAX_GBY_BOOSTER_LEN)
        len = (int64_t)pselect->callback_limit + 10;
    if (len > (int64_t)rel_count) len = rel_count;
    ret->gby_booster_resultset_len = len;
}

/* a request (select all, use_booster) for the booster on an indexed choice:
 * QV_YES when it can be met */
static unsigned int _f_booster_request_ok(double resultset_len, unsigned int gby_col_count,
                                          const char *too_high, const char *too_many)
{
    if (resultset_len >= MP_GBY_KEY_SPACE_MAX) {
        f_max_perf_log_i(too_high, (int)QV_YES);
        return QV_NO;
    }
    if (gby_col_count != 1) {
        f_max_perf_log_i(too_many, (int)QV_YES);
        return QV_NO;
    }
    return QV_YES;
}

/* the booster when the key space is small, for value checks, or on request */
static bool _f_booster_choice(struct select *pselect, double cardinality, double resultset_len,
                              unsigned int gby_col_count, unsigned int is_col_type_check)
{
    if ((double)MAX_GBY_BOOSTER_LEN > cardinality || is_col_type_check == QV_YES) return true;
    if (pselect->is_select_all == QV_YES) {
        if (_f_booster_request_ok(
                resultset_len, gby_col_count,
                "  - select_all !! changed to normal select -> resultset_len too high!!",
                "  - select_all !! changed to normal select -> more than one group by column!! ") == QV_NO)
            pselect->is_select_all = QV_NO;
        else {
            f_max_perf_log_i("  - select_all : applied", -1);
            return true;
        }
    }
    const QV_TAG *tag = pselect->qv_tag;
    if (tag != NULL && tag->use_booster == QV_YES &&
        _f_booster_request_ok(
            resultset_len, gby_col_count,
            "  - use_booster (QV tag) !!not applied -> resultset_len too high!! : %s",
            "  - use_booster (QV tag) !!not applied -> more than one group by column!! : %s") == QV_YES) {
        f_max_perf_log_i("  - use_booster (QV tag) : %s", (int)tag->use_booster);
        return true;
    }
    return false;
}

static void _f_group_by(struct select *pselect, MAX_PERF_FN_PARAM *ret, unsigned int rel_count)
{
    unsigned int count_distinct_size = 0, bit_count = 0;
    for (unsigned int i = 0; i < ret->exp_len; i++)
        if (ret->exp_ops[i] == MP_OP_COUNTDISTINCT) count_distinct_size++;
    for (unsigned int g = 0; g < ret->group_by_len; g++) bit_count += ret->group_by_bit_counts[g];
    unsigned int is_col_type_check = f_is_col_type_check(pselect);
    unsigned int gby_col_count = pselect->pgby != NULL ? pselect->pgby->gby_col_count : 0;
    const QV_TAG *tag = pselect->qv_tag;
    f_max_perf_log_i("  - is_internal : %s", (int)pselect->is_internal);
    f_max_perf_log_i("  - is_select_all : %s", (int)pselect->is_select_all);
    f_max_perf_log_i("  - is_col_type_check : %s", (int)is_col_type_check);
    f_max_perf_log_i("  - bit_count : %s", (int)bit_count);
    f_max_perf_log_i("  - count_distinct_size : %s", (int)count_distinct_size);
    f_max_perf_log_i("  - gby_col_count : %s", (int)gby_col_count);
    if (ret->where_index != NULL)
        f_max_perf_log_i("  - where_index irel_count : %s", (int)ret->where_index->irel_count);

    double cardinality = ldexp(1.0, (int)(bit_count > 64 ? 64 : bit_count));
    if (cardinality > MP_GBY_KEY_SPACE_MAX) cardinality = MP_GBY_KEY_SPACE_MAX;
    ret->gby_booster_max_ival_group_by = (int64_t)cardinality;
    double resultset_len = cardinality;
    if (resultset_len > rel_count) resultset_len = rel_count;
    if (ret->where_index != NULL && resultset_len > ret->where_index->irel_count)
        resultset_len = ret->where_index->irel_count;

    /* the booster indexes its map by the whole key: a wider key would write
     * past the map or merge groups, so it always takes the indexed group-by */
    bool booster = false;
    if (bit_count > MP_BOOSTER_MAX_BITS) {
        f_max_perf_log_i("  - group key too wide for the booster, bit_count : %s", (int)bit_count);
        if (pselect->is_select_all == QV_YES) {
            f_max_perf_log_i("  - select_all !! changed to normal select -> group key too wide!!", -1);
            pselect->is_select_all = QV_NO;
        }
    } else if (ret->group_by_len == 0) {
        /* the one group of aggregates without group-by columns (below) */
        booster = true;
    } else
        booster = _f_booster_choice(pselect, cardinality, resultset_len, gby_col_count, is_col_type_check);
    if (tag != NULL && tag->no_booster == QV_YES) {
        /* aggregates without group-by columns make one group: a key of no
         * bits that only the booster's single line holds */
        if (ret->group_by_len == 0)
            f_max_perf_log_i("  - no_booster (QV tag) !!not applied -> no group by column!! : %s",
                             (int)tag->no_booster);
        else if (is_col_type_check == QV_YES)
            f_max_perf_log_i("  - no_booster (QV tag) !!not applied -> see is_col_type_check!! : %s",
                             (int)tag->no_booster);
        else {
            f_max_perf_log_i("  - no_booster (QV tag) : %s", (int)tag->no_booster);
            booster = false;
        }
    }
    ret->gby_no_booster = booster ? QV_NO : QV_YES;
    ret->gby_booster_resultset_len = booster ? (int64_t)resultset_len : (int64_t)MAX_GBY_BOOSTER_LEN;
}

void fn_max_perf_gby_booster(struct select *pselect, MAX_PERF_FN_PARAM *ret, unsigned int rel_count)
{
    f_max_perf_log_i("booster management :", -1);
    f_max_perf_log_s("  - ACTIVATE_NEW_DEV : %s", ACTIVATE_NEW_DEV == 'y' ? "y" : "n");
    f_max_perf_log_i("  - MAX_GBY_BOOSTER_LEN : %s", (int)MAX_GBY_BOOSTER_LEN);
    f_max_perf_log_i("  - rel_count : %s", (int)rel_count);
    if (pselect->no_group_by == QV_YES)
        _f_no_group_by(pselect, ret, rel_count);
    else
        _f_group_by(pselect, ret, rel_count);
    f_max_perf_log_i("-> gby_no_booster : %s", (int)ret->gby_no_booster);
    f_max_perf_log_i("-> gby_booster_max_ival_group_by : %s", (int)ret->gby_booster_max_ival_group_by);
    f_max_perf_log_i("-> gby_booster_resultset_len : %s", (int)ret->gby_booster_resultset_len);
}

void f_max_perf_gby_booster_rare(MAX_PERF_FN_PARAM *often, MAX_PERF_FN_PARAM *rare,
                                 unsigned int rare_rel_count)
{
    rare->gby_no_booster = often->gby_no_booster;
    rare->gby_booster_max_ival_group_by = often->gby_booster_max_ival_group_by;
    int64_t len = often->gby_booster_resultset_len;
    if (often->no_group_by == QV_YES) {
        /* the often length was lowered to the often range: start again */
        const SELECT *sel = often->select;
        len = MAX_GBY_BOOSTER_LEN;
        if (sel->callback_limit >= 0 && (int64_t)sel->callback_limit + 10 < MAX_GBY_BOOSTER_LEN)
            len = (int64_t)sel->callback_limit + 10;
    } else if (often->gby_no_booster == QV_NO) {
        /* the booster holds a line per key that can occur: at most the key
         * space, at most one per rare line */
        len = often->gby_booster_max_ival_group_by;
    }
    if (often->gby_no_booster == QV_NO || often->no_group_by == QV_YES)
        if (len > (int64_t)rare_rel_count) len = rare_rel_count;
    rare->gby_booster_resultset_len = len < 1 ? 1 : len;
    f_max_perf_log_i("-> rare gby_booster_resultset_len : %s", (int)rare->gby_booster_resultset_len);
}

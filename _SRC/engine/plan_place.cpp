/* Placing one column in a plan: the step-1 image from an irel to the line of
 * the column's table and the step-2 image from that line to its code, shared
 * with the columns placed before, and the column's path with its tables. */
#include "engine/engine.h"
#include "engine/plan_int.h"

// Places a column by finding its table in the view, then a step-1 position for the table's line
// and a step-2 position for the column's code, and writes the latter into the column's path. Each
// step first looks for an entry to reuse and otherwise appends one, so positions handed out
// earlier stay valid. Selects with is_select_slow_yn 'y' work on the ARRAY lists, others on the
// COMP lists. A failure leaves its code in in_out->err_code and ends the placement, possibly with
// entries already added.
int f_comp_index_of1(COMP **comps, unsigned int len, unsigned int id)
{
    for (unsigned int i = 0; i < len; i++)
        if (comps[i] != NULL && comps[i]->id == id) return (int)i;
    return -1;
}

// The counterpart for plain arrays, which are matched by array_pos instead of an image id.
int f_arr_index_of1(ARRAY **arrs, unsigned int len, unsigned int array_pos)
{
    for (unsigned int i = 0; i < len; i++)
        if (arrs[i] != NULL && arrs[i]->array_pos == array_pos) return (int)i;
    return -1;
}

/* whether step-2 position i may be shared. A computed column's first needed
 * column has a position of its own (kernels may overwrite the code read
 * there), shared only with computed columns of the same signature. */
char _f_comp_col_share_yn(unsigned int i, MAX_PERF_FN_PARAM *p, IN_OUT *in_out, char first_ival_of_com_col_yn)
{
    // Suppose a computed column's path starts at position 4. An ordinary column asking for 4 gets
    // 'n', and so does a computed column with another signature; one with the same signature gets
    // 'y'.
    for (int k = 0; k < p->computed_col_pos2s_len; k++) {
        const CPOS *c = p->computed_col_pos2s[k];
        if (c->iline_to_ivals_poss[0] != (int)i) continue;
        if (first_ival_of_com_col_yn != 'y') return 'n';
        const CPOS *mine = in_out->iline_pos2;
        const char *a = c->comp_col_signature, *b = mine != NULL ? mine->comp_col_signature : NULL;
        // A missing signature on either side counts as different, so such columns get separate
        // positions.
        return a != NULL && b != NULL && strcmp(a, b) == 0 ? 'y' : 'n';
    }
    // No computed column starts at i, so ordinary columns may share it, but the first column of a
    // computed one must not take over a position that others read.
    return first_ival_of_com_col_yn == 'y' ? 'n' : 'y';
}

// Goes on past a matching entry that may not be shared, so the same image can stand in a step-2
// list more than once, under different positions.
template <typename T, typename Id>
static int _f_index_of2(T **list, unsigned int len, Id id_of, unsigned int id, MAX_PERF_FN_PARAM *p,
                        IN_OUT *in_out, char first_yn)
{
    int found = -1;
    for (unsigned int i = 0; i < len && found < 0; i++)
        if (list[i] != NULL && id_of(list[i]) == id && _f_comp_col_share_yn(i, p, in_out, first_yn) == 'y')
            found = (int)i;
    // Kept on the path even when it is -1, which tells that the computed column's first position
    // was not shared with an earlier one.
    if (first_yn == 'y' && in_out->iline_pos2 != NULL)
        in_out->iline_pos2->already_here_iline_to_ivals_pos0 = found;
    return found;
}

int f_comp_index_of2(MAX_PERF_FN_PARAM *p, IN_OUT *in_out, unsigned int max_perf_id, char first_yn)
{
    return _f_index_of2(
        p->iline_to_ivals, p->iline_to_ivals_length, [](const COMP *c) { return c->id; }, max_perf_id, p,
        in_out, first_yn);
}

int f_arr_index_of2(MAX_PERF_FN_PARAM *p, IN_OUT *in_out, unsigned int array_pos, char first_yn)
{
    return _f_index_of2(
        p->arr_iline_to_ivals, p->arr_iline_to_ivals_length, [](const ARRAY *a) { return a->array_pos; },
        array_pos, p, in_out, first_yn);
}

static unsigned int _f_fail(IN_OUT *in_out, unsigned int code)
{
    in_out->err_code = code;
    return code;
}

/* the column's table in the view, or -1 after logging (code 131) */
static int _f_table_in_view(MAX_PERF_FN_PARAM *ret, IN_OUT *in_out, unsigned int _pos_type, TABLE **pptable)
{
    VIEW *pview = f_mp_plan_view(ret);
    // A tab_pos beyond the global list gives no table and ends in the internal error below instead
    // of an out-of-range read.
    TABLE *ptable = in_out->tab_pos < GLOBAL_OBJECT_LIST_LEN ? &GLOBAL_TABLE_LIST[in_out->tab_pos] : NULL;
    int pos = ptable != NULL ? f_get_tab_pos_in_view(pview, ptable) : -1;
    if (pos < 0 && ptable != NULL && _pos_type == MP_POS_WHERE) {
        /* a where condition on the un-partitioned name of the first table */
        TABLE *first = f_get_first_table(pview);
        char *bare = f_remove_partion_from_str(first->table_name);
        if (strcmp(bare, ptable->table_name) == 0) {
            pos = 0;
            // The caller goes on with the first table itself, so the column types and arrays come
            // from the partition in the view and not from the table that was named.
            ptable = first;
        } else
            f_log_s("_ptable_part: %s", first->table_name, QV_LOG_GLOBAL, 10);
        f_low_free_string(bare);
    }
    if (pos < 0) {
        f_log("_pos_type: %s", (int)_pos_type, QV_LOG_GLOBAL, 10);
        f_log_s("table: %s", ptable != NULL ? ptable->table_name : "?", QV_LOG_GLOBAL, 10);
        f_log("tab_pos: %s", (int)in_out->tab_pos, QV_LOG_GLOBAL, 10);
        f_log_s("view: %s", pview->view_name, QV_LOG_GLOBAL, 10);
        f_log_s("internal error: table not found in view", "-1", QV_LOG_GLOBAL, 10);
        _f_fail(in_out, QV_ERR_INTERNAL);
    }
    *pptable = ptable;
    return pos;
}

/* appends to a step list bounded by cap; QV_NO (code 133) when it is then full */
template <typename T>
static unsigned int _f_append(T **list, unsigned int &len, unsigned int cap, T *item, const char *full_msg,
                              IN_OUT *in_out)
{
    // Holds as long as callers stop at the first QV_NO: after a QV_YES the length is still below
    // cap.
    QV_ASSERT(len < cap);
    list[len++] = item;
    // The item that takes the last place is stored but reported as a failure, so a list with cap 4
    // serves three entries and fails on the fourth.
    if (len >= cap) {
        f_log(full_msg, (int)cap, QV_LOG_GLOBAL, 10);
        _f_fail(in_out, QV_ERR_SELECT_TOO_COMPLEX);
        return QV_NO;
    }
    return QV_YES;
}

static void _f_verbose_add(struct qv_tag *qv_hint, const char *what, const char *name)
{
    if (qv_hint != NULL && qv_hint->verbose == QV_YES)
        f_log_s(what, name != NULL ? name : "", QV_LOG_GLOBAL, 10);
}

/* step 1: the position of the table's line image; -1 after an error */
static int _f_step1(MAX_PERF_FN_PARAM *ret, IN_OUT *in_out, unsigned int ival_type, int tpv, TABLE *ptable,
                    struct qv_tag *qv_hint)
{
    VIEW *pview = f_mp_plan_view(ret);
    const SELECT *sel = ret->select;
    // The first table of a big-merge view gets position 0 without a lookup and without an entry in
    // the step-1 list.
    if (tpv == 0 && f_is_big_merge(pview) == QV_YES) return 0;
    ARRAY *line_arr = ret->prel_matrix->pirel_to_iline_list[tpv];
    if (sel->is_select_slow_yn != 'y') {
        // Column -1 asks for the line image of the table as a whole, in the often or rare part
        // that ival_type names.
        MAX_PERF *mp = f_get_max_perf(pview, (unsigned int)tpv, -1, MP_DT_LINES, ival_type, NULL);
        if (mp == NULL || mp->comp == NULL) {
            f_log_s("array not in memory (iline): %s", line_arr->name, QV_LOG_GLOBAL, 10);
            _f_fail(in_out, QV_ERR_INTERNAL);
            return -1;
        }
        // Columns of the same table meet here and share one line image, so a plan needs one step-1
        // entry per table, not per column.
        int pos = f_comp_index_of1(ret->irel_to_ilines, ret->irel_to_ilines_length, mp->comp->id);
        if (pos >= 0) return pos;
        _f_verbose_add(qv_hint, "QV_f_audit_pos, add max_perf step1: %s", mp->filename);
        // Taken before the append, which raises the length: the old length is the index of the new
        // entry.
        pos = (int)ret->irel_to_ilines_length;
        if (_f_append(ret->irel_to_ilines, ret->irel_to_ilines_length, MP_STEP1_LEN, mp->comp,
                      "more than %s irel_to_iline", in_out) == QV_NO)
            return -1;
        return pos;
    }
    TABLE *first = f_get_first_table(pview);
    // The plain line array is refused when the dirty view's first table has fewer lines than
    // small_val_pos; the select then ends with an error of its own instead of reading the array.
    if (pview->is_dirty == QV_YES && first->line_count < line_arr->small_val_pos) {
        f_log_s("dirty view with applied delete in select_slow context (iline): %s", line_arr->name,
                QV_LOG_GLOBAL, 10);
        _f_fail(in_out, QV_ERR_DIRTY_AFTER_DELETE);
        return -1;
    }
    (void)ptable;
    int pos = f_arr_index_of1(ret->arr_irel_to_ilines, ret->arr_irel_to_ilines_length, line_arr->array_pos);
    if (pos >= 0) return pos;
    _f_verbose_add(qv_hint, "QV_f_audit_pos, add max_perf step1: %s", line_arr->name);
    pos = (int)ret->arr_irel_to_ilines_length;
    if (_f_append(ret->arr_irel_to_ilines, ret->arr_irel_to_ilines_length, MP_STEP1_LEN, line_arr,
                  "more than %s irel_to_iline", in_out) == QV_NO)
        return -1;
    return pos;
}

/* step 2: the position of the column's code image; -1 after an error */
static int _f_step2(MAX_PERF_FN_PARAM *ret, IN_OUT *in_out, unsigned int part, int tpv, TABLE *ptable,
                    int pos1, char first_yn, struct qv_tag *qv_hint)
{
    VIEW *pview = f_mp_plan_view(ret);
    unsigned int col = in_out->col_pos;
    ARRAY *col_arr = ptable->piline_to_ival_list[col];
    if (ret->select->is_select_slow_yn != 'y') {
        // Unlike step 1, this asks for part, which is MP_PT_ALL for a column that is not
        // pareto-split.
        MAX_PERF *mp = f_get_max_perf(pview, (unsigned int)tpv, (int)col, MP_DT_LINES, part, NULL);
        if (mp == NULL || mp->comp == NULL) {
            f_log_s("array not in memory (ival): %s", col_arr->name, QV_LOG_GLOBAL, 10);
            f_log("tab_pos_in_view: %s", tpv, QV_LOG_GLOBAL, 10);
            f_log("col_pos: %s", (int)col, QV_LOG_GLOBAL, 10);
            _f_fail(in_out, QV_ERR_INTERNAL);
            f_desc_max_perf(pview);
            return -1;
        }
        int pos = f_comp_index_of2(ret, in_out, mp->comp->id, first_yn);
        if (pos >= 0) return pos;
        _f_verbose_add(qv_hint, "QV_f_audit_pos, add max_perf step2: %s", mp->filename);
        pos = (int)ret->iline_to_ivals_length;
        // Stored under the index that the append below fills. A shared position returns earlier
        // and keeps the link made when it was first added.
        ret->pos2_to_pos1[pos] = (unsigned int)pos1;
        if (_f_append(ret->iline_to_ivals, ret->iline_to_ivals_length, MP_LIST_LEN, mp->comp,
                      "more than %s iline_to_ival", in_out) == QV_NO)
            return -1;
        return pos;
    }
    // Same course as above, with the column's plain array in place of an image; pos2_to_pos1
    // serves both kinds of list.
    int pos = f_arr_index_of2(ret, in_out, col_arr->array_pos, first_yn);
    if (pos >= 0) return pos;
    _f_verbose_add(qv_hint, "QV_f_audit_pos, add max_perf step2: %s", col_arr->name);
    pos = (int)ret->arr_iline_to_ivals_length;
    ret->pos2_to_pos1[pos] = (unsigned int)pos1;
    if (_f_append(ret->arr_iline_to_ivals, ret->arr_iline_to_ivals_length, MP_LIST_LEN, col_arr,
                  "more than %s iline_to_ival", in_out) == QV_NO)
        return -1;
    return pos;
}

// With first_call QV_YES a new path is made and its first place filled. With QV_NO,
// in_out->iline_pos2 must already exist and call_num says which place of it to fill, as for the
// columns a computed column needs. The unnamed parameter is ignored.
void _f_max_perf_fn_param(MAX_PERF_FN_PARAM *ret, IN_OUT *in_out, unsigned int, unsigned int ival_type,
                          unsigned int _pos_type, struct qv_tag *qv_hint, unsigned int first_call,
                          int call_num)
{
    if (first_call == QV_YES && in_out->tab_pos == COL_COMPUTED_TAB_POS) {
        /* computed columns come with the custom-function binding, which this
         * build does not have */
        in_out->iline_pos2 = NULL;
        f_not_available("computed column in a select", &in_out->err_code);
        return;
    }
    if (first_call == QV_YES) in_out->iline_pos2 = f_cpos_factory(1);
    CPOS *cpos = in_out->iline_pos2;
    TABLE *ptable = NULL;
    int tpv = _f_table_in_view(ret, in_out, _pos_type, &ptable);
    if (tpv < 0) return;
    SELECT *sel = ret->select;
    COL_TYPE *ct = ptable->pcol_type_list[in_out->col_pos];
    in_out->tab_pos_in_view = (unsigned int)tpv;
    in_out->ptable = ptable;
    in_out->pcol_type = ct;
    cpos->tab_pos_in_view = tpv;
    cpos->tab_pos = (int)ptable->tab_pos;
    cpos->col_pos = (int)in_out->col_pos;
    cpos->pcol_type = ct;

    // Step 1 goes first because step 2 records pos1 beside any position it adds.
    int pos1 = _f_step1(ret, in_out, ival_type, tpv, ptable, qv_hint);
    if (pos1 < 0) return;
    VIEW *pview = f_mp_plan_view(ret);
    bool pareto = f_is_pareto(pview, (unsigned int)tpv, ptable->is_big_table, ct->is_number,
                              (unsigned int)sel->is_select_slow_yn) == QV_YES;
    // In an often plan a pareto-split column reads its MP_PT_OFTEN image, while a column that is
    // not split has one image for both plans.
    unsigned int part = pareto ? ival_type : MP_PT_ALL;
    // Only the first needed column of a computed column gets 'y', which switches on the stricter
    // sharing rule in _f_comp_col_share_yn.
    char first_yn = first_call == QV_NO && call_num == 0 ? 'y' : 'n';
    int pos2 = _f_step2(ret, in_out, part, tpv, ptable, pos1, first_yn, qv_hint);
    if (pos2 < 0) return;

    int at = first_call == QV_YES ? cpos->len : call_num;
    QV_ASSERT(at >= 0 && at < cpos->init_len);
    cpos->iline_to_ivals_poss[at] = pos2;
    // Only here are the codes read pareto codes, so only this case needs a table leading back to
    // ivals.
    if (ival_type == MP_PT_OFTEN && pareto)
        cpos->ival_par_to_ivals[at] = (unsigned int *)f_mp_image_bytes(
            pview, (unsigned int)tpv, (int)in_out->col_pos, MP_DT_PARETO_NORMAL, MP_PT_OFTEN, NULL, NULL);
    void *floats =
        f_mp_image_bytes(pview, (unsigned int)tpv, (int)in_out->col_pos, MP_DT_FLOAT, part, NULL, NULL);
    // A number column without a float image, or in a slow select, takes its values from the column
    // type's own table. A text column gets NULL in ival_par_to_vals, or in a slow select neither
    // table.
    if ((floats == NULL || sel->is_select_slow_yn == 'y') && ct->is_number == QV_YES)
        cpos->arr_ival_par_to_vals[at] = ct->pival_to_float_val;
    else if (sel->is_select_slow_yn != 'y')
        cpos->ival_par_to_vals[at] = (float *)floats;
    cpos->len++;
    // Slow selects read the plain ival arrays, so no place of the path may keep a pareto table,
    // including those filled by earlier calls.
    if (sel->is_select_slow_yn == 'y')
        for (int i = 0; i < cpos->len; i++) cpos->ival_par_to_ivals[i] = NULL;
}

void f_max_perf_fn_param(MAX_PERF_FN_PARAM *ret, IN_OUT *ppos, unsigned int use_compression,
                         unsigned int ival_type, unsigned int _pos_type, struct qv_tag *qv_hint)
{
    // The -1 is never used as an index, since a first call writes at cpos->len.
    _f_max_perf_fn_param(ret, ppos, use_compression, ival_type, _pos_type, qv_hint, QV_YES, -1);
}

/* Column paths (CPOS): how a column is reached from a relation line through a
 * plan's step images; the in/out record of one placement; and the attaching
 * of a statement's re-coded value list to its group-by columns. */
#include "engine/engine.h"
#include "engine/plan_int.h"

CPOS *f_cpos_factory(int init_len)
{
    QV_ASSERT(init_len > 0);
    CPOS *c = (CPOS *)f_calloc_ok(1, sizeof(CPOS));
    c->init_len = init_len;
    c->len = 0;
    c->iline_to_ivals_poss = (int *)f_malloc_ok((size_t)init_len * sizeof(int));
    for (int i = 0; i < init_len; i++) c->iline_to_ivals_poss[i] = -1;
    c->ival_par_to_ivals = (unsigned int **)f_calloc_ok((size_t)init_len, sizeof(unsigned int *));
    c->ival_par_to_vals = (float **)f_calloc_ok((size_t)init_len, sizeof(float *));
    c->arr_ival_par_to_vals = (ARRAY **)f_calloc_ok((size_t)init_len, sizeof(ARRAY *));
    c->is_computed = QV_NO;
    c->already_here_iline_to_ivals_pos0 = -1;
    c->tab_pos_in_view = c->tab_pos = c->col_pos = -1;
    c->is_qv_parallel = QV_NO;
    return c;
}

void f_cpos_free(CPOS *cpos)
{
    if (cpos == NULL) return;
    /* computed columns are not placed in this build (no custom-function
     * binding): a path never holds one, so no after-select hook is due */
    QV_ASSERT(cpos->is_computed != QV_YES && cpos->fn_col2 == NULL);
    free(cpos->iline_to_ivals_poss);
    free(cpos->ival_par_to_ivals);
    free(cpos->ival_par_to_vals);
    free(cpos->arr_ival_par_to_vals);
    f_low_free_string(cpos->comp_col_signature);
    free(cpos);
}

IN_OUT *f_qv_pos_factory(struct select *)
{
    IN_OUT *r = (IN_OUT *)f_calloc_ok(1, sizeof(IN_OUT));
    return r;
}

void f_qv_pos_free(IN_OUT *ret)
{
    free(ret);
}

void f_set_tmp_ct(struct select *pselect)
{
    GROUP_BY *pgby = pselect->pgby;
    if (pgby == NULL || pgby->gby_col_count == 0) return;
    SQL_PARAM *p = pselect->sql_param;
    if (p == NULL) return;
    if (p->select_father_pos != -1) {
        SELECT *father = f_get_select(p->select_father_pos);
        if (father != NULL && father->sql_param != NULL) p = father->sql_param;
    }
    TMP_COL_TYPE2 *tmp_ct = p->tmp_ct;
    if (tmp_ct == NULL) return;
    if (pgby->gby_col_pos_to_tmp_col_type == NULL)
        pgby->gby_col_pos_to_tmp_col_type =
            (TMP_COL_TYPE2 **)f_calloc_ok(pgby->gby_col_count, sizeof(TMP_COL_TYPE2 *));
    for (unsigned int g = 0; g < pgby->gby_col_count; g++) {
        COL_INFO *info = f_mp_col_info(pgby->pgby_col_pos_to_infos, g);
        if (f_get_col_type(info->tab_pos, info->col_pos) == tmp_ct->ori_ct)
            pgby->gby_col_pos_to_tmp_col_type[g] = tmp_ct;
    }
}

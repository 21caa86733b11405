/* Small lookups the planner's files share: value counts, bit widths, image
 * bytes and select column references. */
#include "engine/engine.h"
#include "engine/plan_int.h"

unsigned int f_mp_value_count(const COL_TYPE *pcol_type)
{
    if (pcol_type == NULL || pcol_type->pind_val_to_ival == NULL) return IVAL_FIRST;
    return pcol_type->pind_val_to_ival->lval_count;
}

unsigned int f_mp_bit_count(unsigned int value_count)
{
    unsigned int b = 1;
    while (b < 32 && (1ull << b) < value_count) b++;
    return b;
}

void *f_mp_image_bytes(VIEW *pview, unsigned int tab_pos_in_view, int col_pos, unsigned int data_type,
                       unsigned int pareto_type, struct qv_tag *qv_hint, int64_t *psize)
{
    MAX_PERF *mp = f_get_max_perf(pview, tab_pos_in_view, col_pos, data_type, pareto_type, qv_hint);
    if (psize != NULL) *psize = mp != NULL ? mp->size : 0;
    return mp != NULL ? mp->bytes : NULL;
}

VIEW *f_mp_plan_view(const MAX_PERF_FN_PARAM *ret)
{
    return ret->select->pview;
}

COL_INFO *f_mp_col_info(COL_INFOS *infos, unsigned int pos)
{
    QV_ASSERT(infos != NULL && pos < infos->init_len);
    return &infos->infos[pos];
}

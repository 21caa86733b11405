/* Small lookups the planner's files share: value counts, bit widths, image
 * bytes and select column references. */
#include "engine/engine.h"
#include "engine/plan_int.h"

// Answers the planner's questions about dictionaries, images and pareto tables by reading the view
// and the plan, changing neither. The pareto lookups rely on the table, column type and view
// position that placement stores in the IN_OUT, so they belong after it.
unsigned int f_mp_value_count(const COL_TYPE *pcol_type)
{
    if (pcol_type == NULL || pcol_type->pind_val_to_ival == NULL) return IVAL_FIRST;
    return pcol_type->pind_val_to_ival->lval_count;
}

unsigned int f_mp_bit_count(unsigned int value_count)
{
    // Starts at 1, so 0 or 1 values still take one bit; 10 values give 4, as 8 is too few and 16
    // enough. The 64-bit shift keeps counts above 2^31 correct, ending at 32.
    unsigned int b = 1;
    while (b < 32 && (1ull << b) < value_count) b++;
    return b;
}

void *f_mp_image_bytes(VIEW *pview, unsigned int tab_pos_in_view, int col_pos, unsigned int data_type,
                       unsigned int pareto_type, struct qv_tag *qv_hint, int64_t *psize)
{
    MAX_PERF *mp = f_get_max_perf(pview, tab_pos_in_view, col_pos, data_type, pareto_type, qv_hint);
    // A missing image reports size 0 along with the NULL result.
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

unsigned int f_mp_path_is_pareto(const MAX_PERF_FN_PARAM *ret, const IN_OUT *io)
{
    // A column that has not been placed counts as not split.
    if (io->ptable == NULL || io->pcol_type == NULL) return QV_NO;
    return f_is_pareto(f_mp_plan_view(ret), io->tab_pos_in_view, io->ptable->is_big_table,
                       io->pcol_type->is_number, (unsigned int)ret->select->is_select_slow_yn);
}

unsigned int *f_mp_ival_to_pareto(const MAX_PERF_FN_PARAM *ret, const IN_OUT *io, unsigned int *plen)
{
    *plen = 0;
    if (ret->irel_type != MP_PT_OFTEN || f_mp_path_is_pareto(ret, io) != QV_YES) return NULL;
    int64_t size = 0;
    void *t = f_mp_image_bytes(f_mp_plan_view(ret), io->tab_pos_in_view, (int)io->col_pos,
                               MP_DT_PARETO_REVERSE, MP_PT_OFTEN, NULL, &size);
    // Entries are 4 bytes wide, so 4000 bytes make a length of 1000.
    if (t != NULL) *plen = (unsigned int)(size / 4);
    return (unsigned int *)t;
}

unsigned int *f_mp_pareto_to_ival(const MAX_PERF_FN_PARAM *ret, const IN_OUT *io)
{
    if (ret->irel_type != MP_PT_OFTEN || f_mp_path_is_pareto(ret, io) != QV_YES) return NULL;
    return (unsigned int *)f_mp_image_bytes(f_mp_plan_view(ret), io->tab_pos_in_view, (int)io->col_pos,
                                            MP_DT_PARETO_NORMAL, MP_PT_OFTEN, NULL, NULL);
}

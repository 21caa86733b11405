/* Helpers shared by the planner's files only. */
#ifndef QV_PLAN_INT_H
#define QV_PLAN_INT_H

#include "engine/engine.h"

/* the number of values of a col_type's dictionary (10 for an empty one) */
unsigned int f_mp_value_count(const COL_TYPE *pcol_type);
/* the smallest b >= 1 with 2^b >= value_count */
unsigned int f_mp_bit_count(unsigned int value_count);
/* the image bytes of (view, table position, column, data type, pareto type), or NULL */
void *f_mp_image_bytes(VIEW *pview, unsigned int tab_pos_in_view, int col_pos, unsigned int data_type,
                       unsigned int pareto_type, struct qv_tag *qv_hint, int64_t *psize);
/* the view of a plan (its relation matrix's view) */
VIEW *f_mp_plan_view(const MAX_PERF_FN_PARAM *ret);

/* entry pos of a list of select column references (pos below its count) */
COL_INFO *f_mp_col_info(COL_INFOS *infos, unsigned int pos);

#endif

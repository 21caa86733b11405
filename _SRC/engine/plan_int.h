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

/* placement internals: step-1 and step-2 lookups and the sharing rule */
int f_comp_index_of1(COMP **comps, unsigned int len, unsigned int id);
int f_arr_index_of1(ARRAY **arrs, unsigned int len, unsigned int array_pos);
int f_comp_index_of2(MAX_PERF_FN_PARAM *p, IN_OUT *in_out, unsigned int max_perf_id, char first_yn);
int f_arr_index_of2(MAX_PERF_FN_PARAM *p, IN_OUT *in_out, unsigned int array_pos, char first_yn);
char _f_comp_col_share_yn(unsigned int i, MAX_PERF_FN_PARAM *p, IN_OUT *in_out,
                          char first_ival_of_com_col_yn);
void _f_max_perf_fn_param(MAX_PERF_FN_PARAM *ret, IN_OUT *in_out, unsigned int use_compression,
                          unsigned int ival_type, unsigned int _pos_type, struct qv_tag *qv_hint,
                          unsigned int first_call, int call_num);

/* whether a placed column is pareto-split in the plan's view */
unsigned int f_mp_path_is_pareto(const MAX_PERF_FN_PARAM *ret, const IN_OUT *io);
/* the ival -> pareto code table of a placed column (often plan, pareto-split
 * column), its length through plen; NULL when the plan reads ivals */
unsigned int *f_mp_ival_to_pareto(const MAX_PERF_FN_PARAM *ret, const IN_OUT *io, unsigned int *plen);
/* its pareto code -> ival table, or NULL */
unsigned int *f_mp_pareto_to_ival(const MAX_PERF_FN_PARAM *ret, const IN_OUT *io);
/* the operator columns of a plan (pre-scan and registration) */
unsigned int f_mp_prescan_exp(MAX_PERF_FN_PARAM *ret, IN_OUT *io, int *pone_cpu_pos, unsigned int *perr_code);

#endif

/* The merge of a select's kernel-thread records, as the executor calls it after
 * every kernel thread is joined (the records of every partition or
 * refresh-online run of the statement in one array, one run after another). */
#ifndef QV_POST_SELECT_H
#define QV_POST_SELECT_H

#include "engine/engine.h"

/* adds the records' capacities (a run of records of one view counted once) to
 * *psum, raises *pmax_key to the largest key bound, sets *phas_flags to 'y'
 * when a record has line flags */
void f_max_perf_prepare_merge(MAX_PERF_FN_PARAM **p_list, unsigned int thread_count, int64_t *psum,
                              int64_t *pmax_key, char *phas_flags);
/* 0, or 134 when a record stopped on a full group table that the select's row
 * limit does not explain, or on its distinct-count budget: its results are partial */
unsigned int f_max_perf_post_select_full_check(struct select *pselect, MAX_PERF_FN_PARAM **p_list,
                                               unsigned int thread_count);
/* a value-check sub-select: its pass map, and 7777; else 8888 */
unsigned int f_max_perf_post_select_col_type_check(struct select *pselect, MAX_PERF_FN_PARAM **p_list,
                                                   unsigned int thread_count);
/* merges the records into the select's result (or the count callback's reply) */
void f_max_perf_post_select_step1(struct select *pselect, MAX_PERF_FN_PARAM **p_list,
                                  unsigned int thread_count, unsigned int *perr_code);
/* frees what every record owns (not the records) */
void f_max_perf_post_select_free(struct select *pselect, MAX_PERF_FN_PARAM **p_list,
                                 unsigned int thread_count, unsigned int *perr_code);

#endif

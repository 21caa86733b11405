/* The before-select step of the computed columns a select's plans use, and the
 * dump of a plan on standard output (DEBUG y). */
#include "engine/engine.h"
#include "engine/plan_int.h"

// Runs the before-select step of a computed column once per col_info, guarded by
// before_select_done_yn, and prints plans without changing them. f_exec_select_before_fns walks
// the path lists of the often plan, runs this step on each entry and copies the entry's _context
// to the same place in the rare plan, so both plans must list their columns in the same order. The
// step itself clears _context and reports a not-available error through err_code; plain columns
// pass through untouched.
void f_exec_select_before_fn(CPOS *cpos, unsigned int *err_code)
{
    if (cpos == NULL || cpos->is_computed != QV_YES) return;
    if (cpos->col_info == NULL || cpos->col_info->before_select_done_yn != 'n') return;
    /* computed columns need the custom-function binding, which this build
     * does not have; the placement already refuses them */
    cpos->_context = NULL;
    cpos->col_info->before_select_done_yn = 'y';
    f_not_available("before-select function of a computed column", err_code);
}

// Both plans must already be filled. An error set in perr_code does not stop the walk, so the
// caller has to check it afterwards.
void f_exec_select_before_fns(MAX_PERF_FN_PARAM *param_often, MAX_PERF_FN_PARAM *param_rare,
                              unsigned int *perr_code)
{
    CPOS **often_lists[] = {param_often->where_pos2s, param_often->group_by_pos2s, param_often->exp_pos2s};
    CPOS **rare_lists[] = {param_rare->where_pos2s, param_rare->group_by_pos2s, param_rare->exp_pos2s};
    for (unsigned int l = 0; l < 3; l++)
        for (unsigned int i = 0; i < MP_LIST_LEN && often_lists[l][i] != NULL; i++) {
            // This has to come before the copy below, because it may reset the _context that is
            // copied.
            f_exec_select_before_fn(often_lists[l][i], perr_code);
            // The lists are matched by index alone: a rare list shorter than its often list would
            // be dereferenced at NULL below.
            QV_ASSERT(rare_lists[l][i] != NULL);
            rare_lists[l][i]->_context = often_lists[l][i]->_context;
        }
}

static void _f_dump_paths(const char *name, CPOS **list, unsigned int len)
{
    // The number in brackets is the length passed in; fewer paths follow it when the list has a
    // NULL earlier.
    printf("## -- %s (%d): ", name, (int)len);
    for (unsigned int i = 0; i < len && list[i] != NULL; i++) {
        printf("%d->", (int)i);
        // A path of several positions is joined by commas: entry 1 with positions 2 and 5 prints
        // as "1->2,5".
        for (int k = 0; k < list[i]->len; k++)
            printf("%s%d", k == 0 ? "" : ",", list[i]->iline_to_ivals_poss[k]);
        printf(" ");
    }
    printf("\n");
    fflush(stdout);
}

void f_max_perf_debug(MAX_PERF_FN_PARAM *p)
{
    printf("## ------ f_max_perf_debug (%s) ------\n", p->is_rare_yn == 'y' ? "rare" : "often");
    // The arr_ lists hold the plain arrays that a select with is_select_slow_yn 'y' places, the
    // other lists the images of other selects.
    printf("## -- arr_irel_to_ilines (%d): ", (int)p->arr_irel_to_ilines_length);
    for (unsigned int i = 0; i < p->arr_irel_to_ilines_length; i++)
        printf("%s ", p->arr_irel_to_ilines[i] != NULL ? p->arr_irel_to_ilines[i]->name : "null");
    printf("\n");
    printf("## -- irel_to_ilines (%d): ", (int)p->irel_to_ilines_length);
    for (unsigned int i = 0; i < p->irel_to_ilines_length; i++)
        printf("%s ", p->irel_to_ilines[i] != NULL && p->irel_to_ilines[i]->name != NULL
                          ? p->irel_to_ilines[i]->name
                          : "null");
    printf("\n");
    printf("## -- arr_iline_to_ivals (%d): ", (int)p->arr_iline_to_ivals_length);
    for (unsigned int i = 0; i < p->arr_iline_to_ivals_length; i++)
        printf("%s/%u ", p->arr_iline_to_ivals[i]->name, p->arr_iline_to_ivals[i]->array_pos);
    printf("\n");
    printf("## -- iline_to_ivals (%d): ", (int)p->iline_to_ivals_length);
    for (unsigned int i = 0; i < p->iline_to_ivals_length; i++)
        printf("%s ", p->iline_to_ivals[i]->name != NULL ? p->iline_to_ivals[i]->name : "null");
    printf("\n");
    // Links each step-2 position to the step-1 position that supplies its line: "0->0 1->0 2->1"
    // means that the first two codes share one line image.
    printf("## -- pos2_to_pos1 (%d): ", (int)p->iline_to_ivals_length);
    for (unsigned int i = 0; i < p->iline_to_ivals_length; i++)
        printf("%d->%d ", (int)i, (int)p->pos2_to_pos1[i]);
    printf("\n");
    fflush(stdout);
    _f_dump_paths("where_pos2s", p->where_pos2s, p->where_len);
    _f_dump_paths("group_by_pos2s", p->group_by_pos2s, p->group_by_len);
    _f_dump_paths("exp_pos2s", p->exp_pos2s, p->exp_len);
    printf("## -- computed_col_pos2s (%d): ", p->computed_col_pos2s_len);
    for (int i = 0; i < p->computed_col_pos2s_len; i++) {
        const CPOS *c = p->computed_col_pos2s[i];
        printf("%d(%s)->", i, c->comp_col_signature != NULL ? c->comp_col_signature : "");
        for (int k = 0; k < c->len; k++) printf("%s%d", k == 0 ? "" : ",", c->iline_to_ivals_poss[k]);
        printf(" ");
    }
    printf("\n## ------ ------\n## \n");
    fflush(stdout);
}

// Per-line expression values and the analytic per-line hook of the kernels
// over hand-filled thread records: translated and read values, the type-B
// product, and the lines that a computed function or the hook drops.
#include <gtest/gtest.h>

#include "kernels_block_env.h"

namespace
{

// a translation entry fills its value cell from a float table or a value ARRAY, else its ival cell
TEST(KernelBlockExp, TranslationFillsTheValueOrTheIvalCell)
{
    KbRecord r(1);
    float to_val[8] = {0, 0, 0, 0, 0, 1.5f, 2.5f, 3.5f};
    unsigned int to_ival[8] = {10, 11, 12, 13, 4, 14, 15, 16};
    ARRAY *arr = f_array_init_tmp_small(NULL, "KB.VALS", "FLOAT_ARRAY;");
    for (unsigned int i = 0; i < 8; i++) f_array_put_float_at_line(arr, i, 100.0f + (float)i);
    r.full(r.p.EXP_fulls, &r.p.read2[0], to_ival, to_val); // table first
    r.full(r.p.EXP_fulls, &r.p.read2[1], to_ival);         // the ARRAY below
    r.p.EXP_fulls->arr_ival_par_to_vals[1] = arr;
    r.full(r.p.EXP_fulls, &r.p.read2[2], to_ival);                 // no value source: the ival
    r.full(r.p.EXP_fulls, &r.p.read2[3], nullptr);                 // nor a table: the code
    r.full(r.p.EXP_fulls, &r.p.read2[4], to_ival, nullptr, false); // a coefficient code: no value cell
    r.p.EXP_fulls->arr_ival_par_to_vals[4] = arr;
    for (unsigned int i = 0; i < 5; i++) r.p.read2[i] = 6;
    f_kb_exp_fulls<KT_FULL_SLOTS>(&r.p);
    FULLS *f = r.p.EXP_fulls;
    EXPECT_EQ(*f->vals[0], 2.5f);
    EXPECT_EQ(*f->vals[1], 106.0f);
    EXPECT_EQ(*f->ivals[2], 15u);
    EXPECT_EQ(*f->ivals[3], 6u);
    EXPECT_EQ(*f->ivals[4], 15u);
    f_array_drop(arr);
}

// type B: the value of the first needed column times the coefficient of the second's ival
TEST(KernelBlockExp, TypeBValueIsMultipliedByItsCoefficient)
{
    KbRecord r(2);
    float price[6] = {0, 0, 0, 0, 0, 4.0f};
    unsigned int par_to_ival[3] = {11, 12, 4};
    float coef[13] = {};
    coef[12] = 0.5f;
    r.full(r.p.EXP_fulls, &r.p.read2[1], par_to_ival, nullptr, false);
    VALS *v = r.p.EXP_vals;
    v->ival_paretos[0] = &r.p.read2[0];
    v->ival_par_to_vals[0] = price;
    v->ival_paretos[1] = r.p.EXP_fulls->ivals[0];
    v->ival_par_to_vals[1] = coef;
    r.p.EXP_mult1s[0] = &v->vals[0];
    r.p.EXP_mult2s[0] = &v->vals[1];
    double *s = r.sum(&v->vals[0]);
    r.booster(1);
    r.p.read2[0] = 5;
    r.p.read2[1] = 1;
    ASSERT_EQ(r.line(), KB_GO);
    EXPECT_EQ(s[0], 2.0);
}

unsigned int reject_at = 0;
void fn_reject(unsigned int **ivals, float **vals, int len, void *ctx)
{
    if (ivals[0][0] == reject_at)
        ivals[0][0] = IVAL_ERROR;
    else
        *vals[0] = (float)ivals[0][0];
}

// a computed expression function that writes 5: the line reaches no aggregate, its cell reads 4,
// and its group keeps the has-line flag it had before the line
TEST(KernelBlockExp, RejectedLineLeavesTheGroupAsItWas)
{
    KbRecord r(4);
    r.gby(&r.p.read2[0], 0);
    r.booster(64);
    r.full(r.p.EXP_fulls, &r.p.read2[1], nullptr);
    r.fn(r.p.EXP_fns, fn_reject, {r.p.EXP_fulls->ivals[0]}, {r.p.EXP_fulls->vals[0]});
    double *s = r.sum(r.p.EXP_fulls->vals[0]);
    reject_at = 30;
    struct Line {
        unsigned int key, val;
        kb_result want;
        char has_line;
    } lines[] = {
        {20, 30, KB_DROP, (char)no}, // first line of a group: the group stays absent
        {20, 31, KB_GO, (char)yes},
        {20, 30, KB_DROP, (char)yes}, // a group with a kept line stays present
    };
    for (const Line &ln : lines) {
        r.p.read2[0] = ln.key;
        r.p.read2[1] = ln.val;
        EXPECT_EQ(r.line(), ln.want);
        EXPECT_EQ(r.p.iline_gby_to_has_irel[0], ln.has_line);
        if (ln.want == KB_DROP) {
            EXPECT_EQ(*r.p.EXP_fulls->ivals[0], IVAL_NULL);
        }
    }
    EXPECT_EQ(s[0], 31.0);
    EXPECT_EQ(r.l.irel_ok_count, 3u);
}

// without group by the rejected line's group line is given back to the next line
TEST(KernelBlockExp, RejectedLineWithoutGroupByGivesItsLineBack)
{
    KbRecord r(20);
    r.indexed(0);
    r.p.no_group_by = QV_YES;
    r.full(r.p.EXP_fulls, &r.p.read2[1], nullptr);
    r.fn(r.p.EXP_fns, fn_reject, {r.p.EXP_fulls->ivals[0]}, {r.p.EXP_fulls->vals[0]});
    int64_t *c = r.count(r.p.EXP_fulls->ivals[0]);
    reject_at = 30;
    r.p.read2[1] = 30;
    EXPECT_EQ(r.line(), KB_DROP);
    EXPECT_EQ(r.p.gby_index->lval_count, 10u);
    EXPECT_EQ(r.p.iline_gby_to_has_irel[10], (char)no);
    r.p.read2[1] = 31;
    EXPECT_EQ(r.line(), KB_GO);
    EXPECT_EQ(r.l.ival_group_by, 10u);
    EXPECT_EQ(c[10], 1);
}

struct HookSeen {
    unsigned int pos;
    int thread_pos;
    unsigned char answer;
} hook;
unsigned char fn_hook(struct fn_result *res, unsigned int pos, int thread_pos)
{
    hook.pos = pos;
    hook.thread_pos = thread_pos;
    return hook.answer;
}

// the analytic member sees the first group column's ival; `no` drops the line and gives the flag back
TEST(KernelBlockExp, AnalyticMemberDropsLinesAndGivesTheFlagBack)
{
    KbRecord r(4);
    r.gby(&r.p.read2[0], 0);
    r.booster(64);
    r.p.fn_loop = fn_hook;
    r.p.thread_pos = 3;
    float v = 1.0f;
    double *s = r.sum(&v);
    r.p.read2[0] = 42;
    hook.answer = no;
    EXPECT_EQ(r.line(), KB_DROP);
    EXPECT_EQ(hook.pos, 42u);
    EXPECT_EQ(hook.thread_pos, 3);
    EXPECT_EQ(r.p.iline_gby_to_has_irel[0], (char)no);
    hook.answer = yes;
    EXPECT_EQ(r.line(), KB_GO);
    hook.answer = no;
    EXPECT_EQ(r.line(), KB_DROP);
    EXPECT_EQ(r.p.iline_gby_to_has_irel[0], (char)yes);
    EXPECT_EQ(s[0], 1.0);
    EXPECT_EQ(r.l.irel_ok_count, 3u);
}

TEST(KernelBlockExp, AnalyticMemberWithoutGroupColumnsGetsPositionZero)
{
    KbRecord r(11);
    r.indexed(0);
    r.p.no_group_by = QV_YES;
    r.p.fn_loop = fn_hook;
    hook = {99, 99, yes};
    EXPECT_EQ(r.line(), KB_GO);
    EXPECT_EQ(hook.pos, 0u);
}

} // namespace

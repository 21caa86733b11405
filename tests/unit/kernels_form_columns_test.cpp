// Column placements a kernel run makes beyond plain columns: the array form of
// slow selects (ARRAY reads, a missing table line read as null), a type-A
// computed where column (extra second steps translating the code in place)
// and a type-B computed sum column (value times a coefficient looked up by the
// translated ival of its second needed column).
#include <gtest/gtest.h>
#include <string>

#include "kernels_form_env.h"
#include "storage/storage.h"

namespace
{

ARRAY *uint_array(const char *name, const std::vector<unsigned int> &vals)
{
    ARRAY *a = f_array_init_big(NULL, name, "");
    for (unsigned int v : vals) f_array_put(a, v);
    return a;
}

} // namespace

TEST(KernelsFormColumns, ArrayFormReadsArraysAndMissingLinesAsNull)
{
    KfStar s(700, 5, 40, QV_YES, true);
    // every 7th relation has no line in the first dimension, every 11th none in the second
    for (unsigned int r = KfStar::FIRST; r < KfStar::FIRST + s.n; r++) {
        if (r % 7 == 0) s.d1_of[r] = 0;
        if (r % 11 == 0) s.d2_of[r] = 0;
    }
    ARRAY *arrays[5] = {uint_array("kf.rm.d1", s.d1_of), uint_array("kf.rm.d2", s.d2_of),
                        uint_array("kf.d1.code", s.d1_code), uint_array("kf.d2.code", s.d2_code),
                        uint_array("kf.f.amount", s.amount_of)};
    // line 0 of a column array holds 0: the kernel must give null without reading it
    s.d1_code[0] = s.d2_code[0] = IVAL_NULL;
    s.where_map[IVAL_NULL] = (char)yes;
    ARRAY *values = f_array_init_big(NULL, "kf.amount.values", "FLOAT_ARRAY;");
    for (unsigned int c = 0; c < s.code_to_val.size(); c++)
        f_array_put_float_at_line(values, c, s.code_to_val[c]);
    ARRAY *arr_irel[KT_STEP1] = {NULL, arrays[0], arrays[1]};
    ARRAY *arr_iline[KT_LEN] = {arrays[2], arrays[3], arrays[4]};
    s.P.arr_irel_to_ilines = arr_irel;
    s.P.arr_irel_to_ilines_length = 3;
    s.P.arr_iline_to_ivals = arr_iline;
    s.P.arr_iline_to_ivals_length = 3;
    s.P.irel_to_ilines_length = s.P.iline_to_ivals_length = 0;
    s.sel.is_select_slow_yn = 'y';
    CPOS *amount = s.path(2);
    s.paths.back()->arr = values;
    s.add_exp(amount, MP_OP_SUM);
    s.add_exp(s.path(2), MP_OP_COUNT);

    unsigned int accepted;
    auto want = s.expected(s.slice(KfStar::FIRST + 3, KfStar::FIRST + s.n), &accepted);
    ASSERT_TRUE(want.count(IVAL_NULL)); // the null group is there
    t_kernel_fn fn = f_get_sequential_fn(&s.P);
    ASSERT_EQ(fn, (t_kernel_fn)_f_max_perf_run_array);
    KfRun run(&s.P, KfStar::FIRST + 3, KfStar::FIRST + s.n, fn);
    auto got = run.by_key();
    ASSERT_EQ(got.size(), want.size());
    for (const auto &[key, w] : want) {
        SCOPED_TRACE(key);
        EXPECT_NEAR(got[key].sum, w.sum, 1e-9);
        EXPECT_EQ(got[key].count, w.count);
    }
    EXPECT_EQ(run.t->irel_ok_count, accepted);
    for (ARRAY *a : arrays) f_array_drop2(a, QV_NO);
    f_array_drop2(values, QV_NO);
}

// ---- computed columns, reached through the kernels' hook rows

static std::vector<unsigned int> g_type_a_map; // pareto-translated ival -> destination ival
static std::vector<float> g_coefs;             // translated ival -> coefficient
static char g_kind;
static char f_kf_kind(struct computed_col *)
{
    return g_kind;
}
static unsigned int *f_kf_map(void *)
{
    return g_type_a_map.data();
}
static float *f_kf_coefs(void *)
{
    return g_coefs.data();
}

struct HookScope {
    KERNELS_HOOKS saved = kernels_hooks;
    explicit HookScope(char kind)
    {
        g_kind = kind;
        kernels_hooks.computed_col_kind = f_kf_kind;
        kernels_hooks.type_a_map = f_kf_map;
        kernels_hooks.type_b_coefs = f_kf_coefs;
    }
    ~HookScope() { kernels_hooks = saved; }
};

TEST(KernelsFormColumns, TypeAWhereColumnIsTranslatedInPlaceBeforeItsTest)
{
    HookScope hooks('A');
    KfStar s(500, 6, 40, QV_YES, false);
    s.add_sum_and_count();
    // the where column's codes are pareto codes: code c is ival c + 100
    std::vector<unsigned int> pareto(KfStar::FIRST + 3, IVAL_NULL);
    for (unsigned int c = KfStar::FIRST; c < KfStar::FIRST + 3; c++) pareto[c] = c + 100;
    g_type_a_map.assign(KfStar::FIRST + 103, IVAL_NULL);
    for (unsigned int v = KfStar::FIRST + 100; v < KfStar::FIRST + 103; v++) g_type_a_map[v] = 10 + v % 2;
    std::vector<char> dest_map(12, (char)no);
    dest_map[11] = (char)yes; // passes: destination 11, i.e. code 11
    CPOS *c = s.path(0, pareto.data());
    c->is_computed = QV_YES;
    c->comp_col = (struct computed_col *)&s;
    s.add_where(c, dest_map.data());
    s.where_map.assign(s.where_map.size(), (char)no);
    s.where_map[KfStar::FIRST + 1] = (char)yes; // the same condition on the stored code, for the reference

    unsigned int accepted;
    auto want = s.expected(s.slice(KfStar::FIRST, KfStar::FIRST + s.n), &accepted);
    KfRun run(&s.P, KfStar::FIRST, KfStar::FIRST + s.n, _f_max_perf_run_sequential);
    EXPECT_EQ(run.t->STEP2_NCOMP_pos, 2u); // the two steps, after the (packed) plain ones
    EXPECT_EQ(run.t->irel_ok_count, accepted);
    auto got = run.by_key();
    ASSERT_EQ(got.size(), want.size());
    for (const auto &[key, w] : want) EXPECT_DOUBLE_EQ(got[key].sum, w.sum);
}

TEST(KernelsFormColumns, TypeBSumMultipliesEachValueByItsCoefficient)
{
    HookScope hooks('B');
    KfStar s(500, 6, 40, QV_YES, false);
    // the coefficient column (the group column's codes) has a pareto table
    std::vector<unsigned int> pareto(s.d2_codes, IVAL_NULL);
    for (unsigned int c = KfStar::FIRST; c < s.d2_codes; c++) pareto[c] = c + 50;
    g_coefs.assign(s.d2_codes + 50, 0.0f);
    for (unsigned int v = KfStar::FIRST + 50; v < s.d2_codes + 50; v++) g_coefs[v] = 0.5f * (float)(v % 4);
    KfPath *b = new KfPath(2, nullptr, s.code_to_val.data());
    s.paths.emplace_back(b);
    int poss[2] = {2, 1};
    unsigned int *to_ivals[2] = {nullptr, pareto.data()};
    float *to_vals[2] = {s.code_to_val.data(), nullptr};
    ARRAY *arrs[2] = {nullptr, nullptr};
    b->c.init_len = b->c.len = 2;
    b->c.iline_to_ivals_poss = poss;
    b->c.ival_par_to_ivals = to_ivals;
    b->c.ival_par_to_vals = to_vals;
    b->c.arr_ival_par_to_vals = arrs;
    b->c.is_computed = QV_YES;
    b->c.comp_col = (struct computed_col *)&s;
    s.add_exp(&b->c, MP_OP_SUM);

    std::map<unsigned int, double> want;
    for (unsigned int r = KfStar::FIRST; r < KfStar::FIRST + s.n; r++) {
        unsigned int g = s.d2_code[s.d2_of[r]];
        float product = s.code_to_val[s.amount_of[r]] * g_coefs[pareto[g]];
        want[g] += (double)product;
    }
    EXPECT_EQ(f_get_sequential_fn(&s.P), (t_kernel_fn)_f_max_perf_run_sequential); // digit 11: full form
    KfRun run(&s.P, KfStar::FIRST, KfStar::FIRST + s.n, _f_max_perf_run_sequential);
    auto got = run.by_key();
    ASSERT_EQ(got.size(), want.size());
    for (const auto &[key, w] : want) {
        SCOPED_TRACE(key);
        EXPECT_DOUBLE_EQ(got[key].sum, w);
    }
}

// A where column with a code translation is tested on its stored code, and the
// translation alone makes the plan take the full form, which then runs the
// lines a block at a time. Over several blocks, packed and plain: the lines
// that pass, their sums and counts by group are those of a recomputation, with
// the translation unread, and with it read by a second group column (the
// group key then holds the translated ival).
TEST(KernelsFormColumns, WhereColumnWithATranslationKeepsItsLinesInTheFullForm)
{
    struct Case {
        unsigned int compression;
        bool second_where, group_on_translation;
    };
    const Case cases[] = {{QV_YES, false, false},
                          {QV_YES, true, false},
                          {QV_NO, false, false},
                          {QV_YES, false, true},
                          {QV_NO, true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.compression == QV_YES ? "packed" : "plain") +
                     (c.second_where ? ", second where" : "") +
                     (c.group_on_translation ? ", grouped on the translation" : ""));
        KfStar s(3000, 50, 40, c.compression, false);
        // code k of the where column is ival k + 100
        std::vector<unsigned int> pareto(KfStar::FIRST + 3, IVAL_NULL);
        for (unsigned int k = KfStar::FIRST; k < KfStar::FIRST + 3; k++) pareto[k] = k + 100;
        s.add_where(s.path(0, pareto.data()), s.where_map.data());
        if (c.second_where) s.add_second_where();
        const unsigned int d2_bits = KfStar::bits_for(s.d2_codes);
        if (c.group_on_translation) s.add_group(s.path(0, pareto.data()), 7);
        s.add_sum_and_count();
        ASSERT_EQ(f_get_sequential_fn(&s.P), (t_kernel_fn)_f_max_perf_run_sequential);

        std::map<unsigned int, KfStar::Expect> want;
        unsigned int accepted = 0;
        for (unsigned int r = KfStar::FIRST + 5; r < KfStar::FIRST + s.n; r++) {
            const unsigned int code = s.d1_code[s.d1_of[r]], g = s.d2_code[s.d2_of[r]];
            if (s.where_map[code] == (char)no) continue;
            if (c.second_where && s.where_map2[g] == (char)no) continue;
            accepted++;
            KfStar::Expect &x = want[c.group_on_translation ? g | pareto[code] << d2_bits : g];
            x.lines = 1;
            x.sum += (double)s.code_to_val[s.amount_of[r]];
            x.count += s.amount_of[r] != IVAL_NULL;
        }
        KfRun run(&s.P, KfStar::FIRST + 5, KfStar::FIRST + s.n, _f_max_perf_run_sequential);
        EXPECT_EQ(run.t->irel_ok_count, accepted);
        auto got = run.by_key();
        ASSERT_EQ(got.size(), want.size());
        for (const auto &[key, w] : want) {
            SCOPED_TRACE(key);
            EXPECT_EQ(got[key].lines, 1u);
            EXPECT_NEAR(got[key].sum, w.sum, 1e-6);
            EXPECT_EQ(got[key].count, w.count);
        }
    }
}

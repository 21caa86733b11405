// Kernel thread copies: a fresh record, the shared lists and the owned
// accumulators of each operator kind with their start values, the
// distinct-count sizes from the step image's largest code, the booster maps
// (none in a dry run) and the per-thread dictionary, the booster tables bound
// by the copy's slice, and the frees.
#include "engine_plan_env.h"
#include "engine/post_select.h"

namespace
{

TEST(ThreadCopy, AFreshRecordHasNoListsAndIsARealRun)
{
    MAX_PERF_FN_PARAM p;
    memset(&p, 0x5a, sizeof p);
    f_max_perf_fn_param_init(&p);
    EXPECT_EQ(p.is_real_run_yn, 'y');
    EXPECT_EQ(p.iline_to_ivals, nullptr);
    EXPECT_EQ(p.where_pos2s, nullptr);
    EXPECT_EQ(p.results, nullptr);
    EXPECT_EQ(p.cidx, nullptr);
    EXPECT_EQ(p.irel1 + p.irel2 + p.thread_count, 0u);
    EXPECT_EQ(p.thread_pos, 0);
}

// a plan over one countdistinct column read through a step image whose
// largest code is max_ival
struct CountdPlan {
    COMP comp{};
    COMP *images[1] = {&comp};
    int pos = 0;
    CPOS path{};
    CPOS *paths[2] = {&path, nullptr};
    unsigned int ops[1] = {MP_OP_COUNTDISTINCT};
    MAX_PERF_FN_PARAM P{};
    explicit CountdPlan(int max_ival)
    {
        comp.max_ival = max_ival;
        path.init_len = path.len = 1;
        path.iline_to_ivals_poss = &pos;
        path.is_computed = QV_NO;
        f_max_perf_fn_param_init(&P);
        P.iline_to_ivals = images;
        P.iline_to_ivals_length = 1;
        P.exp_pos2s = paths;
        P.exp_ops = ops;
        P.exp_len = 1;
        P.no_group_by = QV_YES;
        P.gby_no_booster = QV_NO;
        P.gby_booster_resultset_len = 3;
        P.gby_booster_max_ival_group_by = 8;
    }
};

TEST(ThreadCopy, DistinctCountsAreSizedFromTheImagesLargestCode)
{
    qv_test_process_ready();
    struct Case {
        int max_ival;
        unsigned int map_len, first_len, codes_len;
    };
    const Case cases[] = {{49, 50, 10, 10}, {999999, 1000000, 10000, 100000}, {1099, 1100, 11, 110}};
    for (const Case &c : cases) {
        CountdPlan plan(c.max_ival);
        MAX_PERF_FN_PARAM p;
        f_max_perf_fn_param_init(&p);
        p.pivot_for_clone = &plan.P;
        f_max_perf_copy(&plan.P, &p);
        ASSERT_NE(p.exp_iline_gby_results[0], nullptr);
        for (unsigned int g = 0; g < 3; g++) {
            const RESULT_PARAM &r = p.exp_iline_gby_results[0][g];
            EXPECT_EQ(r.ival_to_yes_len, c.map_len) << c.max_ival;
            EXPECT_EQ(r.countd_first_ivals_len, c.first_len) << c.max_ival;
            EXPECT_EQ(r.ival_to_yes_ivals_len, c.codes_len) << c.max_ival;
            EXPECT_EQ(r.ival_to_yes, nullptr);
            EXPECT_EQ(r.countd_first_ivals, nullptr);
            EXPECT_EQ(r.cseq_prev_ival, MP_PARETO_CODE_NULL);
        }
        f_max_perf_free_thread_fn_param(&p);
        EXPECT_EQ(p.exp_iline_gby_results, nullptr);
    }
}

// a plan over one sum whose group tables hold lines entries
struct SumPlan {
    unsigned int ops[1] = {MP_OP_SUM};
    MAX_PERF_FN_PARAM P{};
    explicit SumPlan(int64_t lines)
    {
        f_max_perf_fn_param_init(&P);
        P.exp_ops = ops;
        P.exp_len = 1;
        P.no_group_by = QV_NO;
        P.gby_no_booster = QV_NO;
        P.gby_booster_resultset_len = lines;
        P.gby_booster_max_ival_group_by = 8;
    }
};

/* the free after the merge leaves no record holding a table, whether the
 * session thread frees the records alone (few group lines) or with the kernel
 * threads (many) */
TEST(ThreadCopy, TheMergedRecordsAreFreedWhateverTheirGroupLines)
{
    qv_test_process_ready();
    struct Case {
        unsigned int records;
        int lines;
    } cases[] = {{1, 5}, {3, 10}, {2, 3000}, {6, 4000}};
    for (const Case &c : cases) {
        SumPlan plan(c.lines + 1);
        std::vector<MAX_PERF_FN_PARAM> recs(c.records);
        std::vector<MAX_PERF_FN_PARAM *> list;
        for (MAX_PERF_FN_PARAM &p : recs) {
            f_max_perf_fn_param_init(&p);
            p.pivot_for_clone = &plan.P;
            f_max_perf_copy(&plan.P, &p);
            p.small_ival_count = c.lines; /* the lines its kernel numbered */
            list.push_back(&p);
        }
        unsigned int err = 0;
        f_max_perf_post_select_free(NULL, list.data(), c.records, &err);
        for (const MAX_PERF_FN_PARAM &p : recs) {
            EXPECT_EQ(p.results, nullptr) << c.records << " x " << c.lines;
            EXPECT_EQ(p.small_ival_to_ival_gby, nullptr) << c.records << " x " << c.lines;
            EXPECT_EQ(p.ival_gby_to_small_ival, nullptr) << c.records << " x " << c.lines;
            EXPECT_EQ(p.iline_gby_to_has_irel, nullptr) << c.records << " x " << c.lines;
            EXPECT_EQ(p.read1, nullptr) << c.records << " x " << c.lines;
        }
        EXPECT_EQ(err, 0u);
    }
}

/* a booster copy makes at most one group line per line of its slice, so its
 * tables hold no more than the slice; an indexed copy numbers its lines up to
 * the plan's length whatever its slice, and keeps the plan's tables */
TEST(ThreadCopy, ABoosterCopysGroupTablesHoldNoMoreLinesThanItsSlice)
{
    qv_test_process_ready();
    struct Case {
        unsigned int booster, irel1, irel2;
        int64_t plan_lines, copy_lines;
    } cases[] = {
        {QV_YES, 10, 20, 1000, 10},     // a short slice
        {QV_YES, 10, 1010, 1000, 1000}, // a slice as long as the plan's table
        {QV_YES, 10, 5000, 1000, 1000}, // a longer one: the plan's length
        {QV_YES, 10, 10, 1000, 1000},   // an empty record runs no kernel
        {QV_NO, 10, 20, 1000, 1000},    // indexed
    };
    for (const Case &c : cases) {
        SumPlan plan(c.plan_lines);
        plan.P.gby_no_booster = c.booster == QV_YES ? QV_NO : QV_YES;
        MAX_PERF_FN_PARAM p;
        f_max_perf_fn_param_init(&p);
        p.pivot_for_clone = &plan.P;
        p.irel1 = c.irel1;
        p.irel2 = c.irel2;
        f_max_perf_copy(&plan.P, &p);
        EXPECT_EQ(p.exp_iline_gby_results_len, c.copy_lines) << c.irel1 << ".." << c.irel2;
        EXPECT_EQ(p.iline_gby_to_has_irel_len, c.copy_lines) << c.irel1 << ".." << c.irel2;
        EXPECT_EQ(p.gby_booster_resultset_len, c.plan_lines) << "the merge sizes its table from the plan's";
        if (c.booster == QV_YES) {
            for (int64_t g = 0; g < c.copy_lines; g++) ASSERT_EQ(p.small_ival_to_ival_gby[g], -1);
        }
        f_max_perf_free_thread_fn_param(&p);
    }
}

TEST(ThreadCopy, ABrokenImageStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qv_test_process_ready();
    CountdPlan plan(-1);
    MAX_PERF_FN_PARAM p;
    f_max_perf_fn_param_init(&p);
    EXPECT_EXIT(f_max_perf_copy(&plan.P, &p), ::testing::ExitedWithCode(255), "");
}

TEST_F(PlanTest, EachOperatorGetsItsAccumulatorsWithTheirStartValues)
{
    star();
    with_select("select region, sum(amount), min(amount), max(qty), avg(amount), count(amount), "
                "countdistinct(shop), unique(channel) from v group by region",
                [&](SELECT *psel) {
                    Plans pl(psel);
                    ASSERT_NE(pl.often, nullptr) << pl.often_err;
                    MAX_PERF_FN_PARAM *P = pl.often;
                    fn_max_perf_gby_booster(psel, P, 22);
                    ASSERT_EQ(P->gby_no_booster, QV_NO);
                    const int64_t L = P->gby_booster_resultset_len;
                    ASSERT_EQ(L, 16) << "4 bits of region";
                    ASSERT_EQ(P->exp_len, 7u);
                    MAX_PERF_FN_PARAM p;
                    f_max_perf_fn_param_init(&p);
                    p.pivot_for_clone = P;
                    p.thread_pos = 0;
                    p.thread_count = 1;
                    f_max_perf_copy(P, &p);
                    // shared, never copied
                    EXPECT_EQ(p.exp_pos2s, P->exp_pos2s);
                    EXPECT_EQ(p.where_ival_to_yes, P->where_ival_to_yes);
                    EXPECT_EQ(p.iline_to_ivals, P->iline_to_ivals);
                    // booster maps
                    EXPECT_EQ(p.small_ival_count, 0);
                    ASSERT_NE(p.ival_gby_to_small_ival, nullptr);
                    for (int64_t k = 0; k < P->gby_booster_max_ival_group_by; k++)
                        ASSERT_EQ(p.ival_gby_to_small_ival[k], -1);
                    for (int64_t g = 0; g < L; g++) {
                        ASSERT_EQ(p.small_ival_to_ival_gby[g], -1);
                        ASSERT_EQ(p.iline_gby_to_has_irel[g], (char)no);
                    }
                    EXPECT_EQ(p.gby_index, nullptr);
                    // per operator, in the select's order
                    EXPECT_NE(p.results[0], nullptr); // sum
                    EXPECT_EQ(p.prev_ivals[0], nullptr);
                    EXPECT_NE(p.prev_ivals[1], nullptr); // min
                    EXPECT_NE(p.prev_ivals[2], nullptr); // max
                    EXPECT_NE(p.result2s[3], nullptr);   // avg
                    EXPECT_EQ(p.result2s[0], nullptr);
                    EXPECT_NE(p.exp_iline_gby_counts[4], nullptr);  // count on the first table
                    EXPECT_NE(p.exp_iline_gby_results[5], nullptr); // countdistinct
                    EXPECT_NE(p.non_unique_founds[6], nullptr);     // unique
                    EXPECT_NE(p.prev_ivals[6], nullptr);
                    for (int64_t g = 0; g < L; g++) {
                        EXPECT_EQ(p.results[0][g], 0.0);
                        EXPECT_EQ(p.prev_ivals[1][g], MP_PARETO_CODE_NULL);
                        EXPECT_EQ(p.exp_iline_gby_counts[4][g], 0);
                        EXPECT_EQ(p.non_unique_founds[6][g], (char)no);
                    }
                    int pos2 = P->exp_pos2s[5]->iline_to_ivals_poss[0];
                    EXPECT_EQ(p.exp_iline_gby_results[5][0].ival_to_yes_len,
                              (unsigned int)P->iline_to_ivals[pos2]->max_ival + 1);
                    f_max_perf_free_thread_fn_param(&p);
                    EXPECT_EQ(p.results, nullptr);
                    EXPECT_EQ(p.ival_gby_to_small_ival, nullptr);

                    // the selectors' dry run: no booster maps, small group numbers from 0
                    MAX_PERF_FN_PARAM dry;
                    f_max_perf_fn_param_init(&dry);
                    dry.is_real_run_yn = 'n';
                    dry.thread_pos = -1;
                    f_max_perf_copy(P, &dry);
                    EXPECT_EQ(dry.ival_gby_to_small_ival, nullptr);
                    EXPECT_EQ(dry.small_ival_to_ival_gby, nullptr);
                    EXPECT_EQ(dry.small_ival_count, 0);
                    f_max_perf_free_thread_fn_param(&dry);
                });
}

// the often plan of psel takes the indexed group-by method (the hint no_booster)
void take_indexed_method(QV_TAG *tag, SELECT *psel, MAX_PERF_FN_PARAM *often)
{
    tag->no_booster = QV_YES;
    fn_max_perf_gby_booster(psel, often, 22);
    tag->no_booster = QV_NO;
    ASSERT_EQ(often->gby_no_booster, QV_YES);
}

TEST_F(PlanTest, TheIndexedMethodGivesEachThreadItsOwnDictionary)
{
    star();
    for (char new_dev : {'n', 'y'})
        with_select("select region, family, count(amount) from v group by region, family", [&](SELECT *psel) {
            Plans pl(psel);
            ASSERT_NE(pl.often, nullptr) << pl.often_err;
            ASSERT_NO_FATAL_FAILURE(take_indexed_method(&tag_, psel, pl.often));
            char saved = ACTIVATE_NEW_DEV;
            ACTIVATE_NEW_DEV = new_dev;
            MAX_PERF_FN_PARAM a, b;
            for (MAX_PERF_FN_PARAM *p : {&a, &b}) {
                f_max_perf_fn_param_init(p);
                f_max_perf_copy(pl.often, p);
                ASSERT_NE(p->gby_index, nullptr);
                ASSERT_NE(p->iindex_to_ival_gbys, nullptr);
                EXPECT_EQ(p->iindex_to_ival_gbys_is_full, QV_NO);
                EXPECT_EQ(p->small_ival_count, -1);
                EXPECT_EQ(p->cidx != nullptr, new_dev == 'y');
            }
            EXPECT_NE(a.gby_index, b.gby_index);
            EXPECT_NE(a.exp_iline_gby_counts, b.exp_iline_gby_counts);
            ACTIVATE_NEW_DEV = saved;
            f_max_perf_free_thread_fn_param(&a);
            f_max_perf_free_thread_fn_param(&b);
            EXPECT_EQ(a.gby_index, nullptr);
        });
}

// the tables of an indexed copy are kept for the next select: whatever the
// kernel wrote in the lines it numbered (and in the line a dropped line left
// behind) is back at its start value in the next copy
TEST_F(PlanTest, ACopyAfterAnotherStartsFromCleanTables)
{
    star();
    with_select("select region, family, sum(amount), min(qty), countdistinct(shop) from v group by region, family",
                [&](SELECT *psel) {
        Plans pl(psel);
        ASSERT_NE(pl.often, nullptr) << pl.often_err;
        ASSERT_NO_FATAL_FAILURE(take_indexed_method(&tag_, psel, pl.often));
        const int64_t L = pl.often->gby_booster_resultset_len;
        for (int run = 0; run < 2; run++) {
            MAX_PERF_FN_PARAM p;
            f_max_perf_fn_param_init(&p);
            f_max_perf_copy(pl.often, &p);
            const RESULT_PARAM start = p.exp_iline_gby_results[2][0];
            EXPECT_EQ(start.countd_first_ivals, nullptr);
            int64_t dirty = 0;
            for (int64_t g = 0; g < L; g++) {
                const RESULT_PARAM &r = p.exp_iline_gby_results[2][g];
                dirty += p.results[0][g] != 0.0 || p.prev_ivals[1][g] != MP_PARETO_CODE_NULL ||
                         p.iline_gby_to_has_irel[g] != (char)no || p.iindex_to_ival_gbys[g] != nullptr ||
                         r.countd_first_ivals != nullptr || r.countd_first_ivals_pos != 0 ||
                         r.countd_first_ivals_len != start.countd_first_ivals_len || r.countd_result != 0 ||
                         r.ival_to_yes != nullptr || r.ival_to_yes_ivals_pos != 0;
            }
            EXPECT_EQ(dirty, 0) << "run " << run;
            const unsigned int lines = 500; // numbered 10 .. 509, and 510 left by a dropped line
            p.gby_index->lval_count = IVAL_FIRST + lines;
            for (unsigned int g = IVAL_FIRST; g <= IVAL_FIRST + lines; g++) {
                p.results[0][g] = g;
                p.prev_ivals[1][g] = g;
                p.iline_gby_to_has_irel[g] = (char)yes;
                p.iindex_to_ival_gbys[g] = (unsigned int *)f_calloc_ok(2, sizeof(unsigned int));
                RESULT_PARAM &r = p.exp_iline_gby_results[2][g];
                r.countd_first_ivals = (unsigned int *)f_calloc_ok(r.countd_first_ivals_len, sizeof(unsigned int));
                r.countd_first_ivals_pos = 1;
                r.countd_first_ivals_len = 99;
                r.ival_to_yes = (char *)f_calloc_ok(r.ival_to_yes_len, 1);
                r.ival_to_yes_ivals_pos = 2;
            }
            f_max_perf_free_thread_fn_param(&p);
        }
    });
}

TEST_F(PlanTest, WithoutGroupByEveryAccumulatorHasOneLine)
{
    star();
    with_select("select sum(amount), countdistinct(region) from v", [&](SELECT *psel) {
        Plans pl(psel);
        ASSERT_NE(pl.often, nullptr) << pl.often_err;
        EXPECT_EQ(pl.often->gby_booster_resultset_len, 1);
        MAX_PERF_FN_PARAM p;
        f_max_perf_fn_param_init(&p);
        f_max_perf_copy(pl.often, &p);
        EXPECT_EQ(p.exp_iline_gby_results_len, 1);
        EXPECT_EQ(p.results[0][0], 0.0);
        EXPECT_EQ(p.exp_iline_gby_results[1][0].countd_first_ivals_pos, 0u);
        f_max_perf_free_thread_fn_param(&p);
    });
}

} // namespace

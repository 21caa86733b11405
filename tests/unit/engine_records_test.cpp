// Image records and view predicates over a real catalog: the factory reuses a
// key and clears its file name, lookups by pareto type and past dropped records,
// the release of a view and the reuse of its slots, the lookup that follows a
// join condition, the full list of one view, admission by the in-memory
// parameters, the join test and the pareto test, and joined columns.
#include <unistd.h>

#include "catalog_test_env.h"

namespace
{

// Builds a small catalog for each test: v joins big table f to merge table m, w joins f to plain
// table d, and solo reads d alone. The tests register image records through f_param_factory under
// a key of view name, table position in the view, column position, a kind (4 throughout) and a
// pareto type, then look them up with f_get_max_perf. Records and their per-view lists are process
// globals, so TearDown releases them view by view while the views can still be found by name.
class EngineRecords : public CatalogTest
{
  protected:
    void SetUp() override
    {
        CatalogTest::SetUp();
        f_init_memory_params();
        ok("create col_type k as text");
        ok("create big table f ( k k , amount number )");
        ok("create merge table m ( k k , label text )");
        ok("create table d ( k k , t text )");
        ok("create view v as select * from f , m where f.k = m.k");
        ok("create view w as select * from f , d where f.k = d.k");
        ok("create view solo as select * from d");
    }
    void TearDown() override
    {
        // A name that finds no view is skipped, so teardown also works when SetUp stopped partway.
        for (const char *name : {"v", "w", "solo"})
            if (VIEW *view = f_get_view_by_name(name)) f_free_max_perf_for_view(view);
        CatalogTest::TearDown();
    }
    static VIEW *view(const char *name) { return f_get_view_by_name(name); }
};

TEST_F(EngineRecords, FactoryReusesAKeyAndLookupsPassOverDroppedRecords)
{
    MAX_PERF *often = f_param_factory("v", 0, 1, 4, 11);
    often->filename = strdup("ival_often__v.f.amount");
    // Both flags are turned off first, so that finding them on after the second call proves the
    // factory reset them.
    often->need_compute = often->need_save = QV_NO;
    EXPECT_EQ(f_param_factory("v", 0, 1, 4, 11), often);
    EXPECT_EQ(often->filename, nullptr) << "a reused record loses its file name";
    EXPECT_EQ(often->need_compute, QV_YES);
    EXPECT_EQ(often->need_save, QV_YES);

    MAX_PERF *rare = f_param_factory("v", 0, 1, 4, 12);
    EXPECT_EQ(f_get_max_perf(view("v"), 0, 1, 4, 12, NULL), rare);
    EXPECT_EQ(f_get_max_perf(view("v"), 0, 1, 4, 50, NULL), often) << "50: the first of any pareto type";
    EXPECT_EQ(f_get_max_perf(view("v"), 0, 1, 4, 10, NULL), nullptr);
    EXPECT_EQ(f_get_max_perf(view("w"), 0, 1, 4, 11, NULL), nullptr) << "another view's list";
    // With the 11 record dropped, an exact lookup finds nothing, while 50 moves on to the next
    // live record of the same column, the 12 one.
    often->is_drop = QV_YES;
    EXPECT_EQ(f_get_max_perf(view("v"), 0, 1, 4, 11, NULL), nullptr);
    EXPECT_EQ(f_get_max_perf(view("v"), 0, 1, 4, 50, NULL), rare);
}

TEST_F(EngineRecords, ReleasingAViewFreesItsSlotsForTheNextView)
{
    MAX_PERF *a = f_param_factory("v", 0, 0, 4, 10);
    // Length of the global record array while the first record still holds its slot; registering
    // for w after the release must not push it higher.
    unsigned int taken = IN_MEMORY_PARAMS_LEN;
    f_free_max_perf_for_view(view("v"));
    EXPECT_EQ(a->view_name, nullptr);
    EXPECT_EQ(VIEM_POS_2_IN_MEMORY_PARAMS[view("v")->view_pos], nullptr);
    MAX_PERF *b = f_param_factory("w", 1, 0, 4, 10);
    EXPECT_LE(IN_MEMORY_PARAMS_LEN, taken) << "a freed slot is taken before a new one";
    // The slot may be one just released, so its drop mark has to be cleared on reuse or lookups
    // would pass over the new record.
    EXPECT_EQ(b->is_drop, QV_NO);
    EXPECT_EQ(f_get_max_perf(view("w"), 1, 0, 4, 10, NULL), b);
    EXPECT_EQ(f_get_max_perf(view("v"), 0, 0, 4, 10, NULL), nullptr);
    MAX_PERF *c = f_param_factory("v", 0, 0, 4, 10);
    EXPECT_EQ(VIEM_POS_2_IN_MEMORY_PARAMS[view("v")->view_pos][0], c) << "a new list starts at entry 0";
}

TEST_F(EngineRecords, RetryFollowsTheJoinToTheDimensionImage)
{
    // Only the dimension side, table 1 column 0, gets a record. The retry for f.k finds it through
    // the join, while the plain lookup still fails afterwards, so the retry registers nothing
    // under f's own key.
    MAX_PERF *dim = f_param_factory("v", 1, 0, 4, 10); /* m.k */
    EXPECT_EQ(f_get_max_perf_retry(view("v"), 0, 0, 4, 10, NULL), dim) << "f.k = m.k";
    EXPECT_EQ(f_get_max_perf(view("v"), 0, 0, 4, 10, NULL), nullptr);
    EXPECT_EQ(f_get_max_perf_retry(view("v"), 0, 1, 4, 10, NULL), nullptr) << "amount is in no join";
}

TEST_F(EngineRecords, AViewListHoldsTenThousandRecords)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The loop index serves as the column position, so each call has a new key; a repeated key
    // would return the existing record and the list would never fill. Exit code 0 is reached only
    // if every factory call returned.
    auto fill = [](int count) {
        for (int i = 0; i < count; i++) f_param_factory("v", 0, i, 4, 10);
        _exit(0);
    };
    // Each fill runs in a child process, so the parent's record list stays empty. The 10001st
    // record ends the child with 255 inside the factory, before its own exit.
    EXPECT_EXIT(fill(10000), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(fill(10001), ::testing::ExitedWithCode(255), "");
}

TEST_F(EngineRecords, AdmissionFollowsTheBigTableLists)
{
    struct Case {
        const char *in, *not_in;
        unsigned int v, solo;
    };
    // Names match whole between commas, so ",ff," does not exclude f, and an exclusion wins over
    // the "*" that admits all.
    const Case
        cases[] =
            {
                {",*,", "-1", QV_YES, QV_YES},
                {",x,", "-1", QV_NO, QV_YES}, /* solo's first table is not big: always admitted */
                {",x,f,", "-1", QV_YES, QV_YES},
                {",*,", ",f,", QV_NO, QV_YES},
                {",*,", ",ff,", QV_YES, QV_YES},
            };
    // The globals are pointed at string literals during the loop, so the original pointers are
    // kept and put back for later tests.
    char *in = IN_MEMORY_BIG_TABLES, *not_in = NOT_IN_MEMORY_BIG_TABLES;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.in) + " " + c.not_in);
        IN_MEMORY_BIG_TABLES = (char *)c.in;
        NOT_IN_MEMORY_BIG_TABLES = (char *)c.not_in;
        EXPECT_EQ(f_do_view(view("v")), c.v);
        EXPECT_EQ(f_do_view(view("solo")), c.solo);
    }
    IN_MEMORY_BIG_TABLES = in;
    NOT_IN_MEMORY_BIG_TABLES = not_in;
}

TEST_F(EngineRecords, JoinAndParetoTests)
{
    /* v joins the big table to a merge table; w to a plain table whose relation
     * count does not follow f's lines until both are filled and refreshed */
    EXPECT_EQ(f_is_big_merge2(view("v"), QV_NO), QV_YES);
    EXPECT_EQ(f_is_big_merge(view("v")), QV_YES);
    EXPECT_EQ(f_is_big_merge2(view("solo"), QV_NO), QV_YES) << "no join condition";
    EXPECT_EQ(f_is_big_merge2(QV_NO_VIEW_OBJ, QV_NO), QV_NO);
    TABLE *f = f_get_first_table(view("w"));
    unsigned int lines = f->line_count, after = f->line_count_after_last_refresh_dirty;
    // Both counts are set to five more than w's relation lines, so the lines cannot correspond one
    // to one with the relations and the plain dimension fails the test.
    f->line_count = f->line_count_after_last_refresh_dirty =
        f_get_rel_matrix_irel_count(view("w")->rel_matrix_pos) + 5;
    EXPECT_EQ(f_is_big_merge2(view("w"), QV_NO), QV_NO) << "a plain dimension and lines beyond the relations";
    // v and w share this table f, so its counts are restored before the checks on v below.
    f->line_count = lines;
    f->line_count_after_last_refresh_dirty = after;

    EXPECT_EQ(f_is_pareto(view("v"), 0, QV_YES, QV_YES, QV_NO), QV_YES);
    EXPECT_EQ(f_is_pareto(view("v"), 0, QV_YES, QV_YES, 'y'), QV_NO) << "select_slow";
    EXPECT_EQ(f_is_pareto(view("v"), 1, QV_NO, QV_NO, QV_NO), QV_NO) << "a dimension table";

    unsigned int tab = 0, col = 0;
    // Position 1 is m's place within v, whereas the join test takes and returns catalog positions
    // (tab_pos), hence the conversion.
    TABLE *m = f_get_table_from_view(view("v"), 1);
    // The join is followed from either side: f.k reports m's column 0, and m.k reports f.
    EXPECT_EQ(f_is_column_joined2(f->tab_pos, 0, view("v"), &tab, &col), QV_YES);
    EXPECT_EQ(tab, m->tab_pos);
    EXPECT_EQ(col, 0u);
    EXPECT_EQ(f_is_column_joined2(m->tab_pos, 0, view("v"), &tab, &col), QV_YES);
    EXPECT_EQ(tab, f->tab_pos);
    EXPECT_EQ(f_is_column_joined(f->tab_pos, 1, view("v")), QV_NO);
}

} // namespace

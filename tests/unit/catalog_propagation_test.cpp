// Propagation: a star-and-snowflake view over a big fact table joins every fact
// line to the right dimension lines (checked relation by relation), orphans and
// ALLOW_ORPHAN, the sequence order, one-table views and the thread split.
#include "catalog_test_env.h"

namespace
{

// f is the big fact table; d1 (keyed by k, snowflaked to d3 by r) and d2 (keyed
// by c) are its dimensions
class Propagation : public CatalogTest
{
  protected:
    void SetUp() override
    {
        CatalogTest::SetUp();
        saved_orphan_ = ALLOW_ORPHAN;
        saved_cpu_ = CPU_COUNT;
        ok("create col_type k as text");
        ok("create col_type c as text");
        ok("create col_type r as text");
        ok("create big table f ( k k , c c , amount number )");
        ok("create table d1 ( k k , label text , r r )");
        ok("create table d2 ( c c , name text )");
        ok("create table d3 ( r r , region text )");
        ok("create table d4 ( k k , note text )");
        put_lines(table("d1"), {{"a", "A1", "r1"}, {"b", "B1", "r2"}, {"a", "A2", "r2"}});
        put_lines(table("d2"), {{"x", "X"}, {"y", "Y"}});
        put_lines(table("d3"), {{"r1", "R1"}, {"r2", "R2"}});
    }
    void TearDown() override
    {
        ALLOW_ORPHAN = saved_orphan_;
        CPU_COUNT = saved_cpu_;
        f_set_param("SEQUENCE_COLUMNS", "-1", 'n', nullptr);
        CatalogTest::TearDown();
    }
    static constexpr const char *STAR =
        "create view v as select * from f , d1 , d2 , d3 where f.k = d1.k and f.c = d2.c and d1.r = d3.r";
    unsigned int saved_orphan_ = QV_YES, saved_cpu_ = 20;
};

TEST_F(Propagation, StarViewJoinsEveryFactLineToItsDimensionLines)
{
    put_lines(table("f"), {{"a", "x", "1"}, {"b", "y", "2"}, {"z", "x", "3"}, {"a", "w", "4"}});
    VIEW *v = nullptr;
    ASSERT_EQ(run(STAR, (void **)&v), 0u);
    // lines of f, d1, d2, d3; "a" is on d1 lines 10 and 12: the last one is kept
    const std::vector<std::vector<unsigned int>> expected = {
        {10, 12, 10, 11}, // a x: d1 12 (r2), d2 10, d3 11
        {11, 11, 11, 11}, // b y
        {12, 0, 10, 0},   // z has no d1 line, so no d3 line either
        {13, 12, 0, 11},  // w has no d2 line
    };
    for (unsigned int i = 0; i < expected.size(); i++)
        EXPECT_EQ(relation(v, 10 + i), expected[i]) << "irel " << 10 + i;
    EXPECT_EQ(f_get_irel_count(v), 14u);
    EXPECT_EQ(f_get_rel_matrix(v->rel_matrix_pos)->pind_rel_to_irel->lval_count, 14u);
    EXPECT_EQ(relation(v, 0), (std::vector<unsigned int>{0, 0, 0, 0}));
}

TEST_F(Propagation, EveryThreadRangeGetsItsRelations)
{
    // many lines over a few threads: the split must leave no line out and no line twice
    ok("create table d5 ( k k , note text )");
    std::vector<std::vector<std::string>> dims, facts;
    for (int i = 0; i < 6; i++) dims.push_back({"k" + std::to_string(i), "n"});
    for (int i = 0; i < 3001; i++) facts.push_back({"k" + std::to_string(i % 7), "x", "1"});
    put_lines(table("d5"), dims);
    put_lines(table("f"), facts);
    for (unsigned int cpus : {1u, 3u, 8u}) {
        CPU_COUNT = cpus;
        VIEW *v = nullptr;
        std::string name = "v" + std::to_string(cpus);
        ASSERT_EQ(run("create view " + name + " as select * from f , d5 where f.k = d5.k", (void **)&v), 0u);
        ASSERT_EQ(f_get_irel_count(v), 3011u);
        for (unsigned int i = 0; i < 3001; i++) {
            unsigned int key = i % 7, d5_line = key < 6 ? 10 + key : 0;
            ASSERT_EQ(relation(v, 10 + i), (std::vector<unsigned int>{10 + i, d5_line}))
                << cpus << " cpus, irel " << 10 + i;
        }
    }
}

TEST_F(Propagation, OrphanOfABigFirstTableFailsTheStatementWhenOrphansAreRefused)
{
    put_lines(table("f"), {{"a", "x", "1"}, {"z", "x", "3"}});
    ALLOW_ORPHAN = QV_NO;
    EXPECT_EQ(run(STAR), 132u);
    EXPECT_EQ(view("v"), nullptr);
    EXPECT_TRUE(logged("error, a big table should not have an orphan join"));
    EXPECT_TRUE(logged("line number in the big table : 1"));
    EXPECT_TRUE(logged("bad table position (start at 0) : 1"));
    EXPECT_TRUE(logged("COL VALUE : k -> z"));
    // the failed statement left nothing in the way of a corrected one
    ALLOW_ORPHAN = QV_YES;
    VIEW *v = nullptr;
    ASSERT_EQ(run(STAR, (void **)&v), 0u);
    EXPECT_EQ(relation(v, 11), (std::vector<unsigned int>{11, 0, 10, 0}));
}

TEST_F(Propagation, MissesThatAreNotOrphans)
{
    ALLOW_ORPHAN = QV_NO;
    // a key that is the null string, and an empty dimension, never stop a big view
    put_lines(table("f"), {{"a", "x", "1"}, {NEW_COLUMN_NULL_STRING, "x", "2"}});
    VIEW *v = nullptr;
    ASSERT_EQ(run("create view v as select * from f , d1 , d2 where f.k = d1.k and f.c = d2.c", (void **)&v),
              0u);
    EXPECT_EQ(relation(v, 11), (std::vector<unsigned int>{11, 0, 10}));
    ASSERT_EQ(run("create view w as select * from f , d4 where f.k = d4.k", (void **)&v), 0u);
    EXPECT_EQ(relation(v, 10), (std::vector<unsigned int>{10, 0}));
    // a first table that is not big may have orphans
    put_lines(table("d3"), {{"r9", "R9"}});
    ASSERT_EQ(run("create view u as select * from d3 , d1 where d3.r = d1.r", (void **)&v), 0u);
    EXPECT_EQ(relation(v, 12), (std::vector<unsigned int>{12, 0}));
}

TEST_F(Propagation, SequenceColumnOrdersTheRelationsOfABigTable)
{
    ASSERT_EQ(f_set_param("SEQUENCE_COLUMNS", "c", 'n', nullptr), QV_YES);
    // c takes the ivals x 10, y 11, w 12 in that order
    put_lines(table("f"),
              {{"a", "x", "1"}, {"b", "y", "2"}, {"b", "x", "3"}, {"a", "w", "4"}, {"a", "y", "5"}});
    EXPECT_EQ(f_get_sequence_col_pos(table("f")), 1);
    EXPECT_EQ(f_get_sequence_col_pos(table("d2")), -1) << "only a big table has a sequence column";
    VIEW *v = nullptr;
    ASSERT_EQ(run("create view v as select * from f , d1 where f.k = d1.k", (void **)&v), 0u);
    const unsigned int fact_order[] = {10, 12, 11, 14, 13};
    for (unsigned int i = 0; i < 5; i++)
        EXPECT_EQ(relation(v, 10 + i)[0], fact_order[i]) << "irel " << 10 + i;
    EXPECT_EQ(relation(v, 11), (std::vector<unsigned int>{12, 11}));
}

TEST_F(Propagation, SequenceColumnIsTheFirstColumnListedByItsWholeName)
{
    // f's columns in order: k, c, amount
    const struct {
        const char *list;
        int col;
    } cases[] = {
        {"amount", 2},       {"c,k", 0},           {"x,amount,y", 2}, {"amoun,mount,amounts", -1},
        {"f.c,c.,kk,a", -1}, {"amount,c", 1},      {"-1", -1},        {"d2,c", 1},
    };
    for (const auto &t : cases) {
        ASSERT_EQ(f_set_param("SEQUENCE_COLUMNS", t.list, 'n', nullptr), QV_YES) << t.list;
        EXPECT_EQ(f_get_sequence_col_pos(table("f")), t.col) << t.list;
    }
}

TEST_F(Propagation, OneTableViewMapsEachRelationToItsLine)
{
    VIEW *v = nullptr;
    ASSERT_EQ(run("create view v as select * from d1", (void **)&v), 0u);
    EXPECT_EQ(f_get_irel_count(v), 13u);
    for (unsigned int i = 10; i < 13; i++) EXPECT_EQ(relation(v, i), std::vector<unsigned int>{i});
    // an empty first table leaves the matrix empty
    ASSERT_EQ(run("create view w as select * from d4", (void **)&v), 0u);
    EXPECT_EQ(f_get_irel_count(v), 0u);
}

TEST_F(Propagation, SequenceCompanionIsTheListedDimension)
{
    ASSERT_EQ(f_set_param("SEQUENCE_COLUMNS", "c", 'n', nullptr), QV_YES);
    ASSERT_EQ(f_set_param("SEQUENCE_COLUMN_COMPANIONS", "c=d2", 'n', nullptr), QV_YES);
    VIEW *v = nullptr;
    ASSERT_EQ(run("create view v as select * from f , d1 , d2 where f.k = d1.k and f.c = d2.c", (void **)&v),
              0u);
    EXPECT_EQ(f_get_sequence_companion(v), table("d2"));
    ASSERT_EQ(f_set_param("SEQUENCE_COLUMN_COMPANIONS", "c=d1", 'n', nullptr), QV_YES);
    EXPECT_EQ(f_get_sequence_companion(v), table("d1"));
    f_set_param("SEQUENCE_COLUMN_COMPANIONS", "-1", 'n', nullptr);
    EXPECT_EQ(f_get_sequence_companion(v), nullptr);
}

} // namespace

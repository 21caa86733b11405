// A big table split into partitions of three lines, its view over a dimension,
// and the refresh sequences a writer mixes: normal refreshes, online refreshes,
// an online refresh followed by a normal one or by "refresh view". After each
// sequence the grouped sums must be those of every line inserted, whichever of
// the view, its partition views and their refresh-online children hold them.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "qv_fixture.h"
#include "qv_result.h"

namespace
{

// three lines: they fill the table itself
const char *const INSERT_3 = "insert into f values ('k1','1')('k2','2')('k1','3')";
// four lines: each such insert opens a new partition
const char *const INSERT_4 = "insert into f values ('k1','1')('k2','2')('k1','3')('k2','4')";

struct Case {
    const char *name;
    bool partitions;                 // partitions of three lines, else one table
    std::vector<const char *> steps; // after the view exists
    std::vector<std::string> sums;   // sorted lines of the grouped select
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

const Case CASES[] = {
    {"normal refreshes",
     true,
     {INSERT_3, "refresh dirty views", INSERT_4, "refresh dirty views"},
     {"k1 8", "k2 8"}},
    {"an online refresh",
     true,
     {INSERT_3, "refresh dirty views", INSERT_4, "refresh_online dirty views"},
     {"k1 8", "k2 8"}},
    {"an online refresh, then a normal one",
     true,
     {INSERT_3, "refresh dirty views", INSERT_4, "refresh_online dirty views", "refresh dirty views"},
     {"k1 8", "k2 8"}},
    {"two online refreshes, then a normal one",
     true,
     {INSERT_3, "refresh dirty views", INSERT_4, "refresh_online dirty views", INSERT_4,
      "refresh_online dirty views", "refresh dirty views"},
     {"k1 12", "k2 14"}},
    {"two partitions, normal refreshes",
     true,
     {INSERT_3, "refresh dirty views", INSERT_4, INSERT_4, "refresh dirty views"},
     {"k1 12", "k2 14"}},
    {"two partitions, an online refresh",
     true,
     {INSERT_3, "refresh dirty views", INSERT_4, INSERT_4, "refresh_online dirty views"},
     {"k1 12", "k2 14"}},
    {"two partitions, an online refresh, then a normal one",
     true,
     {INSERT_3, "refresh dirty views", INSERT_4, INSERT_4, "refresh_online dirty views",
      "refresh dirty views"},
     {"k1 12", "k2 14"}},
    // "refresh view" leaves the view's images out of date until the next refresh of dirty views
    {"two partitions, normal refreshes, then refresh view",
     true,
     {INSERT_3, "refresh dirty views", INSERT_4, INSERT_4, "refresh dirty views", "refresh view v",
      "refresh dirty views"},
     {"k1 12", "k2 14"}},
    {"two partitions, an online refresh, then refresh view",
     true,
     {INSERT_3, "refresh dirty views", INSERT_4, INSERT_4, "refresh_online dirty views", "refresh view v",
      "refresh dirty views"},
     {"k1 12", "k2 14"}},
    {"one table, an online refresh, then a normal one",
     false,
     {INSERT_3, "refresh dirty views", INSERT_4, "refresh_online dirty views", "refresh dirty views"},
     {"k1 8", "k2 8"}},
    // the child made by the online refresh holds four lines; the refresh of dirty views after
    // another insert builds the view with all of them, and the child's images once more
    {"one table, an online refresh, an insert, then a normal one",
     false,
     {INSERT_3, "refresh dirty views", INSERT_4, "refresh_online dirty views", INSERT_4, "refresh dirty views"},
     {"k1 12", "k2 14"}},
};

class RefreshPartitionOnline : public QvLoggedInTest, public ::testing::WithParamInterface<Case>
{
};

TEST_P(RefreshPartitionOnline, GroupedSumsCoverEveryInsertedLine)
{
    const Case &c = GetParam();
    qv.set_param("SLEEP_AFTER_SQL", "n");
    if (c.partitions) qv.set_param("PARTITION_LINE_COUNT", "3");
    start();
    ask_ok({"create col_type k as text", "create big table f (k k, amount number)",
            "create table dk (k k, label text)", "insert into dk values ('k1','L1')('k2','L2')",
            "create view v as select * from f, dk where f.k = dk.k"});
    for (const char *step : c.steps) ASSERT_EQ(s->ask(step), success) << step;
    EXPECT_EQ(qv_sorted_lines(s->ask("select k, sum(amount) from v group by k")), c.sums)
        << qv_log_tail(qv.log());
}

INSTANTIATE_TEST_SUITE_P(Sequences, RefreshPartitionOnline, ::testing::ValuesIn(CASES));

// After "refresh view v" and before the next refresh of dirty views, the view's
// own images are out of date: the select is refused as a whole, never answered
// from the partition views and children alone; select_slow reads every line.
class RefreshViewAlone : public QvLoggedInTest
{
};

TEST_F(RefreshViewAlone, APartitionedViewRefusesItsSelectUntilItsImagesAreRebuilt)
{
    qv.set_param("SLEEP_AFTER_SQL", "n");
    qv.set_param("PARTITION_LINE_COUNT", "3");
    start();
    ask_ok({"create col_type k as text", "create big table f (k k, amount number)",
            "create table dk (k k, label text)", "insert into dk values ('k1','L1')('k2','L2')",
            "create view v as select * from f, dk where f.k = dk.k"});
    for (const char *step : {INSERT_3, "refresh dirty views", INSERT_4, INSERT_4, "refresh_online dirty views",
                             "refresh view v"})
        ASSERT_EQ(s->ask(step), success) << step;
    EXPECT_EQ(s->ask("select k, sum(amount) from v group by k"), qv_one_column("not in memory, use select_slow"));
    EXPECT_EQ(qv_sorted_lines(s->ask("select_slow k, sum(amount) from v group by k")),
              (std::vector<std::string>{"k1 12", "k2 14"}));
    ASSERT_EQ(s->ask("refresh dirty views"), success);
    EXPECT_EQ(qv_sorted_lines(s->ask("select k, sum(amount) from v group by k")),
              (std::vector<std::string>{"k1 12", "k2 14"}));
}

// A child made by an online refresh while its table is kept out of memory gets
// no images. The table grows before the next refresh of dirty views, which
// builds the view whole and then the child, from the lines its relations hold
// only: the server runs on, and the view's sums are those of every line.
class RefreshOnlineOutOfMemory : public QvLoggedInTest
{
};

TEST_F(RefreshOnlineOutOfMemory, AChildLeftWithoutImagesIsBuiltFromItsOwnLines)
{
    qv.set_param("SLEEP_AFTER_SQL", "n");
    start();
    ask_ok({"create col_type k as text", "create big table f (k k, amount number)",
            "create table dk (k k, label text)", "insert into dk values ('k1','L1')('k2','L2')",
            "create view v as select * from f", "create view w as select * from f, dk where f.k = dk.k"});
    ask_ok({INSERT_3, "refresh dirty views", "insert into f values ('k2','2')",
            "set NOT_IN_MEMORY_BIG_TABLES = ',f,'", "refresh_online dirty views",
            "set NOT_IN_MEMORY_BIG_TABLES = default", INSERT_4, "refresh dirty views"});
    for (const char *view : {"v", "w"})
        EXPECT_EQ(qv_sorted_lines(s->ask(std::string("select k, sum(amount) from ") + view + " group by k")),
                  (std::vector<std::string>{"k1 8", "k2 10"}))
            << view << "\n"
            << qv_log_tail(qv.log());
}

} // namespace

// Multi-column group-bys through real sessions with the combined group index
// (ACTIVATE_NEW_DEV y) and with the group dictionary (n): every answer is the
// same and matches SQLite, on the star with its rare lines, with where
// conditions and as detail selects; the index shows in the verbose log only
// when asked for. A second star with hundreds of groups makes the index grow
// its level tables and its per-group ival tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qv_files.h"
#include "qv_fixture.h"
#include "qv_result.h"
#include "qv_star.h"

namespace
{

// the grouped select (after "select ") in the server's dialect and in SQL
struct Shape {
    const char *qv;
    const char *sql;
};

const Shape SHAPES[] = {
    // two columns
    {"region, family, sum(amount), count(qty) from v group by region, family",
     "region, family, coalesce(sum(amount),0), count(qty) from v group by region, family"},
    // three columns, a number among them
    {"region, brand, dow, sum(qty), max(amount) from v group by region, brand, dow",
     "region, brand, dow, sum(qty), coalesce(max(amount),0) from v group by region, brand, dow"},
    // the rare shops, products and channels as group columns
    {"shop, prod, channel, count(amount), countdistinct(cust) from v group by shop, prod, channel",
     "shop, prod, channel, count(amount), count(distinct cust) from v group by shop, prod, channel"},
    // where conditions
    {"region, segment, sum(amount) from v where channel in ('web','store') and month = 'm1' "
     "group by region, segment",
     "region, segment, coalesce(sum(amount),0) from v where channel in ('web','store') and month = 'm1' "
     "group by region, segment"},
    {"cust, day, qty, sum(amount) from v where region nin ('north') group by cust, day, qty",
     "cust, day, qty, coalesce(sum(amount),0) from v where region not in ('north') or region is null "
     "group by cust, day, qty"},
    // a where that only rare lines pass
    {"shop, channel, sum(qty) from v where channel in ('fax','phone') group by shop, channel",
     "shop, channel, sum(qty) from v where channel in ('fax','phone') group by shop, channel"},
    // detail selects: one line per line of the view
    {"region, channel, amount from v", "region, channel, coalesce(amount,0) from v"},
    {"shop, prod, qty from v where family = 'toys'", "shop, prod, qty from v where family = 'toys'"},
};

class CombinedIdxSessions : public QvLoggedInTest
{
  protected:
    void SetUp() override
    {
        qv.set_param("SLEEP_AFTER_SQL", "n");
        qv.set_param("PARETO_LIMIT", "0.7"); // the last values of each fact column are rare
        start();
    }
    void load_star()
    {
        for (const std::string &sql : qv_star_statements()) ASSERT_EQ(s->ask(sql), success) << sql;
        ASSERT_EQ(s->ask("refresh dirty views"), success);
        ASSERT_EQ(qv_star_load(db), "");
    }
    std::string tail() { return "\n" + qv_log_tail(qv.log(), 4000); }
    // the reply of a select, checked to be a reply
    std::string ask_select(const std::string &statement)
    {
        std::string reply = s->ask(statement);
        EXPECT_FALSE(reply.empty()) << statement;
        EXPECT_NE(reply.rfind("error ", 0), 0u) << statement << ": " << reply << tail();
        return reply;
    }
    // the select of a shape with the group dictionary and with the combined
    // index: the same lines, and those of SQLite
    void check_both_ways(const std::string &hint, const Shape &shape)
    {
        std::string statement = "--#QV no_cache " + hint + "\nselect " + shape.qv;
        ASSERT_EQ(s->ask("set ACTIVATE_NEW_DEV = n"), success);
        std::string without = ask_select(statement);
        ASSERT_EQ(s->ask("set ACTIVATE_NEW_DEV = y"), success);
        std::string with = ask_select(statement);
        EXPECT_EQ(qv_sorted_lines(with), qv_sorted_lines(without)) << hint << ": " << shape.qv;
        std::string error;
        std::vector<QvRow> expected = db.rows(std::string("select ") + shape.sql, &error);
        ASSERT_EQ(error, "") << shape.sql;
        EXPECT_EQ(qv_compare_rows(qv_table_from_reply(with).rows, expected), "") << hint << ": " << shape.qv;
    }

    QvSqlite db;
};

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST_F(CombinedIdxSessions, GroupBysAnswerTheSameWithAndWithoutTheIndex)
{
    load_star();
    // no_booster makes the kernels number groups through a per-thread index,
    // which is where the combined index takes over; without the hint the
    // small key spaces of the star take the booster, which must not change
    for (const char *hint : {"no_booster", ""})
        for (const Shape &shape : SHAPES) check_both_ways(hint, shape);
}

TEST_F(CombinedIdxSessions, TheIndexIsBuiltOnlyWhenAskedForAndOnlyForGroupColumns)
{
    load_star();
    ASSERT_EQ(s->ask("set LOG_VERBOSE = y"), success);
    const std::string grouped = "--#QV no_cache no_booster\nselect region, brand, dow, sum(qty) from v "
                                "group by region, brand, dow";
    const std::string marker = "cidx, poss:";

    ASSERT_EQ(s->ask("set ACTIVATE_NEW_DEV = n"), success);
    ask_select(grouped);
    EXPECT_EQ(count_of(qv.log(), marker), 0u) << tail();

    ASSERT_EQ(s->ask("set ACTIVATE_NEW_DEV = y"), success);
    ask_select(grouped);
    std::string log = qv.log();
    // one index per kernel thread (often and rare) and one for the merge, each
    // laid out over the three columns
    EXPECT_GE(count_of(log, marker), 2u) << tail();
    // the levels read the group columns in order, each at least once
    size_t at = log.find(marker);
    ASSERT_NE(at, std::string::npos);
    size_t from = at + marker.size(), to = log.find(", bit_counts", from);
    ASSERT_NE(to, std::string::npos);
    std::string poss = log.substr(from, to - from);
    poss.erase(0, poss.find_first_not_of(' '));
    std::vector<std::string> levels = qv_split(poss, '/');
    std::vector<std::string> columns;
    for (const std::string &l : levels)
        if (columns.empty() || columns.back() != l) columns.push_back(l);
    EXPECT_EQ(columns, (std::vector<std::string>{"0", "1", "2"})) << poss;

    // a detail select numbers each line itself and builds no index
    size_t before = count_of(log, marker);
    ask_select("--#QV no_cache\nselect region, channel, amount from v");
    EXPECT_EQ(count_of(qv.log(), marker), before) << tail();
}

TEST_F(CombinedIdxSessions, HundredsOfGroupsGrowTheIndexTablesAndStayApart)
{
    // 240 shops in 12 cities, 7 amounts: 3 * 240 keys of shop, city, amount,
    // each ival wider than one 4-bit chunk; the same lines twice
    ask_ok(QV_SALES_STAR);
    std::string shops = "insert into shops values ", sales = "insert into sales values ";
    std::vector<std::string> expected;
    for (int i = 0; i < 240; i++) {
        std::string shop = "s" + std::to_string(i), city = "c" + std::to_string(i % 12);
        shops += "('" + shop + "','" + city + "')";
        for (int k = 0; k < 3; k++) {
            int amount = (i + k) % 7;
            sales += "('" + shop + "','" + std::to_string(amount) + "')('" + shop + "','" +
                     std::to_string(amount) + "')";
            expected.push_back(shop + " " + city + " " + std::to_string(amount) + " 2");
        }
    }
    ask_ok({shops.c_str(), sales.c_str(), "refresh dirty views"});
    std::sort(expected.begin(), expected.end());
    const std::string statement = "--#QV no_cache no_booster\nselect shop, city, amount, count(amount) from "
                                  "v_sales group by shop, city, "
                                  "amount";
    for (const char *dev : {"n", "y"}) {
        ASSERT_EQ(s->ask(std::string("set ACTIVATE_NEW_DEV = ") + dev), success);
        EXPECT_EQ(qv_sorted_lines(ask_select(statement)), expected) << "ACTIVATE_NEW_DEV " << dev;
    }
    // a group table shorter than the groups is refused alike
    ASSERT_EQ(s->ask("set MAX_GBY_BOOSTER_LEN = 100"), success);
    for (const char *dev : {"n", "y"}) {
        ASSERT_EQ(s->ask(std::string("set ACTIVATE_NEW_DEV = ") + dev), success);
        EXPECT_TRUE(qv_is_error(s->ask(statement), 134)) << "ACTIVATE_NEW_DEV " << dev << tail();
    }
}

} // namespace

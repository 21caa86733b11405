// Selects through a real session checked against SQLite: the same star loaded
// into both, the same questions asked in both dialects, every result compared
// row by row (numbers within float rounding), once as select (often and rare
// images) and once as select_slow (the arrays).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qv_client_io.h"
#include "qv_files.h"
#include "qv_harness.h"
#include "qv_result.h"
#include "qv_star.h"

namespace
{

const std::string success = qv_one_column("success");

// one question in the server's dialect (without its first word) and in SQL
struct Question {
    const char *qv;
    const char *sql;
};

// every operator and where kind that SQL can express; the server sums a null
// as 0, so SQL sums, averages and extremes say so with coalesce
const Question QUESTIONS[] = {
    // operators, grouped by one column
    {"region, sum(amount), count(amount), min(amount), max(amount), avg(amount) from v group by region",
     "region, coalesce(sum(amount),0), count(amount), coalesce(min(amount),0), coalesce(max(amount),0), "
     "coalesce(avg(amount),0) from v group by region"},
    {"family, countdistinct(shop), count(channel), sum(qty) from v group by family",
     "family, count(distinct shop), count(channel), sum(qty) from v group by family"},
    {"segment, count(distinct prod), max(city), min(brand) from v group by segment",
     "segment, count(distinct prod), max(city), min(brand) from v group by segment"},
    // several group-by columns, a number among them
    {"month, channel, sum(amount), count(qty) from v group by month, channel",
     "month, channel, coalesce(sum(amount),0), count(qty) from v group by month, channel"},
    {"region, brand, dow, sum(qty), max(amount) from v group by region, brand, dow",
     "region, brand, dow, sum(qty), coalesce(max(amount),0) from v group by region, brand, dow"},
    // no group column: one line
    {"sum(amount), count(qty), countdistinct(cust), avg(qty) from v",
     "coalesce(sum(amount),0), count(qty), count(distinct cust), avg(qty) from v"},
    // where kinds
    {"region, sum(amount) from v where channel = 'web' group by region",
     "region, coalesce(sum(amount),0) from v where channel = 'web' group by region"},
    {"family, count(qty) from v where prod in ('p1','p3','p8') group by family",
     "family, count(qty) from v where prod in ('p1','p3','p8') group by family"},
    {"city, sum(qty) from v where region nin ('north') group by city",
     "city, sum(qty) from v where region not in ('north') or region is null group by city"},
    {"brand, count(amount) from v where brand like 'c' group by brand",
     "brand, count(amount) from v where brand like '%c%' group by brand"},
    {"shop, sum(amount) from v where tonumber ( qty ) >= 6 group by shop",
     "shop, coalesce(sum(amount),0) from v where qty >= 6 group by shop"},
    {"region, count(qty) from v where region = 'null' group by region",
     "region, count(qty) from v where region is null group by region"},
    {"channel, sum(qty) from v where channel nin ('web','store') group by channel",
     "channel, sum(qty) from v where channel not in ('web','store') or channel is null group by channel"},
    {"family, sum(amount) from v where vshops.region = 'south' group by family",
     "family, coalesce(sum(amount),0) from v where shop in (select shop from shops where region = 'south') "
     "group by family"},
    {"family, sum(amount) from v where vshops!.region = 'south' group by family",
     "family, coalesce(sum(amount),0) from v where shop not in (select shop from shops where region = "
     "'south') "
     "group by family"},
    {"region, segment, sum(amount), countdistinct(day) from v where channel in ('web','store') and month = "
     "'m1' "
     "group by region, segment",
     "region, segment, coalesce(sum(amount),0), count(distinct day) from v where channel in ('web','store') "
     "and month = 'm1' group by region, segment"},
    // a where that nothing passes
    {"region, sum(amount) from v where channel = 'telex' group by region",
     "region, sum(amount) from v where channel = 'telex' group by region"},
};

class SelectOracle : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        qv.set_param("SLEEP_AFTER_SQL", "n");
        qv.set_param("PARETO_LIMIT", "0.7"); // the last values of each fact column are rare
        qv.start_background();
        ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();
        s = std::make_unique<QvSession>(qv.port());
        ASSERT_NE(s->ask(QV_SAMPLE_RW_LOGIN).find("RW\x01"), std::string::npos);
        for (const std::string &sql : qv_star_statements()) ASSERT_EQ(s->ask(sql), success) << sql;
        ASSERT_EQ(s->ask("refresh dirty views"), success);
        ASSERT_EQ(qv_star_load(db), "");
    }
    // the view's rare and often line counts from desc view
    std::string rare_and_often(const std::string &view)
    {
        for (const std::string &line : qv_lines(qv_reply_text(s->ask("desc view")))) {
            std::vector<std::string> f = qv_split(line, '\t');
            if (f.size() > 9 && f[0] == view) return f[7] + " " + f[8];
        }
        return "";
    }
    std::string tail() { return "\n" + qv_log_tail(qv.log(), 4000); }
    void check(const std::string &first_word, const Question &q)
    {
        std::string statement = first_word + " " + q.qv;
        std::string reply = s->ask(statement);
        ASSERT_FALSE(reply.empty()) << statement;
        ASSERT_EQ(reply.back(), '\x01') << statement;
        ASSERT_NE(reply.rfind("error ", 0), 0u) << statement << ": " << reply << tail();
        std::string error;
        std::vector<QvRow> expected = db.rows(std::string("select ") + q.sql, &error);
        ASSERT_EQ(error, "") << q.sql;
        EXPECT_EQ(qv_compare_rows(qv_table_from_reply(reply).rows, expected), "") << statement;
    }

    QvServer qv;
    std::unique_ptr<QvSession> s;
    QvSqlite db;
};

TEST_F(SelectOracle, TheFixtureHasRareLines)
{
    // the star is only a fair test of the rare part when the view has some
    std::vector<std::string> f = qv_split(rare_and_often("v"), ' ');
    ASSERT_EQ(f.size(), 2u);
    EXPECT_GT(std::stoi(f[0]), 0) << "rare lines";
    EXPECT_EQ(std::stoi(f[0]) + std::stoi(f[1]) - 10, (int)qv_star_sales().size())
        << "every line in one part";
}

TEST_F(SelectOracle, SelectAnswersAsSqlite)
{
    for (const Question &q : QUESTIONS) check("select", q);
}

TEST_F(SelectOracle, SelectSlowAnswersAsSqlite)
{
    for (const Question &q : QUESTIONS) check("select_slow", q);
}

TEST_F(SelectOracle, DetailSelectListsEveryLineAsSqlite)
{
    // one result line per line of the view
    const Question q = {"region, channel, amount from v", "region, channel, coalesce(amount,0) from v"};
    check("select", q);
    check("select_slow", q);
}

TEST_F(SelectOracle, AnswersFollowInsertAndRefresh)
{
    ASSERT_EQ(
        s->ask("insert into sales values ('s3','p5','d02','c3','phone','9','1000')('s6','p8','d10','c4',"
               "'null','1','null')"),
        success);
    ASSERT_EQ(db.exec("insert into sales values ('s3','p5','d02','c3','phone',9,1000),"
                      "('s6','p8','d10','c4',NULL,1,NULL)"),
              "");
    ASSERT_EQ(s->ask("refresh dirty views"), success);
    for (const char *word : {"select", "select_slow"})
        for (const Question &q : QUESTIONS) check(word, q);
}

} // namespace

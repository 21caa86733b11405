// Plans through real sessions on a small star: the statement hints that steer
// the where index, the group-by method and the threads give the same answers;
// the where-index choice and its drop show in the log under verbose; an end
// user sees only the lines the permission tables grant, an unknown one none;
// a select past the plan's lists answers 133 with its log line; a group table
// too small for the groups answers 134.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qv_client_io.h"
#include "qv_harness.h"
#include "qv_result.h"

namespace
{

const std::string success = qv_one_column("success");

// f: 60 sales over 4 shops (s1, s3 north; s2 south; s4 east) and 3 products
// (p1, p2 food; p3 tools); sale i: shop s(i%4+1), product p(i%3+1), amount i+1
const int SALES = 60;
std::string shop(int i)
{
    return "s" + std::to_string(i % 4 + 1);
}
std::string region(int i)
{
    const char *r[] = {"north", "south", "north", "east"};
    return r[i % 4];
}
std::string family(int i)
{
    return i % 3 == 2 ? "tools" : "food";
}
std::string num(long v)
{
    return std::to_string(v);
}

std::vector<std::string> fixture()
{
    std::vector<std::string> sql = {
        "create col_type shop as text",
        "create col_type product as text",
        "create col_type region as text",
        "create col_type end_user as text",
        "create big table f (shop shop, product product, amount number)",
        "create merge table shops (shop shop, region region)",
        "create merge table products (product product, family text)",
        "insert into shops values ('s1','north')('s2','south')('s3','north')('s4','east')",
        "insert into products values ('p1','food')('p2','food')('p3','tools')",
        "create table grants (who end_user, region region)",
        "insert into grants values ('ann','north')('bob','*')",
    };
    std::string facts = "insert into f values ";
    for (int i = 0; i < SALES; i++)
        facts += "('" + shop(i) + "','p" + std::to_string(i % 3 + 1) + "','" + num(i + 1) + "')";
    sql.push_back(facts);
    sql.push_back("create view v as select * from f, shops, products where f.shop = shops.shop and "
                  "f.product = products.product");
    sql.push_back("refresh dirty views");
    sql.push_back("refresh permissions");
    return sql;
}

class PlanSessions : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        qv.set_param("SLEEP_AFTER_SQL", "n");
        qv.start_background();
        ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();
        s = std::make_unique<QvSession>(qv.port());
        ASSERT_NE(s->ask(QV_SAMPLE_RW_LOGIN).find("RW\x01"), std::string::npos);
        for (const std::string &sql : fixture()) ASSERT_EQ(s->ask(sql), success) << sql << "\n" << tail();
    }
    std::string tail()
    {
        std::string log = qv.log();
        return log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    }
    // the reply's result lines, each as its cells joined by blanks, sorted
    std::vector<std::string> lines(const std::string &sql)
    {
        std::string reply = s->ask(sql);
        EXPECT_NE(reply.rfind("error ", 0), 0u) << sql << ": " << reply << "\n" << tail();
        return qv_sorted_lines(reply);
    }

    QvServer qv;
    std::unique_ptr<QvSession> s;
};

// sorted "key sum[ count]" lines of the sales that pass, grouped by key
template <typename Pass, typename Key> std::vector<std::string> expect(Pass pass, Key key, bool with_count)
{
    std::map<std::string, std::pair<long, long>> g;
    for (int i = 0; i < SALES; i++)
        if (pass(i)) {
            g[key(i)].first += i + 1;
            g[key(i)].second++;
        }
    std::vector<std::string> out;
    for (const auto &e : g)
        out.push_back(e.first + " " + num(e.second.first) + (with_count ? " " + num(e.second.second) : ""));
    return out;
}

TEST_F(PlanSessions, HintsSteerThePlanNotTheAnswer)
{
    long not_south = 0;
    for (int i = 0; i < SALES; i++)
        if (region(i) != "south") not_south += i + 1;
    const struct {
        const char *select;
        std::vector<std::string> expected;
    } cases[] = {
        {"select region, sum(amount), count(amount) from v where family = 'tools' group by region",
         expect([](int i) { return family(i) == "tools"; }, region, true)},
        {"select shop, family, sum(amount) from v where region in ('north','east') group by shop, family",
         expect([](int i) { return region(i) != "south"; }, [](int i) { return shop(i) + " " + family(i); },
                false)},
        {"select sum(amount), countdistinct(region) from v where region nin ('south')",
         {num(not_south) + " 2"}},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(lines(std::string("--#QV no_cache\n") + c.select), c.expected) << c.select;
        for (const char *hint : {"use_index", "no_index", "use_booster", "no_booster", "one_cpu"})
            EXPECT_EQ(lines(std::string("--#QV no_cache ") + hint + "\n" + c.select), c.expected)
                << hint << ": " << c.select;
    }
}

TEST_F(PlanSessions, TheWhereIndexChoiceAndItsDropShowUnderVerbose)
{
    // 20 tools sales of 60: the index on family holds 30 positions of 70, kept
    const std::string sql = "select region, sum(amount) from v where family = 'tools' group by region";
    lines("--#QV no_cache verbose\n" + sql);
    std::string log = qv.log();
    EXPECT_NE(log.find("winning where_index irel_count : 20"), std::string::npos) << tail();
    EXPECT_EQ(log.find("non efficient where_index drop"), std::string::npos) << tail();
    lines("--#QV no_cache verbose no_index\n" + sql);
    log = qv.log();
    EXPECT_NE(log.find("non efficient where_index drop, rel_count (index) 20"), std::string::npos) << tail();
}

TEST_F(PlanSessions, AVerboseSelectLogsWhereItsTimeGoes)
{
    lines("--#QV no_cache verbose\nselect region, sum(amount) from v group by region");
    const std::string log = qv.log();
    const size_t at = log.rfind("time (ms): plan ");
    ASSERT_NE(at, std::string::npos) << tail();
    const std::string line = log.substr(at, log.find('\n', at) - at);
    for (const char *phase : {", kernels ", ", merge ", ", reply ", ", free "})
        EXPECT_NE(line.find(phase), std::string::npos) << line;
}

TEST_F(PlanSessions, AnEndUserSeesOnlyTheLinesGrantedToIt)
{
    const std::string sql = "--#QV no_cache\nselect region, sum(amount) from v where end_user = '";
    EXPECT_EQ(lines(sql + "ann' group by region"),
              expect([](int i) { return region(i) == "north"; }, region, false));
    EXPECT_EQ(lines(sql + "bob' group by region"), expect([](int) { return true; }, region, false));
    EXPECT_EQ(lines(sql + "nobody' group by region"), std::vector<std::string>{});
}

TEST_F(PlanSessions, ASelectPastThePlanListsAnswers133)
{
    std::string sql = "select sum(amount) from v where region = 'north'";
    for (int i = 0; i < 300; i++) sql += " and region = 'north'";
    EXPECT_TRUE(qv_is_error(s->ask(sql), 133)) << tail();
    EXPECT_NE(qv.log().find("more than 300 where"), std::string::npos) << tail();
}

TEST_F(PlanSessions, GroupsBeyondTheGroupTableAnswer134)
{
    ASSERT_EQ(s->ask("set MAX_GBY_BOOSTER_LEN = 2"), success);
    EXPECT_TRUE(qv_is_error(
        s->ask("--#QV no_cache\nselect shop, family, sum(amount) from v group by shop, family"), 134))
        << tail();
}

} // namespace

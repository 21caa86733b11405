// Plans through real sessions on a small star: the statement hints that steer
// the where index, the group-by method and the threads give the same answers;
// the where-index choice and its drop show in the log under verbose; a session
// logged in as an end user sees only the lines the permission tables grant
// that user, an end user unknown to them none, and may name no other end user,
// also when replies come from the cache;
// a select past the plan's lists answers 133 with its log line; a group table
// too small for the groups answers 134, while aggregates without group-by
// columns keep their one group.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>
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

// end users of the security script, read only, password: the name + "_pw"
// (hash: SHA-256 of "salt_" + name + the password)
const char *const END_USER_LOGINS =
    "ann:r:salt_ann:8c62b92294d9587b6c7aaeea2b66a8fc184ea9e17d34af97f261a002bb8155ff\n"
    "bob:r:salt_bob:b9b3dd37382b6934ba1f0b26a5f01d3a60306f45516ed1f13f354ad7060fc147\n"
    "cid:r:salt_cid:6978a12427223e1229e03b5599b0f0a4596b5faf40b4a725e94e0bf8d8b34d1f\n";

std::string login_of(const std::string &user)
{
    return "exec security_login('" + user + "','" + user + "_pw')";
}

class PlanSessions : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        qv.set_param("SLEEP_AFTER_SQL", "n");
        qv.write_file("_FUNCTIONS/users.txt", qv.read_file("_FUNCTIONS/users.txt") + END_USER_LOGINS);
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
    std::vector<std::string> lines(const std::string &sql) { return lines_on(*s, sql); }
    std::vector<std::string> lines_on(QvSession &on, const std::string &sql)
    {
        std::string reply = on.ask(sql);
        EXPECT_NE(reply.rfind("error ", 0), 0u) << sql << ": " << reply << "\n" << tail();
        return qv_sorted_lines(reply);
    }
    // a new connection logged in as that user with the read right
    void ask_ok(std::initializer_list<const char *> sqls)
    {
        for (const char *sql : sqls) ASSERT_EQ(s->ask(sql), success) << sql << "\n" << tail();
    }
    std::unique_ptr<QvSession> session_of(const std::string &user)
    {
        auto u = std::make_unique<QvSession>(qv.port());
        EXPECT_EQ(u->ask(login_of(user)), "login\nlogged in, read only\nR\x01") << user;
        return u;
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

const auto north_only = [](int i) { return region(i) == "north"; };
const auto every_line = [](int) { return true; };

TEST_F(PlanSessions, AnEndUserSeesOnlyTheLinesGrantedToIt)
{
    // cid becomes an end user after the permissions were built: unknown to them
    ASSERT_EQ(s->ask("insert into grants values ('cid','south')"), success);
    const auto north_food = [](int i) { return region(i) == "north" && family(i) == "food"; };
    const auto food = [](int i) { return family(i) == "food"; };
    const struct {
        const char *user;
        std::vector<std::string> all, of_food;
    } cases[] = {
        {"ann", expect(north_only, region, false), expect(north_food, region, false)},
        {"bob", expect(every_line, region, false), expect(food, region, false)},
        {"cid", {}, {}},
    };
    const std::string sql = "--#QV no_cache\nselect region, sum(amount) from v";
    for (const auto &c : cases) {
        auto u = session_of(c.user);
        const std::string self = std::string("end_user = '") + c.user + "'";
        EXPECT_EQ(lines_on(*u, sql + " group by region"), c.all) << c.user << ", naming no one";
        EXPECT_EQ(lines_on(*u, sql + " where " + self + " group by region"), c.all)
            << c.user << ", naming itself";
        EXPECT_EQ(lines_on(*u, sql + " where family = 'food' group by region"), c.of_food) << c.user;
        EXPECT_EQ(lines_on(*u, sql + " where family = 'food' and " + self + " group by region"), c.of_food)
            << c.user;
    }
    // a login that is no end user (the administrator) is restricted only to the
    // end user its select names, which never shows more than it sees anyway
    EXPECT_EQ(lines(sql + " group by region"), expect(every_line, region, false));
    EXPECT_EQ(lines(sql + " where end_user = 'ann' group by region"), expect(north_only, region, false));
    EXPECT_EQ(lines(sql + " where end_user = 'nobody' group by region"), std::vector<std::string>{});
}

TEST_F(PlanSessions, AnEndUserNamingAnotherEndUserIsRefused)
{
    auto ann = session_of("ann");
    for (const char *where : {"end_user = 'bob'", "end_user in ('ann','bob')", "end_user nin ('bob')",
                              "end_user = 'nobody'", "end_user like 'an'"}) {
        for (const char *hint : {"--#QV no_cache\n", ""})
            EXPECT_TRUE(qv_is_error(ann->ask(std::string(hint) + "select region, sum(amount) from v where " +
                                             where + " group by region"),
                                    99))
                << where << "\n"
                << tail();
    }
    EXPECT_NE(qv.log().find("end-user condition names another end user than the login ann: refused"),
              std::string::npos)
        << tail();
    // bob sees every line, yet may not read as ann either
    auto bob = session_of("bob");
    EXPECT_TRUE(qv_is_error(
        bob->ask("select region, sum(amount) from v where end_user = 'ann' group by region"), 99));
    EXPECT_EQ(lines_on(*ann, "select region, sum(amount) from v group by region"),
              expect(north_only, region, false));
}

TEST_F(PlanSessions, TwoEndUsersAtOnceGetTheirOwnRowsAlsoFromTheCache)
{
    const std::string sql = "select region, sum(amount) from v group by region";
    const std::vector<std::string> of_ann = expect(north_only, region, false),
                                   of_bob = expect(every_line, region, false);
    auto ann = session_of("ann");
    auto bob = session_of("bob");
    // ann's reply is the first in the cache, then bob asks the same text
    ASSERT_EQ(lines_on(*ann, sql), of_ann);
    ASSERT_EQ(lines_on(*bob, sql), of_bob);
    std::vector<std::string> got_ann[20], got_bob[20];
    std::thread a([&] {
        for (auto &g : got_ann) g = qv_sorted_lines(ann->ask(sql));
    });
    std::thread b([&] {
        for (auto &g : got_bob) g = qv_sorted_lines(bob->ask(sql));
    });
    a.join();
    b.join();
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(got_ann[i], of_ann) << "ask " << i;
        EXPECT_EQ(got_bob[i], of_bob) << "ask " << i;
    }
    EXPECT_NE(qv.log().find("same select found at pos (using hash)"), std::string::npos)
        << "the replies came from the cache\n"
        << tail();
    // nor is the administrator's cached reply of the same text ann's
    EXPECT_EQ(lines(sql), of_bob);
    EXPECT_EQ(lines(sql), of_bob);
    EXPECT_EQ(lines_on(*ann, sql), of_ann);
}

// a condition on another view runs a select there: as the login's end user
TEST_F(PlanSessions, AConditionOnAnotherViewReadsOnlyTheEndUsersLinesThere)
{
    // vg: product p3 sold in shop s2, a south shop that ann may not see, and
    // product p1 in shop s1, a north one
    ask_ok({"create table g (product product, shop shop)", "insert into g values ('p3','s2')('p1','s1')",
            "create view vg as select * from g, shops where g.shop = shops.shop", "refresh dirty views"});
    const std::string south = "select region, sum(amount) from v where vg.region = 'south' group by region";
    const std::string north = "select region, sum(amount) from v where vg.region = 'north' group by region";
    const auto p3 = [](int i) { return i % 3 == 2; };
    const auto p1 = [](int i) { return i % 3 == 0; };
    const auto north_p1 = [](int i) { return i % 3 == 0 && region(i) == "north"; };
    // first the administrator, whose value check is kept for later statements
    EXPECT_EQ(lines(south), expect(p3, region, false));
    auto ann = session_of("ann");
    EXPECT_EQ(lines_on(*ann, south), std::vector<std::string>{}) << "ann sees no south line of vg";
    EXPECT_EQ(lines_on(*ann, north), expect(north_p1, region, false));
    auto bob = session_of("bob");
    EXPECT_EQ(lines_on(*bob, south), expect(p3, region, false));
    EXPECT_EQ(lines_on(*bob, north), expect(p1, region, false));
    // nor is a check made for ann the administrator's
    EXPECT_EQ(lines(north), expect(p1, region, false));
}

TEST_F(PlanSessions, TheEndUserIsTheLastAcceptedLoginOfTheConnection)
{
    const std::string sql = "--#QV no_cache\nselect region, sum(amount) from v group by region";
    const std::vector<std::string> of_ann = expect(north_only, region, false),
                                   of_bob = expect(every_line, region, false);
    QvSession u(qv.port());
    ASSERT_EQ(u.ask(login_of("ann")), "login\nlogged in, read only\nR\x01");
    EXPECT_EQ(lines_on(u, sql), of_ann);
    // the client's own code cannot name the login
    ASSERT_EQ(u.ask(login_of("ann") + " login_user = 'bob'"), "login\nlogged in, read only\nR\x01");
    EXPECT_EQ(lines_on(u, sql), of_ann);
    // a login whose code does not run keeps the rights and the end user together
    EXPECT_TRUE(qv_is_error(u.ask("exec security_login("), 84));
    EXPECT_EQ(lines_on(u, sql), of_ann);
    ASSERT_EQ(u.ask(login_of("bob")), "login\nlogged in, read only\nR\x01");
    EXPECT_EQ(lines_on(u, sql), of_bob);
    // a refused login leaves neither rights nor an end user
    ASSERT_EQ(u.ask("exec security_login('ann','bob_pw')"), "login\nlogin failed\nKO\x01");
    EXPECT_TRUE(qv_is_error(u.ask(sql), 99));
    ASSERT_EQ(u.ask(QV_SAMPLE_RW_LOGIN), "login\nlogged in, read and write\nRW\x01");
    EXPECT_EQ(lines_on(u, sql), of_bob);
    EXPECT_EQ(qv.log().find("ann_pw"), std::string::npos) << "a password in the log";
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

// a group table shorter than the first group line still gives the one group
// of aggregates without group-by columns, and refuses more groups with 134
TEST_F(PlanSessions, TinyGroupTableKeepsTheSingleGroupOfAggregatesWithoutGroupBy)
{
    for (const char *len : {"0", "1", "2"}) {
        SCOPED_TRACE(len);
        ASSERT_EQ(s->ask(std::string("set MAX_GBY_BOOSTER_LEN = ") + len), success);
        EXPECT_EQ(lines("--#QV no_cache\nselect sum(amount), count(amount) from v"),
                  std::vector<std::string>{num(SALES * (SALES + 1) / 2) + " " + num(SALES)})
            << tail();
        EXPECT_TRUE(qv_is_error(s->ask("--#QV no_cache\nselect shop, sum(amount) from v group by shop"), 134))
            << tail();
    }
}

} // namespace

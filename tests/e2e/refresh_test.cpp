// Refresh through a real session: desc counts and dirty flags before and after
// "refresh dirty views", a star view whose relations join each fact line to the
// right dimension lines (read back through the data-model samples), the refresh
// forms and their codes, an orphan refused by ALLOW_ORPHAN n, and the limit of
// ten permission tables, each answered with an error while the server goes on.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qv_client_io.h"
#include "qv_harness.h"

namespace
{

class Refresh : public ::testing::Test
{
  protected:
    void start(const std::vector<std::pair<std::string, std::string>> &params = {})
    {
        for (const auto &p : params) qv.set_param(p.first, p.second);
        qv.start_background();
        ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();
        s = std::make_unique<QvSession>(qv.port());
        ASSERT_NE(s->ask(QV_SAMPLE_RW_LOGIN).find("RW\x01"), std::string::npos);
    }
    void ok(const std::string &sql) { ASSERT_EQ(s->ask(sql), qv_one_column("success")) << sql; }
    // a star over the big table sales: shops (snowflaked to regions) and prods
    void make_star()
    {
        for (const char *ddl :
             {"create col_type shop as text", "create col_type prod as text",
              "create col_type region as text",
              "create big table sales (shop shop, prod prod, amount number)",
              "create table shops (shop shop, region region)", "create table prods (prod prod, label text)",
              "create table regions (region region, country text)",
              "create view v as select * from sales, shops, prods, regions where sales.shop = shops.shop "
              "and sales.prod = prods.prod and shops.region = regions.region"})
            ok(ddl);
    }
    // the row of desc view or desc table for one object, without the columns after `count`
    std::string desc_row(const std::string &kind, const std::string &name, int count)
    {
        for (const std::string &line : qv_lines(qv_reply_text(s->ask("desc " + kind)))) {
            if (line.rfind(name + "\t", 0) != 0) continue;
            size_t end = 0;
            for (int i = 0; i < count && end != std::string::npos; i++) end = line.find('\t', end + 1);
            return line.substr(0, end);
        }
        return "";
    }

    QvServer qv;
    std::unique_ptr<QvSession> s;
};

TEST_F(Refresh, DescCountsAndDirtyFlagsFollowTheRefreshOfDirtyViews)
{
    start();
    make_star();
    ok("insert into shops values ('s1','north')('s2','south')");
    ok("insert into sales values ('s1','p1','10')('s2','p1','20')('s1','p1','30')");
    // view: name, table count, relation count, dirty, images dirty, partial
    EXPECT_EQ(desc_row("view", "v", 6), "v\t4\t0\ty\ty\tn");
    EXPECT_EQ(desc_row("table", "sales", 3), "sales\t3\t3");
    ok("refresh dirty tables");
    EXPECT_EQ(desc_row("view", "v", 6), "v\t4\t0\ty\ty\tn") << "tables only leave the views dirty";
    ok("refresh dirty views");
    EXPECT_EQ(desc_row("view", "v", 6), "v\t4\t3\tn\tn\tn") << "the refresh builds the view's images";
    ok("insert into sales values ('s2','p1','40')");
    EXPECT_EQ(desc_row("view", "v", 6), "v\t4\t3\ty\tn\tn");
    ok("refresh dirty views");
    EXPECT_EQ(desc_row("view", "v", 6), "v\t4\t4\tn\tn\tn");
    EXPECT_EQ(desc_row("table", "sales", 3), "sales\t3\t4");
    // the other forms of the statement
    EXPECT_TRUE(qv_is_error(s->ask("refresh dirty everything"), 195));
    EXPECT_TRUE(qv_is_error(s->ask("refresh view nosuch"), 49));
    ok("refresh view v");
    ok("refresh_force dirty views");
    ok("refresh permission");
    EXPECT_EQ(desc_row("view", "v", 6), "v\t4\t4\tn\tn\tn");
}

TEST_F(Refresh, StarViewJoinsEachFactLineToItsDimensionLines)
{
    start();
    make_star();
    ok("insert into shops values ('s1','north')('s2','south')('s1','west')");
    ok("insert into prods values ('p1','apple')('p2','pear')");
    ok("insert into regions values ('north','fr')('south','it')('west','es')");
    ok("insert into sales values ('s1','p1','10')('s2','p3','20')('s9','p2','30')");
    ok("refresh dirty views");
    // the data-model samples list, per relation, the line of every table of the view
    std::vector<std::string> rows = qv_lines(qv_reply_text(s->ask("exec values()")));
    std::vector<std::string> groups; // "table line", one per fed table line, in order
    for (size_t i = 1; i < rows.size(); i++) {
        size_t t1 = rows[i].find('\t'), t2 = rows[i].find('\t', t1 + 1);
        std::string group = rows[i].substr(0, t1) + " " + rows[i].substr(t1 + 1, t2 - t1 - 1);
        if (groups.empty() || groups.back() != group) groups.push_back(group);
    }
    const std::vector<std::string> relations = {
        "sales 10", "shops 12",
        "prods 10", "regions 12", // s1 is on shops 10 and 12: the last one, in the west
        "sales 11", "shops 11",
        "prods 0",  "regions 11", // p3 is no product
        "sales 12", "shops 0",
        "prods 11", "regions 0", // s9 is no shop, so no region either
    };
    ASSERT_GE(groups.size(), relations.size());
    EXPECT_EQ(std::vector<std::string>(groups.end() - relations.size(), groups.end()), relations);
    // a missing line shows as NO_REL in every column (table, line, column, ival, value)
    const std::string text = qv_reply_text(s->ask("exec values()"));
    EXPECT_NE(text.find("prods\t0\t1\t0\tNO_REL\n"), std::string::npos) << text;
}

TEST_F(Refresh, OrphanOfABigTableIsAnErrorWhenOrphansAreRefused)
{
    start({{"ALLOW_ORPHAN", "n"}});
    for (const char *ddl :
         {"create col_type shop as text", "create big table sales (shop shop, amount number)",
          "create table shops (shop shop, city text)",
          "create view v as select * from sales, shops where sales.shop = shops.shop"})
        ok(ddl);
    ok("insert into shops values ('s1','paris')");
    ok("insert into sales values ('s1','10')('s2','20')");
    EXPECT_TRUE(qv_is_error(s->ask("refresh dirty views"), 132));
    EXPECT_EQ(s->ask("ping"), qv_one_column("success"));
    EXPECT_EQ(desc_row("view", "v", 4), "v\t2\t0\ty");
    EXPECT_NE(qv.log().find("line number in the big table : 1"), std::string::npos);
    // once the dimension has the shop, the same refresh goes through
    ok("insert into shops values ('s2','rome')");
    ok("refresh dirty views");
    EXPECT_EQ(desc_row("view", "v", 4), "v\t2\t2\tn");
}

TEST_F(Refresh, AnEleventhPermissionTableIsAnErrorOfTheStatement)
{
    start();
    ok("create col_type end_user as text");
    ok("create col_type shop as text");
    for (int i = 1; i <= 10; i++) ok("create table perm" + std::to_string(i) + " (who end_user, shop shop)");
    ok("insert into perm1 values ('ann','s1')");
    ok("refresh permission");
    ok("create table perm11 (who end_user, shop shop)");
    EXPECT_TRUE(qv_is_error(s->ask("refresh permissions"), 59));
    EXPECT_TRUE(qv_is_error(s->ask("refresh_force permissions"), 59));
    EXPECT_TRUE(qv_is_error(s->ask("refresh dirty views"), 59));
    EXPECT_NE(qv.log().find("TOO MANY PERMISSION COLUMNS DEFINED"), std::string::npos);
    EXPECT_EQ(s->ask("ping"), qv_one_column("success"));
    ok("drop table perm11");
    ok("refresh permission");
}

} // namespace

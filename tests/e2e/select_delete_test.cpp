// Delete and the select front through a real session: where clauses of every
// kind remove exactly their lines (pending until the refresh, or at once when
// they match every line), the codes of delete, of the where parser and of the
// select grammar from statement texts, value checks shared between statements,
// and a small select pool that survives 100,000 statements.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qv_client_io.h"
#include "qv_harness.h"
#include "qv_result.h"

namespace
{

// a select the engine answered: a reply that is no error
bool answered(const std::string &reply)
{
    // The emptiness test comes first because back() on an empty string is undefined. A reply
    // passes when it ends with \x01 and does not start with "error ", so text cut off before its
    // end mark does not count as an answer.
    return !reply.empty() && reply.back() == '\x01' && reply.rfind("error ", 0) != 0;
}

// The server is started by start() in the test body, not in SetUp, so a test can hand in its own
// parameters first. After that come ok() for statements that must succeed and table_state() to see
// what a delete did to a table.
class SelectDelete : public ::testing::Test
{
  protected:
    // Sets the parameters, starts the server, waits until it reports STARTED and only then
    // connects and logs in. The order matters because the session needs the port of a running
    // server. It returns void, as do the other helpers that use ASSERT macros, because a failed
    // ASSERT leaves its function with a plain return.
    void start(const std::vector<std::pair<std::string, std::string>> &params = {})
    {
        qv.set_param("SLEEP_AFTER_SQL", "n"); // no pause after each statement
        for (const auto &p : params) qv.set_param(p.first, p.second);
        qv.start_background();
        ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();
        s = std::make_unique<QvSession>(qv.port());
        ASSERT_NE(s->ask(QV_SAMPLE_RW_LOGIN).find("RW\x01"), std::string::npos);
    }
    void ok(const std::string &sql)
    {
        // The streamed text is evaluated only when the check fails, so a passing statement does
        // not read the log here. The size test keeps the unsigned subtraction from wrapping: for a
        // log of 2000 characters, 2000 - 3000 would be a huge position and substr would throw.
        ASSERT_EQ(s->ask(sql), qv_one_column("success"))
            << sql << qv.output() << qv.log().substr(qv.log().size() > 3000 ? qv.log().size() - 3000 : 0);
    }
    // name, column count, line count, has_delete, has_update, parent_view_hidden
    std::string desc_table(const std::string &name)
    {
        // The tab is part of the prefix, so asking for t1 does not find the row of t10. A name
        // that is not listed gives an empty string.
        for (const std::string &line : qv_lines(qv_reply_text(s->ask("desc table"))))
            if (line.rfind(name + "\t", 0) == 0) return line;
        return "";
    }
    std::string table_state(const std::string &name)
    {
        // The five tabs split the row into its six fields, and the result keeps the line count,
        // has_delete and parent_view_hidden. A row "t0, 3, 6, n, n, n" gives "6 n n". For an empty
        // row each find returns npos, and npos + 1 wraps to 0, so the result is just two spaces,
        // which equals no expected state.
        std::string row = desc_table(name);
        size_t a = row.find('\t'), b = row.find('\t', a + 1);
        size_t c = row.find('\t', b + 1), d = row.find('\t', c + 1), e = row.find('\t', d + 1);
        return row.substr(b + 1, c - b - 1) + " " + row.substr(c + 1, d - c - 1) + " " + row.substr(e + 1);
    }
    size_t count_in_log(const std::string &text)
    {
        std::string log = qv.log();
        size_t n = 0;
        // The search goes on one character after the last hit, in a copy of the log taken once, so
        // lines written during the count do not change it.
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
        return n;
    }
    // six lines: k a..f, c x y x z y x, n 1..6
    void make_table(const std::string &kind, const std::string &name)
    {
        // The kind is pasted into the statement, so one set of lines serves both merge and big
        // tables. Column c holds x three times, y twice and z once, and the match counts in the
        // tests rest on that.
        ok("create " + kind + " table " + name + " (k text, c text, n number)");
        ok("insert into " + name +
           " values ('a','x','1')('b','y','2')('c','x','3')('d','z','4')('e','y','5')('f','x','6')");
    }
    void make_star()
    {
        // The statements depend on their order: column types before the tables that use them,
        // tables before their views, and the refresh after the inserts. View v joins three sales
        // lines to two shops, s1 with 10 and 30 and s2 with 20. Table lonely and its view w share
        // no column with v, which gives the tests a view that exists but lies outside a select on
        // v.
        for (const char *ddl :
             {"create col_type shop as text", "create big table sales (shop shop, prod text, amount number)",
              "create table shops (shop shop, region text)",
              "create view v as select * from sales, shops where sales.shop = shops.shop",
              "create col_type other as text", "create table lonely (o other, label text)",
              "create view w as select * from lonely",
              "insert into shops values ('s1','north')('s2','south')",
              "insert into sales values ('s1','p1','10')('s2','p1','20')('s1','p2','30')",
              "insert into lonely values ('o1','l1')", "refresh dirty views"})
            ok(ddl);
    }

    QvServer qv;
    // Declared after qv and therefore destroyed before it, so the session is gone by the time the
    // server object is torn down.
    std::unique_ptr<QvSession> s;
};

TEST_F(SelectDelete, EachWhereFormRemovesExactlyItsLinesAtTheRefresh)
{
    start();
    struct Case {
        const char *where;
        int matches;
    };
    // The counts follow from the six lines of make_table. For example, c = 'x' holds for n of 1, 3
    // and 6, and adding n in ('1','3') leaves two; tonumber ( n ) >= 5 leaves the lines of 5 and
    // 6. The pattern '_' fits any single character and so matches all six.
    const Case cases[] = {
        {"c = 'x'", 3},
        {"c in ('y','z')", 3},
        {"c nin ('x')", 3},
        {"k like 'a%'", 1},
        {"c like '_'", 6},
        {"tonumber ( n ) >= 5", 2},
        {"c = 'x' and n in ('1','3')", 2},
        {"c = 'nosuch'", 0},
    };
    // Not reset between the two kinds, so the sixteen runs on one server use the separate tables
    // t0 to t15.
    int t = 0;
    for (const char *kind : {"merge", "big"}) {
        for (const Case &c : cases) {
            std::string name = "t";
            name += std::to_string(t++);
            make_table(kind, name);
            std::string del = "delete " + name + " where " + c.where;
            ok(del);
            int left = 6 - c.matches;
            if (c.matches == 6) { // a full delete is applied at once and hides the parent view
                EXPECT_EQ(table_state(name), "0 n y") << del;
            } else if (c.matches == 0) {
                // A delete that matches nothing leaves no pending flag, so this branch needs no
                // refresh before the next delete.
                EXPECT_EQ(table_state(name), "6 n n") << del;
            } else {
                EXPECT_EQ(table_state(name), "6 y n") << del << ": the lines stay until the refresh";
                EXPECT_TRUE(qv_is_error(s->ask(del), 91)) << del << ": one pending delete per table";
                ok("refresh dirty tables");
                EXPECT_EQ(table_state(name), std::to_string(left) + " n n") << del;
            }
            // the lines that matched are gone: the same delete now matches nothing
            ok(del);
            // In the partial case this works only because the refresh has cleared the pending
            // delete; before it, the same statement gave error 91. After a full delete the parent
            // view is still hidden, hence the y.
            EXPECT_EQ(table_state(name), std::to_string(left) + " n " + (c.matches == 6 ? "y" : "n")) << del;
        }
    }
}

TEST_F(SelectDelete, ADeleteMatchesValuesInsertedSinceASelectAskedTheSameFormula)
{
    // The select comes first so that the formula has already been evaluated for the values 1 to 6
    // when 7 and 8 arrive. If the delete relied on that earlier result, only the lines of 5 and 6
    // would go and six of the eight would remain instead of four.
    start();
    make_table("merge", "t");
    ok("create view tv as select * from t");
    ok("refresh dirty views");
    const std::string reply = s->ask("select k , sum ( n ) from tv where tonumber ( n ) >= 5 group by k");
    // Only e with 5 and f with 6 pass, and each is a group of its own.
    EXPECT_EQ(qv_table_from_reply(reply).rows.size(), 2u) << reply;
    ok("insert into t values ('g','x','7')('h','y','8')");
    ok("delete t where tonumber ( n ) >= 5");
    ok("refresh dirty tables");
    EXPECT_EQ(table_state("t"), "4 n n") << "the lines of 5, 6, 7 and 8 are gone";
}

TEST_F(SelectDelete, DeleteAndWhereCodesFromStatements)
{
    start();
    make_table("merge", "t");
    make_star();
    // The list runs from v0 to v15001, which makes 15,002 values in one condition; the last case
    // expects code 221 for it.
    std::string many = "delete t where c in ('v0'";
    for (int i = 1; i <= 15001; i++) many += ",'v" + std::to_string(i) + "'";
    many += ")";
    struct Case {
        std::string sql;
        unsigned int code;
    };
    // The cases share one table and run in order, so a statement that wrongly succeeded would also
    // show in the state check after the loop. The star is loaded as well because one case names a
    // column of view v, which is not the table being deleted from.
    const Case cases[] = {
        {"delete nosuch where c = 'x'", 20},
        {"delete t when c = 'x'", 27},
        {"delete t", 90},
        {"delete t where", 90},
        {"delete t where c in 'x'", 13},
        {"delete t where c in ('x' 'y')", 16},
        {"delete t where c = 'x' or c = 'y'", 33},
        {"delete t where c = 'x' where c = 'y'", 33},
        {"delete t where nosuch = 'x'", 53},
        {"delete t where c > 'x'", 56},
        {"delete t where c in ('x'", 57},
        {"delete t where c =", 57},
        {"delete t where c = 'x' and", 57},
        {"delete t where tonumber ( n", 57},
        {"delete t where tonumber ( n + n ) > 1", 70},
        {"delete t where tonumber ( 1 ) > 1", 70},
        {"delete t where tonumber ( n ) >", 71},
        {"delete t where loadstring ( c ) == nil", 71}, // a client formula sees no loader
        {"delete t where end_user = 'x'", 97},
        {"delete t where v . shop = 's1'", 182},
        {many, 221},
    };
    for (const Case &c : cases)
        EXPECT_TRUE(qv_is_error(s->ask(c.sql), c.code)) << c.sql.substr(0, 80) << " -> " << s->ask(c.sql);
    EXPECT_EQ(table_state("t"), "6 n n") << "no failed delete touched the table";
    // Set only after the loop, where an unknown column must still give 53. With it on, a delete
    // whose sole condition is unknown gives 214, while one with a usable condition left goes ahead
    // on that condition.
    ok("set ALLOW_WHERE_ERROR = y");
    EXPECT_TRUE(qv_is_error(s->ask("delete t where nosuch = 'x'"), 214)) << "every condition skipped";
    ok("delete t where nosuch = 'x' and c = 'y'");
    EXPECT_EQ(table_state("t"), "6 y n") << "the skipped condition did not widen the delete to every line";
    ok("refresh dirty tables");
    // Only c = 'y' was applied, which removes the lines b and e: 6 - 2 = 4.
    EXPECT_EQ(table_state("t"), "4 n n");
}

TEST_F(SelectDelete, EverySelectGrammarCodeFromAStatement)
{
    start();
    make_star();
    std::string many = "select shop from v where shop in ('v0'";
    for (int i = 1; i <= 15001; i++) many += ",'v" + std::to_string(i) + "'";
    many += ")";
    struct Case {
        std::string sql;
        unsigned int code;
    };
    // The same mistake can have different codes depending on where it stands, so similar
    // statements are kept side by side. A second where gives 33 straight after the first, 54 after
    // a group by and 50 after an export. An unknown view gives 49, but 182 when the where clause
    // names a column of v. For rownum, a start of 0 gives 113, a reversed range 112, and a range
    // from 100, past the three lines of v, 115.
    const Case cases[] = {
        {"select sum amount from v", 47},
        {"select sum ( amount from v", 68},
        {"select *, shop from v", 48},
        {"select shop as s x from v", 48},
        {"select shop from nosuch", 49},
        {"select shop from v nonsense", 50},
        {"select shop from v where shop = 's1' export to tmp_file ( 'a.csv' ) where shop = 's2'", 50},
        {"select shop from v where shop = 's1' having count ( shop ) > 1 , 2", 50},
        // a where clause reopened anywhere else is refused, never dropped
        {"select shop , sum ( amount ) from v where shop = 's1' group by shop where prod = 'p1'", 54},
        {"select shop , sum ( amount ) from v where shop = 's1' group by shop and prod = 'p1'", 54},
        {"select shop from v where shop = 's1' where prod = 'p1'", 33},
        {"select shop from v group shop", 51},
        {"select sum ( amount , from v )", 52},
        {"select sum ( nosuch ) from v", 53},
        {"select nosuch , sum ( amount ) from v", 53},
        {"select nosuch from v", 53},
        {"select shop , prod from v group by shop prod", 54},
        {"select shop , prod , sum ( amount ) from v group by shop", 55},
        {"select shop from v where shop in 's1'", 13},
        {"select shop from v where tonumber amount > 1", 13},
        {"select shop from v where shop in ('s1' 's2')", 16},
        {"select shop from v where shop = 's1' or shop = 's2'", 33},
        {"select shop from v where shop > 's1'", 56},
        {"select shop from v where shop = 's1' and", 57},
        {"select shop from v where shop in ('s1',", 57},
        {"select shop from v where shop =", 57},
        {"select sum ( amount ) ) from v", 67},
        {"select sum ( shop ) from v", 69},
        {"select avg ( shop ) from v", 69},
        {"select shop from v where tonumber ( amount + amount ) > 1", 70},
        {"select shop from v where tonumber ( amount ) >", 71},
        {"select shop from v where loadstring ( prod ) == nil", 71},
        {"select shop from v where v shop = 's1'", 39},
        {"select shop from v where end_user = 'x'", 97},
        {"select shop from v export tmp_file ( x )", 107},
        {"select shop from v export to x", 108},
        {"select shop from v export to tmp_file x", 13},
        {"select shop from v export to tmp_file ( x", 68},
        {"select shop from v export to tmp_file ( '../x.csv' )", 114},
        {"select shop from v rownum 1 and 2", 109},
        {"select shop from v rownum between 1x and 2", 30},
        {"select shop from v rownum between 1 or 2", 33},
        {"select shop from v rownum between 0 and 2", 113},
        {"select shop from v rownum between 3 and 2", 112},
        {"select shop from v rownum between 100 and 200", 115},
        {"select shop from v where shop = 's1' rownum between 1 and 2", 116},
        {"select unique ( shop ) + sum ( amount ) from v", 111},
        {"select shop from v where w . o = 'o1'", 120},
        {"with b as (select shop from v) select shop from v , nosuch", 147},
        {"select shop from v function nosuch", 148},
        {"select shop from no_view where v . shop = 's1'", 182},
        {"select shop from v cb_c top", 218},
        {"select shop from v cb_c top ( 0 )", 218},
        {many, 221},
    };
    for (const Case &c : cases) {
        // The reply is kept so that a failure shows the very text that was checked, without asking
        // again.
        std::string reply = s->ask(c.sql);
        EXPECT_TRUE(qv_is_error(reply, c.code)) << c.sql.substr(0, 80) << " -> " << qv_reply_text(reply);
    }
}

TEST_F(SelectDelete, ParsedSelectsReachTheEngineEntry)
{
    start();
    make_star();
    // The loop asks only that code 123 does not come back for these forms; their result lines are
    // not compared here.
    for (const char *sql :
         {"select shop , sum ( amount ) from v where shop = 's1' group by shop",
          "select shop , count ( distinct prod ) from v", "select shop , prod , amount from v",
          "select * from v", "select sales . * from v", "select from v rownum between 1 and 1000",
          "select shop , sum ( amount ) from v having sum ( amount ) > 1 cb_c top ( 2 )",
          "select shop , sum ( sales . amount ) / sum ( amount ) from v callback limit ( 3 ) print ( 1 )",
          "select_all shop , sum ( amount ) from v", "select_slow shop from v where shop in ('s1','s2')"})
        EXPECT_FALSE(qv_is_error(s->ask(sql), 123)) << sql;
    // An export answers with this fixed text instead of lines, so the file itself is looked for
    // next. The plain name in the statement ends up under STORAGE/TMP.
    EXPECT_EQ(s->ask("select shop from v export to tmp_file ( 'out.csv' )"), "export\nOK\x01");
    EXPECT_TRUE(qv.file_exists("../STORAGE/TMP/out.csv"));
}

TEST_F(SelectDelete, FormulaChecksAreSharedUntilTheRefreshAndPrivateOnRequest)
{
    start();
    make_star();
    // two texts (so the reply cache answers neither for the other) with one condition
    const std::string sql = "select shop from v where tonumber ( amount ) > 15";
    const std::string sql2 = "select shop from v where tonumber ( amount ) > 15 group by shop";
    // This text in the log marks a statement that took over an existing check. The log is not
    // cleared, so the counts below are running totals: an unchanged number means that the latest
    // statement shared nothing.
    const std::string shared = "same col_type_check found at pos";
    const std::string answer = s->ask(sql);
    ASSERT_TRUE(answered(answer)) << answer;
    QvSession other(qv.port());
    ASSERT_NE(other.ask(QV_SAMPLE_RW_LOGIN).find("RW\x01"), std::string::npos);
    EXPECT_TRUE(answered(other.ask(sql2)));
    EXPECT_EQ(count_in_log(shared), 1u) << "the second session used the first one's check";
    // The prefix makes the session evaluate the formula again although a shared check exists, and
    // the answer must still be the same.
    EXPECT_EQ(s->ask("--#QV no_cache\n" + sql), answer);
    EXPECT_EQ(count_in_log(shared), 1u) << "no_cache computes a private check";
    ok("set CACHE = n");
    EXPECT_EQ(s->ask(sql), answer);
    EXPECT_EQ(count_in_log(shared), 1u) << "CACHE n computes a private check";
    // Sharing has to be on again before the refresh; otherwise the unchanged count after it would
    // prove nothing about the dropped check.
    ok("set CACHE = y");
    ok("insert into sales values ('s2','p3','40')");
    ok("refresh dirty views");
    // The new line of 40 passes the condition too, so from here on the reply is only checked to be
    // an answer, not compared with the earlier one.
    EXPECT_TRUE(answered(s->ask(sql)));
    EXPECT_EQ(count_in_log(shared), 1u) << "the refresh dropped the pooled check";
    EXPECT_TRUE(answered(other.ask(sql2)));
    // The check made by the first session after the refresh is shared again, which takes the total
    // from 1 to 2.
    EXPECT_EQ(count_in_log(shared), 2u);
}

TEST_F(SelectDelete, ASmallSelectPoolServesAHundredThousandStatements)
{
    start(); // the test pool: 10,000 select slots
    make_star();
    const std::string sql = "select shop , sum ( amount ) from v where shop = 's1'";
    const std::string answer = s->ask(sql);
    // Checked before the loop because the later replies are compared with this one; an error here
    // would otherwise be matched by the same error again and again.
    ASSERT_TRUE(answered(answer)) << answer;
    // every other statement a failed parse, the rest mostly replies from the
    // cache; one in a hundred a run whose slot is released after its reply, and
    // one in a hundred a new text whose entry stays in the cache (a run costs
    // far more than the rest, so they are kept few)
    for (int i = 0; i < 100000; i++) {
        // Of the 100,000 statements, 50,000 fail to parse, 1,000 run past the cache, 1,000 bring a
        // new text and 48,000 repeat the first select. The failed ones alone are five times the
        // 10,000 slots, so a slot lost on each would use up the pool early in the loop. The 1,000
        // texts that stay cached fit into it.
        std::string reply;
        if (i % 2 == 1)
            reply = s->ask("select sum ( shop ) from v");
        else if (i % 100 == 0)
            reply = s->ask("--#QV no_cache\n" + sql);
        else if (i % 100 == 50)
            reply = s->ask(sql + " and prod nin ('" + std::to_string(i) + "')");
        else
            reply = s->ask(sql);
        // A fatal check, so the first wrong reply ends the test with its statement number instead
        // of adding a failure for each later one.
        ASSERT_TRUE(i % 2 == 1 ? qv_is_error(reply, 69) : reply == answer)
            << "statement " << i << ": " << qv_reply_text(reply);
    }
    EXPECT_EQ(s->ask("ping"), qv_one_column("success"));
    EXPECT_TRUE(qv.running());
}

} // namespace

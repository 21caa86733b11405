// Every select operator and where kind through a real session on a small table
// whose answers are worked out by hand, with select and select_slow alike; the
// callbacks (top, bottom, count), rownum, the export to a tmp_file, the two
// refusals of a view whose images or arrays are behind, partition views and
// refresh-online children merged into one reply, and the reply cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "qv_client_io.h"
#include "qv_files.h"
#include "qv_harness.h"
#include "qv_result.h"

namespace
{

const std::string success = qv_one_column("success");

// w reads t: eight lines in three groups; c takes its ivals in first-seen order
// (x 10, y 11, z 12); line 4 has no n
//   k c n g          g1: c x y x, n 1 2 3
//   a x 1 g1         g2: c z z x, n - 5 6
//   b y 2 g1         g3: c y y,   n 7 8
//   a x 3 g1
//   c z - g2
//   a z 5 g2
//   b x 6 g2
//   d y 7 g3
//   d y 8 g3
const char *const FIXTURE[] = {
    "create col_type k as text",
    "create table t (k k, c text, n number, g text)",
    "insert into t values ('a','x','1','g1')('b','y','2','g1')('a','x','3','g1')('c','z','null','g2')"
    "('a','z','5','g2')('b','x','6','g2')('d','y','7','g3')('d','y','8','g3')",
    "create view w as select * from t",
    "create merge table kt (k k, label text)",
    "insert into kt values ('a','L1')('b','L2')('c','L1')('d','L3')",
    "create view wk as select * from kt",
    "refresh dirty views",
};

class SelectOperators : public ::testing::Test
{
  protected:
    void start(const std::vector<std::pair<std::string, std::string>> &params = {})
    {
        qv.set_param("SLEEP_AFTER_SQL", "n");
        for (const auto &p : params) qv.set_param(p.first, p.second);
        qv.start_background();
        ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();
        s = std::make_unique<QvSession>(qv.port());
        ASSERT_NE(s->ask(QV_SAMPLE_RW_LOGIN).find("RW\x01"), std::string::npos);
    }
    void ok(const std::string &sql) { ASSERT_EQ(s->ask(sql), success) << sql << "\n" << tail(); }
    void fixture()
    {
        for (const char *sql : FIXTURE) ok(sql);
    }
    std::string tail() { return qv_log_tail(qv.log()); }
    // the reply's result lines, sorted
    std::vector<std::string> lines(const std::string &sql)
    {
        std::string reply = s->ask(sql);
        EXPECT_NE(reply.rfind("error ", 0), 0u) << sql << ": " << reply << "\n" << tail();
        return qv_sorted_lines(reply);
    }

    QvServer qv;
    std::unique_ptr<QvSession> s;
};

struct Case {
    const char *select; // without its first word
    std::vector<std::string> expected;
};

TEST_F(SelectOperators, EveryOperatorOverOneGroupColumn)
{
    start();
    fixture();
    const Case cases[] = {
        {"g, sum(n) from w group by g", {"g1 6", "g2 11", "g3 15"}},
        {"g, min(n), max(n) from w group by g", {"g1 1 3", "g2 5 6", "g3 7 8"}},
        {"g, avg(n) from w group by g", {"g1 2", "g2 5.500", "g3 7.500"}},
        {"g, count(n), count(c) from w group by g", {"g1 3 3", "g2 2 3", "g3 2 2"}},
        {"g, countdistinct(c), count(distinct k) from w group by g", {"g1 2 2", "g2 2 3", "g3 1 1"}},
        {"g, ivallist(c) from w group by g", {"g1 10/11", "g2 10/12", "g3 11"}},
        {"g, list(c) from w group by g", {"g1 x,y", "g2 x,z", "g3 y"}},
        {"g, ivalbin(c) from w group by g", {"g1 3072", "g2 5120", "g3 2048"}},
        {"g, maxstr(c), minstr(c) from w group by g", {"g1 y x", "g2 z x", "g3 y y"}},
        {"g, max(c), min(k) from w group by g", {"g1 y a", "g2 z a", "g3 y d"}},
        // a group without a unique value has no value to show: no line
        {"g, unique(c), uniquesoft(k) from w group by g", {"g3 y d"}},
        {"g, ival(c) from w group by g", {"g3 11"}},
        {"g, unique(c), sum(n) from w group by g", {"g1 NULL 6", "g2 NULL 11", "g3 y 15"}},
        {"g, countsequence(c) from w group by g", {"g1 3", "g2 2", "g3 1"}},
        {"g, p(n), sum(n) from w group by g", {"g1 6", "g2 11", "g3 15"}}, // p is computed, never shown
        {"g, k, sum(n) from w group by g, k", {"g1 a 4", "g1 b 2", "g2 a 5", "g2 b 6", "g2 c 0", "g3 d 15"}},
        {"sum(n), count(c) from w", {"32 8"}},
    };
    for (const char *word : {"select ", "select_slow "})
        for (const Case &c : cases)
            EXPECT_EQ(lines(word + std::string(c.select)), c.expected) << word << c.select;
}

TEST_F(SelectOperators, DetailSelectListsEveryLine)
{
    start();
    fixture();
    // one result line per line of the view, its number columns as values
    const std::vector<std::string> all = {"a x 1", "a x 3", "a z 5", "b x 6",
                                          "b y 2", "c z 0", "d y 7", "d y 8"};
    EXPECT_EQ(lines("select k, c, n from w"), all);
    EXPECT_EQ(lines("select_slow k, c, n from w"), all);
    EXPECT_EQ(lines("select k, c, n from w where g = 'g3'"), (std::vector<std::string>{"d y 7", "d y 8"}));
}

TEST_F(SelectOperators, EveryWhereKind)
{
    start();
    fixture();
    const Case cases[] = {
        {"g, sum(n) from w where c = 'x' group by g", {"g1 4", "g2 6"}},
        {"g, sum(n) from w where k in ('b','d') group by g", {"g1 2", "g2 6", "g3 15"}},
        {"g, sum(n) from w where c nin ('x','z') group by g", {"g1 2", "g3 15"}},
        {"g, count(c) from w where n = 'null' group by g", {"g2 1"}},
        {"g, sum(n) from w where c like 'Z' group by g", {"g2 5"}},
        {"g, sum(n) from w where tonumber ( n ) > 4 group by g", {"g2 11", "g3 15"}},
        {"g, sum(n) from w where wk.label = 'L1' group by g", {"g1 4", "g2 5"}},
        {"g, sum(n) from w where wk!.label = 'L1' group by g", {"g1 2", "g2 6", "g3 15"}},
        {"g, sum(n) from w where c = 'y' and k in ('b','c') group by g", {"g1 2"}},
        {"g, sum(n) from w where c = 'nosuch' group by g", {}},
    };
    for (const char *word : {"select ", "select_slow "})
        for (const Case &c : cases)
            EXPECT_EQ(lines(word + std::string(c.select)), c.expected) << word << c.select;
}

TEST_F(SelectOperators, CallbacksAndRownum)
{
    start();
    fixture();
    EXPECT_EQ(lines("select g, sum(n) from w group by g cb_c top ( 1 )"), std::vector<std::string>{"g3 15"});
    EXPECT_EQ(lines("select g, sum(n) from w group by g cb_c top ( 2 )"),
              (std::vector<std::string>{"g2 11", "g3 15"}));
    EXPECT_EQ(lines("select g, sum(n) from w group by g cb_c bottom ( 1 )"),
              std::vector<std::string>{"g1 6"});
    // the count callback answers the number of result lines
    EXPECT_EQ(qv_table_from_reply(s->ask("select g, sum(n) from w group by g cb_c count")).rows,
              std::vector<QvRow>{{"3"}});
    EXPECT_EQ(qv_table_from_reply(s->ask("select k, sum(n) from w where c = 'x' group by k cb_c count")).rows,
              std::vector<QvRow>{{"2"}});
    // rows 2 to 4 of the view: b y 2, a x 3, c z -
    EXPECT_EQ(lines("select k, sum(n) from w group by k rownum between 2 and 4"),
              (std::vector<std::string>{"a 3", "b 2", "c 0"}));
    EXPECT_TRUE(qv_is_error(s->ask("select k, sum(n) from w group by k rownum between 9 and 12"), 115));
}

TEST_F(SelectOperators, ExportWritesTheFileAndAnswersOk)
{
    start();
    fixture();
    EXPECT_EQ(s->ask("select g, sum(n) from w group by g export to tmp_file ( 'sums.csv' )"),
              std::string("export\nOK\x01"));
    std::vector<std::string> file = qv_lines(qv.read_file("../STORAGE/TMP/sums.csv"));
    ASSERT_FALSE(file.empty());
    std::sort(file.begin() + 1, file.end());
    EXPECT_EQ(file, (std::vector<std::string>{"g,sum(n)", "g1,6", "g2,11", "g3,15"}));
    EXPECT_TRUE(qv_is_error(s->ask("select g from w export to tmp_file ( '../x.csv' )"), 114));
}

TEST_F(SelectOperators, OutOfDateImagesAndDirtyViewsAreRefused)
{
    start();
    fixture();
    const std::string sql = "g, sum(n) from w group by g";
    const std::vector<std::string> before = {"g1 6", "g2 11", "g3 15"};
    const std::vector<std::string> after = {"g1 6", "g2 11", "g3 15", "g4 9"};
    ok("insert into t values ('e','x','9','g4')");
    // the view is dirty: its images still answer as before, its arrays do not
    EXPECT_EQ(lines("select " + sql), before);
    EXPECT_EQ(s->ask("select_slow " + sql),
              qv_one_column("view and table out of sync, refresh dirty view is needed"));
    EXPECT_EQ(s->ask("select_slow " + sql + " cb_c count"),
              qv_one_column("view and table out of sync, refresh dirty view is needed"))
        << "a refused count select is answered too";
    // the refresh of the view alone leaves its images behind its arrays
    ok("refresh view w");
    EXPECT_EQ(s->ask("select " + sql), qv_one_column("not in memory, use select_slow"));
    EXPECT_EQ(lines("select_slow " + sql), after);
    ok("refresh_force dirty views");
    EXPECT_EQ(lines("select " + sql), after);
}

TEST_F(SelectOperators, PartitionViewsAnswerAsOneView)
{
    // a partition of at most three lines: the eight lines of a big table spread
    // over the table and its partitions
    start({{"PARTITION_LINE_COUNT", "3"}});
    ok("create col_type k as text");
    ok("create big table t (k k, c text, n number, g text)");
    ok("create view w as select * from t");
    for (const char *row :
         {"('a','x','1','g1')", "('b','y','2','g1')", "('a','x','3','g1')", "('c','z','null','g2')",
          "('a','z','5','g2')", "('b','x','6','g2')", "('d','y','7','g3')", "('d','y','8','g3')"})
        ok(std::string("insert into t values ") + row);
    ok("refresh dirty views");
    ASSERT_NE(qv_reply_text(s->ask("desc view")).find("w_#partition#_"), std::string::npos)
        << "the fixture must make partition views";
    for (const char *word : {"select ", "select_slow "}) {
        EXPECT_EQ(
            lines(word + std::string("g, sum(n), count(c), countdistinct(c), max(n) from w group by g")),
            (std::vector<std::string>{"g1 6 3 2 3", "g2 11 3 2 6", "g3 15 2 1 8"}))
            << word;
        EXPECT_EQ(
            qv_table_from_reply(s->ask(word + std::string("g, sum(n) from w group by g cb_c count"))).rows,
            std::vector<QvRow>{{"3"}})
            << word;
    }
}

TEST_F(SelectOperators, RefreshOnlineChildAnswersWithItsParent)
{
    start();
    ok("create col_type k as text");
    ok("create big table t (k k, c text, n number, g text)");
    ok("create view w as select * from t");
    ok("insert into t values ('a','x','1','g1')('b','y','2','g1')('a','x','3','g1')('c','z','null','g2')");
    ok("refresh dirty views");
    ok("insert into t values ('a','z','5','g2')('b','x','6','g2')('d','y','7','g3')('d','y','8','g3')");
    ok("refresh_online dirty views");
    ASSERT_NE(qv_reply_text(s->ask("desc view")).find("w_#refresh_online#_00001"), std::string::npos);
    EXPECT_EQ(lines("select g, sum(n), count(c), countdistinct(c) from w group by g"),
              (std::vector<std::string>{"g1 6 3 2", "g2 11 3 2", "g3 15 2 1"}));
}

TEST_F(SelectOperators, RepliesComeFromTheCacheUntilTheViewChanges)
{
    start();
    fixture();
    const std::string sql = "select g, sum(n) from w group by g";
    std::string first = s->ask(sql);
    ASSERT_EQ(qv_table_from_reply(first).rows.size(), 3u) << first;
    QvSession other(qv.port());
    ASSERT_NE(other.ask(QV_SAMPLE_R_LOGIN).find("R\x01"), std::string::npos);
    EXPECT_EQ(other.ask(sql), first) << "another session gets the cached reply";
    EXPECT_NE(qv.log().find("same select found at pos (using hash)"), std::string::npos);
    EXPECT_EQ(s->ask("--#QV no_cache\n" + sql), first) << "run again, the same answer";
    ok("insert into t values ('e','x','9','g1')");
    ok("refresh dirty views");
    EXPECT_EQ(lines(sql), (std::vector<std::string>{"g1 15", "g2 11", "g3 15"}))
        << "the refresh drops the cache";
    EXPECT_EQ(other.ask(sql), s->ask(sql));
}

} // namespace

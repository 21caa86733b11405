// Faults the statement fuzzer found, each reduced to the few statements that
// show it, run against the real server.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "qv_fixture.h"

namespace
{

class FuzzRegression : public QvLoggedInTest
{
  protected:
    void SetUp() override { start(); }
    void tmp_csv(const std::string &name, const std::string &content)
    {
        std::filesystem::create_directories(qv.path("../STORAGE/TMP"));
        qv.write_file("../STORAGE/TMP/" + name, content);
    }
    std::string error(unsigned int code) { return "error " + std::to_string(code) + "\x01"; }
};

} // namespace

// a table without a counted column was made, and a file insert into such a
// merge table read the col_type of a first column that does not exist
TEST_F(FuzzRegression, TableWithoutColumnIsRefused)
{
    const struct {
        const char *sql;
        unsigned int code;
    } cases[] = {{"create merge table m ()", 16},
                 {"create table m ( )", 16},
                 {"create table m (a", 17},
                 {"create big table m (a text", 17},
                 {"create merge table m (a text, n number", 17}};
    for (const auto &c : cases) EXPECT_EQ(s->ask(c.sql), error(c.code)) << c.sql;
    EXPECT_EQ(qv_reply_text(s->ask("desc table")),
              "table_name\tcolumn_count\tline_count\thas_delete\thas_update\tparent_view_hidden\n");
    tmp_csv("m.csv", "a,n\nv1,1\n");
    EXPECT_EQ(s->ask("insert into m select * from tmp_file('m.csv')"), error(34));
    EXPECT_TRUE(qv.running()) << qv.output();
}

// a text col_type without values made sparse handed its next values the
// reserved codes from 1 on: the fourth value became null, the fifth ended the
// process
TEST_F(FuzzRegression, SparseTextOfAnEmptyColTypeSkipsTheReservedCodes)
{
    ASSERT_EQ(s->ask("create col_type c as text"), success);
    ASSERT_EQ(s->ask("set_sparse_text c"), success);
    for (const char *sql :
         {"create table t (a c)", "insert into t values ('u') ('v') ('w') ('x') ('y') ('z')"})
        ASSERT_EQ(s->ask(sql), success) << sql;
    EXPECT_EQ(qv_reply_text(s->ask("exec values()")), "table\tline\tcolumn\tival\tvalue\n"
                                                      "t\t10\t0\t10\tu\n"
                                                      "t\t11\t0\t11\tv\n"
                                                      "t\t12\t0\t12\tw\n"
                                                      "t\t13\t0\t13\tx\n"
                                                      "t\t14\t0\t14\ty\n"
                                                      "t\t15\t0\t15\tz\n");
    EXPECT_TRUE(qv.running()) << qv.log();
}

// a table re-created as a merge table over a first column that repeats a value
// ended the process at the next refresh; now that refresh answers 137, the table
// keeps its definition and lines, and a later change over unique values goes through
TEST_F(FuzzRegression, ChangeToMergeOverRepeatedKeysIsRefused)
{
    for (const char *sql : {"create table t (a text, n number)", "insert into t values ('x', 1) ('x', 2)",
                            "create merge table t (a text, n number)"})
        ASSERT_EQ(s->ask(sql), success) << sql;
    EXPECT_EQ(s->ask("refresh dirty tables"), error(137));
    EXPECT_EQ(qv_reply_text(s->ask("desc table t sql")), "sql\ncreate table t ( a text , n number ) ;\n");
    EXPECT_EQ(qv_reply_text(s->ask("desc table")),
              "table_name\tcolumn_count\tline_count\thas_delete\thas_update\tparent_view_hidden\n"
              "t\t2\t2\tn\tn\tn\n");
    EXPECT_EQ(s->ask("refresh dirty tables"), success); // nothing is left pending
    for (const char *sql : {"create table u (a text)", "insert into u values ('p') ('q')",
                            "create merge table u (a text)", "refresh dirty tables"})
        ASSERT_EQ(s->ask(sql), success) << sql;
    EXPECT_EQ(qv_reply_text(s->ask("desc table u sql")), "sql\ncreate merge table u ( a text ) ;\n");
    EXPECT_TRUE(qv.running()) << qv.log();
}

// a table re-created with fewer columns left its views joining a column position
// the new version does not have: the refresh of those views read past the
// column list and ended the process; now it answers 35 and the server runs on
TEST_F(FuzzRegression, ViewOverARecreatedTableLosingTheJoinColumnIsRefused)
{
    for (const char *sql :
         {"create col_type k as text", "create table f (x text, a k)", "create table d (a k)",
          "insert into f values ('p', 'k1')", "insert into d values ('k1')",
          "create view v as select * from f, d where f.a = d.a", "refresh dirty views",
          "create table f (x text)"})
        ASSERT_EQ(s->ask(sql), success) << sql;
    EXPECT_EQ(s->ask("refresh dirty views"), error(35));
    EXPECT_TRUE(qv.running()) << qv.log();
    EXPECT_EQ(s->ask("desc view v sql").substr(0, 4), "sql\n");
}

// a view made over a table with a pending new version took its join columns
// from the new version but was filled at once from the current table, which
// lacks them: the make of its joins read a column array that is not there and
// ended the process; the view now waits, dirty, for the refresh that swaps the
// new version in
TEST_F(FuzzRegression, ViewOverATableWithAPendingVersionIsFilledByTheRefresh)
{
    for (const char *sql :
         {"create col_type c as text", "create table d (k c)", "create table f (n c)",
          "insert into d values ('a') ('b')", "insert into f values ('a') ('b') ('b')",
          "create table f (x text, n c)",
          "create view v as select * from f, d where f.n = d.k",
          "create view w as select * from f, f where f.n = f.n"})
        ASSERT_EQ(s->ask(sql), success) << sql;
    ASSERT_TRUE(qv.running()) << qv.output();
    EXPECT_EQ(qv_reply_text(s->ask("select_slow n, count(*) from v group by n")),
              "reponse\nview and table out of sync, refresh dirty view is needed\n");
    ASSERT_EQ(s->ask("refresh dirty views"), success);
    EXPECT_EQ(qv_reply_text(s->ask("select n, count(*) from v group by n")), "n\tcount(*)\na\t1\nb\t2\n");
    EXPECT_EQ(qv_reply_text(s->ask("select count(*) from w")), "count(*)\n3\n");
    EXPECT_TRUE(qv.running()) << qv.output();
}

// under continue_on_error, a refused statement with the explain hint answered
// "success": its error reply was replaced by the (empty) explain lines
TEST_F(FuzzRegression, RefusedExplainStatementShowsItsErrorUnderContinueOnError)
{
    QvSession anonymous(qv.port());
    ASSERT_EQ(anonymous.ask("continue_on_error"), success);
    for (const char *sql :
         {"--#QV explain\ncreate col_type c4 as number", "--#QV explain\nloop t (a) function f"})
        EXPECT_EQ(
            qv_reply_text(anonymous.ask(sql)),
            "reponse\nerror 98 (continue): not allowed: the session has no write right (log in first)\n")
            << sql;
    EXPECT_EQ(qv_reply_text(s->ask("desc col_type")), "col_type_name\tdata_type\tival_count\n");
}

// a like condition on a text column with no value yet read line 0 of its empty
// dictionary and ended the process
TEST_F(FuzzRegression, LikeOnAColumnWithoutValuesAnswers)
{
    ask_ok({"create table t (b text, n number)", "create view v as select * from t", "refresh dirty views"});
    for (const char *sql :
         {"select count(*) from v where b like 'v%'", "select b, sum(n) from v where b like 'v%' group by b"})
        EXPECT_FALSE(s->ask(sql).empty()) << sql;
    EXPECT_TRUE(qv.running()) << qv.log();
}

// a select whose only column is a quoted text has no operator column: building
// its reply read line 0 of the empty operator list and ended the process
TEST_F(FuzzRegression, SelectOfAQuotedTextAnswers)
{
    ask_ok({"create table t (b text, n number)", "insert into t values ('x', 1)",
            "create view v as select * from t", "refresh dirty views"});
    for (const char *sql : {"select_slow 'abc' from v", "select 'abc' from v", "select_slow 'abc'"})
        EXPECT_FALSE(s->ask(sql).empty()) << sql;
    EXPECT_TRUE(qv.running()) << qv.log();
}

// a select over a view with a refresh-online child whose run over the child
// failed (here its callback) left the first run's record "running": the next
// drop or refresh of the view waited for it for ever, holding the write gate
TEST_F(FuzzRegression, FailedChildRunOfASelectLeavesNoRunningSelectBehind)
{
    for (const char *sql :
         {"create col_type k as text", "create big table t (k k, n number, g text)",
          "create view w as select * from t", "insert into t values ('a','1','g1')('b','2','g2')",
          "refresh dirty views", "insert into t values ('c','5','g2')('d','7','g3')",
          "refresh_online dirty views"})
        ASSERT_EQ(s->ask(sql), qv_one_column("success")) << sql;
    ASSERT_NE(qv_reply_text(s->ask("desc view")).find("w_#refresh_online#_00001"), std::string::npos);
    for (const char *sql : {"select g, sum(n) from w group by g callback error('no')",
                            "select g, sum(n) from w group by g callback sort(2,'d')"})
        EXPECT_TRUE(qv_reply_text(s->ask(sql)).rfind("error ", 0) == 0) << sql;
    EXPECT_EQ(s->ask("select g, sum(n) from w group by g"),
              s->ask("--#QV no_cache\nselect g, sum(n) from w group by g"));
    EXPECT_EQ(s->ask("refresh dirty views"), qv_one_column("success"));
    EXPECT_EQ(s->ask("drop view w"), qv_one_column("success"));
    EXPECT_EQ(qv_reply_text(s->ask("desc view")).find("w\t"), std::string::npos);
}

// a table could name one column twice; a new version of a table that did so
// took the old lines into the first of the two columns only, and the sample
// feed of "exec values()" then read past the end of the other and ended the
// process
TEST_F(FuzzRegression, ColumnNamedTwiceIsRefused)
{
    ask_ok({"create table t (a text, x text)", "insert into t values ('a','b')('c','d')('e','f')"});
    for (const char *sql : {"create table u (a text, a number)", "create table u (a text, b text, a c1)",
                            "create table t (a text, x text, x text)", "create table t (x text, a text, x text)"})
        EXPECT_EQ(s->ask(sql), error(1)) << sql;
    EXPECT_EQ(qv_reply_text(s->ask("desc table")),
              "table_name\tcolumn_count\tline_count\thas_delete\thas_update\tparent_view_hidden\n"
              "t\t2\t3\tn\tn\tn\n");
    /* nothing is left waiting: a sound new version still swaps in with the lines */
    ask_ok({"create table t (a text, x text, y text)", "refresh dirty tables",
            "insert into t values ('g','h','i')"});
    EXPECT_EQ(qv_reply_text(s->ask("exec values()")), "table\tline\tcolumn\tival\tvalue\n"
                                                      "t\t10\t0\t10\ta\n"
                                                      "t\t10\t1\t10\tb\n"
                                                      "t\t10\t2\t10\tNO_DATA\n"
                                                      "t\t11\t0\t11\tc\n"
                                                      "t\t11\t1\t11\td\n"
                                                      "t\t11\t2\t10\tNO_DATA\n"
                                                      "t\t12\t0\t12\te\n"
                                                      "t\t12\t1\t12\tf\n"
                                                      "t\t12\t2\t10\tNO_DATA\n"
                                                      "t\t13\t0\t13\tg\n"
                                                      "t\t13\t1\t13\th\n"
                                                      "t\t13\t2\t11\ti\n");
    EXPECT_TRUE(qv.running()) << qv.log();
}

// "drop all" dropped a table's pending new version but kept the pair in the
// altered lists: the next table at the old position was taken for the old side
// of a pair whose new side was gone, and a view over it read a freed record
TEST_F(FuzzRegression, DropAllForgetsPendingTableVersions)
{
    ask_ok({"create table t (a text, b text)", "create table t (a text, b text, c text)", "drop all",
            "create col_type k as text", "create table t (a k, b text)", "create table u (a k, b text)",
            "insert into t values ('x', 'y')", "insert into u values ('x', 'z')",
            "create view v as select * from t, u where t.a = u.a",
            "refresh dirty views"});
    EXPECT_EQ(qv_reply_text(s->ask("desc table t sql")), "sql\ncreate table t ( a k , b text ) ;\n");
    EXPECT_EQ(qv_reply_text(s->ask("select_slow a, count(a) from v group by a")), "a\tcount(a)\nx\t1\n");
    EXPECT_TRUE(qv.running()) << qv.log();
}

// "refresh view" of a view made over a table with a pending new version took
// the join columns from the new version and filled the joins from the current
// table, which lacks them: the join map read a column array that is not there
// and ended the process. The view now waits for the refresh of dirty objects,
// which swaps the version in first.
TEST_F(FuzzRegression, RefreshOfAViewOverAPendingTableVersionWaitsForTheSwap)
{
    ask_ok({"create col_type c as text", "create table d (k c)", "create table f (n c)",
            "insert into d values ('a') ('b')", "insert into f values ('a') ('b') ('b')",
            "create table f (x text, n c)", "create view v as select * from f, d where f.n = d.k"});
    for (const char *sql : {"refresh view v", "refresh_force view v"})
        EXPECT_EQ(s->ask(sql), error(174)) << sql;
    ASSERT_TRUE(qv.running()) << qv.log();
    ASSERT_EQ(s->ask("refresh dirty views"), success);
    EXPECT_EQ(qv_reply_text(s->ask("select n, count(*) from v group by n")), "n\tcount(*)\na\t1\nb\t2\n");
    EXPECT_EQ(s->ask("refresh view v"), success);
    EXPECT_EQ(qv_reply_text(s->ask("select_slow n, count(*) from v group by n")), "n\tcount(*)\na\t1\nb\t2\n");
    EXPECT_TRUE(qv.running()) << qv.log();
}

// a refresh of the tables alone applies a pending delete and leaves the views
// over the table as they were: their relation lines still count the deleted
// line, and the sample feed of "exec values()" read a column past its end and
// ended the process. A relation line the table no longer holds reads as no line.
TEST_F(FuzzRegression, SamplesOfAViewNotRefreshedAfterADeleteReadNoLine)
{
    ask_ok({"create table t (a text, b text)",
            "insert into t values ('x1', 'y1') ('x2', 'y2') ('x3', 'y3') ('x4', 'y4')",
            "create view v as select * from t", "refresh dirty views", "delete t where a = 'x1'",
            "refresh dirty tables"});
    const std::string lines = "t\t10\t0\t11\tx2\nt\t10\t1\t11\ty2\n"
                              "t\t11\t0\t12\tx3\nt\t11\t1\t12\ty3\n"
                              "t\t12\t0\t13\tx4\nt\t12\t1\t13\ty4\n";
    EXPECT_EQ(qv_reply_text(s->ask("exec values()")),
              "table\tline\tcolumn\tival\tvalue\n" + lines + lines + "t\t13\t0\t0\tNO_REL\nt\t13\t1\t0\tNO_REL\n");
    ASSERT_TRUE(qv.running()) << qv.log();
    ASSERT_EQ(s->ask("refresh dirty views"), success);
    EXPECT_EQ(qv_reply_text(s->ask("exec values()")), "table\tline\tcolumn\tival\tvalue\n" + lines + lines);
    EXPECT_TRUE(qv.running()) << qv.log();
}

// a refresh of the tables alone swapped in a table's new definition and left
// the images of the views over it as they were: a column the table lost went
// with its dictionary, one made again started another, and a group-by over the
// old images took codes past the new dictionary's key space and read past the
// group table. Such a view's selects are refused until its images are rebuilt.
TEST_F(FuzzRegression, ViewImagesOverATableThatTookANewDefinitionAreRefusedUntilRebuilt)
{
    ask_ok({"create table t (a text, x text)",
            "insert into t values ('a1','x1') ('a2','x2') ('a3','x3') ('a4','x4') ('a5','x5') ('a6','x6') "
            "('a7','x7') ('a8','x8')",
            "create view v as select * from t", "refresh dirty views", "create table t (a text)",
            "refresh dirty tables", "create table t (a text, x text)", "refresh dirty tables"});
    EXPECT_EQ(qv_reply_text(s->ask("select x, count(*) from v group by x")),
              "reponse\nnot in memory, use select_slow\n");
    EXPECT_EQ(qv_reply_text(s->ask("select_slow x, count(*) from v group by x")),
              "reponse\nview and table out of sync, refresh dirty view is needed\n");
    ASSERT_TRUE(qv.running()) << qv.log();
    ask_ok({"insert into t values ('a9', 'y')", "refresh dirty views"});
    for (const char *sql : {"select x, count(*) from v group by x", "select_slow x, count(*) from v group by x"})
        EXPECT_EQ(qv_reply_text(s->ask(sql)), "x\tcount(*)\nNO_DATA\t8\ny\t1\n") << sql;
    EXPECT_TRUE(qv.running()) << qv.log();
}

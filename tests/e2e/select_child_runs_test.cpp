// Selects over a view whose lines are spread over several runs: the view and
// its refresh-online child, or the view and its partition views. Each
// statement must answer what it answers over the same lines in one view, and,
// where SQL can say it, what SQLite answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv_fixture.h"
#include "qv_result.h"

namespace
{

// t in two inserts of four lines; k has a col_type, g and c are plain texts
//   k c n g
//   a x 1 g1 | a z 5 g2
//   b y 2 g1 | b x 6 g2
//   a x 3 g1 | d y 7 g3
//   c z - g2 | d y 8 g3
const char *const FIRST_LINES = "('a','x','1','g1')('b','y','2','g1')('a','x','3','g1')('c','z','null','g2')";
const char *const LATER_LINES = "('a','z','5','g2')('b','x','6','g2')('d','y','7','g3')('d','y','8','g3')";

enum Layout { ONE_VIEW, WITH_CHILD, PARTITIONS, PARTITIONS_WITH_CHILD };
const char *const LAYOUT_NAMES[] = {"one view", "refresh-online child", "partition views",
                                    "partition views with a refresh-online child"};

struct Case {
    const char *select;
    std::vector<std::string> expected; // sorted result lines, or the error line
    const char *sql;                   // the same question for SQLite, or none
};

const Case CASES[] = {
    // a detail select_all lists the lines of every run, and no line that holds none
    {"select_all k, c from w",
     {"a x", "a x", "a z", "b x", "b y", "c z", "d y", "d y"},
     "select k, c from t"},
    // ... then each value of k that no passing line showed, with nulls
    {"select_all k, c, n from w where g = 'g2'", {"a z 5", "b x 6", "c z 0", "d NULL NULL"}, nullptr},
    {"select k, c from w", {"a x", "a x", "a z", "b x", "b y", "c z", "d y", "d y"}, "select k, c from t"},
    // a grouped select_all: every key of k, with a null where no line of any run passed
    {"select_all k, sum(n) from w where g = 'g1' group by k", {"a 4", "b 2", "c NULL", "d NULL"}, nullptr},
    {"select_all k, sum(n), count(c) from w group by k",
     {"a 9 3", "b 8 2", "c 0 1", "d 15 2"},
     "select k, coalesce(sum(n),0), count(c) from t group by k"},
    {"select g, sum(n) from w group by g",
     {"g1 6", "g2 11", "g3 15"},
     "select g, coalesce(sum(n),0) from t group by g"},
    // a rownum clause counts the rows of the view itself, which hold rows 1 to 4
    // in every layout, and clips its last row to them
    {"select g, sum(n) from w group by g rownum between 1 and 2", {"g1 3"}, nullptr},
    {"select g, sum(n), count(c) from w group by g rownum between 3 and 4", {"g1 3 1", "g2 0 1"}, nullptr},
    {"select k, c, n from w rownum between 2 and 3", {"a x 3", "b y 2"}, nullptr},
    {"select_all k, c from w rownum between 4 and 4", {"a NULL", "b NULL", "c z", "d NULL"}, nullptr},
    // a callback the reply script does not know fails the reply, whatever the runs
    {"select g, sum(n) from w group by g callback sort(2,'d')", {"error 76"}, nullptr},
};

class SelectChildRuns : public QvLoggedInTest
{
  protected:
    void build(Layout layout)
    {
        qv.set_param("SLEEP_AFTER_SQL", "n");
        if (layout == PARTITIONS || layout == PARTITIONS_WITH_CHILD)
            qv.set_param("PARTITION_LINE_COUNT", "3");
        start();
        ask_ok({"create col_type k as text", "create big table t (k k, c text, n number, g text)",
                "create view w as select * from t"});
        ASSERT_EQ(s->ask(std::string("insert into t values ") + FIRST_LINES), success);
        if (layout != ONE_VIEW) ask_ok({"refresh dirty views"});
        ASSERT_EQ(s->ask(std::string("insert into t values ") + LATER_LINES), success);
        bool online = layout == WITH_CHILD || layout == PARTITIONS_WITH_CHILD;
        ask_ok({online ? "refresh_online dirty views" : "refresh dirty views"});
        const char *child = layout == WITH_CHILD   ? "w_#refresh_online#_00001"
                            : layout == PARTITIONS ? "w_#partition#_00001"
                                                   : nullptr;
        if (child != nullptr) {
            ASSERT_NE(qv_reply_text(s->ask("desc view")).find(child), std::string::npos)
                << "the fixture must spread the lines over two runs";
        }
    }
    void check_all(Layout layout)
    {
        ASSERT_NO_FATAL_FAILURE(build(layout));
        QvSqlite db;
        ASSERT_EQ(db.exec("create table t (k text, c text, n real, g text);"
                          "insert into t values ('a','x',1,'g1'),('b','y',2,'g1'),('a','x',3,'g1'),"
                          "('c','z',NULL,'g2'),('a','z',5,'g2'),('b','x',6,'g2'),('d','y',7,'g3'),"
                          "('d','y',8,'g3')"),
                  "");
        for (const Case &c : CASES) {
            std::string reply = s->ask(c.select);
            std::vector<std::string> got = reply.rfind("error ", 0) == 0
                                               ? std::vector<std::string>{qv_reply_text(reply).substr(0, 9)}
                                               : qv_sorted_lines(reply);
            EXPECT_EQ(got, c.expected) << c.select << " over " << LAYOUT_NAMES[layout];
            if (c.sql == nullptr) continue;
            std::string error;
            std::vector<QvRow> expected = db.rows(c.sql, &error);
            ASSERT_EQ(error, "") << c.sql;
            EXPECT_EQ(qv_compare_rows(qv_table_from_reply(reply).rows, expected), "")
                << c.select << " over " << LAYOUT_NAMES[layout];
        }
        check_slow(layout);
    }
    // A slow select reads the tables through the view's relation matrix, which
    // an online refresh leaves behind its table: over a refresh-online child the
    // statement is refused as a whole, never answered from the lines of one run.
    void check_slow(Layout layout)
    {
        const char *sql = "select_slow g, sum(n) from w group by g";
        const std::vector<std::string> all_lines = {"g1 6", "g2 11", "g3 15"};
        if (layout == WITH_CHILD) {
            EXPECT_EQ(qv_sorted_lines(s->ask(sql)),
                      std::vector<std::string>{"view and table out of sync, refresh dirty view is needed"});
            ask_ok({"refresh dirty views"});
        }
        EXPECT_EQ(qv_sorted_lines(s->ask(sql)), all_lines) << LAYOUT_NAMES[layout];
    }
};

TEST_F(SelectChildRuns, OneViewAnswers)
{
    check_all(ONE_VIEW);
}
TEST_F(SelectChildRuns, RefreshOnlineChildAnswersAsOneView)
{
    check_all(WITH_CHILD);
}
TEST_F(SelectChildRuns, PartitionViewsAnswerAsOneView)
{
    check_all(PARTITIONS);
}
TEST_F(SelectChildRuns, PartitionViewsWithARefreshOnlineChildAnswerAsOneView)
{
    check_all(PARTITIONS_WITH_CHILD);
}

} // namespace

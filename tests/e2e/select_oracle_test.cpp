// Selects through a real session checked against SQLite: the same star loaded
// into both, the same questions asked in both dialects, every result compared
// row by row (numbers within float rounding), once as select (often and rare
// images) and once as select_slow (the arrays). The sequence counts have a
// long fact table of their own, read by several kernel slices.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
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
    std::string qv;
    std::string sql;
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

// a server and an SQLite database, and the comparison of their answers
class SelectOracleBase : public ::testing::Test
{
  protected:
    void start()
    {
        qv.set_param("SLEEP_AFTER_SQL", "n");
        qv.start_background();
        ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();
        s = std::make_unique<QvSession>(qv.port());
        ASSERT_NE(s->ask(QV_SAMPLE_RW_LOGIN).find("RW\x01"), std::string::npos);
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
    std::vector<QvRow> sqlite_rows(const std::string &sql)
    {
        std::string error;
        std::vector<QvRow> rows = db.rows("select " + sql, &error);
        EXPECT_EQ(error, "") << sql;
        return rows;
    }
    void check(const std::string &first_word, const std::string &question, const std::vector<QvRow> &expected)
    {
        std::string statement = first_word + " " + question;
        std::string reply = s->ask(statement);
        ASSERT_FALSE(reply.empty()) << statement;
        ASSERT_EQ(reply.back(), '\x01') << statement;
        ASSERT_NE(reply.rfind("error ", 0), 0u) << statement << ": " << reply << tail();
        EXPECT_EQ(qv_compare_rows(qv_table_from_reply(reply).rows, expected), "") << statement;
    }
    void check(const std::string &first_word, const Question &q)
    {
        check(first_word, q.qv, sqlite_rows(q.sql));
    }

    QvServer qv;
    std::unique_ptr<QvSession> s;
    QvSqlite db;
};

class SelectOracle : public SelectOracleBase
{
  protected:
    void SetUp() override
    {
        qv.set_param("PARETO_LIMIT", "0.7"); // the last values of each fact column are rare
        start();
        if (HasFatalFailure()) return;
        for (const std::string &sql : qv_star_statements()) ASSERT_EQ(s->ask(sql), success) << sql;
        ASSERT_EQ(s->ask("refresh dirty views"), success);
        ASSERT_EQ(qv_star_load(db), "");
    }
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

// Conditions a where index answers wholly or in part: the index's condition
// with a group by on its column, a second condition on that column, one on
// another dimension, a "nin" whose map passes null.
const Question INDEX_QUESTIONS[] = {
    {"region, family, sum(amount), count(qty) from v where region in ('north','east') "
     "group by region, family",
     "region, family, coalesce(sum(amount),0), count(qty) from v where region in ('north','east') "
     "group by region, family"},
    {"family, count(qty), sum(amount) from v where region = 'north' and region in ('north','south') "
     "group by family",
     "family, count(qty), coalesce(sum(amount),0) from v where region = 'north' and region in "
     "('north','south') group by family"},
    {"brand, sum(qty) from v where region = 'south' and family = 'food' group by brand",
     "brand, sum(qty) from v where region = 'south' and family = 'food' group by brand"},
    {"city, segment, sum(qty) from v where family in ('tools','toys') and segment = 'pro' "
     "group by city, segment",
     "city, segment, sum(qty) from v where family in ('tools','toys') and segment = 'pro' "
     "group by city, segment"},
    {"region, sum(amount) from v where region nin ('north','east') group by region",
     "region, coalesce(sum(amount),0) from v where region not in ('north','east') or region is null "
     "group by region"},
    {"family, sum(amount) from v where region in ('north','north','east') group by family",
     "family, coalesce(sum(amount),0) from v where region in ('north','east') group by family"},
    {"sum(amount), count(qty) from v where month = 'm2'",
     "coalesce(sum(amount),0), count(qty) from v where month = 'm2'"},
};

// the same questions with the lines read through a where index wherever one
// fits, whatever share of the view it reads
TEST_F(SelectOracle, SelectThroughAWhereIndexAnswersAsSqlite)
{
    size_t from = qv.log().size();
    for (const Question &q : QUESTIONS) check("--#QV use_index verbose\nselect", q);
    for (const Question &q : INDEX_QUESTIONS) {
        check("--#QV use_index verbose\nselect", q);
        check("select_slow", q);
    }
    EXPECT_NE(qv.log().substr(from).find("function f_max_perf_run_where_index"), std::string::npos) << tail();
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

// A long fact table for the sequence counts: enough lines for three often
// slices (a slice holds at least a million lines), groups whose runs of equal
// codes cross the slice borders, and nulls, which do not split a run.
const unsigned int SEQ_LINES = 2100000;
const unsigned int SEQ_SLICE = 1000000;

struct SeqLine {
    std::string grp, code, qty;
};

std::vector<SeqLine> _make_seq_lines()
{
    std::vector<SeqLine> out(SEQ_LINES);
    unsigned int seed = 777;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) & 0xffffff;
    };
    const char *codes[] = {"a", "b", "c", "d"};
    std::string current[6];
    for (unsigned int i = 0; i < SEQ_LINES; i++) {
        unsigned int g = next() % 6, r = next() % 100;
        if (current[g].empty() || r < 30) current[g] = codes[next() % 4];
        unsigned int q = next() % 50;
        out[i] = {"g" + std::to_string(g), r >= 95 ? "null" : current[g],
                  q == 0 ? "null" : std::to_string(1 + q % 3)};
    }
    // the runs at the two borders: one that crosses, one that changes there
    out[SEQ_SLICE - 1] = {"g6", "x", "1"};
    out[SEQ_SLICE] = {"g6", "x", "1"};
    out[2 * SEQ_SLICE - 1] = {"g6", "y", "2"};
    out[2 * SEQ_SLICE] = {"g6", "z", "2"};
    // a run around a middle slice that holds only nulls of its group
    out[SEQ_SLICE - 2] = {"g7", "x", "3"};
    out[SEQ_SLICE + 5] = {"g7", "null", "null"};
    out[2 * SEQ_SLICE - 5] = {"g7", "null", "null"};
    out[2 * SEQ_SLICE + 1] = {"g7", "x", "3"};
    // a group without a code
    out[7] = {"g8", "null", "1"};
    out[SEQ_SLICE + 7] = {"g8", "null", "2"};
    return out;
}

// countsequence in SQL: a line opens a run when its value is not null and
// differs from the previous non-null value of its group in line order
std::string _prev_sql(const std::string &col, const std::string &by)
{
    return "lag(" + col + ") over (partition by " + (by.empty() ? "" : by + ", ") + col +
           " is null order by line) prev_" + col;
}
std::string _runs_sql(const std::string &col)
{
    return "sum(" + col + " is not null and (prev_" + col + " is null or prev_" + col + " <> " + col + "))";
}

const Question SEQ_QUESTIONS[] = {
    {"grp, countsequence(code), countsequence(qty) from w group by grp",
     "grp, " + _runs_sql("code") + ", " + _runs_sql("qty") + " from (select *, " + _prev_sql("code", "grp") +
         ", " + _prev_sql("qty", "grp") + " from w) group by grp"},
    {"countsequence(code) from w",
     _runs_sql("code") + " from (select *, " + _prev_sql("code", "") + " from w)"},
    {"kind, countsequence(code) from w where grp in ('g1','g2','g6','g7') group by kind",
     "kind, " + _runs_sql("code") + " from (select *, " + _prev_sql("code", "kind") +
         " from w where grp in ('g1','g2','g6','g7')) group by kind"},
};

const std::vector<std::pair<std::string, std::string>> SEQ_GROUPS = {
    {"g0", "even"}, {"g1", "odd"},  {"g2", "even"}, {"g3", "odd"}, {"g4", "even"},
    {"g5", "odd"},  {"g6", "even"}, {"g7", "odd"},  {"g8", "even"}};

class SelectOracleSequence : public SelectOracleBase
{
  protected:
    void SetUp() override
    {
        qv.set_param("LOG_VERBOSE", "y"); // the kernel threads of a select are logged
        start();
        if (HasFatalFailure()) return;
        std::string csv = "grp,code,qty\n", sql, groups, sql_groups;
        for (const auto &g : SEQ_GROUPS) {
            groups += "('" + g.first + "','" + g.second + "')";
            sql_groups += (sql_groups.empty() ? "('" : ",('") + g.first + "','" + g.second + "')";
        }
        const std::vector<SeqLine> lines = _make_seq_lines();
        for (size_t i = 0; i < lines.size(); i++) {
            const SeqLine &l = lines[i];
            csv += l.grp + "," + l.code + "," + l.qty + "\n";
            sql += std::string(i % 10000 == 0 ? ";insert into seqs values ('" : ",('") + l.grp + "'," +
                   (l.code == "null" ? "NULL" : "'" + l.code + "'") + "," +
                   (l.qty == "null" ? "NULL" : l.qty) + ")";
        }
        std::filesystem::create_directories(qv.path("../STORAGE/CSV/seqs"));
        qv.write_file("../STORAGE/CSV/seqs/seqs.csv", csv);
        for (const std::string &st :
             {std::string("create col_type grp as text"),
              std::string("create merge table grps (grp grp, kind text)"),
              std::string("create big table seqs (grp grp, code text, qty number)"),
              "insert into grps values " + groups,
              std::string("insert into seqs select * from file('seqs.csv')"),
              std::string("create view w as select * from seqs, grps where seqs.grp = grps.grp"),
              std::string("refresh dirty views")})
            ASSERT_EQ(s->ask(st, 300000), success) << st;
        ASSERT_EQ(db.exec("create table grps (grp text, kind text);"
                          "create table seqs (grp text, code text, qty real);"
                          "insert into grps values " +
                          sql_groups + ";begin" + sql +
                          ";commit;create view w as select s.rowid as line, s.grp, s.code, s.qty, g.kind "
                          "from seqs s join grps g on s.grp = g.grp;"),
                  "");
    }
};

TEST_F(SelectOracleSequence, CountsequenceAnswersAsSqliteAcrossSlices)
{
    for (const Question &q : SEQ_QUESTIONS) {
        std::vector<QvRow> expected = sqlite_rows(q.sql);
        check("select", q.qv, expected);
        check("select_slow", q.qv, expected);
    }
    // the fixture is a fair test of the merge only when the kernels ran three often slices
    EXPECT_NE(qv.log().find("thread_count : 3"), std::string::npos) << tail();
}

// the kernel thread counts a log piece names, in order
std::vector<unsigned int> _thread_counts(const std::string &log)
{
    std::vector<unsigned int> out;
    const std::string key = "thread_count : ";
    for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1))
        out.push_back((unsigned int)std::stoul(log.substr(at + key.size())));
    return out;
}

// Lines read through the where index (forced: they are more than a tenth of
// the view) over several often slices, each border inside a group's lines:
// in ascending order, and for countsequence in the order of the view's lines.
TEST_F(SelectOracleSequence, AnIndexReadOverSeveralSlicesAnswersAsSqlite)
{
    const std::string where = " from w where grp in ('g0','g2','g3','g5','g7')";
    const Question questions[] = {
        {"grp, sum(qty), count(qty), count(code), min(qty), max(qty)" + where + " group by grp",
         "grp, coalesce(sum(qty),0), count(qty), count(code), coalesce(min(qty),0), coalesce(max(qty),0)" +
             where + " group by grp"},
        {"kind, code, sum(qty)" + where + " and code in ('a','c','x') group by kind, code",
         "kind, code, coalesce(sum(qty),0)" + where + " and code in ('a','c','x') group by kind, code"},
        {"grp, countsequence(code)" + where + " group by grp",
         "grp, " + _runs_sql("code") + " from (select *, " + _prev_sql("code", "grp") + where +
             ") group by grp"},
    };
    // one group's lines: sorted by the kernel threads, then read in slices of
    // 65536 positions or more
    const Question one_group = {
        "kind, sum(qty), count(code) from w where grp in ('g3') group by kind",
        "kind, coalesce(sum(qty),0), count(code) from w where grp in ('g3') group by kind"};
    size_t from = qv.log().size();
    for (const Question &q : questions) check("--#QV use_index\nselect", q);
    size_t one_from = qv.log().size();
    check("--#QV use_index\nselect", one_group);
    const std::string log = qv.log().substr(from);
    EXPECT_NE(log.find("function f_max_perf_run_where_index"), std::string::npos) << tail();
    for (unsigned int n : _thread_counts(log)) EXPECT_GE(n, 2u) << tail();
    EXPECT_EQ(_thread_counts(qv.log().substr(one_from)), std::vector<unsigned int>{6}) << tail();
}

} // namespace

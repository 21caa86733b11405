// What selects share between statements and sessions, seen through real
// sessions and the server's log: finished replies kept in the reply cache, and
// value checks (a condition on another view, a Lua formula) computed once and
// shared until the data they read is refreshed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qv_client_io.h"
#include "qv_fixture.h"
#include "qv_harness.h"
#include "qv_result.h"

namespace
{

// w reads t; wk reads kt, which labels the k values (a and b L1, c L2)
//   k c n g
//   a x 1 g1
//   b y 2 g1
//   a x 3 g2
//   c z 4 g2
//   b x 5 g2
//   c y 6 g1
const char *const FIXTURE[] = {
    "create col_type k as text",
    "create table t (k k, c text, n number, g text)",
    "insert into t values ('a','x','1','g1')('b','y','2','g1')('a','x','3','g2')('c','z','4','g2')"
    "('b','x','5','g2')('c','y','6','g1')",
    "create view w as select * from t",
    "create table kt (k k, label text)",
    "insert into kt values ('a','L1')('b','L1')('c','L2')",
    "create view wk as select * from kt",
    "refresh dirty views",
};

// counts the value calls of a where formula in the file seen.txt of the run tree
const char *const SEEN_FUNCTION = "\nfunction qv_test_seen(x)\n"
                                  "  local f = io.open('seen.txt', 'a')\n"
                                  "  f:write(tostring(x), '\\n')\n"
                                  "  f:close()\n"
                                  "  return x ~= nil\n"
                                  "end\n";

class SelectCache : public QvLoggedInTest
{
  protected:
    void start_with_fixture()
    {
        qv.set_param("SLEEP_AFTER_SQL", "n");
        start();
        for (const char *sql : FIXTURE) ask_ok({sql});
    }
    std::unique_ptr<QvSession> reader()
    {
        auto r = std::make_unique<QvSession>(qv.port());
        EXPECT_NE(r->ask(QV_SAMPLE_R_LOGIN).find("R\x01"), std::string::npos);
        return r;
    }
    size_t logged(const std::string &text)
    {
        std::string log = qv.log();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
        return n;
    }
    std::vector<std::string> lines(QvSession &session, const std::string &sql)
    {
        std::string reply = session.ask(sql);
        EXPECT_NE(reply.rfind("error ", 0), 0u) << sql << ": " << reply << "\n" << qv_log_tail(qv.log());
        return qv_sorted_lines(reply);
    }
};

// one parse per select that is built; a reply from the cache is not parsed
const char *const BUILT = "  -> elapsed (parsing)";

TEST_F(SelectCache, AReplyIsBuiltOnceUntilItsTextTheSettingsOrItsViewChange)
{
    start_with_fixture();
    auto other = reader();
    const std::string sql = "select g, sum(n) from w group by g";
    // the slow form reads the arrays, so it answers right after a refresh of the view alone
    const std::string on_wk = "select_slow label, count(k) from wk group by label";
    const std::vector<std::string> sums = {"g1 9", "g2 12"}, labels = {"L1 2", "L2 1"};
    struct Step {
        const char *before; // a statement sent first, or ""
        bool by_other;      // asked by the second session
        std::string sql;
        bool built;
    };
    const Step steps[] = {
        {"", false, sql, true},
        {"", false, sql, false},
        {"", true, sql, false}, // another session, the same driver version
        {"", false, sql + " ", true},
        {"", false, "--#QV no_cache\n" + sql, true},
        {"", false, sql, false}, // the hinted statement left the entry alone
        {"set cache = n", false, sql, true},
        {"", false, sql, true},
        {"set cache = y", false, sql, false},
        {"refresh cache", false, sql, true},
        {"", false, sql, false},
        {"", false, on_wk, true},
        {"", false, on_wk, false},
        {"refresh view wk", false, on_wk, true},
        {"", false, sql, false}, // the refresh of wk dropped only the entries of wk
        {"", true, sql, false},
    };
    int n = 0;
    for (const Step &step : steps) {
        n++;
        if (step.before[0] != 0) ask_ok({step.before});
        size_t builds = logged(BUILT);
        std::vector<std::string> got = lines(step.by_other ? *other : *s, step.sql);
        EXPECT_EQ(got, step.sql == on_wk ? labels : sums) << "step " << n << ": " << step.sql;
        EXPECT_EQ(logged(BUILT), builds + (step.built ? 1 : 0))
            << "step " << n << " (" << step.before << ") " << step.sql;
    }
}

TEST_F(SelectCache, AConditionOnAnotherViewIsComputedOnceForConcurrentSessions)
{
    start_with_fixture();
    const std::string computed = "SQL other view succeed";
    // different texts, so that neither reply comes from the reply cache
    const std::string where = " from w where wk.label = 'L1' group by g";
    const std::vector<std::string> l1 = {"g1 3", "g2 8"};
    auto other = reader();
    std::atomic<int> ready{0};
    std::vector<std::string> got_s, got_other;
    std::thread a([&] {
        ready++;
        while (ready.load() < 2) std::this_thread::yield();
        got_s = lines(*s, "select g, sum(n)" + where);
    });
    std::thread b([&] {
        ready++;
        while (ready.load() < 2) std::this_thread::yield();
        got_other = lines(*other, "select g , sum(n)" + where);
    });
    a.join();
    b.join();
    EXPECT_EQ(got_s, l1);
    EXPECT_EQ(got_other, l1);
    EXPECT_EQ(logged(computed), 1u) << "one computation for both sessions\n" << qv_log_tail(qv.log());
    EXPECT_EQ(logged("computing col_type_check"), 2u) << "both asked for it";

    // private checks on request: each such statement computes its own
    EXPECT_EQ(lines(*s, "--#QV no_cache\nselect g, sum(n)" + where), l1);
    EXPECT_EQ(logged(computed), 2u) << "no_cache";
    ask_ok({"set cache = n"});
    EXPECT_EQ(lines(*s, "select g,sum(n)" + where), l1);
    EXPECT_EQ(logged(computed), 3u) << "CACHE n";
    ask_ok({"set cache = y"});
    EXPECT_EQ(lines(*s, "select  g, sum(n)" + where), l1);
    EXPECT_EQ(logged(computed), 3u) << "the pooled check is still shared";

    // new data in the view the condition reads: the refresh drops the check, and
    // the next statement sees e labelled L1 (a stale check would leave g3 out)
    ask_ok({"insert into kt values ('e','L1')", "insert into t values ('e','y','7','g3')",
            "refresh dirty views"});
    EXPECT_EQ(lines(*other, "select g, sum(n)  " + where),
              (std::vector<std::string>{"g1 3", "g2 8", "g3 7"}));
    EXPECT_EQ(logged(computed), 4u) << "computed again after the refresh";
    EXPECT_EQ(lines(*s, "select g, sum(n)   " + where), (std::vector<std::string>{"g1 3", "g2 8", "g3 7"}));
    EXPECT_EQ(logged(computed), 4u) << "and shared again";
}

TEST_F(SelectCache, AFormulaCheckCallsItsFormulaOncePerValueNotPerLine)
{
    qv.write_file("_FUNCTIONS/quelvanix.lua", qv.read_file("_FUNCTIONS/quelvanix.lua") + SEEN_FUNCTION);
    start_with_fixture();
    const std::string where = " from w where qv_test_seen ( c ) group by g";
    EXPECT_EQ(lines(*s, "select g, sum(n)" + where), (std::vector<std::string>{"g1 9", "g2 12"}));
    // the parse's trial run with 1.123, then each of the three values of c once,
    // though the view has six lines
    std::vector<std::string> seen = qv_lines(qv.read_file("seen.txt"));
    ASSERT_FALSE(seen.empty()) << qv_log_tail(qv.log());
    EXPECT_EQ(seen.front(), "1.123");
    std::sort(seen.begin() + 1, seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"1.123", "x", "y", "z"}));
    // another session with the same condition: only its parse's trial run
    auto other = reader();
    EXPECT_EQ(lines(*other, "select g, count(k)" + where), (std::vector<std::string>{"g1 3", "g2 3"}));
    EXPECT_EQ(qv_lines(qv.read_file("seen.txt")).size(), 5u) << "the check was shared";
}

TEST_F(SelectCache, ValuesOfAConditionOnAnotherViewStayLiterals)
{
    start_with_fixture();
    // with the value pasted as statement text the sub-select would read
    // label = 'x' or label = 'L1'; as a literal it matches no label
    EXPECT_EQ(lines(*s, "select g, sum(n) from w where wk.label = 'x'' or label = ''L1' group by g"),
              std::vector<std::string>{});
    EXPECT_EQ(
        lines(*s, "select g, sum(n) from w where wk.label in ('L2', 'x'' ) or ( label = ''L1') group by g"),
        (std::vector<std::string>{"g1 6", "g2 4"}));
    ask_ok({"insert into kt values ('d','it''s')", "insert into t values ('d','x','7','g1')",
            "refresh dirty views"});
    EXPECT_EQ(lines(*s, "select g, sum(n) from w where wk.label = 'it''s' group by g"),
              std::vector<std::string>{"g1 7"});
}

TEST_F(SelectCache, AFailedCheckAnswersItsErrorToEverySessionThatAsked)
{
    start_with_fixture();
    // the parse's trial run passes (x = 1.123); the check fails at the values 5 and 6
    const std::string where = " from w where assert ( n < 5 ) group by g";
    auto other = reader();
    std::atomic<int> ready{0};
    std::string reply_s, reply_other;
    std::thread a([&] {
        ready++;
        while (ready.load() < 2) std::this_thread::yield();
        reply_s = s->ask("select g, sum(n)" + where);
    });
    std::thread b([&] {
        ready++;
        while (ready.load() < 2) std::this_thread::yield();
        reply_other = other->ask("select g , sum(n)" + where);
    });
    a.join();
    b.join();
    EXPECT_TRUE(qv_is_error(reply_s, 151)) << reply_s;
    EXPECT_TRUE(qv_is_error(reply_other, 151)) << reply_other;
    // the failed check is never found again: a later statement computes its own
    EXPECT_TRUE(qv_is_error(s->ask("select g,sum(n)" + where), 151));
    EXPECT_EQ(lines(*s, "select g, sum(n) from w where assert ( n < 100 ) group by g"),
              (std::vector<std::string>{"g1 9", "g2 12"}));
}

} // namespace

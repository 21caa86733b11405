// The reply's scripting state outlives its statement: whatever one statement
// leaves in it (a callback's globals, library fields or metatables it changed,
// the export globals, a failing callback, a spent budget) never reaches the
// reply of the next statement, of the same session or of sessions that run at
// the same time.
#include <gtest/gtest.h>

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

const char *const FIXTURE[] = {
    "create table t (g text, n number)",
    "insert into t values ('g1','1')('g1','2')('g2','5')('g3','7')",
    "create view w as select * from t",
    "refresh dirty views",
};

const std::string SELECT = "--#QV no_cache\nselect g, sum(n) from w group by g";
// a callback that fails on anything a new state would not show it
const std::string CHECK = SELECT + " callback assert(qv_mark == nil and string.qv_mark == nil and "
                                   "with_results.qv_mark == nil and math.floor ~= nil and "
                                   "getmetatable(string) == nil and "
                                   "string.char(97):upper() == string.char(65))";

void start(QvServer &qv)
{
    qv.set_param("SLEEP_AFTER_SQL", "n");
    qv.start_background();
    ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();
}

void login_and_fill(QvSession &s)
{
    ASSERT_NE(s.ask(QV_SAMPLE_RW_LOGIN).find("RW\x01"), std::string::npos);
    for (const char *sql : FIXTURE) ASSERT_EQ(s.ask(sql), success) << sql;
}

} // namespace

TEST(ReplyState, NothingOfOneStatementReachesTheNextReply)
{
    QvServer qv;
    start(qv);
    QvSession s(qv.port());
    login_and_fill(s);
    const std::string plain = s.ask(SELECT);
    ASSERT_EQ(plain.rfind("error", 0), std::string::npos) << plain;
    ASSERT_EQ(s.ask(CHECK), plain) << qv_log_tail(qv.log());

    struct Case {
        const char *why;
        std::vector<std::string> statements; // what the next reply must not see
    };
    const std::vector<Case> cases = {
        {"a callback's global", {SELECT + " callback qv_mark = 1"}},
        {"library fields", {SELECT + " callback string.qv_mark = 1 math.floor = nil"}},
        {"a library's metatable", {SELECT + " callback setmetatable(string, {qv_mark = 1})"}},
        {"the strings' metatable", {SELECT + " callback getmetatable(string.char(97)).__index = {}"}},
        {"a script table's field", {SELECT + " callback with_results.qv_mark = 1"}},
        {"a failing callback", {SELECT + " callback qv_mark = 1 error(qv_mark)"}},
        {"the export's globals", {SELECT + " export to tmp_file ( 'sums.csv' )"}},
        {"a spent budget",
         {"set LUA_INSTRUCTION_BUDGET = 100000", SELECT + " callback qv_mark = 1 while true do end",
          "set LUA_INSTRUCTION_BUDGET = default"}},
    };
    for (const Case &c : cases) {
        for (const std::string &sql : c.statements) s.ask(sql);
        EXPECT_EQ(s.ask(SELECT), plain) << c.why << "\n" << qv_log_tail(qv.log());
        EXPECT_EQ(s.ask(CHECK), plain) << c.why << "\n" << qv_log_tail(qv.log());
    }
}

// many sessions at once, each leaving its mark in the states it gives back
TEST(SelectConcurrency, RepliesOfSessionsAtOnceSeeNothingOfEachOther)
{
    const int SESSIONS = 12, ROUNDS = 20;
    QvServer qv;
    start(qv);
    QvSession first(qv.port());
    login_and_fill(first);
    const std::string plain = first.ask(SELECT);
    ASSERT_EQ(plain.rfind("error", 0), std::string::npos) << plain;
    std::vector<std::unique_ptr<QvSession>> sessions;
    for (int i = 0; i < SESSIONS; i++) {
        sessions.push_back(std::make_unique<QvSession>(qv.port()));
        ASSERT_NE(sessions.back()->ask(QV_SAMPLE_R_LOGIN).find("R\x01"), std::string::npos);
    }
    std::vector<int> wrong(SESSIONS, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < SESSIONS; i++)
        threads.emplace_back([&, i] {
            const std::string mark = SELECT + " callback qv_mark = " + std::to_string(i + 1) +
                                     " string.qv_mark = qv_mark with_results.qv_mark = qv_mark";
            for (int r = 0; r < ROUNDS; r++) {
                wrong[i] += sessions[i]->ask(mark) != plain;
                wrong[i] += sessions[i]->ask(CHECK) != plain;
            }
        });
    for (std::thread &t : threads) t.join();
    for (int i = 0; i < SESSIONS; i++) EXPECT_EQ(wrong[i], 0) << "session " << i << "\n" << qv_log_tail(qv.log());
}

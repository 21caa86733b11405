// Budgets of client Lua through real sessions: a login, an exec or a callback
// that never ends or grows without bound answers its budget's error code, holds
// no lock that other sessions wait for, and leaves no memory behind; and a
// login cannot change what later logins see.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qv_client_io.h"
#include "qv_harness.h"

namespace
{

const std::string RW_REPLY = "login\nlogged in, read and write\nRW\x01";
const std::string INSTRUCTIONS_SPENT = "error 240\x01";
const std::string MEMORY_SPENT = "error 241\x01";

// eight strings of 64 MB: about 1 GB when nothing stops it
const std::string HOARD = "local t = {} for i = 1, 8 do t[i] = string.rep('x', 2^26) .. i end";

class ClientLua : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        qv.set_param("SLEEP_AFTER_SQL", "n");
        qv.start_background();
        ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();
    }
    // the server's resident memory in kB
    long rss_kb() const
    {
        std::ifstream status("/proc/" + std::to_string(qv.pid()) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return -1;
    }
    QvServer qv;
};

} // namespace

TEST_F(ClientLua, EndlessTextAnswersTheBudgetErrorWhileOtherSessionsGoOn)
{
    // a login needs no right: anyone could send it
    auto endless = std::async(std::launch::async, [this] {
        QvSession s(qv.port());
        return s.ask("exec security_login('a','b') while true do end", 120000);
    });
    QvSession other(qv.port());
    ASSERT_EQ(other.ask(QV_SAMPLE_RW_LOGIN), RW_REPLY);
    EXPECT_EQ(other.ask("create col_type c1 as text"), qv_one_column("success"));
    EXPECT_EQ(other.ask("desc col_type").rfind("col_type_name\t", 0), 0u);
    EXPECT_EQ(endless.get(), INSTRUCTIONS_SPENT);

    // every kind of client text, and a text that catches the error to go on
    const struct {
        const char *statement;
        const std::string &reply;
    } cases[] = {
        {"exec security_login('a','b') while true do pcall(function() while true do end end) end",
         INSTRUCTIONS_SPENT},
        {"exec show() local n = 0 while true do n = n + 1 end", INSTRUCTIONS_SPENT},
        {"desc col_type cb while true do end", INSTRUCTIONS_SPENT},
        {"exec security_login('a','b') local co = coroutine.wrap(function() while true do end end) co()",
         INSTRUCTIONS_SPENT},
    };
    for (const auto &c : cases) EXPECT_EQ(other.ask(c.statement, 120000), c.reply) << c.statement;
    // a library loop that runs no instruction and takes no memory ends too
    QvSession third(qv.port());
    EXPECT_EQ(third.ask("exec security_login('a','b') local s = ('').rep('', 2^40) .. string.rep('', 2^40)"),
              "login\nlogin failed\nKO\x01");
    // the session and the server go on
    EXPECT_EQ(other.ask("create col_type c2 as text"), qv_one_column("success"));
    QvSession late(qv.port());
    EXPECT_EQ(late.ask(QV_SAMPLE_RW_LOGIN), RW_REPLY);
}

// With the largest instruction budget an endless text runs far longer than a few
// statements take: if a login, an exec or a callback held a lock while its text
// runs, the other session's statements would only be answered after it.
TEST(ClientLuaLocks, OtherSessionsAreAnsweredWhileClientTextsRun)
{
    QvServer qv;
    qv.set_param("SLEEP_AFTER_SQL", "n");
    qv.set_param("LOG_VERBOSE", "y"); // the lines of the requests read
    qv.set_param("LUA_INSTRUCTION_BUDGET", "4294967295");
    qv.start_background();
    ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();
    auto count = [&qv](const std::string &what) {
        std::string log = qv.log();
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) n++;
        return n;
    };
    const std::string read_secret = std::string("#3 reading  ") + "exec security <redacted>";
    const char *const endless[] = {
        "exec security_login('a','b') while true do end",
        "exec show() while true do end",
        "desc col_type cb while true do end",
    };
    std::vector<std::unique_ptr<QvSession>> runners;
    for (size_t i = 0; i < std::size(endless); i++) {
        runners.push_back(std::make_unique<QvSession>(qv.port()));
        ASSERT_EQ(runners.back()->ask(QV_SAMPLE_RW_LOGIN), RW_REPLY);
    }
    QvSession other(qv.port());
    ASSERT_EQ(other.ask(QV_SAMPLE_RW_LOGIN), RW_REPLY);
    const size_t secrets_before = count(read_secret);

    std::vector<std::future<std::string>> replies;
    for (size_t i = 0; i < std::size(endless); i++)
        replies.push_back(std::async(
            std::launch::async, [&runners, &endless, i] { return runners[i]->ask(endless[i], 600000); }));
    // every endless text has been read by the server before the others start
    for (int polls = 0; polls < 6000 && (count(read_secret) < secrets_before + 2 ||
                                         count("#3 reading  desc col_type cb while true do end") == 0);
         polls++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(count(read_secret), secrets_before + 2) << qv.log();

    // logins, creates, descs and data-model questions go on, twice over
    for (int round = 0; round < 2; round++) {
        const std::string ct = "free" + std::to_string(round);
        EXPECT_EQ(other.ask(QV_SAMPLE_RW_LOGIN), RW_REPLY);
        EXPECT_EQ(other.ask("create col_type " + ct + " as text"), qv_one_column("success"));
        EXPECT_EQ(other.ask("desc col_type " + ct),
                  "col_type_name\tdata_type\tival_count\n" + ct + "\ttext\t0\n\x01");
        EXPECT_EQ(other.ask("exec show()").rfind("error", 0), std::string::npos);
        EXPECT_EQ(other.ask("desc col_type cb local n = 0").rfind("col_type_name\t", 0), 0u);
    }
    for (size_t i = 0; i < replies.size(); i++)
        EXPECT_EQ(replies[i].wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << endless[i] << " ended before the other session's statements were answered";
    qv.stop(); // ends the endless texts' connections
    for (auto &r : replies) r.get();
}

TEST_F(ClientLua, HoardingTextAnswersTheMemoryErrorAndLeavesNoMemoryBehind)
{
    QvSession s(qv.port());
    ASSERT_EQ(s.ask(QV_SAMPLE_RW_LOGIN), RW_REPLY);
    long before = rss_kb();
    ASSERT_GT(before, 0);
    EXPECT_EQ(s.ask("exec security_login('a','b') " + HOARD), MEMORY_SPENT);
    EXPECT_EQ(s.ask("exec security_login('a','b') local t = {} while true do t[#t + 1] = {} end"),
              MEMORY_SPENT);
    EXPECT_EQ(s.ask("exec security_login('a','b') pcall(function() " + HOARD + " end) while true do end"),
              MEMORY_SPENT); // the first budget spent is the one answered
    EXPECT_EQ(s.ask("exec show() " + HOARD), MEMORY_SPENT);
    // (the words of a callback are split at dots: no concatenation there)
    EXPECT_EQ(s.ask("desc col_type cb local t = {} for i = 1, 8 do t[i] = string.rep('x', 67108864 + i) end"),
              MEMORY_SPENT);
#if !defined(__SANITIZE_ADDRESS__) // the sanitizer's allocator keeps freed memory in quarantine
    // texts that stay within the budget and succeed: their states go with their replies too
    const std::string keep = " local t = {} for i = 1, 3 do t[i] = string.rep('x', 2^23) .. i end";
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(s.ask("exec security_login('sample_rw','sample_rw_pw')" + keep), RW_REPLY);
        EXPECT_EQ(s.ask("exec show()" + keep).rfind("error", 0), std::string::npos);
    }
    // about 1 GB when the hoard is kept; the allocator may keep some freed pages
    long after = rss_kb();
    EXPECT_LT(after - before, 64 * 1024) << before << " kB before, " << after << " kB after";
#endif
}

TEST_F(ClientLua, BudgetsAreParameters)
{
    QvSession s(qv.port());
    ASSERT_EQ(s.ask(QV_SAMPLE_RW_LOGIN), RW_REPLY);
    const std::string two_mb =
        "exec security_login('sample_rw','sample_rw_pw') local s = string.rep('x', 2^21)";
    EXPECT_EQ(s.ask(two_mb), RW_REPLY);
    EXPECT_EQ(s.ask("set LUA_MEMORY_BUDGET_MB = 1"), qv_one_column("success"));
    EXPECT_EQ(s.ask(two_mb), MEMORY_SPENT);
    EXPECT_EQ(s.ask("set LUA_MEMORY_BUDGET_MB = default"), qv_one_column("success"));
    EXPECT_EQ(s.ask(two_mb), RW_REPLY);
    // the login script's own work counts: a tiny budget stops any login
    EXPECT_EQ(s.ask("set LUA_INSTRUCTION_BUDGET = 1000"), qv_one_column("success"));
    EXPECT_EQ(s.ask(QV_SAMPLE_RW_LOGIN), INSTRUCTIONS_SPENT);
    EXPECT_EQ(s.ask("set LUA_INSTRUCTION_BUDGET = 0"), "error 203\x01"); // a budget of nothing is refused
}

TEST_F(ClientLua, LoginCannotChangeWhatLaterLoginsSee)
{
    QvSession a(qv.port()), b(qv.port());
    // the library tables are read-only views to a login text
    EXPECT_EQ(a.ask("exec security_login('a','b') string.qv_mark = 1"), "error 84\x01");
    EXPECT_EQ(a.ask("exec security_login('a','b') string.len = nil"), "error 84\x01");
    EXPECT_EQ(a.ask("exec security_login('a','b') math.floor = nil"), "error 84\x01");
    // nothing of it reaches another session's login
    EXPECT_EQ(b.ask("exec security_login('sample_rw','sample_rw_pw') assert(string.qv_mark == nil) "
                    "assert(string.len('ab') == 2 and math.floor(1.5) == 1)"),
              RW_REPLY);
    // a login's own globals stay its own
    EXPECT_EQ(a.ask("exec security_login('a','b') qv_mark = 1"), "login\nlogin failed\nKO\x01");
    EXPECT_EQ(b.ask("exec security_login('sample_rw','sample_rw_pw') assert(qv_mark == nil)"), RW_REPLY);
}

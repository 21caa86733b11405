// Library calls in client Lua that work in C, through real sessions: a pattern
// search that backtracks without end, a far table insert, quadratic copying or
// an endless xpcall handler answers the instruction budget's error, and a
// pattern nested too deep or a wide unpack answers the text's error; none holds
// the session or ends the server, even from a login, which needs no right.
#include <gtest/gtest.h>

#include <string>

#include "qv_client_io.h"
#include "qv_harness.h"

TEST(ClientLuaLibs, CallsThatWorkInCAnswerAnErrorAndTheServerGoesOn)
{
    QvServer qv;
    qv.set_param("SLEEP_AFTER_SQL", "n");
    qv.start_background();
    ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();

    const std::string backtracking = " local x = string.find(string.rep('a', 300), '.-.-.-.-b')";
    const std::string too_deep = " local x = string.find('', string.rep('a*', 1000000))";
    const struct {
        std::string text;
        std::string reply;
    } cases[] = {
        {"exec security_login('a','b')" + too_deep, "error 84\x01"},
        {"exec security_login('a','b')" + backtracking, "error 240\x01"},
        {"exec security_login('a','b') local n = select(2, string.gsub(string.rep('a', 300), 'a*a*a*a*b', ''))",
         "error 240\x01"},
        {"exec show() for w in string.gmatch(string.rep('a', 300), '(.-)(.-)(.-)b') do end", "error 240\x01"},
        {"desc col_type cb" + backtracking, "error 240\x01"},
        {"exec security_login('a','b') local n = select('#', unpack({}, -2^31 + 5, 2^31 - 1))", "error 84\x01"},
        {"exec show() table.insert({}, -2^31, 1)", "error 240\x01"},
        {"exec show() local s = '' for i = 1, 1e9 do s = s .. 'x' end", "error 240\x01"},
        {"exec show() xpcall(function() error('x') end, function() while true do end end)", "error 240\x01"},
        {"desc col_type cb" + too_deep, "error 78\x01"},
    };
    QvSession s(qv.port());
    ASSERT_EQ(s.ask(QV_SAMPLE_RW_LOGIN), "login\nlogged in, read and write\nRW\x01");
    for (const auto &c : cases) {
        EXPECT_EQ(s.ask(c.text, 120000), c.reply) << c.text;
        ASSERT_TRUE(qv.running()) << c.text << "\n" << qv.output();
        EXPECT_EQ(s.ask("ping"), qv_one_column("success")) << "after " << c.text;
    }
    QvSession other(qv.port());
    EXPECT_EQ(other.ask(QV_SAMPLE_RW_LOGIN), "login\nlogged in, read and write\nRW\x01");
}

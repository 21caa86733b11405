// The main port through real TCP sessions: the two requests answered without a
// statement, the framing of requests over several reads, the reply bytes and the
// end of a session.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qv_client_io.h"
#include "qv_harness.h"

namespace
{

class EntrySession : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        qv.set_param("LOG_VERBOSE", "y"); // the session-end lines are detail lines
        qv.start_background();
        ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();
    }
    QvServer qv;
};

} // namespace

TEST_F(EntrySession, PingAndShowMemoryAnswerSuccessAndOtherCasesAreStatements)
{
    QvSession s(qv.port());
    ASSERT_TRUE(s.ok());
    const struct {
        const char *request;
        std::string reply;
    } cases[] = {
        {"ping", qv_one_column("success")},
        {"PING", qv_one_column("success")},
        {"show memory", qv_one_column("success")},
        {"SHOW MEMORY", qv_one_column("success")},
        {"Ping", "error 11\x01"},
        {"show Memory", "error 11\x01"},
    };
    for (const auto &c : cases) EXPECT_EQ(s.ask(c.request), c.reply) << c.request;
}

TEST_F(EntrySession, RequestSplitOverSeveralWritesIsJoined)
{
    QvSession s(qv.port());
    ASSERT_TRUE(s.ok());
    // only the last piece ends with ';': the three are one request
    EXPECT_EQ(qv_request_pieces(s.fd(), {"pi", "n", "g;"}), qv_one_column("success"));
    // a piece ending with ';' inside a literal does not end the request: cut
    // there, the statement would fail on its open quote (error 42)
    std::string reply = qv_request_pieces(s.fd(), {"desc table 'a;", "b';"});
    EXPECT_EQ(reply.rfind("table_name\tcolumn_name", 0), 0u) << reply;
    // a doubled quote inside the literal keeps the quotes balanced
    reply = qv_request_pieces(s.fd(), {"desc table 'it''s;", "';"});
    EXPECT_EQ(reply.rfind("table_name\tcolumn_name", 0), 0u) << reply;
}

TEST_F(EntrySession, ClientsThatCloseMidSessionNeverStopTheServer)
{
    {
        QvSession half(qv.port()); // closes in the middle of a request
        ASSERT_TRUE(qv_send_all(half.fd(), "desc tab"));
    }
    {
        QvSession gone(qv.port()); // closes before reading its reply
        ASSERT_TRUE(qv_send_all(gone.fd(), "desc;"));
    }
    std::vector<std::thread> quitters;
    for (int i = 0; i < 20; i++)
        quitters.emplace_back([this] {
            QvSession q(qv.port());
            qv_send_all(q.fd(), "ping;");
        });
    for (auto &t : quitters) t.join();

    QvSession s(qv.port());
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.ask("ping"), qv_one_column("success"));
    EXPECT_TRUE(qv.running());
    // each of the 22 sessions that ended was closed and its slot freed
    auto ended = [this] {
        std::string log = qv.log();
        size_t n = 0;
        for (size_t p = log.find("session number"); p != std::string::npos;
             p = log.find("session number", p + 1))
            n++;
        return n;
    };
    for (int waited = 0; waited < 10000 && ended() < 22; waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(ended(), 22u);
}

TEST_F(EntrySession, OversizedRequestIsRefusedAndItsConnectionClosed)
{
    QvSession big(qv.port());
    ASSERT_TRUE(big.ok());
    // a request that never ends: past 100 MB the server answers and hangs up
    std::thread sender([&big] {
        std::string chunk(1 << 20, 'x');
        for (int i = 0; i < 101 && qv_send_all(big.fd(), chunk); i++) {}
    });
    std::string reply;
    bool answered = qv_read_reply(big.fd(), &reply, 60000);
    sender.join();
    ASSERT_TRUE(answered);
    EXPECT_EQ(reply, "error 230\x01");
    EXPECT_TRUE(qv_peer_closed(big.fd(), 10000));
    for (int waited = 0;
         waited < 10000 && qv.log().find("closing the connection: request too long") == std::string::npos;
         waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(qv.log().find("closing the connection: request too long"), std::string::npos);

    QvSession s(qv.port());
    EXPECT_EQ(s.ask("ping"), qv_one_column("success"));
}

TEST_F(EntrySession, ErrorsAnswerTheCodeAndTheExplainHintKeepsThem)
{
    QvSession s(qv.port());
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.ask("select a from v"), "error 99\x01");
    // a failed statement stays failed, whatever its hint line asks for
    EXPECT_EQ(s.ask("--#QV explain\nselect a from v"), "error 99\x01");
    EXPECT_EQ(s.ask("drop table t"), "error 98\x01");
    // the session goes on after errors
    EXPECT_EQ(s.ask("ping"), qv_one_column("success"));
}

TEST(EntrySessionReplies, EveryRequestIsAnsweredEvenWhenTheReplyScriptBuildsNothing)
{
    QvServer qv;
    qv.set_param("LOG_VERBOSE", "y");
    // a reply script whose replies have no bytes: the client would wait for ever
    qv.write_file("_FUNCTIONS/quelvanix.lua", qv.read_file("_FUNCTIONS/quelvanix.lua") +
                                                  "\nfunction build_response_string() return '' end\n");
    qv.start_background();
    ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();
    {
        QvSession s(qv.port());
        ASSERT_TRUE(s.ok());
        // errors keep their own code, and the login's reply comes from its own script
        EXPECT_EQ(s.ask("Ping", 10000), "error 11\x01");
        ASSERT_EQ(s.ask(QV_SAMPLE_RW_LOGIN, 10000), "login\nlogged in, read and write\nRW\x01");
        for (const char *request : {"ping", "desc col_type", "create col_type c as text"})
            EXPECT_EQ(s.ask(request, 10000), "error 76\x01") << request;
    }
    // why each connection ended is in the log
    for (int waited = 0; waited < 10000 && qv.log().find("closing the connection") == std::string::npos;
         waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(qv.log().find("closing the connection: closed by the client"), std::string::npos);
    EXPECT_NE(qv.log().find("empty reply, answered as an error"), std::string::npos);
}

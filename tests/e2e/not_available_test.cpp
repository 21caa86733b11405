// Statements whose subsystem this build does not have: each answers the one
// "not available" code, logs its entry point and changes nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "qv_client_io.h"
#include "qv_harness.h"

namespace
{

const std::string SUCCESS = qv_one_column("success");
// Whole replies are compared, so the \x01 that ends the reply is part of the expected text.
const std::string NOT_AVAILABLE = "error 123\x01";

class NotAvailable : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        qv.start_background();
        // A fatal failure here ends SetUp and gtest then skips the test body, so the tests can
        // count on a logged-in session and on table t.
        ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();
        session = std::make_unique<QvSession>(qv.port());
        ASSERT_TRUE(s().ok());
        ASSERT_EQ(qv_reply_text(s().ask(QV_SAMPLE_RW_LOGIN)).substr(0, 6), "login\n");
        for (const char *ddl : {"create col_type words as text", "create col_type notes as sparse_text",
                                "create table t (w words, n number)", "insert into t values ('a','1')"})
            ASSERT_EQ(s().ask(ddl), SUCCESS) << ddl;
    }
    QvSession &s() { return *session; }
    // Declared before the session so that it outlives it: members are destroyed in reverse order,
    // and the session goes while the server object still exists.
    QvServer qv;
    std::unique_ptr<QvSession> session;
};

} // namespace

TEST_F(NotAvailable, UnbuiltStatementsAnswerTheirCodeAndLogTheirEntryPoint)
{
    const struct {
        const char *statement;
        const char *entry_point;
    } cases[] = {
        {"loop t (w) function f", "loop (f_loop)"},
        {"--#QV explain\ndesc table", "explain (--#QV explain)"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(s().ask(c.statement), NOT_AVAILABLE) << c.statement;
        // The log is searched as a whole, but the entry point differs per case, so the line of an
        // earlier case cannot satisfy a later one.
        EXPECT_NE(qv.log().find(std::string("not available in this build: ") + c.entry_point),
                  std::string::npos)
            << c.statement;
    }
    EXPECT_EQ(s().ask("ping"), SUCCESS) << "the session goes on";
}

TEST_F(NotAvailable, RefusedStatementsChangeNothing)
{
    // explain is refused before its statement runs: the col_type is not made
    EXPECT_EQ(s().ask("--#QV explain\ncreate col_type made as text"), NOT_AVAILABLE);
    EXPECT_EQ(s().ask("create col_type made as text"), SUCCESS);
}

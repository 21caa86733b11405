// Rights and logins through real sessions: what a session may do before and
// after a login, the security script's verdicts, the sandbox around client Lua,
// and the secrecy of a login's text.
#include <gtest/gtest.h>

#include <string>

#include "qv_client_io.h"
#include "qv_harness.h"

namespace
{

class EntryRights : public ::testing::Test
{
  protected:
    void start()
    {
        qv.start_background();
        ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();
    }
    // a write statement that succeeds whenever the session may write
    static std::string write_probe(QvSession &s, int n)
    {
        return s.ask("create col_type probe" + std::to_string(n) + " as text");
    }
    QvServer qv;
};

const std::string RW_REPLY = "login\nlogged in, read and write\nRW\x01";
const std::string R_REPLY = "login\nlogged in, read only\nR\x01";
const std::string KO_REPLY = "login\nlogin failed\nKO\x01";

} // namespace

TEST_F(EntryRights, WithoutLoginWritesAnswer98AndReadsAnswer99)
{
    start();
    QvSession s(qv.port());
    ASSERT_TRUE(s.ok());
    const struct {
        const char *statement;
        unsigned int code;
    } cases[] = {
        {"create col_type c as text", 98},
        {"insert into t values ('a')", 98},
        {"drop table t", 98},
        {"delete from t", 98},
        {"loop t (a) function f", 98},
        {"save", 98},
        {"refresh dirty views", 98},
        {"set CACHE = n", 98},
        {"system 'ls'", 98},
        {"backup 'x'", 98},
        {"shutdown", 98},
        {"select a from v", 99},
        {"select_all a from v", 99},
        {"select_slow a from v", 99},
        {"exec show()", 99}, // the data model is read access
    };
    for (const auto &c : cases)
        EXPECT_EQ(s.ask(c.statement), "error " + std::to_string(c.code) + "\x01") << c.statement;
    // statements that need no right
    EXPECT_EQ(s.ask("desc col_type").rfind("col_type_name\t", 0), 0u);
    EXPECT_EQ(s.ask("continue_on_error"), qv_one_column("success"));
    EXPECT_TRUE(qv.running());
}

TEST_F(EntryRights, LoginVerdictsGrantExactlyTheirRights)
{
    start();
    QvSession rw(qv.port()), r(qv.port()), ko(qv.port());
    EXPECT_EQ(rw.ask(QV_SAMPLE_RW_LOGIN), RW_REPLY);
    EXPECT_EQ(write_probe(rw, 1), qv_one_column("success"));
    EXPECT_EQ(rw.ask("exec show('all_tables')"), "path\tvalue\n\x01");

    EXPECT_EQ(r.ask(QV_SAMPLE_R_LOGIN), R_REPLY);
    EXPECT_EQ(write_probe(r, 2), "error 98\x01");
    EXPECT_NE(r.ask("select a from v"), "error 99\x01");
    EXPECT_EQ(r.ask("exec show('all_tables')"), "path\tvalue\n\x01");

    // a wrong password, an unknown user and a user named with the wrong case all fail
    for (const char *login : {"exec security_login('sample_rw','wrong')", "exec security_login('nobody','x')",
                              "exec security_login('SAMPLE_RW','sample_rw_pw')", "exec security_login()"}) {
        EXPECT_EQ(ko.ask(login), KO_REPLY) << login;
        EXPECT_EQ(write_probe(ko, 3), "error 98\x01") << login;
        EXPECT_EQ(ko.ask("select a from v"), "error 99\x01") << login;
    }
}

TEST_F(EntryRights, ReadOnlySessionIsRefusedEveryWriteAndChangesNothing)
{
    start();
    QvSession rw(qv.port()), r(qv.port());
    ASSERT_EQ(rw.ask(QV_SAMPLE_RW_LOGIN), RW_REPLY);
    ASSERT_EQ(r.ask(QV_SAMPLE_R_LOGIN), R_REPLY);
    const std::string success = qv_one_column("success");
    for (const char *sql : {"create col_type k as text", "create table d (k k, label text)",
                            "insert into d values ('a','A')", "create view v as select * from d",
                            "refresh dirty views"})
        ASSERT_EQ(rw.ask(sql), success) << sql;
    const std::string tables = rw.ask("desc table"), views = rw.ask("desc view"),
                      col_types = rw.ask("desc col_type"), cache = rw.ask("desc parameter");
    const char *writes[] = {
        "insert into d values ('b','B')",
        "delete from d where k = 'a'",
        "drop view v",
        "create view w as select * from d",
        "create turbo t as select * from v",
        "set_dirty v",
        "set_text k",
        "set_sparse_text k",
        "set CACHE = n",
        "defrag",
        "bounce",
        "refresh view v",
        "refresh permissions",
        "refresh cache",
        "refresh computed_column",
        "refresh_online dirty views",
        "refresh_force dirty tables",
        "save",
    };
    for (const char *sql : writes) EXPECT_EQ(r.ask(sql), "error 98\x01") << sql;
    EXPECT_EQ(rw.ask("desc table"), tables);
    EXPECT_EQ(rw.ask("desc view"), views);
    EXPECT_EQ(rw.ask("desc col_type"), col_types);
    EXPECT_EQ(rw.ask("desc parameter"), cache);
    EXPECT_EQ(r.ask("select k from v"), rw.ask("select k from v")) << "the read right stays";
    EXPECT_FALSE(qv.file_exists("../STORAGE/INT/_DESC")) << "a refused save wrote the repository";
    EXPECT_TRUE(qv.running());
}

TEST_F(EntryRights, FailedLoginTakesRightsAwayAndBrokenLoginKeepsThem)
{
    start();
    QvSession s(qv.port());
    ASSERT_EQ(s.ask(QV_SAMPLE_RW_LOGIN), RW_REPLY);
    // code that does not load or fails: error 84, the rights stay as they were
    EXPECT_EQ(s.ask("exec security_login('sample_rw'"), "error 84\x01");
    EXPECT_EQ(s.ask("exec security_login('sample_rw','x') undefined_fn()"), "error 84\x01");
    EXPECT_EQ(write_probe(s, 1), qv_one_column("success"));
    EXPECT_EQ(s.ask("exec"), "error 84\x01"); // no code at all
    // a login that ends with a KO verdict leaves no right
    EXPECT_EQ(s.ask("exec security_login('sample_rw','wrong')"), KO_REPLY);
    EXPECT_EQ(write_probe(s, 2), "error 98\x01");
    EXPECT_EQ(s.ask("select a from v"), "error 99\x01");
}

TEST_F(EntryRights, ClientLuaRunsSandboxed)
{
    start();
    QvSession s(qv.port());
    // a login text cannot replace the script's functions: its writes stay its own
    EXPECT_EQ(s.ask("exec security_login = nil build_response_string = function() return 'RW\\1' end"),
              KO_REPLY);
    EXPECT_EQ(write_probe(s, 1), "error 98\x01");
    // ... nor leave anything behind for the next login
    EXPECT_EQ(s.ask("exec security_login = function() end"), KO_REPLY);
    EXPECT_EQ(s.ask(QV_SAMPLE_RW_LOGIN), RW_REPLY);
    // neither a login text nor a data-model question reaches os or io
    EXPECT_EQ(s.ask("exec security_login('a','b') os.execute('touch pwned')"), "error 84\x01");
    EXPECT_EQ(s.ask("exec show() io.open('pwned', 'w')"), "error 84\x01");
    EXPECT_EQ(s.ask("exec show() getfenv(show).build_response_string = nil"), "error 84\x01");
    EXPECT_FALSE(qv.file_exists("pwned"));
    // a desc callback works on the reply's lines but reaches no file or process
    ASSERT_EQ(s.ask("create col_type aa_first as text"), qv_one_column("success"));
    ASSERT_EQ(s.ask("create col_type zz_last as number"), qv_one_column("success"));
    EXPECT_EQ(s.ask("desc col_type cb table.sort(result_lines, function(a, b) return a[1] > b[1] end)"),
              "col_type_name\tdata_type\tival_count\nzz_last\tnumber\t0\naa_first\ttext\t0\n\x01");
    EXPECT_EQ(s.ask("desc col_type cb os.remove('quelvanix.conf')"), "error 78\x01");
    EXPECT_TRUE(qv.file_exists("quelvanix.conf"));
}

TEST_F(EntryRights, LoginTextNeverReachesLogOrReplayFiles)
{
    qv.set_param("GENERATE_REPLAY", "y");
    qv.set_param("LOG_VERBOSE", "y");
    start();
    {
        QvSession s(qv.port());
        ASSERT_EQ(s.ask(QV_SAMPLE_RW_LOGIN), RW_REPLY);
        EXPECT_EQ(s.ask("exec security_login('sample_rw','sample_rw_pw'"), "error 84\x01");
        EXPECT_EQ(s.ask("exec security_login('sample_rw','sample_rw_pw') missing()"), "error 84\x01");
        EXPECT_EQ(s.ask("exec security_login('sample_rw','sample_rw_pw\x03')"), "error 2\x01");
        EXPECT_EQ(qv_request_pieces(s.fd(), {"exec securi", "ty_login('sample_rw',", "'sample_rw_pw');"}),
                  RW_REPLY);
        EXPECT_EQ(s.ask("desc table").rfind("table_name", 0), 0u); // other statements are logged in clear
    }
    std::string log = qv.log();
    std::string replay1 = qv.read_file("quelvanix_replay1.sql");
    std::string replay2 = qv.read_file("quelvanix_replay2.sql");
    for (const std::string *text : {&log, &replay1, &replay2}) {
        EXPECT_EQ(text->find("sample_rw_pw"), std::string::npos) << *text;
        EXPECT_NE(text->find("exec security <redacted>"), std::string::npos);
    }
    EXPECT_NE(replay1.find("desc table;\n"), std::string::npos) << replay1;
    EXPECT_NE(log.find("desc table"), std::string::npos);
}

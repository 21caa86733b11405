// Stopping and restarting a running server through real sessions: shutdown,
// bounce, the stopping signals with their record file, set and system.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "qv_client_io.h"
#include "qv_harness.h"

namespace
{

const std::string SUCCESS = qv_one_column("success");

// Each test gets its own server object, which stays unstarted until start() is called, so a test
// can first place files for the server to find. Sessions are locals of the test body and are gone
// before qv is destroyed.
class Stop : public ::testing::Test
{
  protected:
    void start()
    {
        qv.start_background();
        ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();
    }
    // a session logged in with both rights
    void login(QvSession &s)
    {
        ASSERT_TRUE(s.ok());
        // Only the first six characters, the column heading, are compared, so the rights listed
        // after it are not checked here.
        ASSERT_EQ(qv_reply_text(s.ask(QV_SAMPLE_RW_LOGIN)).substr(0, 6), "login\n");
    }
    // Reads the file again at each call, so a loop can poll it for a new record.
    std::string stop_info() const { return qv.read_file("stop_info.log"); }
    QvServer qv;
};

// the last line of the record file, without its time
std::string last_record(const std::string &text)
{
    std::vector<std::string> lines = qv_lines(text);
    if (lines.empty()) return "";
    // The separator is 8 characters long, hence at + 8: "<time> ---->> signal 15" gives "signal
    // 15". A line without it gives the same empty string as an empty file, which lets callers poll
    // until a record appears.
    size_t at = lines.back().find(" ---->> ");
    return at == std::string::npos ? "" : lines.back().substr(at + 8);
}

} // namespace

TEST_F(Stop, ShutdownNeedsTheWriteRightThenEndsWithCodeZeroAndNoReply)
{
    start();
    QvSession anon(qv.port()), idle(qv.port()), rw(qv.port());
    // A session that has not logged in is refused, and the server must survive the refusal.
    EXPECT_EQ(anon.ask("shutdown"), "error 98\x01");
    EXPECT_TRUE(qv.running());
    login(rw);
    login(idle);
    // Leaves an unsaved change behind, so that a shutdown which saved would have something to
    // write and the _DESC check at the end would catch it.
    EXPECT_EQ(rw.ask("create col_type never_saved as text"), SUCCESS);
    EXPECT_EQ(rw.ask("shutdown", 5000), ""); // no reply, the connection is closed
    ASSERT_TRUE(qv.wait_exit());
    EXPECT_EQ(qv.exit_code(), 0);
    EXPECT_TRUE(qv_peer_closed(idle.fd(), 2000)); // the other client sees its connection end
    EXPECT_FALSE(qv.file_exists("../STORAGE/INT/_DESC")) << "shutdown saves nothing";
}

TEST_F(Stop, SigtermAndSigintStopWithTheirRecordLine)
{
    // Each signal ends its server, so every pass starts a new one and the fixture's own stays
    // unstarted.
    for (int sig : {SIGTERM, SIGINT}) {
        QvServer server;
        server.start_background();
        ASSERT_EQ(server.wait_started(), QvServer::STARTED) << server.log();
        kill(server.pid(), sig);
        ASSERT_TRUE(server.wait_exit());
        // A stop by signal ends with 255, unlike the shutdown statement, which ends with 0.
        EXPECT_EQ(server.exit_code(), 255) << sig;
        std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
        EXPECT_EQ(last_record(server.read_file("stop_info.log")),
                  "signal " + std::to_string(sig) + " (" + name + ") received >> stopping");
    }
}

TEST_F(Stop, StoppingSignalDuringASaveIsRecordedAndIgnored)
{
    start();
    // The lock must be written after the start, because the server removes a lock it finds when
    // starting. Its presence alone stands for a running save.
    qv.write_file("../STORAGE/INT/save.lock", "");
    kill(qv.pid(), SIGTERM);
    // The signal is handled asynchronously, so the record is polled for up to 5 seconds (50 times
    // 100 ms).
    for (int i = 0; i < 50 && last_record(stop_info()).empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(last_record(stop_info()), "signal 15 (SIGTERM) received >> not stopping, save in progress");
    QvSession s(qv.port());
    EXPECT_EQ(s.ask("ping"), SUCCESS);
    EXPECT_TRUE(qv.running());
    // once the save is over the same signal stops the server
    qv.remove_file("../STORAGE/INT/save.lock");
    kill(qv.pid(), SIGTERM);
    ASSERT_TRUE(qv.wait_exit());
    EXPECT_EQ(qv.exit_code(), 255);
}

TEST_F(Stop, StaleSaveLockIsRemovedAtStart)
{
    qv.write_file("../STORAGE/INT/save.lock", "");
    start();
    EXPECT_FALSE(qv.file_exists("../STORAGE/INT/save.lock"));
    EXPECT_NE(qv.log().find("stale save lock removed"), std::string::npos);
    // With the lock gone, the signal must stop the server instead of being refused as during a
    // save.
    kill(qv.pid(), SIGTERM);
    ASSERT_TRUE(qv.wait_exit());
    EXPECT_EQ(qv.exit_code(), 255);
}

TEST_F(Stop, SystemAnswersItsOutputAndItsChildNeverEndsASession)
{
    start();
    QvSession s(qv.port()), other(qv.port());
    login(s);
    // The newline that ends the output of seq adds no empty line to the reply.
    EXPECT_EQ(s.ask("system 'seq 1 3'"), qv_one_column("1\n2\n3")); // one line per output line
    EXPECT_EQ(s.ask("system 'ls' foo"), "error 194\x01");
    // the command's errors are its output, not the statement's
    EXPECT_NE(s.ask("system 'ls /no/such/dir'").find("No such file"), std::string::npos);
    // The end of a command's child process goes through the same record file as the stopping
    // signals, but must be recorded as not stopping.
    EXPECT_NE(last_record(stop_info()).find("(SIGCHLD) received >> not stopping"), std::string::npos)
        << stop_info();
    EXPECT_EQ(other.ask("ping"), SUCCESS);
    EXPECT_EQ(s.ask("ping"), SUCCESS);
}

TEST_F(Stop, SetChangesParametersThroughTheirChecks)
{
    start();
    QvSession s(qv.port());
    login(s);
    // The statements run in this order in one session. They show that parameter names are accepted
    // in either case, and that bad syntax (192), an unknown name (202), a bad value (203) and a
    // refused parameter (204) get different errors.
    const struct {
        const char *statement;
        std::string reply;
    } cases[] = {
        {"set cache = n", SUCCESS},
        {"set CACHE = default", SUCCESS},
        {"set cache n", "error 192\x01"},
        {"set TMP_FILES_DIR = ../TMP", "error 192\x01"}, // the value splits into words
        {"set TMP_FILES_DIR = '../TMP'", SUCCESS},
        {"set no_such_param = 1", "error 202\x01"},
        {"set no_such_param = default", "error 202\x01"},
        {"set cache = maybe", "error 203\x01"},
        {"set tcp_port = 1234", "error 204\x01"},
        {"set_dirty no_such_view", "error 49\x01"},
        {"set_dirty", "error 199\x01"},
        {"set_text no_such_type", "error 209\x01"},
        {"set_sparse_text", "error 208\x01"},
    };
    for (const auto &c : cases) EXPECT_EQ(s.ask(c.statement), c.reply) << c.statement;
    // One type of each kind is needed: set_text fails on a type that is already text, and
    // set_sparse_text fails on a number.
    EXPECT_EQ(s.ask("create col_type words as text"), SUCCESS);
    EXPECT_EQ(s.ask("create col_type amounts as number"), SUCCESS);
    EXPECT_EQ(s.ask("set_text words"), "error 213\x01");
    EXPECT_EQ(s.ask("set_sparse_text amounts"), "error 210\x01");
    EXPECT_EQ(s.ask("set_sparse_text words"), SUCCESS);
    // The same statement succeeded just before, so error 211 shows that the first call did change
    // the type.
    EXPECT_EQ(s.ask("set_sparse_text words"), "error 211\x01");
}

TEST_F(Stop, BounceReloadsTheSavedRepositoryWhileOtherSessionsStay)
{
    // Each run of the init file appends one line, so init_runs.txt counts the runs. The file must
    // exist before the start to be run there.
    qv.write_file("init.qv", "system '(echo ran >> init_runs.txt)';\n");
    start();
    EXPECT_EQ(qv.read_file("init_runs.txt"), "ran\n");
    QvSession s(qv.port()), idle(qv.port());
    login(s);
    login(idle);
    EXPECT_EQ(s.ask("create col_type kept as text"), SUCCESS);
    EXPECT_EQ(s.ask("save"), SUCCESS);
    // Created after the save, so it exists only in memory and must vanish when the bounce reloads
    // what was saved.
    EXPECT_EQ(s.ask("create col_type lost as text"), SUCCESS);
    EXPECT_EQ(s.ask("set cache = n"), SUCCESS);
    EXPECT_EQ(s.ask("bounce"), SUCCESS);
    // The second line shows that a bounce runs the init file again.
    EXPECT_EQ(qv.read_file("init_runs.txt"), "ran\nran\n");
    // the idle session keeps its connection and its rights
    std::string types = idle.ask("desc col_type");
    EXPECT_NE(types.find("kept"), std::string::npos) << types;
    EXPECT_EQ(types.find("lost"), std::string::npos) << types;
    // Creating a type needs the write right, so success here proves that the login made before the
    // bounce still holds.
    EXPECT_EQ(idle.ask("create col_type after_bounce as text"), SUCCESS);
    EXPECT_EQ(s.ask("ping"), SUCCESS);
    // a new session gets a working slot, and the server still stops cleanly
    QvSession fresh(qv.port());
    login(fresh);
    EXPECT_EQ(fresh.ask("shutdown", 5000), "");
    ASSERT_TRUE(qv.wait_exit());
    EXPECT_EQ(qv.exit_code(), 0);
}

// the resident memory of a process in kB, from its status file; -1 when unreadable
long resident_kb(pid_t pid)
{
    // If the process is gone the open fails, the first getline fails too and the result is -1. For
    // "VmRSS:   1234 kB" the text after the six-character label is parsed by stol, which skips the
    // blanks and stops before " kB", giving 1234.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST_F(Stop, BounceFreesTheStateItReplaces)
{
    start();
    QvSession s(qv.port()), idle(qv.port());
    login(s);
    login(idle);
    EXPECT_EQ(s.ask("create col_type shop as text"), SUCCESS);
    EXPECT_EQ(s.ask("create table sales (shop shop, amount number)"), SUCCESS);
    std::string rows;
    // Rows follow one another without a comma: ('shop0','0')('shop1','1') and so on up to 1999.
    for (int i = 0; i < 2000; i++) rows += "('shop" + std::to_string(i) + "','" + std::to_string(i) + "')";
    EXPECT_EQ(s.ask("insert into sales values " + rows), SUCCESS);
    EXPECT_EQ(s.ask("save"), SUCCESS);
    ASSERT_EQ(s.ask("bounce"), SUCCESS);
    // The baseline is taken after one bounce, so the comparison is between states that were all
    // built by a reload.
    long first = resident_kb(qv.pid());
    ASSERT_GT(first, 0);
    for (int i = 2; i <= 10; i++) ASSERT_EQ(s.ask("bounce"), SUCCESS) << "bounce " << i;
    long last = resident_kb(qv.pid());
    ASSERT_GT(last, 0) << "the server runs on";
#ifndef __SANITIZE_ADDRESS__ // the sanitizer holds freed memory back on purpose
    // Growth of up to a tenth is allowed over the nine further bounces: from 100000 kB the limit
    // is 110000 kB. State kept from each bounce would add up and exceed it.
    EXPECT_LE(last, first + first / 10)
        << "after the first bounce " << first << " kB, after the tenth " << last;
#endif
    // the session that stayed idle through the bounces reads the reloaded catalog
    std::string tables = qv_reply_text(idle.ask("desc table"));
    // Matches the table as saved, with its two columns and 2000 inserted rows.
    EXPECT_NE(tables.find("sales\t2\t2000"), std::string::npos) << tables;
    EXPECT_EQ(idle.ask("insert into sales values ('shop1','5')"), SUCCESS);
}

TEST_F(Stop, ClientLeavingDuringItsReplyEndsOnlyItsSession)
{
    start();
    QvSession other(qv.port());
    login(other);
    // The output of seq is about 2 MB, so the server is likely to be still writing when the client
    // closes. Three rounds give the situation several chances to occur.
    for (int i = 0; i < 3; i++) {
        QvSession gone(qv.port());
        login(gone);
        // a large reply, and the client closes before reading it
        ASSERT_TRUE(qv_send_all(gone.fd(), "system 'seq 1 300000';"));
        gone.close_now();
    }
    // Leaves the server time to run the commands and hit the closed connections before it is
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Writing to a closed connection raises SIGPIPE, whose default action ends the whole process,
    // so this would fail if the signal were left at its default.
    EXPECT_TRUE(qv.running());
    EXPECT_EQ(other.ask("ping"), SUCCESS);
}

// Start-up of the real server: log layout and milestones, modes, configuration
// and message files, the main port and its start-status markers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <string>

#include "qv_client_io.h"
#include "qv_harness.h"

namespace
{

// holds a TCP port busy on every interface, as another process would
class PortHolder
{
  public:
    // Failure is kept in ok_ instead of thrown, so a test asserts ok() before it starts the
    // server.
    explicit PortHolder(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); // the server must not inherit it
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons((uint16_t)port);
        // The chain stops at the first failure, so bind never sees a negative descriptor.
        // Listening matters as well as binding: on Linux a listening socket blocks another bind to
        // the port even when that one sets SO_REUSEADDR.
        ok_ = fd_ >= 0 && bind(fd_, (struct sockaddr *)&a, sizeof a) == 0 && listen(fd_, 1) == 0;
    }
    ~PortHolder() { release(); }
    bool ok() const { return ok_; }
    // Resetting fd_ to -1 lets the destructor run after an explicit release without closing a
    // descriptor number that may have been reused. ok_ is left as it was, so ok() tells whether
    // the port was taken, not whether it is still held.
    void release()
    {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

// The search resumes one character after each match, so overlapping matches count: "aa" in "aaa"
// is found at 0 and at 1, giving 2.
size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

// The order of the entries is part of the check, since the milestone test looks for each one from
// the position of the one before.
const char *const MILESTONES[] = {"INTERNAL start",   "ARRAY_DATA start",     "MAX_PERF start",
                                  "PERMISSION start", "INIT_FILE_PATH start", "INIT end"};

} // namespace

TEST(Startup, BackgroundStartWritesMarkerAndLogsInFixedLayout)
{
    QvServer qv;
    qv.start_background();
    ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();

    EXPECT_EQ(qv.read_file("qv_start.ok"), "listening on port " + std::to_string(qv.port()) + "\n");
    EXPECT_FALSE(qv.file_exists("qv_start.tmp"));
    EXPECT_FALSE(qv.file_exists("qv_start.warn"));
    EXPECT_FALSE(qv.file_exists("qv_start.ko"));

    std::vector<std::string> lines = qv_lines(qv.log());
    ASSERT_FALSE(lines.empty());
    // "%s.%8s.%7s.%22s: %s": ctime text, "T=" seconds, "ID=" session, log-id name
    const std::string &first = lines[0];
    // 66 is the width of the fixed prefix: 24 for the time, 10 for ".%8s.", 8 for "%7s." and 24
    // for "%22s: ". The assertion also keeps the substr calls below within the line, as substr
    // throws when it starts past the end.
    ASSERT_GE(first.size(), 66u) << first;
    // ctime pads a one-digit day with a space, hence [ \d]\d for the day of the month.
    EXPECT_TRUE(std::regex_match(first.substr(0, 24),
                                 std::regex(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4})")))
        << first;
    EXPECT_TRUE(std::regex_match(first.substr(24, 10), std::regex(R"(\. *T=\d+\.)"))) << first;
    EXPECT_TRUE(std::regex_match(first.substr(34, 8), std::regex(R"( *ID=-?\d+\.)"))) << first;
    // The name is right-aligned in 22 columns: "init" has 4 characters, so 18 spaces come first.
    // The space that ends the version text is part of the expected line.
    EXPECT_EQ(first.substr(42), std::string(18, ' ') + "init: quelvanix's version : v1.17.10_F35 ");
}

TEST(Startup, MilestonesAreLoggedWithMemoryInOrder)
{
    QvServer qv;
    qv.set_param("LOG_VERBOSE", "y"); // the port lines are not written otherwise
    qv.start_background();
    ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();
    std::string log = qv.log();

    size_t pos = log.find("type of OS : 64 bits");
    ASSERT_NE(pos, std::string::npos) << log;
    for (const char *tag : MILESTONES) {
        // Searching from pos instead of from the top is what checks the order: a milestone logged
        // before its predecessor is not found and gives npos.
        size_t at = log.find(std::string(tag) + ", VmSize:", pos);
        ASSERT_NE(at, std::string::npos) << "milestone " << tag << " missing or out of order\n" << log;
        // This count covers the whole log, so a repeat is caught even when it stands before pos.
        EXPECT_EQ(count_of(log, std::string(tag) + ", VmSize:"), 1u) << tag;
        pos = at;
    }
    // The log writes the port through qv_grouped, while the marker files hold its plain digits.
    // The search starts at the last milestone, so listening has to come after "INIT end".
    EXPECT_NE(log.find("listening on port " + qv_grouped(qv.port()), pos), std::string::npos) << log;
}

TEST(Startup, ForegroundLogsToStandardOutput)
{
    QvServer qv;
    qv.start_foreground();
    ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output();
    EXPECT_FALSE(qv.file_exists("quelvanix.log"));
    std::string out = qv.output();
    EXPECT_NE(out.find("quelvanix's version : v1.17.10_F35 "), std::string::npos) << out;
    EXPECT_NE(out.find("INIT end, VmSize:"), std::string::npos) << out;
}

// under that program name the whole start-up runs, then the process ends without listening
TEST(Startup, ServerSoProgramNameStartsUpWithoutListening)
{
    QvServer qv;
    qv.start({"quelvanix"}, {}, "qv_server.so");
    // No start marker is expected in this mode, so the test waits for the process to end and then
    // reads the complete log.
    ASSERT_TRUE(qv.wait_exit()) << qv.log();
    EXPECT_EQ(qv.exit_code(), 0) << qv.output() << qv.log();
    EXPECT_NE(qv.log().find("INIT end, VmSize:"), std::string::npos) << qv.log();
    EXPECT_EQ(qv.log().find("listening on port"), std::string::npos) << qv.log();
    EXPECT_FALSE(qv.file_exists("qv_start.ok"));
}

TEST(Startup, MissingConfigurationFileEndsWithMinusOne)
{
    QvServer qv;
    std::string missing = qv.run_dir() + "/no_such_dir/quelvanix.conf";
    qv.start_background({{"QV_CONF_PATH", missing}});
    ASSERT_TRUE(qv.wait_exit()) << qv.log();
    // An exit status keeps only the low eight bits, so -1 is seen by the parent as 255.
    EXPECT_EQ(qv.exit_code(), 255) << qv.output();
    EXPECT_NE(qv.log().find("error: conf file not found: " + missing + ", exiting"), std::string::npos)
        << qv.log();
    EXPECT_FALSE(qv.file_exists("qv_start.ok"));
}

TEST(Startup, EmptyConfPathMeansTheDefaultFile)
{
    QvServer qv;
    qv.start_background({{"QV_CONF_PATH", ""}});
    ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();
    // The server logs a "using QV_CONF_PATH" line when the variable names a file, so its absence
    // shows that an empty value counts as unset.
    EXPECT_EQ(qv.log().find("using QV_CONF_PATH"), std::string::npos);
}

TEST(Startup, ConfPathNamesAnotherFile)
{
    QvServer qv;
    qv.write_file("other.conf", "# another configuration\nTCP_PORT:0\nPROD_SERVER:n\n");
    qv.start_background({{"QV_CONF_PATH", qv.path("other.conf")}});
    ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();
    // port 0: the server took a free port and names it in its marker
    ASSERT_GT(qv.port(), 0) << qv.read_file("qv_start.ok");
    QvSession s(qv.port());
    EXPECT_EQ(s.ask("ping"), qv_one_column("success"));
    EXPECT_NE(qv.log().find("using QV_CONF_PATH: " + qv.path("other.conf")), std::string::npos) << qv.log();
}

TEST(Startup, MissingErrorMessagesFileIsFatal)
{
    QvServer qv;
    qv.remove_file("error_messages.txt");
    qv.start_background();
    ASSERT_TRUE(qv.wait_exit()) << qv.log();
    EXPECT_EQ(qv.exit_code(), 255) << qv.output();
    std::string log = qv.log();
    EXPECT_NE(log.find("ERROR 43-47392 in function : global \n"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR MESSAGE : "), std::string::npos) << log;
    EXPECT_FALSE(qv.file_exists("qv_start.ok"));
}

TEST(Startup, PortInUseRetriesThenGivesUp)
{
    QvServer qv;
    qv.set_param("LOG_VERBOSE", "y");
    // The port has to be fixed and occupied before the server starts, or its first attempt could
    // succeed.
    PortHolder busy(qv.fix_port());
    ASSERT_TRUE(busy.ok());
    qv.start_background({{"QV_TEST_PORT_RETRY_PAUSE", "1"}});
    EXPECT_EQ(qv.wait_started(), QvServer::START_FAILED) << qv.log();
    ASSERT_TRUE(qv.wait_exit()) << qv.log();
    EXPECT_EQ(qv.exit_code(), 255);

    std::string port = std::to_string(qv.port());
    EXPECT_EQ(qv.read_file("qv_start.ko"), "port " + port + " already in use\n");
    // Exact equality shows that the file holds only the latest warning. Ten attempts leave nine
    // retries, so the last one reads 9/10. The text says 10 sec even though the pause variable is
    // set to 1.
    EXPECT_EQ(qv.read_file("qv_start.warn"), "port " + port + " is in use, try 9/10, retry in 10 sec\n");
    EXPECT_FALSE(qv.file_exists("qv_start.ok"));
    std::string log = qv.log();
    // The final "too many retries" line lacks "retry in 10 sec", so it is not among the nine.
    EXPECT_EQ(count_of(log, "port " + qv_grouped(qv.port()) + " is in use, retry in 10 sec"), 9u) << log;
    EXPECT_NE(log.find("port " + qv_grouped(qv.port()) + " is in use, too many retries"), std::string::npos);
}

TEST(Startup, PortFreedDuringRetriesIsTaken)
{
    QvServer qv;
    PortHolder busy(qv.fix_port());
    ASSERT_TRUE(busy.ok());
    qv.start_background({{"QV_TEST_PORT_RETRY_PAUSE", "2"}});
    // Polls for up to 30 seconds (1500 times 20 ms). The warning proves that at least one attempt
    // has failed, so releasing the port afterwards really exercises a retry.
    for (int i = 0; i < 1500 && !qv.file_exists("qv_start.warn"); i++) usleep(20000);
    ASSERT_TRUE(qv.file_exists("qv_start.warn")) << qv.log();
    busy.release();

    ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.log();
    std::string port = std::to_string(qv.port());
    EXPECT_EQ(qv.read_file("qv_start.ok"), "listening on port " + port + "\n");
    // The number of tries depends on when the release falls between two attempts, so any digit
    // from 1 to 9 is accepted. The warning file stays after a successful start.
    EXPECT_TRUE(
        std::regex_match(qv.read_file("qv_start.warn"),
                         std::regex("port " + port + R"( is in use, try [1-9]/10, retry in 10 sec\n)")));
    EXPECT_FALSE(qv.file_exists("qv_start.ko"));
}

// markers of an earlier run never pass for this run's outcome
TEST(Startup, StaleMarkersAreRemovedAtStart)
{
    struct Case {
        const char *name;
        bool port_busy;
    };
    for (const Case &c : {Case{"start succeeds", false}, Case{"port stays busy", true}}) {
        SCOPED_TRACE(c.name);
        QvServer qv;
        qv.write_file("qv_start.ok", "listening on port 1\n");
        qv.write_file("qv_start.tmp", "listening on port 1\n");
        qv.write_file("qv_start.ko", "port 1 already in use\n");
        qv.write_file("qv_start.warn", "port 1 is in use, try 3/10, retry in 10 sec\n");
        // Only the busy case fills the holder. Being declared after qv, it is destroyed first at
        // the end of each pass.
        std::optional<PortHolder> busy;
        int port_number = qv.fix_port(); // the stale success names another port: this run's is known first
        if (c.port_busy) {
            busy.emplace(port_number);
            ASSERT_TRUE(busy->ok());
        }
        qv.start_background({{"QV_TEST_PORT_RETRY_PAUSE", "1"}});

        std::string port = std::to_string(qv.port());
        if (c.port_busy) {
            // Once the process has ended no marker can still appear, which makes the missing
            // qv_start.ok conclusive.
            ASSERT_TRUE(qv.wait_exit()) << qv.log();
            EXPECT_EQ(qv.exit_code(), 255);
            EXPECT_FALSE(qv.file_exists("qv_start.ok"));
            EXPECT_EQ(qv.read_file("qv_start.ko"), "port " + port + " already in use\n");
        } else {
            // the stale success is there from the start: wait for this run's own
            std::string ok = "listening on port " + port + "\n";
            // Also leaves the loop when the server dies, so a failed start is reported by the
            // comparison below without waiting the full 30 seconds.
            for (int i = 0; i < 1500 && qv.read_file("qv_start.ok") != ok && qv.running(); i++) usleep(20000);
            EXPECT_EQ(qv.read_file("qv_start.ok"), ok) << qv.log();
            EXPECT_FALSE(qv.file_exists("qv_start.ko"));
            EXPECT_FALSE(qv.file_exists("qv_start.warn"));
        }
    }
}

// the pools are sized for production but cost memory only when used
TEST(Startup, DefaultPoolsStayUnbacked)
{
    QvServer qv(false);
    qv.start_background();
    ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();
    std::string status;
    {
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/status", (int)qv.pid());
        FILE *f = fopen(path, "r");
        ASSERT_NE(f, nullptr);
        char line[256];
        while (fgets(line, sizeof line, f)) status += line;
        fclose(f);
    }
    std::smatch m;
    // VmRSS counts the pages actually in memory, so address space that is reserved but never
    // touched does not add to it. The match points into status, which must stay alive and
    // unchanged while m is read.
    ASSERT_TRUE(std::regex_search(status, m, std::regex(R"(VmRSS:\s+(\d+) kB)"))) << status;
    long rss_kb = std::stol(m[1]);
    // The limit is 262144 kB, that is 256 MB.
    EXPECT_LT(rss_kb, 256L * 1024) << "resident memory after start-up: " << rss_kb << " kB";
}

// The transaction port: a second port whose requests go to fn_parse of the
// transaction script. Its marker line, the replies of the shipped script byte
// for byte, the refusals (error 900, 901, 902), shutdown, a bounce, and
// requests of many connections served one at a time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qv_client_io.h"
#include "qv_harness.h"

namespace
{

// Each test gets its own server and keeps the second port in tport, which is -1 until start() or
// the test itself picks one. Tests that expect a start to work call start() first and connect
// afterwards; tests that expect it to fail set the parameters by hand, because start() asserts
// STARTED.
class Transac : public ::testing::Test
{
  protected:
    // a server with both ports; script replaces the shipped transaction script
    void start(const std::string &script = "", const std::map<std::string, std::string> &params = {})
    {
        tport = qv_free_port();
        qv.set_param("TCP_PORT_TRANSAC", std::to_string(tport));
        for (const auto &p : params) qv.set_param(p.first, p.second);
        if (!script.empty()) qv.write_file("_FUNCTIONS/transac.lua", script);
        qv.start_background();
        // A fatal assertion leaves only this helper, not the test that called it, so the tests
        // check their descriptor again before they use it.
        ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();
    }
    int connect_transac() { return qv_connect("127.0.0.1", tport); }
    QvServer qv;
    int tport = -1;
};

// one request on a connection of its own, its reply ("" when none came)
std::string ask_once(int port, const std::string &request)
{
    // Connects anew on each call, so the reply shows that the server still accepts clients. A
    // refused connection also gives "", so a comparison with a non-empty reply fails in both
    // cases.
    int fd = qv_connect("127.0.0.1", port);
    if (fd < 0) return "";
    std::string reply = qv_request(fd, request, 10000);
    close(fd);
    return reply;
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// an IPv4 address of this host that is not on the loopback network, "" when none
std::string outside_address()
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return "";
    std::string found;
    // Stops at the first match, because found is then no longer empty.
    for (ifaddrs *i = list; i != nullptr && found.empty(); i = i->ifa_next) {
        // ifa_addr is null for an interface without an address, so it is tested before sa_family
        // is read.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        in_addr a = ((sockaddr_in *)i->ifa_addr)->sin_addr;
        if ((ntohl(a.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        found = inet_ntop(AF_INET, &a, text, sizeof text);
    }
    // The list belongs to this function and is freed on the one path where getifaddrs succeeded;
    // found holds its own copy of the text.
    freeifaddrs(list);
    return found;
}

} // namespace

TEST_F(Transac, BothPortsInTheMarkerAndTheShippedScriptAnswersByteForByte)
{
    start();
    EXPECT_EQ(qv.read_file("qv_start.ok"), "listening on port " + std::to_string(qv.port()) +
                                               "\nlistening on transac port " + std::to_string(tport) + "\n");
    int fd = connect_transac();
    ASSERT_GE(fd, 0);
    // The order of the cases matters, since all of them share one connection and one store. k1 is
    // written twice and counts once, k2 brings the count to 2, its deletion brings it back to 1,
    // and the refused put of k3 adds nothing.
    const struct {
        std::vector<std::string> pieces;
        std::string reply;
    } cases[] = {
        {{"count;"}, "0\x01"},
        {{"put k1 first value;"}, "ok\x01"},
        {{"put k1 second; with a semicolon inside;"}, "ok\x01"},
        {{"get k1;"}, "second; with a semicolon inside\x01"},
        {{"put k2 ", "in two pieces;"}, "ok\x01"}, // the request ends only at a piece ending with ';'
        {{"get k2;"}, "in two pieces\x01"},
        {{"count;"}, "2\x01"},
        {{"get missing;"}, "error 900\x01"},
        {{"del k2;"}, "ok\x01"},
        {{"del k2;"}, "error 900\x01"},
        {{"put k3 a\tb;"}, "error 900\x01"},
        {{"no such request;"}, "error 900\x01"},
        {{"count;"}, "1\x01"},
    };
    for (const auto &c : cases) {
        std::string label = c.pieces[0];
        EXPECT_EQ(qv_request_pieces(fd, c.pieces, 10000), c.reply) << label;
    }
    close(fd);
    std::string log = qv.log();
    EXPECT_TRUE(has(log, "  -> error : unknown key missing")) << log; // the script's reason is logged
    EXPECT_TRUE(has(log, "  -> error : unknown request"));

    // a bounce closes the state and makes a new one, which replays the journal
    QvSession s(qv.port());
    // Only the first line of the login reply is compared; the rest does not matter for the bounce
    // that follows.
    ASSERT_EQ(qv_reply_text(s.ask(QV_SAMPLE_RW_LOGIN)).substr(0, 6), "login\n");
    EXPECT_EQ(s.ask("bounce"), qv_one_column("success"));
    // k1 must come back with its second text and the count must be 1: the replay has to apply the
    // overwrite of k1 and the deletion of k2, not just the first puts.
    EXPECT_EQ(ask_once(tport, "get k1"), "second; with a semicolon inside\x01");
    EXPECT_EQ(ask_once(tport, "count"), "1\x01") << qv.log();
}

TEST_F(Transac, FailingScriptsAnswerError900AndTheConnectionGoesOn)
{
    // Each request text picks one way for fn_parse to fail: raising, returning nothing, a first
    // value that is no number, a missing text, or a negative number with and without a text. The
    // doubled backslash leaves \1 for Lua, which turns it into the end byte 0x01.
    start("function fn_init() end\n"
          "function fn_parse(t)\n"
          "  if t == 'raise' then error('broken on purpose') end\n"
          "  if t == 'nothing' then return end\n"
          "  if t == 'no number' then return 'x', 'y' end\n"
          "  if t == 'no text' then return 0 end\n"
          "  if t == 'negative' then return -3, 'said no' end\n"
          "  if t == 'negative bare' then return -1 end\n"
          "  if t == 'number text' then return 0, 42 end\n"
          "  return 0, 'echo:' .. t .. '\\1'\n"
          "end\n");
    int fd = connect_transac();
    ASSERT_GE(fd, 0);
    const struct {
        const char *request;
        const char *reply;
    } cases[] = {
        {"raise", "error 900\x01"},   {"nothing", "error 900\x01"},  {"no number", "error 900\x01"},
        {"no text", "error 900\x01"}, {"negative", "error 900\x01"}, {"negative bare", "error 900\x01"},
        {"number text", "42"}, // sent as it is: the script chose to send no end byte
        {"plain", "echo:plain\x01"},
    };
    // One connection carries all cases, so the echo of "plain" at the end proves that the failures
    // before it did not close the connection.
    for (const auto &c : cases) {
        std::string reply;
        ASSERT_TRUE(qv_send_all(fd, std::string(c.request) + ";")) << c.request;
        // The expected reply decides how to read. "42" comes without an end byte, so it is taken
        // with a plain recv instead of waiting for a byte that is not sent.
        if (std::string(c.reply).back() == '\x01') {
            EXPECT_TRUE(qv_read_reply(fd, &reply, 10000)) << c.request;
        } else {
            char buf[64];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            // recv gives -1 on failure; the test for n > 0 keeps that from turning into a huge
            // size_t length.
            reply.assign(buf, n > 0 ? (size_t)n : 0);
        }
        EXPECT_EQ(reply, c.reply) << c.request;
    }
    close(fd);
    std::string log = qv.log();
    EXPECT_TRUE(has(log, "fn_parse failed"));
    EXPECT_TRUE(has(log, "broken on purpose"));
    // The client sees only error 900; the script's own text is found in the log.
    EXPECT_TRUE(has(log, "  -> error : said no"));
    EXPECT_TRUE(qv.running());
}

TEST_F(Transac, RequestsOfManyConnectionsAreServedOneAtATime)
{
    // n counts the calls: a call that overlapped another would repeat or skip a number
    start("function fn_init() n = 0 end\n"
          "function fn_parse(t) n = n + 1; return 0, t .. '=' .. n .. '\\1' end\n",
          {{"SLEEP_AFTER_SQL", "n"}});
    const int clients = 8, requests = 25;
    // Sized before the threads start and never resized, so each thread appends to its own slot
    // without a lock. The index c is captured by value because the loop goes on changing it.
    std::vector<std::vector<std::string>> replies(clients);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; c++)
        threads.emplace_back([&, c] {
            int fd = connect_transac();
            // A failed connection leaves the slot empty, and the size check after the join reports
            // it.
            for (int r = 0; r < requests && fd >= 0; r++)
                replies[c].push_back(
                    qv_request(fd, "c" + std::to_string(c) + "r" + std::to_string(r), 20000));
            if (fd >= 0) close(fd);
        });
    for (auto &t : threads) t.join();
    std::set<int> seen;
    for (int c = 0; c < clients; c++) {
        ASSERT_EQ(replies[c].size(), (size_t)requests);
        int previous = 0;
        for (int r = 0; r < requests; r++) {
            std::string prefix = "c" + std::to_string(c) + "r" + std::to_string(r) + "=";
            const std::string &reply = replies[c][r];
            ASSERT_EQ(reply.substr(0, prefix.size()), prefix) << reply; // each client gets its own answer
            // stoi stops at the end byte: for "c3r7=58\x01" the text after the prefix is "58\x01"
            // and n is 58. The script adds 1 before it answers, so the lowest number is 1 and the
            // starting value 0 of previous is below it.
            int n = std::stoi(reply.substr(prefix.size()));
            EXPECT_GT(n, previous); // in the order it sent them
            previous = n;
            seen.insert(n);
        }
    }
    // 8 clients with 25 requests make 200 calls. 200 different numbers, all above 0, with 200 as
    // the greatest, can only be 1 to 200 without a gap or a repeat.
    EXPECT_EQ(seen.size(), (size_t)(clients * requests));
    EXPECT_EQ(*seen.rbegin(), clients * requests);
}

TEST_F(Transac, RequestNeedingAHundredthReadClosesOnlyItsConnection)
{
    start("", {{"LOG_VERBOSE", "y"}}); // the connection lines are verbose ones
    int fd = connect_transac();
    ASSERT_GE(fd, 0);
    // reads take at most 10,000 bytes, so a million bytes without ';' need more than 99
    qv_send_all(fd, std::string(1000000, 'x'));
    // An end of the connection also makes the socket readable, so poll puts a limit of 10 seconds
    // on the wait; a bare recv could block for good.
    pollfd pfd{fd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 10000), 1);
    char c;
    // recv returns 0 for an orderly close and -1 for a reset, and both count as the end here.
    EXPECT_LE(recv(fd, &c, 1, 0), 0) << "no answer, the connection ends (reset: bytes were left unread)";
    close(fd);
    EXPECT_TRUE(has(qv.log(), "(too long)")) << qv.log();
    EXPECT_EQ(ask_once(tport, "count"), "0\x01");
}

TEST_F(Transac, ShutdownFromThisHostEndsWithCodeZeroAndNoAnswer)
{
    start();
    // This connection stays idle and sends nothing; it is there to show that a shutdown asked for
    // on another connection closes it too.
    int waiting = connect_transac();
    ASSERT_GE(waiting, 0);
    int fd = connect_transac();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(qv_request(fd, "shutdown", 5000), "");
    ASSERT_TRUE(qv.wait_exit());
    EXPECT_EQ(qv.exit_code(), 0);
    EXPECT_TRUE(qv_peer_closed(waiting, 2000));
    close(fd);
    close(waiting);
}

TEST_F(Transac, DefaultBindIsLoopbackAndShutdownFromAnotherHostIsRefused)
{
    std::string outside = outside_address();
    if (outside.empty()) GTEST_SKIP() << "this host has no address outside loopback";
    {
        // The first server keeps the default bind address and lives only in this block; the
        // fixture's own server is started after it.
        QvServer local;
        int port = qv_free_port();
        local.set_param("TCP_PORT_TRANSAC", std::to_string(port));
        local.start_background();
        ASSERT_EQ(local.wait_started(), QvServer::STARTED) << local.log();
        EXPECT_EQ(qv_connect(outside.c_str(), port), -1) << "listens beyond this host by default";
    }
    start("", {{"TRANSAC_BIND_ADDRESS", "0.0.0.0"}});
    int fd = qv_connect(outside.c_str(), tport);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(qv_request(fd, "shutdown", 10000), "error 902\x01");
    EXPECT_EQ(qv_request(fd, "count", 10000), "0\x01"); // the connection goes on
    close(fd);
    EXPECT_TRUE(qv.running());
    EXPECT_TRUE(has(qv.log(), "  -> error : shutdown refused")) << qv.log();
}

TEST_F(Transac, PortInUseRetriesThenStopsTheStartWithItsOwnMarkers)
{
    tport = qv_free_port();
    // Holds the port before the server starts. The socket must stay open until the server has
    // exited, or one of the retries would find the port free.
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)tport);
    ASSERT_EQ(bind(busy, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    qv.set_param("TCP_PORT_TRANSAC", std::to_string(tport));
    qv.start_background({{"QV_TEST_PORT_RETRY_PAUSE", "1"}});
    EXPECT_EQ(qv.wait_started(), QvServer::START_FAILED) << qv.log();
    ASSERT_TRUE(qv.wait_exit());
    close(busy);
    // An exit status keeps only the low 8 bits, so -1 is seen as 255.
    EXPECT_EQ(qv.exit_code(), 255);
    std::string port = std::to_string(tport);
    EXPECT_EQ(qv.read_file("qv_start.ko"), "transac port " + port + " already in use\n");
    EXPECT_EQ(qv.read_file("qv_start.warn"),
              "transac port " + port + " is in use, try 9/10, retry in 10 sec\n");
    EXPECT_FALSE(qv.file_exists("qv_start.ok"));
}

TEST_F(Transac, BadBindAddressStopsTheStart)
{
    tport = qv_free_port();
    qv.set_param("TCP_PORT_TRANSAC", std::to_string(tport));
    qv.set_param("TRANSAC_BIND_ADDRESS", "not-an-address");
    qv.start_background();
    EXPECT_EQ(qv.wait_started(), QvServer::START_FAILED);
    EXPECT_EQ(qv.read_file("qv_start.ko"), "transac bind address not-an-address is not valid\n");
    ASSERT_TRUE(qv.wait_exit());
    EXPECT_EQ(qv.exit_code(), 255);
}

// an SQL file's "transac;" lines go to the script; without the port they are
// refused with error 901 and the file ends with exit code -1
TEST(TransacFile, TransactionLinesOfAnSqlFile)
{
    // Has an effect only in a build with AddressSanitizer, where a leak report at exit could
    // replace the exit code checked here.
    const std::map<std::string, std::string> no_leak_check = {{"ASAN_OPTIONS", "detect_leaks=0"}};
    const std::string file = "transac;\nput k v;\nget k;\nbi;\ncreate col_type after_bi as text;\n";
    {
        QvServer qv;
        qv.set_param("TCP_PORT_TRANSAC", std::to_string(qv_free_port()));
        qv.write_file("script.sql", file);
        qv.start({"quelvanix", "script.sql"}, no_leak_check);
        ASSERT_TRUE(qv.wait_exit(60000));
        EXPECT_EQ(qv.exit_code(), 0) << qv.output();
        EXPECT_TRUE(has(qv.output(), "##  create col_type after_bi as text;"));
        // The put is the only line that leaves a record, with tabs between its fields; the get
        // changes nothing and is not written.
        EXPECT_EQ(qv.read_file("../STORAGE/TRANSAC/transac.journal"), "P\tk\tv\n");
    }
    {
        // No transaction port is set for this server, so the same file must end in the refusal.
        QvServer qv;
        qv.write_file("script.sql", file);
        qv.start({"quelvanix", "script.sql"}, no_leak_check);
        ASSERT_TRUE(qv.wait_exit(60000));
        EXPECT_EQ(qv.exit_code(), 255);
        std::string out = qv.output();
        EXPECT_TRUE(has(out, "  -> error : the transaction port is not configured")) << out;
        EXPECT_FALSE(has(out, "after_bi;"));
    }
}

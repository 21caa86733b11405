// An online refresh with an altered table pending falls back to a normal
// refresh, which swaps the altered table in and rebuilds images in place: it
// must wait for the selects already running, as a normal refresh does, and not
// free what they read.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "qv_client_io.h"
#include "qv_harness.h"

namespace
{

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

} // namespace

TEST(RefreshOnlineFallback, WaitsForTheSelectsAlreadyRunning)
{
    QvServer qv;
    qv.set_param("SLEEP_AFTER_SQL", "n");
    qv.set_param("LUA_INSTRUCTION_BUDGET", "4000000000"); // the select's callback runs for seconds
    qv.start_background();
    ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();
    QvSession writer(qv.port()), reader(qv.port());
    ASSERT_NE(writer.ask(QV_SAMPLE_RW_LOGIN).find("RW\x01"), std::string::npos);
    ASSERT_NE(reader.ask(QV_SAMPLE_R_LOGIN).find("R\x01"), std::string::npos);
    std::string rows;
    for (int i = 0; i < 40; i++) rows += "('k" + std::to_string(i) + "','1')";
    const std::string success = qv_one_column("success");
    for (std::string sql : {std::string("create col_type k as text"), std::string("create big table t (k k, n number)"),
                            std::string("create view w as select * from t"), "insert into t values " + rows,
                            std::string("refresh dirty views"),
                            // a new version of t: pending until the next refresh
                            std::string("create big table t (k k, n number, e text)")})
        ASSERT_EQ(writer.ask(sql), success) << sql;

    const size_t parsed_before = count_of(qv.log(), "-> elapsed (parsing)");
    auto select = std::async(std::launch::async, [&reader] {
        return reader.ask("select count(n) from w callback local x = 0 for i = 1, 4e8 do x = x + i end", 120000);
    });
    // the select has passed its gate and is running once it is parsed
    for (int polls = 0; polls < 3000 && count_of(qv.log(), "-> elapsed (parsing)") == parsed_before; polls++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(count_of(qv.log(), "-> elapsed (parsing)"), parsed_before) << qv.log();

    EXPECT_EQ(writer.ask("refresh_online dirty views", 120000), success);
    // the refresh ended after the select: its reply is there, not seconds of callback away
    ASSERT_EQ(select.wait_for(std::chrono::seconds(2)), std::future_status::ready)
        << "the refresh ended while the select still ran";
    EXPECT_EQ(select.get(), "count(n)\n40\n\x01");
    EXPECT_EQ(count_of(qv.log(), "refresh online not allowed, doing normal refresh instead"), 1u);
    EXPECT_EQ(writer.ask("select count(n), sum(n) from w"), "count(n)\tsum(n)\n40\t40\n\x01");
    EXPECT_NE(writer.ask("desc table t").find("\te\t"), std::string::npos) << "the new version was swapped in";
    EXPECT_TRUE(qv.running());
}

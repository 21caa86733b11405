// 32 sessions select while another session inserts and refreshes online: each
// reply is one of the states the view passes through (the lines refreshed so
// far, never a part of a refresh), and the server answers on afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qv_client_io.h"
#include "qv_harness.h"
#include "qv_result.h"

namespace
{

const std::string success = qv_one_column("success");
const int READERS = 32;
const int ROUNDS = 4;      // online refreshes; the child counter cycles through five
const int BASE_LINES = 40; // lines of n = 1 before the first round
const int ROUND_LINES = 25;

// count(n), sum(n) after r rounds: round r adds ROUND_LINES lines of n = r + 1
std::string state(int rounds)
{
    long count = BASE_LINES, sum = BASE_LINES;
    for (int r = 1; r <= rounds; r++) {
        count += ROUND_LINES;
        sum += (long)ROUND_LINES * (r + 1);
    }
    return std::to_string(count) + " " + std::to_string(sum);
}

std::string values(int n, int lines, int first_key)
{
    std::string s;
    for (int i = 0; i < lines; i++)
        s += "('k" + std::to_string(first_key + i) + "','" + std::to_string(n) + "')";
    return s;
}

TEST(SelectConcurrency, ReadersSeeWholeRefreshesOnly)
{
    QvServer qv;
    qv.set_param("SLEEP_AFTER_SQL", "n");
    qv.start_background();
    ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();
    QvSession writer(qv.port());
    ASSERT_NE(writer.ask(QV_SAMPLE_RW_LOGIN).find("RW\x01"), std::string::npos);
    for (std::string sql :
         {std::string("create col_type k as text"), std::string("create big table t (k k, n number)"),
          std::string("create view w as select * from t"), "insert into t values " + values(1, BASE_LINES, 0),
          std::string("refresh dirty views")})
        ASSERT_EQ(writer.ask(sql), success) << sql;

    std::set<std::string> valid;
    for (int r = 0; r <= ROUNDS; r++) valid.insert(state(r));
    std::vector<std::unique_ptr<QvSession>> readers;
    for (int i = 0; i < READERS; i++) {
        readers.push_back(std::make_unique<QvSession>(qv.port()));
        ASSERT_NE(readers.back()->ask(QV_SAMPLE_R_LOGIN).find("R\x01"), std::string::npos);
    }

    std::atomic<bool> done{false};
    std::mutex m;
    std::vector<std::string> wrong;
    std::atomic<long> replies{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < READERS; i++) {
        // half the readers ask past the reply cache, half through it
        std::string sql =
            (i % 2 == 0 ? "--#QV no_cache\n" : "") + std::string("select count(n), sum(n) from w");
        threads.emplace_back([&, i, sql] {
            for (bool last = false; !last;) {
                last = done.load();
                std::string reply = readers[i]->ask(sql);
                std::vector<QvRow> rows = qv_table_from_reply(reply).rows;
                std::string got =
                    rows.size() == 1 && rows[0].size() == 2 ? rows[0][0] + " " + rows[0][1] : reply;
                replies++;
                if (valid.count(got) == 0) {
                    std::lock_guard<std::mutex> g(m);
                    wrong.push_back(got);
                }
            }
        });
    }
    for (int r = 1; r <= ROUNDS; r++) {
        EXPECT_EQ(writer.ask("insert into t values " + values(r + 1, ROUND_LINES, 1000 * r)), success);
        EXPECT_EQ(writer.ask("refresh_online dirty views"), success) << "round " << r;
    }
    done = true;
    for (std::thread &t : threads) t.join();

    EXPECT_TRUE(wrong.empty()) << wrong.size() << " replies out of " << replies.load()
                               << " were no state, first: " << (wrong.empty() ? "" : wrong[0]);
    EXPECT_GE(replies.load(), (long)READERS);
    EXPECT_EQ(writer.ask("ping"), success) << "the server answers on";
    std::vector<QvRow> rows = qv_table_from_reply(writer.ask("select count(n), sum(n) from w")).rows;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0] + " " + rows[0][1], state(ROUNDS));
    EXPECT_TRUE(qv.running());
}

} // namespace

// Inserts, drops and saves of the same col_types from many sessions at once:
// value lists and whole-file CSV loads into tables that share dictionaries,
// while other sessions create and drop tables over them and save the
// repository, and others read them. Every statement gets its reply, the server stays up, and each
// inserting session finds exactly its own lines in its table.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "qv_client_io.h"
#include "qv_files.h"
#include "qv_harness.h"

namespace
{

const int ROUNDS = 8;
const std::string OK = qv_one_column("success");

// a write that meets another session's write (error 64, 170 for sample values) is tried again
std::string write(QvSession &s, const std::string &statement)
{
    // the bound only ends a test whose writers starve for good
    auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (std::chrono::steady_clock::now() < give_up) {
        std::string reply = s.ask(statement, 120000);
        if (!qv_is_error(reply, 64) && !qv_is_error(reply, 170)) return reply;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return "still busy";
}

// the line count that desc table shows for a table, "?" when it is not listed
std::string line_count(QvSession &s, const std::string &table)
{
    for (const std::string &l : qv_lines(qv_reply_text(s.ask("desc table", 120000)))) {
        std::vector<std::string> f = qv_split(l, '\t');
        if (f.size() > 2 && f[0] == table) return f[2];
    }
    return "?";
}

struct Worker {
    int id;
    std::vector<std::string> failures;
    unsigned int lines = 0; // lines this worker's table must hold

    void expect_ok(const std::string &statement, const std::string &reply)
    {
        if (reply != OK) failures.push_back(statement + " -> " + reply);
    }

    // value lists and CSV files into its own table; every value goes into the
    // shared col_types, half of them new, half already there
    void insert(QvServer &qv, int port)
    {
        QvSession s(port);
        if (s.ask(QV_SAMPLE_RW_LOGIN, 120000).find("RW\x01") == std::string::npos) {
            failures.push_back("login");
            return;
        }
        std::string t = "t" + std::to_string(id);
        expect_ok("create " + t, write(s, "create table " + t + " (a shared_a, b shared_b, n number)"));
        for (int r = 0; r < ROUNDS; r++) {
            std::string rows, csv = "a,b,n\n";
            for (int k = 0; k < 50; k++) {
                std::string a = "v" + std::to_string(k % 25),
                            b = "w" + std::to_string(id) + "_" + std::to_string(r) + "_" + std::to_string(k);
                rows += "('" + a + "', '" + b + "', " + std::to_string(k) + ") ";
                csv += b + "x," + a + "y," + std::to_string(k) + "\n";
            }
            expect_ok("insert values " + t, write(s, "insert into " + t + " values " + rows));
            lines += 50;
            std::string file = "f" + std::to_string(r) + ".csv";
            std::filesystem::create_directories(qv.path("../STORAGE/CSV/" + t));
            qv.write_file("../STORAGE/CSV/" + t + "/" + file, csv);
            expect_ok("insert file " + t,
                      write(s, "insert into " + t + " select * from file('" + file + "')"));
            lines += 50;
        }
        std::string got = line_count(s, t);
        if (got != std::to_string(lines)) failures.push_back(t + " holds " + got + " lines");
    }

    // tables over the shared col_types and a col_type of its own, made, filled and
    // dropped (the drop of a table drops the col_types no other table uses)
    void churn(int port)
    {
        QvSession s(port);
        if (s.ask(QV_SAMPLE_RW_LOGIN, 120000).find("RW\x01") == std::string::npos) {
            failures.push_back("login");
            return;
        }
        for (int r = 0; r < ROUNDS; r++) {
            std::string t = "c" + std::to_string(id) + "_" + std::to_string(r), own = "own_" + t;
            expect_ok("create " + own, write(s, "create col_type " + own + " as text"));
            expect_ok("create " + t,
                      write(s, "create table " + t + " (a shared_a, b shared_b, o " + own + ")"));
            expect_ok("insert " + t, write(s, "insert into " + t + " values ('v1', 'x" + std::to_string(r) +
                                                  "', 'o') ('v30', 'y', 'p')"));
            expect_ok("drop " + t, write(s, "drop table " + t));
        }
    }

    // reads of the dictionaries and tables while they grow
    void read(int port)
    {
        QvSession s(port);
        if (s.ask(QV_SAMPLE_RW_LOGIN, 120000).find("RW\x01") == std::string::npos) {
            failures.push_back("login");
            return;
        }
        for (int r = 0; r < 4 * ROUNDS; r++) {
            const char *reads[] = {"desc col_type", "desc table", "exec values()"};
            std::string reply = write(s, reads[r % 3]);
            if (reply.empty() || reply.find("error") == 0)
                failures.push_back(std::string(reads[r % 3]) + " -> " + reply);
        }
    }

    void save(int port)
    {
        QvSession s(port);
        if (s.ask(QV_SAMPLE_RW_LOGIN, 120000).find("RW\x01") == std::string::npos) {
            failures.push_back("login");
            return;
        }
        for (int r = 0; r < 2 * ROUNDS; r++) expect_ok("save", write(s, "save"));
    }
};

} // namespace

TEST(InsertConcurrency, InsertsDropsAndSavesOfSharedColTypesKeepTheServerAndTheLines)
{
    QvServer qv;
    qv.set_param("SLEEP_AFTER_SQL", "n");
    qv.start_background();
    ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();
    {
        QvSession s(qv.port());
        ASSERT_NE(s.ask(QV_SAMPLE_RW_LOGIN).find("RW\x01"), std::string::npos);
        ASSERT_EQ(s.ask("create col_type shared_a as text"), OK);
        ASSERT_EQ(s.ask("create col_type shared_b as text"), OK);
        ASSERT_EQ(s.ask("create table keep (a shared_a, b shared_b)"), OK); // the shared ones stay
        ASSERT_EQ(s.ask("save"), OK); // later drops then wait for a save to release their arrays
    }

    const int INSERTERS = 3, CHURNERS = 2, SAVERS = 1, READERS = 2;
    std::vector<Worker> workers(INSERTERS + CHURNERS + SAVERS + READERS);
    std::vector<std::thread> threads;
    for (int i = 0; i < (int)workers.size(); i++) {
        workers[i].id = i;
        threads.emplace_back([&, i] {
            if (i < INSERTERS)
                workers[i].insert(qv, qv.port());
            else if (i < INSERTERS + CHURNERS)
                workers[i].churn(qv.port());
            else if (i < INSERTERS + CHURNERS + SAVERS)
                workers[i].save(qv.port());
            else
                workers[i].read(qv.port());
        });
    }
    for (std::thread &t : threads) t.join();

    ASSERT_TRUE(qv.running()) << qv.output();
    for (const Worker &w : workers)
        for (const std::string &f : w.failures) ADD_FAILURE() << "worker " << w.id << ": " << f;

    // what was saved last loads again whole
    {
        QvSession s(qv.port());
        ASSERT_NE(s.ask(QV_SAMPLE_RW_LOGIN).find("RW\x01"), std::string::npos);
        ASSERT_EQ(s.ask("save"), OK);
    }
    qv.stop();
    qv.remove_file("qv_start.ok");
    qv.start_background();
    // the restart loads the saved lines; an instrumented build beside other servers is slow at it
    ASSERT_EQ(qv.wait_started(120000), QvServer::STARTED) << qv.output() << qv.log();
    QvSession s(qv.port());
    std::string login = s.ask(QV_SAMPLE_RW_LOGIN, 120000);
    ASSERT_NE(login.find("RW\x01"), std::string::npos) << login << qv.output() << qv.log();
    for (int i = 0; i < INSERTERS; i++)
        EXPECT_EQ(line_count(s, "t" + std::to_string(i)), std::to_string(workers[i].lines)) << "t" << i;
}

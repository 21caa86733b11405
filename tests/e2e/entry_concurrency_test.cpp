// Many sessions at once: each runs its own mix of pings, descs and the creation
// and drop of its own objects, and every reply must be the right one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qv_client_io.h"
#include "qv_harness.h"

namespace
{

const int SESSIONS = 50;
const int STATEMENTS = 200;

// the statements of one session: a cycle over objects named after it
struct SessionScript {
    int session;
    std::vector<std::string> failures;
    int done = 0;

    // a write may meet another session's write (error 64): it is tried again
    std::string write(QvSession &s, const std::string &statement)
    {
        for (int attempt = 0; attempt < 2000; attempt++) {
            std::string reply = s.ask(statement, 120000);
            if (reply != "error 64\x01") return reply;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return "still busy";
    }

    void expect(const std::string &statement, const std::string &got, const std::string &want)
    {
        done++;
        if (got != want) failures.push_back(statement + " -> " + got);
    }

    void run(int port)
    {
        QvSession s(port);
        if (s.ask(QV_SAMPLE_RW_LOGIN, 120000).find("RW\x01") == std::string::npos) {
            failures.push_back("login");
            return;
        }
        const std::string ok = qv_one_column("success");
        for (int k = 0; done < STATEMENTS; k++) {
            std::string id = std::to_string(session) + "_" + std::to_string(k);
            std::string ct = "ct_" + id, tb = "tb_" + id;
            expect("ping", s.ask("ping", 120000), ok);
            expect("create " + ct, write(s, "create col_type " + ct + " as text"), ok);
            expect("desc " + ct, s.ask("desc col_type " + ct, 120000),
                   "col_type_name\tdata_type\tival_count\n" + ct + "\ttext\t0\n\x01");
            expect("create " + tb, write(s, "create table " + tb + " (a text, b number)"), ok);
            expect("desc " + tb, s.ask("desc table " + tb, 120000),
                   "table_name\tcolumn_name\tcolumn_type\tcol_type_name\n" + tb + "\ta\ttext\tsys#type#" +
                       tb + "#a\n" + tb + "\tb\tnumber\tsys#type#" + tb + "#b\n\x01");
            expect("drop " + tb, write(s, "drop table " + tb), ok);
            expect("drop " + ct, write(s, "drop col_type " + ct), ok);
        }
    }
};

} // namespace

TEST(EntryConcurrency, FiftySessionsOfMixedStatementsAllGetTheirReplies)
{
    QvServer qv;
    qv.set_param("SLEEP_AFTER_SQL", "n");
    qv.start_background();
    ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();

    std::vector<SessionScript> scripts(SESSIONS);
    std::vector<std::thread> threads;
    for (int i = 0; i < SESSIONS; i++) {
        scripts[i].session = i;
        threads.emplace_back([&qv, &scripts, i] { scripts[i].run(qv.port()); });
    }
    for (auto &t : threads) t.join();

    for (const SessionScript &sc : scripts) {
        EXPECT_GE(sc.done, STATEMENTS) << "session " << sc.session;
        for (const std::string &f : sc.failures) ADD_FAILURE() << "session " << sc.session << ": " << f;
    }
    ASSERT_TRUE(qv.running());
    QvSession s(qv.port());
    EXPECT_EQ(s.ask("ping"), qv_one_column("success"));
    // every session dropped what it made
    std::string left = s.ask("desc");
    EXPECT_EQ(left.find("\tcol_type\n"), std::string::npos) << left;
    EXPECT_EQ(left.find("\ttable\n"), std::string::npos) << left;
}

// A long value in an explain statement makes the server log while it holds the
// memory lock; the explain store must not need that lock again. Every session,
// this one included, goes on being answered.
TEST(EntryConcurrency, ExplainOfALongValueFreezesNoSession)
{
    QvServer qv;
    qv.set_param("SLEEP_AFTER_SQL", "n");
    qv.start_background();
    ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();

    QvSession other(qv.port());
    ASSERT_NE(other.ask(QV_SAMPLE_R_LOGIN).find("R\x01"), std::string::npos);
    for (bool logged_in : {false, true}) {
        QvSession s(qv.port());
        if (logged_in) {
            ASSERT_NE(s.ask(QV_SAMPLE_R_LOGIN).find("R\x01"), std::string::npos);
        }
        std::string reply = s.ask("--#QV explain\ndesc '" + std::string(100000, '\xE9') + "'", 120000);
        EXPECT_FALSE(reply.empty()) << "no reply to the explain statement";
        EXPECT_EQ(other.ask("desc col_type", 120000).rfind("col_type_name\t", 0), 0u);
        EXPECT_EQ(s.ask("ping", 120000), qv_one_column("success"));
    }
    EXPECT_TRUE(qv.running());
}

/* a server that answers at once after each statement, and its writer's session */
static void start_without_pause(QvServer &qv)
{
    qv.set_param("SLEEP_AFTER_SQL", "n");
    qv.start_background();
    ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();
}

static void log_in_writer(QvSession &w)
{
    ASSERT_NE(w.ask(QV_SAMPLE_RW_LOGIN).find("RW\x01"), std::string::npos);
}

/* reader sessions that ask their question again and again until the writer is
 * done; what they find wrong is reported on the test's thread once they end */
struct Readers {
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    std::mutex mu;
    std::vector<std::string> failures;

    void fail(const std::string &f)
    {
        std::lock_guard<std::mutex> lock(mu);
        if (failures.size() < 20) failures.push_back(f);
    }
    template <class F> void start(QvServer &qv, int count, bool log_in, F ask_once)
    {
        for (int r = 0; r < count; r++)
            threads.emplace_back([this, &qv, log_in, r, ask_once] {
                QvSession s(qv.port());
                if (log_in && s.ask(QV_SAMPLE_R_LOGIN).find("R\x01") == std::string::npos) return fail("login");
                while (!done) ask_once(s, r);
            });
    }
    void stop(const std::string &prefix)
    {
        join();
        for (const std::string &f : failures) ADD_FAILURE() << prefix << f;
    }
    void join()
    {
        done = true;
        for (auto &t : threads)
            if (t.joinable()) t.join();
    }
    ~Readers() { join(); }
};

// A refresh that swaps a new version of a table in changes its column count and
// lists; a catalog question or a desc beside it sees the old definition or the
// new one, whole, never a count of one with the lists of the other.
TEST(EntryConcurrency, CatalogReadsBesideATableVersionSwapSeeOneDefinition)
{
    QvServer qv;
    ASSERT_NO_FATAL_FAILURE(start_without_pause(qv));
    const std::string ok = qv_one_column("success");
    QvSession w(qv.port());
    ASSERT_NO_FATAL_FAILURE(log_in_writer(w));
    ASSERT_EQ(w.ask("create table t (a text, b text)"), ok);
    ASSERT_EQ(w.ask("insert into t values ('x', 'y') ('z', 'w')"), ok);

    /* the lines that describe t's columns: three per column, for two or for three columns */
    auto column_lines = [](const std::string &reply) {
        int n = 0;
        for (size_t at = reply.find("all_tables/t/columns/"); at != std::string::npos;
             at = reply.find("all_tables/t/columns/", at + 1))
            n++;
        return n;
    };
    Readers readers;
    readers.start(qv, 4, true, [&](QvSession &s, int r) {
        std::string reply = s.ask(r % 2 ? "exec show('all_tables')" : "desc table t", 120000);
        if (r % 2) {
            int n = column_lines(reply);
            if (n != 6 && n != 9) readers.fail("exec show -> " + reply);
        } else if (reply.rfind("table_name\tcolumn_name\t", 0) != 0) {
            readers.fail("desc table t -> " + reply);
        }
    });
    for (int k = 0; k < 150; k++) {
        const char *create = k % 2 ? "create table t (a text, b text)" : "create table t (a text, b text, c text)";
        if (w.ask(create, 120000) != ok || w.ask("refresh dirty tables", 120000) != ok) {
            readers.fail(std::string("writer at ") + create);
            break;
        }
    }
    readers.stop("");
    ASSERT_TRUE(qv.running()) << qv.output();
    EXPECT_EQ(qv_reply_text(w.ask("desc table")),
              "table_name\tcolumn_count\tline_count\thas_delete\thas_update\tparent_view_hidden\n"
              "t\t2\t2\tn\tn\tn\n");
}

// A refresh empties the lists of pending table versions once it has swapped
// them in; a desc of a view's statement beside it asks those lists for each
// joined table's new version and reads the view's join descriptions, which the
// refresh of the view replaces: it must never read a dropped list, table version
// or description.
TEST(EntryConcurrency, ViewStatementsDescribedBesideARefreshOfAlteredTables)
{
    QvServer qv;
    ASSERT_NO_FATAL_FAILURE(start_without_pause(qv));
    const std::string ok = qv_one_column("success");
    QvSession w(qv.port());
    ASSERT_NO_FATAL_FAILURE(log_in_writer(w));
    for (const char *sql : {"create col_type k as text", "create table d (a k, e text)",
                            "create table t (a k, b text)", "insert into d values ('x', 'y')",
                            "insert into t values ('x', 'z')",
                            "create view v as select * from t, d where t.a = d.a", "refresh dirty views"})
        ASSERT_EQ(w.ask(sql, 120000), ok) << sql;
    const std::string expected = w.ask("desc view sql");
    /* the joins as written, whatever name the view has while a refresh rebuilds it */
    const std::string joins = " as select * from t , d where t . a = d . a ;";
    ASSERT_NE(expected.find("create view v" + joins), std::string::npos) << expected;

    Readers readers;
    readers.start(qv, 4, false, [&](QvSession &s, int) {
        std::string reply = s.ask("desc view sql", 120000);
        if (reply.rfind("sql\n", 0) != 0 || reply.find(joins) == std::string::npos) readers.fail(reply);
    });
    for (int k = 0; k < 60; k++) {
        const char *create = k % 2 ? "create table t (a k, b text)" : "create table t (a k, b text, c text)";
        std::string created = w.ask(create, 120000), refreshed = w.ask("refresh dirty views", 120000);
        if (created != ok || refreshed != ok) {
            ADD_FAILURE() << "writer at " << create << " -> " << created << " / " << refreshed;
            break;
        }
    }
    readers.stop("desc view sql -> ");
    ASSERT_TRUE(qv.running()) << qv.output() << qv.log();
    EXPECT_EQ(w.ask("desc view sql"), expected);
}

// A set replaces a parameter's record and frees the old one; a desc of the
// parameters beside it reads every record, and must never read a freed one.
TEST(EntryConcurrency, ParametersDescribedBesideTheirSet)
{
    QvServer qv;
    ASSERT_NO_FATAL_FAILURE(start_without_pause(qv));
    const std::string ok = qv_one_column("success");
    QvSession w(qv.port());
    ASSERT_NO_FATAL_FAILURE(log_in_writer(w));

    Readers readers;
    readers.start(qv, 8, true, [&](QvSession &s, int r) {
        const char *desc = r % 2 ? "desc parameter verbose" : "desc parameter";
        std::string reply = s.ask(desc, 120000);
        if (reply.rfind("param_name\tcurrent_value\tcomment\tis_default\tdefault_value\n", 0) != 0)
            readers.fail(std::string(desc) + " -> " + reply);
    });
    for (int k = 0; k < 4000; k++) {
        const char *set = k % 2 ? "set USE_INDEX_LIMIT = default" : "set USE_INDEX_LIMIT = 7";
        if (w.ask(set, 120000) != ok) {
            readers.fail(std::string("writer at ") + set);
            break;
        }
    }
    readers.stop("");
    ASSERT_TRUE(qv.running()) << qv.output();
    EXPECT_EQ(w.ask("set USE_INDEX_LIMIT = 7"), ok);
    EXPECT_NE(w.ask("desc parameter").find("USE_INDEX_LIMIT\t7\t"), std::string::npos);
}

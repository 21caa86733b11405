// SQL script files: a file given on the command line (echo, directives, error
// policy, exit code) and the init file that runs at every start.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qv_client_io.h"
#include "qv_harness.h"

namespace
{

struct FileRun {
    int exit_code;
    std::string output;
};

// a file run ends the process without a teardown, by design: what the process
// still holds then is no leak, and a leak report would change the exit code
const std::map<std::string, std::string> NO_EXIT_LEAK_CHECK = {{"ASAN_OPTIONS", "detect_leaks=0"}};

// runs the file content as the mode word of a fresh server
FileRun run_file(const std::string &content)
{
    QvServer qv;
    qv.write_file("script.sql", content);
    qv.start({"quelvanix", "script.sql"}, NO_EXIT_LEAK_CHECK);
    EXPECT_TRUE(qv.wait_exit(60000));
    return {qv.exit_code(), qv.output()};
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(EntrySqlFile, ErrorPolicyDirectivesAndExitCodes)
{
    const struct {
        const char *name;
        const char *content;
        int exit_code;
        std::vector<std::string> shown;      // lines the run prints
        std::vector<std::string> not_echoed; // statements it never reaches
    } cases[] = {
        {"an error stops the file",
         "create col_type a as text;\nbadword x;\ncreate col_type b as text;\n",
         255,
         {"##  create col_type a as text;", "success", "error 11 (stopping): unknown statement"},
         {"create col_type b"}},
        {"continue_on_error lets every error pass",
         "continue_on_error;\nbadword x;\ncreate t;\ncreate col_type c as text;\n",
         0,
         {"error 11 (continue): unknown statement", "error 9 (continue): ", "##  create col_type c as text;"},
         {}},
        {"a list of codes lets only those pass",
         "continue_on_error ( 11 );\nbadword;\ncreate t;\nping;\n",
         255,
         {"error 11 (continue): ", "error 9 (stopping): create statement too short"},
         {"##  ping;"}},
        {"stop_on_error ends the list",
         "continue_on_error;\nstop_on_error;\nbadword;\ncreate col_type d as text;\n",
         255,
         {"error 11 (stopping): "},
         {"create col_type d"}},
        {"a malformed list changes nothing",
         "continue_on_error 25;\nbadword;\n",
         255,
         {"error 200 (stopping): "},
         {"badword"}},
        {"n; skips lines up to y;",
         "n;\nbadword;\nstop;\ny;\ncreate col_type e as text;\n",
         0,
         {"##  create col_type e as text;"},
         {"badword"}},
        {"stop ends the file",
         "create col_type f as text;\nstop;\nbadword;\n",
         0,
         {"##  stop;"},
         {"badword"}},
        {"comments between statements",
         "# note\n-- note\ncreate col_type g as text;\n",
         0,
         {"##  # note", "##  -- note", "##  create col_type g as text;"},
         {}},
        {"a statement over lines, ';' inside a literal",
         "desc table 'a;\nb';\n",
         0,
         {"##  desc table 'a;\n##  b';", "table_name\tcolumn_name"},
         {}},
        {"display; drops what was gathered",
         "desc table\ndisplay;\nbadword;\n",
         255,
         {"##  desc table\n##  display;", "error 11 (stopping): "},
         {}},
    };
    for (const auto &c : cases) {
        FileRun r = run_file(c.content);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.output;
        for (const std::string &line : c.shown) EXPECT_TRUE(has(r.output, line)) << c.name << ": " << line;
        for (const std::string &part : c.not_echoed)
            EXPECT_FALSE(has(r.output, "##  " + part)) << c.name << ": " << part;
    }
}

TEST(EntrySqlFile, MissingFileEndsWithAnError)
{
    QvServer qv;
    qv.start({"quelvanix", "no_such_file.sql"}, NO_EXIT_LEAK_CHECK);
    ASSERT_TRUE(qv.wait_exit(60000));
    EXPECT_EQ(qv.exit_code(), 255) << qv.output();
}

TEST(EntrySqlFile, InitFileRunsAtEveryStart)
{
    QvServer qv;
    // a failing statement and a no_wait directive do not keep the server from starting
    qv.write_file("init.qv", "create col_type from_init as text;\nno_wait;\ncreate col_type after_no_wait as "
                             "number;\nbadword;\ncreate col_type never as text;\n");
    for (int start = 0; start < 2; start++) {
        qv.remove_file("qv_start.ok");
        qv.start_background();
        ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();
        QvSession s(qv.port());
        EXPECT_EQ(s.ask("desc col_type"),
                  "col_type_name\tdata_type\tival_count\nfrom_init\ttext\t0\nafter_no_wait\tnumber\t0\n\x01");
        qv.stop();
    }
}

TEST(EntrySqlFile, NoWaitRunsEachStatementOnItsOwnAndKeepsTheProcess)
{
    QvServer qv;
    qv.write_file("script.sql", "no_wait;\ncreate col_type nw as text;\nbadword;\n");
    qv.start({"quelvanix", "script.sql"});
    // both statements run, the error stops nothing and the runner never returns
    bool ran = false;
    for (int waited = 0; waited < 20000 && !ran; waited += 100) {
        std::string out = qv.output();
        ran = has(out, "SQL: create col_type nw as text") && has(out, "SQL: badword");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(ran) << qv.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(qv.running()) << qv.output();
    EXPECT_FALSE(has(qv.output(), "(stopping)"));
    qv.stop();
}

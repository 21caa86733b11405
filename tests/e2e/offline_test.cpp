// Offline modes on a saved repository: the corruption check line of every
// column, the repair of a damaged block, the reset of a column to null (dry run,
// for real, refused), the dictionary test, and which mode words name a tool and
// which an SQL file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qv_client_io.h"
#include "qv_files.h"
#include "qv_harness.h"
#include "qv_result.h"

namespace fs = std::filesystem;

namespace
{

// an offline run ends the process without a teardown: what it still holds is no leak
const std::map<std::string, std::string> NO_EXIT_LEAK_CHECK = {{"ASAN_OPTIONS", "detect_leaks=0"}};
const unsigned int BLOCK = 100; // ARRAY_BLOCK_SIZE_BIG of these repositories
const unsigned int SALES = 350; // lines of the big table: blocks 0 to 3

struct ModeRun {
    int exit_code;
    std::string output;
};

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

std::string slurp(const fs::path &p)
{
    return qv_slurp(p.string());
}

// Reads the 4-byte ival of one file line in the machine's byte order; memcpy avoids an unaligned
// read. The caller must keep 4 * line + 4 within the size of bytes.
uint32_t word_at(const std::string &bytes, unsigned int line)
{
    uint32_t v = 0;
    memcpy(&v, bytes.data() + 4 * line, 4);
    return v;
}

// SetUp fills a repository through a live server, saves it and shuts the server down, so that the
// offline runs work on the saved files alone. The one QvServer is then reused for each run, and
// what a run changes on disk is what the next one reads.
class Offline : public ::testing::Test
{
  protected:
    // a repository with a shared col_type, a big table of four blocks, a view
    void SetUp() override
    {
        // Set before the start, and small, so that 350 rows spread over several blocks and errors
        // can be placed in chosen ones.
        qv.set_param("ARRAY_BLOCK_SIZE_BIG", std::to_string(BLOCK));
        qv.start_background();
        ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.log();
        QvSession s(qv.port());
        ASSERT_EQ(qv_reply_text(s.ask(QV_SAMPLE_RW_LOGIN)).substr(0, 6), "login\n");
        std::vector<std::string> sql = {
            "create col_type shop as text",
            "create merge table shops (shop shop, city text)",
            "create big table sales (shop shop, qty number, note text)",
            "create table moves (from_shop shop, to_shop shop)",
            "create view v_sales as select * from sales, shops where sales.shop = shops.shop",
            "insert into shops values ('s0', 'a') ('s1', 'b') ('s2', 'c') ('s3', 'd') ('s4', 'e')",
            "insert into moves values ('s0', 's1') ('s2', 's3')"};
        std::string insert = "insert into sales values";
        // Row i holds shop i % 5, qty i and note i % 3, with a null note on each tenth row: row 7
        // is ('s2', 7, 'n1') and row 10 is ('s0', 10, null). That makes 70 rows per shop and 35
        // null notes.
        for (unsigned int i = 0; i < SALES; i++)
            insert += " ('s" + std::to_string(i % 5) + "', " + std::to_string(i) + ", " +
                      (i % 10 == 0 ? std::string("null") : "'n" + std::to_string(i % 3) + "'") + ")";
        sql.push_back(insert);
        sql.push_back("refresh dirty views");
        sql.push_back("save");
        for (const std::string &q : sql) ASSERT_EQ(s.ask(q), qv_one_column("success")) << q;
        EXPECT_EQ(s.ask("shutdown", 5000), "");
        ASSERT_TRUE(qv.wait_exit());
    }

    // Runs the binary once with the mode as its argument and the input as the answers to its
    // prompts, waits for it to end and returns its exit code and output. The exit code is left to
    // the caller, since some modes are expected to fail.
    ModeRun run(const std::string &mode, const std::string &input = "")
    {
        qv.set_input(input);
        qv.start({"quelvanix", mode}, NO_EXIT_LEAK_CHECK);
        // EXPECT and not ASSERT: the fatal form needs a function that returns void.
        EXPECT_TRUE(qv.wait_exit(60000)) << mode;
        return {qv.exit_code(), qv.output()};
    }

    fs::path int_dir() const { return fs::path(qv.run_dir()) / ".." / "STORAGE" / "INT"; }

    // the data files of one column ("%04d_<table>.<column>.arr")
    std::vector<fs::path> column_files(const std::string &column) const
    {
        std::vector<fs::path> found;
        for (const auto &e : fs::directory_iterator(int_dir())) {
            std::string name = e.path().filename().string();
            // The size test comes first because substr(4) throws on a name shorter than four
            // characters. For 0012_sales.shop.arr it leaves _sales.shop.arr, so the number in
            // front does not matter and sales.shop cannot match another table's shop column.
            if (name.size() > 5 && name.substr(4) == "_" + column + ".arr") found.push_back(e.path());
        }
        return found;
    }

    // Maps each file name to its bytes, so comparing two snapshots shows a file that was added,
    // removed, renamed or rewritten.
    std::map<std::string, std::string> repository() const
    {
        std::map<std::string, std::string> files;
        for (const auto &e : fs::directory_iterator(int_dir())) files[e.path().filename()] = slurp(e.path());
        return files;
    }

    // writes ivals at lines of the saved column file
    void damage(const std::string &column, const std::map<unsigned int, uint32_t> &words)
    {
        std::vector<fs::path> files = column_files(column);
        ASSERT_EQ(files.size(), 1u);
        // Opening for both reading and writing keeps the existing content; for writing alone the
        // file would be truncated and the lines not listed in words would be lost.
        std::fstream f(files[0], std::ios::in | std::ios::out | std::ios::binary);
        for (const auto &w : words) {
            f.seekp(4 * w.first);
            f.write((const char *)&w.second, 4);
        }
    }

    // the server started again on the repository: the sorted lines of the reply
    // to the last of its statements
    std::vector<std::string> select_after_start(const std::vector<std::string> &sqls)
    {
        // The marker and the input left by earlier runs are cleared before the server starts
        // again, so that neither carries over into this start.
        qv.remove_file("qv_start.ok");
        qv.set_input("");
        qv.start_background();
        EXPECT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();
        QvSession s(qv.port());
        EXPECT_EQ(qv_reply_text(s.ask(QV_SAMPLE_RW_LOGIN)).substr(0, 6), "login\n");
        std::string reply;
        for (const std::string &sql : sqls) {
            reply = s.ask(sql);
            // Each reply is checked for an error prefix here, because the next statement
            // overwrites it and only the last one is returned.
            EXPECT_NE(reply.rfind("error ", 0), 0u) << sql << ": " << reply << "\n" << qv_log_tail(qv.log());
        }
        EXPECT_EQ(s.ask("shutdown", 5000), "");
        EXPECT_TRUE(qv.wait_exit());
        return qv_sorted_lines(reply);
    }

    QvServer qv;
};

// the check line of one column, "" when there is none
std::string check_line(const std::string &output, const std::string &column)
{
    // Pads the name to the 40 characters of the output's name field. The name must not be longer
    // than that: the subtraction is unsigned and would wrap.
    std::string padded = column + std::string(40 - column.size(), ' ');
    for (const std::string &line : qv_lines(output)) {
        size_t tab = line.find('\t');
        // Compares 41 characters after the first tab, the padded name and one space. The verdict
        // before the tab is not looked at, so OK and ERROR lines are both found.
        if (tab != std::string::npos && line.compare(tab + 1, 41, padded + " ") == 0) return line;
    }
    return "";
}

std::string expected_line(const char *verdict, const std::string &column, const std::string &counts)
{
    return std::string(verdict) + "\t" + column + std::string(40 - column.size(), ' ') + " " + counts;
}

} // namespace

TEST_F(Offline, CheckCorruptionPrintsOneLinePerColumnAndGroupsErrorsByBlock)
{
    ModeRun clean = run("CHECK_CORRUPTION");
    EXPECT_EQ(clean.exit_code, 0) << clean.output;
    EXPECT_EQ(check_line(clean.output, "sales.shop"),
              expected_line("OK", "sales.shop",
                            "0 errors in 0 blocks and 0 bytes\t0 nulls\t350 lines\t16 distinct"));
    // The distinct count includes the ten ivals below the first value: n0, n1 and n2 give 13, and
    // the five shops with the view's null string give 16.
    EXPECT_EQ(check_line(clean.output, "sales.note"),
              expected_line("OK", "sales.note",
                            "0 errors in 0 blocks and 0 bytes\t35 nulls\t350 lines\t13 distinct"));
    for (const char *column : {"shops.shop", "shops.city", "sales.qty", "moves.from_shop", "moves.to_shop"})
        EXPECT_EQ(check_line(clean.output, column).substr(0, 3), "OK\t") << column;

    // the col_type holds the five shops and the view's null string: ivals 10 to 15;
    // 16, the dictionary size, is the first one never given
    damage("sales.shop", {{120, 16}, {125, 15}, {130, 0x7FFFFFF0}});
    ModeRun damaged = run("CHECK_CORRUPTION");
    EXPECT_EQ(damaged.exit_code, 0);
    EXPECT_EQ(check_line(damaged.output, "sales.shop"),
              expected_line("ERROR", "sales.shop",
                            "2 errors in 1 blocks and 2 bytes\t0 nulls\t350 lines\t16 distinct"));
    EXPECT_EQ(check_line(damaged.output, "sales.qty").substr(0, 3), "OK\t");

    damage("sales.shop", {{250, 99}});
    EXPECT_EQ(check_line(run("CHECK_CORRUPTION").output, "sales.shop"),
              expected_line("ERROR", "sales.shop",
                            "3 errors in 2 blocks and 3 bytes\t0 nulls\t350 lines\t16 distinct"));
}

TEST_F(Offline, UncorruptColumnNullsTheOneBadBlockKeepsTheRestAndSaves)
{
    std::vector<fs::path> before = column_files("sales.shop");
    ASSERT_EQ(before.size(), 1u);
    // Taken before the damage, as the reference for the blocks that the repair must leave alone.
    std::string original = slurp(before[0]);
    damage("sales.shop", {{120, 16}, {130, 0x7FFFFFF0}});

    ModeRun declined = run("UNCORRUPT_COLUMN.sales.shop", "n\n");
    EXPECT_EQ(declined.exit_code, 0);
    EXPECT_FALSE(has(declined.output, "f_corrupted_block"));
    EXPECT_EQ(column_files("sales.shop"), before);

    ModeRun r = run("UNCORRUPT_COLUMN.sales.shop", "y\n");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "About to uncorrupt column : sales.shop\n"));
    EXPECT_TRUE(has(r.output, "f_corrupted_block\tsales.shop -> corrupted block : 1\ndone\n"));
    // The repair has already printed a done line of its own, so the search for the next one starts
    // at the refresh line.
    size_t refresh = r.output.find("refresh view v_sales\n"); // the refresh logs between the two lines
    ASSERT_NE(refresh, std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\ndone\n", refresh), std::string::npos);
    EXPECT_FALSE(has(r.output, "\nerror\n"));
    // The check line printed by the repair run still gives the errors found before the repair; the
    // clean counts show up only in the later check run.
    EXPECT_EQ(check_line(r.output, "sales.shop"),
              expected_line("ERROR", "sales.shop",
                            "2 errors in 1 blocks and 2 bytes\t0 nulls\t350 lines\t16 distinct"));

    // the save replaced the damaged file by the repaired column
    std::vector<fs::path> after = column_files("sales.shop");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0], before[0]);
    std::string repaired = slurp(after[0]);
    ASSERT_EQ(repaired.size(), original.size());
    for (unsigned int line = 0; line < 10 + SALES; line++) {
        uint32_t expected = line / BLOCK == 1 ? 4u : word_at(original, line);
        ASSERT_EQ(word_at(repaired, line), expected) << "line " << line;
    }
    EXPECT_EQ(check_line(run("CHECK_CORRUPTION").output, "sales.shop"),
              expected_line("OK", "sales.shop",
                            "0 errors in 0 blocks and 0 bytes\t100 nulls\t350 lines\t16 distinct"));

    // the refreshed view answers with the repaired column: the hundred lines of
    // block 1 (qty 90 to 189) under the null shop, the others under their shop
    std::vector<std::string> expected;
    for (unsigned int shop = 0; shop < 5; shop++) {
        unsigned int count = 0;
        for (unsigned int qty = 0; qty < SALES; qty++) count += qty % 5 == shop && (qty < 90 || qty >= 190);
        expected.push_back("s" + std::to_string(shop) + " " + std::to_string(count));
    }
    expected.push_back("NULL 100");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(select_after_start({"--#QV no_cache\nselect shop, count(qty) from v_sales group by shop"}),
              expected);
}

TEST_F(Offline, UncorruptColumnLeavesErrorsInTwoBlocksAndRefusesUnknownColumns)
{
    damage("sales.shop", {{120, 16}, {220, 16}});
    // The snapshot is taken after the damage, so the comparison below proves that the damaged
    // files stay as they are.
    std::map<std::string, std::string> repo = repository();
    ModeRun r = run("UNCORRUPT_COLUMN.sales.shop", "y\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(has(r.output, "f_corrupted_block"));
    EXPECT_EQ(check_line(r.output, "sales.shop"),
              expected_line("ERROR", "sales.shop",
                            "2 errors in 2 blocks and 2 bytes\t0 nulls\t350 lines\t16 distinct"));
    EXPECT_EQ(repository(), repo);

    ModeRun missing = run("UNCORRUPT_COLUMN.sales.nothing", "y\n");
    EXPECT_EQ(missing.exit_code, 255);
    EXPECT_TRUE(has(missing.output, "column sales.nothing not found"));
    EXPECT_EQ(run("UNCORRUPT_COLUMN.sales").exit_code, 255);
}

TEST_F(Offline, SetNullColumnDryRunPromptRefusalAndForReal)
{
    std::map<std::string, std::string> repo = repository();
    ModeRun usage = run("SET_NULL_COLUMN");
    EXPECT_EQ(usage.exit_code, 255);
    EXPECT_TRUE(has(usage.output,
                    "usage (no prompt): ./start.sh SET_NULL_COLUMN.the_col_name_lower_case.yes|dry_run\n"
                    "usage (prompt): ./start.sh SET_NULL_COLUMN.the_col_name_lower_case\n"));

    // The dry runs and the real run must print this same text, so a dry run shows exactly the
    // drops that the real run makes.
    const std::string plan = "## dropping idx sys#type#sales#note.INDEX\n## dropping array sales.note \n## "
                             "saving and dropping 1 idx\n";
    const struct {
        const char *mode;
        const char *input;
        bool shows_plan;
    } dry[] = {
        {"SET_NULL_COLUMN.note.dry_run", "", true},
        {"SET_NULL_COLUMN.note", "d\n", true},
        {"SET_NULL_COLUMN.note", "n\n", false},
    };
    // The cases share one repository and run in turn; comparing it after each one also guarantees
    // that the next case starts from the same files.
    for (const auto &c : dry) {
        ModeRun r = run(c.mode, c.input);
        EXPECT_EQ(r.exit_code, 0) << c.mode << " " << c.input;
        EXPECT_EQ(has(r.output, plan), c.shows_plan) << c.mode << " " << c.input << r.output;
        EXPECT_EQ(repository(), repo) << c.mode << " " << c.input;
    }

    // from_shop shares the col_type shop with columns of other names
    ModeRun refused = run("SET_NULL_COLUMN.from_shop.yes");
    // Emptying a column drops the dictionary of its col_type, which other columns may still need.
    // The run therefore names the other users of the col_type, exits with 255 and drops nothing.
    EXPECT_EQ(refused.exit_code, 255);
    for (const char *other : {"shops.shop", "sales.shop", "moves.to_shop"})
        EXPECT_TRUE(has(refused.output, std::string("## col_type shop is also used by ") + other + "\n"))
            << other;
    EXPECT_FALSE(has(refused.output, "## dropping"));
    EXPECT_EQ(repository(), repo);

    ModeRun done = run("SET_NULL_COLUMN.note.yes");
    EXPECT_EQ(done.exit_code, 0) << done.output;
    EXPECT_TRUE(has(done.output, plan));
    EXPECT_FALSE(has(done.output, "Are you sure"));
    ModeRun check = run("CHECK_CORRUPTION");
    // All 350 notes are null now, and the distinct count falls from 13 to 10 because n0, n1 and n2
    // left the dictionary.
    EXPECT_EQ(check_line(check.output, "sales.note"),
              expected_line("OK", "sales.note",
                            "0 errors in 0 blocks and 0 bytes\t350 nulls\t350 lines\t10 distinct"));
    EXPECT_EQ(check_line(check.output, "sales.qty").substr(0, 3), "OK\t");

    // the view was marked dirty before the save: no select reads its old images
    // (codes of the emptied dictionary) until a refresh, which reads the nulls
    const std::string by_note = "--#QV no_cache\nselect note, count(qty) from v_sales group by note";
    EXPECT_EQ(select_after_start({by_note}), std::vector<std::string>{"not in memory, use select_slow"});
    // The server is started anew for this call, so the refresh has to come first in the same list;
    // only the reply to the select is compared.
    EXPECT_EQ(select_after_start({"refresh dirty views", by_note}),
              std::vector<std::string>{"NULL " + std::to_string(SALES)});
}

TEST_F(Offline, CheckCorruptionIndexLooksUpAndAddsTheLinesOfItsFile)
{
    ModeRun unset = run("CHECK_CORRUPTION_INDEX");
    EXPECT_EQ(unset.exit_code, 255);
    EXPECT_TRUE(has(unset.output, "no dictionary named -1"));

    qv.set_param("CHECK_CORRUPTION_INDEX_NAME", "shop.INDEX");
    // One line the dictionary knows and one it does not. s3 is found at ival 14 and the count
    // stays 16; brand new takes the next free ival, 16, and the count becomes 17.
    qv.write_file("toto.txt", "s3\nbrand new\n");
    ModeRun r = run("CHECK_CORRUPTION_INDEX");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output,
                    "Retrieved line of length 3:\ns3\n__f_check_index index shop.INDEX --> count 16\n"
                    "__f_check_index s3 --> 14\n"))
        << r.output;
    EXPECT_TRUE(
        has(r.output, "__f_check_index index shop.INDEX --> count 17\n__f_check_index brand new --> 16\n"));
}

// developer words match exactly and the tools only as the word or the word and
// '.': any other mode word is an SQL file, whatever it begins with
TEST(OfflineWords, FilesNamedLikeModesRunAsFiles)
{
    // Each name begins with a mode word but goes on differently. CHECK_CORRUPTION.sql has a dot
    // right after the word and is still run as a file.
    for (const char *name : {"TOTO.sql", "SEG_FAULT_fix.sql", "MEM_LEAK.sql", "SPEED.sql", "TEST_THREADS.sql",
                             "SET_NULL_COLUMNS.sql", "UNCORRUPT_COLUMN_x.sql", "CHECK_CORRUPTION.sql"}) {
        // A new server object for each name, since each file creates the same col_type.
        QvServer qv;
        qv.write_file(name, "create col_type from_file as text;\n");
        qv.start({"quelvanix", name}, NO_EXIT_LEAK_CHECK);
        ASSERT_TRUE(qv.wait_exit(60000)) << name;
        EXPECT_EQ(qv.exit_code(), 0) << name;
        EXPECT_TRUE(has(qv.output(), "##  create col_type from_file as text;\n")) << name << qv.output();
        EXPECT_TRUE(has(qv.output(), "\nsuccess\n")) << name;
    }
    // The counterpart of the names above: the exact word, with nothing after it, starts the tool
    // and prints the tool's own output.
    QvServer qv;
    qv.start({"quelvanix", "TEST_CELL_ARRAY"}, NO_EXIT_LEAK_CHECK);
    ASSERT_TRUE(qv.wait_exit(60000));
    EXPECT_EQ(qv.exit_code(), 0);
    EXPECT_TRUE(has(qv.output(), "\n0 0x")) << qv.output();
}

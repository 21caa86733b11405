// Save, backup and restart through the real server: what a session builds and
// inserts comes back after a restart, a running save holds its lock and keeps
// the server alive through SIGTERM, a killed save leaves the last complete
// repository, a backup starts a second server, and a broken repository stops
// the start with a fatal error.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv_files.h"
#include "qv_client_io.h"
#include "qv_harness.h"

namespace fs = std::filesystem;

namespace
{

std::string slurp(const fs::path &p)
{
    return qv_slurp(p.string());
}

std::map<std::string, std::string> dir_content(const fs::path &dir)
{
    std::map<std::string, std::string> out;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.is_regular_file()) out[e.path().filename().string()] = slurp(e.path());
    return out;
}

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

const std::string success = qv_one_column("success");

// small blocks, so that arrays and the cell store span several of them
void small_blocks(QvServer &qv)
{
    qv.set_param("ARRAY_BLOCK_SIZE_BIG", "100");
    qv.set_param("ARRAY_BLOCK_SIZE_SMALL", "10");
    qv.set_param("CELL_BLOCK_INCREMENT_SIZE_B", "16384");
}

class RepositorySave : public ::testing::Test
{
  protected:
    void start(QvServer &server)
    {
        server.start_background();
        ASSERT_EQ(server.wait_started(), QvServer::STARTED) << server.output() << server.log();
        s = std::make_unique<QvSession>(server.port());
        ASSERT_NE(s->ask(QV_SAMPLE_RW_LOGIN).find("RW\x01"), std::string::npos);
    }
    // stops the server and starts it again on the same tree
    void restart(QvServer &server)
    {
        s.reset();
        server.stop();
        server.remove_file("qv_start.ok");
        start(server);
    }
    void ask_ok(const std::string &sql) { ASSERT_EQ(s->ask(sql), success) << sql; }

    // a star: texts (one holding ':' and ';'), numbers, nulls, a merge table,
    // a big table of several blocks per column, a plain table and a view
    void build(unsigned int sales_lines, bool big)
    {
        for (const char *ddl :
             {"create col_type shop as text", "create merge table shops (shop shop, city text)",
              big ? "create big table sales (shop shop, amount number, note text)"
                  : "create table sales (shop shop, amount number, note text)",
              "create table plain (code text, qty number)",
              "create view v_sales as select * from sales, shops where sales.shop = shops.shop"})
            ask_ok(ddl);
        ask_ok("insert into shops values ('s1', 'paris') ('s2', null) ('s3', 'a:b;c') ('s4', 'rome')");
        ask_ok("insert into plain values ('x', 1.5) (null, -2) ('y', null)");
        add_sales(0, sales_lines);
    }
    void add_sales(unsigned int from, unsigned int count)
    {
        for (unsigned int first = from; first < from + count; first += 500) {
            std::string sql = "insert into sales values";
            for (unsigned int i = first; i < std::min(first + 500, from + count); i++)
                sql += " ('s" + std::to_string(i % 4 + 1) + "', " + std::to_string(i) + ".25, " +
                       (i % 7 == 0 ? std::string("null") : "'note " + std::to_string(i % 13) + "'") + ")";
            ask_ok(sql);
        }
    }
    // what a client sees of the catalog and, with values, of the first lines of
    // each table (the sample values are read for tables that are not big only)
    std::string visible_state(bool values)
    {
        std::string out;
        for (const char *q : {"desc", "desc table", "desc view", "desc col_type", "desc table sales",
                              "desc view v_sales", "desc view v_sales verbose", "exec values()"})
            if (values || std::string(q) != "exec values()") out += std::string(q) + "\n" + s->ask(q) + "\n";
        // the images descriptor stores a never-built view's irel count 0, which
        // a start reads back as its ten reserved lines
        const std::string never_built = "v_sales\t2\t0\ty\ty\tn\t10\t0\t0\t0\t0\t0\n";
        size_t at = out.find(never_built);
        if (at != std::string::npos)
            out.replace(at, never_built.size(), "v_sales\t2\t0\ty\ty\tn\t10\t0\t0\t10\t0\t0\n");
        return out;
    }
    // every file of one repository has its twin, byte for byte, in another
    static void expect_same_files(const fs::path &a, const fs::path &b)
    {
        std::map<std::string, std::string> fa = dir_content(a), fb = dir_content(b);
        fa.erase("save.lock");
        fb.erase("save.lock");
        EXPECT_EQ(fa.size(), fb.size());
        for (const auto &f : fa)
            EXPECT_TRUE(fb.count(f.first) && fb[f.first] == f.second) << f.first << " differs";
    }
    fs::path int_dir(QvServer &server) { return fs::path(server.run_dir()) / ".." / "STORAGE" / "INT"; }

    std::unique_ptr<QvSession> s;
};

} // namespace

TEST_F(RepositorySave, RestartBringsBackEveryRowAndValue)
{
    QvServer qv;
    small_blocks(qv);
    start(qv);
    build(650, true);
    std::string before = visible_state(false);
    ASSERT_EQ(s->ask("save"), success);
    EXPECT_FALSE(fs::exists(int_dir(qv) / "save.lock"));
    std::map<std::string, std::string> saved = dir_content(int_dir(qv));

    // the descriptor's records, in their order
    std::vector<std::string> kinds;
    for (const std::string &line : qv_lines(saved["_DESC"])) kinds.push_back(line.substr(0, line.find(':')));
    ASSERT_GE(kinds.size(), 4u);
    EXPECT_EQ(kinds[0], "STORAGE_FORMAT_VERSION");
    EXPECT_EQ(kinds[1], "GLOBAL_POS");
    const std::vector<std::vector<std::string>> stages = {
        {"ARRAY"},
        {"CELL_STORE"},
        {"CELL_ARRAY"},
        {"INDEX"},
        {"COL_TYPE", "TABLE", "VIEW", "REL_MATRIX", "TURBO"}};
    size_t stage = 0;
    for (size_t i = 2; i < kinds.size(); i++) {
        while (stage < stages.size() &&
               std::find(stages[stage].begin(), stages[stage].end(), kinds[i]) == stages[stage].end())
            stage++;
        ASSERT_LT(stage, stages.size()) << "record " << i << " out of order: " << kinds[i];
    }
    EXPECT_GT(std::count(kinds.begin(), kinds.end(), "TABLE"), 2);
    unsigned int cell_blocks = 0;
    for (const auto &f : saved) cell_blocks += f.first.rfind("CELL_BLOCK_", 0) == 0;
    EXPECT_GT(cell_blocks, 1u);

    restart(qv);
    EXPECT_EQ(visible_state(false), before);
    // a save of the loaded state writes every file byte for byte as before:
    // every stored value, slot and count came back
    fs::path first = fs::path(qv.run_dir()) / ".." / "FIRST";
    fs::copy(int_dir(qv), first);
    ASSERT_EQ(s->ask("save"), success);
    expect_same_files(int_dir(qv), first);
}

// a save that writes one large cell block lasts long enough to be watched
class RepositoryLongSave : public RepositorySave
{
  protected:
    void SetUp() override
    {
        qv.set_param("CELL_BLOCK_INCREMENT_SIZE_B", "400000000");
        start(qv);
        build(200, false);
        ASSERT_EQ(s->ask("save"), success);
        before = visible_state(true);
        ask_ok("create table later (k shop)");
        ask_ok("insert into later values ('s1') ('s2')");
        after = visible_state(true);
    }
    // sends "save" on its own session; true once its lock file is there
    bool start_save(QvSession &saver)
    {
        if (!qv_send_all(saver.fd(), "save;")) return false;
        for (int waited = 0; waited < 20000; waited += 1) {
            if (fs::exists(int_dir(qv) / "save.lock")) return true;
            std::this_thread::sleep_for(std::chrono::microseconds(1000));
        }
        return false;
    }

    QvServer qv;
    std::string before, after;
};

TEST_F(RepositoryLongSave, RunningSaveHoldsItsLockAndOutlivesSigterm)
{
    QvSession saver(qv.port());
    ASSERT_NE(saver.ask(QV_SAMPLE_RW_LOGIN).find("RW\x01"), std::string::npos);
    ASSERT_TRUE(start_save(saver));

    // another session cannot save meanwhile: the writer gate refuses it
    EXPECT_TRUE(qv_is_error(s->ask("save"), 64));
    // a stopping signal is recorded and ignored while the save runs
    kill(qv.pid(), SIGTERM);
    sleep_ms(300);
    EXPECT_TRUE(qv.running());
    std::string reply;
    ASSERT_TRUE(qv_read_reply(saver.fd(), &reply, 120000));
    EXPECT_EQ(reply, success);
    EXPECT_FALSE(fs::exists(int_dir(qv) / "save.lock"));
    EXPECT_NE(qv.read_file("stop_info.log")
                  .find("signal 15 (SIGTERM) received >> not stopping, save in progress\n"),
              std::string::npos)
        << qv.read_file("stop_info.log");

    // the save went through whole
    restart(qv);
    EXPECT_EQ(visible_state(true), after);
}

TEST_F(RepositoryLongSave, SaveKilledMidwayLeavesTheLastCompleteRepository)
{
    QvSession saver(qv.port());
    ASSERT_NE(saver.ask(QV_SAMPLE_RW_LOGIN).find("RW\x01"), std::string::npos);
    ASSERT_TRUE(start_save(saver));
    sleep_ms(20);
    kill(qv.pid(), SIGKILL);
    ASSERT_TRUE(qv.wait_exit());
    restart(qv);
    EXPECT_EQ(visible_state(true), before) << "the repository of the last complete save";
    for (const auto &e : fs::directory_iterator(int_dir(qv)))
        EXPECT_EQ(e.path().filename().string().find(".saving"), std::string::npos) << e.path();
    // and the next save writes the new state whole
    ask_ok("create table later (k shop)");
    ask_ok("insert into later values ('s1') ('s2')");
    ASSERT_EQ(s->ask("save"), success);
    restart(qv);
    EXPECT_EQ(visible_state(true), after);
}

TEST_F(RepositorySave, BackupStartsAnotherServer)
{
    QvServer qv;
    small_blocks(qv);
    start(qv);
    build(300, true);
    ASSERT_EQ(s->ask("save"), success);
    add_sales(300, 250); // blocks that are not in the repository's files yet
    std::string state = visible_state(false);
    std::map<std::string, std::string> live = dir_content(int_dir(qv));

    fs::path backup = fs::path(qv.run_dir()) / ".." / "BACKUP";
    fs::create_directories(backup);
    EXPECT_EQ(s->ask("backup '" + backup.string() + "'"), qv_one_column("BACKUP OK"));
    EXPECT_FALSE(fs::exists(backup / "save.lock"));
    EXPECT_TRUE(dir_content(int_dir(qv)) == live) << "the live repository is not written";
    EXPECT_TRUE(qv_is_error(s->ask("backup"), 196));
    EXPECT_TRUE(qv_is_error(s->ask("backup '../STORAGE/INT'"), 61)) << "never over the live repository";
    // the backup holds what a save writes, the blocks of big tables included
    ASSERT_EQ(s->ask("save"), success);
    expect_same_files(backup, int_dir(qv));

    QvServer other;
    small_blocks(other);
    for (const auto &e : fs::directory_iterator(backup))
        fs::copy(e.path(), int_dir(other) / e.path().filename());
    start(other);
    EXPECT_EQ(visible_state(false), state);
}

TEST_F(RepositorySave, BackupDirectoryIsNamedMadeWhenMissingAndHoldsNoOtherRepository)
{
    QvServer qv;
    start(qv);
    ask_ok("create col_type shop as text");
    fs::path root = fs::path(qv.run_dir()) / ".." / "BACKUPS";
    fs::create_directories(root / "notes");
    std::ofstream(root / "notes" / "readme.txt") << "not a repository\n";
    std::ofstream(root / "file") << "a file, not a directory\n";

    EXPECT_TRUE(qv_is_error(s->ask("backup ''"), 196));
    EXPECT_FALSE(fs::exists("/_DESC.ready") || fs::exists("/_DESC")) << "nothing goes to the root";
    const struct {
        std::string dir;
        bool made;
    } cases[] = {
        {(root / "new").string(), true},                 // made
        {(root / "deep" / "er" / "est").string(), true}, // made with its parents
        {(root / "notes").string(), true},               // other files are no repository
        {(root / "new").string(), false},                // already holds a repository
        {(root / "file" / "sub").string(), false},       // cannot be made
    };
    for (const auto &c : cases) {
        std::string reply = s->ask("backup '" + c.dir + "'");
        if (c.made) {
            EXPECT_EQ(reply, qv_one_column("BACKUP OK")) << c.dir;
            EXPECT_TRUE(fs::exists(fs::path(c.dir) / "_DESC")) << c.dir;
        } else {
            EXPECT_TRUE(qv_is_error(reply, 61)) << c.dir << ": " << reply;
        }
    }
    EXPECT_EQ(slurp(root / "notes" / "readme.txt"), "not a repository\n");
    EXPECT_NE(qv.log().find("already holds repository files"), std::string::npos);
}

TEST_F(RepositorySave, SaveLockLeftInPlaceRefusesSaves)
{
    QvServer qv;
    start(qv);
    ask_ok("create col_type shop as text");
    std::ofstream(int_dir(qv) / "save.lock") << "saving INT: elsewhere\n";
    EXPECT_TRUE(qv_is_error(s->ask("save"), 61));
    EXPECT_NE(qv.log().find("save.lock already here"), std::string::npos);
    EXPECT_FALSE(fs::exists(int_dir(qv) / "_DESC"));
    EXPECT_EQ(slurp(int_dir(qv) / "save.lock"), "saving INT: elsewhere\n");
    fs::remove(int_dir(qv) / "save.lock"); // else the server takes a stop for a save in progress
}

TEST_F(RepositorySave, BrokenRepositoryStopsTheStart)
{
    QvServer qv;
    small_blocks(qv);
    start(qv);
    build(150, true);
    ASSERT_EQ(s->ask("save"), success);
    s.reset();
    qv.stop();
    fs::path pristine = fs::path(qv.run_dir()) / ".." / "PRISTINE";
    fs::copy(int_dir(qv), pristine);
    auto first_with = [&](const std::string &suffix) {
        for (const auto &e : fs::directory_iterator(int_dir(qv))) {
            std::string n = e.path().filename().string();
            if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                fs::file_size(e.path()) > 8)
                return e.path();
        }
        return fs::path();
    };
    const struct {
        const char *name;
        std::function<void()> damage;
        const char *logged;
    } cases[] = {
        {"garbage record", [&] { std::ofstream(int_dir(qv) / "_DESC", std::ios::app) << "GARBAGE:1:2\n"; },
         "string found : GARBAGE"},
        {"array file cut short",
         [&] {
             fs::path f = first_with(".arr");
             fs::resize_file(f, fs::file_size(f) - 8);
         },
         "array file shorter than its blocks"},
        {"cell block cut short", [&] { fs::resize_file(int_dir(qv) / "CELL_BLOCK_0000.cell", 10); },
         "cell block file shorter than a block"},
    };
    for (const auto &c : cases) {
        fs::remove_all(int_dir(qv));
        fs::copy(pristine, int_dir(qv));
        c.damage();
        qv.remove_file("qv_start.ok");
        qv.start_background({{"ASAN_OPTIONS", "detect_leaks=0"}}); /* a fatal error ends the start midway */
        EXPECT_EQ(qv.wait_started(), QvServer::EXITED) << c.name;
        EXPECT_EQ(qv.exit_code(), 255) << c.name;
        EXPECT_NE(qv.log().find(c.logged), std::string::npos) << c.name << "\n" << qv.log();
    }
}

// the sample values of a big table are read through block caches: the columns
// keep only their last block in memory
TEST_F(RepositorySave, SampleValuesOfABigTableAreReadWithoutStoppingTheServer)
{
    QvServer qv;
    small_blocks(qv);
    start(qv);
    build(650, true);
    const std::string values = qv_reply_text(s->ask("exec values()"));
    EXPECT_NE(values.find("note 1"), std::string::npos) << values.substr(0, 400);
    EXPECT_EQ(s->ask("ping"), success);
}

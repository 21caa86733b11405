// Sparse-text col_types and the defrag statement through the real server:
// values kept in the ring and in the ".cell_array" file (older ones read "?",
// in the data-model script's samples and in selects),
// the file rewritten at a save and read back after a restart, a text col_type
// turned sparse and moved to its file at the next start; defrag after many
// dropped texts frees cell blocks while every value (as a select lists it),
// desc and restart stays the same, and is refused (logged) under the default limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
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

const std::string success = qv_one_column("success");

std::string num(const char *prefix, unsigned int n)
{
    std::string s(prefix);
    s += std::to_string(n);
    return s;
}

class SparseDefrag : public ::testing::Test
{
  protected:
    void start()
    {
        qv.start_background();
        ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();
        s = std::make_unique<QvSession>(qv.port());
        ASSERT_NE(s->ask(QV_SAMPLE_RW_LOGIN).find("RW\x01"), std::string::npos);
    }
    void restart()
    {
        s.reset();
        qv.stop();
        qv.remove_file("qv_start.ok");
        start();
    }
    void ask_ok(const std::string &sql) { ASSERT_EQ(s->ask(sql), success) << sql; }
    // the texts of the first column over the first ten lines of a table, as the
    // data-model script samples them through the table's view
    std::vector<std::string> column(const std::string &table)
    {
        std::map<long, std::string> by_line;
        for (const std::string &l : qv_lines(qv_reply_text(s->ask("exec values()")))) {
            std::vector<std::string> f = qv_split(l, '\t'); // table, line, column, ival, value
            if (f.size() == 5 && f[0] == table && f[2] == "0" && f[4] != "NO_REL")
                by_line[std::stol(f[1])] = f[4];
        }
        std::vector<std::string> out;
        for (const auto &v : by_line) out.push_back(v.second);
        return out;
    }
    // a table of texts and its view
    void notes_table(const char *kind)
    {
        ask_ok(std::string("create col_type note as ") + kind);
        ask_ok("create table notes (note note, qty number)");
        ask_ok("create view v_notes as select * from notes");
    }
    std::vector<std::string> selected_notes()
    {
        return qv_sorted_lines(s->ask("--#QV no_cache\nselect note, qty from v_notes"));
    }
    void insert_texts(const std::string &table, const char *prefix, unsigned int from, unsigned int count)
    {
        std::string sql = "insert into " + table + " values";
        for (unsigned int i = from; i < from + count; i++)
            sql += " ('" + num(prefix, i) + "', " + num("", i) + ")";
        ask_ok(sql);
        ask_ok("refresh dirty views");
    }
    fs::path int_dir() { return fs::path(qv.run_dir()) / ".." / "STORAGE" / "INT"; }
    std::string files_named(const std::string &part)
    {
        std::string out;
        for (const auto &e : fs::directory_iterator(int_dir()))
            if (e.path().filename().string().find(part) != std::string::npos) {
                std::ifstream in(e.path(), std::ios::binary);
                std::ostringstream t;
                t << in.rdbuf();
                out += e.path().filename().string() + "\n" + t.str();
            }
        return out;
    }
    unsigned int cell_blocks()
    {
        unsigned int n = 0;
        for (const auto &e : fs::directory_iterator(int_dir()))
            if (e.path().extension() == ".cell") n++;
        return n;
    }
    std::string visible_state()
    {
        std::string out;
        for (const char *q : {"desc", "desc table", "desc col_type", "desc view", "exec values()"})
            out += std::string(q) + "\n" + s->ask(q) + "\n";
        // every line's text, read from the cell store by a select that no cached reply answers
        std::string reply = s->ask("--#QV no_cache\nselect note, qty from v_kept");
        EXPECT_EQ(qv_sorted_lines(reply).size(), lines_kept) << reply;
        for (const std::string &line : qv_sorted_lines(reply)) out += line + "\n";
        return out;
    }

    QvServer qv;
    std::unique_ptr<QvSession> s;
    size_t lines_kept = 0; // lines of the table kept, for the defrag test
};

// the first ten lines: the values of lines that fell out of the ring read "?",
// the others read what was inserted
void expect_ring(const std::vector<std::string> &values, unsigned int unknown, const char *when)
{
    ASSERT_EQ(values.size(), 10u) << when;
    for (unsigned int i = 0; i < 10; i++)
        EXPECT_EQ(values[i], i < unknown ? std::string("?") : num("n", i)) << when << " line " << i;
}

// every line of the notes as a select lists them: "?" for the first `unknown`
std::vector<std::string> expected_notes(unsigned int count, unsigned int unknown)
{
    std::vector<std::string> out;
    for (unsigned int i = 0; i < count; i++)
        out.push_back((i < unknown ? "?" : num("n", i)) + " " + num("", i));
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(SparseDefrag, SparseTextKeepsTheRingInItsFileAcrossSavesAndRestarts)
{
    qv.set_param("SPARSE_TEXT_KEEP", "15");
    start();
    notes_table("sparse_text");
    insert_texts("notes", "n", 0, 20);
    // each line has a new ival; of 20 the ring keeps the last 15
    expect_ring(column("notes"), 5, "before the save");
    EXPECT_EQ(selected_notes(), expected_notes(20, 5));
    ask_ok("save");
    std::string file = files_named("note.ival_to_val.cell_array");
    ASSERT_NE(file.find(";n19\n"), std::string::npos) << file;
    EXPECT_NE(file.find(";n5\n"), std::string::npos) << file;
    EXPECT_EQ(file.find(";n4\n"), std::string::npos) << file;
    EXPECT_EQ(files_named("cell_array_tmp"), "");

    restart();
    expect_ring(column("notes"), 5, "after the restart");
    insert_texts("notes", "n", 20, 3); // three more push three more lines out
    expect_ring(column("notes"), 8, "after more inserts");
    ask_ok("save");
    restart();
    expect_ring(column("notes"), 8, "after the second restart");
    EXPECT_EQ(selected_notes(), expected_notes(23, 8));
}

TEST_F(SparseDefrag, TextColTypeTurnedSparseMovesToItsFileAtTheNextStart)
{
    qv.set_param("SPARSE_TEXT_KEEP", "15");
    start();
    notes_table("text");
    insert_texts("notes", "n", 0, 20);
    expect_ring(column("notes"), 0, "text col_type");
    ask_ok("set_sparse_text note");
    ask_ok("save"); // saved before the move: the values are still cells
    EXPECT_EQ(files_named(".cell_array"), "");

    restart();
    EXPECT_NE(qv.log().find("migrating cell_array note.ival_to_val to file #3"), std::string::npos)
        << qv.log();
    EXPECT_NE(files_named("note.ival_to_val.cell_array"), "");
    expect_ring(column("notes"), 5, "after the move");
    insert_texts("notes", "n", 20, 1);
    ask_ok("save");
    restart();
    EXPECT_EQ(qv.log().find("migrating cell_array"), std::string::npos) << "moved once only";
    expect_ring(column("notes"), 6, "after the second restart");
    EXPECT_EQ(selected_notes(), expected_notes(21, 6));
}

TEST_F(SparseDefrag, DefragFreesBlocksAndChangesNoValueNorDesc)
{
    qv.set_param("CELL_BLOCK_INCREMENT_SIZE_B", "16384");
    qv.set_param("ARRAY_BLOCK_SIZE_SMALL", "10");
    qv.set_param("ARRAY_BLOCK_SIZE_BIG", "100");
    qv.set_param("MEMORY_MAX_GB", "0");
    start();
    ask_ok("create col_type note as text");
    ask_ok("create table kept (note note, qty number)");
    ask_ok("create view v_kept as select * from kept");
    insert_texts("kept", "n", 0, 300);
    lines_kept = 300;
    // texts inserted, deleted and refreshed away, and dictionaries rebuilt:
    // their cells and those of the view's relation become garbage
    ask_ok("create col_type junk as text");
    ask_ok("create table junk_table (j junk, q number)");
    ask_ok("create view v_junk as select * from junk_table");
    ask_ok("insert into junk_table values ('keeper', 7)"); // the deletes below are never of every line
    for (unsigned int t = 0; t < 4; t++) {
        std::string round = num("a rather long text that only fills blocks, round ", t);
        insert_texts("junk_table", round.c_str(), 0, 400);
        ask_ok("delete junk_table where j like '%round " + std::to_string(t) + "%'");
        ask_ok("refresh dirty views");
        ask_ok("drop col_type_index junk");
    }
    EXPECT_EQ(qv_sorted_lines(s->ask("--#QV no_cache\nselect j, q from v_junk")),
              std::vector<std::string>{"keeper 7"});
    ask_ok("save");
    EXPECT_NE(qv.log().find("  -> backgroung mode, no unfrag "), std::string::npos)
        << "a background save compacts nothing";
    const unsigned int blocks_before = cell_blocks();
    const std::string before = visible_state();

    ask_ok("defrag");
    EXPECT_NE(qv.log().find("  -> unfrag of memory begins"), std::string::npos) << qv.log();
    EXPECT_EQ(visible_state(), before);
    ask_ok("save");
    EXPECT_LT(cell_blocks() * 3, blocks_before * 2) << cell_blocks() << " of " << blocks_before;
    EXPECT_EQ(visible_state(), before);

    restart();
    EXPECT_EQ(visible_state(), before);
    insert_texts("kept", "m", 300, 5); // the store grows again after the compaction
    ask_ok("save");
    restart();
    EXPECT_EQ(column("kept")[9], "n9");
    std::vector<std::string> lines = qv_sorted_lines(s->ask("--#QV no_cache\nselect note, qty from v_kept"));
    ASSERT_EQ(lines.size(), 305u);
    EXPECT_EQ(lines.front(), "m300 300");
    EXPECT_EQ(lines.back(), "n99 99");
}

TEST_F(SparseDefrag, DefragUnderTheDefaultMemoryLimitIsRefusedAndLogged)
{
    start();
    ask_ok("create col_type note as text");
    ask_ok("create table kept (note note, qty number)");
    ask_ok("create view v_kept as select * from kept");
    insert_texts("kept", "n", 0, 10);
    ask_ok("defrag");
    EXPECT_NE(qv.log().find("  -> MEM_ALLOCATED : 0 GB (no defrag)"), std::string::npos) << qv.log();
    EXPECT_EQ(qv.log().find("  -> unfrag of memory begins"), std::string::npos);
    EXPECT_EQ(column("kept")[3], "n3");
}

} // namespace

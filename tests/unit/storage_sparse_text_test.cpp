// Sparse-text file mode: the ring of recent lines and its markers, the file
// rewritten at a save (and left whole when it cannot be), the file read back by
// a new cell array, and the move of a text cell array's values to its file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "storage_unfrag_env.h"

namespace
{

// a prefix and a number (a plain "v" + to_string trips a false warning of g++ 12)
std::string pre(const char *prefix, unsigned int n)
{
    std::string s(prefix);
    s += std::to_string(n);
    return s;
}

class SparseText : public PrivateCellWorld
{
  protected:
    CELL_ARRAY *texts(const char *name = "c.ival_to_val")
    {
        return f_cell_array_init_big(NULL, name, "CHAR_ONLY;", QV_YES);
    }
    CELL_ARRAY *in_file(const char *name = "c.ival_to_val")
    {
        CELL_ARRAY *pcarr = texts(name);
        f_cell_array_init_file(pcarr);
        return pcarr;
    }
    std::string file_of(CELL_ARRAY *pcarr)
    {
        char *path = f_cell_array_get_f_path(pcarr);
        std::ifstream in(path, std::ios::binary);
        f_low_free_string(path);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void write_file_of(CELL_ARRAY *pcarr, const std::string &content)
    {
        char *path = f_cell_array_get_f_path(pcarr);
        std::ofstream(path, std::ios::binary) << content;
        f_low_free_string(path);
    }
};

TEST_F(SparseText, RingKeepsTheLastLinesAndMarksTheOthers)
{
    SPARSE_TEXT_KEEP = 3;
    CELL_ARRAY *pcarr = in_file();
    const char *values[] = {"a", "b", "c", "d", "e"};
    for (unsigned int i = 0; i < 5; i++) f_cell_array_put_string(pcarr, 10 + i, values[i]);
    struct {
        unsigned int iline;
        const char *text;
    } cases[] = {{14, "e"}, {13, "d"}, {12, "c"}, {11, "?"}, {10, "?"}, {15, "ERROR_1"}, {400, "ERROR_1"}};
    for (const auto &c : cases) EXPECT_EQ(qv_read_text(pcarr, c.iline), c.text) << c.iline;
    EXPECT_EQ(pcarr->cell_count, 0u); // nothing went to the cell store
    EXPECT_EQ(CELL_BLOCK_LIST_POS, 0u);

    ASSERT_EQ(f_cell_array_save_file(pcarr), QV_YES);
    EXPECT_EQ(file_of(pcarr), "12;c\n13;d\n14;e\n");
    for (const auto &c : cases) EXPECT_EQ(qv_read_text(pcarr, c.iline), c.text) << "after save " << c.iline;
}

TEST_F(SparseText, LinesKeptInTheFileReadTheSameAfterEverySave)
{
    SPARSE_TEXT_KEEP = 4;
    CELL_ARRAY *pcarr = in_file();
    for (unsigned int i = 0; i < 6; i++) f_cell_array_put_string(pcarr, i, pre("v", i).c_str());
    ASSERT_EQ(f_cell_array_save_file(pcarr), QV_YES);
    std::string name = pcarr->name;
    unsigned int slot = pcarr->cell_array_pos;
    f_cell_array_drop(pcarr);

    // a new cell array of the same slot and name starts with the file's lines, all 'f'
    CELL_ARRAY *again = in_file(name.c_str());
    ASSERT_EQ(again->cell_array_pos, slot);
    for (unsigned int i = 2; i < 6; i++) EXPECT_EQ(qv_read_text(again, i), pre("v", i));
    EXPECT_EQ(qv_read_text(again, 1), "?");
    // one more put and a second save: the lines from the old file move to new offsets
    f_cell_array_put_string(again, 6, "a text; with a semicolon");
    ASSERT_EQ(f_cell_array_save_file(again), QV_YES);
    EXPECT_EQ(file_of(again), "3;v3\n4;v4\n5;v5\n6;a text; with a semicolon\n");
    for (unsigned int i = 3; i < 6; i++) EXPECT_EQ(qv_read_text(again, i), pre("v", i));
    EXPECT_EQ(qv_read_text(again, 6), "a text; with a semicolon");
    EXPECT_EQ(qv_read_text(again, 2), "?");
}

TEST_F(SparseText, FileLinesSplitAtTheFirstSemicolonAndTheLastMayLackItsLineFeed)
{
    SPARSE_TEXT_KEEP = 10;
    CELL_ARRAY *pcarr = texts();
    write_file_of(pcarr, "11;first\n12;x;y\n\n13;");
    f_cell_array_init_file(pcarr);
    EXPECT_EQ(qv_read_text(pcarr, 11), "first");
    EXPECT_EQ(qv_read_text(pcarr, 12), "x;y");
    EXPECT_EQ(qv_read_text(pcarr, 13), "");
    EXPECT_EQ(qv_read_text(pcarr, 14), "ERROR_1");
    EXPECT_EQ(qv_read_text(pcarr, 10), "?"); // an empty slot of the ring
}

TEST_F(SparseText, NoFileYetReadsMarkersUntilTheFirstPut)
{
    CELL_ARRAY *pcarr = in_file();
    EXPECT_EQ(qv_read_text(pcarr, 0), "ERROR_2");
    EXPECT_EQ(qv_read_text(pcarr, 1), "ERROR_1");
    EXPECT_EQ(f_cell_array_save_file(pcarr), QV_YES); // nothing put: no file written
    EXPECT_EQ(file_of(pcarr), "");
    f_cell_array_put_string(pcarr, 0, "zero");
    EXPECT_EQ(qv_read_text(pcarr, 0), "zero");
}

TEST_F(SparseText, LineFeedInATextIsKeptAsABlankBeforeAndAfterASave)
{
    CELL_ARRAY *pcarr = in_file();
    f_cell_array_put_string(pcarr, 0, "two\nlines");
    f_cell_array_put_string(pcarr, 1, "next");
    EXPECT_EQ(qv_read_text(pcarr, 0), "two lines");
    ASSERT_EQ(f_cell_array_save_file(pcarr), QV_YES);
    EXPECT_EQ(file_of(pcarr), "0;two lines\n1;next\n");
    f_cell_array_put_string(pcarr, 2, "x"); // a put after the save
    std::string name = pcarr->name;
    ASSERT_EQ(f_cell_array_save_file(pcarr), QV_YES);
    f_cell_array_drop(pcarr);
    CELL_ARRAY *again = in_file(name.c_str());
    EXPECT_EQ(qv_read_text(again, 0), "two lines");
    EXPECT_EQ(qv_read_text(again, 1), "next");
    EXPECT_EQ(qv_read_text(again, 2), "x");
}

TEST_F(SparseText, SaveThatCannotWriteKeepsTheOldFileAndItsReads)
{
    CELL_ARRAY *pcarr = in_file();
    f_cell_array_put_string(pcarr, 0, "kept");
    ASSERT_EQ(f_cell_array_save_file(pcarr), QV_YES);
    const std::string before = file_of(pcarr);
    // the temporary name is taken by a directory that cannot be removed
    std::string tmp = std::string(pcarr->f_path) + "_tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    std::ofstream(tmp + "/busy") << "x";
    f_cell_array_put_string(pcarr, 1, "new");
    EXPECT_EQ(f_cell_array_save_file(pcarr), QV_NO);
    EXPECT_EQ(file_of(pcarr), before);
    EXPECT_EQ(qv_read_text(pcarr, 0), "kept");
    EXPECT_EQ(qv_read_text(pcarr, 1), "new");
    std::filesystem::remove_all(tmp);
    ASSERT_EQ(f_cell_array_save_file(pcarr), QV_YES);
    EXPECT_EQ(file_of(pcarr), "0;kept\n1;new\n");
}

TEST_F(SparseText, MoveToFileWritesOneLineMoreThanTheRingAndEmptiesTheCells)
{
    SPARSE_TEXT_KEEP = 10;
    CELL_ARRAY *pcarr = texts();
    for (unsigned int i = 0; i <= 20; i++) f_cell_array_put_string(pcarr, i, pre("t", i).c_str());
    f_cell_array_migrate_to_file(pcarr);
    EXPECT_EQ(pcarr->f_yn, 'y');
    EXPECT_EQ(pcarr->cell_count, 0u);
    EXPECT_EQ(pcarr->iline_max, 0u);
    std::string expected;
    for (unsigned int i = 10; i <= 20; i++) expected += pre("", i) + pre(";t", i) + "\n";
    EXPECT_EQ(file_of(pcarr), expected);
    EXPECT_EQ(qv_read_text(pcarr, 20), "t20"); // slot 0: line 20 shadows line 10
    EXPECT_EQ(qv_read_text(pcarr, 11), "t11");
    EXPECT_EQ(qv_read_text(pcarr, 10), "?");
    f_cell_array_put_string(pcarr, 21, "new");
    EXPECT_EQ(qv_read_text(pcarr, 21), "new");
    EXPECT_EQ(qv_read_text(pcarr, 11), "?");
    EXPECT_EQ(qv_read_text(pcarr, 12), "t12");
}

TEST_F(SparseText, ReadsWhilePutsGrowTheRingAndTheBuffer)
{
    SPARSE_TEXT_KEEP = 1000000;
    CELL_ARRAY *pcarr = in_file();
    f_cell_array_put_string(pcarr, 0, "first");
    const unsigned int lines = 250000; // past the first buffer and ring sizes
    std::thread writer([&] {
        for (unsigned int i = 1; i < lines; i++) f_cell_array_put_string(pcarr, i, std::to_string(i).c_str());
    });
    unsigned int bad = 0;
    for (unsigned int k = 0; k < 20000; k++) {
        std::string t = qv_read_text(pcarr, k % 7 == 0 ? 0 : k);
        if (k % 7 == 0 ? t != "first" : t != std::to_string(k) && t != "ERROR_1" && t != "?") bad++;
    }
    writer.join();
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(qv_read_text(pcarr, lines - 1), std::to_string(lines - 1));
}

} // namespace

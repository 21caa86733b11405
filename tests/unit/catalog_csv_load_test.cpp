// Inserts from CSV files through both readers: the batch reader's header and
// line checks, batches and row bounds; the whole-file reader's header matching,
// defaults, bad lines and parallel lookups; the directories a file may come
// from; quoted fields and fields longer than a read block.
#include <algorithm>

#include "catalog/csv_int.h"
#include "catalog_insert_env.h"

namespace
{

class CsvLoad : public InsertTest
{
  protected:
    void SetUp() override
    {
        InsertTest::SetUp();
        ok("create table t ( a text , b number )");
    }
    // forces the batch reader for statements without a row bound
    void batch_reader() { FILE_LOAD_WITHOUT_BUFFER = 'n'; }
    Rows t_rows() { return rows(table("t")); }
};

struct FileCase {
    const char *content;
    unsigned int code;
    Rows rows;
};

TEST_F(CsvLoad, BatchReaderChecksHeaderAndFieldCounts)
{
    batch_reader();
    const FileCase cases[] = {
        {"a,b\nx,1\ny,2\n", 0, {{"x", "1"}, {"y", "2"}}},
        {"A,B\r\n\r\nx,1\r\ny,2", 0, {{"x", "1"}, {"y", "2"}}},
        {"a,b\n", 0, {}},
        {"a\nx\n", 25, {}},
        {"a,b,c\nx,1,2\n", 25, {}},
        {"b,a\n1,x\n", 26, {}},
        {"a,b\nx\n", 63, {}},
        {"a,b\nx,1,2\n", 63, {}},
        {"a,b\nx,1\ny,2\nz\n", 63, {}},
        {"a,b\nx,abc\n", 44, {}},
    };
    for (const FileCase &c : cases) {
        csv("t", "f.csv", c.content);
        EXPECT_EQ(insert("insert into t select * from file ( 'f.csv' )"), c.code) << c.content;
        EXPECT_EQ(t_rows(), c.rows) << c.content;
        expect_columns_match(table("t"));
        ok("drop table t");
        ok("create table t ( a text , b number )");
    }
    EXPECT_EQ(insert("insert into t select * from file ( 'missing.csv' )"), 58u);
}

TEST_F(CsvLoad, BatchesFollowEachOtherAndALateErrorUndoesThemAll)
{
    batch_reader();
    SHOW_LINE = 2;
    csv("t", "five.csv", "a,b\nv1,1\nv2,2\nv3,3\nv4,4\nv5,5\n");
    unsigned int n = 0;
    ASSERT_EQ(insert("insert into t select * from file ( 'five.csv' )", &n), 0u);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(t_rows(), (Rows{{"v1", "1"}, {"v2", "2"}, {"v3", "3"}, {"v4", "4"}, {"v5", "5"}}));
    csv("t", "bad.csv", "a,b\nw1,1\nw2,2\nw3,3\nw4,4\nw5\n");
    EXPECT_EQ(insert("insert into t select * from file ( 'bad.csv' )"), 63u);
    EXPECT_EQ(t_rows().size(), 5u);
    expect_columns_match(table("t"));
    inserted("insert into t values ( 'v6' , 6 )");
    EXPECT_EQ(t_rows().back(), (std::vector<std::string>{"v6", "6"}));
}

// The batch reader parses the whole lines of its block on several threads:
// whatever the block size, batch size and row bound, it loads the lines, gives
// the code and logs the messages of the reader on one thread.
TEST_F(CsvLoad, BatchReaderOnSeveralThreadsReadsWhatOneThreadReads)
{
    std::string many;
    for (int i = 0; i < 90; i++)
        many += "v" + std::to_string(i % 37) + "," + std::to_string(i % 7) +
                (i % 9 == 0    ? "\r\n\r\n"
                 : i % 10 == 0 ? std::string("\n\0", 2)
                               : "\n");
    const struct {
        const char *name;
        unsigned int header;
        std::string text;
    } files[] = {
        {"CR LF, blank lines and NUL bytes", QV_YES, "a,b\n" + many},
        {"no final line end", QV_YES, "a,b\n" + many + "w,1"},
        {"no header", QV_NO, many},
        {"a blank line first without header", QV_NO, "\n" + many},
        {"a short line late", QV_YES, "a,b\n" + many + "q\n" + many},
        {"a long line", QV_YES, "a,b\n" + many + "q,1,2\n" + many},
        {"a value that is no number", QV_YES, "a,b\n" + many + "q,x\n"},
    };
    // the messages of the batch and field readers from the log line `from` on
    auto reader_messages = [&](size_t from) {
        std::vector<std::string> lines = log_lines(), out;
        for (size_t i = from; i < lines.size(); i++)
            for (const char *id : {"file_load_table:", "file_load:"})
                if (lines[i].find(id) != std::string::npos) out.push_back(lines[i].substr(lines[i].find(id)));
        return out;
    };
    for (const auto &f : files)
        for (unsigned int block : {64u, 100u, 10000000u})
            for (unsigned int batch : {7u, 100000u})
                for (const char *bound : {"", " where rownum < 50"}) {
                    HEADER = f.header;
                    FILE_BLOCK_SIZE = block;
                    SHOW_LINE = batch;
                    batch_reader();
                    csv("t", "f.csv", f.text);
                    std::string what = std::string(f.name) + ", blocks of " + std::to_string(block) +
                                       ", batches of " + std::to_string(batch) + bound;
                    Rows rows_one;
                    std::vector<std::string> log_one;
                    unsigned int code_one = 0;
                    for (unsigned int cpu : {1u, 2u, 5u}) {
                        CPU_COUNT = cpu;
                        size_t from = log_lines().size();
                        unsigned int code =
                            insert(std::string("insert into t select * from file ( 'f.csv' )") + bound);
                        std::vector<std::string> log = reader_messages(from);
                        expect_columns_match(table("t"));
                        Rows got = t_rows();
                        ok("drop table t");
                        ok("create table t ( a text , b number )");
                        if (cpu == 1) {
                            rows_one = got;
                            log_one = log;
                            code_one = code;
                            continue;
                        }
                        EXPECT_EQ(code, code_one) << what << ", " << cpu << " threads";
                        EXPECT_EQ(got, rows_one) << what << ", " << cpu << " threads";
                        EXPECT_EQ(log, log_one) << what << ", " << cpu << " threads";
                    }
                }
}

TEST_F(CsvLoad, RownumBoundsDataLinesWithAndWithoutHeader)
{
    const struct {
        unsigned int header;
        const char *content;
        const char *bound;
        size_t lines;
    } cases[] = {
        {QV_YES, "a,b\nx,1\ny,2\nz,3\n", "3", 2}, {QV_NO, "x,1\ny,2\nz,3\n", "3", 2},
        {QV_YES, "a,b\nx,1\ny,2\nz,3\n", "1", 0}, {QV_NO, "x,1\ny,2\nz,3\n", "1", 0},
        {QV_NO, "x,1\ny,2\nz,3\n", "0x2", 1},     {QV_YES, "a,b\nx,1\ny,2\nz,3\n", "100", 3},
    };
    for (const auto &c : cases) {
        HEADER = c.header;
        csv("t", "f.csv", c.content);
        unsigned int n = 99;
        ASSERT_EQ(
            insert(std::string("insert into t select * from file ( 'f.csv' ) where rownum < ") + c.bound, &n),
            0u)
            << c.content << " < " << c.bound;
        EXPECT_EQ(n, c.lines) << c.content << " < " << c.bound;
    }
    EXPECT_EQ(
        t_rows(),
        (Rows{
            {"x", "1"}, {"y", "2"}, {"x", "1"}, {"y", "2"}, {"x", "1"}, {"x", "1"}, {"y", "2"}, {"z", "3"}}));
}

TEST_F(CsvLoad, FilesComeOnlyFromTheCsvAndTmpDirectories)
{
    csv("t", "own.csv", "a,b\nown,1\n");
    write(csv_dir_ + "/shared", "s.csv", "a,b\nshared,2\n");
    write(tmp_dir_, "t.csv", "a,b\ntmp,3\n");
    write(root_, "outside.csv", "a,b\noutside,4\n");
    for (const char *without_buffer : {"y", "n"}) {
        FILE_LOAD_WITHOUT_BUFFER = without_buffer[0];
        const struct {
            const char *source;
            unsigned int code;
        } cases[] = {
            {"file ( 'own.csv' )", 0},
            {"file ( '\"own.csv\"' )", 0},
            {"file ( 'shared/s.csv' )", 0},
            {"tmp_file ( 't.csv' )", 0},
            {"tmp_file ( '../CSV/t/own.csv' )", 114},
            {"tmp_file ( 'x/t.csv' )", 114},
            {"file ( '../outside.csv' )", 114},
            {"file ( 'shared/../../outside.csv' )", 114},
            {"file ( 'nosuch.csv' )", 58},
        };
        for (const auto &c : cases)
            EXPECT_EQ(insert(std::string("insert into t select * from ") + c.source), c.code) << c.source;
        std::string absolute = "insert into t select * from file ( '" + root_ + "/outside.csv' )";
        EXPECT_EQ(insert(absolute), 114u);
    }
    Rows once = {{"own", "1"}, {"own", "1"}, {"shared", "2"}, {"tmp", "3"}};
    Rows twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(t_rows(), twice);
}

TEST_F(CsvLoad, WholeFileReaderMatchesHeaderNamesAndFillsMissingColumns)
{
    ok("create table w ( a text , b number , c text , d number )");
    // columns in another order, one unknown column, c and d missing; CR LF,
    // blank lines and no final line end
    csv("w", "f.csv", "\r\nX,B,A\r\n1,2,p\r\n\r\n3,4,q");
    unsigned int n = 0;
    ASSERT_EQ(insert("insert into w select * from file ( 'f.csv' )", &n), 0u);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(rows(table("w")), (Rows{{"p", "2", "NO_DATA", "null"}, {"q", "4", "NO_DATA", "null"}}));
    EXPECT_TRUE(logged("  -> column : c not found in file, using default value"));
}

TEST_F(CsvLoad, WholeFileReaderBadLinesFailOrAreSkipped)
{
    csv("t", "f.csv", "a,b\nx,1\ny\nz,3,4\nw,5\n");
    EXPECT_EQ(insert("insert into t select * from file ( 'f.csv' )"), 63u);
    EXPECT_EQ(t_rows(), Rows{});
    EXPECT_TRUE(logged("  -> line number : 3 "));
    EXPECT_TRUE(logged("  -> a=y "));
    SKIP_LINE_KO = 'y';
    unsigned int n = 0;
    ASSERT_EQ(insert("insert into t select * from file ( 'f.csv' )", &n), 0u);
    EXPECT_EQ(t_rows(), (Rows{{"x", "1"}, {"w", "5"}}));
    EXPECT_TRUE(logged("  -> line number KO (SKIP_LINE_KO mode) : 4 "));
    EXPECT_TRUE(logged("  -> line KO count (SKIP_LINE_KO mode) : 2 "));
}

// The insert reads a whole file a piece at a time: pieces of any size (a piece
// holds at least one line) load what one piece loads, with the same code, and
// a bad line anywhere still fails the insert before any line is in; a bad
// value fails it while the next piece is read, and no line stays in.
TEST_F(CsvLoad, PiecesOfAnySizeLoadWhatOnePieceLoads)
{
    std::string many;
    for (int i = 0; i < 120; i++)
        many += "v" + std::to_string(i % 37) + "," + std::to_string(i % 7) + (i % 9 == 0 ? "\r\n\r\n" : "\n");
    const struct {
        const char *name;
        std::string text;
        char skip_ko;
        unsigned int code;
    } files[] = {
        {"many lines, CR LF and blank lines", "A,b\n" + many, 'n', 0},
        {"a byte-order mark, no final line end",
         "\xEF\xBB\xBF"
         "b,a\n1,x\n2,y",
         'n', 0},
        {"blank lines before the header", "\n\r\n\na,b\nx,1\n", 'n', 0},
        {"a line longer than a piece", "a,b\n" + std::string(300, 'w') + ",1\nx,2\n", 'n', 0},
        {"header only", "a,b", 'n', 0},
        {"empty file", "", 'n', 25},
        {"only blank lines", "\n\n\r\n", 'n', 25},
        {"no column of the table", "x,y\n1,2\n", 'n', 26},
        {"a short line late", "a,b\n" + many + "q\n", 'n', 63},
        {"a bad number between pieces", "a,b\n" + many + "x,abc\n" + many, 'n', QV_ERR_NOT_A_NUMBER},
        {"bad lines skipped", "a,b\n" + many + "q\nr,1,2\n" + many, 'y', 0},
    };
    auto load = [&](unsigned int *pcode) {
        *pcode = insert("insert into t select * from file ( 'f.csv' )");
        expect_columns_match(table("t"));
        Rows got = t_rows();
        ok("drop table t");
        ok("create table t ( a text , b number )");
        return got;
    };
    for (const auto &f : files) {
        csv("t", "f.csv", f.text);
        SKIP_LINE_KO = f.skip_ko;
        CSV_PIECE_BYTES = 1u << 30;
        unsigned int code = 0;
        Rows one = load(&code);
        EXPECT_EQ(code, f.code) << f.name;
        if (code) {
            EXPECT_EQ(one, Rows{}) << f.name;
        }
        for (unsigned int cpu : {1u, 3u})
            for (unsigned int bytes : {1u, 16u, 100u}) {
                CPU_COUNT = cpu;
                CSV_PIECE_BYTES = bytes;
                EXPECT_EQ(load(&code), one) << f.name << ", " << cpu << " threads, " << bytes << " bytes";
                EXPECT_EQ(code, f.code) << f.name << ", " << cpu << " threads, " << bytes << " bytes";
            }
    }
}

// Of two columns of one col_type, the later one meets on each line (but a null
// first) the value that the earlier one brought on the line before, in the
// piece before, which adds it only once the reader has read the next piece:
// the file still goes piece after piece (one encoding round each, as the
// reader finds those values again once the piece before has added them), with
// the rows and numbering of one piece.
TEST_F(CsvLoad, ALaterColumnFindsWhatThePieceBeforeAdded)
{
    const int lines = 40;
    std::string content = "a,b\n";
    for (int i = 0; i < lines; i++)
        content += "k" + std::to_string(i) + "," + (i ? "k" + std::to_string(i - 1) : "null") + "\n";
    auto load = [&](const char *p, unsigned int piece_bytes, size_t *prounds) {
        ok(std::string("create col_type ") + p + "key as text");
        ok(std::string("create table ") + p + "s ( a " + p + "key , b " + p + "key )");
        csv(std::string(p) + "s", "f.csv", content);
        CSV_PIECE_BYTES = piece_bytes;
        const auto count_rounds = [this] {
            const std::vector<std::string> log = log_lines();
            return (size_t)std::count_if(log.begin(), log.end(), [](const std::string &l) {
                return l.find("  -> encoding on ") != std::string::npos;
            });
        };
        const size_t before = count_rounds();
        inserted(std::string("insert into ") + p + "s select * from file ( 'f.csv' )");
        *prounds = count_rounds() - before;
        TABLE *t = table((std::string(p) + "s").c_str());
        expect_columns_match(t);
        return std::make_pair(rows(t), t->pcol_type_list[0]->pind_val_to_ival->lval_count);
    };
    CPU_COUNT = 3;
    size_t rounds = 0;
    const auto one = load("one_", 1u << 30, &rounds);
    INSERT_ENCODE_AHEAD_FIRST = QV_YES; /* a piece adds its values once the next is read */
    const auto pieces = load("many_", 1, &rounds);
    INSERT_ENCODE_AHEAD_FIRST = QV_NO;
    EXPECT_EQ(rounds, (size_t)lines) << "the rest of the file went as one piece";
    EXPECT_EQ(pieces, one);
    EXPECT_EQ(one.first.size(), (size_t)lines);
}

// A bad number fails the insert before the next piece claims a value, though
// the next piece is looked up by then and its text column, which brings new
// values, could add them as soon as the failing piece's text column is over:
// in the failing piece that column holds three values while each line brings
// the number column a new one, the bad one on its last line.
TEST_F(CsvLoad, ABadNumberStopsTheNextPieceBeforeItsClaims)
{
    const int lines = 400;
    auto piece = [&](int first, bool bad_end) {
        std::string text;
        char line[32];
        for (int i = first; i < first + lines; i++) {
            snprintf(line, sizeof line, "k%d,%06d\n", i % 3, i);
            text += bad_end && i == first + lines - 1 ? "k0,abcdef\n" : line;
        }
        return text;
    };
    std::string late;
    for (int i = 0; i < lines; i++) late += "late" + std::to_string(i) + "," + std::to_string(i) + "\n";
    const std::string first = piece(0, false);
    csv("t", "f.csv", "a,b\n" + first + piece(lines, true) + late);
    const unsigned int saved_chunk = INSERT_ENCODE_CHUNK_LINES;
    CPU_COUNT = 4;
    CSV_PIECE_BYTES = (unsigned int)first.size(); /* the two first pieces are of the same size */
    INSERT_ENCODE_CHUNK_LINES = 4;
    INSERT_ENCODE_AHEAD_FIRST = QV_YES; /* each piece is looked up before the one before adds */
    INDEX *ind = table("t")->pcol_type_list[0]->pind_val_to_ival;
    for (int load = 0; load < 3; load++) {
        const unsigned int known = ind->lval_count;
        EXPECT_EQ(insert("insert into t select * from file ( 'f.csv' )"), QV_ERR_NOT_A_NUMBER);
        EXPECT_EQ(ind->lval_count, load == 0 ? known + 3 : known) << "load " << load;
        EXPECT_EQ(t_rows(), Rows{});
    }
    INSERT_ENCODE_AHEAD_FIRST = QV_NO;
    INSERT_ENCODE_CHUNK_LINES = saved_chunk;
}

TEST_F(CsvLoad, KnownValuesAreLookedUpOnManyThreads)
{
    CPU_COUNT = 3;
    std::string content = "a,b\n";
    Rows expected;
    for (int i = 0; i < 1000; i++) {
        content += "v" + std::to_string(i % 97) + "," + std::to_string(i % 13) + ".500\n";
        expected.push_back({"v" + std::to_string(i % 97), std::to_string(i % 13) + ".5"});
    }
    csv("t", "f.csv", content);
    inserted("insert into t select * from file ( 'f.csv' )");
    unsigned int err = 0;
    TABLE_CSV *tc = f_table_csv_init(table("t"), (char *)"'f.csv'", &err);
    ASSERT_NE(tc, nullptr);
    for (int64_t i = 0; i < tc->line_count; i++) {
        ASSERT_NE(tc->table_col_pos_to_iline_to_ival[0][i], IVAL_NOT_FOUND) << i;
        ASSERT_NE(tc->table_col_pos_to_iline_to_ival[1][i], IVAL_NOT_FOUND) << i;
    }
    fn_table_csv_free(tc);
    inserted("insert into t select * from file ( 'f.csv' )");
    Rows twice = expected;
    twice.insert(twice.end(), expected.begin(), expected.end());
    EXPECT_EQ(t_rows(), twice);
    EXPECT_EQ(table("t")->pcol_type_list[0]->pind_val_to_ival->lval_count, 10u + 97u);
}

// The whole-file reader knows the file's line count before it encodes: a
// column whose first chunks keep meeting new values gets its accelerator
// sized once for the whole file, in one piece or many, and holds less than
// the one the batch reader's load grows step by step, with the same rows.
TEST_F(CsvLoad, WholeFileSizesTheAcceleratorOfManyNewValuesOnce)
{
    const unsigned int saved_chunk = INSERT_ENCODE_CHUNK_LINES;
    INSERT_ENCODE_CHUNK_LINES = 100;
    CPU_COUNT = 3;
    std::string content = "a,b\n";
    for (int i = 0; i < 20000; i++) content += "k" + std::to_string(i) + "," + std::to_string(i % 5) + "\n";
    csv("t", "f.csv", content);
    auto load = [&](int64_t *paccel) {
        inserted("insert into t select * from file ( 'f.csv' )");
        expect_columns_match(table("t"));
        *paccel = f_ind_accel_size(table("t")->pcol_type_list[0]->pind_val_to_ival);
        Rows got = t_rows();
        ok("drop table t");
        ok("create table t ( a text , b number )");
        return got;
    };
    batch_reader();
    int64_t grown = 0;
    const Rows expected = load(&grown);
    ASSERT_EQ(expected.size(), 20000u);
    FILE_LOAD_WITHOUT_BUFFER = 'y';
    for (unsigned int bytes : {1u << 30, 20000u}) {
        SCOPED_TRACE("pieces of " + std::to_string(bytes) + " bytes");
        CSV_PIECE_BYTES = bytes;
        int64_t sized = 0;
        EXPECT_EQ(load(&sized), expected);
        EXPECT_GT(sized, 0);
        EXPECT_LT(sized, grown) << "no table left behind by a growth";
    }
    INSERT_ENCODE_CHUNK_LINES = saved_chunk;
}

TEST_F(CsvLoad, QuotedFieldsKeepTheirSeparators)
{
    csv("t", "f.csv", "a,b\n\"x,y\",1\n\"z\",2\n");
    for (const char *without_buffer : {"y", "n"}) {
        FILE_LOAD_WITHOUT_BUFFER = without_buffer[0];
        ESCAPE_SEPARATOR_INSIDE_DOUBLE_QUOTE = QV_NO;
        EXPECT_EQ(insert("insert into t select * from file ( 'f.csv' )"), 63u) << without_buffer;
        ESCAPE_SEPARATOR_INSIDE_DOUBLE_QUOTE = QV_YES;
        EXPECT_EQ(insert("insert into t select * from file ( 'f.csv' )"), 0u) << without_buffer;
    }
    EXPECT_EQ(t_rows(), (Rows{{"x,y", "1"}, {"z", "2"}, {"x,y", "1"}, {"z", "2"}}));
    // a value list reads its values like CSV fields
    inserted("insert into t values ( '\"p,q\"' , 3 )");
    EXPECT_EQ(insert("insert into t values ( '\"open' , 4 )"), 63u);
    EXPECT_EQ(t_rows().back(), (std::vector<std::string>{"p,q", "3"}));
}

TEST_F(CsvLoad, FieldLongerThanABlockIsAnErrorNotAnEnd)
{
    batch_reader();
    FILE_BLOCK_SIZE = 64;
    csv("t", "f.csv", "a,b\nx,1\n" + std::string(200, 'y') + ",2\n");
    EXPECT_EQ(insert("insert into t select * from file ( 'f.csv' )"), 58u);
    EXPECT_EQ(t_rows(), Rows{});
    csv("t", "g.csv", "a,b\n" + std::string(40, 'x') + ",1\n" + std::string(40, 'y') + ",2\n");
    inserted("insert into t select * from file ( 'g.csv' )");
    EXPECT_EQ(t_rows().size(), 2u);
}

TEST_F(CsvLoad, CustomCodeLoadsAndFreesByTableName)
{
    EXPECT_EQ(fn_table_csv_init((char *)"nosuch", (char *)"f.csv"), nullptr);
    csv("t", "f.csv", "b,a\n1,x\n");
    TABLE_CSV *tc = fn_table_csv_init((char *)"t", (char *)"f.csv");
    ASSERT_NE(tc, nullptr);
    EXPECT_EQ(tc->line_count, 1);
    EXPECT_STREQ(tc->table_col_pos_to_iline_to_str[0][0], "x");
    EXPECT_EQ(tc->table_col_pos_to_file_col_pos[0], 1);
    EXPECT_EQ(tc->table_col_pos_to_file_col_pos[1], 0);
    // the record frees itself without its table
    ok("drop table t");
    fn_table_csv_free(tc);
    fn_table_csv_free(nullptr);
}

// The first pass counts a file's lines on slices cut anywhere: joined, the
// slices give the count and the verdict of one reading, line by line, of the
// whole text, whichever bytes the cuts fall on (inside a line, on a separator,
// between a CR and its LF, on the 64-byte blocks the scan reads at a time).
TEST(CsvCount, SlicesCutAnywhereCountWhatOneReadingCounts)
{
    std::string long_lines;
    for (int i = 0; i < 9; i++) long_lines += std::string(20 + 13 * i, 'a' + i) + ";" + std::to_string(i) + "\n";
    const std::string texts[] = {
        "",
        "x;1",
        "x;1\n",
        "x;1\r\n\r\ny;2\n\n",
        "\n\nx;1\ny;2",
        "x;1\ny\nz;3\n", // a short line
        "x;1;2\n",        // a long one
        ";\n;;\n",
        long_lines,
        long_lines + "q\n" + long_lines,
        std::string(130, ';') + "\n",
    };
    const size_t wanted = 2;
    for (const std::string &text : texts)
        for (bool to_end : {false, true}) {
            // one reading, line by line
            int64_t lines = 0;
            bool bad = false;
            size_t start = 0;
            for (size_t i = 0; i <= text.size(); i++) {
                const bool end = i == text.size();
                if (end && !to_end) break;
                if (!end && !csv_is_eol(text[i])) continue;
                std::string line = text.substr(start, i - start);
                start = i + 1;
                if (line.empty()) continue;
                lines++;
                bad |= (size_t)std::count(line.begin(), line.end(), ';') + 1 != wanted;
            }
            // the bytes past the last line end belong to the next piece
            const size_t counted = to_end ? text.size() : text.find_last_of("\r\n") + 1;
            const std::string body = text.substr(0, counted == std::string::npos ? 0 : counted);
            for (size_t a = 0; a <= body.size(); a++)
                for (size_t b = a; b <= body.size(); b += (b < a + 3 || b + 3 > body.size()) ? 1 : 7) {
                    CsvRun run, part[3];
                    f_csv_count_scan(part[0], body.data(), a, ';', wanted);
                    f_csv_count_scan(part[1], body.data() + a, b - a, ';', wanted);
                    f_csv_count_scan(part[2], body.data() + b, body.size() - b, ';', wanted);
                    for (const CsvRun &p : part) f_csv_run_join(run, p, wanted);
                    bool got_bad = false;
                    EXPECT_EQ(f_csv_run_lines(run, to_end, wanted, &got_bad), lines)
                        << "text " << text.size() << " bytes, cuts " << a << " " << b << ", to end " << to_end;
                    EXPECT_EQ(got_bad, bad) << "text " << text.size() << " bytes, cuts " << a << " " << b;
                }
        }
}

} // namespace

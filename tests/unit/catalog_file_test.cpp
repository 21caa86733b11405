// Field reader: fields and line ends from strings and files, quoting, block refills.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "runtime/runtime.h"

namespace
{

using Lines = std::vector<std::vector<std::string>>;

// every field of the reader, grouped by line
Lines ReadAll(MY_FILE *mf, unsigned int *line_pos = nullptr)
{
    Lines lines(1);
    // The body runs before the length test, so a source with len 0 still yields one field, which
    // FieldsAndLineEnds and EmptyFileIsOneEmptyField rely on.
    do { // an empty source still has its one empty field
        lines.back().push_back(f_file_get_val(mf));
        // A val_pos of 0 after a read means the field just returned ended its line, so the next
        // field opens a new one. For "a,b\nc" that happens behind b, and c starts the second line.
        if (mf->val_pos == 0) lines.emplace_back();
    } while (mf->byte_pos < mf->len);
    // A source that ends in a line end leaves an opened line with no field in it. It is dropped,
    // so "a,b\n" and "a,b" give the same lines.
    if (lines.back().empty()) lines.pop_back();
    if (line_pos != nullptr) *line_pos = mf->line_pos;
    return lines;
}

// Each test gets its own log, its own directory and the default block size and quoting. These
// settings are globals, so a test may change them freely as long as TearDown puts them back.
class FileReaderTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        saved_log_ = LOG_FILE;
        LOG_FILE = tmpfile();
        f_init_debug(QV_YES);
        FILE_BLOCK_SIZE = 10000000u;
        ESCAPE_SEPARATOR_INSIDE_DOUBLE_QUOTE = QV_NO;
        char tmpl[] = "/tmp/qv_file_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        // rmdir removes only an empty directory, so the files have to go first. A test that writes
        // a file without WriteFile must unlink it itself.
        for (const std::string &f : files_) unlink(f.c_str());
        rmdir(dir_.c_str());
        fclose(LOG_FILE);
        LOG_FILE = saved_log_;
        FILE_BLOCK_SIZE = 10000000u;
        ESCAPE_SEPARATOR_INSIDE_DOUBLE_QUOTE = QV_NO;
    }
    Lines FromString(std::string text, char split = ',', unsigned int *line_pos = nullptr)
    {
        // The reader gets a writable pointer into text_, so the member must stay unchanged until
        // ReadAll is done.
        text_ = text;
        MY_FILE mf{};
        f_file_load_from_string(&mf, text_.data(), 0, split);
        Lines lines = ReadAll(&mf, line_pos);
        // The reader has to stop exactly at the end of the source, neither short of it nor past
        // it.
        EXPECT_EQ(mf.byte_pos, mf.len);
        return lines;
    }
    std::string WriteFile(const std::string &content)
    {
        // The number of files written so far makes the name unique within the test: f0, f1 and so
        // on.
        std::string path = dir_ + "/f" + std::to_string(files_.size());
        // Binary mode keeps CR and LF as given. The stream is a temporary, so the file is flushed
        // and closed at the end of this statement, before a load opens it.
        std::ofstream(path, std::ios::binary) << content;
        files_.push_back(path);
        return path;
    }
    Lines FromFile(const std::string &content, char split = ',', unsigned int *line_pos = nullptr)
    {
        MY_FILE mf{};
        // A fatal ASSERT needs a void function, and this one returns lines, hence EXPECT.
        EXPECT_EQ(f_file_load(&mf, WriteFile(content).c_str(), split, QV_YES), QV_YES);
        Lines lines = ReadAll(&mf, line_pos);
        EXPECT_EQ(mf.byte_pos, mf.len);
        // Frees what the load from a file set up. FromString has no such call, since its bytes
        // belong to text_.
        f_mem_free_file(mf);
        return lines;
    }
    std::string dir_, text_;
    std::vector<std::string> files_;
    FILE *saved_log_ = nullptr;
};

// One source with the quoting switch it is read under, the lines expected and the final line_pos.
// A source that stops behind a separator, such as "a,b,", ends with line_pos 0, because its only
// line never came to an end.
struct ReadCase {
    const char *text;
    bool quoting;
    Lines lines;
    unsigned int line_pos;
};

TEST_F(FileReaderTest, FieldsAndLineEnds)
{
    const ReadCase cases[] = {
        {"a,b\r\n\r\nc,d", false, {{"a", "b"}, {"c", "d"}}, 2}, // blank lines and CR LF vanish
        {"a,b\r\n\r\nc,d\n", false, {{"a", "b"}, {"c", "d"}}, 2},
        {"", false, {{""}}, 1},             // an empty source is one empty field
        {"\n\nx", false, {{""}, {"x"}}, 2}, // leading line ends: one empty field
        {"a,,b\n", false, {{"a", "", "b"}}, 1},
        {"a,b,", false, {{"a", "b"}}, 0}, // used up behind the separator
        {"one field\nper line\n", false, {{"one field"}, {"per line"}}, 2},
        {"\"x,y\",z\n", false, {{"\"x", "y\"", "z"}}, 1}, // quotes are plain bytes when off
        {"\"x,y\",z\n", true, {{"x,y", "z"}}, 1},
        {"\"x\"\n\"\"\n", true, {{"x"}, {""}}, 2},
        {"\",b\",c\n", true, {{",b", "c"}}, 1},                // a lone quote takes in the separator
        {"a,\"x,y\"", true, {{"a", "x,y"}}, 1},                // closed at the end of the source
        {"a,\"x,y\nz\",w\n", true, {{"a", "x,y\nz", "w"}}, 1}, // a quoted field runs over a line end
        {"a,\"open,b\nc", true, {{"a", "\"open,b\nc"}}, 1},    // still open: takes the rest
    };
    for (const ReadCase &c : cases) {
        // The switch is set for every case, as cases with and without quoting follow each other in
        // the table.
        ESCAPE_SEPARATOR_INSIDE_DOUBLE_QUOTE = c.quoting ? QV_YES : QV_NO;
        unsigned int line_pos = 0;
        EXPECT_EQ(FromString(c.text, ',', &line_pos), c.lines) << c.text;
        EXPECT_EQ(line_pos, c.line_pos) << c.text;
        // The same text must give the same fields from a file; line_pos is compared for the string
        // alone.
        EXPECT_EQ(FromFile(c.text), c.lines) << c.text;
    }
}

TEST_F(FileReaderTest, LineFeedSeparatorMakesOneFieldPerLine)
{
    // With the line feed as separator, commas and spaces stay inside the field. The blank line and
    // the CR still vanish, as they do with a comma.
    EXPECT_EQ(FromString("select 1;\n\nselect 2;\r\n", '\n'), (Lines{{"select 1;"}, {"select 2;"}}));
}

TEST_F(FileReaderTest, QuoteTest)
{
    // ends is 1 when the word is complete and 0 when its opening quote has no partner yet. In the
    // first case enclosing quotes are stripped, in the second the word grows by the separator c.
    const struct {
        const char *word;
        char c;
        char ends;
        const char *after;
    } cases[] = {
        {"plain", ',', 1, "plain"}, {"\"quoted\"", ',', 1, "quoted"},
        {"\"\"", ',', 1, ""},       {"\"open", ',', 0, "\"open,"}, // the separator is written back
        {"\"", '\n', 0, "\"\n"},
    };
    for (const auto &c : cases) {
        // The zero fill supplies the terminator behind an appended separator: "open with its quote
        // takes 5 bytes, the comma overwrites the old terminator and the next zero ends the
        // string.
        char buf[32] = {0};
        strcpy(buf, c.word);
        // 9 is neither answer, so the check also proves that the function writes ends in both
        // outcomes.
        char ends = 9;
        f_check_word_end(&ends, c.c, buf);
        EXPECT_EQ(ends, c.ends) << c.word;
        EXPECT_STREQ(buf, c.after) << c.word;
    }
}

// A pseudo-random text of short fields, CR/LF runs and blank lines, read through
// blocks of many sizes, gives the same fields as the text read as one string.
TEST_F(FileReaderTest, BlockRefillsDoNotChangeTheFields)
{
    std::string text;
    // A fixed seed makes the text repeatable, so a failing block size can be run again.
    unsigned int seed = 12345;
    auto next = [&seed](unsigned int n) {
        seed = seed * 1103515245u + 12345u;
        // The upper bits are used because the low bits of such a generator repeat after very few
        // steps.
        return (seed >> 16) % n;
    };
    for (int line = 0; line < 300; line++) {
        int fields = 1 + next(3);
        for (int f = 0; f < fields; f++) {
            if (f > 0) text += ',';
            // Fields have 0 to 3 letters, so each fits the smallest block of 8 bytes with its
            // separator or CR LF. A single field of length 0 makes a blank line.
            text += std::string(next(4), static_cast<char>('a' + next(26)));
        }
        text += next(2) ? "\n" : "\r\n";
    }
    unsigned int expected_lines = 0;
    Lines expected = FromString(text, ',', &expected_lines);
    // Growing the block one byte at a time moves the borders through the text, so they fall inside
    // fields, behind separators and between CR and LF.
    for (unsigned int block = 8; block <= 40; block++) {
        FILE_BLOCK_SIZE = block;
        unsigned int line_pos = 0;
        EXPECT_EQ(FromFile(text, ',', &line_pos), expected) << "block " << block;
        EXPECT_EQ(line_pos, expected_lines) << "block " << block;
    }
}

TEST_F(FileReaderTest, LineEndOnTheLastByteOfABlockCountsOnce)
{
    FILE_BLOCK_SIZE = 8;
    unsigned int line_pos = 0;
    // "x\nabcde\n" fills the first block exactly; "\r" then "\n" across the border
    EXPECT_EQ(FromFile("x\nabcde\nfg\n", ',', &line_pos), (Lines{{"x"}, {"abcde"}, {"fg"}}));
    EXPECT_EQ(line_pos, 3u);
    // x, LF, abcde and CR make 8 bytes, so the LF opens the next block. Counting the CR and the LF
    // as two line ends would give 4 instead of 3.
    EXPECT_EQ(FromFile("x\nabcde\r\nfg\r\n", ',', &line_pos), (Lines{{"x"}, {"abcde"}, {"fg"}}));
    EXPECT_EQ(line_pos, 3u);
}

TEST_F(FileReaderTest, QuotedFieldAcrossABlockBorder)
{
    ESCAPE_SEPARATOR_INSIDE_DOUBLE_QUOTE = QV_YES;
    // The first ten bytes reach up to the e of the second line, so that line is cut and its quoted
    // field arrives only with a later fill.
    FILE_BLOCK_SIZE = 10;
    EXPECT_EQ(FromFile("ab,\"c,d\"\ne,\"f,g\"\n"), (Lines{{"ab", "c,d"}, {"e", "f,g"}}));
}

TEST_F(FileReaderTest, StringLongerThanABlockIsReadWhole)
{
    // The block size limits reads from files only: fields of 12, 14 and 18 bytes come whole from a
    // string.
    FILE_BLOCK_SIZE = 8;
    EXPECT_EQ(FromString("aaaaaaaaaaaa,bbbbbbbbbbbbbb\ncccccccccccccccccc"),
              (Lines{{"aaaaaaaaaaaa", "bbbbbbbbbbbbbb"}, {"cccccccccccccccccc"}}));
}

TEST_F(FileReaderTest, FieldLongerThanABlockIsFatal)
{
    // The file is written here, in the parent process, so files_ knows it and TearDown can remove
    // it.
    std::string path = WriteFile("short,much_too_long_for_the_block\n");
    // The statement runs in a child process, so its changes to LOG_FILE and FILE_BLOCK_SIZE do not
    // reach this one. The second field has 27 bytes and cannot fit a block of 8; the pattern is
    // matched against the child's stderr.
    EXPECT_EXIT(
        {
            LOG_FILE = nullptr;
            FILE_BLOCK_SIZE = 8;
            MY_FILE mf{};
            f_file_load(&mf, path.c_str(), ',', QV_YES);
            ReadAll(&mf);
        },
        ::testing::ExitedWithCode(255), "ERROR 41-1 in function : file_get_val");
}

TEST_F(FileReaderTest, FilesThatCannotBeRead)
{
    MY_FILE mf{};
    EXPECT_EQ(f_file_load(&mf, (dir_ + "/missing").c_str(), ',', QV_YES), QV_NO);
    // After a failed load there is no content to free, and the same mf is used for the next
    // attempt.
    EXPECT_EQ(mf.file_content, nullptr);
    EXPECT_EQ(f_file_load(&mf, dir_.c_str(), ',', QV_YES), QV_NO); // a directory has no size
    EXPECT_EQ(mf.file_content, nullptr);
    std::string log;
    // The log was only written so far. A stream must be flushed or repositioned between writing
    // and reading, and the rewind makes the read start at the first message.
    fflush(LOG_FILE);
    rewind(LOG_FILE);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, LOG_FILE)) > 0) log.append(buf, n);
    EXPECT_NE(log.find("/missing -> file not found"), std::string::npos) << log;
    EXPECT_NE(log.find(" -> problem with this file"), std::string::npos) << log;
    EXPECT_EQ(exists((dir_ + "/missing").c_str()), 0);
    EXPECT_EQ(exists(WriteFile("x").c_str()), 1);
}

TEST_F(FileReaderTest, EmptyFileIsOneEmptyField)
{
    unsigned int line_pos = 0;
    EXPECT_EQ(FromFile("", ',', &line_pos), (Lines{{""}}));
    EXPECT_EQ(line_pos, 1u);
}

} // namespace

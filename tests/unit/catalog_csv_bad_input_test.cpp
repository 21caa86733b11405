// CSV files that break the rules, through both readers of the insert: a quoted
// field that is still open when the file ends, in the header or in the last
// data line, gives the code and rows of a field that ends there, never a crash
// or a line left out without a word.
#include "catalog_insert_env.h"

namespace
{

class CsvBadInput : public InsertTest
{
  protected:
    void SetUp() override
    {
        InsertTest::SetUp();
        ESCAPE_SEPARATOR_INSIDE_DOUBLE_QUOTE = QV_YES;
        ok("create table t ( a text , b number )");
    }
    // the insert's code and the table's rows, the table made new again
    unsigned int load(Rows *rows)
    {
        unsigned int code = insert("insert into t select * from file ( 'f.csv' )");
        expect_columns_match(table("t"));
        *rows = InsertTest::rows(table("t"));
        ok("drop table t");
        ok("create table t ( a text , b number )");
        return code;
    }
};

TEST_F(CsvBadInput, QuoteOpenAtTheEndOfTheFile)
{
    const struct {
        const char *name;
        std::string content;
        unsigned int whole_code, batch_code;
        Rows rows; /* of both readers */
    } cases[] = {
        // the whole file is the header; the batch reader finds a second name
        // that is no column, the whole-file reader one known name and no line
        {"in the header", "a,\"b\nx,1\n", 0, 26, {}},
        {"in the header, without line end", "a,\"b", 0, 26, {}},
        // the open field keeps its quote: no number, and no line goes in
        {"in the last field", "a,b\nx,1\ny,\"2\n", QV_ERR_NOT_A_NUMBER, QV_ERR_NOT_A_NUMBER, {}},
        // the open field takes in the separator: a line of one field
        {"in the first field", "a,b\nx,1\n\"y,2\n", 63, 63, {}},
        {"over a blank line", "a,b\nx,1\n\"y\n\n,2", 63, 63, {}},
        {"closed by the last byte", "a,b\nx,1\n\"y\n\",2", 0, 0, {{"x", "1"}, {"y\n", "2"}}},
    };
    for (const auto &c : cases)
        for (char without_buffer : {'y', 'n'}) {
            FILE_LOAD_WITHOUT_BUFFER = without_buffer;
            csv("t", "f.csv", c.content);
            Rows got;
            const unsigned int code = load(&got);
            const std::string what =
                std::string(c.name) + (without_buffer == 'y' ? ", whole file" : ", batches");
            EXPECT_EQ(code, without_buffer == 'y' ? c.whole_code : c.batch_code) << what;
            EXPECT_EQ(got, c.rows) << what;
        }
}

} // namespace

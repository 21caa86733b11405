// Inserts through a real session: value lists and CSV files with their error
// codes, the values that land in the tables (read back through the data-model
// script's sample values), line counts and dirty views in desc, long inserts,
// merge tables and the names and paths that are refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qv_files.h"
#include "qv_fixture.h"

namespace
{

using Rows = std::vector<std::vector<std::string>>;

// a star of sales over shops, and a session with both rights
class InsertE2e : public QvLoggedInTest
{
  protected:
    // gtest runs this before each TEST_F, so every test creates the star itself and can count
    // lines from zero. The server has to be up before the statements are sent.
    void SetUp() override
    {
        start();
        ask_ok(QV_SALES_STAR);
    }

    // the first ten lines of a table as the data-model script samples them
    Rows lines(const std::string &table)
    {
        // Rows are grouped by the line field as text, and a map sorts text, so "10" would come
        // before "2". The separate order list keeps the lines as the reply first names them.
        // Within a line, values keep the order in which the reply gives the columns.
        Rows out;
        std::map<std::string, std::vector<std::string>> by_line;
        std::vector<std::string> order;
        for (const std::string &l : qv_lines(qv_reply_text(s->ask("exec values()")))) {
            std::vector<std::string> f = qv_split(l, '\t'); // table, line, column, ival, value
            // Skips what is not a five-field value row, and the samples of other tables.
            if (f.size() != 5 || f[0] != table) continue;
            if (!by_line.count(f[1])) order.push_back(f[1]);
            by_line[f[1]].push_back(f[4]);
        }
        for (const std::string &line : order) out.push_back(by_line[line]);
        return out;
    }
    // a column of the summary row of desc table or desc view
    std::string desc_field(const std::string &kind, const std::string &name, size_t field)
    {
        // Returns the field of the first row whose name matches and which is long enough to hold
        // it. An unlisted name, or a reply without such rows, ends in "?", which tests use to
        // prove that a table does not exist.
        for (const std::string &l : qv_lines(qv_reply_text(s->ask("desc " + kind)))) {
            std::vector<std::string> f = qv_split(l, '\t');
            if (f.size() > field && f[0] == name) return f[field];
        }
        return "?";
    }
    std::string line_count(const std::string &table) { return desc_field("table", table, 2); }
    // Replies are compared whole, so the closing \x01 belongs to the expected text: error(63) is
    // "error 63\x01".
    std::string error(unsigned int code) { return "error " + std::to_string(code) + "\x01"; }
    // The path is relative to STORAGE, so one helper serves both CSV/<table> and TMP. The
    // directories are made first because a table's CSV directory may not exist yet.
    void csv(const std::string &rel, const std::string &content)
    {
        std::filesystem::path p(qv.path("../STORAGE/" + rel));
        std::filesystem::create_directories(p.parent_path());
        qv.write_file("../STORAGE/" + rel, content);
    }
};

} // namespace

TEST_F(InsertE2e, ValueListsLandInTheirColumnsAndDirtyTheView)
{
    EXPECT_EQ(desc_field("view", "v_sales", 3), "n");
    // Besides plain values this covers a negative decimal, an unquoted null and the text 'nan' in
    // a number column. They read back as -2.50, NULL and 0.00, so null stays distinct from zero
    // while 'nan' does not.
    ASSERT_EQ(s->ask("insert into sales values ('s1', 10) ('s2', -2.5) ('s3', null) ('s4', 'nan')"), success);
    EXPECT_EQ(lines("sales"), (Rows{{"s1", "10.00"}, {"s2", "-2.50"}, {"s3", "NULL"}, {"s4", "0.00"}}));
    EXPECT_EQ(line_count("sales"), "4");
    EXPECT_EQ(desc_field("view", "v_sales", 3), "y");
    const struct {
        const char *sql;
        unsigned int code;
    } refused[] = {
        {"insert sales values ('s5', 1)", 19},
        {"insert into nosuch values ('s5', 1)", 34},
        {"insert into sales values ('s5')", 63},
        {"insert into sales values ('s5', 1) ('s6')", 63},
        {"insert into sales values ('s5', 'abc')", 44},
        {"insert into sales (amount, shop) values (1, 's5')", 171},
        {"insert into sales values ('s5', 1", 17},
    };
    for (const auto &r : refused) EXPECT_EQ(s->ask(r.sql), error(r.code)) << r.sql;
    // Still the four lines from before. One refused list begins with the complete row ('s5', 1)
    // ahead of the short ('s6'), so a good row ahead of a bad one is not kept either.
    EXPECT_EQ(line_count("sales"), "4");
}

TEST_F(InsertE2e, InsertedLinesReachTheViewAtTheNextRefresh)
{
    // The shops go in before the sales that refer to them. With s1 sold twice and s2 once, the
    // refreshed view holds one line per sale, 3 in all.
    ASSERT_EQ(s->ask("insert into shops values ('s1', 'Oslo') ('s2', 'Rome')"), success);
    ASSERT_EQ(s->ask("insert into sales values ('s1', 1) ('s2', 2) ('s1', 3)"), success);
    EXPECT_EQ(desc_field("view", "v_sales", 3), "y");
    ASSERT_EQ(s->ask("refresh dirty views"), success);
    EXPECT_EQ(desc_field("view", "v_sales", 3), "n");
    EXPECT_EQ(desc_field("view", "v_sales", 2), "3");
    ASSERT_EQ(s->ask("insert into sales values ('s2', 4)"), success);
    EXPECT_EQ(desc_field("view", "v_sales", 3), "y");
    EXPECT_EQ(desc_field("view", "v_sales", 2), "3"); // new lines wait for the refresh
    ASSERT_EQ(s->ask("refresh dirty views"), success);
    EXPECT_EQ(desc_field("view", "v_sales", 2), "4");
}

TEST_F(InsertE2e, CsvFilesFromTheTableAndTmpDirectories)
{
    // the whole-file reader takes the header's names in any order and case
    csv("CSV/sales/a.csv", "AMOUNT,Shop\r\n5,s1\r\n6,s2\r\n");
    // Three lines under a bound of rownum < 3: s3 and s4 come in, s5 stays out.
    csv("CSV/sales/b.csv", "shop,amount\ns3,7\ns4,8\ns5,9\n");
    // The first line is complete and the second lacks its amount, so the final count also shows
    // that s6 was not kept.
    csv("CSV/sales/bad.csv", "shop,amount\ns6,1\ns7\n");
    csv("CSV/sales/wrong_header.csv", "shop,amt\ns6,1\n");
    csv("TMP/t.csv", "shop,amount\ns9,11\n");
    ASSERT_EQ(s->ask("insert into sales select * from file('a.csv')"), success);
    ASSERT_EQ(s->ask("insert into sales select * from file('b.csv') where rownum < 3"), success);
    ASSERT_EQ(s->ask("insert into sales select * from tmp_file('t.csv')"), success);
    // Lines stand in load order: two from a.csv, two from the bounded b.csv and one from the TMP
    // file, which gives the 5 checked at the end.
    EXPECT_EQ(lines("sales"),
              (Rows{{"s1", "5.00"}, {"s2", "6.00"}, {"s3", "7.00"}, {"s4", "8.00"}, {"s9", "11.00"}}));
    // The tmp_file path with ".." leads to a.csv, which was loaded above, so its 114 comes from
    // the form of the path and not from an absent file, which gives 58.
    const struct {
        const char *sql;
        unsigned int code;
    } refused[] = {
        {"insert into sales select * from file('bad.csv')", 63},
        {"insert into sales select * from file('wrong_header.csv') where rownum < 5", 26},
        {"insert into sales select * from file('nosuch.csv')", 58},
        {"insert into sales select * from file('../../run/quelvanix.conf')", 114},
        {"insert into sales select * from tmp_file('../CSV/sales/a.csv')", 114},
        {"insert into sales select * from file('a.csv') where rownum < 0", 30},
    };
    for (const auto &r : refused) EXPECT_EQ(s->ask(r.sql), error(r.code)) << r.sql;
    EXPECT_EQ(line_count("sales"), "5");
}

TEST_F(InsertE2e, LongInsertWithAShortRowInsertsNothing)
{
    std::string rows, short_rows;
    for (int i = 0; i < 100; i++) {
        std::string row = "('shop" + std::to_string(i) + "', " + std::to_string(i) + ") ";
        rows += row;
        // Only row 30 is short. The thirty rows before it are valid, so a count of 0 proves that
        // the insert is refused as a whole.
        short_rows += i == 30 ? "('shop30') " : row;
    }
    // Keeps the statement long should the row text be changed: ten rows of 13 characters and
    // ninety of 15 make 1480.
    ASSERT_GT(rows.size(), 1000u);
    EXPECT_EQ(s->ask("insert into sales values " + short_rows), error(63));
    EXPECT_EQ(line_count("sales"), "0");
    // a row that is one value short everywhere must not be read as shifted rows
    std::string halves;
    // The 200 single values would fill exactly 100 two-column rows if the parentheses were
    // ignored, so the total number of values cannot give the mistake away.
    for (int i = 0; i < 200; i++) halves += "('h" + std::to_string(i) + "') ";
    EXPECT_EQ(s->ask("insert into sales values " + halves), error(63));
    EXPECT_EQ(line_count("sales"), "0");
    // A doubled quote inside a quoted value stands for one quote, hence it's in the first line
    // read back.
    ASSERT_EQ(s->ask("insert into sales values ('it''s', 1) " + rows), success);
    EXPECT_EQ(line_count("sales"), "101");
    Rows got = lines("sales");
    // The sample stops at ten lines: it's, then shop0 to shop8, which puts shop8 at index 9.
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(got[0], (std::vector<std::string>{"it's", "1.00"}));
    EXPECT_EQ(got[9], (std::vector<std::string>{"shop8", "8.00"}));
}

TEST_F(InsertE2e, MergeTableKeepsOneLinePerKey)
{
    ASSERT_EQ(s->ask("create merge table stock (item text, qty number)"), success);
    // k1 comes twice in one statement. The later quantity replaces the earlier one, giving 3 and
    // not the sum 4, and the line keeps its place ahead of k2.
    ASSERT_EQ(s->ask("insert into stock values ('k1', 1) ('k2', 2) ('k1', 3)"), success);
    EXPECT_EQ(line_count("stock"), "2");
    EXPECT_EQ(lines("stock"), (Rows{{"k1", "3.00"}, {"k2", "2.00"}}));
}

TEST_F(InsertE2e, VolatileAndDotTableNamesAreRefused)
{
    EXPECT_EQ(s->ask("create table volatile_sales (shop shop)"), error(7));
    // Any field would do here, since "?" only shows that no such table is listed.
    EXPECT_EQ(desc_field("table", "volatile_sales", 1), "?");
    // a table's CSV directory is named after it: "." would be the CSV directory itself
    for (const char *name : {".", ".."}) {
        EXPECT_EQ(s->ask(std::string("create table ") + name + " (shop shop)"), error(7)) << name;
        EXPECT_EQ(s->ask(std::string("create col_type ") + name + " as text"), error(7)) << name;
        EXPECT_EQ(desc_field("table", name, 1), "?") << name;
    }
}

TEST_F(InsertE2e, CsvHeaderThatNamesNoColumnOrStartsWithAByteOrderMark)
{
    // The UTF-8 byte order mark. Left in place it would become part of the first column name,
    // which would then match no column.
    const std::string bom = "\xEF\xBB\xBF";
    csv("CSV/sales/bom.csv", bom + "shop,amount\ns1,1\n");
    // Here the mark precedes amount, so the header must still be matched by name after the mark is
    // skipped.
    csv("CSV/sales/bom_reordered.csv", bom + "amount,shop\n2,s2\n");
    csv("CSV/sales/strangers.csv", "store,total\ns3,3\n");
    csv("CSV/sales/empty.csv", "");
    // both readers: the whole-file one, and the batch one that a row bound selects
    ASSERT_EQ(s->ask("insert into sales select * from file('bom.csv')"), success);
    ASSERT_EQ(s->ask("insert into sales select * from file('bom_reordered.csv')"), success);
    ASSERT_EQ(s->ask("insert into sales select * from file('bom.csv') where rownum < 5"), success);
    // The last line comes from the batch reader. It repeats the first because a plain table,
    // unlike a merge table, keeps duplicates.
    EXPECT_EQ(lines("sales"), (Rows{{"s1", "1.00"}, {"s2", "2.00"}, {"s1", "1.00"}}));
    const struct {
        const char *sql;
        unsigned int code;
    } refused[] = {
        {"insert into sales select * from file('strangers.csv')", 26},
        {"insert into sales select * from file('strangers.csv') where rownum < 5", 26},
        {"insert into sales select * from file('empty.csv')", 25},
    };
    for (const auto &r : refused) EXPECT_EQ(s->ask(r.sql), error(r.code)) << r.sql;
    EXPECT_EQ(line_count("sales"), "3"); // no line of default values came in
}

TEST(InsertCellBlock, ValueLargerThanACellStoreBlockIsRefusedAndStoresNothing)
{
    QvServer qv;
    // Sets the block size that the lengths below are measured against: 100000 equals it, 250000
    // exceeds it and 99000 stays under it.
    qv.set_param("CELL_BLOCK_INCREMENT_SIZE_B", "100000");
    qv.start_background();
    ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();
    QvSession s(qv.port());
    ASSERT_NE(s.ask(QV_SAMPLE_RW_LOGIN).find("RW\x01"), std::string::npos);
    const std::string success = qv_one_column("success");
    ASSERT_EQ(s.ask("create col_type note as text"), success);
    ASSERT_EQ(s.ask("create table notes (note note, n number)"), success);
    const struct {
        size_t len;
        std::string reply;
    } cases[] = {
        {100000, "error 221\x01"}, // as long as a block
        {250000, "error 221\x01"},
        {99000, success},
    };
    // The refused lengths run first, and each statement also carries a valid 'short' row. Had
    // either insert stored anything, the final count would be above 2.
    for (const auto &c : cases)
        EXPECT_EQ(s.ask("insert into notes values ('" + std::string(c.len, 'x') + "', 1) ('short', 2)"),
                  c.reply)
            << c.len;
    EXPECT_TRUE(qv.running());
    std::string tables = qv_reply_text(s.ask("desc table"));
    // The second number is the line count, the same field that line_count reads in the tests
    // above.
    EXPECT_NE(tables.find("notes\t2\t2\t"), std::string::npos) << "only the accepted insert's two lines\n"
                                                               << tables;
}

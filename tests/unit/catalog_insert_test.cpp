// The insert statement with value lists: its statement form and codes, values
// in their columns, nulls and numbers, failed inserts that leave the table as
// it was, col_types shared by columns, merge tables, partitions of big tables
// and the views it marks dirty.
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "catalog_insert_env.h"

namespace
{

using Insert = InsertTest;

TEST_F(Insert, StatementFormCodes)
{
    ok("create table t ( a text , b number )");
    // The cases go roughly from the first word to the last, each breaking the statement at one
    // point, so a code tells how far the reading got. A column list must name all columns in table
    // order, or the answer is 171.
    const struct {
        const char *sql;
        unsigned int code;
    } cases[] = {
        {"inser into t values ( 'x' , 1 )", 18},
        {"insert t values ( 'x' , 1 )", 19},
        {"insert into nosuch values ( 'x' , 1 )", 34},
        {"insert into", 34},
        {"insert into t", 21},
        {"insert into t vals ( 'x' , 1 )", 21},
        {"insert into t values", 13},
        {"insert into t values 'x' , 1 )", 13},
        {"insert into t values ( 'x' , 1", 17},
        {"insert into t values ( 'x' , 1 ) ( 'y'", 17},
        {"insert into t values ( 'x' , 1 ) , ( 'y' , 2 )", 13},
        {"insert into t values ( 'x' )", 63},
        {"insert into t values ( 'x' , 1 , 2 )", 63},
        {"insert into t values ( 'x' , 1 ) ( 'y' )", 63},
        {"insert into t ( b , a ) values ( 1 , 'x' )", 171},
        {"insert into t ( a ) values ( 'x' , 1 )", 171},
        {"insert into t ( a , b values ( 'x' , 1 )", 171},
        {"insert into t ( a , b )", 171},
        {"insert into t ( a , b ) select * from file ( 'f.csv' )", 22},
        {"insert into t select a from file ( 'f.csv' )", 22},
        {"insert into t select * form file ( 'f.csv' )", 23},
        {"insert into t select * from disk ( 'f.csv' )", 24},
        {"insert into t select * from file 'f.csv' )", 13},
        {"insert into t select * from file (", 114},
        {"insert into t select * from file ( 'f.csv'", 14},
        {"insert into t select * from file ( 'f.csv' ) when", 27},
        {"insert into t select * from file ( 'f.csv' ) where row", 28},
        {"insert into t select * from file ( 'f.csv' ) where rownum", 29},
        {"insert into t select * from file ( 'f.csv' ) where rownum > 3", 29},
        {"insert into t select * from file ( 'f.csv' ) where rownum <", 30},
        {"insert into t select * from file ( 'f.csv' ) where rownum < 0", 30},
        {"insert into t select * from file ( 'f.csv' ) where rownum < 3x", 30},
        {"insert into t select * from file ( 'f.csv' ) where rownum < - 3", 30},
        {"insert into t select * from file ( 'f.csv' ) where rownum < 99999999999", 30},
        {"insert into t select * from file ( 'f.csv' ) where rownum < 3 and", 31},
    };
    for (const auto &c : cases) EXPECT_EQ(insert(c.sql), c.code) << c.sql;
    // Ten lines are reserved in every table, so a count of 10 means that no case added a row, not
    // even those whose first value list was complete.
    EXPECT_EQ(table("t")->line_count, 10u);
    expect_columns_match(table("t"));
}

TEST_F(Insert, ValuesLandInTheirColumnsWithNullsAndNumbers)
{
    ok("create table t ( a text , b number , c text )");
    unsigned int rows_in = 0;
    // Covers the special spellings: a minus sign standing apart from its number, an unquoted null,
    // an empty text, which becomes null, and a quoted 'null', which is null as well.
    ASSERT_EQ(insert("insert into t ( a , b , c ) values ( 'x' , 1 , 'p q' ) ( 'y' , - 2.5 , null ) ( '' , "
                     "'nan' , 'null' )",
                     &rows_in),
              0u);
    EXPECT_EQ(rows_in, 3u);
    TABLE *t = table("t");
    // The 'nan' shows as 0 and not as null: it has a value of its own whose float is 0, while
    // value() prints IVAL_NULL as "null".
    EXPECT_EQ(rows(t), (Rows{{"x", "1", "p q"}, {"y", "-2.5", "null"}, {"null", "0", "null"}}));
    EXPECT_EQ(t->permission_already_good, QV_NO);
    expect_columns_match(t);
    // numbers are one value whatever their spelling; the empty number is null
    inserted("insert into t values ( 'z' , 1.000 , 'r' ) ( 'z' , 1e0 , 'r' ) ( 'z' , '' , 'r' )");
    COL_TYPE *b = t->pcol_type_list[1];
    ARRAY *col_b = t->piline_to_ival_list[1];
    EXPECT_EQ(f_array_get(col_b, 13), f_array_get(col_b, 10));
    EXPECT_EQ(f_array_get(col_b, 14), f_array_get(col_b, 10));
    EXPECT_EQ(f_array_get(col_b, 15), IVAL_NULL);
    // Ten reserved values plus three make 13. The respelled ones and the null add none.
    EXPECT_EQ(b->pind_val_to_ival->lval_count, 13u); // 1, -2.5 and nan
}

TEST_F(Insert, NotANumberIsRefusedEveryTimeAndLeavesNothing)
{
    ok("create table t ( a text , b number )");
    inserted("insert into t values ( 'x' , 1 )");
    COL_TYPE *b = table("t")->pcol_type_list[1];
    // Taken after the 1 went in, so the later difference counts only what the refused inserts
    // leave behind.
    unsigned int values_before = b->pind_val_to_ival->lval_count;
    // Case matters here: 'NaN' is refused although 'nan' is accepted in the test above.
    for (const char *bad : {"'abc'", "'12abc'", "'NaN'", "'1 2'"}) {
        // The second attempt shows that the refused text was not kept as a known value. If it had
        // been, a lookup would find it and the insert would pass.
        for (int attempt = 0; attempt < 2; attempt++)
            EXPECT_EQ(insert(std::string("insert into t values ( 'y' , 5 ) ( 'z' , ") + bad + " )"), 44u)
                << bad;
    }
    TABLE *t = table("t");
    EXPECT_EQ(b->pind_val_to_ival->lval_count, values_before + 1); // 5 stays, no refused text was added
    EXPECT_EQ(rows(t), (Rows{{"x", "1"}}));
    expect_columns_match(t); // the text column filled before the failure was cut back
    inserted("insert into t values ( 'w' , 7 )");
    EXPECT_EQ(rows(t), (Rows{{"x", "1"}, {"w", "7"}}));
    EXPECT_TRUE(logged("  -> invalid number : abc "));
}

// Whatever its form, a number text is taken or refused as strtod reads it, and
// its stored value is strtod's of its printed form, bit for bit.
TEST_F(Insert, NumberFormsReadAsStrtodReadsThem)
{
    ok("create table t ( a text , b number )");
    COL_TYPE *b = table("t")->pcol_type_list[1];
    const char *const texts[] = {"0.1",     "-2.5e-3",     "123456789.987654321", "+5",  " 7",   "7 ",
                                 "0x1p3",   "1e500",       "-1e500",              "1e-400", "inf", "-Infinity",
                                 "1e190",   "9.999999e189", "0.0005",             "-0",  "00012", "1.",
                                 ".5",      "NaN",         "-nan",                "1 2", "12abc", "e5",
                                 "4503599627370497.5"};
    // The line expected for the next accepted text. It moves on only for those, since a refused
    // insert leaves no line.
    unsigned int line = 10;
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        char *end = NULL;
        // strtod is the reference: v is the value and end shows where the number stopped.
        const double v = strtod(text, &end);
        while (*end == ' ' || *end == '\t') end++;
        // A number needs at least one character read, a value that is not NaN and nothing but
        // blanks behind it. So "7 " passes, "1 2" fails because end stops at the 2, and "e5" fails
        // because nothing was read.
        const bool number = end != text && !std::isnan(v) && *end == '\0';
        ASSERT_EQ(insert(std::string("insert into t values ( 'x' , '") + text + "' )"),
                  number ? 0u : 44u);
        if (!number) continue;
        // Beyond 1e190 in size, as with 1e500, the value is converted directly, without passing
        // through a printed form.
        float want = (float)v;
        // The limit belongs to the printed side, so 1e190 itself is still rounded through text.
        // Its 191 digits and the decimals fit the 400 bytes.
        if (std::fabs(v) <= 1e190) {
            char printed[400];
            // Rounds to the decimals that are kept: with a precision of 3, 123456789.987654321 is
            // printed as 123456789.988, and that text is read again.
            snprintf(printed, sizeof printed, "%.*f", (int)FLOAT_PRECISION, v);
            want = (float)strtod(printed, NULL);
        }
        const unsigned int ival = f_array_get(table("t")->piline_to_ival_list[1], line++);
        const float got = f_array_get_float(b->pival_to_float_val, ival);
        // Bits are compared because == treats 0 and -0 as equal, and the text "-0" has to keep its
        // sign.
        EXPECT_EQ(memcmp(&got, &want, sizeof got), 0) << got << " against " << want;
    }
}

// The key of a text read straight from a line is the one of the text read into
// the work cell first, for plain integers (keyed without a number reading) and
// every form beside them, whatever the precision.
TEST_F(Insert, TextKeysAreThoseOfTheTextReadIntoTheCell)
{
    ok("create table t ( a text , b number )");
    const char *const texts[] = {"0",    "7",      "42",     "100",    "123456789012345", "1234567890123456",
                                 "-7",   "-0",     "007",    "00",     "+5",              "5.",
                                 "12a",  "1e3",    " 7",     "null",   "",                "nan",
                                 "abc",  "9007199254740993", "99999999999999999999"};
    // One work cell per way of reading, so neither can profit from what the other left in its
    // cell.
    CELL direct, read;
    f_cell_init_o(&direct, QV_YES, QV_YES);
    f_cell_init_o(&read, QV_YES, QV_YES);
    // The precision is part of how a number is keyed, so the comparison is repeated for each
    // setting. Both columns take every text, the text column too, where "007" and "7" are
    // different values.
    for (const char *precision : {"3", "0", "6", "32", "33"}) {
        f_set_param("FLOAT_PRECISION", precision, 'y', nullptr);
        for (unsigned int c = 0; c < 2; c++) {
            COL_TYPE *ct = table("t")->pcol_type_list[c];
            for (const char *text : texts) {
                SCOPED_TRACE(std::string(precision) + " " + std::to_string(c) + " [" + text + "]");
                unsigned int err_direct = 0, err_read = 0;
                // The direct way gets the characters and their length. The other way fills a cell
                // first and then asks f_value_key; both must agree on the key and on the error.
                const unsigned int got = f_text_key(ct, &direct, text, strlen(text), &err_direct);
                f_cell_array_get_o_from_str(&read, text, (unsigned int)strlen(text));
                const unsigned int want = f_value_key(ct, &read, &err_read);
                ASSERT_EQ(got, want);
                ASSERT_EQ(err_direct, err_read);
                // The cell contents are compared only when no key was found. Then the text, its
                // length and the encoded words must be equal, as a new value would be built from
                // them.
                if (got != IVAL_NOT_FOUND) continue;
                ASSERT_EQ(std::string(direct.str, direct.len_not_comp), std::string(read.str, read.len_not_comp));
                ASSERT_EQ(direct.len, read.len);
                ASSERT_EQ(memcmp(direct.val, read.val, sizeof(unsigned int) * read.len), 0);
            }
        }
    }
    // The loop ends with a precision of 33, and the parameter is global, so it is set back to 3.
    f_set_param("FLOAT_PRECISION", "3", 'y', nullptr);
    f_cell_drop_o(&direct);
    f_cell_drop_o(&read);
}

TEST_F(Insert, ColumnsSharingAColTypeKeepTheirOwnValues)
{
    ok("create col_type city as text");
    ok("create table trips ( origin city , n number , dest city )");
    std::string sql = "insert into trips values ";
    Rows expected;
    for (int i = 0; i < 300; i++) {
        // Origins run through c0 to c36 and destinations through c0 to c52, so the columns share
        // texts on different lines. Row 1 has c1 and c7, and row 7 brings c7 again as its origin.
        std::string o = "c" + std::to_string(i % 37), d = "c" + std::to_string((i * 7) % 53);
        sql += "( '" + o + "' , " + std::to_string(i) + " , '" + d + "' ) ";
        expected.push_back({o, std::to_string(i), d});
    }
    inserted(sql);
    EXPECT_EQ(rows(table("trips")), expected);
    EXPECT_EQ(col_type("city")->pind_val_to_ival->lval_count, 10u + 53u); // c0..c52, each once
    // origin and dest use one col_type and are not filled side by side. The three columns
    // therefore take two passes, one with two threads and one with a single thread.
    EXPECT_TRUE(logged("running 2 insert threads"));
    EXPECT_TRUE(logged("running 1 insert threads"));
}

TEST_F(Insert, MergeTableKeepsFirstPositionAndLastValues)
{
    ok("create merge table m ( k text , v number , w text )");
    // k1 comes twice in one statement: it keeps the first line, and the values 3 and c of its last
    // occurrence replace 1 and a.
    inserted("insert into m values ( 'k1' , 1 , 'a' ) ( 'k2' , 2 , 'b' ) ( 'k1' , 3 , 'c' )");
    EXPECT_EQ(rows(table("m")), (Rows{{"k1", "3", "c"}, {"k2", "2", "b"}}));
    inserted("insert into m values ( 'k3' , 4 , 'd' ) ( 'k2' , 5 , 'e' ) ( 'k2' , 6 , 'f' )");
    TABLE *m = table("m");
    // k2 was already stored, so it stays on its second line and takes 6 and f, the last of its two
    // new rows. Only k3 is appended.
    EXPECT_EQ(rows(m), (Rows{{"k1", "3", "c"}, {"k2", "6", "f"}, {"k3", "4", "d"}}));
    expect_columns_match(m);
    // The column arrays were rebuilt by the merge, and the new ones must carry the name and option
    // of those they replace.
    EXPECT_STREQ(m->piline_to_ival_list[1]->name, "m.v");
    EXPECT_STREQ(m->piline_to_ival_list[1]->option, "COMPRESSION;");
}

TEST_F(Insert, BigTableFillsItsCurrentPartitionThenANewOne)
{
    // Two rows make a table full, that is a line_count of 12 with the ten reserved lines. The
    // check comes before the insert, so a statement is never split over two partitions.
    PARTITION_LINE_COUNT = 2;
    ok("create big table f ( k text , v number )");
    TABLE *got = nullptr;
    ASSERT_EQ(insert("insert into f values ( 'a' , 1 ) ( 'b' , 2 ) ( 'c' , 3 )", nullptr, &got), 0u);
    EXPECT_EQ(got, table("f")); // one insert larger than a partition stays in one table
    ASSERT_EQ(insert("insert into f values ( 'd' , 4 )", nullptr, &got), 0u);
    TABLE *p1 = table("f_#partition#_00001");
    ASSERT_NE(p1, nullptr);
    EXPECT_EQ(got, p1);
    EXPECT_EQ(rows(p1), (Rows{{"d", "4"}}));
    ASSERT_EQ(insert("insert into f values ( 'e' , 5 )", nullptr, &got), 0u);
    EXPECT_EQ(got, p1); // 11 lines: not full yet
    // p1 holds d and e, 12 lines in all, so this row opens the second partition.
    ASSERT_EQ(insert("insert into f values ( 'g' , 6 )", nullptr, &got), 0u);
    EXPECT_EQ(got, table("f_#partition#_00002"));
    EXPECT_EQ(rows(table("f")).size(), 3u);
}

TEST_F(Insert, ForcedValuesApplyToBigTablesOnly)
{
    unsigned int err = 0;
    // The parameter is tied to a col_type by its name, so it reaches the column r of f through
    // region; v keeps the inserted numbers.
    ASSERT_EQ(f_set_param("INSERT_FORCE_VALUE.region", "EU", 'n', &err), QV_YES);
    ok("create col_type region as text");
    ok("create big table f ( r region , v number )");
    ok("create table s ( r region , v number )");
    inserted("insert into f values ( 'US' , 1 ) ( 'JP' , 2 )");
    inserted("insert into s values ( 'US' , 1 )");
    EXPECT_EQ(rows(table("f")), (Rows{{"EU", "1"}, {"EU", "2"}}));
    EXPECT_EQ(rows(table("s")), (Rows{{"US", "1"}}));
    // The parameter outlives the tables that use it, so it is unset here to keep it from later
    // tests.
    ASSERT_EQ(f_set_param("INSERT_FORCE_VALUE.region", "unset", 'n', &err), QV_YES);
}

TEST_F(Insert, ViewsOfTheTableBecomeDirty)
{
    ok("create col_type k as text");
    ok("create table f ( k k , v number )");
    ok("create table d ( k k , name text )");
    ok("create view v as select * from f , d where f.k = d.k");
    ok("create view vd as select * from d");
    inserted("insert into f values ( 'a' , 1 )");
    // v reads f and is marked. vd reads only d, which this insert did not touch.
    EXPECT_EQ(view("v")->is_dirty, QV_YES);
    EXPECT_EQ(view("vd")->is_dirty, QV_NO);
    // One value for two columns fails, so d stays as it was and the view over it needs no refresh.
    EXPECT_NE(insert("insert into d values ( 'a' )"), 0u);
    EXPECT_EQ(view("vd")->is_dirty, QV_NO); // a failed insert marks nothing
}

// A failed insert cuts its table's columns back and a merge table's insert
// rebuilds them: both replace column arrays, dropping the old ones, which a
// select running beside the insert may be reading. They wait for the running
// selects to end, and a select starting meanwhile is refused until they are done.
TEST_F(Insert, ColumnsAreReplacedOnlyWhenNoSelectRuns)
{
    ok("create table t ( a text , b number )");
    ok("create merge table m ( k text , v number )");
    inserted("insert into t values ( 'x' , 1 )");
    inserted("insert into m values ( 'k1' , 1 )");
    // The two ways to a replacement: a bad number in the second row, which forces the text column
    // to be cut back, and a merge that finds k1 again.
    const struct {
        const char *sql;
        unsigned int code;
        const char *table;
        Rows rows;
    } cases[] = {
        {"insert into t values ( 'y' , 5 ) ( 'z' , 'abc' )", 44, "t", {{"x", "1"}}},
        {"insert into m values ( 'k1' , 2 ) ( 'k2' , 3 )", 0, "m", {{"k1", "2"}, {"k2", "3"}}},
    };
    for (const auto &c : cases) {
        TABLE *t = table(c.table);
        ARRAY *before = t->piline_to_ival_list[0];
        SQL_PARAM *reader = f_get_sql_param(QV_NO);
        // This thread now counts as a running select until f_stop_select_session, so the insert
        // must run on another thread.
        ASSERT_EQ(f_start_select_session(reader), QV_YES);
        // done is read while the writer may still run, so it is atomic. code is a plain variable
        // and is read only after the join.
        std::atomic<bool> done{false};
        unsigned int code = 999;
        std::thread writer([&] {
            code = insert(c.sql);
            done = true;
        });
        // Leaves the writer time to get as far as it can. With the select still open it must not
        // have finished, and the table must still hold the old array.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(done) << c.sql << ": the columns were replaced under a running select";
        EXPECT_EQ(t->piline_to_ival_list[0], before) << c.sql;
        // The session has to end before the join: the writer waits for it, so joining first would
        // never return.
        f_stop_select_session();
        writer.join();
        f_drop_sql_param(reader);
        EXPECT_EQ(code, c.code) << c.sql;
        // A changed pointer proves that the case did take the path that replaces columns; without
        // it, the wait above would show nothing.
        EXPECT_NE(t->piline_to_ival_list[0], before) << c.sql << ": the column was replaced";
        EXPECT_EQ(rows(t), c.rows) << c.sql;
        expect_columns_match(t);
        SQL_PARAM *after = f_get_sql_param(QV_NO);
        EXPECT_EQ(f_start_select_session(after), QV_YES) << "selects start again once the insert is over";
        f_stop_select_session();
        f_drop_sql_param(after);
    }
}

TEST_F(Insert, VolatileTableNamesAreRefused)
{
    EXPECT_EQ(run("create table volatile_t ( a text )"), 7u);
    EXPECT_EQ(table("volatile_t"), nullptr);
    // Only a leading volatile is refused; the word may stand elsewhere in a name.
    ok("create table not_volatile ( a text )");
}

} // namespace

// Result lines and replies of merged selects, through the reply script of the
// run tree: which lines are sent, having expressions, select_all, exports
// (written under a temporary name, renamed once complete), the CSV callback,
// explain replies and the dynamic-SQL call.
#include <dirent.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include <lua.hpp>

#include "select_merge_env.h"

namespace
{

// Adds a ready-made select of two shops and a view of the working directory, where the exports are
// written. Tests build and merge a select first and then ask for its reply.
class ResultTest : public MergeTest
{
  protected:
    // a select of shops x and y with one value each (or none for y)
    SELECT *shops(const std::string &sql, unsigned int op, bool y_has_value = true)
    {
        SELECT *s = parse(sql);
        if (s == nullptr) return nullptr;
        ThreadRecord t(s, {op}, 2);
        t.booster({(int)ival("sys#type#t#shop", "x"), (int)ival("sys#type#t#shop", "y")}, {8});
        // Both arrays are filled, whatever the operator: a sum takes its value from the results, a
        // unique takes its ival from the second array. A null ival there leaves y without a value.
        t.set_results(0, {5, 2});
        t.set_prev(0, {10, y_has_value ? 11u : IVAL_NULL});
        // A gtest ASSERT returns without a value and so cannot be used in a function that returns
        // a pointer; a failed merge is reported and the select is still handed back.
        EXPECT_EQ(merge(s, {&t}), 0u) << sql;
        return s;
    }
    std::vector<std::string> files()
    {
        std::vector<std::string> names;
        DIR *d = opendir(".");
        // Hidden entries and the script directory are skipped, so what remains are the files a
        // test has produced.
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.' && std::string(e->d_name) != "_FUNCTIONS") names.push_back(e->d_name);
        closedir(d);
        // The order of readdir is unspecified, and tests compare the whole list.
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string slurp(const std::string &path)
    {
        // A file that cannot be opened reads as an empty string, so the comparison in the test
        // fails with its expected text.
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(ResultTest, ALineIsSentWhenAValueOrOnlyPlainColumnsShowIt)
{
    // A closing \x01 in an expected text shows that no further line follows. It proves that y is
    // left out when its unique value is null, and when its sum of 2 fails the condition > 3.
    struct Case {
        const char *sql;
        unsigned int op;
        const char *reply;
    } cases[] = {
        {"select shop , sum ( amount ) from v group by shop", 0, "x\t5\ny\t2\n"},
        {"select shop , unique ( kind ) from v group by shop", 8, "x\tb\n\x01"},
        {"select shop from v group by shop", 0, "x\ny\n"},
        {"select shop , sum ( amount ) from v group by shop having sum ( amount ) > 3", 0, "x\t5\n\x01"},
    };
    for (const Case &c : cases) {
        // The unique case, code 8, is the one that runs with y lacking a value.
        SELECT *s = shops(c.sql, c.op, c.op != 8);
        ASSERT_NE(s, nullptr) << c.sql;
        std::string r = reply(s);
        EXPECT_NE(r.find(c.reply), std::string::npos) << c.sql << "\n" << r;
        EXPECT_EQ(r.back(), '\x01') << c.sql;
        EXPECT_EQ(r.find("> 3"), std::string::npos) << "a having expression is never shown";
    }
}

// a column that only shows its operator skips the Lua formula: its lines must
// read as those of a formula that Lua evaluates, NaN and infinity included
TEST_F(ResultTest, AColumnShowingItsOperatorReadsAsItsFormulaWould)
{
    const double values[][2] = {{5, 2.25}, {NAN, 3}, {INFINITY, -1e20}};
    for (const auto &v : values) {
        std::string bodies[2];
        // Multiplying by 1 changes no value, NaN and infinity included, but makes the column a
        // formula that Lua has to evaluate.
        const char *sqls[2] = {"select shop , sum ( amount ) from v group by shop",
                               "select shop , sum ( amount ) * 1 from v group by shop"};
        for (int k = 0; k < 2; k++) {
            SELECT *s = parse(sqls[k]);
            ASSERT_NE(s, nullptr);
            ThreadRecord t(s, {0}, 2);
            t.booster({(int)ival("sys#type#t#shop", "x"), (int)ival("sys#type#t#shop", "y")}, {8});
            t.set_results(0, {v[0], v[1]});
            ASSERT_EQ(merge(s, {&t}), 0u);
            std::string r = reply(s);
            // The header lines differ because the column titles do, so the comparison starts at
            // the first newline.
            bodies[k] = r.substr(r.find('\n'));
        }
        EXPECT_EQ(bodies[0], bodies[1]) << v[0] << " " << v[1];
    }
}

TEST_F(ResultTest, SelectAllListsTheValuesNoLineShowed)
{
    SELECT *s = parse("select_all shop , sum ( amount ) from v group by shop");
    ASSERT_NE(s, nullptr);
    ThreadRecord t(s, {0}, 1);
    // The thread meets y alone. The reply must show it first and then add the absent shops x and z
    // with NULL.
    t.booster({(int)ival("sys#type#t#shop", "y")}, {8});
    t.set_results(0, {7});
    ASSERT_EQ(merge(s, {&t}), 0u);
    std::string r = reply(s);
    EXPECT_NE(r.find("y\t7\nx\tNULL\nz\tNULL\n"), std::string::npos) << r;
}

// a select of many shops: key k of the booster is ival k of shop (x, y and z
// at 10 to 12, null elsewhere), its sum k, or k + 0.25 every seventh key
class ReplyManyLines : public ResultTest
{
  protected:
    static constexpr int LINES = 3000;
    SELECT *many_shops()
    {
        SELECT *s = parse("select shop , sum ( amount ) from v group by shop");
        if (s == nullptr) return nullptr;
        record_ = std::make_unique<ThreadRecord>(s, std::vector<unsigned int>{0}, LINES);
        std::vector<int> keys;
        std::vector<double> sums;
        for (int k = 0; k < LINES; k++) keys.push_back(k), sums.push_back(k % 7 == 0 ? k + 0.25 : k);
        // Keys run up to 2999 and need 12 bits, which reach 4095. The 8 bits used by the smaller
        // tests would stop at 255.
        record_->booster(keys, {12});
        // The capacity must cover the 3000 groups, or the merge would fail with too many groups.
        record_->p.gby_booster_resultset_len = LINES;
        record_->set_results(0, sums);
        EXPECT_EQ(merge(s, {record_.get()}), 0u);
        return s;
    }
    static std::string expected_body()
    {
        const char *shops[] = {"x", "y", "z"};
        std::string body;
        // Whole sums print bare and fractional ones with three decimals: key 12 gives "z", a tab
        // and 12, key 14 gives "NULL", a tab and 14.250.
        for (int k = 0; k < LINES; k++) {
            body += k >= 10 && k <= 12 ? shops[k - 10] : "NULL";
            body += "\t" + std::to_string(k) + (k % 7 == 0 ? ".250" : "") + "\n";
        }
        return body + "\x01";
    }
    std::unique_ptr<ThreadRecord> record_;
};

TEST_F(ReplyManyLines, EveryLineReachesTheReplyInOrder)
{
    SELECT *s = many_shops();
    ASSERT_NE(s, nullptr);
    std::string r = reply(s);
    // Without a newline, find returns npos, and npos + 1 wraps to 0, so the comparison below would
    // take the whole reply as the body.
    ASSERT_NE(r.find('\n'), std::string::npos);
    EXPECT_EQ(r.substr(r.find('\n') + 1), expected_body());
}

TEST_F(ReplyManyLines, AFailingPutLineFailsTheReplyAndPutsNoLaterLine)
{
    // The stream is a temporary, so the script is flushed and closed before the select is parsed.
    // The wrapper counts a call before it may raise the error, and its counter is global so that
    // the test can read it.
    std::ofstream("_FUNCTIONS/quelvanix.lua", std::ios::app)
        << "\nlocal put = put_line\n"
           "function put_line() put_count = (put_count or 0) + 1\n"
           "  if put_count == 1500 then error('refused line') end put() end\n";
    SELECT *s = many_shops();
    ASSERT_NE(s, nullptr);
    // Called directly because the return value matters here, not the reply text.
    EXPECT_EQ(f_print_res(s, nullptr), QV_NO);
    EXPECT_TRUE(logged("pcall error for put_line"));
    EXPECT_TRUE(logged("refused line"));
    ASSERT_NE(session_.L, nullptr);
    lua_getglobal(session_.L, "put_count");
    // The refused call is number 1500 and is itself counted. A higher number would mean that lines
    // were still put after the failure.
    EXPECT_EQ(lua_tonumber(session_.L, -1), 1500);
    lua_pop(session_.L, 1);
}

TEST_F(ResultTest, AnExportIsRenamedIntoPlaceOnlyOnceComplete)
{
    SELECT *s =
        shops("select shop , sum ( amount ) from v group by shop export to tmp_file ( 'out.csv' )", 0);
    ASSERT_NE(s, nullptr);
    // The size is asserted before the first name is read, as an empty list has no element 0.
    ASSERT_EQ(files().size(), 1u) << "only the temporary file exists while the select runs";
    EXPECT_NE(files()[0], "out.csv");
    EXPECT_EQ(reply(s), "export\nOK\x01");
    EXPECT_EQ(files(), std::vector<std::string>{"out.csv"}) << "the temporary file was renamed";
    EXPECT_EQ(slurp("out.csv"), "shop,sum(amount)\nx,5\ny,2\n");
}

TEST_F(ResultTest, TwoExportsOfOneNameNeverShareAFile)
{
    const char *sql = "select shop , sum ( amount ) from v group by shop export to tmp_file ( 'same.csv' )";
    // Both selects are open at once, and each has written its lines before either one replies. A
    // shared temporary file would mix their output.
    SELECT *a = shops(sql, 0);
    SELECT *b = shops(sql, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STRNE(a->export_tmp_path, b->export_tmp_path);
    EXPECT_EQ(files().size(), 2u);
    EXPECT_EQ(reply(a), "export\nOK\x01");
    EXPECT_EQ(reply(b), "export\nOK\x01");
    // The second rename replaces the first file, so one complete export is left under the name.
    EXPECT_EQ(files(), std::vector<std::string>{"same.csv"});
    EXPECT_EQ(slurp("same.csv"), "shop,sum(amount)\nx,5\ny,2\n");
}

TEST_F(ResultTest, AFailedOrShortExportLeavesNoFile)
{
    SELECT *failed =
        parse("select shop , sum ( amount ) from v group by shop export to tmp_file ( 'f.csv' )");
    ASSERT_NE(failed, nullptr);
    // The select leaves the fixture's list before it is dropped, so the list keeps no pointer to
    // freed memory.
    selects_.pop_back();
    f_drop_select(failed); // the select failed before its reply
    EXPECT_TRUE(files().empty()) << "no truncated file and no temporary file";

    SELECT *s = shops("select shop , sum ( amount ) from v group by shop export to tmp_file ( 'f.csv' )", 0);
    ASSERT_NE(s, nullptr);
    // Swaps the stream but keeps the temporary path, so the real temporary file is still on disk
    // and the failing reply has to remove it. On Linux, writes to /dev/full fail for lack of space
    // once they are flushed.
    fclose(s->export_file);
    s->export_file = fopen("/dev/full", "w"); // every write is short
    ASSERT_NE(s->export_file, nullptr);
    EXPECT_EQ(reply(s), "export\nKO\x01") << "the statement answers, and says the file is incomplete";
    EXPECT_TRUE(files().empty());
}

TEST_F(ResultTest, UnsafeExportNamesAreRefused)
{
    // A parent directory, a subdirectory and an empty name. The select is built through f_select
    // directly because the error code has to be read as well as the null result.
    for (const char *name : {"'../up.csv'", "'a/b.csv'", "''"}) {
        std::string sql = std::string("select shop from v group by shop export to tmp_file ( ") + name + " )";
        unsigned int err = 0;
        EXPECT_EQ(f_select(words(sql), &session_, nullptr, nullptr, nullptr, sql.c_str(), &err), nullptr)
            << name;
        EXPECT_EQ(err, (unsigned int)QV_ERR_INVALID_FILE_NAME) << name;
    }
    EXPECT_TRUE(files().empty());
}

TEST_F(ResultTest, TheCsvCallbackWritesTmpCsvAndAnswersSuccess)
{
    SELECT *s = parse("select shop , sum ( amount ) from v group by shop");
    ASSERT_NE(s, nullptr);
    s->cb_c_type = 'e';
    ThreadRecord t(s, {0}, 2);
    t.booster({(int)ival("sys#type#t#shop", "x"), (int)ival("sys#type#t#shop", "y")}, {8});
    t.set_results(0, {5, 2.25});
    ASSERT_EQ(merge(s, {&t}), 0u);
    std::string r = reply(s);
    EXPECT_NE(r.find("success"), std::string::npos) << r;
    // The CSV callback writes both sums with three decimals, so 5 becomes 5.000, while a reply
    // leaves whole numbers bare.
    EXPECT_EQ(slurp("tmp.csv"), "shop,sum(amount)\nx,5.000\ny,2.250\n");
    EXPECT_EQ(files(), std::vector<std::string>{"tmp.csv"});
}

TEST_F(ResultTest, ExplainRepliesAreTheLogLines)
{
    // No select is run here, so the Lua state that prints the lines has to be created by hand.
    session_.L = f_get_lua(nullptr, &session_, QV_NO);
    ASSERT_NE(session_.L, nullptr);
    CELL_ARRAY *logs = f_sel_text_list("LOGS");
    f_cell_array_put_string(logs, 0, "first step");
    f_cell_array_put_string(logs, 1, "second step");
    char *text = f_print_logs(session_.L, logs, nullptr);
    // The array is dropped before the text is read, so the text must not point into it. The caller
    // owns the text and frees it.
    f_cell_array_drop(logs);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "logs\nfirst step\nsecond step\n\x01");
    f_low_free_string(text);
}

TEST_F(ResultTest, AFailingDynamicSqlCallKeepsTheTextAndAnswers222)
{
    // In Lua the later definition of a global function replaces the earlier one, so appending is
    // enough to make the call fail.
    std::ofstream("_FUNCTIONS/quelvanix.lua", std::ios::app)
        << "\nfunction fn_compute_exec(t, m) error('no') end\n";
    // On failure the input comes back unchanged and the error is left in the session. The returned
    // text still has to be freed by the caller.
    char *text = fn_compute_exec2("select 1", &session_, QV_NO, "#");
    EXPECT_STREQ(text, "select 1");
    EXPECT_EQ(session_.err_code, (unsigned int)QV_ERR_DYNAMIC_SQL);
    f_low_free_string(text);
}

} // namespace

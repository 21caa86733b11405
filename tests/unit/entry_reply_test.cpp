/* Reply texts: the lines handed to a script many at a time, and the text the
 * run tree's reply script makes of them (number formats, nulls, exports,
 * values met again, replies of many lines). */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <lua.hpp>

#include "entry/entry.h"

namespace
{

/* one cell as the server hands it over: a text, or a number when text is null */
struct Cell {
    // The pointer alone decides the kind: "" is still a text and its num is ignored, while a null
    // text makes num the value.
    const char *text;
    double num;
};
typedef std::vector<std::vector<Cell>> Rows;

class EntryReply : public ::testing::Test
{
  protected:
    lua_State *L = nullptr;
    FILE *old_log = nullptr;

    void SetUp() override
    {
        // The global log is swapped for a temporary file so that a test can read back what was
        // logged; the old pointer is kept for TearDown.
        old_log = LOG_FILE;
        LOG_FILE = tmpfile();
        L = f_lua_budget_state();
        ASSERT_NE(L, nullptr);
        f_lua_open_libs(L);
    }
    void TearDown() override
    {
        f_lua_close(L);
        // Close the temporary file before the old pointer goes back, otherwise fclose would hit
        // the log that was in use before the test.
        fclose(LOG_FILE);
        LOG_FILE = old_log;
    }
    // A failed assertion here returns from this helper only, not from the test, so callers that
    // must stop wrap the call in ASSERT_NO_FATAL_FAILURE.
    void run_tree_script()
    {
        std::string path = std::string(QV_RUN_TREE) + "/_FUNCTIONS/quelvanix.lua";
        ASSERT_EQ(luaL_loadfile(L, path.c_str()), 0) << lua_tostring(L, -1);
        ASSERT_EQ(lua_pcall(L, 0, 0, 0), 0) << lua_tostring(L, -1);
    }
    /* a new state holding the run tree's reply script, as each reply gets */
    void fresh_state_with_script()
    {
        f_lua_close(L);
        L = f_lua_budget_state();
        ASSERT_NE(L, nullptr);
        f_lua_open_libs(L);
        run_tree_script();
    }
    // Flattens the rows into one array of values and one array of row ends, where an end is the
    // index just past the row's last value. Rows of 2, 0, 1 and 3 cells give the ends 2, 2, 3, 6,
    // so an empty row repeats the end before it. The values hold borrowed text pointers, which
    // must stay valid until the call returns.
    unsigned int put(const Rows &rows)
    {
        std::vector<REPLY_VAL> vals;
        std::vector<size_t> ends;
        for (const auto &row : rows) {
            for (const Cell &c : row) vals.push_back({c.text, c.num});
            ends.push_back(vals.size());
        }
        return f_lua_put_rows(L, vals.data(), ends.data(), ends.size());
    }
    // Calls the script's global function with no argument and takes one result. The check on the
    // call does not stop the test, so after a Lua error the returned text is the error message,
    // which then shows up in the caller's comparison.
    std::string build()
    {
        lua_getglobal(L, "build_response_string");
        EXPECT_EQ(lua_pcall(L, 0, 1, 0), 0) << lua_tostring(L, -1);
        // The text is copied before the pop, because Lua may collect the string once it has left
        // the stack.
        std::string text = lua_isstring(L, -1) ? lua_tostring(L, -1) : "(no text)";
        lua_pop(L, 1);
        return text;
    }
    // Reads the whole log from its start, so it can be called repeatedly and gives the full text
    // each time. The flush brings out buffered lines first, and reading to the end leaves the
    // position where later log lines are appended.
    std::string logs()
    {
        fflush(LOG_FILE);
        rewind(LOG_FILE);
        std::string text;
        char buf[1024];
        while (fgets(buf, sizeof buf, LOG_FILE)) text += buf;
        return text;
    }
};

TEST_F(EntryReply, LinesOfEveryLengthArePutInOrder)
{
    ASSERT_EQ(luaL_dostring(L, "seen = {} function put_line()\n"
                               "  local cells = {} for i, v in ipairs(result_line) do cells[i] = type(v) .. ':' .. v end\n"
                               "  seen[#seen + 1] = table.concat(cells, ',') end"),
              0);
    // The stack height is compared before and after, since a value left behind by each call would
    // pile up over many lines.
    int top = lua_gettop(L);
    // The second row has no cells yet must still cause a call: it appears as the empty part
    // between the two bars in the expected text.
    ASSERT_EQ(put({{{"a", 0}, {nullptr, 2.5}}, {}, {{nullptr, -1}}, {{"", 0}, {"b", 0}, {"c", 0}}}), QV_YES);
    EXPECT_EQ(lua_gettop(L), top);
    ASSERT_EQ(luaL_dostring(L, "return table.concat(seen, '|')"), 0);
    EXPECT_STREQ(lua_tostring(L, -1), "string:a,number:2.5||number:-1|string:,string:b,string:c");
}

TEST_F(EntryReply, AFailingPutLineStopsTheLinesAndIsLogged)
{
    // The count goes up before the error is raised, so the failing line is counted too: "good" and
    // "bad" make 2, and "late" must never arrive.
    ASSERT_EQ(luaL_dostring(L, "count = 0 function put_line() count = count + 1\n"
                               "  if result_line[1] == 'bad' then error('bad line') end end"),
              0);
    int top = lua_gettop(L);
    EXPECT_EQ(put({{{"good", 0}}, {{"bad", 0}}, {{"late", 0}}}), QV_NO);
    EXPECT_EQ(lua_gettop(L), top);
    lua_getglobal(L, "count");
    EXPECT_EQ(lua_tonumber(L, -1), 2);
    EXPECT_NE(logs().find("pcall error for put_line"), std::string::npos);
    EXPECT_NE(logs().find("bad line"), std::string::npos);

    ASSERT_EQ(luaL_dostring(L, "put_line = nil"), 0);
    EXPECT_EQ(put({{{"any", 0}}}), QV_NO) << "a script without put_line fails the lines";
}

TEST_F(EntryReply, TheReplyScriptShowsNumbersTextsAndNulls)
{
    // The expected texts fix the format: whole numbers show without decimals up to at least
    // 123456789, but 1e15 gets them, and -0.0 loses its sign. NAN and the text "#" both mean null,
    // shown as NULL in a reply and as nothing in an export. A reply ends with the byte 1, an
    // export does not.
    struct Case {
        const char *name;
        const char *setup; /* Lua run before the lines are put */
        Rows rows;
        const char *text;
    } cases[] = {
        {"whole numbers, decimals and nulls", "",
         {{{nullptr, 1992}, {nullptr, -3}, {nullptr, 2.5}},
          {{nullptr, -0.0}, {nullptr, 1e15}, {nullptr, NAN}},
          {{"#", 0}, {"text", 0}, {"", 0}}},
         "a\tb\tc\n1992\t-3\t2.500\n0\t1000000000000000.000\tNULL\nNULL\ttext\t\n\x01"},
        {"values met again show as they did the first time", "",
         {{{nullptr, 1992}, {"1992", 0}, {nullptr, NAN}},
          {{"1992", 0}, {nullptr, 1992}, {nullptr, NAN}},
          {{"#", 0}, {"#", 0}, {nullptr, 1992.5}},
          {{nullptr, 1992.5}, {"#", 0}, {nullptr, 1992}}},
         "a\tb\tc\n1992\t1992\tNULL\n1992\t1992\tNULL\nNULL\tNULL\t1992.500\n1992.500\tNULL\t1992\n\x01"},
        {"large numbers, remembered or not, show alike each time", "",
         {{{nullptr, 99999}, {nullptr, 100000}, {nullptr, -100000}},
          {{nullptr, 123456789}, {nullptr, 123456.5}, {nullptr, -1e5 + 0.5}},
          {{nullptr, -100000}, {nullptr, 99999}, {nullptr, 123456789}},
          {{nullptr, -1e5 + 0.5}, {nullptr, 123456.5}, {nullptr, 100000}}},
         "a\tb\tc\n99999\t100000\t-100000\n123456789\t123456.500\t-99999.500\n"
         "-100000\t99999\t123456789\n-99999.500\t123456.500\t100000\n\x01"},
        {"the number format of the server", "float_precision_string = '%.1f'",
         {{{nullptr, 3.14159}, {nullptr, 7}, {nullptr, -0.25}}},
         "a\tb\tc\n3.1\t7\t-0.2\n\x01"},
        {"no line", "", {}, "a\tb\tc\n\x01"},
        {"an export without header", "export_to_file = true header = false file_separator = ';'",
         {{{nullptr, 1}, {"#", 0}, {"", 0}}, {{nullptr, NAN}, {nullptr, 0.5}, {"x", 0}}},
         "1;#;\n;0.500;x\n"},
        {"an export with header", "export_to_file = true header = true",
         {{{nullptr, 1}, {"x", 0}, {nullptr, NAN}}},
         "a,b,c\n1,x,\n"},
        {"an export without header or line", "export_to_file = true header = false", {}, ""},
    };
    // Each case needs a new state, because the lines and settings of the case before live on as
    // Lua globals.
    for (const Case &c : cases) {
        ASSERT_NO_FATAL_FAILURE(fresh_state_with_script());
        static const REPLY_COL header[] = {{"a", 0}, {"b", 1}, {"c", 0}};
        f_lua_set_header(L, header, 3);
        // The setup runs after the script has loaded, so its settings replace the script's own,
        // and before the lines are put, so it applies to them.
        ASSERT_EQ(luaL_dostring(L, c.setup), 0) << c.name;
        ASSERT_EQ(put(c.rows), QV_YES) << c.name;
        EXPECT_EQ(build(), c.text) << c.name;
    }
}

/* a callback may drop lines from result_lines: the reply shows the lines up
 * to the first missing one, and a list replaced by the callback */
TEST_F(EntryReply, TheReplyShowsTheLinesUpToTheFirstMissingOne)
{
    struct Case {
        const char *name;
        const char *callback;
        const char *text;
    } cases[] = {
        {"every line", "", "a\n1\n2\n3\n4\n\x01"},
        {"a line dropped in the middle", "result_lines[3] = nil", "a\n1\n2\n\x01"},
        {"the first line dropped", "result_lines[1] = nil", "a\n\x01"},
        {"the last line dropped", "result_lines[4] = nil", "a\n1\n2\n3\n\x01"},
        {"a list of the callback's own", "result_lines = {result_lines[4], result_lines[1]}", "a\n4\n1\n\x01"},
    };
    for (const Case &c : cases) {
        ASSERT_NO_FATAL_FAILURE(fresh_state_with_script());
        static const REPLY_COL header[] = {{"a", 0}};
        f_lua_set_header(L, header, 1);
        ASSERT_EQ(put({{{nullptr, 1}}, {{nullptr, 2}}, {{nullptr, 3}}, {{nullptr, 4}}}), QV_YES) << c.name;
        // The callback runs between putting the lines and building the reply, the only point where
        // it can change result_lines with effect.
        ASSERT_EQ(luaL_dostring(L, c.callback), 0) << c.name;
        EXPECT_EQ(build(), c.text) << c.name;
    }
}

TEST_F(EntryReply, AReplyOfManyDistinctValuesShowsEachOnce)
{
    run_tree_script();
    static const REPLY_COL header[] = {{"n", 0}, {"t", 1}};
    f_lua_set_header(L, header, 2);
    /* more distinct values than the script remembers, then the first ones again */
    const int distinct = 30000;
    Rows rows;
    std::vector<std::string> texts;
    texts.reserve(distinct);
    // All texts are made before any row points into them. Short strings may keep their characters
    // inside the string object, so a vector that grew later could leave the pointers dangling.
    for (int i = 0; i < distinct; i++) texts.push_back("t" + std::to_string(i));
    for (int i = 0; i < distinct + 100; i++) {
        int k = i % distinct;
        // Adding 0.5 keeps each number distinct and never whole, so it takes the decimal format: k
        // = 7 shows as 7.500 next to t7.
        rows.push_back({{nullptr, k + 0.5}, {texts[k].c_str(), 0}});
    }
    ASSERT_EQ(put(rows), QV_YES);
    std::string expected = "n\tt\n";
    char num[64];
    for (int i = 0; i < distinct + 100; i++) {
        int k = i % distinct;
        snprintf(num, sizeof num, "%.3f", k + 0.5);
        expected += std::string(num) + "\t" + texts[k] + "\n";
    }
    EXPECT_EQ(build(), expected + "\x01");
}

} // namespace

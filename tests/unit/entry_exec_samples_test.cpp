// The sample lines that a data-model question feeds its script: a line that a
// table's column does not hold (a view's relation line ahead of a table that
// changed since, a table whose count runs ahead of a column) reads as no line
// instead of past the column's end.
#include <lua.hpp>

#include "catalog_insert_env.h"
#include "entry/entry.h"

namespace
{

using ExecSamples = InsertTest;

// the values fed, in order, as the data-model script collects them
std::vector<std::string> fed(lua_State *L)
{
    std::vector<std::string> out;
    lua_getglobal(L, "fed");
    for (int i = 1; i <= (int)lua_objlen(L, -1); i++) {
        lua_rawgeti(L, -1, i);
        out.push_back(lua_tostring(L, -1));
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return out;
}

TEST_F(ExecSamples, ALineTheColumnsDoNotHoldReadsAsNoLine)
{
    ok("create table t ( a text , b text )");
    inserted("insert into t values ( 'x' , 'y' ) ( 'z' , 'w' )");
    TABLE *t = f_get_table_by_name("t");
    ASSERT_NE(t, nullptr);
    lua_State *L = luaL_newstate();
    ASSERT_EQ(luaL_dostring(L, "fed = {} function value_samples_add(v, ival) fed[#fed + 1] = v .. '/' .. ival end"),
              0);
    const unsigned int lines = t->line_count;
    t->line_count = lines + 2; // a count ahead of the columns
    for (unsigned int line : {IVAL_FIRST, IVAL_FIRST + 1, lines, lines + 1, lines + 500, 0u})
        EXPECT_EQ(value_samples_add_one_line(L, t, line), QV_YES) << line;
    t->line_count = lines;
    const std::vector<std::string> got = fed(L);
    ASSERT_EQ(got.size(), 12u);
    EXPECT_EQ(got[0].substr(0, 2), "x/");
    EXPECT_EQ(got[1].substr(0, 2), "y/");
    EXPECT_EQ(got[2].substr(0, 2), "z/");
    EXPECT_EQ(got[3].substr(0, 2), "w/");
    for (size_t i = 4; i < got.size(); i++) EXPECT_EQ(got[i], "NO_REL/0") << i;
    lua_close(L);
}

} // namespace

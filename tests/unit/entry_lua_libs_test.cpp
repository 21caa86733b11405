/* The library functions replaced in every scripting state (unpack, table.insert,
 * xpcall) and the work a budget counts beyond instructions: the
 * library's results for ordinary calls, and under an armed budget an error code
 * instead of a crash or a thread held for hours. */
#include <gtest/gtest.h>

#include <string>

#include <lua.hpp>

#include "entry/entry.h"
#include "runtime/runtime.h"

namespace
{

/* every result of the chunk, or its error, as one text */
std::string run(lua_State *L, const std::string &chunk)
{
    lua_settop(L, 0);
    if (luaL_loadstring(L, chunk.c_str()) != 0) return std::string("load: ") + lua_tostring(L, -1);
    if (lua_pcall(L, 0, LUA_MULTRET, 0) != 0) return std::string("error: ") + lua_tostring(L, -1);
    std::string out;
    for (int i = 1; i <= lua_gettop(L); i++) {
        if (i > 1) out += "|";
        out += luaL_typename(L, i);
        out += ":";
        if (lua_isboolean(L, i))
            out += lua_toboolean(L, i) ? "true" : "false";
        else if (lua_isstring(L, i))
            out += lua_tostring(L, i);
    }
    return out;
}

class LuaLibs : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        library = luaL_newstate();
        luaL_openlibs(library);
        client = f_lua_budget_state();
        ASSERT_NE(client, nullptr);
        f_lua_open_libs(client);
        budget = LUA_INSTRUCTION_BUDGET;
    }
    void TearDown() override
    {
        LUA_INSTRUCTION_BUDGET = budget;
        lua_close(library);
        f_lua_close(client);
    }
    /* the code of the budget that stopped the text under an armed budget, 0 when none did */
    unsigned int spent_by(const char *text)
    {
        EXPECT_EQ(luaL_loadstring(client, text), 0) << text;
        unsigned int spent = 0;
        f_lua_budget_pcall(client, 0, 0, &spent);
        lua_settop(client, 0);
        return spent;
    }
    lua_State *library = nullptr;
    lua_State *client = nullptr;
    unsigned int budget = 0;
};

} // namespace

TEST_F(LuaLibs, OrdinaryCallsGiveTheLibrarysResults)
{
    const char *const calls[] = {
        "return unpack({1, 2, 3})",
        "return unpack({1, 2, 3}, 2)",
        "return unpack({1, 2, 3}, 2, 5)",
        "return unpack({1, 2, 3}, -1, 1)",
        "return unpack({}, 3, 1)",
        "return unpack({1}, 1, 1e6)",
        "return unpack('x')",
        "local t = {'a', 'b'} table.insert(t, 'c') return unpack(t)",
        "local t = {'a', 'b'} table.insert(t, 1, 'c') return unpack(t)",
        "local t = {'a', 'b'} table.insert(t, 5, 'c') return t[5], #t",
        "local t = {'a', 'b'} table.insert(t, 0, 'c') return t[0], t[1], t[2], t[3]",
        "return table.insert({}, 1, 2, 3)",
        "return table.insert(nil, 1)",
        "return xpcall(function() return 1, 2 end, print)",
        "return xpcall(function() error('boom', 0) end, function(m) return m .. '!' end)",
        "return xpcall(function() error({}) end, type)",
        "return xpcall(nil, function(m) return 'handled' end)",
        "return xpcall(function() error('x') end, function() error('y') end)",
        "return xpcall(function() end)",
    };
    for (const char *c : calls) EXPECT_EQ(run(client, c), run(library, c)) << c;
}

TEST_F(LuaLibs, AWideUnpackRangeIsRefused)
{
    /* the library's own unpack overflows its count and writes past the stack */
    EXPECT_EQ(run(client, "return pcall(unpack, {}, -2^31 + 5, 2^31 - 1)"),
              "boolean:false|string:too many results to unpack");
    EXPECT_EQ(run(client, "return pcall(unpack, {}, -2^31, 2^31 - 1)"),
              "boolean:false|string:too many results to unpack");
}

TEST_F(LuaLibs, WorkOfSingleInstructionsCountsAgainstTheBudget)
{
    LUA_INSTRUCTION_BUDGET = 1000000;
    const char *const endless[] = {
        /* billions of moves in C */
        "table.insert({}, -2^31, 1)",
        /* quadratic copying: each concatenation is one instruction */
        "local s = '' for i = 1, 1e9 do s = s .. 'x' end",
        "local s = '' while true do s = table.concat({s, 'x'}) end",
        /* a handler that never ends, reached by an error of f or of the budget */
        "xpcall(function() error('x') end, function() while true do end end)",
        "xpcall(function() while true do end end, function() while true do end end)",
    };
    for (const char *text : endless) EXPECT_EQ(spent_by(text), (unsigned int)QV_ERR_LUA_INSTRUCTIONS) << text;
    /* ordinary work stays inside it */
    EXPECT_EQ(spent_by("local t = {} for i = 1, 1000 do table.insert(t, 1, i) end "
                       "local s = table.concat(t, ',') .. string.rep('y', 2^16)"),
              0u);
    /* with the default budget, growth past the memory budget is still the memory error */
    LUA_INSTRUCTION_BUDGET = budget;
    EXPECT_EQ(spent_by("local t = {} for i = 1, 8 do t[i] = string.rep('x', 2^26) .. i end"),
              (unsigned int)QV_ERR_LUA_MEMORY);
}

/* The library functions replaced in every scripting state (the pattern
 * functions find, match, gmatch and gsub; unpack, table.insert, xpcall) and the
 * work a budget counts beyond instructions: the library's results and errors
 * for ordinary calls, and under an armed budget an error code instead of a
 * crash or a thread held for hours. */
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

/* a chunk calling the functions the way a client would: gmatch results joined */
const char *const GMATCH_ALL = "local out = {} for a, b in string.gmatch(%s) do out[#out + 1] = "
                               "tostring(a) .. '/' .. tostring(b) end return table.concat(out, ',')";

std::string gmatch_chunk(const std::string &args)
{
    std::string chunk = GMATCH_ALL;
    return chunk.replace(chunk.find("%s"), 2, args);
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

/* each of these runs for hours, or for good, in the library's own functions,
 * in C where the count hook never looks */
TEST_F(LuaLibs, WorkInCCountsAgainstTheInstructionBudget)
{
    LUA_INSTRUCTION_BUDGET = 1000000;
    const char *const endless[] = {
        /* backtracking pattern searches */
        "return string.find(string.rep('a', 300), '.-.-.-.-b')",
        "return string.match(string.rep('a', 300), '(.-)(.-)(.-)(.-)b')",
        "return string.gsub(string.rep('a', 300), 'a*a*a*a*b', '')",
        "for w in string.gmatch(string.rep('a', 300), '.-.-.-.-b') do end",
        "return ('x'):rep(300):find('x-x-x-x-y')",
        "return string.find(string.rep('(', 5000), '%b()%b()%b()')",
        "pcall(string.find, string.rep('a', 300), '.-.-.-.-b') while true do end",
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
    /* ordinary work stays inside it, and the unarmed state is never stopped */
    EXPECT_EQ(spent_by("local t = {} for i = 1, 1000 do table.insert(t, 1, i) end "
                       "local s = table.concat(t, ',') .. string.rep('y', 2^16) "
                       "assert(string.find(string.rep('a', 300), 'a-b') == nil)"),
              0u);
    EXPECT_EQ(run(client, "return string.find(string.rep('a', 3000), 'a*b')"), "nil:");
    /* with the default budget, growth past the memory budget is still the memory error */
    LUA_INSTRUCTION_BUDGET = budget;
    EXPECT_EQ(spent_by("local t = {} for i = 1, 8 do t[i] = string.rep('x', 2^26) .. i end"),
              (unsigned int)QV_ERR_LUA_MEMORY);
}


TEST_F(LuaLibs, PatternResultsAndErrorsAreTheLibrarys)
{
    const std::string calls[] = {
        /* find: plain, init before, past and inside the subject, anchors */
        "return string.find('hello world', 'o w')",
        "return string.find('a.b', '.', 1, true)",
        "return string.find('a+b', '+', 1)",
        "return string.find('abcabc', 'b', -2)",
        "return string.find('abc', 'c', 10)",
        "return string.find('abc', '', 10)",
        "return string.find('abc', '', -10)",
        "return string.find('', '')",
        "return string.find('abc', '^b')",
        "return string.find('abc', '^a')",
        "return string.find('abc', 'c$')",
        "return string.find('abc', 'b$')",
        "return string.find('a$c', '$c')",
        "return string.find('x^y', 'x^')",
        /* classes, sets, ranges, negations, ']' and '-' inside sets */
        "return string.find('  key = value42 ', '(%w+)%s*=%s*(%a+)(%d*)')",
        "return string.match('Tab\\tEnd', '%c')",
        "return string.match('A1b2C3', '[%u%d]+')",
        "return string.match('x]y', '[]]')",
        "return string.match('a-z', '[a%-]+')",
        "return string.match('hello', '[^aeiou]+')",
        "return string.match('f00d Cafe', '%x+', 2)",
        "return string.match('p.u,n;c', '%p')",
        "return string.match('abc123', '[b-d]+')",
        "return string.match('a\\0b', '%z')",
        "return string.match('UPPER lower', '%L+')",
        "return string.match('abc', '[a-]')",
        "return string.match('%%x', '%%')",
        /* quantifiers, lazy and greedy, with backtracking */
        "return string.match('<a><b>', '<(.-)>')",
        "return string.match('<a><b>', '<(.*)>')",
        "return string.match('aaab', 'a-b')",
        "return string.match('color colour', 'colou?r', 3)",
        "return string.match('xyz', 'a*')",
        "return string.match('aaa', '^(a+)(a)$')",
        /* captures: position, nested, back references, too many */
        "return string.match('hello', '()ll()')",
        "return string.find('hello', '(h(e)(l+))')",
        "return string.match('say \"hi\" ok', '([\"\\'])(.-)%1')",
        "return string.match('abab', '(ab)%1')",
        "return string.match('aa', '(a)%2')",
        "return string.match('aa', '(a%1)')",
        "return string.match('abc', 'a)')",
        "return string.match('abc', '(a')",
        "return string.match(string.rep('a', 40), string.rep('(a)', 33))",
        /* balance and frontier */
        "return string.match('f(a(b)c) d', '%b()')",
        "return string.match('f(a(b c', '%b()')",
        "return string.match('x', '%b(')",
        "return string.gsub('THE (quick) fox', '%f[%a]%a+', 'W')",
        "return string.find('hello', '%f[%l]')",
        "return string.find('ab', '%fa')",
        /* malformed patterns */
        "return string.find('abc', 'a%')",
        "return string.find('abc', '[a')",
        "return string.find('abc', '[^')",
        "return string.find('abc', '[%')",
        /* gsub: text with captures and escapes, table, function, false, counts */
        "return string.gsub('hello world', '(o)', '[%1%0%%]')",
        "return string.gsub('abc', '%w', '%x')",
        "return string.gsub('abc', '%w', '%2')",
        "return string.gsub('abc', '', '-')",
        "return string.gsub('abc', '.', {a = 1, b = true})",
        "return string.gsub('abc', '.', {a = {}})",
        "return string.gsub('a b c', '%a', function(c) if c ~= 'b' then return c:upper() end end)",
        "return string.gsub('a=1, b=2', '(%w+)=(%w+)', function(k, v) return v .. '=' .. k end)",
        "return string.gsub('aaaa', 'a', 'b', 2)",
        "return string.gsub('aaaa', 'a', 'b', 0)",
        "return string.gsub('aaaa', '^a', 'b')",
        "return string.gsub('hello', '()', '%1')",
        "return string.gsub('x', 'x', 5)",
        "return string.gsub('abc', 'b')",
        "return string.gsub('  trim me  ', '^%s*(.-)%s*$', '%1')",
        "return string.gsub(12345, 3, 'x')",
        "return ('a,b,,c'):gsub(',', ';')",
        /* gmatch: captures, empty matches, an anchor that is no anchor */
        gmatch_chunk("'k1=v1, k2=v2', '(%w+)=(%w+)'"),
        gmatch_chunk("'abc', ''"),
        gmatch_chunk("'one two  three', '%a*'"),
        gmatch_chunk("'^a^a', '^a'"),
        gmatch_chunk("'hello', '()l'"),
        "return string.gmatch('abc')",
    };
    for (const std::string &c : calls) EXPECT_EQ(run(client, c), run(library, c)) << c;
}

TEST_F(LuaLibs, PatternsNestedTooDeepAreRefusedNotOverflowingTheStack)
{
    const char *const deep[] = {
        "return string.find('', string.rep('a*', 1000000))",
        "return string.match(string.rep('a', 1000), string.rep('a?', 1000000))",
        "return string.gsub('x', string.rep('(', 30) .. string.rep('x-', 1000000), '')",
        "return string.find('', string.rep('()', 300))",
    };
    for (const char *text : deep) {
        std::string got = run(client, text);
        bool refused = got.rfind("error: ", 0) == 0 && (got.find("pattern too complex") != std::string::npos ||
                                                        got.find("too many captures") != std::string::npos);
        EXPECT_TRUE(refused) << text << " -> " << got.substr(0, 200);
    }
    /* as deep as a pattern may nest */
    EXPECT_EQ(run(client, "return string.find('', string.rep('a*', 150))"), "number:1|number:0");
}

/* The heap of a scripting state: blocks keep their bytes across every resize
 * (within a size class, between classes, between small and large blocks),
 * live blocks never overlap, freed blocks are reused, and a state living on it
 * runs and closes normally. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <lua.hpp>

#include "entry/entry.h"

namespace
{

struct Block {
    unsigned char *p;
    size_t size;
    unsigned char mark;
};

void fill(const Block &b)
{
    memset(b.p, b.mark, b.size);
}

bool intact(const Block &b, size_t len)
{
    for (size_t i = 0; i < len; i++)
        if (b.p[i] != b.mark) return false;
    return true;
}

} // namespace

TEST(LuaArena, ResizesKeepTheBytesAndLiveBlocksNeverOverlap)
{
    LUA_ARENA a = {};
    std::vector<Block> blocks;
    /* sizes around the class steps and the small/large boundary, many of
     * each so that several pieces are cut */
    const size_t sizes[] = {1, 15, 16, 17, 40, 255, 256, 257, 1000};
    for (int round = 0; round < 200; round++)
        for (size_t s : sizes) {
            Block b = {(unsigned char *)f_lua_arena_realloc(&a, NULL, 0, s), s,
                       (unsigned char)(blocks.size() * 7 + 1)};
            ASSERT_NE(b.p, nullptr);
            fill(b);
            blocks.push_back(b);
        }
    /* resize each: same class, next class, across the boundary both ways */
    const size_t to[] = {2, 300, 16, 33, 48, 100, 17, 200, 5000};
    for (size_t i = 0; i < blocks.size(); i++) {
        Block &b = blocks[i];
        size_t n = to[i % (sizeof to / sizeof to[0])];
        b.p = (unsigned char *)f_lua_arena_realloc(&a, b.p, b.size, n);
        ASSERT_NE(b.p, nullptr);
        ASSERT_TRUE(intact(b, std::min(b.size, n))) << "block " << i << " from " << b.size << " to " << n;
        b.size = n;
        fill(b);
    }
    std::vector<std::pair<unsigned char *, unsigned char *>> spans;
    for (const Block &b : blocks) {
        EXPECT_TRUE(intact(b, b.size));
        spans.push_back({b.p, b.p + b.size});
    }
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); i++) EXPECT_LE(spans[i - 1].second, spans[i].first) << i;
    for (const Block &b : blocks) f_lua_arena_realloc(&a, b.p, b.size, 0);
    f_lua_arena_drop(&a);
}

TEST(LuaArena, AFreedBlockServesOnlyItsOwnSizeClassAndOnlyOnce)
{
    LUA_ARENA a = {};
    void *x = f_lua_arena_realloc(&a, NULL, 0, 24);
    void *y = f_lua_arena_realloc(&a, NULL, 0, 24);
    ASSERT_NE(x, y);
    f_lua_arena_realloc(&a, x, 24, 0);
    void *big = f_lua_arena_realloc(&a, NULL, 0, 64);
    EXPECT_NE(big, x); /* x is too small for it */
    EXPECT_EQ(f_lua_arena_realloc(&a, NULL, 0, 20), x);
    void *z = f_lua_arena_realloc(&a, NULL, 0, 24);
    EXPECT_TRUE(z != x && z != y && z != big);
    f_lua_arena_drop(&a);
    EXPECT_EQ(a.pieces, nullptr);
}

/* a state whose objects come and go by the thousands: tables and texts of
 * every size, grown and dropped, still compute right and close cleanly */
TEST(LuaArena, AStateOnItRunsAndCloses)
{
    lua_State *L = f_lua_budget_state();
    ASSERT_NE(L, nullptr);
    f_lua_open_libs(L);
    const char *code = "local kept, sum = {}, 0\n"
                       "for i = 1, 20000 do\n"
                       "  local t = {i, tostring(i), string.rep('x', i % 300)}\n"
                       "  if i % 3 == 0 then kept[#kept + 1] = t end\n"
                       "end\n"
                       "collectgarbage()\n"
                       "for _, t in ipairs(kept) do sum = sum + t[1] + #t[3] end\n"
                       "return sum, table.concat({kept[1][2], kept[#kept][2]}, ',')\n";
    ASSERT_EQ(luaL_loadstring(L, code), 0);
    ASSERT_EQ(lua_pcall(L, 0, 2, 0), 0) << lua_tostring(L, -1);
    double sum = 0;
    for (int i = 3; i <= 20000; i += 3) sum += i + i % 300;
    EXPECT_DOUBLE_EQ(lua_tonumber(L, -2), sum);
    EXPECT_STREQ(lua_tostring(L, -1), "3,19998");
    f_lua_close(L);
}

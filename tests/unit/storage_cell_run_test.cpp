// Cell arrays allocate from runs of the global store: writers of different
// cell arrays run at once without overlapping, the block accounting stays
// exact, runs die with the store they were taken from, and a small cell
// array keeps little of the store unused.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "storage_cell_env.h"

namespace
{

class CellRun : public ::testing::Test
{
  protected:
    void SetUp() override { qv_test_storage(1000); }
    void TearDown() override { qv_test_storage_release(); }
};

std::string text_at(CELL_ARRAY *c, unsigned int line)
{
    return f_cell_array_get_text(c, line);
}

std::vector<unsigned int> list_at(CELL_ARRAY *c, unsigned int line)
{
    CELL cell;
    f_cell_array_get(f_cell_init(&cell), c, line);
    return std::vector<unsigned int>(cell.val, cell.val + cell.len);
}

std::string text_value(unsigned int t, unsigned int i)
{
    return std::string(1 + (t + i) % 40, (char)('a' + t)) + std::to_string(i);
}

TEST_F(CellRun, WritersOfSeveralCellArraysNeverOverlap)
{
    const unsigned int writers = 6, lines = 3000;
    std::vector<CELL_ARRAY *> texts, lists;
    for (unsigned int t = 0; t < writers; t++) {
        texts.push_back(f_cell_array_init_small(NULL, "run.texts", "CHAR_ONLY;", QV_YES));
        lists.push_back(f_cell_array_init_small(NULL, "run.lists", "", QV_YES));
    }
    std::vector<std::thread> threads;
    for (unsigned int t = 0; t < writers; t++)
        threads.emplace_back([&, t] {
            for (unsigned int i = 0; i < lines; i++) {
                f_cell_array_put_string(texts[t], i, text_value(t, i).c_str());
                f_cell_array_put_u_int(lists[t], i % 50, t * 100000 + i); // lists that move as they grow
            }
        });
    for (std::thread &th : threads) th.join();
    for (unsigned int t = 0; t < writers; t++) {
        for (unsigned int i = 0; i < lines; i++) ASSERT_EQ(text_at(texts[t], i), text_value(t, i)) << t;
        for (unsigned int l = 0; l < 50; l++) {
            std::vector<unsigned int> got = list_at(lists[t], l);
            ASSERT_EQ(got.size(), lines / 50);
            for (unsigned int k = 0; k < got.size(); k++) ASSERT_EQ(got[k], t * 100000 + l + 50 * k);
        }
    }
    EXPECT_EQ(MEM_ALLOCATED[CELL_BLOCK_ID], (int64_t)CELL_BLOCK_LIST_POS * 1000);
    EXPECT_LE(CELL_STORE_POS, MEM_ALLOCATED[CELL_BLOCK_ID]);
    for (unsigned int i = 0; i < CELL_BLOCK_LIST_POS; i++)
        EXPECT_EQ(CELL_BLOCK_LIST[i][999], 'D') << "no cell reaches the last byte of block " << i;
    for (unsigned int t = 0; t < writers; t++) {
        f_cell_array_drop(texts[t]);
        f_cell_array_drop(lists[t]);
    }
}

// Each block is filled on a thread of its own while the writers still have
// room; writers that reach the end of a block at once open one block between
// them, the filled one, and never the block after it.
TEST_F(CellRun, WritersReachingABlockEndAtOnceOpenOneBlock)
{
    const unsigned int writers = 6, lines = 4000;
    std::vector<CELL_ARRAY *> texts;
    for (unsigned int t = 0; t < writers; t++)
        texts.push_back(f_cell_array_init_small(NULL, "run.ends", "CHAR_ONLY;", QV_YES));
    std::vector<int64_t> put(writers, 0);
    std::vector<std::thread> threads;
    for (unsigned int t = 0; t < writers; t++)
        threads.emplace_back([&, t] {
            for (unsigned int i = 0; i < lines; i++) {
                std::string v = text_value(t, i);
                f_cell_array_put_string(texts[t], i, v.c_str());
                put[t] += (int64_t)v.size();
            }
        });
    for (std::thread &th : threads) th.join();
    int64_t total = 0;
    for (int64_t p : put) total += p;
    // a block change leaves at most a value's room per writer unused
    EXPECT_LT((int64_t)CELL_BLOCK_LIST_POS * 1000, total * 3 / 2 + 2000);
    EXPECT_EQ(MEM_ALLOCATED[CELL_BLOCK_ID], (int64_t)CELL_BLOCK_LIST_POS * 1000);
    for (unsigned int i = 0; i < CELL_BLOCK_LIST_POS; i++)
        EXPECT_EQ(CELL_BLOCK_LIST[i][999], 'D') << "block " << i << " was filled";
    for (unsigned int t = 0; t < writers; t++)
        for (unsigned int i = 0; i < lines; i++) ASSERT_EQ(text_at(texts[t], i), text_value(t, i)) << t;
    for (CELL_ARRAY *c : texts) f_cell_array_drop(c);
}

// The next block is filled ahead on a thread that outlives the statement that
// started it; a `set CPU_COUNT` between statements must not race with it.
TEST_F(CellRun, WritersBesideTheFillAheadOfTheNextBlockMayChangeTheThreadCount)
{
    const unsigned int saved = CPU_COUNT, lines = 2000;
    CELL_ARRAY *c = f_cell_array_init_small(NULL, "run.fill", "CHAR_ONLY;", QV_YES);
    for (unsigned int i = 0; i < lines; i++) {
        f_cell_array_put_string(c, i, text_value(0, i).c_str());
        CPU_COUNT = 1 + i % 8;
    }
    CPU_COUNT = saved;
    ASSERT_GT(CELL_BLOCK_LIST_POS, 20u) << "blocks were opened, most of them filled ahead";
    for (unsigned int i = 0; i < CELL_BLOCK_LIST_POS; i++) EXPECT_EQ(CELL_BLOCK_LIST[i][999], 'D') << i;
    for (unsigned int i = 0; i < lines; i++) ASSERT_EQ(text_at(c, i), text_value(0, i));
    f_cell_array_drop(c);
}

TEST_F(CellRun, RunsDieWithTheStoreTheyWereTakenFrom)
{
    CELL_ARRAY *c = f_cell_array_init_small(NULL, "run.store", "CHAR_ONLY;", QV_YES);
    f_cell_array_put_string(c, 0, "before");
    f_cell_array_put_string(c, 1, "more");
    ASSERT_GT(c->run_end, c->run_pos) << "the second value took a run with room left";
    // a new store in place of the old one (as a reload makes it)
    f_mem_free_cell_store();
    f_mem_init_cell_store();
    f_cell_array_put_string(c, 2, "after");
    EXPECT_EQ(f_array_get_cell_pos(c->pcell_address_arr, 2), 0) << "the first cell of the new store";
    EXPECT_EQ(CELL_BLOCK_LIST_POS, 1u);
    EXPECT_EQ(text_at(c, 2), "after");
    f_cell_array_drop(c);
}

TEST_F(CellRun, SmallArraysLeaveLittleUnusedAndBigOnesFillTheirBlocks)
{
    CELL_ARRAY *small = f_cell_array_init_small(NULL, "run.small", "CHAR_ONLY;", QV_YES);
    f_cell_array_put_string(small, 0, "only");
    EXPECT_EQ(CELL_STORE_POS, 4) << "a first value takes no more than it needs";
    f_cell_array_put_string(small, 1, "two");
    EXPECT_LE(CELL_STORE_POS, 4 + 2 * 4) << "the next run is as big as what came before";

    CELL_ARRAY *big = f_cell_array_init_small(NULL, "run.big", "CHAR_ONLY;", QV_YES);
    int64_t put = 0;
    for (unsigned int i = 0; i < 5000; i++) {
        std::string v = std::to_string(i * 37);
        f_cell_array_put_string(big, i, v.c_str());
        put += (int64_t)v.size();
    }
    // runs are cut to the room of their block, so only block tails shorter
    // than a value and the last run stay unused
    EXPECT_LT(CELL_BLOCK_LIST_POS * 1000, (unsigned int)(put * 11 / 10 + 2000));
    for (unsigned int i = 0; i < 5000; i++) ASSERT_EQ(text_at(big, i), std::to_string(i * 37));
    f_cell_array_drop(small);
    f_cell_array_drop(big);
}

} // namespace

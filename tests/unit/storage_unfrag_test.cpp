// Cell-store defragmentation: each refusal leaves the store as it was, and a
// compaction (all at once or block per block) frees the garbage of rewritten
// texts, moved lists and dropped cell arrays while every value reads back and
// lists keep growing afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage_unfrag_env.h"

namespace
{

// Checks when the cell store is compacted and what a compaction must preserve. fill() leaves a
// store full of garbage with known live values, allow() lifts the conditions that would refuse a
// compaction, and the tests then call the defragmentation directly or through its statement.
// state() taken before and after tells whether cells moved, and expect_values() reads the live
// values back. Both read cell arrays that fill() sets, so it has to run before them. The last two
// tests build tiny stores instead, to pin exact positions.
class Unfrag : public PrivateCellWorld
{
  protected:
    // the settings under which the defrag statement compacts a small store
    void allow()
    {
        BACKGROUND_MODE = QV_NO;
        SYS_UNFRAG_ALLOWED = QV_YES;
        INITIAL_LOAD = 'y';
        // Limit 0 lets through a store that counts as 0 % fragmented, and a minimum of 0 GB one
        // that rounds to 0 GB; with 50 or 20 the same store is refused.
        CELL_BLOCK_FRAG_LIMIT = 0;
        MEMORY_MAX_GB = 0;
    }
    // texts rewritten five times, lists of each kind built by appends, and a
    // cell array dropped with its cells
    void fill()
    {
        texts_ = f_cell_array_init_big(NULL, "t.texts", "CHAR_ONLY;", QV_YES);
        ints_ = f_cell_array_init_big(NULL, "t.ints", "", QV_YES);
        shorts_ = f_cell_array_init_big(NULL, "t.shorts", "U_SHORT_ONLY;", QV_YES);
        CELL_ARRAY *gone = f_cell_array_init_big(NULL, "t.gone", "CHAR_ONLY;", QV_YES);
        for (unsigned int i = 0; i < 300; i++) {
            for (unsigned int r = 0; r < 5; r++) f_cell_array_put_string(texts_, i, text(i, r).c_str());
            f_cell_array_put_string(gone, i, "garbage garbage garbage");
            for (unsigned int k = 0; k < i % 11; k++) {
                f_cell_array_put_u_int(ints_, i, i * 100 + k);
                f_cell_array_put_u_short(shorts_, i, (unsigned short)(i + k));
            }
        }
        f_cell_array_drop(gone);
    }
    static std::string text(unsigned int i, unsigned int round)
    {
        // The tail varies the length from line to line: text(15, 4) is "value 15 round 4xx", as 15
        // % 13 is 2.
        return "value " + std::to_string(i) + " round " + std::to_string(round) + std::string(i % 13, 'x');
    }
    void expect_values(const char *when)
    {
        for (unsigned int i = 0; i < 300; i++) {
            ASSERT_EQ(qv_read_text(texts_, i), text(i, 4)) << when << " line " << i;
            CELL c = {};
            f_cell_array_get(&c, ints_, i);
            ASSERT_EQ(c.len, i % 11) << when << " line " << i;
            for (unsigned int k = 0; k < c.len; k++) ASSERT_EQ(c.val[k], i * 100 + k) << when;
            CELL s = {};
            f_cell_array_get(&s, shorts_, i);
            ASSERT_EQ(s.len, i % 11) << when;
            for (unsigned int k = 0; k < s.len; k++) ASSERT_EQ(s.val_us[k], i + k) << when;
        }
    }
    // The defaulted comparison covers the four members, so a moved first text shows even where the
    // sizes stay equal.
    struct store_state {
        unsigned int blocks;
        int64_t pos, allocated;
        int64_t first_text_pos;
        bool operator==(const store_state &) const = default;
    };
    store_state state()
    {
        return {CELL_BLOCK_LIST_POS, CELL_STORE_POS, MEM_ALLOCATED[CELL_BLOCK_ID],
                f_array_get_cell_pos(texts_->pcell_address_arr, 0)};
    }
    CELL_ARRAY *texts_ = nullptr, *ints_ = nullptr, *shorts_ = nullptr;
};

TEST_F(Unfrag, EachRefusalLogsItsLineAndLeavesTheStore)
{
    struct {
        const char *name;
        void (*setup)();
        const char *line;
    } cases[] = {
        {"background save", [] { BACKGROUND_MODE = QV_YES, INITIAL_LOAD = 'n'; },
         "  -> backgroung mode, no unfrag "},
        {"refresh", [] { SYS_UNFRAG_ALLOWED = QV_NO; }, "  -> not allowed "},
        {"small store", [] { MEMORY_MAX_GB = 20; }, "  -> MEM_ALLOCATED : 0 GB (no defrag)"},
        {"default limit", [] { CELL_BLOCK_FRAG_LIMIT = 50; }, "  -> unfrag of memory not needed"},
    };
    fill();
    for (const auto &c : cases) {
        allow();
        // Runs after allow(), so that just the condition under test stands in the way and its log
        // line can be told from the others.
        c.setup();
        store_state before = state();
        // log_text() reads to the end and leaves the position there, so this offset marks where
        // the new lines start and the earlier cases' lines are cut off.
        long log_at = ftell(LOG_FILE);
        f_cell_array_unfrag();
        EXPECT_TRUE(state() == before) << c.name;
        std::string log = log_text().substr((size_t)log_at);
        EXPECT_NE(log.find(c.line), std::string::npos) << c.name << ": " << log;
        EXPECT_EQ(log.find("unfrag of memory begins"), std::string::npos) << c.name;
    }
    expect_values("after the refusals");
}

TEST_F(Unfrag, EmptyStoreIsRefused)
{
    allow();
    f_cell_array_unfrag();
    EXPECT_NE(log_text().find("  -> no cells, no unfrag "), std::string::npos);
    EXPECT_EQ(CELL_BLOCK_LIST_POS, 0u);
}

TEST_F(Unfrag, DefaultLimitLogsTheFourFiguresBeforeRefusing)
{
    allow();
    // Must follow allow(), which sets 0: at 0 % fragmentation the limit of 50 refuses, after the
    // figures are logged.
    CELL_BLOCK_FRAG_LIMIT = 50;
    fill();
    f_cell_array_unfrag();
    std::string log = log_text();
    for (const char *line :
         {"  -> can be freed : 0 GB ", "  -> fragmentation : 0 % ", "  -> fragmentation limit : 50 % ",
          "  -> memory allocated for cells : 0 GB ", "  -> unfrag of memory not needed"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

class UnfragModes : public Unfrag, public ::testing::WithParamInterface<char>
{
};

TEST_P(UnfragModes, CompactionFreesBlocksAndEveryValueReadsBack)
{
    allow();
    UNFRAG_BLOCK_PER_BLOCK = GetParam();
    fill();
    expect_values("before");
    const unsigned int blocks_before = CELL_BLOCK_LIST_POS;
    f_cell_array_unfrag();
    EXPECT_NE(log_text().find("  -> unfrag of memory begins"), std::string::npos);
    // Strictly under a third: of 30 blocks at most 9 may remain, since 10 * 3 is not below 30.
    EXPECT_LT(CELL_BLOCK_LIST_POS * 3, blocks_before) << "most of the store was garbage";
    EXPECT_EQ(MEM_ALLOCATED[CELL_BLOCK_ID], (int64_t)CELL_BLOCK_LIST_POS * CELL_BLOCK_INCREMENT_SIZE);
    EXPECT_EQ(CELL_STORE_FREED, 0);
    for (unsigned int i = CELL_BLOCK_LIST_POS; i < blocks_before; i++) EXPECT_EQ(CELL_BLOCK_LIST[i], nullptr);
    expect_values("after");

    // the store goes on from where the compaction stopped; lists grow further
    for (unsigned int i = 0; i < 300; i++)
        for (unsigned int k = i % 11; k < 20; k++) {
            f_cell_array_put_u_int(ints_, i, i * 100 + k);
            f_cell_array_put_u_short(shorts_, i, (unsigned short)(i + k));
        }
    f_cell_array_put_string(texts_, 300, "after the compaction");
    for (unsigned int i = 0; i < 300; i++) {
        CELL c = {};
        f_cell_array_get(&c, ints_, i);
        ASSERT_EQ(c.len, 20u);
        for (unsigned int k = 0; k < 20; k++) ASSERT_EQ(c.val[k], i * 100 + k);
        CELL s = {};
        f_cell_array_get(&s, shorts_, i);
        for (unsigned int k = 0; k < 20; k++) ASSERT_EQ(s.val_us[k], i + k);
        ASSERT_EQ(qv_read_text(texts_, i), text(i, 4));
    }
    EXPECT_EQ(qv_read_text(texts_, 300), "after the compaction");

    // a second compaction of a packed store changes no value
    f_cell_array_unfrag();
    EXPECT_EQ(qv_read_text(texts_, 300), "after the compaction");
    EXPECT_EQ(qv_read_text(texts_, 7), text(7, 4));
}

INSTANTIATE_TEST_SUITE_P(AllAtOnceAndBlockPerBlock, UnfragModes, ::testing::Values('n', 'y'));

// allow() is not called, so the statement has to get past the refusals itself, apart from the
// memory minimum lowered here.
TEST_F(Unfrag, DefragStatementMovesNoCellWhileASelectRuns)
{
    fill();
    MEMORY_MAX_GB = 0;
    BACKGROUND_MODE = QV_YES; // the statement defragments in background mode too
    const store_state before = state();
    SQL_PARAM p = {};
    EXPECT_EQ(qv_waits_for_running_select([&] { f_defrag({"defrag"}, &p); }), "");
    EXPECT_EQ(p.err_code, 0u);
    EXPECT_LT(state().blocks, before.blocks) << "compacted once the select ended";
    expect_values("after the defrag statement");
    EXPECT_EQ(SYS_UNFRAG_ALLOWED, QV_NO);
    EXPECT_EQ(INITIAL_LOAD, 'n');
    EXPECT_EQ(CELL_BLOCK_FRAG_LIMIT, 50u) << "the statement puts the limit back";
}

// Five writes of 8 bytes leave one live text at 0; 8 is already a multiple of 4, so the list
// follows without padding and its 6 * 4 bytes bring the store position to 32.
TEST_F(Unfrag, RewrittenTextTakesOneCellAndAListOfThreeTakesSix)
{
    allow();
    CELL_ARRAY *t = f_cell_array_init_big(NULL, "t.one", "CHAR_ONLY;", QV_YES);
    CELL_ARRAY *l = f_cell_array_init_big(NULL, "t.list", "", QV_YES);
    for (unsigned int r = 0; r < 5; r++) f_cell_array_put_string(t, 0, "abcdefgh");
    for (unsigned int v = 1; v <= 3; v++) f_cell_array_put_u_int(l, 0, v);
    f_cell_array_unfrag();
    // text first (slot order), 8 bytes; the list then, aligned, 6 elements of room
    EXPECT_EQ(f_array_get_cell_pos(t->pcell_address_arr, 0), 0);
    EXPECT_EQ(f_array_get_cell_pos(l->pcell_address_arr, 0), 8);
    EXPECT_EQ(CELL_STORE_POS, 8 + 6 * 4);
    EXPECT_EQ(qv_read_text(t, 0), "abcdefgh");
}

// a has the earlier slot but its live text lies in block 1, so going by old blocks puts b first,
// where slot order would put a first.
TEST_F(Unfrag, BlockPerBlockCopiesTheCellsOfOldBlockZeroFirst)
{
    allow();
    UNFRAG_BLOCK_PER_BLOCK = 'y';
    CELL_ARRAY *a = f_cell_array_init_big(NULL, "t.a", "CHAR_ONLY;", QV_YES);
    CELL_ARRAY *b = f_cell_array_init_big(NULL, "t.b", "CHAR_ONLY;", QV_YES);
    const std::string big(3000, 'q');
    f_cell_array_put_string(b, 0, "b in block 0");
    // After b's 12 bytes, one copy still fits block 0; a second would reach 6012 and pass its end,
    // so the rewrite opens block 1 and the short text lands there too.
    f_cell_array_put_string(a, 0, big.c_str());
    f_cell_array_put_string(a, 0, big.c_str()); // opens block 1
    f_cell_array_put_string(a, 0, "a in block 1");
    // Dividing a position by the block size gives its block number; were a still in block 0, the
    // order check below would prove nothing.
    ASSERT_EQ(f_array_get_cell_pos(a->pcell_address_arr, 0) / CELL_BLOCK_INCREMENT_SIZE, 1);
    f_cell_array_unfrag();
    EXPECT_EQ(f_array_get_cell_pos(b->pcell_address_arr, 0), 0);
    // Texts are packed without a terminating zero or padding, so a starts at 12.
    EXPECT_EQ(f_array_get_cell_pos(a->pcell_address_arr, 0), (int64_t)strlen("b in block 0"));
    EXPECT_EQ(qv_read_text(a, 0), "a in block 1");
    EXPECT_EQ(qv_read_text(b, 0), "b in block 0");
    EXPECT_EQ(CELL_BLOCK_LIST_POS, 1u);
}

} // namespace

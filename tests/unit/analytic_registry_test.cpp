// Named contexts, computed-column lookups, the refresh-online counter cycle and
// the kit's text splitter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analytic/analytic.h"
#include "engine/engine.h"
#include "runtime/runtime.h"

namespace
{

// Checks the name and position lookups of the context and computed-column registries, then two
// standalone helpers: a counter step and a text splitter. The registries are process-wide arrays
// with a fill position, so the fixture empties them before and after each test, and entries count
// from 0 again. Strings given to a registry are heap copies, because the fixture frees them along
// with the entry.
char *dup(const char *s)
{
    return f_low_init_string(s);
}

class Registries : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The arrays are created once per process; clear() empties the slots but keeps the arrays,
        // so later tests skip this call.
        if (CONTEXTS == NULL) f_init_analytic_registries();
        clear();
    }
    void TearDown() override { clear(); }
    // Frees the entries and their strings but not what context points to, which in these tests is
    // a local or static int. The fill positions are reset only after their loops, which use them
    // as bounds.
    static void clear()
    {
        for (unsigned int i = 0; i < CONTEXT_POS; i++) {
            f_low_free_string(CONTEXTS[i]->name);
            f_low_free_string(CONTEXTS[i]->fn_free_context_name);
            f_low_free_string(CONTEXTS[i]->fn_context_origin);
            free(CONTEXTS[i]);
            CONTEXTS[i] = NULL;
        }
        CONTEXT_POS = 0;
        for (unsigned int i = 0; i < COMPUTED_COLS_POS; i++) {
            f_low_free_string(COMPUTED_COLS[i]->name);
            f_low_free_string(COMPUTED_COLS[i]->error);
            free(COMPUTED_COLS[i]);
            COMPUTED_COLS[i] = NULL;
        }
        COMPUTED_COLS_POS = 0;
    }
    // Writes an entry straight into the next free slot, so a test can set an error text directly.
    // col_pos has to equal the slot index for lookups by position to agree, and there is no check
    // for a full array.
    static void add_computed_col(const char *name, const char *error)
    {
        COMPUTED_COL *c = (COMPUTED_COL *)calloc(1, sizeof(COMPUTED_COL));
        c->col_pos = (int)COMPUTED_COLS_POS;
        c->name = dup(name);
        c->error = error ? dup(error) : NULL;
        COMPUTED_COLS[COMPUTED_COLS_POS++] = c;
    }
};

} // namespace

TEST_F(Registries, ContextLookupSkipsDroppedEntriesButDropFlagDoesNot)
{
    int old_data = 1, new_data = 2;
    ASSERT_EQ(f_set_context(dup("sales"), &old_data, dup("free_sales"), "loop_a"), QV_YES);
    // Points into the stored entry, so writing through it marks that entry as dropped without
    // another call.
    char *flag = fn_get_context_is_drop_yn((char *)"sales");
    ASSERT_NE(flag, nullptr);
    *flag = 'y'; // custom code drops it
    ASSERT_EQ(f_set_context(dup("sales"), &new_data, NULL, "loop_b"), QV_YES);

    CONTEXT *live = f_get_context("sales");
    ASSERT_NE(live, nullptr);
    // Position 1 shows that the second registration was appended and the dropped entry kept its
    // slot 0.
    EXPECT_EQ(live->pos, 1);
    EXPECT_EQ(live->context, &new_data);
    EXPECT_STREQ(live->fn_context_origin, "loop_b");
    EXPECT_EQ(live->is_drop_yn, 'n');
    EXPECT_EQ(fn_get_context((char *)"sales"), &new_data);
    // the drop flag is that of the first entry of the name, dropped or not
    EXPECT_EQ(fn_get_context_is_drop_yn((char *)"sales"), &CONTEXTS[0]->is_drop_yn);
}

TEST_F(Registries, UnknownOrOtherCaseContextNamesFindNothing)
{
    int data = 0;
    ASSERT_EQ(f_set_context(dup("Sales"), &data, NULL, "loop_a"), QV_YES);
    // Other case, a shorter prefix, a longer name and the empty name: each would be found by a
    // comparison looser than an exact one.
    for (const char *name : {"sales", "Sale", "Sales2", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(f_get_context(name), nullptr);
        EXPECT_EQ(fn_get_context((char *)name), nullptr);
        EXPECT_EQ(fn_get_context_is_drop_yn((char *)name), nullptr);
    }
    EXPECT_EQ(f_get_context(NULL), nullptr);
}

TEST_F(Registries, FullContextRegistryRefusesInsteadOfOverflowing)
{
    static int data;
    for (unsigned int i = 0; i < CONTEXTS_LEN; i++)
        ASSERT_EQ(f_set_context(dup(("c" + std::to_string(i)).c_str()), &data, NULL, "f"), QV_YES);
    char *name = dup("one_too_many");
    EXPECT_EQ(f_set_context(name, &data, NULL, "f"), QV_NO);
    // A position past the capacity would also send clear() beyond the end of the array.
    EXPECT_EQ(CONTEXT_POS, CONTEXTS_LEN);
    EXPECT_EQ(f_get_context("one_too_many"), nullptr);
    f_low_free_string(name); // refused: still the caller's
}

TEST_F(Registries, ComputedColumnWithAnErrorIsNeverFoundByName)
{
    add_computed_col("margin", "margin_before returned NULL");
    add_computed_col("margin", NULL);
    add_computed_col("ratio", NULL);

    // The entry at position 0 has the same name but carries an error, so the search must go on to
    // position 1 instead of giving up at the first match.
    COMPUTED_COL *c = f_get_computed_col("margin");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->col_pos, 1);
    EXPECT_EQ(f_get_computed_col("missing"), nullptr);

    EXPECT_EQ(f_get_computed_col_by_pos(0), COMPUTED_COLS[0]); // by position, errors included
    EXPECT_EQ(f_get_computed_col_by_pos(2), COMPUTED_COLS[2]);
    // Three columns occupy positions 0 to 2, so 3 is the first one past the end.
    EXPECT_EQ(f_get_computed_col_by_pos(3), nullptr);
    EXPECT_EQ(f_get_computed_col_by_pos(-1), nullptr);
}

TEST(RefreshOnlineCount, CyclesFromOneToFive)
{
    // 0 leads into the cycle but is not part of it: after 5 the count goes back to 1.
    const int cases[][2] = {{0, 1}, {1, 2}, {4, 5}, {5, 1}};
    for (const auto &c : cases) EXPECT_EQ(f_refresh_online_count_next(c[0]), c[1]) << c[0];
}

// Separators give one piece more than their number, so a lone comma yields two empty pieces. With
// quotes 'y', a comma between single quotes does not split, and the quotes stay in the piece.
TEST(KitSplit, PiecesWithAndWithoutQuoteHandling)
{
    struct Case {
        const char *text;
        char quotes;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"a,,b", 'n', {"a", "", "b"}},
        {",a,", 'n', {"", "a", ""}},
        {",", 'n', {"", ""}},
        {"abc", 'n', {"abc"}},
        {"a,'b,c',d", 'n', {"a", "'b", "c'", "d"}},
        {"a,'b,c',d", 'y', {"a", "'b,c'", "d"}},
        {"a,'b,c", 'y', {"a", "'b,c"}},           // an open quote protects the rest
        {"'it''s,x',y", 'y', {"'it''s,x'", "y"}}, // a doubled quote keeps the state
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " quotes " + c.quotes);
        // Starts at a value no split can give, so the check on len fails if the call leaves it
        // unset.
        int len = -1;
        char **pieces = qv_split_string(c.text, ',', &len, c.quotes);
        // These two checks abort the test, as the loop below would otherwise read through a null
        // list or past the end of one.
        ASSERT_NE(pieces, nullptr);
        ASSERT_EQ(len, (int)c.pieces.size());
        for (int i = 0; i < len; i++) EXPECT_EQ(pieces[i], c.pieces[i]) << i;
        qv_free_1d(pieces, len);
    }
}

// Empty text is not one empty piece: the list is null with length 0, so there is nothing to free.
TEST(KitSplit, EmptyTextGivesNoList)
{
    int len = -1;
    EXPECT_EQ(qv_split_string("", ',', &len, 'n'), nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(qv_split_string(NULL, ',', &len, 'y'), nullptr);
    EXPECT_EQ(len, 0);
}

// The combined group index: dense numbers in order of first arrival whatever
// the path (chunk walk, direct column, hash group-by context), the ivals kept
// per group, the level layout, the growth of its tables and the fatal limit.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "qv_test_env.h"
#include "select/select.h"

namespace
{

using Key = std::vector<unsigned int>;

// Every test builds its own index into c and TearDown drops it, so a test that drops c itself must
// null the pointer or the index would be freed twice.
class CombinedIdx : public ::testing::Test
{
  protected:
    void SetUp() override { qv_test_process_ready(); }
    void TearDown() override { f_combined_idx_drop(c); }
    int put(Key key, char *is_new_out = nullptr)
    {
        // Starts as neither answer, so a put that leaves the flag unwritten fails the check below.
        char is_new = '?';
        int group = f_combined_idx_put(c, key.data(), &is_new);
        EXPECT_TRUE(is_new == 'y' || is_new == 'n');
        if (is_new_out) *is_new_out = is_new;
        return group;
    }
    // every key numbered as a reference numbering does (dense, first arrival),
    // is_new exactly on first arrival, and each group keeps its key's ivals
    void expect_like_reference(const std::vector<Key> &keys)
    {
        std::map<Key, int> ref;
        for (const Key &k : keys) {
            auto found = ref.find(k);
            // A new key must get the count of distinct keys seen before it: A, B, A, C gives 0, 1,
            // 0, 2.
            int expected = found == ref.end() ? (int)ref.size() : found->second;
            char is_new;
            ASSERT_EQ(put(k, &is_new), expected);
            ASSERT_EQ(is_new, found == ref.end() ? 'y' : 'n');
            ref.emplace(k, expected);
        }
        // Read back only after all puts, so the ivals must also have survived every growth of the
        // tables in between.
        for (const auto &[k, group] : ref)
            for (size_t col = 0; col < k.size(); col++)
                ASSERT_EQ(c->gby_col_pos_2_cival_2_gby_ival[col][group], k[col]);
    }
    static std::vector<Key> random_keys(const std::vector<unsigned int> &ranges, unsigned int count)
    {
        // The fixed seed gives the same keys on every run, so a failure can be repeated.
        std::mt19937 rng(7);
        std::vector<Key> keys;
        for (unsigned int i = 0; i < count; i++) {
            Key k;
            // A range of 0 stands for a column of bit count 0: its ival is 0, and the modulo by
            // zero is avoided.
            for (unsigned int r : ranges) k.push_back(r == 0 ? 0 : rng() % r);
            keys.push_back(k);
        }
        return keys;
    }
    COMBINED_IDX *c = nullptr;
};

TEST_F(CombinedIdx, OneColumnOfSixBitsTakesTwoLevels)
{
    int bits[] = {6};
    c = f_combined_idx_factory(1, bits);
    // The six bits are split into a level of 4 and one of 2. Keys 10 and 11 differ only in the
    // lowest bit, yet must get separate numbers.
    ASSERT_EQ(c->cival_len, 2);
    EXPECT_EQ(c->ival_bit_counts[0], 4);
    EXPECT_EQ(c->ival_bit_counts[1], 2);
    char n1, n2, n3;
    EXPECT_EQ(put({10}, &n1), 0);
    EXPECT_EQ(put({11}, &n2), 1);
    EXPECT_EQ(put({10}, &n3), 0);
    EXPECT_EQ(n1, 'y');
    EXPECT_EQ(n2, 'y');
    EXPECT_EQ(n3, 'n');
}

TEST_F(CombinedIdx, NumbersFollowFirstArrivalForEveryLayout)
{
    // Each range fits its column's bits, e.g. 4000 < 2^12 and 100000 < 2^17. Ranges {3, 1} allow
    // only the keys (0,0), (1,0) and (2,0).
    struct {
        const char *name;
        std::vector<int> bits;
        std::vector<unsigned int> ranges; // ivals drawn below these
        unsigned int keys;
    } cases[] = {
        {"one column, direct table from the first growth", {12}, {4000}, 20000},
        {"three distinct keys", {31, 31}, {3, 1}, 10},
        {"columns of 3 and 9 bits", {3, 9}, {8, 500}, 20000},
        {"a column of bit count 0 in the middle", {5, 0, 7}, {30, 0, 100}, 5000},
        {"ivals wider than one chunk per column", {17, 17, 2}, {100000, 50, 4}, 20000},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        c = f_combined_idx_factory((int)t.bits.size(), t.bits.data());
        expect_like_reference(random_keys(t.ranges, t.keys));
        f_combined_idx_drop(c);
        c = nullptr;
    }
}

TEST_F(CombinedIdx, DirectColumnSharedByOtherKeysStillGivesEachKeyItsOwnNumber)
{
    int bits[] = {8, 8};
    c = f_combined_idx_factory(2, bits);
    c->hc_limit = 0; // choose the direct column at the first growth
    std::vector<Key> keys;
    // 360 puts of 200 distinct keys: each of the 40 first ivals meets seconds b + a, shifted by
    // one per round, so rounds two and three mix known keys with new ones. For a = 0 the seconds
    // are 0 1 2, then 1 2 3, then 2 3 4.
    for (unsigned int round = 0; round < 3; round++)
        for (unsigned int a = 0; a < 40; a++)
            for (unsigned int b = 0; b < 3; b++) keys.push_back({a * 5 % 200, (b + round + a) % 7});
    expect_like_reference(keys);
    // Shows that the direct column was really in use; the numbering alone would also pass on the
    // chunk walk.
    EXPECT_NE(c->hc_gby_col_pos, -1);
    ASSERT_NE(c->hc_ival_2_cival, nullptr);
}

TEST_F(CombinedIdx, ColumnOfBitCountZeroTakesNoLevelButKeepsItsIval)
{
    int bits[] = {0, 4};
    c = f_combined_idx_factory(2, bits);
    EXPECT_EQ(c->cival_len, 1);
    // The single level reads column 1, as column 0 has no bits to walk.
    EXPECT_EQ(c->gby_col_poss[0], 1);
    EXPECT_EQ(put({0, 3}), 0);
    EXPECT_EQ(put({0, 9}), 1);
    EXPECT_EQ(c->gby_col_pos_2_cival_2_gby_ival[0][1], 0u);
    EXPECT_EQ(c->gby_col_pos_2_cival_2_gby_ival[1][1], 9u);

    int none[] = {0};
    // With no bits at all there is one possible key, which must still be new once and known
    // afterwards. This index is not in c, so the test drops it itself.
    COMBINED_IDX *all_zero = f_combined_idx_factory(1, none);
    char is_new;
    EXPECT_EQ(f_combined_idx_put(all_zero, Key{0}.data(), &is_new), 0);
    EXPECT_EQ(is_new, 'y');
    EXPECT_EQ(f_combined_idx_put(all_zero, Key{0}.data(), &is_new), 0);
    EXPECT_EQ(is_new, 'n');
    f_combined_idx_drop(all_zero);
}

TEST_F(CombinedIdx, EleventhGroupGrowsTheIvalTablesTenfold)
{
    int bits[] = {8, 8};
    c = f_combined_idx_factory(2, bits);
    // Groups 0 to 9 exactly fill the initial length of 10; the next put needs slot 10.
    for (unsigned int i = 0; i < 10; i++) put({i, i + 1});
    EXPECT_EQ(c->cival_2_gby_ival_len, 10);
    EXPECT_EQ(put({10, 11}), 10);
    EXPECT_EQ(c->cival_2_gby_ival_len, 100);
    for (unsigned int i = 0; i <= 10; i++) EXPECT_EQ(c->gby_col_pos_2_cival_2_gby_ival[1][i], i + 1);
}

TEST_F(CombinedIdx, EntryOfOneBillionIsFatal)
{
    int bits[] = {4};
    c = f_combined_idx_factory(1, bits);
    f_combined_idx_realloc(c, 0, 40);
    // Asking for entry 40 makes the level 80 long, and its last new slot must read -1.
    EXPECT_EQ(c->cival_lens[0], 80);
    EXPECT_EQ(c->cival_2_ival_smalls[0][79], -1);
    // The exit happens in a child process, so c stays valid here for TearDown.
    EXPECT_EXIT(f_combined_idx_realloc(c, 0, 1000000000), ::testing::ExitedWithCode(255), "ERROR 43-131");
}

// a hash group-by context "foo" that knows the keys whose first ival is 100 or more
int fake_context_marker;
void *fake_context(const char *name, int *gby_count)
{
    if (strcmp(name, "foo") != 0) return nullptr;
    *gby_count = 8;
    return &fake_context_marker;
}
// Ids are the first ival less 100, so 103 gives 3 and 105 gives 5; -1 means the context does not
// know the key.
int fake_get_id(void *hgb, unsigned int *ivals)
{
    EXPECT_EQ(hgb, &fake_context_marker);
    return ivals[0] >= 100 ? (int)(ivals[0] - 100) : -1;
}

TEST_F(CombinedIdx, KeysKnownToTheContextShareTheOneSequence)
{
    SELECT_HOOKS saved = select_hooks;
    // Must be set before the factory runs, since that is where the index picks up its context.
    select_hooks.hgb_context = fake_context;
    select_hooks.hgb_get_id = fake_get_id;
    int bits[] = {8, 3};
    c = f_combined_idx_factory(2, bits);
    // Restored before the assertion, which leaves the test at once on failure and would otherwise
    // leak the fake hooks into later tests.
    select_hooks = saved;
    ASSERT_EQ(c->hgb, &fake_context_marker);
    // Needed again because the lookup of ids happens during the puts.
    select_hooks.hgb_get_id = fake_get_id;
    char is_new;
    EXPECT_EQ(put({1, 1}), 0);            // walk
    EXPECT_EQ(put({103, 2}, &is_new), 1); // context id 3
    EXPECT_EQ(is_new, 'y');
    EXPECT_EQ(put({2, 1}), 2); // walk
    EXPECT_EQ(put({103, 2}, &is_new), 1);
    EXPECT_EQ(is_new, 'n');
    // Context id 5 becomes group 3, the next free number after the walk's 0 and 2 and the
    // context's 1.
    EXPECT_EQ(put({105, 0}), 3);
    EXPECT_EQ(put({1, 1}), 0);
    EXPECT_EQ(c->gby_col_pos_2_cival_2_gby_ival[0][3], 105u);
    select_hooks = saved;
}

} // namespace

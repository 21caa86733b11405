// Per-line where tests and group keys of the kernels over hand-filled thread
// records: which lines pass and are counted, which group line each accepted
// line gets under the booster and the group index, and the full-table stop.
#include <gtest/gtest.h>

#include <algorithm>

#include "kernels_block_env.h"

namespace
{

// two where conditions on two stored columns, one sum to see what reaches the aggregates
TEST(KernelBlockWhere, LinePassesOnlyWhenEveryMapSaysYes)
{
    struct Case {
        const char *name;
        unsigned int a, b;
        bool passes;
    } cases[] = {
        {"both pass", 11, 20, true},
        {"first fails", 12, 20, false},
        {"second fails", 11, 21, false},
        {"null code follows the map's byte at 4 (yes here)", 4, 20, true},
        {"null code on a map without it", 11, 4, false},
    };
    for (const Case &c : cases) {
        KbRecord r(1);
        std::vector<char> ma = kb_map(16, {4, 11}), mb = kb_map(32, {20});
        r.where(&r.p.read2[0], ma.data());
        r.where(&r.p.read2[1], mb.data());
        float v = 2.5f;
        double *s = r.sum(&v);
        r.booster(1);
        r.p.read2[0] = c.a;
        r.p.read2[1] = c.b;
        EXPECT_EQ(r.line(), c.passes ? KB_GO : KB_DROP) << c.name;
        EXPECT_EQ(r.l.irel_ok_count, c.passes ? 1u : 0u) << c.name;
        EXPECT_EQ(s[0], c.passes ? 2.5 : 0.0) << c.name;
        EXPECT_EQ(r.p.iline_gby_to_has_irel[0], c.passes ? (char)yes : (char)no) << c.name;
    }
}

TEST(KernelBlockWhere, WithoutConditionsEveryLineIsCounted)
{
    KbRecord r(4);
    r.booster(2);
    for (int i = 0; i < 3; i++) EXPECT_EQ(r.line(), KB_GO);
    f_kb_line_end(&r.p, &r.l);
    EXPECT_EQ(r.p.irel_ok_count, 3u);
}

// a pareto-split column: the where map is in pareto codes, the group key reads the ival
TEST(KernelBlockWhere, SplitColumnIsTestedOnItsCodeAndTranslatedForTheGroupKey)
{
    KbRecord r(4);
    unsigned int par_to_ival[6] = {10, 11, 12, 13, 4, 14};
    std::vector<char> map = kb_map(6, {1, 5});
    r.full(r.p.WHERE_fulls, &r.p.read2[0], par_to_ival, nullptr, false);
    r.where(&r.p.read2[0], map.data());
    r.gby(r.p.WHERE_fulls->ivals[0], 0);
    r.booster(16);
    r.p.read2[0] = 5;
    EXPECT_EQ(r.line(), KB_GO);
    EXPECT_EQ(*r.p.WHERE_fulls->ivals[0], 14u);
    EXPECT_EQ(r.p.small_ival_to_ival_gby[0], 14);
    r.p.read2[0] = 2; // translated too, then refused by the map
    EXPECT_EQ(r.line(), KB_DROP);
    EXPECT_EQ(r.l.irel_ok_count, 1u);
}

// a computed where column: the function reads its needed columns' cells and writes the first
void fn_sum_ivals(unsigned int **ivals, float **vals, int len, void *ctx)
{
    EXPECT_EQ(vals, nullptr);
    ivals[0][0] = ivals[0][0] + ivals[1][0];
}
void fn_keep(unsigned int **, float **, int, void *) {}

TEST(KernelBlockWhere, ComputedColumnIsTestedOnWhatItsFunctionWrote)
{
    struct Case {
        t_fn_computed_column fn;
        unsigned int a, b;
        bool passes;
    } cases[] = {
        {fn_sum_ivals, 10, 5, true},  // writes 15
        {fn_sum_ivals, 10, 6, false}, // writes 16
        {fn_keep, 15, 0, true},       // unchanged: its first needed column's ival
        {fn_keep, 16, 0, false},
    };
    for (const Case &c : cases) {
        KbRecord r(1);
        unsigned int to_ival[32];
        for (unsigned i = 0; i < 32; i++) to_ival[i] = i;
        r.full(r.p.WHERE_fulls, &r.p.read2[0], to_ival);
        r.full(r.p.WHERE_fulls, &r.p.read2[1], nullptr);
        r.fn(r.p.WHERE_fns, c.fn, {r.p.WHERE_fulls->ivals[0], r.p.WHERE_fulls->ivals[1]});
        std::vector<char> map = kb_map(32, {15});
        r.where(r.p.WHERE_fulls->ivals[0], map.data());
        r.booster(1);
        r.p.read2[0] = c.a;
        r.p.read2[1] = c.b;
        EXPECT_EQ(r.line(), c.passes ? KB_GO : KB_DROP) << c.a << "+" << c.b;
    }
}

// booster, map mode: the key packs the columns' ivals at their shifts
TEST(KernelBlockGroup, BoosterPacksTheKeyAndNumbersKeysInOrderSeen)
{
    KbRecord r(3);
    r.gby(&r.p.read2[0], 0);
    r.gby(&r.p.read2[1], 3);
    r.booster(256);
    float v = 1.0f;
    double *s = r.sum(&v);
    struct Line {
        unsigned int a, b, key;
        unsigned int g;
    } lines[] = {{5, 17, 5 | (17 << 3), 0}, {6, 17, 6 | (17 << 3), 1}, {5, 17, 5 | (17 << 3), 0}};
    for (const Line &ln : lines) {
        r.p.read2[0] = ln.a;
        r.p.read2[1] = ln.b;
        ASSERT_EQ(r.line(), KB_GO);
        EXPECT_EQ(r.l.ival_group_by, ln.g);
        EXPECT_EQ(r.p.ival_gby_to_small_ival[ln.key], (int)ln.g);
        EXPECT_EQ(r.p.small_ival_to_ival_gby[ln.g], (int)ln.key);
    }
    EXPECT_EQ(r.l.small_ival_count, 2);
    EXPECT_EQ(s[0], 2.0);
    EXPECT_EQ(s[1], 1.0);
}

// a re-coded group column groups on its new code, whose count sized its key bits
TEST(KernelBlockGroup, RecodedColumnGroupsOnItsNewCode)
{
    KbRecord r(8);
    std::vector<unsigned int> to_new(1000, 0);
    to_new[500] = to_new[900] = 1;
    to_new[700] = 2;
    r.gby(&r.p.read2[0], 0);
    r.gby(&r.p.read2[1], 2);
    r.p.GBY_ival_ival_to_ival_news[0] = to_new.data();
    r.booster(32);
    struct Line {
        unsigned int a, b, key, g;
    } lines[] = {{500, 5, 1 | (5 << 2), 0}, {900, 5, 1 | (5 << 2), 0}, {700, 5, 2 | (5 << 2), 1}};
    for (const Line &ln : lines) {
        r.p.read2[0] = ln.a;
        r.p.read2[1] = ln.b;
        ASSERT_EQ(r.line(), KB_GO);
        EXPECT_EQ(r.l.ival_group_by, ln.g) << ln.a;
        EXPECT_EQ(r.p.small_ival_to_ival_gby[ln.g], (int)ln.key) << ln.a;
    }
}

// one more key than the table holds: the scan stops and that line is not aggregated
TEST(KernelBlockGroup, FullBoosterTableStopsTheScan)
{
    KbRecord r(2);
    r.gby(&r.p.read2[0], 0);
    r.booster(64);
    float v = 1.0f;
    double *s = r.sum(&v);
    for (unsigned int key : {10u, 11u, 10u}) {
        r.p.read2[0] = key;
        ASSERT_EQ(r.line(), KB_GO);
    }
    r.p.read2[0] = 12;
    EXPECT_EQ(r.line(), KB_STOP);
    EXPECT_EQ(r.p.iindex_to_ival_gbys_is_full, QV_YES);
    EXPECT_EQ(s[0] + s[1], 3.0);
    EXPECT_EQ(r.p.ival_gby_to_small_ival[12], -1);
    EXPECT_EQ(r.l.irel_ok_count, 4u); // it passed the where tests
}

// run mode (the sequence column): each run of one key gets its own group line
TEST(KernelBlockGroup, RunModeGivesEachRunOfAKeyItsOwnLine)
{
    KbRecord r(4);
    r.gby(&r.p.read2[0], 0);
    r.booster(0);
    r.p.ival_gby_to_small_ival_needed_yn = 'n';
    std::vector<unsigned int> keys = {20, 20, 21, 20}, want = {0, 0, 1, 2};
    for (size_t i = 0; i < keys.size(); i++) {
        r.p.read2[0] = keys[i];
        ASSERT_EQ(r.line(), KB_GO);
        EXPECT_EQ(r.l.ival_group_by, want[i]) << i;
    }
    EXPECT_EQ(std::vector<int>(r.p.small_ival_to_ival_gby, r.p.small_ival_to_ival_gby + 3),
              std::vector<int>({20, 21, 20}));
    f_kb_line_end(&r.p, &r.l);
    EXPECT_EQ(r.p.small_ival_count, 3);
}

// indexed without group by: every accepted line its own group line from 10, up to the table's end;
// a detail select keeps each line's text columns with its line, a select of operators only keeps nothing
TEST(KernelBlockGroup, IndexedWithoutGroupByGivesEachLineTheNextLine)
{
    for (unsigned int columns : {0u, 2u}) {
        KbRecord r(13);
        for (unsigned int c = 0; c < columns; c++) r.gby(&r.p.read2[c], 4 * c);
        r.indexed(columns);
        r.p.no_group_by = QV_YES;
        for (unsigned int g = 10; g < 13; g++) {
            r.p.read2[0] = 20 + g, r.p.read2[1] = 40 + g;
            ASSERT_EQ(r.line(), KB_GO) << columns;
            EXPECT_EQ(r.l.ival_group_by, g) << columns;
            EXPECT_EQ(r.p.iline_gby_to_has_irel[g], (char)yes);
            if (columns == 0) {
                EXPECT_EQ(r.p.iindex_to_ival_gbys[g], nullptr);
                continue;
            }
            ASSERT_NE(r.p.iindex_to_ival_gbys[g], nullptr) << g;
            EXPECT_EQ(r.p.iindex_to_ival_gbys[g][0], 20 + g);
            EXPECT_EQ(r.p.iindex_to_ival_gbys[g][1], 40 + g);
        }
        EXPECT_EQ(r.line(), KB_STOP) << columns;
        EXPECT_EQ(r.p.gby_index->lval_count, 13u);
        EXPECT_EQ(r.p.iindex_to_ival_gbys_is_full, QV_YES);
    }
}

// indexed with and without the per-ival cache: same numbering, keys kept per new group line
TEST(KernelBlockGroup, IndexedNumbersKeysAndKeepsTheirValues)
{
    for (bool with_cache : {false, true}) {
        KbRecord r(20);
        r.gby(&r.p.read2[0], 0);
        r.gby(&r.p.read2[1], 4);
        r.indexed(2);
        if (with_cache) r.cache(1, 5);
        struct Line {
            unsigned int a, b, g;
        } lines[] = {{11, 20, 10}, {12, 20, 11}, {11, 20, 10}, {11, 21, 12}};
        for (const Line &ln : lines) {
            r.p.read2[0] = ln.a;
            r.p.read2[1] = ln.b;
            ASSERT_EQ(r.line(), KB_GO);
            EXPECT_EQ(r.l.ival_group_by, ln.g) << with_cache;
            ASSERT_NE(r.p.iindex_to_ival_gbys[ln.g], nullptr);
            EXPECT_EQ(r.p.iindex_to_ival_gbys[ln.g][0], ln.a);
            EXPECT_EQ(r.p.iindex_to_ival_gbys[ln.g][1], ln.b);
        }
        EXPECT_EQ(r.p.gby_index->lval_count, 13u);
    }
}

// the 101st key that shares the cached column's ival goes to the index and still gets the next line
TEST(KernelBlockGroup, CacheOverflowFallsBackToTheIndex)
{
    KbRecord r(300);
    r.gby(&r.p.read2[0], 0);
    r.gby(&r.p.read2[1], 8);
    r.indexed(2);
    r.cache(1, 5);
    r.p.read2[1] = 20;
    for (unsigned int i = 0; i < 101; i++) {
        r.p.read2[0] = 100 + i;
        ASSERT_EQ(r.line(), KB_GO);
        EXPECT_EQ(r.l.ival_group_by, 10 + i);
    }
    unsigned int **keys = r.p.GBY_ival_idx_to_gby_ivals_10[20];
    EXPECT_EQ(keys[KT_GBY_10 - 1][0], 199u);
    r.p.read2[0] = 200; // found again through the index
    ASSERT_EQ(r.line(), KB_GO);
    EXPECT_EQ(r.l.ival_group_by, 110u);
    r.p.read2[0] = 150; // found in the cache
    ASSERT_EQ(r.line(), KB_GO);
    EXPECT_EQ(r.l.ival_group_by, 60u);
    EXPECT_EQ(r.p.gby_index->lval_count, 111u);
}

} // namespace

// The where index, its reader (single reads and runs) and slice ends on a
// hand-built index, and its choice on the star's images (null values refused,
// the cheaper candidate kept, inefficient ones dropped, the irels sorted in a
// sequence context); the group-by method and table length, the booster never
// used for a key wider than 29 bits, and the rare plan's table sized from its
// own range.
#include <errno.h>

#include <algorithm>
#include <atomic>

#include "engine/executor_int.h"
#include "engine_plan_env.h"

namespace
{

// values 10 (pks 0 and 1, 2 and 1 irels), 11 (pk 2 with no irel), 12 (no
// pk), 13 (pk 3, 5 irels): positions 10..12 hold value 10, 13..17 value 13
struct HandIndex {
    unsigned int irels_sorted[8] = {100, 101, 102, 200, 201, 202, 203, 204};
    unsigned int irels_start[4] = {0, 2, 3, 3};
    unsigned int irels_len[4] = {2, 1, 0, 5};
    unsigned int pks_sorted[4] = {0, 1, 2, 3};
    unsigned int pks_start[14] = {};
    unsigned int pks_len[14] = {};
    WHERE_INDEX w{};
    HandIndex()
    {
        pks_start[10] = 0, pks_len[10] = 2;
        pks_start[11] = 2, pks_len[11] = 1;
        pks_start[12] = 3, pks_len[12] = 0;
        pks_start[13] = 3, pks_len[13] = 1;
        w.irels_sorted = irels_sorted;
        w.irels_start = irels_start;
        w.irels_len = irels_len;
        w.pks_sorted = pks_sorted;
        w.pks_start = pks_start;
        w.pks_len = pks_len;
        w.ival_count_index = 14;
        w.ivals = (unsigned int *)f_malloc_ok(4 * sizeof(unsigned int));
        w.ivals[0] = 10, w.ivals[1] = 11, w.ivals[2] = 12, w.ivals[3] = 13;
        w.ivals_len = 4;
        w.irel_count = 18;
    }
    ~HandIndex() { free(w.ivals); }
};

TEST(WhereIndexReader, ReadsEveryPositionAcrossEmptyRuns)
{
    HandIndex h;
    const std::vector<unsigned int> all = {100, 101, 102, 200, 201, 202, 203, 204};
    for (unsigned int from = 10; from < 18; from++) {
        WI_READER *r = f_where_index_reader_init(&h.w, from);
        ASSERT_NE(r, nullptr);
        std::vector<unsigned int> got;
        for (unsigned int p = from; p < 18; p++) got.push_back(f_where_index_get(r));
        EXPECT_EQ(got, std::vector<unsigned int>(all.begin() + (from - 10), all.end())) << "from " << from;
        f_where_index_reader_drop(r);
    }
    EXPECT_EQ(f_where_index_reader_init(nullptr, 10), nullptr);
}

TEST(WhereIndexReader, RunsOfAnyLengthGiveTheLinesOfSingleReads)
{
    HandIndex h;
    const std::vector<unsigned int> all = {100, 101, 102, 200, 201, 202, 203, 204};
    for (unsigned int run : {1u, 2u, 3u, 8u})
        for (unsigned int from = 10; from < 18; from++) {
            WI_READER *r = f_where_index_reader_init(&h.w, from);
            std::vector<unsigned int> got;
            // runs, each followed by a single read, up to the last position
            for (unsigned int p = from; p < 18;) {
                unsigned int n = std::min(run, 18 - p);
                std::vector<unsigned int> part(n);
                f_where_index_get_run(r, part.data(), n);
                got.insert(got.end(), part.begin(), part.end());
                p += n;
                if (p < 18) got.push_back(f_where_index_get(r)), p++;
            }
            EXPECT_EQ(got, std::vector<unsigned int>(all.begin() + (from - 10), all.end()))
                << "run " << run << " from " << from;
            f_where_index_reader_drop(r);
        }
}

TEST(WhereIndexReader, APositionTheIndexDoesNotHoldStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HandIndex h;
    for (unsigned int bad : {9u, 18u})
        EXPECT_EXIT(f_where_index_reader_init(&h.w, bad), ::testing::ExitedWithCode(255), "") << bad;
}

TEST(WhereIndexReader, QvParallelSlicesEndAfterTheValueThatHoldsTheirEnd)
{
    HandIndex h;
    const unsigned int cases[][2] = {{10, 13}, {11, 13}, {12, 13}, {13, 18}, {17, 18}, {18, 18}, {25, 25}};
    for (const auto &c : cases) EXPECT_EQ(f_where_index_qv_parallel(&h.w, c[0]), c[1]) << c[0];
}

// an index's lists of irels by key and of keys by value, w pointing at them
struct IndexLists {
    std::vector<unsigned int> irels_sorted, irels_start, irels_len, pks_sorted, pks_start, pks_len;
    WHERE_INDEX w{};
    void point()
    {
        w.irels_sorted = irels_sorted.data();
        w.irels_start = irels_start.data();
        w.irels_len = irels_len.data();
        w.pks_sorted = pks_sorted.data();
        w.pks_start = pks_start.data();
        w.pks_len = pks_len.data();
    }
};

// a larger index of keys pks (38 unless said): pk k holds the irels i
// (ascending unless reversed, every skip-th one left out) with
// i % (keys - 1) == k, spread to 10 + (i - 10) * stride, value k % 5 the pks k;
// the values listed in the order 3, 0, 4, 1, 2 and then 5, which has no pk
// (but twice_pk, unless KEYS); the last pk has no irel. Listed value by value
// and key by key, the irels jump back at every key.
struct BigIndex : IndexLists {
    static constexpr unsigned int KEYS = 38, VALUES = 6;
    unsigned int max_irel = 0;
    BigIndex(unsigned int last, unsigned int twice_pk = KEYS, unsigned int skip = 3, unsigned int stride = 1,
             unsigned int keys = KEYS, bool reversed = false)
    {
        irels_start.resize(keys);
        irels_len.resize(keys);
        pks_start.resize(VALUES);
        pks_len.resize(VALUES);
        for (unsigned int k = 0; k + 1 < keys; k++) {
            irels_start[k] = (unsigned int)irels_sorted.size();
            for (unsigned int i = 10 + k; i <= last; i += keys - 1)
                if (i % skip != 0) {
                    unsigned int irel = 10 + (i - 10) * stride;
                    irels_sorted.push_back(irel);
                    max_irel = std::max(max_irel, irel);
                }
            irels_len[k] = (unsigned int)irels_sorted.size() - irels_start[k];
            if (reversed) std::reverse(irels_sorted.begin() + irels_start[k], irels_sorted.end());
        }
        irels_start[keys - 1] = (unsigned int)irels_sorted.size();
        for (unsigned int v = 0; v < VALUES; v++) {
            pks_start[v] = (unsigned int)pks_sorted.size();
            for (unsigned int k = 0; k < keys; k++)
                if (k % 5 == v || (k == twice_pk && twice_pk != KEYS && v == 5)) pks_sorted.push_back(k);
            pks_len[v] = (unsigned int)pks_sorted.size() - pks_start[v];
        }
        point();
        w.ival_count_index = VALUES;
        const unsigned int order[VALUES] = {3, 0, 4, 1, 2, 5};
        w.ivals = (unsigned int *)f_malloc_ok(sizeof order);
        memcpy(w.ivals, order, sizeof order);
        w.ivals_len = VALUES;
        uint64_t count = MP_IREL_FIRST;
        for (unsigned int v : order)
            for (unsigned int k = pks_start[v]; k < pks_start[v] + pks_len[v]; k++)
                count += irels_len[pks_sorted[k]];
        w.irel_count = (unsigned int)count;
    }
    ~BigIndex() { free(w.ivals); }
    // the reader's walk sorted: what the sorted array must hold from position 10
    std::vector<unsigned int> walk_sorted()
    {
        std::vector<unsigned int> all(w.irel_count - MP_IREL_FIRST);
        WI_READER *r = f_where_index_reader_init(&w, MP_IREL_FIRST);
        f_where_index_get_run(r, all.data(), (unsigned int)all.size());
        f_where_index_reader_drop(r);
        std::sort(all.begin(), all.end());
        return all;
    }
};

TEST(WhereIndexSorted, GivesTheIrelsInAscendingOrderWhateverTheThreadsAndBound)
{
    struct Case {
        unsigned int last;     // the largest irel a key may hold
        unsigned int twice_pk; // a pk listed under a second value (its irels twice), or KEYS: none
        int bound;             // rel_count as max irel + bound
        unsigned int cpu_count;
        unsigned int skip = 3;              // every skip-th irel left out
        unsigned int stride = 1;            // the irels spread: a few to a word of the bitmap
        unsigned int keys = BigIndex::KEYS; // many: runs too short to be searched for each owner
        bool reversed = false;              // the runs descending: the search cannot find an owner's part
    };
    const Case cases[] = {
        {200000, BigIndex::KEYS, 1, 1},
        {200000, BigIndex::KEYS, 1, 2},
        {200000, BigIndex::KEYS, 1, 3},
        {200000, BigIndex::KEYS, 1, 7},
        {200001, BigIndex::KEYS, 64, 16},
        {5000, BigIndex::KEYS, 1, 8},
        {200000, BigIndex::KEYS, 0, 7},        // the largest irel outside the bound
        {200000, 4, 1000, 7},                  // pk 4's irels listed twice
        {150000, BigIndex::KEYS, 1, 5, 4},     // other irels, in the scratch lists the others leave
        {200000, BigIndex::KEYS, 1 << 23, 2},  // more owners than parts, all the irels the first's
        {4500000, BigIndex::KEYS, 1, 2, 2},    // more owners than parts, each with irels
        {100000, BigIndex::KEYS, 1, 4, 3, 70}, // most words with one irel or none
        {100000, 4, 1, 4, 3, 70},              // the same with pk 4's irels twice
        {20000, BigIndex::KEYS, 1 << 23, 3},   // a sparse owner whose irels fill their words
        {200000, BigIndex::KEYS, 1, 7, 3, 1, BigIndex::KEYS, true},
        {200000, 4, 1000, 7, 3, 1, BigIndex::KEYS, true},
        {200000, BigIndex::KEYS, 1, 7, 3, 1, 20001},
        {200000, BigIndex::KEYS, 0, 7, 3, 1, 20001},
        {200000, 4, 1000, 7, 3, 1, 20001},
        {200000, BigIndex::KEYS, 1, 7, 3, 1, 20001, true},
        {100000, BigIndex::KEYS, 1, 4, 3, 70, 20001},
        {200000, BigIndex::KEYS, 1 << 23, 2, 3, 1, 20001},
    };
    for (const Case &c : cases) {
        BigIndex h(c.last, c.twice_pk, c.skip, c.stride, c.keys, c.reversed);
        std::vector<unsigned int> want = h.walk_sorted();
        unsigned int *got = f_where_index_sorted(&h.w, h.max_irel + c.bound, c.cpu_count);
        ASSERT_NE(got, nullptr);
        std::vector<unsigned int> head(got, got + MP_IREL_FIRST),
            rest(got + MP_IREL_FIRST, got + h.w.irel_count);
        EXPECT_EQ(head, std::vector<unsigned int>(MP_IREL_FIRST, 0u)) << c.last << " " << c.cpu_count;
        EXPECT_EQ(rest, want) << "last " << c.last << " twice " << c.twice_pk << " bound " << c.bound
                              << " cpus " << c.cpu_count << " stride " << c.stride << " keys " << c.keys
                              << (c.reversed ? " reversed" : "");
        f_where_index_sorted_free(got); // kept: the next cases write over it, shorter and longer
    }
}

int _refused_start(pthread_t *, void *(*)(void *), void *)
{
    return EAGAIN;
}

std::atomic<unsigned int> _starts{0};
int _second_start_refused(pthread_t *thread, void *(*fn)(void *), void *arg)
{
    if (++_starts % 2 == 0) return EAGAIN;
    return pthread_create(thread, NULL, fn, arg);
}

// the kernel threads the sort asks for cannot all be started: those that run
// share the steps with the calling thread, and with none the caller sorts alone
TEST(WhereIndexSorted, ThreadsThatCannotStartLeaveTheirSharesToTheOthers)
{
    int (*saved)(pthread_t *, void *(*)(void *), void *) = f_ex_thread_start;
    for (auto start : {_refused_start, _second_start_refused}) {
        f_ex_pool_release(); // no kept thread: the sort must start its own
        f_ex_thread_start = start;
        BigIndex h(400000);
        std::vector<unsigned int> want = h.walk_sorted();
        unsigned int *got = f_where_index_sorted(&h.w, h.max_irel + 1, 8);
        f_ex_thread_start = saved;
        std::vector<unsigned int> rest(got + MP_IREL_FIRST, got + h.w.irel_count);
        EXPECT_EQ(rest, want) << (start == _refused_start ? "no thread" : "every second thread");
        free(got);
    }
}

// an index of one value whose keys hold the given runs, in this order
struct RunsIndex : IndexLists {
    unsigned int ival = 0;
    explicit RunsIndex(const std::vector<std::vector<unsigned int>> &runs)
    {
        for (const std::vector<unsigned int> &run : runs) {
            irels_start.push_back((unsigned int)irels_sorted.size());
            irels_sorted.insert(irels_sorted.end(), run.begin(), run.end());
            irels_len.push_back((unsigned int)run.size());
            pks_sorted.push_back((unsigned int)pks_sorted.size());
        }
        pks_start.push_back(0);
        pks_len.push_back((unsigned int)runs.size());
        point();
        w.ival_count_index = 1;
        w.ivals = &ival;
        w.ivals_len = 1;
        w.irel_count = MP_IREL_FIRST + (unsigned int)irels_sorted.size();
    }
};

// keys runs of about len lines each below spread, each ascending; the lines
// next to every power of two from 64 below view (the ends of the bitmap's
// words and owners) and the view's last line among them, the first at once in
// twice keys
std::vector<std::vector<unsigned int>> _spread_runs(unsigned int view, unsigned int spread, unsigned int keys,
                                                    unsigned int len, bool twice)
{
    std::vector<std::vector<unsigned int>> runs(keys);
    uint64_t x = 12345;
    for (uint64_t i = 0; i < (uint64_t)keys * len; i++) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        runs[(x >> 33) % keys].push_back(MP_IREL_FIRST +
                                         (unsigned int)((x >> 20) % (spread - MP_IREL_FIRST)));
    }
    std::vector<unsigned int> ends{view - 1};
    for (uint64_t p = 64; p + 1 < view; p *= 2)
        ends.insert(ends.end(), {(unsigned int)p - 1, (unsigned int)p});
    for (size_t e = 0; e < ends.size(); e++) runs[e % keys].push_back(ends[e]);
    if (twice) runs[keys / 2].push_back(ends[0]);
    for (std::vector<unsigned int> &run : runs) {
        std::sort(run.begin(), run.end());
        run.erase(std::unique(run.begin(), run.end()), run.end());
    }
    return runs;
}

// whatever way the order is made (one key's run searched, many short runs
// sparse or dense over the view), every irel comes out once in order, the
// lines at words' and owners' ends too; the kept scratch of a sort on a bigger
// view, or of one without a bitmap, serves the next
TEST(WhereIndexSorted, RunsShortOrLongSparseOrDenseGiveEveryIrelInOrder)
{
    struct Case {
        const char *name;
        unsigned int view, keys, len, bound; // rel_count: view + bound
        bool twice;                          // a line in two keys' runs
        unsigned int spread = 0;             // the lines below it hold the runs (0: the view)
    };
    const Case cases[] = {
        {"one key", 3000000, 1, 400000, 0, false},
        {"short runs, sparse", 40000000, 30000, 6, 0, false},
        {"short runs, dense", 1000000, 20000, 20, 0, false},
        {"sparse after dense on a smaller view", 40000000, 30000, 6, 0, false},
        {"dense after sparse", 1000000, 20000, 20, 0, false},
        {"sparse, a line twice", 40000000, 30000, 6, 0, true},
        {"dense, a line twice", 1000000, 20000, 20, 0, true},
        {"sparse, the last line outside the bound", 40000000, 30000, 6, (unsigned int)-1, false},
        {"few keys, sparse", 40000000, 40, 4000, 0, false},
        {"sparse, crowded in the first lines", 40000000, 3000, 40, 0, false, 2000000},
    };
    for (const Case &c : cases)
        for (unsigned int cpus : {1u, 3u, 8u}) {
            RunsIndex h(_spread_runs(c.view, c.spread != 0 ? c.spread : c.view, c.keys, c.len, c.twice));
            std::vector<unsigned int> want = h.irels_sorted;
            std::sort(want.begin(), want.end());
            unsigned int *got = f_where_index_sorted(&h.w, c.view + c.bound, cpus);
            std::vector<unsigned int> head(got, got + MP_IREL_FIRST),
                rest(got + MP_IREL_FIRST, got + h.w.irel_count);
            EXPECT_EQ(head, std::vector<unsigned int>(MP_IREL_FIRST, 0u)) << c.name << ", cpus " << cpus;
            EXPECT_TRUE(rest == want) << c.name << ", cpus " << cpus;
            f_where_index_sorted_free(got);
        }
}

// the star: shops s1, s3 are north (6 of 12 lines), product p3 is tools (4 lines)
class WhereChoice : public PlanTest
{
  protected:
    void SetUp() override
    {
        PlanTest::SetUp();
        star();
        saved_level_ = DEBUG_FUNCTION[QV_LOG_MAX_PERFORMANCE];
        DEBUG_FUNCTION[QV_LOG_MAX_PERFORMANCE] = 0; // the choice's progress lines
    }
    void TearDown() override
    {
        DEBUG_FUNCTION[QV_LOG_MAX_PERFORMANCE] = saved_level_;
        PlanTest::TearDown();
    }
    unsigned int saved_level_ = QV_LOG_OFF;
    // the often plan's index after the choice and the efficiency test
    void choose(const std::string &where, unsigned int rel_count,
                const std::function<void(MAX_PERF_FN_PARAM *often)> &check, bool sequence = false)
    {
        with_select("select sum(amount) from v where " + where, [&](SELECT *psel) {
            Plans pl(psel);
            ASSERT_NE(pl.often, nullptr) << pl.often_err;
            if (sequence) pl.often->sequence_context = pl.rare->sequence_context = QV_YES;
            unsigned int companion = f_max_perf_choose_where_index(pl.often, pl.rare, psel);
            EXPECT_EQ(companion, QV_NO);
            f_max_perf_where_index_efficiency(pl.often, psel, rel_count, companion);
            check(pl.often);
        });
    }
};

TEST_F(WhereChoice, TheCandidateReadingFewerIrelsWins)
{
    struct Case {
        const char *where;
        unsigned int irel_count; // 0: no index
        const char *line;
    };
    const Case cases[] = {
        {"region = 'north'", 16, "where_index irel_count : 6"},
        {"region = 'north' and family = 'tools'", 14, "winning where_index irel_count : 4"},
        {"family = 'tools' and region = 'north'", 14, "winning where_index irel_count : 4"},
        {"region in ('north','null')", 0, "where_index with null value, index can't be used"},
        {"region nin ('north')", 16, "where_index ivals_len"}, // the map form keeps null: no lines hold it
        {"amount = '3'", 0, nullptr},                          // the first table has no where-index images
    };
    for (const Case &c : cases)
        choose(c.where, 1000, [&](MAX_PERF_FN_PARAM *often) {
            if (c.irel_count == 0) {
                EXPECT_EQ(often->where_index, nullptr) << c.where;
            } else {
                ASSERT_NE(often->where_index, nullptr) << c.where;
                EXPECT_EQ(often->where_index->irel_count, c.irel_count) << c.where;
            }
            if (c.line != nullptr) {
                EXPECT_TRUE(logged(c.line)) << c.where << ": " << c.line;
            }
        });
}

// the index's condition needs no test on the lines it yields when each of
// them joins a dimension line holding a passing value
TEST_F(WhereChoice, AnIndexImpliesTheConditionItWasChosenFor)
{
    struct Case {
        const char *where;
        unsigned int where_pos; // the condition of the index
    };
    const Case cases[] = {
        {"region = 'north'", 0},
        {"region in ('north','south')", 0},
        {"region nin ('north')", 0}, // the map form, null passing: no shop holds it
        {"region = 'north' and family = 'tools'", 1},
        {"family = 'tools' and region = 'north'", 0},
        {"region in ('south','east') and region = 'north'", 0}, // a tie keeps the first
    };
    for (const Case &c : cases)
        choose(c.where, 1000, [&](MAX_PERF_FN_PARAM *often) {
            ASSERT_NE(often->where_index, nullptr) << c.where;
            EXPECT_EQ(often->where_index->where_pos, c.where_pos) << c.where;
            EXPECT_EQ(often->where_index->implies_where, QV_YES) << c.where;
        });
}

// a shop keyed by null: the join of a line with no shop is not the index's to
// answer, so the condition keeps its test
TEST_F(WhereChoice, AnIndexOverALineKeyedByNullImpliesNothing)
{
    insert(table("shops"), {{"null", "west"}});
    insert(table("f"), {{"null", "p1", "web", "5", "1"}, {"s2", "p2", "web", "6", "0"}});
    images(view("v"));
    choose("region = 'west'", 1000, [&](MAX_PERF_FN_PARAM *often) {
        ASSERT_NE(often->where_index, nullptr);
        EXPECT_EQ(often->where_index->implies_where, QV_NO);
    });
    choose("region = 'south'", 1000, [&](MAX_PERF_FN_PARAM *often) {
        ASSERT_NE(often->where_index, nullptr);
        EXPECT_EQ(often->where_index->implies_where, QV_YES);
    });
}

TEST_F(WhereChoice, AnIndexReadingTooLargeAShareIsDropped)
{
    struct Case {
        unsigned int rel_count, use_index, no_index;
        bool kept;
    };
    // the index of family = 'tools' holds 14 positions; USE_INDEX_LIMIT 2
    const Case cases[] = {{28, QV_NO, QV_NO, true},
                          {27, QV_NO, QV_NO, false},
                          {27, QV_YES, QV_NO, true},
                          {1000, QV_NO, QV_YES, false}};
    for (const Case &c : cases) {
        tag_.use_index = c.use_index;
        tag_.no_index = c.no_index;
        choose("family = 'tools'", c.rel_count, [&](MAX_PERF_FN_PARAM *often) {
            EXPECT_EQ(often->where_index != nullptr, c.kept)
                << c.rel_count << " " << c.use_index << c.no_index;
        });
    }
}

TEST_F(WhereChoice, InASequenceContextTheIrelsAreSorted)
{
    // 140 = 14 * USE_INDEX_WITH_SORT_LIMIT: kept; one less: dropped
    choose(
        "family = 'tools'", 139, [&](MAX_PERF_FN_PARAM *often) { EXPECT_EQ(often->where_index, nullptr); },
        true);
    choose(
        "family = 'tools'", 140,
        [&](MAX_PERF_FN_PARAM *often) {
            ASSERT_NE(often->where_index, nullptr);
            ASSERT_NE(often->where_index_sorted_irels, nullptr);
            WI_READER *r = f_where_index_reader_init(often->where_index, 10);
            std::vector<unsigned int> read;
            for (unsigned int p = 10; p < often->where_index->irel_count; p++)
                read.push_back(f_where_index_get(r));
            f_where_index_reader_drop(r);
            std::sort(read.begin(), read.end());
            const unsigned int *s = often->where_index_sorted_irels;
            EXPECT_EQ(std::vector<unsigned int>(s, s + 10), std::vector<unsigned int>(10, 0));
            EXPECT_EQ(std::vector<unsigned int>(s + 10, s + often->where_index->irel_count), read);
        },
        true);
}

TEST_F(WhereChoice, AnIndexLargerThanTheViewIsNotUsed)
{
    VIEW *v = view("v");
    unsigned int saved = v->mp_irel_count;
    v->mp_irel_count = 15;
    choose("region = 'north'", 1000,
           [&](MAX_PERF_FN_PARAM *often) { EXPECT_EQ(often->where_index, nullptr); });
    EXPECT_TRUE(logged("internal error for view: v"));
    v->mp_irel_count = saved;
}

// a select and its often plan for the group-by method alone
struct MethodCase {
    const char *what;
    std::vector<unsigned int> bits; // empty: no group by
    unsigned int rel_count;
    unsigned int index_irels = 0; // 0: no where index
    unsigned int is_internal = QV_NO, op = MP_OP_SUM, select_all = QV_NO, use_booster = QV_NO,
                 no_booster = QV_NO;
    int callback_limit = -1;
    // expected
    unsigned int no_booster_method;
    int64_t len, key_space;
};

struct MethodRig {
    SELECT sel{};
    GROUP_BY gby{};
    COL_INFO op_info{};
    COL_INFOS infos{};
    QV_TAG tag{};
    WHERE_INDEX index{};
    MAX_PERF_FN_PARAM P{};
    unsigned int bit_counts[MP_LIST_LEN] = {};
    unsigned int ops[MP_LIST_LEN] = {};
    explicit MethodRig(const MethodCase &c)
    {
        op_info.op = (int)c.op;
        infos.infos = &op_info;
        infos.init_len = 1;
        sel.pop_col_pos_to_infos = &infos;
        sel.op_col_count = 1;
        sel.pgby = &gby;
        gby.gby_col_count = (unsigned int)c.bits.size();
        sel.no_group_by = c.bits.empty() ? QV_YES : QV_NO;
        sel.is_internal = c.is_internal;
        sel.is_select_all = c.select_all;
        sel.callback_limit = c.callback_limit;
        sel.qv_tag = &tag;
        tag.use_booster = c.use_booster;
        tag.no_booster = c.no_booster;
        f_max_perf_fn_param_init(&P);
        P.select = &sel;
        P.no_group_by = sel.no_group_by;
        P.group_by_bit_counts = bit_counts;
        P.group_by_len = (unsigned int)c.bits.size();
        for (size_t g = 0; g < c.bits.size(); g++) bit_counts[g] = c.bits[g];
        P.exp_ops = ops;
        P.exp_len = 1;
        ops[0] = c.op;
        if (c.index_irels != 0) {
            index.irel_count = c.index_irels;
            P.where_index = &index;
        }
    }
};

TEST(GroupByMethod, BoosterForSmallKeysValueChecksAndRequestsIndexedOtherwise)
{
    qv_test_process_ready();
    ASSERT_EQ(MAX_GBY_BOOSTER_LEN, 200000);
    const unsigned int Y = QV_YES, N = QV_NO;
    const MethodCase cases[] = {
        {"12 bits", {12}, 1000010, 0, N, MP_OP_SUM, N, N, N, -1, N, 4096, 4096},
        {"10+9 bits", {10, 9}, 1000010, 0, N, MP_OP_SUM, N, N, N, -1, Y, 200000, 524288},
        {"10+9 bits, use_booster", {10, 9}, 1000010, 0, N, MP_OP_SUM, N, Y, N, -1, Y, 200000, 524288},
        {"20 bits", {20}, 300010, 0, N, MP_OP_SUM, N, N, N, -1, Y, 200000, 1048576},
        {"20 bits, select all", {20}, 300010, 0, N, MP_OP_SUM, Y, N, N, -1, N, 300010, 1048576},
        {"20 bits, use_booster", {20}, 300010, 0, N, MP_OP_SUM, N, Y, N, -1, N, 300010, 1048576},
        {"20 bits, use_booster, index", {20}, 300010, 5010, N, MP_OP_SUM, N, Y, N, -1, N, 5010, 1048576},
        {"20 bits, use_booster, no_booster", {20}, 300010, 0, N, MP_OP_SUM, N, Y, Y, -1, Y, 200000, 1048576},
        {"value check, 25 bits", {25}, 1000010, 0, Y, MP_OP_COUNT, N, N, N, -1, N, 1000010, 33554432},
        {"value check, 25 bits, no_booster",
         {25},
         1000010,
         0,
         Y,
         MP_OP_COUNT,
         N,
         N,
         Y,
         -1,
         N,
         1000010,
         33554432},
        {"value check, 29 bits", {29}, 1000010, 0, Y, MP_OP_COUNT, N, N, N, -1, N, 1000010, 536870912},
        // a wider key would index past the booster's map (or merge groups past 32 bits)
        {"value check, 30 bits", {30}, 1000010, 0, Y, MP_OP_COUNT, N, N, N, -1, Y, 200000, 1000000000},
        {"31 bits, select all", {31}, 1000010, 0, N, MP_OP_SUM, Y, N, N, -1, Y, 200000, 1000000000},
        {"no group by, callback 100", {}, 1000010, 0, N, MP_OP_SUM, N, N, N, 100, Y, 110, 0},
        {"no group by", {}, 1000010, 0, N, MP_OP_SUM, N, N, N, -1, Y, 200000, 0},
        {"no group by, callback 300000", {}, 1000010, 0, N, MP_OP_SUM, N, N, N, 300000, Y, 200000, 0},
        {"no group by, callback 100, 50 relations", {}, 50, 0, N, MP_OP_SUM, N, N, N, 100, Y, 50, 0},
    };
    for (const MethodCase &c : cases) {
        MethodRig rig(c);
        fn_max_perf_gby_booster(&rig.sel, &rig.P, c.rel_count);
        EXPECT_EQ(rig.P.gby_no_booster, c.no_booster_method) << c.what;
        EXPECT_EQ(rig.P.gby_booster_resultset_len, c.len) << c.what;
        EXPECT_EQ(rig.P.gby_booster_max_ival_group_by, c.key_space) << c.what;
        if (c.select_all == Y) {
            EXPECT_EQ(rig.sel.is_select_all, c.no_booster_method == N ? Y : N) << c.what;
        }
    }
}

TEST(GroupByMethod, AggregatesWithoutGroupColumnsKeepTheirOneBoosterLine)
{
    qv_test_process_ready();
    for (unsigned int no_booster : {QV_NO, QV_YES}) {
        MethodCase c{"aggregates only", {}, 1000010, 0, QV_NO, MP_OP_SUM, QV_NO, QV_NO,
                     no_booster,        -1, QV_NO,   1, 1};
        MethodRig rig(c);
        rig.sel.no_group_by = rig.P.no_group_by = QV_NO; // not a detail select: one group of every line
        fn_max_perf_gby_booster(&rig.sel, &rig.P, c.rel_count);
        EXPECT_EQ(rig.P.gby_no_booster, QV_NO) << no_booster;
        EXPECT_EQ(rig.P.gby_booster_resultset_len, 1) << no_booster;
        EXPECT_EQ(rig.P.gby_booster_max_ival_group_by, 1) << no_booster;
    }
}

TEST(GroupByMethod, TheRarePlanSizesItsTableFromItsOwnRange)
{
    qv_test_process_ready();
    const unsigned int Y = QV_YES, N = QV_NO;
    struct Case {
        MethodCase c;
        unsigned int rare_count;
        int64_t rare_len;
    };
    const Case cases[] = {
        // the often range read through an index of 5010 positions; the rare part holds 300010
        {{"booster, index", {20}, 1000010, 5010, N, MP_OP_SUM, N, Y, N, -1, N, 5010, 1048576},
         300010,
         300010},
        {{"booster, small key", {12}, 1000010, 0, N, MP_OP_SUM, N, N, N, -1, N, 4096, 4096}, 300010, 4096},
        {{"booster, few rare lines", {12}, 1000010, 0, N, MP_OP_SUM, N, N, N, -1, N, 4096, 4096}, 100, 100},
        {{"indexed", {10, 9}, 1000010, 0, N, MP_OP_SUM, N, N, N, -1, Y, 200000, 524288}, 300010, 200000},
        {{"no group by, few often lines", {}, 50, 0, N, MP_OP_SUM, N, N, N, -1, Y, 50, 0}, 1000, 1000},
        {{"no group by, callback 100", {}, 50, 0, N, MP_OP_SUM, N, N, N, 100, Y, 50, 0}, 1000, 110},
    };
    for (const Case &k : cases) {
        MethodRig rig(k.c);
        fn_max_perf_gby_booster(&rig.sel, &rig.P, k.c.rel_count);
        ASSERT_EQ(rig.P.gby_booster_resultset_len, k.c.len) << k.c.what;
        MAX_PERF_FN_PARAM rare;
        f_max_perf_fn_param_init(&rare);
        f_max_perf_gby_booster_rare(&rig.P, &rare, k.rare_count);
        EXPECT_EQ(rare.gby_no_booster, rig.P.gby_no_booster) << k.c.what;
        EXPECT_EQ(rare.gby_booster_max_ival_group_by, rig.P.gby_booster_max_ival_group_by) << k.c.what;
        EXPECT_EQ(rare.gby_booster_resultset_len, k.rare_len) << k.c.what;
    }
}

TEST(GroupByMethod, ValueCheckFormIsOneCountOrRankedSumOverOneGroupColumn)
{
    qv_test_process_ready();
    const unsigned int Y = QV_YES, N = QV_NO;
    struct Case {
        unsigned int internal, op;
        char cb;
        unsigned int gby, ops;
        unsigned int expected;
    };
    const Case cases[] = {
        {Y, MP_OP_COUNT, 0, 1, 1, Y}, {Y, MP_OP_SUM, 't', 1, 1, Y}, {Y, MP_OP_SUM, 'b', 1, 1, Y},
        {Y, MP_OP_SUM, 0, 1, 1, N},   {N, MP_OP_COUNT, 0, 1, 1, N}, {Y, MP_OP_COUNT, 0, 2, 1, N},
        {Y, MP_OP_COUNT, 0, 1, 2, N},
    };
    for (const Case &c : cases) {
        MethodCase m{"", std::vector<unsigned int>(c.gby, 4), 100, 0, c.internal, c.op, N, N, N, -1, N, 0, 0};
        MethodRig rig(m);
        rig.sel.cb_c_type = c.cb;
        rig.sel.op_col_count = c.ops;
        EXPECT_EQ(f_is_col_type_check(&rig.sel), c.expected)
            << c.internal << " op " << c.op << " cb " << c.cb << " gby " << c.gby << " ops " << c.ops;
    }
}

} // namespace

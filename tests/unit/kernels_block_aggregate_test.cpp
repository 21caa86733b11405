// The eight aggregate kinds of the kernels over hand-filled thread records:
// sum, min, max, avg, count, distinct count (first list, mark map, budget),
// unique and sequence count, one group line fed a sequence of codes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kernels_block_env.h"

namespace
{

// Short name that keeps the case tables readable; it is the code of a null.
const unsigned int N = IVAL_NULL;

// What one scanned line delivers to an aggregate: the code of the column and the value belonging
// to it.
struct Item {
    unsigned int code;
    float val;
};

// The four aggregates see the same lines, so one table holds the expected results for them
// together. In the third row the value 2 comes first with code 11 and again with 12; the maximum
// keeps 11, so an equal value does not replace the earlier one. In the last row, comparisons with
// NaN are false, so the 3 that follows cannot displace it.
TEST(KernelBlockAggregate, SumMinMaxAvgOverOneGroupLine)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char *name;
        std::vector<Item> items;
        double sum, min, max;
        unsigned int min_code, max_code;
        double avg_count;
    } cases[] = {
        {"only nulls", {{N, 0}, {N, 0}}, 0, 0, 0, N, N, 0},
        {"all negative", {{11, -3}, {12, -1}, {13, -7}}, -11, -7, -1, 13, 12, 3},
        {"equal extremes keep the earlier code", {{11, 2}, {12, 2}, {13, 1}}, 5, 1, 2, 13, 11, 3},
        {"a null adds its value 0 but no count", {{11, 5}, {N, 0}, {12, 9}}, 14, 5, 9, 11, 12, 2},
        {"a NaN taken first stays", {{11, nan}, {12, 3}}, NAN, NAN, NAN, 11, 11, 2},
    };
    for (const Case &c : cases) {
        KbRecord r(2);
        unsigned int code = 0;
        float val = 0;
        // The slots keep the addresses of code and val. Writing these two variables in the loop is
        // what feeds the next line to the kernels.
        double *s = r.sum(&val);
        KbRecord::Extreme mn = r.extreme(false, &code, &val), mx = r.extreme(true, &code, &val);
        KbRecord::Avg av = r.avg(&code, &val);
        r.l.ival_group_by = 1;
        for (const Item &it : c.items) {
            code = it.code;
            val = it.val;
            f_kb_sum<KT_FULL_SLOTS>(&r.p, &r.l);
            f_kb_min<KT_FULL_SLOTS>(&r.p, &r.l);
            f_kb_max<KT_FULL_SLOTS>(&r.p, &r.l);
            f_kb_avg<KT_FULL_SLOTS>(&r.p, &r.l);
        }
        // NaN is not equal to itself, so a plain comparison would fail the row whose expected
        // results are NaN.
        auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
        EXPECT_TRUE(same(s[1], c.sum)) << c.name << " sum " << s[1];
        EXPECT_TRUE(same(mn.res[1], c.min)) << c.name << " min " << mn.res[1];
        EXPECT_TRUE(same(mx.res[1], c.max)) << c.name << " max " << mx.res[1];
        EXPECT_EQ(mn.pivals[1], c.min_code) << c.name;
        EXPECT_EQ(mx.pivals[1], c.max_code) << c.name;
        EXPECT_TRUE(same(av.sum[1], c.sum)) << c.name;
        EXPECT_EQ(av.count[1], c.avg_count) << c.name;
        EXPECT_EQ(s[0], 0.0) << c.name << ": another group line";
        EXPECT_EQ(mn.pivals[0], N) << c.name;
    }
}

// a float running sum of a million tenths drifts by hundreds; the double one stays exact to 1e-6
TEST(KernelBlockAggregate, SumsRunInDoublePrecision)
{
    KbRecord r(1);
    float val = 0.1f;
    double *s = r.sum(&val);
    for (int i = 0; i < 1000000; i++) f_kb_sum<KT_SMALL_SLOTS>(&r.p, &r.l);
    // The expected value uses 0.1f widened to double, not 0.1. The rounding of the float input is
    // thus left out, and the tolerance measures the summing alone.
    EXPECT_NEAR(s[0], 1000000.0 * (double)0.1f, 1e-6);
}

// eleven sum columns: a full form runs them all, a specialised form (10 slots) never sees the eleventh
TEST(KernelBlockAggregate, EveryFilledSlotUpToTheFormsSlotCountRuns)
{
    KbRecord r(1);
    // The vector gets its full size at once because the slots keep pointers to its elements, which
    // growth would invalidate.
    std::vector<float> vals(11, 1.0f);
    std::vector<double *> rows;
    for (float &v : vals) rows.push_back(r.sum(&v));
    f_kb_sum<KT_FULL_SLOTS>(&r.p, &r.l);
    f_kb_sum<KT_SMALL_SLOTS>(&r.p, &r.l);
    // Slots 0 and 9 are summed by both forms, 1 + 1 = 2. Slot 10 is reached by the full form alone
    // and stays at 1.
    EXPECT_EQ(*rows[0], 2.0);
    EXPECT_EQ(*rows[9], 2.0);
    EXPECT_EQ(*rows[10], 1.0);
}

// Nulls are skipped by the three kinds. A, A, null, A, B, A therefore counts 5 and has the runs
// AAA, B, A, which gives 3: the null does not split the first run. The sequence count is about
// runs, not different codes, so A, B, A also gives 3.
TEST(KernelBlockAggregate, CountUniqueAndSequenceCount)
{
    const unsigned int A = 20, B = 21;
    struct Case {
        std::vector<unsigned int> codes;
        int64_t count;
        unsigned int unique_prev;
        bool non_unique;
        double runs;
        unsigned int first, last;
    } cases[] = {
        {{A, A, N, A, B, A}, 5, A, true, 3, A, A},
        {{A, A}, 2, A, false, 1, A, A},
        {{A, B, A}, 3, A, true, 3, A, A},
        {{N, A}, 1, A, false, 1, A, A},
        {{A, N}, 1, A, false, 1, A, A},
        {{N, N}, 0, N, false, 0, N, N},
    };
    for (const Case &c : cases) {
        KbRecord r(2);
        unsigned int code = 0;
        int64_t *cnt = r.count(&code);
        KbRecord::Unique u = r.unique(&code);
        RESULT_PARAM *seq = r.counts(&code);
        r.l.ival_group_by = 1;
        for (unsigned int x : c.codes) {
            code = x;
            f_kb_count<KT_SMALL_SLOTS>(&r.p, &r.l);
            f_kb_unique<KT_FULL_SLOTS>(&r.p, &r.l);
            f_kb_counts<KT_FULL_SLOTS>(&r.p, &r.l);
        }
        SCOPED_TRACE(testing::PrintToString(c.codes));
        EXPECT_EQ(cnt[1], c.count);
        EXPECT_EQ(u.prev[1], c.unique_prev);
        EXPECT_EQ(u.non_unique[1], c.non_unique ? (char)yes : (char)no);
        EXPECT_EQ(seq[1].cseq_result, c.runs);
        // First and last code of the sequence. With A followed by a null, the last code remains A.
        EXPECT_EQ(seq[1].cseq_first_ival, c.first);
        EXPECT_EQ(seq[1].cseq_prev_ival, c.last);
        EXPECT_EQ(cnt[0], 0);
        EXPECT_EQ(seq[0].cseq_result, 0.0);
    }
}

// Lists the marked codes in ascending order, so results compare directly with sorted lists. A
// record without a map gives an empty list.
std::vector<unsigned int> marked(const RESULT_PARAM &r)
{
    std::vector<unsigned int> m;
    // The map is made of plain char, which may be signed, so the byte is widened as unsigned
    // before it is compared.
    for (unsigned int c = 0; r.ival_to_yes && c < r.ival_to_yes_len; c++)
        if ((unsigned char)r.ival_to_yes[c] == yes) m.push_back(c);
    return m;
}

// codes 10..1999: first list of 20, mark list of 200
TEST(KernelBlockAggregate, DistinctCountFillsTheFirstListThenTheMap)
{
    // The first list takes codes as they come: 11, 11, null, 12 fills three places. Twenty times
    // 30 fills it to the end, and the 21st code creates the map. From there on a repeat is not
    // listed again, so 30, 31, 30 leaves the marks and the mark list at 30 and 31.
    struct Case {
        const char *name;
        std::vector<unsigned int> codes;
        unsigned int first_pos;
        bool has_map;
        std::vector<unsigned int> marked, mark_list;
    } cases[] = {
        {"fewer codes than the list: no map, repeats kept", {11, 11, N, 12}, 3, false, {}, {}},
        {"exactly the capacity: list full, still no map",
         std::vector<unsigned int>(20, 30),
         20,
         false,
         {},
         {}},
        {"the next code makes the map",
         [] {
             std::vector<unsigned int> v(20, 30);
             v.insert(v.end(), {30, 31, 30});
             return v;
         }(),
         20,
         true,
         {30, 31},
         {30, 31}},
    };
    for (const Case &c : cases) {
        KbRecord r(1);
        unsigned int code = 0;
        // The highest code 1999 means 2000 codes, hence 2000 / 100 = 20 places in the first list
        // and 2000 / 10 = 200 in the mark list.
        RESULT_PARAM *row = r.countd(&code, 1999);
        for (unsigned int x : c.codes) {
            code = x;
            ASSERT_EQ(f_kb_countd<KT_SMALL_SLOTS>(&r.p, &r.l), KB_GO) << c.name;
        }
        EXPECT_EQ(row->countd_first_ivals_pos, c.first_pos) << c.name;
        EXPECT_EQ(row->ival_to_yes != nullptr, c.has_map) << c.name;
        EXPECT_EQ(marked(*row), c.marked) << c.name;
        EXPECT_EQ(std::vector<unsigned int>(row->ival_to_yes_ivals,
                                            row->ival_to_yes_ivals + row->ival_to_yes_ivals_pos),
                  c.mark_list)
            << c.name;
    }
}

// more distinct codes after the first list than the mark list holds: the map still marks them all
TEST(KernelBlockAggregate, DistinctCountMapOutgrowsItsMarkList)
{
    KbRecord r(1);
    unsigned int code = 0;
    // Codes 10 to 19 fill the first list, 20 to 29 the mark list, and 30 to 39 are found in the
    // map alone.
    RESULT_PARAM *row = r.countd(&code, 99); // first list 10, mark list 10
    for (unsigned int x = 10; x < 40; x++) {
        code = x;
        ASSERT_EQ(f_kb_countd<KT_FULL_SLOTS>(&r.p, &r.l), KB_GO);
    }
    EXPECT_EQ(row->ival_to_yes_ivals_pos, row->ival_to_yes_ivals_len);
    // Twenty and not thirty: the codes held in the first list are not carried over into the map.
    EXPECT_EQ(marked(*row).size(), 20u);
    EXPECT_EQ(row->ival_to_yes_ivals[9], 29u);
}

// the budget: the line that needs memory beyond it stops the scan and stores nothing
TEST(KernelBlockAggregate, DistinctCountBudgetStopsTheScan)
{
    KbRecord r(2);
    unsigned int code = 0;
    RESULT_PARAM *row = r.countd(&code, 99); // 40 bytes of first list per group line
    // Must be set after the record is built, because the constructor runs f_kb_line_start, which
    // computes its own budget.
    r.l.max_countd = 60;
    code = 11;
    r.l.ival_group_by = 0;
    ASSERT_EQ(f_kb_countd<KT_FULL_SLOTS>(&r.p, &r.l), KB_GO);
    r.l.ival_group_by = 1;
    EXPECT_EQ(f_kb_countd<KT_FULL_SLOTS>(&r.p, &r.l), KB_STOP);
    EXPECT_EQ(r.p.iindex_to_ival_gbys_is_full, QV_YES);
    EXPECT_EQ(row[0].countd_first_ivals_pos, 1u);
    // The list was already allocated and counted when the scan stopped, which is why size_countd
    // shows 80. It holds no code, and the record's destructor frees it.
    EXPECT_NE(row[1].countd_first_ivals, nullptr);
    EXPECT_EQ(row[1].countd_first_ivals_pos, 0u);
    EXPECT_EQ(r.l.size_countd, 80);
}

// the budget a run starts with: CPU_COUNT x the parameter / threads of the select
TEST(KernelBlockAggregate, DistinctCountBudgetIsSharedByTheSelectsThreads)
{
    KbRecord r(1);
    for (unsigned int threads : {1u, 4u}) {
        r.p.thread_count = threads;
        // The constructor has computed the budget for one thread, so the start has to run again
        // after the thread count changes. The start also resets the used size to 0.
        f_kb_line_start(&r.p, &r.l);
        EXPECT_EQ(r.l.max_countd, (int64_t)CPU_COUNT * MAX_COUNT_DISTINCT_THREAD_SIZE / threads);
        EXPECT_EQ(r.l.size_countd, 0);
    }
}

} // namespace

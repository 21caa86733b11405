// The merge of kernel-thread records built by hand: one group numbering over
// every thread in both numbering modes, every aggregate, the group-table
// overflow and the distinct-count budget, top and bottom limits, the count
// callback and the value-check form.
#include "select_merge_env.h"

namespace
{

// Two group columns come first, then five operators. Their order matters because the index e in
// value(s, e, i) counts operators alone, so sum is 0 and avg is 4.
const char *GROUPED = "select shop , kind , sum ( amount ) , count ( amount ) , min ( amount ) , max ( "
                      "amount ) , avg ( amount ) "
                      "from v group by shop , kind";

TEST_F(MergeTest, ThreadsShareOneNumberingInArrivalOrderWithEveryAggregateMerged)
{
    SELECT *s = parse(GROUPED);
    ASSERT_NE(s, nullptr);
    const unsigned int x = ival("sys#type#t#shop", "x"), y = ival("sys#type#t#shop", "y");
    const unsigned int b = ival("sys#type#t#kind", "b"), a = ival("sys#type#t#kind", "a"),
                       c = ival("sys#type#t#kind", "c");
    // Packs a pair in the layout the booster calls below declare with {8, 8}: shop in the low 8
    // bits, kind in the next 8. The shift binds tighter than the or. A shop ival of 256 or more
    // would spill into the kind.
    auto key = [](unsigned int shop, unsigned int kind) { return (int)(shop | kind << 8); };
    // One operator code per operator of the statement, in the same order: 0 for sum, 4 for count,
    // 1 for min, 2 for max and 3 for avg. The last argument is the number of lines in the record.
    ThreadRecord t1(s, {0, 4, 1, 2, 3}, 2), t2(s, {0, 4, 1, 2, 3}, 2);
    t1.booster({key(x, b), key(y, a)}, {8, 8});
    t2.booster({key(y, a), key(x, c)}, {8, 8});
    t1.set_results(0, {5, 3}), t2.set_results(0, {4, 2});
    t1.set_counts(1, {2, 1}), t2.set_counts(1, {2, 1});
    // Min and max carry a second array beside their values, but the checks below read the values
    // alone: for (y, a) the smaller of 3 and 2 is 2, and the larger of 3 and 7 is 7.
    t1.set_results(2, {1, 3}), t1.set_prev(2, {10, 11}), t2.set_results(2, {2, 9}), t2.set_prev(2, {10, 12});
    t1.set_results(3, {4, 3}), t1.set_prev(3, {12, 11}), t2.set_results(3, {7, 9}), t2.set_prev(3, {11, 12});
    // An average arrives as a sum and a count, because averages of parts cannot be averaged again.
    // For (y, a) the sums 3 and 4 over the counts 1 and 2 give 7 / 3, where the mean of the
    // threads' averages 3 and 2 would be 2.5.
    t1.set_results(4, {5, 3}), t1.set_result2s(4, {2, 1}), t2.set_results(4, {4, 2}),
        t2.set_result2s(4, {2, 1});
    ASSERT_EQ(merge(s, {&t1, &t2}), 0u);

    ASSERT_EQ(s->pgby->iline_gby_count, 3u) << "the key met by both threads is one group";
    // Order of first arrival: the two lines of the first thread, then (x, c), the one key that the
    // second thread adds.
    const unsigned int groups[3][2] = {{x, b}, {y, a}, {x, c}};
    for (unsigned int i = 0; i < 3; i++) {
        EXPECT_EQ(group_ival(s, 0, i), groups[i][0]) << "line " << i;
        EXPECT_EQ(group_ival(s, 1, i), groups[i][1]) << "line " << i;
    }
    // Rows are operators and columns are merged lines. The middle column joins both threads, as in
    // sum 3 + 4 = 7 and count 1 + 2 = 3. The outer columns come from one thread each and must pass
    // through unchanged.
    const double expected[5][3] = {{5, 7, 2}, {2, 3, 1}, {1, 2, 9}, {4, 7, 9}, {2.5, 7.0 / 3, 2}};
    const char *names[5] = {"sum", "count", "min", "max", "avg"};
    for (unsigned int e = 0; e < 5; e++)
        for (unsigned int i = 0; i < 3; i++)
            EXPECT_DOUBLE_EQ(value(s, e, i), expected[e][i]) << names[e] << " " << i;
}

TEST_F(MergeTest, IndexModeFindsEachGroupOnceWhicheverNumberingItUses)
{
    const unsigned int x = ival("sys#type#t#shop", "x"), y = ival("sys#type#t#shop", "y"),
                       z = ival("sys#type#t#shop", "z");
    // The numbering mode is a global, so its value is kept here and put back after both passes.
    char saved = ACTIVATE_NEW_DEV;
    for (char combined : {'n', 'y'}) {
        ACTIVATE_NEW_DEV = combined;
        SELECT *s = parse("select shop , count ( amount ) from v group by shop");
        ASSERT_NE(s, nullptr);
        ThreadRecord t1(s, {4}, 12), t2(s, {4}, 12);
        bool ids = combined == 'y'; // the threads' lines are then their combined ids, from 0
        t1.indexed({{x}, {y}}, 1, ids);
        t2.indexed({{y}, {z}}, 1, ids);
        size_t at = ids ? 0 : 10;
        std::vector<int64_t> c1(12, 0), c2(12, 0);
        // The counts must sit on the lines where indexed placed the groups. Shop y has 3 on the
        // first thread's second line and 4 on the second thread's first line, so its merged count
        // is 7.
        c1[at] = 2, c1[at + 1] = 3, c2[at] = 4, c2[at + 1] = 1;
        t1.set_counts(0, c1), t2.set_counts(0, c2);
        ASSERT_EQ(merge(s, {&t1, &t2}), 0u) << combined;
        ASSERT_EQ(s->pgby->iline_gby_count, 3u) << combined;
        const unsigned int shops[3] = {x, y, z};
        const double counts[3] = {2, 7, 1};
        for (unsigned int i = 0; i < 3; i++) {
            EXPECT_EQ(group_ival(s, 0, i), shops[i]) << combined;
            EXPECT_DOUBLE_EQ(value(s, 0, i), counts[i]) << combined;
        }
    }
    ACTIVATE_NEW_DEV = saved;
}

// more groups than a first key table, or a first room for their ivals, holds:
// each key is still found once, in arrival order, with its own ivals, however
// often the table and the room grow
TEST_F(MergeTest, IndexModeKeepsFindingEveryKeyAsTheGroupsGrow)
{
    char saved = ACTIVATE_NEW_DEV;
    ACTIVATE_NEW_DEV = 'n';
    SELECT *s = parse("select shop , kind , count ( amount ) from v group by shop , kind");
    ASSERT_NE(s, nullptr);
    // The windows overlap by half: thread 0 holds keys 0 to 399, thread 1 holds 200 to 599 and
    // thread 2 holds 400 to 799. The later threads therefore bring both known and new keys, and 2
    // * 200 + 400 = 800 distinct keys remain.
    const unsigned int per_thread = 400, step = 200, threads = 3;
    std::vector<std::unique_ptr<ThreadRecord>> records;
    for (unsigned int r = 0; r < threads; r++) {
        records.push_back(std::make_unique<ThreadRecord>(s, std::vector<unsigned int>{4}, 10 + per_thread));
        std::vector<std::vector<unsigned int>> groups;
        // The shop ival alone makes a key distinct, while the kind repeats after seven keys.
        // Checking both columns later shows whether a line kept its own pair when the room for
        // ivals was enlarged.
        for (unsigned int i = r * step; i < r * step + per_thread; i++)
            groups.push_back({IVAL_FIRST + i, i % 7});
        records[r]->indexed(groups, 2);
        // A count of 1 on each line turns the merged count into the number of threads that held
        // the key.
        records[r]->set_counts(0, std::vector<int64_t>(10 + per_thread, 1));
    }
    ASSERT_EQ(merge(s, {records[0].get(), records[1].get(), records[2].get()}), 0u);
    const unsigned int keys = (threads - 1) * step + per_thread;
    ASSERT_EQ(s->pgby->iline_gby_count, keys);
    // Line i must hold key i: thread 0 brings keys 0 to 399 in order, thread 1 adds 400 to 599 and
    // thread 2 adds 600 to 799, so arrival order equals key order.
    for (unsigned int i = 0; i < keys; i++) {
        EXPECT_EQ(group_ival(s, 0, i), IVAL_FIRST + i) << i;
        EXPECT_EQ(group_ival(s, 1, i), i % 7) << i;
        unsigned int seen_by = 0;
        // Counts the windows that contain key i. Key 100 lies in thread 0 alone and gives 1; key
        // 250 lies in threads 0 and 1 and gives 2.
        for (unsigned int r = 0; r < threads; r++) seen_by += i >= r * step && i < r * step + per_thread;
        EXPECT_DOUBLE_EQ(value(s, 0, i), seen_by) << i;
    }
    ACTIVATE_NEW_DEV = saved;
}

TEST_F(MergeTest, AKeyMetInSeveralRunsOfOneThreadKeepsEveryRun)
{
    SELECT *s = parse("select shop , sum ( amount ) , count ( amount ) from v group by shop");
    ASSERT_NE(s, nullptr);
    ThreadRecord t(s, {0, 4}, 3);
    t.booster({10, 11, 10}, {8}); // run mode: key 10, then 11, then 10 again
    t.p.ival_gby_to_small_ival_needed_yn = 'n';
    // Key 10 adds up its two runs: sum 1 + 4 = 5 and count 1 + 2 = 3. Storing the later run over
    // the earlier one would leave 4 and 2. Key 11 keeps its single run.
    t.set_results(0, {1, 2, 4}), t.set_counts(1, {1, 1, 2});
    ASSERT_EQ(merge(s, {&t}), 0u);
    ASSERT_EQ(s->pgby->iline_gby_count, 2u);
    EXPECT_DOUBLE_EQ(value(s, 0, 0), 5.0);
    EXPECT_DOUBLE_EQ(value(s, 1, 0), 3.0);
    EXPECT_DOUBLE_EQ(value(s, 0, 1), 2.0);
}

TEST_F(MergeTest, WithoutGroupByEveryLineOfEveryThreadIsALineInThreadOrder)
{
    SELECT *s = parse("select shop , amount from v");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->op_col_count, 1u) << "a detail number column is summed per line";
    ASSERT_EQ(s->pgby->gby_col_count, 1u) << "a detail text column is kept per line";
    const unsigned int x = ival("sys#type#t#shop", "x"), y = ival("sys#type#t#shop", "y");
    ThreadRecord t1(s, {0}, 12), t2(s, {0}, 11);
    // The first thread holds shop x twice, so a merge that looked keys up here would fold its two
    // lines into one.
    t1.indexed({{x}, {x}}, 1), t2.indexed({{y}}, 1);
    // This setting makes the merge append lines without searching for their keys. Both records
    // need it, as each thread brings its own parameters.
    t1.p.no_group_by = t2.p.no_group_by = QV_YES;
    t1.set_results(0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2});
    t2.set_results(0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3});
    ASSERT_EQ(merge(s, {&t1, &t2}), 0u);
    ASSERT_EQ(s->pgby->iline_gby_count, 3u) << "equal values stay lines of their own";
    const unsigned int shops[3] = {x, x, y};
    for (unsigned int i = 0; i < 3; i++) {
        EXPECT_DOUBLE_EQ(value(s, 0, i), i + 1.0);
        EXPECT_EQ(group_ival(s, 0, i), shops[i]);
    }
}

TEST_F(MergeTest, OperatorsWithoutGroupColumnMakeOneLineInEitherMode)
{
    for (bool indexed : {false, true}) {
        SELECT *s = parse("select sum ( amount ) , count ( amount ) from v");
        ASSERT_NE(s, nullptr);
        ThreadRecord t1(s, {0, 4}, 11), t2(s, {0, 4}, 11);
        if (indexed) { // the kernels' dictionary answers 4 for the empty key of every line
            t1.indexed({}, 0), t2.indexed({}, 0);
            // Set to the opposite of the detail select above: lines without a group column must
            // fold into one group here, not stay apart.
            t1.p.no_group_by = t2.p.no_group_by = QV_NO;
            t1.flags[4] = t2.flags[4] = (char)yes;
        } else {
            t1.booster({0}, {}), t2.booster({0}, {});
        }
        size_t line = indexed ? 4 : 0;
        std::vector<double> r1(11, 0), r2(11, 0);
        std::vector<int64_t> c1(11, 0), c2(11, 0);
        r1[line] = 5, r2[line] = 7, c1[line] = 2, c2[line] = 3;
        t1.set_results(0, r1), t2.set_results(0, r2), t1.set_counts(1, c1), t2.set_counts(1, c2);
        ASSERT_EQ(merge(s, {&t1, &t2}), 0u) << indexed;
        ASSERT_EQ(s->pgby->iline_gby_count, 1u) << indexed;
        EXPECT_DOUBLE_EQ(value(s, 0, 0), 12.0) << indexed;
        EXPECT_DOUBLE_EQ(value(s, 1, 0), 5.0) << indexed;
    }
}

TEST_F(MergeTest, MoreGroupsThanTheTablesHoldFailUnlessARowLimitExplainsThem)
{
    // A callback_limit of -1 stands for no row limit. Both cases overflow in the same way, and the
    // limit alone decides between an error and a shortened result.
    struct Case {
        const char *what;
        int callback_limit;
        unsigned int err, lines;
    } cases[] = {{"no row limit: the result would be partial", -1, QV_ERR_TOO_MANY_GROUPS, 0},
                 {"a limit of 2 rows: capacity 12 is the limit's", 2, 0, 12}};
    for (const Case &c : cases) {
        SELECT *s = parse("select shop , count ( amount ) from v group by shop");
        ASSERT_NE(s, nullptr);
        s->callback_limit = c.callback_limit;
        ThreadRecord t1(s, {4}, 17), t2(s, {4}, 17);
        std::vector<std::vector<unsigned int>> g1, g2;
        // The key ranges 100 to 106 and 200 to 206 do not meet, so the threads bring 14 distinct
        // groups against a capacity of 12. Shared keys would shrink the total and could hide the
        // overflow.
        for (unsigned int k = 0; k < 7; k++) g1.push_back({100 + k}), g2.push_back({200 + k});
        t1.indexed(g1, 1), t2.indexed(g2, 1);
        t1.set_counts(0, std::vector<int64_t>(17, 1)), t2.set_counts(0, std::vector<int64_t>(17, 1));
        t1.p.gby_booster_resultset_len = t2.p.gby_booster_resultset_len = 12; // one run: 12 in all
        EXPECT_EQ(merge(s, {&t1, &t2}), c.err) << c.what;
        // The line count is checked for the accepted case alone, since a failed merge promises no
        // lines.
        if (c.err == 0) {
            EXPECT_EQ(s->pgby->iline_gby_count, c.lines) << c.what;
        }
    }
}

TEST_F(MergeTest, AFlaggedThreadIsAPartialResultUnlessItsTableIsFullUnderARowLimit)
{
    // A thread raises the same flag for two causes, and the number of lines it used tells them
    // apart: 12 lines reach the capacity of 12, while 11 do not. A full table is excused by a row
    // limit; a spent budget is an error with or without one.
    struct Case {
        const char *what;
        int callback_limit;
        int lines_used; // index lines the thread numbered, 10 reserved ones included
        unsigned int err;
    } cases[] = {
        {"distinct-count budget spent under a row limit", 2, 11, QV_ERR_TOO_MANY_GROUPS},
        {"distinct-count budget spent without row limit", -1, 11, QV_ERR_TOO_MANY_GROUPS},
        {"group table full under a row limit", 2, 12, 0},
    };
    for (const Case &c : cases) {
        SELECT *s = parse("select shop , countdistinct ( kind ) from v group by shop");
        ASSERT_NE(s, nullptr);
        s->callback_limit = c.callback_limit;
        ThreadRecord t(s, {5}, c.lines_used);
        std::vector<std::vector<unsigned int>> groups;
        // The loop starts after the reserved lines, so 11 lines used mean one group and 12 mean
        // two.
        for (int k = IVAL_FIRST; k < c.lines_used; k++) groups.push_back({(unsigned int)(100 + k)});
        t.indexed(groups, 1);
        // The distinct count keeps its state per index line, so the reserved lines need an entry
        // too.
        t.result_params(0, (size_t)c.lines_used);
        t.p.gby_booster_resultset_len = 12; // the limit's capacity when the limit is 2
        t.p.iindex_to_ival_gbys_is_full = QV_YES;
        // The check takes bare parameter blocks, so it can be called before the merge and apart
        // from it. Both have to give the same answer for one thread.
        MAX_PERF_FN_PARAM *list[] = {&t.p};
        EXPECT_EQ(f_max_perf_post_select_full_check(s, list, 1), c.err) << c.what;
        EXPECT_EQ(merge(s, {&t}), c.err) << c.what << ": the merge itself refuses a partial result";
    }
}

TEST_F(MergeTest, UniqueAndCountSequenceJoinTheThreadsSlices)
{
    const unsigned int A = 11, B = 12;
    // What one thread knows about its slice of a group. The unique value is void once broken is
    // 'y'. First and last are the values at the slice's edges, and runs counts the stretches of
    // equal values between them.
    struct Slice {
        unsigned int unique_ival;
        char broken;
        unsigned int first, last;
        double runs;
        char rare;
    };
    // Runs add up, less one where a slice begins with the value the previous one ended on: A then
    // A gives 3 + 2 - 1 = 4, A then B gives 3 + 2 = 5. A slice of nulls must leave the last value
    // standing, so 3 + 0 + 2 still loses one. A rare slice is added whole: 3 + 1 = 4.
    struct Case {
        const char *what;
        std::vector<Slice> slices;
        unsigned int unique;
        double runs;
    } cases[] = {
        {"A then B: not unique; border A|B is two runs",
         {{A, 'n', A, A, 3, 'n'}, {B, 'n', B, A, 2, 'n'}},
         IVAL_NULL,
         5},
        {"A then A: unique; the run over the border counts once",
         {{A, 'n', B, A, 3, 'n'}, {A, 'n', A, B, 2, 'n'}},
         A,
         4},
        {"a broken slice stays broken", {{A, 'y', A, A, 1, 'n'}, {B, 'n', B, B, 1, 'n'}}, IVAL_NULL, 2},
        {"a slice without value leaves the other's",
         {{IVAL_NULL, 'n', IVAL_NULL, IVAL_NULL, 0, 'n'}, {A, 'n', A, A, 1, 'n'}},
         A,
         1},
        {"a middle slice of nulls only: the run around it counts once",
         {{A, 'n', B, A, 3, 'n'}, {IVAL_NULL, 'n', IVAL_NULL, IVAL_NULL, 0, 'n'}, {A, 'n', A, B, 2, 'n'}},
         A,
         4},
        {"a rare slice is never joined to its neighbour",
         {{A, 'n', B, A, 3, 'n'}, {A, 'n', A, A, 1, 'y'}},
         A,
         4},
    };
    for (const Case &c : cases) {
        SELECT *s = parse("select shop , unique ( kind ) , countsequence ( kind ) from v group by shop");
        ASSERT_NE(s, nullptr);
        std::vector<std::unique_ptr<ThreadRecord>> recs;
        std::vector<ThreadRecord *> list;
        for (const Slice &sl : c.slices) {
            // The merge works on raw pointers, so recs must own the records until it has run. They
            // sit on the heap, which keeps the pointers in list valid when recs grows.
            recs.emplace_back(new ThreadRecord(s, {8, 10}, 1));
            ThreadRecord &r = *recs.back();
            r.booster({(int)ival("sys#type#t#shop", "x")}, {8});
            // The unique operator reads its value and its broken flag from two separate arrays,
            // while the sequence count, operator 1, reads the result parameters filled below.
            r.set_prev(0, {sl.unique_ival});
            r.set_non_unique(0, {sl.broken == 'y' ? (char)yes : (char)no});
            RESULT_PARAM &rp = r.result_params(1, 1)[0];
            rp.cseq_first_ival = sl.first, rp.cseq_prev_ival = sl.last, rp.cseq_result = sl.runs;
            r.p.is_rare_yn = sl.rare;
            list.push_back(&r);
        }
        ASSERT_EQ(merge(s, list), 0u) << c.what;
        // A unique result is an ival rather than a number, so it is read from the ival list, where
        // IVAL_NULL stands for no unique value.
        EXPECT_EQ(f_array_get(s->piline_gby_to_op_col_pos_result_list[0], 0), c.unique) << c.what;
        EXPECT_DOUBLE_EQ(value(s, 1, 0), c.runs) << c.what;
    }
}

TEST_F(MergeTest, AUniqueValueIsComparedAfterItsParetoCodeIsTranslated)
{
    SELECT *s = parse("select shop , unique ( kind ) from v group by shop");
    ASSERT_NE(s, nullptr);
    const int x = (int)ival("sys#type#t#shop", "x");
    ThreadRecord often(s, {8}, 1), rare(s, {8}, 1);
    often.booster({x}, {8}), rare.booster({x}, {8});
    // The other entries differ from 11, so a wrong index shows. Without translation 3 would be
    // compared with 11, and the shop would count as not unique.
    std::vector<unsigned int> code_to_ival = {4, 4, 4, 11, 4}; // pareto code 3 is ival 11
    std::vector<unsigned int *> tables = {code_to_ival.data()};
    // The parameters hold bare pointers, so the vectors must outlive the merge. There is one table
    // per operator.
    often.p.exp_ival_par_to_ival = tables.data();
    often.set_prev(0, {3}), often.set_non_unique(0, {(char)no});
    rare.set_prev(0, {11}), rare.set_non_unique(0, {(char)no});
    // A rare thread already delivers ivals. Its 11 must be taken as it is, and as an index it
    // would lie outside the five entries of the table.
    rare.p.is_rare_yn = 'y';
    ASSERT_EQ(merge(s, {&often, &rare}), 0u);
    EXPECT_EQ(f_array_get(s->piline_gby_to_op_col_pos_result_list[0], 0), 11u) << "code 3 and ival 11 agree";
}

TEST_F(MergeTest, DistinctValuesOfListsAndMarkMapsAreCountedOnceAndListed)
{
    SELECT *s =
        parse("select shop , countdistinct ( kind ) , ivallist ( kind ) , list ( kind ) , ivalbin ( kind ) , "
              "maxstr ( kind ) , minstr ( kind ) from v group by shop");
    ASSERT_NE(s, nullptr);
    const unsigned int b = ival("sys#type#t#kind", "b"), a = ival("sys#type#t#kind", "a"),
                       c = ival("sys#type#t#kind", "c");
    ASSERT_EQ(s->op_col_count, 6u);
    // The six operators share code 5: each is built from the same set of distinct values and
    // differs in how the set is shown.
    std::vector<unsigned int> ops(6, 5);
    ThreadRecord t1(s, ops, 1), t2(s, ops, 1);
    const int x = (int)ival("sys#type#t#shop", "x");
    t1.booster({x}, {8}), t2.booster({x}, {8});
    COL_TYPE *kind = col_type("sys#type#t#kind");
    std::vector<COL_TYPE *> cts(6, kind);
    t1.p.exp_col_type = t2.p.exp_col_type = cts.data();
    // The first thread lists b, b, a; the second lists b and marks c and b. The union in arrival
    // order is b, a, c. Operators 0, 2 and 4 pass true for the last argument of mark_map and the
    // others false, so both forms are merged.
    for (size_t e = 0; e < 6; e++) {
        t1.first_list(&t1.result_params(e, 1)[0], {b, b, a}); // repeats kept by the kernel
        RESULT_PARAM *r2 = &t2.result_params(e, 1)[0];
        t2.first_list(r2, {b});
        t2.mark_map(r2, 14, {c, b}, e % 2 == 0); // half with an overflowed mark list
    }
    ASSERT_EQ(merge(s, {&t1, &t2}), 0u);
    EXPECT_DOUBLE_EQ(value(s, 0, 0), 3.0);
    const std::string sep(1, FILE_SEPARATOR);
    // The fields follow the select list: count, ivals, texts, a number with one bit per ival,
    // largest and smallest text. The bit field needs ivals below 32.
    std::string expected_line = "x\t3\t" + std::to_string(b) + "/" + std::to_string(a) + "/" +
                                std::to_string(c) + "\tb" + sep + "a" + sep + "c\t" +
                                std::to_string((1u << b) | (1u << a) | (1u << c)) + "\tc\ta\n";
    std::string r = reply(s);
    EXPECT_NE(r.find(expected_line), std::string::npos) << r;
}

TEST_F(MergeTest, TheSharedMapOfAPlainDistinctCountStartsEmptyForEveryGroup)
{
    SELECT *s = parse("select shop , countdistinct ( kind ) from v group by shop");
    ASSERT_NE(s, nullptr);
    ThreadRecord t1(s, {5}, 3), t2(s, {5}, 3);
    t1.booster({10, 11, 12}, {8}), t2.booster({10, 11, 12}, {8});
    // The ranges are 100 to 699, 400 to 899 and 1000 to 1399. The first two join to 800 distinct
    // values, while the first and third do not meet and join to 1000.
    std::vector<unsigned int> first600, next500, next400;
    for (unsigned int v = 0; v < 600; v++) first600.push_back(100 + v);
    for (unsigned int v = 0; v < 500; v++) next500.push_back(400 + v); // 300 shared with first600
    for (unsigned int v = 0; v < 400; v++) next400.push_back(1000 + v);
    std::vector<RESULT_PARAM> &r1 = t1.result_params(0, 3), &r2 = t2.result_params(0, 3);
    // The map length has to exceed the largest value used, which is 1399.
    for (size_t g = 0; g < 3; g++) r1[g].ival_to_yes_len = r2[g].ival_to_yes_len = 2000;
    // Giving groups 0 and 1 equal values is what exposes leftovers: if marks of group 0 survived,
    // the values of group 1 would look already counted.
    for (size_t g = 0; g < 2; g++) { // 1100 listed: merged in the shared map, twice the same values
        t1.first_list(&r1[g], first600);
        t2.first_list(&r2[g], next500);
    }
    t1.first_list(&r1[2], first600), t2.first_list(&r2[2], next400); // 1000 listed: merged as a list
    ASSERT_EQ(merge(s, {&t1, &t2}), 0u);
    EXPECT_DOUBLE_EQ(value(s, 0, 0), 800.0);
    EXPECT_DOUBLE_EQ(value(s, 0, 1), 800.0) << "nothing of the first group's map is left over";
    EXPECT_DOUBLE_EQ(value(s, 0, 2), 1000.0);
}

TEST_F(MergeTest, TopAndBottomLimitsKeepTiesAndFewerValuesThanAsked)
{
    SELECT *s = parse("select shop , sum ( amount ) from v group by shop");
    ASSERT_NE(s, nullptr);
    const double values[] = {5, 9, 9, 1};
    // Sorted downwards the values are 9, 9, 5, 1. Equal values take a place each, so top 2 ends at
    // 9 and top 3 at 5. Asking for 9 of 4 values gives the last one, 1. Bottom counts from the
    // other end.
    struct Case {
        char kind;
        int n;
        double limit;
    } cases[] = {{'t', 2, 9}, {'t', 3, 5}, {'t', 9, 1}, {'b', 1, 1}, {'b', 2, 5}, {'b', 3, 9}};
    for (const Case &c : cases) {
        s->cb_c_type = c.kind, s->cb_c_count = c.n;
        // The starting value -1 is not among the values, so a limit that was never written fails
        // the comparison.
        double limit = -1;
        ASSERT_EQ(f_get_top_bottom_limit(s, values, 4, &limit), 'y');
        EXPECT_DOUBLE_EQ(limit, c.limit) << c.kind << c.n;
    }
    s->cb_c_type = 'n';
    double limit = 0;
    EXPECT_EQ(f_get_top_bottom_limit(s, values, 4, &limit), 'n') << "no top or bottom callback";
}

TEST_F(MergeTest, TopKeepsItsLinesInMergedOrderWithTheirOwnListTexts)
{
    SELECT *s = parse("select shop , sum ( amount ) , ivallist ( kind ) from v group by shop");
    ASSERT_NE(s, nullptr);
    s->cb_c_type = 't', s->cb_c_count = 2;
    ThreadRecord t(s, {0, 5}, 4);
    t.booster({10, 11, 12, 13}, {8});
    t.set_results(0, {5, 9, 9, 1});
    std::vector<RESULT_PARAM> &rp = t.result_params(1, 4);
    for (unsigned int g = 0; g < 4; g++) {
        rp[g].ival_to_yes_len = 30;
        // Each group lists one value of its own, 20 to 23, so a text left behind when lines move
        // up is noticed: the kept lines must read 21 and 22.
        t.first_list(&rp[g], {20 + g});
    }
    ASSERT_EQ(merge(s, {&t}), 0u);
    ASSERT_EQ(s->pgby->iline_gby_count, 2u);
    for (unsigned int i = 0; i < 2; i++) {
        EXPECT_EQ(group_ival(s, 0, i), 11u + i);
        EXPECT_DOUBLE_EQ(value(s, 0, i), 9.0);
        EXPECT_STREQ(s->op_col_pos_to_iline_gby_to_str[1][i], std::to_string(21 + i).c_str());
    }
}

TEST_F(MergeTest, ACountCallbackAnswersTheNumberOfGroupsOnly)
{
    SELECT *s = parse("select shop , sum ( amount ) from v group by shop");
    ASSERT_NE(s, nullptr);
    s->cb_c_type = 'c';
    ThreadRecord t1(s, {0}, 3), t2(s, {0}, 2);
    // Key 12 is in both threads, so five thread lines make four groups.
    t1.booster({10, 11, 12}, {8}), t2.booster({12, 13}, {8});
    t1.set_results(0, {1, 1, 1}), t2.set_results(0, {1, 1});
    ASSERT_EQ(merge(s, {&t1, &t2}), 0u);
    ASSERT_NE(s->response, nullptr);
    // The newlines on both sides make sure the 4 is a whole line and not a digit of some other
    // number.
    EXPECT_NE(std::string(s->response).find("\n4\n"), std::string::npos) << s->response;
    EXPECT_EQ(s->pgby->piline_gby_to_ival, nullptr) << "no result lines are built";
}

TEST_F(MergeTest, AValueCheckMarksTheValuesThatPass)
{
    session_.is_internal = QV_YES;
    // The merged counts are 4 for key 10, 8 for key 11 and 5 + 3 = 8 for key 12; key 13 never
    // occurs. Top 1 must look at merged counts: in the first thread alone key 12 has 5 and would
    // fail.
    struct Case {
        const char *what;
        char kind;
        unsigned int marked[4]; // keys 10 .. 13
    } cases[] = {{"every counted value", 'n', {1, 1, 1, 0}},
                 {"top(1): both values of the largest sum", 't', {0, 1, 1, 0}}};
    for (const Case &c : cases) {
        SELECT *s = parse("select kind , count ( kind ) from v group by kind");
        ASSERT_NE(s, nullptr);
        s->cb_c_type = c.kind, s->cb_c_count = 1;
        ThreadRecord t1(s, {4}, 3), t2(s, {4}, 1);
        t1.booster({10, 11, 12}, {8}), t2.booster({12}, {8});
        t1.set_counts(0, {4, 8, 5}), t2.set_counts(0, {3});
        // This form bypasses the merge helper and takes the parameter blocks of the two threads
        // directly.
        MAX_PERF_FN_PARAM *list[] = {&t1.p, &t2.p};
        ASSERT_EQ(f_max_perf_post_select_col_type_check(s, list, 2), QV_YES) << c.what;
        // The marks are indexed by the key's ival, not by result line, so key 10 + k is looked up
        // in its own place.
        for (unsigned int k = 0; k < 4; k++)
            EXPECT_EQ(s->piline_gby_to_is_valid_internal[10 + k] == (char)yes, c.marked[k] == 1)
                << c.what << k;
    }
    session_.is_internal = QV_NO;
}

} // namespace

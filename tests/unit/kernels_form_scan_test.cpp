// Kernel renderings over a small star: the join steps decode packed and plain
// images from any slice start, the three line sources read the right relation
// lines, the chosen specialised rendering leaves what the full one leaves, and
// the kernel end releases everything on a normal and an early end.
#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "kernels_form_env.h"
#include "kernels/block_decoder.h"
#include "kernels/shared_tables.h"

namespace
{

void expect_same(const std::map<unsigned int, KfStar::Expect> &want, const KfRun &run, unsigned int accepted)
{
    auto got = run.by_key();
    ASSERT_EQ(got.size(), want.size());
    for (const auto &[key, w] : want) {
        SCOPED_TRACE("group key " + std::to_string(key));
        ASSERT_TRUE(got.count(key));
        EXPECT_DOUBLE_EQ(got[key].sum, w.sum);
        EXPECT_EQ(got[key].count, w.count);
    }
    EXPECT_EQ(run.t->irel_ok_count, accepted);
    EXPECT_EQ(run.t->iindex_to_ival_gbys_is_full, QV_NO);
}

struct ScanCase {
    const char *name;
    unsigned int n, d1, d2, compression, from, to; // slice as offsets from irel 10
    bool two_conditions;                           // a second condition, on the group column
};

} // namespace

TEST(KernelsFormScan, EveryLineSourceReadsExactlyItsSlice)
{
    const ScanCase cases[] = {
        {"packed images, slice starting inside a word", 1000, 3, 40, QV_YES, 13, 1000, false},
        {"plain images (one value per word)", 500, 3, 40, QV_NO, 0, 500, false},
        {"plain images, blocks from a line inside the first to a short last one", 2100, 3, 40, QV_NO, 77,
         2099, false},
        {"16 bits per value, two per word", 400, 3, 60000, QV_YES, 1, 399, false},
        {"packed and plain first steps side by side", 300, 3, 70000, QV_YES, 7, 300, false},
        {"one line at the end of the view", 100, 3, 40, QV_YES, 99, 100, false},
        {"two conditions on packed codes", 1000, 3, 40, QV_YES, 5, 1000, true},
        {"two conditions on plain codes", 500, 3, 40, QV_NO, 3, 500, true},
        // both conditions through pass tables too large for their bytes: the
        // second tests the lines the first let through on its bits
        {"two pass tables past their bytes, packed", 90000, 20000, 20000, QV_YES, 3, 90000, true},
        {"two pass tables past their bytes, plain", 90000, 20000, 20000, QV_NO, 0, 89995, true},
    };
    for (const ScanCase &c : cases) {
        SCOPED_TRACE(c.name);
        KfStar s(c.n, c.d1, c.d2, c.compression, true);
        if (c.two_conditions) s.add_second_where();
        s.add_sum_and_count();
        unsigned int irel1 = KfStar::FIRST + c.from, irel2 = KfStar::FIRST + c.to;
        unsigned int accepted;
        auto want = s.expected(s.slice(irel1, irel2), &accepted);
        {
            KfRun run(&s.P, irel1, irel2, _f_max_perf_run_sequential);
            expect_same(want, run, accepted);
        }
        {
            t_kernel_fn fn = f_get_sequential_fn(&s.P);
            EXPECT_STREQ(f_kernel_name(fn), "_f_max_perf_run_sequential101110");
            KfRun run(&s.P, irel1, irel2, fn);
            expect_same(want, run, accepted);
        }
        // the where-index source over a line table in an order of its own
        std::vector<unsigned int> order = s.slice(KfStar::FIRST, KfStar::FIRST + c.n);
        std::shuffle(order.begin(), order.end(), std::mt19937(c.n));
        std::vector<unsigned int> table(KfStar::FIRST, 0);
        table.insert(table.end(), order.begin(), order.end());
        s.P.where_index_sorted_irels = table.data();
        std::vector<unsigned int> read(order.begin() + c.from, order.begin() + c.to);
        want = s.expected(read, &accepted);
        for (t_kernel_fn fn : {(t_kernel_fn)_f_max_perf_run_index, f_get_index_fn(&s.P)}) {
            SCOPED_TRACE(f_kernel_name(fn));
            KfRun run(&s.P, irel1, irel2, fn);
            expect_same(want, run, accepted);
        }
        s.P.where_index_sorted_irels = NULL;
    }
}

// A where index over the first dimension, built as the image store lays it
// out: passing values, their dimension lines, each line's relation lines.
// the where on the first dimension goes through its pass table, tested a
// vector of lines at a time: first steps of every width the table sizes give
// (the table in one to eight registers, gathered), slices from any slot of a
// word and of any length
TEST(KernelsFormScan, PassTableOfEveryFirstStepWidthKeepsTheLinesThatPass)
{
    struct Case {
        unsigned int d1, compression, from, to;
    };
    const Case cases[] = {
        {6, QV_YES, 0, 5000},     {22, QV_YES, 3, 4999},     {54, QV_YES, 7, 4100},
        {400, QV_YES, 1, 4097},   {1000, QV_YES, 2, 6000},   {2000, QV_YES, 5, 9003},
        {3000, QV_YES, 9, 13000}, {9000, QV_YES, 11, 40000}, {60000, QV_YES, 1, 250001},
        {1000, QV_NO, 3, 6000},   {9000, QV_NO, 17, 40000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("dimension of " + std::to_string(c.d1) + " lines, " +
                     (c.compression == QV_YES ? "packed" : "plain") + ", slice " + std::to_string(c.from) +
                     " to " + std::to_string(c.to));
        KfStar s(c.to, c.d1, 40, c.compression, true, c.d1);
        s.add_sum_and_count();
        unsigned int irel1 = KfStar::FIRST + c.from, irel2 = KfStar::FIRST + c.to, accepted;
        auto want = s.expected(s.slice(irel1, irel2), &accepted);
        for (t_kernel_fn fn : {(t_kernel_fn)_f_max_perf_run_sequential, f_get_sequential_fn(&s.P)}) {
            SCOPED_TRACE(f_kernel_name(fn));
            KfRun run(&s.P, irel1, irel2, fn);
            expect_same(want, run, accepted);
        }
    }
}

// Lines whose value table is larger than the caches have their adds made when
// the next block with passing lines runs (the line-by-line form asks their
// entries from memory before it runs them): with one line in several blocks
// passing (most blocks in between passing none, none after the last one) or
// many passing, each line is added once, in its group, as with a small table.
// Plain, the amount codes are read in place and their lines wait one block
// more.
TEST(KernelsFormScan, EveryPassingLineIsAddedOnceWhateverItsValueTable)
{
    struct Case {
        unsigned int compression, codes;
        bool sparse;
    };
    const Case cases[] = {{QV_YES, 20, true},    {QV_NO, 20, true},       {QV_YES, 200000, true},
                          {QV_NO, 200000, true}, {QV_YES, 200000, false}, {QV_NO, 200000, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.compression == QV_YES ? "packed, " : "plain, ") + std::to_string(c.codes) +
                     " codes, " + (c.sparse ? "sparse" : "dense"));
        KfStar s(6000, 6, 40, c.compression, true);
        if (c.sparse) {
            unsigned int pass_line = 0, fail_line = 0;
            for (unsigned int l = KfStar::FIRST; l < KfStar::FIRST + s.d1_lines; l++)
                (s.where_map[s.d1_code[l]] == (char)yes ? pass_line : fail_line) = l;
            ASSERT_TRUE(pass_line && fail_line);
            for (unsigned int r = KfStar::FIRST; r < KfStar::FIRST + s.n; r++)
                s.d1_of[r] = r % 701 == 5 && r < 5000 ? pass_line : fail_line;
            s.irel_d1 = std::make_unique<KfImage>(s.d1_of, KfStar::FIRST + s.d1_lines, c.compression);
            s.irel_to_ilines[1] = s.irel_d1->comp;
        }
        std::mt19937 rng(c.codes);
        s.code_to_val.assign(KfStar::FIRST + c.codes, 0.0f);
        for (unsigned int v = KfStar::FIRST; v < s.code_to_val.size(); v++)
            s.code_to_val[v] = (float)(rng() % 100000) / 8.0f;
        for (unsigned int r = KfStar::FIRST; r < KfStar::FIRST + s.n; r++)
            s.amount_of[r] = rng() % 9 == 0 ? IVAL_NULL : KfStar::FIRST + rng() % c.codes;
        s.amount_img = std::make_unique<KfImage>(s.amount_of, KfStar::FIRST + c.codes, c.compression);
        s.iline_to_ivals[2] = s.amount_img->comp;
        s.add_sum_and_count();
        unsigned int accepted;
        auto want = s.expected(s.slice(KfStar::FIRST, KfStar::FIRST + s.n), &accepted);
        if (c.sparse) {
            ASSERT_EQ(accepted, 7u);
        }
        t_kernel_fn chosen = f_get_sequential_fn(&s.P);
        ASSERT_NE(chosen, (t_kernel_fn)_f_max_perf_run_sequential);
        for (t_kernel_fn fn : {(t_kernel_fn)_f_max_perf_run_sequential, chosen}) {
            SCOPED_TRACE(f_kernel_name(fn));
            KfRun run(&s.P, KfStar::FIRST, KfStar::FIRST + s.n, fn);
            expect_same(want, run, accepted);
        }
    }
}

// Blocks let through from none to all of their lines, the passing lines at
// both edges of each block, so that the lists after the where are read line
// by line in some blocks and decoded in order in others, and a last block of
// fewer lines: the chosen form adds each line as the full form does, once
// with the booster's group table and once in run mode (a group line per run
// of a key, on lines ordered by key), where both forms number the same group
// lines in the same order.
TEST(KernelsFormScan, PassingLinesOfEveryDensityAreReadAsLineByLine)
{
    const unsigned int passing[] = {0, 1, 2, 31, 32, 33, 64, 200, 511, 512, 37};
    const unsigned int n = KT_BLOCK * 10 + 37;
    for (unsigned int compression : {QV_YES, QV_NO})
        for (bool run_mode : {false, true}) {
            SCOPED_TRACE(std::string(compression == QV_YES ? "packed" : "plain") +
                         (run_mode ? ", run mode" : ", group table"));
            KfStar s(n, 6, 40, compression, true);
            unsigned int pass_line = 0, fail_line = 0;
            for (unsigned int l = KfStar::FIRST; l < KfStar::FIRST + s.d1_lines; l++)
                (s.where_map[s.d1_code[l]] == (char)yes ? pass_line : fail_line) = l;
            ASSERT_TRUE(pass_line && fail_line);
            for (unsigned int i = 0; i < n; i++) {
                unsigned int b = i / KT_BLOCK, at = i % KT_BLOCK, m = passing[b];
                unsigned int len = b + 1 < std::size(passing) ? KT_BLOCK : n % KT_BLOCK;
                bool pass = at < (m + 1) / 2 || at >= len - m / 2;
                s.d1_of[KfStar::FIRST + i] = pass ? pass_line : fail_line;
                if (run_mode) s.d2_of[KfStar::FIRST + i] = KfStar::FIRST + i * s.d2_lines / n;
            }
            s.irel_d1 = std::make_unique<KfImage>(s.d1_of, KfStar::FIRST + s.d1_lines, compression);
            s.irel_to_ilines[1] = s.irel_d1->comp;
            s.irel_d2 = std::make_unique<KfImage>(s.d2_of, KfStar::FIRST + s.d2_lines, compression);
            s.irel_to_ilines[2] = s.irel_d2->comp;
            if (run_mode) s.P.ival_gby_to_small_ival_needed_yn = 'n';
            s.add_sum_and_count();
            unsigned int accepted;
            auto want = s.expected(s.slice(KfStar::FIRST, KfStar::FIRST + n), &accepted);
            ASSERT_EQ(accepted, 0u + 1 + 2 + 31 + 32 + 33 + 64 + 200 + 511 + 512 + 37);
            t_kernel_fn chosen = f_get_sequential_fn(&s.P);
            ASSERT_NE(chosen, (t_kernel_fn)_f_max_perf_run_sequential);
            KfRun full(&s.P, KfStar::FIRST, KfStar::FIRST + n, (t_kernel_fn)_f_max_perf_run_sequential);
            KfRun run(&s.P, KfStar::FIRST, KfStar::FIRST + n, chosen);
            expect_same(want, full, accepted);
            expect_same(want, run, accepted);
            ASSERT_EQ(run.t->small_ival_count, full.t->small_ival_count);
            for (int g = 0; g < run.t->small_ival_count; g++) {
                ASSERT_EQ(run.t->small_ival_to_ival_gby[g], full.t->small_ival_to_ival_gby[g]) << g;
                EXPECT_EQ(run.t->results[0][g], full.t->results[0][g]) << g;
            }
        }
}

static void expect_pass_table_agrees(const kt_pass_table &ps)
{
    uint64_t passing = 0;
    unsigned int wrong_bits = 0, first = ps.len, last = 0;
    for (unsigned int l = 0; l < ps.len; l++) {
        passing += ps.line_ok[l];
        if (ps.line_ok[l]) first = std::min(first, l), last = l;
        if (ps.bits.words) wrong_bits += (ps.bits.words[l / 32] >> (l % 32) & 1u) != ps.line_ok[l];
    }
    EXPECT_EQ(ps.passing, passing);
    if (passing) {
        EXPECT_EQ(ps.first, first);
        EXPECT_EQ(ps.last, last);
    }
    EXPECT_EQ(wrong_bits, 0u);
    if (ps.bits.words && ps.len % 32) {
        EXPECT_EQ(ps.bits.words[ps.len / 32] >> (ps.len % 32), 0u);
    }
}

// The pass tables and code tables a plan's threads share: built in chunks by
// the threads of eleven slices run at once (cut inside packed words, one of a
// single line, one shorter than a block), over a first dimension of several
// chunks whose packed first step gives lines past the dimension's end. Each
// slice keeps exactly its passing lines, and the plan's record holds both
// pass tables whole.
TEST(KernelsFormScan, TablesSharedByTheThreadsOfAPlanKeepEachSlicesLines)
{
    for (unsigned int compression : {QV_YES, QV_NO}) {
        SCOPED_TRACE(compression == QV_YES ? "packed" : "plain");
        const unsigned int d1 = 40000, n = 200003;
        KfStar s(n, d1, 40, compression, true, 5);
        s.add_second_where();
        s.add_sum_and_count();
        const unsigned int cuts[] = {0, 1, 2, 35, 16419, 16420, 16733, 70001, 99999, 131075, 188888, n};
        const size_t slices = sizeof cuts / sizeof cuts[0] - 1;
        for (t_kernel_fn fn : {(t_kernel_fn)_f_max_perf_run_sequential, f_get_sequential_fn(&s.P)}) {
            SCOPED_TRACE(f_kernel_name(fn));
            s.P.kt_shared = engine_hooks.kernel_shared_new();
            std::vector<std::unique_ptr<KfRun>> runs;
            std::vector<std::thread> threads;
            for (size_t i = 0; i < slices; i++) {
                runs.push_back(std::make_unique<KfRun>(&s.P, KfStar::FIRST + cuts[i],
                                                       KfStar::FIRST + cuts[i + 1], (int)i,
                                                       (unsigned int)slices));
                threads.emplace_back(fn, runs.back()->t);
            }
            for (std::thread &th : threads) th.join();
            const kt_tables &made = s.P.kt_shared->t;
            ASSERT_EQ(made.npass, 2u);
            unsigned int d1_len = compression == QV_YES ? 1u << 16 : KfStar::FIRST + d1;
            EXPECT_TRUE(made.pass[0].len == d1_len || made.pass[1].len == d1_len);
            EXPECT_EQ(s.P.kt_shared->done.load(), s.P.kt_shared->nchunk);
            for (unsigned int t = 0; t < made.npass; t++) // the bits and the count say what the bytes say
                expect_pass_table_agrees(made.pass[t]);
            for (size_t i = 0; i < slices; i++) {
                SCOPED_TRACE("slice " + std::to_string(i));
                unsigned int accepted;
                auto want =
                    s.expected(s.slice(KfStar::FIRST + cuts[i], KfStar::FIRST + cuts[i + 1]), &accepted);
                expect_same(want, *runs[i], accepted);
            }
            engine_hooks.kernel_shared_free(s.P.kt_shared);
            s.P.kt_shared = NULL;
            if (HasFatalFailure()) return;
        }
    }
}

// A dimension whose where column is in the order of its lines passes one run
// of lines, which the pass table tests by its bounds; over a table of several
// chunks, runs across a chunk's edge, to the table's last line, of one line,
// none, and two runs in two chunks (no run: its bits are read) keep exactly
// the lines that pass. A packed first step's table also lets its lines past
// the dimension through.
TEST(KernelsFormScan, PassTableOfOneRunOfLinesKeepsTheLinesThatPass)
{
    const unsigned int d1 = 40000, n = 200003, END = KfStar::FIRST + d1;
    struct Case {
        const char *name;
        std::vector<std::pair<unsigned int, unsigned int>> runs; // passing dimension lines [lo, end)
    };
    const Case cases[] = {
        {"a run across a chunk's edge", {{KT_CHUNK_LINES - 300, KT_CHUNK_LINES + 700}}},
        {"a run to the last line", {{30000, END}}},
        {"one line", {{2 * KT_CHUNK_LINES + 5, 2 * KT_CHUNK_LINES + 6}}},
        {"no line", {}},
        {"two runs in two chunks", {{100, 200}, {KT_CHUNK_LINES + 100, KT_CHUNK_LINES + 200}}},
    };
    for (unsigned int compression : {QV_YES, QV_NO})
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(compression == QV_YES ? "packed, " : "plain, ") + c.name);
            KfStar s(n, d1, 40, compression, true, 3);
            for (unsigned int l = KfStar::FIRST; l < END; l++) s.d1_code[l] = KfStar::FIRST + 1;
            for (const auto &[lo, end] : c.runs)
                for (unsigned int l = lo; l < end; l++) s.d1_code[l] = KfStar::FIRST;
            s.d1_img = std::make_unique<KfImage>(s.d1_code, KfStar::FIRST + 3, compression);
            s.iline_to_ivals[0] = s.d1_img->comp;
            s.add_sum_and_count();
            unsigned int accepted;
            auto want = s.expected(s.slice(KfStar::FIRST, KfStar::FIRST + n), &accepted);
            for (t_kernel_fn fn : {(t_kernel_fn)_f_max_perf_run_sequential, f_get_sequential_fn(&s.P)}) {
                SCOPED_TRACE(f_kernel_name(fn));
                s.P.kt_shared = engine_hooks.kernel_shared_new();
                KfRun run(&s.P, KfStar::FIRST, KfStar::FIRST + n, fn);
                expect_same(want, run, accepted);
                ASSERT_EQ(s.P.kt_shared->t.npass, 1u);
                expect_pass_table_agrees(s.P.kt_shared->t.pass[0]);
                engine_hooks.kernel_shared_free(s.P.kt_shared);
                s.P.kt_shared = NULL;
            }
        }
}

struct IndexCase {
    const char *name;
    unsigned int lines;
    std::vector<unsigned int> ivals; // index order, not ival order
    unsigned int implies_where;      // the index answers the condition on the first dimension
    bool second_where;               // a condition on the group column as well
};

static void where_index_case(const IndexCase &c)
{
    KfStar s(c.lines, 9, 40, QV_YES, true);
    if (c.second_where) s.add_second_where();
    s.add_sum_and_count();
    unsigned int d1_end = KfStar::FIRST + s.d1_lines;
    std::vector<unsigned int> pks_start(KfStar::FIRST + 3), pks_len(KfStar::FIRST + 3), pks_sorted;
    std::vector<unsigned int> irels_start(d1_end), irels_len(d1_end), irels_sorted, order;
    for (unsigned int pk = KfStar::FIRST; pk < d1_end; pk++) {
        irels_start[pk] = (unsigned int)irels_sorted.size();
        for (unsigned int r = KfStar::FIRST; r < KfStar::FIRST + s.n; r++)
            if (s.d1_of[r] == pk) irels_sorted.push_back(r);
        irels_len[pk] = (unsigned int)irels_sorted.size() - irels_start[pk];
    }
    for (unsigned int v : c.ivals) {
        pks_start[v] = (unsigned int)pks_sorted.size();
        for (unsigned int pk = KfStar::FIRST; pk < d1_end; pk++)
            if (s.d1_code[pk] == v) {
                pks_sorted.push_back(pk);
                for (unsigned int i = 0; i < irels_len[pk]; i++)
                    order.push_back(irels_sorted[irels_start[pk] + i]);
            }
        pks_len[v] = (unsigned int)pks_sorted.size() - pks_start[v];
    }
    WHERE_INDEX *wi = (WHERE_INDEX *)calloc(1, sizeof(WHERE_INDEX));
    wi->irels_sorted = irels_sorted.data();
    wi->irels_start = irels_start.data();
    wi->irels_len = irels_len.data();
    wi->pks_sorted = pks_sorted.data();
    wi->pks_start = pks_start.data();
    wi->pks_len = pks_len.data();
    wi->ivals = (unsigned int *)malloc(c.ivals.size() * sizeof(unsigned int));
    std::copy(c.ivals.begin(), c.ivals.end(), wi->ivals);
    wi->ivals_len = (unsigned int)c.ivals.size();
    wi->irel_count = KfStar::FIRST + (unsigned int)order.size();
    wi->where_pos = 0;
    wi->implies_where = c.implies_where;
    s.P.where_index = wi;
    ASSERT_GT(order.size(), 20u);
    unsigned int from = 5, to = (unsigned int)order.size() - 3;
    std::vector<unsigned int> read(order.begin() + from, order.begin() + to);
    // a run through an index that answers the first condition makes no test
    // of it: every line of the index counts, also one the condition refuses
    std::vector<char> map = s.where_map;
    if (c.implies_where == QV_YES) std::fill(s.where_map.begin(), s.where_map.end(), (char)yes);
    unsigned int accepted;
    auto want = s.expected(read, &accepted);
    std::copy(map.begin(), map.end(), s.where_map.begin());
    bool all_pass = !c.second_where;
    for (unsigned int v : c.ivals) all_pass = all_pass && map[v] == (char)yes;
    if (all_pass) { // every line the index gives passes its condition
        EXPECT_EQ(accepted, to - from);
    }
    bool where_left = c.implies_where != QV_YES || c.second_where;
    const std::string index_name = "_f_max_perf_run_index";
    std::string chosen = f_kernel_name(f_get_index_fn(&s.P));
    ASSERT_GT(chosen.size(), index_name.size());
    EXPECT_EQ(chosen[index_name.size()], where_left ? '1' : '0') << chosen;
    EXPECT_STREQ(f_kernel_name(f_get_sequential_fn(&s.P)), "_f_max_perf_run_sequential101110");
    for (t_kernel_fn fn : {(t_kernel_fn)_f_max_perf_run_index, f_get_index_fn(&s.P)}) {
        SCOPED_TRACE(f_kernel_name(fn));
        KfRun run(&s.P, KfStar::FIRST + from, KfStar::FIRST + to, fn);
        expect_same(want, run, accepted);
        EXPECT_EQ(run.t->wi_reader, nullptr); // dropped by the kernel end
    }
    s.P.where_index = NULL;
    f_where_index_drop(wi);
}

// a slice of one block, and one of several blocks (the next block's lines are
// read ahead of the one that runs); an index that answers the condition on
// its column, alone or with a condition on the group column, and one whose
// values the condition partly refuses (so that a test still made shows)
TEST(KernelsFormScan, WhereIndexReaderSuppliesTheLinesOfItsPositions)
{
    const unsigned int F = KfStar::FIRST;
    const IndexCase cases[] = {
        {"one block, tested", 600, {F + 2, F}, QV_NO, false},
        {"several blocks, tested", 6000, {F + 2, F}, QV_NO, false},
        {"several blocks, answered by the index", 6000, {F + 2, F}, QV_YES, false},
        {"answered, a group condition left", 6000, {F + 2, F}, QV_YES, true},
        {"a refused value, tested", 6000, {F + 1, F + 2, F}, QV_NO, false},
        {"a refused value, not tested", 6000, {F + 1, F + 2, F}, QV_YES, false},
        {"a refused value, a group condition left", 6000, {F + 1, F + 2, F}, QV_YES, true},
    };
    for (const IndexCase &c : cases) {
        SCOPED_TRACE(c.name);
        where_index_case(c);
        if (HasFatalFailure()) return;
    }
}

TEST(KernelsFormScan, EmptySliceLeavesTheCopyAsMade)
{
    KfStar s(50, 3, 40, QV_YES, true);
    s.add_sum_and_count();
    KfRun run(&s.P, 30, 30, _f_max_perf_run_sequential);
    EXPECT_EQ(run.t->irel_ok_count, 0u);
    EXPECT_EQ(run.t->small_ival_count, 0);
    EXPECT_EQ(run.t->results[0][0], 0.0);
    EXPECT_NE(run.t->kt_made, QV_YES);
    EXPECT_EQ(run.t->WHERE_ivals, nullptr); // no table was made
}

// a sum alone is added in the loop that finds the lines' groups when its
// codes are read in place (images of one value per word), after it from packed
// images; a sum with a count after it: all stop at the line that needs a
// third group
TEST(KernelsFormScan, FullGroupTableEndsTheScanWithItsLinesCounted)
{
    for (unsigned int c = 0; c < 8; c++) {
        const bool full_form = c % 2 == 0, with_count = c % 4 < 2;
        const unsigned int compression = c < 4 ? QV_YES : QV_NO;
        SCOPED_TRACE(std::string(full_form ? "full form" : "specialised form") +
                     (with_count ? ", sum and count" : ", sum alone") +
                     (compression == QV_YES ? ", packed" : ", plain"));
        KfStar s(400, 3, 40, compression, false);
        if (with_count)
            s.add_sum_and_count();
        else
            s.add_exp(s.path(2, nullptr, s.code_to_val.data()), MP_OP_SUM);
        s.P.gby_booster_resultset_len = 2;
        t_kernel_fn fn = full_form ? _f_max_perf_run_sequential : f_get_sequential_fn(&s.P);
        KfRun run(&s.P, KfStar::FIRST, KfStar::FIRST + s.n, fn);
        EXPECT_EQ(run.t->iindex_to_ival_gbys_is_full, QV_YES);
        EXPECT_EQ(run.t->small_ival_count, 2);
        // the lines up to the one that needed a third group: all counted, the
        // last one not aggregated
        unsigned int r = KfStar::FIRST, keys = 0;
        std::map<unsigned int, bool> seen;
        for (; r < KfStar::FIRST + s.n; r++) {
            unsigned int key = s.d2_code[s.d2_of[r]];
            if (!seen[key]) {
                seen[key] = true;
                if (++keys == 3) break;
            }
        }
        EXPECT_EQ(run.t->irel_ok_count, r - KfStar::FIRST + 1);
        unsigned int accepted;
        auto want = s.expected(s.slice(KfStar::FIRST, r), &accepted);
        auto got = run.by_key();
        for (const auto &[key, w] : want) EXPECT_DOUBLE_EQ(got[key].sum, w.sum);
    }
}

// A group table that fills up several blocks into the scan, with an amount
// table larger than the caches: the lines of the blocks before, whose adds
// still wait when the scan stops (plain: two blocks of them), are all added,
// and the line that found the table full is counted but not added.
TEST(KernelsFormScan, FullGroupTableAddsTheLinesStillWaiting)
{
    for (unsigned int compression : {QV_YES, QV_NO})
        for (unsigned int stop_at : {KT_BLOCK * 2 + 7, KT_BLOCK * 3}) {
            SCOPED_TRACE(std::string(compression == QV_YES ? "packed" : "plain") + ", third key at line " +
                         std::to_string(stop_at));
            const unsigned int n = KT_BLOCK * 4 + 11;
            KfStar s(n, 3, 40, compression, false);
            unsigned int key_line[3] = {}, keys = 0;
            for (unsigned int l = KfStar::FIRST; l < KfStar::FIRST + s.d2_lines && keys < 3; l++) {
                bool seen = false;
                for (unsigned int k = 0; k < keys; k++) seen = seen || s.d2_code[key_line[k]] == s.d2_code[l];
                if (!seen) key_line[keys++] = l;
            }
            ASSERT_EQ(keys, 3u);
            for (unsigned int i = 0; i < n; i++)
                s.d2_of[KfStar::FIRST + i] = i < stop_at ? key_line[i % 3 == 0] : key_line[2];
            s.irel_d2 = std::make_unique<KfImage>(s.d2_of, KfStar::FIRST + s.d2_lines, compression);
            s.irel_to_ilines[2] = s.irel_d2->comp;
            std::mt19937 rng(7);
            s.code_to_val.assign(KfStar::FIRST + 200000, 0.0f);
            for (unsigned int v = KfStar::FIRST; v < s.code_to_val.size(); v++)
                s.code_to_val[v] = (float)(rng() % 100000) / 8.0f;
            for (unsigned int r = KfStar::FIRST; r < KfStar::FIRST + n; r++)
                s.amount_of[r] = rng() % 9 == 0 ? IVAL_NULL : KfStar::FIRST + rng() % 200000;
            s.amount_img = std::make_unique<KfImage>(s.amount_of, KfStar::FIRST + 200000, compression);
            s.iline_to_ivals[2] = s.amount_img->comp;
            s.add_sum_and_count();
            s.P.gby_booster_resultset_len = 2;
            unsigned int accepted;
            auto want = s.expected(s.slice(KfStar::FIRST, KfStar::FIRST + stop_at), &accepted);
            ASSERT_EQ(want.size(), 2u);
            t_kernel_fn chosen = f_get_sequential_fn(&s.P);
            ASSERT_NE(chosen, (t_kernel_fn)_f_max_perf_run_sequential);
            for (t_kernel_fn fn : {(t_kernel_fn)_f_max_perf_run_sequential, chosen}) {
                SCOPED_TRACE(f_kernel_name(fn));
                KfRun run(&s.P, KfStar::FIRST, KfStar::FIRST + n, fn);
                EXPECT_EQ(run.t->iindex_to_ival_gbys_is_full, QV_YES);
                EXPECT_EQ(run.t->irel_ok_count, stop_at + 1);
                auto got = run.by_key();
                for (const auto &[key, w] : want) {
                    EXPECT_DOUBLE_EQ(got[key].sum, w.sum) << key;
                    EXPECT_EQ(got[key].count, w.count) << key;
                }
            }
        }
}

// a computed expression column called per line that rejects lines whose value
// is above a limit (ival 5 in its first cell)
static float g_reject_above;
static void f_test_reject(unsigned int **ivals, float **vals, int, void *)
{
    *ivals[0] = *vals[0] > g_reject_above ? IVAL_ERROR : KfStar::FIRST;
}
static char f_test_kind(struct computed_col *)
{
    return '?';
}
static t_fn_computed_column f_test_fn(struct computed_col *)
{
    return f_test_reject;
}

TEST(KernelsFormScan, RejectedLineNeverHidesAGroupWithKeptLines)
{
    KERNELS_HOOKS saved = kernels_hooks;
    kernels_hooks.computed_col_kind = f_test_kind;
    kernels_hooks.computed_col_fn = f_test_fn;
    KfStar s(300, 3, 40, QV_YES, false);
    CPOS *c = s.path(2, nullptr, s.code_to_val.data());
    c->is_computed = QV_YES;
    c->comp_col = (struct computed_col *)&s; // only passed to the hooks
    s.add_exp(c, MP_OP_SUM);
    g_reject_above = s.code_to_val[KfStar::FIRST + 12];
    // kept: value at or below the limit; each group's flag is yes only when a
    // kept line reached it, whatever the order of kept and rejected lines
    std::map<unsigned int, double> want;
    std::map<unsigned int, bool> has_kept;
    for (unsigned int r = KfStar::FIRST; r < KfStar::FIRST + s.n; r++) {
        unsigned int key = s.d2_code[s.d2_of[r]];
        float v = s.code_to_val[s.amount_of[r]];
        has_kept[key] = has_kept[key] || v <= g_reject_above;
        if (v <= g_reject_above) want[key] += v;
    }
    KfRun run(&s.P, KfStar::FIRST, KfStar::FIRST + s.n, _f_max_perf_run_sequential);
    EXPECT_EQ(run.t->irel_ok_count, s.n); // rejected lines stay counted
    for (int g = 0; g < run.t->small_ival_count; g++) {
        unsigned int key = (unsigned int)run.t->small_ival_to_ival_gby[g];
        SCOPED_TRACE(key);
        EXPECT_EQ(run.t->iline_gby_to_has_irel[g] == (char)yes, has_kept[key]);
        EXPECT_DOUBLE_EQ(run.t->results[0][g], want[key]);
    }
    kernels_hooks = saved;
}

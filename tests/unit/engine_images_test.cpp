// The pieces of the view images that need no catalog: the bit-packing width and
// word count by value count, the sequential writer against single stores under
// the shared read rule, the run reader against line reads of plain and packed
// arrays, the out-of-range stores that stop the process, the price ivals of
// price mode, the often marking of the pareto sort, the filter counts taken
// after the splits, the filter refused on an amount column split by price, the
// PERM pool counter, and the block an image computed again takes back.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_int.h"
#include "qv_test_env.h"

namespace
{

// The fixture holds no state of its own; it only makes the process ready before each test. A test
// that changes a global, such as PARETO_LIMIT, has to put it back itself.
class EngineImages : public ::testing::Test
{
  protected:
    void SetUp() override { qv_test_process_ready(); }
};

unsigned int comp_read(const COMP *c, unsigned int line)
{
    unsigned int per = c->val_count_per_u_int;
    return (c->u_ints[line / per] >> c->bin_shift_counts[line % per]) & c->bin_and_patterns[0];
}

TEST_F(EngineImages, WidthAndWordsFollowTheValueCount)
{
    struct Case {
        unsigned int lines, values, compression;
        unsigned int bits, per_word, words;
        // Largest ival a slot may hold: 2^bits - 1 when packed, but values - 1 at one value per
        // word, so 300 values give 511 and 70000 give 69999.
        int max_ival;
        unsigned int packed;
    };
    // Each packed row has lines / per_word + 1 words: 300 values need 9 bits, 3 fit in a word, and
    // 1000010 / 3 + 1 = 333337. Above 16 bits two values no longer fit in a word, so 65537 values
    // fall back to one per word although compression was asked for. Without packing there is no
    // extra word, hence 0 words for 0 lines.
    const Case cases[] = {
        {1000010, 300, QV_YES, 9, 3, 333337, 511, QV_YES},
        {1000010, 70000, QV_YES, 32, 1, 1000010, 69999, QV_NO},
        {25, 12, QV_YES, 4, 8, 4, 15, QV_YES},
        {25, 16, QV_YES, 4, 8, 4, 15, QV_YES},
        {25, 17, QV_YES, 5, 6, 5, 31, QV_YES},
        {25, 2, QV_YES, 1, 32, 1, 1, QV_YES},
        {25, 65536, QV_YES, 16, 2, 13, 65535, QV_YES},
        {25, 65537, QV_YES, 32, 1, 25, 65536, QV_NO},
        {16, 16, QV_YES, 4, 8, 3, 15, QV_YES}, /* an exact multiple still gets one more word */
        {25, 3, QV_NO, 32, 1, 25, 2, QV_NO},
        {0, 12, QV_YES, 4, 8, 1, 15, QV_YES},
        {0, 12, QV_NO, 32, 1, 0, 11, QV_NO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.lines) + " lines, " + std::to_string(c.values) + " values");
        COMP *comp = f_comp_init(NULL, c.lines, c.values, c.compression, 0);
        EXPECT_EQ(comp->bit_used_per_val, c.bits);
        EXPECT_EQ(comp->val_count_per_u_int, c.per_word);
        EXPECT_EQ(comp->u_int_init_len, c.words);
        EXPECT_EQ(comp->max_ival, c.max_ival);
        EXPECT_EQ(comp->is_compressed, c.packed);
        for (unsigned int j = 0; j < comp->val_count_per_u_int; j++)
            EXPECT_EQ(comp->bin_shift_counts[j], j * comp->bit_used_per_val);
        // f_get_size sees only the record, not the COMP, so both must reach the same word count
        // from lines, values and compression; otherwise a block would not fit its image.
        MAX_PERF p{};
        p.line_count = c.lines;
        p.val_count_current = c.values;
        p.use_compression = c.compression;
        EXPECT_EQ(f_get_size(&p), 4 * (int64_t)c.words);
        f_comp_drop(comp);
    }
}

TEST_F(EngineImages, WriterAndSingleStoresGiveTheSameWords)
{
    std::mt19937 rng(7);
    // These counts give widths of 1, 3, 9, 16 and 32 bits, the last being one value per word.
    for (unsigned int values : {2u, 5u, 300u, 65536u, 100000u}) {
        SCOPED_TRACE(values);
        // 1001 lines leave the last word partly filled at every packed width used here: at 9 bits
        // 333 words are full and 2 lines remain. The words are therefore compared only after
        // f_comp_writer_end.
        const unsigned int lines = 1001;
        COMP *a = f_comp_init(NULL, lines, values, QV_YES, 0),
             *b = f_comp_init(NULL, lines, values, QV_YES, 0);
        std::vector<unsigned int> wa(a->u_int_init_len, 0), wb(b->u_int_init_len, 0), put(lines);
        a->u_ints = wa.data();
        b->u_ints = wb.data();
        COMP_WRITER w;
        f_comp_writer_init(&w, a);
        for (unsigned int l = 0; l < lines; l++) {
            put[l] = rng() % values;
            f_comp_writer_put(&w, put[l]);
            f_comp_put_ival(b, l, put[l]);
        }
        f_comp_writer_end(&w);
        // Whole words are compared, so a stray bit in the unused part of a word fails too.
        // Equality alone would not show that the values are right, which is why each line is then
        // read back.
        EXPECT_EQ(wa, wb);
        for (unsigned int l = 0; l < lines; l++) ASSERT_EQ(comp_read(a, l), put[l]) << l;
        // The words belong to the vectors, so both COMPs let go of them before they are dropped.
        a->u_ints = b->u_ints = NULL;
        f_comp_drop(a);
        f_comp_drop(b);
    }
}

TEST_F(EngineImages, StoresOutsideTheArrayStopTheProcess)
{
    // The threadsafe style starts the test binary afresh for each death test instead of running on
    // in a forked copy, which matters when the process may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in the child process only. Reaching _exit(0) means that the store returned, so the exit
    // code alone tells an accepted store from a stopped one.
    auto store = [](unsigned int line, unsigned int value) {
        COMP *c = f_comp_init(strdup("img"), 25, 12, QV_YES, 0);
        std::vector<unsigned int> words(c->u_int_init_len);
        c->u_ints = words.data();
        f_comp_put_ival(c, line, value);
        _exit(0);
    };
    EXPECT_EXIT(store(25, 1), ::testing::ExitedWithCode(255), "");
    // 12 values take 4 bits, so the limit is what the width holds: 16 is refused, while 15 is
    // accepted although it is not below 12.
    EXPECT_EXIT(store(3, 16), ::testing::ExitedWithCode(255), "");
    EXPECT_EXIT(store(3, 15), ::testing::ExitedWithCode(0), "");
}

TEST_F(EngineImages, RunReaderMatchesLineReadsOfPlainAndPackedArrays)
{
    for (const char *option : {"", "COMPRESSION;"}) {
        SCOPED_TRACE(option);
        ARRAY *parr = f_array_init(NULL, "t.run", option, QV_YES, QV_NO);
        const unsigned int lines = 3 * ARRAY_BLOCK_SIZE_SMALL + 77;
        // Neighbouring lines get different values, so a run shifted by one line cannot match by
        // chance.
        for (unsigned int i = 0; i < lines; i++) ASSERT_EQ(f_array_put(parr, (i * 7919u) % 1000u), 0u);
        /* runs that start and end inside blocks and words */
        for (unsigned int first : {0u, 1u, 13u, ARRAY_BLOCK_SIZE_SMALL - 3}) {
            // Each run stops five lines before the array's last one, so it ends inside the last,
            // partly filled stretch of 77 lines.
            unsigned int count = lines - first - 5;
            std::vector<unsigned int> run(count);
            f_array_read_run(parr, first, count, run.data(), NULL);
            for (unsigned int i = 0; i < count; i++)
                ASSERT_EQ(run[i], f_array_get(parr, first + i)) << first + i;
        }
        f_array_drop(parr);
    }
}

// The expected ivals follow 1000000 + 100 x the rounded price: 1.728 becomes 1.7 and gives
// 1000170, -2.5 gives 999750. For -20000 the sum would fall below 0, which an unsigned ival cannot
// hold.
TEST_F(EngineImages, PriceIvalsOfAmountOverQuantity)
{
    const struct {
        float price;
        unsigned int ival;
    } cases[] = {
        {12345.67f, MP_PRICE_IVAL_OUT}, /* beyond the table: the line becomes rare */
        {3.456f / 2.0f, 1000170},       /* rounded to tenths below 10 */
        {0.456f, 1000046},              /* to hundredths below 1 */
        {-2.5f, 999750},
        {-20000.0f, MP_PRICE_IVAL_OUT}, /* negative beyond the table, never wrapped */
        {1.0f / 0.0f, 0},               /* a quantity of 0 */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.price);
        EXPECT_EQ(f_pareto_price_to_ival(c.price), c.ival);
    }
    // The way back yields the rounded price, 1.7 and not the original 1.728.
    EXPECT_FLOAT_EQ(f_pareto_get_price_float(999750), -2.5f);
    EXPECT_FLOAT_EQ(f_pareto_get_price_float(1000170), 1.7f);
}

TEST_F(EngineImages, ParetoSortMarksTheValuesUpToTheLimit)
{
    struct Case {
        const char *label;
        float limit;
        std::vector<unsigned int> counts; /* per ival */
        std::vector<unsigned int> often;  /* ivals marked often */
    };
    // Values are taken by falling count, and the one that carries the share above the limit is
    // still marked. Reaching the limit is not enough: in "ties" two values hold 4 of 8 lines,
    // exactly 0.5, so a third is marked. A value without lines is marked as well, but ends the
    // walk.
    const Case cases[] = {
        /* every value that occurs, then the first value no line holds (ival 0) */
        {"limit 1", 1.0f, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 3}, {0, 10, 11}},
        /* the first value already passes 90 %: it alone is often */
        {"one value holds 95 %", 0.9f, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 19}, {11}},
        /* equal counts keep ascending ival order */
        {"ties", 0.5f, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 2}, {10, 11, 12}},
        {"no line", 1.0f, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0}},
    };
    // PARETO_LIMIT is global, so it is restored after the loop. The loop uses EXPECT only; a
    // failing ASSERT would return early and leave the changed limit to later tests.
    float saved = PARETO_LIMIT;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        PARETO_LIMIT = c.limit;
        std::vector<PARETO_INFO> info(c.counts.size());
        unsigned int scanned = 0;
        for (unsigned int i = 0; i < info.size(); i++) {
            info[i] = PARETO_INFO{c.counts[i], i, no};
            scanned += c.counts[i];
        }
        PARETO p{};
        p.ival_to_pareto_info = info.data();
        p.big_table_first_iline = IVAL_FIRST;
        // The last line is exclusive, so the range spans exactly the sum of the counts. In "no
        // line" it is empty.
        p.big_table_last_iline = IVAL_FIRST + scanned;
        f_pareto_sort(&p, (unsigned int)info.size());
        // The flags are read by ival, so f_pareto_sort must leave the info entries in ival order
        // whatever order it ranks them in.
        std::vector<unsigned int> often;
        for (unsigned int i = 0; i < info.size(); i++)
            if (info[i].is_often_used == yes) often.push_back(i);
        EXPECT_EQ(often, c.often);
        EXPECT_EQ(p.ival_often_used_count, c.often.size());
    }
    PARETO_LIMIT = saved;
}

TEST_F(EngineImages, FilterCountsFollowTheFinalRareFlags)
{
    /* relation lines 10 to 15: filtered 11, 12, 14; rare 12 and 15 */
    unsigned char filtered[16] = {0}, rare[16] = {0};
    filtered[11] = filtered[12] = filtered[14] = yes;
    rare[12] = rare[15] = yes;
    VIEW_TMP_OBJ tmp{};
    tmp.max_perf_filter_view_irel_to_yn = filtered;
    tmp.view_irel_to_has_rarely_used = rare;
    tmp.max_perf_filter_often_irels_count = 99; /* whatever a split left is replaced */
    f_pareto_filter_counts(&tmp, IVAL_FIRST, IVAL_FIRST + 6);
    EXPECT_EQ(tmp.max_perf_filter_often_irels_count, 2u);
    EXPECT_EQ(tmp.max_perf_filter_rare_irels_count, 1u);
}

// a price ival is not a value of the filter's col_type: the split stops the process
TEST_F(EngineImages, FilterOnAnAmountColumnSplitByPriceStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in the child process, so pointing the global col_type list at a local variable does not
    // reach the other tests.
    auto split = [] {
        ARRAY *amount = f_array_init_big(NULL, "t.amount", ""), *qty = f_array_init_big(NULL, "t.qty", "");
        for (unsigned int l = 0; l < 20; l++) {
            f_array_put(amount, IVAL_FIRST);
            f_array_put(qty, IVAL_FIRST);
        }
        INDEX dictionary{};
        // Ivals run from 0 to IVAL_FIRST, and the filter below has one entry for each of them.
        dictionary.lval_count = IVAL_FIRST + 1;
        COL_TYPE ct{};
        ct.is_number = QV_YES;
        ct.pind_val_to_ival = &dictionary;
        GLOBAL_COL_TYPE_LIST = &ct;
        PRICE_IVAL price{amount, NULL, NULL, qty, NULL, NULL};
        const unsigned char filter[IVAL_FIRST + 1] = {0};
        PARETO p{};
        p.piline_to_ival = amount;
        p.is_amount_col = QV_YES;
        p.price_ival_p = &price;
        p.big_table_first_iline = IVAL_FIRST;
        p.big_table_last_iline = 20;
        p._max_perf_filter = filter;
        p._max_perf_filter_len = IVAL_FIRST + 1;
        p._max_perf_filter_col_type_pos = 0;
        f_pareto(&p);
        _exit(0);
    };
    // The error number is matched against the child's stderr, so a stop with code 255 for another
    // reason does not pass.
    EXPECT_EXIT(split(), ::testing::ExitedWithCode(255), "ERROR 43-5043");
}

TEST_F(EngineImages, PermPoolCountsWhatItHolds)
{
    // The counter is shared by the whole process, so the checks are relative to its value here.
    int64_t before = PERM_MEMORY_POS;
    EXPECT_EQ(f_max_perf_malloc_perm(0), nullptr);
    EXPECT_EQ(PERM_MEMORY_POS, before) << "a size of 0 counts nothing";
    void *block = f_max_perf_malloc_perm(1000);
    // The count goes by the bytes asked for, not by a rounded block size. The same size has to be
    // passed when the block is freed, or the counter drifts.
    EXPECT_EQ(PERM_MEMORY_POS, before + 1000);
    f_max_perf_mem_free_perm(1000, block);
    EXPECT_EQ(PERM_MEMORY_POS, before);
}

/* whether any page of [p, p + len) is still mapped */
bool mapped(const void *p, size_t len)
{
    // mincore wants a page-aligned start and one status byte per page, hence the rounding up to
    // 4096. Only its return value is used here.
    std::vector<unsigned char> in((len + 4095) / 4096);
    return mincore(const_cast<void *>(p), len, in.data()) == 0;
}

TEST_F(EngineImages, ImageComputedAgainTakesItsOwnBlockBack)
{
    const size_t MB = 1u << 20;
    struct Case {
        const char *name;
        size_t from, to;
        // False makes no claim: the old content is then simply not checked.
        bool kept; /* the old pages are still those of the block */
    };
    const Case cases[] = {
        {"heap block, smaller", 3 * MB, 2 * MB, true},
        {"heap block, far smaller", 3 * MB, 1000, false},
        {"heap block, larger", 1000, 2000, false},
        {"heap block grows into a huge one", 3 * MB, 9 * MB, false},
        {"huge block, a little smaller", 9 * MB + 1, 9 * MB - 1, true},
        {"huge block, half", 16 * MB, 8 * MB, true},
        {"huge block, larger", 8 * MB, 21 * MB + 3, true},
        {"huge block shrinks into a heap one", 9 * MB, 3 * MB, false},
        {"huge block, emptied", 9 * MB, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int64_t before = PERM_MEMORY_POS;
        char *old = (char *)f_max_perf_malloc_perm(c.from);
        memset(old, 0x5C, c.from);
        char *block = (char *)f_max_perf_realloc_perm(c.from, old, c.to);
        EXPECT_EQ(PERM_MEMORY_POS, before + (int64_t)c.to) << "the count follows the new size";
        // Emptying releases the block and returns null, so there is nothing left to write or free.
        if (c.to == 0) {
            EXPECT_EQ(block, nullptr);
            continue;
        }
        ASSERT_NE(block, nullptr);
        if (c.kept) {
            EXPECT_EQ(block[0], 0x5C) << "a rebuild rewrites pages it already holds";
        }
        memset(block, 0x3A, c.to); /* every byte of the new size is writable */
        EXPECT_EQ(block[c.to - 1], 0x3A);
        // A block counts as huge from 4 MB on, and the page checks apply only when it is huge both
        // before and after.
        bool huge = c.from >= 4 * MB && c.to >= 4 * MB;
        // Huge blocks are measured in whole 2 MB steps. 9 MB + 1 and 9 MB - 1 both round to 10 MB,
        // so no tail is left over; 16 MB to 8 MB leaves a tail of 8 MB.
        size_t old_len = (c.from + 2 * MB - 1) / (2 * MB) * (2 * MB),
               len = (c.to + 2 * MB - 1) / (2 * MB) * (2 * MB);
        if (huge && len < old_len) {
            EXPECT_FALSE(mapped(block + len, old_len - len)) << "a shrunk tail is given back";
        }
        f_max_perf_mem_free_perm(c.to, block);
        EXPECT_EQ(PERM_MEMORY_POS, before);
        if (huge) {
            EXPECT_FALSE(mapped(block, len)) << "released whole";
        }
    }
}

TEST_F(EngineImages, OnlyTheFirstTablesLinesInOrderAreMarkedTheRelationLineItself)
{
    struct Case {
        const char *name;
        unsigned int tab_pos, pareto, compression, lines;
        int col_pos;
        int odd_line; /* a line that holds another number, or -1 */
        unsigned int identity;
    };
    // Each row that expects QV_NO departs from one of the first two in a single field, so it shows
    // that this one condition is enough to refuse the mark.
    const Case cases[] = {
        {"first table, every line its own", 0, MP_PT_OFTEN, QV_NO, 5000, -1, -1, QV_YES},
        {"all lines, no split", 0, MP_PT_ALL, QV_NO, 5000, -1, -1, QV_YES},
        {"one line off, the last", 0, MP_PT_OFTEN, QV_NO, 5000, -1, 4999, QV_NO},
        {"one line off, the first after the reserved ones", 0, MP_PT_OFTEN, QV_NO, 5000, -1, IVAL_FIRST,
         QV_NO},
        {"a reserved line does not count", 0, MP_PT_OFTEN, QV_NO, 5000, -1, 3, QV_YES},
        {"second table", 1, MP_PT_OFTEN, QV_NO, 5000, -1, -1, QV_NO},
        {"a column image", 0, MP_PT_ALL, QV_NO, 5000, 2, -1, QV_NO},
        {"rare lines", 0, MP_PT_RARE, QV_NO, 5000, -1, -1, QV_NO},
        {"packed words", 0, MP_PT_OFTEN, QV_YES, 5000, -1, -1, QV_NO},
        {"only the reserved lines", 0, MP_PT_OFTEN, QV_NO, IVAL_FIRST, -1, -1, QV_NO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MAX_PERF p{};
        p.data_type = MP_DT_LINES;
        p.col_pos = c.col_pos;
        p.tab_pos_in_view = c.tab_pos;
        p.pareto_type = c.pareto;
        p.comp = f_comp_init(NULL, c.lines, c.lines, c.compression, 0);
        std::vector<unsigned int> words(p.comp->u_int_init_len, 0);
        p.comp->u_ints = words.data();
        COMP_WRITER w;
        f_comp_writer_init(&w, p.comp);
        // Reserved lines get 0 instead of their own number even where the mark is expected, so the
        // check must start at IVAL_FIRST. The odd line gets its number plus 1.
        for (unsigned int l = 0; l < c.lines; l++)
            f_comp_writer_put(&w, l < IVAL_FIRST ? 0 : (int)l == c.odd_line ? l + 1 : l);
        f_comp_writer_end(&w);
        // The loop above writes 0 to every reserved line, so this case sets its odd value
        // directly; that works because the image holds one value per word.
        if (c.odd_line == 3) words[3] = 77;
        f_mp_mark_identity(&p);
        EXPECT_EQ(p.comp->is_identity, c.identity);
        p.comp->u_ints = NULL;
        f_comp_drop(p.comp);
    }
}

} // namespace

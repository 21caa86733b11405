// The run writer of the bit-packed images and the compute step of line images
// against plain references: for every width, runs that start and end inside
// words give the words of one-value-at-a-time packing; a value above the
// width stops the process from inside a run; the column images of a
// generated view (all, often and rare lines, filter and rare maps, pareto
// codes, real ivals) hold exactly the words the packing rule gives, alone or
// computed with their twin, and again over an older image of the same size,
// whole or filled a chunk of lines at a time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_int.h"
#include "qv_test_env.h"

namespace
{

class EngineImageWriter : public ::testing::Test
{
  protected:
    void SetUp() override { qv_test_process_ready(); }
};

/* the packing rule, one line at a time: the width is the fewest bits (at least
 * 1) whose capacity covers the value count, 32 (one value per word) without
 * compression or above 16 bits; line l sits in word l / per, bits from
 * (l mod per) x width; line 0 holds the null ival before the values are put */
struct RefPacking {
    unsigned int width, per;
    std::vector<unsigned int> words;

    RefPacking(unsigned int lines, uint64_t values, bool compression)
    {
        width = 1;
        while (compression && values > (uint64_t)1 << width) width++;
        if (!compression || width > 16) width = 32;
        per = 32 / width;
        words.assign(width == 32 ? lines : lines / per + 1, 0);
    }
    void put(unsigned int line, unsigned int v)
    {
        if (width == 32)
            words[line] = v;
        else
            words[line / per] |= v << (line % per * width);
    }
};

TEST_F(EngineImageWriter, RunsGiveTheWordsOfSingleLinePackingAtEveryWidth)
{
    std::mt19937 rng(11);
    for (unsigned int w = 1; w <= 32; w++) {
        SCOPED_TRACE(w);
        const uint64_t values = w < 32 ? (uint64_t)1 << w : 0xFFFFFFFFull;
        const unsigned int top = (unsigned int)(values - 1), per = w <= 16 ? 32 / w : 1;
        /* run lengths around the values per word; a single put between two
         * runs leaves the next run starting inside a word */
        const unsigned int runs[] = {1, per - 1, per, per + 1, 2 * per + 3, 1000, 7, 3 * per};
        unsigned int lines = 0;
        for (unsigned int n : runs) lines += n + 1;
        COMP *c = f_comp_init(NULL, lines, (unsigned int)std::min<uint64_t>(values, 0xFFFFFFFFu), QV_YES, 0);
        RefPacking ref(lines, values, true);
        ASSERT_EQ(c->bit_used_per_val, ref.width);
        std::vector<unsigned int> words(c->u_int_init_len, 0);
        ASSERT_EQ(words.size(), ref.words.size());
        c->u_ints = words.data();
        COMP_WRITER wr;
        f_comp_writer_init(&wr, c);
        unsigned int line = 0;
        for (unsigned int n : runs) {
            std::vector<unsigned int> run(n);
            for (unsigned int i = 0; i < n; i++) run[i] = i % 5 == 0 ? top : i % 7 == 0 ? 0 : rng() % values;
            f_comp_writer_put_run(&wr, run.data(), n);
            for (unsigned int v : run) ref.put(line++, v);
            unsigned int single = rng() % values;
            f_comp_writer_put(&wr, single);
            ref.put(line++, single);
        }
        f_comp_writer_end(&wr);
        EXPECT_EQ(words, ref.words);
        c->u_ints = NULL;
        f_comp_drop(c);
    }
}

TEST_F(EngineImageWriter, AValueAboveTheWidthInsideARunStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto put_run = [](unsigned int bad_at, unsigned int bad) {
        COMP *c = f_comp_init(strdup("img"), 40, 16, QV_YES, 0); /* 4 bits, values 0 to 15 */
        std::vector<unsigned int> words(c->u_int_init_len), run(30, 15);
        c->u_ints = words.data();
        run[bad_at] = bad;
        COMP_WRITER w;
        f_comp_writer_init(&w, c);
        f_comp_writer_put(&w, 1); /* the run starts inside a word */
        f_comp_writer_put_run(&w, run.data(), (unsigned int)run.size());
        _exit(0);
    };
    EXPECT_EXIT(put_run(0, 16), ::testing::ExitedWithCode(255), "");
    EXPECT_EXIT(put_run(13, 1u << 31), ::testing::ExitedWithCode(255), "");
    EXPECT_EXIT(put_run(29, 17), ::testing::ExitedWithCode(255), "");
    EXPECT_EXIT(put_run(13, 15), ::testing::ExitedWithCode(0), "");
}

/* A generated column of a view, its rare-line and filter maps and a pareto
 * split of it; the lines span several fill runs */
struct GeneratedColumn {
    static constexpr unsigned int DICT = IVAL_FIRST + 300, OFTEN_TOP = IVAL_FIRST + 40;
    unsigned int lines = 0;
    ARRAY *arr = nullptr;
    std::vector<unsigned int> src;
    std::vector<unsigned char> rare, filtered;
    std::vector<unsigned int> to_code;
    PARETO pareto{};

    explicit GeneratedColumn(const char *option)
    {
        std::mt19937 rng(5);
        lines = IVAL_FIRST + 3 * 16384 + 1234;
        arr = f_array_init(NULL, "t.img", option, QV_YES, QV_NO);
        src.assign(lines, 0);
        rare.assign(lines, no);
        filtered.assign(lines, no);
        for (unsigned int s = IVAL_FIRST; s < lines; s++) {
            double u = (double)rng() / 4294967296.0;
            src[s] = IVAL_FIRST + (unsigned int)((DICT - IVAL_FIRST) * u * u * u);
            unsigned int k = s; /* relation position k of line s: the view starts at line 10 */
            rare[k] = src[s] >= OFTEN_TOP ? yes : no;
            filtered[k] = s % 37 == 0 ? yes : no;
        }
        for (unsigned int s = 0; s < lines; s++) f_array_put(arr, src[s]);
        /* often values get 0, 1, 2, 3, 5, ... in ival order; ival 4 and rare ones 4 */
        to_code.assign(DICT, IVAL_NULL);
        unsigned int next = 0;
        for (unsigned int i = 0; i < OFTEN_TOP; i++) {
            if (i == IVAL_NULL) continue;
            to_code[i] = next++;
            if (next == IVAL_NULL) next++;
        }
        pareto.ival_to_ival_pareto = to_code.data();
        pareto.ival_to_ival_pareto_len = DICT;
        pareto.ival_often_used_count = std::max(next, 5u);
        pareto.use_real_ival = QV_NO;
        pareto.is_amount_col = QV_NO;
    }
    ~GeneratedColumn() { f_array_drop(arr); }
};

/* the words of one line image of the generated column by the rule of its kind */
struct ImageSpec {
    unsigned int pareto_type;
    bool codes, real_ival_split, compression;
};

RefPacking expected_words(const GeneratedColumn &g, const ImageSpec &im, bool filter, unsigned int minus,
                          unsigned int *lines)
{
    std::vector<unsigned int> kept;
    if (im.pareto_type != MP_PT_RARE) { /* the reserved lines: the null ival, then zeros */
        kept.assign(IVAL_FIRST, 0);
        kept[0] = IVAL_NULL;
    }
    for (unsigned int s = IVAL_FIRST; s < g.lines; s++) {
        if (filter && g.filtered[s] == yes) continue;
        bool is_rare = g.rare[s] == yes;
        if (im.pareto_type == MP_PT_ALL)
            kept.push_back(g.src[s] - minus);
        else if (im.pareto_type == MP_PT_OFTEN && !is_rare)
            kept.push_back(im.codes ? g.to_code[g.src[s]] : g.src[s] - minus);
        else if (im.pareto_type == MP_PT_RARE && is_rare)
            kept.push_back(g.src[s] - minus);
    }
    unsigned int values = im.codes ? g.pareto.ival_often_used_count : GeneratedColumn::DICT;
    *lines = (unsigned int)kept.size();
    RefPacking ref(*lines, values, im.compression);
    ref.put(0, IVAL_NULL);
    for (unsigned int l = 0; l < kept.size(); l++) ref.put(l, kept[l]);
    return ref;
}

TEST_F(EngineImageWriter, LineImagesOfAGeneratedViewHoldTheWordsOfThePackingRule)
{
    struct Case {
        const char *name;
        bool filter;
        unsigned int minus;
        std::vector<ImageSpec> images; /* computed together: an often and a rare image are twins */
    };
    const Case cases[] = {
        {"all lines", false, 0, {{MP_PT_ALL, false, false, true}}},
        {"all lines filtered, one per word", true, 0, {{MP_PT_ALL, false, false, false}}},
        {"all lines less an offset", false, 7, {{MP_PT_ALL, false, false, true}}},
        {"often pareto codes and rare, filtered",
         true,
         0,
         {{MP_PT_OFTEN, true, false, true}, {MP_PT_RARE, false, false, false}}},
        {"often real ivals of an unsplit column and rare, less an offset",
         false,
         3,
         {{MP_PT_OFTEN, false, true, true}, {MP_PT_RARE, false, false, false}}},
        {"often without a split record, filtered", true, 0, {{MP_PT_OFTEN, false, false, true}}},
        {"rare lines alone", false, 0, {{MP_PT_RARE, false, false, false}}},
    };
    for (const char *option : {"", "COMPRESSION;"}) {
        GeneratedColumn g(option);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " / source " + option);
            const int64_t perm_before = PERM_MEMORY_POS;
            std::vector<MAX_PERF> records(c.images.size());
            std::vector<MAX_PERF *> list;
            std::vector<RefPacking> refs;
            for (size_t i = 0; i < c.images.size(); i++) {
                const ImageSpec &im = c.images[i];
                if (im.codes || im.real_ival_split)
                    g.pareto.use_real_ival = im.real_ival_split ? QV_YES : QV_NO;
                MAX_PERF &p = records[i];
                p.data_type = MP_DT_LINES;
                p.pareto_type = im.pareto_type;
                p._parr = g.arr;
                p._irel_to_has_rarely_used = im.pareto_type == MP_PT_ALL ? NULL : g.rare.data();
                p._max_perf_filter_view_irel_to_yn = c.filter ? g.filtered.data() : NULL;
                p._pareto = im.codes || im.real_ival_split ? &g.pareto : NULL;
                p._loop_start = IVAL_FIRST;
                p._line_count_before_filter = g.lines;
                p._minus_to_arr_val = c.minus;
                p.val_count_current = im.codes ? g.pareto.ival_often_used_count : GeneratedColumn::DICT;
                p.use_compression = im.compression ? QV_YES : QV_NO;
                refs.push_back(expected_words(g, im, c.filter, c.minus, &p.line_count));
                p.size = f_get_size(&p);
                ASSERT_EQ(p.size, 4 * (int64_t)refs[i].words.size());
                list.push_back(&p);
            }
            auto check = [&](const char *how) {
                for (size_t i = 0; i < records.size(); i++) {
                    const MAX_PERF &p = records[i];
                    ASSERT_NE(p.bytes, nullptr) << how << ", image " << i;
                    EXPECT_EQ(std::vector<unsigned int>((unsigned int *)p.bytes,
                                                        (unsigned int *)p.bytes + refs[i].words.size()),
                              refs[i].words)
                        << how << ", image " << i;
                }
            };
            for (MAX_PERF *p : list) f_max_perf_memory(p);
            check("one by one");
            /* computed again over an older image of the same size: no word of it may
             * stay; the runner fills the lines a chunk at a time on several threads,
             * chunks that end inside a word, or hold fewer lines than a word, or none */
            const unsigned int chunk_default = MP_FILL_CHUNK_LINES;
            for (unsigned int chunk : {chunk_default, 4096u, 37u, 1u}) {
                MP_FILL_CHUNK_LINES = chunk;
                for (MAX_PERF *p : list) memset(p->bytes, 0xA5, (size_t)p->size);
                f_max_perf_compute_list(list.data(), (unsigned int)list.size());
                check(("again, as a list, in chunks of " + std::to_string(chunk) + " lines").c_str());
            }
            MP_FILL_CHUNK_LINES = chunk_default;
            for (MAX_PERF &p : records) {
                f_max_perf_free(&p);
                f_comp_drop(p.comp);
            }
            EXPECT_EQ(PERM_MEMORY_POS, perm_before) << "every PERM byte taken is given back";
        }
    }
}

} // namespace

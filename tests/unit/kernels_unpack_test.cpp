// The block decoder's run decoders against a value-by-value read of the same
// words: every packed width, runs starting at every slot of a word and ending
// inside a vector of lines, and the fused pass-table test with tables held in
// registers (one to eight, of sixteen or eight lanes) and gathered, lines past
// a table and the flag that tells whether a passing line lies past a table's
// cover; a later pass table over a whole block and over lists of lines;
// tables whose passing lines are one run, tested by its bounds; runs ending on
// the last word of a list read no word past it; the vector test of a table in
// registers at the edges of the table and of its registers.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "kernels/block_decoder.h"

namespace
{

struct Packed {
    std::vector<unsigned int> vals, words;
    kt_list list{};
    std::vector<unsigned int> shift;
    Packed(unsigned int bits, unsigned int lines, unsigned int seed)
    {
        std::mt19937 rng(seed);
        unsigned int vpw = 32 / bits, mask = bits == 32 ? ~0u : (1u << bits) - 1;
        vals.resize(lines);
        for (auto &v : vals) v = rng() & mask;
        words.assign(lines / vpw + 1, 0);
        for (unsigned int l = 0; l < lines; l++) words[l / vpw] |= vals[l] << (l % vpw * bits);
        for (unsigned int j = 0; j < vpw; j++) shift.push_back(j * bits);
        list = {words.data(), shift.data(), mask, bits, vpw, f_array_divider(vpw), 0};
    }
};

const unsigned int FIRSTS[] = {0, 1, 2, 5, 16, 31, 33, 40};
const unsigned int COUNTS[] = {0, 1, 15, 16, 17, 100, KT_BLOCK - 1, KT_BLOCK};

// the verdicts of a table of len lines: one line in `every` passing at
// random, and the shapes of one run of passing lines, which the table tests
// by its bounds (none, one line, from the first line, to the last, inside)
struct OkShape {
    std::string name;
    std::vector<unsigned char> ok;
    bool run;
};

std::vector<OkShape> ok_shapes(unsigned int len, unsigned int every, std::mt19937 &rng)
{
    auto run = [len](unsigned int lo, unsigned int end) {
        std::vector<unsigned char> ok(len, 0);
        for (unsigned int l = lo; l < end; l++) ok[l] = 1;
        return ok;
    };
    std::vector<OkShape> v{{"random", std::vector<unsigned char>(len), false},
                           {"no line passes", run(0, 0), true},
                           {"one line passes", run(len / 2, len / 2 + 1), true},
                           {"a run from the first line", run(0, len / 3), true},
                           {"a run to the last line", run(len / 2, len), true},
                           {"a run inside", run(len / 4, len * 3 / 4 + 1), true}};
    for (auto &o : v[0].ok) o = rng() % every == 0;
    return v;
}

} // namespace

TEST(KernelsUnpack, RunDecodeGivesEveryValueOfEveryWidth)
{
    for (unsigned int bits = 1; bits <= KT_RUN_BITS; bits++) {
        Packed p(bits, KT_BLOCK + 144, bits);
        for (unsigned int first : FIRSTS)
            for (unsigned int cnt : COUNTS) {
                SCOPED_TRACE(std::to_string(bits) + " bits, lines " + std::to_string(first) + " + " +
                             std::to_string(cnt));
                std::vector<unsigned int> out(KT_BLOCK + KT_LANES, 0xDEADu);
                ASSERT_TRUE(f_kt_run_decode(&p.list, first, cnt, out.data()));
                for (unsigned int i = 0; i < cnt; i++) ASSERT_EQ(out[i], p.vals[first + i]) << "line " << i;
                EXPECT_EQ(out[cnt], 0xDEADu) << "written past the run";
            }
    }
}

TEST(KernelsUnpack, PassRunSelectsTheLinesItsTableLetsThrough)
{
    struct Case {
        const char *name;
        unsigned int bits, len, cover;
    };
    // a table fills 1, 2, 4, 8 registers of 16 lanes at 9 to 12 bits, of 8
    // lanes at 8 to 11 bits; above, it is gathered or its bytes read line by
    // line, as the instruction set does best
    const Case cases[] = {
        {"4 bits, a table in one register", 4, 16, 16},
        {"8 bits, a table in one register", 8, 256, 250},
        {"9 bits, a table in one or two registers", 9, 512, 500},
        {"10 bits, a table in two or four registers", 10, 1024, 1010},
        {"10 bits over a table of fewer lines", 10, 1024, 700},
        {"11 bits, a table in four or eight registers", 11, 2048, 2000},
        {"12 bits, a table in eight registers or more", 12, 4096, 2567},
        {"13 bits, a table past the registers", 13, 8192, 8000},
        {"16 bits, a table past the registers", 16, 65536, 40000},
    };
    for (const Case &c : cases) {
        Packed p(c.bits, 600, c.bits + 100);
        std::mt19937 rng(c.bits);
        for (const OkShape &shape : ok_shapes(c.len, 3, rng)) {
            const std::vector<unsigned char> &ok = shape.ok;
            kt_pass ps{};
            ps.line_ok = (unsigned char *)ok.data();
            ps.len = c.len;
            ps.whole = true;
            ps.cover = c.cover;
            ps.bits = f_kt_bits_make(ok.data(), c.len);
            ASSERT_EQ(ps.bits.run, shape.run) << shape.name;
            for (unsigned int first : FIRSTS)
                for (unsigned int cnt : COUNTS) {
                    SCOPED_TRACE(std::string(c.name) + ", " + shape.name + ", lines " +
                                 std::to_string(first) + " + " + std::to_string(cnt));
                    std::vector<unsigned int> want;
                    bool want_beyond = false;
                    for (unsigned int i = 0; i < cnt; i++) {
                        unsigned int v = p.vals[first + i];
                        if (!ok[v]) continue;
                        want.push_back(i);
                        want_beyond = want_beyond || v >= c.cover;
                    }
                    std::vector<unsigned int> out(KT_BLOCK + KT_LANES), sel(KT_BLOCK + KT_LANES);
                    unsigned int n = 0;
                    bool beyond = false;
                    ASSERT_TRUE(f_kt_with_bits(&p.list, [&]<unsigned BITS>() {
                        n = f_kt_pass_run<BITS>(&p.list, &ps, first, cnt, out.data(), sel.data(), &beyond);
                    }));
                    ASSERT_EQ(std::vector<unsigned int>(sel.begin(), sel.begin() + n), want);
                    for (unsigned int i = 0; i < cnt; i++)
                        ASSERT_EQ(out[i], p.vals[first + i]) << "line " << i;
                    EXPECT_EQ(beyond, want_beyond);
                }
            free(ps.bits.words);
        }
    }
}

// a first step of one line per word: lines past the table pass, and a passing
// line from the cover on sets the flag (values with the top bit set
// included); a table held in a register and one gathered
TEST(KernelsUnpack, PlainFirstStepLetsLinesPastItsTableThrough)
{
    typedef kt_block<KT_SMALL_STEP1_SLOTS, KT_SMALL_SLOTS> Block;
    for (unsigned int len : {300u, 5000u}) {
        const unsigned int cover = len * 5 / 6;
        std::mt19937 rng(len);
        std::vector<unsigned int> words(1000);
        for (auto &w : words) w = rng() % (len * 4 / 3);
        words[3] = 0xFFFFFFFFu; // far past the table, compared unsigned
        words[20] = 0x80000000u;
        for (const OkShape &shape : ok_shapes(len, 2, rng)) {
            const std::vector<unsigned char> &ok = shape.ok;
            auto *b = (Block *)calloc(1, sizeof(Block));
            b->ns1 = 1;
            b->s1[0] = {words.data(), NULL, ~0u, 32, 1, 0, 1};
            b->s1_place[0] = true; // read in place, as a scan in order reads it
            b->npass = 1;
            b->pass[0].line_ok = (unsigned char *)ok.data();
            b->pass[0].len = len;
            b->pass[0].cover = cover;
            b->pass[0].bits = f_kt_bits_make(ok.data(), len);
            for (unsigned int first : FIRSTS)
                for (unsigned int cnt : COUNTS) {
                    SCOPED_TRACE("table of " + std::to_string(len) + " lines, " + shape.name + ", lines " +
                                 std::to_string(first) + " + " + std::to_string(cnt));
                    std::vector<unsigned int> want;
                    bool want_beyond = false;
                    for (unsigned int i = 0; i < cnt; i++) {
                        unsigned int v = words[first + i];
                        if (v < len && !ok[v]) continue;
                        want.push_back(i);
                        want_beyond = want_beyond || v >= cover;
                    }
                    kt_join<KT_SMALL_STEP1_SLOTS, KT_SMALL_SLOTS> j{};
                    f_kt_block_place(b, &j, first);
                    ASSERT_TRUE(f_kt_run_pass(b, first, cnt));
                    ASSERT_EQ(std::vector<unsigned int>(b->sel, b->sel + b->nsel), want);
                    for (unsigned int i = 0; i < cnt; i++) ASSERT_EQ(b->at_line[1][i], words[first + i]);
                    EXPECT_EQ(b->beyond, want_beyond);
                }
            free(b->pass[0].bits.words);
            free(b);
        }
    }
}

// a pass table after the first: a whole block and lists of lines of every
// length modulo a vector keep, in order, the lines whose table line passes or
// lies past the table; tables held in one to eight registers (of 16 or 8
// lanes) and gathered, one big enough that a list of lines gathers its values
TEST(KernelsUnpack, LaterPassTableKeepsTheLinesThatPassIt)
{
    typedef kt_block<KT_SMALL_STEP1_SLOTS, KT_SMALL_SLOTS> Block;
    for (unsigned int len : {200u, 300u, 1000u, 1500u, 4096u, 5000u, 70000u, (1u << 21) + 300}) {
        std::mt19937 rng(len + 7);
        for (OkShape &shape : ok_shapes(len, 3, rng)) {
            std::vector<unsigned char> &ok = shape.ok;
            if (!shape.run) ok[0] = 1; // lanes past the end of a list read line 0: they must not pass
            auto *b = (Block *)calloc(1, sizeof(Block));
            b->ns1 = 1;
            b->s1[0] = {NULL, NULL, ~0u, 32, 1, 0, 2};
            b->at_line[2] = b->line[2];
            b->npass = 1;
            kt_pass *ps = &b->pass[0];
            ps->line_ok = ok.data();
            ps->len = len;
            ps->cover = len;
            ps->bits = f_kt_bits_make(ok.data(), len);
            for (unsigned int i = 0; i < KT_BLOCK; i++) b->line[2][i] = rng() % (len + len / 4);
            b->line[2][7] = len - 1; // the last line of the table and the first past it
            b->line[2][8] = len;
            for (unsigned int every : {1u, 2u, 3u, 7u, 40u})
                for (unsigned int from : {0u, 5u}) {
                    SCOPED_TRACE("table of " + std::to_string(len) + " lines, " + shape.name + ", every " +
                                 std::to_string(every) + " line from " + std::to_string(from));
                    std::vector<unsigned int> want;
                    b->nsel = 0;
                    for (unsigned int i = from; i < KT_BLOCK; i += every) {
                        b->sel[b->nsel++] = i;
                        unsigned int v = b->line[2][i];
                        if (v >= len || ok[v]) want.push_back(i);
                    }
                    f_kt_block_pass(b, ps);
                    ASSERT_EQ(std::vector<unsigned int>(b->sel, b->sel + b->nsel), want);
                }
            free(ps->bits.words);
            free(b);
        }
    }
}

// a list whose last word is the last one before a page that cannot be read:
// the run decoders of every width read none of that page, whatever slot of
// its last word a run ends on and wherever that word falls in a vector's words
TEST(KernelsUnpack, RunEndingOnTheLastWordReadsNothingPastIt)
{
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    char *map = (char *)mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(mprotect(map + page, page, PROT_NONE), 0);
    const unsigned int nwords = 200;
    unsigned int *words = (unsigned int *)(map + page) - nwords;
    for (unsigned int bits = 1; bits <= KT_RUN_BITS; bits++) {
        Packed p(bits, nwords * (32 / bits), bits + 7);
        memcpy(words, p.words.data(), nwords * sizeof(unsigned int));
        kt_list list = p.list;
        list.words = words;
        std::vector<unsigned char> ok(1u << bits);
        for (unsigned int v = 0; v < ok.size(); v++) ok[v] = v % 3 == 1;
        kt_pass ps{};
        ps.line_ok = ok.data();
        ps.len = (unsigned int)ok.size();
        ps.whole = true;
        ps.cover = ps.len;
        ps.bits = f_kt_bits_make(ok.data(), ps.len);
        const unsigned int lines = nwords * list.vpw;
        /* runs of every length up to 16 words of lines and more: the last
         * word falls at every place in the words a vector loads at once */
        for (unsigned int cnt = 1; cnt <= KT_BLOCK && cnt <= KT_LANES * (list.vpw + 1); cnt++)
            for (unsigned int end_slot = 0; end_slot < list.vpw && cnt + end_slot <= lines; end_slot++) {
                const unsigned int first = lines - end_slot - cnt;
                SCOPED_TRACE(std::to_string(bits) + " bits, lines " + std::to_string(first) + " + " +
                             std::to_string(cnt));
                std::vector<unsigned int> out(KT_BLOCK + KT_LANES), sel(KT_BLOCK + KT_LANES), want;
                ASSERT_TRUE(f_kt_run_decode(&list, first, cnt, out.data()));
                for (unsigned int i = 0; i < cnt; i++) ASSERT_EQ(out[i], p.vals[first + i]) << "line " << i;
                for (unsigned int i = 0; i < cnt; i++)
                    if (ok[p.vals[first + i]]) want.push_back(i);
                unsigned int n = 0;
                bool beyond = true;
                ASSERT_TRUE(f_kt_with_bits(&list, [&]<unsigned BITS>() {
                    n = f_kt_pass_run<BITS>(&list, &ps, first, cnt, out.data(), sel.data(), &beyond);
                }));
                ASSERT_EQ(std::vector<unsigned int>(sel.begin(), sel.begin() + n), want);
                EXPECT_FALSE(beyond);
            }
        free(ps.bits.words);
    }
    munmap(map, 2 * page);
}

#if KT_VECTOR
// the vector test of a table held in registers, every register count: the
// last line of the table, the first past it, the last and the first line of
// the registers' words (where a line's bit moves out of its word) and values
// far past, each in every lane; values below the table's len alone when the
// test takes every value as below it
TEST(KernelsUnpack, RegisterTableTestsEveryValueAgainstItsLine)
{
    for (unsigned int len : {1u, 100u, 256u, 257u, 511u, 1000u, 1024u, 1025u, 2000u, 2048u}) {
        std::mt19937 rng(len);
        std::vector<unsigned char> ok(len);
        for (auto &o : ok) o = rng() % 2;
        ok[len - 1] = 0;
        const kt_bits bits = f_kt_bits_make(ok.data(), len);
        const unsigned int end = KT_REG_LINES * f_kt_regs_of(len);
        ASSERT_NE(bits.regs, nullptr);
        std::vector<unsigned int> vals = {0, len - 1, len, end - 1, end, 2 * end, 0x7FFFFFFFu, 0xFFFFFFFFu};
        for (unsigned int i = 0; i < 64; i++) vals.push_back(rng() % (2 * end));
        f_kt_with_regs(len, [&]<int REGS>() {
            ASSERT_GT(REGS, 0);
            const kt_bit_test<REGS> test(bits);
            const kt_bit_test<REGS, true> below(bits);
            for (unsigned int v : vals)
                for (unsigned int lane = 0; lane < KT_LANES; lane++) {
                    SCOPED_TRACE("table of " + std::to_string(len) + " lines, value " + std::to_string(v) +
                                 " in lane " + std::to_string(lane));
                    unsigned int x[KT_LANES];
                    for (unsigned int l = 0; l < KT_LANES; l++) x[l] = l == lane ? v : rng() % len;
                    const kt_vec xv = kt_v_load(x);
                    const kt_mask got = test(xv), got_below = below(xv);
                    for (unsigned int l = 0; l < KT_LANES; l++) {
                        const bool want = x[l] >= len || ok[x[l]];
                        ASSERT_EQ((got >> l & 1u) != 0, want) << "lane " << l;
                        if (x[l] < len) {
                            ASSERT_EQ((got_below >> l & 1u) != 0, want) << "lane " << l;
                        }
                    }
                }
        });
        free(bits.words);
    }
}
#endif

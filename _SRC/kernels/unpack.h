/* Vector unpacking of packed words for the block decoder: a vector of lines
 * of a list packed BITS to a word (BITS known at compile time) takes its
 * words with one load at its first word and one permutation, and its values
 * with one variable shift and a mask, through a table of word offsets and
 * shifts for each phase (the slot of the first line in its word), so the loop
 * has no division and no branch per value. A pass table is tested a vector
 * of lines at a time from its bit form. The loops are written over the lanes
 * of lanes.h (sixteen with AVX-512, eight with AVX2); built with neither,
 * KT_VECTOR is 0 and the block decoder's scalar loops do the same work. */
#ifndef QV_KERNELS_UNPACK_H
#define QV_KERNELS_UNPACK_H

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernels/kernels.h"
#include "kernels/lanes.h"

/* lines of a bit table one vector of words holds, and the most vectors of a
 * table held in registers */
#define KT_REG_LINES (32u * KT_LANES)
#define KT_REGS_MAX 8u

/* a pass table in bits: bit l % 32 of words[l / 32] is the verdict for line
 * l; lines from len on pass. The words cover at least KT_BITS_MIN lines, the
 * lines from len on of the last words are 0. A table held in R registers of
 * W = R * KT_LANES words has its verdicts laid out for them in regs as well
 * (NULL for a gathered table): line l is bit 31 - l / W of word l % W, so
 * that a vector test picks a line's word by a permutation of its low bits
 * and moves its bit to the sign bit by one shift. */
#define KT_BITS_MIN (KT_REG_LINES * KT_REGS_MAX)
#define KT_REG_WORDS (KT_LANES * KT_REGS_MAX) /* the most words of regs */
struct kt_bits {
    uint32_t *words;
    const uint32_t *regs;
    unsigned int len;
    /* the lines below len that pass are those from lo to end - 1 and no
     * others (a dimension in the order of its where column often passes one
     * run of lines): two compares then make the test */
    bool run;
    unsigned int lo, end;
};

/* run, lo and end of b from the first and last passing lines below its len
 * (first > last when none passes) and their count */
static inline void f_kt_bits_run(kt_bits *b, unsigned int first, unsigned int last, uint64_t passing)
{
    b->run = passing == 0 || (first <= last && passing == (uint64_t)last - first + 1);
    b->lo = passing ? first : 0;
    b->end = passing ? last + 1 : 0;
}

/* the words of the bit form of a table of len lines */
static inline size_t f_kt_bits_nwords(unsigned int len)
{
    return ((size_t)(len > KT_BITS_MIN ? len : KT_BITS_MIN) + 31) / 32;
}

/* the registers a bit table of len lines is held in: 1, 2, 4 or 8, or 0
 * when its words are gathered */
static inline unsigned int f_kt_regs_of(unsigned int len)
{
    static_assert(KT_REGS_MAX == 8, "the register counts below");
    const unsigned int regs = (len + KT_REG_LINES - 1) / KT_REG_LINES;
    return regs <= 1 ? 1 : regs <= 2 ? 2 : regs <= 4 ? 4 : regs <= 8 ? 8 : 0;
}

/* the register layout of the words of b into regs (KT_REG_WORDS words),
 * which b->regs then names; none for a gathered table */
static inline void f_kt_bits_regs(kt_bits *b, uint32_t *regs)
{
    const unsigned int r = f_kt_regs_of(b->len), w = KT_LANES * r;
    b->regs = NULL;
    if (r == 0 || !b->words) return;
    memset(regs, 0, w * sizeof(uint32_t));
    for (unsigned int l = 0; l < b->len; l++) regs[l % w] |= (b->words[l / 32] >> (l % 32) & 1u) << (31 - l / w);
    b->regs = regs;
}

/* the bit form of a byte pass table of len lines (NULL words in a build
 * without vectors, which never reads it); its register layout after the
 * words, in their memory */
static inline kt_bits f_kt_bits_make(const unsigned char *ok, unsigned int len)
{
    kt_bits b{NULL, NULL, len, false, 0, 0};
    unsigned int first = len, last = 0;
    uint64_t passing = 0;
    for (unsigned int l = 0; l < len; l++)
        if (ok[l]) {
            first = first < l ? first : l;
            last = l;
            passing++;
        }
    f_kt_bits_run(&b, first, last, passing);
    if (!KT_VECTOR) return b;
    const size_t nwords = f_kt_bits_nwords(len);
    b.words = (uint32_t *)f_calloc_ok(nwords + KT_REG_WORDS, sizeof(uint32_t));
    for (unsigned int l = 0; l < len; l++) b.words[l / 32] |= (uint32_t)(ok[l] != 0) << (l % 32);
    f_kt_bits_regs(&b, b.words + nwords);
    return b;
}

#if KT_VECTOR

/* word offsets (from the vector's first word) and shifts of a vector of lines
 * from each phase of width BITS */
template <unsigned BITS> struct kt_phase_table {
    static constexpr unsigned int VPW = 32 / BITS;
    static_assert((VPW - 1 + KT_LANES - 1) / VPW < KT_LANES, "a vector's lines lie in one vector of words");
    struct alignas(64) row {
        uint32_t word[KT_LANES];
        uint32_t shift[KT_LANES];
    };
    row rows[VPW];
    constexpr kt_phase_table() : rows{}
    {
        for (unsigned int p = 0; p < VPW; p++)
            for (unsigned int l = 0; l < KT_LANES; l++) {
                rows[p].word[l] = (p + l) / VPW;
                rows[p].shift[l] = (p + l) % VPW * BITS;
            }
    }
};
template <unsigned BITS> inline constexpr kt_phase_table<BITS> KT_PHASES{};

/* a vector of words from at of a list whose last word is last >= at (none
 * past it read) */
KT_INLINE kt_vec f_kt_words_upto(const unsigned int *w, unsigned int at, unsigned int last)
{
    /* all but a list's last vectors: laid out in line, no jump there and back */
    if (__builtin_expect(at + KT_LANES - 1 <= last, 1)) return kt_v_load(w + at);
    QV_ASSERT(at <= last);
    return kt_v_load_first(w + at, last - at + 1);
}

/* lines first to first + KT_LANES * nvec - 1 of words packed BITS to a word:
 * f(i, values) for each vector, i its first line from first. Each vector
 * loads the words from its first one and picks its lanes from them with one
 * permutation. VPW vectors of lines take KT_LANES words, so the vectors of
 * such a group start at the same phases in every group: their permutations,
 * shifts and first words are made once. SPLIT: the whole groups whose words
 * lie before the list's last one run first in a loop of their own with no
 * test of the list's end (a plain unpack into a buffer took a fifth less
 * time so on Zen 3, the pass loops of f_kt_unpack_pass_vec a third more,
 * though they ran fewer instructions). */
template <unsigned BITS, bool SPLIT = false, class F>
KT_INLINE void f_kt_unpack_vectors(const unsigned int *words, unsigned int first, unsigned int nvec, F &&f)
{
    constexpr unsigned int VPW = 32 / BITS;
    if (nvec == 0) return;
    const kt_vec mask = kt_v_set((1u << BITS) - 1);
    const unsigned int *w = words + first / VPW;
    const unsigned int p = first % VPW, last = (p + KT_LANES * nvec - 1) / VPW;
    kt_vec idx[VPW], shift[VPW];
    unsigned int from[VPW];
    for (unsigned int u = 0; u < VPW; u++) {
        const unsigned int j = p + KT_LANES * u;
        const auto &row = KT_PHASES<BITS>.rows[j % VPW];
        idx[u] = kt_v_load(row.word);
        shift[u] = kt_v_load(row.shift);
        from[u] = j / VPW;
    }
    unsigned int v = 0, at = 0;
    /* the loads of a group read up to from[VPW - 1] + KT_LANES - 1 words past its first */
    if (SPLIT && nvec >= VPW)
        for (const unsigned int reach = from[VPW - 1] + KT_LANES - 1; v + VPW <= nvec && at + reach <= last;
             v += VPW, at += KT_LANES)
            for (unsigned int u = 0; u < VPW; u++) {
                const kt_vec x = kt_v_permute(kt_v_load(w + at + from[u]), idx[u]);
                f(KT_LANES * (v + u), kt_v_and(kt_v_srlv(x, shift[u]), mask));
            }
    for (; v < nvec; v += VPW, at += KT_LANES)
        for (unsigned int u = 0; u < VPW && v + u < nvec; u++) {
            const kt_vec x = kt_v_permute(f_kt_words_upto(w, at + from[u], last), idx[u]);
            f(KT_LANES * (v + u), kt_v_and(kt_v_srlv(x, shift[u]), mask));
        }
}

/* the lanes whose line passes a bit table. REGS 1, 2, 4 or 8: a table of at
 * most KT_REG_LINES * REGS lines held in registers (its register layout);
 * REGS 0: any table, its words gathered (a lane past the table reads its
 * last word). ALL_IN: every value tested is below the table's len. */
template <int REGS, bool ALL_IN = false> struct kt_bit_test {
    /* a line's bit in its word in the register layout */
    static constexpr unsigned int BIT_SHIFT = __builtin_ctz(KT_LANES * (REGS > 0 ? REGS : 1));
    kt_vec t[REGS > 0 ? REGS : 1], len, top;
    const unsigned int *words;
    explicit kt_bit_test(const kt_bits &b) : len(kt_v_set(b.len)), top(kt_v_set(b.len - 1)), words(b.words)
    {
        QV_ASSERT(b.len > 0);
        if constexpr (REGS > 0) {
            QV_ASSERT(b.regs && f_kt_regs_of(b.len) == REGS);
            for (int r = 0; r < REGS; r++) t[r] = kt_v_load(b.regs + KT_LANES * r);
        }
    }
    __attribute__((always_inline)) kt_mask operator()(kt_vec x) const
    {
        if constexpr (REGS > 0) {
            /* a value from the table's len on reads a 0 bit, or none past its words */
            const kt_mask in = kt_v_top_bit(kt_v_table_word<REGS>(t, x), kt_v_srli<BIT_SHIFT>(x));
            if constexpr (ALL_IN) return in;
            return (kt_mask)(kt_v_ge(x, len) | in);
        }
        const kt_vec w = kt_v_gather(words, kt_v_srli<5>(kt_v_min(x, top)));
        return (kt_mask)(kt_v_ge(x, len) | kt_v_bit(w, x));
    }
};

/* the lanes whose line passes a table of one run of passing lines (run set
 * in its bits): lo <= x < end, or x past the table (ALL_IN: every value
 * tested is below the table's len) */
template <bool ALL_IN = false> struct kt_run_test {
    kt_vec neg_lo, span, len;
    explicit kt_run_test(const kt_bits &b)
        : neg_lo(kt_v_set(0u - b.lo)), span(kt_v_set(b.end - b.lo)), len(kt_v_set(b.len))
    {
        QV_ASSERT(b.run && b.lo <= b.end && b.end <= b.len);
    }
    __attribute__((always_inline)) kt_mask operator()(kt_vec x) const
    {
        /* x - lo wraps past span for the lines below lo */
        const kt_mask in = (kt_mask)(~kt_v_ge(kt_v_add(x, neg_lo), span) & ((1u << KT_LANES) - 1));
        if constexpr (ALL_IN) return in;
        return (kt_mask)(in | kt_v_ge(x, len));
    }
};

/* f.template operator()<REGS>() for the registers a bit table of len lines
 * takes, 0 when it is gathered */
template <class F> static inline void f_kt_with_regs(unsigned int len, F &&f)
{
    switch (f_kt_regs_of(len)) {
    case 1: return f.template operator()<1>();
    case 2: return f.template operator()<2>();
    case 4: return f.template operator()<4>();
    case 8: return f.template operator()<8>();
    default: return f.template operator()<0>();
    }
}

/* a pass test made a vector at a time: the lanes of lines that pass, and
 * whether one of them has a value from cover on */
template <class TEST> struct kt_lane_pass {
    const TEST test;
    const kt_vec cover;
    kt_mask beyond;
    kt_lane_pass(const kt_bits &b, unsigned int c) : test(b), cover(kt_v_set(c)), beyond(0) {}
    __attribute__((always_inline)) kt_mask operator()(kt_vec x)
    {
        const kt_mask k = test(x);
        beyond |= (kt_mask)(k & kt_v_ge(x, cover));
        return k;
    }
};

/* a pass test made a vector at a time as if every value were below the
 * table's cover, keeping the largest value tested: below(cover) says after
 * whether that held */
template <class TEST> struct kt_lane_top {
    const TEST test;
    kt_vec top;
    explicit kt_lane_top(const kt_bits &b) : test(b), top(kt_v_set(0)) {}
    __attribute__((always_inline)) kt_mask operator()(kt_vec x)
    {
        top = kt_v_max(top, x);
        return test(x);
    }
    bool below(unsigned int cover) const { return kt_v_ge(top, kt_v_set(cover)) == 0; }
};

/* test(values) on a vector of lines i to i + KT_LANES - 1 (i in every lane
 * of at, which the caller steps from vector to vector): the lanes that pass
 * go to sel from n on as line numbers (a whole vector is stored there);
 * their count */
template <class TEST>
KT_INLINE unsigned int f_kt_select_lanes(TEST &test, kt_vec x, kt_vec at, unsigned int *sel, unsigned int n)
{
    const kt_mask k = test(x);
    kt_v_store(sel + n, kt_v_add(at, kt_v_lanes_of(k)));
    return n + (unsigned int)__builtin_popcount(k);
}

/* lines first to first + KT_LANES * nvec - 1 of a packed list into out; the
 * lines that pass test into sel; their count */
template <unsigned BITS, class TEST>
KT_INLINE unsigned int f_kt_unpack_pass_vec(const unsigned int *words, unsigned int first, unsigned int nvec,
                                            unsigned int *out, unsigned int *sel, TEST &test)
{
    unsigned int n = 0;
    const kt_vec step = kt_v_set(KT_LANES);
    kt_vec at = kt_v_set(0); /* the vectors come in order */
    f_kt_unpack_vectors<BITS>(words, first, nvec, [&](unsigned int i, kt_vec x) {
        kt_v_store(out + i, x);
        n = f_kt_select_lanes(test, x, at, sel, n);
        at = kt_v_add(at, step);
    });
    return n;
}

/* the n lines of sel (each below KT_BLOCK) whose value in line passes test,
 * kept in order at the front of sel; their count. sel has room for n
 * rounded up to whole vectors; lanes past n read line 0 and are left out. */
template <class TEST>
KT_INLINE unsigned int f_kt_sel_pass_vec(const unsigned int *line, unsigned int *sel, unsigned int n,
                                         TEST &test)
{
    unsigned int kept = 0;
    for (unsigned int t = 0; t < n; t += KT_LANES) {
        const unsigned int m = n - t >= KT_LANES ? KT_LANES : n - t;
        const kt_vec idx = m == KT_LANES ? kt_v_load(sel + t) : kt_v_load_first(sel + t, m);
        const kt_mask k = (kt_mask)(test(kt_v_gather(line, idx)) & ((1u << m) - 1));
        kt_v_store(sel + kept, kt_v_left_pack(k, idx));
        kept += (unsigned int)__builtin_popcount(k);
    }
    return kept;
}

/* the lines of a list of one value per word that pass test into sel, the
 * words read in place; their count */
template <class TEST>
KT_INLINE unsigned int f_kt_words_pass_vec(const unsigned int *words, unsigned int nvec, unsigned int *sel,
                                           TEST &test)
{
    unsigned int n = 0;
    const kt_vec step = kt_v_set(KT_LANES);
    kt_vec at = kt_v_set(0);
    for (unsigned int i = 0; i < KT_LANES * nvec; i += KT_LANES, at = kt_v_add(at, step))
        n = f_kt_select_lanes(test, kt_v_load(words + i), at, sel, n);
    return n;
}

#endif

#endif

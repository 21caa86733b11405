/* Vector unpacking of packed words for the block decoder: sixteen lines of a
 * list packed BITS to a word (BITS known at compile time) take their words
 * with one permutation of two loaded runs of sixteen words and their values
 * with one variable shift and a mask, through a table of word offsets and
 * shifts for each phase (the slot of the first line in its word), so the loop
 * has no division and no branch per value. A pass table is tested sixteen
 * lines at a time from its bit form.
 * Built without AVX-512, KT_VECTOR is 0 and the block decoder's scalar loops
 * do the same work. */
#ifndef QV_KERNELS_UNPACK_H
#define QV_KERNELS_UNPACK_H

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernels/kernels.h"

#if defined(__AVX512F__)
/* GCC 12 takes the undefined start value of its AVX-512 intrinsics for an
 * uninitialised read (its bug 105593); later versions do not */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#define KT_VECTOR 1
#else
#define KT_VECTOR 0
#endif

#define KT_LANES 16u

/* a pass table in bits: bit l % 32 of words[l / 32] is the verdict for line
 * l; lines from len on pass. The words cover at least KT_BITS_MIN lines, the
 * lines from len on of the last words are 0. */
#define KT_BITS_MIN 4096u
struct kt_bits {
    uint32_t *words;
    unsigned int len;
};

/* the bit form of a byte pass table of len lines (NULL words in a build
 * without vectors, which never reads it) */
static inline kt_bits f_kt_bits_make(const unsigned char *ok, unsigned int len)
{
    kt_bits b{NULL, len};
    if (!KT_VECTOR) return b;
    size_t nwords = ((size_t)(len > KT_BITS_MIN ? len : KT_BITS_MIN) + 31) / 32;
    b.words = (uint32_t *)f_calloc_ok(nwords, sizeof(uint32_t));
    for (unsigned int l = 0; l < len; l++) b.words[l / 32] |= (uint32_t)(ok[l] != 0) << (l % 32);
    return b;
}

#if KT_VECTOR

/* word offsets and shifts of sixteen lines from each phase of width BITS */
template <unsigned BITS> struct kt_phase_table {
    static constexpr unsigned int VPW = 32 / BITS;
    struct alignas(64) row {
        uint32_t word[KT_LANES]; /* word of each lane, from the vector's first word */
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

/* words at to at + 15 of a list whose last word is last (none past it read) */
static inline __attribute__((always_inline)) __m512i f_kt_words_upto(const unsigned int *w, unsigned int at,
                                                                     unsigned int last)
{
    if (at + KT_LANES - 1 <= last) return _mm512_loadu_si512(w + at);
    if (at > last) return _mm512_setzero_si512();
    return _mm512_maskz_loadu_epi32((__mmask16)((1u << (last - at + 1)) - 1), w + at);
}

/* lines first to first + 16 * nvec - 1 of words packed BITS to a word:
 * f(i, values) for each vector, i its first line from first. VPW vectors
 * of lines take 16 words, so the words are loaded 16 at a time and each
 * vector picks its lanes from those and the next 16 with one permutation;
 * the vectors of such a group start at the same phases in every group, so
 * their permutations and shifts are made once. */
template <unsigned BITS, class F>
static inline __attribute__((always_inline)) void
f_kt_unpack_vectors(const unsigned int *words, unsigned int first, unsigned int nvec, F &&f)
{
    constexpr unsigned int VPW = 32 / BITS;
    if (nvec == 0) return;
    const __m512i mask = _mm512_set1_epi32((int)((1u << BITS) - 1));
    const unsigned int *w = words + first / VPW;
    const unsigned int p = first % VPW, last = (p + KT_LANES * nvec - 1) / VPW;
    __m512i idx[VPW], shift[VPW];
    for (unsigned int u = 0; u < VPW && u < nvec; u++) {
        const unsigned int j = p + KT_LANES * u;
        const auto &row = KT_PHASES<BITS>.rows[j % VPW];
        idx[u] = _mm512_add_epi32(_mm512_load_si512(row.word), _mm512_set1_epi32((int)(j / VPW)));
        shift[u] = _mm512_load_si512(row.shift);
    }
    __m512i lo = f_kt_words_upto(w, 0, last);
    for (unsigned int v = 0, at = 0; v < nvec; v += VPW, at += KT_LANES) {
        const __m512i hi = f_kt_words_upto(w, at + KT_LANES, last);
        for (unsigned int u = 0; u < VPW && v + u < nvec; u++) {
            const __m512i x = _mm512_permutex2var_epi32(lo, idx[u], hi);
            f(KT_LANES * (v + u), _mm512_and_si512(_mm512_srlv_epi32(x, shift[u]), mask));
        }
        lo = hi;
    }
}

/* the lanes whose line passes a bit table. REGS 1, 2, 4 or 8: a table of at
 * most 512 * REGS lines held in registers; REGS 0: any table, its words
 * gathered. ALL_IN: every value tested is below the table's len. */
template <int REGS, bool ALL_IN = false> struct kt_bit_test {
    __m512i t[REGS > 0 ? REGS : 1], len;
    const uint32_t *words;
    explicit kt_bit_test(const kt_bits &b) : len(_mm512_set1_epi32((int)b.len)), words(b.words)
    {
        for (int r = 0; r < (REGS > 0 ? REGS : 1); r++) t[r] = _mm512_loadu_si512(b.words + KT_LANES * r);
    }
    /* the table word of each lane: 32 words a permutation, then a blend on
     * the next bits of the word number (written out: a loop here is left
     * rolled with its words on the stack) */
    __attribute__((always_inline)) __m512i word(__m512i hi) const
    {
        if constexpr (REGS == 1) return _mm512_permutexvar_epi32(hi, t[0]);
        const __m512i w0 = _mm512_permutex2var_epi32(t[0], hi, t[REGS > 1 ? 1 : 0]);
        if constexpr (REGS == 2) return w0;
        const __m512i w1 = _mm512_permutex2var_epi32(t[REGS > 2 ? 2 : 0], hi, t[REGS > 2 ? 3 : 0]);
        const __mmask16 up32 = _mm512_test_epi32_mask(hi, _mm512_set1_epi32(32));
        const __m512i w01 = _mm512_mask_blend_epi32(up32, w0, w1);
        if constexpr (REGS == 4) return w01;
        const __m512i w2 = _mm512_permutex2var_epi32(t[REGS > 4 ? 4 : 0], hi, t[REGS > 4 ? 5 : 0]);
        const __m512i w3 = _mm512_permutex2var_epi32(t[REGS > 4 ? 6 : 0], hi, t[REGS > 4 ? 7 : 0]);
        const __m512i w23 = _mm512_mask_blend_epi32(up32, w2, w3);
        return _mm512_mask_blend_epi32(_mm512_test_epi32_mask(hi, _mm512_set1_epi32(64)), w01, w23);
    }
    /* the verdict bit rotated down to bit 0 (a rotation takes the count modulo 32) */
    __attribute__((always_inline)) __mmask16 operator()(__m512i x) const
    {
        const __m512i hi = _mm512_srli_epi32(x, 5), one = _mm512_set1_epi32(1);
        if constexpr (REGS > 0 && ALL_IN) return _mm512_test_epi32_mask(_mm512_rorv_epi32(word(hi), x), one);
        const __mmask16 in = _mm512_cmplt_epu32_mask(x, len);
        __m512i w;
        if constexpr (REGS > 0)
            w = word(hi);
        else
            w = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), in, hi, words, 4);
        return (__mmask16)(~in | _mm512_test_epi32_mask(_mm512_rorv_epi32(w, x), one));
    }
};

/* f.template operator()<REGS>() for the registers a bit table of len lines
 * takes, 0 when it is gathered */
template <class F> static inline void f_kt_with_regs(unsigned int len, F &&f)
{
    const unsigned int regs = (len + 511) / 512;
    if (regs <= 1)
        f.template operator()<1>();
    else if (regs <= 2)
        f.template operator()<2>();
    else if (regs <= 4)
        f.template operator()<4>();
    else if (regs <= 8)
        f.template operator()<8>();
    else
        f.template operator()<0>();
}

/* a pass test made a vector at a time: the lanes of lines that pass, and
 * whether one of them has a value from cover on */
template <class TEST> struct kt_lane_pass {
    const TEST test;
    const __m512i cover;
    __mmask16 beyond;
    kt_lane_pass(const kt_bits &b, unsigned int c) : test(b), cover(_mm512_set1_epi32((int)c)), beyond(0) {}
    __attribute__((always_inline)) __mmask16 operator()(__m512i x)
    {
        const __mmask16 k = test(x);
        beyond |= _mm512_mask_cmpge_epu32_mask(k, x, cover);
        return k;
    }
};

/* test(values) on a vector of lines i to i+15: the lanes that pass go to
 * sel from n on as line numbers; their count */
template <class TEST>
static inline __attribute__((always_inline)) unsigned int
f_kt_select_lanes(TEST &test, __m512i x, unsigned int i, unsigned int *sel, unsigned int n)
{
    const __mmask16 k = test(x);
    const __m512i lines = _mm512_add_epi32(
        _mm512_set1_epi32((int)i), _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
    _mm512_storeu_si512(sel + n, _mm512_maskz_compress_epi32(k, lines));
    return n + (unsigned int)__builtin_popcount(k);
}

/* lines first to first + 16 * nvec - 1 of a packed list into out; the lines
 * that pass test into sel; their count */
template <unsigned BITS, class TEST>
static inline __attribute__((always_inline)) unsigned int
f_kt_unpack_pass_vec(const unsigned int *words, unsigned int first, unsigned int nvec, unsigned int *out,
                     unsigned int *sel, TEST &test)
{
    unsigned int n = 0;
    f_kt_unpack_vectors<BITS>(words, first, nvec, [&](unsigned int i, __m512i x) {
        _mm512_storeu_si512(out + i, x);
        n = f_kt_select_lanes(test, x, i, sel, n);
    });
    return n;
}

/* the n lines of sel (each below KT_BLOCK) whose value in line passes test,
 * kept in order at the front of sel; their count. sel has room for n
 * rounded up to whole vectors. */
template <class TEST>
static inline __attribute__((always_inline)) unsigned int
f_kt_sel_pass_vec(const unsigned int *line, unsigned int *sel, unsigned int n, TEST &test)
{
    unsigned int kept = 0;
    for (unsigned int t = 0; t < n; t += KT_LANES) {
        const __mmask16 in = n - t >= KT_LANES ? (__mmask16)0xFFFF : (__mmask16)((1u << (n - t)) - 1);
        const __m512i idx = _mm512_maskz_loadu_epi32(in, sel + t);
        const __m512i x = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), in, idx, line, 4);
        const __mmask16 k = (__mmask16)(test(x) & in);
        _mm512_storeu_si512(sel + kept, _mm512_maskz_compress_epi32(k, idx));
        kept += (unsigned int)__builtin_popcount(k);
    }
    return kept;
}

/* the same for a list of one value per word */
template <class TEST>
static inline __attribute__((always_inline)) unsigned int
f_kt_copy_pass_vec(const unsigned int *words, unsigned int nvec, unsigned int *out, unsigned int *sel,
                   TEST &test)
{
    unsigned int n = 0;
    for (unsigned int i = 0; i < KT_LANES * nvec; i += KT_LANES) {
        const __m512i x = _mm512_loadu_si512(words + i);
        _mm512_storeu_si512(out + i, x);
        n = f_kt_select_lanes(test, x, i, sel, n);
    }
    return n;
}

#endif

#endif

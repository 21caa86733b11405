/* The vector lanes the block decoder's unpack and pass loops are written
 * over: a vector of KT_LANES 32-bit lanes, a mask of one bit per lane (lane 0
 * the low bit), and the few operations those loops take. With AVX-512 a
 * vector holds sixteen lanes, with AVX2 eight; built with neither, KT_VECTOR
 * is 0 and nothing here is defined. A packed run is tested in vectors against
 * a bit table of at most KT_RUN_REGS_MAX registers, and gathered from a larger
 * one when KT_RUN_GATHER; otherwise its byte table line by line is faster (on
 * Zen 3, whose gathers are slow and whose blends of 8 registers cost more than
 * the byte loads). A list of lines is tested in vectors, its values and
 * their table words gathered, against a table of at least KT_SEL_GATHER_MIN
 * lines (on Zen 3 the gathers pay only once the byte table is far bigger than
 * the caches near a core; on Zen 4 a list of a few hundred lines tested word
 * by word beats the gathers as well, against tables up to a million lines).
 *
 *   kt_v_load(p), kt_v_load_first(p, m)  lanes p[0..], only the first m read
 *   kt_v_store(p, x), kt_v_set(v), kt_v_iota()   0, 1, 2, ... in the lanes
 *   kt_v_add, kt_v_and, kt_v_min, kt_v_max (unsigned), kt_v_srlv, kt_v_srli<N>
 *   kt_v_ge(x, c)           the lanes with x >= c, unsigned
 *   kt_v_bit(w, x)          the lanes whose bit x % 32 of w is set
 *   kt_v_top_bit(w, i)      the lanes whose bit 31 - i of w is set (none for i >= 32)
 *   kt_v_permute(x, idx)    lane l takes lane idx[l] of x
 *   kt_v_gather(base, idx)  lane l takes base[idx[l]]
 *   kt_v_table_word<R>(t, x)  word x[l] % (R * KT_LANES) of R vectors of words t
 *   kt_v_left_pack(k, x)    the lanes of k moved to the front, in order
 *   kt_v_lanes_of(k)        the numbers of the lanes of k, in order, in front */
#ifndef QV_KERNELS_LANES_H
#define QV_KERNELS_LANES_H

#include <cstdint>

#if defined(__AVX512F__)
/* GCC 12 takes the undefined start value of its AVX-512 intrinsics for an
 * uninitialised read (its bug 105593); later versions do not */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#define KT_VECTOR 1
#define KT_LANES 16u
#define KT_RUN_REGS_MAX 8u
#define KT_RUN_GATHER 1
#define KT_SEL_GATHER_MIN (1u << 21)
#elif defined(__AVX2__)
#include <immintrin.h>
#define KT_VECTOR 1
#define KT_LANES 8u
#define KT_RUN_REGS_MAX 4u
#define KT_RUN_GATHER 0
#define KT_SEL_GATHER_MIN (1u << 21)
#else
#define KT_VECTOR 0
#define KT_LANES 16u
#endif

#define KT_INLINE static inline __attribute__((always_inline))

/* the operations both instruction sets name alike: P their prefix, S the
 * suffix of their whole-register forms */
// clang-format off
#define KT_V_OP2(NAME, OP) KT_INLINE kt_vec NAME(kt_vec a, kt_vec b) { return OP(a, b); }
#define KT_V_COMMON(P, S)                                                                           \
    KT_INLINE kt_vec kt_v_load(const void *p) { return P##_loadu_##S((const kt_vec *)p); }          \
    KT_INLINE void kt_v_store(void *p, kt_vec x) { P##_storeu_##S((kt_vec *)p, x); }                 \
    KT_INLINE kt_vec kt_v_set(unsigned int v) { return P##_set1_epi32((int)v); }                     \
    template <unsigned N> KT_INLINE kt_vec kt_v_srli(kt_vec x) { return P##_srli_epi32(x, N); }    \
    KT_V_OP2(kt_v_add, P##_add_epi32)                                                               \
    KT_V_OP2(kt_v_and, P##_and_##S)                                                                 \
    KT_V_OP2(kt_v_min, P##_min_epu32)                                                               \
    KT_V_OP2(kt_v_max, P##_max_epu32)                                                               \
    KT_V_OP2(kt_v_srlv, P##_srlv_epi32)
// clang-format on

#if defined(__AVX512F__)

typedef __m512i kt_vec;
typedef __mmask16 kt_mask;
KT_V_COMMON(_mm512, si512)

KT_INLINE kt_vec kt_v_load_first(const unsigned int *p, unsigned int m)
{
    return _mm512_maskz_loadu_epi32((__mmask16)((1u << m) - 1), p);
}
KT_INLINE kt_vec kt_v_iota(void)
{
    return _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
}
KT_INLINE kt_mask kt_v_ge(kt_vec x, kt_vec c)
{
    return _mm512_cmpge_epu32_mask(x, c);
}
/* the verdict bit rotated down to bit 0 (a rotation takes the count modulo 32) */
KT_INLINE kt_mask kt_v_bit(kt_vec w, kt_vec x)
{
    return _mm512_test_epi32_mask(_mm512_rorv_epi32(w, x), _mm512_set1_epi32(1));
}
/* the bit shifted up to the sign bit; a shift by 32 or more leaves 0 */
KT_INLINE kt_mask kt_v_top_bit(kt_vec w, kt_vec i)
{
    return _mm512_cmplt_epi32_mask(_mm512_sllv_epi32(w, i), _mm512_setzero_si512());
}
KT_INLINE kt_vec kt_v_permute(kt_vec x, kt_vec idx)
{
    return _mm512_permutexvar_epi32(idx, x);
}
KT_INLINE kt_vec kt_v_gather(const unsigned int *base, kt_vec idx)
{
    return _mm512_i32gather_epi32(idx, base, 4);
}
/* 32 words a permutation of two vectors (which reads the low bits of the
 * word number alone), then a blend on the next bits of the word number
 * (recursion rather than a loop: a loop is left rolled with its words on the
 * stack) */
template <int R> KT_INLINE kt_vec kt_v_table_word(const kt_vec *t, kt_vec hi)
{
    if constexpr (R == 1)
        return _mm512_permutexvar_epi32(hi, t[0]);
    else if constexpr (R == 2)
        return _mm512_permutex2var_epi32(t[0], hi, t[1]);
    else {
        const __mmask16 up = _mm512_test_epi32_mask(hi, _mm512_set1_epi32(R * 8));
        return _mm512_mask_blend_epi32(up, kt_v_table_word<R / 2>(t, hi),
                                       kt_v_table_word<R / 2>(t + R / 2, hi));
    }
}
KT_INLINE kt_vec kt_v_left_pack(kt_mask k, kt_vec x)
{
    return _mm512_maskz_compress_epi32(k, x);
}
KT_INLINE kt_vec kt_v_lanes_of(kt_mask k)
{
    return kt_v_left_pack(k, kt_v_iota());
}

#elif defined(__AVX2__)

typedef __m256i kt_vec;
typedef unsigned int kt_mask;
KT_V_COMMON(_mm256, si256)

/* the lane indices of each mask of 8 lanes' set bits, low lane first, a byte
 * each (lanes past the count 0) */
struct kt_pack_table {
    uint64_t idx[256];
    constexpr kt_pack_table() : idx{}
    {
        for (unsigned int m = 0; m < 256; m++)
            for (unsigned int l = 0, n = 0; l < 8; l++)
                if (m >> l & 1) idx[m] |= (uint64_t)l << (8 * n++);
    }
};
inline constexpr kt_pack_table KT_PACK{};

KT_INLINE kt_vec kt_v_iota(void)
{
    return _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0);
}
/* a masked load reads nothing for the lanes it leaves out */
KT_INLINE kt_vec kt_v_load_first(const unsigned int *p, unsigned int m)
{
    return _mm256_maskload_epi32((const int *)p, _mm256_cmpgt_epi32(kt_v_set(m), kt_v_iota()));
}
/* the sign bit of each lane */
KT_INLINE kt_mask kt_v_signs(kt_vec x)
{
    return (kt_mask)_mm256_movemask_ps(_mm256_castsi256_ps(x));
}
/* no unsigned compare: x >= c when the larger of the two is x */
KT_INLINE kt_mask kt_v_ge(kt_vec x, kt_vec c)
{
    return kt_v_signs(_mm256_cmpeq_epi32(_mm256_max_epu32(x, c), x));
}
/* the verdict bit shifted up to the sign bit: by 31 - x % 32, the low five
 * bits of ~x */
KT_INLINE kt_mask kt_v_bit(kt_vec w, kt_vec x)
{
    return kt_v_signs(_mm256_sllv_epi32(w, _mm256_andnot_si256(x, kt_v_set(31))));
}
/* a shift by 32 or more leaves 0 */
KT_INLINE kt_mask kt_v_top_bit(kt_vec w, kt_vec i)
{
    return kt_v_signs(_mm256_sllv_epi32(w, i));
}
KT_INLINE kt_vec kt_v_permute(kt_vec x, kt_vec idx)
{
    return _mm256_permutevar8x32_epi32(x, idx);
}
KT_INLINE kt_vec kt_v_gather(const unsigned int *base, kt_vec idx)
{
    return _mm256_i32gather_epi32((const int *)base, idx, 4);
}
/* 8 words a permutation (which reads the low 3 bits of the word number
 * alone), then a blend on the next bits of the word number, each moved up to
 * the sign bit */
template <int R> KT_INLINE kt_vec kt_v_table_word(const kt_vec *t, kt_vec hi)
{
    if constexpr (R == 1)
        return _mm256_permutevar8x32_epi32(t[0], hi);
    else {
        constexpr int up_bit = __builtin_ctz(R * 4);
        const __m256 up = _mm256_castsi256_ps(_mm256_slli_epi32(hi, 31 - up_bit));
        const __m256 lo = _mm256_castsi256_ps(kt_v_table_word<R / 2>(t, hi));
        const __m256 hw = _mm256_castsi256_ps(kt_v_table_word<R / 2>(t + R / 2, hi));
        return _mm256_castps_si256(_mm256_blendv_ps(lo, hw, up));
    }
}
KT_INLINE kt_vec kt_v_lanes_of(kt_mask k)
{
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i *)&KT_PACK.idx[k]));
}
KT_INLINE kt_vec kt_v_left_pack(kt_mask k, kt_vec x)
{
    return _mm256_permutevar8x32_epi32(x, kt_v_lanes_of(k));
}

#endif

#endif

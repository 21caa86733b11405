/* One list of packed or plain words as the block decoder reads it (a join
 * step's line list or a column's code image) and its reads: one value at
 * random, or the values of many lines into a buffer, with a rendering per
 * packed width. */
#ifndef QV_KERNELS_LISTS_H
#define QV_KERNELS_LISTS_H

#include <utility>

#include "kernels/unpack.h"

/* one value of a packed list read at random: word by multiplication, no division */
static inline unsigned int f_kt_unpack(const unsigned int *words, const unsigned int *shift,
                                       unsigned int mask, unsigned int vpw, uint64_t div, unsigned int line)
{
    unsigned int w = f_array_div(div, line);
    return (words[w] >> shift[line - w * vpw]) & mask;
}

/* one list as the block decoder reads it: the line itself (no words), plain
 * words (one value per word) or packed words; pos is the read1 position a
 * first-step slot writes */
struct kt_list {
    const unsigned int *words;
    const unsigned int *shift;
    unsigned int mask, bits, vpw;
    uint64_t div;
    unsigned int pos; /* the read1 position it writes */
};

/* the value of list l at line r */
static inline unsigned int f_kt_list_at(const kt_list *l, unsigned int r)
{
    if (!l->words) return r;
    if (l->vpw == 1) return l->words[r];
    return f_kt_unpack(l->words, l->shift, l->mask, l->vpw, l->div, r);
}

/* the packed widths the decoders have a rendering for */
#define KT_RUN_BITS 16u

/* f.template operator()<BITS>() for the packed width of list s; false when
 * no rendering has it (words packed BITS to a word from bit 0 up) */
template <class F, unsigned... B>
static inline bool f_kt_with_bits(const kt_list *s, F &&f, std::integer_sequence<unsigned, B...>)
{
    return ((s->bits == B + 1 && s->vpw == 32 / (B + 1) && s->mask == (1u << (B + 1)) - 1 &&
             s->shift[1] == B + 1 && (f.template operator()<B + 1>(), true)) ||
            ...);
}

template <class F> static inline bool f_kt_with_bits(const kt_list *s, F &&f)
{
    return f_kt_with_bits(s, f, std::make_integer_sequence<unsigned, KT_RUN_BITS>{});
}

/* list l at line line(i) into out[i], for the n lines i of sel, or for i
 * below n when sel is NULL; l is a copy so its members stay in registers */
template <class LINE>
static inline void f_kt_list_sel(const kt_list l, unsigned int *__restrict out, LINE line,
                                 const unsigned int *__restrict sel, unsigned int n)
{
    if (!l.words) {
        for (unsigned int t = 0; t < n; t++) {
            unsigned int i = sel ? sel[t] : t;
            out[i] = line(i);
        }
    } else if (l.vpw == 1) {
        for (unsigned int t = 0; t < n; t++) {
            unsigned int i = sel ? sel[t] : t;
            out[i] = l.words[line(i)];
        }
    } else if (!f_kt_with_bits(&l, [&]<unsigned BITS>() {
                   constexpr unsigned int VPW = 32 / BITS, MASK = (1u << BITS) - 1;
                   for (unsigned int t = 0; t < n; t++) {
                       unsigned int i = sel ? sel[t] : t, r = line(i), w = r / VPW;
                       out[i] = (l.words[w] >> ((r - w * VPW) * BITS)) & MASK;
                   }
               })) {
        for (unsigned int t = 0; t < n; t++) {
            unsigned int i = sel ? sel[t] : t;
            out[i] = f_kt_unpack(l.words, l.shift, l.mask, l.vpw, l.div, line(i));
        }
    }
}

#endif

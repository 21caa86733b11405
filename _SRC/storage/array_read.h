/* Inline reads of unsigned-int arrays: the hot path of table scans. Lines of
 * all-in-memory arrays are read here; not-in-memory arrays, temporary reads
 * past the end and the fatal cases go to _f_array_get_slow. Included by
 * storage.h only. */
#ifndef QV_ARRAY_READ_H
#define QV_ARRAY_READ_H

#include "storage/array_private.h"

/* n / d for a divider made by f_array_divider(d); 0 stands for d = 1 */
static inline unsigned int f_array_div(uint64_t div, unsigned int n)
{
    return div ? (unsigned int)(((unsigned __int128)div * n) >> 64) : n;
}

static inline uint64_t f_array_divider(unsigned int d)
{
    return d > 1 ? UINT64_MAX / d + 1 : 0;
}

unsigned int _f_array_get_slow(ARRAY *parr, unsigned int iline, THREAD_BLOCK *pth_block);

/* Storage word at slot `islot` of an all-in-memory integer table. A writer
 * publishes a new block, block table, packing and counts with release stores;
 * these reads take them with acquire loads. */
static inline unsigned int _f_array_word(ARRAY *parr, unsigned int **table, unsigned int islot)
{
    unsigned int iblock = f_array_div(parr->priv->block_div, islot);
    const unsigned int *block = __atomic_load_n(&table[iblock], __ATOMIC_ACQUIRE);
    /* relaxed: a packed word gains values while readers decode the ones it has */
    return __atomic_load_n(&block[islot - iblock * parr->priv->block_size], __ATOMIC_RELAXED);
}

static inline unsigned int f_array_get2(ARRAY *parr, unsigned int iline, THREAD_BLOCK *pth_block)
{
    if (parr->all_in_memory != QV_YES ||
        (parr->is_tmp == QV_YES && iline >= __atomic_load_n(&parr->small_val_pos, __ATOMIC_ACQUIRE)))
        return _f_array_get_slow(parr, iline, pth_block);
    if (parr->bit_level_compression != QV_YES) {
        unsigned int **table = __atomic_load_n(&parr->big_val_list, __ATOMIC_ACQUIRE);
        return table ? _f_array_word(parr, table, iline) : _f_array_get_slow(parr, iline, pth_block);
    }
    ARRAY_PACKING *pk = __atomic_load_n(&parr->priv->packing, __ATOMIC_ACQUIRE);
    unsigned int iword = f_array_div(pk->word_div, iline);
    unsigned int k = iline - iword * pk->big_val_len;
    unsigned int **table = __atomic_load_n(&pk->big_val_list, __ATOMIC_ACQUIRE);
    if (!table || iword > __atomic_load_n(&parr->big_val_pos, __ATOMIC_ACQUIRE))
        return _f_array_get_slow(parr, iline, pth_block); /* data to load, or a bad line to report */
    unsigned int word = _f_array_word(parr, table, iword);
    return (word & pk->pos_to_bit_mask[k]) >> pk->pos_to_bit_pos[k];
}

static inline unsigned int f_array_get(ARRAY *parr, unsigned int iline)
{
    return f_array_get2(parr, iline, NULL);
}

#endif

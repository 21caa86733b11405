/* Runs of lines read from an array at once (the image builds read whole columns): for an array wholly
 * in memory the blocks are walked directly, a packed word decoded with the
 * array's own shift and mask tables; any other case reads line by line through
 * the caller's read cache. */
#include "storage/storage_int.h"

static void _f_read_slow(ARRAY *parr, unsigned int first, unsigned int count, unsigned int *out,
                         THREAD_BLOCK *th)
{
    for (unsigned int i = 0; i < count; i++) out[i] = f_array_get2(parr, first + i, th);
}

/* unpacked: whole pieces of blocks */
static bool _f_read_plain(ARRAY *parr, unsigned int first, unsigned int count, unsigned int *out)
{
    unsigned int **table = __atomic_load_n(&parr->big_val_list, __ATOMIC_ACQUIRE);
    if (!table || parr->priv->block_size == 0) return false;
    while (count > 0) {
        unsigned int iblock = f_array_div(parr->priv->block_div, first);
        unsigned int in_block = first - iblock * parr->priv->block_size;
        unsigned int n = parr->priv->block_size - in_block;
        if (n > count) n = count;
        memcpy(out, table[iblock] + in_block, (size_t)n * 4);
        out += n;
        first += n;
        count -= n;
    }
    return true;
}

/* packed: one word at a time, every slot of it */
static bool _f_read_packed(ARRAY *parr, unsigned int first, unsigned int count, unsigned int *out)
{
    ARRAY_PACKING *pk = __atomic_load_n(&parr->priv->packing, __ATOMIC_ACQUIRE);
    unsigned int **table = pk ? __atomic_load_n(&pk->big_val_list, __ATOMIC_ACQUIRE) : NULL;
    if (!table || parr->priv->block_size == 0) return false;
    unsigned int per = pk->big_val_len;
    if (count > 0 && f_array_div(pk->word_div, first + count - 1) > parr->big_val_pos) return false;
    unsigned int iword = f_array_div(pk->word_div, first);
    unsigned int k = first - iword * per;
    while (count > 0) {
        unsigned int word = _f_array_word(parr, table, iword++);
        for (; k < per && count > 0; k++, count--)
            *out++ = (word & pk->pos_to_bit_mask[k]) >> pk->pos_to_bit_pos[k];
        k = 0;
    }
    return true;
}

void f_array_read_run(ARRAY *parr, unsigned int first, unsigned int count, unsigned int *out,
                      THREAD_BLOCK *th)
{
    if (count == 0) return;
    bool fast =
        parr->all_in_memory == QV_YES && parr->is_tmp != QV_YES && first + count <= parr->small_val_pos;
    if (fast)
        fast = parr->bit_level_compression == QV_YES ? _f_read_packed(parr, first, count, out)
                                                     : _f_read_plain(parr, first, count, out);
    if (!fast) _f_read_slow(parr, first, count, out, th);
}

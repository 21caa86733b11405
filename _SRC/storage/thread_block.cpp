/* Block caches and the reads that need them: a not-in-memory array keeps only
 * its last block in memory, and every reading thread loads the other blocks
 * into a one-block cache of its own (THREAD_BLOCK). Also the reader
 * announcement that lets a writer free a spilled block safely. */
#include <sched.h>

#include "storage/storage_int.h"

unsigned int _f_th_block_len(void)
{
    return ARRAY_BLOCK_SIZE_BIG > ARRAY_BLOCK_SIZE_SMALL ? ARRAY_BLOCK_SIZE_BIG : ARRAY_BLOCK_SIZE_SMALL;
}

THREAD_BLOCK *f_th_block_factory2(ARRAY *parr)
{
    if (!parr || parr->all_in_memory == QV_YES) return NULL;
    THREAD_BLOCK *th = (THREAD_BLOCK *)f_mem_malloc(SMALL_OBJECT13_ID, sizeof(THREAD_BLOCK));
    th->block = (unsigned int *)f_mem_malloc(SMALL_OBJECT13_ID, _f_th_block_len() * sizeof(unsigned int));
    th->parr = NULL;
    th->iblock = 0;
    th->id = 0;
    return th;
}

void f_th_block_free(THREAD_BLOCK *pth_block)
{
    if (!pth_block) return;
    f_mem_free(SMALL_OBJECT13_ID, pth_block->block, _f_th_block_len() * sizeof(unsigned int));
    f_mem_free(SMALL_OBJECT13_ID, pth_block, sizeof(THREAD_BLOCK));
}

/* ---------------------------------------------------------------- reader announcement */

/* Two counters by epoch parity: a writer that flips the epoch waits only for the
 * readers that entered before the flip, so it cannot be starved. */
unsigned int _f_array_reader_enter(ARRAY *parr)
{
    for (;;) {
        unsigned int epoch = __atomic_load_n(&parr->priv->spill_epoch, __ATOMIC_ACQUIRE);
        __atomic_fetch_add(&parr->priv->spill_readers[epoch & 1], 1, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&parr->priv->spill_epoch, __ATOMIC_SEQ_CST) == epoch) return epoch;
        __atomic_fetch_sub(&parr->priv->spill_readers[epoch & 1], 1, __ATOMIC_RELEASE);
    }
}

void _f_array_reader_exit(ARRAY *parr, unsigned int epoch)
{
    __atomic_fetch_sub(&parr->priv->spill_readers[epoch & 1], 1, __ATOMIC_RELEASE);
}

void _f_array_wait_readers(ARRAY *parr)
{
    unsigned int epoch = __atomic_fetch_add(&parr->priv->spill_epoch, 1, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(&parr->priv->spill_readers[epoch & 1], __ATOMIC_ACQUIRE) != 0) sched_yield();
}

/* ---------------------------------------------------------------- reads */

void f_array_load_if_needed(ARRAY *parr)
{
    if (__atomic_load_n(&parr->big_val_alloc, __ATOMIC_ACQUIRE) != 0 || parr->block_count == 0) return;
    qv_mutex_guard lock(GLOBAL_MUTEX_ARRAY);
    f_array_load_data(parr); /* does nothing when another thread was first */
}

[[noreturn]] static void _f_array_no_cache(ARRAY *parr)
{
    fn_log("error in array if (parr->all_in_memory == FALSE && pth_block == NULL), name %s %s", parr->name,
           parr->option);
    f_error(QV_LOG_GLOBAL, QV_ERR_INTERNAL);
}

/* storage word `islot` of a not-in-memory array: its cache, its in-memory
 * block, or the block loaded from file into the cache */
static unsigned int _f_array_word_not_in_memory(ARRAY *parr, unsigned int islot, THREAD_BLOCK *th)
{
    unsigned int iblock = f_array_div(parr->priv->block_div, islot);
    unsigned int ipos = islot - iblock * parr->priv->block_size;
    if (th && th->parr == parr && th->iblock == iblock) return th->block[ipos];
    unsigned int epoch = _f_array_reader_enter(parr);
    unsigned int **table = __atomic_load_n(&parr->big_val_list, __ATOMIC_ACQUIRE);
    unsigned int *block = __atomic_load_n(&table[iblock], __ATOMIC_ACQUIRE);
    unsigned int value = block ? block[ipos] : 0;
    _f_array_reader_exit(parr, epoch);
    if (block) return value;
    if (!th) _f_array_no_cache(parr);
    f_load_thread_block(parr, iblock, th);
    return th->block[ipos];
}

static unsigned int _f_array_word_any(ARRAY *parr, unsigned int **table, unsigned int islot, THREAD_BLOCK *th)
{
    if (parr->all_in_memory == QV_YES) return _f_array_word(parr, table, islot);
    return _f_array_word_not_in_memory(parr, islot, th);
}

unsigned int _f_array_get_slow(ARRAY *parr, unsigned int iline, THREAD_BLOCK *pth_block)
{
    if (parr->is_tmp == QV_YES && iline >= __atomic_load_n(&parr->small_val_pos, __ATOMIC_ACQUIRE)) return 0;
    f_array_load_if_needed(parr);
    if (parr->bit_level_compression != QV_YES)
        return _f_array_word_any(parr, __atomic_load_n(&parr->big_val_list, __ATOMIC_ACQUIRE), iline,
                                 pth_block);
    ARRAY_PACKING *pk = __atomic_load_n(&parr->priv->packing, __ATOMIC_ACQUIRE);
    unsigned int iword = f_array_div(pk->word_div, iline);
    unsigned int k = iline - iword * pk->big_val_len;
    unsigned int big_val_pos = __atomic_load_n(&parr->big_val_pos, __ATOMIC_ACQUIRE);
    if (iword > big_val_pos) {
        fn_log("error in array (iline_big_val > parr->big_val_pos), name %s, iline %u, iline_big_val %u, "
               "big_val_pos %u",
               parr->name, iline, iword, big_val_pos);
        f_error(QV_LOG_GLOBAL, QV_ERR_INTERNAL);
    }
    if (parr->all_in_memory != QV_YES && !pth_block) _f_array_no_cache(parr);
    unsigned int word =
        _f_array_word_any(parr, __atomic_load_n(&pk->big_val_list, __ATOMIC_ACQUIRE), iword, pth_block);
    return (word & pk->pos_to_bit_mask[k]) >> pk->pos_to_bit_pos[k];
}

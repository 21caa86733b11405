/* Block arrays: the column store. Values live in fixed blocks so that growth
 * never moves them; the block table is replaced whole when it grows and the old
 * one is kept until the array is dropped, so that concurrent readers never see
 * freed memory. Unsigned-int arrays may be bit-packed ("COMPRESSION;"). */
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "storage/storage_int.h"

// Positions of dropped arrays whose files the saved repository still names. While this list
// exists, f_array_drop records them here instead of releasing them.
ARRAY *DIRTY_ARRAY_POS_LIST = NULL;

ARRAY *GLOBAL_ARRAY_LIST = NULL;
unsigned int GLOBAL_ARRAY_POS = 0;
// One read cache per array slot, indexed by array_pos, for arrays that do not keep all their
// blocks in memory.
THREAD_BLOCK *THREAD_BLOCK_LIST = NULL;
pthread_mutex_t GLOBAL_MUTEX_ARRAY = PTHREAD_MUTEX_INITIALIZER;
unsigned int GLOBAL_TMP_FILE_POS = 0;

// The list is reached through a function because its address is known only after f_array_init_list
// has allocated it.
static SLOT_LIST ARRAY_SLOTS = {[]() -> void * { return GLOBAL_ARRAY_LIST; },
                                sizeof(ARRAY),
                                0,
                                &GLOBAL_ARRAY_POS,
                                0,
                                offsetof(ARRAY, is_drop),
                                offsetof(ARRAY, array_pos),
                                &GLOBAL_MUTEX_ARRAY,
                                offsetof(ARRAY, priv)}; /* a slot keeps its private record for good */

#define PACKED_VALUE_LIMIT (1u << 31) /* a 31-bit word cannot hold more */

/* ---------------------------------------------------------------- kinds */

/* the block table of each element kind; every per-kind operation below is one
 * template over these */
template <class T> static T **&_f_table(ARRAY *parr);
template <> unsigned int **&_f_table<unsigned int>(ARRAY *parr)
{
    return parr->big_val_list;
}
template <> float **&_f_table<float>(ARRAY *parr)
{
    return parr->float_list;
}
template <> int64_t **&_f_table<int64_t>(ARRAY *parr)
{
    return parr->cell_pos_list;
}
template <> char **&_f_table<char>(ARRAY *parr)
{
    return parr->char_list;
}

/* calls fn with a null pointer of the array's element type */
template <class F> static auto _f_array_by_kind(ARRAY *parr, F &&fn)
{
    // The null pointer carries nothing but its type: fn deduces the element type from it and must
    // not dereference it.
    if (parr->is_int_array == QV_YES) return fn((unsigned int *)NULL);
    if (parr->is_float_array == QV_YES) return fn((float *)NULL);
    if (parr->is_pointer_array == QV_YES) return fn((int64_t *)NULL);
    if (parr->is_char_array != QV_YES) f_error(QV_LOG_GLOBAL, 12353);
    return fn((char *)NULL);
}

/* entries the current block table was allocated with */
static unsigned int _f_table_len(ARRAY *parr)
{
    // A negative length means the table has grown one entry at a time and so has exactly
    // block_count entries. The result is also the size given back when the table is freed, so it
    // must be taken before block_count changes.
    return parr->big_val_list_len_allocated < 0 ? parr->block_count
                                                : (unsigned int)parr->big_val_list_len_allocated;
}

// Finds the block by division and the entry by the remainder: with blocks of 1000 entries, slot
// 2500 is entry 500 of block 2. Nothing is checked here, so the block must exist and be in memory.
template <class T> static T *_f_slot(ARRAY *parr, unsigned int islot)
{
    unsigned int iblock = f_array_div(parr->priv->block_div, islot);
    T **table = __atomic_load_n(&_f_table<T>(parr), __ATOMIC_ACQUIRE);
    T *block = __atomic_load_n(&table[iblock], __ATOMIC_ACQUIRE);
    return block + (islot - iblock * parr->priv->block_size);
}

/* ---------------------------------------------------------------- retiring */

void f_array_retire(ARRAY *parr, void *block, size_t size)
{
    // Nothing to retire when a table or mirror is allocated for the first time.
    if (!block) return;
    ARRAY_RETIRED *r = (ARRAY_RETIRED *)f_mem_malloc(parr->object_id, sizeof(ARRAY_RETIRED));
    r->block = block;
    r->size = size;
    r->next = parr->priv->retired;
    parr->priv->retired = r;
}

// Frees the memory kept for readers, so it may run only when no reader can still hold an old
// block, table or packing.
static void _f_array_free_retired(ARRAY *parr)
{
    while (ARRAY_RETIRED *r = parr->priv->retired) {
        parr->priv->retired = r->next;
        f_mem_free(parr->object_id, r->block, r->size);
        f_mem_free(parr->object_id, r, sizeof(ARRAY_RETIRED));
    }
}

/* ---------------------------------------------------------------- packing */

unsigned int f_low_bit_count(unsigned int value)
{
    // Only three widths come out: 0 needs no bits, 1 needs one, and anything larger gets 31. A 2
    // therefore already takes a whole word.
    return value == 0 ? 0 : value == 1 ? 1 : 31;
}

// Precomputes the shift and mask of each value within a word. The width must be 1 to 31, since a
// shift by 32 would be undefined.
static ARRAY_PACKING *_f_packing_new(unsigned int bit_len, unsigned int **table)
{
    QV_ASSERT(bit_len >= 1 && bit_len <= 31);
    ARRAY_PACKING *pk = (ARRAY_PACKING *)f_mem_malloc(SMALL_OBJECT3_ID, sizeof(ARRAY_PACKING));
    pk->big_val_list = table;
    pk->small_val_bit_len = bit_len;
    // Exclusive bound: at width 4 it is 16, and 15 is the largest value that fits.
    pk->small_val_max = 1u << bit_len;
    // Bits left over in a word stay unused: width 5 gives 6 values per word and 2 spare low bits.
    pk->big_val_len = 32 / bit_len;
    pk->word_div = f_array_divider(pk->big_val_len);
    for (unsigned int k = 0; k < pk->big_val_len; k++) {
        // The first value takes the highest bits. At width 4, value 0 starts at bit 28 with mask
        // 0xF0000000 and value 7 at bit 0.
        pk->pos_to_bit_pos[k] = 32 - (k + 1) * bit_len;
        pk->pos_to_bit_mask[k] = (pk->small_val_max - 1) << pk->pos_to_bit_pos[k];
    }
    return pk;
}

// Frees at once, so it is for the drop of an array; a packing replaced while readers may decode
// with it has to be retired instead.
static void _f_packing_free(ARRAY_PACKING *pk)
{
    f_mem_free(SMALL_OBJECT3_ID, pk, sizeof(ARRAY_PACKING));
}

static void _f_packing_retire(ARRAY *parr, ARRAY_PACKING *pk)
{
    f_array_retire(parr, pk, sizeof(ARRAY_PACKING));
}

/* publishes the packing whole: readers load it once and decode with it alone */
static void _f_packing_publish(ARRAY *parr, ARRAY_PACKING *pk)
{
    __atomic_store_n(&parr->priv->packing, pk, __ATOMIC_RELEASE);
}

/* ---------------------------------------------------------------- blocks */

/* publishes a new block table of the array's kind */
template <class T> static void _f_set_table(ARRAY *parr, T **table)
{
    __atomic_store_n(&_f_table<T>(parr), table, __ATOMIC_RELEASE);
    // A packing carries its own pointer to the block table. It has to follow the new table, or
    // readers decoding through the packing would not find blocks added later.
    if constexpr (std::is_same_v<T, unsigned int>)
        if (parr->priv->packing)
            __atomic_store_n(&parr->priv->packing->big_val_list, table, __ATOMIC_RELEASE);
}

/* room for entry block_count: small tables grow one entry at a time, then in
 * tenfold steps; the old table is retired, never freed under readers */
template <class T> static void _f_grow_table(ARRAY *parr)
{
    int cap = parr->big_val_list_len_allocated;
    // Spare entries remain, so the table can be kept. The negative start value means no spare
    // room, and each new block then gets a new table.
    if (cap >= 0 && (int64_t)parr->block_count + 1 < cap) return;
    // Taken before big_val_list_len_allocated changes below, because the old table must be retired
    // with its own size.
    unsigned int old_len = _f_table_len(parr);
    unsigned int new_len = parr->block_count + 1;
    // The tenfold step limits how many old tables pile up until the drop. With 11 blocks the new
    // table has 110 entries; it serves until block_count is 109, when one of 1090 replaces it.
    if (parr->block_count > 10) {
        new_len = parr->block_count * 10;
        parr->big_val_list_len_allocated = (int)new_len;
    }
    T **old = _f_table<T>(parr);
    T **table = (T **)f_mem_malloc(parr->object_id, new_len * sizeof(T *));
    // Blocks stay where they are and only their addresses are copied, so a reader with the old
    // table still reaches the same values.
    if (old) memcpy(table, old, parr->block_count * sizeof(T *));
    _f_set_table<T>(parr, table);
    f_array_retire(parr, old, old_len * sizeof(T *));
}

// 2 MiB: the size of one huge chunk, and also the amount of ordinary blocks an array must hold
// before it starts using chunks.
#define ARRAY_CHUNK_BYTES (2u << 20)

// Packed arrays are left out because a rebuild retires their blocks one by one, and a block carved
// from a chunk cannot be freed alone.
void f_array_prefer_huge_blocks(ARRAY *parr)
{
    if (parr->all_in_memory == QV_YES && parr->bit_level_compression != QV_YES) parr->priv->prefer_huge = QV_YES;
}

/* memory of a new block of `bytes`, zeroed */
static void *_f_array_block_memory(ARRAY *parr, size_t bytes)
{
    ARRAY_PRIVATE *pv = parr->priv;
    if (pv->first_chunked == 0) {
        // Ordinary blocks are used until they add up to one chunk, so small arrays do not claim 2
        // MiB. With blocks of 65536 bytes, the first 32 are ordinary and block 32 is the first in
        // a chunk.
        if (pv->prefer_huge != QV_YES || bytes > ARRAY_CHUNK_BYTES ||
            (size_t)parr->block_count * bytes < ARRAY_CHUNK_BYTES)
            return f_mem_malloc(parr->object_id, bytes);
        QV_ASSERT(parr->block_count > 0);
        // Index of the first block inside a chunk; blocks below it are freed singly. As 0 stands
        // for "no chunks", block 0 must not be the first one.
        pv->first_chunked = parr->block_count;
    }
    // The rest of a chunk too short for a whole block is left unused; blocks do not span chunks.
    if (pv->chunk_left < bytes) {
        ARRAY_CHUNK *c = (ARRAY_CHUNK *)f_mem_malloc(parr->object_id, sizeof(ARRAY_CHUNK));
        c->base = f_mem_malloc_huge(parr->object_id, ARRAY_CHUNK_BYTES);
        c->next = pv->chunks;
        pv->chunks = c;
        pv->chunk_free = (char *)c->base;
        pv->chunk_left = ARRAY_CHUNK_BYTES;
    }
    void *block = pv->chunk_free;
    pv->chunk_free += bytes;
    pv->chunk_left -= bytes;
    return block;
}

// Frees the chunks and with them every block carved from them, then clears the carving state so
// that no stale address is used again.
static void _f_array_free_chunks(ARRAY *parr)
{
    ARRAY_PRIVATE *pv = parr->priv;
    while (ARRAY_CHUNK *c = pv->chunks) {
        pv->chunks = c->next;
        f_mem_free_huge(parr->object_id, c->base, ARRAY_CHUNK_BYTES);
        f_mem_free(parr->object_id, c, sizeof(ARRAY_CHUNK));
    }
    pv->first_chunked = 0;
    pv->chunk_free = NULL;
    pv->chunk_left = 0;
}

// Adds one zeroed block at the end. The block is stored in the table before the counters are
// raised, so a reader that sees the new count also finds the block. Meant for the array's single
// writer, as the counters are read and raised without a lock.
void f_array_add_block(ARRAY *parr)
{
    // An integer array that is not kept in memory writes out its finished last block before the
    // next one takes its place.
    if (parr->block_count > 0 && parr->all_in_memory != QV_YES && parr->is_int_array == QV_YES)
        _f_array_spill_last_block(parr);
    _f_array_by_kind(parr, [parr](auto *kind) {
        using T = std::remove_pointer_t<decltype(kind)>;
        _f_grow_table<T>(parr);
        const size_t bytes = parr->priv->block_size * sizeof(T);
        T *block = (T *)_f_array_block_memory(parr, bytes);
        f_mem_touch(block, bytes); /* a bit-packed put reads its word first */
        __atomic_store_n(&_f_table<T>(parr)[parr->block_count], block, __ATOMIC_RELEASE);
        return 0;
    });
    __atomic_store_n(&parr->block_count, parr->block_count + 1, __ATOMIC_RELEASE);
    // Counts elements, not bytes; in a packed array an element is a word that may hold several
    // values.
    __atomic_store_n(&parr->big_val_alloc, parr->big_val_alloc + parr->priv->block_size, __ATOMIC_RELEASE);
}

template <class T> static void _f_free_blocks(ARRAY *parr)
{
    T **table = _f_table<T>(parr);
    if (!table) return;
    // Blocks from first_chunked on lie inside chunks and are released by _f_array_free_chunks;
    // freeing them here as well would free them twice.
    const unsigned int own = parr->priv->first_chunked ? parr->priv->first_chunked : parr->block_count;
    for (unsigned int i = 0; i < own; i++)
        f_mem_free(parr->object_id, table[i], parr->priv->block_size * sizeof(T));
    // The size is derived from block_count and the allocated length, so the caller may reset the
    // counters only afterwards.
    f_mem_free(parr->object_id, table, _f_table_len(parr) * sizeof(T *));
    _f_table<T>(parr) = NULL;
    _f_array_free_chunks(parr);
}

/* ---------------------------------------------------------------- slots */

void f_array_init_list(void)
{
    // A second call drops the arrays of the earlier list before allocating a new one.
    if (GLOBAL_ARRAY_LIST) f_array_free_list();
    /* calloc: untouched slots cost no memory; slots above GLOBAL_ARRAY_POS are free */
    GLOBAL_ARRAY_LIST = (ARRAY *)f_slot_list_init(&ARRAY_SLOTS, GLOBAL_ARRAY_LIST_LEN);
    // Parallel to the array list, with the same number of entries, so that array_pos indexes both.
    THREAD_BLOCK_LIST = (THREAD_BLOCK *)f_calloc_ok(GLOBAL_ARRAY_LIST_LEN, sizeof(THREAD_BLOCK));
}

void f_array_free_list(void)
{
    if (!GLOBAL_ARRAY_LIST) return;
    // Live arrays are dropped from memory while their permanent files are kept.
    for (unsigned int i = 0; i < GLOBAL_ARRAY_POS; i++)
        if (GLOBAL_ARRAY_LIST[i].is_drop == QV_NO) f_array_drop2(&GLOBAL_ARRAY_LIST[i], QV_YES);
    // A second pass over all used slots, since dropping a listed array leaves its private record
    // in the slot for reuse.
    for (unsigned int i = 0; i < GLOBAL_ARRAY_POS; i++) {
        f_mem_free(SMALL_OBJECT13_ID, THREAD_BLOCK_LIST[i].block, _f_th_block_len() * sizeof(unsigned int));
        f_mem_free(SMALL_OBJECT3_ID, GLOBAL_ARRAY_LIST[i].priv, sizeof(ARRAY_PRIVATE));
    }
    f_slot_list_free(&ARRAY_SLOTS);
    free(THREAD_BLOCK_LIST);
    GLOBAL_ARRAY_LIST = NULL;
    THREAD_BLOCK_LIST = NULL;
}

// Turns an exhausted slot list into an error, so callers need not test for NULL.
static ARRAY *_f_array_take_slot(void)
{
    ARRAY *parr = (ARRAY *)f_slot_list_take(&ARRAY_SLOTS);
    if (parr == NULL) f_error(QV_LOG_ARRAY_INIT, QV_ERR_INTERNAL);
    return parr;
}

/* ---------------------------------------------------------------- constructors */

static char *_f_copy_string(const char *s)
{
    // A null string is copied as an empty one. The copy belongs to the array record and is
    // released with f_mem_free_s.
    size_t len = strlen(s ? s : "") + 1;
    char *copy = (char *)f_mem_malloc(SMALL_OBJECT3_ID, len);
    memcpy(copy, s ? s : "", len);
    return copy;
}

// Chooses where the record lives: the slot given by the loader, a heap record for a temporary
// array, or a slot of the list.
static ARRAY *_f_array_record(ARRAY *parr_in, unsigned int is_tmp)
{
    if (parr_in) {
        /* repository load: the loader has set the slot and the saved width */
        ARRAY keep = *parr_in;
        // The fields kept across the reset are saved first. Losing priv would leak the slot's
        // private record, and losing array_pos would detach the record from its slot.
        memset(parr_in, 0, sizeof(ARRAY));
        parr_in->array_pos = keep.array_pos;
        parr_in->is_drop = keep.is_drop;
        parr_in->do_not_save = keep.do_not_save;
        parr_in->priv = keep.priv;
        return parr_in;
    }
    if (is_tmp == QV_YES) {
        // A temporary array is outside the list. Its array_pos stays 0 and must not be used as an
        // index into THREAD_BLOCK_LIST.
        ARRAY *parr = (ARRAY *)f_malloc_ok(sizeof(ARRAY));
        memset(parr, 0, sizeof(ARRAY));
        parr->is_drop = QV_NO;
        return parr;
    }
    return _f_array_take_slot();
}

/* exactly one kind flag is 7777, tested in this order */
static void _f_array_set_kind(ARRAY *parr, const char *option)
{
    const char *kinds[] = {"FLOAT_ARRAY;", "POINTER_ARRAY;", "CHAR_ARRAY;"};
    unsigned int *flags[] = {&parr->is_float_array, &parr->is_pointer_array, &parr->is_char_array};
    // 3 stands for "no kind named", which makes an integer array. When the option names several
    // kinds, the first in the order of the table wins.
    unsigned int found = 3;
    for (unsigned int k = 0; k < 3; k++) {
        *flags[k] = QV_NO;
        if (found == 3 && strstr(option, kinds[k])) found = k;
    }
    // Set after the loop because each pass clears the flag of its own kind.
    if (found < 3) *flags[found] = QV_YES;
    parr->is_int_array = found == 3 ? QV_YES : QV_NO;
    parr->bit_level_compression = QV_NO;
    if (strstr(option, "COMPRESSION;")) {
        if (found < 3) {
            f_log_s("option : %s", option, QV_LOG_ARRAY_INIT, 9);
            f_error(QV_LOG_ARRAY_INIT, found + 1); /* 5/1 float, 5/2 position, 5/3 character */
        }
        parr->bit_level_compression = QV_YES;
    }
    // -1 means the array has no mirror of doubles; 0 means it has one that is still empty and is
    // allocated at the first write.
    parr->res_float_array_len = strstr(option, "RES_FLOAT_ARRAY;") ? 0 : -1;
}

/* a listed "SEQUENTIAL;" array keeps only its last block in memory */
static void _f_array_set_in_memory(ARRAY *parr, const char *option)
{
    parr->all_in_memory = QV_YES;
    // Temporary arrays stay in memory whatever the option says, as they have no slot and so no
    // read cache of their own.
    if (parr->is_tmp == QV_YES || BIG_DATA != QV_YES || !strstr(option, "SEQUENTIAL;")) return;
    if (parr->bit_level_compression == QV_YES) {
        /* a rebuild to a wider packing cannot carry spilled blocks over */
        f_log_s("option : %s", option, QV_LOG_ARRAY_INIT, 9);
        f_error(QV_LOG_ARRAY_INIT, QV_ERR_COL_TYPE_EXPECTED);
    }
    parr->all_in_memory = QV_NO;
    THREAD_BLOCK *th = &THREAD_BLOCK_LIST[parr->array_pos];
    size_t bytes = _f_th_block_len() * sizeof(unsigned int);
    // The slot may still own the cache of an earlier array; it is released before a new one is
    // attached.
    f_mem_free(SMALL_OBJECT13_ID, th->block, bytes);
    th->block = (unsigned int *)f_mem_malloc(SMALL_OBJECT13_ID, bytes);
    // No array and block 0: the new cache holds nothing yet.
    th->parr = NULL;
    th->id = 0;
}

// Builds an array in the order the steps depend on: record, private part, block size, kind, memory
// mode, packing, first block. A small_val_bit_len of -1 asks for the default of 1 bit and matters
// only to packed arrays.
ARRAY *f_array_init2(ARRAY *parr_in, const char *name, const char *option, unsigned int create_first_block,
                     unsigned int small_block, unsigned int is_tmp, int small_val_bit_len)
{
    if (!name) name = "";
    if (!option) option = "";
    // A name that begins with "volatile" makes the array temporary even when the caller asked for
    // a listed one.
    if (strncmp(name, "volatile", 8) == 0) is_tmp = QV_YES;
    is_tmp = is_tmp == QV_YES ? QV_YES : QV_NO;
    ARRAY *parr = _f_array_record(parr_in, is_tmp);
    // A reused slot brings its private record along, which is cleared; a fresh slot or heap record
    // gets a new one.
    if (!parr->priv)
        parr->priv = (ARRAY_PRIVATE *)f_mem_malloc(SMALL_OBJECT3_ID, sizeof(ARRAY_PRIVATE)); /* zeroed */
    else
        memset(parr->priv, 0, sizeof(ARRAY_PRIVATE));
    parr->is_tmp = is_tmp;
    parr->do_not_save = QV_NO;
    parr->first_block_in_tmp = 0;
    parr->object_id = f_mem_get_object_id(name);
    parr->small_block = small_block == QV_YES ? QV_YES : QV_NO;
    parr->option = _f_copy_string(option);
    parr->name = _f_copy_string(name);
    parr->big_val_list_len_allocated = -1;
    parr->max_perf_loaded = QV_NO;
    // Must be set before the first block is added, because block memory, slot addressing and line
    // splitting all depend on it.
    parr->priv->block_size = parr->small_block == QV_YES ? ARRAY_BLOCK_SIZE_SMALL : ARRAY_BLOCK_SIZE_BIG;
    QV_ASSERT(parr->priv->block_size > 0);
    parr->priv->block_div = f_array_divider(parr->priv->block_size);
    _f_array_set_kind(parr, option);
    // Runs after the kind is set, since it tests bit_level_compression to refuse a packed array
    // that is to be spilled.
    _f_array_set_in_memory(parr, option);

    if (parr->bit_level_compression == QV_YES) {
        unsigned int bit_len = small_val_bit_len != -1 ? (unsigned int)small_val_bit_len : 1;
        if (bit_len == 0 || bit_len > 31) {
            f_log("small_val_bit_len : %s", (int)bit_len, QV_LOG_ARRAY_INIT, 10);
            f_error(QV_LOG_ARRAY_INIT, QV_ERR_AS_EXPECTED);
        }
        // The packing starts without a table. It has to exist before the first block is added,
        // because publishing the table then fills in the pointer.
        _f_packing_publish(parr, _f_packing_new(bit_len, NULL));
    }
    // Without a first block the position and the allocated count are both 0, which makes the first
    // append add one.
    if (create_first_block == QV_YES) f_array_add_block(parr);
    return parr;
}

// The usual construction: first block created at once, and packed arrays starting at 1 bit per
// value.
ARRAY *f_array_init(ARRAY *parr_in, const char *name, const char *option, unsigned int small_block,
                    unsigned int is_tmp)
{
    return f_array_init2(parr_in, name, option, QV_YES, small_block, is_tmp, -1);
}

ARRAY *f_array_init_big(ARRAY *parr_in, const char *name, const char *option)
{
    return f_array_init(parr_in, name, option, QV_NO, QV_NO);
}

ARRAY *f_array_init_small(ARRAY *parr_in, const char *name, const char *option)
{
    return f_array_init(parr_in, name, option, QV_YES, QV_NO);
}

// The temporary variants return a heap record that f_array_drop frees, so the pointer is invalid
// after the drop.
ARRAY *f_array_init_tmp_big(ARRAY *parr_in, const char *name, const char *option)
{
    return f_array_init(parr_in, name, option, QV_NO, QV_YES);
}

ARRAY *f_array_init_tmp_small(ARRAY *parr_in, const char *name, const char *option)
{
    return f_array_init(parr_in, name, option, QV_YES, QV_YES);
}

/* ---------------------------------------------------------------- appends */

static void _f_array_rebuild(ARRAY *parr, unsigned int value);

// Appends one value for the array's single writer while readers may be active. Returns 0, or an
// error code if a packed array cannot hold the value, which leaves its contents unchanged. A write
// to a dropped array is raised through f_error instead.
unsigned int f_array_put(ARRAY *parr, unsigned int value)
{
    QV_ASSERT(parr->is_int_array == QV_YES);
    if (parr->is_drop == QV_YES) {
        f_log_s("array name : %s ", parr->name, QV_LOG_GLOBAL, 10);
        f_error(QV_LOG_GLOBAL, QV_ERR_WRITE_TO_DROPPED_ARRAY);
    }
    f_array_load_if_needed(parr);
    if (parr->big_val_pos == parr->big_val_alloc) /* a write at a line filled the last block */
        f_array_add_block(parr);
    if (parr->bit_level_compression != QV_YES) {
        *_f_slot<unsigned int>(parr, parr->big_val_pos) = value;
        // The counters are raised after the value is stored, with release order, so a reader that
        // sees the new count also sees the value.
        __atomic_store_n(&parr->big_val_pos, parr->big_val_pos + 1, __ATOMIC_RELEASE);
        __atomic_store_n(&parr->small_val_pos, parr->small_val_pos + 1, __ATOMIC_RELEASE);
    } else {
        // The bound is exclusive: at width 1 it is 2, so appending a 2 triggers the rebuild, while
        // values from 2^31 upwards are refused first.
        if (value >= parr->priv->packing->small_val_max) {
            if (value >= PACKED_VALUE_LIMIT) {
                f_log_s("value too large for a packed array : %s", qv_num_text(value).s, QV_LOG_ARRAY_PUT,
                        10);
                f_log_s("array name : %s ", parr->name, QV_LOG_ARRAY_PUT, 10);
                return QV_ERR_PACKED_VALUE_TOO_BIG;
            }
            _f_array_rebuild(parr, value);
        }
        // Read only now, because a rebuild above has replaced the packing.
        ARRAY_PACKING *pk = parr->priv->packing;
        // Place within the word, a remainder taken with the fast divider. At width 1, position 70
        // gives 70 - 2 * 32 = 6, which is stored at bit 25.
        unsigned int k =
            parr->small_val_pos - f_array_div(pk->word_div, parr->small_val_pos) * pk->big_val_len;
        /* readers decode the word's other values while this one is added */
        unsigned int *word = _f_slot<unsigned int>(parr, parr->big_val_pos);
        // Adding by OR works because new blocks are zeroed and each place is filled once. The word
        // is stored in one piece, so values already in it do not change for readers.
        __atomic_store_n(word, *word | value << pk->pos_to_bit_pos[k], __ATOMIC_RELAXED);
        __atomic_store_n(&parr->small_val_pos, parr->small_val_pos + 1, __ATOMIC_RELEASE);
        // big_val_pos stays on the word being filled and moves on only when its last place is
        // taken.
        if (k != pk->big_val_len - 1) return 0;
        __atomic_store_n(&parr->big_val_pos, parr->big_val_pos + 1, __ATOMIC_RELEASE);
    }
    // The next block is added as soon as the last one is full, so the following append normally
    // finds room.
    if (parr->big_val_pos == parr->big_val_alloc) f_array_add_block(parr);
    return 0;
}

/* A packed array's values a run of words at a time: the values that fit its
 * width filled into the words up to the end of the block (the first word
 * partly filled before), then published at once; a value that does not fit
 * goes through f_array_put, which rebuilds the array wider or refuses it. */
static unsigned int _f_put_packed_list(ARRAY *parr, const unsigned int *values, size_t n)
{
    // Each pass handles one run within one block, or one value that is too wide. Position and
    // packing are read afresh each time because either case may have changed them.
    for (size_t i = 0; i < n;) {
        f_array_load_if_needed(parr);
        if (parr->big_val_pos == parr->big_val_alloc) f_array_add_block(parr);
        const ARRAY_PACKING *pk = parr->priv->packing;
        if (values[i] >= pk->small_val_max) {
            unsigned int err = f_array_put(parr, values[i++]);
            // Values appended before the refused one stay in the array; the rest of the list is
            // not tried.
            if (err) return err;
            continue;
        }
        const unsigned int pos = parr->small_val_pos, wpos = parr->big_val_pos;
        const unsigned int in_block = wpos - f_array_div(parr->priv->block_div, wpos) * parr->priv->block_size;
        // Words that can be filled without leaving the current block, since the next block is not
        // adjacent in memory.
        const unsigned int words = std::min(parr->priv->block_size - in_block, parr->big_val_alloc - wpos);
        unsigned int *word = _f_slot<unsigned int>(parr, wpos);
        // k is the first free place of the word where the run begins; the loop sets it to 0 for
        // the words after it. put counts the values added and full the words completed.
        unsigned int k = pos - f_array_div(pk->word_div, pos) * pk->big_val_len, put = 0, full = 0;
        // At width 1 with 30 values stored, five more put two into the first word and three into
        // the next. The run ends with put 5 and full 1, so the positions become 35 values and one
        // more finished word.
        for (; full < words && i < n && values[i] < pk->small_val_max; full++, k = 0) {
            unsigned int bits = word[full], m = 0;
            for (; i < n && k + m < pk->big_val_len && values[i] < pk->small_val_max; i++, m++)
                bits |= values[i] << pk->pos_to_bit_pos[k + m];
            /* readers decode the word's other values while these are added */
            __atomic_store_n(&word[full], bits, __ATOMIC_RELAXED);
            put += m;
            if (k + m < pk->big_val_len) break; /* a word left partly filled ends the run */
        }
        // Published after all words of the run are written, so readers do not count values that
        // are not there yet.
        __atomic_store_n(&parr->small_val_pos, pos + put, __ATOMIC_RELEASE);
        if (full > 0) __atomic_store_n(&parr->big_val_pos, wpos + full, __ATOMIC_RELEASE);
    }
    if (parr->big_val_pos == parr->big_val_alloc) f_array_add_block(parr);
    return 0;
}

unsigned int f_array_put_list(ARRAY *parr, const unsigned int *values, size_t n)
{
    QV_ASSERT(parr->is_int_array == QV_YES);
    // One call of f_array_put is enough to raise the error. An empty list raises nothing and
    // returns 0.
    if (parr->is_drop == QV_YES) { /* the message of f_array_put */
        unsigned int err = 0;
        for (size_t i = 0; i < n && err == 0; i++) err = f_array_put(parr, values[i]);
        return err;
    }
    if (parr->bit_level_compression == QV_YES) return _f_put_packed_list(parr, values, n);
    f_array_load_if_needed(parr);
    while (n > 0) {
        if (parr->big_val_pos == parr->big_val_alloc) f_array_add_block(parr);
        /* a run up to the end of the position's block, published at once */
        const unsigned int pos = parr->big_val_pos;
        const unsigned int in_block = pos - f_array_div(parr->priv->block_div, pos) * parr->priv->block_size;
        // A copy must stop at the end of the block, as blocks are not adjacent. The smallest of
        // remaining values, rest of the block and allocated room is therefore taken.
        const size_t run = std::min<size_t>({n, parr->priv->block_size - in_block, parr->big_val_alloc - pos});
        memcpy(_f_slot<unsigned int>(parr, pos), values, run * sizeof(unsigned int));
        __atomic_store_n(&parr->big_val_pos, pos + (unsigned int)run, __ATOMIC_RELEASE);
        __atomic_store_n(&parr->small_val_pos, parr->small_val_pos + (unsigned int)run, __ATOMIC_RELEASE);
        values += run;
        n -= run;
    }
    if (parr->big_val_pos == parr->big_val_alloc) f_array_add_block(parr);
    return 0;
}

// Appends the values of parr_orig after those already in parr_dest, decoding and encoding each
// one, so the two may differ in width.
void f_array_copy(ARRAY *parr_dest, ARRAY *parr_orig)
{
    f_log("START COPY", -1, QV_LOG_ARRAY_COPY, 10);
    f_log_s("array name : %s", parr_orig->name, QV_LOG_ARRAY_COPY, 10);
    f_log("parr_orig->small_val_pos : %s", (int)parr_orig->small_val_pos, QV_LOG_ARRAY_COPY, 10);
    // An array held in memory needs no read cache; any other uses the one that belongs to its
    // slot.
    THREAD_BLOCK *th = parr_orig->all_in_memory == QV_YES ? NULL : &THREAD_BLOCK_LIST[parr_orig->array_pos];
    for (unsigned int i = 0; i < parr_orig->small_val_pos; i++)
        f_array_put(parr_dest, f_array_get2(parr_orig, i, th));
    f_log("END COPY", -1, QV_LOG_ARRAY_COPY, 10);
}

/* Rebuilds a packed array at the width `value` needs. Readers keep decoding the
 * old blocks with the old packing until the new one is published; both stay
 * allocated until the array is dropped. */
static void _f_array_rebuild(ARRAY *parr, unsigned int value)
{
    // A value that comes here is at least 2, as the narrowest packing already holds 0 and 1. The
    // new width is therefore 31, and an array is rebuilt at most once.
    unsigned int bit_len = f_low_bit_count(value);
    f_log("small_val : %s ", (int)value, QV_LOG_ARRAY_PUT, 5);
    f_log("small_val_max : %s ", (int)parr->priv->packing->small_val_max, QV_LOG_ARRAY_PUT, 5);
    f_log("bit needed : %s ", (int)bit_len, QV_LOG_ARRAY_PUT, 5);
    f_log("bit current : %s ", (int)f_array_bit_len(parr), QV_LOG_ARRAY_PUT, 5);
    QV_ASSERT(parr->all_in_memory == QV_YES);

    // The wider copy is built aside in a scratch array with the same block size, so that its
    // blocks can be taken over as they are. For a listed array it occupies a slot of the list
    // until the end of the rebuild.
    ARRAY *scratch =
        f_array_init2(NULL, parr->name, parr->option, QV_YES, parr->small_block, parr->is_tmp, (int)bit_len);
    f_array_copy(scratch, parr);

    ARRAY_PACKING *old_packing = parr->priv->packing;
    unsigned int **old_table = parr->big_val_list;
    // Old blocks, table and packing are retired rather than freed, because readers may be decoding
    // with them. The table is sized by the old counters, so this comes before they are
    // overwritten.
    for (unsigned int i = 0; i < parr->block_count; i++)
        f_array_retire(parr, old_table[i], parr->priv->block_size * sizeof(unsigned int));
    f_array_retire(parr, old_table, _f_table_len(parr) * sizeof(unsigned int *));
    _f_packing_retire(parr, old_packing);

    /* counters before the packing: a reader of either packing passes the bound check */
    parr->block_count = scratch->block_count;
    parr->big_val_alloc = scratch->big_val_alloc;
    // The word position moves although the number of values stays the same: 100 values fill 3
    // words at width 1 and leave big_val_pos at 3, but at width 31 they take 100 words.
    __atomic_store_n(&parr->big_val_pos, scratch->big_val_pos, __ATOMIC_RELEASE);
    __atomic_store_n(&parr->small_val_pos, scratch->small_val_pos, __ATOMIC_RELEASE);
    parr->big_val_list_len_allocated = scratch->big_val_list_len_allocated;
    __atomic_store_n(&parr->big_val_list, scratch->big_val_list, __ATOMIC_RELEASE);
    // The packing already points to the table taken over, since the scratch array updated it
    // whenever its table was replaced.
    _f_packing_publish(parr, scratch->priv->packing);

    // Blocks, table and packing now belong to parr; the scratch array must forget them so that
    // they have one owner.
    scratch->big_val_list = NULL;
    scratch->priv->packing = NULL;
    scratch->block_count = scratch->big_val_alloc = scratch->big_val_pos = scratch->small_val_pos = 0;
    _f_array_free_retired(scratch); /* no reader ever saw the scratch array */
    f_mem_free_s(SMALL_OBJECT3_ID, scratch->option);
    f_mem_free_s(SMALL_OBJECT3_ID, scratch->name);
    scratch->option = scratch->name = NULL;
    if (scratch->is_tmp == QV_YES) {
        // A temporary scratch array has its private record freed with it, while a listed one
        // leaves it in the slot for the next array.
        f_mem_free(SMALL_OBJECT3_ID, scratch->priv, sizeof(ARRAY_PRIVATE));
        free(scratch);
    } else {
        qv_mutex_guard lock(GLOBAL_MUTEX_ARRAY);
        f_slot_list_release(&ARRAY_SLOTS, scratch);
    }
    f_log("new bit current : %s ", (int)f_array_bit_len(parr), QV_LOG_ARRAY_PUT, 6);
}

/* ---------------------------------------------------------------- writes at a line */

/* the address of a line of an unpacked array, adding blocks until its block exists */
template <class T> static T *_f_array_line_slot(ARRAY *parr, unsigned int iline)
{
    // Packed words hold several values, so a line does not correspond to one element that could be
    // addressed here.
    if (parr->bit_level_compression == QV_YES) f_error(QV_LOG_ARRAY_PUT_AT_LINE, QV_ERR_INTERNAL);
    f_array_load_if_needed(parr);
    unsigned int iblock = f_array_div(parr->priv->block_div, iline);
    while (parr->block_count <= iblock) f_array_add_block(parr);
    // Loaded after the loop, because adding blocks may have replaced the table.
    T **table = __atomic_load_n(&_f_table<T>(parr), __ATOMIC_ACQUIRE);
    T *block = __atomic_load_n(&table[iblock], __ATOMIC_ACQUIRE);
    if (!block) { /* not-in-memory array: that block was written out */
        f_log_s("array name : %s ", parr->name, QV_LOG_ARRAY_PUT_AT_LINE, 10);
        f_error(QV_LOG_ARRAY_PUT_AT_LINE, QV_ERR_ORPHAN_LINE);
    }
    return block + (iline - iblock * parr->priv->block_size);
}

/* an integer array stores the value; the other kinds only grow to the line */
void f_array_put_at_line(ARRAY *parr, unsigned int iline, unsigned int value)
{
    _f_array_by_kind(parr, [parr, iline, value](auto *kind) {
        using T = std::remove_pointer_t<decltype(kind)>;
        T *slot = _f_array_line_slot<T>(parr, iline);
        // Compiled for the integer kind only; for the others the call above has already added the
        // blocks up to the line.
        if constexpr (std::is_same_v<T, unsigned int>) *slot = value;
        return 0;
    });
    _f_array_cover_line(parr, iline);
}

// Stores the value before the line is counted as covered, so the count does not run ahead of the
// data.
template <class T> static void _f_array_put_elem_at_line(ARRAY *parr, unsigned int iline, T value)
{
    *_f_array_line_slot<T>(parr, iline) = value;
    _f_array_cover_line(parr, iline);
}

void f_array_put_float_at_line(ARRAY *parr, unsigned int iline, float value)
{
    QV_ASSERT(parr->is_float_array == QV_YES);
    _f_array_put_elem_at_line<float>(parr, iline, value);
    // An array created with a mirror also keeps each value as a double at the same line.
    if (parr->res_float_array_len >= 0) f_array_put_res_float_at_line(parr, iline, value);
}

void f_array_put_cell_pos_at_line(ARRAY *parr, unsigned int iline, int64_t position)
{
    QV_ASSERT(parr->is_pointer_array == QV_YES);
    _f_array_put_elem_at_line<int64_t>(parr, iline, position);
}

void f_array_put_char_at_line(ARRAY *parr, unsigned int iline, char value)
{
    QV_ASSERT(parr->is_char_array == QV_YES);
    _f_array_put_elem_at_line<char>(parr, iline, value);
}

void f_array_put_res_float_at_line(ARRAY *parr, unsigned int iline, double value)
{
    // No effect on an array created without the mirror option.
    if (parr->res_float_array_len < 0) return;
    if ((int64_t)iline >= parr->res_float_array_len) {
        int64_t len = (int64_t)iline * 10 + 10;
        // The length is kept in an int, so it is capped; a line that does not fit below the cap is
        // an error.
        if (len > INT32_MAX) len = INT32_MAX;
        if ((int64_t)iline >= len) {
            f_log_s("array name : %s ", parr->name, QV_LOG_GLOBAL, 10);
            f_error(QV_LOG_GLOBAL, QV_ERR_INTERNAL);
        }
        double *mirror = (double *)f_mem_malloc(parr->object_id, (size_t)len * sizeof(double));
        if (parr->res_float_array)
            memcpy(mirror, parr->res_float_array, (size_t)parr->res_float_array_len * sizeof(double));
        // Readers may still hold the old mirror, so it stays allocated until the array is dropped.
        f_array_retire(parr, parr->res_float_array, (size_t)parr->res_float_array_len * sizeof(double));
        __atomic_store_n(&parr->res_float_array, mirror, __ATOMIC_RELEASE);
        __atomic_store_n(&parr->res_float_array_len, (int)len, __ATOMIC_RELEASE);
    }
    parr->res_float_array[iline] = value;
}

/* ---------------------------------------------------------------- reads */

template <class T> static T _f_array_get_elem(ARRAY *parr, unsigned int iline)
{
    // Reading past the end of a temporary array gives 0. A listed array has no such test, so there
    // the caller must stay within the lines that exist.
    if (parr->is_tmp == QV_YES && iline >= __atomic_load_n(&parr->small_val_pos, __ATOMIC_ACQUIRE)) return 0;
    f_array_load_if_needed(parr);
    return *_f_slot<T>(parr, iline);
}

float f_array_get_float(ARRAY *parr, unsigned int iline)
{
    return _f_array_get_elem<float>(parr, iline);
}
int64_t f_array_get_cell_pos(ARRAY *parr, unsigned int iline)
{
    return _f_array_get_elem<int64_t>(parr, iline);
}
char f_array_get_char(ARRAY *parr, unsigned int iline)
{
    return _f_array_get_elem<char>(parr, iline);
}

double f_array_get_res_float(ARRAY *parr, unsigned int iline)
{
    double *mirror = __atomic_load_n(&parr->res_float_array, __ATOMIC_ACQUIRE);
    // An array without a mirror, or a line beyond it, yields the fixed -0.099 rather than an
    // error.
    if (!mirror || (int64_t)iline >= __atomic_load_n(&parr->res_float_array_len, __ATOMIC_ACQUIRE))
        return -0.099;
    return mirror[iline];
}

// Scans from the start and returns the first line with the value, or -1 if there is none. The
// 64-bit result keeps -1 distinct from every unsigned line number. The cost grows with the length
// of the array.
int64_t f_array_index_of(ARRAY *parr, unsigned int value)
{
    THREAD_BLOCK *th = f_th_block_factory2(parr);
    int64_t found = -1;
    for (unsigned int i = 0; i < parr->small_val_pos && found < 0; i++)
        if (f_array_get2(parr, i, th) == value) found = i;
    f_th_block_free(th);
    return found;
}

unsigned int f_array_bit_len(ARRAY *parr)
{
    // A result of 0 means the array is not packed, or has no private record.
    ARRAY_PACKING *pk = parr->priv ? __atomic_load_n(&parr->priv->packing, __ATOMIC_ACQUIRE) : NULL;
    return pk ? pk->small_val_bit_len : 0;
}

unsigned int f_array_block_size(ARRAY *parr)
{
    return parr->small_block == QV_YES ? ARRAY_BLOCK_SIZE_SMALL : ARRAY_BLOCK_SIZE_BIG;
}

int64_t f_array_size(ARRAY *parr)
{
    // Widened before multiplying, as the product for a large array can exceed 32 bits.
    return (int64_t)parr->block_count * f_array_block_size(parr) * 4;
}

void f_array_block(unsigned int iline, unsigned int *iblock, unsigned int *ipos_in_block, ARRAY *parr)
{
    *iblock = f_array_div(parr->priv->block_div, iline);
    *ipos_in_block = iline - *iblock * parr->priv->block_size;
}

/* ---------------------------------------------------------------- drop */

void f_array_drop(ARRAY *parr)
{
    // Three outcomes: an array whose file exists is queued for the next save and stays usable
    // until then; without a queue its memory is released but the file stays; any other array is
    // released at once.
    if (!parr) return;
    if (SHUTDOWN_IN_PROGRESS != QV_YES && parr->is_tmp != QV_YES &&
        _f_file_exists(_f_array_file_path(INTERNAL_FILES_DIR, parr))) {
        /* the saved repository still names it: released by the next save */
        if (DIRTY_ARRAY_POS_LIST) {
            f_array_put(DIRTY_ARRAY_POS_LIST, parr->array_pos);
            return;
        }
        f_array_drop2(parr, QV_YES);
        return;
    }
    f_array_drop2(parr, QV_NO);
}

static void _f_array_release(ARRAY *parr, unsigned int keep_arr_files)
{
    // Blocks go first, while block_count, the table length and first_chunked still describe them;
    // the counters are reset only after that.
    _f_array_by_kind(parr, [parr](auto *kind) {
        _f_free_blocks<std::remove_pointer_t<decltype(kind)>>(parr);
        return 0;
    });
    if (parr->all_in_memory != QV_YES) {
        THREAD_BLOCK *th = &THREAD_BLOCK_LIST[parr->array_pos];
        f_mem_free(SMALL_OBJECT13_ID, th->block, _f_th_block_len() * sizeof(unsigned int));
        th->block = NULL;
        th->parr = NULL;
    }
    parr->big_val_alloc = parr->big_val_pos = parr->block_count = 0;
    _f_array_empty_tmp_file(parr);
    // At shutdown permanent files are kept whatever the caller asked, and a temporary array has
    // none to delete.
    if (keep_arr_files != QV_YES && SHUTDOWN_IN_PROGRESS != QV_YES && parr->is_tmp != QV_YES) {
        std::string path = _f_array_file_path(INTERNAL_FILES_DIR, parr);
        if (_f_file_exists(path)) {
            f_log_s("deleting permanent array file : %s", path.c_str(), QV_LOG_GLOBAL, 10);
            if (FILE *f = fopen(path.c_str(), "wb")) fclose(f);
            remove(path.c_str());
        }
    }
    _f_packing_free(parr->priv->packing);
    parr->priv->packing = NULL;
    // A length of -1, meaning no mirror, is turned into a size of 0 so that the cast does not
    // produce a huge number.
    f_mem_free(parr->object_id, parr->res_float_array,
               (size_t)(parr->res_float_array_len > 0 ? parr->res_float_array_len : 0) * sizeof(double));
    parr->res_float_array = NULL;
    // Everything replaced during the array's life is freed here, so no reader may be using the
    // array any more.
    _f_array_free_retired(parr);
    f_mem_free_s(SMALL_OBJECT3_ID, parr->name);
    f_mem_free_s(SMALL_OBJECT3_ID, parr->option);
    parr->name = parr->option = NULL;
}

void f_array_drop2(ARRAY *parr, unsigned int keep_arr_files)
{
    // Dropping a listed array twice does nothing, as its record survives in the slot. A temporary
    // record is freed, so its pointer must not be passed again.
    if (!parr || parr->is_drop == QV_YES) return;
    if (parr->is_tmp == QV_YES) {
        _f_array_release(parr, keep_arr_files);
        parr->is_drop = QV_YES;
        f_mem_free(SMALL_OBJECT3_ID, parr->priv, sizeof(ARRAY_PRIVATE));
        free(parr);
        return;
    }
    // The slot goes back to the list under the lock that guards the list, after its contents have
    // been released; its private record stays with it.
    qv_mutex_guard lock(GLOBAL_MUTEX_ARRAY);
    _f_array_release(parr, keep_arr_files);
    f_slot_list_release(&ARRAY_SLOTS, parr);
}

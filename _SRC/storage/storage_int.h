/* Private helpers shared by the storage engine's own files. */
#ifndef QV_STORAGE_INT_H
#define QV_STORAGE_INT_H

#include <cstddef>

#include "storage/storage.h"

/* log ids of the storage engine */

/* a 64-bit number as text, for log arguments */
struct qv_num_text {
    char s[24];
    explicit qv_num_text(int64_t v) { snprintf(s, sizeof s, "%lld", (long long)v); }
};

/* ---- memory: zeroed, a multiple of 2 MB at a 2 MB bound, on huge pages
 * where the system allows, given back by f_mem_free_huge */
void *f_mem_malloc_huge(unsigned int object_id, size_t size);
void f_mem_free_huge(unsigned int object_id, void *block, size_t size);

/* ---- arrays */
/* an array's line counts after an element was written at iline, published
 * after it (a put, or an append that writes a covered line in place) */
static inline void _f_array_cover_line(ARRAY *parr, unsigned int iline)
{
    if (iline < parr->big_val_pos) return;
    __atomic_store_n(&parr->big_val_pos, iline + 1, __ATOMIC_RELEASE);
    __atomic_store_n(&parr->small_val_pos, iline + 1, __ATOMIC_RELEASE);
}

/* ---- the cell store */
/* room for a cell in the run of the global store that a listed cell array
 * allocates from; takes MEMORY_MUTEX only for a new run. err as for
 * f_mem_malloc_cell2 (NULL: fatal when the cell never fits) */
char *_f_mem_malloc_cell_run(CELL_ARRAY *c, int64_t size, int64_t *cell_pos, unsigned int *err);
/* the byte at position pos of the global store, for a line read or written
 * in place (the store's block of that position is made) */
static inline char *_f_cell_store_at(int64_t pos)
{
    const int64_t inc = CELL_BLOCK_INCREMENT_SIZE, istore = pos / inc; /* one division */
    char *store = __atomic_load_n(&CELL_BLOCK_LIST[istore], __ATOMIC_ACQUIRE);
    QV_ASSERT(store);
    return store + (pos - istore * inc);
}
/* voids every run (the store is made, released or compacted) */
void _f_cell_store_forget_runs(void);
/* returns once the fill of the store's next block, on a thread of its own, is over */
void _f_cell_store_wait_prefill(void);

/* ---- arrays read at random over their whole length (a trie's line lengths
 * and positions): past a chunk's worth of blocks, their blocks are cut from
 * chunks on huge pages, which spares a TLB miss per read. An in-memory array
 * that is not bit-packed only: no block is then freed before the array. */
void f_array_prefer_huge_blocks(ARRAY *parr);

/* ---- cell arrays: k elements appended to the list at a line in one step
 * (the u_int list's first element returned, where it now is) */
unsigned int *_f_cell_array_put_u_ints(CELL_ARRAY *pcarr, unsigned int iline, const unsigned int *vals,
                                       unsigned int k);
void _f_cell_array_put_u_shorts(CELL_ARRAY *pcarr, unsigned int iline, const unsigned short *vals,
                                unsigned int k);

/* ---- symbol maps of big trie nodes: the dictionary's writer only */
#define IND_MAP_MIN 16u /* entries of a node that gets a map */
/* a node's map as a walk reads it: valid until an entry is added to the node */
struct IND_MAP {
    const unsigned int *slot;
    unsigned int mask;
    unsigned int count; /* entries of the node */
};
IND_MAPS *_f_ind_maps_new(unsigned int object_id);
void _f_ind_maps_free(IND_MAPS *ms);
int64_t _f_ind_maps_bytes(const IND_MAPS *ms);
/* the map of a node of k >= IND_MAP_MIN entries (words v), made when it has none */
IND_MAP _f_ind_map_of(IND_MAPS *ms, unsigned int node, const unsigned int *v, unsigned int k);
/* the directory slot where the map of a node is looked up, to prefetch */
void _f_ind_maps_prefetch(const IND_MAPS *ms, unsigned int node);
/* the map slot where the search of symbol s starts, to prefetch */
const unsigned int *_f_ind_map_slot_of(IND_MAP m, unsigned int s);
/* QV_YES with the entry of symbol s in *pe, or QV_NO */
unsigned int _f_ind_map_find(IND_MAP m, const unsigned int *v, unsigned int s, unsigned int *pe);
/* the node's symbols in entry order, count of them, to prefetch */
const unsigned int *_f_ind_map_symbols(IND_MAP m);
/* the number of the node's symbols below s: an absent symbol's sort position */
unsigned int _f_ind_map_below(IND_MAP m, unsigned int s);
/* entry e just appended to node words v: its map, if any, follows */
void _f_ind_map_note_entry(IND_MAPS *ms, unsigned int node, const unsigned int *v, unsigned int e);
/* the regular node that the key's two first symbols lead to from the root, or
 * 0 while unknown (ms may be NULL) */
unsigned int _f_ind_prefix_node(const IND_MAPS *ms, unsigned int first, unsigned int second);
/* that node, seen by a walk */
void _f_ind_prefix_note(IND_MAPS *ms, unsigned int first, unsigned int second, unsigned int node);
/* Such a node with where its words were when a walk last left it: only a
 * hint to fetch them early, as any append may have moved them since. */
struct IND_PREFIX_NODE {
    unsigned int node;
    unsigned int len; /* words then */
    const unsigned int *words;
};
/* the entry of the node the two symbols lead to, NULL while unknown; it stays
 * where it is until the next note in the table */
IND_PREFIX_NODE *_f_ind_prefix_entry(const IND_MAPS *ms, unsigned int first, unsigned int second);
/* the table's slot where that entry is looked up, to prefetch */
void _f_ind_prefix_prefetch(const IND_MAPS *ms, unsigned int first, unsigned int second);

/* ---- the dictionaries' lookup accelerator: one writer, any readers */
/* tables of more than 2^tag_home_bits slots (at most 2^24) grow by hashing
 * their keys again; fewer serve only to run that way in tests */
IND_ACCEL *_f_ind_accel_new(unsigned int object_id, unsigned int tag_home_bits = 24);
/* a table grows on one thread per this many of its slots (8 at most) */
extern unsigned int ACCEL_GROW_PART_SLOTS;
void _f_ind_accel_free(IND_ACCEL *a); /* nobody reads it any more */
int64_t _f_ind_accel_bytes(const IND_ACCEL *a);
/* the hash of a key of n symbols, for the calls below that take one */
void _f_ind_accel_hash_key(const unsigned int *s, unsigned int n, IND_KEY_HASH *h);
/* the ival of a key of n symbols, 0 when it holds none; h: its hash, or NULL */
unsigned int _f_ind_accel_find(const IND_ACCEL *a, const unsigned int *s, unsigned int n,
                               const IND_KEY_HASH *h = NULL);
void _f_ind_accel_prefetch(const IND_ACCEL *a, const IND_KEY_HASH *h);
/* whether a key's hash says every symbol of the key fits in 16 bits */
unsigned int _f_ind_accel_narrow(const IND_KEY_HASH *h);
void _f_ind_accel_prefetch_record(const IND_ACCEL *a, const IND_KEY_HASH *h);
/* the dictionary's writer only: a key it does not hold yet */
void _f_ind_accel_add(IND_ACCEL *a, const unsigned int *s, unsigned int n, unsigned int ival);
/* the table grown at once to hold `keys` keys in all (nothing when it does) */
void _f_ind_accel_reserve(IND_ACCEL *a, uint64_t keys);
/* where the writer's lookup of an absent key stopped: its hash and the empty
 * slot its add fills, valid until the accelerator's next change */
struct IND_ACCEL_MISS {
    uint64_t hash;
    uint64_t slot;
    unsigned int header;
};
/* the writer's lookup: the ival, or 0 with *miss set for _f_ind_accel_add_missing */
unsigned int _f_ind_accel_find_for_add(IND_ACCEL *a, const unsigned int *s, unsigned int n,
                                       IND_ACCEL_MISS *miss, const IND_KEY_HASH *h = NULL);
#define IND_FRESH_RUN 8u /* new keys in a row after which the writer walks the trie first */
/* the writer's run of new keys: its length, and the next key (fresh QV_YES when new) */
unsigned int _f_ind_accel_fresh_run(const IND_ACCEL *a);
void _f_ind_accel_note_fresh(IND_ACCEL *a, unsigned int fresh);
/* claimed keys not yet filed in the trie: n more (a claim) or fewer (filings) */
void _f_ind_accel_count_unfiled(IND_ACCEL *a, int64_t n);
int64_t _f_ind_accel_unfiled(const IND_ACCEL *a);
void _f_ind_accel_add_missing(IND_ACCEL *a, const unsigned int *s, unsigned int n, unsigned int ival,
                              const IND_ACCEL_MISS *miss);

/* ---- arrays: helpers shared by array.cpp, array_file.cpp and thread_block.cpp */
#include <string>

/* readers of the in-memory blocks of a not-in-memory array announce themselves,
 * so that a spilled block is freed only once none can still hold it */
unsigned int _f_array_reader_enter(ARRAY *parr);
void _f_array_reader_exit(ARRAY *parr, unsigned int epoch);
void _f_array_wait_readers(ARRAY *parr);

std::string _f_array_file_path(const char *dir, ARRAY *parr);
bool _f_file_exists(const std::string &path);
void _f_array_spill_last_block(ARRAY *parr);
void _f_array_empty_tmp_file(ARRAY *parr);
unsigned int _f_th_block_len(void); /* values a cache buffer holds */

#endif

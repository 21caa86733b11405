/* The storage engine's own state of an array, reached from the ARRAY record by
 * its priv pointer. Only storage files (and its inline reads in array_read.h)
 * touch these fields. */
#ifndef QV_ARRAY_PRIVATE_H
#define QV_ARRAY_PRIVATE_H

#include <stdint.h>

/* decoding state of a packed array, published whole: a reader that loads it
 * once sees one consistent width, bit tables and block table */
typedef struct array_packing {
    unsigned int **big_val_list; /* the block table of this width (grows in place) */
    unsigned int small_val_bit_len;
    unsigned int small_val_max;
    unsigned int big_val_len; /* values per 32-bit word */
    uint64_t word_div;        /* divides a line by big_val_len */
    unsigned int pos_to_bit_pos[32];
    unsigned int pos_to_bit_mask[32];
} ARRAY_PACKING;

/* memory given up by an array while readers may still hold it, freed at drop */
typedef struct array_retired {
    void *block;
    size_t size;
    struct array_retired *next;
} ARRAY_RETIRED;

/* memory that blocks are cut from, freed at drop */
typedef struct array_chunk {
    void *base;
    struct array_chunk *next;
} ARRAY_CHUNK;

typedef struct array_private {
    unsigned int block_size;  /* values (packed: words) per block */
    uint64_t block_div;       /* divides a storage slot by block_size */
    ARRAY_PACKING *packing;   /* packed arrays: the one decoding state, NULL otherwise */
    ARRAY_RETIRED *retired;   /* old block tables and blocks, freed at drop */
    unsigned int spill_epoch; /* not-in-memory arrays: readers of in-memory blocks */
    unsigned int spill_readers[2];
    unsigned int prefer_huge;   /* QV_YES: past a chunk's worth, blocks are cut from huge-page chunks */
    unsigned int first_chunked; /* the first block cut from a chunk (0: none, block 0 never is) */
    char *chunk_free;           /* the current chunk's room */
    size_t chunk_left;
    ARRAY_CHUNK *chunks;
} ARRAY_PRIVATE;

#endif

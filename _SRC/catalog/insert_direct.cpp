/* The entries of a statement's table of ivals by integer (DirectIvals in
 * insert_int.h): one mapping reserved whole, the entries then a flag per
 * block, whose blocks are made as values come, within the memory that the
 * dictionary's values pay for; unmapped with the table, so that its pages
 * leave with the statement. */
#include <sys/mman.h>

#include "catalog/insert_int.h"

#define DIRECT_FREE_BLOCKS 64u       /* blocks any dictionary may have */
#define DIRECT_VALUES_PER_BLOCK 128u /* dictionary values that pay for one more */
#define DIRECT_BYTES ((size_t)DIRECT_VALUES * sizeof(unsigned int) + DIRECT_BLOCKS * sizeof(bool))

/* the flags of a table without a mapping: no block is ever made */
static bool NO_BLOCK_MADE[DIRECT_BLOCKS];

DirectIvals::DirectIvals(INDEX *pind) : ind(pind), made(NO_BLOCK_MADE)
{
    void *m =
        mmap(NULL, DIRECT_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return; /* the lines go through the dictionary */
    /* a block is a small page: a huge page would map 512 blocks at once */
    madvise(m, DIRECT_BYTES, MADV_NOHUGEPAGE);
    entries = (unsigned int *)m;
    made = (bool *)(entries + DIRECT_VALUES);
}

DirectIvals::~DirectIvals()
{
    if (entries) munmap(entries, DIRECT_BYTES);
}

/* A block made by two threads at once is made once; the count may pass the
 * budget by the threads that raced, no more. Its page, zero, comes with the
 * first entry written. */
unsigned int *DirectIvals::make_block(uint32_t v)
{
    if (!entries) return NULL;
    const unsigned int values = __atomic_load_n(&ind->lval_count, __ATOMIC_RELAXED);
    const unsigned int budget = DIRECT_FREE_BLOCKS + values / DIRECT_VALUES_PER_BLOCK;
    if (__atomic_load_n(&block_count, __ATOMIC_RELAXED) >= budget) return NULL;
    bool expected = false;
    if (__atomic_compare_exchange_n(&made[v >> DIRECT_BLOCK_BITS], &expected, true, false, __ATOMIC_RELEASE,
                                    __ATOMIC_RELAXED))
        __atomic_fetch_add(&block_count, 1u, __ATOMIC_RELAXED);
    return entries + v;
}

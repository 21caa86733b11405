/* The tables every kernel thread of one plan would make alike and none
 * changes: the pass tables of the where prefilter and the codes of small
 * tables unpacked once. They are made once per plan on the threads that need
 * them: the first thread to come lays them out, then each thread builds the
 * chunks it claims and waits for those the others build. A run that has no
 * shared record (a kernel run outside the executor) makes its own. */
#ifndef QV_KERNELS_SHARED_TABLES_H
#define QV_KERNELS_SHARED_TABLES_H

#include <pthread.h>

#include <atomic>

#include "kernels/lists.h"

/* lines of a table one thread builds at a time: a multiple of 32, so that the
 * bit words of a pass table are filled by one chunk each */
#define KT_CHUNK_LINES 16384u
#define KT_SHARED_PASS (2 * KT_STEP1)

/* a where test anded into pass table `pass`: its map over the codes of an
 * image, for the image's lines below n */
struct kt_pass_test {
    unsigned int pass;
    kt_list codes;
    const char *map;
    unsigned int n;
};

/* per line of the table reached by first-step slot s1, 0 when a test fails;
 * see kt_pass */
struct kt_pass_table {
    unsigned int s1, len, cover;
    bool whole;
    unsigned char *line_ok;
    kt_bits bits;
    uint64_t passing;          /* lines of line_ok that pass, once built */
    unsigned int first, last; /* the first and last of them (first > last when none) */
};

/* the codes of image second step k for its lines below len */
struct kt_code_table {
    unsigned int k, len;
    kt_list codes;
    unsigned int *code;
};

/* the tables of a run, as its setup lays them out */
struct kt_tables {
    unsigned int npass;
    kt_pass_table pass[KT_SHARED_PASS];
    unsigned int ntest;
    kt_pass_test test[KT_LEN];
    unsigned int ncode;
    kt_code_table code[KT_LEN];
};

typedef struct kt_shared {
    pthread_mutex_t lock; /* over the layout, the claims and the pass counts */
    bool laid;
    kt_tables t;
    unsigned int nchunk, next;      /* chunks in all, the next unclaimed */
    std::atomic<unsigned int> done; /* chunks built */
} KT_SHARED;

KT_SHARED *f_kt_shared_new(void);
void f_kt_shared_free(KT_SHARED *s);
/* the built tables of s: laid out as in t by the first caller (every later
 * caller lays out the same), their chunks built by the callers */
const kt_tables *f_kt_shared_build(KT_SHARED *s, const kt_tables *t);

#endif

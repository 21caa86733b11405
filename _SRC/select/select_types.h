/* Records of the select pipeline that other subsystems name (its select, where
 * and group-by records are private to it); a loop side is the catalog's TABLE_LOOP. */
#ifndef QV_SELECT_TYPES_H
#define QV_SELECT_TYPES_H

#include "quelvanix.h"

struct select;
struct where;

/* Dense numbering of multi-column group-by keys: each column's ival is cut into
 * 4-bit chunks, and one table per chunk ("level") maps the number reached so
 * far and the chunk to the number at this level; the number after the last
 * level is the group number. One column may get a direct table from its ival to
 * a group number, and a hash group-by context may number the keys it knows. */
typedef struct combined_idx {
    int gby_col_count;             /* G */
    int max_bit_per_gby_col_split; /* 4 */
    int max_bit_mask;              /* 15 */
    int cival_len;                 /* levels in use */
    int *gby_col_poss;             /* per level: the column it reads */
    int *cival_lens;               /* per level: length of its table */
    int **cival_2_ival_smalls;     /* per level: entry -> number at this level, -1 none */
    int *ival_small_counts;        /* per level: numbers handed out; the last level's is the group count */
    int *ival_bit_counts;          /* per level: bits of the column it covers */
    unsigned int **gby_col_pos_2_cival_2_gby_ival; /* per column: group number -> ival */
    int cival_2_gby_ival_len;
    int hc_limit;
    int hc_gby_col_pos; /* the direct column, -1 none */
    int *gby_col_pos_2_bit_count;
    int *hc_ival_2_cival; /* direct column's ival -> group number, -1 none */
    void *hgb;            /* the hash group-by context "foo", or NULL */
    int *hgb_id_2_cival;  /* context id -> group number, -1 none */
    /* private */
    int level_alloc;          /* room of the per-level lists */
    int hgb_gby_count;        /* entries of hgb_id_2_cival */
    int no_level_group_count; /* groups when no column takes a level (every bit count 0) */
} COMBINED_IDX;

#endif

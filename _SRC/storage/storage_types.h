/* Records of the storage engine: arrays, cell arrays, dictionaries and their work objects. */
#ifndef QV_STORAGE_TYPES_H
#define QV_STORAGE_TYPES_H

#include "quelvanix.h"

#define QV_CACHE_LINE 64 /* bytes */

/* A registry of fixed-size records in one zeroed block (a slot costs memory
 * only once touched). Slots below the high-water mark are in use or free, as a
 * yes/no field of the record says (QV_YES: free); a slot is taken at the first
 * free one below the mark, else at the mark. Slots are freed only through
 * f_slot_list_release (or, before any take, by the repository load). */
typedef struct slot_list {
    void *(*base)(void); /* the registry's block of capacity records (the global it keeps) */
    size_t record_size;
    unsigned int capacity;   /* the mark never reaches it */
    unsigned int *mark;      /* the high-water mark: the registry's published count */
    unsigned int first_free; /* no free slot below it */
    size_t free_flag_offset; /* the record's yes/no field, QV_YES when the slot is free */
    size_t pos_offset;       /* the record's own slot number */
    pthread_mutex_t *mutex;  /* the registry's lock, taken by f_slot_list_take */
    /* a pointer field that a slot keeps when it is taken again (a state block
     * the record owns for good), SIZE_MAX for none */
    size_t kept_offset = SIZE_MAX;
} SLOT_LIST;

typedef struct array ARRAY;

/* A growable column of fixed-width values in blocks: unsigned ints (optionally
 * bit-packed), floats, cell-store positions or bytes. */
struct array {
    char *option;
    char *name;
    unsigned int array_pos; /* slot in GLOBAL_ARRAY_LIST, 0 when temporary */
    unsigned int is_drop;   /* 7777 free, 8888 in use */
    unsigned int do_not_save;
    unsigned int object_id;
    unsigned int small_block; /* 7777 ARRAY_BLOCK_SIZE_SMALL, 8888 ARRAY_BLOCK_SIZE_BIG */
    unsigned int is_tmp;
    unsigned int all_in_memory; /* 8888: only the last block is kept in memory */
    unsigned int big_val_pos;   /* storage slots filled (packed: completed words) */
    unsigned int big_val_alloc; /* storage slots allocated */
    unsigned int small_val_pos; /* values stored */
    unsigned int block_count;
    unsigned int is_int_array;
    unsigned int **big_val_list;
    int big_val_list_len_allocated;     /* capacity of the block table, -1 while it grows one by one */
    unsigned int bit_level_compression; /* 7777: packed, its width in the storage engine's state */
    unsigned int is_float_array;
    float **float_list;
    unsigned int is_pointer_array;
    int64_t **cell_pos_list;
    unsigned int is_char_array;
    char **char_list;
    int first_block_in_tmp;
    char *tmp_file_name;
    float *iline_to_float;
    unsigned int *iline_to_ival;
    unsigned int *irel_to_iline;
    unsigned int max_perf_loaded;
    double *res_float_array;
    int res_float_array_len;
    struct array_private *priv; /* the storage engine's own state (storage/array_private.h) */
};

/* a reader's one-block cache of a not-in-memory array */
typedef struct thread_block {
    ARRAY *parr; /* array whose block is cached, NULL at first */
    unsigned int iblock;
    unsigned int *block; /* ARRAY_BLOCK_SIZE_BIG values */
    unsigned int id;
    unsigned int **big_val_list;
    unsigned int ipos_in_block;
} THREAD_BLOCK;

/* Work object for one value being read or written (the text, its packed
 * symbols, its length); also the plain holder of a list read in place. */
typedef struct cell {
    unsigned int len;          /* packed symbols, or elements of a list read */
    unsigned int *val;         /* packed symbols, or a u_int list in the store */
    unsigned short *val_us;    /* a u_short list in the store */
    unsigned int init_o;       /* 7777 for a work object */
    unsigned int set_str;      /* 7777 when it owns a text buffer */
    unsigned int str_len;      /* capacity of str */
    char *str;                 /* the text, terminated */
    unsigned int set_val_comp; /* 7777: two bytes per symbol, 8888: one */
    unsigned int val_len;      /* capacity of val */
    unsigned int len_not_comp; /* text length in bytes */
    unsigned int *val_not_comp;
    void *parr_comp;
    unsigned int use_hash; /* always 8888 */
    unsigned int hash_key1;
    unsigned int hash_key2;
    void *pival_to_val;
    unsigned int is_number; /* 7777: the text is a number to normalise */
} CELL;

/* One variable-length value per line: texts ("CHAR_ONLY;"), u_short lists
 * ("U_SHORT_ONLY;") or u_int lists; lengths and store positions are kept in two
 * arrays of the same name. */
typedef struct cell_array {
    unsigned int object_id;
    char *option;
    char *name;
    unsigned int cell_array_pos; /* slot in GLOBAL_CELL_ARRAY_LIST, 0 when temporary */
    unsigned int is_drop;        /* 7777 free, 8888 in use */
    unsigned int small_block;
    unsigned int is_tmp;
    ARRAY *pcell_len_arr;     /* per line: bytes of a text, elements of a list */
    ARRAY *pcell_address_arr; /* per line: byte position in the store ("POINTER_ARRAY;") */
    int64_t size;             /* bytes put, never lowered */
    unsigned int cell_count;  /* lines covered by the position array's blocks */
    unsigned int iline_max;   /* highest line written */
    unsigned int is_u_int_only;
    unsigned int is_char_only;
    unsigned int is_u_short_only;
    /* own store of a temporary cell array */
    int64_t TMP_MEM_ALLOCATED;
    unsigned int TMP_CELL_STORE_LEN; /* capacity of TMP_CELL_BLOCK_LIST */
    int64_t TMP_CELL_STORE_POS;      /* next free byte position */
    char **TMP_CELL_BLOCK_LIST;
    unsigned int TMP_CELL_BLOCK_LIST_POS; /* entries used in TMP_CELL_BLOCK_LIST */
    char *TMP_CELL_BLOCK;
    int64_t TMP_CELL_BLOCK_INCREMENT_SIZE;
    unsigned int error_allowed; /* 7777: a read beyond cell_count gives an empty value */
    /* the run of the global store that this cell array's one writer allocates
     * from without the store's lock; valid only while run_epoch is the store's */
    uint64_t run_epoch;
    int64_t run_pos;   /* next free position of the run */
    int64_t run_end;   /* end of the run, below the end of its block */
    int64_t run_bytes; /* bytes of the runs taken so far: the next run's size */
    char *run_block;   /* the block the run lies in */
    /* sparse-text file mode */
    char f_yn;
    char *f_path;
    FILE *f_file;
    int64_t f_buffer_pos;
    int64_t f_buffer_len;
    char **f_buffer;
    char *f_iline_2_type;
    int64_t *f_iline_2_pos;
    int *f_iline_2_len;
    int64_t f_iline_last;
    int64_t f_iline_len;
} CELL_ARRAY;

/* the in-memory lookup accelerator of a dictionary (storage/index_accel.cpp) */
typedef struct ind_accel IND_ACCEL;
/* the symbol maps of a dictionary's big trie nodes (storage/index_map.cpp) */
typedef struct ind_maps IND_MAPS;

/* A whole key's accelerator hash, taken when its slot is prefetched and
 * carried to the record prefetch, lookup or claim of the same key, so that
 * its symbols are hashed once. header 0: not taken (no accelerator then, or a
 * key no accelerator holds); the steps then hash the key themselves. */
typedef struct ind_key_hash {
    uint64_t hash;
    unsigned int header;
} IND_KEY_HASH;

/* Value dictionary: a trie of u_int node cells mapping a packed value to its ival.
 * During a parallel insert the lookups read the fields set when it is made,
 * while one claimer moves lval_count and one filer the trie's counters: each
 * written group has a cache line of its own, so that those writes do not
 * stall the lookups' reads. The record is saved field by field, never as a
 * whole. */
typedef struct index {
    /* set when the dictionary is made or loaded */
    unsigned int object_id;
    char *option;
    char *name;
    unsigned int index_pos; /* slot in GLOBAL_INDEX_LIST */
    unsigned int is_drop;   /* 7777 free, 8888 in use */
    unsigned int char_only;
    unsigned int is_u_short_only;
    CELL_ARRAY *pcref_to_unique_path;
    CELL_ARRAY *pcref_to_nval; /* the nodes, line = node number */
    unsigned int use_hash;
    ARRAY *phash_key1_to_lval;
    ARRAY *phash_key2_to_lval;
    CELL *pcell_tmp;
    CELL cell_tmp;
    unsigned int *booster_list;
    unsigned int booster_pos;
    unsigned int *booster_cref_to_pos;
    unsigned int *booster_cref_val0;
    /* hash of every key to its ival beside the trie, never saved; made at the
     * first insertion (or by f_ind_accel_build), NULL until then */
    IND_ACCEL *accel;
    /* the claimer's */
    alignas(QV_CACHE_LINE) unsigned int lval_count; /* next ival to hand out */
    /* the filer's */
    alignas(QV_CACHE_LINE) unsigned int cref_count; /* next node number; node 10 is the root */
    unsigned int cref_u_path_count;
    int64_t u_path_size; /* symbols held in unique paths */
    /* the writer's maps of the big nodes, never saved; NULL until its first walk */
    IND_MAPS *maps;
    /* the one-key find-or-add's nodes two symbols below a big root, by those
     * symbols, where its walks start; never saved, kept until the drop */
    IND_MAPS *prefix_nodes;
} INDEX;

/* work queue of parallel read-only dictionary lookups */
typedef struct fn_callback_arg {
    void **args;
    unsigned int args_len;
    unsigned int args_pos;
} fn_callback_arg;

typedef struct f_ind_strs_to_ivals_read_only_arg {
    int64_t i1; /* first value to look up */
    int64_t i2; /* one past the last */
    char **strs;
    unsigned int *ivals;
    INDEX *pind_val_to_ival;
    fn_callback_arg *p;
} f_ind_strs_to_ivals_read_only_arg;

#endif

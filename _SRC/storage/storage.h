/* Public face of the storage subsystem: what other subsystems may call. */
#ifndef QV_STORAGE_H
#define QV_STORAGE_H

#include "quelvanix.h"
#include "storage/storage_types.h"

/* memory accounting: every allocation is counted under an object id; a failed
 * allocation is a fatal error */
void *f_mem_malloc(unsigned int object_id, size_t size);
/* Writes a zero into every page of a zeroed block, so that a fresh page is
 * mapped for writing at once: one that is read first maps the shared zero page,
 * and its first write then costs a copy-on-write fault whose TLB flush stops
 * every core running the process. For blocks whose words are read before they
 * are written (hash slots, bit-packed words) by threads that run beside others. */
void f_mem_touch(void *block, size_t size);
/* The whole 2 MB pages of a block not touched yet backed by huge pages where
 * the system allows: a table read at random costs a TLB miss per read else. */
void f_mem_prefer_huge_pages(void *block, size_t size);
/* memset of a block not touched yet, a big one on several threads: its first
 * touch maps its pages, and on huge pages the system may first have to gather
 * them, which costs up to ten times the fill itself on one thread */
void f_mem_fill(void *block, int byte, size_t size);
/* the same on at most `cpus` / 2 threads, for a thread that must not read CPU_COUNT
 * (a `set` may change it meanwhile) */
void f_mem_fill_on(void *block, int byte, size_t size, unsigned int cpus);
void f_mem_free(unsigned int object_id, void *block, size_t size);

/* ---- slot lists: the registries of arrays, cell arrays and dictionaries */
/* a new zeroed block of capacity records, on a cache line, for the registry to keep, mark at 0 */
void *f_slot_list_init(SLOT_LIST *l, unsigned int capacity);
void f_slot_list_free(SLOT_LIST *l); /* releases the registry's block, mark at 0 */
/* under the list's lock: a zeroed record with its slot number set and its flag
 * QV_NO; NULL when the mark would reach the capacity */
void *f_slot_list_take(SLOT_LIST *l);
/* marks the record's slot free; the caller holds the list's lock */
void f_slot_list_release(SLOT_LIST *l, void *record);

/* ---- memory object ids, the global cell store, the memory-step table */
#define OBJECT_ID_LEN 1000000u
#define CELL_BLOCK_LIST_LEN 100000u
#define CELL_BLOCK_TO_RECYCLE_LIST_LEN 10u

/* ids registered at start-up, in this order */
enum {
    REMOVE_SIZE_ID,
    SMALL_OBJECT_ID,
    SMALL_OBJECT2_ID,
    SMALL_OBJECT3_ID,
    SMALL_OBJECT4_ID,
    SMALL_OBJECT5_ID,
    SMALL_OBJECT13_ID,
    SMALL_OBJECT14_ID,
    INTERSEC_ID1,
    INTERSEC_ID2,
    INTERSEC_ID3,
    INTERSEC_ID4,
    SELECT_ID,
    MAX_PERF_ID,
    WHERE_ID,
    COL_TYPE_CHECK_ID,
    GROUP_BY_ID,
    FILE_LOAD_ID,
    CELL_BLOCK_ID,
    CELL_BLOCK_TMP_ID,
    MEMORY_STEP_ID,
    PERMISSIONS_ID,
    ILINE_TO_MEMORY_ID,
    OTHERS_ID
};

extern unsigned int OBJECT_ID_POS;
extern char **OBJECT_ID_TO_OBJECT_NAME;
extern int64_t *MEM_ALLOCATED;
extern int64_t *MEM_FREED;
extern pthread_mutex_t MEMORY_MUTEX;

extern char **CELL_BLOCK_LIST;
extern unsigned int CELL_BLOCK_LIST_POS;
extern char *CELL_BLOCK;
extern int64_t CELL_STORE_POS;
extern int64_t CELL_STORE_FREED;
extern char **CELL_BLOCK_TO_RECYCLE_LIST;
extern unsigned int CELL_BLOCK_TO_RECYCLE_LIST_POS;

extern unsigned int *MEMORY_STEP;
extern unsigned int MEMORY_STEP_SIZE;

/* start-up and teardown (f_init, f_shutdown) */
void f_mem_init_object_ids(void); /* allocates the id tables and registers the ids */
void f_mem_free_object_ids(void);
void f_mem_init_cell_store(void); /* empty store, block list of CELL_BLOCK_LIST_LEN */
void f_mem_free_cell_store(void);
/* drops every index, cell array and array in the slot lists, frees the lists and
 * the cell store (a bounce's teardown) */
void f_release_storage(void);
void f_init_memory_step(void); /* builds MEMORY_STEP once (MEMORY_STEP_SIZE entries) */
void f_free_memory_step(void);

unsigned int f_mem_get_object_id(const char *object_name);
unsigned int f_mem_get_object_id2(const char *object_name, unsigned int is_init);
void f_mem_free_s(unsigned int object_id, char *string);
void f_mem_status(char option);              /* '1' totals, 's' ids above 10 MB, 'd' every id */
unsigned int f_get_mem_step(unsigned int n); /* 1 for 0 and 1, else the power of two >= n */

/* room for a cell: in the global store, or in the own blocks of a temporary
 * cell array; returns its address and writes its byte position */
char *f_mem_malloc_cell(int64_t size, int64_t *cell_pos, CELL_ARRAY *tmp_cell_array);
char *f_mem_malloc_cell2(int64_t size, int64_t *cell_pos, CELL_ARRAY *tmp_cell_array, unsigned int *err);
char *f_mem_get_new_block(void);
void f_mem_free_block(char *block);
/* address of the cell whose position is stored at a line of a position array */
char *f_array_get_pointer(ARRAY *parr, unsigned int iline, CELL_ARRAY *pcarr);

/* ---- block arrays and block caches */
#define GLOBAL_ARRAY_LIST_LEN 1000000u

extern ARRAY *GLOBAL_ARRAY_LIST;
extern unsigned int GLOBAL_ARRAY_POS;
extern THREAD_BLOCK *THREAD_BLOCK_LIST; /* the default cache of each slot */
extern pthread_mutex_t GLOBAL_MUTEX_ARRAY;
extern unsigned int GLOBAL_TMP_FILE_POS;

void f_array_init_list(void);      /* start-up: GLOBAL_ARRAY_LIST and THREAD_BLOCK_LIST */
void f_cell_array_init_list(void); /* start-up: GLOBAL_CELL_ARRAY_LIST */
void f_ind_init_list(void);        /* start-up: GLOBAL_INDEX_LIST */
void f_array_free_list(void);

ARRAY *f_array_init_big(ARRAY *parr_in, const char *name, const char *option);
ARRAY *f_array_init_small(ARRAY *parr_in, const char *name, const char *option);
ARRAY *f_array_init_tmp_big(ARRAY *parr_in, const char *name, const char *option);
ARRAY *f_array_init_tmp_small(ARRAY *parr_in, const char *name, const char *option);
ARRAY *f_array_init(ARRAY *parr_in, const char *name, const char *option, unsigned int small_block,
                    unsigned int is_tmp);
ARRAY *f_array_init2(ARRAY *parr_in, const char *name, const char *option, unsigned int create_first_block,
                     unsigned int small_block, unsigned int is_tmp, int small_val_bit_len);
void f_array_add_block(ARRAY *parr);

/* writes; f_array_put returns 0, or QV_ERR_PACKED_VALUE_TOO_BIG (nothing stored) */
unsigned int f_array_put(ARRAY *parr, unsigned int value);
/* the n values appended in their order, as f_array_put one after the other
 * does: 0, or the first error (the values before it stored) */
unsigned int f_array_put_list(ARRAY *parr, const unsigned int *values, size_t n);
void f_array_put_at_line(ARRAY *parr, unsigned int iline, unsigned int value);
void f_array_put_float_at_line(ARRAY *parr, unsigned int iline, float value);
void f_array_put_cell_pos_at_line(ARRAY *parr, unsigned int iline, int64_t position);
void f_array_put_char_at_line(ARRAY *parr, unsigned int iline, char value);
void f_array_put_res_float_at_line(ARRAY *parr, unsigned int iline, double value);

/* reads (f_array_get and f_array_get2 are inline, in array_read.h) */
/* count values from line first into out; through the cache th where blocks are not in memory */
void f_array_read_run(ARRAY *parr, unsigned int first, unsigned int count, unsigned int *out,
                      THREAD_BLOCK *th);
float f_array_get_float(ARRAY *parr, unsigned int iline);
int64_t f_array_get_cell_pos(ARRAY *parr, unsigned int iline);
char f_array_get_char(ARRAY *parr, unsigned int iline);
double f_array_get_res_float(ARRAY *parr, unsigned int iline); /* -0.099 when missing */
int64_t f_array_index_of(ARRAY *parr, unsigned int value);     /* -1 when none */
int64_t f_array_size(ARRAY *parr);                             /* block_count x block size x 4 bytes */
/* bits per value of a packed array, 0 for any other */
unsigned int f_array_bit_len(ARRAY *parr);
unsigned int f_array_block_size(ARRAY *parr);
void f_array_block(unsigned int iline, unsigned int *iblock, unsigned int *ipos_in_block, ARRAY *parr);
unsigned int f_low_bit_count(unsigned int value);
void f_array_copy(ARRAY *parr_dest, ARRAY *parr_orig);

/* a reader's own cache for a not-in-memory array; NULL for all-in-memory ones */
THREAD_BLOCK *f_th_block_factory2(ARRAY *parr);
void f_th_block_free(THREAD_BLOCK *pth_block);
void f_load_thread_block(ARRAY *parr, unsigned int iblock, THREAD_BLOCK *pth_block);

/* files and lifecycle */
char *f_array_data_file_path(const char *dir,
                             ARRAY *parr); /* dir/%04d_name.arr, free with f_mem_free_s(SMALL_OBJECT3_ID) */
void f_array_load_data(ARRAY *parr);
void f_array_drop(ARRAY *parr); /* deferred to the next save while its data file exists */
void f_array_drop2(ARRAY *parr, unsigned int keep_arr_files);
size_t f_fwrite(const void *ptr, size_t size, size_t count, FILE *file, const char *path);

/* ---- cell work objects, cell arrays and the Pearson hash */
#define GLOBAL_CELL_ARRAY_LIST_LEN 1000000u

extern CELL_ARRAY *GLOBAL_CELL_ARRAY_LIST;
extern unsigned int GLOBAL_CELL_ARRAY_POS;
extern pthread_mutex_t GLOBAL_MUTEX_CELL_ARRAY;

void f_cell_array_init_list(void); /* start-up: GLOBAL_CELL_ARRAY_LIST */
void f_cell_array_free_list(void);

/* a listed, temporary or given (repository load) record; init_array 8888 leaves
 * the length and position arrays to the caller */
CELL_ARRAY *f_cell_array_init(CELL_ARRAY *pcarr_in, const char *name, const char *option,
                              unsigned int init_array, unsigned int small_block, unsigned int is_tmp);
CELL_ARRAY *f_cell_array_init_big(CELL_ARRAY *pcarr_in, const char *name, const char *option,
                                  unsigned int init_array);
CELL_ARRAY *f_cell_array_init_small(CELL_ARRAY *pcarr_in, const char *name, const char *option,
                                    unsigned int init_array);
CELL_ARRAY *f_cell_array_init_tmp_big(CELL_ARRAY *pcarr_in, const char *name, const char *option,
                                      unsigned int init_array);
CELL_ARRAY *f_cell_array_init_tmp_small(CELL_ARRAY *pcarr_in, const char *name, const char *option,
                                        unsigned int init_array);
void f_cell_array_drop(CELL_ARRAY *pcarr);

/* texts; err (may be NULL) gets 221 when the cell cannot be had */
void f_cell_array_put_string(CELL_ARRAY *pcarr, unsigned int iline, const char *str);
void f_cell_array_put_string2(CELL_ARRAY *pcarr, unsigned int iline, const char *str, unsigned int *err);
void f_cell_array_append_string(CELL_ARRAY *pcarr, const char *str);
/* lists: appends one element to the list at a line */
void f_cell_array_put_u_int(CELL_ARRAY *pcarr, unsigned int iline, unsigned int val);
void f_cell_array_put_u_short(CELL_ARRAY *pcarr, unsigned int iline, unsigned short val);

/* list read in place (len and val or val_us); text read into a work object */
CELL *f_cell_array_get(CELL *pcell, CELL_ARRAY *pcarr, unsigned int iline);
CELL *f_cell_array_get_o(CELL *pcell, CELL_ARRAY *pcarr, unsigned int iline);
#ifdef __cplusplus
#include <string>
/* the text at one line as a local string ("" for none) */
std::string f_cell_array_get_text(CELL_ARRAY *pcarr, unsigned int iline);
#include <vector>
/* every line of a text cell array as a local string: the one splitter of a
 * statement's words (none for NULL) */
std::vector<std::string> f_words(CELL_ARRAY *words);
#endif

/* the texts of lines start..iline_max, each followed by c, in one new string
 * (free with f_low_free_string); NULL for an empty cell array */
char *f_cell_array_join(CELL_ARRAY *pcarr);
char *f_cell_array_join2(CELL_ARRAY *pcarr, char c);
char *f_cell_array_join3(CELL_ARRAY *pcarr, char c, unsigned int start);
int64_t f_cell_array_get_str_len(CELL_ARRAY *pcarr, unsigned int pos1, unsigned int pos2);
int64_t f_cell_array_size(CELL_ARRAY *pcarr);

/* work objects (every one is made with a text buffer) and plain list holders */
CELL *f_cell_init(CELL *pcell);
CELL *f_cell_init_o(CELL *pcell_o, unsigned int with_str, unsigned int with_compression);
void f_cell_drop_o(CELL *pcell_o);
void f_cell_array_get_o_from_str(CELL *pcell, const char *str, unsigned int len_not_comp);
void f_compress_str(CELL *pcell);

char *xPear16(char *x, size_t len); /* x needs room for 17 bytes */

/* ---- value dictionaries */
#define GLOBAL_INDEX_LIST_LEN 100000u

extern INDEX *GLOBAL_INDEX_LIST;
extern unsigned int GLOBAL_INDEX_POS;
extern pthread_mutex_t GLOBAL_MUTEX_INDEX;
extern pthread_mutex_t f_callback_mutex;

void f_ind_init_list(void); /* start-up: GLOBAL_INDEX_LIST */
void f_ind_free_list(void);

/* a listed dictionary, or the given record (repository load, index_pos set);
 * init_cell_array 8888 leaves its cell arrays and hash arrays to the caller */
INDEX *f_ind_init(INDEX *pind_in, const char *name, const char *option, unsigned int init_cell_array,
                  unsigned int is_tmp);
void f_ind_drop(INDEX *pind);
int64_t f_ind_size(INDEX *pind);

/* The ival of the key in pnval_list (len symbols in val); callers pass 0 as node
 * and level. f_ind_index adds an absent key; the read-only forms answer an
 * absent key with a value of at least lval_count and may run on many threads
 * while nobody adds to the same dictionary. 4: empty key or over 1000 symbols. */
unsigned int f_ind_index(CELL *pnval_list, INDEX *pind, unsigned int cref, unsigned int level);
unsigned int f_ind_index_read_only(CELL *pnval_list, INDEX *pind, unsigned int cref, unsigned int level);
unsigned int f_ind_index2(CELL *pnval_list, INDEX *pind, unsigned int cref, unsigned int level,
                          unsigned int read_only);
/* The writer's f_ind_index in two steps, for a loop that runs them on two
 * threads: f_ind_claim answers the key from the accelerator or, when absent,
 * gives it the next ival, files it there and sets *pto_file to QV_YES;
 * f_ind_file_claimed then files such a key in the trie with its ival. Keys are
 * filed in the order of their claims, and all of them before anything but
 * the accelerator (whole-key lookups, claims) reads the dictionary. The
 * dictionary ends exactly as after f_ind_index of the same keys. h: the key's
 * hash from f_ind_prefetch, or NULL. */
unsigned int f_ind_claim(CELL *key, INDEX *pind, unsigned int *pto_file, const IND_KEY_HASH *h = NULL,
                         unsigned int counted = QV_NO);
/* A loop of claims counts its keys as not yet filed at once: n before its
 * claims (made with counted QV_YES), then minus the ones it did not give to
 * the filing, so that the count, which the dictionary's other writers read,
 * is never below the keys waiting and each claim does not pay for it. */
void f_ind_count_claims(INDEX *pind, int64_t n);
void f_ind_file_claimed(CELL *key, INDEX *pind, unsigned int ival);
/* f_ind_file_claimed of n keys in their order, faster than one at a time: the
 * walks of IND_WARM_GROUP keys at a time are warmed together */
#define IND_WARM_GROUP 16u
void f_ind_file_claimed_list(CELL *const *keys, const unsigned int *ivals, unsigned int n, INDEX *pind);
/* The writer, once its filing is over: the maps of big nodes that grouped
 * filing made are given back (the next grouped filing makes them again). */
void f_ind_release_maps(INDEX *pind);
/* Makes the dictionary's lookup accelerator from its trie when it has none
 * (a dictionary otherwise gets it at its first insertion). Called by the
 * dictionary's writer, or where nobody adds to it; readers may run meanwhile.
 * Nothing for a "WITH_HASH;" dictionary. */
void f_ind_accel_build(INDEX *pind);
/* The accelerator's table sized at once for `keys` keys in all, as if it had
 * grown to them, so that a load that expects many new values does not grow it
 * step by step. Called by the dictionary's writer; nothing without an
 * accelerator or when it already has the room. */
void f_ind_accel_reserve(INDEX *pind, uint64_t keys);
/* bytes held by the accelerator, 0 without one */
int64_t f_ind_accel_size(INDEX *pind);
/* Starts reading the accelerator's slot of a whole key, for a lookup or claim
 * of the key a little later: a loop that asks for many keys thus waits for
 * their cache misses side by side. The key's hash goes to *h, for
 * f_ind_prefetch_record (once the slot is read, it starts reading the key
 * record the slot names), f_ind_index_read_only_hashed and f_ind_claim of the
 * same key. Nothing without an accelerator. */
void f_ind_prefetch(const CELL *key, INDEX *pind, IND_KEY_HASH *h);
void f_ind_prefetch_record(INDEX *pind, const IND_KEY_HASH *h);
/* f_ind_prefetch of a key whose hash *h an earlier f_ind_prefetch took, the
 * key then not hashed again (a header of 0: hashed here) */
void f_ind_prefetch_hashed(const CELL *key, INDEX *pind, IND_KEY_HASH *h);
/* f_ind_index_read_only(key, pind, 0, 0) with the key's hash from f_ind_prefetch */
unsigned int f_ind_index_read_only_hashed(CELL *key, INDEX *pind, const IND_KEY_HASH *h);
/* the same, IVAL_NOT_FOUND for an absent key: the lookups that run beside an
 * insert's claims and filing, which keep writing the dictionary's counters,
 * then read neither them nor the options on the same cache lines */
unsigned int f_ind_find_hashed(CELL *key, INDEX *pind, const IND_KEY_HASH *h);

/* ival of a text through the work object pcell_o: 4 for NULL, "null" or "", 6 when absent */
unsigned int f_ind_str_to_ival_read_only(CELL *pcell_o, const char *str, INDEX *pind_val_to_ival);

/* Parallel lookups: a worker thread body that serves argument records from the
 * queue until it is empty; each record comes from f_mem_malloc(SMALL_OBJECT_ID)
 * and is released by the worker once done. */
void *f_callback(fn_callback_arg *queue);
void *f_ind_strs_to_ivals_read_only(void *arg);

/* ---- sparse-text file mode of a text cell array */
void f_cell_array_init_file(CELL_ARRAY *pcarr);
void f_f_path_put(CELL_ARRAY *pcarr, unsigned int iline, const char *str);
void f_f_path_get(CELL *pcell, CELL_ARRAY *pcarr, unsigned int iline);
/* rewrites the file of a cell array in file mode under a temporary name renamed
 * over it; QV_NO (the old file kept) when it cannot be written */
unsigned int f_cell_array_save_file(CELL_ARRAY *pcarr);
void f_cell_array_migrate_to_file(CELL_ARRAY *pcarr); /* moves its texts from the cell store to its file */
char *f_cell_array_get_f_path(CELL_ARRAY *pcarr);     /* the file's path, a new f_low_init_string text */

/* guards the rings, buffers and files of every cell array in file mode */
extern pthread_mutex_t f_f_path_put_mutex;

/* compacts the cell store when SYS_UNFRAG_ALLOWED is 7777; the caller keeps
 * every other reader and writer of cells away while it runs */
void f_cell_array_unfrag(void);

#include "storage/array_read.h"

/* for the repository: a loaded array whose data has not been read yet reads it
 * (every reader does so at its first use); memory an array gives up while
 * readers may still hold it, freed at its drop */
void f_array_load_if_needed(ARRAY *parr);
void f_array_retire(ARRAY *parr, void *block, size_t size);

/* slot numbers of listed arrays whose drop waits for the next save */
extern ARRAY *DIRTY_ARRAY_POS_LIST;

/* ---- calls the storage engine makes into higher subsystems. Each row starts as
 * a safe do-nothing call; the subsystem that owns the work fills it at init. */
typedef struct storage_hooks {
    void (*show_engine_memory)(void);    /* engine: logs its pools */
    void (*memory_by_object_type)(void); /* catalog: the report's sizes by catalog kind */
} STORAGE_HOOKS;
extern STORAGE_HOOKS storage_hooks;

#endif

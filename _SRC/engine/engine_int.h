/* Helpers shared by the files of the query engine only. */
#ifndef QV_ENGINE_INT_H
#define QV_ENGINE_INT_H

#include "engine/engine.h"
#include <string>

#include "storage/storage.h"

#define MP_ZERO_BLOCK 20u  /* bytes that stand in for an empty or unreadable image */
#define MP_READ_RUN 65536u /* lines decoded at once from a source array */

extern pthread_mutex_t f_param_factory_mutex;
extern pthread_mutex_t f_put_array_in_memory_save_mutex;
extern pthread_mutex_t f_pareto_mutex;

/* gives back a PERM block without counting it (a bounce empties the counters) */
void f_mp_perm_release(size_t size, void *block);
/* asks huge pages for a PERM block of size bytes before its first write, when
 * it is a mapping of its own */
void f_mp_perm_prefer_huge(void *block, size_t size);
/* releases a COMP made before a bounce, outside the counted pools */
void f_comp_free_raw(COMP *comp);
/* frees a record's image, COMP and names: the slot becomes free */
void f_max_perf_release_record(MAX_PERF *p);

/* lines first .. first + count - 1 of an unsigned-int array into out, decoded
 * a word at a time for arrays wholly in memory, else through the read cache */

/* the sequential writer of a COMP's words: lines are put in order from 0 */
typedef struct comp_writer {
    COMP *comp;
    unsigned int line;
    unsigned int word;
    unsigned int slot;
    unsigned int acc;
} COMP_WRITER;
void f_comp_writer_init(COMP_WRITER *w, COMP *comp);
void f_comp_writer_put(COMP_WRITER *w, unsigned int ival);
void f_comp_writer_put_run(COMP_WRITER *w, const unsigned int *vals, unsigned int n);
void f_comp_writer_end(COMP_WRITER *w);
unsigned int f_comp_lines_identity(const COMP *c);
void f_mp_mark_identity(MAX_PERF *p);

/* computes the images of the list on the worker pool, largest first; an often
 * image and its rare twin of the same source are computed in one read */
void f_max_perf_compute_list(MAX_PERF **list, unsigned int count);
/* source lines filled at once by one thread of the compute runner */
extern unsigned int MP_FILL_CHUNK_LINES;

/* views named "volatile..." have no image file and no descriptor line */
bool f_mp_is_volatile(const char *view_name);
/* writes _DESC_Z into dir (through a temporary file); false when it failed */
bool f_mp_write_desc(const char *dir);
/* a file name read from _DESC_Z that stays inside the images directory */
bool f_mp_safe_file_name(const char *name);

/* per-thread group tables (group_tables.cpp), kept between selects when large.
 * A table of one kind and size is handed out only with every entry at the
 * start state of its kind. */
/* a spare table of that size and kind, or NULL */
void *f_mp_group_table_spare(size_t bytes, uint64_t kind);
/* whether a table of that size is kept when given back */
bool f_mp_group_table_keeps(size_t bytes);
/* gives back a table whose every entry is at its start state again */
void f_mp_group_table_keep(void *table, size_t bytes, uint64_t kind);
/* the kind of tables of another start state than one 32-bit value, told apart
 * by shape */
uint64_t f_mp_group_kind(uint64_t shape);
/* a table of `bytes` whose every entry holds `fill` (0, or a 32-bit value such
 * as -1 or 4) */
void *f_mp_group_table(size_t bytes, int fill);
/* gives a table back; only its first used_bytes may differ from the start
 * value, and they are set back to it */
void f_mp_group_table_give(void *table, size_t bytes, int fill, size_t used_bytes);
/* gives back a key map of len entries that started at -1, in which only the
 * entries at keys[0 .. key_count - 1] were written */
void f_mp_group_map_give(int *map, size_t len, const int *keys, int64_t key_count);
/* frees the spare tables (a bounce) */
void f_mp_group_tables_release(void);

#endif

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

/* Array files: the repository data file of a listed array ("%04d_name.arr"),
 * the TMP file where a not-in-memory array writes each block it fills, the
 * load of array data at start-up, and the checked write used by every file
 * writer of the storage engine. */
#include <cerrno>
#include <sys/stat.h>

#include "storage/storage_int.h"

// Maps arrays to files on disk and moves their blocks between memory and those files. Blocks lie
// back to back in a file, so an offset follows from the block index. For a not-in-memory array,
// first_block_in_tmp is the boundary: lower blocks are read from the data file, the rest from the
// TMP file, counted from that boundary. Loading sets the boundary, spilling appends behind it, and
// a thread's block read checks it again after a short read.
std::string _f_array_file_path(const char *dir, ARRAY *parr)
{
    // The position is padded to at least four digits, so position 7 gives 0007_name.arr and 12345
    // keeps its five digits.
    char slot[16];
    snprintf(slot, sizeof slot, "%04d", (int)parr->array_pos);
    return std::string(dir ? dir : "") + "/" + slot + "_" + (parr->name ? parr->name : "") + ".arr";
}

// Returns a fresh copy from the SMALL_OBJECT3_ID pool, terminator included, which outlives the
// local string.
char *f_array_data_file_path(const char *dir, ARRAY *parr)
{
    std::string path = _f_array_file_path(dir, parr);
    char *copy = (char *)f_mem_malloc(SMALL_OBJECT3_ID, path.size() + 1);
    memcpy(copy, path.c_str(), path.size() + 1);
    return copy;
}

bool _f_file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Returns the number of whole items written. A short write is only logged, so a caller that must
// stop on it has to compare the result with count.
size_t f_fwrite(const void *ptr, size_t size, size_t count, FILE *file, const char *path)
{
    size_t written = fwrite(ptr, size, count, file);
    if (written < count) {
        f_log_s("fwrite problem, file path: %s", path, QV_LOG_GLOBAL, 10);
        f_log_s("fwrite problem, err mess: %s", strerror(errno), QV_LOG_GLOBAL, 10);
    }
    return written;
}

/* the TMP file stays on disk, empty */
void _f_array_empty_tmp_file(ARRAY *parr)
{
    if (!parr->tmp_file_name) return;
    // Opening with "wb" cuts the file to zero length, so a reader still using the old boundary
    // gets a short read and f_load_thread_block checks the boundary again.
    if (FILE *f = fopen(parr->tmp_file_name, "wb")) fclose(f);
    f_mem_free_s(SMALL_OBJECT3_ID, parr->tmp_file_name);
    parr->tmp_file_name = NULL;
}

/* a new TMP file name: TMP_FILES_DIR/%06d_name_TMP.arr */
static void _f_array_new_tmp_file_name(ARRAY *parr)
{
    char seq[16];
    {
        // The lock covers reading and advancing the counter together, so two threads here cannot
        // take the same number.
        qv_mutex_guard lock(GLOBAL_MUTEX_ARRAY);
        snprintf(seq, sizeof seq, "%06d", (int)GLOBAL_TMP_FILE_POS++);
    }
    std::string path =
        std::string(TMP_FILES_DIR ? TMP_FILES_DIR : "") + "/" + seq + "_" + parr->name + "_TMP.arr";
    char *name = (char *)f_mem_malloc(SMALL_OBJECT3_ID, path.size() + 1);
    memcpy(name, path.c_str(), path.size() + 1);
    /* a reader may still be opening the old name */
    if (parr->tmp_file_name) f_array_retire(parr, parr->tmp_file_name, strlen(parr->tmp_file_name) + 1);
    // The release store pairs with the acquire load in f_load_thread_block: a reader that sees the
    // new pointer also sees the characters copied before it.
    __atomic_store_n(&parr->tmp_file_name, name, __ATOMIC_RELEASE);
}

static FILE *_f_array_open_tmp_for_spill(ARRAY *parr)
{
    // True when the last block is the first one to go to TMP: with first_block_in_tmp 3 and
    // block_count 4, block 3 starts a new file. At block_count 5 the existing file is extended.
    if (parr->first_block_in_tmp + 1 == (int)parr->block_count) {
        _f_array_new_tmp_file_name(parr);
        f_log_s("creating file %s in tmp", parr->tmp_file_name, QV_LOG_ARRAY_ADD_BLOCK, 5);
        return fopen(parr->tmp_file_name, "wb");
    }
    if (!parr->tmp_file_name) {
        f_log_s("ERROR ----------- %s\n", parr->name, QV_LOG_ARRAY_ADD_BLOCK, 5);
        return NULL;
    }
    f_log_s("appending to file %s in tmp", parr->tmp_file_name, QV_LOG_ARRAY_ADD_BLOCK, 5);
    // "r+b" keeps the blocks already spilled, where "wb" would erase them.
    return fopen(parr->tmp_file_name, "r+b");
}

/* Writes the full last block of a not-in-memory array to its TMP file and frees
 * it once no reader can still hold it; readers then load it from the file. */
void _f_array_spill_last_block(ARRAY *parr)
{
    unsigned int iblock = parr->block_count - 1;
    unsigned int *block = parr->big_val_list[iblock];
    FILE *f = _f_array_open_tmp_for_spill(parr);
    f_log("writing block %s to tmp", (int)iblock, QV_LOG_ARRAY_ADD_BLOCK, 5);
    f_log_s("tmp file name : %s", parr->tmp_file_name ? parr->tmp_file_name : "", QV_LOG_ARRAY_ADD_BLOCK, 5);
    if (!f) {
        f_log_s("invalid tmp file, TMP_FILES_DIR : %s", TMP_FILES_DIR, QV_LOG_ARRAY_ADD_BLOCK, 10);
        f_error(QV_LOG_ARRAY_ADD_BLOCK, QV_ERR_INTERNAL);
    }
    // With first_block_in_tmp 3, block 5 and 1000 values per block, the offset is 2 * 1000 * 4 =
    // 8000 bytes.
    long offset = (long)(iblock - parr->first_block_in_tmp) * parr->priv->block_size * 4;
    fseek(f, offset, SEEK_SET);
    f_fwrite(block, sizeof(unsigned int), parr->priv->block_size, f, parr->tmp_file_name);
    fclose(f);
    // The order matters: the file is closed first, so the data can be read before the entry turns
    // NULL. Clearing the entry before the wait keeps new readers off the block, and the memory is
    // freed only after earlier readers have left.
    __atomic_store_n(&parr->big_val_list[iblock], (unsigned int *)NULL, __ATOMIC_SEQ_CST);
    _f_array_wait_readers(parr);
    f_mem_free(parr->object_id, block, parr->priv->block_size * sizeof(unsigned int));
}

/* reads one block of a not-in-memory array from the data or the TMP file */
void f_load_thread_block(ARRAY *parr, unsigned int iblock, THREAD_BLOCK *pth_block)
{
    if (parr->is_int_array != QV_YES) f_error(QV_LOG_GLOBAL, QV_ERR_INT_FILE_EXPECTED);
    QV_ASSERT(parr->priv->block_size <= _f_th_block_len());
    for (;;) {
        // One snapshot decides both the file and the offset; mixing two values of the boundary
        // could address the wrong block.
        int first_in_tmp = __atomic_load_n(&parr->first_block_in_tmp, __ATOMIC_SEQ_CST);
        std::string path;
        long offset;
        if ((int)iblock < first_in_tmp) {
            path = _f_array_file_path(INTERNAL_FILES_DIR, parr);
            offset = (long)iblock * parr->priv->block_size * 4;
        } else {
            const char *tmp = __atomic_load_n(&parr->tmp_file_name, __ATOMIC_ACQUIRE);
            path = tmp ? tmp : "";
            offset = (long)(iblock - first_in_tmp) * parr->priv->block_size * 4;
        }
        FILE *f = fopen(path.c_str(), "rb");
        // Stays 0 when the open fails, so a missing file passes through the same boundary test as
        // a short read before it counts as an error.
        size_t got = 0;
        if (f) {
            fseek(f, offset, SEEK_SET);
            got = fread(pth_block->block, sizeof(unsigned int), parr->priv->block_size, f);
            fclose(f);
        }
        /* a save moved the TMP blocks into the data file and emptied the TMP
         * file meanwhile: the block is read again from where it is now */
        if (got < parr->priv->block_size &&
            __atomic_load_n(&parr->first_block_in_tmp, __ATOMIC_SEQ_CST) != first_in_tmp)
            continue;
        if (!f) {
            f_log_s("fopen problem, err mess: %s", strerror(errno), QV_LOG_GLOBAL, 10);
            f_log_s("fopen problem, file: %s", path.c_str(), QV_LOG_GLOBAL, 10);
            f_error(QV_LOG_GLOBAL, 31329);
        }
        if (got < parr->priv->block_size) {
            f_log_s("array file shorter than its blocks : %s", path.c_str(), QV_LOG_GLOBAL, 10);
            // With 600 of 1000 values read, the last 400 become zero, so values from the buffer's
            // previous block cannot show through.
            memset(pth_block->block + got, 0, (parr->priv->block_size - got) * sizeof(unsigned int));
        }
        break;
    }
    pth_block->iblock = iblock;
    pth_block->parr = parr;
}

/* reads `count` blocks of `width` bytes from f into fresh blocks of a table */
static void _f_array_read_blocks(ARRAY *parr, FILE *f, void **table, unsigned int first, unsigned int count,
                                 size_t width, const std::string &path)
{
    size_t bytes = parr->priv->block_size * width;
    for (unsigned int i = first; i < first + count; i++) {
        table[i] = f_mem_malloc(parr->object_id, bytes);
        if (fread(table[i], 1, bytes, f) < bytes)
            f_log_s("array file shorter than its blocks : %s", path.c_str(), QV_LOG_GLOBAL, 10);
    }
}

static size_t _f_array_width(ARRAY *parr)
{
    // Float arrays share the 4-byte default with int arrays.
    return parr->is_pointer_array == QV_YES ? 8 : parr->is_char_array == QV_YES ? 1 : 4;
}

void f_array_load_data(ARRAY *parr)
{
    // A nonzero big_val_alloc marks the data as loaded, which makes a repeated call harmless.
    if (parr->big_val_alloc != 0) return;
    std::string path = _f_array_file_path(INTERNAL_FILES_DIR, parr);
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        f_log_s("file not found : %s", path.c_str(), QV_LOG_GLOBAL, 10);
        f_error(QV_LOG_LOAD_ALL, QV_ERR_ARRAY_FILE_MISSING);
    }
    unsigned int count = parr->block_count;
    size_t width = _f_array_width(parr);
    void **table = count ? (void **)f_mem_malloc(parr->object_id, count * sizeof(void *)) : NULL;
    if (parr->all_in_memory != QV_YES && parr->is_int_array == QV_YES) {
        if (count > 0) {
            // With 5 blocks of 1000 four-byte values, reading starts at byte 16000 and fills table
            // entry 4.
            fseek(f, (long)(count - 1) * parr->priv->block_size * width, SEEK_SET);
            _f_array_read_blocks(parr, f, table, count - 1, 1, width, path);
        }
        // Placing the boundary at the last block makes its later spill start a new TMP file, while
        // the blocks before it are still read from the data file.
        parr->first_block_in_tmp = count > 0 ? (int)count - 1 : 0;
    } else {
        _f_array_read_blocks(parr, f, table, 0, count, width, path);
        parr->first_block_in_tmp = 0;
    }
    fclose(f);
    parr->big_val_list_len_allocated = count <= 10 ? -1 : (int)count;
    if (parr->is_int_array == QV_YES) {
        __atomic_store_n(&parr->big_val_list, (unsigned int **)table, __ATOMIC_RELEASE);
        // The packing state holds its own pointer to the block table, so both must be set to the
        // same one.
        if (parr->priv->packing)
            __atomic_store_n(&parr->priv->packing->big_val_list, (unsigned int **)table, __ATOMIC_RELEASE);
    } else if (parr->is_float_array == QV_YES) {
        parr->float_list = (float **)table;
    } else if (parr->is_pointer_array == QV_YES) {
        parr->cell_pos_list = (int64_t **)table;
    } else {
        parr->char_list = (char **)table;
    }
    // Stored last, after the table pointers, because a nonzero value announces that the blocks are
    // in place; 3 blocks of 1000 give 3000.
    __atomic_store_n(&parr->big_val_alloc, count * parr->priv->block_size, __ATOMIC_RELEASE);
}

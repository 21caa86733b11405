/* The repository load at start-up: every record of "_DESC" revives its storage
 * structure or catalog object in the very slot or position it was saved from.
 * Slots, positions and counts are checked against the lists; a broken
 * repository stops the start with one clear line and a fatal error. */
#include <cerrno>

#include "catalog/repository_int.h"

// Both are set by _f_load_table when it meets the tables named sys#object and sys#insert; a load
// that finds no such record leaves them as they are.
TABLE *pSYS_OBJECT = NULL;
TABLE *pSYS_INSERT = NULL;

// What the record handlers share during one load: the reader with its format version, the flags
// that refuse a second GLOBAL_POS or CELL_STORE record, and the permission values, which
// f_load_all puts in place only at the end.
struct load_state {
    desc_in in;
    bool seen_pos = false, seen_store = false;
    bool has_permissions = false;
    unsigned int perm[4] = {0, 0, 0, 0};
};

// A handler is called with the kind word already read and must consume exactly the fields of its
// record, since the loop takes the next text for the kind of the following one.
typedef void (*f_load_record_fn)(load_state &ls);

/* ---------------------------------------------------------------- references */

static unsigned int _f_load_slot(load_state &ls, unsigned int mark, const char *what)
{
    // The mark is one past the highest slot: with a mark of 5, slots 0 to 4 pass and 5 is refused.
    // A mark of 0 refuses every slot, so GLOBAL_POS has to come before the records that name
    // slots.
    unsigned int slot = ls.in.u32(what);
    if (slot >= mark) ls.in.corrupt(what, std::to_string(slot) + " beyond its high-water mark");
    return slot;
}

/* a structure that an earlier record revived */
static ARRAY *_f_load_array_ref(load_state &ls, const char *what)
{
    // _f_load_global_pos marks the slots as dropped and _f_load_array clears the flag, so QV_NO
    // here means that the ARRAY record has been read. A reference ahead of its record is refused.
    ARRAY *parr = &GLOBAL_ARRAY_LIST[_f_load_slot(ls, GLOBAL_ARRAY_POS, what)];
    if (parr->is_drop != QV_NO)
        ls.in.corrupt(what, std::to_string(parr->array_pos) + " names no saved array");
    return parr;
}

static CELL_ARRAY *_f_load_cell_array_ref(load_state &ls, const char *what)
{
    // _f_load_cell_array clears is_drop as its last step, so a cell array that it gave up because
    // of a missing length or position array is refused here too.
    unsigned int slot = _f_load_slot(ls, GLOBAL_CELL_ARRAY_POS, what);
    CELL_ARRAY *pcarr = &GLOBAL_CELL_ARRAY_LIST[slot];
    if (pcarr->is_drop != QV_NO) ls.in.corrupt(what, std::to_string(slot) + " names no saved cell array");
    return pcarr;
}

static INDEX *_f_load_index_ref(load_state &ls, const char *what)
{
    unsigned int slot = _f_load_slot(ls, GLOBAL_INDEX_POS, what);
    INDEX *pind = &GLOBAL_INDEX_LIST[slot];
    if (pind->is_drop != QV_NO) ls.in.corrupt(what, std::to_string(slot) + " names no saved dictionary");
    return pind;
}

/* the position of a new catalog record: below the mark, named once */
static unsigned int _f_load_object_pos(load_state &ls, unsigned int kind)
{
    // Catalog objects of all kinds share one range of positions. Writing the kind at once makes a
    // second record for the same position fail, even if it is of another kind: a TABLE cannot take
    // position 3 after a COL_TYPE did.
    unsigned int pos = _f_load_slot(ls, GLOBAL_OBJECT_POS, "object position");
    if (GLOBAL_OBJECT_TYPE_LIST[pos] != OBJ_FREE)
        ls.in.corrupt("object position named twice", std::to_string(pos));
    GLOBAL_OBJECT_TYPE_LIST[pos] = kind;
    return pos;
}

/* a storage record names a free slot below the mark, never a temporary name */
static void _f_load_new_slot(load_state &ls, unsigned int is_drop, const std::string &name)
{
    // Has to run while is_drop still has the value given by _f_load_global_pos; once the caller
    // has cleared it, the slot looks like one named twice.
    if (is_drop != QV_YES) ls.in.corrupt("slot named twice", name);
    if (name.compare(0, 8, "volatile") == 0) ls.in.corrupt("a temporary structure cannot be saved", name);
}

/* ---------------------------------------------------------------- storage records */

static void _f_load_version(load_state &ls)
{
    // Read before the records whose layout depends on it: _f_load_table and _f_load_view ask for
    // the version to know which fields are present. A higher number than this build knows is
    // refused, as its fields could not be told apart.
    ls.in.version = ls.in.u32("version");
    if (ls.in.version > STORAGE_FORMAT_VERSION)
        ls.in.corrupt("written by a later build", std::to_string(ls.in.version));
}

template <class T> static void _f_load_mark_dropped(T *list, unsigned int mark)
{
    // Slots below the mark that no record names stay dropped, so gaps in the list are not taken
    // for live structures.
    for (unsigned int i = 0; i < mark; i++) list[i].is_drop = QV_YES;
}

static void _f_load_global_pos(load_state &ls)
{
    if (ls.seen_pos) ls.in.corrupt("record repeated", "");
    ls.seen_pos = true;
    // The object mark goes through a local and reaches GLOBAL_OBJECT_POS once all four values have
    // passed. Its limit is one higher than the others: a list of 100 objects accepts a mark of
    // 100, a list of 100 arrays at most 99.
    unsigned int object_pos = 0;
    const struct {
        unsigned int *mark;
        unsigned int limit; /* the mark may not reach it */
        const char *what;
    } marks[] = {{&GLOBAL_ARRAY_POS, GLOBAL_ARRAY_LIST_LEN, "GLOBAL_ARRAY_POS"},
                 {&GLOBAL_CELL_ARRAY_POS, GLOBAL_CELL_ARRAY_LIST_LEN, "GLOBAL_CELL_ARRAY_POS"},
                 {&GLOBAL_INDEX_POS, GLOBAL_INDEX_LIST_LEN, "GLOBAL_INDEX_POS"},
                 {&object_pos, GLOBAL_OBJECT_LIST_LEN + 1, "GLOBAL_OBJECT_POS"}};
    // The values are read in the order of the table above, which is the field order of the record;
    // moving an entry changes what is read.
    for (const auto &m : marks) {
        unsigned int v = ls.in.u32(m.what);
        if (v >= m.limit) ls.in.corrupt(m.what, std::to_string(v) + " beyond the list's capacity");
        *m.mark = v;
    }
    GLOBAL_OBJECT_POS = object_pos;
    _f_load_mark_dropped(GLOBAL_ARRAY_LIST, GLOBAL_ARRAY_POS);
    _f_load_mark_dropped(GLOBAL_CELL_ARRAY_LIST, GLOBAL_CELL_ARRAY_POS);
    _f_load_mark_dropped(GLOBAL_INDEX_LIST, GLOBAL_INDEX_POS);
}

/* the counts fit the blocks, and the data file holds every block */
static void _f_load_check_array(load_state &ls, ARRAY *parr)
{
    // Computed in 64 bits so that large block counts do not wrap. A packed array holds 32 /
    // bit_len values per slot: with 5 bits that is 6 values, so 1000 slots take at most 6000
    // values, and small_val_pos may not pass that. big_val_pos is held against the slots
    // themselves.
    uint64_t slots = (uint64_t)parr->block_count * f_array_block_size(parr);
    uint64_t values = parr->bit_level_compression == QV_YES ? slots * (32 / f_array_bit_len(parr)) : slots;
    if (parr->big_val_pos > slots || parr->small_val_pos > values)
        ls.in.corrupt("counts beyond the array's blocks", parr->name);
    std::string path = repo_path(INTERNAL_FILES_DIR, repo_array_name(parr));
    int64_t size = repo_file_size(path);
    // A negative size means that there is no file. A file longer than the blocks is accepted, a
    // shorter one is not, since blocks would then be missing from it.
    if (size < 0) {
        f_log_s("file not found : %s", path.c_str(), QV_LOG_GLOBAL, 10);
        f_error(QV_LOG_LOAD_ALL, QV_ERR_ARRAY_FILE_MISSING);
    }
    if ((uint64_t)size < slots * repo_array_width(parr)) {
        f_log_s("array file shorter than its blocks : %s", path.c_str(), QV_LOG_GLOBAL, 10);
        f_error(QV_LOG_LOAD_ALL, QV_ERR_ARRAY_FILE_MISSING);
    }
}

static void _f_load_array(load_state &ls)
{
    std::string name = ls.in.text();
    ARRAY *parr = &GLOBAL_ARRAY_LIST[_f_load_slot(ls, GLOBAL_ARRAY_POS, "array slot")];
    _f_load_new_slot(ls, parr->is_drop, name);
    unsigned int small_block = ls.in.yes_no("small_block");
    unsigned int block_count = ls.in.u32("block_count");
    std::string option = ls.in.text();
    unsigned int bit_len = ls.in.u32("small_val_bit_len");
    unsigned int small_val_pos = ls.in.u32("small_val_pos");
    unsigned int big_val_pos = ls.in.u32("big_val_pos");
    bool packed = option.find("COMPRESSION;") != std::string::npos;
    // The bit length matters only for a packed array, where 0 could not divide a slot and 32 would
    // pack nothing. For other arrays the saved number is read to stay in step and then replaced by
    // -1.
    if (packed && (bit_len == 0 || bit_len > 31)) ls.in.corrupt("small_val_bit_len", std::to_string(bit_len));
    parr->array_pos = (unsigned int)(parr - GLOBAL_ARRAY_LIST);
    // Clearing is_drop is what lets later records refer to this array through _f_load_array_ref.
    parr->is_drop = parr->is_tmp = parr->do_not_save = QV_NO;
    f_array_init2(parr, name.c_str(), option.c_str(), QV_NO, small_block, QV_NO, packed ? (int)bit_len : -1);
    // The saved counts are set after f_array_init2, so they stand whatever the initialisation puts
    // there. The check that follows needs them together with the name and the bit length.
    parr->block_count = block_count;
    parr->small_val_pos = small_val_pos;
    parr->big_val_pos = big_val_pos;
    _f_load_check_array(ls, parr);
}

// Called with k rising from 0, so that at the end CELL_BLOCK is the last block and
// CELL_BLOCK_LIST_POS is one past it.
static void _f_load_cell_block(unsigned int k)
{
    std::string path = repo_path(INTERNAL_FILES_DIR, repo_cell_block_name(k));
    f_log_s("loading cell block %s", path.c_str(), QV_LOG_LOAD_ALL, 8);
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        f_log_s("File not found : %s", path.c_str(), QV_LOG_LOAD_ALL, 10);
        f_error(QV_LOG_LOAD_ALL, QV_ERR_ARRAY_FILE_MISSING);
    }
    char *block = (char *)f_malloc_ok((size_t)CELL_BLOCK_INCREMENT_SIZE);
    MEM_ALLOCATED[CELL_BLOCK_ID] += CELL_BLOCK_INCREMENT_SIZE;
    CELL_BLOCK_LIST[k] = block;
    CELL_BLOCK = block;
    CELL_BLOCK_LIST_POS = k + 1;
    // A block is read whole, even the last one, which the store may fill only in part; a shorter
    // file stops the load.
    size_t got = fread(block, 1, (size_t)CELL_BLOCK_INCREMENT_SIZE, f);
    fclose(f);
    if (got < (size_t)CELL_BLOCK_INCREMENT_SIZE) {
        f_log_s("cell block file shorter than a block : %s", path.c_str(), QV_LOG_GLOBAL, 10);
        f_error(QV_LOG_LOAD_ALL, QV_ERR_ARRAY_FILE_MISSING);
    }
}

// Removes block files numbered from count upwards, which belong to no block of the store just
// loaded. The search skips over gaps instead of ending at the first one, so a missing number does
// not hide a later file; the span bounds how far it looks.
static void _f_load_remove_stale_cell_blocks(unsigned int count)
{
    for (unsigned int n = count; n < count + QV_STALE_CELL_BLOCK_SPAN; n++) {
        std::string path = repo_path(INTERNAL_FILES_DIR, repo_cell_block_name(n));
        if (repo_file_size(path) < 0) continue;
        if (remove(path.c_str()) != 0) {
            f_log_s("error during cell file removed : %s", path.c_str(), QV_LOG_GLOBAL, 10);
            f_error(QV_LOG_GLOBAL, QV_ERR_INTERNAL);
        }
        f_log_s("cell file removed : %s", path.c_str(), QV_LOG_GLOBAL, 10);
    }
}

static void _f_load_cell_store(load_state &ls)
{
    if (ls.seen_store) ls.in.corrupt("record repeated", "");
    ls.seen_store = true;
    unsigned int count = ls.in.u32("CELL_BLOCK_LIST_POS");
    int64_t pos = ls.in.s64("CELL_STORE_POS");
    if (count > CELL_BLOCK_LIST_LEN)
        ls.in.corrupt("CELL_BLOCK_LIST_POS", std::to_string(count) + " beyond the block list's capacity");
    // The position is a byte offset over all blocks taken together, so it may at most equal their
    // total size: with two blocks, twice the block size, which means that both are full.
    if (pos < 0 || pos > (int64_t)count * CELL_BLOCK_INCREMENT_SIZE)
        ls.in.corrupt("CELL_STORE_POS", std::to_string(pos) + " beyond the stored blocks");
    QV_ASSERT(CELL_BLOCK_LIST_POS == 0); /* the load fills a new, empty store */
    MEM_ALLOCATED[CELL_BLOCK_ID] = 0;
    for (unsigned int k = 0; k < count; k++) _f_load_cell_block(k);
    // Has to be known before the CELL_ARRAY records, because _f_load_check_cells holds the end of
    // each cell against it.
    CELL_STORE_POS = pos;
    f_log("CELL_STORE end, #objects: %s", (int)count, QV_LOG_GLOBAL, 10);
    _f_load_remove_stale_cell_blocks(count);
}

/* every cell of a cell array lies in the stored part of the cell store, inside one block */
static void _f_load_check_cells(load_state &ls, CELL_ARRAY *pcarr)
{
    ARRAY *len = pcarr->pcell_len_arr, *addr = pcarr->pcell_address_arr;
    uint64_t len_lines = (uint64_t)len->block_count * f_array_block_size(len);
    uint64_t addr_lines = (uint64_t)addr->block_count * f_array_block_size(addr);
    // The cell count must fit both arrays, as each cell has its length in one and its position in
    // the other.
    if (len->is_int_array != QV_YES || addr->is_pointer_array != QV_YES || pcarr->cell_count > len_lines ||
        pcarr->cell_count > addr_lines)
        ls.in.corrupt("cell array does not fit its length and position arrays", pcarr->name);
    // The length array counts elements, not bytes, so the width turns them into bytes: 10 values
    // take 10, 20 or 40 bytes depending on the kind.
    int64_t width = pcarr->is_char_only == QV_YES ? 1 : pcarr->is_u_short_only == QV_YES ? 2 : 4;
    int64_t block = CELL_BLOCK_INCREMENT_SIZE;
    THREAD_BLOCK *th = f_th_block_factory2(len);
    unsigned int lines = std::min(len->small_val_pos, addr->small_val_pos);
    for (unsigned int i = 0; i < lines; i++) {
        int64_t bytes = (int64_t)f_array_get2(len, i, th) * width;
        // An empty cell occupies nothing in the store, so its position is not looked at.
        if (bytes == 0) continue;
        int64_t p = f_array_get_cell_pos(addr, i);
        // First and last byte must fall into the same block, as blocks are allocated separately.
        // With a block of 1000 bytes, 10 bytes at 990 end at 999 and pass; at 995 they end at
        // 1004, in block 1, and are refused.
        if (p < 0 || p + bytes > CELL_STORE_POS || p / block != (p + bytes - 1) / block)
            ls.in.corrupt("cell outside the cell store", pcarr->name);
    }
    f_th_block_free(th);
}

static void _f_load_cell_array(load_state &ls)
{
    std::string name = ls.in.text();
    CELL_ARRAY *pcarr = &GLOBAL_CELL_ARRAY_LIST[_f_load_slot(ls, GLOBAL_CELL_ARRAY_POS, "cell array slot")];
    _f_load_new_slot(ls, pcarr->is_drop, name);
    std::string option = ls.in.text();
    unsigned int small_block = ls.in.yes_no("small_block");
    int64_t size = ls.in.s64("size");
    unsigned int cell_count = ls.in.u32("cell_count");
    unsigned int iline_max = ls.in.u32("iline_max");
    // Only the range is checked here, not is_drop as in _f_load_array_ref: a missing length or
    // position array costs this one cell array, not the whole start.
    ARRAY *len = &GLOBAL_ARRAY_LIST[_f_load_slot(ls, GLOBAL_ARRAY_POS, "pcell_len_arr")];
    ARRAY *addr = &GLOBAL_ARRAY_LIST[_f_load_slot(ls, GLOBAL_ARRAY_POS, "pcell_address_arr")];
    pcarr->cell_array_pos = (unsigned int)(pcarr - GLOBAL_CELL_ARRAY_LIST);
    f_cell_array_init(pcarr, name.c_str(), option.c_str(), QV_NO, small_block, QV_NO);
    pcarr->size = size;
    pcarr->cell_count = cell_count;
    pcarr->iline_max = iline_max;
    pcarr->pcell_len_arr = len;
    pcarr->pcell_address_arr = addr;
    // The slot goes back to the dropped state with its strings freed and its pointers cleared. The
    // load goes on, and stops only if a later record refers to this cell array.
    if (len->is_drop == QV_YES || addr->is_drop == QV_YES) {
        f_log_s("warning cell_array %s corrupted", name.c_str(), QV_LOG_GLOBAL, 10);
        f_low_free_string_and_set_null(&pcarr->name);
        f_low_free_string_and_set_null(&pcarr->option);
        pcarr->pcell_len_arr = pcarr->pcell_address_arr = NULL;
        pcarr->is_drop = QV_YES;
        return;
    }
    char *f_path = f_cell_array_get_f_path(pcarr);
    // The presence of the file decides where the values are: cells kept in a file are opened
    // there, the others lie in the cell store and are checked against it.
    bool in_file = repo_file_size(f_path) >= 0;
    f_low_free_string(f_path);
    if (in_file) {
        f_cell_array_init_file(pcarr);
    } else {
        // Both arrays need their values in memory first, because the check reads a length and a
        // position for each line.
        f_array_load_data(len);
        f_array_load_data(addr);
        _f_load_check_cells(ls, pcarr);
    }
    // Cleared last, so that only a cell array that passed everything above can be referred to.
    pcarr->is_drop = QV_NO;
}

static void _f_load_index(load_state &ls)
{
    std::string name = ls.in.text();
    INDEX *pind = &GLOBAL_INDEX_LIST[_f_load_slot(ls, GLOBAL_INDEX_POS, "index slot")];
    _f_load_new_slot(ls, pind->is_drop, name);
    std::string option = ls.in.text();
    // The options tell which references are real: WITH_HASH has the unique path and both hash
    // arrays, U_SHORT_ONLY has the path alone, and without either there are none. The record keeps
    // a field for each in any case, so the unused ones are skipped to stay in step.
    bool use_hash = option.find("WITH_HASH;") != std::string::npos;
    bool u_short = option.find("U_SHORT_ONLY;") != std::string::npos;
    unsigned int lval_count = ls.in.u32("lval_count");
    unsigned int cref_count = ls.in.u32("cref_count");
    CELL_ARRAY *unique_path = NULL;
    if (use_hash || u_short)
        unique_path = _f_load_cell_array_ref(ls, "pcref_to_unique_path");
    else
        ls.in.skip(1);
    unsigned int u_path_count = ls.in.u32("cref_u_path_count");
    CELL_ARRAY *nval = _f_load_cell_array_ref(ls, "pcref_to_nval");
    ARRAY *hash1 = NULL, *hash2 = NULL;
    if (use_hash) {
        hash1 = _f_load_array_ref(ls, "phash_key1_to_lval");
        hash2 = _f_load_array_ref(ls, "phash_key2_to_lval");
    } else {
        ls.in.skip(2);
    }
    pind->index_pos = (unsigned int)(pind - GLOBAL_INDEX_LIST);
    // The references were resolved into locals first and are stored only after f_ind_init, so that
    // its own settings cannot replace the saved ones.
    f_ind_init(pind, name.c_str(), option.c_str(), QV_NO, QV_NO);
    pind->lval_count = lval_count;
    pind->cref_count = cref_count;
    pind->pcref_to_unique_path = unique_path;
    pind->cref_u_path_count = u_path_count;
    pind->pcref_to_nval = nval;
    pind->phash_key1_to_lval = hash1;
    pind->phash_key2_to_lval = hash2;
}

/* ---------------------------------------------------------------- catalog records */

static char *_f_load_name(load_state &ls)
{
    // The text is a temporary that ends with this statement, while the object keeps the returned
    // string as its name.
    return f_low_init_string(ls.in.text().c_str());
}

static void _f_load_col_type(load_state &ls)
{
    char *name = _f_load_name(ls);
    unsigned int pos = _f_load_object_pos(ls, OBJ_COL_TYPE);
    COL_TYPE *ct = &GLOBAL_COL_TYPE_LIST[pos];
    // Zeroing first leaves NULL in the pointers that this kind of col_type does not have;
    // _f_load_sparse_text relies on that to pass over numbers.
    memset(ct, 0, sizeof *ct);
    ct->status = QV_STATUS_VALID;
    ct->col_type_name = name;
    ct->col_type_pos = pos;
    // The order of this list is the order of the fields in the record.
    unsigned int *flags[] = {&ct->is_functional, &ct->is_concat,      &ct->is_number,
                             &ct->is_text,       &ct->is_sparse_text, &ct->is_date};
    for (unsigned int *f : flags) *f = ls.in.yes_no("col_type flag");
    ct->pival_to_ival_glo = _f_load_array_ref(ls, "pival_to_ival_glo");
    ct->pind_val_to_ival = _f_load_index_ref(ls, "pind_val_to_ival");
    // The record has a field for text values and one for float values, of which one is used: a
    // number skips the first, other col_types skip the second.
    if (ct->is_number == QV_YES) {
        ls.in.skip(1);
        ct->pival_to_float_val = _f_load_array_ref(ls, "pival_to_float_val");
    } else {
        ct->pival_to_val = _f_load_cell_array_ref(ls, "pival_to_val");
        ls.in.skip(1);
    }
}

/* the column arrays of a table; the first one that is missing makes the table
 * start again empty */
static void _f_load_table_columns(load_state &ls, TABLE *t)
{
    bool reset = false;
    for (unsigned int c = 0; c < t->col_count; c++) {
        // Checked for range only, since a dropped array is an expected case here. The loop goes on
        // after the first missing one, so that every field is consumed and every pointer is set.
        ARRAY *parr = &GLOBAL_ARRAY_LIST[_f_load_slot(ls, GLOBAL_ARRAY_POS, "piline_to_ival_list")];
        t->piline_to_ival_list[c] = parr;
        if (reset || parr->is_drop != QV_YES) continue;
        reset = true;
        f_log_s(t->is_big_online_table == QV_YES
                    ? "problem loading table: %s (empty big_online table)"
                    : "problem loading table: %s (assuming table migrated from big_online to not big_online)",
                t->table_name, QV_LOG_GLOBAL, 10);
    }
    // Called once, after the loop, however many arrays are missing. At this point the table has no
    // col_type list yet; _f_load_table reads it afterwards.
    if (reset) f_init_empty_table(t);
}

static void _f_load_table(load_state &ls)
{
    char *name = _f_load_name(ls);
    unsigned int pos = _f_load_object_pos(ls, OBJ_TABLE);
    TABLE *t = &GLOBAL_TABLE_LIST[pos];
    unsigned int v = ls.in.version;
    memset(t, 0, sizeof *t);
    t->status = QV_STATUS_VALID;
    t->where_pos_delete = -1;
    t->update = NULL;
    t->table_name = name;
    t->tab_pos = pos;
    t->is_merge_table = ls.in.yes_no("is_merge_table");
    t->is_big_table = ls.in.yes_no("is_big_table");
    // Fields that came with a later format are read only if the descriptor has them, otherwise
    // everything behind them would shift by one. Each gets a default instead; before version 4,
    // for example, the dirty line count is taken as line_count.
    t->is_big_online_table = v >= 2 ? ls.in.yes_no("is_big_online_table") : QV_NO;
    t->line_count = ls.in.u32("line_count");
    t->line_count_after_last_refresh_dirty =
        v >= 4 ? ls.in.u32("line_count_after_last_refresh_dirty") : t->line_count;
    t->permission_already_good = v >= 1 ? ls.in.yes_no("permission_already_good") : QV_NO;
    t->hide_parent_view_yn = 'n';
    if (v >= 5) {
        std::string hide = ls.in.text();
        // Only the first character is kept, so an empty text has nothing to offer and counts as
        // corrupt.
        if (hide.empty()) ls.in.corrupt("hide_parent_view_yn", hide);
        t->hide_parent_view_yn = hide[0];
    }
    t->col_count = ls.in.u32("col_count");
    // Bounds the number before it sizes the two allocations and drives the loops: a table cannot
    // have more columns than there are array slots.
    if (t->col_count > GLOBAL_ARRAY_POS)
        ls.in.corrupt("col_count", std::to_string(t->col_count) + " columns without as many arrays");
    t->pcol_pos_to_col_name = _f_load_cell_array_ref(ls, "pcol_pos_to_col_name");
    // The extra entry keeps the request above zero bytes for a table without columns.
    t->piline_to_ival_list = (ARRAY **)f_mem_malloc(SMALL_OBJECT_ID, sizeof(ARRAY *) * (t->col_count + 1));
    _f_load_table_columns(ls, t);
    t->pcol_pos_to_col_type_pos = _f_load_array_ref(ls, "pcol_pos_to_col_type_pos");
    t->pcol_type_list = (COL_TYPE **)f_mem_malloc(SMALL_OBJECT_ID, sizeof(COL_TYPE *) * (t->col_count + 1));
    // Only the range is checked now. Whether the position really holds a col_type is left to
    // _f_load_check_objects, so the records of tables and col_types need no fixed order between
    // them.
    for (unsigned int c = 0; c < t->col_count; c++)
        t->pcol_type_list[c] =
            &GLOBAL_COL_TYPE_LIST[_f_load_slot(ls, GLOBAL_OBJECT_POS, "col_type position")];
    CELL_ARRAY **props[] = {&t->pview_pos_to_join_pos_read, &t->pview_pos_to_tab_pos_read,
                            &t->pview_pos_to_col_pos_read, &t->pview_pos_to_join_pos_write};
    for (CELL_ARRAY **p : props) *p = _f_load_cell_array_ref(ls, "propagation cell array");
    if (strcmp(name, "sys#object") == 0) pSYS_OBJECT = t;
    if (strcmp(name, "sys#insert") == 0) pSYS_INSERT = t;
}

/* records of older builds: read and dropped */
static void _f_load_join(load_state &ls)
{
    // The number must match the fields of such a record, or the next text would be taken for a
    // kind. No position is claimed, as joins are built again when a view needs them.
    ls.in.skip(14);
}

static void _f_load_rel_matrix(load_state &ls)
{
    char *name = _f_load_name(ls);
    unsigned int pos = _f_load_object_pos(ls, OBJ_REL_MATRIX);
    REL_MATRIX *rm = &GLOBAL_REL_MATRIX_LIST[pos];
    memset(rm, 0, sizeof *rm);
    rm->status = QV_STATUS_VALID;
    rm->rel_matrix_name = name;
    rm->rel_matrix_pos = pos;
    // The view may have its record later in the descriptor, so only the range of its position can
    // be checked here.
    rm->view_pos = _f_load_slot(ls, GLOBAL_OBJECT_POS, "view_pos");
    rm->table_count = ls.in.u32("table_count");
    if (rm->table_count > GLOBAL_ARRAY_POS)
        ls.in.corrupt("table_count", std::to_string(rm->table_count) + " tables without as many arrays");
    rm->pind_rel_to_irel = _f_load_index_ref(ls, "pind_rel_to_irel");
    rm->pirel_to_iline_list =
        (ARRAY **)f_mem_malloc(SMALL_OBJECT_ID, sizeof(ARRAY *) * (rm->table_count + 1));
    for (unsigned int i = 0; i < rm->table_count; i++)
        rm->pirel_to_iline_list[i] = _f_load_array_ref(ls, "pirel_to_iline_list");
    rm->ptab_pos_to_tab_pos_in_view = _f_load_array_ref(ls, "ptab_pos_to_tab_pos_in_view");
}

static void _f_load_view(load_state &ls)
{
    char *name = _f_load_name(ls);
    unsigned int pos = _f_load_object_pos(ls, OBJ_VIEW);
    VIEW *v = &GLOBAL_VIEW_LIST[pos];
    unsigned int version = ls.in.version;
    memset(v, 0, sizeof *v);
    // Runs on the zeroed slot and before the saved fields are read, so those replace its defaults;
    // for a descriptor older than version 2 the refresh fields keep what is set here.
    f_init_view_members(v);
    v->status = QV_STATUS_VALID;
    v->view_name = name;
    v->view_pos = pos;
    v->is_dirty = ls.in.yes_no("is_dirty");
    if (v->is_dirty == QV_YES) f_log_s("dirty view found: %s", name, QV_LOG_LOAD_ALL, 10);
    v->ptab_pos_in_view_to_tab_pos = _f_load_array_ref(ls, "ptab_pos_in_view_to_tab_pos");
    v->join_count = ls.in.u32("join_count");
    // One saved value per join, read only to reach the next field; the view's joins are made anew
    // by f_create_joins_for_view.
    ls.in.skip(v->join_count);
    v->pwhere_pos_to_join_desc = _f_load_cell_array_ref(ls, "pwhere_pos_to_join_desc");
    v->rel_matrix_pos = _f_load_slot(ls, GLOBAL_OBJECT_POS, "rel_matrix_pos");
    if (version >= 2) {
        v->refresh_online_count = ls.in.s32("refresh_online_count");
        v->max_perf_refresh_online_count = ls.in.s32("max_perf_refresh_online_count");
        v->is_partial_view = ls.in.yes_no("is_partial_view");
        v->big_table_first_iline = ls.in.u32("big_table_first_iline");
    }
    v->is_max_perf_dirty = version >= 5 ? ls.in.yes_no("is_max_perf_dirty") : QV_NO;
}

static void _f_load_turbo(load_state &ls)
{
    char *name = _f_load_name(ls);
    unsigned int pos = _f_load_object_pos(ls, OBJ_TURBO);
    TURBO *tb = &GLOBAL_TURBO_LIST[pos];
    memset(tb, 0, sizeof *tb);
    tb->status = QV_STATUS_VALID;
    tb->turbo_name = name;
    tb->turbo_pos = pos;
    // The order of the record again. Views, tables and columns are held by name, not by position,
    // so _f_load_check_objects has nothing to verify for a turbo.
    char **names[] = {&tb->view_name, &tb->turbo_view_name, &tb->replaced_col_type_name,
                      &tb->replacer_table_name, &tb->replacer_column_name};
    for (char **n : names) *n = _f_load_name(ls);
    tb->removed_table_names = _f_load_cell_array_ref(ls, "removed_table_names");
    tb->removed_column_names = _f_load_cell_array_ref(ls, "removed_column_names");
    tb->removed_count = ls.in.u32("removed_count");
    tb->operator_names = _f_load_cell_array_ref(ls, "operator_names");
    tb->operator_count = ls.in.u32("operator_count");
    tb->linked_views_name = _f_load_cell_array_ref(ls, "linked_views_name");
    tb->linked_views_irel_count = _f_load_array_ref(ls, "linked_views_irel_count");
    tb->linked_tables_insert_string = _f_load_cell_array_ref(ls, "linked_tables_insert_string");
    tb->linked_tables_export_string = _f_load_cell_array_ref(ls, "linked_tables_export_string");
    tb->linked_tables_count = ls.in.u32("linked_tables_count");
    tb->pturbo_int = NULL;
}

static void _f_load_permissions(load_state &ls)
{
    ls.has_permissions = true;
    ls.perm[0] = ls.in.u32("iuser_count");
    ls.perm[1] = ls.in.u32("col_count");
    // Kept as slot numbers; f_load_all turns them into pointers after the compaction.
    ls.perm[2] = _f_load_array_ref(ls, "pcol_pos_to_col_type_pos")->array_pos;
    ls.perm[3] = _f_load_cell_array_ref(ls, "piuser_to_user_permission_pos")->cell_array_pos;
}

/* ---------------------------------------------------------------- the reading loop */

static const struct {
    // Compared as a whole word. The order of the entries does not impose an order on the records:
    // that is given by the descriptor and enforced by the reference checks of the handlers.
    const char *kind;
    const char *milestone; /* logged at the first record of the kind */
    f_load_record_fn fn;
} LOAD_RECORDS[] = {
    {"STORAGE_FORMAT_VERSION", NULL, _f_load_version},
    {"GLOBAL_POS", NULL, _f_load_global_pos},
    {"ARRAY", "ARRAY start", _f_load_array},
    {"CELL_STORE", "CELL_STORE start", _f_load_cell_store},
    {"CELL_ARRAY", "CELL_ARRAY start", _f_load_cell_array},
    {"INDEX", "INDEX start", _f_load_index},
    {"COL_TYPE", "COL_TYPE start", _f_load_col_type},
    {"TABLE", "TABLE start", _f_load_table},
    {"JOIN", "JOIN start", _f_load_join},
    {"REL_MATRIX", "REL_MATRIX start", _f_load_rel_matrix},
    {"VIEW", "VIEW start", _f_load_view},
    {"TURBO", "TURBO start", _f_load_turbo},
    {"GLOBAL_PERMISSIONS", NULL, _f_load_permissions},
};

static void _f_load_records(load_state &ls)
{
    // Runs parallel to LOAD_RECORDS, so that a milestone is logged once per kind and not for each
    // of its records.
    bool seen[sizeof LOAD_RECORDS / sizeof LOAD_RECORDS[0]] = {};
    while (!ls.in.at_end()) {
        std::string word = ls.in.text();
        size_t k = 0;
        while (k < sizeof LOAD_RECORDS / sizeof LOAD_RECORDS[0] && word != LOAD_RECORDS[k].kind) k++;
        // An unknown word cannot be skipped, because the number of fields behind it is not known.
        if (k == sizeof LOAD_RECORDS / sizeof LOAD_RECORDS[0]) {
            f_log_s("string found : %s", word.c_str(), QV_LOG_GLOBAL, 10);
            f_error(QV_LOG_GLOBAL, 142);
        }
        if (!seen[k] && LOAD_RECORDS[k].milestone) f_system_memory(LOAD_RECORDS[k].milestone);
        seen[k] = true;
        ls.in.kind = word;
        LOAD_RECORDS[k].fn(ls);
    }
}

/* references between catalog objects, known once every record is read */
static void _f_load_check_objects(void)
{
    // The loaders checked the ranges of these positions, so they can index the type list here;
    // what remains is whether the object found there is of the right kind.
    for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++) {
        unsigned int kind = GLOBAL_OBJECT_TYPE_LIST[pos];
        if (kind == OBJ_TABLE) {
            TABLE *t = &GLOBAL_TABLE_LIST[pos];
            for (unsigned int c = 0; c < t->col_count; c++)
                if (GLOBAL_OBJECT_TYPE_LIST[t->pcol_type_list[c] - GLOBAL_COL_TYPE_LIST] != OBJ_COL_TYPE)
                    repo_corrupt("a table column names no saved col_type", t->table_name);
        } else if (kind == OBJ_VIEW) {
            VIEW *v = &GLOBAL_VIEW_LIST[pos];
            if (GLOBAL_OBJECT_TYPE_LIST[v->rel_matrix_pos] != OBJ_REL_MATRIX)
                repo_corrupt("a view names no saved relation matrix", v->view_name);
        }
    }
}

/* text col_types turned sparse since the last start move their values to file */
static bool _f_load_sparse_text(void)
{
    bool migrated = false;
    for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++) {
        if (GLOBAL_OBJECT_TYPE_LIST[pos] != OBJ_COL_TYPE) continue;
        COL_TYPE *ct = &GLOBAL_COL_TYPE_LIST[pos];
        // Values that are in a file already have another f_yn and are left alone, so a col_type is
        // moved once and later starts pass over it.
        if (ct->is_sparse_text == QV_YES && ct->pival_to_val && ct->pival_to_val->f_yn == 'n') {
            f_cell_array_migrate_to_file(ct->pival_to_val);
            migrated = true;
        }
    }
    return migrated;
}

static void _f_load_compact(bool migrated)
{
    // The configured limit is set aside: after a migration one compaction runs with a limit of 0
    // and INITIAL_LOAD at 'y', then both are put back. SYS_UNFRAG_ALLOWED is open for this call
    // alone.
    unsigned int limit = CELL_BLOCK_FRAG_LIMIT;
    SYS_UNFRAG_ALLOWED = QV_YES;
    if (migrated) {
        INITIAL_LOAD = 'y';
        CELL_BLOCK_FRAG_LIMIT = 0;
    }
    f_cell_array_unfrag();
    if (migrated) {
        INITIAL_LOAD = 'n';
        CELL_BLOCK_FRAG_LIMIT = limit;
    }
    SYS_UNFRAG_ALLOWED = QV_NO;
}

/* the descriptor exists but cannot be read: starting empty would lose the repository */
static void _f_load_unreadable(const std::string &path)
{
    f_log_s("the repository descriptor cannot be read : %s", path.c_str(), QV_LOG_GLOBAL, 10);
    f_error(QV_LOG_LOAD_ALL, QV_ERR_ARRAY_FILE_MISSING);
}

// Returns QV_NO when there is no descriptor, which means a new repository, and QV_YES after a
// load. A broken repository comes back with neither, as it ends in a fatal error.
unsigned int f_load_all(unsigned int is_startup)
{
    f_system_memory("LOAD start");
    std::string dir = INTERNAL_FILES_DIR ? INTERNAL_FILES_DIR : "";
    // Comes before the descriptor is looked at, since finishing an interrupted save may change
    // which files are there.
    if (!repo_recover(dir)) {
        f_log_s("an interrupted save cannot be finished in %s", dir.c_str(), QV_LOG_GLOBAL, 10);
        f_error(QV_LOG_LOAD_ALL, QV_ERR_ARRAY_FILE_MISSING);
    }
    std::string path = repo_path(dir, QV_DESC_NAME);
    load_state ls;
    int64_t size = repo_file_size(path);
    // Only a missing descriptor counts as a new repository. One that is empty or cannot be opened
    // goes to _f_load_unreadable below.
    if (size < 0) {
        f_log("new repository detected", -1, QV_LOG_LOAD_ALL, 8);
        return QV_NO;
    }
    unsigned int quoting = ESCAPE_SEPARATOR_INSIDE_DOUBLE_QUOTE;
    ESCAPE_SEPARATOR_INSIDE_DOUBLE_QUOTE = QV_NO; /* the descriptor has no quoting */
    if (size == 0 || !ls.in.open(path)) _f_load_unreadable(path);
    f_log_s("loading data from %s", dir.c_str(), QV_LOG_LOAD_ALL, 8);
    _f_load_records(ls);
    ls.in.close();
    // The former quoting is put back as soon as the descriptor is closed, as the setting is global
    // and not meant for the load alone.
    ESCAPE_SEPARATOR_INSIDE_DOUBLE_QUOTE = quoting;
    _f_load_check_objects();

    f_system_memory("SPARSE_TEXT start");
    // The migration comes before the compaction, which needs to know whether any values left the
    // cell store.
    bool migrated = _f_load_sparse_text();
    f_system_memory("SPARSE_TEXT end");
    _f_load_compact(migrated);
    // Without such a record the global permissions are left untouched. The two slots were checked
    // by _f_load_permissions, so they can be used directly.
    if (ls.has_permissions) {
        GLOBAL_PERMISSIONS.iuser_count = ls.perm[0];
        GLOBAL_PERMISSIONS.col_count = ls.perm[1];
        GLOBAL_PERMISSIONS.pcol_pos_to_col_type_pos = &GLOBAL_ARRAY_LIST[ls.perm[2]];
        GLOBAL_PERMISSIONS.piuser_to_user_permission_pos = &GLOBAL_CELL_ARRAY_LIST[ls.perm[3]];
    }
    f_system_memory("LOAD end");
    return QV_YES;
}

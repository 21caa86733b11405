/* Defragmentation of the global cell store: every live cell of every listed
 * cell array is copied into fresh blocks, its position rewritten in place, and
 * the old blocks (with the garbage of rewritten texts, moved lists and dropped
 * cell arrays) are released. It takes no lock: callers run it where nothing
 * else touches cells (start-up, or a writer that holds the single-writer gate
 * and the swap). */
#include <ctime>
#include <vector>

#include "storage/storage_int.h"

#define LOG_UNFRAG 35

/* the new store while it is being filled */
struct unfrag_state {
    std::vector<char *> blocks;
    int64_t old_allocated = 0;
    int64_t largest = 0;
    bool per_block = false;
    unsigned int pass_block = 0;
    /* per-block mode: lines already moved, per cell-array slot (their position
     * array then holds a new position, which must not be taken for an old one) */
    std::vector<std::vector<bool>> moved;
};

static std::string _f_whole(double v)
{
    return qv_num_text((int64_t)v).s;
}

/* the refusals, in order; true when the compaction may run */
static bool _f_unfrag_allowed(void)
{
    if (BACKGROUND_MODE == QV_YES && INITIAL_LOAD == 'n') {
        f_log("  -> backgroung mode, no unfrag ", -1, LOG_UNFRAG, 10);
        return false;
    }
    if (CELL_BLOCK_LIST_POS == 0) {
        f_log("  -> no cells, no unfrag ", -1, LOG_UNFRAG, 10);
        return false;
    }
    if (SYS_UNFRAG_ALLOWED != QV_YES) {
        f_log("  -> not allowed ", -1, LOG_UNFRAG, 3);
        return false;
    }
    const double allocated = (double)MEM_ALLOCATED[CELL_BLOCK_ID];
    if ((double)MEMORY_MAX_GB > allocated / 1e9) {
        f_log_s("  -> MEM_ALLOCATED : %s GB (no defrag)", _f_whole(allocated / 1e9).c_str(), LOG_UNFRAG, 8);
        return false;
    }
    const int64_t frag = (int64_t)(((double)CELL_STORE_FREED / 1e6 * 100) / (allocated / 1e6));
    f_log_s("  -> can be freed : %s GB ", _f_whole((double)CELL_STORE_FREED / 1e9).c_str(), LOG_UNFRAG, 8);
    f_log_s("  -> fragmentation : %s %% ", qv_num_text(frag).s, LOG_UNFRAG, 8);
    f_log("  -> fragmentation limit : %s %% ", (int)CELL_BLOCK_FRAG_LIMIT, LOG_UNFRAG, 8);
    f_log_s("  -> memory allocated for cells : %s GB ", _f_whole(allocated / 1e9).c_str(), LOG_UNFRAG, 8);
    if (frag < (int64_t)CELL_BLOCK_FRAG_LIMIT && CELL_STORE_FREED < CELL_BLOCK_INCREMENT_SIZE) {
        f_log("  -> unfrag of memory not needed", -1, LOG_UNFRAG, 8);
        return false;
    }
    return true;
}

/* elements of room a moved list of n elements gets: never less than what the
 * next append expects, and room to grow once when n - 1 is a power of two */
static int64_t _f_unfrag_list_capacity(unsigned int n)
{
    return f_get_mem_step(n - 1) == n - 1 ? 2 * (int64_t)n : (int64_t)f_get_mem_step(n - 1);
}

static void _f_unfrag_new_block(unfrag_state &u, unsigned int level)
{
    char *block = f_mem_get_new_block();
    u.blocks.push_back(block);
    CELL_BLOCK = block;
    CELL_STORE_POS = (int64_t)(u.blocks.size() - 1) * CELL_BLOCK_INCREMENT_SIZE;
    f_log("  -> new block at pos : %s ", (int)(u.blocks.size() - 1), LOG_UNFRAG, level);
}

/* room for b bytes aligned on `width` in the new store; a cell never reaches
 * the end of its block */
static char *_f_unfrag_place(unfrag_state &u, int64_t b, int64_t width, bool is_list)
{
    const int64_t inc = CELL_BLOCK_INCREMENT_SIZE;
    int64_t pad = (width - CELL_STORE_POS % inc % width) % width;
    if (b + width - 1 >= inc) {
        f_log_s("  -> cell too big : %s", qv_num_text(b).s, LOG_UNFRAG, 10);
        f_error(LOG_UNFRAG, is_list ? 56 : 58);
    }
    if ((CELL_STORE_POS + pad + b) / inc >= (int64_t)u.blocks.size()) {
        _f_unfrag_new_block(u, is_list && width == 4 ? 7 : 8);
        pad = 0;
    }
    if (CELL_STORE_POS + pad + b >= u.old_allocated) {
        f_log_s("  -> compacted store reaches the old one at : %s", qv_num_text(CELL_STORE_POS).s, LOG_UNFRAG,
                10);
        f_error(LOG_UNFRAG, is_list ? 55 : 57);
    }
    CELL_STORE_POS += pad;
    char *cell = CELL_BLOCK + CELL_STORE_POS % inc;
    CELL_STORE_POS += b;
    if (b > u.largest) u.largest = b;
    return cell;
}

/* copies one line's cell, when it belongs to this pass */
static void _f_unfrag_line(unfrag_state &u, CELL_ARRAY *pcarr, unsigned int k)
{
    unsigned int n = f_array_get(pcarr->pcell_len_arr, k);
    int64_t old_pos = f_array_get_cell_pos(pcarr->pcell_address_arr, k);
    if (n == 0) {
        /* an emptied cell keeps no position into the released blocks */
        if (old_pos != 0 && !u.per_block) f_array_put_cell_pos_at_line(pcarr->pcell_address_arr, k, 0);
        return;
    }
    if (u.per_block) {
        std::vector<bool> &moved = u.moved[pcarr->cell_array_pos];
        if (moved.size() <= k) moved.resize((size_t)pcarr->cell_count, false);
        if (moved[k] || old_pos / CELL_BLOCK_INCREMENT_SIZE != (int64_t)u.pass_block) return;
        moved[k] = true;
    }
    const char *old = f_array_get_pointer(pcarr->pcell_address_arr, k, NULL);
    QV_ASSERT(old != NULL);
    int64_t width = pcarr->is_u_int_only == QV_YES ? 4 : pcarr->is_char_only == QV_YES ? 1 : 2;
    bool is_list = pcarr->is_char_only != QV_YES;
    int64_t b = is_list ? width * _f_unfrag_list_capacity(n) : (int64_t)n;
    char *cell = _f_unfrag_place(u, b, width, is_list);
    memcpy(cell, old, (size_t)(width * n));
    f_array_put_cell_pos_at_line(pcarr->pcell_address_arr, k, CELL_STORE_POS - b);
}

static void _f_unfrag_pass(unfrag_state &u)
{
    for (unsigned int i = 0; i < GLOBAL_CELL_ARRAY_POS; i++) {
        CELL_ARRAY *pcarr = &GLOBAL_CELL_ARRAY_LIST[i];
        if (pcarr->is_drop == QV_YES || pcarr->is_tmp == QV_YES || pcarr->cell_count == 0 ||
            pcarr->f_yn == 'y' || !pcarr->pcell_len_arr || !pcarr->pcell_address_arr)
            continue;
        f_log_s("  -> %s ", pcarr->name, LOG_UNFRAG, 4);
        unsigned int end = pcarr->iline_max < pcarr->cell_count ? pcarr->iline_max + 1 : pcarr->cell_count;
        for (unsigned int k = 0; k < end; k++) _f_unfrag_line(u, pcarr, k);
    }
}

static void _f_unfrag_compact(void)
{
    _f_cell_store_wait_prefill(); /* the block being filled goes to the recycled ones */
    unfrag_state u;
    u.old_allocated = MEM_ALLOCATED[CELL_BLOCK_ID];
    u.per_block = UNFRAG_BLOCK_PER_BLOCK == 'y';
    const unsigned int old_count = CELL_BLOCK_LIST_POS;
    std::vector<char *> old(CELL_BLOCK_LIST, CELL_BLOCK_LIST + old_count);
    u.blocks.reserve(old_count);
    if (u.per_block) u.moved.resize(GLOBAL_CELL_ARRAY_POS);
    _f_cell_store_forget_runs(); /* every run lies in the old blocks */
    _f_unfrag_new_block(u, 8);
    CELL_STORE_FREED = 0;
    if (u.per_block) {
        for (u.pass_block = 0; u.pass_block < old_count; u.pass_block++) {
            _f_unfrag_pass(u);
            f_mem_free_block(old[u.pass_block]);
        }
    } else {
        _f_unfrag_pass(u);
        for (char *block : old) f_mem_free_block(block);
    }
    f_log_s("  -> done %s", qv_num_text(u.largest).s, LOG_UNFRAG, 8);
    QV_ASSERT(u.blocks.size() <= old_count);
    for (unsigned int i = 0; i < old_count; i++)
        __atomic_store_n(&CELL_BLOCK_LIST[i], i < u.blocks.size() ? u.blocks[i] : (char *)NULL,
                         __ATOMIC_RELEASE);
    CELL_BLOCK_LIST_POS = (unsigned int)u.blocks.size();
    CELL_BLOCK = u.blocks.back();
    MEM_ALLOCATED[CELL_BLOCK_ID] = (int64_t)u.blocks.size() * CELL_BLOCK_INCREMENT_SIZE;
    f_log_s("  -> max_len1B : %s ", qv_num_text(u.largest).s, LOG_UNFRAG, 5);
    f_log_s("  -> memory allocated for cells : %s MB",
            _f_whole((double)MEM_ALLOCATED[CELL_BLOCK_ID] / 1e6).c_str(), LOG_UNFRAG, 8);
}

void f_cell_array_unfrag(void)
{
    time_t start = time(NULL);
    if (!_f_unfrag_allowed()) return;
    f_log("  -> unfrag of memory begins", -1, LOG_UNFRAG, 8);
    _f_unfrag_compact();
    f_log("  -> elapsed : %s", (int)(time(NULL) - start), LOG_UNFRAG, 9);
}

/* Cell arrays: one variable-length value per line (a text, a u_short list or a
 * u_int list). The bytes live in the global cell store, or in the own blocks of
 * a temporary cell array; per line a length array and a position array record
 * the cell. Lists double their cell when full; a replaced cell stays behind as
 * garbage until the store is defragmented. */
#include "storage/storage_int.h"

#define CELL_COUNT_LIMIT 1500000000u
#define TMP_CELL_STORE_START 1000u
#define TMP_CELL_BLOCK_SMALL 100000
#define TMP_CELL_BLOCK_BIG 100000000

CELL_ARRAY *GLOBAL_CELL_ARRAY_LIST = NULL;
unsigned int GLOBAL_CELL_ARRAY_POS = 0;
pthread_mutex_t GLOBAL_MUTEX_CELL_ARRAY = PTHREAD_MUTEX_INITIALIZER;
static SLOT_LIST CELL_ARRAY_SLOTS = {[]() -> void * { return GLOBAL_CELL_ARRAY_LIST; },
                                     sizeof(CELL_ARRAY),
                                     0,
                                     &GLOBAL_CELL_ARRAY_POS,
                                     0,
                                     offsetof(CELL_ARRAY, is_drop),
                                     offsetof(CELL_ARRAY, cell_array_pos),
                                     &GLOBAL_MUTEX_CELL_ARRAY};

/* The slots are zeroed pages that cost memory only once a constructor touches them. */
void f_cell_array_init_list(void)
{
    GLOBAL_CELL_ARRAY_LIST = (CELL_ARRAY *)f_slot_list_init(&CELL_ARRAY_SLOTS, GLOBAL_CELL_ARRAY_LIST_LEN);
}

void f_cell_array_free_list(void)
{
    f_slot_list_free(&CELL_ARRAY_SLOTS);
    GLOBAL_CELL_ARRAY_LIST = NULL;
}

static void _f_cell_array_log_names_and_die(void)
{
    f_log("##### CELL_ARRAYS #####", -1, QV_LOG_CELL_ARRAY_INIT, 10);
    for (unsigned int i = 0; i < GLOBAL_CELL_ARRAY_POS; i++)
        if (GLOBAL_CELL_ARRAY_LIST[i].is_drop == QV_NO)
            f_log_s("  -> %s", GLOBAL_CELL_ARRAY_LIST[i].name, QV_LOG_CELL_ARRAY_INIT, 10);
    f_log("##### END #####", -1, QV_LOG_CELL_ARRAY_INIT, 10);
    f_error(QV_LOG_CELL_ARRAY_INIT, QV_ERR_INTERNAL);
}

static CELL_ARRAY *_f_cell_array_take_slot(void)
{
    CELL_ARRAY *pcarr = (CELL_ARRAY *)f_slot_list_take(&CELL_ARRAY_SLOTS);
    if (pcarr == NULL) _f_cell_array_log_names_and_die();
    unsigned int pos = pcarr->cell_array_pos;
    if (pos + 1 == GLOBAL_CELL_ARRAY_POS && pos % 10 == 0)
        f_log("GLOBAL_CELL_ARRAY_POS : %s", (int)pos, QV_LOG_CELL_ARRAY_INIT, 10);
    return pcarr;
}

static void _f_cell_array_init_tmp_store(CELL_ARRAY *pcarr, unsigned int small_block)
{
    pcarr->TMP_MEM_ALLOCATED = 0;
    pcarr->TMP_CELL_STORE_POS = 0;
    pcarr->TMP_CELL_STORE_LEN = TMP_CELL_STORE_START;
    pcarr->TMP_CELL_BLOCK_LIST =
        (char **)f_mem_malloc(SMALL_OBJECT_ID, TMP_CELL_STORE_START * sizeof(char *));
    memset(pcarr->TMP_CELL_BLOCK_LIST, 0, TMP_CELL_STORE_START * sizeof(char *));
    pcarr->TMP_CELL_BLOCK_LIST_POS = 0;
    pcarr->TMP_CELL_BLOCK = NULL;
    pcarr->TMP_CELL_BLOCK_INCREMENT_SIZE = small_block == QV_YES ? TMP_CELL_BLOCK_SMALL : TMP_CELL_BLOCK_BIG;
}

CELL_ARRAY *f_cell_array_init(CELL_ARRAY *pcarr_in, const char *name, const char *option,
                              unsigned int init_array, unsigned int small_block, unsigned int is_tmp)
{
    if (strncmp(name, "volatile", 8) == 0) is_tmp = QV_YES;
    if (is_tmp != QV_YES) is_tmp = QV_NO;
    CELL_ARRAY *pcarr;
    if (is_tmp == QV_YES) {
        pcarr = (CELL_ARRAY *)f_malloc_ok(sizeof(CELL_ARRAY));
        memset(pcarr, 0, sizeof(*pcarr));
    } else if (pcarr_in) {
        pcarr = pcarr_in;
        unsigned int pos = pcarr->cell_array_pos;
        memset(pcarr, 0, sizeof(*pcarr));
        pcarr->cell_array_pos = pos;
    } else {
        pcarr = _f_cell_array_take_slot();
    }
    pcarr->is_drop = QV_NO;
    pcarr->object_id = f_mem_get_object_id(name);
    pcarr->small_block = small_block == QV_YES ? QV_YES : QV_NO;
    pcarr->is_tmp = is_tmp;
    pcarr->error_allowed = QV_NO;
    pcarr->f_yn = 'n';
    if (is_tmp == QV_YES) _f_cell_array_init_tmp_store(pcarr, pcarr->small_block);
    pcarr->option = f_low_init_string(option);
    pcarr->name = f_low_init_string(name);
    if (init_array == QV_YES) {
        pcarr->pcell_len_arr = f_array_init(NULL, name, "", pcarr->small_block, is_tmp);
        pcarr->pcell_address_arr = f_array_init(NULL, name, "POINTER_ARRAY;", pcarr->small_block, is_tmp);
    }
    pcarr->size = 0;
    pcarr->cell_count = 0;
    pcarr->iline_max = 0;
    pcarr->is_char_only = strstr(option, "CHAR_ONLY;") ? QV_YES : QV_NO;
    pcarr->is_u_short_only = pcarr->is_char_only == QV_NO && strstr(option, "U_SHORT_ONLY;") ? QV_YES : QV_NO;
    pcarr->is_u_int_only = pcarr->is_char_only == QV_NO && pcarr->is_u_short_only == QV_NO ? QV_YES : QV_NO;
    return pcarr;
}

CELL_ARRAY *f_cell_array_init_big(CELL_ARRAY *pcarr_in, const char *name, const char *option,
                                  unsigned int init_array)
{
    return f_cell_array_init(pcarr_in, name, option, init_array, QV_NO, QV_NO);
}

CELL_ARRAY *f_cell_array_init_small(CELL_ARRAY *pcarr_in, const char *name, const char *option,
                                    unsigned int init_array)
{
    return f_cell_array_init(pcarr_in, name, option, init_array, QV_YES, QV_NO);
}

CELL_ARRAY *f_cell_array_init_tmp_big(CELL_ARRAY *pcarr_in, const char *name, const char *option,
                                      unsigned int init_array)
{
    return f_cell_array_init(pcarr_in, name, option, init_array, QV_NO, QV_YES);
}

CELL_ARRAY *f_cell_array_init_tmp_small(CELL_ARRAY *pcarr_in, const char *name, const char *option,
                                        unsigned int init_array)
{
    return f_cell_array_init(pcarr_in, name, option, init_array, QV_YES, QV_YES);
}

/* room for a cell: in the array's own blocks when temporary, else in its run
 * of the global store */
static inline char *_f_cell_array_alloc(CELL_ARRAY *pcarr, int64_t size, int64_t *pos, unsigned int *err)
{
    if (pcarr->is_tmp == QV_YES) return f_mem_malloc_cell2(size, pos, pcarr, err);
    return _f_mem_malloc_cell_run(pcarr, size, pos, err);
}

/* Room for `count` elements of `width` bytes whose address is a multiple of
 * `width` (texts and lists share the store, so a list position may fall on any
 * byte); writes the cell's position. */
static char *_f_cell_array_malloc(CELL_ARRAY *pcarr, int64_t count, int64_t width, int64_t *pos)
{
    char *cell = _f_cell_array_alloc(pcarr, count * width + width - 1, pos, NULL);
    int64_t pad = (int64_t)(-(uintptr_t)cell & (uintptr_t)(width - 1));
    *pos += pad;
    return cell + pad;
}

/* after a write at `iline`: lines covered, highest line */
static void _f_cell_array_note_line(CELL_ARRAY *pcarr, unsigned int iline)
{
    ARRAY *paddr = pcarr->pcell_address_arr;
    uint64_t covered = (uint64_t)paddr->block_count * f_array_block_size(paddr);
    if (covered > CELL_COUNT_LIMIT) f_error(QV_LOG_GLOBAL, QV_ERR_CELL_ARRAY_TOO_MANY_LINES);
    __atomic_store_n(&pcarr->cell_count, (unsigned int)covered, __ATOMIC_RELEASE);
    if (iline > pcarr->iline_max) __atomic_store_n(&pcarr->iline_max, iline, __ATOMIC_RELEASE);
}

static void _f_cell_array_wrong_kind(CELL_ARRAY *pcarr, unsigned int log_id)
{
    f_log("cell_array_pos : %s", (int)pcarr->cell_array_pos, QV_LOG_CELL_ARRAY_PUT_S, 10);
    f_log_s("name : %s", pcarr->name, log_id, 11);
    f_error(log_id, QV_ERR_UNKNOWN_STATEMENT);
}

void f_cell_array_put_string2(CELL_ARRAY *pcarr, unsigned int iline, const char *str, unsigned int *err)
{
    if (pcarr->is_char_only != QV_YES) _f_cell_array_wrong_kind(pcarr, QV_LOG_CELL_ARRAY_PUT_S);
    if (pcarr->f_yn == 'y') {
        f_f_path_put(pcarr, iline, str);
        return;
    }
    size_t n = strlen(str);
    int64_t pos;
    char *cell = _f_cell_array_alloc(pcarr, (int64_t)n, &pos, err);
    if (err && *err != 0) return;
    pcarr->size += (int64_t)n;
    memcpy(cell, str, n);
    f_array_put_cell_pos_at_line(pcarr->pcell_address_arr, iline, pos);
    f_array_put_at_line(pcarr->pcell_len_arr, iline, (unsigned int)n);
    _f_cell_array_note_line(pcarr, iline);
}

void f_cell_array_put_string(CELL_ARRAY *pcarr, unsigned int iline, const char *str)
{
    f_cell_array_put_string2(pcarr, iline, str, NULL);
}

void f_cell_array_append_string(CELL_ARRAY *pcarr, const char *str)
{
    f_cell_array_put_string2(pcarr, pcarr->pcell_len_arr->small_val_pos, str, NULL);
}

/* The length and position slots of a line that an append writes in place:
 * a line already covered, of a cell array in the global store whose two
 * arrays are in memory and unpacked, the length's block made too. Such a
 * line is read and written here, its arrays' counts moved as their puts
 * would; any other line goes through the arrays' puts. A dictionary's filing
 * appends to its nodes several times a key, and the puts' checks and block
 * lookups were most of an append. */
struct cell_line_slots {
    unsigned int *len;
    int64_t *pos;
};

static inline bool _f_cell_array_line_slots(CELL_ARRAY *pcarr, unsigned int iline, cell_line_slots *s)
{
    ARRAY *plen = pcarr->pcell_len_arr, *paddr = pcarr->pcell_address_arr;
    if (pcarr->is_tmp == QV_YES || iline >= pcarr->cell_count || plen->all_in_memory != QV_YES ||
        paddr->all_in_memory != QV_YES || plen->bit_level_compression == QV_YES || plen->big_val_alloc == 0 ||
        paddr->big_val_alloc == 0)
        return false;
    const unsigned int ilen = f_array_div(plen->priv->block_div, iline);
    if (ilen >= plen->block_count) return false;
    const unsigned int ipos = f_array_div(paddr->priv->block_div, iline);
    QV_ASSERT(ipos < paddr->block_count); /* the line is covered */
    s->len = plen->big_val_list[ilen] + (iline - ilen * plen->priv->block_size);
    s->pos = paddr->cell_pos_list[ipos] + (iline - ipos * paddr->priv->block_size);
    return true;
}

/* Appends k elements to the list at a line; returns the list's first element.
 * A list of n elements has room for f_get_mem_step(n) (a power of two): a
 * list that would outgrow it moves to a cell of the room of its new length.
 * The elements are written first, then a moved cell's position, then the
 * length, which readers load first. */
template <typename T>
static T *_f_cell_array_append_n(CELL_ARRAY *pcarr, unsigned int iline, const T *vals, unsigned int k)
{
    const int64_t width = sizeof(T);
    ARRAY *plen = pcarr->pcell_len_arr;
    ARRAY *paddr = pcarr->pcell_address_arr;
    cell_line_slots in_place;
    const bool direct = _f_cell_array_line_slots(pcarr, iline, &in_place);
    const bool new_line = iline >= pcarr->cell_count;
    const unsigned int n = direct     ? __atomic_load_n(in_place.len, __ATOMIC_RELAXED)
                           : new_line ? 0
                                      : f_array_get(plen, iline);
    const unsigned int room = n == 0 ? 0 : f_get_mem_step(n);
    /* the line's cell as it is */
    auto current = [&]() {
        return (T *)(direct ? _f_cell_store_at(*in_place.pos) : f_array_get_pointer(paddr, iline, pcarr));
    };
    T *cell;
    bool moved = false;
    int64_t pos = 0;
    if (n + k <= room) {
        cell = current();
    } else {
        const unsigned int cap = f_get_mem_step(n + k);
        cell = (T *)_f_cell_array_malloc(pcarr, cap, width, &pos);
        if (n) memcpy(cell, current(), n * sizeof(T));
        pcarr->size += width * (cap - room);
        moved = true;
    }
    memcpy(cell + n, vals, k * sizeof(T));
    if (direct) {
        if (moved) {
            __atomic_store_n(in_place.pos, pos, __ATOMIC_RELEASE);
            _f_array_cover_line(paddr, iline);
        }
        __atomic_store_n(in_place.len, n + k, __ATOMIC_RELEASE);
        _f_array_cover_line(plen, iline);
    } else {
        if (moved) f_array_put_cell_pos_at_line(paddr, iline, pos);
        f_array_put_at_line(plen, iline, n + k);
    }
    if (new_line)
        _f_cell_array_note_line(pcarr, iline);
    else if (iline > pcarr->iline_max)
        __atomic_store_n(&pcarr->iline_max, iline, __ATOMIC_RELEASE);
    return cell;
}

unsigned int *_f_cell_array_put_u_ints(CELL_ARRAY *pcarr, unsigned int iline, const unsigned int *vals,
                                       unsigned int k)
{
    if (pcarr->is_u_int_only != QV_YES) _f_cell_array_wrong_kind(pcarr, QV_LOG_CELL_ARRAY_PUT);
    return _f_cell_array_append_n<unsigned int>(pcarr, iline, vals, k);
}

void _f_cell_array_put_u_shorts(CELL_ARRAY *pcarr, unsigned int iline, const unsigned short *vals,
                                unsigned int k)
{
    if (pcarr->is_u_short_only != QV_YES) _f_cell_array_wrong_kind(pcarr, QV_LOG_CELL_ARRAY_PUT_U_SHORT);
    _f_cell_array_append_n<unsigned short>(pcarr, iline, vals, k);
}

void f_cell_array_put_u_int(CELL_ARRAY *pcarr, unsigned int iline, unsigned int val)
{
    _f_cell_array_put_u_ints(pcarr, iline, &val, 1);
}

void f_cell_array_put_u_short(CELL_ARRAY *pcarr, unsigned int iline, unsigned short val)
{
    _f_cell_array_put_u_shorts(pcarr, iline, &val, 1);
}

/* the description written before a list read of a text cell array fails */
static void _f_cell_array_log(CELL_ARRAY *pcarr)
{
    const unsigned int id = QV_LOG_CELL_ARRAY_LOG, lvl = 9;
    f_log("-- ", -1, id, lvl);
    f_log_s("name : %s ", pcarr->name, id, lvl);
    f_log_s("option : %s ", pcarr->option, id, lvl);
    f_log("object_id : %s ", (int)pcarr->object_id, id, lvl);
    f_log("is_char_only : %s ", (int)pcarr->is_char_only, id, lvl);
    f_log("cell_count : %s ", (int)pcarr->cell_count, id, lvl);
    f_log("iline_max : %s ", (int)pcarr->iline_max, id, lvl);
    if (pcarr->cell_count == 0) {
        f_log("  -> empty   ", -1, id, lvl);
        return;
    }
    f_log("values :  ", -1, id, lvl);
    for (unsigned int i = 0; i <= 10 && i < pcarr->cell_count; i++) {
        unsigned int n = f_array_get(pcarr->pcell_len_arr, i);
        const char *txt = n ? f_array_get_pointer(pcarr->pcell_address_arr, i, pcarr) : "";
        fn_log("  -> %u : %.*s ", i, (int)n, txt);
    }
    f_log("  ... ", -1, id, lvl);
    f_log("-- ", -1, id, lvl);
}

/* the six lines written before a read beyond cell_count fails */
static void _f_cell_array_log_beyond(CELL_ARRAY *pcarr, unsigned int iline)
{
    f_log_s("iline : %s", qv_num_text(iline).s, QV_LOG_GLOBAL, 10);
    f_log_s("entry_count : %s", qv_num_text(pcarr->pcell_len_arr->small_val_pos).s, QV_LOG_GLOBAL, 10);
    f_log_s("iline_max : %s", qv_num_text(pcarr->iline_max).s, QV_LOG_GLOBAL, 10);
    f_log_s("cell_count : %s", qv_num_text(pcarr->cell_count).s, QV_LOG_GLOBAL, 10);
    f_log("cell_array_pos : %s", (int)pcarr->cell_array_pos, QV_LOG_GLOBAL, 10);
    f_log_s("name : %s", pcarr->name, QV_LOG_GLOBAL, 10);
}

CELL *f_cell_array_get(CELL *pcell, CELL_ARRAY *pcarr, unsigned int iline)
{
    QV_ASSERT(pcell->init_o != QV_YES); /* a work object owns its val buffer */
    if (iline >= pcarr->cell_count) {
        if (pcarr->error_allowed != QV_YES) {
            _f_cell_array_log_beyond(pcarr, iline);
            f_error(QV_LOG_CELL_ARRAY_GET, QV_ERR_INTERNAL);
        }
        pcell->len = 0;
        pcell->val = NULL;
        pcell->val_us = NULL;
        return pcell;
    }
    if (pcarr->is_char_only == QV_YES) {
        _f_cell_array_log(pcarr);
        f_error(QV_LOG_CELL_ARRAY_GET, QV_ERR_UNKNOWN_STATEMENT);
    }
    pcell->len = f_array_get(pcarr->pcell_len_arr, iline);
    char *p = pcell->len ? f_array_get_pointer(pcarr->pcell_address_arr, iline, pcarr) : NULL;
    if (pcarr->is_u_short_only == QV_YES)
        pcell->val_us = (unsigned short *)p;
    else
        pcell->val = (unsigned int *)p;
    return pcell;
}

static void _f_cell_array_unfit_reader(const char *why, CELL_ARRAY *pcarr)
{
    f_log_s(why, pcarr->name, QV_LOG_GLOBAL, 10);
    f_error(QV_LOG_CELL_ARRAY_GET_O, QV_ERR_INTERNAL);
}

CELL *f_cell_array_get_o(CELL *pcell, CELL_ARRAY *pcarr, unsigned int iline)
{
    if (pcarr->f_yn == 'y') {
        f_f_path_get(pcell, pcarr, iline);
        return pcell;
    }
    if (iline >= pcarr->cell_count) {
        if (pcarr->error_allowed != QV_YES) {
            _f_cell_array_log_beyond(pcarr, iline);
            f_error(QV_LOG_CELL_ARRAY_GET_O, QV_ERR_INTERNAL);
        }
        f_cell_array_get_o_from_str(pcell, "", 0);
        return pcell;
    }
    if (pcarr->is_char_only != QV_YES)
        _f_cell_array_unfit_reader("name : %s, pcarr->is_char_only == FALSE", pcarr);
    if (pcell->set_str != QV_YES) _f_cell_array_unfit_reader("name : %s, pcell->set_str == FALSE", pcarr);
    if (pcell->init_o != QV_YES) _f_cell_array_unfit_reader("name : %s, pcell->init_o == FALSE", pcarr);
    unsigned int n = f_array_get(pcarr->pcell_len_arr, iline);
    const char *txt = n ? f_array_get_pointer(pcarr->pcell_address_arr, iline, pcarr) : "";
    f_cell_array_get_o_from_str(pcell, txt, n);
    return pcell;
}

int64_t f_cell_array_get_str_len(CELL_ARRAY *pcarr, unsigned int pos1, unsigned int pos2)
{
    if (pcarr->cell_count == 0) return 0;
    int64_t total = 0;
    for (unsigned int i = pos1; i <= pos2 && i <= pcarr->iline_max; i++)
        total += f_array_get(pcarr->pcell_len_arr, i);
    return total;
}

char *f_cell_array_join3(CELL_ARRAY *pcarr, char c, unsigned int start)
{
    if (pcarr->cell_count == 0) return NULL;
    size_t room = pcarr->iline_max + (size_t)f_cell_array_get_str_len(pcarr, 0, pcarr->iline_max) + 2;
    char *out = (char *)f_mem_malloc(SMALL_OBJECT3_ID, room);
    size_t at = 0;
    for (unsigned int i = start; i <= pcarr->iline_max; i++) {
        unsigned int n = f_array_get(pcarr->pcell_len_arr, i);
        if (n) memcpy(out + at, f_array_get_pointer(pcarr->pcell_address_arr, i, pcarr), n);
        at += n;
        out[at++] = c;
    }
    QV_ASSERT(at < room);
    out[at] = '\0';
    return out;
}

char *f_cell_array_join2(CELL_ARRAY *pcarr, char c)
{
    return f_cell_array_join3(pcarr, c, 0);
}

char *f_cell_array_join(CELL_ARRAY *pcarr)
{
    return f_cell_array_join2(pcarr, ' ');
}

int64_t f_cell_array_size(CELL_ARRAY *pcarr)
{
    if (!pcarr) return 0;
    int64_t total = pcarr->size;
    if (pcarr->pcell_len_arr) total += f_array_size(pcarr->pcell_len_arr);
    if (pcarr->pcell_address_arr) total += f_array_size(pcarr->pcell_address_arr);
    return total;
}

static void _f_cell_array_free_tmp_store(CELL_ARRAY *pcarr)
{
    for (unsigned int i = 0; i < pcarr->TMP_CELL_BLOCK_LIST_POS; i++) free(pcarr->TMP_CELL_BLOCK_LIST[i]);
    {
        qv_mutex_guard lock(MEMORY_MUTEX);
        MEM_ALLOCATED[CELL_BLOCK_TMP_ID] -= pcarr->TMP_MEM_ALLOCATED;
    }
    f_mem_free(SMALL_OBJECT_ID, pcarr->TMP_CELL_BLOCK_LIST, pcarr->TMP_CELL_STORE_LEN * sizeof(char *));
    pcarr->TMP_CELL_BLOCK_LIST = NULL;
    pcarr->TMP_CELL_BLOCK = NULL;
    pcarr->TMP_CELL_BLOCK_LIST_POS = pcarr->TMP_CELL_STORE_LEN = 0;
    pcarr->TMP_MEM_ALLOCATED = pcarr->TMP_CELL_STORE_POS = 0;
}

static void _f_cell_array_free_sparse_text(CELL_ARRAY *pcarr)
{
    f_low_free_string_and_set_null(&pcarr->f_path);
    if (pcarr->f_file) fclose(pcarr->f_file);
    pcarr->f_file = NULL;
    for (int64_t i = 0; pcarr->f_buffer && i < pcarr->f_buffer_pos; i++)
        f_low_free_string(pcarr->f_buffer[i]);
    f_mem_free(SMALL_OBJECT_ID, pcarr->f_buffer, (size_t)pcarr->f_buffer_len * sizeof(char *));
    f_mem_free(SMALL_OBJECT_ID, pcarr->f_iline_2_type, (size_t)pcarr->f_iline_len);
    f_mem_free(SMALL_OBJECT_ID, pcarr->f_iline_2_pos, (size_t)pcarr->f_iline_len * sizeof(int64_t));
    f_mem_free(SMALL_OBJECT_ID, pcarr->f_iline_2_len, (size_t)pcarr->f_iline_len * sizeof(int));
    pcarr->f_buffer = NULL;
    pcarr->f_iline_2_type = NULL;
    pcarr->f_iline_2_pos = NULL;
    pcarr->f_iline_2_len = NULL;
    pcarr->f_buffer_pos = pcarr->f_buffer_len = pcarr->f_iline_len = 0;
}

/* Releases everything but the cells of the global store; a listed slot is
 * marked free last, under the list's mutex alone (no other lock is held then). */
void f_cell_array_drop(CELL_ARRAY *pcarr)
{
    if (!pcarr || pcarr->is_drop == QV_YES) return;
    f_low_free_string_and_set_null(&pcarr->option);
    f_array_drop(pcarr->pcell_len_arr);
    f_array_drop(pcarr->pcell_address_arr);
    pcarr->pcell_len_arr = pcarr->pcell_address_arr = NULL;
    pcarr->cell_count = 0;
    if (pcarr->is_tmp == QV_YES) _f_cell_array_free_tmp_store(pcarr);
    f_low_free_string_and_set_null(&pcarr->name);
    _f_cell_array_free_sparse_text(pcarr);
    if (pcarr->is_tmp == QV_YES) {
        pcarr->is_drop = QV_YES;
        free(pcarr);
        return;
    }
    qv_mutex_guard lock(GLOBAL_MUTEX_CELL_ARRAY);
    f_slot_list_release(&CELL_ARRAY_SLOTS, pcarr);
}

std::string f_cell_array_get_text(CELL_ARRAY *pcarr, unsigned int iline)
{
    CELL cell;
    f_cell_init_o(&cell, QV_YES, QV_NO);
    f_cell_array_get_o(&cell, pcarr, iline);
    std::string text = cell.str ? cell.str : "";
    f_cell_drop_o(&cell);
    return text;
}

std::vector<std::string> f_words(CELL_ARRAY *words)
{
    std::vector<std::string> out;
    if (words == NULL || words->pcell_len_arr == NULL) return out;
    unsigned int count = words->pcell_len_arr->small_val_pos;
    out.reserve(count);
    CELL cell;
    f_cell_init_o(&cell, QV_YES, QV_NO);
    for (unsigned int i = 0; i < count; i++) {
        f_cell_array_get_o(&cell, words, i);
        out.emplace_back(cell.str ? cell.str : "", cell.str ? cell.len_not_comp : 0);
    }
    f_cell_drop_o(&cell);
    return out;
}

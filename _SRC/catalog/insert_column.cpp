/* The value side of insert: a value's ival in its col_type (added when new),
 * the column threads that turn one batch into ivals, the waves that run them
 * so that no two threads of a wave write the same dictionary, and the line
 * limit of tables and relation matrices. */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string_view>

#include "catalog/insert_int.h"

/* ---------------------------------------------------------------- line limits */

static void _f_u_int_limit_hit(void)
{
    f_log("unsigned int limit reached : %s billion, quelvanix will stop", 4, QV_LOG_GLOBAL, 10);
    printf("unsigned int limit hit : %u billion, quelvanix will stop\n", 4u);
    fflush(stdout);
    f_exit(-1);
}

void f_check_u_int_limit(unsigned int line_count, unsigned int add_line_count)
{
    if ((uint64_t)line_count + add_line_count >= (uint64_t)U_INT_LIMIT + 10) _f_u_int_limit_hit();
}

void f_check_u_int_limit2(unsigned int line_count)
{
    f_check_u_int_limit(line_count, 0);
}

/* ---------------------------------------------------------------- value conversion */

/* the value of n bytes of plain decimal text taken whole; false for any other
 * form (a sign '+', blanks, hexadecimal, out of range), which strtod reads.
 * std::from_chars rounds exactly as strtod does. */
static bool _f_plain_number(const char *text, size_t n, double *pv)
{
    std::from_chars_result r = std::from_chars(text, text + n, *pv);
    return r.ec == std::errc() && r.ptr == text + n;
}

/* a text of n bytes that reads wholly as a number (blanks around it allowed),
 * or "nan" */
static bool _f_reads_as_number(const char *text, size_t n)
{
    double v;
    if (_f_plain_number(text, n, &v)) return !std::isnan(v) || strcmp(text, "nan") == 0;
    char *end = NULL;
    v = strtod(text, &end);
    if (end == text || std::isnan(v)) return false;
    while (*end == ' ' || *end == '\t') end++;
    return *end == '\0';
}

/* the cell's text as its col_type's dictionary key: numbers in their printed form */
static void _f_number_key(CELL *pcell_o)
{
    char scratch[64];
    size_t n = pcell_o->len_not_comp;
    char *copy = n < sizeof scratch ? scratch : (char *)f_mem_malloc(SMALL_OBJECT_ID, n + 1);
    memcpy(copy, pcell_o->str, n + 1);
    unsigned int was_number = pcell_o->is_number;
    pcell_o->is_number = QV_YES;
    f_cell_array_get_o_from_str(pcell_o, copy, (unsigned int)n);
    pcell_o->is_number = was_number;
    if (copy != scratch) f_mem_free(SMALL_OBJECT_ID, copy, n + 1);
}

#define INTEGER_KEY_DIGITS 15u /* every integer of that many digits is a double exactly */
#define INTEGER_KEY_PRECISION 32u

/* the value of a key printed from an integral number (digits, then
 * possibly the point and zeros), which needs no number reading; false for
 * any other text */
static bool _f_integral_key(const char *text, size_t n, double *pv)
{
    size_t digits = 0;
    uint64_t v = 0;
    for (; digits < n && digits <= INTEGER_KEY_DIGITS && text[digits] >= '0' && text[digits] <= '9'; digits++)
        v = v * 10 + (uint64_t)(text[digits] - '0');
    if (digits == 0 || digits > INTEGER_KEY_DIGITS) return false;
    if (digits < n && text[digits] != '.') return false;
    for (size_t i = digits + 1; i < n; i++)
        if (text[i] != '0') return false;
    *pv = (double)v;
    return true;
}

/* a new value's number or text, stored at its ival; 0 or 221 */
static unsigned int _f_store_new_value(COL_TYPE *ct, CELL *pcell_o, unsigned int ival)
{
    if (ct->is_number == QV_YES) {
        double v = 0.0;
        const char *text = pcell_o->str;
        const size_t n = pcell_o->len_not_comp;
        if (!_f_integral_key(text, n, &v) && strcmp(text, "nan") != 0 && !_f_plain_number(text, n, &v))
            v = strtod(text, NULL);
        f_array_put_float_at_line(ct->pival_to_float_val, ival, (float)v);
        return 0;
    }
    unsigned int err = 0;
    if (ct->pival_to_val) f_cell_array_put_string2(ct->pival_to_val, ival, pcell_o->str, &err);
    return err;
}

/* IVAL_NOT_FOUND for a key a cell-store block holds, else IVAL_ERROR with 2xx */
static unsigned int _f_key_fits(const CELL *pcell_o, unsigned int *perr_code)
{
    if ((int64_t)pcell_o->len_not_comp >= (int64_t)CELL_BLOCK_INCREMENT_SIZE) {
        /* no cell-store block holds it: refused before the dictionary keeps any of it */
        f_log("  -> value longer than a cell-store block : %s bytes", (int)pcell_o->len_not_comp,
              QV_LOG_GLOBAL, 10);
        *perr_code = QV_ERR_TOO_LARGE;
        return IVAL_ERROR;
    }
    return IVAL_NOT_FOUND;
}

unsigned int f_value_key(COL_TYPE *ct, CELL *pcell_o, unsigned int *perr_code)
{
    const char *text = pcell_o->str;
    if (!text || strcmp(text, "null") == 0) return IVAL_NULL;
    if (ct->is_number == QV_YES && text[0] != '\0') {
        if (!_f_reads_as_number(text, pcell_o->len_not_comp)) {
            *perr_code = QV_ERR_NOT_A_NUMBER;
            return IVAL_ERROR;
        }
        _f_number_key(pcell_o);
    }
    return _f_key_fits(pcell_o, perr_code);
}

/* The printed form of a plain integer text (digits, no leading zero), made
 * without reading it as a number: its digits, then the point and
 * FLOAT_PRECISION zeros the fixed format prints behind an integral double.
 * 0 for any other text, which the number reading takes. */
static size_t _f_integer_key(const char *text, size_t n, char *out)
{
    if (n == 0 || n > INTEGER_KEY_DIGITS || FLOAT_PRECISION > INTEGER_KEY_PRECISION) return 0;
    if (text[0] == '0' && n > 1) return 0;
    for (size_t i = 0; i < n; i++)
        if (text[i] < '0' || text[i] > '9') return 0;
    memcpy(out, text, n);
    if (FLOAT_PRECISION == 0) return n;
    out[n] = '.';
    memset(out + n + 1, '0', FLOAT_PRECISION);
    return n + 1 + FLOAT_PRECISION;
}

unsigned int f_text_key(COL_TYPE *ct, CELL *pcell_o, const char *text, size_t n, unsigned int *perr_code)
{
    char printed[INTEGER_KEY_DIGITS + 1 + INTEGER_KEY_PRECISION];
    size_t len = ct->is_number == QV_YES ? _f_integer_key(text, n, printed) : 0;
    if (len == 0) {
        f_cell_array_get_o_from_str(pcell_o, text, (unsigned int)n);
        return f_value_key(ct, pcell_o, perr_code);
    }
    unsigned int was_number = pcell_o->is_number;
    pcell_o->is_number = QV_NO; /* the key is printed already */
    f_cell_array_get_o_from_str(pcell_o, printed, (unsigned int)len);
    pcell_o->is_number = was_number;
    return _f_key_fits(pcell_o, perr_code);
}

unsigned int f_key_to_ival(COL_TYPE *ct, CELL *pcell_o, unsigned int *perr_code)
{
    INDEX *ind = ct->pind_val_to_ival;
    unsigned int count_before = ind->lval_count;
    unsigned int ival = f_ind_index(pcell_o, ind, 0, 0);
    if (ival == IVAL_ERROR) { /* the statement fails, the server goes on */
        f_log_s("f_ind_index error, index: %s", ind->name, QV_LOG_GLOBAL, 10);
        *perr_code = QV_ERR_INTERNAL;
        return IVAL_ERROR;
    }
    if (ind->lval_count > count_before) {
        unsigned int err = _f_store_new_value(ct, pcell_o, ival);
        if (err) {
            *perr_code = err;
            return IVAL_ERROR;
        }
    }
    return ival;
}

unsigned int f_key_claim(COL_TYPE *ct, CELL *pcell_o, unsigned int *pto_file, unsigned int *perr_code,
                         const IND_KEY_HASH *h)
{
    INDEX *ind = ct->pind_val_to_ival;
    unsigned int ival = f_ind_claim(pcell_o, ind, pto_file, h, QV_YES);
    if (ival == IVAL_ERROR) {
        f_log_s("f_ind_index error, index: %s", ind->name, QV_LOG_GLOBAL, 10);
        *perr_code = QV_ERR_INTERNAL;
        return IVAL_ERROR;
    }
    if (*pto_file == QV_YES) {
        unsigned int err = _f_store_new_value(ct, pcell_o, ival);
        if (err) {
            *perr_code = err;
            return IVAL_ERROR;
        }
    }
    return ival;
}

unsigned int f_add_val_to_col_type2(COL_TYPE *ct, CELL *pcell_o, unsigned int *perr_code,
                                    unsigned int possible_ival)
{
    if (possible_ival != IVAL_NOT_FOUND) return possible_ival;
    unsigned int ival = f_value_key(ct, pcell_o, perr_code);
    return ival == IVAL_NOT_FOUND ? f_key_to_ival(ct, pcell_o, perr_code) : ival;
}

unsigned int f_add_val_to_col_type(COL_TYPE *ct, CELL *pcell_o, unsigned int *perr_code)
{
    return f_add_val_to_col_type2(ct, pcell_o, perr_code, IVAL_NOT_FOUND);
}

/* ---------------------------------------------------------------- column threads */

#define HUGE_PAGE_BYTES (2u << 20)

size_t f_seen_slot_count(size_t lines)
{
    size_t count = SEEN_SLOTS_MIN;
    while (count < SEEN_SLOTS && count < 2 * lines) count *= 2;
    return count;
}

SEEN_SLOT *f_seen_slots_new(size_t count)
{
    QV_ASSERT(count >= SEEN_SLOTS_MIN && count <= SEEN_SLOTS && (count & (count - 1)) == 0);
    size_t bytes = count * sizeof(SEEN_SLOT);
    const bool big = bytes >= HUGE_PAGE_BYTES; /* whole huge pages, else whole cache lines */
    if (big) bytes = (bytes + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
    void *slots = aligned_alloc(big ? HUGE_PAGE_BYTES : 64, bytes);
    if (!slots) f_error(QV_LOG_GLOBAL, QV_ERR_OUT_OF_MEMORY);
    f_mem_prefer_huge_pages(slots, bytes);
    memset(slots, 0, bytes);
    return (SEEN_SLOT *)slots;
}

void f_insert_log_bad_value(COL_TYPE *ct, unsigned int line, const char *text)
{
    f_log_s("  -> col_type : %s ", ct->col_type_name, QV_LOG_GLOBAL, 10);
    f_log("  -> line number : %s ", (int)line, QV_LOG_GLOBAL, 10);
    f_log_s("  -> invalid number : %s ", text, QV_LOG_GLOBAL, 10);
}

int f_get_col_type_insert_pos(TABLE *table, const char *ct)
{
    if (table != NULL && table->is_big_table != QV_YES) return -1;
    return f_force_value_pos(ct);
}

/* the ival of the column's forced value in a big table, or 6 when it has none */
static unsigned int _f_forced_ival(TABLE *t, COL_TYPE *ct, CELL *cell, unsigned int *perr_code)
{
    int pos = f_get_col_type_insert_pos(t, ct->col_type_name);
    if (pos < 0) return IVAL_NOT_FOUND;
    const char *text = INSERT_FORCE_VALUES_VAL[pos];
    f_cell_array_get_o_from_str(cell, text, (unsigned int)strlen(text));
    unsigned int ival = f_add_val_to_col_type(ct, cell, perr_code);
    if (*perr_code == QV_ERR_NOT_A_NUMBER) f_insert_log_bad_value(ct, 0, text);
    return ival;
}

/* the ival of one line's text */
static unsigned int _f_line_ival(COL_TYPE *ct, const char *text, CELL *cell, SeenTexts &seen,
                                 unsigned int *perr_code)
{
    size_t len = strlen(text);
    SEEN_SLOT *s = seen.slot(text, len);
    if (s && seen.holds(s, text, len, 1)) return s->ival;
    unsigned int ival = f_text_key(ct, cell, text, len, perr_code);
    if (ival == IVAL_NOT_FOUND) ival = f_key_to_ival(ct, cell, perr_code);
    if (s && *perr_code == 0) seen.keep(s, text, len, 1, ival);
    return ival;
}

void *f_insert_column(void *pparam)
{
    INSERT_THREAD_PARAM *pp = (INSERT_THREAD_PARAM *)pparam;
    TABLE *t = pp->ptable;
    COL_TYPE *ct = t->pcol_type_list[pp->col_pos];
    ARRAY *column = t->piline_to_ival_list[pp->col_pos];
    f_log_s("update column : %s ", cat_col_name(t, pp->col_pos).c_str(), QV_LOG_INSERT_COLUMN, 3);
    CELL cell, raw;
    f_cell_init_o(&cell, QV_YES, QV_YES);
    f_cell_init_o(&raw, QV_YES, QV_NO);
    SeenTexts seen(ct, pp->line_loaded);
    unsigned int forced = _f_forced_ival(t, ct, &cell, &pp->err_code);
    for (unsigned int line = 0; line < pp->line_loaded && pp->err_code == 0; line++) {
        unsigned int ival = forced;
        if (forced == IVAL_NOT_FOUND) {
            const char *text = f_insert_line_text(pp, line, &raw, &ival);
            if (ival == IVAL_NOT_FOUND) ival = _f_line_ival(ct, text, &cell, seen, &pp->err_code);
            if (pp->err_code == QV_ERR_NOT_A_NUMBER) f_insert_log_bad_value(ct, line, text);
        }
        if (pp->err_code == 0) pp->err_code = f_array_put(column, ival);
    }
    f_cell_drop_o(&raw);
    f_cell_drop_o(&cell);
    return NULL;
}

/* ---------------------------------------------------------------- waves */

/* a column thread: an exception fails the column, so that the statement answers an error */
static void *_f_column_thread(void *param)
{
    try {
        return f_insert_column(param);
    } catch (const std::exception &e) {
        f_log_s("insert column ended by an exception: %s", e.what(), QV_LOG_GLOBAL, 10);
        ((INSERT_THREAD_PARAM *)param)->err_code = QV_ERR_INTERNAL;
        return NULL;
    }
}

/* Starts the column's thread; a thread that cannot start (the system is out of
 * threads) is not fatal: the column runs on the calling thread instead, which
 * is safe because no other column of the wave fills its col_type. */
static bool _f_start_column_thread(pthread_t *thread, INSERT_THREAD_PARAM *param)
{
    int rc = pthread_create(thread, NULL, _f_column_thread, param);
    if (rc == 0) return true;
    f_log_s("pthread_create (insert) returned an error, the column is filled by the statement's thread, "
            "pthread_create error : %s",
            strerror(rc), QV_LOG_GLOBAL, 10);
    f_insert_column(param);
    return false;
}

/* Each wave fills at once the columns whose col_types differ; the thread
 * records belong to the statement, so concurrent inserts share nothing here. */
static unsigned int _f_column_waves(TABLE *ptable, unsigned int line_loaded, CELL_ARRAY_LIST *batch,
                                    TABLE_CSV *file_fast, SQL_PARAM *p)
{
    std::vector<bool> done(ptable->col_count, false);
    std::vector<INSERT_THREAD_PARAM> params;
    std::vector<pthread_t> threads;
    std::vector<bool> started;
    for (unsigned int left = ptable->col_count; left > 0;) {
        std::vector<COL_TYPE *> taken;
        params.clear();
        for (unsigned int c = 0; c < ptable->col_count && params.size() < INSERT_THREAD_LIST_LEN; c++) {
            COL_TYPE *ct = ptable->pcol_type_list[c];
            if (done[c] || std::find(taken.begin(), taken.end(), ct) != taken.end()) continue;
            params.push_back({ptable, batch, line_loaded, c, 0, p, file_fast});
            taken.push_back(ct);
            done[c] = true;
            left--;
        }
        const size_t wave = params.size();
        threads.assign(wave, pthread_t());
        started.assign(wave, false);
        f_log("running %s insert threads", (int)wave, QV_LOG_INSERT, 10);
        for (size_t i = 0; i < wave; i++) started[i] = _f_start_column_thread(&threads[i], &params[i]);
        for (size_t i = 0; i < wave; i++)
            if (started[i]) pthread_join(threads[i], NULL);
        for (size_t i = 0; i < wave; i++)
            if (params[i].err_code) return params[i].err_code;
    }
    return 0;
}

/* one thread per column on a single core; the parallel encoder, which gives the
 * same result, everywhere else */
unsigned int f_insert_waves(TABLE *ptable, unsigned int line_loaded, CELL_ARRAY_LIST *batch,
                            TABLE_CSV *file_fast, SQL_PARAM *p, InsertFiler *filer, InsertTeam *team,
                            CsvAhead *next)
{
    if (CPU_COUNT <= 1) {
        f_insert_filer_wait(filer, NULL); /* the column threads walk the tries */
        return _f_column_waves(ptable, line_loaded, batch, file_fast, p);
    }
    return f_insert_encode(ptable, line_loaded, batch, file_fast, p, filer, team, next);
}

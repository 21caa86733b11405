/* The select pool: taking a select record, its statuses, the result arrays made
 * before a run, and the release of its working memory. Released slots go to a
 * free list and are taken again; a finished select (status 1) stays a reply-cache
 * entry until it is dropped, and is pushed out, oldest first, only when every
 * other slot is in use. */
#include <cassert>
#include <cstring>

#include "select/select_int.h"

// Hands out select records from a fixed array and takes them back. f_take_select claims a slot at
// status 0, f_init_resultset adds the result arrays, and f_drop_select2 frees the working memory
// before the status moves to finished or released. GLOBAL_SELECT guards the free list, status,
// view positions and the run and sender counts; functions ending in _locked expect the caller to
// hold it. sending_count keeps a reply and its slot alive until the last session has sent it.
SELECT *GLOBAL_SELECT_LIST = NULL;
unsigned int GLOBAL_SELECT_LIST_LEN = 0;
// High-water mark: slots at or above it have not been handed out yet, so scans of the pool stop
// here.
unsigned int GLOBAL_SELECT_POS = 0;
pthread_mutex_t GLOBAL_SELECT = PTHREAD_MUTEX_INITIALIZER;
unsigned int GLOBAL_SELECT_SEQUENCE = 0;
static unsigned int *select_free_list = NULL; /* released slot numbers, a stack */
static unsigned int select_free_len = 0;

#define QV_FATAL_SELECT_POOL 756u

/* frees the select and where pools (only where no statement can hold a record) */
void f_free_select_lists(void)
{
    free(GLOBAL_SELECT_LIST);
    free(select_free_list);
    free(GLOBAL_WHERE_LIST);
    GLOBAL_SELECT_LIST = NULL;
    select_free_list = NULL;
    GLOBAL_WHERE_LIST = NULL;
    GLOBAL_SELECT_LIST_LEN = GLOBAL_SELECT_POS = GLOBAL_WHERE_LIST_LEN = GLOBAL_WHERE_POS = 0;
}

void f_init_select_lists(unsigned int select_list_len)
{
    /* pages stay unbacked until a slot is used */
    GLOBAL_SELECT_LIST = (SELECT *)calloc(select_list_len, sizeof(SELECT));
    // One entry per slot, so the stack has room even when every slot is released, provided none is
    // pushed twice.
    select_free_list = (unsigned int *)calloc(select_list_len, sizeof(unsigned int));
    if (GLOBAL_SELECT_LIST == NULL || select_free_list == NULL) f_error(QV_LOG_GLOBAL, QV_ERR_OUT_OF_MEMORY);
    GLOBAL_SELECT_LIST_LEN = select_list_len;
    GLOBAL_SELECT_POS = 0;
    select_free_len = 0;
    f_init_where_list();
}

/* the reply, key and text of a record are freed and its slot goes to the free
 * list; a record being sent keeps them until its last sender is done */
void f_select_release_locked(SELECT *psel)
{
    // The status changes even while the reply is being sent, so the record stops being a cache
    // entry at once. The sender that brings sending_count to 0 calls this again, and only then are
    // the strings freed and the slot pushed.
    psel->status = QV_STATUS_RELEASED;
    if (psel->sending_count > 0) return;
    f_low_free_string(psel->hash_value);
    f_low_free_string(psel->response);
    f_low_free_string(psel->cache_text);
    f_low_free_string(psel->login_user);
    psel->hash_value = psel->response = psel->cache_text = psel->login_user = NULL;
    assert(select_free_len < GLOBAL_SELECT_LIST_LEN);
    select_free_list[select_free_len++] = psel->select_pos;
}

/* a slot when the free list and the high-water mark are exhausted: the oldest
 * cache entry that nobody is sending; -1 when every slot is in use */
static int _f_evict_cache_entry_locked(void)
{
    // Takes the first match in slot order. Records at status 0 are still in use and are passed
    // over.
    for (unsigned int i = 0; i < GLOBAL_SELECT_POS; i++) {
        SELECT *s = &GLOBAL_SELECT_LIST[i];
        if (s->status != QV_STATUS_VALID || s->sending_count > 0) continue;
        f_select_release_locked(s);
        // The release has just pushed this slot, as sending_count was 0, so popping the top
        // returns the same slot under the same lock.
        return (int)select_free_list[--select_free_len];
    }
    return -1;
}

// hash_value is stored as passed and freed when the record is released, so the caller gives it up.
// A fn_res or pwhere passed in stays with its owner.
SELECT *f_take_select(SQL_PARAM *p, char *hash_value, const char *SQL_ori, struct fn_result *fn_res,
                      WHERE *pwhere)
{
    int slot = -1;
    {
        qv_mutex_guard lock(GLOBAL_SELECT);
        // Released slots go first, then fresh ones, and a cached reply is given up last. With a
        // list length of 100 the fresh slots run from 0 to 98.
        if (select_free_len > 0)
            slot = (int)select_free_list[--select_free_len];
        else if (GLOBAL_SELECT_POS + 1 < GLOBAL_SELECT_LIST_LEN)
            slot = (int)GLOBAL_SELECT_POS++;
        else
            slot = _f_evict_cache_entry_locked();
        if (slot < 0) {
            f_log("select pool full : %s slots in use", (int)GLOBAL_SELECT_LIST_LEN, QV_LOG_GLOBAL, 10);
            f_error(QV_LOG_GLOBAL, QV_FATAL_SELECT_POOL);
        }
        SELECT *psel = &GLOBAL_SELECT_LIST[slot];
        memset(psel, 0, sizeof *psel);
        // Position 0 would name a view. f_select_reads_view looks at each record with status 0, so
        // a new one must show -1 until its view is known.
        psel->view_pos = -1;
        psel->select_pos = (unsigned int)slot;
        psel->hash_value = hash_value;
        psel->cache_text = SQL_ori != NULL ? f_low_init_string(SQL_ori) : NULL;
        psel->driver_version = p != NULL ? p->driver_version : 0;
        psel->is_internal = p != NULL && p->is_internal == QV_YES ? QV_YES : QV_NO;
        psel->status = 0;
        psel->is_cb_buffer_yn = psel->cb_c_type = 'n';
        psel->cb_c_count = -1;
        psel->cache_epoch = f_reply_cache_epoch();
    }
    // The rest runs without the lock: the slot is off the free list and has status 0, so neither
    // another taker nor the eviction can pick it.
    SELECT *psel = &GLOBAL_SELECT_LIST[slot];
    /* the session's identity, fixed for the select's runs and its cache entry */
    psel->login_user = p != NULL && p->login_user != NULL ? f_low_init_string(p->login_user) : NULL;
    psel->login_iuser = f_end_user_ival(psel->login_user);
    psel->login_is_end_user = psel->login_iuser != IVAL_NOT_FOUND ? QV_YES : QV_NO;
    psel->size = psel->callback_limit = psel->sel_col_pos_ignored = -1;
    psel->sql_param = p;
    if (p != NULL) {
        psel->pre_parse = p->pre_parse;
        p->pre_parse = NULL; /* the select releases it */
        psel->qv_tag = p->qv_tag;
    }
    psel->fn_res = fn_res;
    psel->pwhere = pwhere;
    // Either argument marks the record as a borrower, and f_drop_select2 then clears both pointers
    // without freeing what they point to.
    psel->borrows_first_run = (fn_res != NULL || pwhere != NULL) ? QV_YES : QV_NO;
    psel->is_max_perf = QV_YES;
    psel->is_select_slow_yn = 'n';
    psel->has_callback = psel->is_select_all = psel->has_export = psel->has_between = QV_NO;
    psel->no_group_by = QV_NO;
    psel->psel_col_pos_to_alias = f_sel_text_list("SELECT.ALIAS");
    psel->psel_col_pos_to_formula = f_sel_text_list("SELECT.FORMULA");
    psel->psel_col_pos_to_lua_formula = f_sel_text_list("SELECT.LUA_FORMULA");
    psel->psel_col_pos_to_op_col_pos = f_sel_ival_lists("SELECT.OP_COL_POS");
    psel->pop_col_pos_to_infos = f_col_infos_factory();
    psel->pop_col_pos_to_op2 = f_sel_int_array("SELECT.OP2");
    psel->pop_col_pos_to_text = f_sel_text_list("SELECT.OP_COL_TEXT");
    psel->sel_col_pos_to_op2 = f_sel_int_array("SELECT.SEL_COL_OP2");
    psel->psel_gby_col_pos_to_gby_col_pos = f_sel_int_array("SELECT.GBY_COL_POS");
    psel->column_replaced_froms = (char **)calloc(QV_REPLACED_COLUMNS_LEN, sizeof(char *));
    psel->column_replaced_tos = (char **)calloc(QV_REPLACED_COLUMNS_LEN, sizeof(char *));
    return psel;
}

// Takes the lock because f_select_reads_view reads the position from other sessions.
void f_select_set_view_pos(SELECT *psel, int view_pos)
{
    qv_mutex_guard lock(GLOBAL_SELECT);
    psel->view_pos = view_pos;
}

void f_select_hold_child_views(SELECT *psel, const int *view_poses, unsigned int count)
{
    // The copy is made before locking, which keeps the allocation out of the locked section. A
    // count of 0 stores NULL and so clears an earlier list.
    int *poses = count > 0 ? (int *)f_calloc_ok(count, sizeof(int)) : NULL;
    if (count > 0) memcpy(poses, view_poses, count * sizeof(int));
    qv_mutex_guard lock(GLOBAL_SELECT);
    free(psel->child_view_poses);
    psel->child_view_poses = poses;
    psel->child_view_count = count;
}

static void _f_release_child_views_locked(SELECT *psel)
{
    free(psel->child_view_poses);
    psel->child_view_poses = NULL;
    psel->child_view_count = 0;
}

// True when the view is the record's own or one of the child views it holds.
static bool _f_holds_locked(const SELECT *s, int view_pos)
{
    if (s->view_pos == view_pos) return true;
    for (unsigned int k = 0; k < s->child_view_count; k++)
        if (s->child_view_poses[k] == view_pos) return true;
    return false;
}

void f_select_init_plain(SELECT *psel, CELL_ARRAY *words, TABLE *ptable_delete)
{
    // Prepares a record outside the pool, overwriting whatever it held without freeing it. Its
    // select_pos is the largest unsigned value, not a slot, so it must not reach
    // f_select_release_locked, which would push that number on the free list.
    memset(psel, 0, sizeof *psel);
    psel->pSQL_WORDS = words;
    psel->select_pos = (unsigned int)-1;
    psel->view_pos = 0;
    psel->ptable_delete = ptable_delete;
    psel->is_max_perf = QV_NO;
    psel->sel_col_pos_ignored = -1;
    psel->is_internal = QV_NO;
}

void f_select_free_plain(SELECT *psel)
{
    (void)psel; /* the words belong to the statement */
}

static void _f_set_status_locked(SELECT *psel, unsigned int status)
{
    // A record already released is left alone. A second release would push its slot twice and two
    // selects would later share one record.
    if (status != QV_STATUS_RELEASED)
        psel->status = status;
    else if (psel->status != QV_STATUS_RELEASED)
        f_select_release_locked(psel);
}

/* also called by a sender once the reply is sent (status 1): a record dropped
 * while it was sent is released now */
void f_status_select(SELECT *psel, unsigned int status)
{
    if (psel == NULL) return;
    qv_mutex_guard lock(GLOBAL_SELECT);
    if (status == QV_STATUS_VALID && psel->sending_count > 0) {
        psel->sending_count--;
        // The record was dropped while being sent. With two senders, the first lowers the count to
        // 1 and returns, and the second reaches 0 and frees. The release is called directly
        // because _f_set_status_locked ignores a record already marked released.
        if (psel->status == QV_STATUS_RELEASED) {
            if (psel->sending_count == 0) f_select_release_locked(psel);
            return;
        }
    }
    _f_set_status_locked(psel, status);
}

void f_select_sent(SELECT *psel, unsigned int keep)
{
    qv_mutex_guard lock(GLOBAL_SELECT);
    if (psel->sending_count > 0) psel->sending_count--;
    if (psel->status == QV_STATUS_RELEASED) {
        if (psel->sending_count == 0) f_select_release_locked(psel);
        return;
    }
    // A reply stays as a cache entry only if the caller wants it and it is not stale. Otherwise it
    // is released, which waits for other senders if there are any.
    if (keep == QV_YES && psel->cache_stale != QV_YES)
        psel->status = QV_STATUS_VALID;
    else
        f_select_release_locked(psel);
}

// count and lines must match the sizes the texts were built with, since nothing in the arrays
// marks their end. A column without texts is skipped.
static void _f_free_texts(char ***texts, unsigned int count, unsigned int lines)
{
    if (*texts == NULL) return;
    for (unsigned int c = 0; c < count; c++) {
        if ((*texts)[c] == NULL) continue;
        for (unsigned int l = 0; l < lines; l++) f_low_free_string(((char **)(*texts)[c])[l]);
        free((*texts)[c]);
    }
    free(*texts);
    *texts = NULL;
}

static void _f_drop_result_arrays(ARRAY ***plist, unsigned int count)
{
    if (*plist == NULL) return;
    for (unsigned int i = 0; i < count; i++) f_sel_drop_array(&(*plist)[i]);
    free(*plist);
    *plist = NULL;
}

void f_free_result_texts(SELECT *psel)
{
    // The number of lines comes from the group-by record, so this has to run while pgby is still
    // attached.
    unsigned int lines = psel->pgby != NULL ? psel->pgby->iline_gby_count : 0;
    _f_free_texts((char ***)&psel->op_col_pos_to_iline_gby_to_str, psel->op_col_count, lines);
    _f_free_texts((char ***)&psel->sel_col_pos_to_iline_gby_to_str, psel->sel_col_count, lines);
    if (psel->op_col_pos_to_iline_gby_to_str_len != NULL) {
        for (unsigned int c = 0; c < psel->op_col_count; c++)
            free(psel->op_col_pos_to_iline_gby_to_str_len[c]);
        free(psel->op_col_pos_to_iline_gby_to_str_len);
        psel->op_col_pos_to_iline_gby_to_str_len = NULL;
    }
}

// Frees what the run needed but not the reply, key, statement text or login name, which go only
// with the slot. With group_by_is_needed set, pgby and the validity flags stay for the caller.
// Pointers are cleared as they are freed, so a second call does not free them again.
void f_drop_select2(SELECT *psel, unsigned int status, unsigned int group_by_is_needed)
{
    // Comes first because it needs pgby, which is dropped further down.
    f_free_result_texts(psel);
    // A borrowed WHERE belongs to the first run, so only the pointer is cleared.
    if (psel->pwhere != NULL && psel->borrows_first_run != QV_YES) f_drop_where(psel->pwhere);
    psel->pwhere = NULL;
    if (group_by_is_needed != QV_YES) {
        free(psel->piline_gby_to_is_valid_internal);
        psel->piline_gby_to_is_valid_internal = NULL;
    }
    f_low_free_string(psel->pcallback);
    psel->pcallback = NULL;
    if (psel->pSQL_WORDS != NULL) f_cell_array_drop(psel->pSQL_WORDS);
    psel->pSQL_WORDS = NULL;
    f_sel_drop_cell_array(&psel->psel_col_pos_to_alias);
    f_sel_drop_cell_array(&psel->psel_col_pos_to_formula);
    f_sel_drop_cell_array(&psel->psel_col_pos_to_lua_formula);
    f_sel_drop_cell_array(&psel->psel_col_pos_to_op_col_pos);
    f_sel_drop_array(&psel->psel_gby_col_pos_to_gby_col_pos);
    if (psel->pop_col_pos_to_infos != NULL) f_col_infos_drop(psel->pop_col_pos_to_infos);
    psel->pop_col_pos_to_infos = NULL;
    f_sel_drop_array(&psel->pop_col_pos_to_op2);
    f_sel_drop_cell_array(&psel->pop_col_pos_to_text);
    f_sel_drop_array(&psel->sel_col_pos_to_op2);
    for (int i = 0; i < QV_REPLACED_COLUMNS_LEN && psel->column_replaced_froms != NULL; i++) {
        f_low_free_string(psel->column_replaced_froms[i]);
        f_low_free_string(psel->column_replaced_tos[i]);
    }
    free(psel->column_replaced_froms);
    free(psel->column_replaced_tos);
    psel->column_replaced_froms = psel->column_replaced_tos = NULL;
    psel->column_replaceds_len = 0;
    f_low_free_string(psel->export_file_name);
    psel->export_file_name = NULL;
    f_export_abandon(psel);
    _f_drop_result_arrays(&psel->piline_gby_to_op_col_pos_result_list, psel->op_col_count);
    _f_drop_result_arrays(&psel->piline_gby_to_op_col_pos_result2_list, psel->op_col_count);
    _f_drop_result_arrays(&psel->piline_gby_pos_to_sel_col_result_list, psel->sel_col_count);
    if (group_by_is_needed != QV_YES && psel->pgby != NULL) {
        f_drop_gby(psel->pgby);
        psel->pgby = NULL;
    }
    if (psel->fn_res != NULL && psel->borrows_first_run != QV_YES && entry_hooks.drop_fn_res != NULL)
        entry_hooks.drop_fn_res(psel->fn_res, NULL);
    psel->fn_res = NULL;
    if (psel->pre_parse != NULL) f_pre_parse_drop(psel->pre_parse, NULL);
    psel->pre_parse = NULL;
    // The lock is taken only now, after the long frees, because the child views and the status are
    // read by other sessions.
    qv_mutex_guard lock(GLOBAL_SELECT);
    _f_release_child_views_locked(psel);
    // Done only on the step from 0 to 1 and under the same lock as the status change, so no
    // session holding the lock sees a finished record before this call.
    if (status == QV_STATUS_VALID && psel->status == 0) f_select_mark_stale_locked(psel);
    _f_set_status_locked(psel, status);
}

void f_drop_select(SELECT *psel)
{
    f_drop_select2(psel, QV_STATUS_RELEASED, QV_NO);
}

void f_error_select(SELECT *psel)
{
    f_drop_select(psel);
}

/* ---- result arrays */

static ARRAY *_f_result_array(const char *name, const char *option, unsigned int n, unsigned int is_ival)
{
    // Each line is filled in advance, with IVAL_NULL for ivals and F_ERROR for numbers, so a group
    // that never gets a value still reads as having none.
    ARRAY *a = f_array_init_tmp_small(NULL, name, option);
    for (unsigned int i = 0; i < n; i++) {
        if (is_ival == QV_YES)
            f_array_put_at_line(a, i, IVAL_NULL);
        else
            f_array_put_res_float_at_line(a, i, (double)F_ERROR);
    }
    return a;
}

// These op2 values belong to unique, uniquesoft, ival, maxstr and minstr, whose results are ivals
// and not numbers.
unsigned int f_is_ival_op2(int op2)
{
    return (op2 == 8 || op2 == 9 || op2 == 12 || op2 == 15 || op2 == 16) ? QV_YES : QV_NO;
}

void f_init_resultset(SELECT *psel)
{
    unsigned int n = psel->pgby != NULL ? psel->pgby->iline_gby_count : 0;
    static const char *const res_float = "FLOAT_ARRAY; RES_FLOAT_ARRAY;";
    // The extra entry keeps the request above zero when there are no columns, as calloc may return
    // NULL for a size of zero.
    psel->piline_gby_to_op_col_pos_result_list = (ARRAY **)calloc(psel->op_col_count + 1, sizeof(ARRAY *));
    psel->piline_gby_to_op_col_pos_result2_list = (ARRAY **)calloc(psel->op_col_count + 1, sizeof(ARRAY *));
    psel->piline_gby_pos_to_sel_col_result_list = (ARRAY **)calloc(psel->sel_col_count + 1, sizeof(ARRAY *));
    for (unsigned int c = 0; c < psel->op_col_count; c++) {
        int op = f_col_infos_get(psel->pop_col_pos_to_infos, c)->op;
        psel->piline_gby_to_op_col_pos_result_list[c] =
            op == 8 ? _f_result_array("SELECT.RESULTS", "", n, QV_YES)
                    : _f_result_array("SELECT.OP_COL_RESULTS", res_float, n, QV_NO);
        // Only avg (3) and toto (100) get a second array, and it starts at 0.0 instead of F_ERROR.
        // For other operators the entry stays NULL.
        if (op == 3 || op == 100) {
            ARRAY *a = f_array_init_tmp_small(NULL, "SELECT.OP_COL_RESULTS2", res_float);
            for (unsigned int i = 0; i < n; i++) f_array_put_res_float_at_line(a, i, 0.0);
            psel->piline_gby_to_op_col_pos_result2_list[c] = a;
        }
    }
    for (unsigned int c = 0; c < psel->sel_col_count; c++) {
        // A column beyond the stored op2 list counts as 7 and gets numbers. Operator and select
        // columns can differ: min on a text column has op 5 and op2 16, so its operator array
        // holds floats and its select array ivals.
        int op2 = c < psel->sel_col_pos_to_op2->small_val_pos ? f_sel_int(psel->sel_col_pos_to_op2, c) : 7;
        psel->piline_gby_pos_to_sel_col_result_list[c] =
            f_is_ival_op2(op2) == QV_YES ? _f_result_array("SELECT.RESULTS", "", n, QV_YES)
                                         : _f_result_array("SELECT.SEL_COL_RESULTS", res_float, n, QV_NO);
    }
}

/* ---- accessors for the statement entry */

struct select *f_get_select(int select_pos)
{
    // Checks the range only. A slot that is released or was never used is returned as well, so the
    // caller must know that its position is live.
    if (select_pos < 0 || (unsigned int)select_pos >= GLOBAL_SELECT_LIST_LEN) return NULL;
    return &GLOBAL_SELECT_LIST[select_pos];
}

int f_select_slot(struct select *psel)
{
    return psel == NULL ? -1 : (int)psel->select_pos;
}

const char *f_select_response(struct select *psel)
{
    return psel == NULL ? NULL : psel->response;
}

void f_select_set_response(struct select *psel, char *response)
{
    // The record takes over the new string and frees the old one, so the string it already holds
    // must not be passed in again.
    f_low_free_string(psel->response);
    psel->response = response;
}

PRE_PARSE *f_select_pre_parse(int select_pos)
{
    SELECT *psel = f_get_select(select_pos);
    return psel == NULL ? NULL : psel->pre_parse;
}

unsigned int f_select_is_cache_hit(struct select *psel)
{
    qv_mutex_guard lock(GLOBAL_SELECT); /* other sessions answered from it count under it */
    // exe_count stays 0 until f_select_after_runs records the first run, so any other value means
    // the reply came from an earlier one.
    return psel->exe_count != 0 ? QV_YES : QV_NO;
}

void f_select_begin_epoch(struct select *psel, unsigned long epoch)
{
    qv_mutex_guard lock(GLOBAL_SELECT); /* sessions answered from the same entry count under it */
    // An entry that already has a finished run keeps the epoch of that run.
    if (psel->exe_count == 0) psel->cache_epoch = epoch;
}

void f_select_after_runs(struct select *psel, SQL_PARAM *p, unsigned int el_time)
{
    {
        qv_mutex_guard lock(GLOBAL_SELECT);
        if (psel->exe_count != 0) { /* answered from the cache: the lookup counted its sender */
            psel->exe_count++;
            return;
        }
        psel->el_time = el_time;
        psel->exe_count = 1;
        // An internal select returns with status 0 and its working memory in place, so it still
        // has to be dropped afterwards.
        if (p->is_internal == QV_YES) return;
        // The sender is counted before the status becomes 1. The eviction skips records with
        // senders, so the reply cannot be taken away between finishing and sending.
        psel->sending_count++;
    }
    // Called after the guard's block has ended, because f_drop_select2 locks GLOBAL_SELECT itself
    // and would otherwise wait on its own thread.
    f_drop_select2(psel, QV_STATUS_VALID, p->group_by_is_needed);
}

unsigned int f_select_reads_view(unsigned int view_pos)
{
    qv_mutex_guard lock(GLOBAL_SELECT);
    for (unsigned int i = 0; i < GLOBAL_SELECT_POS; i++) {
        SELECT *s = &GLOBAL_SELECT_LIST[i];
        // Only records at status 0 count as readers. A finished cache entry that names the view
        // does not.
        if (s->status == 0 && _f_holds_locked(s, (int)view_pos)) return QV_YES;
    }
    return QV_NO;
}

/* Value checks: one yes/no byte per ival of a col_type that answers a where
 * condition (a Lua formula, or a condition on another view run as an internal
 * sub-select). Pooled checks are shared by every statement that asks the same
 * key until the next refresh; each holder counts, so a check dropped or flagged
 * dirty under a running statement keeps its bytes until that statement lets go. */
#include <cmath>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "select/select_int.h"

// Builds, shares and releases the checks behind a statement's where conditions.
// f_create_col_type_checks walks the conditions and f_create_col_type_check asks the pool for the
// key of each one that needs a check. The caller gets a ready check, waits while another thread
// computes it, or receives a fresh one with status 0, which it must fill through eval_expr or
// _f_sub_select and then mark ready or released. The list, its high-water mark and the status,
// dirty and ref_count of pooled checks are shared under GLOBAL_COL_TYPE_CHECK. A check obtained
// here is given back with one f_release_col_type_check.
COL_TYPE_CHECK *GLOBAL_COL_TYPE_CHECK_LIST = NULL;
unsigned int GLOBAL_COL_TYPE_CHECK_POS = 0;
pthread_mutex_t GLOBAL_COL_TYPE_CHECK = PTHREAD_MUTEX_INITIALIZER;

#define QV_FATAL_CHECK_POOL 263u
// Status 0 means the bytes are still being computed and 1 that they may be read.
#define QV_CHECK_READY 1u
// usleep counts in microseconds, so a waiting statement looks again every 0.1 second.
#define QV_CHECK_POLL_US 100000

void f_init_col_type_check_list(void)
{
    // Zeroed slots matter: the lookup passes over a NULL formula, and _f_take_slot_locked frees
    // the members of a slot even on its first use.
    GLOBAL_COL_TYPE_CHECK_LIST = (COL_TYPE_CHECK *)calloc(QV_CHECK_LIST_LEN, sizeof(COL_TYPE_CHECK));
    if (GLOBAL_COL_TYPE_CHECK_LIST == NULL) f_error(QV_LOG_CREATE_COL_TYPE_CHECK, QV_ERR_OUT_OF_MEMORY);
    GLOBAL_COL_TYPE_CHECK_POS = 0;
}

/* number of values of a col_type: the bytes a check needs */
static unsigned int _f_col_type_len(COL_TYPE *ct)
{
    if (ct == NULL) return 0;
    if (ct->is_number == QV_YES) return ct->pival_to_float_val->small_val_pos;
    // iline_max is a last index, not a count: 11 gives 12 bytes, for ivals 0 to 11.
    return ct->pival_to_val != NULL ? ct->pival_to_val->iline_max + 1 : 0;
}

// Takes no lock itself, because f_set_col_type_check_col_type_pos and the pool lookup call it with
// the mutex already held and the mutex is not recursive. Any earlier bytes are lost, so it must
// run before the check is filled.
static void _f_set_col_type(COL_TYPE_CHECK *c, unsigned int col_type_pos)
{
    c->col_type_pos_mutex = col_type_pos;
    free(c->result);
    c->result = NULL;
    c->len = 0;
    c->pcol_type = NULL;
    // The column of a WITH step has no known col_type yet: the check stays without bytes, with len
    // 0, until _f_sub_select learns the col_type from its group-by column.
    if (col_type_pos == QV_WITH_COL_TYPE_POS) return;
    c->pcol_type = &GLOBAL_COL_TYPE_LIST[col_type_pos];
    c->len = _f_col_type_len(c->pcol_type);
    // The extra byte gives a col_type without values a real buffer too.
    c->result = (char *)calloc(c->len + 1, 1); /* every byte no */
}

// Pointers are set to NULL after the free because a dropped slot passes through here again when it
// is reused.
static void _f_free_members(COL_TYPE_CHECK *c)
{
    f_low_free_string(c->formula_mutex);
    f_low_free_string(c->formula_expanded);
    f_low_free_string(c->alias_group_by_col);
    free(c->result);
    c->formula_mutex = c->formula_expanded = c->alias_group_by_col = NULL;
    c->result = NULL;
    c->pcol_type = NULL;
}

// Overwrites the string pointers without freeing them, so the check must come zeroed from calloc
// or emptied by _f_free_members. The count starts at 1 for the caller, and status 0 makes others
// who ask for the same key wait.
static void _f_fill_new(COL_TYPE_CHECK *c, unsigned int col_type_pos, const char *formula, unsigned int cache)
{
    c->status_mutex = 0;
    c->formula_mutex = f_low_init_string(formula);
    c->formula_expanded = c->alias_group_by_col = NULL;
    c->_formula_expended_col_type_check_pos = -1;
    c->cache_col_type_check = cache;
    c->dirty = QV_NO;
    c->ref_count = 1;
    _f_set_col_type(c, col_type_pos);
}

/* a slot at or after the high-water mark that no statement still holds */
static COL_TYPE_CHECK *_f_take_slot_locked(void)
{
    // After a refresh the mark restarts at 0 while running statements may still hold slots, so
    // these are stepped over. The bound keeps the index inside the list: with a length of 4, slots
    // 0 to 2 can be handed out and a mark of 3 is the full pool.
    while (GLOBAL_COL_TYPE_CHECK_POS + 1 < QV_CHECK_LIST_LEN &&
           GLOBAL_COL_TYPE_CHECK_LIST[GLOBAL_COL_TYPE_CHECK_POS].ref_count > 0)
        GLOBAL_COL_TYPE_CHECK_POS++;
    if (GLOBAL_COL_TYPE_CHECK_POS + 1 >= QV_CHECK_LIST_LEN)
        f_error(QV_LOG_CREATE_COL_TYPE_CHECK, QV_FATAL_CHECK_POOL);
    COL_TYPE_CHECK *c = &GLOBAL_COL_TYPE_CHECK_LIST[GLOBAL_COL_TYPE_CHECK_POS];
    _f_free_members(c); /* a check dropped or flagged earlier */
    c->col_type_check_pos = (int)GLOBAL_COL_TYPE_CHECK_POS++;
    return c;
}

// One attempt at the lookup, with three outcomes: a ready check with *pis_same set, NULL with
// *pis_in_progress set, or a fresh check that the caller must compute.
COL_TYPE_CHECK *_f_get_col_type_check(unsigned int col_type_pos, const char *formula,
                                      unsigned int cache_col_type_check, unsigned int *pis_same,
                                      unsigned int *pis_in_progress)
{
    *pis_same = QV_NO;
    *pis_in_progress = QV_NO;
    // A check that is not cached is visible to its own statement alone, so it needs neither the
    // lock nor a slot; position -1 marks it as outside the pool.
    if (cache_col_type_check != QV_YES) {
        COL_TYPE_CHECK *c = (COL_TYPE_CHECK *)calloc(1, sizeof(COL_TYPE_CHECK));
        _f_fill_new(c, col_type_pos, formula, QV_NO);
        c->col_type_check_pos = -1;
        return c;
    }
    // Held from the scan until the new slot is filled in, so two statements with the same key
    // cannot both miss and both compute it.
    qv_mutex_guard lock(GLOBAL_COL_TYPE_CHECK);
    for (unsigned int i = 0; i < GLOBAL_COL_TYPE_CHECK_POS; i++) {
        COL_TYPE_CHECK *c = &GLOBAL_COL_TYPE_CHECK_LIST[i];
        if (c->dirty == QV_YES || c->formula_mutex == NULL || strcmp(c->formula_mutex, formula) != 0)
            continue;
        // A condition on a WITH step does not know its col_type and accepts a check of the same
        // text on whatever col_type it was made for.
        if (c->col_type_pos_mutex != col_type_pos && col_type_pos != QV_WITH_COL_TYPE_POS) continue;
        if (c->status_mutex == QV_CHECK_READY) {
            // Counted before the lock is released, so a refresh that comes next sees the check as
            // held and leaves its bytes alone.
            c->ref_count++;
            *pis_same = QV_YES;
            return c;
        }
        // Another thread owns this computation. NULL is returned rather than waiting here, since
        // that thread needs the lock to publish its status.
        if (c->status_mutex == 0) {
            *pis_in_progress = QV_YES;
            return NULL;
        }
    }
    COL_TYPE_CHECK *c = _f_take_slot_locked();
    _f_fill_new(c, col_type_pos, formula, QV_YES);
    return c;
}

COL_TYPE_CHECK *f_get_col_type_check(unsigned int col_type_pos, const char *formula,
                                     unsigned int cache_col_type_check, unsigned int *pis_same)
{
    // Polls with the lock released between attempts. If the computation awaited fails or is
    // flagged dirty, a later attempt can find no match and hand this caller a fresh slot to
    // compute itself.
    for (unsigned int attempt = 0;; attempt++) {
        unsigned int in_progress = QV_NO;
        COL_TYPE_CHECK *c =
            _f_get_col_type_check(col_type_pos, formula, cache_col_type_check, pis_same, &in_progress);
        if (in_progress != QV_YES) return c;
        if (attempt == 0) f_log("same col_type_check found (waiting)", -1, QV_LOG_CREATE_COL_TYPE_CHECK, 10);
        usleep(QV_CHECK_POLL_US);
    }
}

/* ---- accessors under the pool lock */

void f_set_col_type_check_status(COL_TYPE_CHECK *pcol_type_check, unsigned int status)
{
    // The lock also orders memory: a thread that reads the ready status under it sees the bytes
    // written before.
    qv_mutex_guard lock(GLOBAL_COL_TYPE_CHECK);
    pcol_type_check->status_mutex = status;
}

void f_set_col_type_check_col_type_pos(COL_TYPE_CHECK *ctc, unsigned int col_type_pos)
{
    qv_mutex_guard lock(GLOBAL_COL_TYPE_CHECK);
    _f_set_col_type(ctc, col_type_pos);
}

unsigned int f_get_col_type_check_col_type_pos(COL_TYPE_CHECK *ctc)
{
    qv_mutex_guard lock(GLOBAL_COL_TYPE_CHECK);
    return ctc->col_type_pos_mutex;
}

char *f_get_col_type_check_formula(COL_TYPE_CHECK *ctc)
{
    // The lock is needed even for a read, as f_col_type_check_expand_key frees and replaces this
    // string while holding it.
    qv_mutex_guard lock(GLOBAL_COL_TYPE_CHECK);
    return f_low_init_string(ctc->formula_mutex);
}

/* ---- release */

static void _f_drop_locked(COL_TYPE_CHECK *p)
{
    f_log("dropping col_type_check at pos %s", p->col_type_check_pos, QV_LOG_MAX_PERFORMANCE, 10);
    _f_free_members(p);
    p->status_mutex = QV_STATUS_RELEASED;
    p->dirty = QV_NO;
}

// Frees the struct itself when the check is not cached. A pooled check is part of the list array,
// so its members are freed and the slot stays.
void f_drop_col_type_check(COL_TYPE_CHECK *p)
{
    if (p == NULL) return;
    if (p->cache_col_type_check != QV_YES) {
        if (p->status_mutex == QV_CHECK_READY)
            f_log("dropping col_type_check at pos -1", -1, QV_LOG_MAX_PERFORMANCE, 10);
        _f_free_members(p);
        free(p);
        return;
    }
    qv_mutex_guard lock(GLOBAL_COL_TYPE_CHECK);
    if (p->status_mutex == QV_CHECK_READY) _f_drop_locked(p);
}

// Gives back one hold. A pooled check that is not dirty stays in the pool at count 0, ready for
// the next statement with that key; a dirty one is dropped by its last holder.
void f_release_col_type_check(COL_TYPE_CHECK *p)
{
    if (p == NULL) return;
    if (p->cache_col_type_check != QV_YES) {
        f_drop_col_type_check(p);
        return;
    }
    qv_mutex_guard lock(GLOBAL_COL_TYPE_CHECK);
    // The count is unsigned, so the test keeps a release at 0 from wrapping to a huge number.
    if (p->ref_count > 0) p->ref_count--;
    if (p->ref_count == 0 && p->dirty == QV_YES && p->status_mutex != QV_STATUS_RELEASED) _f_drop_locked(p);
}

void f_drop_not_cached_col_type_check(COL_TYPE_CHECK *check)
{
    if (check != NULL && check->cache_col_type_check != QV_YES) f_drop_col_type_check(check);
}

// Empties the pool for a refresh. With flag_dirty_only the bytes of unheld checks stay allocated
// too, until their slot is taken again.
void f_drop_col_type_check_cache(unsigned int flag_dirty_only)
{
    qv_mutex_guard lock(GLOBAL_COL_TYPE_CHECK);
    for (unsigned int i = 0; i < GLOBAL_COL_TYPE_CHECK_POS; i++) {
        COL_TYPE_CHECK *c = &GLOBAL_COL_TYPE_CHECK_LIST[i];
        if (c->status_mutex == QV_STATUS_RELEASED) continue;
        if (flag_dirty_only == QV_YES)
            f_log("flag dirty col_type_check at pos %s", (int)i, QV_LOG_MAX_PERFORMANCE, 10);
        /* a check still held keeps its bytes until its last holder lets go */
        if (flag_dirty_only == QV_YES || c->ref_count > 0)
            c->dirty = QV_YES;
        else if (c->status_mutex == QV_CHECK_READY)
            _f_drop_locked(c);
        else
            c->dirty = QV_YES;
    }
    // With slots 0 to 2 in use and slot 1 held, the next new checks get slot 0 and then slot 2.
    // Lookups then scan slot 1 again, but its dirty flag keeps it from matching.
    GLOBAL_COL_TYPE_CHECK_POS = 0;
}

/* ---- the formula form: x per value of the col_type */

static double _f_value_number(void *ctx, unsigned int ival)
{
    COL_TYPE *ct = ((COL_TYPE_CHECK *)ctx)->pcol_type;
    return (double)f_array_get_float(ct->pival_to_float_val, ival);
}

static const char *_f_value_text(void *ctx, unsigned int ival)
{
    // The text must outlive the call, so it is kept per thread; the pointer returned is good until
    // the next call on the same thread.
    thread_local std::string text;
    COL_TYPE *ct = ((COL_TYPE_CHECK *)ctx)->pcol_type;
    text = f_cell_array_get_text(ct->pival_to_val, ival);
    return text.c_str();
}

// Lends the check to a formula run: io->result is the check's own array, so bytes written through
// it are the result. The pointer ends with the check or with a new col_type. QV_NO means there is
// no col_type and so no values to run over.
unsigned int f_col_type_check_formula_io(struct col_type_check *pcol_type_check, FORMULA_CHECK_IO *io)
{
    if (pcol_type_check == NULL || pcol_type_check->pcol_type == NULL) return QV_NO;
    io->ctx = pcol_type_check;
    io->len = pcol_type_check->len;
    io->is_number = pcol_type_check->pcol_type->is_number == QV_YES ? QV_YES : QV_NO;
    io->result = pcol_type_check->result;
    io->value_number = _f_value_number;
    io->value_text = _f_value_text;
    return QV_YES;
}

/* ---- the sub-select form */

static void _f_fail_check(COL_TYPE_CHECK *c, const char *text, int val)
{
    if (text != NULL) f_log(text, val, QV_LOG_CREATE_COL_TYPE_CHECK, 10);
    f_set_col_type_check_status(c, QV_STATUS_RELEASED);
}

/* runs the sub-select on an internal slot and marks the group values it returns */
static COL_TYPE_CHECK *_f_sub_select(COL_TYPE_CHECK *c, SELECT *outer, const char *text)
{
    SQL_PARAM *p = f_get_sql_param(QV_NO);
    if (p == NULL) {
        _f_fail_check(c, "SQL other view failed", -1);
        return NULL;
    }
    p->can_read = QV_YES;
    p->select_pos = -1;
    p->err_code = 0;
    p->SQL = f_low_init_string(text);
    p->select_father_pos = outer != NULL ? (int)outer->select_pos : -1;
    /* the sub-select reads as the outer statement's login: an end user's rights hold there too */
    p->login_user = outer != NULL && outer->login_user != NULL ? f_low_init_string(outer->login_user) : NULL;
    p->is_internal = QV_YES;
    p->group_by_is_needed = QV_YES;
    p->col_type_check = c;
    // The param borrows the outer statement's tag for the run and gets its own back before
    // f_drop_sql_param.
    QV_TAG *own_tag = p->qv_tag;
    if (outer != NULL && outer->qv_tag != NULL) p->qv_tag = outer->qv_tag;
    f_SQL(p);
    SELECT *sub = p->err_code == 0 ? f_get_select(p->select_pos) : NULL;
    COL_TYPE_CHECK *ret = c;
    if (c->_formula_expended_col_type_check_pos >= 0) {
        f_log("col_type_check read from cache (formula_expanded): %s ",
              c->_formula_expended_col_type_check_pos, QV_LOG_CREATE_COL_TYPE_CHECK, 10);
        ret = &GLOBAL_COL_TYPE_CHECK_LIST[c->_formula_expended_col_type_check_pos];
        {
            qv_mutex_guard lock(GLOBAL_COL_TYPE_CHECK);
            ret->ref_count++;
        }
        _f_fail_check(c, NULL, -1);
    } else if (sub == NULL) {
        _f_fail_check(c, "SQL other view failed", -1);
        // One group-by column is required because a group line number is used directly as an ival
        // of that column.
        ret = NULL;
    } else if (sub->pgby == NULL || sub->pgby->gby_col_count != 1) {
        _f_fail_check(c, "gby_col_count found: %s (expected 1)",
                      sub->pgby != NULL ? (int)sub->pgby->gby_col_count : 0);
        ret = NULL;
    } else if (sub->piline_gby_to_is_valid_internal == NULL) {
        _f_fail_check(c, "bad syntax for SQL other view", -1);
        ret = NULL;
    } else {
        f_log("SQL other view succeed", -1, QV_LOG_CREATE_COL_TYPE_CHECK, 10);
        // Must come before the loop: until the col_type is set, len is 0 and there are no bytes to
        // mark.
        if (c->col_type_pos_mutex == QV_WITH_COL_TYPE_POS) {
            COL_TYPE *ct = f_get_gby_col_type(sub->pgby, 0);
            f_set_col_type_check_col_type_pos(c, ct != NULL ? ct->col_type_pos : QV_WITH_COL_TYPE_POS);
        }
        unsigned int ok_count = 0;
        // Both bounds count, since result has len bytes whatever the number of groups. Valid bytes
        // no, yes, yes mark ivals 1 and 2 and give an ok count of 2.
        for (unsigned int line = 0; line < sub->pgby->iline_gby_count && line < c->len; line++) {
            if (sub->piline_gby_to_is_valid_internal[line] == (char)no) continue;
            c->result[line] = (char)yes;
            ok_count++;
        }
        c->alias_group_by_col = f_low_init_string(f_sel_text(sub->psel_col_pos_to_alias, 0).c_str());
        f_log("ok count: %s", (int)ok_count, QV_LOG_CREATE_COL_TYPE_CHECK, 10);
    }
    // Dropped last, after its group-by data and alias have been read.
    if (sub != NULL) f_drop_select(sub);
    p->qv_tag = own_tag;
    p->col_type_check = NULL;
    f_drop_sql_param(p);
    return ret;
}

COL_TYPE_CHECK *f_create_col_type_check(WHERE *pwhere, unsigned int where_col_pos, unsigned int where_type,
                                        unsigned int cache)
{
    time_t start = time(NULL);
    COL_INFO *run = f_col_infos_get(pwhere->where_col_pos_to_infos_run, where_col_pos);
    unsigned int col_type_pos = QV_WITH_COL_TYPE_POS;
    // A column of a WITH step has no table column to take the col_type from, so the lookup goes by
    // text alone.
    if (run->tab_pos != QV_WITH_COL_TYPE_POS) {
        COL_TYPE *ct = f_get_col_type(run->tab_pos, run->col_pos);
        if (ct == NULL) return NULL;
        col_type_pos = ct->col_type_pos;
    }
    std::string text = f_sel_text(pwhere->pwhere_col_pos_to_text, where_col_pos);
    SELECT *outer = pwhere->select_pos >= 0 ? f_get_select(pwhere->select_pos) : NULL;
    if (outer != NULL && outer->sql_param != NULL) {
        // Rewritten before the lookup, so the key is the text that is really computed and not the
        // one the statement was written with.
        char *rewritten = fn_compute_exec2(text.c_str(), outer->sql_param, QV_YES, "#");
        text = rewritten;
        f_low_free_string(rewritten);
    }
    f_log_s("computing col_type_check : %s ", text.c_str(), QV_LOG_CREATE_COL_TYPE_CHECK, 10);
    unsigned int is_same = QV_NO;
    COL_TYPE_CHECK *c = f_get_col_type_check(col_type_pos, text.c_str(), cache, &is_same);
    if (is_same == QV_YES) {
        f_log("same col_type_check found at pos : %s ", c->col_type_check_pos, QV_LOG_CREATE_COL_TYPE_CHECK,
              10);
        return c;
    }
    if (where_type == WHERE_TYPE_FORMULA) {
        if (eval_expr(text.c_str(), NULL, c, where_col_pos, QV_NO) != QV_YES) {
            // The status comes first, because the release frees a check that is not cached.
            _f_fail_check(c, NULL, -1);
            f_release_col_type_check(c);
            return NULL;
        }
    } else {
        COL_TYPE_CHECK *ret = _f_sub_select(c, outer, text.c_str());
        if (ret != c) {
            f_release_col_type_check(c);
            return ret;
        }
    }
    f_log("  -> elapsed : %s", (int)(time(NULL) - start), QV_LOG_CREATE_COL_TYPE_CHECK, 8);
    // Published last, since from here on other statements may read the bytes.
    f_set_col_type_check_status(c, QV_CHECK_READY);
    return c;
}

/* the checks of a select's conditions, before the engine plans it */
unsigned int f_create_col_type_checks(SELECT *pselect, unsigned int *perr_code)
{
    WHERE *pwhere = pselect->pwhere;
    if (pwhere == NULL || pwhere->is_computed == QV_YES) return QV_YES;
    if (pwhere->result_list == NULL)
        pwhere->result_list = (COL_TYPE_CHECK **)calloc(pwhere->where_len + 1, sizeof(COL_TYPE_CHECK *));
    unsigned int no_cache =
        CACHE == QV_NO || (pselect->qv_tag != NULL && pselect->qv_tag->no_cache == QV_YES);
    for (unsigned int k = 0; k < pwhere->where_len; k++) {
        int type = f_sel_int(pwhere->pwhere_col_pos_to_where_type, k);
        // Such a condition needs no value check, so its entry in result_list stays NULL.
        if (type == WHERE_TYPE_COLUMN) continue;
        if (pselect->pview == QV_NO_VIEW_OBJ) { /* WITH steps need the analytic functions */
            *perr_code = QV_ERR_REPLY_SCRIPT_LOAD;
            return QV_NO;
        }
        /* a sub-select run for an end user sees that user's lines only: its check is the statement's own */
        unsigned int shared =
            no_cache || (type != WHERE_TYPE_FORMULA && pselect->login_is_end_user == QV_YES) ? QV_NO : QV_YES;
        COL_TYPE_CHECK *c = f_create_col_type_check(pwhere, k, (unsigned int)type, shared);
        if (c == NULL) {
            *perr_code = QV_ERR_REPLY_SCRIPT_LOAD;
            return QV_NO;
        }
        pwhere->result_list[k] = c;
        COL_INFO *run = f_col_infos_get(pwhere->where_col_pos_to_infos_run, k);
        // The check now knows the col_type, so the WITH step's condition can be tied to a real
        // column of the view, with the sub-select's alias passed to the search.
        if (run->tab_pos == QV_WITH_COL_TYPE_POS && c->pcol_type != NULL) {
            int tab_pos = -1, col_pos = -1;
            f_get_info_for_col_type(pselect->pview, c->pcol_type, c->alias_group_by_col, &tab_pos, &col_pos);
            if (tab_pos < 0 && ALLOW_WHERE_ERROR != 'y') {
                *perr_code = QV_ERR_WITH_NO_COLUMN;
                return QV_NO;
            }
            // With ALLOW_WHERE_ERROR at 'y' a condition that fits no column is left out: its check
            // is released and the NULL entry keeps it from being used again.
            if (tab_pos < 0) {
                f_release_col_type_check(c);
                pwhere->result_list[k] = NULL;
                continue;
            }
            run->tab_pos = tab_pos;
            run->col_pos = col_pos;
        }
    }
    return QV_YES;
}

/* Where and group-by records: the where pool of delete and loop (a pending
 * delete keeps its slot until the refresh applies it), private where records
 * of selects, and the release of both kinds of record. */
#include <cstring>

#include "select/select_int.h"

// Capacity of the pool, which is allocated once and does not grow, so the address of a record
// stays valid while its slot is held.
#define QV_WHERE_LIST_LEN 10000u
#define QV_FATAL_WHERE_POOL 7534u

WHERE *GLOBAL_WHERE_LIST = NULL;
unsigned int GLOBAL_WHERE_LIST_LEN = 0;
// High-water mark: slots below it have been handed out at least once. Releasing a slot does not
// lower it, and lookups by position are checked against it.
unsigned int GLOBAL_WHERE_POS = 0;

void f_init_where_list(void)
{
    GLOBAL_WHERE_LIST = (WHERE *)calloc(QV_WHERE_LIST_LEN, sizeof(WHERE));
    if (GLOBAL_WHERE_LIST == NULL) f_error(QV_LOG_GLOBAL, QV_ERR_OUT_OF_MEMORY);
    GLOBAL_WHERE_LIST_LEN = QV_WHERE_LIST_LEN;
    GLOBAL_WHERE_POS = 0;
}

// Zeroes the whole record, pointers included, so its member lists must have been freed before.
// Status 0 marks a where not yet run; f_where_run returns a record with another status unchanged.
static void _f_where_reset(WHERE *pwhere, int select_pos)
{
    memset(pwhere, 0, sizeof *pwhere);
    pwhere->status = 0;
    pwhere->select_pos = select_pos;
    pwhere->i_time_sequence = -1;
    pwhere->size = -1;
    pwhere->check_only_end_user = pwhere->has_where_best_match = QV_NO;
    pwhere->is_computed = QV_NO;
}

/* only delete and loop take pooled slots, under the single-writer gate */
WHERE *f_get_where(int select_pos)
{
    unsigned int slot = GLOBAL_WHERE_POS;
    // The first released slot is reused. If none is found, slot still equals GLOBAL_WHERE_POS,
    // which the next test reads as "take a new one".
    for (unsigned int i = 0; i < GLOBAL_WHERE_POS; i++) {
        if (GLOBAL_WHERE_LIST[i].status == QV_STATUS_RELEASED) {
            slot = i;
            break;
        }
    }
    if (slot == GLOBAL_WHERE_POS) {
        // Raised when 9999 slots are in use: 9999 + 1 reaches the length of 10000, so the last
        // entry stays unused.
        if (GLOBAL_WHERE_POS + 1 >= GLOBAL_WHERE_LIST_LEN) f_error(QV_LOG_GLOBAL, QV_FATAL_WHERE_POOL);
        GLOBAL_WHERE_POS++;
    }
    WHERE *pwhere = &GLOBAL_WHERE_LIST[slot];
    _f_where_reset(pwhere, select_pos);
    pwhere->where_pos = slot;
    pwhere->is_pooled = QV_YES;
    f_log("get where at pos %s", (int)slot, QV_LOG_GLOBAL, 10);
    return pwhere;
}

// The record belongs to the caller and is not in the pool. Its where_pos stays 0 from the reset
// and names no slot, so is_pooled must be tested before the position is used.
WHERE *f_where_private(int select_pos)
{
    WHERE *pwhere = (WHERE *)calloc(1, sizeof(WHERE));
    _f_where_reset(pwhere, select_pos);
    pwhere->is_pooled = QV_NO;
    return pwhere;
}

/* frees every member list; the record itself stays */
static void _f_where_free_members(WHERE *pwhere)
{
    unsigned int k_max = pwhere->val_list_len;
    // The null test sits in the loop condition because val_list_len may be set while this list was
    // not allocated.
    for (unsigned int k = 0; k < k_max && pwhere->pwhere_col_pos_to_val_list != NULL; k++)
        f_sel_drop_cell_array(&pwhere->pwhere_col_pos_to_val_list[k]);
    free(pwhere->pwhere_col_pos_to_val_list);
    pwhere->pwhere_col_pos_to_val_list = NULL;
    for (unsigned int k = 0; k < k_max && pwhere->pwhere_col_pos_to_with_names != NULL; k++)
        f_low_free_string(pwhere->pwhere_col_pos_to_with_names[k]);
    free(pwhere->pwhere_col_pos_to_with_names);
    pwhere->pwhere_col_pos_to_with_names = NULL;
    if (pwhere->result_list != NULL) {
        // Entries are NULL for conditions that were run without a check, such as a plain column
        // comparison.
        for (unsigned int k = 0; k < pwhere->where_len; k++)
            if (pwhere->result_list[k] != NULL) f_release_col_type_check(pwhere->result_list[k]);
        free(pwhere->result_list);
        pwhere->result_list = NULL;
    }
    f_col_infos_drop(pwhere->where_col_pos_to_infos_parse);
    f_col_infos_drop(pwhere->where_col_pos_to_infos_run);
    pwhere->where_col_pos_to_infos_parse = pwhere->where_col_pos_to_infos_run = NULL;
    ARRAY **arrays[] = {&pwhere->pwhere_col_pos_to_view_pos_parse, &pwhere->pwhere_col_pos_to_where_type,
                        &pwhere->pirel_list, &pwhere->pwhere_col_pos_to_is_not,
                        &pwhere->pwhere_col_pos_to_where_op};
    for (ARRAY **a : arrays) f_sel_drop_array(a);
    f_sel_drop_cell_array(&pwhere->pwhere_col_pos_to_text);
    f_sel_drop_cell_array(&pwhere->pwhere_col_pos_to_ival);
}

// Returns NULL once the record is released, or the table whose pending delete still needs it; in
// that case nothing has been freed. A private record is gone after a NULL return.
TABLE *f_drop_where(WHERE *pwhere)
{
    if (pwhere == NULL) return NULL;
    TABLE *pending = NULL;
    // The table must name this very slot. The pooled test matters because a private record has
    // where_pos 0 and would otherwise match a delete pending in slot 0.
    if (pwhere->ptable_delete != NULL && pwhere->is_pooled == QV_YES &&
        pwhere->ptable_delete->where_pos_delete == (int)pwhere->where_pos)
        pending = pwhere->ptable_delete;
    if (pending != NULL) return pending; /* the table's pending delete keeps it */
    if (pwhere->is_pooled == QV_YES) f_log("drop where at pos %s", (int)pwhere->where_pos, QV_LOG_GLOBAL, 10);
    _f_where_free_members(pwhere);
    // From here f_get_where may hand the slot out again and zero it, so the members have to be
    // freed first.
    pwhere->status = QV_STATUS_RELEASED;
    if (pwhere->is_pooled != QV_YES) free(pwhere);
    return NULL;
}

/* ---- the pending delete of a table, for the refresh that applies it */

struct array *f_where_delete_lines(int where_pos, unsigned int *pirel_count)
{
    *pirel_count = 0;
    // The sign is tested before the cast, as -1 would turn into 4294967295.
    if (where_pos < 0 || (unsigned int)where_pos >= GLOBAL_WHERE_POS) return NULL;
    WHERE *pwhere = &GLOBAL_WHERE_LIST[where_pos];
    // Until the where has run there is no complete line list, so the caller gets NULL and a count
    // of 0.
    if (pwhere->status != QV_STATUS_VALID) return NULL;
    *pirel_count = pwhere->irel_count;
    // The array still belongs to the record and goes away with f_drop_where_at.
    return pwhere->pirel_list;
}

void f_drop_where_at(int where_pos)
{
    if (where_pos < 0 || (unsigned int)where_pos >= GLOBAL_WHERE_POS) return;
    WHERE *pwhere = &GLOBAL_WHERE_LIST[where_pos];
    if (pwhere->status == QV_STATUS_RELEASED) return;
    // Without this f_drop_where would find the delete still pending and return without freeing
    // anything.
    pwhere->ptable_delete = NULL; /* no longer pending */
    f_drop_where(pwhere);
}

/* ---- group by */

void f_drop_gby(GROUP_BY *pgby)
{
    if (pgby == NULL) return;
    f_log("drop group by at pos %s", (int)pgby->gby_pos, QV_LOG_GLOBAL, 10);
    f_col_infos_drop(pgby->pgby_col_pos_to_infos);
    if (pgby->piline_gby_to_ival != NULL) {
        // The arrays of the columns go first, since the table freed next holds the pointers to
        // them.
        for (unsigned int c = 0; c < pgby->gby_col_count; c++) f_sel_drop_array(&pgby->piline_gby_to_ival[c]);
        free(pgby->piline_gby_to_ival);
    }
    f_sel_drop_array(&pgby->pirel0_to_iline_gby2);
    f_sel_drop_array(&pgby->pirel0_to_iline_gby_on_disk);
    free(pgby->gby_col_pos_to_tmp_col_type);
    pgby->status = QV_STATUS_RELEASED;
    free(pgby);
}

/* Building the plan of one part (often or rare) of a select: the row
 * permissions of the end user, the where maps, the group-key bits and the
 * operator columns, then the limit check. */
#include "engine/engine.h"
#include "engine/plan_int.h"

#include <algorithm>
#include <string>
#include <vector>

namespace
{

// Turns one select into a plan that kernels can read, for either its often or its rare part. The
// public entry point allocates an empty plan, and the build then adds the end user's permission
// restrictions, the select's conditions, the group-by keys and the operator columns, in that
// order. One plan_build carries the plan, the select, the placement scratch area and the error
// address through these steps. Each column is placed through the scratch area, and the path left
// there is then handed to the plan. A step that fails sets the error code and returns QV_NO, which
// stops the build and frees the plan.
struct plan_build {
    MAX_PERF_FN_PARAM *ret;
    SELECT *sel;
    IN_OUT *io;
    unsigned int use_compression;
    unsigned int *perr_code;
};

// The lists rely on zeroed memory: an entry not yet filled reads as NULL or 0, so defaults other
// than zero are set explicitly in _f_new_plan.
template <typename T> T *_f_list(unsigned int len)
{
    return (T *)f_calloc_ok(len, sizeof(T));
}

// Allocates the lists at their full limit up front and leaves the lengths to the later passes.
// Those passes must therefore compare an index with MP_LIST_LEN before they write, as the lists do
// not grow.
MAX_PERF_FN_PARAM *_f_new_plan(SELECT *pselect, unsigned int irel_type, unsigned int use_compression)
{
    MAX_PERF_FN_PARAM *r = _f_list<MAX_PERF_FN_PARAM>(1);
    f_max_perf_fn_param_init(r);
    r->select = pselect;
    r->has_qv_parallel = QV_NO;
    r->use_compression = use_compression;
    r->sequence_context = QV_NO;
    r->ival_gby_to_small_ival_needed_yn = 'y';
    r->irel_type = irel_type;
    r->gby_no_booster = QV_NO;
    r->no_group_by = pselect->no_group_by;
    r->irel_to_ilines = _f_list<COMP *>(MP_STEP1_LEN);
    r->arr_irel_to_ilines = _f_list<ARRAY *>(MP_STEP1_LEN);
    r->iline_to_ivals = _f_list<COMP *>(MP_LIST_LEN);
    r->arr_iline_to_ivals = _f_list<ARRAY *>(MP_LIST_LEN);
    r->computed_col_pos2s = _f_list<CPOS *>(MP_LIST_LEN);
    r->pos2_to_pos1 = _f_list<unsigned int>(MP_LIST_LEN);
    r->where_pos2s = _f_list<CPOS *>(MP_LIST_LEN + 1);
    r->where_ival_depend_to_yes = _f_list<char *>(MP_LIST_LEN);
    r->where_ival_depend_to_yes_do_free_yn = _f_list<char>(MP_LIST_LEN);
    // Maps count as owned by the plan unless an entry says 'n', which happens when the bytes
    // belong to a value check.
    memset(r->where_ival_depend_to_yes_do_free_yn, 'y', MP_LIST_LEN);
    r->where_ival_to_yes_length = _f_list<unsigned int>(MP_LIST_LEN);
    r->where_ival_yes_lists = _f_list<unsigned int *>(MP_LIST_LEN);
    r->where_yes_counts = _f_list<int>(MP_LIST_LEN);
    // -1 means that a condition has no value list, which differs from 0, a list from which no
    // value remained.
    f_set_def(r->where_yes_counts, MP_LIST_LEN, -1);
    r->group_by_pos2s = _f_list<CPOS *>(MP_LIST_LEN + 1);
    r->group_by_bit_counts = _f_list<unsigned int>(MP_LIST_LEN);
    r->group_by_read_pattern = _f_list<unsigned int>(MP_LIST_LEN);
    r->group_by_ival_par_to_ival = _f_list<unsigned int *>(MP_LIST_LEN);
    r->group_by_ival_to_ival_new = _f_list<unsigned int *>(MP_LIST_LEN);
    r->exp_pos2s = _f_list<CPOS *>(MP_LIST_LEN + 1);
    r->exp_ops = _f_list<unsigned int>(MP_LIST_LEN);
    r->exp_is_pareto = _f_list<unsigned int>(MP_LIST_LEN);
    r->exp_ival_par_to_ival = _f_list<unsigned int *>(MP_LIST_LEN);
    r->exp_col_type = _f_list<COL_TYPE *>(MP_LIST_LEN);
    // For the rare part this is a second pointer to the same list of maps, not a copy, so maps
    // stored later show up through both names.
    r->where_ival_to_yes = irel_type == MP_PT_RARE ? r->where_ival_depend_to_yes : NULL;
    r->gby_booster_resultset_len = 1;
    return r;
}

// Returns QV_NO so that a caller can record the code and leave in one statement.
unsigned int _f_fail(plan_build &b, unsigned int code)
{
    *b.perr_code = code;
    return QV_NO;
}

/* places one column; on an error the path is freed and the code returned */
unsigned int _f_place(plan_build &b, int tab_pos, int col_pos, COL_INFO *info, unsigned int pos_type)
{
    b.io->tab_pos = (unsigned int)tab_pos;
    b.io->col_pos = (unsigned int)col_pos;
    b.io->col_info = info;
    // Clears the pointer to the previous column's path, which may already belong to the plan, so
    // that the error branch cannot free that one.
    b.io->iline_pos2 = NULL;
    b.io->err_code = 0;
    f_max_perf_fn_param(b.ret, b.io, b.use_compression, b.ret->irel_type, pos_type, b.sel->qv_tag);
    if (b.io->err_code != 0) {
        f_cpos_free(b.io->iline_pos2);
        b.io->iline_pos2 = NULL;
    }
    return b.io->err_code;
}

/* where an ival's byte goes in a map read by code: the ival, or its pareto
 * code; -1 when the plan has no code for it (beyond the table, or a rare
 * value, which has no line in the often part and must not stand for null) */
int64_t _f_code_of(unsigned int ival, const unsigned int *conv, unsigned int conv_len)
{
    if (conv == NULL) return ival;
    if (ival >= conv_len) return -1;
    unsigned int code = conv[ival];
    // The null code is accepted only for the ival equal to it; for another ival it marks a value
    // without a code of its own.
    if (code == MP_PARETO_CODE_NULL && ival != MP_PARETO_CODE_NULL) return -1;
    return code;
}

char *_f_new_map(unsigned int len, unsigned char fill)
{
    char *m = (char *)f_malloc_ok(len);
    memset(m, fill, len);
    return m;
}

/* the next where entry; QV_NO (133) when the list is full */
unsigned int _f_store_where(plan_build &b, CPOS *cpos, char *map, unsigned int len, char do_free_yn,
                            unsigned int *list, int list_len)
{
    MAX_PERF_FN_PARAM *r = b.ret;
    if (r->where_len >= MP_LIST_LEN) {
        f_max_perf_log_i_show("more than %s where", (int)MP_LIST_LEN);
        f_cpos_free(cpos);
        // Bytes borrowed from a value check stay with the check, even on this error exit.
        if (do_free_yn == 'y') free(map);
        free(list);
        return _f_fail(b, QV_ERR_SELECT_TOO_COMPLEX);
    }
    unsigned int k = r->where_len++;
    r->where_pos2s[k] = cpos;
    r->where_ival_depend_to_yes[k] = map;
    r->where_ival_depend_to_yes_do_free_yn[k] = do_free_yn;
    r->where_ival_to_yes_length[k] = len;
    r->where_ival_yes_lists[k] = list;
    r->where_yes_counts[k] = list != NULL ? list_len : -1;
    return QV_YES;
}

// Returns a copy of the ivals listed for condition k. A missing list and a position past its end
// both give an empty vector, so callers decide themselves what an empty list means.
std::vector<unsigned int> _f_where_ivals(WHERE *w, unsigned int k)
{
    std::vector<unsigned int> out;
    CELL_ARRAY *lists = w->pwhere_col_pos_to_ival;
    if (lists == NULL || lists->pcell_len_arr == NULL || k >= lists->pcell_len_arr->small_val_pos) return out;
    CELL cell;
    f_cell_init(&cell);
    f_cell_array_get(&cell, lists, k);
    out.assign(cell.val, cell.val + cell.len);
    return out;
}

// Reads the condition's values as text, for "like", where the match is made on characters and not
// on ivals.
std::vector<std::string> _f_where_values(WHERE *w, unsigned int k)
{
    std::vector<std::string> out;
    CELL_ARRAY *values = w->pwhere_col_pos_to_val_list != NULL ? w->pwhere_col_pos_to_val_list[k] : NULL;
    unsigned int count = values != NULL ? values->pcell_len_arr->small_val_pos : 0;
    for (unsigned int v = 0; v < count; v++) out.push_back(f_cell_array_get_text(values, v));
    return out;
}

// An absent array or a position past its end reads as 0, so optional attributes need no test at
// the call.
int _f_where_int(ARRAY *parr, unsigned int k)
{
    return parr != NULL && k < parr->small_val_pos ? (int)f_array_get(parr, k) : 0;
}

/* ---- permission pass */

/* the first view column of that col_type: tables 1, 2, ..., n-1, then 0 */
bool _f_permission_column(VIEW *pview, unsigned int col_type_pos, int *ptab_pos, int *pcol_pos)
{
    unsigned int n = f_view_table_count(pview);
    for (unsigned int i = 0; i < n; i++) {
        unsigned int t = i + 1 < n ? i + 1 : 0;
        TABLE *table = f_get_table_from_view(pview, t);
        for (unsigned int c = 0; c < table->col_count; c++)
            if (table->pcol_type_list[c]->col_type_pos == col_type_pos) {
                *ptab_pos = (int)table->tab_pos;
                *pcol_pos = (int)c;
                return true;
            }
    }
    return false;
}

/* The codes the condition's step-2 image can hold: a where map covers them
 * all, also when the col_type now holds fewer values than the image was built
 * with, so that the kernels never read past a map. 0 outside the images. */
unsigned int _f_image_code_count(const plan_build &b, const CPOS *cpos)
{
    const MAX_PERF_FN_PARAM *r = b.ret;
    if (cpos->is_computed == QV_YES || b.sel->is_select_slow_yn == 'y' || cpos->len < 1) return 0;
    // The last step of the path is the one that yields the value codes, so its image decides how
    // long the map must be.
    int pos = cpos->iline_to_ivals_poss[cpos->len - 1];
    if (pos < 0 || (unsigned int)pos >= r->iline_to_ivals_length || r->iline_to_ivals[pos] == NULL) return 0;
    int max_ival = r->iline_to_ivals[pos]->max_ival;
    // Codes start at 0, so a highest code of 41 needs a map of 42 bytes.
    return max_ival < 0 ? 0 : (unsigned int)max_ival + 1;
}

/* restricts the lines to those the end user is granted on each permission
 * column of the view; a user the permission record does not know is granted
 * nothing */
unsigned int _f_permission_user(plan_build &b, unsigned int iuser)
{
    const PERMISSIONS &perm = GLOBAL_PERMISSIONS;
    for (unsigned int c = 0; c < perm.col_count; c++) {
        if (f_permission_sees_all(iuser, c) == QV_YES) continue;
        int tab_pos, col_pos;
        unsigned int ct_pos = f_array_get(perm.pcol_pos_to_col_type_pos, c);
        // A view without a column of this col_type has nothing to hang the restriction on, so no
        // entry is made for it.
        if (!_f_permission_column(b.sel->pview, ct_pos, &tab_pos, &col_pos)) continue;
        unsigned int err = _f_place(b, tab_pos, col_pos, NULL, MP_POS_WHERE);
        if (err != 0) return _f_fail(b, err);
        unsigned int len = f_mp_value_count(b.io->pcol_type), conv_len;
        const unsigned int *conv = f_mp_ival_to_pareto(b.ret, b.io, &conv_len);
        // The count is kept before the map may grow, because grants are asked for existing values
        // only. With 3 values and an image of 5 codes and no conversion, the map has 5 bytes,
        // ivals 0 to 2 are asked, and bytes 3 and 4 stay no.
        const unsigned int values = len;
        len = std::max(len, _f_image_code_count(b, b.io->iline_pos2));
        char *map = _f_new_map(len, no);
        for (unsigned int ival = 0; ival < values; ival++) {
            int64_t code = _f_code_of(ival, conv, conv_len);
            if (code >= 0 && code < len && f_permission_is_granted(iuser, c, ival) == QV_YES)
                map[code] = (char)yes;
        }
        if (_f_store_where(b, b.io->iline_pos2, map, len, 'y', NULL, -1) != QV_YES) return QV_NO;
    }
    return QV_YES;
}

/* whether end-user condition k names the end user iuser alone: "=" or "in"
 * with no other value */
bool _f_names_only(WHERE *w, unsigned int k, unsigned int iuser)
{
    int op = _f_where_int(w->pwhere_col_pos_to_where_op, k);
    if (op != WHERE_OP_EQUAL && op != WHERE_OP_IN) return false;
    if (_f_where_int(w->pwhere_col_pos_to_is_not, k) == (int)QV_YES) return false;
    std::vector<unsigned int> ivals = _f_where_ivals(w, k);
    for (unsigned int v : ivals)
        if (v != iuser) return false;
    return !ivals.empty();
}

/* The end users whose rights restrict the select. A session logged in as an
 * end user is restricted to that user's rights, named or not, and may name no
 * other end user (refused as a select without the read right). Any other
 * session (a login that is no end user, a script file, an internal statement)
 * is restricted to the end user each end-user condition names. */
unsigned int _f_permission_pass(plan_build &b)
{
    const SELECT *sel = b.sel;
    WHERE *w = sel->pwhere;
    std::vector<unsigned int> users;
    for (unsigned int k = 0; w != NULL && k < w->where_len; k++) {
        COL_INFO *info = f_mp_col_info(w->where_col_pos_to_infos_run, k);
        if (info->tab_pos != COL_END_USER_POS) continue;
        if (sel->login_is_end_user != QV_YES) {
            std::vector<unsigned int> ivals = _f_where_ivals(w, k);
            // A condition without an ival still adds a user, one that is not found, so it leads to
            // a restriction instead of being passed over.
            users.push_back(ivals.empty() ? IVAL_NOT_FOUND : ivals[0]);
        } else if (!_f_names_only(w, k, sel->login_iuser)) {
            f_log_s("end-user condition names another end user than the login %s: refused", sel->login_user,
                    QV_LOG_GLOBAL, 10);
            return _f_fail(b, QV_ERR_NO_READ_RIGHT);
        }
    }
    // Added whether or not a condition names the login, so leaving out the end-user condition does
    // not lift the restriction.
    if (sel->login_is_end_user == QV_YES) users.push_back(sel->login_iuser);
    // Tested only after the loop, so a login that names another end user is refused even when no
    // permission columns are defined.
    if (GLOBAL_PERMISSIONS.col_count == 0) return QV_YES;
    for (unsigned int iuser : users)
        if (_f_permission_user(b, iuser) != QV_YES) return QV_NO;
    return QV_YES;
}

/* ---- condition pass */

struct cond_map {
    unsigned int len;
    const unsigned int *conv;
    unsigned int conv_len;
};

// Values without a code, or with a code past the map, are dropped silently, which lets callers
// pass listed ivals without testing them.
void _f_put(char *map, const cond_map &m, unsigned int ival, unsigned char v)
{
    int64_t code = _f_code_of(ival, m.conv, m.conv_len);
    if (code >= 0 && code < m.len) map[code] = (char)v;
}

/* the map of a condition answered by a value check; do_free 'n' when the
 * check's own bytes are used */
char *_f_check_map(COL_TYPE_CHECK *check, const cond_map &m, int where_type, unsigned int k,
                   char *pdo_free_yn)
{
    // Sharing the bytes needs equal lengths, no recoding and no negation, as the negation would
    // otherwise be written into the check's own result. The shared bytes must stay alive as long
    // as the plan uses them.
    if (check->len == m.len && m.conv == NULL && where_type != WHERE_TYPE_OTHER_VIEW_NOT) {
        f_max_perf_log_i("no col_type_check conversion for where pos: %s", (int)k);
        *pdo_free_yn = 'n';
        return check->result;
    }
    char *map = _f_new_map(m.len, no);
    // Values beyond the check's length count as no. Without recoding, a check of yes, no and a map
    // of 3 bytes give yes, no, no; the negated type then turns them into no, yes, yes.
    for (unsigned int ival = 0; ival < m.len; ival++)
        _f_put(map, m, ival, ival < check->len && check->result[ival] == (char)yes ? yes : no);
    if (where_type == WHERE_TYPE_OTHER_VIEW_NOT)
        for (unsigned int i = 0; i < m.len; i++) map[i] = map[i] == (char)yes ? (char)no : (char)yes;
    *pdo_free_yn = 'y';
    return map;
}

/* a "like" map: every value whose lower-cased text holds a listed value */
char *_f_like_map(COL_TYPE *ct, const cond_map &m, const std::vector<std::string> &values)
{
    char *map = _f_new_map(m.len, no);
    if (ct->is_text != QV_YES || ct->pival_to_val == NULL) return map;
    std::vector<std::string> lowered;
    // Taken by value because the lowercasing works in place and the caller's list must stay as it
    // is.
    for (std::string v : values) {
        f_string_lowercase(&v[0]);
        lowered.push_back(v);
    }
    /* an empty dictionary has no line 0: read only the cells written */
    const unsigned int cells = __atomic_load_n(&ct->pival_to_val->cell_count, __ATOMIC_ACQUIRE);
    for (int64_t ival = 0; ival < (int64_t)cells; ival++) {
        std::string text = f_cell_array_get_text(ct->pival_to_val, (unsigned int)ival);
        f_string_lowercase(&text[0]);
        for (const std::string &v : lowered)
            if (text.find(v) != std::string::npos) {
                _f_put(map, m, (unsigned int)ival, yes);
                // One match settles the value, so the remaining listed values need no search.
                break;
            }
    }
    return map;
}

// Builds the where entry of condition k from the first source that applies: a value check's
// result, then "like", then "is not", then the plain list of ivals. A later form is not looked at
// once an earlier one has answered.
unsigned int _f_condition(plan_build &b, unsigned int k)
{
    WHERE *w = b.sel->pwhere;
    MAX_PERF_FN_PARAM *r = b.ret;
    COL_INFO *info = f_mp_col_info(w->where_col_pos_to_infos_run, k);
    // End-user conditions were already handled by the permission pass, and with-col_type
    // conditions get no where entry here.
    if (info->tab_pos == COL_END_USER_POS || info->tab_pos == QV_WITH_COL_TYPE_POS) return QV_YES;
    unsigned int err = _f_place(b, info->tab_pos, info->col_pos, info, MP_POS_WHERE);
    if (err != 0) {
        // With this setting a condition that cannot be placed is left out and the build goes on;
        // its path was already freed by _f_place.
        if (ALLOW_WHERE_ERROR == 'y') return QV_YES;
        return _f_fail(b, err);
    }
    // From here the path belongs to this function, so each exit either stores it or frees it.
    CPOS *cpos = b.io->iline_pos2;
    std::string text =
        w->pwhere_col_pos_to_text != NULL ? f_cell_array_get_text(w->pwhere_col_pos_to_text, k) : "";
    if (text.find("qv_parallel") != std::string::npos) {
        cpos->is_qv_parallel = QV_YES;
        // A select may carry the clause on one condition only; a second one is an error.
        if (r->has_qv_parallel == QV_YES) {
            f_cpos_free(cpos);
            return _f_fail(b, QV_ERR_PARALLEL_CONDITION);
        }
        r->has_qv_parallel = QV_YES;
        f_max_perf_log_i("qv_parallel clause found at pos : %s", (int)k);
    }
    cond_map m;
    m.len = f_mp_value_count(b.io->pcol_type);
    m.conv = cpos->is_computed == QV_YES ? NULL : f_mp_ival_to_pareto(r, b.io, &m.conv_len);
    const unsigned int codes = _f_image_code_count(b, cpos);
    // Has to happen before any map is made, since the forms below all size their map by m.len.
    if (codes > m.len) {
        f_max_perf_log_i("where map grown to the codes of its image: %s", (int)codes);
        m.len = codes;
    }
    COL_TYPE_CHECK *check = w->result_list != NULL ? w->result_list[k] : NULL;
    int where_type = _f_where_int(w->pwhere_col_pos_to_where_type, k);
    if (check != NULL && check->result != NULL) {
        char do_free = 'y';
        char *map = _f_check_map(check, m, where_type, k, &do_free);
        return _f_store_where(b, cpos, map, m.len, do_free, NULL, -1);
    }
    if (_f_where_int(w->pwhere_col_pos_to_where_op, k) == WHERE_OP_LIKE) {
        std::vector<std::string> values = _f_where_values(w, k);
        // A "like" without values adds no entry, so it restricts nothing.
        if (values.empty()) {
            f_cpos_free(cpos);
            return QV_YES;
        }
        return _f_store_where(b, cpos, _f_like_map(b.io->pcol_type, m, values), m.len, 'y', NULL, -1);
    }
    std::vector<unsigned int> ivals = _f_where_ivals(w, k);
    if (_f_where_int(w->pwhere_col_pos_to_is_not, k) == (int)QV_YES) {
        // Starts from yes and removes the listed values, so an empty list keeps everything. No
        // value list is stored, because such a list would name the excluded values.
        char *map = _f_new_map(m.len, yes);
        for (unsigned int ival : ivals) _f_put(map, m, ival, no);
        return _f_store_where(b, cpos, map, m.len, 'y', NULL, -1);
    }
    char *map = _f_new_map(m.len, no);
    // The extra element keeps the request above zero bytes, so an empty list is still a real
    // pointer and is stored with count 0, not -1.
    unsigned int *list = (unsigned int *)f_malloc_ok((ivals.size() + 1) * sizeof(unsigned int));
    int n = 0;
    for (unsigned int ival : ivals) {
        int64_t code = _f_code_of(ival, m.conv, m.conv_len);
        // The map is indexed by code while the list keeps the ivals. If ival 4 has code 0 and ival
        // 9 has none, map[0] becomes yes and the list holds just 4, with a count of 1.
        if (m.conv != NULL && code < 0) continue;
        if (code >= 0 && code < m.len) map[code] = (char)yes;
        list[n++] = ival;
    }
    return _f_store_where(b, cpos, map, m.len, 'y', list, n);
}

/* ---- group by */

unsigned int _f_group_by(plan_build &b)
{
    MAX_PERF_FN_PARAM *r = b.ret;
    GROUP_BY *pgby = b.sel->pgby;
    r->group_by_len = 0;
    r->gby_booster_resultset_len = 1;
    r->no_group_by = b.sel->no_group_by;
    if (pgby == NULL) return QV_YES;
    unsigned int bit_pos = 0;
    for (unsigned int g = 0; g < pgby->gby_col_count; g++) {
        if (g >= MP_LIST_LEN) {
            f_max_perf_log_i_show("more than %s group by", (int)MP_LIST_LEN);
            return _f_fail(b, QV_ERR_SELECT_TOO_COMPLEX);
        }
        COL_INFO *info = f_mp_col_info(pgby->pgby_col_pos_to_infos, g);
        unsigned int err = _f_place(b, info->tab_pos, info->col_pos, info, MP_POS_GROUP_BY);
        if (err != 0) return _f_fail(b, err);
        // Grouping by the sequence column alone sets the sequence context and switches off the
        // renumbering of ivals; a second group-by column rules this out.
        if (pgby->gby_col_count == 1 && b.io->ptable != NULL &&
            f_get_sequence_col_pos(b.io->ptable) == (int)b.io->col_pos) {
            r->sequence_context = QV_YES;
            r->ival_gby_to_small_ival_needed_yn = 'n';
        }
        r->group_by_pos2s[g] = b.io->iline_pos2;
        TMP_COL_TYPE2 *tmp =
            pgby->gby_col_pos_to_tmp_col_type != NULL ? pgby->gby_col_pos_to_tmp_col_type[g] : NULL;
        // A temporary col_type renumbers the values, so its new count sets the bit width in place
        // of the full value count.
        unsigned int count = tmp != NULL ? tmp->ival_new_count : f_mp_value_count(b.io->pcol_type);
        unsigned int bits = f_mp_bit_count(count);
        r->group_by_bit_counts[g] = bits;
        r->group_by_read_pattern[g] = f_bit_pattern(bit_pos, bits);
        bit_pos += bits;
        r->group_by_ival_par_to_ival[g] = f_mp_pareto_to_ival(r, b.io);
        r->group_by_ival_to_ival_new[g] = tmp != NULL ? tmp->ival_to_ival_new : NULL;
        // Raised only once all entries of this column are written, so the length covers complete
        // columns even if the next one fails.
        r->group_by_len++;
    }
    return QV_YES;
}

// Permission entries come first in the where lists, followed by the select's own conditions. The
// operator columns are scanned before they are stored, because the scan fills the code tables and
// picks the column that may force one cpu.
unsigned int _f_build(plan_build &b, int *pone_cpu_pos)
{
    MAX_PERF_FN_PARAM *r = b.ret;
    r->prel_matrix = f_get_rel_matrix(b.sel->pview->rel_matrix_pos);
    r->irel_to_ilines_length = r->arr_irel_to_ilines_length = 1;
    if (f_is_big_merge(b.sel->pview) != QV_YES) r->irel_to_ilines_length = r->arr_irel_to_ilines_length = 0;
    if (_f_permission_pass(b) != QV_YES) return QV_NO;
    if (b.sel->pwhere != NULL) {
        for (unsigned int k = 0; k < b.sel->pwhere->where_len; k++)
            if (_f_condition(b, k) != QV_YES) return QV_NO;
    }
    if (f_mp_prescan_exp(r, b.io, pone_cpu_pos, b.perr_code) != QV_YES) return QV_NO;
    if (_f_group_by(b) != QV_YES) return QV_NO;
    return f_max_perf_init_exp(r, b.use_compression, b.sel, r->irel_type, b.perr_code) != NULL ? QV_YES
                                                                                               : QV_NO;
}

} // namespace

// Returns a plan the caller owns, or NULL with the error code set. The scratch area is freed on
// both ways out.
MAX_PERF_FN_PARAM *f_max_perf_data_creation(unsigned int use_compression, struct select *pselect,
                                            unsigned int irel_type, unsigned int *perr_code)
{
    time_t start = time(NULL);
    plan_build b{_f_new_plan(pselect, irel_type, use_compression), pselect, f_qv_pos_factory(pselect),
                 use_compression, perr_code};
    int one_cpu_pos = -1;
    unsigned int ok = _f_build(b, &one_cpu_pos);
    // The operator is tested again because the scan saw a countdistinct that may since have become
    // a countsequence, which does not need the single cpu. Scan positions match exp_ops since one
    // entry is stored per operator column.
    if (ok == QV_YES && one_cpu_pos >= 0 && b.ret->exp_ops[one_cpu_pos] == MP_OP_COUNTDISTINCT &&
        pselect->sql_param != NULL && pselect->sql_param->qv_tag != NULL) {
        pselect->sql_param->qv_tag->one_cpu = QV_YES;
        f_log("mono cpu mode because of high spasity in coundistinct at op_pos: %s", one_cpu_pos,
              QV_LOG_GLOBAL, 10);
    }
    if (ok == QV_YES) f_max_perf_log_i("  -> elapsed : %s sec (step #1)", (int)(time(NULL) - start));
    // Runs last, when the lists are complete, and only on a plan that was built without error.
    if (ok == QV_YES && f_max_perf_check(b.ret) == NULL) {
        *perr_code = QV_ERR_SELECT_TOO_COMPLEX;
        ok = QV_NO;
    }
    f_qv_pos_free(b.io);
    if (ok == QV_YES) return b.ret;
    f_max_perf_free_pivot_fn_param(b.ret);
    return NULL;
}

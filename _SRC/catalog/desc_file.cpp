/* The descriptor "_DESC": the writer of its records, one per storage structure
 * and catalog object, and the checked reader of its fields. */
#include <cerrno>
#include <climits>

#include "catalog/repository_int.h"

/* ---------------------------------------------------------------- writer */

unsigned int desc_name_ok(const char *name)
{
    // A colon separates the fields of a record and a line feed ends it, so a name holding one
    // would shift what the reader gets. An empty name passes, a NULL one does not.
    return name && !strpbrk(name, ":\r\n") ? QV_YES : QV_NO;
}

/* every text of a record must leave its fields and its line intact */
static bool _desc_texts_ok(const char *kind, std::initializer_list<const char *> texts)
{
    // A NULL text is checked as an empty one and passes, since optional texts may be unset. The
    // first bad text is logged and ends the check.
    for (const char *t : texts)
        if (desc_name_ok(t ? t : "") != QV_YES) {
            std::string detail = std::string(kind) + " " + (t ? t : "");
            f_log_s("save refused, a name holds ':' or a line end : %s", detail.c_str(), QV_LOG_SAVE_ALL, 10);
            return false;
        }
    return true;
}

/* the slot of a referenced structure; a missing one makes the record unwritable */
template <class T> static bool _desc_slot(T *p, unsigned int T::*pos, unsigned int *out, const char *what)
{
    // On a NULL structure *out stays unset, so a caller must give up before it formats the slot
    // number. The member pointer lets one template serve ARRAY, CELL_ARRAY, INDEX and COL_TYPE.
    if (!p) {
        f_log_s("save refused, missing structure : %s", what, QV_LOG_SAVE_ALL, 10);
        return false;
    }
    *out = p->*pos;
    return true;
}

static bool _arr(ARRAY *p, unsigned int *out, const char *what)
{
    return _desc_slot(p, &ARRAY::array_pos, out, what);
}

static bool _carr(CELL_ARRAY *p, unsigned int *out, const char *what)
{
    return _desc_slot(p, &CELL_ARRAY::cell_array_pos, out, what);
}

static bool _ind(INDEX *p, unsigned int *out, const char *what)
{
    return _desc_slot(p, &INDEX::index_pos, out, what);
}

bool desc_write_array(repo_out &d, ARRAY *parr)
{
    if (!_desc_texts_ok("ARRAY", {parr->name, parr->option})) return false;
    return d.put("ARRAY:%s:%u:%u:%u:%s:%u:%u:%u\n", parr->name, parr->array_pos, parr->small_block,
                 parr->block_count, parr->option, f_array_bit_len(parr), parr->small_val_pos,
                 parr->big_val_pos);
}

bool desc_write_cell_array(repo_out &d, CELL_ARRAY *pcarr)
{
    unsigned int len_pos, addr_pos;
    // The checks run before put, so a refused record leaves no half-written line behind; the other
    // record writers keep the same order.
    if (!_desc_texts_ok("CELL_ARRAY", {pcarr->name, pcarr->option}) ||
        !_arr(pcarr->pcell_len_arr, &len_pos, pcarr->name) ||
        !_arr(pcarr->pcell_address_arr, &addr_pos, pcarr->name))
        return false;
    return d.put("CELL_ARRAY:%s:%u:%s:%u:%ld:%u:%u:%u:%u\n", pcarr->name, pcarr->cell_array_pos,
                 pcarr->option, pcarr->small_block, (long)pcarr->size, pcarr->cell_count, pcarr->iline_max,
                 len_pos, addr_pos);
}

// An index record has ten fields after its tag in all three forms, with "_" where a structure does
// not apply, so the field positions stay the same. use_hash is tested first: an index with both
// flags set is written in the hash form, with its two key arrays.
bool desc_write_index(repo_out &d, INDEX *pind)
{
    if (!_desc_texts_ok("INDEX", {pind->name, pind->option})) return false;
    unsigned int nval, upath = 0, h1 = 0, h2 = 0;
    if (!_carr(pind->pcref_to_nval, &nval, pind->name)) return false;
    // Both the hash and the u_short form need the unique path list; in the plain form it may be
    // missing, and its field is "_".
    if ((pind->use_hash == QV_YES || pind->is_u_short_only == QV_YES) &&
        !_carr(pind->pcref_to_unique_path, &upath, pind->name))
        return false;
    if (pind->use_hash == QV_YES) {
        if (!_arr(pind->phash_key1_to_lval, &h1, pind->name) ||
            !_arr(pind->phash_key2_to_lval, &h2, pind->name))
            return false;
        return d.put("INDEX:%s:%u:%s:%u:%u:%u:%u:%u:%u:%u\n", pind->name, pind->index_pos, pind->option,
                     pind->lval_count, pind->cref_count, upath, pind->cref_u_path_count, nval, h1, h2);
    }
    if (pind->is_u_short_only == QV_YES)
        return d.put("INDEX:%s:%u:%s:%u:%u:%u:%u:%u:_:_\n", pind->name, pind->index_pos, pind->option,
                     pind->lval_count, pind->cref_count, upath, pind->cref_u_path_count, nval);
    return d.put("INDEX:%s:%u:%s:%u:%u:_:%u:%u:_:_\n", pind->name, pind->index_pos, pind->option,
                 pind->lval_count, pind->cref_count, pind->cref_u_path_count, nval);
}

static bool _desc_col_type(repo_out &d, COL_TYPE *ct)
{
    unsigned int glo, ind, store;
    const char *name = ct->col_type_name;
    if (!_desc_texts_ok("COL_TYPE", {name}) || !_arr(ct->pival_to_ival_glo, &glo, name) ||
        !_ind(ct->pind_val_to_ival, &ind, name))
        return false;
    bool number = ct->is_number == QV_YES;
    // Only the value store that fits the kind is required: the float array for a number, the cell
    // array for the rest. The last two fields tell them apart: store slot 12 ends the record as
    // "_:12" for a number and as "12:_" otherwise.
    if (number ? !_arr(ct->pival_to_float_val, &store, name) : !_carr(ct->pival_to_val, &store, name))
        return false;
    d.put("COL_TYPE:%s:%u:%u:%u:%u:%u:%u:%u:%u:%u:", name, ct->col_type_pos, ct->is_functional, ct->is_concat,
          ct->is_number, ct->is_text, ct->is_sparse_text, ct->is_date, glo, ind);
    return number ? d.put("_:%u\n", store) : d.put("%u:_\n", store);
}

static bool _desc_table(repo_out &d, TABLE *t)
{
    const char *name = t->table_name;
    unsigned int names, types, prop[4];
    CELL_ARRAY *props[4] = {t->pview_pos_to_join_pos_read, t->pview_pos_to_tab_pos_read,
                            t->pview_pos_to_col_pos_read, t->pview_pos_to_join_pos_write};
    if (!_desc_texts_ok("TABLE", {name}) || !_carr(t->pcol_pos_to_col_name, &names, name) ||
        !_arr(t->pcol_pos_to_col_type_pos, &types, name))
        return false;
    for (int k = 0; k < 4; k++)
        if (!_carr(props[k], &prop[k], name)) return false;
    // The slots of all columns are gathered before the first put, so that a structure missing in
    // the last column still refuses the whole record.
    std::vector<unsigned int> cols(t->col_count), cts(t->col_count);
    for (unsigned int c = 0; c < t->col_count; c++) {
        if (!t->piline_to_ival_list || !t->pcol_type_list || !_arr(t->piline_to_ival_list[c], &cols[c], name))
            return false;
        if (!_desc_slot(t->pcol_type_list[c], &COL_TYPE::col_type_pos, &cts[c], name)) return false;
    }
    // The record's length depends on col_count, which is written ahead of the lists it sizes. With
    // two columns the tail reads 2, names, two array slots, types, two col_type slots, then the
    // four view property slots.
    d.put("TABLE:%s:%u:%u:%u:%u:%u:%u:%u:%c:%u:%u", name, t->tab_pos, t->is_merge_table, t->is_big_table,
          t->is_big_online_table, t->line_count, t->line_count_after_last_refresh_dirty,
          t->permission_already_good, t->hide_parent_view_yn == 'y' ? 'y' : 'n', t->col_count, names);
    for (unsigned int c : cols) d.put(":%u", c);
    d.put(":%u", types);
    for (unsigned int c : cts) d.put(":%u", c);
    return d.put(":%u:%u:%u:%u\n", prop[0], prop[1], prop[2], prop[3]);
}

static bool _desc_view(repo_out &d, VIEW *v)
{
    const char *name = v->view_name;
    unsigned int tabs, joins;
    if (!_desc_texts_ok("VIEW", {name}) || !_arr(v->ptab_pos_in_view_to_tab_pos, &tabs, name) ||
        !_carr(v->pwhere_pos_to_join_desc, &joins, name))
        return false;
    d.put("VIEW:%s:%u:%u:%u:%u", name, v->view_pos, v->is_dirty, tabs, v->join_count);
    // Each join takes one "_" field, and join_count stands just before them to tell how many there
    // are: two joins give ":2:_:_" and then the slot of the join descriptions.
    for (unsigned int j = 0; j < v->join_count; j++) d.put(":_");
    return d.put(":%u:%u:%d:%d:%u:%u:%u\n", joins, v->rel_matrix_pos, v->refresh_online_count,
                 v->max_perf_refresh_online_count, v->is_partial_view, v->big_table_first_iline,
                 v->is_max_perf_dirty);
}

static bool _desc_rel_matrix(repo_out &d, REL_MATRIX *rm)
{
    const char *name = rm->rel_matrix_name;
    unsigned int ind, tabs;
    std::vector<unsigned int> lines(rm->table_count);
    if (!_desc_texts_ok("REL_MATRIX", {name}) || !_ind(rm->pind_rel_to_irel, &ind, name) ||
        !_arr(rm->ptab_pos_to_tab_pos_in_view, &tabs, name))
        return false;
    // A matrix without its line lists is refused as soon as it has a table; with table_count 0 the
    // loop does not run and the list pointer is not looked at.
    for (unsigned int i = 0; i < rm->table_count; i++)
        if (!rm->pirel_to_iline_list || !_arr(rm->pirel_to_iline_list[i], &lines[i], name)) return false;
    d.put("REL_MATRIX:%s:%u:%u:%u:%u", name, rm->rel_matrix_pos, rm->view_pos, rm->table_count, ind);
    for (unsigned int l : lines) d.put(":%u", l);
    return d.put(":%u\n", tabs);
}

static bool _desc_turbo(repo_out &d, TURBO *tb)
{
    const char *name = tb->turbo_name;
    unsigned int rt, rc, ops, lv, lvi, lti, lte;
    if (!_desc_texts_ok("TURBO", {name, tb->view_name, tb->turbo_view_name, tb->replaced_col_type_name,
                                  tb->replacer_table_name, tb->replacer_column_name}) ||
        !_carr(tb->removed_table_names, &rt, name) || !_carr(tb->removed_column_names, &rc, name) ||
        !_carr(tb->operator_names, &ops, name) || !_carr(tb->linked_views_name, &lv, name) ||
        !_arr(tb->linked_views_irel_count, &lvi, name) ||
        !_carr(tb->linked_tables_insert_string, &lti, name) ||
        !_carr(tb->linked_tables_export_string, &lte, name))
        return false;
    // Unset texts passed the check above as empty ones; here they become "" because a NULL must
    // not reach a %s. The field stays in place, only empty.
    auto s = [](const char *t) { return t ? t : ""; };
    d.put("%s:%s:", "TURBO", name);
    return d.put("%u:%s:%s:%s:%s:%s:%u:%u:%u:%u:%u:%u:%u:%u:%u:%u\n", tb->turbo_pos, s(tb->view_name),
                 s(tb->turbo_view_name), s(tb->replaced_col_type_name), s(tb->replacer_table_name),
                 s(tb->replacer_column_name), rt, rc, tb->removed_count, ops, tb->operator_count, lv, lvi,
                 lti, lte, tb->linked_tables_count);
}

bool desc_write_object(repo_out &d, unsigned int pos)
{
    // The same position indexes the type list and the object list of that type: if entry 7 is
    // OBJ_TABLE, the record comes from GLOBAL_TABLE_LIST[7]. Other types write nothing and still
    // return true, so they do not count as a failed save.
    switch (GLOBAL_OBJECT_TYPE_LIST[pos]) {
        case OBJ_COL_TYPE:
            return _desc_col_type(d, &GLOBAL_COL_TYPE_LIST[pos]);
        case OBJ_TABLE:
            return _desc_table(d, &GLOBAL_TABLE_LIST[pos]);
        case OBJ_VIEW:
            return _desc_view(d, &GLOBAL_VIEW_LIST[pos]);
        case OBJ_REL_MATRIX:
            return _desc_rel_matrix(d, &GLOBAL_REL_MATRIX_LIST[pos]);
        case OBJ_TURBO:
            return _desc_turbo(d, &GLOBAL_TURBO_LIST[pos]);
        default:
            return true;
    }
}

/* ---------------------------------------------------------------- reader */

bool desc_in::open(const std::string &path)
{
    memset(&mf, 0, sizeof mf);
    return f_file_load(&mf, path.c_str(), ':', QV_YES) == QV_YES;
}

void desc_in::close()
{
    f_mem_free_file(mf);
    // With position and length both zero, at_end() holds after a close.
    memset(&mf, 0, sizeof mf);
}

bool desc_in::at_end()
{
    return mf.byte_pos >= mf.len;
}

void desc_in::corrupt(const char *what, const std::string &field)
{
    // Callers rely on not coming back from here: u32, for one, has no value to return once its
    // check has failed.
    repo_corrupt(what, "record " + kind + ", field '" + field + "'");
}

std::string desc_in::text()
{
    // Tested before each read, so a record cut short is reported as corrupt instead of being read
    // past the end of the file.
    if (at_end()) corrupt("the descriptor ends inside a record", "");
    return f_file_get_val(&mf);
}

void desc_in::skip(unsigned int count)
{
    // Skipped fields go through text(), so a descriptor that ends among them is still noticed. A
    // count of 0 reads nothing.
    for (unsigned int i = 0; i < count; i++) text();
}

/* a decimal number, nothing else, within [lo, hi] */
static bool _desc_number(const std::string &s, long long lo, long long hi, long long *out)
{
    size_t start = s.size() > 0 && s[0] == '-' ? 1 : 0;
    // strtoll alone would take leading blanks, a plus sign or trailing letters, so the digits are
    // checked first. An empty text and a lone "-" fail on the first test. Twenty characters are
    // enough for the longest 64-bit value, -9223372036854775808.
    if (s.size() == start || s.size() > 20 || s.find_first_not_of("0123456789", start) != std::string::npos)
        return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // refuse a good number. The test is needed: 9223372036854775808 comes back as LLONG_MAX, which
    // is within the bounds s64 passes.
    errno = 0;
    long long v = strtoll(s.c_str(), NULL, 10);
    if (errno != 0 || v < lo || v > hi) return false;
    *out = v;
    return true;
}

unsigned int desc_in::u32(const char *what)
{
    std::string s = text();
    long long v;
    // 4294967295 is accepted, 4294967296 and -1 are not. The placeholder "_" is no number either,
    // so a field that may hold it has to be read with text() or passed over with skip().
    if (!_desc_number(s, 0, UINT_MAX, &v)) corrupt(what, s);
    return (unsigned int)v;
}

int desc_in::s32(const char *what)
{
    std::string s = text();
    long long v;
    // Signed, unlike u32, for fields written with %d such as a view's refresh counts: -1 is read
    // as it stands.
    if (!_desc_number(s, INT_MIN, INT_MAX, &v)) corrupt(what, s);
    return (int)v;
}

int64_t desc_in::s64(const char *what)
{
    std::string s = text();
    long long v;
    // The bounds are the whole range of the type, so only the digit check and errno can refuse a
    // field here.
    if (!_desc_number(s, LLONG_MIN, LLONG_MAX, &v)) corrupt(what, s);
    return (int64_t)v;
}

unsigned int desc_in::yes_no(const char *what)
{
    return u32(what);
}

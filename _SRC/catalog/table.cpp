/* Tables: the create table statement (merge, big and big-online forms, new
 * versions of an existing table, permission tables), the table signature, empty
 * tables and the drop of a table. */
#include <algorithm>

#include "catalog/catalog_int.h"

/* an internal session slot for the statements a create table runs itself */
struct InternalSlot {
    SQL_PARAM *p;
    explicit InternalSlot(int session_num)
    {
        p = catalog_hooks.session_open(session_num); /* NULL: pool full, the create fails with 131 */
        if (p) p->session_num = session_num;
    }
    // Runs on each return from f_create_table, so b.slot must not be used beyond that call.
    ~InternalSlot()
    {
        if (p) catalog_hooks.session_close(p);
    }
};

/* state of one create table statement */
struct TableBuild {
    TABLE *t = NULL;
    TABLE *current = NULL; /* the existing table when a new version is computed */
    std::string name;      /* the table's name as the statement gives it */
    unsigned int is_permission = QV_NO;
    std::vector<COL_TYPE *> col_types; /* per column, as the array named T records them */
    // undo_table releases only these; col_types that the statement merely refers to belong to
    // others and stay.
    std::vector<COL_TYPE *> made;      /* private col_types made by this statement */
    unsigned int col_alloc = 0;
    // Runs one ahead of col_count while a column is being read: the array is made at step 4, the
    // count rises at step 6. Undoing by col_count would miss the array of a column whose type is
    // refused.
    unsigned int arrays_made = 0; /* column arrays made so far */
    SQL_PARAM *slot = NULL;
};

static std::string struct_name(TABLE *t, const std::string &member)
{
    return std::string(t->table_name) + "." + member;
}

static unsigned int is_kind_word(const std::string &w)
{
    return w == "text" || w == "number" || w == "sparse_text" ? QV_YES : QV_NO;
}

static ARRAY *new_column_array(TABLE *t, const std::string &column, const char *option)
{
    ARRAY *arr = f_array_init_big(NULL, struct_name(t, column).c_str(), option);
    // The filler entries push the first real line to index IVAL_FIRST, which matches the
    // line_count of an empty table.
    for (unsigned int i = 0; i < IVAL_FIRST; i++) f_array_put(arr, 0);
    return arr;
}

static void init_table_record(TableBuild &b, unsigned int pos, unsigned int col_alloc)
{
    TABLE *t = b.t;
    t->tab_pos = pos;
    t->is_merge_table = t->is_big_table = t->is_big_online_table = QV_NO;
    t->line_count = t->line_count_after_last_refresh_dirty = IVAL_FIRST;
    t->col_count = 0;
    t->where_pos_delete = -1;
    t->hide_parent_view_yn = 'n';
    t->permission_already_good = QV_YES;
    t->update = NULL;
    t->pcol_pos_to_col_name =
        f_cell_array_init_small(NULL, struct_name(t, "col_pos_to_col_name").c_str(), "CHAR_ONLY;", QV_YES);
    t->pcol_pos_to_col_type_pos = f_array_init_small(NULL, t->table_name, "");
    b.col_alloc = col_alloc;
    t->piline_to_ival_list = (ARRAY **)f_mem_malloc(CAT_MEM_ID, sizeof(ARRAY *) * col_alloc);
    // The zeroes let cat_release_table tell the columns that got an array from those that did not.
    memset(t->piline_to_ival_list, 0, sizeof(ARRAY *) * col_alloc);
}

/* runs the statement that makes the private col_type of a column */
static COL_TYPE *make_private_col_type(TableBuild &b, const std::string &column, const std::string &kind,
                                       unsigned int *perr_code)
{
    std::string upper_kind = kind;
    std::transform(upper_kind.begin(), upper_kind.end(), upper_kind.begin(), ::toupper);
    // For table "t", column "c" and kind "number" this runs "CREATE COL_TYPE SYS#TYPE#t#c AS
    // NUMBER". The name comes from b.name, so it does not carry the "__NEW_" form even when a new
    // version is built.
    std::string sql = "CREATE COL_TYPE SYS#TYPE#" + b.name + "#" + column + " AS " + upper_kind;
    unsigned int err = 0;
    COL_TYPE *ct = (COL_TYPE *)cat_run_sql(b.slot, sql.c_str(), &err);
    if (!ct || err) {
        *perr_code = err ? err : 43;
        return NULL;
    }
    b.made.push_back(ct);
    return ct;
}

static unsigned int column_kind_error(const char *column, const char *old_kind, const char *new_kind,
                                      bool named)
{
    f_log_s(named ? "column #2: %s" : "column : %s", column, QV_LOG_GLOBAL, 10);
    f_log_s(named ? "previous type #2: %s" : "previous type #1: %s", old_kind ? old_kind : "NULL",
            QV_LOG_GLOBAL, 10);
    f_log_s(named ? "new type : %s" : "new type #1: %s", new_kind, QV_LOG_GLOBAL, 10);
    return 121;
}

/* step 5 of the walk: the kind or col_type of column c; 0 or an error code */
static unsigned int column_type(TableBuild &b, const std::string &column, const std::string &w,
                                unsigned int *perr_code)
{
    // One entry is pushed for each accepted column, so the size is the position of the column in
    // hand.
    unsigned int c = (unsigned int)b.col_types.size();
    if (w == "end_user") {
        // end_user is accepted only as the type of the first column, and it turns the table into a
        // permission table.
        if (c > 0) return 93;
        b.is_permission = QV_YES;
    }
    // QV_NO stands both for a table that is new and for a column the existing table does not have;
    // either way there is no earlier type to respect.
    unsigned int cur_col = b.current ? f_get_col_pos(b.current, column.c_str()) : QV_NO;
    COL_TYPE *ct = NULL;
    if (is_kind_word(w) == QV_NO) {
        ct = f_get_col_type_by_name(w.c_str());
        if (!ct) {
            f_log_s("col_type_name %s", w.c_str(), QV_LOG_GLOBAL, 10);
            return 15;
        }
        // The pointers are compared, so an existing column must keep the very same col_type;
        // another one of equal kind is refused too.
        if (cur_col != QV_NO && b.current->pcol_type_list[cur_col] != ct)
            return column_kind_error(column.c_str(), f_get_type(b.current->pcol_type_list[cur_col]),
                                     ct->col_type_name, true);
    } else {
        // The second column of a permission table must name an existing col_type, not a bare kind.
        if (b.is_permission == QV_YES && c == 1) return 95;
        if (cur_col != QV_NO) {
            // An existing column given by kind keeps its present col_type, so no private one is
            // made, but the word must equal that col_type's kind.
            ct = b.current->pcol_type_list[cur_col];
            const char *old_kind = f_get_type(ct);
            if (!old_kind || w != old_kind)
                return column_kind_error(column.c_str(), old_kind, w.c_str(), false);
        } else {
            ct = make_private_col_type(b, column, w, perr_code);
            if (!ct) return *perr_code;
        }
    }
    f_array_put(b.t->pcol_pos_to_col_type_pos, ct->col_type_pos);
    b.col_types.push_back(ct);
    return 0;
}

/* step 1: the modifiers before "table"; returns the index of "table" or an error */
static unsigned int modifiers(TableBuild &b, const std::vector<std::string> &w, size_t &i)
{
    // The modifiers are taken in a fixed order, merge, big, big_online. For "create merge big
    // table t", i moves from 1 to 3 and stays on "table"; the loop in parse_table then steps on to
    // the name.
    TABLE *t = b.t;
    t->is_merge_table = i < w.size() && w[i] == "merge" ? (i++, QV_YES) : QV_NO;
    t->is_big_table = i < w.size() && w[i] == "big" ? (i++, QV_YES) : QV_NO;
    if (i < w.size() && w[i] == "big_online") {
        t->is_big_online_table = t->is_big_table = QV_YES;
        i++;
    }
    // Words that end among the modifiers pass here, and the walk then gives 17 because it never
    // reaches step 7.
    if (i >= w.size()) return 0;
    if (w[i] != "table") return 12;
    // A new version must keep the big and big_online forms. A changed merge flag is allowed and
    // counts as a signature change later.
    if (b.current && (b.current->is_big_table != t->is_big_table ||
                      b.current->is_big_online_table != t->is_big_online_table))
        return 122;
    return 0;
}

/* the walk over the words, steps 0 to 6; 0 or an error code */
static unsigned int parse_table(TableBuild &b, const std::vector<std::string> &w, unsigned int *perr_code)
{
    TABLE *t = b.t;
    std::string column;
    // step tells which word is expected next. In "create table t ( a number )" the seven words
    // lead from 0 to 7 one by one; a comma at step 6 goes back to 4 for the next column.
    unsigned int step = 0;
    for (size_t i = 0; i < w.size(); i++) {
        const std::string &word = w[i];
        unsigned int err = 0;
        switch (step) {
            case 0:
                if (word != "create") return 3;
                step = 1;
                break;
            case 1:
                err = modifiers(b, w, i);
                if (err) return err;
                step = 2;
                break;
            case 2:
                // The word is only checked here. The name in use is b.name, which for a partition
                // differs from what the statement says.
                if (catalog_hooks.is_keyword(word.c_str()) == QV_YES ||
                    cat_name_refused(word.c_str()) == QV_YES)
                    return 7;
                step = 3;
                break;
            case 3:
                if (word != "(") return 13;
                step = 4;
                break;
            case 4:
                if (word == ")" && t->col_count == 0) return 16; /* a table needs one column at least */
                if (catalog_hooks.is_keyword(word.c_str()) == QV_YES ||
                    cat_name_refused(word.c_str()) == QV_YES)
                    return 7;
                if (word == "end_user") return 96;
                /* two columns of one name could not be told apart, and a new
                 * version's swap would trade the old data into one of them only */
                if (f_get_col_pos(t, word.c_str()) != QV_NO) {
                    f_log_s("column : %s", word.c_str(), QV_LOG_GLOBAL, 10);
                    return QV_ERR_NAME_EXISTS;
                }
                QV_ASSERT(t->col_count < b.col_alloc);
                column = word;
                t->piline_to_ival_list[t->col_count] =
                    new_column_array(t, column, t->is_big_table == QV_YES ? "SEQUENTIAL;" : "COMPRESSION;");
                // Recorded as soon as the array exists, so that a failure at step 5 still drops
                // it.
                b.arrays_made = t->col_count + 1;
                f_cell_array_put_string(t->pcol_pos_to_col_name, t->col_count, column.c_str());
                step = 5;
                break;
            case 5:
                err = column_type(b, column, word, perr_code);
                if (err) return err;
                step = 6;
                break;
            case 6:
                // The column counts only now that its type is accepted, whether a comma, a closing
                // parenthesis or a wrong word follows.
                t->col_count++;
                if (word == ",") {
                    step = 4;
                    break;
                }
                if (word != ")") return 16;
                // The closing parenthesis must be the last word, so no word is ever handled at
                // step 7.
                if (i + 1 != w.size()) return 17;
                step = 7;
                break;
        }
    }
    return step == 7 ? 0 : 17; /* the column list is not closed */
}

// Names are compared by position, so swapping two columns is a change. Types are left out: in a
// create, column_type has already refused a different type for a column of the same name.
// big_online is left out too, since modifiers refuses that change with 122.
unsigned int f_table_signature_changed(TABLE *table1, TABLE *table2)
{
    if (table1->is_merge_table != table2->is_merge_table || table1->is_big_table != table2->is_big_table ||
        table1->col_count != table2->col_count)
        return QV_YES;
    for (unsigned int c = 0; c < table1->col_count; c++)
        if (cat_col_name(table1, c) != cat_col_name(table2, c)) return QV_YES;
    return QV_NO;
}

/* the four propagation lists, made after the columns */
static void make_propagation_lists(TABLE *t)
{
    t->pview_pos_to_join_pos_read =
        f_cell_array_init_big(NULL, struct_name(t, "view_pos_to_join_pos_read").c_str(), "", QV_YES);
    t->pview_pos_to_tab_pos_read =
        f_cell_array_init_big(NULL, struct_name(t, "view_pos_to_tab_pos_read").c_str(), "", QV_YES);
    t->pview_pos_to_col_pos_read =
        f_cell_array_init_big(NULL, struct_name(t, "view_pos_to_col_pos_read").c_str(), "", QV_YES);
    t->pview_pos_to_join_pos_write =
        f_cell_array_init_big(NULL, struct_name(t, "view_pos_to_join_pos_write").c_str(), "", QV_YES);
}

static void finish_table(TableBuild &b)
{
    TABLE *t = b.t;
    // cat_release_table frees this with the same col_count + 1, so col_count must not change while
    // the list exists.
    t->pcol_type_list = (COL_TYPE **)f_mem_malloc(CAT_MEM_ID, sizeof(COL_TYPE *) * (t->col_count + 1));
    for (unsigned int c = 0; c < t->col_count; c++)
        t->pcol_type_list[c] = &GLOBAL_COL_TYPE_LIST[f_array_get(t->pcol_pos_to_col_type_pos, c)];
    make_propagation_lists(t);
    // Set last, once the lists are filled: the save, for one, writes only tables whose status is
    // QV_STATUS_VALID.
    cat_set_status(&t->status, QV_STATUS_VALID);
}

/* a failed statement leaves nothing behind: its table and its private col_types go */
static void undo_table(TableBuild &b)
{
    for (COL_TYPE *ct : b.made) {
        cat_set_status(&ct->status, QV_STATUS_FREE);
        cat_release_col_type(ct);
    }
    b.made.clear();
    cat_set_status(&b.t->status, QV_STATUS_FREE);
    // The count of arrays made is passed instead of col_count, which may be one lower when the
    // statement fails in the middle of a column.
    cat_release_table(b.t, b.arrays_made);
}

/* the altered lists without their last pair */
static void pop_altered_pair(ARRAY **old_list, ARRAY **new_list)
{
    // Both lists are cut together so that their pairs stay aligned. A list of 4 entries is copied
    // as entries 0 to 2, and an empty one stays empty.
    for (ARRAY **pl : {old_list, new_list}) {
        ARRAY *l = *pl;
        ARRAY *copy = f_array_init_tmp_small(NULL, l->name, "");
        for (unsigned int i = 0; i + 1 < l->small_val_pos; i++) f_array_put(copy, f_array_get(l, i));
        cat_hand_over_list(pl, copy);
    }
}

/* step 3: the registry entry, under "__NEW_" name "__" when the table exists */
static unsigned int register_table(TableBuild &b, unsigned int col_alloc)
{
    unsigned int pos = 0, err = 0;
    std::string reg_name = b.name;
    b.t = (TABLE *)f_get_object(b.name.c_str(), OBJ_TABLE, QV_YES, &pos, &err);
    // No entry for the plain name is read as the table already existing. For "t" the second
    // attempt registers "__NEW_t__", and b.current keeps the table that stays in use meanwhile.
    if (!b.t) {
        f_log_s("table already exists, computing new table version", NULL, QV_LOG_GLOBAL, 10);
        b.current = f_get_table_by_name(b.name.c_str());
        reg_name = "__NEW_" + b.name + "__";
        err = 0;
        b.t = (TABLE *)f_get_object(reg_name.c_str(), OBJ_TABLE, QV_YES, &pos, &err);
        if (!b.t || !b.current) return err ? err : 1;
    }
    init_table_record(b, pos, col_alloc);
    return 0;
}

/* steps 7 to 9 once the table is complete */
static TABLE *settle_version(TableBuild &b, unsigned int *perr_code)
{
    // in_hand is the table whose volatile view is rebuilt below: the new one, or the existing one
    // when the new version turns out to be the same.
    TABLE *in_hand = b.t;
    bool kept = false;
    if (b.current) {
        if (f_table_signature_changed(b.current, b.t) == QV_YES) {
            // The new version stays registered beside the existing table, and the pair of
            // positions records which replaces which.
            cat_put_altered_pair(OLD_ALTERED_TABLE_POS_LIST, NEW_ALTERED_TABLE_POS_LIST, b.current->tab_pos,
                                 b.t->tab_pos);
            f_flag_views_dirty(b.current);
            kept = true;
        } else {
            // Nothing changed, so the new version goes. Its col_types survive because the existing
            // table still uses them, which f_drop_table checks.
            f_drop_table(b.t);
            in_hand = b.current;
        }
    }
    unsigned int err = 0;
    f_volatile_view(in_hand->table_name, &err);
    if (err) {
        *perr_code = err;
        // The new version is already dropped here and the existing table must stay, so there is
        // nothing to undo.
        if (in_hand == b.current) return NULL;
        // Removes the pair put above, which must still be the last one. It goes before undo_table,
        // or the lists would name a released table.
        if (kept) pop_altered_pair(&OLD_ALTERED_TABLE_POS_LIST, &NEW_ALTERED_TABLE_POS_LIST);
        undo_table(b);
        return NULL;
    }
    // The caller gets the existing table even when a changed version was just built.
    return b.current ? b.current : b.t;
}

/* the name is the word after "table" among the first words */
static std::string table_name_word(const std::vector<std::string> &w)
{
    // "create" and at most three modifiers come first, so "table" stands at index 4 at the latest.
    // If it is missing or is the last word, the empty result makes f_create_table fail.
    for (size_t i = 1; i < w.size() && i < 5; i++)
        if (w[i] == "table") return i + 1 < w.size() ? w[i + 1] : std::string();
    return std::string();
}

// Checks the name before anything is registered, then registers, parses, finishes and settles the
// version. Each failure returns NULL with a code in perr_code, and once register_table has given a
// table the failure paths also clean it up.
TABLE *f_create_table(CELL_ARRAY *pSQL_WORDS, int session_num, unsigned int *perr_code, TABLE *partition)
{
    std::vector<std::string> w = f_words(pSQL_WORDS);
    InternalSlot slot(session_num);
    if (!slot.p) {
        *perr_code = QV_ERR_INTERNAL;
        return NULL;
    }
    TableBuild b;
    b.slot = slot.p;
    b.name = table_name_word(w);
    // A partition's own name replaces the one in the statement, so one statement text can serve
    // for several partitions.
    if (partition) {
        f_log_s("computing partition %s", partition->table_name, QV_LOG_GLOBAL, 10);
        b.name = partition->table_name;
    }
    if (b.name.empty() || cat_name_refused(b.name.c_str()) == QV_YES) {
        *perr_code = w.empty() || w[0] != "create" ? 3 : (b.name.empty() ? 12 : 7);
        return NULL;
    }
    /* the structures of such a table would be temporary: its rows would never be saved */
    if (cat_starts_with(b.name.c_str(), VOLATILE_PREFIX) == QV_YES) {
        *perr_code = w[0] != "create" ? 3 : 7;
        return NULL;
    }
    // Each column takes at least a name and a type, so half the words plus one is always enough:
    // the 7 words of "create table t ( a number )" give 4 slots for one column.
    unsigned int err = register_table(b, (unsigned int)w.size() / 2 + 1);
    if (!err) err = parse_table(b, w, perr_code);
    // A permission table is the end_user column and exactly one more.
    if (!err && b.is_permission == QV_YES && b.t->col_count != 2) err = QV_ERR_PERMISSION_TABLE_COLUMNS;
    /* "( )" or a list cut before its first column: a table needs one column at least */
    if (!err && b.t->col_count == 0) err = QV_ERR_COLUMN_SEPARATOR_EXPECTED;
    if (err) {
        *perr_code = err;
        // Without a registry entry there is nothing to undo.
        if (b.t) undo_table(b);
        return NULL;
    }
    finish_table(b);
    return settle_version(b, perr_code);
}

// The old array pointers are overwritten without being dropped, so the caller must have dealt with
// those arrays first. The column names and the pointer list itself must already exist.
void f_init_empty_table(TABLE *ptable)
{
    for (unsigned int c = 0; c < ptable->col_count; c++)
        ptable->piline_to_ival_list[c] = new_column_array(ptable, cat_col_name(ptable, c), "SEQUENTIAL;");
    ptable->line_count = ptable->line_count_after_last_refresh_dirty = IVAL_FIRST;
}

// Works on a half-built table too: absent members are skipped and released ones set to NULL.
// column_arrays must cover each array made. The status and the col_types are left to the caller.
void cat_release_table(TABLE *t, unsigned int column_arrays)
{
    cat_strfree_locked({&t->table_name});
    CELL_ARRAY **cell_arrays[] = {&t->pcol_pos_to_col_name, &t->pview_pos_to_join_pos_read,
                                  &t->pview_pos_to_tab_pos_read, &t->pview_pos_to_col_pos_read,
                                  &t->pview_pos_to_join_pos_write};
    for (CELL_ARRAY **pc : cell_arrays) {
        if (*pc) f_cell_array_drop(*pc);
        *pc = NULL;
    }
    if (t->piline_to_ival_list) {
        for (unsigned int c = 0; c < column_arrays; c++)
            if (t->piline_to_ival_list[c]) f_array_drop(t->piline_to_ival_list[c]);
        f_mem_free(CAT_MEM_ID, t->piline_to_ival_list, sizeof(ARRAY *) * column_arrays);
        t->piline_to_ival_list = NULL;
    }
    if (t->pcol_pos_to_col_type_pos) f_array_drop(t->pcol_pos_to_col_type_pos);
    t->pcol_pos_to_col_type_pos = NULL;
    if (t->pcol_type_list) f_mem_free(CAT_MEM_ID, t->pcol_type_list, sizeof(COL_TYPE *) * (t->col_count + 1));
    t->pcol_type_list = NULL;
}

/* 7777 when a valid table other than skip has a column of the col_type */
static unsigned int used_by_other_table(unsigned int col_type_pos, TABLE *skip)
{
    for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++) {
        TABLE *t = cat_table_at(pos);
        if (!t || t == skip || !t->pcol_pos_to_col_type_pos) continue;
        for (unsigned int c = 0; c < t->pcol_pos_to_col_type_pos->small_val_pos; c++)
            if (f_array_get(t->pcol_pos_to_col_type_pos, c) == col_type_pos) return QV_YES;
    }
    return QV_NO;
}

void f_drop_table(TABLE *ptable)
{
    // A second drop of the same table ends here, before its released name could be logged.
    if (ptable->status == QV_STATUS_FREE) return;
    f_log_s("dropping table %s", ptable->table_name, QV_LOG_GLOBAL, 10);
    cat_set_status(&ptable->status, QV_STATUS_FREE);
    // The positions are copied first because cat_release_table drops the list that holds them.
    std::vector<unsigned int> col_types;
    if (ptable->pcol_pos_to_col_type_pos)
        for (unsigned int c = 0; c < ptable->pcol_pos_to_col_type_pos->small_val_pos; c++)
            col_types.push_back(f_array_get(ptable->pcol_pos_to_col_type_pos, c));
    cat_release_table(ptable, std::max((unsigned int)col_types.size(), ptable->col_count));
    for (size_t i = 0; i < col_types.size(); i++) {
        bool seen = false;
        // With col_types 4, 7, 4 the third entry counts as seen, so col_type 4 is dropped once
        // only.
        for (size_t j = 0; j < i; j++) seen = seen || col_types[j] == col_types[i];
        COL_TYPE *ct = cat_col_type_at(col_types[i]);
        // A col_type shared with another valid table stays; it goes with the last table that uses
        // it.
        if (!seen && ct && used_by_other_table(col_types[i], ptable) == QV_NO) f_drop_col_type(ct);
    }
}

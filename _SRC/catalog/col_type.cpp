/* Col_types: the create col_type statement, their drop, the null string of a new
 * column and the lookups of the tables that use a col_type. */

#include "catalog/catalog_int.h"

// Builds and frees col_types, supplies the null string's ival for a new column, and finds the
// table columns that use a col_type. Creation reserves a registry object, clears its kind flags,
// reads the statement's words into them, makes the stores those flags call for and sets the status
// to valid last, so a reader under the registry lock never meets a half-built one. When a word
// does not fit, the object is released and its position freed. The usage lookups keep no counters:
// they walk the registry and compare col_type positions column by column.
static const char *const KIND_WORDS[] = {"sparse_text", "number", "text"};

static unsigned int is_kind_word(const std::string &w)
{
    for (const char *k : KIND_WORDS)
        if (w == k) return QV_YES;
    return QV_NO;
}

static std::string member_name(const char *owner, const char *member)
{
    return std::string(owner) + "." + member;
}

/* the structures made once the words are read: value store, then dictionary */
static void make_value_stores(COL_TYPE *ct)
{
    if (ct->is_number == QV_YES) {
        ct->pival_to_float_val = f_array_init_big(
            NULL, member_name(ct->col_type_name, "ival_to_float_val").c_str(), "FLOAT_ARRAY;");
        f_array_put_float_at_line(ct->pival_to_float_val, IVAL_NULL, 0.0f);
    } else {
        // Also taken when the statement names no kind: "create col_type c" leaves every kind flag
        // at QV_NO and still gets a text store.
        ct->pival_to_val = f_cell_array_init_big(NULL, member_name(ct->col_type_name, "ival_to_val").c_str(),
                                                 "CHAR_ONLY;", QV_YES);
    }
    const char *option = ct->is_sparse_text == QV_YES ? "U_SHORT_ONLY;WITH_HASH;" : "U_SHORT_ONLY;";
    ct->pind_val_to_ival =
        f_ind_init(NULL, member_name(ct->col_type_name, "INDEX").c_str(), option, QV_YES, QV_NO);
    // Safe to reach without a NULL test because the parser sets one kind at most, so a sparse text
    // col_type has passed through the text branch above.
    if (ct->is_sparse_text == QV_YES) f_cell_array_init_file(ct->pival_to_val);
}

/* checks the words in order; 0 or the code of the first word that does not fit */
static unsigned int parse_col_type(COL_TYPE *ct, const std::vector<std::string> &w)
{
    // Each check runs only if its word is present, so a statement that stops early passes. "create
    // col_type c as" gives 0, while "create col_type c as date" gives 6.
    static const struct {
        const char *word;
        unsigned int code;
    } fixed[] = {{"create", 3}, {"col_type", 4}};
    for (unsigned int i = 0; i < 2 && i < w.size(); i++)
        if (w[i] != fixed[i].word) return fixed[i].code;
    if (w.size() > 2) {
        if (catalog_hooks.is_keyword(w[2].c_str()) == QV_YES || cat_name_refused(w[2].c_str()) == QV_YES)
            return 7;
        ct->is_concat = w[2].find('+') != std::string::npos ? QV_YES : QV_NO;
    }
    if (w.size() > 3 && w[3] != "as") return 5;
    if (w.size() > 4) {
        if (is_kind_word(w[4]) == QV_NO) return 6;
        if (w[4] == "number") ct->is_number = QV_YES;
        if (w[4] == "text") ct->is_text = QV_YES;
        if (w[4] == "sparse_text") ct->is_sparse_text = ct->is_text = QV_YES;
    }
    return 0;
}

COL_TYPE *f_create_col_type(CELL_ARRAY *pSQL_WORDS, unsigned int is_functional, unsigned int *perr_code)
{
    std::vector<std::string> w = f_words(pSQL_WORDS);
    // The name is needed to reserve an object, so this runs before the full parse. The code still
    // names the first wrong word: "create table" gives 4, a lone "create" gives 7.
    if (w.size() < 3 || cat_name_refused(w[2].c_str()) == QV_YES) {
        *perr_code = w.size() > 0 && w[0] != "create" ? 3 : (w.size() > 1 && w[1] != "col_type" ? 4 : 7);
        return NULL;
    }
    unsigned int pos = 0;
    COL_TYPE *ct = (COL_TYPE *)f_get_object(w[2].c_str(), OBJ_COL_TYPE, QV_YES, &pos, perr_code);
    if (!ct) return NULL;
    ct->col_type_pos = pos;
    ct->is_functional = is_functional;
    ct->is_concat = ct->is_number = ct->is_text = ct->is_sparse_text = ct->is_date = QV_NO;
    // Made before the words are parsed, because the release on the error path drops this array
    // without testing it.
    ct->pival_to_ival_glo =
        f_array_init_small(NULL, member_name(ct->col_type_name, "pival_to_ival_glo").c_str(), "");
    unsigned int err = parse_col_type(ct, w);
    if (err) {
        *perr_code = err;
        cat_release_col_type(ct);
        cat_set_status(&ct->status, QV_STATUS_FREE);
        return NULL;
    }
    make_value_stores(ct);
    cat_set_status(&ct->status, QV_STATUS_VALID);
    return ct;
}

const char *f_get_type(COL_TYPE *col_type)
{
    if (col_type->is_number == QV_YES) return "number";
    // Must come before the text test: sparse text sets is_text too and would otherwise be reported
    // as "text".
    if (col_type->is_sparse_text == QV_YES) return "sparse_text";
    if (col_type->is_text == QV_YES) return "text";
    return NULL;
}

void cat_release_col_type(COL_TYPE *ct)
{
    cat_strfree_locked({&ct->col_type_name});
    f_array_drop(ct->pival_to_ival_glo);
    ct->pival_to_ival_glo = NULL;
    if (ct->pind_val_to_ival) f_ind_drop(ct->pind_val_to_ival);
    ct->pind_val_to_ival = NULL;
    if (ct->pival_to_float_val) f_array_drop(ct->pival_to_float_val);
    ct->pival_to_float_val = NULL;
    if (ct->pival_to_val) f_cell_array_drop(ct->pival_to_val);
    ct->pival_to_val = NULL;
}

void f_drop_col_type(COL_TYPE *pcol_type)
{
    // A second drop of the same object ends here, before its released members are touched.
    if (pcol_type->status == QV_STATUS_FREE) return;
    if (cat_starts_with(pcol_type->col_type_name, "sys#type#sys#insert#") == QV_YES ||
        cat_starts_with(pcol_type->col_type_name, "sys#type#sys#object#") == QV_YES)
        return;
    cat_set_status(&pcol_type->status, QV_STATUS_FREE);
    cat_release_col_type(pcol_type);
}

unsigned int f_get_new_column_null_string_ival(COL_TYPE *pcol_type)
{
    CELL cell;
    f_cell_init_o(&cell, QV_YES, QV_YES);
    f_cell_array_get_o_from_str(&cell, NEW_COLUMN_NULL_STRING, (unsigned int)strlen(NEW_COLUMN_NULL_STRING));
    INDEX *ind = pcol_type->pind_val_to_ival;
    unsigned int count_before = ind->lval_count;
    // The index count tells whether the string was new to the dictionary. Its text is stored only
    // then, so later calls return the same ival and write nothing; a number col_type has no text
    // store and keeps the string in its index alone.
    unsigned int ival = f_ind_index(&cell, ind, 0, 0);
    if (ind->lval_count > count_before && pcol_type->pival_to_val)
        f_cell_array_put_string(pcol_type->pival_to_val, ival, NEW_COLUMN_NULL_STRING);
    f_cell_drop_o(&cell);
    return ival;
}

/* calls fn(table, column) for every column whose col_type position is ct's */
template <typename F> static void for_columns_of(COL_TYPE *ct, bool valid_only, F fn)
{
    // A table holding the col_type in two columns is passed to fn twice, once per column.
    for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++) {
        if (GLOBAL_OBJECT_TYPE_LIST[pos] != OBJ_TABLE) continue;
        TABLE *t = &GLOBAL_TABLE_LIST[pos];
        if (t->status == QV_STATUS_FREE || (valid_only && t->status != QV_STATUS_VALID)) continue;
        if (!t->pcol_pos_to_col_type_pos) continue;
        unsigned int n = t->pcol_pos_to_col_type_pos->small_val_pos;
        for (unsigned int c = 0; c < n; c++)
            if (f_array_get(t->pcol_pos_to_col_type_pos, c) == ct->col_type_pos) fn(t, c);
    }
}

// Tables that are not yet valid count as well, so a col_type used by one still being built is
// reported as in use.
unsigned int f_has_tables(COL_TYPE *pcol_type)
{
    unsigned int found = QV_NO;
    for_columns_of(pcol_type, false, [&](TABLE *, unsigned int) { found = QV_YES; });
    return found;
}

// The result counts columns of valid tables: one table with two such columns adds 2.
unsigned int f_get_tables_using_col_type_count(COL_TYPE *ct)
{
    unsigned int count = 0;
    for_columns_of(ct, true, [&](TABLE *, unsigned int) { count++; });
    return count;
}

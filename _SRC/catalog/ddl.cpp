/* Regenerated create statements of tables, views and col_types, as word lists in
 * the tokenizer's form; they serve partitions and the desc statement. */

#include "catalog/catalog_int.h"

static CELL_ARRAY *to_words(const std::vector<std::string> &w)
{
    CELL_ARRAY *words = cat_words_new();
    for (const std::string &s : w) cat_words_add(words, s.c_str());
    return words;
}

// The flags are tested in a fixed order, so a col_type with both is_sparse_text and is_text set
// comes out as sparse_text. Each path, "?" included, returns a string from cat_strdup, which the
// callers here release with cat_strfree.
char *f_get_col_type_type(COL_TYPE *ct)
{
    if (ct->is_sparse_text == QV_YES) return cat_strdup("sparse_text");
    if (ct->is_text == QV_YES) return cat_strdup("text");
    if (ct->is_number == QV_YES) return cat_strdup("number");
    return cat_strdup("?");
}

// Punctuation and names are separate words: a table t with the columns a and b gives create,
// table, t, (, a, its type, a comma, b, its type, ).
CELL_ARRAY *f_get_table_sql(TABLE *table, const char *_partition_name)
{
    std::vector<std::string> w = {"create"};
    if (table->is_big_table == QV_YES)
        w.push_back("big");
    else if (table->is_merge_table == QV_YES)
        w.push_back("merge");
    w.push_back("table");
    w.push_back(_partition_name ? _partition_name : table->table_name);
    w.push_back("(");
    for (unsigned int c = 0; c < table->col_count; c++) {
        if (c > 0) w.push_back(",");
        w.push_back(cat_col_name(table, c));
        COL_TYPE *ct = table->pcol_type_list[c];
        // With a partition name even a private col_type is written by name, so the partition's
        // columns refer to the same col_types as the table's. Without one, the private name gives
        // way to its kind, such as number.
        if (!_partition_name && strstr(ct->col_type_name, PRIVATE_COL_TYPE_PREFIX)) {
            char *kind = f_get_col_type_type(ct);
            w.push_back(kind);
            cat_strfree(&kind);
        } else {
            w.push_back(ct->col_type_name);
        }
    }
    w.push_back(")");
    return to_words(w);
}

// A partition name replaces only the view's first table, in the from list and on both sides of the
// joins; the other tables keep their own names.
CELL_ARRAY *f_get_view_sql(VIEW *view, const char *_view_partition_name, const char *_partition_name)
{
    unsigned int first_pos = cat_view_tab_pos(view, 0);
    const char *first_name = _partition_name ? _partition_name : GLOBAL_TABLE_LIST[first_pos].table_name;
    std::vector<std::string> w = {
        "create", "view",    _view_partition_name ? _view_partition_name : view->view_name,
        "as",     "select",  "*",
        "from",   first_name};
    for (unsigned int i = 1; i < cat_view_table_count(view); i++) {
        w.push_back(",");
        w.push_back(GLOBAL_TABLE_LIST[cat_view_tab_pos(view, i)].table_name);
    }
    auto side = [&](unsigned int tab_pos, unsigned int col_pos) {
        TABLE *t = &GLOBAL_TABLE_LIST[tab_pos];
        w.push_back(tab_pos == first_pos ? first_name : t->table_name);
        w.push_back(".");
        w.push_back(cat_col_name(f_get_table_new(t), col_pos));
    };
    for (unsigned int c = 0; c < view->join_count; c++) {
        // A join is four numbers: table and column of the left side, then of the right. With
        // first_pos 3, {3, 0, 5, 1} gives first_name . column 0 = table 5 . column 1. A view
        // without joins gets no where clause.
        std::vector<unsigned int> d = cat_join_desc(view, c);
        w.push_back(c == 0 ? "where" : "and");
        side(d[0], d[1]);
        w.push_back("=");
        side(d[2], d[3]);
    }
    return to_words(w);
}

CELL_ARRAY *f_get_col_type_sql(COL_TYPE *ct)
{
    char *kind = f_get_col_type_type(ct);
    CELL_ARRAY *words = to_words({"create", "col_type", ct->col_type_name, "as", kind});
    cat_strfree(&kind);
    return words;
}

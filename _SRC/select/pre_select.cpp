/* Before a select is parsed: computed-column calls joined into one word, and
 * the view that the statement reads. */
#include "select/select_int.h"

// Prepares the word list of a statement and finds the view it reads. f_pre_select drops the array
// it is given and returns a new one, so the caller must go on with the result only.
struct cell_array *f_pre_select(struct cell_array *words)
{
    std::vector<std::string> w = f_words(words);
    std::vector<std::string> joined;
    for (size_t i = 0; i < w.size(); i++) {
        CATALOG_COMPUTED_COL cc;
        bool call = i + 1 < w.size() && w[i + 1] == "(" && catalog_hooks.computed_col_by_name != NULL &&
                    catalog_hooks.computed_col_by_name(w[i].c_str(), &cc) == QV_YES;
        if (!call) {
            joined.push_back(w[i]);
            continue;
        }
        std::string one = w[i];
        size_t j = i + 1;
        // Stops at the first ")": the words f ( a , b ) become "f(a,b)". Without one, all the
        // remaining words are joined.
        for (; j < w.size(); j++) {
            one += w[j];
            if (w[j] == ")") break;
        }
        joined.push_back(one);
        i = j;
    }
    f_cell_array_drop(words);
    CELL_ARRAY *out = f_cell_array_init_tmp_small(NULL, "SQL_PARSING", "CHAR_ONLY;", QV_YES);
    for (size_t i = 0; i < joined.size(); i++)
        f_cell_array_put_string(out, (unsigned int)i, joined[i].c_str());
    return out;
}

// The last "from" that has a word after it decides the name. A table without a view of that name
// is looked up again under the "volatile#" prefix.
VIEW *f_get_view_from_sql(CELL_ARRAY *words)
{
    std::vector<std::string> w = f_words(words);
    std::string name;
    for (size_t i = 0; i + 1 < w.size(); i++)
        if (w[i] == "from") name = w[i + 1];
    if (name.empty()) return NULL;
    if (name == "no_view") return QV_NO_VIEW_OBJ;
    VIEW *view = f_get_view_by_name(name.c_str());
    if (view != NULL) return view;
    if (f_get_table_by_name(name.c_str()) != NULL) return f_get_view_by_name(("volatile#" + name).c_str());
    return NULL;
}

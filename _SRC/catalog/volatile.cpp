/* Volatile views: the one-table view "volatile#T" through which a table is read
 * when QUERY_TABLE_ALLOWED is y. */

#include "catalog/catalog_int.h"

// *err_code is written only on failure, so the caller must set it to 0 beforehand. The view is
// made by handing f_create_view the same word list a typed statement would give.
void f_volatile_view(const char *table_name, unsigned int *err_code)
{
    if (QUERY_TABLE_ALLOWED == 'n') return;
    std::string view_name = std::string(VOLATILE_PREFIX) + "#" + table_name;
    std::vector<std::string> w = {"create", "view", view_name, "as", "select", "*", "from", table_name};
    CELL_ARRAY *words = cat_words_new();
    for (const std::string &s : w) cat_words_add(words, s.c_str());
    f_log_s("creating view volatile %s", table_name, QV_LOG_GLOBAL, 10);
    unsigned int err = 0;
    VIEW *v = f_create_view(words, &err);
    // Dropped before the result is tested, so both outcomes free the words.
    f_cell_array_drop(words);
    if (v && !err) return;
    f_log_s("error creating view volatile, sql: %s", cat_words_join(w).c_str(), QV_LOG_GLOBAL, 10);
    f_log("error creating view volatile, error code: %s", (int)err, QV_LOG_GLOBAL, 10);
    f_log_s("error creating view volatile, error message: %s", f_get_error_message(err), QV_LOG_GLOBAL, 10);
    *err_code = QV_ERR_VOLATILE_VIEW;
}

void f_volatile_views(void)
{
    if (QUERY_TABLE_ALLOWED == 'n') return;
    // The bound is taken once, because the loop itself creates views, which are catalog objects
    // too and need no visit.
    unsigned int end = GLOBAL_OBJECT_POS;
    for (unsigned int pos = 0; pos < end; pos++) {
        TABLE *t = cat_table_at(pos);
        if (!t) continue;
        unsigned int err = 0;
        f_volatile_view(t->table_name, &err);
        // One table whose view cannot be created is enough to raise the error; the log first names
        // the parameter that avoids this step.
        if (err) {
            f_log_s(
                "blocking error during startup, quelvanix will stop, workaround set QUERY_TABLE_ALLOWED to n",
                NULL, QV_LOG_GLOBAL, 10);
            f_error(QV_LOG_GLOBAL, QV_ERR_INTERNAL);
        }
    }
}

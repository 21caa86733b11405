/* The settings statements: set (a parameter), set_dirty (a view), set_text and
 * set_sparse_text (the kind of a col_type), and the routing of every settings,
 * maintenance and stop statement to its handler. The dispatcher holds the
 * single-writer gate around the ones that change objects or settings. */
#include <cstring>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "entry/entry.h"
#include "storage/storage.h"

/* a word without one quote at each end */
static std::string _f_unquote(std::string s)
{
    if (!s.empty() && s.front() == '\'') s.erase(0, 1);
    if (!s.empty() && s.back() == '\'') s.pop_back();
    return s;
}

/* set name = value */
void f_set_statement(const std::vector<std::string> &w, SQL_PARAM *p)
{
    if (w.size() != 4 || w[2] != "=") {
        p->err_code = QV_ERR_INVALID_SET;
        return;
    }
    std::string name = _f_unquote(w[1]);
    f_string_uppercase(&name[0]);
    std::string value = _f_unquote(w[3]);
    if (value == "default") {
        const char *def = f_qv_param_default(name.c_str());
        if (def == NULL) { /* not a parameter, or one without a recorded value */
            p->err_code = QV_ERR_UNKNOWN_PARAMETER;
            return;
        }
        value = def;
    }
    unsigned int err = 0;
    if (f_set_param(name.c_str(), value.c_str(), 'n', &err) != QV_YES) p->err_code = err != 0 ? err : 203;
}

/* set_dirty view: the view and its partition views must be refreshed */
void f_set_dirty(const std::vector<std::string> &w, SQL_PARAM *p)
{
    if (w.size() != 2) {
        p->err_code = QV_ERR_SET_DIRTY_VIEW;
        return;
    }
    std::string name = w[1];
    f_string_lowercase(&name[0]);
    VIEW *view = f_get_view_by_name(name.c_str());
    if (view == NULL) {
        p->err_code = QV_ERR_NO_SUCH_VIEW;
        return;
    }
    view->is_dirty = QV_YES;
    MY_ARRAY *parts = f_get_child_partition_views(view, QV_NO, NULL);
    for (int i = 0; parts != NULL && i < parts->len; i++) GLOBAL_VIEW_LIST[parts->ints[i]].is_dirty = QV_YES;
    f_my_array_drop(parts);
}

/* the col_type named by the second of exactly two words; NULL with err_code set */
static COL_TYPE *_f_col_type_arg(const std::vector<std::string> &w, SQL_PARAM *p)
{
    if (w.size() != 2) {
        p->err_code = QV_ERR_SET_TEXT_ARGUMENT;
        return NULL;
    }
    std::string name = _f_unquote(w[1]);
    f_string_lowercase(&name[0]);
    COL_TYPE *ct = f_get_col_type_by_name(name.c_str());
    if (ct == NULL) p->err_code = QV_ERR_SET_TEXT_NO_COL_TYPE;
    return ct;
}

/* set_text col_type: each number becomes its printed text */
void f_set_text(const std::vector<std::string> &w, SQL_PARAM *p)
{
    COL_TYPE *ct = _f_col_type_arg(w, p);
    if (ct == NULL) return;
    if (ct->is_number != QV_YES || ct->pival_to_float_val == NULL) {
        p->err_code = QV_ERR_SET_TEXT_NEEDS_NUMBER;
        return;
    }
    std::string name = std::string(ct->col_type_name) + ".ival_to_val";
    CELL_ARRAY *texts = f_cell_array_init_big(NULL, name.c_str(), "CHAR_ONLY;", QV_YES);
    ARRAY *numbers = ct->pival_to_float_val;
    char text[64];
    for (unsigned int ival = 0; ival < numbers->small_val_pos; ival++) {
        snprintf(text, sizeof text, "%.*f", (int)FLOAT_PRECISION, (double)f_array_get_float(numbers, ival));
        f_cell_array_put_string(texts, ival, text);
    }
    ct->pival_to_val = texts;
    ct->pival_to_float_val = NULL;
    f_array_drop(numbers);
    ct->is_number = QV_NO;
    ct->is_text = QV_YES;
}

/* set_sparse_text col_type: every new value gets a new ival, and its values move
 * to a file at the next start. The dictionary is rebuilt under the swap, so that
 * no select looks a value up meanwhile; the value count never falls below the
 * old one, so new values never take the reserved codes of an empty col_type. */
void f_set_sparse_text(const std::vector<std::string> &w, SQL_PARAM *p)
{
    COL_TYPE *ct = _f_col_type_arg(w, p);
    if (ct == NULL) return;
    if (ct->is_text != QV_YES || ct->pind_val_to_ival == NULL) {
        p->err_code = QV_ERR_SPARSE_TEXT_NEEDS_TEXT;
        return;
    }
    if (ct->is_sparse_text == QV_YES) {
        p->err_code = QV_ERR_ALREADY_SPARSE_TEXT;
        return;
    }
    INDEX *ind = ct->pind_val_to_ival;
    std::string name = ind->name;
    std::string option = std::string(ind->option != NULL ? ind->option : "") + "WITH_HASH;";
    unsigned int count = ind->lval_count;
    if (ct->pival_to_val != NULL && ct->pival_to_val->iline_max + 1 > count)
        count = ct->pival_to_val->iline_max + 1;
    f_request_swap();
    qv_release_at_exit swap(true, f_stop_swap);
    ct->is_sparse_text = QV_YES;
    f_ind_drop(ind);
    f_ind_init(ind, name.c_str(), option.c_str(), QV_YES, QV_NO);
    ind->lval_count = count;
}

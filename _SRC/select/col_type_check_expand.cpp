/* The key of a value check computed by an internal sub-select: the sub-select's
 * own conditions on other views change its result, so its check is keyed by its
 * condition text followed by theirs; a ready pooled check of the same expanded
 * key then stands in for it and the sub-select need not run. */
#include <cstring>
#include <string>

#include "select/select_int.h"

#define QV_USE_FORMULA_EXPANDED "__USE_FORMULA_EXPANDED__"
#define QV_CHECK_READY 1u

/* the expanded key: the check's text, then "____" and the key of each check of
 * a condition on another view */
static std::string _f_expanded(COL_TYPE_CHECK *c, WHERE *pw)
{
    std::string key = c->formula_mutex != NULL ? c->formula_mutex : "";
    for (unsigned int k = 0; k < pw->where_len; k++) {
        int type = f_sel_int(pw->pwhere_col_pos_to_where_type, k);
        if (type != WHERE_TYPE_OTHER_VIEW && type != WHERE_TYPE_OTHER_VIEW_NOT) continue;
        COL_TYPE_CHECK *o = pw->result_list != NULL ? pw->result_list[k] : NULL;
        if (o == NULL || o->formula_mutex == NULL) continue;
        const char *text = o->formula_mutex;
        if (strcmp(text, QV_USE_FORMULA_EXPANDED) == 0 && o->formula_expanded != NULL)
            text = o->formula_expanded;
        key += "____";
        key += text;
    }
    return key;
}

unsigned int f_col_type_check_expand_key(struct select *pselect, SQL_PARAM *p)
{
    COL_TYPE_CHECK *c = p->col_type_check;
    WHERE *pw = pselect->pwhere;
    if (c == NULL || pw == NULL) return QV_NO;
    qv_mutex_guard lock(GLOBAL_COL_TYPE_CHECK);
    std::string key = _f_expanded(c, pw);
    f_low_free_string(c->formula_expanded);
    c->formula_expanded = f_low_init_string(key.c_str());
    if (c->formula_mutex == NULL || key == c->formula_mutex) return QV_NO;
    if (c->cache_col_type_check != QV_YES) return QV_NO; /* a statement's own check shares nothing */
    f_low_free_string(c->formula_mutex);
    c->formula_mutex = f_low_init_string(QV_USE_FORMULA_EXPANDED);
    for (unsigned int i = 0; i < GLOBAL_COL_TYPE_CHECK_POS; i++) {
        COL_TYPE_CHECK *o = &GLOBAL_COL_TYPE_CHECK_LIST[i];
        if (o == c || o->dirty == QV_YES || o->status_mutex != QV_CHECK_READY || o->formula_expanded == NULL)
            continue;
        if (key != o->formula_expanded) continue;
        c->_formula_expended_col_type_check_pos = o->col_type_check_pos;
        return QV_YES;
    }
    return QV_NO;
}

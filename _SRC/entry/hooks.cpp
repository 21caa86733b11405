/* The statement entry's calls into higher subsystems (safe do-nothing calls
 * until their owners fill them at init), and the rows the statement entry
 * fills in the catalog's table. */
#include "entry/entry.h"

static unsigned int _f_no_more(unsigned int (*)(void *, const char *, const char *), void *)
{
    return QV_YES;
}

ENTRY_HOOKS entry_hooks = {
    /* select pipeline */
    [](const char *formula, SQL_PARAM *, unsigned int, const char *) { return f_low_init_string(formula); },
    [](struct lua_State *, struct cell_array *, const char *) -> char * { return NULL; },
    [](struct select *, unsigned int, FORMULA_COL_IO *) { return QV_NO; },
    [](struct col_type_check *, FORMULA_CHECK_IO *) { return QV_NO; },
    [](struct tmp_col_type2 *) {},
    /* analytic */
    _f_no_more,
    _f_no_more,
    [](struct fn_result *, unsigned int *) {},
    /* runtime */
    []() {},
    []() {},
    [](unsigned int) {},
};

/* an internal slot with every right; the session number kept when negative */
static SQL_PARAM *_f_session_open(int session_num)
{
    SQL_PARAM *p = f_get_sql_param(QV_NO);
    if (p == NULL) return NULL;
    p->is_internal = QV_YES;
    p->can_read = p->can_write = QV_YES;
    if (session_num >= 0) p->session_num = session_num;
    return p;
}

void f_entry_init_hooks(void)
{
    catalog_hooks.is_keyword = f_is_keyword;
    catalog_hooks.session_open = _f_session_open;
    catalog_hooks.session_close = f_drop_sql_param;
    catalog_hooks.run_sql = f_SQL;
}

/* Placeholders for select functions that other subsystems call before their
 * real code exists; each goes away when its real definition lands. */
#include "select/select.h"

unsigned int f_select_formula_io(struct select *, unsigned int, FORMULA_COL_IO *)
{
    return QV_NO;
}
void f_tmp_col_type2_drop(struct tmp_col_type2 *) {}
char *f_print_logs(struct lua_State *, struct cell_array *, const char *)
{
    return NULL;
}
char *fn_compute_exec2(const char *formula, SQL_PARAM *, unsigned int, const char *)
{
    return f_low_init_string(formula);
}
void f_loop(struct cell_array *, SQL_PARAM *p, TABLE *, struct table_loop *, struct table_loop *,
            unsigned int *)
{
    f_not_available("loop (f_loop)", &p->err_code);
}
void f_table_loop_free(TABLE_LOOP *) {}
/* Placeholders for select functions that other subsystems call before their
 * real code exists; each goes away when its real definition lands. */
#include "select/select.h"

unsigned int f_select_formula_io(struct select *, unsigned int, FORMULA_COL_IO *)
{
    return QV_NO;
}
unsigned int f_col_type_check_formula_io(struct col_type_check *, FORMULA_CHECK_IO *)
{
    return QV_NO;
}
void f_tmp_col_type2_drop(struct tmp_col_type2 *) {}
void f_init_select_lists(unsigned int) {}
void f_init_col_type_check_list(void) {}
void f_clean_periodic(void) {}
void f_drop_cache(VIEW *, unsigned int) {}
unsigned int f_select_reads_view(unsigned int)
{
    return QV_NO;
}
struct cell_array *f_pre_select(struct cell_array *words)
{
    return words;
}
struct select *f_select(struct cell_array *, SQL_PARAM *, VIEW *, struct fn_result *, struct where *,
                        const char *, unsigned int *)
{
    return NULL;
}
void f_status_select(struct select *, unsigned int) {}
void f_no_cache(struct select *) {}
struct select *f_get_select(int)
{
    return NULL;
}
int f_select_slot(struct select *)
{
    return -1;
}
const char *f_select_response(struct select *)
{
    return NULL;
}
void f_select_set_response(struct select *, char *) {}
PRE_PARSE *f_select_pre_parse(int)
{
    return NULL;
}
void f_select_child_runs(struct select *, SQL_PARAM *, const char *, unsigned int *) {}
void f_select_after_runs(struct select *, SQL_PARAM *, unsigned int) {}
char *f_print_logs(struct lua_State *, struct cell_array *, const char *)
{
    return NULL;
}
char *fn_compute_exec2(const char *formula, SQL_PARAM *, unsigned int, const char *)
{
    return f_low_init_string(formula);
}
TABLE *f_delete(struct cell_array *, unsigned int *perr_code, TABLE *)
{
    f_not_available("delete (f_delete)", perr_code);
    return NULL;
}
void f_loop(struct cell_array *, SQL_PARAM *p, TABLE *, struct table_loop *, struct table_loop *,
            unsigned int *)
{
    f_not_available("loop (f_loop)", &p->err_code);
}
void f_table_loop_free(TABLE_LOOP *) {}
void f_drop_col_type_check_cache(unsigned int) {}
struct array *f_where_delete_lines(int, unsigned int *pirel_count)
{
    *pirel_count = 0;
    return NULL;
}
void f_drop_where_at(int) {}

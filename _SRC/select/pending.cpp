/* Placeholders for select functions that other subsystems call before their
 * real code exists; each goes away when its real definition lands. */
#include "select/select.h"

void f_tmp_col_type2_drop(struct tmp_col_type2 *) {}
void f_loop(struct cell_array *, SQL_PARAM *p, TABLE *, struct table_loop *, struct table_loop *,
            unsigned int *)
{
    f_not_available("loop (f_loop)", &p->err_code);
}
void f_table_loop_free(TABLE_LOOP *) {}
/* Placeholders for entry functions that other subsystems call before their
 * real code exists; each goes away when its real definition lands. */
#include "entry/entry.h"

void f_SQL_setting(struct cell_array *, SQL_PARAM *) {}

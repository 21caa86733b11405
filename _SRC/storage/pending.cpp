/* Placeholders for storage functions that other subsystems call before their
 * real code exists; each goes away when its real definition lands. */
#include "storage/storage.h"

void f_f_path_put(CELL_ARRAY *, unsigned int, const char *) {}
void f_f_path_get(CELL *, CELL_ARRAY *, unsigned int) {}
void f_cell_array_init_file(CELL_ARRAY *) {}
void f_cell_array_save_file(CELL_ARRAY *) {}
void f_cell_array_migrate_to_file(CELL_ARRAY *) {}
void f_cell_array_unfrag(void) {}

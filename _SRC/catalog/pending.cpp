/* Placeholders for catalog functions that other subsystems call before their
 * real code exists; each goes away when its real definition lands. */
#include "catalog/catalog.h"

void f_init_insert_thread_list(void) {}
void f_init_GLOBAL_PERMISSIONS(void) {}
void f_refresh_permissions(char) {}
TABLE_CSV *fn_table_csv_init(char *, char *) { return NULL; }
void fn_table_csv_free(TABLE_CSV *) {}
VIEW *f_get_parent_refresh_online_view(const char *, unsigned int, unsigned int) { return NULL; }
void f_build_propagation(VIEW *, struct array *, unsigned int, struct cell_array *, struct cell_array *, struct cell_array *,
                         struct cell_array *) {}
unsigned int f_get_linked_tables_via_turbo_count(VIEW *, unsigned int, unsigned int *) { return 0; }
TABLE *f_insert(struct cell_array *, unsigned int *, SQL_PARAM *) { return NULL; }
TURBO *f_create_turbo(struct cell_array *, unsigned int *) { return NULL; }
VIEW *f_refresh(struct cell_array *, unsigned int *) { return NULL; }
void f_refresh_dirty_views(unsigned int, unsigned int, unsigned int, unsigned int *) {}

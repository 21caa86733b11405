/* Placeholders for catalog functions that other subsystems call before their
 * real code exists; each goes away when its real definition lands. */
#include "catalog/catalog.h"

unsigned int f_resync_linked_table(VIEW *, unsigned int, TURBO *, unsigned int)
{
    return 0;
}
TURBO *f_create_turbo(struct cell_array *, unsigned int *)
{
    return NULL;
}

/* Placeholders for runtime functions that other subsystems call before their
 * real code exists; each goes away when its real definition lands. */
#include "runtime/runtime.h"

int f_start_qv(int, char **) { return 0; }

/* Placeholders for entry functions that other subsystems call before their
 * real code exists; each goes away when its real definition lands. */
#include "entry/entry.h"

/* Records of the select pipeline that other subsystems name (its select, where
 * and group-by records are private to it); a loop side is the catalog's TABLE_LOOP. */
#ifndef QV_SELECT_TYPES_H
#define QV_SELECT_TYPES_H

#include "quelvanix.h"

struct select;
struct where;

#endif

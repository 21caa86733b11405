/* Public face of the catalog subsystem: what other subsystems may call. */
#ifndef QV_CATALOG_H
#define QV_CATALOG_H

#include "quelvanix.h"

#endif

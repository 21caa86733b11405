/* Public face of the entry subsystem: what other subsystems may call. */
#ifndef QV_ENTRY_H
#define QV_ENTRY_H

#include "quelvanix.h"

#endif

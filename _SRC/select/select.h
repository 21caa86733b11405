/* Public face of the select subsystem: what other subsystems may call. */
#ifndef QV_SELECT_H
#define QV_SELECT_H

#include "quelvanix.h"

#endif

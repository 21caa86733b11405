/* Public face of the engine subsystem: what other subsystems may call. */
#ifndef QV_ENGINE_H
#define QV_ENGINE_H

#include "quelvanix.h"

#endif

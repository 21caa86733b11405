/* Public face of the kernels subsystem: what other subsystems may call. */
#ifndef QV_KERNELS_H
#define QV_KERNELS_H

#include "engine/engine.h"
#include "kernels/kernels_types.h"

#endif

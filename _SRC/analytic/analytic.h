/* Public face of the analytic subsystem: what other subsystems may call. */
#ifndef QV_ANALYTIC_H
#define QV_ANALYTIC_H

#include "quelvanix.h"

#endif

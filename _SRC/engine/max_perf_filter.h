/* The max-perf filter's release, for the build of the view store. */
#ifndef QV_ENGINE_MAX_PERF_FILTER_H
#define QV_ENGINE_MAX_PERF_FILTER_H

#include "engine/engine_types.h"

/* lets go of the filter's value check and frees the filter; NULL does nothing */
void f_max_perf_filter_release(MP_FILTER *filter);

#endif

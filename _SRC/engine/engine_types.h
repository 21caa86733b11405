/* Records of the query engine (its images of views are private to it). */
#ifndef QV_ENGINE_TYPES_H
#define QV_ENGINE_TYPES_H

#include "quelvanix.h"

struct max_perf;
struct max_perf_fn_param;
struct result_param;

#endif

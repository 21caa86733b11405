/* Records of the kernels. */
#ifndef QV_KERNELS_TYPES_H
#define QV_KERNELS_TYPES_H

#include "quelvanix.h"

#endif

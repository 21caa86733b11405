/* Public face of the storage subsystem: what other subsystems may call. */
#ifndef QV_STORAGE_H
#define QV_STORAGE_H

#include "quelvanix.h"

/* memory accounting: every allocation is counted under an object id; a failed
 * allocation is a fatal error */
void *f_mem_malloc(unsigned int object_id, size_t size);
void f_mem_free(unsigned int object_id, void *block, size_t size);

#endif

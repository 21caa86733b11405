/* The storage engine's calls into higher subsystems: safe do-nothing calls
 * until their owners fill them at init. */
#include "storage/storage.h"

STORAGE_HOOKS storage_hooks = {
    []() {},
    []() {},
};

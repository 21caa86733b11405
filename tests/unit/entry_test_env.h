// One-time process set-up for the entry tests whose words and lists live in
// temporary cell arrays: parameter defaults and memory ids.
#pragma once

#include <mutex>

#include "runtime/runtime.h"
#include "storage/storage.h"

inline void entry_test_storage_ready() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (GLOBAL_QV_PARAMS == nullptr) f_set_param_default();
        if (OBJECT_ID_TO_OBJECT_NAME == nullptr) f_mem_init_object_ids();
    });
}

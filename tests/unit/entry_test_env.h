// One-time process set-up for the entry tests whose words and lists live in
// temporary cell arrays: the shared process set-up.
#pragma once

#include "runtime/runtime.h"
#include "storage/storage.h"
#include "qv_test_env.h"

inline void entry_test_storage_ready()
{
    qv_test_process_ready();
}

// One process-wide set-up shared by every unit suite: the hook tables, parameter defaults, log
// switches, memory ids and steps, the slot lists, the cell store, the reserved
// words and the session pool. Idempotent: whatever already exists is kept, so
// suites may call it in any order; a suite that swaps or frees one of these
// puts the process one back when it ends.
#pragma once

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "entry/entry.h"
#include "runtime/runtime.h"
#include "storage/storage.h"

inline void qv_test_process_ready()
{
    static std::once_flag once;
    std::call_once(once, [] {
        f_init_hooks();
        if (GLOBAL_QV_PARAMS == nullptr) f_set_param_default();
        LOG_VERBOSE = 'n';
        f_init_debug(QV_YES);
        if (OBJECT_ID_TO_OBJECT_NAME == nullptr) f_mem_init_object_ids();
        if (MEMORY_STEP == nullptr) {
            MEMORY_STEP_SIZE = 1u << 16; // grows on demand; the full table only slows every test process
            f_init_memory_step();
        }
        if (GLOBAL_ARRAY_LIST == nullptr) f_array_init_list();
        if (GLOBAL_CELL_ARRAY_LIST == nullptr) f_cell_array_init_list();
        if (GLOBAL_INDEX_LIST == nullptr) f_ind_init_list();
        if (CELL_BLOCK_LIST == nullptr) {
            CELL_BLOCK_INCREMENT_SIZE = 10000000;
            f_mem_init_cell_store();
        }
        if (pKEY_WORDS == nullptr) f_init_key_words();
        if (GLOBAL_SQL_PARAM_LIST == nullptr) f_init_sql_param_list();
    });
}

// Runs `work` on a thread of its own while a select is inside the select gate.
// Work that takes the swap waits for that select and meanwhile keeps new
// selects out: "" when it did both, else what it did instead. The pause only
// gives work that does not wait the time to end; a waiting one cannot end.
template <typename F> std::string qv_waits_for_running_select(F work)
{
    SQL_PARAM running = {}, later = {};
    if (f_start_select_session(&running) != QV_YES) return "the select gate is closed before the work";
    std::atomic<bool> done{false};
    std::thread t([&] {
        work();
        done = true;
    });
    usleep(300000);
    std::string fault;
    if (done)
        fault = "the work ran while a select was running";
    else if (f_start_select_session(&later) == QV_YES) {
        fault = "a new select got in while the work waited";
        f_stop_select_session();
    }
    f_stop_select_session();
    t.join();
    if (fault.empty() && f_start_select_session(&later) != QV_YES)
        fault = "the select gate stays closed after the work";
    else if (fault.empty())
        f_stop_select_session();
    return fault;
}

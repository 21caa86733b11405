// Select/swap gate, refresh-dirty flag, single-writer gate and worker pool,
// exercised with real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "runtime/runtime.h"

namespace
{

using namespace std::chrono_literals;

// waits up to `limit` for `cond`; true when it came true
template <class F> bool wait_for(F cond, std::chrono::milliseconds limit = 3000ms)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        // The deadline is checked only after the condition has failed, so the condition is tried
        // at least once. It runs on the calling thread and must itself guard what it reads.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The gates and the two settings are process-wide. Each test therefore starts from reset gates and
// puts the settings back, and a test may end with a select still counted.
class Gates : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        f_init_gates();
        saved_cpu = CPU_COUNT;
        saved_activity = ACTIVITY_SECURITY;
        // With 'n' a started select keeps its own cpu_count; the budget test switches this to 'y'
        // itself.
        ACTIVITY_SECURITY = 'n';
        memset(&session, 0, sizeof(session));
    }
    void TearDown() override
    {
        CPU_COUNT = saved_cpu;
        ACTIVITY_SECURITY = saved_activity;
        f_init_gates();
    }
    unsigned int saved_cpu = 0;
    char saved_activity = 'n';
    SQL_PARAM session;
};

TEST_F(Gates, SwapWaitsForRunningSelectAndRefusesNewOnes)
{
    ASSERT_EQ(f_start_select_session(&session), QV_YES); // one select running

    // Set only after f_request_swap returns, so it stays false for as long as the swap is blocked.
    std::atomic<bool> swapped{false};
    std::thread writer([&] {
        f_request_swap();
        swapped = true;
    });
    // once the swap is requested, new selects are refused at once
    ASSERT_TRUE(wait_for([] {
        qv_mutex_guard g(CHECK_SWAP); // the swapping thread writes it under the gate's mutex
        return SWAP_STATUS == 0;
    }));
    EXPECT_EQ(f_start_select_session(&session), QV_NO);
    EXPECT_EQ(ACTIVE_SELECT_SESSION, 1); // the refusal counted nothing
    // Gives a swap that does not wait the time to finish. A slow machine can hide such a fault
    // here but cannot cause a false failure.
    std::this_thread::sleep_for(250ms);
    EXPECT_FALSE(swapped) << "the swap must wait for the running select";

    // This release must come before the join: the writer is blocked until the count of running
    // selects falls to 0.
    f_stop_select_session();
    writer.join(); /* the last select out lets the swap in */
    EXPECT_TRUE(swapped);
    EXPECT_EQ(SWAP_STATUS, 1u);
    EXPECT_EQ(f_start_select_session(&session), QV_NO); // still refused while the swap runs

    f_stop_swap();
    EXPECT_EQ(f_start_select_session(&session), QV_YES);
    f_stop_select_session();
}

TEST_F(Gates, SwapWithoutSelectsRunsAtOnce)
{
    // Called on the test's own thread with no select counted, so a swap that waited here would
    // hang the test.
    f_request_swap();
    EXPECT_EQ(SWAP_STATUS, 1u);
    f_stop_swap();
    EXPECT_EQ(SWAP_STATUS, 2013u);
}

TEST_F(Gates, RefreshDirtyRefusesSelects)
{
    f_start_refresh_dirty();
    EXPECT_EQ(f_start_select_session(&session), QV_NO);
    // A refused select is not counted, so it must not be paired with f_stop_select_session.
    EXPECT_EQ(ACTIVE_SELECT_SESSION, 0);
    f_stop_refresh_dirty();
    EXPECT_EQ(f_start_select_session(&session), QV_YES);
    EXPECT_EQ(ACTIVE_SELECT_SESSION, 1);
    f_stop_select_session();
}

// The budget follows the number of selects already running, before the new one is counted: all
// CPUs below 5, half from 5, a tenth from 50 and one from 100, but at least 1. With 20 CPUs and 4
// running, the fifth select still gets 20; the sixth gets 10.
TEST_F(Gates, SelectThreadBudgetUnderActivitySecurity)
{
    struct Case {
        unsigned int cpu;
        int running;
        unsigned int expected;
    } cases[] = {
        {20, 0, 20},
        {20, 4, 20},
        {20, 5, 10},
        {20, 49, 10},
        {20, 50, 2},
        {20, 60, 2},
        {20, 99, 2},
        {20, 100, 1},
        {20, 120, 1},
        {5, 60, 1} /* 5 / 10 is 0 */,
        {1, 10, 1} /* 1 / 2 is 0 */,
    };
    ACTIVITY_SECURITY = 'y';
    for (const Case &c : cases) {
        f_init_gates();
        CPU_COUNT = c.cpu;
        ACTIVE_SELECT_SESSION = c.running;
        // A value that no case expects, so a gate that left cpu_count alone would fail in each
        // row.
        session.cpu_count = 777;
        ASSERT_EQ(f_start_select_session(&session), QV_YES);
        EXPECT_EQ(session.cpu_count, c.expected) << "cpu " << c.cpu << " running " << c.running;
        EXPECT_EQ(ACTIVE_SELECT_SESSION, c.running + 1);
    }
}

TEST_F(Gates, SelectThreadBudgetUntouchedWithoutActivitySecurity)
{
    CPU_COUNT = 20;
    // With activity security on, 120 running selects would cut the budget to 1; here the 7 has to
    // survive.
    ACTIVE_SELECT_SESSION = 120;
    session.cpu_count = 7;
    ASSERT_EQ(f_start_select_session(&session), QV_YES);
    EXPECT_EQ(session.cpu_count, 7u);
}

// Takings by the same session nest, and f_stop_write names no session: each call undoes one
// taking, and the gate opens when the last is undone. Takings and releases must therefore balance.
TEST_F(Gates, WriterMayTakeTheGateAgainOthersWaitForOutermostRelease)
{
    ASSERT_EQ(f_start_write(5), QV_YES);
    ASSERT_EQ(f_start_write(5), QV_YES); // an internal statement of the same session
    EXPECT_EQ(f_start_write(6), QV_NO);

    f_stop_write(); // the nested taking: the gate stays held
    EXPECT_EQ(IS_WRITING, QV_YES);
    EXPECT_EQ(f_start_write(6), QV_NO);

    f_stop_write(); // the outermost taking
    EXPECT_EQ(IS_WRITING, QV_NO);
    EXPECT_EQ(ACTIVE_WRITE_SESSION, 5u); // keeps the last holder
    ASSERT_EQ(f_start_write(6), QV_YES);
    EXPECT_EQ(ACTIVE_WRITE_SESSION, 6u);
    f_stop_write();
}

// If a stray release took the nesting count below zero, the next taking would only bring it back
// to zero and session 4 could enter beside session 3.
TEST_F(Gates, StrayReleaseDoesNotOpenAHeldGateLater)
{
    f_stop_write(); // nothing held: no effect
    ASSERT_EQ(f_start_write(3), QV_YES);
    EXPECT_EQ(f_start_write(4), QV_NO);
    f_stop_write();
    EXPECT_EQ(f_start_write(4), QV_YES);
    f_stop_write();
}

TEST_F(Gates, SingleWriterExcludesConcurrentSessions)
{
    std::atomic<int> inside{0}, overlaps{0}, done{0};
    std::vector<std::thread> threads;
    // The session numbers must differ, since a session that already holds the gate is let in
    // again.
    for (unsigned int s = 1; s <= 8; s++) {
        threads.emplace_back([&, s] {
            for (int round = 0; round < 200; round++) {
                while (f_start_write(s) != QV_YES) std::this_thread::yield();
                // fetch_add returns the count before the addition, so anything but 0 means another
                // thread is between taking and releasing. The yield that follows invites other
                // threads to try in that window.
                if (inside.fetch_add(1) != 0) overlaps++;
                std::this_thread::yield();
                inside.fetch_sub(1);
                f_stop_write();
                done++;
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(done.load(), 8 * 200);
    EXPECT_EQ(IS_WRITING, QV_NO);
}

// The set of thread ids is guarded by m; the counters are atomic and need no lock. With hold_until
// at 0 no item waits.
struct PoolProbe {
    std::mutex m;
    std::set<std::thread::id> threads;
    std::atomic<int> running{0}, peak{0}, calls{0};
    std::atomic<int> hold_until{0}; // items wait until this many items started
};

// The atomic member makes an item impossible to copy or move, so the vectors are built at full
// size and the pointers passed to the pool stay valid.
struct PoolItem {
    PoolProbe *probe;
    std::atomic<int> runs{0};
};

void pool_work(void *arg)
{
    PoolItem *item = (PoolItem *)arg;
    PoolProbe *probe = item->probe;
    int now = ++probe->running;
    int peak = probe->peak.load();
    // A failed exchange reloads peak. If now is 3 and another thread has meanwhile stored 4, the
    // loop ends and the higher value stays.
    while (now > peak && !probe->peak.compare_exchange_weak(peak, now)) {}
    {
        std::lock_guard<std::mutex> g(probe->m);
        probe->threads.insert(std::this_thread::get_id());
    }
    ++probe->calls;
    // The item counts itself in calls before it waits, so the last one expected releases them all.
    // The time limit turns too few threads into a failed peak check instead of a hang.
    wait_for([&] { return probe->calls.load() >= probe->hold_until.load(); }, 2000ms);
    std::this_thread::sleep_for(1ms);
    item->runs++;
    --probe->running;
}

TEST_F(Gates, ThreadRunRunsEveryItemOnceOnAtMostCpuCountThreads)
{
    CPU_COUNT = 4;
    PoolProbe probe;
    std::vector<PoolItem> items(100);
    std::vector<void *> args;
    for (auto &it : items) {
        it.probe = &probe;
        args.push_back(&it);
    }
    // The items and the pointer array are locals, so the call may return only when all items have
    // finished; the checks below rely on that too.
    f_thread_run(pool_work, args.data(), (int)args.size());
    for (auto &it : items) EXPECT_EQ(it.runs.load(), 1);
    EXPECT_LE(probe.peak.load(), 4);
    EXPECT_LE(probe.threads.size(), 4u);
    EXPECT_FALSE(probe.threads.count(std::this_thread::get_id())) << "items run on pool threads";
}

TEST_F(Gates, ThreadRunStartsOneThreadPerItemWhenFewerItemsThanCpus)
{
    CPU_COUNT = 20;
    PoolProbe probe;
    // Without this hold, a quick thread could finish one item and take the next, and the peak of 3
    // would depend on timing.
    probe.hold_until = 3; // every item waits until all three run at once
    std::vector<PoolItem> items(3);
    std::vector<void *> args;
    for (auto &it : items) {
        it.probe = &probe;
        args.push_back(&it);
    }
    f_thread_run(pool_work, args.data(), 3);
    EXPECT_EQ(probe.peak.load(), 3);
    EXPECT_EQ(probe.threads.size(), 3u);
}

TEST_F(Gates, ThreadRunStillRunsEveryItemWhenCpuCountIsZero)
{
    CPU_COUNT = 0; // a configuration text that is no number reads as 0
    PoolProbe probe;
    std::vector<PoolItem> items(5);
    std::vector<void *> args;
    for (auto &it : items) {
        it.probe = &probe;
        args.push_back(&it);
    }
    f_thread_run(pool_work, args.data(), 5);
    for (auto &it : items) EXPECT_EQ(it.runs.load(), 1);
    // One worker at a time is the floor: a count of 0 must neither drop the items nor run them
    // side by side.
    EXPECT_EQ(probe.peak.load(), 1);
}

TEST_F(Gates, ConcurrentThreadRunsEachRunEveryItemOfTheirOwnOnce)
{
    CPU_COUNT = 3;
    const int RUNS = 4, ITEMS = 60;
    std::vector<PoolProbe> probes(RUNS);
    std::vector<std::vector<PoolItem>> items(RUNS);
    std::vector<std::thread> callers;
    for (int r = 0; r < RUNS; r++) {
        // Both outer vectors already have their final size, so filling one run's slot does not
        // move the items that earlier callers are using.
        items[r] = std::vector<PoolItem>(ITEMS);
        callers.emplace_back([&, r] {
            std::vector<void *> args;
            for (auto &it : items[r]) {
                it.probe = &probes[r];
                args.push_back(&it);
            }
            f_thread_run(pool_work, args.data(), ITEMS);
        });
    }
    for (auto &t : callers) t.join();
    for (int r = 0; r < RUNS; r++) {
        for (auto &it : items[r]) EXPECT_EQ(it.runs.load(), 1) << "run " << r;
        EXPECT_EQ(probes[r].calls.load(), ITEMS) << "run " << r;
        // The limit is checked for each run by itself; nothing here bounds the threads of the four
        // runs together.
        EXPECT_LE(probes[r].peak.load(), 3) << "run " << r;
    }
}

TEST_F(Gates, ThreadRunWithNoItemsReturns)
{
    PoolProbe probe;
    // With a count of 0 the null array must not be read, and the call must not wait for an item to
    // finish.
    f_thread_run(pool_work, nullptr, 0);
    EXPECT_EQ(probe.calls.load(), 0);
}

} // namespace

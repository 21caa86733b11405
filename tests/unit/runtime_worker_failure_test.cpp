// A piece of work that ends by an exception on a worker thread fails the run
// that started it: each way the server runs work on threads (the worker pool,
// the kept kernel threads of the executor, the parts of a load, a group of
// threads joined at once) raises the exception again on the calling thread
// once every other piece has ended, instead of ending the process, and can
// run again afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <new>

#include "engine/executor_int.h"
#include "qv_test_env.h"

namespace
{

constexpr unsigned int ITEMS = 40;
constexpr unsigned int FAILING = 7; // the item that throws

std::atomic<unsigned int> done{0};
std::atomic<int> failing{-1}; // the item that throws in this run, -1 none

void item(unsigned int i)
{
    if ((int)i == failing.load()) throw std::bad_alloc();
    done++;
}

// the runners: each runs item(i) for every i in [0, ITEMS) on its threads

void worker_pool()
{
    static unsigned int ids[ITEMS];
    void *args[ITEMS];
    for (unsigned int i = 0; i < ITEMS; i++) {
        ids[i] = i;
        args[i] = &ids[i];
    }
    f_thread_run([](void *arg) { item(*(unsigned int *)arg); }, args, (int)ITEMS);
}

void kernel_threads()
{
    static unsigned int ids[ITEMS];
    EX_POOL_JOB jobs[ITEMS] = {};
    for (unsigned int i = 0; i < ITEMS; i++) {
        ids[i] = i;
        jobs[i].task = [](void *arg) { item(*(unsigned int *)arg); };
        jobs[i].arg = &ids[i];
    }
    EXPECT_EQ(f_ex_pool_run(jobs, ITEMS), 0);
}

void parts_on_threads()
{
    qv_on_threads(ITEMS, [](unsigned int p) { item(p); });
}

void thread_group()
{
    qv_threads threads;
    for (unsigned int i = 1; i < ITEMS; i++) threads.start(item, i);
    item(0);
    threads.join();
}

class WorkerFailure : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        qv_test_process_ready();
        saved_cpus_ = CPU_COUNT;
        CPU_COUNT = 4;
    }
    void TearDown() override
    {
        CPU_COUNT = saved_cpus_;
        failing = -1;
    }
    unsigned int saved_cpus_ = 0;
};

TEST_F(WorkerFailure, ExceptionReachesTheCallerOnceEveryPieceHasEnded)
{
    const struct {
        const char *name;
        void (*run)();
    } runners[] = {
        {"worker pool", worker_pool},
        {"kernel threads", kernel_threads},
        {"parts on threads", parts_on_threads},
        {"thread group", thread_group},
    };
    for (const auto &r : runners) {
        // a worker's piece fails, then the calling thread's own (the first)
        for (int fails : {(int)FAILING, 0}) {
            SCOPED_TRACE(std::string(r.name) + ", failing item " + std::to_string(fails));
            done = 0;
            failing = fails;
            EXPECT_THROW(r.run(), std::bad_alloc);
            EXPECT_EQ(done.load(), ITEMS - 1) << "a piece was left running or not run";
            // the same runner again, with nothing failing: no failure is left behind
            done = 0;
            failing = -1;
            EXPECT_NO_THROW(r.run());
            EXPECT_EQ(done.load(), ITEMS);
        }
    }
}

} // namespace

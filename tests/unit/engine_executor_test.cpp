// The select executor's thread records over plans made by hand: slices of at
// least a million positions (65536 of a where index read) and at most four per
// thread, mono mode, the rare
// record made whenever rare lines exist, the numbering of the records, the
// kernels run on kept threads or in order, a failed thread start that waits
// for the records begun before it answers 185, a kernel's exception that
// reaches the caller with the run's shared tables given back, and runs parked
// past the lists' first capacity and taken over in order.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/executor_int.h"
#include "qv_test_env.h"

namespace
{

MAX_PERF_FN_PARAM *plan(char rare_yn, unsigned int irel1, unsigned int irel2)
{
    MAX_PERF_FN_PARAM *p = (MAX_PERF_FN_PARAM *)f_calloc_ok(1, sizeof(MAX_PERF_FN_PARAM));
    f_max_perf_fn_param_init(p);
    p->is_rare_yn = rare_yn;
    p->irel1 = irel1;
    p->irel2 = irel2;
    p->has_qv_parallel = QV_NO;
    return p;
}

std::mutex seen_lock;
std::vector<std::pair<char, std::pair<unsigned int, unsigned int>>> seen; // kernel, range
std::atomic<int> finished{0};

void often_kernel(MAX_PERF_FN_PARAM *p)
{
    std::lock_guard<std::mutex> g(seen_lock);
    seen.push_back({'o', {p->irel1, p->irel2}});
}
void rare_kernel(MAX_PERF_FN_PARAM *p)
{
    std::lock_guard<std::mutex> g(seen_lock);
    seen.push_back({'r', {p->irel1, p->irel2}});
}
void slow_kernel(MAX_PERF_FN_PARAM *)
{
    usleep(50000);
    finished++;
}

class Executor : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        qv_test_process_ready();
        saved_cpu_count = CPU_COUNT;
        CPU_COUNT = 8;
        memset(&sel, 0, sizeof sel);
        sel.is_internal = QV_NO;
        memset(&p, 0, sizeof p);
        p.is_last = QV_YES;
        seen.clear();
        finished = 0;
    }
    void TearDown() override
    {
        f_max_perf_release_parked(&p);
        CPU_COUNT = saved_cpu_count;
        f_ex_thread_start = saved_start;
    }
    // a run over often positions 10 .. often_end and rare positions 0 .. rare_end
    EXEC_RUN run(unsigned int often_end, unsigned int rare_end, unsigned int cpu_count)
    {
        EXEC_RUN r;
        memset(&r, 0, sizeof r);
        r.psel = &sel;
        r.p = &p;
        r.perr_code = &err;
        r.compute_yn = 'y';
        p.cpu_count = cpu_count;
        r.often = plan('n', 10, often_end);
        r.rare = plan('y', 0, rare_end);
        r.rare_count = rare_end;
        r.fn_often = often_kernel;
        r.fn_rare = rare_kernel;
        return r;
    }
    std::vector<std::pair<unsigned int, unsigned int>> ranges(const EXEC_RUN &r)
    {
        std::vector<std::pair<unsigned int, unsigned int>> out;
        for (unsigned int i = 0; i < r.own_count; i++)
            out.push_back({r.p_list[i]->irel1, r.p_list[i]->irel2});
        return out;
    }

    SELECT sel;
    SQL_PARAM p;
    unsigned int err = 0;
    unsigned int saved_cpu_count = 0;
    int (*saved_start)(pthread_t *, void *(*)(void *), void *) = f_ex_thread_start;
};

typedef std::vector<std::pair<unsigned int, unsigned int>> Ranges;

TEST_F(Executor, SlicesHoldAMillionPositionsAndFourPerThreadOfABigRun)
{
    struct Case {
        unsigned int often_end, rare_end, cpu_count, cpus;
        Ranges expected; // often slices, then the rare record
        unsigned int list_length;
    };
    const Case cases[] = {
        {2500000, 7, 4, 8, {{10, 1000010}, {1000010, 2000010}, {2000010, 2500000}, {0, 7}}, 4},
        // a big run: four slices per thread, each of a million positions or more
        {8000010,
         3,
         2,
         8,
         {{10, 1000012},
          {1000012, 2000014},
          {2000014, 3000016},
          {3000016, 4000018},
          {4000018, 5000020},
          {5000020, 6000022},
          {6000022, 7000024},
          {7000024, 8000010},
          {0, 3}},
         9},
        // a small view: one often slice
        {5000, 2, 8, 8, {{10, 5000}, {0, 2}}, 2},
        // CPU_COUNT 1: mono mode, one often record over the whole range
        {2500000, 7, 4, 1, {{10, 2500000}, {0, 7}}, 3},
        // no rare line: no rare record
        {5000, 0, 8, 8, {{10, 5000}}, 2},
    };
    for (const Case &c : cases) {
        CPU_COUNT = c.cpus;
        EXEC_RUN r = run(c.often_end, c.rare_end, c.cpu_count);
        f_ex_slices(&r);
        EXPECT_EQ(r.sequential_run, c.cpus == 1 ? QV_YES : QV_NO);
        ASSERT_EQ(f_ex_make_records(&r), QV_YES);
        EXPECT_EQ(ranges(r), c.expected) << c.often_end << " " << c.cpu_count;
        EXPECT_EQ(r.thread_list_length, c.list_length) << c.often_end << " " << c.cpu_count;
        for (unsigned int i = 0; i < r.own_count; i++)
            EXPECT_EQ(r.p_list[i]->pivot_for_clone, r.p_list[i]->is_rare_yn == 'y' ? r.rare : r.often);
        f_ex_release_run(&r);
    }
}

TEST_F(Executor, AnIndexReadIsCutInSlicesOf65536PositionsOrMore)
{
    struct Case {
        unsigned int often_end, cpu_count;
        Ranges expected; // the first slices
        unsigned int slices;
    };
    const Case cases[] = {
        {200010, 8, {{10, 65546}, {65546, 131082}, {131082, 196618}, {196618, 200010}}, 4},
        // many positions: four slices per thread
        {3000010, 8, {{10, 93761}, {93761, 187512}}, 32},
        // fewer than a slice: one thread reads them
        {50000, 8, {{10, 50000}}, 1},
    };
    for (const Case &c : cases) {
        EXEC_RUN r = run(c.often_end, 0, c.cpu_count);
        r.index_read = QV_YES;
        f_ex_slices(&r);
        ASSERT_EQ(f_ex_make_records(&r), QV_YES);
        Ranges got = ranges(r);
        ASSERT_EQ(got.size(), c.slices) << c.often_end;
        EXPECT_EQ(Ranges(got.begin(), got.begin() + c.expected.size()), c.expected) << c.often_end;
        EXPECT_EQ(got.back().second, c.often_end);
        for (size_t i = 1; i < got.size(); i++) EXPECT_EQ(got[i].first, got[i - 1].second);
        f_ex_release_run(&r);
    }
}

TEST_F(Executor, RareLinesAreReadAlsoWhenTheOftenRangeIsEmpty)
{
    // every line rare, or a where index that yields nothing: the often range is empty
    EXEC_RUN client = run(10, 6, 8);
    f_ex_slices(&client);
    f_ex_make_records(&client);
    EXPECT_EQ(ranges(client), (Ranges{{0, 6}}));
    f_ex_release_run(&client);
    // an internal select also keeps the empty often record its merge needs
    sel.is_internal = QV_YES;
    EXEC_RUN internal = run(10, 6, 8);
    f_ex_slices(&internal);
    f_ex_make_records(&internal);
    EXPECT_EQ(ranges(internal), (Ranges{{10, 10}, {0, 6}}));
    f_ex_release_run(&internal);
    // nothing to read at all: a client select runs no kernel
    sel.is_internal = QV_NO;
    EXEC_RUN none = run(10, 0, 8);
    f_ex_slices(&none);
    f_ex_make_records(&none);
    EXPECT_EQ(none.own_count, 0u);
    f_ex_release_run(&none);
}

TEST_F(Executor, EachRecordRunsItsPartsKernelOnceNumberedInOrder)
{
    typedef std::multiset<std::pair<char, std::pair<unsigned int, unsigned int>>> Runs;
    struct Case {
        unsigned int cpus;
        Runs expected;
    };
    const Case cases[] = {
        {8, {{'o', {10, 1000010}}, {'o', {1000010, 2000010}}, {'o', {2000010, 3000010}}, {'r', {0, 5}}}},
        {1, {{'o', {10, 3000010}}, {'r', {0, 5}}}}, // mono mode, on the calling thread
    };
    for (const Case &c : cases) {
        CPU_COUNT = c.cpus;
        seen.clear();
        EXEC_RUN r = run(3000010, 5, 8);
        f_ex_slices(&r);
        f_ex_make_records(&r);
        ASSERT_EQ(f_ex_run_kernels(&r), QV_YES);
        EXPECT_EQ(Runs(seen.begin(), seen.end()), c.expected) << "CPU_COUNT " << c.cpus;
        for (unsigned int i = 0; i < r.thread_count; i++) {
            EXPECT_EQ(r.p_list[i]->thread_pos, (int)i);
            EXPECT_EQ(r.p_list[i]->thread_count, (unsigned int)c.expected.size());
        }
        f_ex_release_run(&r);
    }
}

int fail_third_start(pthread_t *thread, void *(*fn)(void *), void *arg)
{
    static std::atomic<int> calls{0};
    if (++calls % 3 == 0) return EAGAIN;
    return pthread_create(thread, NULL, fn, arg);
}

TEST_F(Executor, AFailedThreadStartEndsTheRunOnceTheRecordsBegunHaveEndedThenAnswers185)
{
    f_ex_pool_release(); /* no kept thread: the run must start its own */
    f_ex_thread_start = fail_third_start;
    EXEC_RUN r = run(4000010, 5, 8);
    r.fn_often = r.fn_rare = slow_kernel;
    f_ex_slices(&r);
    f_ex_make_records(&r);
    ASSERT_EQ(r.own_count, 5u);
    EXPECT_EQ(f_ex_run_kernels(&r), QV_NO);
    EXPECT_EQ(err, (unsigned int)QV_ERR_SELECT_THREAD);
    // only the two threads started before the failure may have begun a
    // record, and no kernel runs once the run has returned, so the records
    // and plans can go
    int ended = finished.load();
    EXPECT_LE(ended, 2);
    usleep(120000);
    EXPECT_EQ(finished.load(), ended);
    f_ex_release_run(&r);
}

void throwing_kernel(MAX_PERF_FN_PARAM *p)
{
    if (p->irel2 == 3000010) throw std::runtime_error("kernel failure"); // the last slice, or the only one
}

// a kernel's failure reaches the caller of the run, on the kept threads and in
// mono mode, and the run gives back what it took for its kernels: the shared
// tables of both plans (the sanitizer build reports what leaks); the records
// are then released as after any failure, and a later run works
TEST_F(Executor, AKernelsExceptionReachesTheCallerWithTheRunsSharedTablesGivenBack)
{
    for (unsigned int cpus : {8u, 1u}) {
        CPU_COUNT = cpus;
        EXEC_RUN r = run(3000010, 5, 8);
        r.fn_often = throwing_kernel;
        f_ex_slices(&r);
        f_ex_make_records(&r);
        EXPECT_THROW(f_ex_run_kernels(&r), std::runtime_error) << "CPU_COUNT " << cpus;
        EXPECT_EQ(r.often->kt_shared, nullptr) << "CPU_COUNT " << cpus;
        EXPECT_EQ(r.rare->kt_shared, nullptr) << "CPU_COUNT " << cpus;
        f_ex_release_run(&r);
        seen.clear();
        EXEC_RUN again = run(3000010, 5, 8);
        f_ex_slices(&again);
        f_ex_make_records(&again);
        EXPECT_EQ(f_ex_run_kernels(&again), QV_YES);
        EXPECT_EQ(seen.size(), cpus == 1 ? 2u : 4u);
        f_ex_release_run(&again);
    }
}

std::atomic<int> thread_starts{0};
int counting_start(pthread_t *thread, void *(*fn)(void *), void *arg)
{
    thread_starts++;
    return pthread_create(thread, NULL, fn, arg);
}

void count_kernel(MAX_PERF_FN_PARAM *p)
{
    ((std::atomic<int> *)p->pivot_for_clone)->fetch_add(p->irel1);
}

// sessions that run their kernels at once each get every record of their own
// run done once, and a later select finds the threads kept from them
TEST_F(Executor, KeptKernelThreadsServeSeveralSessionsAndLaterSelects)
{
    f_ex_pool_release();
    f_ex_thread_start = counting_start;
    const int sessions = 6, records = 9; // CPU_COUNT 8: 16 threads are kept
    auto round = [&](int sessions) {
        std::vector<std::thread> threads;
        std::vector<std::atomic<int>> sums(sessions);
        for (int s = 0; s < sessions; s++)
            threads.emplace_back([&, s] {
                std::vector<MAX_PERF_FN_PARAM> recs(records);
                std::vector<EX_POOL_JOB> jobs(records);
                for (int i = 0; i < records; i++) {
                    recs[i].pivot_for_clone = (MAX_PERF_FN_PARAM *)&sums[s];
                    recs[i].irel1 = 1u << i;
                    jobs[i] = {count_kernel, &recs[i], NULL, NULL};
                }
                EXPECT_EQ(f_ex_pool_run(jobs.data(), records), 0);
            });
        for (std::thread &t : threads) t.join();
        for (int s = 0; s < sessions; s++) EXPECT_EQ(sums[s].load(), (1 << records) - 1) << "session " << s;
    };
    round(sessions);
    int started = thread_starts.load();
    EXPECT_GT(started, 0);
    EXPECT_LE(started, sessions * (records - 1));
    usleep(20000); // the threads of the first round are waiting again
    round(1);
    EXPECT_EQ(thread_starts.load(), started);
    f_ex_pool_release();
}

// a run of more records than cores is served by a thread per core (the
// caller among them), which take its records one after another
TEST_F(Executor, ARunOfMoreRecordsThanCoresStartsAThreadPerCore)
{
    f_ex_pool_release();
    f_ex_thread_start = counting_start;
    thread_starts = 0;
    const int records = 40; // CPU_COUNT 8
    std::atomic<int> sum{0};
    std::vector<MAX_PERF_FN_PARAM> recs(records);
    std::vector<EX_POOL_JOB> jobs(records);
    for (int i = 0; i < records; i++) {
        recs[i].pivot_for_clone = (MAX_PERF_FN_PARAM *)&sum;
        recs[i].irel1 = 1;
        jobs[i] = {count_kernel, &recs[i], NULL, NULL};
    }
    EXPECT_EQ(f_ex_pool_run(jobs.data(), records), 0);
    EXPECT_EQ(sum.load(), records);
    EXPECT_EQ(thread_starts.load(), 7);
    f_ex_pool_release();
}

// runs of records too short for every woken thread to come before their
// callers return: each record still runs once, and a thread that comes late
// finds its run still there (a use after the caller left, or a run never
// freed, the sanitizer builds report)
TEST_F(Executor, ShortRunsRunEachRecordOnceWhateverThreadsComeLate)
{
    f_ex_pool_release();
    const int sessions = 3, runs = 300, records = 8;
    std::vector<std::thread> threads;
    std::vector<std::atomic<int>> wrong(sessions);
    for (int s = 0; s < sessions; s++)
        threads.emplace_back([&, s] {
            for (int k = 0; k < runs; k++) {
                std::atomic<int> sum{0};
                std::vector<MAX_PERF_FN_PARAM> recs(records);
                std::vector<EX_POOL_JOB> jobs(records);
                for (int i = 0; i < records; i++) {
                    recs[i].pivot_for_clone = (MAX_PERF_FN_PARAM *)&sum;
                    recs[i].irel1 = 1u << i;
                    jobs[i] = {count_kernel, &recs[i], NULL, NULL};
                }
                EXPECT_EQ(f_ex_pool_run(jobs.data(), records), 0);
                if (sum.load() != (1 << records) - 1) wrong[s]++;
            }
        });
    for (std::thread &t : threads) t.join();
    for (int s = 0; s < sessions; s++) EXPECT_EQ(wrong[s].load(), 0) << "session " << s;
    f_ex_pool_release();
}

TEST_F(Executor, AFullGroupTableOrDistinctBudgetAnswers134)
{
    // a full table is expected only when a callback limits the rows of a select
    // without group by (length limit + 10); a distinct count over its budget never is
    struct Case {
        int callback_limit;
        unsigned int op;
        const char *what;
    };
    const Case cases[] = {{-1, 0, "a full group table"}, {5, 5, "a distinct count over its budget"}};
    for (const Case &c : cases) {
        err = 0;
        sel.callback_limit = c.callback_limit;
        EXEC_RUN r = run(20, 0, 8);
        f_ex_slices(&r);
        f_ex_make_records(&r);
        ASSERT_EQ(f_ex_run_kernels(&r), QV_YES);
        unsigned int ops[1] = {c.op};
        MAX_PERF_FN_PARAM *rec = r.p_list[0];
        rec->iindex_to_ival_gbys_is_full = QV_YES;
        rec->gby_booster_resultset_len = 15;
        rec->exp_len = 1;
        rec->exp_ops = ops;
        f_ex_reply(&r); // the last run: the check before the merge, then every release
        EXPECT_EQ(err, (unsigned int)QV_ERR_TOO_MANY_GROUPS) << c.what;
        EXPECT_EQ(r.p_list, nullptr) << c.what;
    }
}

TEST_F(Executor, ParkedRunsAreTakenOverInOrderPastTheFirstCapacity)
{
    const unsigned int runs = 1500; // more than the 1024 entries the lists start with
    std::vector<MAX_PERF_FN_PARAM *> made;
    p.is_last = QV_NO;
    for (unsigned int k = 0; k < runs; k++) {
        EXEC_RUN r = run(20, 0, 8);
        f_ex_slices(&r);
        f_ex_make_records(&r);
        made.push_back(r.p_list[0]);
        ASSERT_EQ(f_ex_run_kernels(&r), QV_YES);
        EXPECT_EQ(r.thread_count, k + 1) << "the parked records come first";
        if (k + 1 < runs) {
            f_ex_park(&r);
            continue;
        }
        for (unsigned int i = 0; i < r.thread_count; i++) ASSERT_EQ(r.p_list[i], made[i]) << i;
        f_ex_release_run(&r);
    }
    EXPECT_EQ(p.previous_len, (int)runs - 1);
    f_max_perf_release_parked(&p);
    EXPECT_EQ(p.previous_len, 0);
    EXPECT_EQ(p.p_list_previous_list, nullptr);
}

} // namespace

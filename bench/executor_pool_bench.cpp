/* Kernel runs of a select on the kept kernel threads (f_ex_pool_run) against
 * one new thread per record, started and joined, in the same run: selects of
 * 13 records, each record summing its own slice of a shared array. Prints
 * microseconds per select for both and the ratio, for a short and a long
 * record. */
#include <pthread.h>

#include <cstdio>
#include <vector>

#include "bench_timer.h"
#include "engine/executor_int.h"

static const unsigned int RECORDS = 13;
static std::vector<double> g_values;
static size_t g_slice = 0;

/* the record's slice: irel1 is its number */
static void sum_kernel(MAX_PERF_FN_PARAM *p)
{
    const double *v = g_values.data() + (size_t)p->irel1 * g_slice;
    double s = 0;
    for (size_t i = 0; i < g_slice; i++) s += v[i];
    p->irel_ok_count = (unsigned int)s;
}

static void *thread_main(void *arg)
{
    EX_POOL_JOB *job = (EX_POOL_JOB *)arg;
    job->fn(job->rec);
    return NULL;
}

static void threads_per_select(std::vector<EX_POOL_JOB> &jobs)
{
    pthread_t t[RECORDS];
    for (unsigned int i = 0; i < RECORDS; i++) pthread_create(&t[i], NULL, thread_main, &jobs[i]);
    for (unsigned int i = 0; i < RECORDS; i++) pthread_join(t[i], NULL);
}

int main()
{
    CPU_COUNT = RECORDS;
    std::vector<MAX_PERF_FN_PARAM> recs(RECORDS);
    std::vector<EX_POOL_JOB> jobs(RECORDS);
    for (unsigned int i = 0; i < RECORDS; i++) {
        recs[i].irel1 = i;
        jobs[i] = {sum_kernel, &recs[i], NULL, NULL};
    }
    for (size_t slice : {(size_t)2000, (size_t)250000}) {
        g_slice = slice;
        g_values.assign(slice * RECORDS, 1.0);
        long selects = slice < 10000 ? 4000 : 400;
        f_ex_pool_run(jobs.data(), RECORDS); /* the kept threads exist */
        double pool = ns_per_op(selects, [&] { f_ex_pool_run(jobs.data(), RECORDS); });
        double fresh = ns_per_op(selects, [&] { threads_per_select(jobs); });
        printf("records of %zu values: kept threads %.1f us/select, new threads %.1f us/select, ratio %.2f\n",
               slice, pool / 1000, fresh / 1000, pool / fresh);
    }
    f_ex_pool_release();
    return 0;
}

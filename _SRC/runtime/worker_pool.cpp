/* Worker-pool runner: runs one function over a list of items on at most
 * CPU_COUNT threads that pull the next item from a shared cursor. An item
 * that ends by an exception fails the run: the exception is raised again on
 * the calling thread once every thread has ended. */
#include <atomic>
#include <ctime>
#include <vector>

#include "runtime/runtime.h"

/* the shared work record of one run; its cursor belongs to the run alone, so
 * concurrent runs never wait on each other */
typedef struct p_f_thread_run {
    void **arg_list;
    std::atomic<int> arg_list_pos; /* next item to hand out */
    int arg_list_len;
    f_th_fn fn;
    qv_carried_failure failure;
} p_f_thread_run;

/* the next item position, or -1 when every item is handed out */
static int _f_thread_run_next(p_f_thread_run *run)
{
    int pos = run->arg_list_pos.fetch_add(1, std::memory_order_relaxed);
    return pos < run->arg_list_len ? pos : -1;
}

static void *_f_thread_run_worker(void *arg)
{
    p_f_thread_run *run = (p_f_thread_run *)arg;
    int pos;
    while ((pos = _f_thread_run_next(run)) != -1) {
        if (pos % 1000 == 0)
            f_log("parallel run status, #threads done : %s %%", (int)((long)pos * 100 / run->arg_list_len),
                  QV_LOG_GLOBAL, 10);
        run->failure.run([run, pos] { run->fn(run->arg_list[pos]); });
    }
    return NULL;
}

void f_thread_run(f_th_fn fn, void **arg_list, int arg_list_len)
{
    int thread_count = arg_list_len < 0 ? 0 : arg_list_len;
    if ((unsigned int)thread_count > CPU_COUNT) thread_count = (int)CPU_COUNT;
    if (thread_count == 0 && arg_list_len > 0) thread_count = 1; /* a CPU_COUNT of 0 must not drop the work */
    f_log("parallel run start, #threads : %s", thread_count, QV_LOG_GLOBAL, 10);
    time_t start = time(NULL);

    p_f_thread_run run;
    run.arg_list = arg_list;
    run.arg_list_pos.store(0, std::memory_order_relaxed);
    run.arg_list_len = arg_list_len;
    run.fn = fn;
    /* a thread that cannot start leaves its share to the others; with none
     * started the calling thread does the whole run */
    std::vector<pthread_t> threads;
    threads.reserve((size_t)thread_count);
    for (int i = 0; i < thread_count; i++) {
        pthread_t t;
        int rc = pthread_create(&t, NULL, _f_thread_run_worker, &run);
        if (rc != 0) {
            f_log("pthread_create (worker) returned an error, the run goes on with fewer threads, "
                  "pthread_create error : %s",
                  rc, QV_LOG_GLOBAL, 10);
            break;
        }
        threads.push_back(t);
    }
    if (threads.empty() && thread_count > 0) _f_thread_run_worker(&run);
    for (pthread_t t : threads) pthread_join(t, NULL);
    f_log("parallel run end, elapsed : %s sec", (int)(time(NULL) - start), QV_LOG_GLOBAL, 10);
    run.failure.rethrow();
}

/* The kernel threads of the executor, kept between selects. Starting a thread
 * and ending it (its stack unmapped, which stops every core for a TLB flush)
 * cost more than a small kernel run, so a thread that ran kernels waits for
 * the next select's instead of ending. A select lists its run; idle threads
 * are woken for it and new ones started when too few wait; the session thread
 * takes records of its own run as well and returns once every record taken
 * has ended. A thread that has waited with enough others idle ends. */
#include <atomic>

#include "engine/executor_int.h"

struct ex_pool_run {
    EX_POOL_JOB *jobs;
    unsigned int count;
    std::atomic<unsigned int> next; /* the next record to take; count or more: none left */
    unsigned int finished;          /* records ended (under the pool mutex) */
    unsigned int users;             /* pool threads that may still take a record */
    unsigned int listed;            /* QV_YES while pool threads may find it */
    pthread_cond_t done;
    struct ex_pool_run *link;
};

static pthread_mutex_t _pool_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t _pool_wake = PTHREAD_COND_INITIALIZER;
static pthread_cond_t _pool_gone = PTHREAD_COND_INITIALIZER;
static struct ex_pool_run *_pool_head = NULL, *_pool_tail = NULL;
static unsigned int _pool_idle = 0;    /* waiting threads no select has woken yet */
static unsigned int _pool_wakeups = 0; /* wakings not yet taken by a waiting thread */
static unsigned int _pool_threads = 0;
static unsigned int _pool_stopping = QV_NO;

static unsigned int _pool_idle_max = 4; /* idle threads kept: set by each select from CPU_COUNT */

/* under the pool mutex */
static void _f_unlist(struct ex_pool_run *run)
{
    if (run->listed != QV_YES) return;
    run->listed = QV_NO;
    struct ex_pool_run **at = &_pool_head, *prev = NULL;
    while (*at != run) {
        prev = *at;
        at = &(*at)->link;
    }
    *at = run->link;
    if (_pool_tail == run) _pool_tail = prev;
}

/* takes and runs records of run until none is left; the count of those run */
static unsigned int _f_take_records(struct ex_pool_run *run)
{
    unsigned int ran = 0, i;
    while ((i = run->next.fetch_add(1, std::memory_order_relaxed)) < run->count) {
        run->jobs[i].fn(run->jobs[i].rec);
        ran++;
    }
    return ran;
}

static void *_f_pool_thread(void *)
{
    pthread_mutex_lock(&_pool_mutex);
    for (;;) {
        if (_pool_stopping == QV_YES) break;
        if (_pool_head == NULL) {
            if (_pool_idle >= _pool_idle_max) break;
            _pool_idle++;
            while (_pool_wakeups == 0 && _pool_stopping != QV_YES) pthread_cond_wait(&_pool_wake, &_pool_mutex);
            if (_pool_stopping == QV_YES) break;
            _pool_wakeups--;
            continue;
        }
        struct ex_pool_run *run = _pool_head;
        run->users++;
        pthread_mutex_unlock(&_pool_mutex);
        unsigned int ran = _f_take_records(run);
        pthread_mutex_lock(&_pool_mutex);
        _f_unlist(run); /* no record left to take */
        run->finished += ran;
        run->users--;
        if (run->users == 0) pthread_cond_signal(&run->done);
    }
    _pool_threads--;
    pthread_cond_broadcast(&_pool_gone);
    pthread_mutex_unlock(&_pool_mutex);
    return NULL;
}

/* lists run and wakes or starts the threads it lacks (the caller takes one
 * share); 0, or the error number of a failed start */
static int _f_list_and_wake(struct ex_pool_run *run)
{
    unsigned int wanted = run->count - 1, start = 0;
    unsigned int cpus = CPU_COUNT; /* read on the session thread: set by the configuration */
    pthread_mutex_lock(&_pool_mutex);
    _pool_idle_max = 2 * (cpus < 2 ? 2 : cpus); /* enough for two selects on every core */
    run->listed = QV_YES;
    if (_pool_tail != NULL)
        _pool_tail->link = run;
    else
        _pool_head = run;
    _pool_tail = run;
    unsigned int woken = wanted < _pool_idle ? wanted : _pool_idle;
    _pool_idle -= woken;
    _pool_wakeups += woken;
    for (unsigned int k = 0; k < woken; k++) pthread_cond_signal(&_pool_wake);
    start = wanted - woken;
    _pool_threads += start;
    pthread_mutex_unlock(&_pool_mutex);
    for (unsigned int k = 0; k < start; k++) {
        pthread_t t;
        int rc = f_ex_thread_start(&t, _f_pool_thread, NULL);
        if (rc == 0) {
            pthread_detach(t);
            continue;
        }
        pthread_mutex_lock(&_pool_mutex);
        _pool_threads -= start - k;
        pthread_mutex_unlock(&_pool_mutex);
        return rc;
    }
    return 0;
}

int f_ex_pool_run(EX_POOL_JOB *jobs, unsigned int count)
{
    if (count == 0) return 0;
    struct ex_pool_run run;
    run.jobs = jobs;
    run.count = count;
    run.next.store(0, std::memory_order_relaxed);
    run.finished = run.users = 0;
    run.listed = QV_NO;
    run.link = NULL;
    pthread_cond_init(&run.done, NULL);
    int rc = _f_list_and_wake(&run);
    /* a failed start ends the run: no record is taken any more */
    if (rc != 0) run.next.store(count, std::memory_order_relaxed);
    unsigned int ran = _f_take_records(&run);
    pthread_mutex_lock(&_pool_mutex);
    _f_unlist(&run);
    run.finished += ran;
    while (run.users != 0) pthread_cond_wait(&run.done, &_pool_mutex);
    QV_ASSERT(rc != 0 || run.finished == count);
    pthread_mutex_unlock(&_pool_mutex);
    pthread_cond_destroy(&run.done);
    return rc;
}

void f_ex_pool_release(void)
{
    pthread_mutex_lock(&_pool_mutex);
    _pool_stopping = QV_YES;
    pthread_cond_broadcast(&_pool_wake);
    while (_pool_threads != 0) pthread_cond_wait(&_pool_gone, &_pool_mutex);
    _pool_stopping = QV_NO;
    _pool_idle = _pool_wakeups = 0;
    pthread_mutex_unlock(&_pool_mutex);
}

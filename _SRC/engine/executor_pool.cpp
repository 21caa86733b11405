/* The kernel threads of the executor, kept between selects. Starting a thread
 * and ending it (its stack unmapped, which stops every core for a TLB flush)
 * cost more than a small kernel run, so a thread that ran kernels waits for
 * the next select's instead of ending. A select lists its run; idle threads
 * are woken for it and new ones started when too few wait; the session thread
 * takes records of its own run as well and returns once every record has
 * ended: a thread woken for the run that finds none left (it was woken late)
 * need not be waited for, so the run lives on the heap and the last of its
 * users frees it. A thread that has waited with enough others idle ends. A
 * record that ends by an exception fails the run: once every record has
 * ended the exception is raised again on the session thread. */
#include <errno.h>
#include <semaphore.h>
#include <stdlib.h>

#include <atomic>
#include <new>

#include "engine/executor_int.h"

struct ex_pool_run {
    EX_POOL_JOB *jobs;
    unsigned int count;
    std::atomic<unsigned int> next;  /* the next record to take; count or more: none left */
    unsigned int finished;           /* records ended (under the pool mutex) */
    unsigned int users;              /* pool threads that may still take a record (under the mutex) */
    unsigned int listed;             /* QV_YES while pool threads may find it */
    unsigned int caller_gone;        /* QV_YES once f_ex_pool_run returned: the last user frees it */
    pthread_cond_t done;
    struct ex_pool_run *link;
    qv_carried_failure *failure; /* the caller's: records run only while it waits */
};

/* an idle thread: woken by its own semaphore with the run it is to work on
 * already counted among the run's users, so that the threads woken for a run
 * start at once instead of taking the pool mutex one after another */
struct ex_pool_waiter {
    sem_t wake;
    struct ex_pool_run *run; /* set before the post; NULL when the pool stops */
    struct ex_pool_waiter *next;
};

static pthread_mutex_t _pool_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t _pool_gone = PTHREAD_COND_INITIALIZER;
static struct ex_pool_run *_pool_head = NULL, *_pool_tail = NULL;
static struct ex_pool_waiter *_pool_waiters = NULL; /* idle threads, the last to wait first */
static unsigned int _pool_idle = 0;                  /* threads in _pool_waiters */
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
        const EX_POOL_JOB *job = &run->jobs[i];
        run->failure->run([job] {
            if (job->task != NULL)
                job->task(job->arg);
            else
                job->fn(job->rec);
        });
        ran++;
    }
    return ran;
}

static void _f_run_free(struct ex_pool_run *run)
{
    pthread_cond_destroy(&run->done);
    free(run);
}

/* a pool thread's end of its part of run; under the pool mutex, after which
 * the thread does not touch run again */
static void _f_leave(struct ex_pool_run *run, unsigned int ran)
{
    _f_unlist(run); /* no record left to take */
    run->finished += ran;
    QV_ASSERT(run->users > 0);
    run->users--;
    if (run->caller_gone == QV_YES) {
        if (run->users == 0) _f_run_free(run);
        return;
    }
    if (run->users == 0 || (ran > 0 && run->finished == run->count)) pthread_cond_signal(&run->done);
}

/* an idle thread waits for a run (or the stop); under the pool mutex, which
 * it leaves while it sleeps; the run it was woken for, or NULL */
static struct ex_pool_run *_f_wait_idle(struct ex_pool_waiter *self)
{
    self->run = NULL;
    self->next = _pool_waiters;
    _pool_waiters = self;
    _pool_idle++;
    pthread_mutex_unlock(&_pool_mutex);
    while (sem_wait(&self->wake) != 0) QV_ASSERT(errno == EINTR);
    struct ex_pool_run *run = self->run;
    pthread_mutex_lock(&_pool_mutex);
    return run;
}

static void *_f_pool_thread(void *)
{
    struct ex_pool_waiter self;
    sem_init(&self.wake, 0, 0);
    pthread_mutex_lock(&_pool_mutex);
    for (;;) {
        if (_pool_stopping == QV_YES) break;
        struct ex_pool_run *run = _pool_head;
        if (run == NULL) {
            if (_pool_idle >= _pool_idle_max) break;
            run = _f_wait_idle(&self);
            if (run == NULL) continue; /* the pool stops */
        } else {
            run->users++;
        }
        pthread_mutex_unlock(&_pool_mutex);
        unsigned int ran = _f_take_records(run);
        pthread_mutex_lock(&_pool_mutex);
        _f_leave(run, ran);
    }
    _pool_threads--;
    pthread_cond_broadcast(&_pool_gone);
    pthread_mutex_unlock(&_pool_mutex);
    sem_destroy(&self.wake);
    return NULL;
}

/* lists run and wakes or starts the threads it lacks (the caller takes one
 * share); 0, or the error number of a failed start. A run of more records
 * than cores gets a thread per core, which take the records one after another:
 * a thread per record would start threads beyond the idle ones kept, which
 * end again after the run. */
static int _f_list_and_wake(struct ex_pool_run *run)
{
    unsigned int cpus = CPU_COUNT; /* read on the session thread: set by the configuration */
    unsigned int wanted = (run->count < cpus ? run->count : (cpus < 1 ? 1 : cpus)) - 1, start = 0;
    struct ex_pool_waiter *woken = NULL;
    pthread_mutex_lock(&_pool_mutex);
    _pool_idle_max = 2 * (cpus < 2 ? 2 : cpus); /* enough for two selects on every core */
    run->listed = QV_YES;
    if (_pool_tail != NULL)
        _pool_tail->link = run;
    else
        _pool_head = run;
    _pool_tail = run;
    /* the woken threads are counted as users now: none of them needs the
     * mutex to begin */
    for (; start < wanted && _pool_waiters != NULL; start++) {
        struct ex_pool_waiter *w = _pool_waiters;
        _pool_waiters = w->next;
        _pool_idle--;
        w->run = run;
        w->next = woken;
        woken = w;
        run->users++;
    }
    start = wanted - start;
    _pool_threads += start;
    pthread_mutex_unlock(&_pool_mutex);
    while (woken != NULL) {
        struct ex_pool_waiter *w = woken;
        woken = w->next; /* read before the post: the thread may wait again at once */
        sem_post(&w->wake);
    }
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
    qv_carried_failure failure;
    struct ex_pool_run *run = (struct ex_pool_run *)f_malloc_ok(sizeof *run);
    run->failure = &failure;
    run->jobs = jobs;
    run->count = count;
    new (&run->next) std::atomic<unsigned int>(0);
    run->finished = run->users = 0;
    run->listed = run->caller_gone = QV_NO;
    run->link = NULL;
    pthread_cond_init(&run->done, NULL);
    int rc = _f_list_and_wake(run);
    /* a failed start ends the run: no record is taken any more */
    if (rc != 0) run->next.store(count, std::memory_order_relaxed);
    unsigned int ran = _f_take_records(run);
    pthread_mutex_lock(&_pool_mutex);
    _f_unlist(run);
    run->finished += ran;
    /* every record is taken: once they have ended the jobs are done with,
     * whatever the threads woken for the run that have not come yet (after
     * a failed start, those that came may still be in a record) */
    while (run->users != 0 && (rc != 0 || run->finished < count)) pthread_cond_wait(&run->done, &_pool_mutex);
    QV_ASSERT(rc != 0 || run->finished == count);
    run->caller_gone = QV_YES;
    bool last = run->users == 0;
    pthread_mutex_unlock(&_pool_mutex);
    if (last) _f_run_free(run);
    failure.rethrow();
    return rc;
}

void f_ex_pool_release(void)
{
    pthread_mutex_lock(&_pool_mutex);
    _pool_stopping = QV_YES;
    for (struct ex_pool_waiter *w = _pool_waiters; w != NULL;) {
        struct ex_pool_waiter *next = w->next;
        w->run = NULL;
        sem_post(&w->wake);
        w = next;
    }
    _pool_waiters = NULL;
    while (_pool_threads != 0) pthread_cond_wait(&_pool_gone, &_pool_mutex);
    _pool_stopping = QV_NO;
    _pool_idle = 0;
    pthread_mutex_unlock(&_pool_mutex);
}

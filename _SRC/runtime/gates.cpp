/* The three gates that keep readers and writers apart without locking readers:
 * the select/swap gate, the refresh-dirty flag and the single-writer gate.
 * All are plain state under two short mutexes, polled in 100 ms steps. */
#include <mutex>

#include "runtime/runtime.h"

#define SWAP_IDLE 2013u
#define SWAP_REQUESTED 0u
#define SWAP_RUNNING 1u

unsigned int SWAP_STATUS = SWAP_IDLE;
int ACTIVE_SELECT_SESSION = 0;
unsigned int IS_REFRESH_DIRTY_RUNNING = QV_NO;
unsigned int IS_WRITING = QV_NO;
unsigned int ACTIVE_WRITE_SESSION = 0;
pthread_mutex_t CHECK_SWAP = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t CHECK_STATUS = PTHREAD_MUTEX_INITIALIZER;

/* takings of the single-writer gate by its holder; the gate opens when it falls to 0 */
static unsigned int write_depth = 0;
/* the thread that took the writer gate first: while it bounces, the statements it
 * runs itself (the restart's init file) are nested in its taking */
static pthread_t write_thread;
/* holders of the swap: it reopens at the last release, so two swaps never overlap */
static unsigned int swap_holders = 0;

void f_init_gates(void)
{
    SWAP_STATUS = SWAP_IDLE;
    ACTIVE_SELECT_SESSION = 0;
    IS_REFRESH_DIRTY_RUNNING = QV_NO;
    IS_WRITING = QV_NO;
    ACTIVE_WRITE_SESSION = 0;
    write_depth = 0;
    swap_holders = 0;
}

/* threads a select may use when `running` selects are already inside the gate */
static unsigned int _f_select_cpu_count(int running)
{
    unsigned int n = CPU_COUNT;
    if (running >= 100)
        n = 1;
    else if (running >= 50)
        n = CPU_COUNT / 10;
    else if (running >= 5)
        n = CPU_COUNT / 2;
    return n == 0 ? 1 : n;
}

unsigned int f_start_select_session(SQL_PARAM *p)
{
    int running;
    unsigned int throttled = QV_NO;
    {
        qv_mutex_guard g(CHECK_SWAP);
        if (SWAP_STATUS != SWAP_IDLE || IS_REFRESH_DIRTY_RUNNING == QV_YES) return QV_NO;
        running = ACTIVE_SELECT_SESSION;
        if (ACTIVITY_SECURITY == 'y') {
            f_log("active_select_session_count %s", running, QV_LOG_GLOBAL, 10);
            p->cpu_count = _f_select_cpu_count(running);
            if (running >= 5) throttled = QV_YES;
        }
        ACTIVE_SELECT_SESSION++;
    }
    if (throttled == QV_YES)
        f_log("select activity too high, cpu_count -> %s", (int)p->cpu_count, QV_LOG_GLOBAL, 10);
    return QV_YES;
}

void f_stop_select_session(void)
{
    qv_mutex_guard g(CHECK_SWAP);
    QV_ASSERT(ACTIVE_SELECT_SESSION > 0);
    ACTIVE_SELECT_SESSION--;
}

/* one swap attempt: succeeds when no select runs, else keeps new selects out */
static unsigned int _f_try_swap(int *prunning)
{
    qv_mutex_guard g(CHECK_SWAP);
    *prunning = ACTIVE_SELECT_SESSION;
    if (ACTIVE_SELECT_SESSION != 0) {
        SWAP_STATUS = SWAP_REQUESTED;
        return QV_NO;
    }
    SWAP_STATUS = SWAP_RUNNING;
    swap_holders++;
    return QV_YES;
}

void f_request_swap(void)
{
    int running;
    for (unsigned int attempt = 0; _f_try_swap(&running) != QV_YES; attempt++) {
        if (attempt == 0) f_log("# active select session : %s (waiting)", running, QV_LOG_REFRESH, 5);
        f_sleep();
    }
}

void f_stop_swap(void)
{
    qv_mutex_guard g(CHECK_SWAP);
    if (swap_holders == 0) return; /* not held: nothing to release */
    if (--swap_holders == 0) SWAP_STATUS = SWAP_IDLE;
}

void f_start_refresh_dirty(void)
{
    qv_mutex_guard g(CHECK_SWAP);
    IS_REFRESH_DIRTY_RUNNING = QV_YES;
}

void f_stop_refresh_dirty(void)
{
    qv_mutex_guard g(CHECK_SWAP);
    IS_REFRESH_DIRTY_RUNNING = QV_NO;
}

unsigned int f_start_write(unsigned int session_num)
{
    qv_mutex_guard g(CHECK_STATUS);
    bool bounce_thread = BOUNCE_IN_PROGRESS == QV_YES && pthread_equal(pthread_self(), write_thread);
    bool nested = IS_WRITING == QV_YES && (session_num == ACTIVE_WRITE_SESSION || bounce_thread);
    if (IS_WRITING == QV_YES && !nested) return QV_NO;
    if (IS_WRITING != QV_YES) {
        write_depth = 0;
        write_thread = pthread_self();
        ACTIVE_WRITE_SESSION = session_num;
    }
    IS_WRITING = QV_YES;
    write_depth++;
    return QV_YES;
}

void f_stop_write(void)
{
    qv_mutex_guard g(CHECK_STATUS);
    if (write_depth == 0) return; /* not held: nothing to release */
    if (--write_depth == 0) IS_WRITING = QV_NO;
}

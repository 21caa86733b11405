/* The control thread: a periodic clean at once and then every minute, until a
 * teardown starts. */
#include "runtime/runtime.h"
#include "select/select.h"

pthread_mutex_t GLOBAL_MUTEX_SAVE = PTHREAD_MUTEX_INITIALIZER;

#define CONTROL_PERIOD_PAUSES 600 /* 100 ms steps: 60 s */
/* the writer number of a clean: no session has it */
#define CLEAN_WRITER 0u

void f_clean_periodic_with_mutex(void)
{
    qv_mutex_guard guard(GLOBAL_MUTEX_SAVE);
    /* the pools a clean walks are being rebuilt until a bounce's restart ends */
    if (BOUNCE_IN_PROGRESS == QV_YES && contral_thread_init_yn == 'y' &&
        pthread_equal(pthread_self(), contral_thread))
        return;
    /* the clean drops views: never beside a writer, whose refresh may be reading
     * the very copies it would drop; a clean that finds a writer waits for the next */
    qv_release_at_exit write(f_start_write(CLEAN_WRITER) == QV_YES, f_stop_write);
    if (!write.held()) {
        f_log("periodic clean skipped: another session is writing", -1, QV_LOG_CONTROL_THREAD, 10);
        return;
    }
    if (BACKGROUND_MODE == QV_YES) f_log("control_thread start", -1, QV_LOG_CONTROL_THREAD, 10);
    f_clean_periodic();
    if (BACKGROUND_MODE == QV_YES) f_log("control_thread end", -1, QV_LOG_CONTROL_THREAD, 10);
}

void *f_control_thread(void *)
{
    while (SHUTDOWN_IN_PROGRESS != QV_YES || BOUNCE_IN_PROGRESS == QV_YES) { /* it lives through a bounce */
        try {
            f_clean_periodic_with_mutex();
        } catch (const std::exception &e) { /* the clean is tried again next period */
            f_log_s("periodic clean ended by an exception: %s", e.what(), QV_LOG_CONTROL_THREAD, 10);
        }
        f_pause(CONTROL_PERIOD_PAUSES);
    }
    contral_thread_init_yn = 'n';
    return NULL;
}

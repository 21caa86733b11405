/* The executor's kernel runs: the slice length, one thread record per often
 * slice and one for the rare part, the kernels on their own threads (or one
 * after another on the session thread), the wait for them and the take-over of the
 * records that earlier runs of the statement parked. */
#include <errno.h>
#include <string.h>

#include <string>

#include "engine/executor_int.h"

int f_ex_elapsed(const EXEC_RUN *r)
{
    return (int)(time(NULL) - r->start);
}

static int64_t _f_now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

void f_ex_phase_end(EXEC_RUN *r, int phase)
{
    QV_ASSERT(phase >= 0 && phase < EX_PHASE_COUNT);
    int64_t now = _f_now_us();
    if (r->phase_start_us != 0) r->phase_us[phase] += now - r->phase_start_us;
    r->phase_start_us = now;
}

void f_ex_log_phases(const EXEC_RUN *r)
{
    static const char *names[EX_PHASE_COUNT] = {"plan", "kernels", "merge", "reply", "free"};
    std::string line = "time (ms):";
    char buf[64];
    for (int i = 0; i < EX_PHASE_COUNT; i++) {
        snprintf(buf, sizeof buf, "%s %s %.1f", i ? "," : "", names[i], (double)r->phase_us[i] / 1000.0);
        line += buf;
    }
    f_max_perf_log_s("%s", line.c_str());
}

void f_ex_slices(EXEC_RUN *r)
{
    MAX_PERF_FN_PARAM *often = r->often;
    unsigned int cpu_count = r->p->cpu_count == 0 ? 1 : r->p->cpu_count;
    r->size = often->irel2 / (cpu_count * EX_SLICES_PER_CPU) + 1;
    r->sequential_run = QV_NO;
    if (often->has_qv_parallel == QV_YES) {
        const char *why = NULL;
        if (often->where_index == NULL)
            why = "sequential run (mono thread) mode forced because qv_parallel index is removed";
        else if (often->where_index->is_qv_parallel != QV_YES)
            why = "sequential run (mono thread) mode forced because qv_parallel index is not used";
        else if (r->rare_count != 0)
            why =
                "sequential run (mono thread) mode forced because qv_parallel and pareto are not compatible";
        if (why != NULL) {
            f_max_perf_log_s(why, "-1");
            r->sequential_run = QV_YES;
        }
    }
    if (r->sequential_run == QV_NO && CPU_COUNT == 1) {
        f_max_perf_log_s("sequential run (mono thread) mode forced because CPU_COUNT=1", "-1");
        r->sequential_run = QV_YES;
    }
    if (r->sequential_run == QV_YES) r->size = often->irel2;
    if (r->size == 0) r->size = 1;
    unsigned int slice_min = r->index_read == QV_YES ? EX_INDEX_SLICE_MIN : EX_SLICE_MIN;
    if (r->size < slice_min) r->size = slice_min;
}

static MAX_PERF_FN_PARAM *_f_new_record(EXEC_RUN *r, MAX_PERF_FN_PARAM *plan, unsigned int irel1,
                                        unsigned int irel2)
{
    QV_ASSERT(r->own_count < r->thread_list_length);
    MAX_PERF_FN_PARAM *rec = (MAX_PERF_FN_PARAM *)f_calloc_ok(1, sizeof(MAX_PERF_FN_PARAM));
    f_max_perf_fn_param_init(rec);
    rec->pivot_for_clone = plan;
    rec->irel1 = irel1;
    rec->irel2 = irel2;
    rec->is_rare_yn = plan->is_rare_yn;
    r->p_list[r->own_count++] = rec;
    return rec;
}

/* the often slices from often irel1; a qv_parallel index moves each end to the
 * end of its value so that no value is split between two threads */
static void _f_often_records(EXEC_RUN *r)
{
    MAX_PERF_FN_PARAM *often = r->often;
    WHERE_INDEX *wi = often->where_index;
    bool move_ends = wi != NULL && wi->is_qv_parallel == QV_YES && often->irel2 == wi->irel_count;
    unsigned int irel1 = often->irel1;
    while (irel1 < often->irel2) {
        uint64_t end = (uint64_t)irel1 + r->size;
        if (move_ends && end < often->irel2) end = f_where_index_qv_parallel(wi, (unsigned int)end);
        if (end >= often->irel2) end = often->irel2;
        _f_new_record(r, often, irel1, (unsigned int)end);
        irel1 = (unsigned int)end;
    }
}

unsigned int f_ex_make_records(EXEC_RUN *r)
{
    SQL_PARAM *p = r->p;
    MAX_PERF_FN_PARAM *often = r->often, *rare = r->rare;
    unsigned int parked = p->previous_len > 0 ? p->thread_count_previous_list[p->previous_len - 1] : 0;
    bool often_empty = often->irel1 >= often->irel2;
    bool rare_empty = rare->irel1 >= rare->irel2;
    /* the often slices (or the empty record of an internal select), the rare record, the parked ones */
    r->thread_list_length = often->irel2 / r->size + 1 + 1 + parked;
    r->p_list = (MAX_PERF_FN_PARAM **)f_calloc_ok(r->thread_list_length, sizeof(MAX_PERF_FN_PARAM *));
    r->thread_list = (pthread_t *)f_calloc_ok(r->thread_list_length, sizeof(pthread_t));
    often->thread_pos = 0;
    if (!often_empty) {
        _f_often_records(r);
        f_max_perf_log_i("  -> elapsed : %s sec (step #2)", f_ex_elapsed(r));
    } else if (r->psel->is_internal == QV_YES) {
        /* the merge of a value check needs at least one record */
        _f_new_record(r, often, often->irel1, often->irel1);
    }
    /* the rare lines are read whenever there are any, also when the often
     * range is empty (every line rare, or a where index that yields nothing) */
    if (!rare_empty) _f_new_record(r, rare, rare->irel1, rare->irel2);
    f_max_perf_log_i("rarely_used_irels_count : %s", (int)r->rare_count);
    f_max_perf_log_i("often_used_irels_count : %s", (int)often->irel2);
    r->thread_count = r->own_count;
    return QV_YES;
}

static int _f_pthread_start(pthread_t *thread, void *(*fn)(void *), void *arg)
{
    return pthread_create(thread, NULL, fn, arg);
}
int (*f_ex_thread_start)(pthread_t *thread, void *(*fn)(void *), void *arg) = _f_pthread_start;

static void _f_number_records(EXEC_RUN *r)
{
    bool explain = r->p->qv_tag != NULL && r->p->qv_tag->explain == QV_YES;
    for (unsigned int i = 0; i < r->own_count; i++) {
        MAX_PERF_FN_PARAM *rec = r->p_list[i];
        rec->thread_pos = r->often->thread_pos++;
        rec->thread_count = r->own_count;
        if (explain) rec->irel1 = rec->irel2 = 0;
    }
}

/* the records on the kept kernel threads; a thread that cannot be started
 * ends the run once the records begun have ended */
static unsigned int _f_run_threads(EXEC_RUN *r, EX_POOL_JOB *jobs)
{
    int rc = f_ex_pool_run(jobs, r->own_count);
    if (rc != 0) {
        f_max_perf_log_i(
            "pthread_create (select) returned an error, something wrong is happening at OS level, "
            "pthread_create error : %s",
            rc);
        *r->perr_code = QV_ERR_SELECT_THREAD;
        return QV_NO;
    }
    f_max_perf_log_i("thread_count : %s", (int)r->own_count);
    return QV_YES;
}

unsigned int f_ex_run_kernels(EXEC_RUN *r)
{
    r->thread_count = r->own_count;
    _f_number_records(r);
    EX_POOL_JOB *jobs = (EX_POOL_JOB *)f_calloc_ok(r->own_count + 1, sizeof(EX_POOL_JOB));
    for (unsigned int i = 0; i < r->own_count; i++) {
        jobs[i].rec = r->p_list[i];
        jobs[i].fn = r->p_list[i]->pivot_for_clone == r->rare ? r->fn_rare : r->fn_often;
    }
    unsigned int ok = QV_YES;
    r->often->kt_shared = engine_hooks.kernel_shared_new();
    r->rare->kt_shared = engine_hooks.kernel_shared_new();
    /* also when a kernel's failure is carried here as an exception */
    qv_release_at_exit shared(true, [r, jobs] {
        engine_hooks.kernel_shared_free(r->often->kt_shared);
        engine_hooks.kernel_shared_free(r->rare->kt_shared);
        r->often->kt_shared = r->rare->kt_shared = NULL;
        free(jobs);
    });
    if (r->sequential_run == QV_YES) {
        for (unsigned int i = 0; i < r->own_count; i++) jobs[i].fn(jobs[i].rec);
        f_max_perf_log_i("thread_count : %s (sequential run done)", (int)r->own_count);
    } else {
        ok = _f_run_threads(r, jobs);
    }
    shared.release();
    if (ok != QV_YES) return QV_NO;
    f_ex_take_over_parked(r);
    f_max_perf_log_i("  -> elapsed : %s sec (step #3)", f_ex_elapsed(r));
    f_where_index_sorted_free(r->often->where_index_sorted_irels);
    r->often->where_index_sorted_irels = NULL;
    return QV_YES;
}

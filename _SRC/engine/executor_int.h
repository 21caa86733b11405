/* The state of one run of the select executor (one view: the select's own, a
 * partition view or a refresh-online child), shared by the executor's files. */
#ifndef QV_EXECUTOR_INT_H
#define QV_EXECUTOR_INT_H

#include <pthread.h>
#include <time.h>

#include "engine/engine_int.h"

#define EX_SLICE_MIN 1000000u   /* an often slice holds at least this many positions */
/* a big run is cut in this many slices per thread: the kept threads take them
 * one after another, so that a thread the system holds back (a shared
 * machine) leaves its share to the others instead of making the select wait */
#define EX_SLICES_PER_CPU 4u
/* a slice of a where index read holds at least this many positions: a
 * position costs a read at random, many times a scanned line, so that a
 * selective index is read on several threads rather than on one */
#define EX_INDEX_SLICE_MIN 65536u
#define EX_PARK_START 1024      /* room of the parking lists at the first parked run */
#define EX_OFTEN_FIRST_IREL 10u /* positions 0 to 9 of the often part are reserved */
/* a where index is read in ascending order when it holds at least
 * EX_INDEX_ORDER_MIN positions and either one line in EX_INDEX_ORDER_SHARE of
 * the often part or more, so that listed lines often share a cache line of a
 * packed image (32 values of 16 bits), or an often part of EX_INDEX_ORDER_VIEW
 * lines or more, whose images are beyond the processor's caches (one image of
 * 8 bits a value fills 32 MB), so that every line read in the index's order
 * misses. Fewer lines, or sparse lines of a smaller view, cost less read in the
 * index's order than the order costs to make. */
#define EX_INDEX_ORDER_MIN 65536u
#define EX_INDEX_ORDER_SHARE 32u
#define EX_INDEX_ORDER_VIEW (1u << 25)

enum { EX_PHASE_PLAN, EX_PHASE_KERNELS, EX_PHASE_MERGE, EX_PHASE_REPLY, EX_PHASE_FREE, EX_PHASE_COUNT };

typedef struct exec_run {
    SELECT *psel;
    SQL_PARAM *p;
    unsigned int *perr_code;
    time_t start;
    char compute_yn;                 /* 'y' until a refusal */
    char non_compute_reason;         /* 'a' images out of date, 'b' slow select on a dirty view, 'z' none */
    MAX_PERF_FN_PARAM *often, *rare; /* the plans; their irel1/irel2 are the part's range */
    t_max_perf_kernel fn_often, fn_rare;
    unsigned int rel_count;
    unsigned int rare_count;
    unsigned int view_has_full_delete;
    unsigned int index_is_dim_companion;
    unsigned int sequential_run;
    unsigned int index_read; /* QV_YES when the often part is read through its where index */
    unsigned int size; /* slice length in positions */
    /* the thread records of this run (after the take-over, the parked ones first) */
    MAX_PERF_FN_PARAM **p_list;
    pthread_t *thread_list;
    unsigned int thread_list_length;
    unsigned int thread_count;
    unsigned int own_count;     /* records made by this run */
    unsigned int results_freed; /* 7777 once the merge freed what the records own */
    /* where the time goes, for the verbose log: microseconds per phase */
    int64_t phase_start_us;
    int64_t phase_us[EX_PHASE_COUNT];
} EXEC_RUN;

/* seconds since the run started */
int f_ex_elapsed(const EXEC_RUN *r);
/* the time since the last phase ended goes to `phase` */
void f_ex_phase_end(EXEC_RUN *r, int phase);
/* "time (ms): plan ..., kernels ..., merge ..., reply ..., free ..." in the verbose log */
void f_ex_log_phases(const EXEC_RUN *r);

/* slice length and mono mode */
void f_ex_slices(EXEC_RUN *r);
/* the thread records of this run; 7777, or 8888 with the error code set */
unsigned int f_ex_make_records(EXEC_RUN *r);
/* starts one kernel thread (pthread_create with default attributes); 0 or the
 * system's error number. The kernel threads are kept (f_ex_pool_run). */
extern int (*f_ex_thread_start)(pthread_t *thread, void *(*fn)(void *), void *arg);
/* one kernel run: a kernel and its thread record; or, when task is set, any
 * other share of a select's work and its argument */
typedef struct ex_pool_job {
    t_max_perf_kernel fn;
    MAX_PERF_FN_PARAM *rec;
    void (*task)(void *arg);
    void *arg;
} EX_POOL_JOB;
/* runs every job on the kept kernel threads and the calling thread, and
 * returns once they have all ended; 0, or the error number of a thread that
 * could not be started, after which no job is begun any more (those begun
 * have ended on return) */
int f_ex_pool_run(EX_POOL_JOB *jobs, unsigned int count);
/* ends the kept kernel threads */
void f_ex_pool_release(void);
/* runs the kernels and waits for them; 7777, or 8888 with 185 (every started
 * thread joined) */
unsigned int f_ex_run_kernels(EXEC_RUN *r);
/* puts the records of the last parked run in front of this run's */
void f_ex_take_over_parked(EXEC_RUN *r);
/* parks this run (a run that is not the last of its statement) */
void f_ex_park(EXEC_RUN *r);
/* releases this run's records, lists and plans */
void f_ex_release_run(EXEC_RUN *r);
/* releases the parked runs once the merge freed what their records own */
void f_ex_release_parked_merged(SQL_PARAM *p);

/* the merge hand-over and the reply; every run of the statement ends here */
void f_ex_reply(EXEC_RUN *r);

#endif

/* Session pool: the fixed pool of SQL_PARAM slots on which every statement runs,
 * with taking, resetting and freeing of slots, the running-session limit and the
 * lookup of the calling thread's slot. */

extern "C" {
#include <lua.h>
}

#include "entry/entry.h"
#include "storage/storage.h"

#define SQL_PARAM_BUFFER_LEN 10000u
#define SESSION_LIMIT 30 /* running client statements at which new client slots wait */

unsigned int GLOBAL_SQL_PARAM_LEN = 10000;
SQL_PARAM *GLOBAL_SQL_PARAM_LIST = NULL;
// High-water mark: slots below it have been prepared at least once, and the scans stop there.
// Dropping a slot leaves the mark where it is, so a freed slot is found again by its status.
unsigned int GLOBAL_SQL_PARAM_POS = 0;
pthread_t *GLOBAL_SQL_THREAD_LIST = NULL;
jmp_buf *GLOBAL_JUMP_BUF_LIST = NULL;
unsigned int SESSION_POS = 1;
pthread_mutex_t GLOBAL_SQL_PARAM = PTHREAD_MUTEX_INITIALIZER;
// -1 makes f_get_session_num search by thread; another value is taken directly as the slot index.
std::atomic<int> FOREGROUND_ACTIVE_SQL_PARAM_POS{-1};

/* The counters and thread lookups read status and mark without the mutex (the
 * logger looks the session up while callers hold it), so both are accessed
 * atomically; every write happens under GLOBAL_SQL_PARAM. */
static unsigned int _f_pool_pos(void)
{
    // Pairs with the release store in _f_get_sql_param: a reader that sees the raised mark also
    // sees the fields written to the new slot before it.
    return __atomic_load_n(&GLOBAL_SQL_PARAM_POS, __ATOMIC_ACQUIRE);
}
static unsigned int _f_status(const SQL_PARAM *p)
{
    return __atomic_load_n(&p->status, __ATOMIC_ACQUIRE);
}
static void _f_store_status(SQL_PARAM *p, unsigned int status)
{
    __atomic_store_n(&p->status, status, __ATOMIC_RELEASE);
}
static pthread_t _f_slot_thread(unsigned int i)
{
    return __atomic_load_n(&GLOBAL_SQL_THREAD_LIST[i], __ATOMIC_ACQUIRE);
}

/* The pool is allocated whole but zero-filled lazily by the system: a slot is
 * prepared only when it is first appended at the high-water mark. */
void f_init_sql_param_list(void)
{
    // The last slot is never handed out, so a capacity of 1 could not serve a single session.
    QV_ASSERT(GLOBAL_SQL_PARAM_LEN > 1);
    // The three arrays have the same length and share one index, the slot position.
    GLOBAL_SQL_PARAM_LIST = (SQL_PARAM *)f_calloc_ok(GLOBAL_SQL_PARAM_LEN, sizeof(SQL_PARAM));
    GLOBAL_SQL_THREAD_LIST = (pthread_t *)f_calloc_ok(GLOBAL_SQL_PARAM_LEN, sizeof(pthread_t));
    GLOBAL_JUMP_BUF_LIST = (jmp_buf *)f_calloc_ok(GLOBAL_SQL_PARAM_LEN, sizeof(jmp_buf));
    GLOBAL_SQL_PARAM_POS = 0;
    SESSION_POS = 1;
    FOREGROUND_ACTIVE_SQL_PARAM_POS = -1;
    f_log_session_lookup = f_get_session_num;
    f_log_explain_append = f_qv_tag_log;
}

void f_free_sql_param_list(void)
{
    free(GLOBAL_SQL_PARAM_LIST);
    free(GLOBAL_SQL_THREAD_LIST);
    free(GLOBAL_JUMP_BUF_LIST);
    __atomic_store_n(&GLOBAL_SQL_PARAM_LIST, (SQL_PARAM *)NULL, __ATOMIC_RELEASE);
    GLOBAL_SQL_THREAD_LIST = NULL;
    GLOBAL_JUMP_BUF_LIST = NULL;
    GLOBAL_SQL_PARAM_POS = 0;
}

int f_get_active_session_count(unsigned int log)
{
    int count = 0;
    // Takes no lock itself, because _f_get_sql_param calls it with the mutex already held. Called
    // without the mutex, the result is only a snapshot, as statuses may change during the scan.
    unsigned int mark = _f_pool_pos();
    for (unsigned int i = 0; i < mark; i++)
        if (_f_status(&GLOBAL_SQL_PARAM_LIST[i]) == QV_STATUS_RUNNING) count++;
    if (log == QV_YES) f_log("active session count : %s", count, QV_LOG_GLOBAL, 10);
    return count;
}

// Overwrites pointers without freeing them, so the slot must be freshly zeroed or already emptied
// by f_drop_sql_param.
void f_init_sql_param(SQL_PARAM *p)
{
    _f_store_status(p, QV_STATUS_IDLE);
    p->is_internal = QV_NO;
    // -1 marks an outer statement; f_drop_sql_param gives the Lua state back only for such a slot.
    p->select_father_pos = -1;
    p->select_pos = -1;
    p->group_by_is_needed = QV_NO;
    p->child_refresh_online_view = NULL;
    p->child_partition_views = NULL;
    p->child_partition_views_count = 0;
    p->p_list_previous_list = NULL;
    p->previous_len = 0;
    p->crov_part_init_done = QV_NO;
    p->is_last = QV_YES;
    p->pre_parse = NULL;
    // Stays at -1 until f_start_session sets it to 0.
    p->sql_ok_count = -1;
    p->qv_tag = f_qv_tag_factory();
    p->log_verbose_overload = QV_NO;
    p->tmp_ct = NULL;
    p->col_type_check = NULL;
    p->cpu_count = CPU_COUNT;
    p->L = NULL;
    p->error_alloweds = NULL;
    p->error_alloweds_len = 0;
    p->no_log = QV_NO;
    p->with_name = NULL;
}

/* a free slot below the mark, or a new one appended at the mark; NULL when the
 * pool is exhausted (the mark may not reach the capacity) */
static SQL_PARAM *_f_take_free_slot(unsigned int *pappended)
{
    // The caller holds the mutex, so a plain read is enough. The lowest free slot wins, and the
    // pool grows only when none is free.
    unsigned int mark = GLOBAL_SQL_PARAM_POS;
    for (unsigned int i = 0; i < mark; i++) {
        SQL_PARAM *p = &GLOBAL_SQL_PARAM_LIST[i];
        if (_f_status(p) != QV_STATUS_FREE) continue;
        p->sql_param_pos = i;
        *pappended = QV_NO;
        return p;
    }
    // With a capacity of 10000, mark 9998 still appends slot 9998 and the mark becomes 9999; the
    // next call finds 9999 + 1 >= 10000 and gives NULL. At most 9999 slots are thus in use.
    if (mark + 1 >= GLOBAL_SQL_PARAM_LEN) return NULL;
    SQL_PARAM *p = &GLOBAL_SQL_PARAM_LIST[mark];
    memset((void *)p, 0, sizeof(*p));
    p->sql_param_pos = mark;
    // Must follow the memset, which would clear it. A reused slot skips this step and keeps its
    // length, which both the allocation and the release of its buffer rely on.
    p->buffer_len = SQL_PARAM_BUFFER_LEN;
    *pappended = QV_YES;
    return p;
}

/* takes a slot; *pfull becomes 7777 when the pool is exhausted */
static SQL_PARAM *_f_get_sql_param(unsigned int check_max_session, unsigned int *pfull)
{
    SQL_PARAM *p;
    unsigned int appended = QV_NO;
    *pfull = QV_NO;
    {
        // Counting, choosing and filling the slot happen under one lock, otherwise two threads
        // could pick the same free slot.
        qv_mutex_guard g(GLOBAL_SQL_PARAM);
        int running = f_get_active_session_count(QV_YES);
        // Leaves *pfull at QV_NO, which is how f_get_sql_param_wait tells this refusal from an
        // exhausted pool. With 29 running a slot is still given, with 30 it is not. Idle slots do
        // not count.
        if (SESSION_SECURITY == 'y' && check_max_session == QV_YES && running >= SESSION_LIMIT) return NULL;
        p = _f_take_free_slot(&appended);
        if (p == NULL) {
            *pfull = QV_YES;
        } else {
            p->buffer = (char *)f_mem_malloc(SMALL_OBJECT4_ID, p->buffer_len);
            p->pSQL = f_cell_array_init_tmp_small(NULL, "SQL", "CHAR_ONLY;", QV_YES);
            // A running number, not the slot position: a reused slot gets a new one each time it
            // is taken.
            p->session_num = (int)SESSION_POS++;
            p->can_read = QV_NO;
            p->can_write = QV_NO;
            p->driver_version = 0;
            p->login_user = NULL;
            p->_SQL_values_poss_len = -1;
            f_init_sql_param(p);
            // The mark rises only after the slot is filled, since readers without the mutex look
            // at every slot below it.
            if (appended == QV_YES)
                __atomic_store_n(&GLOBAL_SQL_PARAM_POS, GLOBAL_SQL_PARAM_POS + 1, __ATOMIC_RELEASE);
        }
    }
    if (p == NULL) {
        f_log("session pool full, new session refused, GLOBAL_SQL_PARAM_POS : %s", (int)GLOBAL_SQL_PARAM_POS,
              QV_LOG_GLOBAL, 10);
        return NULL;
    }
    if (appended == QV_YES) f_log("new GLOBAL_SQL_PARAM_POS : %s", (int)_f_pool_pos(), QV_LOG_GLOBAL, 10);
    p->SQL = NULL;
    p->result = NULL;
    return p;
}

// A NULL result does not tell the caller whether the limit or the capacity was the cause.
SQL_PARAM *f_get_sql_param(unsigned int check_max_session)
{
    unsigned int full;
    return _f_get_sql_param(check_max_session, &full);
}

/* waits while the running-session limit holds; gives NULL at once when the pool
 * is exhausted, so the caller can refuse the connection */
SQL_PARAM *f_get_sql_param_wait(void)
{
    unsigned int full;
    for (unsigned int attempt = 0;; attempt++) {
        // Sleeps before every attempt, the first included, and outside the mutex so that other
        // threads can finish and free slots.
        f_sleep();
        SQL_PARAM *p = _f_get_sql_param(QV_YES, &full);
        if (p != NULL) {
            if (attempt > 0) f_log("session no longer in wait", -1, QV_LOG_GLOBAL, 10);
            return p;
        }
        if (full == QV_YES) return NULL;
        // Only the first failed attempt is logged, so a long wait does not fill the log.
        if (attempt == 0) {
            f_log("session in wait", -1, QV_LOG_GLOBAL, 10);
            f_get_active_session_count(QV_YES);
        }
    }
}

void f_drop_sql_param(SQL_PARAM *p)
{
    qv_mutex_guard g(GLOBAL_SQL_PARAM);
    f_log("drop sql_param start", -1, QV_LOG_CALL, 5);
    f_low_free_string(p->SQL);
    p->SQL = NULL;
    entry_hooks.tmp_col_type2_drop(p->tmp_ct);
    p->tmp_ct = NULL;
    QV_TAG *tag = p->qv_tag;
    p->qv_tag = NULL; /* the logger reads it for this thread's lines */
    f_qv_tag_drop(tag);
    p->log_verbose_overload = QV_NO;

    f_cell_array_drop(p->pSQL);
    p->pSQL = NULL;
    // Needs the same length the buffer was allocated with, so buffer_len must not change in
    // between.
    f_mem_free(SMALL_OBJECT4_ID, p->buffer, p->buffer_len);
    p->buffer = NULL;
    f_low_free_string(p->result);
    p->result = NULL;

    // Lookups without the mutex skip the slot from here on, but it cannot be taken again before
    // the guard ends, so the remaining fields can still be released below.
    _f_store_status(p, QV_STATUS_FREE);
    p->can_read = QV_NO;
    p->can_write = QV_NO;
    f_low_free_string(p->login_user);
    p->login_user = NULL;
    free(p->child_partition_views);
    p->child_partition_views = NULL;
    p->child_partition_views_count = 0;

    if (p->select_father_pos == -1 && p->L != NULL) {
        f_log("lua_close start", -1, QV_LOG_CALL, 5);
        // The second argument reports whether the statement ended with an error code.
        f_lua_reply_state_give(p->L, p->err_code != 0 ? QV_YES : QV_NO);
        f_log("lua_close end", -1, QV_LOG_CALL, 5);
    }
    p->L = NULL; /* a sub-query's state belongs to the outer statement */

    free(p->error_alloweds);
    p->error_alloweds = NULL;
    p->error_alloweds_len = 0;
    f_low_free_string(p->with_name);
    p->with_name = NULL;
    __atomic_store_n(&GLOBAL_SQL_THREAD_LIST[p->sql_param_pos], (pthread_t)0, __ATOMIC_RELEASE);
    f_log("drop sql_param end", -1, QV_LOG_CALL, 5);
}

void f_start_session(SQL_PARAM *p)
{
    qv_mutex_guard g(GLOBAL_SQL_PARAM);
    p->start = time(NULL);
    p->sql_ok_count = 0;
}

// Unlike f_start_session, leaves sql_ok_count as it is.
void f_reset_session(SQL_PARAM *p)
{
    qv_mutex_guard g(GLOBAL_SQL_PARAM);
    _f_store_status(p, QV_STATUS_IDLE);
    p->start = time(NULL);
}

// Takes the mutex, which is not recursive, so the caller must not hold it. Setting QV_STATUS_FREE
// here would release nothing the slot owns; f_drop_sql_param does that.
void f_set_status(SQL_PARAM *p, unsigned int status)
{
    qv_mutex_guard g(GLOBAL_SQL_PARAM);
    _f_store_status(p, status);
}

// An add of 0 just reads the count. Before f_start_session the count starts from -1, so adding 1
// gives 0.
int f_sql_ok(SQL_PARAM *p, int add)
{
    qv_mutex_guard g(GLOBAL_SQL_PARAM);
    p->sql_ok_count += add;
    return p->sql_ok_count;
}

// Gives the slot position, not session_num. Both outputs are written only when a slot is found;
// with no pool (0) or no match (-1) they keep the caller's values.
int f_get_session_num(unsigned int *plog_verbose_overload, QV_TAG **pqv_tag)
{
    SQL_PARAM *list = __atomic_load_n(&GLOBAL_SQL_PARAM_LIST, __ATOMIC_ACQUIRE);
    if (list == NULL) return 0;
    int pos = FOREGROUND_ACTIVE_SQL_PARAM_POS;
    if (pos == -1) {
        pthread_t self = pthread_self();
        unsigned int mark = _f_pool_pos();
        for (unsigned int i = 0; i < mark && pos == -1; i++) {
            pthread_t t = _f_slot_thread(i);
            SQL_PARAM *p = &list[i];
            // A zero thread entry means no thread is recorded. Internal slots are passed over, so
            // a thread that also runs an internal statement is reported under its other slot.
            if (_f_status(p) != QV_STATUS_FREE && t != 0 && pthread_equal(t, self) &&
                p->is_internal != QV_YES)
                pos = (int)i;
        }
        if (pos == -1) return -1;
    }
    *plog_verbose_overload = list[pos].log_verbose_overload;
    *pqv_tag = list[pos].qv_tag;
    return pos;
}

// Differs from f_get_session_num: it ignores the foreground position and accepts internal slots. A
// result of 0 can mean slot 0, no match or no pool.
unsigned int f_get_sql_param_pos(void)
{
    SQL_PARAM *list = __atomic_load_n(&GLOBAL_SQL_PARAM_LIST, __ATOMIC_ACQUIRE);
    if (list == NULL) return 0;
    pthread_t self = pthread_self();
    unsigned int mark = _f_pool_pos();
    for (unsigned int i = 0; i < mark; i++)
        if (_f_status(&list[i]) != QV_STATUS_FREE && pthread_equal(_f_slot_thread(i), self)) return i;
    return 0;
}

/* Records, constants and helper declarations shared by every subsystem of the server.
 * Each subsystem keeps its shared records in its own section below; the public
 * functions of a subsystem are declared in its folder's header. */
#ifndef QUELVANIX_H
#define QUELVANIX_H

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>

#include "common.h" /* UTILITY record and the custom-function types */

/* yes / no in flags, fields and results */
#define QV_YES 7777u
#define QV_NO 8888u

/* status values of slots and objects */
#define QV_STATUS_RUNNING 0
#define QV_STATUS_VALID 1
#define QV_STATUS_IDLE 2
#define QV_STATUS_FREE 2013
#define QV_STATUS_DROPPING 2020

/* reserved ivals */
#define IVAL_NULL 4u
#define IVAL_ERROR 5u
#define IVAL_NOT_FOUND 6u
#define IVAL_FIRST 10u

#define QV_VERSION "v1.17.10_F35"

/* An invariant checked in every build: when expr is false the expression, file
 * and line are logged and the process ends through the fatal path with the
 * internal-error code. */
__attribute__((noreturn)) void f_assert_fail(const char *expr, const char *file, int line);
#define QV_ASSERT(expr) (__builtin_expect(!!(expr), 1) ? (void)0 : f_assert_fail(#expr, __FILE__, __LINE__))

/* ---------------------------------------------------------------- runtime */

/* process-wide constants, set by f_init("ALL") */
extern unsigned char no;         /* byte maps: 0 */
extern unsigned char yes;        /* byte maps: 1 */
extern float F_ERROR;            /* NaN */
extern float F_ERROR2;           /* positive infinity */
extern unsigned int U_INT_LIMIT; /* line and relation counts stay below it + 10 */
extern unsigned int FILE_BLOCK_SIZE;
extern unsigned int STORAGE_FORMAT_VERSION;
extern unsigned int BIG_VAL_BIT_LEN;
extern unsigned int BIT[32]; /* BIT[i] = 2 to the power i */
extern unsigned int SYS_UNFRAG_ALLOWED;

#ifdef __cplusplus
/* holds a pthread mutex for the rest of the enclosing scope */
class qv_mutex_guard
{
  public:
    explicit qv_mutex_guard(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
    ~qv_mutex_guard() { pthread_mutex_unlock(&m_); }
    qv_mutex_guard(const qv_mutex_guard &) = delete;
    qv_mutex_guard &operator=(const qv_mutex_guard &) = delete;

  private:
    pthread_mutex_t &m_;
};
#endif

#ifdef __cplusplus
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

/* the first exception raised by the work of one run's threads, raised again on
 * the thread that waited for them: a worker's failure fails the statement that
 * started it, which answers its error and gives back what it holds, instead of
 * ending the process */
class qv_carried_failure
{
  public:
    template <class F> void run(F &&work) noexcept
    {
        try {
            work();
        } catch (const std::exception &) {
            std::lock_guard<std::mutex> lock(m_);
            if (!first_) first_ = std::current_exception();
        }
    }
    /* once every thread of the run has ended; the carrier is empty again */
    void rethrow()
    {
        std::exception_ptr e;
        {
            std::lock_guard<std::mutex> lock(m_);
            e.swap(first_);
        }
        if (e) std::rethrow_exception(e);
    }

  private:
    std::mutex m_;
    std::exception_ptr first_;
};

/* the threads of one run, their exceptions carried to join; threads left
 * running when the caller's own part fails are waited for, never left behind */
class qv_threads
{
  public:
    qv_threads() = default;
    qv_threads(const qv_threads &) = delete;
    qv_threads &operator=(const qv_threads &) = delete;
    ~qv_threads() { wait(); }
    template <class F, class... A> void start(F fn, A... args)
    {
        threads_.emplace_back([this, fn, args...] { failure_.run([&] { fn(args...); }); });
    }
    void join()
    {
        wait();
        failure_.rethrow();
    }

  private:
    void wait()
    {
        for (std::thread &t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }
    qv_carried_failure failure_;
    std::vector<std::thread> threads_;
};

/* runs fn(part) for every part in [0, parts) on one thread each, the first on
 * the calling thread; a part whose thread does not start runs here too. An
 * exception of a part is raised here once every part has ended. */
template <class F> static void qv_on_threads(unsigned int parts, F fn)
{
    if (parts == 0) return;
    qv_carried_failure failure;
    auto part = [&failure, &fn](unsigned int p) { failure.run([&fn, p] { fn(p); }); };
    std::vector<std::thread> threads;
    std::vector<unsigned int> here = {0};
    threads.reserve(parts); /* no growth once a thread runs: only a start can fail */
    here.reserve(parts);
    for (unsigned int p = 1; p < parts; p++) {
        try {
            threads.emplace_back(part, p);
        } catch (const std::system_error &) {
            here.push_back(p);
        }
    }
    for (unsigned int p : here) part(p);
    for (std::thread &t : threads) t.join();
    failure.rethrow();
}
#endif

/* records of the subsystems, named where a shared service takes one */
struct array;
struct cell_array;
struct index;
struct my_file;
struct col_type;
struct table;
struct view;
struct sql_param;
struct qv_tag;
struct select;
struct pre_parse;
struct col_type_check;
struct tmp_col_type2;
struct max_perf_fn_param;
struct lua_State;

/* The one record every layer reads: a session slot of GLOBAL_SQL_PARAM_LIST and
 * the state of the statement it runs (the gates take it, the catalog reads the
 * pre-split insert values, the select pipeline keeps its state in it). */
/* one session slot of GLOBAL_SQL_PARAM_LIST and the state of the statement it runs */
typedef struct sql_param {
    struct cell_array *pSQL; /* pieces of the request as read, "SQL" CHAR_ONLY */
    unsigned int buffer_len;
    char *buffer;    /* receive buffer, f_mem_malloc(SMALL_OBJECT4_ID, buffer_len) */
    char *SQL;       /* statement text, owned by the slot (f_low_free_string) */
    char *with_name; /* WITH sub-query: the block it computes (f_low_init_string) */
    int socket;
    int server_socket;
    unsigned int err_code;
    unsigned int status; /* 0 running, 2 idle, 2013 free */
    unsigned int sql_param_pos;
    int select_pos;  /* -1 no select reply, -2 reply in result, else SELECT slot */
    char *result;    /* owned by the slot (f_low_free_string) */
    int session_num; /* writer identity for the single-writer gate */
    int select_father_pos;
    struct col_type_check *pcol_type_check;
    unsigned int can_read;
    unsigned int can_write;
    int driver_version;
    char *login_user; /* the name the security script accepted at the last login (f_low_init_string), NULL
                         without one; never the password */
    unsigned int is_internal;
    unsigned int group_by_is_needed;
    time_t start;
    int sql_ok_count;
    struct qv_tag *qv_tag;
    unsigned int log_verbose_overload;
    unsigned int cpu_count;
    struct view *child_refresh_online_view;
    /* malloc'ed, freed with the slot: the partition views, then at
     * [count + k] the refresh-online child of partition view k, or NULL */
    struct view **child_partition_views;
    int child_partition_views_count;
    struct max_perf_fn_param ***p_list_previous_list;
    unsigned int *thread_count_previous_list;
    unsigned int *thread_list_length_previous_list;
    pthread_t **thread_list_previous_list;
    struct max_perf_fn_param **P_previous_list;
    struct max_perf_fn_param **param_rare_previous_list;
    int previous_len;
    unsigned int crov_part_init_done;
    unsigned int is_last;
    struct pre_parse *pre_parse;
    char *_SQL_values; /* pre-split insert values, each NUL-ended */
    int *_SQL_values_poss;
    int _SQL_values_poss_len; /* -1 when there are none */
    int _SQL_values_row_len;  /* values in every row of them, -1 when rows differ */
    struct tmp_col_type2 *tmp_ct;
    struct col_type_check *col_type_check;
    struct lua_State *L;
    unsigned int *error_alloweds; /* malloc'ed; 1000000 lets every error pass */
    int error_alloweds_len;
    unsigned int no_log;
} SQL_PARAM;

#ifdef __cplusplus
#define QV_NORETURN [[noreturn]]
#else
#define QV_NORETURN
#endif

/* Error codes: the statement's err_code and the second argument of f_error;
 * each value is that of its line in run/error_messages.txt, which holds the
 * message a client gets. X(name, value) for every code. */
#define QV_ERROR_CODES(X)                                                                                    \
    X(QV_OK, 0)                                                                                              \
    X(QV_ERR_NAME_EXISTS, 1)                                                                                 \
    X(QV_ERR_CONTROL_CHAR, 2)                                                                                \
    X(QV_ERR_NOT_CREATE, 3)                                                                                  \
    X(QV_ERR_COL_TYPE_EXPECTED, 4)                                                                           \
    X(QV_ERR_AS_EXPECTED, 5)                                                                                 \
    X(QV_ERR_UNKNOWN_COL_TYPE_KIND, 6)                                                                       \
    X(QV_ERR_RESERVED_NAME, 7)                                                                               \
    X(QV_ERR_CREATE_TOO_SHORT, 9)                                                                            \
    X(QV_ERR_CREATE_UNKNOWN_KIND, 10)                                                                        \
    X(QV_ERR_UNKNOWN_STATEMENT, 11)                                                                          \
    X(QV_ERR_TABLE_EXPECTED, 12)                                                                             \
    X(QV_ERR_OPEN_PAREN_EXPECTED, 13)                                                                        \
    X(QV_ERR_LIST_SEPARATOR_EXPECTED, 14)                                                                    \
    X(QV_ERR_NO_SUCH_COL_TYPE, 15)                                                                           \
    X(QV_ERR_COLUMN_SEPARATOR_EXPECTED, 16)                                                                  \
    X(QV_ERR_EARLY_CLOSE_PAREN, 17)                                                                          \
    X(QV_ERR_NOT_INSERT, 18)                                                                                 \
    X(QV_ERR_INTO_EXPECTED, 19)                                                                              \
    X(QV_ERR_NO_SUCH_OBJECT, 20)                                                                             \
    X(QV_ERR_VALUES_EXPECTED, 21)                                                                            \
    X(QV_ERR_STAR_EXPECTED, 22)                                                                              \
    X(QV_ERR_FROM_EXPECTED, 23)                                                                              \
    X(QV_ERR_FILE_EXPECTED, 24)                                                                              \
    X(QV_ERR_CSV_COLUMN_COUNT, 25)                                                                           \
    X(QV_ERR_CSV_COLUMN_NAMES, 26)                                                                           \
    X(QV_ERR_WHERE_EXPECTED, 27)                                                                             \
    X(QV_ERR_ROWNUM_EXPECTED, 28)                                                                            \
    X(QV_ERR_LESS_THAN_EXPECTED, 29)                                                                         \
    X(QV_ERR_INVALID_NUMBER, 30)                                                                             \
    X(QV_ERR_TRAILING_WORDS, 31)                                                                             \
    X(QV_ERR_VIEW_EXPECTED, 32)                                                                              \
    X(QV_ERR_AND_EXPECTED, 33)                                                                               \
    X(QV_ERR_NO_SUCH_TABLE, 34)                                                                              \
    X(QV_ERR_NO_SUCH_COLUMN_IN_TABLE, 35)                                                                    \
    X(QV_ERR_TABLE_NOT_JOINED, 37)                                                                           \
    X(QV_ERR_DOT_EXPECTED, 39)                                                                               \
    X(QV_ERR_EQUAL_EXPECTED, 40)                                                                             \
    X(QV_ERR_JOIN_TABLE_NOT_IN_VIEW, 41)                                                                     \
    X(QV_ERR_QUOTE_OPEN, 42)                                                                                 \
    X(QV_ERR_JOIN_COL_TYPES_DIFFER, 43)                                                                      \
    X(QV_ERR_NOT_A_NUMBER, 44)                                                                               \
    X(QV_ERR_NOT_SELECT, 46)                                                                                 \
    X(QV_ERR_OPERATOR_PARENS, 47)                                                                            \
    X(QV_ERR_FROM_AFTER_SELECT_LIST, 48)                                                                     \
    X(QV_ERR_NO_SUCH_VIEW, 49)                                                                               \
    X(QV_ERR_INVALID_CLAUSE_WORD, 50)                                                                        \
    X(QV_ERR_BY_EXPECTED, 51)                                                                                \
    X(QV_ERR_SELECT_LIST_UNFINISHED, 52)                                                                     \
    X(QV_ERR_UNKNOWN_COLUMN, 53)                                                                             \
    X(QV_ERR_GROUP_BY_SEPARATOR, 54)                                                                         \
    X(QV_ERR_COLUMN_NOT_GROUPED, 55)                                                                         \
    X(QV_ERR_INVALID_WHERE_OPERATOR, 56)                                                                     \
    X(QV_ERR_VALUE_LIST_UNFINISHED, 57)                                                                      \
    X(QV_ERR_FILE_UNREADABLE, 58)                                                                            \
    X(QV_ERR_TOO_MANY_PERMISSION_TABLES, 59)                                                                 \
    X(QV_ERR_EMPTY_STATEMENT, 60)                                                                            \
    X(QV_ERR_SAVE_FAILED, 61)                                                                                \
    X(QV_ERR_CSV_FIELD_COUNT, 63)                                                                            \
    X(QV_ERR_WRITER_BUSY, 64)                                                                                \
    X(QV_ERR_WORDS_AFTER_END, 65)                                                                            \
    X(QV_ERR_DUPLICATE_JOIN, 66)                                                                             \
    X(QV_ERR_UNOPENED_PAREN, 67)                                                                             \
    X(QV_ERR_UNCLOSED_PAREN, 68)                                                                             \
    X(QV_ERR_SUM_OF_TEXT, 69)                                                                                \
    X(QV_ERR_FORMULA_COLUMN_COUNT, 70)                                                                       \
    X(QV_ERR_FORMULA_TRIAL_FAILED, 71)                                                                       \
    X(QV_ERR_ON_EXPECTED, 72)                                                                                \
    X(QV_ERR_REPLY_SCRIPT_FAILED, 76)                                                                        \
    X(QV_ERR_CALLBACK_FAILED, 78)                                                                            \
    X(QV_ERR_EXEC_FAILED, 84)                                                                                \
    X(QV_ERR_NOT_DROP, 85)                                                                                   \
    X(QV_ERR_DROP_UNKNOWN_KIND, 86)                                                                          \
    X(QV_ERR_TABLE_USED_BY_VIEW, 87)                                                                         \
    X(QV_ERR_COL_TYPE_USED_BY_TABLE, 88)                                                                     \
    X(QV_ERR_NOT_DELETE, 89)                                                                                 \
    X(QV_ERR_DELETE_NEEDS_WHERE, 90)                                                                         \
    X(QV_ERR_DELETE_PENDING, 91)                                                                             \
    X(QV_ERR_BIG_TABLE_NOT_FIRST, 92)                                                                        \
    X(QV_ERR_END_USER_NOT_FIRST, 93)                                                                         \
    X(QV_ERR_PERMISSION_TABLE_COLUMNS, 94)                                                                   \
    X(QV_ERR_PERMISSION_COLUMN_KIND, 95)                                                                     \
    X(QV_ERR_COLUMN_NAMED_END_USER, 96)                                                                      \
    X(QV_ERR_NO_END_USER_COL_TYPE, 97)                                                                       \
    X(QV_ERR_NO_WRITE_RIGHT, 98)                                                                             \
    X(QV_ERR_NO_READ_RIGHT, 99)                                                                              \
    X(QV_ERR_REPLACE_EXPECTED, 100)                                                                          \
    X(QV_ERR_REMOVE_EXPECTED, 101)                                                                           \
    X(QV_ERR_OPERATORS_EXPECTED, 102)                                                                        \
    X(QV_ERR_OPERATOR_LIST_OPEN, 103)                                                                        \
    X(QV_ERR_NO_SUCH_TURBO_COLUMN, 104)                                                                      \
    X(QV_ERR_TURBO_OPERATOR, 105)                                                                            \
    X(QV_ERR_NO_REPLACER_VIEW, 106)                                                                          \
    X(QV_ERR_EXPORT_TO_EXPECTED, 107)                                                                        \
    X(QV_ERR_EXPORT_TMP_FILE_EXPECTED, 108)                                                                  \
    X(QV_ERR_ROWNUM_BETWEEN_EXPECTED, 109)                                                                   \
    X(QV_ERR_FORMULA_FAILED, 110)                                                                            \
    X(QV_ERR_UNIQUE_OPERATOR_COMBINED, 111)                                                                  \
    X(QV_ERR_ROWNUM_REVERSED, 112)                                                                           \
    X(QV_ERR_ROWNUM_START, 113)                                                                              \
    X(QV_ERR_INVALID_FILE_NAME, 114)                                                                         \
    X(QV_ERR_ROWNUM_BEYOND_VIEW, 115)                                                                        \
    X(QV_ERR_ROWNUM_WITH_WHERE, 116)                                                                         \
    X(QV_ERR_FIRST_TABLE_NOT_BIG, 117)                                                                       \
    X(QV_ERR_VIEW_LINKED_TO_TURBO, 118)                                                                      \
    X(QV_ERR_VIEW_FEEDS_TURBO, 119)                                                                          \
    X(QV_ERR_VIEWS_SHARE_NO_COL_TYPE, 120)                                                                   \
    X(QV_ERR_KEPT_COLUMN_CHANGED, 121)                                                                       \
    X(QV_ERR_BIG_FLAG_DIFFERS, 122)                                                                          \
    X(QV_ERR_NOT_AVAILABLE, 123)                                                                             \
    X(QV_ERR_INTERNAL, 131)                                                                                  \
    X(QV_ERR_ORPHAN_LINE, 132)                                                                               \
    X(QV_ERR_SELECT_TOO_COMPLEX, 133)                                                                        \
    X(QV_ERR_TOO_MANY_GROUPS, 134)                                                                           \
    X(QV_ERR_IMAGE_DESC_WRITE, 135)                                                                          \
    X(QV_ERR_IMAGE_FILE_OPEN, 136)                                                                           \
    X(QV_ERR_MERGE_KEY_REPEATED, 137)                                                                        \
    X(QV_ERR_OUT_OF_MEMORY, 138)                                                                             \
    X(QV_ERR_VIEW_REFRESHING, 140)                                                                           \
    X(QV_ERR_REFRESH_ONLINE_REFUSED, 141)                                                                    \
    X(QV_ERR_WITH_PARENS, 146)                                                                               \
    X(QV_ERR_UNKNOWN_WITH_NAME, 147)                                                                         \
    X(QV_ERR_FUNCTION_UNBOUND, 148)                                                                          \
    X(QV_ERR_WITH_NO_COLUMN, 150)                                                                            \
    X(QV_ERR_REPLY_SCRIPT_LOAD, 151)                                                                         \
    X(QV_ERR_FN_NO_VIEW_GROUP_BY, 155)                                                                       \
    X(QV_ERR_FN_COLUMNS_MISFIT, 157)                                                                         \
    X(QV_ERR_NO_VIEW_NEEDS_FN, 159)                                                                          \
    X(QV_ERR_FN_WITH_STEP_MISSING, 160)                                                                      \
    X(QV_ERR_FN_WITH_STEP_KIND, 161)                                                                         \
    X(QV_ERR_FN_TWO_PARAMS, 162)                                                                             \
    X(QV_ERR_FN_ONE_PARAM, 163)                                                                              \
    X(QV_ERR_FN_PARAM_COL_TYPES, 164)                                                                        \
    X(QV_ERR_FN_GROUP_BY_COL_TYPES, 165)                                                                     \
    X(QV_ERR_PARTITION_NOT_CREATED, 168)                                                                     \
    X(QV_ERR_SAMPLES_WRITER_BUSY, 170)                                                                       \
    X(QV_ERR_INVALID_COLUMN_LIST, 171)                                                                       \
    X(QV_ERR_ALTERATION_PENDING, 174)                                                                        \
    X(QV_ERR_INVALID_LOOP, 175)                                                                              \
    X(QV_ERR_LOOP_UPDATE_PENDING, 176)                                                                       \
    X(QV_ERR_LOOP_BEFORE_FAILED, 177)                                                                        \
    X(QV_ERR_LOOP_AFTER_FAILED, 178)                                                                         \
    X(QV_ERR_LOOP_UPDATE_TYPE, 179)                                                                          \
    X(QV_ERR_LOOP_NEEDS_BEFORE, 180)                                                                         \
    X(QV_ERR_CONDITION_NEEDS_VIEW, 182)                                                                      \
    X(QV_ERR_MAX_PERF_FILTER, 183)                                                                           \
    X(QV_ERR_FN_SIGNATURE, 184)                                                                              \
    X(QV_ERR_SELECT_THREAD, 185)                                                                             \
    X(QV_ERR_FN_NEEDS_GROUP_BY, 188)                                                                         \
    X(QV_ERR_FN_SELECT_COLUMNS, 190)                                                                         \
    X(QV_ERR_FN_STORE_PARAM, 191)                                                                            \
    X(QV_ERR_INVALID_SET, 192)                                                                               \
    X(QV_ERR_SYSTEM_CALLBACK_EXPECTED, 194)                                                                  \
    X(QV_ERR_REFRESH_DIRTY_WHAT, 195)                                                                        \
    X(QV_ERR_BACKUP_DIRECTORY, 196)                                                                          \
    X(QV_ERR_IMAGE_FILE_WRITE, 198)                                                                          \
    X(QV_ERR_SET_DIRTY_VIEW, 199)                                                                            \
    X(QV_ERR_CONTINUE_ON_ERROR_LIST, 200)                                                                    \
    X(QV_ERR_STOP_ON_ERROR_ARGUMENT, 201)                                                                    \
    X(QV_ERR_UNKNOWN_PARAMETER, 202)                                                                         \
    X(QV_ERR_INVALID_PARAMETER_VALUE, 203)                                                                   \
    X(QV_ERR_PARAMETER_FIXED, 204)                                                                           \
    X(QV_ERR_REFRESH_ONLINE_COPY, 205)                                                                       \
    X(QV_ERR_PARALLEL_CONDITION, 206)                                                                        \
    X(QV_ERR_DIRTY_AFTER_DELETE, 207)                                                                        \
    X(QV_ERR_SET_TEXT_ARGUMENT, 208)                                                                         \
    X(QV_ERR_SET_TEXT_NO_COL_TYPE, 209)                                                                      \
    X(QV_ERR_SPARSE_TEXT_NEEDS_TEXT, 210)                                                                    \
    X(QV_ERR_ALREADY_SPARSE_TEXT, 211)                                                                       \
    X(QV_ERR_COMPUTED_COL_A, 212)                                                                            \
    X(QV_ERR_SET_TEXT_NEEDS_NUMBER, 213)                                                                     \
    X(QV_ERR_EMPTY_WHERE, 214)                                                                               \
    X(QV_ERR_COMPUTED_COL_B, 215)                                                                            \
    X(QV_ERR_VOLATILE_VIEW, 216)                                                                             \
    X(QV_ERR_CB_C_COUNT, 218)                                                                                \
    X(QV_ERR_COMPUTED_COL_BEFORE_SELECT, 220)                                                                \
    X(QV_ERR_TOO_LARGE, 221)                                                                                 \
    X(QV_ERR_DYNAMIC_SQL, 222)                                                                               \
    X(QV_ERR_PACKED_VALUE_TOO_BIG, 224)                                                                      \
    X(QV_ERR_REQUEST_TOO_LARGE, 230)                                                                         \
    X(QV_ERR_INT_FILE_EXPECTED, 239)                                                                         \
    X(QV_ERR_LUA_INSTRUCTIONS, 240)                                                                          \
    X(QV_ERR_LUA_MEMORY, 241)                                                                                \
    X(QV_ERR_VALUE_CHECK_POOL_FULL, 263)                                                                     \
    X(QV_ERR_CELL_ARRAY_TOO_MANY_LINES, 268)                                                                 \
    X(QV_ERR_ARRAY_FILE_MISSING, 299)                                                                        \
    X(QV_ERR_IMAGE_KIND, 345)                                                                                \
    X(QV_ERR_WRITE_TO_DROPPED_ARRAY, 434)                                                                    \
    X(QV_ERR_SELECT_POOL_FULL, 756)                                                                          \
    X(QV_ERR_TRANSAC_REFUSED, 900)                                                                           \
    X(QV_ERR_TRANSAC_OFF, 901)                                                                               \
    X(QV_ERR_TRANSAC_SHUTDOWN_REMOTE, 902)

enum qv_error_code {
#define QV_ERROR_CODE_ENUM(name, value) name = value,
    QV_ERROR_CODES(QV_ERROR_CODE_ENUM)
#undef QV_ERROR_CODE_ENUM
};

/* log ids: the first argument of f_error, the third of f_log and f_debug; the
 * log shows each by its name (runtime/log.cpp) and sets its level per id */
enum qv_log_id {
    QV_LOG_INIT = 0,
    QV_LOG_MEM_MALLOC = 1,
    QV_LOG_MEM_FREE = 2,
    QV_LOG_ARRAY_GET = 3,
    QV_LOG_ARRAY_DROP = 4,
    QV_LOG_ARRAY_INIT = 5,
    QV_LOG_ARRAY_ADD_BLOCK = 6,
    QV_LOG_ARRAY_SAVE = 7,
    QV_LOG_ARRAY_PUT = 8,
    QV_LOG_LOW_INT_TO_BIT = 9,
    QV_LOG_LOW_BIT_TO_INT = 10,
    QV_LOG_LOW_BIT_COUNT = 11,
    QV_LOG_MEM_STATUS = 12,
    QV_LOG_ARRAY_COPY = 13,
    QV_LOG_CELL_ARRAY_INIT = 14,
    QV_LOG_CELL_ARRAY_SAVE = 15,
    QV_LOG_CELL_ARRAY_PUT = 16,
    QV_LOG_CELL_ARRAY_GET = 17,
    QV_LOG_CELL_ARRAY_DROP = 18,
    QV_LOG_ARRAY_PUT_AT_LINE = 19,
    QV_LOG_MEM_GET_OBJECT_ID = 20,
    QV_LOG_IND_SEARCH_IN_CELL = 21,
    QV_LOG_IND_INDEX = 22,
    QV_LOG_IND_SHOW = 23,
    QV_LOG_FILE_LOAD_TABLE = 24,
    QV_LOG_FILE_LOAD = 25,
    QV_LOG_CELL_ARRAY_PUT_S = 26,
    QV_LOG_CELL_ARRAY_GET_O = 27,
    QV_LOG_IND_INIT = 28,
    QV_LOG_NEW_OBJECT = 29,
    QV_LOG_SHOW_OBJECT = 30,
    QV_LOG_ARRAY_LOG = 31,
    QV_LOG_CELL_ARRAY_LOG = 32,
    QV_LOG_SQL = 33,
    QV_LOG_INSERT = 34,
    QV_LOG_CELL_ARRAY_UNFRAG = 35,
    QV_LOG_CREATE_JOIN = 36,
    QV_LOG_BUILD_PROPAGATION = 37,
    QV_LOG_CREATE_REL_MATRIX = 38,
    QV_LOG_PROPAGATE_LINE = 39,
    QV_LOG_CELL_ARRAY_PUT_U_SHORT = 40,
    QV_LOG_FILE_GET_VAL = 41,
    QV_LOG_INSERT_COLUMN = 42,
    QV_LOG_GLOBAL = 43,
    QV_LOG_INTERSEC_RUN = 44,
    QV_LOG_SELECT_RUN = 45,
    QV_LOG_WHERE_RUN = 46,
    QV_LOG_INTERSEC = 47,
    QV_LOG_PRINT_RES = 48,
    QV_LOG_LOAD_ALL = 49,
    QV_LOG_SAVE_ALL = 50,
    QV_LOG_MAIN = 51,
    QV_LOG_CALL = 52,
    QV_LOG_CREATE_VIEW = 55,
    QV_LOG_REFRESH = 56,
    QV_LOG_CREATE_COL_TYPE_CHECK = 57,
    QV_LOG_TREAT_CALLBACK = 58,
    QV_LOG_REFRESH_PERMISSIONS = 59,
    QV_LOG_GROUP_BY_RUN = 60,
    QV_LOG_CREATE_TURBO = 61,
    QV_LOG_SELECT_TURBO = 62,
    QV_LOG_MAX_PERFORMANCE = 63,
    QV_LOG_MAX_PERFORMANCE_2 = 64,
    QV_LOG_CONTROL_THREAD = 65,
    QV_LOG_NAMED_IDS = 67 /* ids with a name and a level */
};

/* logging (the message is a constant text; outside text goes only in the argument) */
void f_log(const char *txt, int val, unsigned int i_function, unsigned int debug_level);
void f_log_s(const char *txt, const char *val, unsigned int i_function, unsigned int debug_level);
void fn_log(const char *txt, ...) __attribute__((format(printf, 1, 2)));
QV_NORETURN void f_error(unsigned int function_code, unsigned int err_code);
const char *f_get_error_message(unsigned int pos);
/* logs the entry point that this build does not have and sets QV_ERR_NOT_AVAILABLE */
void f_not_available(const char *entry_point, unsigned int *perr_code);
void f_debug(const char *txt, int val, unsigned int i_function, unsigned int debug_level);
void f_debug_s(const char *txt, const char *val, unsigned int i_function, unsigned int debug_level);
void f_init_debug(unsigned int first_time);
/* opens the log stream: "quelvanix.log" (truncated) in background mode, else standard
 * output; 8888 when the file cannot be created (lines then go to standard error) */
unsigned int f_open_log(unsigned int background_mode);
/* closes the log stream under the log lock; later lines go to standard error */
void f_close_log(void);
void f_load_error_messages(void);
void f_free_error_messages(void);

#define QV_LOG_ID_LEN 1000u
#define QV_LOG_OFF 8888u
extern char DEBUG_FUNCTION_NAME[QV_LOG_ID_LEN][200]; /* log-id names */
extern unsigned int DEBUG_FUNCTION[QV_LOG_ID_LEN];   /* per log id: lowest level written, 8888 off */
extern FILE *LOG_FILE;                               /* NULL while closed */
extern pthread_mutex_t GLOBAL_MUTEX_LOG;             /* always the innermost lock */
extern char **ERROR_MESSAGES_LIST;                   /* 1001 texts by error code, NULL until loaded */
/* set by the session pool: the calling thread's session number (-1 none), its
 * verbose flag and hint flags; while unset every line shows session 0 */
extern int (*f_log_session_lookup)(unsigned int *plog_verbose_overload, struct qv_tag **pqv_tag);
/* set by the statement entry: appends one message to the explain log of a QV_TAG
 * whose logs list exists; called under GLOBAL_MUTEX_LOG, so it takes no lock and
 * never logs */
extern void (*f_log_explain_append)(struct qv_tag *qv_tag, const char *text);

/* ---- strings in accounted memory (object id SMALL_OBJECT3), fill helpers */
char *f_low_init_string(const char *str);
char *f_low_init_string3(const char *str1, const char *str2, const char *str3);
char *f_low_init_string5(const char *str1, const char *str2, const char *str3, const char *str4,
                         const char *str5);
char *f_low_init_string7(const char *str1, const char *str2, const char *str3, const char *str4,
                         const char *str5, const char *str6, const char *str7);
char *f_low_init_string8(const char *str1, const char *str2, const char *str3, const char *str4,
                         const char *str5, const char *str6, const char *str7, const char *str8);
char *f_low_format_string(const char *str, unsigned int len, unsigned int column_size);
void f_low_free_string(char *str);
void f_low_free_string_and_set_null(char **pstr);
char *f_low_strcat(char *dest, const char *src);
int f_low_index_of_char(const char *str, char **strs, int strs_len);
unsigned int f_low_index_of_w_comma(const char *str, const char *str_w_comm);
void f_set_null(void **arr, unsigned int len);
void f_set_def(int *arr, unsigned int len, int def);
void f_memset_zero_float(double **arr2d, unsigned int pos_arr2d, unsigned int init_len);
void f_memset_no_char(char **arr2d, unsigned int pos_arr2d, unsigned int init_len);
void f_memset_null_ival(unsigned int **arr2d, unsigned int pos_arr2d, unsigned int init_len);
extern char double_quote_symbol; /* byte 2: an escaped single quote while parsing */
void f_string_lowercase(char *s);
void f_string_uppercase(char *s);
char f_char_lowercase(char c);
unsigned int f_is_space_char(char c);
unsigned int f_is_digit(char c);
void f_remove_quotes_string(char *s); /* drops one leading and one trailing quote */
/* the one checked allocator: a block (released with free) that is never NULL;
 * a failed allocation logs its size and ends the process with the fatal
 * out-of-memory error; size 0 gives a one-byte block. f_calloc_ok zero-fills. */
void *f_malloc_ok(size_t size);
void *f_calloc_ok(size_t count, size_t size);

/* ---- parameters: one validating setter for the defaults, the configuration file and `set` */
#define GLOBAL_QV_PARAMS_LEN 1000u
#define INSERT_FORCE_VALUES_MAX 1000u

typedef struct qv_param {
    char *name;          /* as given */
    char *value;         /* the text shown for it */
    char *default_value; /* the first value it ever received */
    char *comment;       /* help text, "-" when none */
    const char *error;   /* reason a value was refused, while it is validated */
} QV_PARAM;

extern QV_PARAM **GLOBAL_QV_PARAMS;
/* the list of parameter records: a `set` replaces and frees a record under it,
 * and a desc reads the records under it */
extern pthread_mutex_t GLOBAL_PARAMS_MUTEX;
extern unsigned int GLOBAL_QV_PARAMS_POS;

/* 7777 stored, 8888 refused with *err_code 202 (unknown), 203 (invalid value) or 204
 * (not changeable at run time, is_startup_yn 'n'); err_code may be NULL */
unsigned int f_set_param(const char *key, const char *val, char is_startup_yn, unsigned int *err_code);
void _f_set_param(const char *key, const char *val);
void f_set_param_default(void);
/* reads NAME, VALUE pairs from an opened reader (a refused pair's value is read again as a name) */
void f_set_param_from_file(struct my_file *pmf);
/* releases the parameter table, the forced values and the text parameters (teardown) */
void f_free_params(void);
char *f_qv_param_default(const char *name);
QV_PARAM *f_qv_param_factory(const char *key);
void f_qv_param_free(QV_PARAM *param);
void f_qv_param_put(QV_PARAM *param);

/* network and process */
extern int TCP_PORT;
extern int TCP_PORT_TRANSAC;
extern char LOG_VERBOSE;
extern char GENERATE_REPLAY;
extern unsigned int CPU_COUNT;
extern char SLEEP_AFTER_SQL;
extern char ACTIVITY_SECURITY;
extern char SESSION_SECURITY;
extern char PROD_SERVER;
extern char DEBUG;
extern char ACTIVATE_NEW_DEV;
extern char *INIT_FILE_PATH;
/* client Lua */
extern unsigned int LUA_INSTRUCTION_BUDGET;
extern unsigned int LUA_MEMORY_BUDGET_MB;
/* storage */
extern char *CSV_FILES_DIR;
extern char *INTERNAL_FILES_DIR;
extern char *TMP_FILES_DIR;
extern char *MAX_PERF_FILES_DIR;
extern char *TRANSAC_FILES_DIR;
extern char *TRANSAC_BIND_ADDRESS;     /* IPv4 address the transaction port listens on */
extern long CELL_BLOCK_INCREMENT_SIZE; /* bytes, from CELL_BLOCK_INCREMENT_SIZE_GB or _B */
extern unsigned int ARRAY_BLOCK_SIZE_BIG;
extern unsigned int ARRAY_BLOCK_SIZE_SMALL;
extern unsigned int MEMORY_MAX_GB;
extern char UNFRAG_BLOCK_PER_BLOCK;
extern unsigned int SPARSE_TEXT_KEEP;
/* catalog and input */
extern char QUERY_TABLE_ALLOWED;
extern unsigned int ALLOW_ORPHAN; /* 7777/8888 */
extern char *NEW_COLUMN_NULL_STRING;
extern char FILE_SEPARATOR;
extern char *FILE_SEPARATOR_STRING;
extern unsigned int HEADER; /* 7777/8888 */
extern unsigned int FLOAT_PRECISION;
extern char *FLOAT_PRECISION_STRING; /* "%.3f" for FLOAT_PRECISION 3 */
extern unsigned int SHOW_LINE;
extern unsigned int PARTITION_LINE_COUNT;
extern char FILE_LOAD_WITHOUT_BUFFER;
extern unsigned int ESCAPE_SEPARATOR_INSIDE_DOUBLE_QUOTE; /* 7777/8888 */
extern char SKIP_LINE_KO;
extern char SKIP_REFRESH_FOR_NOT_IN_MEMORY_BIG_TABLES;
extern char *SEQUENCE_COLUMNS;
extern char *SEQUENCE_COLUMN_COMPANIONS;
extern char **INSERT_FORCE_VALUES_CT_NAME; /* lower-cased col_type names */
extern char **INSERT_FORCE_VALUES_VAL;
extern unsigned int INSERT_FORCE_VALUES_LEN;
/* the entry of INSERT_FORCE_VALUES of that lower-cased col_type name, -1 when none */
int f_force_value_pos(const char *ct);
/* select and query engine */
extern unsigned int CACHE; /* 7777/8888 */
extern char *IN_MEMORY_BIG_TABLES;
extern char *NOT_IN_MEMORY_BIG_TABLES;
extern char *NOT_IN_MEMORY_COLUMNS;
extern char *NOT_INDEXED_DIMENSIONS;
extern char MAX_PERF_INDEX_FOR_NOT_IN_MEMORY_BIG_TABLES;
extern char MAX_PERF_INDEX_ONLY;
extern char *MAX_PERF_FILTER_COL_TYPE;
extern char *MAX_PERF_FILTER_FN;
extern unsigned int MAX_PERF_USE_COMPRESSION; /* 7777/8888 */
extern float PARETO_LIMIT;
extern unsigned int MAX_PERF_USE_IVAL_OFTEN_LIMIT;
extern char PIN_MEMORY;
extern char MAX_PERF_COMPUTE_BIG_TABLES_JOIN;
extern long MAX_COUNT_DISTINCT_THREAD_SIZE; /* bytes, from MAX_COUNT_DISTINCT_THREAD_SIZE_GB */
extern char MAX_PERF_USE_WHERE_INDEX;
extern unsigned int USE_INDEX_LIMIT;
extern unsigned int USE_INDEX_WITH_SORT_LIMIT;
extern unsigned int REPLACE_COUNTDISTINCT_BY_COUNTSEQUENCE; /* 7777/8888 */
extern char MAX_PERF_CHANGE_COUNT;
extern long MAX_GBY_BOOSTER_LEN;
extern char ALLOW_WHERE_ERROR;
extern char ALLOW_GROUP_BY_ERROR;
extern char ALLOW_EXP_ERROR;
/* extensions */
extern char *COMPUTED_COLUMNS;
extern char *SO_FILE_NAME;
extern char *CHECK_CORRUPTION_INDEX_NAME; /* dictionary tested by the offline mode of that name */
/* settings fixed when the defaults are set (not parameters) */
extern unsigned int DEBUG_MEM;
extern char USE_TURBO;
extern char INITIAL_LOAD;
extern char CACHE_WHERE_ON_DISK;
extern unsigned int CELL_BLOCK_FRAG_LIMIT;
extern char *MAX_PERF_QTY_PATTERNS;
extern char *MAX_PERF_AMOUNT_PATTERNS;
extern unsigned int SELECT_CACHE;
extern unsigned int BIG_DATA;

/* ---- process state shared by every subsystem */
extern unsigned int SHUTDOWN_IN_PROGRESS; /* 7777 from a teardown until the next f_init("ALL") */
extern unsigned int
    BOUNCE_IN_PROGRESS; /* 7777 from the start of a bounce's teardown to the end of its restart */
extern unsigned int BACKGROUND_MODE;      /* 7777: log to quelvanix.log, 8888: to standard output */
extern pthread_mutex_t GLOBAL_MUTEX_SAVE; /* a save, the periodic clean and a teardown exclude each other */
/* process exit from any thread */
QV_NORETURN void f_exit(int status);
/* logs the process's resident memory under a tag */
void f_system_memory(const char *tag);

/* pauses */
void f_sleep(void);
void f_pause(unsigned int count);

/* gates: select/swap, refresh-dirty flag, single writer */
extern unsigned int SWAP_STATUS; /* 2013 idle, 0 swap requested, 1 swap running */
extern int ACTIVE_SELECT_SESSION;
extern unsigned int IS_REFRESH_DIRTY_RUNNING; /* 7777 while a refresh of dirty views runs */
extern unsigned int IS_WRITING;               /* 7777 while a session holds the single-writer gate */
extern unsigned int ACTIVE_WRITE_SESSION;
extern pthread_mutex_t CHECK_SWAP;
extern pthread_mutex_t CHECK_STATUS;

void f_init_gates(void);
unsigned int f_start_select_session(struct sql_param *p);
void f_stop_select_session(void);
void f_request_swap(void);
void f_stop_swap(void);
void f_start_refresh_dirty(void);
void f_stop_refresh_dirty(void);
unsigned int f_start_write(unsigned int session_num);
void f_stop_write(void);

#ifdef __cplusplus
/* gives back what a statement took (a gate, a flag it set) when its scope ends,
 * an exception included, unless released earlier; `held` says whether there is
 * anything to give back */
template <class F> class qv_release_at_exit
{
  public:
    qv_release_at_exit(bool held, F release) : held_(held), release_(release) {}
    ~qv_release_at_exit() { release(); }
    qv_release_at_exit(const qv_release_at_exit &) = delete;
    qv_release_at_exit &operator=(const qv_release_at_exit &) = delete;
    bool held() const { return held_; }
    void release()
    {
        if (!held_) return;
        held_ = false;
        release_();
    }
    /* the normal path has kept or given back what was held */
    void dismiss() { held_ = false; }

  private:
    bool held_;
    F release_;
};
#endif

/* worker pool: runs fn once on every item with at most CPU_COUNT threads */
typedef void (*f_th_fn)(void *);
void f_thread_run(f_th_fn fn, void **arg_list, int arg_list_len);

#endif

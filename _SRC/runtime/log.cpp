/* The logger: log-id names and thresholds, the fixed line layout, the copy of a
 * statement's lines into its explain log, and fatal errors.
 *
 * A message is always a constant text of the code; outside text reaches a line
 * only as the argument, which is put in place of the message's "%s" by plain text
 * substitution and is never read as a format. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "runtime/runtime.h"

// Filters log calls by the threshold of their log id and turns those that pass into one line of
// fixed layout. f_log, f_log_s and fn_log meet in _f_log, which asks the session hook for its
// settings, drops the call or builds the texts of the line, and leaves the output to _f_log_write
// under GLOBAL_MUTEX_LOG. f_init_debug belongs before the first call: until it has run, the
// thresholds are zero, so every level passes and the lines carry an empty name. f_error goes
// around the filter and ends the process.
char DEBUG_FUNCTION_NAME[QV_LOG_ID_LEN][200];
// Threshold per log id: a call passes when its level is at least this value, so higher levels are
// the more important ones and 0 lets everything through.
unsigned int DEBUG_FUNCTION[QV_LOG_ID_LEN];
// While this is NULL, before f_open_log, after a failed open or after a log file was closed, lines
// go to stderr.
FILE *LOG_FILE = NULL;
// Held while LOG_FILE is switched and while _f_log_write writes, so that a line neither goes to a
// file just closed nor mixes with the line of another session thread.
pthread_mutex_t GLOBAL_MUTEX_LOG = PTHREAD_MUTEX_INITIALIZER;
// Returns the session number shown as "ID=" and fills in the verbose flag and the tag of the
// running statement; while it is NULL, lines show ID=0.
int (*f_log_session_lookup)(unsigned int *plog_verbose_overload, QV_TAG **pqv_tag) = NULL;
// Runs with GLOBAL_MUTEX_LOG held, so it must not log: its thread would wait for a lock it already
// holds.
void (*f_log_explain_append)(QV_TAG *qv_tag, const char *text) = NULL;

#define LOG_MESSAGE_MAX 1000 /* longer messages are written as "TOO LONG" */
#define LOG_ARG_MAX 4000     /* longer arguments are cut */
#define LOG_ARG_CUT 100
// Room for the longest message with the longest uncut argument, 1000 + 4000 bytes, and the ending
// zero.
#define LOG_LINE_MAX (LOG_MESSAGE_MAX + LOG_ARG_MAX + 16)

// The position is the log id, shared with LOG_ID_LEVELS: "call" is entry 52, whose level there is
// 5, so its messages of level 5 are written and those of level 4 are not. Ids without a name keep
// an empty entry, since leaving one out would shift all later names and end the table with a NULL.
static const char *const LOG_ID_NAMES[QV_LOG_NAMED_IDS] = {"init",
                                                           "mem_malloc",
                                                           "mem_free",
                                                           "array_get",
                                                           "array_drop",
                                                           "array_init",
                                                           "array_add_block",
                                                           "array_save",
                                                           "array_put",
                                                           "low_int_to_bit",
                                                           "low_bit_to_int",
                                                           "low_bit_count",
                                                           "mem_status",
                                                           "array_copy",
                                                           "cell_array_init",
                                                           "cell_array_save",
                                                           "cell_array_put",
                                                           "cell_array_get",
                                                           "cell_array_drop",
                                                           "array_put_at_line",
                                                           "mem_get_object_id",
                                                           "ind_search_in_cell",
                                                           "ind_index",
                                                           "ind_show",
                                                           "file_load_table",
                                                           "file_load",
                                                           "cell_array_put_s",
                                                           "cell_array_get_o",
                                                           "ind_init",
                                                           "new_object",
                                                           "show_object",
                                                           "array_log",
                                                           "cell_array_log",
                                                           "SQL",
                                                           "insert",
                                                           "cell_array_unfrag",
                                                           "create_join",
                                                           "build_propagation",
                                                           "create_rel_matrix",
                                                           "propagate_line",
                                                           "cell_array_put_u_short",
                                                           "file_get_val",
                                                           "insert_column",
                                                           "global",
                                                           "intersec_run",
                                                           "select_run",
                                                           "where_run",
                                                           "intersec",
                                                           "print_res",
                                                           "load_all",
                                                           "save_all",
                                                           "main",
                                                           "call",
                                                           "",
                                                           "",
                                                           "create_view",
                                                           "refresh",
                                                           "create_col_type_check",
                                                           "treat_callback",
                                                           "refresh_permissions",
                                                           "group_by_run",
                                                           "create_turbo",
                                                           "select_turbo",
                                                           "max_performance",
                                                           "max_performance",
                                                           "control_thread",
                                                           ""};

#define OFF QV_LOG_OFF
/* the lowest level written per log id when LOG_VERBOSE is y */
static const unsigned int LOG_ID_LEVELS[QV_LOG_NAMED_IDS] = {
    7,   8,   7, 7,   7,   9, 7, 7, 7,  OFF, /* 0-9 */
    OFF, OFF, 7, 9,   9,   9, 9, 9, 9,  9,   /* 10-19 */
    9,   9,   9, 0,   8,   0, 9, 9, 0,  0,   /* 20-29 */
    0,   0,   0, 0,   0,   8, 5, 5, 5,  5,   /* 30-39 */
    5,   5,   5, 0,   0,   7, 0, 0, 10, 0,   /* 40-49 */
    0,   0,   5, OFF, OFF, 8, 0, 0, 0,  0,   /* 50-59 */
    0,   0,   0, 0,   0,   0, 0};            /* 60-66 */
#undef OFF

/* the only ids left on, at every level, when LOG_VERBOSE is n */
static const unsigned int LOG_QUIET_IDS[] = {0, 24, 25, 33, 34, 35, 43, 48, 50, 56, 57, 59, 64, 65};

// Callable again after LOG_VERBOSE changed: the names are filled in on the first call, the
// thresholds are worked out anew each time.
void f_init_debug(unsigned int first_time)
{
    if (first_time == QV_YES) {
        memset(DEBUG_FUNCTION_NAME, 0, sizeof(DEBUG_FUNCTION_NAME));
        for (int i = 0; i < QV_LOG_NAMED_IDS; i++)
            snprintf(DEBUG_FUNCTION_NAME[i], sizeof(DEBUG_FUNCTION_NAME[i]), "%s", LOG_ID_NAMES[i]);
    }
    bool quiet = LOG_VERBOSE == 'n';
    for (unsigned int i = 0; i < QV_LOG_ID_LEN; i++) {
        // Ids past the named ones have no table entry and are off.
        unsigned int level = i < QV_LOG_NAMED_IDS ? LOG_ID_LEVELS[i] : QV_LOG_OFF;
        if (quiet) {
            level = QV_LOG_OFF;
            // Quiet mode does not merely raise thresholds: id 24 needs level 8 normally, but gets
            // 0 here and then writes at every level.
            for (unsigned int id : LOG_QUIET_IDS)
                if (id == i) level = 0;
        }
        DEBUG_FUNCTION[i] = level;
    }
}

// Returns QV_NO when the file cannot be opened; the previous log is closed by then, and lines go
// to stderr.
unsigned int f_open_log(unsigned int background_mode)
{
    pthread_mutex_lock(&GLOBAL_MUTEX_LOG);
    // stdout is left open, because the rest of the process prints to it as well.
    if (LOG_FILE != NULL && LOG_FILE != stdout) fclose(LOG_FILE);
    // Mode "w" empties an existing quelvanix.log, so a second open in background mode loses the
    // earlier lines.
    LOG_FILE = background_mode == QV_YES ? fopen("quelvanix.log", "w") : stdout;
    unsigned int ok = LOG_FILE != NULL ? QV_YES : QV_NO;
    pthread_mutex_unlock(&GLOBAL_MUTEX_LOG);
    return ok;
}

void f_close_log(void)
{
    pthread_mutex_lock(&GLOBAL_MUTEX_LOG);
    if (LOG_FILE != NULL && LOG_FILE != stdout) {
        fclose(LOG_FILE);
        // Prevents a second fclose of the same file and sends later lines to stderr.
        LOG_FILE = NULL;
    }
    pthread_mutex_unlock(&GLOBAL_MUTEX_LOG);
}

/* Copies msg into out, "%%" as "%" and the first "%s" replaced by arg (at most
 * arg_len bytes of it, then suffix); any other '%' is copied as it stands. */
static void _f_log_substitute(char *out, size_t cap, const char *msg, const char *arg, size_t arg_len,
                              const char *suffix)
{
    size_t o = 0;
    bool arg_used = false;
    // One byte stays reserved for the ending zero; a longer result is cut.
    for (const char *p = msg; *p != '\0' && o + 1 < cap; p++) {
        if (p[0] == '%' && p[1] == '%') {
            out[o++] = '%';
            p++;
        } else if (p[0] == '%' && p[1] == 's' && !arg_used) {
            arg_used = true;
            // snprintf returns the length it wanted to write, which can exceed the room left; the
            // next line pulls o back so that the ending zero stays inside out.
            o += snprintf(out + o, cap - o, "%.*s%s", (int)arg_len, arg, suffix);
            if (o >= cap) o = cap - 1;
            p++;
        } else {
            out[o++] = *p;
        }
    }
    out[o] = '\0';
}

/* The message part of a line, by the length rules of the logger. */
static void _f_log_message(char *out, size_t cap, const char *txt, const char *val)
{
    size_t txt_len = strlen(txt), val_len = strlen(val);
    if (val_len <= LOG_ARG_MAX) {
        if (txt_len > LOG_MESSAGE_MAX)
            snprintf(out, cap, "%s", "TOO LONG");
        else if (strcmp(val, "-1") == 0)
            snprintf(out, cap, "%s", txt);
        else
            _f_log_substitute(out, cap, txt, val, val_len, "");
    } else if (txt_len >= LOG_MESSAGE_MAX) {
        snprintf(out, cap, "%s", "TOO LONG");
    } else {
        // An argument of 4000 bytes is shown whole, one of 4001 as its first 100 bytes and "...".
        _f_log_substitute(out, cap, txt, val, LOG_ARG_CUT, "...");
    }
}

/* "T=" followed by the seconds (milliseconds when DEBUG is y) since the start */
static void _f_log_elapsed(char *out, size_t cap)
{
    if (DEBUG == 'y') {
        struct timeval now;
        gettimeofday(&now, NULL);
        // Both times become milliseconds before the subtraction, so no borrow is needed: a start
        // at 10 s 900000 us and a call at 12 s 100000 us give 12100 - 10900, written as T=1200.
        long ms = ((long)now.tv_sec * 1000 + now.tv_usec / 1000) -
                  ((long)STARTUP_TIME_MS.tv_sec * 1000 + STARTUP_TIME_MS.tv_usec / 1000);
        snprintf(out, cap, "T=%ld", ms);
    } else {
        snprintf(out, cap, "T=%ld", (long)(time(NULL) - STARTUP_TIME));
    }
}

// Both outputs get their defaults first, so the caller can read them even when no hook is set.
static int _f_log_session(unsigned int *verbose, QV_TAG **qv_tag)
{
    *verbose = QV_NO;
    *qv_tag = NULL;
    if (f_log_session_lookup == NULL) return 0;
    return f_log_session_lookup(verbose, qv_tag);
}

static void _f_log_write(const char *time_txt, const char *t_txt, const char *id_txt, unsigned int i_function,
                         const char *message, QV_TAG *qv_tag)
{
    /* the line is formatted before the lock; the explain append takes no lock */
    qv_mutex_guard guard(GLOBAL_MUTEX_LOG);
    FILE *out = LOG_FILE != NULL ? LOG_FILE : stderr;
    // The widths pad on the left and never cut. The message is an argument here, so a '%' that
    // came in with outside text is printed as it is.
    fprintf(out, "%s.%8s.%7s.%22s: %s\n", time_txt, t_txt, id_txt, DEBUG_FUNCTION_NAME[i_function], message);
    // Flushed line by line, so that a crash does not take the last lines with it.
    fflush(out);
    // The explain log gets the message alone, without time, session or name.
    if (qv_tag != NULL && qv_tag->logs != NULL && f_log_explain_append != NULL)
        f_log_explain_append(qv_tag, message);
}

/* 2219 as "2 219", -123 as "- 123": a blank between groups of three characters from the right */
static char *_f_log_group_digits(char *out, int val)
{
    // The caller's buffer needs 15 bytes: -2147483648 has 11 characters and gets blanks before
    // positions 2, 5 and 8, which makes 14 and the ending zero.
    char digits[16];
    int len = snprintf(digits, sizeof(digits), "%d", val);
    int o = 0;
    for (int i = 0; i < len; i++) {
        if (i > 0 && (len - i) % 3 == 0) out[o++] = ' ';
        out[o++] = digits[i];
    }
    out[o] = '\0';
    return out;
}

/* One log call; the argument is val, or the integer ival when val is NULL. */
static void _f_log(const char *txt, const char *val, int ival, unsigned int i_function,
                   unsigned int debug_level)
{
    // i_function indexes both tables below. f_assert_fail logs through this method too, with
    // arguments that satisfy the check, so a failure does not repeat itself.
    QV_ASSERT(txt != NULL && i_function < QV_LOG_ID_LEN);
    unsigned int verbose;
    QV_TAG *qv_tag;
    int session = _f_log_session(&verbose, &qv_tag);
    bool is_verbose = verbose == QV_YES;
    unsigned int threshold = DEBUG_FUNCTION[i_function];
    // A verbose session writes everything, even ids that are off. The test comes before any
    // formatting, so a dropped call costs little more than the session lookup.
    if (!is_verbose && (threshold == QV_LOG_OFF || debug_level < threshold)) return;

    char time_txt[32], t_txt[32], id_txt[32];
    time_t now = time(NULL);
    struct tm tm_now;
    // The _r forms use the caller's buffers, which matters because session threads log at the same
    // time.
    localtime_r(&now, &tm_now);
    if (asctime_r(&tm_now, time_txt) == NULL) time_txt[0] = '\0';
    // asctime_r ends its text with a newline, which would split the log line.
    time_txt[strcspn(time_txt, "\n")] = '\0';
    _f_log_elapsed(t_txt, sizeof(t_txt));
    snprintf(id_txt, sizeof(id_txt), "ID=%d", session);

    // Declared outside the branch because val may point into it until the message is built.
    char number[32];
    if (val == NULL) {
        // An integer equal to either constant is written as a word, also when the caller meant a
        // number.
        if (ival == (int)QV_YES)
            val = "TRUE";
        else if (ival == (int)QV_NO)
            val = "FALSE";
        else
            val = _f_log_group_digits(number, ival);
    }
    char message[LOG_LINE_MAX];
    _f_log_message(message, sizeof(message), txt, val);
    _f_log_write(time_txt, t_txt, id_txt, i_function, message, qv_tag);
}

// A NULL val becomes the text "NULL", since _f_log takes a NULL pointer as the sign to use the
// integer.
void f_log_s(const char *txt, const char *val, unsigned int i_function, unsigned int debug_level)
{
    _f_log(txt, val != NULL ? val : "NULL", 0, i_function, debug_level);
}

// -1 means that the message has no argument, so a real value of -1 cannot be shown this way.
void f_log(const char *txt, int val, unsigned int i_function, unsigned int debug_level)
{
    if (val == -1)
        _f_log(txt, "-1", 0, i_function, debug_level);
    else
        _f_log(txt, NULL, val, i_function, debug_level);
}

// Here txt is a true printf format, unlike in f_log, so outside text belongs in the arguments.
void fn_log(const char *txt, ...)
{
    char buf[10000];
    va_list ap;
    va_start(ap, txt);
    vsnprintf(buf, sizeof(buf), txt, ap);
    va_end(ap);
    // The finished text goes in with "-1", so a "%s" that an argument brought along is not
    // replaced again; over 1000 bytes it is logged as "TOO LONG".
    _f_log(buf, "-1", 0, QV_LOG_GLOBAL, 10);
}

void f_debug(const char *, int, unsigned int, unsigned int) {}
void f_debug_s(const char *, const char *, unsigned int, unsigned int) {}

void f_assert_fail(const char *expr, const char *file, int line)
{
    // Sized so that the text stays below LOG_ARG_MAX and is not shortened to 100 bytes.
    char where[LOG_ARG_MAX];
    snprintf(where, sizeof(where), "%s (%s:%d)", expr, file, line);
    // Level 0 passes only a threshold of 0 or a verbose session; f_error reports in any case.
    f_log_s("assertion failed: %s", where, QV_LOG_GLOBAL, 0);
    f_error(QV_LOG_GLOBAL, QV_ERR_INTERNAL);
}

void f_error(unsigned int function_code, unsigned int err_code)
{
    FILE *out = LOG_FILE != NULL ? LOG_FILE : stderr;
    // An id out of range skips this line instead of reading past the names; the error message
    // still follows.
    if (function_code < QV_LOG_ID_LEN)
        fprintf(out, "ERROR %d-%d in function : %s \n", (int)function_code, (int)err_code,
                DEBUG_FUNCTION_NAME[function_code]);
    fprintf(out, "ERROR MESSAGE : %s \n", f_get_error_message(err_code));
    // Written out before f_exit, so that the message does not depend on how the process ends.
    fflush(out);
    f_exit(-1);
}

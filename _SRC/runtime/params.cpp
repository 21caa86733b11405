/* Parameters: every setting is a named, typed global with a default and a help
 * text; one validating setter serves the defaults, the configuration file and the
 * `set` statement, and records each parameter in GLOBAL_QV_PARAMS. */
#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "catalog/catalog.h"
#include "runtime/runtime.h"

/* network and process */
int TCP_PORT;
int TCP_PORT_TRANSAC;
// Starts as 'n' so that code running before f_set_param_default already reads a valid value; the
// other settings are zero or NULL until then.
char LOG_VERBOSE = 'n';
char GENERATE_REPLAY;
unsigned int CPU_COUNT;
char SLEEP_AFTER_SQL;
char ACTIVITY_SECURITY;
char SESSION_SECURITY;
char PROD_SERVER;
char DEBUG;
char ACTIVATE_NEW_DEV;
char *INIT_FILE_PATH;
/* client Lua */
unsigned int LUA_INSTRUCTION_BUDGET;
unsigned int LUA_MEMORY_BUDGET_MB;
/* storage */
char *CSV_FILES_DIR;
char *INTERNAL_FILES_DIR;
char *TMP_FILES_DIR;
char *MAX_PERF_FILES_DIR;
char *TRANSAC_FILES_DIR;
char *TRANSAC_BIND_ADDRESS;
// In bytes. Two parameters write it, CELL_BLOCK_INCREMENT_SIZE_GB and CELL_BLOCK_INCREMENT_SIZE_B,
// and the one stored last wins.
long CELL_BLOCK_INCREMENT_SIZE;
unsigned int ARRAY_BLOCK_SIZE_BIG;
unsigned int ARRAY_BLOCK_SIZE_SMALL;
unsigned int MEMORY_MAX_GB;
char UNFRAG_BLOCK_PER_BLOCK;
unsigned int SPARSE_TEXT_KEEP;
/* catalog and input */
char QUERY_TABLE_ALLOWED;
// Holds QV_YES or QV_NO, not 'y' or 'n', like the other settings of kind PK_FLAG; comparing it
// with a letter would not match.
unsigned int ALLOW_ORPHAN;
char *NEW_COLUMN_NULL_STRING;
char FILE_SEPARATOR;
// The same character as FILE_SEPARATOR, as a terminated text; _f_set_separator changes both
// together.
char *FILE_SEPARATOR_STRING;
unsigned int HEADER;
unsigned int FLOAT_PRECISION;
// A printf format derived from FLOAT_PRECISION: 3 digits give "%.3f".
char *FLOAT_PRECISION_STRING;
unsigned int SHOW_LINE;
unsigned int PARTITION_LINE_COUNT;
char FILE_LOAD_WITHOUT_BUFFER;
unsigned int ESCAPE_SEPARATOR_INSIDE_DOUBLE_QUOTE;
char SKIP_LINE_KO;
char SKIP_REFRESH_FOR_NOT_IN_MEMORY_BIG_TABLES;
char *SEQUENCE_COLUMNS;
char *SEQUENCE_COLUMN_COMPANIONS;
// Runs parallel to INSERT_FORCE_VALUES_VAL: one position holds a lower-cased column type here and
// its forced value there. Entries 0 to INSERT_FORCE_VALUES_LEN - 1 are in use.
char **INSERT_FORCE_VALUES_CT_NAME;
char **INSERT_FORCE_VALUES_VAL;
unsigned int INSERT_FORCE_VALUES_LEN;
/* select and query engine */
unsigned int CACHE;
// Like other lists, it is stored with a comma at both ends, so the default "*" reads ",*," and a
// search for ",name," matches whole entries only.
char *IN_MEMORY_BIG_TABLES;
char *NOT_IN_MEMORY_BIG_TABLES;
char *NOT_IN_MEMORY_COLUMNS;
char *NOT_INDEXED_DIMENSIONS;
char MAX_PERF_INDEX_FOR_NOT_IN_MEMORY_BIG_TABLES;
char MAX_PERF_INDEX_ONLY;
char *MAX_PERF_FILTER_COL_TYPE;
char *MAX_PERF_FILTER_FN;
unsigned int MAX_PERF_USE_COMPRESSION;
// A fraction, not a percentage: 1 means 100 %.
float PARETO_LIMIT;
unsigned int MAX_PERF_USE_IVAL_OFTEN_LIMIT;
char PIN_MEMORY;
char MAX_PERF_COMPUTE_BIG_TABLES_JOIN;
// In bytes, counting a gigabyte as 1,000,000,000: the default of 30 becomes 30,000,000,000.
long MAX_COUNT_DISTINCT_THREAD_SIZE;
char MAX_PERF_USE_WHERE_INDEX;
unsigned int USE_INDEX_LIMIT;
unsigned int USE_INDEX_WITH_SORT_LIMIT;
unsigned int REPLACE_COUNTDISTINCT_BY_COUNTSEQUENCE;
char MAX_PERF_CHANGE_COUNT;
long MAX_GBY_BOOSTER_LEN;
char ALLOW_WHERE_ERROR;
char ALLOW_GROUP_BY_ERROR;
char ALLOW_EXP_ERROR;
/* extensions */
char *COMPUTED_COLUMNS;
char *SO_FILE_NAME;
char *CHECK_CORRUPTION_INDEX_NAME;
/* fixed settings */
unsigned int DEBUG_MEM;
// Like the rest of this group, it has no row in PARAM_DEFS: f_set_param_default assigns it and
// f_set_param answers 202 for its name.
char USE_TURBO;
char INITIAL_LOAD;
char CACHE_WHERE_ON_DISK;
unsigned int CELL_BLOCK_FRAG_LIMIT;
char *MAX_PERF_QTY_PATTERNS;
char *MAX_PERF_AMOUNT_PATTERNS;
unsigned int SELECT_CACHE;
unsigned int BIG_DATA;

// Array of GLOBAL_QV_PARAMS_LEN slots that owns its records, in the order in which names were
// first stored. NULL means that f_set_param_default must run before a parameter can be set.
QV_PARAM **GLOBAL_QV_PARAMS = NULL;
unsigned int GLOBAL_QV_PARAMS_POS = 0;
// Held while records are looked up, replaced or added. It is not recursive, so code that runs
// under it must not call back into f_set_param.
pthread_mutex_t GLOBAL_PARAMS_MUTEX = PTHREAD_MUTEX_INITIALIZER;

// Longest text accepted from a caller, without the terminator. With two added commas and the
// terminator, a buffer takes 1003 bytes.
#define PARAM_TEXT_MAX 1000
/* a text parameter keeps one buffer for its whole life, so a reader on another
 * thread never holds a freed pointer; a list adds a comma at both ends */
#define PARAM_TEXT_BUF (PARAM_TEXT_MAX + 3)
// Size of the display text a setter writes, with room for a full text buffer.
#define PARAM_SHOWN_BUF (PARAM_TEXT_BUF + 16)
// The dot and the column type that complete the key are not part of this prefix.
#define FORCE_VALUE_PREFIX "INSERT_FORCE_VALUE"

// The values index PARAM_SETTERS, so a kind added or moved here needs the same change there.
enum param_kind {
    PK_YN,   /* 'y' or 'n' */
    PK_FLAG, /* 7777 or 8888 */
    PK_UNSIGNED,
    PK_INT,
    PK_LONG,
    PK_TEXT,
    PK_LIST, /* lower-cased, a comma at both ends */
    // Shares its setter with PK_TEXT, which lower-cases the stored text for this kind only.
    PK_TEXT_LOWER,
    PK_SEPARATOR, /* FILE_SEPARATOR */
    PK_FORCED,    /* INSERT_FORCE_VALUE.<col_type> */
    PK_CELL_GB,   /* CELL_BLOCK_INCREMENT_SIZE from gigabytes */
    PK_CELL_B,    /* CELL_BLOCK_INCREMENT_SIZE in bytes */
    PK_PARETO,
    PK_GB_BYTES, /* MAX_COUNT_DISTINCT_THREAD_SIZE from gigabytes */
    PK_FLOAT_PRECISION,
    PK_KIND_COUNT
};

// One constant row per parameter: f_set_param finds it by name, and its kind selects the setter
// that checks and stores the value.
typedef struct qv_param_def {
    // Compared case-sensitively with the key. The PK_FORCED row is the exception: it is found by
    // the shape of the key.
    const char *name;
    unsigned int kind;
    // The setters cast this without a check, so its type must fit the kind: char for PK_YN,
    // unsigned int for PK_FLAG and PK_UNSIGNED, char * for the text kinds. NULL for PK_FORCED,
    // which writes two arrays instead.
    void *target;
    const char *def;       /* NULL: no default */
    const char *help;      /* NULL: none ("-") */
    unsigned int refused;  /* 7777: `set` may not change it */
    // Both bounds are inclusive. The upper one also selects the refusal text in _f_range_reason.
    unsigned int min, max; /* accepted range of the unsigned kinds */
    // Runs after the setter has written the target but before the new record enters the list; NULL
    // when nothing has to follow.
    void (*after)(void);   /* effect once a value is stored */
} QV_PARAM_DEF;

static void _f_after_log_verbose(void);
static void _f_after_sequence_columns(void);

#define UMAX 0xFFFFFFFFu
/* threads a statement may start: work is split by it, and beyond this a split
 * asks for more threads or memory than any host gives */
#define CPU_COUNT_MAX 1024u
/* digits after the point of a number's text: every number text is reserved
 * room for them, and past a few hundred they are zeros for any double */
#define FLOAT_PRECISION_MAX 100u
// The key is the spelling of the global itself, so renaming the variable also renames the
// parameter in configuration files and `set` statements. Rows that need an effect, or a key unlike
// their global, are written out in full.
#define PARAM(name, kind, def, help)                                                                         \
    {                                                                                                        \
#name, kind, &name, def, help, QV_NO, 0, UMAX, NULL                                                  \
    }
// The refusal applies after start-up; the defaults and the configuration file can still store a
// value.
#define PARAM_REFUSED(name, kind, def, help)                                                                 \
    {                                                                                                        \
#name, kind, &name, def, help, QV_YES, 0, UMAX, NULL                                                 \
    }
// For unsigned values with inclusive bounds. A new upper bound also needs its own branch in
// _f_range_reason, or the refusal would speak of 99.
#define PARAM_RANGE(name, min, max, def, help)                                                               \
    {                                                                                                        \
#name, PK_UNSIGNED, &name, def, help, QV_NO, min, max, NULL                                          \
    }

// Shared by the two rows that write CELL_BLOCK_INCREMENT_SIZE.
static const char *const CELL_BLOCK_HELP =
    "float, CELL size, this parameter should not be modified if there is already data";

/* in the order in which the defaults are set */
static const QV_PARAM_DEF PARAM_DEFS[] = {
    PARAM_REFUSED(TCP_PORT, PK_INT, "2219", "integer, QV listening port"),
    PARAM_REFUSED(TCP_PORT_TRANSAC, PK_INT, "-1",
                  "integer, QV listening port for transaction mode (no login on this port), -1 = off"),
    PARAM_REFUSED(TRANSAC_BIND_ADDRESS, PK_TEXT, "127.0.0.1",
                  "string, IPv4 address the transaction port listens on (127.0.0.1 = this host only)"),
    {"LOG_VERBOSE", PK_YN, &LOG_VERBOSE, "n", "y/n, y: increase verbosity in quelvanix.log", QV_NO, 0, UMAX,
     _f_after_log_verbose},
    PARAM(GENERATE_REPLAY, PK_YN, "n", "y/n, y: sql are written in quelvanix_replay.log"),
    PARAM_RANGE(
        CPU_COUNT, 1, CPU_COUNT_MAX, "20",
        "integer, number of threads that QV will create for most operations (select, refresh, insert)"),
    PARAM(SLEEP_AFTER_SQL, PK_YN, "y", "y/n, y: a pause of 0.1 sec is added after each sql execution"),
    PARAM(ACTIVITY_SECURITY, PK_YN, "n",
          "y/n, y: a dynamic pause (from 0 to 10 sec depending on #active sessions) is added before select "
          "execution"),
    PARAM(SESSION_SECURITY, PK_YN, "y", "y/n, y: no more connections is accepted if #active sessions >= 30"),
    PARAM_RANGE(LUA_INSTRUCTION_BUDGET, 1, UMAX, "100000000",
                "integer, a client's Lua text (login, exec, formula, callback) is stopped after this many "
                "instructions"),
    PARAM_RANGE(LUA_MEMORY_BUDGET_MB, 1, UMAX, "64",
                "integer, a client's Lua text (login, exec, formula, callback) may hold this many MB"),
    PARAM(CSV_FILES_DIR, PK_TEXT, "../STORAGE/CSV",
          "string, CSV file location used in \"insert from file\" when file path does not start with /"),
    PARAM(INTERNAL_FILES_DIR, PK_TEXT, "../STORAGE/INT", "string, QV internal storage location"),
    PARAM(TMP_FILES_DIR, PK_TEXT, "../STORAGE/TMP", "string, QV temporary storage location"),
    PARAM(MAX_PERF_FILES_DIR, PK_TEXT, "../STORAGE/MAX_PERF", "string, QV \"memory image\" storage location"),
    PARAM(TRANSAC_FILES_DIR, PK_TEXT, "../STORAGE/TRANSAC",
          "string, QV internal storage location for transaction mode"),
    {"CELL_BLOCK_INCREMENT_SIZE_GB", PK_CELL_GB, &CELL_BLOCK_INCREMENT_SIZE, "0.1", CELL_BLOCK_HELP, QV_YES,
     0, UMAX, NULL},
    {"ARRAY_BLOCK_SIZE_BIG", PK_UNSIGNED, &ARRAY_BLOCK_SIZE_BIG, "10000",
     "integer, array size in B, this parameter should not be modified in there is already data", QV_YES, 1,
     UMAX, NULL},
    {"ARRAY_BLOCK_SIZE_SMALL", PK_UNSIGNED, &ARRAY_BLOCK_SIZE_SMALL, "100",
     "integer, small array size in B, this parameter should not be modified in there is already data", QV_YES,
     1, UMAX, NULL},
    PARAM(MEMORY_MAX_GB, PK_UNSIGNED, "20",
          "integer, QV allows defragmentation if \"CELL memory\" exceed this number"),
    PARAM(UNFRAG_BLOCK_PER_BLOCK, PK_YN, "n",
          "y/n, y : QV will defrag block per block hence defrag will be longer but it won't consume more "
          "memory"),
    PARAM(SPARSE_TEXT_KEEP, PK_UNSIGNED, "10000000",
          "integer, number of values than can be displayed (last inserted) for sparse_text columns"),
    PARAM_REFUSED(PROD_SERVER, PK_YN, "y", "y/n, n: reduces QV internal memory for non prod server"),
    PARAM(IN_MEMORY_BIG_TABLES, PK_LIST, "*", "string, list (comma separated) of in memory big tables or *"),
    PARAM(NOT_IN_MEMORY_BIG_TABLES, PK_LIST, "-1",
          "string, list (comma separated) of \"not in memory\" big tables"),
    PARAM(NOT_IN_MEMORY_COLUMNS, PK_LIST, "-1",
          "string, list (comma separated) of \"not in memory columns\" big tables"),
    PARAM(MAX_PERF_INDEX_FOR_NOT_IN_MEMORY_BIG_TABLES, PK_YN, "n",
          "y/n, y: compute indexes for non in memory tables"),
    PARAM(MAX_PERF_INDEX_ONLY, PK_YN, "n", "y/n, y: indexes are in memory but data is on disk"),
    PARAM(NOT_INDEXED_DIMENSIONS, PK_LIST, "-1",
          "string, list (comma separated) of dimensions on which indexes won't be created"),
    PARAM(MAX_PERF_FILTER_COL_TYPE, PK_TEXT_LOWER, "-1",
          "string, col_type used to reduce amount of data in memory (for sandbox environments)"),
    PARAM(MAX_PERF_FILTER_FN, PK_TEXT, "-1",
          "string, Lua boolean function used to reduce amount of data in memory (for sandbox environments)"),
    PARAM(MAX_PERF_USE_COMPRESSION, PK_FLAG, "n",
          "y/n, y: QV will compress (put several ival in one integer) columns in memory"),
    PARAM(PARETO_LIMIT, PK_PARETO, "1",
          "float<=1, during max_perf ival are split between rare and often value, the x% more frequent ivals "
          "are the "
          "often ival"),
    PARAM(MAX_PERF_USE_IVAL_OFTEN_LIMIT, PK_UNSIGNED, "60000",
          "integer, pareto ival are not computed during max_perf if the ival sparsity exceed this number"),
    PARAM_REFUSED(PIN_MEMORY, PK_YN, "n", "y/n, y: memory is pin hence virtual memory becomes resident"),
    PARAM(MAX_PERF_COMPUTE_BIG_TABLES_JOIN, PK_YN, "y",
          "y/n, n: joined columns in big tables are not stored in memory"),
    {"MAX_COUNT_DISTINCT_THREAD_SIZE_GB", PK_GB_BYTES, &MAX_COUNT_DISTINCT_THREAD_SIZE, "30",
     "integer, QV will return an error if a countdistinct requires too much memory, the limit is per thread "
     "(see "
     "CPU_COUNT)",
     QV_NO, 0, UMAX, NULL},
    PARAM(QUERY_TABLE_ALLOWED, PK_YN, "n",
          "y/n, y: select from table allowed (non in memory volatile views will be created on top of each "
          "table)"),
    PARAM(SKIP_REFRESH_FOR_NOT_IN_MEMORY_BIG_TABLES, PK_YN, "n",
          "y/n, y: (NOT_)IN_MEMORY_BIG_TABLES parameter applies also to view refresh (not only to MAX_PERF)"),
    PARAM(HEADER, PK_FLAG, "y", "y/n, y: CSV files have a header line"),
    {"FLOAT_PRECISION", PK_FLOAT_PRECISION, &FLOAT_PRECISION, "3",
     "integer, number of digits kept when a number is inserted", QV_NO, 0, FLOAT_PRECISION_MAX, NULL},
    PARAM(
        ALLOW_ORPHAN, PK_FLAG, "y",
        "y/n, y: QV will not refresh a view if its big tables has an orphan value (not found in dimension)"),
    PARAM(NEW_COLUMN_NULL_STRING, PK_TEXT, "NO_DATA",
          "string, default value when a column is added to a table or when a column is not provided in a CSV "
          "file"),
    PARAM(FILE_SEPARATOR, PK_SEPARATOR, ",", "one character, CSV file separator"),
    {FORCE_VALUE_PREFIX ".col_type_name", PK_FORCED, NULL, "forced_value",
     "string: forced value during insert of this col_type in a big table, unset means \"not active\"", QV_NO,
     0, UMAX, NULL},
    PARAM(SHOW_LINE, PK_UNSIGNED, "100000", "integer, progression is log every x lines during inserts"),
    PARAM(PARTITION_LINE_COUNT, PK_UNSIGNED, "3000000000",
          "integer, maximum #line in a table partition (QV will created a new partition during insert if "
          "needed), 0 "
          "means no partition"),
    PARAM(FILE_LOAD_WITHOUT_BUFFER, PK_YN, "y",
          "y/n, y: insert from file does not use buffer, hence it is faster but the full file is loaded in "
          "memory"),
    PARAM(ESCAPE_SEPARATOR_INSIDE_DOUBLE_QUOTE, PK_FLAG, "n",
          "y/n, y: ,\"abc,def\", in a csv file with , separator is interpreted as one value: abc,def"),
    PARAM(SKIP_LINE_KO, PK_YN, "n",
          "y/n, y: bad lines in csv are skipped, n: bad lines generate error in insert"),
    PARAM(CACHE, PK_FLAG, "y", NULL),
    PARAM(MAX_PERF_USE_WHERE_INDEX, PK_YN, "y",
          "y/n, y: index are created on dimensions for each view and put in memory"),
    PARAM_RANGE(
        USE_INDEX_LIMIT, 1, 99, "2",
        "integer (>0 and <100), if a where clause targets less than x% of the lines then index scan is done"),
    PARAM_RANGE(
        USE_INDEX_WITH_SORT_LIMIT, 1, 99, "10",
        "integer, if a where clause targets less than #lines/this_parameter of the lines then index scan is "
        "done in sequence context"),
    PARAM(REPLACE_COUNTDISTINCT_BY_COUNTSEQUENCE, PK_FLAG, "n",
          "y/n, countdistinct are replaced by countsequence for sequence columns"),
    PARAM(MAX_PERF_CHANGE_COUNT, PK_YN, "y", "y/n, y: count becomes countdistinct"),
    PARAM(MAX_GBY_BOOSTER_LEN, PK_LONG, "200000",
          "integer, a select with group by will be computed with optimum performance if the combined "
          "sparsity of the "
          "group by columns doesn't exceed this number, otherwise it will be slower"),
    {"SEQUENCE_COLUMNS", PK_LIST, &SEQUENCE_COLUMNS, "-1",
     "string, list (comma separated) of sequence columns", QV_NO, 0, UMAX, _f_after_sequence_columns},
    PARAM(SEQUENCE_COLUMN_COMPANIONS, PK_LIST, "-1",
          "string, list (comma separated) of sequence columns companions"),
    PARAM(ALLOW_WHERE_ERROR, PK_YN, "n",
          "y/n, y: where clause on bad column is ignored in select and does not return an error"),
    PARAM(ALLOW_GROUP_BY_ERROR, PK_YN, "n",
          "y/n, y: group by clause on bad column is replaced by * in select resultset and does not return an "
          "error"),
    PARAM(ALLOW_EXP_ERROR, PK_YN, "n",
          "y/n, y: sum/count/etc.. on bad column is replaced by 0 in select resultset and does not return an "
          "error"),
    PARAM(ACTIVATE_NEW_DEV, PK_YN, "n", "y/n, used to test a new dev on demand"),
    PARAM(INIT_FILE_PATH, PK_TEXT, "./init.qv",
          "string, path of script executed on startup and after \"refresh dirty view\""),
    PARAM(COMPUTED_COLUMNS, PK_LIST, "-1", "string, list (comma separated) of computed columns"),
    PARAM(SO_FILE_NAME, PK_TEXT, "quelvanix.so",
          "string, file under _SO_LINUX that contains the custom C code"),
    PARAM(CHECK_CORRUPTION_INDEX_NAME, PK_TEXT, "-1",
          "string, dictionary that the offline mode CHECK_CORRUPTION_INDEX tests (repair tool)"),
    PARAM(DEBUG, PK_YN, "n", "y/n, y: triggers debug mode (dev only)"),
    {"CELL_BLOCK_INCREMENT_SIZE_B", PK_CELL_B, &CELL_BLOCK_INCREMENT_SIZE, NULL, CELL_BLOCK_HELP, QV_YES, 0,
     UMAX, NULL},
};
#define PARAM_DEF_COUNT (sizeof(PARAM_DEFS) / sizeof(PARAM_DEFS[0]))

/* ------------------------------------------------------------ value checks */

static const char *const REASON_YN = "y/n expected";
// The number in this text follows PARAM_TEXT_MAX and has to change with it.
static const char *const REASON_TEXT = "limited to 1000 characters";
static const char *const REASON_RANGE_99 = ">0 and <100 expected";
static const char *const REASON_POSITIVE = ">0 expected";
// Spells out CPU_COUNT_MAX, so both must change together.
static const char *const REASON_CPU_COUNT = ">0 and <=1024 expected";
static const char *const REASON_FLOAT_PRECISION = "<=100 expected";

/* the reason a value outside a parameter's range is refused */
static const char *_f_range_reason(const QV_PARAM_DEF *d)
{
    // An unlimited row can only fail on its lower bound, which is 1 in those rows, hence ">0
    // expected". CPU_COUNT and FLOAT_PRECISION are recognised by their maximum, and the index
    // limits, with 99, reach the last return.
    if (d->max == UMAX) return REASON_POSITIVE;
    if (d->max == CPU_COUNT_MAX) return REASON_CPU_COUNT;
    if (d->max == FLOAT_PRECISION_MAX) return REASON_FLOAT_PRECISION;
    return REASON_RANGE_99;
}
static const char *const REASON_UNSIGNED = "unsigned integer expected";
static const char *const REASON_INTEGER = "integer expected";
static const char *const REASON_NUMBER = "number expected";
static const char *const REASON_SEPARATOR = "one character expected";
static const char *const REASON_FULL = "limited to 1000 entries";
static const char *const REASON_VALUE = "value expected";

static bool _f_is_blank(char c)
{
    return c == ' ' || c == '\t';
}

/* a whole decimal integer between blanks, within [min, max] */
static bool _f_parse_integer(const char *val, bool allow_sign, long long min, long long max, long long *out)
{
    while (_f_is_blank(*val)) val++;
    // strtoll would take a sign, so an unsigned value must start with a digit: both "-1" and "+5"
    // are refused here.
    if (!allow_sign && !isdigit((unsigned char)*val)) return false;
    char *end;
    // strtoll reports overflow through errno and does not clear it on success, so an old error
    // would otherwise refuse a good number.
    errno = 0;
    long long n = strtoll(val, &end, 10);
    // An unmoved end means that no digit was read, as with an empty text.
    if (end == val || errno != 0) return false;
    while (_f_is_blank(*end)) end++;
    // Only blanks may follow the digits: "12 " gives 12, while "12abc" is refused. The result is
    // written only once all checks have passed.
    if (*end != '\0' || n < min || n > max) return false;
    *out = n;
    return true;
}

// Reads a single-precision number with strtof, so "0.5" and "5e-1" are both accepted. Text after
// the number is refused unless it is blank, and out stays untouched on failure.
static bool _f_parse_number(const char *val, float *out)
{
    char *end;
    errno = 0;
    float f = strtof(val, &end);
    // strtof also understands "inf" and "nan", which isfinite keeps out; a value too large for a
    // float, such as "1e50", is caught by errno.
    if (end == val || errno != 0 || !isfinite(f)) return false;
    while (_f_is_blank(*end)) end++;
    if (*end != '\0') return false;
    *out = f;
    return true;
}

// Copies into a buffer of PARAM_TEXT_BUF bytes that the caller has already allocated.
static void _f_set_text(char *buf, const char *val)
{
    QV_ASSERT(strlen(val) < PARAM_TEXT_BUF);
    // memmove permits val to be the buffer itself, as when a setting is stored again from its own
    // global.
    memmove(buf, val, strlen(val) + 1);
}

static void _f_lower(char *s)
{
    // tolower needs a value in the unsigned char range, so bytes above 127 are cast before the
    // call.
    for (; *s != '\0'; s++) *s = (char)tolower((unsigned char)*s);
}

/* ------------------------------------------------------------ kinds */

typedef const char *(*t_param_set)(const QV_PARAM_DEF *d, const char *key, const char *val, char *shown);

// Follows the pattern shared by the setters: check first, then write the target, then write the
// display text. NULL means stored; otherwise the constant reason comes back and the old value
// stays. Only the first character counts, so "yes" stores 'y'.
static const char *_f_set_yn(const QV_PARAM_DEF *d, const char *, const char *val, char *shown)
{
    if (val[0] != 'y' && val[0] != 'n') return REASON_YN;
    *(char *)d->target = val[0];
    snprintf(shown, PARAM_SHOWN_BUF, "%c", val[0]);
    return NULL;
}

// Accepts the same letters as _f_set_yn but stores QV_YES or QV_NO; the record still shows the
// letter.
static const char *_f_set_flag(const QV_PARAM_DEF *d, const char *, const char *val, char *shown)
{
    if (val[0] != 'y' && val[0] != 'n') return REASON_YN;
    *(unsigned int *)d->target = val[0] == 'y' ? QV_YES : QV_NO;
    snprintf(shown, PARAM_SHOWN_BUF, "%c", val[0]);
    return NULL;
}

// Separates a malformed number from one outside the row's range. For CPU_COUNT, "-4" and
// "5000000000" give "unsigned integer expected", while "0" and "2000" give ">0 and <=1024
// expected".
static const char *_f_check_unsigned(const QV_PARAM_DEF *d, const char *val, unsigned int *out)
{
    long long n;
    if (!_f_parse_integer(val, false, 0, UMAX, &n)) return REASON_UNSIGNED;
    if (n < d->min || n > d->max) return _f_range_reason(d);
    *out = (unsigned int)n;
    return NULL;
}

static const char *_f_set_unsigned(const QV_PARAM_DEF *d, const char *, const char *val, char *shown)
{
    unsigned int n;
    const char *reason = _f_check_unsigned(d, val, &n);
    if (reason != NULL) return reason;
    *(unsigned int *)d->target = n;
    // The text is rebuilt from the number, so " 20 " is recorded as "20".
    snprintf(shown, PARAM_SHOWN_BUF, "%u", n);
    return NULL;
}

// Accepts a sign, as the default of -1 for TCP_PORT_TRANSAC needs. The row's min and max are not
// consulted.
static const char *_f_set_int(const QV_PARAM_DEF *d, const char *, const char *val, char *shown)
{
    long long n;
    // These bounds make the cast to int keep the value.
    if (!_f_parse_integer(val, true, INT32_MIN, INT32_MAX, &n)) return REASON_INTEGER;
    *(int *)d->target = (int)n;
    snprintf(shown, PARAM_SHOWN_BUF, "%d", (int)n);
    return NULL;
}

static const char *_f_set_long(const QV_PARAM_DEF *d, const char *, const char *val, char *shown)
{
    long long n;
    // The bounds are the full range of long long, so it is the errno test in _f_parse_integer that
    // refuses a larger number.
    if (!_f_parse_integer(val, true, INT64_MIN, INT64_MAX, &n)) return REASON_INTEGER;
    *(long *)d->target = (long)n;
    snprintf(shown, PARAM_SHOWN_BUF, "%ld", (long)n);
    return NULL;
}

// Overwrites the buffer the global already points to instead of replacing it. The length is tested
// before the first byte is written, so a text that is too long leaves the old one whole.
static const char *_f_set_text_kind(const QV_PARAM_DEF *d, const char *, const char *val, char *shown)
{
    if (strlen(val) > PARAM_TEXT_MAX) return REASON_TEXT;
    char *buf = *(char **)d->target;
    _f_set_text(buf, val);
    if (d->kind == PK_TEXT_LOWER) _f_lower(buf);
    snprintf(shown, PARAM_SHOWN_BUF, "%s", buf);
    return NULL;
}

// Stores a list in the form that searches expect: "Sales,Stock" becomes ",sales,stock,". Blanks
// around the commas are kept, so they count as part of a name.
static const char *_f_set_list(const QV_PARAM_DEF *d, const char *, const char *val, char *shown)
{
    size_t len = strlen(val);
    if (len > PARAM_TEXT_MAX) return REASON_TEXT;
    // A list that already has both commas, such as one read back from the global, is not wrapped
    // again. The length test comes first so that an empty text is not indexed and a single comma
    // does not count as both ends.
    bool wrapped = len >= 2 && val[0] == ',' && val[len - 1] == ',';
    char *buf = *(char **)d->target;
    snprintf(buf, PARAM_TEXT_BUF, wrapped ? "%s" : ",%s,", val);
    _f_lower(buf);
    snprintf(shown, PARAM_SHOWN_BUF, "%s", buf);
    return NULL;
}

// Takes the first character and ignores the rest, so ";;" stores ';'. An empty text is refused
// because there is no character to store.
static const char *_f_set_separator(const QV_PARAM_DEF *, const char *, const char *val, char *shown)
{
    if (val[0] == '\0') return REASON_SEPARATOR;
    FILE_SEPARATOR = val[0];
    FILE_SEPARATOR_STRING[0] = val[0];
    FILE_SEPARATOR_STRING[1] = '\0';
    // U carries a copy of its own, which would keep the previous separator without this line.
    if (U != NULL) U->FILE_SEPARATOR = val[0];
    snprintf(shown, PARAM_SHOWN_BUF, "%s", FILE_SEPARATOR_STRING);
    return NULL;
}

// Returns the position shared by the two arrays, or -1. The comparison is exact and the stored
// names are lower case, so the caller must pass a lower-case type.
int f_force_value_pos(const char *ct)
{
    for (unsigned int i = 0; i < INSERT_FORCE_VALUES_LEN; i++)
        if (strcmp(INSERT_FORCE_VALUES_CT_NAME[i], ct) == 0) return (int)i;
    return -1;
}

// Expects a position in use. Later entries move down by one, keeping the arrays dense and their
// order unchanged: removing position 1 of a, b, c leaves a, c. Positions obtained earlier are no
// longer valid.
static void _f_force_value_remove(int pos)
{
    f_low_free_string(INSERT_FORCE_VALUES_CT_NAME[pos]);
    f_low_free_string(INSERT_FORCE_VALUES_VAL[pos]);
    for (unsigned int i = (unsigned int)pos + 1; i < INSERT_FORCE_VALUES_LEN; i++) {
        INSERT_FORCE_VALUES_CT_NAME[i - 1] = INSERT_FORCE_VALUES_CT_NAME[i];
        INSERT_FORCE_VALUES_VAL[i - 1] = INSERT_FORCE_VALUES_VAL[i];
    }
    // The slot just past the new end keeps a copy of a pointer that has moved down; the shorter
    // length puts it out of use.
    INSERT_FORCE_VALUES_LEN--;
}

// Adds, changes or removes the forced value of one column type. The text "unset" removes the entry
// and also succeeds when there is none, while an empty text is stored as a value.
static const char *_f_set_forced(const QV_PARAM_DEF *, const char *key, const char *val, char *shown)
{
    if (strlen(val) > PARAM_TEXT_MAX) return REASON_TEXT;
    // Skips the prefix and its dot, which _f_is_forced_key has already found:
    // "INSERT_FORCE_VALUE.Item" gives "Item", then "item".
    std::string ct(key + strlen(FORCE_VALUE_PREFIX) + 1);
    for (char &c : ct) c = (char)tolower((unsigned char)c);
    int pos = f_force_value_pos(ct.c_str());
    if (strcmp(val, "unset") == 0) {
        if (pos >= 0) _f_force_value_remove(pos);
    } else {
        if (pos < 0) {
            // Tested before the length grows, so a full array is left as it was.
            if (INSERT_FORCE_VALUES_LEN == INSERT_FORCE_VALUES_MAX) return REASON_FULL;
            pos = (int)INSERT_FORCE_VALUES_LEN++;
            INSERT_FORCE_VALUES_CT_NAME[pos] = f_low_init_string(ct.c_str());
            // After a removal this slot can still hold a pointer that now belongs to a lower
            // position; clearing it keeps the free below from releasing that text.
            INSERT_FORCE_VALUES_VAL[pos] = NULL;
            f_log("  -> NEW INSERT_FORCE_VALUE at pos %s", pos, QV_LOG_INIT, 8);
        }
        f_low_free_string(INSERT_FORCE_VALUES_VAL[pos]);
        INSERT_FORCE_VALUES_VAL[pos] = f_low_init_string(val);
    }
    snprintf(shown, PARAM_SHOWN_BUF, "%s", val);
    return NULL;
}

// Converts decimal gigabytes to bytes. The record rounds to two decimals, so the default "0.1" is
// shown as "0.10 GB".
static const char *_f_set_cell_gb(const QV_PARAM_DEF *, const char *, const char *val, char *shown)
{
    float gb;
    if (!_f_parse_number(val, &gb)) return REASON_NUMBER;
    double bytes = (double)gb * 1000000000.0; /* the single-precision value: 0.1 gives 100,000,001 */
    // Refuses zero, negative sizes and fractions that come to less than one byte; the upper test
    // precedes the cast to long.
    if (bytes < 1 || bytes > (double)INT64_MAX) return REASON_POSITIVE;
    CELL_BLOCK_INCREMENT_SIZE = (long)bytes;
    snprintf(shown, PARAM_SHOWN_BUF, "%.2f GB", (double)gb);
    return NULL;
}

// Sets the same global as _f_set_cell_gb but to an exact byte count. Each parameter keeps its own
// record, so the record of the other one does not follow this change.
static const char *_f_set_cell_b(const QV_PARAM_DEF *, const char *, const char *val, char *shown)
{
    long long n;
    if (!_f_parse_integer(val, true, INT64_MIN, INT64_MAX, &n)) return REASON_INTEGER;
    // The parse accepts a sign, so "0" and "-5" get the more precise ">0 expected" here.
    if (n < 1) return REASON_POSITIVE;
    CELL_BLOCK_INCREMENT_SIZE = (long)n;
    snprintf(shown, PARAM_SHOWN_BUF, "%ld B", (long)n);
    return NULL;
}

static const char *_f_set_pareto(const QV_PARAM_DEF *, const char *, const char *val, char *shown)
{
    float limit;
    if (!_f_parse_number(val, &limit)) return REASON_NUMBER;
    PARETO_LIMIT = limit;
    // The record shows a percentage although the input is a fraction: "0.5" is stored as 0.5 and
    // shown as "50 %". The shown text is therefore not valid input, as the trailing sign would be
    // refused.
    snprintf(shown, PARAM_SHOWN_BUF, "%d %%", (int)(100 * limit));
    return NULL;
}

static const char *_f_set_gb_bytes(const QV_PARAM_DEF *d, const char *, const char *val, char *shown)
{
    unsigned int gb;
    const char *reason = _f_check_unsigned(d, val, &gb);
    if (reason != NULL) return reason;
    // The product is computed in long; even the largest input, 4,294,967,295, gives about 4.29e18,
    // which fits in 64 bits.
    MAX_COUNT_DISTINCT_THREAD_SIZE = (long)gb * 1000000000L;
    snprintf(shown, PARAM_SHOWN_BUF, "%u", gb);
    return NULL;
}

// Keeps the number of digits and the format built from it in step, so code that prints with
// FLOAT_PRECISION_STRING follows the new precision.
static const char *_f_set_float_precision(const QV_PARAM_DEF *d, const char *, const char *val, char *shown)
{
    unsigned int digits;
    const char *reason = _f_check_unsigned(d, val, &digits);
    if (reason != NULL) return reason;
    FLOAT_PRECISION = digits;
    // "%%" writes one percent sign and "%u" the digits: 0 gives "%.0f" and 100 gives "%.100f".
    snprintf(FLOAT_PRECISION_STRING, PARAM_TEXT_BUF, "%%.%uf", digits);
    // U receives the address of the shared buffer rather than a text of its own, so f_free_params
    // has to clear this pointer.
    if (U != NULL) U->FLOAT_PRECISION_STRING = FLOAT_PRECISION_STRING;
    snprintf(shown, PARAM_SHOWN_BUF, "%u", digits);
    return NULL;
}

// Indexed by param_kind and therefore in its exact order. _f_set_text_kind stands twice, for
// PK_TEXT and PK_TEXT_LOWER.
static const t_param_set PARAM_SETTERS[PK_KIND_COUNT] = {
    _f_set_yn,        _f_set_flag,   _f_set_unsigned,  _f_set_int,       _f_set_long,
    _f_set_text_kind, _f_set_list,   _f_set_text_kind, _f_set_separator, _f_set_forced,
    _f_set_cell_gb,   _f_set_cell_b, _f_set_pareto,    _f_set_gb_bytes,  _f_set_float_precision};

/* ------------------------------------------------------------ effects */

static void _f_after_log_verbose(void)
{
    // Runs each time LOG_VERBOSE is stored, including when f_set_param_default sets its default.
    f_init_debug(QV_NO);
}

// Brings PARETO_LIMIT back to 1 when SEQUENCE_COLUMNS is stored, whatever the list holds, even
// "-1". With a limit of 0.5 it logs 50 % and then changes it. While the defaults are set nothing
// happens, because the PARETO_LIMIT row comes earlier in PARAM_DEFS; in the opposite order it
// would still be 0 here.
static void _f_after_sequence_columns(void)
{
    if (fabsf(PARETO_LIMIT - 1.0f) <= 0.00001f) return;
    char percent[32];
    snprintf(percent, sizeof(percent), "%g", (double)(100.0f * PARETO_LIMIT));
    f_log_s("current PARETO_LIMIT is %s %% which is not compatible with SEQUENCE_COLUMNS -> change to 100 %%",
            percent, QV_LOG_INIT, 8);
    // Enters f_set_param again while the outer call is still running. This works because effects
    // run before f_qv_param_put takes the mutex.
    _f_set_param("PARETO_LIMIT", "1");
}

/* ------------------------------------------------------------ the table */

static bool _f_is_forced_key(const char *key)
{
    size_t prefix = strlen(FORCE_VALUE_PREFIX);
    // The tests go from left to right, so key[prefix] is read only when the prefix has matched.
    // Exactly one dot and a non-empty type are required: "INSERT_FORCE_VALUE.item" passes,
    // "INSERT_FORCE_VALUE." and "INSERT_FORCE_VALUE.a.b" do not.
    return strncmp(key, FORCE_VALUE_PREFIX, prefix) == 0 && key[prefix] == '.' && key[prefix + 1] != '\0' &&
           strchr(key + prefix + 1, '.') == NULL;
}

// Returns the row for a key, or NULL for an unknown one. One PK_FORCED row serves every column
// type, which is why the setter receives the key as well as the row.
static const QV_PARAM_DEF *_f_param_def(const char *key)
{
    for (const QV_PARAM_DEF &d : PARAM_DEFS) {
        if (d.kind == PK_FORCED) {
            if (_f_is_forced_key(key)) return &d;
        } else if (strcmp(d.name, key) == 0) {
            return &d;
        }
    }
    return NULL;
}

// Takes no lock itself: the caller must hold GLOBAL_PARAMS_MUTEX, and the position is reliable
// only as long as it does.
static int _f_qv_param_pos(const char *name)
{
    for (unsigned int i = 0; i < GLOBAL_QV_PARAMS_POS; i++)
        if (strcmp(GLOBAL_QV_PARAMS[i]->name, name) == 0) return (int)i;
    return -1;
}

// Gives a record with its name set and the other fields zero, so f_qv_param_free can release it at
// any stage. It belongs to the caller until f_qv_param_put takes it.
QV_PARAM *f_qv_param_factory(const char *key)
{
    QV_PARAM *param = (QV_PARAM *)calloc(1, sizeof(QV_PARAM));
    if (param == NULL) f_error(QV_LOG_GLOBAL, QV_ERR_OUT_OF_MEMORY);
    param->name = f_low_init_string(key);
    return param;
}

// Releases the texts the record owns. The error field is left alone, because f_set_param points it
// at a constant text.
void f_qv_param_free(QV_PARAM *param)
{
    if (param == NULL) return;
    f_low_free_string(param->name);
    f_low_free_string(param->value);
    f_low_free_string(param->default_value);
    f_low_free_string(param->comment);
    free(param);
}

// Takes ownership of the record, whose name and value must be set. A known name has its record
// replaced in place; a new one is appended. The value of the first record becomes the default and
// survives later updates: CPU_COUNT stored as 20 and then as 8 shows value "8" and default "20".
void f_qv_param_put(QV_PARAM *param)
{
    if (param->comment == NULL) param->comment = f_low_init_string("-");
    std::string shown = std::string(param->name) + " : " + param->value;
    qv_mutex_guard guard(GLOBAL_PARAMS_MUTEX);
    int pos = _f_qv_param_pos(param->name);
    if (pos >= 0) {
        QV_PARAM *old = GLOBAL_QV_PARAMS[pos];
        // The default moves to the new record; clearing it in the old one stops the free below
        // from releasing a text that is still in use.
        param->default_value = old->default_value;
        old->default_value = NULL;
        f_qv_param_free(old);
        GLOBAL_QV_PARAMS[pos] = param;
        shown += " (update)";
    } else {
        QV_ASSERT(GLOBAL_QV_PARAMS_POS < GLOBAL_QV_PARAMS_LEN);
        // The record is already owned here, so it has to be freed when no slot is left.
        if (GLOBAL_QV_PARAMS_POS >= GLOBAL_QV_PARAMS_LEN) {
            f_qv_param_free(param);
            return;
        }
        // Taken from the display form, so the default of PARETO_LIMIT is recorded as "100 %", not
        // "1".
        param->default_value = f_low_init_string(param->value);
        GLOBAL_QV_PARAMS[GLOBAL_QV_PARAMS_POS++] = param;
    }
    f_log_s("parameter %s", shown.c_str(), QV_LOG_INIT, 8);
}

/* a new parameter record would not fit in the list */
static bool _f_param_list_full(const char *key)
{
    qv_mutex_guard guard(GLOBAL_PARAMS_MUTEX);
    // A known name is never too many, since its record is replaced. f_set_param asks this before
    // it calls the setter, so a global does not change when its record could not be kept.
    return _f_qv_param_pos(key) < 0 && GLOBAL_QV_PARAMS_POS >= GLOBAL_QV_PARAMS_LEN;
}

/* logs why a pair was refused, unless the name is empty or a comment */
static void _f_log_refusal(const char *key, const char *reason, unsigned int code)
{
    // f_set_param_from_file tries fields as names, so the comments and empty fields of a
    // configuration file would otherwise fill the log.
    if (key[0] == '\0' || key[0] == '#') return;
    f_log_s("  -> parameter name : %s", key, QV_LOG_INIT, 8);
    if (reason != NULL)
        f_log_s("  -> error : %s", reason, QV_LOG_INIT, 8);
    else
        f_log("  -> error code : %s", (int)code, QV_LOG_INIT, 8);
}

// Checks the key, the right to change it, the value and the room in the list, then stores through
// the setter of the row's kind. Returns QV_YES or QV_NO; on refusal err_code, if given, receives
// 202 for an unknown name, 204 for a parameter closed after start-up and 203 for a refused value
// or a full list. The previous value then stays in force. err_code is not written on success.
unsigned int f_set_param(const char *key, const char *val, char is_startup_yn, unsigned int *err_code)
{
    QV_ASSERT(GLOBAL_QV_PARAMS != NULL);
    // A NULL key continues as an empty one, which matches no row and ends in 202.
    if (key == NULL) key = "";
    const QV_PARAM_DEF *d = _f_param_def(key);
    unsigned int code = 0;
    const char *reason = NULL;
    if (d == NULL)
        code = 202;
    else if (d->refused == QV_YES && is_startup_yn == 'n')
        code = 204;
    else if (val == NULL)
        reason = REASON_VALUE;
    else if (_f_param_list_full(key))
        reason = REASON_FULL;

    QV_PARAM *param = f_qv_param_factory(key);
    char shown[PARAM_SHOWN_BUF];
    // The row is known to exist here, because a missing one has set code. The setter fills shown
    // only when it succeeds, and shown is read only in that case.
    if (code == 0 && reason == NULL) reason = PARAM_SETTERS[d->kind](d, key, val, shown);
    if (code != 0 || reason != NULL) {
        param->error = reason;
        _f_log_refusal(key, reason, code);
        f_qv_param_free(param);
        // A refusal with a reason but no code of its own is reported as 203.
        if (err_code != NULL) *err_code = code != 0 ? code : 203;
        return QV_NO;
    }
    // Comes after the store, since an effect reads the globals, and before the record is added, so
    // a parameter changed by the effect is logged first.
    if (d->after != NULL) d->after();
    param->value = f_low_init_string(shown);
    param->comment = f_low_init_string(d->help != NULL ? d->help : "-");
    // From here the list owns the record, so it must not be freed or used in this function.
    f_qv_param_put(param);
    return QV_YES;
}

// Stores with start-up rights, so closed parameters are accepted too. The result is dropped: a
// refusal shows only in the log.
void _f_set_param(const char *key, const char *val)
{
    f_set_param(key, val, 'y', NULL);
}

/* ------------------------------------------------------------ life cycle */

static bool _f_has_text_buffer(unsigned int kind)
{
    // Decides both which buffers f_set_param_default allocates and which f_free_params releases,
    // so a new text kind must be added here. The separator and the number format have buffers of
    // their own, as their rows do not point to a char *.
    return kind == PK_TEXT || kind == PK_LIST || kind == PK_TEXT_LOWER;
}

// Builds the whole parameter state: the record list, the forced values, the fixed settings, the
// text buffers and then the defaults. It must run before the configuration file is read, because
// the first value stored for a name is the one recorded as its default.
void f_set_param_default(void)
{
    // A second call starts over: earlier values, records and forced entries are released, not
    // merged.
    if (GLOBAL_QV_PARAMS != NULL) f_free_params();
    GLOBAL_QV_PARAMS = (QV_PARAM **)f_calloc_ok(1, GLOBAL_QV_PARAMS_LEN * sizeof(QV_PARAM *));
    GLOBAL_QV_PARAMS_POS = 0;
    INSERT_FORCE_VALUES_CT_NAME = (char **)f_calloc_ok(1, INSERT_FORCE_VALUES_MAX * sizeof(char *));
    INSERT_FORCE_VALUES_VAL = (char **)f_calloc_ok(1, INSERT_FORCE_VALUES_MAX * sizeof(char *));
    INSERT_FORCE_VALUES_LEN = 0;

    DEBUG_MEM = QV_NO;
    USE_TURBO = 'n';
    INITIAL_LOAD = 'n';
    CACHE_WHERE_ON_DISK = 'n';
    CELL_BLOCK_FRAG_LIMIT = 50;
    SELECT_CACHE = QV_YES;
    BIG_DATA = QV_YES;
    MAX_PERF_QTY_PATTERNS = f_low_init_string("NO_DATA");
    MAX_PERF_AMOUNT_PATTERNS = f_low_init_string("NO_DATA");

    // The buffers must exist before the first default is stored, since the text setters write
    // through the pointer they find in the target.
    for (const QV_PARAM_DEF &d : PARAM_DEFS)
        if (_f_has_text_buffer(d.kind)) *(char **)d.target = (char *)f_calloc_ok(1, PARAM_TEXT_BUF);
    // Two bytes: the separator and its terminator.
    FILE_SEPARATOR_STRING = (char *)f_calloc_ok(1, 2);
    FLOAT_PRECISION_STRING = (char *)f_calloc_ok(1, PARAM_TEXT_BUF);

    // CELL_BLOCK_INCREMENT_SIZE_B has no default and is skipped, which leaves the size derived
    // from 0.1 GB in place. The PK_FORCED row does have one, so the forced values start with an
    // entry for the type "col_type_name".
    for (const QV_PARAM_DEF &d : PARAM_DEFS)
        if (d.def != NULL) _f_set_param(d.name, d.def);
}

// Releases what f_set_param_default and later calls of f_set_param allocated, and resets the
// pointers and counts so that f_set_param_default can run again. It takes no lock, so no other
// thread may be using the parameters.
void f_free_params(void)
{
    for (unsigned int i = 0; i < GLOBAL_QV_PARAMS_POS; i++) f_qv_param_free(GLOBAL_QV_PARAMS[i]);
    free(GLOBAL_QV_PARAMS);
    GLOBAL_QV_PARAMS = NULL;
    GLOBAL_QV_PARAMS_POS = 0;
    // Only positions below the length own their texts; a slot beyond it may repeat a pointer that
    // has moved down.
    for (unsigned int i = 0; i < INSERT_FORCE_VALUES_LEN; i++) {
        f_low_free_string(INSERT_FORCE_VALUES_CT_NAME[i]);
        f_low_free_string(INSERT_FORCE_VALUES_VAL[i]);
    }
    free(INSERT_FORCE_VALUES_CT_NAME);
    free(INSERT_FORCE_VALUES_VAL);
    INSERT_FORCE_VALUES_CT_NAME = INSERT_FORCE_VALUES_VAL = NULL;
    INSERT_FORCE_VALUES_LEN = 0;
    for (const QV_PARAM_DEF &d : PARAM_DEFS) {
        if (!_f_has_text_buffer(d.kind)) continue;
        free(*(char **)d.target);
        *(char **)d.target = NULL;
    }
    // U shares the format buffer that is freed two lines below, so its pointer is cleared first.
    if (U != NULL) U->FLOAT_PRECISION_STRING = NULL;
    free(FILE_SEPARATOR_STRING);
    free(FLOAT_PRECISION_STRING);
    FILE_SEPARATOR_STRING = FLOAT_PRECISION_STRING = NULL;
    f_low_free_string_and_set_null(&MAX_PERF_QTY_PATTERNS);
    f_low_free_string_and_set_null(&MAX_PERF_AMOUNT_PATTERNS);
}

// Returns the first value stored for the name in its display form, or NULL for a name without a
// record. The text is duplicated while the lock is held, so a concurrent update cannot disturb the
// read; the caller has to release it.
char *f_qv_param_default(const char *name)
{
    qv_mutex_guard guard(GLOBAL_PARAMS_MUTEX);
    int pos = _f_qv_param_pos(name);
    return pos < 0 ? NULL : f_low_init_string(GLOBAL_QV_PARAMS[pos]->default_value);
}

// Reads the fields as alternating names and values, with start-up rights. After a refused pair the
// value is tried as the next name, so reading falls back into step: with "# note", "CPU_COUNT",
// "8" the first pair is refused, then CPU_COUNT is stored as 8.
void f_set_param_from_file(MY_FILE *pmf)
{
    std::string name;
    bool has_name = false;
    // A name left without a value at the end of the file is dropped silently.
    while (pmf->byte_pos < pmf->len) {
        const char *field = f_file_get_val(pmf);
        if (!has_name) {
            // Kept as a string of its own because the name is needed after the next call of
            // f_file_get_val.
            name = field;
            has_name = true;
            continue;
        }
        unsigned int err_code = 0;
        if (f_set_param(name.c_str(), field, 'y', &err_code) == QV_YES)
            has_name = false;
        else
            name = field;
    }
}

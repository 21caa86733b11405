// Cost of a log call on an id that is off (the common case while LOG_VERBOSE is n),
// and of a written line, each against a plain baseline measured in the same run.
#include <chrono>
#include <cstdio>

#include "runtime/runtime.h"
#include "bench_timer.h"

static volatile int sink;
static void __attribute__((noinline)) empty_call(const char *txt, int val)
{
    sink = txt[0] + val;
}

int main()
{
    LOG_VERBOSE = 'n';
    f_init_debug(QV_YES);
    LOG_FILE = fopen("/dev/null", "w");
    STARTUP_TIME = time(NULL);
    const long n = 2000000;

    double base = ns_per_op(n, [] { empty_call("select_run %s", 42); });
    double off = ns_per_op(n, [] { f_log("select_run %s", 42, QV_LOG_SELECT_RUN, 10); });
    printf("log call on an id that is off: %.1f ns/op, empty call baseline: %.1f ns/op, ratio %.1f\n", off,
           base, off / base);

    const long m = 200000;
    double line_base = ns_per_op(m, [] { fprintf(LOG_FILE, "%s: %s\n", "global", "value 2 219"); });
    double written = ns_per_op(m, [] { f_log("value %s", 2219, QV_LOG_GLOBAL, 10); });
    printf("written log line: %.0f ns/op, fprintf baseline: %.0f ns/op, ratio %.1f\n", written, line_base,
           written / line_base);
    fclose(LOG_FILE);
    return 0;
}

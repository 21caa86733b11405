/* Process start: the mode chosen from the command line, the start-up sequence
 * with its memory milestones, the main port with the start-status marker files,
 * and f_exit, by which any thread ends the process. */
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "catalog/catalog.h"
#include "engine/engine.h"
#include "analytic/analytic.h"
#include "entry/entry.h"
#include "runtime/runtime.h"
#include "select/select.h"
#include "storage/storage.h"

int EXIT_CODE = 0;
unsigned int BACKGROUND_MODE = QV_YES;
char *NOT_QUELVANIX_SO = NULL;
pthread_mutex_t f_start_ok_ko_mutex = PTHREAD_MUTEX_INITIALIZER;

static pthread_t MAIN_THREAD;
static bool MAIN_THREAD_SET = false;

#define PORT_BIND_TRIES 10
#define PORT_RETRY_PAUSE 100 /* 100 ms steps between two binds: 10 s */

/* The main thread ends as if main returned the code; another thread must not run
 * the exit handlers while the rest of the process goes on, so it ends at once. */
void f_exit(int status)
{
    EXIT_CODE = status;
    if (MAIN_THREAD_SET && pthread_equal(pthread_self(), MAIN_THREAD)) exit(status);
    fflush(NULL);
    _exit(status);
}

void f_qv_start(const char *filename, const char *mode, const char *mess, ...)
{
    qv_mutex_guard guard(f_start_ok_ko_mutex);
    FILE *f = fopen(filename, mode);
    if (f == NULL) {
        f_log_s("start marker %s can't be written", filename, QV_LOG_MAIN, 10);
        return;
    }
    va_list ap;
    va_start(ap, mess);
    vfprintf(f, mess, ap);
    va_end(ap);
    fflush(f);
    fclose(f);
}

/* every configured port listens: the collected lines become the success marker */
void f_qv_start_done(void)
{
    qv_mutex_guard guard(f_start_ok_ko_mutex);
    if (rename("qv_start.tmp", "qv_start.ok") != 0)
        f_log_s("start marker %s can't be written", "qv_start.ok", QV_LOG_MAIN, 10);
}

/* markers of an earlier run must not be read as this run's outcome */
static void f_remove_stale_markers(void)
{
    static const char *const markers[] = {"qv_start.ok", "qv_start.ko", "qv_start.warn", "qv_start.tmp"};
    qv_mutex_guard guard(f_start_ok_ko_mutex);
    for (const char *m : markers) unlink(m);
}

void f_system_memory(const char *tag)
{
    FILE *f = fopen("/proc/self/status", "r");
    if (f == NULL) return;
    char line[512];
    while (fgets(line, sizeof line, f) != NULL) {
        if (strstr(line, "VmSize") == NULL) continue;
        line[strcspn(line, "\n")] = '\0';
        std::string text = std::string(tag) + ", " + line;
        f_log_s("%s", text.c_str(), QV_LOG_GLOBAL, 10);
    }
    fclose(f);
}

/* pause between two binds of a busy port; a test may shorten it */
static unsigned int f_port_retry_pause(void)
{
    const char *s = getenv("QV_TEST_PORT_RETRY_PAUSE");
    if (s != NULL && *s != '\0') return (unsigned int)strtoul(s, NULL, 10);
    return PORT_RETRY_PAUSE;
}

/* the port a bound socket listens on: the configured one, or the free one the
 * system chose for 0, which the start marker then names */
static int f_bound_port(int s, int configured)
{
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    if (getsockname(s, (struct sockaddr *)&addr, &len) != 0) return configured;
    return ntohs(addr.sin_port);
}

int f_listen_port(in_addr_t address, int port, const char *prefix)
{
    std::string name = std::string(prefix) + "port %s";
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        f_log(("socket error, " + name).c_str(), port, QV_LOG_MAIN, 10);
        return -1;
    }
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = address;
    addr.sin_port = htons((uint16_t)port);
    for (int fails = 1; bind(s, (struct sockaddr *)&addr, sizeof addr) != 0; fails++) {
        if (fails >= PORT_BIND_TRIES) {
            f_log((name + " is in use, too many retries").c_str(), port, QV_LOG_MAIN, 10);
            f_qv_start("qv_start.ko", "w", "%sport %d already in use\n", prefix, port);
            close(s);
            return -1;
        }
        f_qv_start("qv_start.warn", "w", "%sport %d is in use, try %d/10, retry in 10 sec\n", prefix, port,
                   fails);
        f_log((name + " is in use, retry in 10 sec").c_str(), port, QV_LOG_MAIN, 10);
        f_pause(f_port_retry_pause());
    }
    if (listen(s, 1000) != 0) {
        f_log(("listen error, " + name).c_str(), port, QV_LOG_MAIN, 10);
        close(s);
        return -1;
    }
    return s;
}

/* marks one more port as listening: its log line and its line in qv_start.tmp */
void f_port_listening(int port, const char *prefix)
{
    f_log(("listening on " + std::string(prefix) + "port %s").c_str(), port, QV_LOG_MAIN, 10);
    f_qv_start("qv_start.tmp", "a", "listening on %sport %d\n", prefix, port);
}

void f_start_control_thread(void)
{
    int rc = pthread_create(&contral_thread, NULL, f_control_thread, NULL);
    if (rc != 0) {
        f_log("pthread_create (control thread) returned an error, pthread_create error : %s", rc,
              QV_LOG_GLOBAL, 10);
        return;
    }
    contral_thread_init_yn = 'y';
}

void f_server_init(void)
{
    f_init("ALL", QV_VERSION);
    f_log_s("type of OS : %s", "64 bits", QV_LOG_GLOBAL, 10);
    f_remove_stale_save_lock(); /* no save of this process runs yet */
    if (f_load_all(QV_YES) != QV_YES) f_init("DICTIONARY", QV_VERSION);

    f_system_memory("INTERNAL start");
    f_init_internal_objects();
    if (QUERY_TABLE_ALLOWED == 'y') f_volatile_views();

    f_system_memory("ARRAY_DATA start");
    f_log("start loading array data, #arrays: %s", (int)GLOBAL_ARRAY_POS, QV_LOG_GLOBAL, 10);
    for (unsigned int i = 0; i < GLOBAL_ARRAY_POS; i++)
        if (GLOBAL_ARRAY_LIST[i].is_drop != QV_YES) f_array_load_data(&GLOBAL_ARRAY_LIST[i]);
    f_log("end loading array data, #arrays: %s", (int)GLOBAL_ARRAY_POS, QV_LOG_GLOBAL, 10);

    /* at a start no statement answers for the init file: a failure is logged and the start goes on */
    try {
        f_exec_file(INIT_FILE_PATH, QV_NO);
    } catch (const std::exception &e) {
        f_log_s("init file ended by an exception: %s", e.what(), QV_LOG_INIT, 10);
    }

    f_system_memory("MAX_PERF start");
    f_init_in_memory(QV_NO, QV_NO, QV_NO);

    f_system_memory("PERMISSION start");
    f_refresh_permissions('n');

    f_system_memory("INIT_FILE_PATH start");
    f_set_computed_cols();
    f_system_memory("INIT end");
}

int f_start_qv(int argc, char **argv)
{
    f_init_hooks();
    MAIN_THREAD = pthread_self();
    MAIN_THREAD_SET = true;
    /* a fixed threshold: large blocks (file buffers, array blocks, the cell store)
     * are always mapped and go back to the system when freed, so that what a
     * bounce or a drop releases leaves the resident memory too */
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    f_catch_signal();
    NOT_QUELVANIX_SO = getenv("NOT_QUELVANIX_SO");

    contral_thread_init_yn = 'n';
    BACKGROUND_MODE = QV_YES;
    unsigned int listen_yn = QV_YES;
    if (argc > 2) {
        BACKGROUND_MODE = QV_NO;
        if (strcmp(argv[2], "foreground") != 0) listen_yn = QV_NO;
    }
    if (argc > 0 && argv[0] != NULL && strcmp(argv[0], "qv_server.so") == 0) listen_yn = QV_NO;
    if (argc > 2 && strcmp(argv[2], "SPEED") == 0) {
        f_speed_mode();
        return 0;
    }

    if (listen_yn == QV_YES) f_remove_stale_markers();
    f_server_init();
    if (listen_yn == QV_NO) return argc > 2 ? f_offline_mode(argv[2]) : 0;

    int listen_socket = f_listen_port(htonl(INADDR_ANY), TCP_PORT, "");
    if (listen_socket < 0) f_exit(-1);
    f_port_listening(f_bound_port(listen_socket, TCP_PORT), "");
    if (TCP_PORT_TRANSAC == -1)
        f_qv_start_done();
    else
        f_transac_thread();
    f_start_control_thread();
    f_accept_loop(listen_socket);
    return EXIT_CODE;
}

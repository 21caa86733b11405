/* Signals: the handler only records the signal in a pipe; a watcher thread
 * appends its line to "./stop_info.log" and ends the process on a stopping
 * signal, unless a save is running. Handlers are installed with SA_RESTART so a
 * child process that ends (SIGCHLD) never breaks a session's read. */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "runtime/runtime.h"

#define STOP_INFO_FILE "./stop_info.log"
#define SAVE_LOCK_FILE "save.lock"
#define FAULT_BIT 0x80 /* the recorded signal was raised by the server's own code */

static int SIGNAL_PIPE[2] = {-1, -1};

static const struct {
    int signum;
    const char *name;
    bool stops;
} SIGNALS[] = {
    {SIGINT, "SIGINT", true},   {SIGILL, "SIGILL", true},    {SIGFPE, "SIGFPE", true},
    {SIGTERM, "SIGTERM", true}, {SIGCHLD, "SIGCHLD", false},
};

void f_log_signal(int signum, siginfo_t *info, void *)
{
    int saved_errno = errno;
    /* SIGILL and SIGFPE with a positive code come from an instruction of this
     * process, which cannot go on: the watcher ends the process, this thread waits */
    bool fault = (signum == SIGILL || signum == SIGFPE) && info != NULL && info->si_code > 0;
    unsigned char b = (unsigned char)(signum | (fault ? FAULT_BIT : 0));
    ssize_t n = write(SIGNAL_PIPE[1], &b, 1);
    (void)n;
    errno = saved_errno;
    if (fault)
        for (;;) pause();
}

/* 7777 when the save lock file of the repository can be opened: a save runs */
static unsigned int _f_save_running(void)
{
    if (INTERNAL_FILES_DIR == NULL) return QV_NO;
    std::string path = std::string(INTERNAL_FILES_DIR) + "/" + SAVE_LOCK_FILE;
    FILE *f = fopen(path.c_str(), "r");
    if (f == NULL) return QV_NO;
    fclose(f);
    return QV_YES;
}

/* appends the signal's line; true when the process must stop */
static bool _f_record_signal(int signum, bool fault)
{
    FILE *f = fopen(STOP_INFO_FILE, "a");
    time_t now = time(NULL);
    char when[64];
    ctime_r(&now, when);
    when[strcspn(when, "\n")] = '\0';
    bool stop = false;
    const char *verdict = "not stopping\n";
    for (const auto &s : SIGNALS) {
        if (s.signum != signum) continue;
        if (f != NULL) {
            fprintf(f, "%s ---->> ", when);
            fprintf(f, "signal %d (%s) received >> ", signum, s.name);
        }
        if (s.stops) {
            stop = fault || _f_save_running() != QV_YES;
            verdict = stop ? "stopping\n" : "not stopping, save in progress\n";
        }
    }
    if (f != NULL) {
        fputs(verdict, f);
        fclose(f);
    }
    return stop;
}

static void *_f_signal_watcher(void *)
{
    for (;;) {
        unsigned char b;
        ssize_t n = read(SIGNAL_PIPE[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return NULL;
        int signum = b & ~FAULT_BIT;
        if (_f_record_signal(signum, (b & FAULT_BIT) != 0)) {
            f_log("stopping on signal %s", signum, QV_LOG_GLOBAL, 10);
            f_exit(-1);
        }
    }
}

void f_catch_signal(void)
{
    if (SIGNAL_PIPE[0] != -1) return; /* installed once per process */
    if (pipe2(SIGNAL_PIPE, O_CLOEXEC) != 0) {
        perror("signal pipe");
        return;
    }
    pthread_t t;
    if (pthread_create(&t, NULL, _f_signal_watcher, NULL) != 0) {
        perror("signal thread");
        return;
    }
    pthread_detach(t);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = f_log_signal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (const auto &s : SIGNALS) sigaction(s.signum, &sa, NULL);
    /* a write to a closed connection fails instead of raising a signal */
    signal(SIGPIPE, SIG_IGN);
}

void f_remove_stale_save_lock(void)
{
    if (INTERNAL_FILES_DIR == NULL) return;
    std::string path = std::string(INTERNAL_FILES_DIR) + "/" + SAVE_LOCK_FILE;
    if (access(path.c_str(), F_OK) != 0) return;
    f_log_s("stale save lock removed: %s", path.c_str(), QV_LOG_GLOBAL, 10);
    unlink(path.c_str());
}

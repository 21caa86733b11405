/* The transaction port: a second TCP port whose requests go, as plain text, to
 * fn_parse of the transaction script (_FUNCTIONS/transac.lua), one request at a
 * time under one mutex since every connection shares one scripting state. The
 * port has no login; it listens on TRANSAC_BIND_ADDRESS (loopback by default)
 * and honours "shutdown" only from a peer on this host. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <setjmp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include <lua.hpp>

#include "entry/entry.h"
#include "runtime/runtime.h"

#define TRANSAC_READ_LEN 10000
#define TRANSAC_READS_MAX 100 /* a request that needs this read is too long */
#define TRANSAC_THREADS_INIT_LEN 10000u

/* one accepted connection and its reader thread */
typedef struct transac_thread {
    pthread_t thread;
    int socket;
    unsigned int slot; /* its entry in TRANSAC_THREADS */
} TRANSAC_THREAD;

/* entries are records of their own, so that doubling the list never moves one
 * under its reader; a reader frees its entry when its connection ends */
static TRANSAC_THREAD **TRANSAC_THREADS = NULL;
static unsigned int TRANSAC_THREADS_LEN = TRANSAC_THREADS_INIT_LEN;
static unsigned int TRANSAC_THREADS_POS = 0;
static pthread_mutex_t TRANSAC_THREADS_MUTEX = PTHREAD_MUTEX_INITIALIZER;

static int T_sock = -1;
static struct sockaddr_in T_sin;

/* serialises every use of TRANSAC_L; TRANSAC_JUMP is armed only while it is held */
static pthread_mutex_t f_transac_sql_mutex = PTHREAD_MUTEX_INITIALIZER;
static jmp_buf TRANSAC_JUMP;

/* ------------------------------------------------------------------ the scripting state */

lua_State *f_transac_open_state(void)
{
    lua_State *L = f_get_lua_transac();
    qv_mutex_guard guard(f_transac_sql_mutex);
    TRANSAC_L = L;
    return L;
}

void f_transac_close_state(void)
{
    qv_mutex_guard guard(f_transac_sql_mutex);
    f_lua_close(TRANSAC_L);
    TRANSAC_L = NULL;
}

/* ------------------------------------------------------------------ answers */

static bool _f_transac_send(int socket, const char *bytes, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = send(socket, bytes + done, len - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

/* logs the message (the code's text when mess is NULL) and sends "error <code>" 0x01 */
static void f_transac_error(int *psocket, unsigned int err, const char *mess)
{
    f_log_s("  -> error : %s", mess != NULL ? mess : f_get_error_message(err), QV_LOG_GLOBAL, 10);
    if (psocket == NULL) return;
    char text[32];
    int len = snprintf(text, sizeof text, "error %d\x01", (int)err);
    _f_transac_send(*psocket, text, (size_t)len);
}

static bool _f_peer_is_local(int socket)
{
    struct sockaddr_in peer;
    socklen_t len = sizeof peer;
    if (getpeername(socket, (struct sockaddr *)&peer, &len) != 0 || peer.sin_family != AF_INET) return false;
    return (ntohl(peer.sin_addr.s_addr) >> 24) == 127;
}

/* ------------------------------------------------------------------ one request */

/* what fn_parse answered: failed (the call or its results were wrong), or its
 * number and text (has_text false when it gave none) */
typedef struct transac_answer {
    bool failed;
    double number;
    bool has_text;
    std::string *text;
} TRANSAC_ANSWER;

/* the answer's text copied out of the state; false when it cannot be held */
static bool _f_keep_text(std::string *text, const char *bytes, size_t len)
{
    try {
        text->assign(bytes, len);
        return true;
    } catch (const std::exception &e) {
        f_log_s("fn_parse answer not kept: %s", e.what(), QV_LOG_GLOBAL, 10);
        return false;
    }
}

/* calls fn_parse(sql) in L; the caller holds f_transac_sql_mutex. A panic of the
 * state comes back here through TRANSAC_JUMP, armed by this thread only, after
 * the mutex was taken. No object with a destructor lives in this frame, and
 * nothing in it throws: the mutex and the jump are always given back. */
static void _f_call_fn_parse(lua_State *L, const char *sql, TRANSAC_ANSWER *answer)
{
    jmp_buf *volatile previous = NULL;
    if (setjmp(TRANSAC_JUMP) != 0) {
        f_lua_disarm_jump(previous);
        lua_settop(L, 0);
        answer->failed = true;
        return;
    }
    previous = f_lua_arm_jump(&TRANSAC_JUMP);
    lua_settop(L, 0);
    lua_pushliteral(L, "fn_parse");
    lua_rawget(L, LUA_GLOBALSINDEX);
    lua_pushstring(L, sql);
    if (lua_pcall(L, 1, 2, 0) != 0) {
        f_log("fn_parse failed", -1, QV_LOG_GLOBAL, 10);
        f_log_s("error: %s", lua_tostring(L, -1), QV_LOG_GLOBAL, 10);
        answer->failed = true;
    } else if (!lua_isnumber(L, 1) || (!lua_isstring(L, 2) && !lua_isnil(L, 2))) {
        f_log("fn_parse failed", -1, QV_LOG_GLOBAL, 10);
        f_log("error: fn_parse must return a number and a text", -1, QV_LOG_GLOBAL, 10);
        answer->failed = true;
    } else {
        answer->number = lua_tonumber(L, 1);
        answer->has_text = lua_isstring(L, 2) != 0;
        size_t len = 0;
        const char *text = answer->has_text ? lua_tolstring(L, 2, &len) : NULL;
        if (text != NULL && !_f_keep_text(answer->text, text, len)) {
            answer->failed = true;
        } else if (answer->number >= 0 && !answer->has_text) {
            /* a success must say something: no text is a failure of the script */
            f_log("fn_parse failed", -1, QV_LOG_GLOBAL, 10);
            f_log("error: fn_parse returned no text", -1, QV_LOG_GLOBAL, 10);
            answer->failed = true;
        }
    }
    lua_settop(L, 0);
    f_lua_disarm_jump(previous);
}

static int _f_clamp_to_int(double v)
{
    if (v >= (double)INT_MAX) return INT_MAX;
    if (v <= (double)INT_MIN) return INT_MIN;
    return (int)v;
}

int f_transac_sql(char *sql, int *psocket)
{
    if (TCP_PORT_TRANSAC == -1) {
        f_transac_error(psocket, QV_ERR_TRANSAC_OFF, NULL);
        return -1;
    }
    if (strcmp(sql, "shutdown") == 0) { /* outside the mutex: the teardown takes it */
        if (psocket == NULL || _f_peer_is_local(*psocket)) f_shutdown(QV_YES);
        f_transac_error(psocket, QV_ERR_TRANSAC_SHUTDOWN_REMOTE, NULL);
        return -1;
    }
    std::string text;
    TRANSAC_ANSWER answer = {false, 0.0, false, &text};
    pthread_mutex_lock(&f_transac_sql_mutex);
    /* no state between a bounce's teardown and its restart */
    if (TRANSAC_L == NULL || TRANSAC_FILES_DIR == NULL || TRANSAC_FILES_DIR[0] == '\0') {
        pthread_mutex_unlock(&f_transac_sql_mutex);
        f_transac_error(psocket, QV_ERR_TRANSAC_OFF, NULL);
        return -1;
    }
    _f_call_fn_parse(TRANSAC_L, sql, &answer);
    pthread_mutex_unlock(&f_transac_sql_mutex);

    /* answers are sent after the mutex is released: a slow peer holds up no other */
    if (answer.failed) {
        f_transac_error(psocket, QV_ERR_TRANSAC_REFUSED, "fn_parse failed");
        return -1;
    }
    if (answer.number < 0) {
        if (psocket != NULL)
            f_transac_error(psocket, QV_ERR_TRANSAC_REFUSED, answer.has_text ? text.c_str() : NULL);
        else
            f_log_s("  -> error : %s", answer.has_text ? text.c_str() : "", QV_LOG_GLOBAL, 10);
    } else if (psocket != NULL) {
        f_log("  -> #bytes : %s", (int)text.size(), QV_LOG_GLOBAL, 10);
        _f_transac_send(*psocket, text.data(), text.size());
    }
    return _f_clamp_to_int(answer.number);
}

/* ------------------------------------------------------------------ connections */

static void _f_transac_release(TRANSAC_THREAD *t)
{
    qv_mutex_guard guard(TRANSAC_THREADS_MUTEX);
    TRANSAC_THREADS[t->slot] = NULL;
    free(t);
}

/* reads pieces until one ends with ';': 0 with the request (its ';' removed), or
 * -1 when the connection ended or the request needs a hundredth read */
static int _f_transac_read(int socket, char *buffer, std::string *request)
{
    request->clear();
    for (int reads = 1;; reads++) {
        if (reads == TRANSAC_READS_MAX) {
            f_log("closing socket number %s (too long)", socket, QV_LOG_CALL, 10);
            return -1;
        }
        ssize_t n = recv(socket, buffer, TRANSAC_READ_LEN, 0);
        if (n < 0 && errno == EINTR) {
            reads--;
            continue;
        }
        if (n <= 0) {
            f_log("session number %s closed", socket, QV_LOG_CALL, 10);
            return -1;
        }
        f_log("#1 reading from socket %s", socket, QV_LOG_CALL, 5);
        f_log("#2 reading %s bytes from socket", (int)n, QV_LOG_CALL, 5);
        request->append(buffer, (size_t)n);
        if (buffer[n - 1] == ';') {
            request->pop_back();
            return 0;
        }
    }
}

static void f_transac_thread3(TRANSAC_THREAD *transac_t)
{
    int socket = transac_t->socket;
    char *buffer = (char *)malloc(TRANSAC_READ_LEN);
    if (buffer == NULL) f_error(QV_LOG_GLOBAL, QV_ERR_OUT_OF_MEMORY);
    std::string request;
    /* a request that fails by an exception is answered as refused and the
     * connection goes on; one that cannot be read ends it */
    for (bool got = false;; got = false) {
        try {
            if (_f_transac_read(socket, buffer, &request) != 0) break;
            got = true;
            f_transac_sql(&request[0], &socket);
        } catch (const std::exception &e) {
            f_log_s("transac request ended by an exception: %s", e.what(), QV_LOG_GLOBAL, 10);
            if (!got) break;
            f_transac_error(&socket, QV_ERR_TRANSAC_REFUSED, NULL);
        }
        if (SLEEP_AFTER_SQL == 'y') f_sleep();
    }
    f_log("#1 housekeeping for socket %s", socket, QV_LOG_CALL, 5);
    free(buffer);
    close(socket);
    _f_transac_release(transac_t);
}

static void *_f_transac_reader(void *arg)
{
    pthread_detach(pthread_self());
    f_transac_thread3((TRANSAC_THREAD *)arg);
    return NULL;
}

/* the first free entry, the list doubling when every entry is taken */
static TRANSAC_THREAD *_f_transac_take_entry(int socket)
{
    qv_mutex_guard guard(TRANSAC_THREADS_MUTEX);
    unsigned int slot = 0;
    while (slot < TRANSAC_THREADS_POS && TRANSAC_THREADS[slot] != NULL) slot++;
    if (slot == TRANSAC_THREADS_LEN) {
        TRANSAC_THREAD **bigger =
            (TRANSAC_THREAD **)realloc(TRANSAC_THREADS, 2 * TRANSAC_THREADS_LEN * sizeof(TRANSAC_THREAD *));
        if (bigger == NULL) f_error(QV_LOG_GLOBAL, QV_ERR_OUT_OF_MEMORY);
        TRANSAC_THREADS = bigger;
        TRANSAC_THREADS_LEN *= 2;
        f_log("realloc TRANSAC_THREADS, new len: %s", (int)TRANSAC_THREADS_LEN, QV_LOG_MAIN, 10);
    }
    TRANSAC_THREAD *t = (TRANSAC_THREAD *)calloc(1, sizeof(TRANSAC_THREAD));
    if (t == NULL) f_error(QV_LOG_GLOBAL, QV_ERR_OUT_OF_MEMORY);
    t->socket = socket;
    t->slot = slot;
    TRANSAC_THREADS[slot] = t;
    if (slot == TRANSAC_THREADS_POS) TRANSAC_THREADS_POS++;
    return t;
}

static void *f_transac_thread2(void *unused)
{
    {
        qv_mutex_guard guard(TRANSAC_THREADS_MUTEX);
        if (TRANSAC_THREADS == NULL) {
            TRANSAC_THREADS = (TRANSAC_THREAD **)calloc(TRANSAC_THREADS_LEN, sizeof(TRANSAC_THREAD *));
            if (TRANSAC_THREADS == NULL) f_error(QV_LOG_GLOBAL, QV_ERR_OUT_OF_MEMORY);
        }
    }
    for (;;) {
        int s = accept4(T_sock, NULL, NULL, SOCK_CLOEXEC);
        if (s < 0) {
            f_log("socket error", -1, QV_LOG_MAIN, 10);
            if (errno != EINTR && errno != ECONNABORTED) f_pause(1); /* no busy loop on a lasting fault */
            continue;
        }
        TRANSAC_THREAD *t = _f_transac_take_entry(s);
        if (pthread_create(&t->thread, NULL, _f_transac_reader, t) != 0) {
            f_log("pthread_create (transac) returned an error", -1, QV_LOG_GLOBAL, 10);
            close(s);
            _f_transac_release(t);
        }
    }
    return NULL;
}

void f_transac_thread(void)
{
    memset(&T_sin, 0, sizeof T_sin);
    if (inet_pton(AF_INET, TRANSAC_BIND_ADDRESS, &T_sin.sin_addr) != 1) {
        f_log_s("transac bind address %s is not an IPv4 address", TRANSAC_BIND_ADDRESS, QV_LOG_MAIN, 10);
        f_qv_start("qv_start.ko", "w", "transac bind address %s is not valid\n", TRANSAC_BIND_ADDRESS);
        f_error(QV_LOG_MAIN, QV_ERR_INTERNAL);
    }
    T_sock = f_listen_port(T_sin.sin_addr.s_addr, TCP_PORT_TRANSAC, "transac ");
    if (T_sock < 0) f_error(QV_LOG_MAIN, QV_ERR_INTERNAL);
    pthread_t accept_thread;
    if (pthread_create(&accept_thread, NULL, f_transac_thread2, NULL) != 0)
        f_error(QV_LOG_MAIN, QV_ERR_INTERNAL);
    pthread_detach(accept_thread);
    f_port_listening(TCP_PORT_TRANSAC, "transac ");
    f_qv_start_done();
}

/* The main client port: the accept loop on the main thread, and the session
 * thread of each connection, which reads one request at a time, runs it and
 * writes the reply bytes back. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include "entry/entry.h"
#include "runtime/runtime.h"
#include "select/select.h"
#include "storage/storage.h"

/* one request may not grow beyond this; a larger one is refused and its
 * connection closed, so that no client can exhaust the server's memory */
#define REQUEST_MAX_BYTES 100000000u

/* ------------------------------------------------------------------ replies */

/* writes every byte; false when the peer is gone (no signal is raised) */
static bool _f_send(int socket, const char *bytes, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = send(socket, bytes + done, len - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            f_log_s("reply not written, the peer is gone: %s", strerror(errno), QV_LOG_CALL, 10);
            return false;
        }
        done += (size_t)n;
    }
    return true;
}

static void _f_send_error(SQL_PARAM *p)
{
    char text[32];
    int len = snprintf(text, sizeof text, "error %u\x01", p->err_code);
    f_log("#10 sending error on socket %s", p->socket, QV_LOG_CALL, 5);
    f_log("  -> error : %s", (int)p->err_code, QV_LOG_CALL, 5);
    _f_send(p->socket, text, (size_t)len);
}

/* sends a reply built by a script; one with no bytes would leave the client
 * waiting for ever, so it is answered as a failed reply build */
static void _f_send_reply(SQL_PARAM *p, const char *reply)
{
    size_t len = reply != NULL ? strlen(reply) : 0;
    if (len == 0) {
        f_log("empty reply, answered as an error", -1, QV_LOG_CALL, 10);
        p->err_code = QV_ERR_REPLY_SCRIPT_FAILED;
        _f_send_error(p);
        return;
    }
    f_log("  -> #bytes : %s", (int)len, QV_LOG_CALL, 9);
    _f_send(p->socket, reply, len);
}

/* the record a select's statement left counted as being sent by this session,
 * or NULL; from here on the record is this caller's to give back */
static struct select *_f_take_sent_select(SQL_PARAM *p)
{
    struct select *psel = p->select_pos >= 0 ? f_get_select(p->select_pos) : NULL;
    p->select_pos = -1;
    return psel;
}

/* the reply of a select: its record's text, "empty response" when it has none.
 * The record's sending count is given back whatever happens, so that a reply
 * that fails leaves neither its slot nor its text held for ever; a record
 * whose reply could not be made is not kept in the cache. */
static void _f_send_select_reply(SQL_PARAM *p, unsigned int is_show_memory)
{
    struct select *psel = _f_take_sent_select(p);
    if (psel == NULL) {
        f_log("select reply without its select record", -1, QV_LOG_CALL, 10);
        p->err_code = QV_ERR_INTERNAL;
        _f_send_error(p);
        return;
    }
    bool no_cache = CACHE == QV_NO || (p->qv_tag != NULL && p->qv_tag->no_cache == QV_YES);
    unsigned int keep = is_show_memory == QV_YES || !no_cache ? QV_YES : QV_NO;
    qv_release_at_exit sent(true, [psel, &keep] { f_select_sent(psel, keep); });
    if (f_select_response(psel) == NULL) {
        f_lua_simple_response(p, "empty response");
        if (p->err_code != 0) {
            keep = QV_NO;
            _f_send_error(p);
            return;
        }
        f_select_set_response(psel, p->result);
        p->result = NULL;
    }
    f_mem_status('1');
    _f_send_reply(p, f_select_response(psel));
}

static void _f_reply(SQL_PARAM *p, unsigned int is_show_memory)
{
    if (p->err_code != 0) {
        _f_send_error(p);
        return;
    }
    f_sql_ok(p, 1);
    if (p->select_pos >= 0) {
        _f_send_select_reply(p, is_show_memory);
        return;
    }
    if (p->select_pos == -1) {
        f_log("  -> success", -1, QV_LOG_CALL, 5);
        f_lua_simple_response(p, "success");
        if (p->err_code != 0) {
            _f_send_error(p);
            return;
        }
    }
    _f_send_reply(p, p->result);
}

/* ------------------------------------------------------------------ reading a request */

/* scans a piece of a request and tells whether it ends the request: its last
 * byte is a ';' that lies outside quotes (single quotes and backquotes, each
 * closed only by itself), counting every piece read before */
static bool _f_piece_ends_request(const char *piece, size_t len, char *open_quote)
{
    for (size_t i = 0; i < len; i++) {
        char c = piece[i];
        if (*open_quote != 0) {
            if (c == *open_quote) *open_quote = 0;
        } else if (c == '\'' || c == '`') {
            *open_quote = c;
        }
    }
    return len > 0 && piece[len - 1] == ';' && *open_quote == 0;
}

/* reads pieces until one ends the request (0, the text joined in request),
 * -1 when the connection ended (*why tells how), or QV_ERR_REQUEST_TOO_LARGE */
static int _f_read_request(SQL_PARAM *p, std::string *request, std::string *why)
{
    char open_quote = 0;
    bool secret = false; /* the request names exec or security: its text is not logged */
    request->clear();
    for (;;) {
        ssize_t n = recv(p->socket, p->buffer, p->buffer_len - 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) *why = std::string("read error: ") + strerror(errno);
        if (n == 0)
            *why = request->empty() ? "closed by the client" : "closed by the client inside a request";
        if (n <= 0) return -1;
        f_log("#1 reading from socket %s", p->socket, QV_LOG_CALL, 5);
        f_log("#2 reading %s bytes from socket", (int)n, QV_LOG_CALL, 5);
        if (request->size() + (size_t)n > REQUEST_MAX_BYTES) return (int)QV_ERR_REQUEST_TOO_LARGE;
        bool ends = _f_piece_ends_request(p->buffer, (size_t)n, &open_quote);
        size_t piece_start = request->size() > 8 ? request->size() - 8 : 0;
        request->append(p->buffer, (size_t)(ends ? n - 1 : n));
        std::string shown(p->buffer, (size_t)n);
        if (!secret) {
            const char *tail = request->c_str() + piece_start; /* a word cut between two pieces is seen too */
            secret = strcasestr(tail, "exec") != NULL || strcasestr(tail, "security") != NULL;
        }
        if (ends) {
            f_log_s("#3 reading  %s", secret ? QV_LOGIN_REDACTED : shown.c_str(), QV_LOG_CALL, 5);
            return 0;
        }
        f_log_s("#4 reading %s", secret ? QV_LOGIN_REDACTED : shown.c_str(), QV_LOG_CALL, 5);
    }
}

/* ------------------------------------------------------------------ the session thread */

/* after the refusal of a request: the reply is sent, then what the client still
 * sends is read and dropped for a short while, so that the close does not reset
 * the connection and lose the reply */
static void _f_refuse_request(SQL_PARAM *p)
{
    f_log("request too long, closing socket %s", p->socket, QV_LOG_CALL, 10);
    p->err_code = QV_ERR_REQUEST_TOO_LARGE;
    _f_send_error(p);
    shutdown(p->socket, SHUT_WR);
    struct timeval wait = {0, 200000};
    setsockopt(p->socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    time_t until = time(NULL) + 5;
    while (time(NULL) < until && recv(p->socket, p->buffer, p->buffer_len, 0) > 0) {}
}

static void _f_end_session(SQL_PARAM *p, const std::string &why)
{
    f_log_s("closing the connection: %s", why.c_str(), QV_LOG_CALL, 10);
    f_log("#5 socket number %s closed", p->socket, QV_LOG_CALL, 5);
    f_log("session number %s closed", p->session_num, QV_LOG_CALL, 10);
    close(p->socket);
    f_drop_sql_param(p);
    pthread_detach(pthread_self());
}

/* the statement and its reply; an exception ends the statement with an
 * error reply, never the session or the process */
static void _f_run_and_reply(SQL_PARAM *p, unsigned int is_show_memory, unsigned int is_ping)
{
    try {
        if (is_show_memory == QV_YES) {
            f_mem_status('s');
        } else if (is_ping != QV_YES) {
            f_set_status(p, QV_STATUS_RUNNING);
            p->is_internal = QV_NO;
            f_SQL(p);
        }
        /* an error stays an error, whatever the hint line asked for */
        f_manage_error(p);
        _f_reply(p, is_show_memory);
    } catch (const std::exception &e) {
        f_log_s("statement ended by an exception: %s", e.what(), QV_LOG_GLOBAL, 10);
        struct select *psel = _f_take_sent_select(p); /* stored before the failure */
        if (psel != NULL) f_select_sent(psel, QV_NO);
        p->err_code = QV_ERR_INTERNAL;
        _f_send_error(p);
    }
}

/* runs one request and sends its reply */
static void _f_serve(SQL_PARAM *p, std::string &request)
{
    p->select_pos = -1;
    p->err_code = 0;
    p->SQL = f_low_init_string(request.c_str());
    unsigned int is_show_memory = (request == "show memory" || request == "SHOW MEMORY") ? QV_YES : QV_NO;
    unsigned int is_ping = (request == "ping" || request == "PING") ? QV_YES : QV_NO;
    _f_run_and_reply(p, is_show_memory, is_ping);
    f_reset_session(p);
    f_low_free_string(p->SQL);
    p->SQL = NULL;
    if (SLEEP_AFTER_SQL == 'y') f_sleep();
    f_after_call(p);
}

void f_call(SQL_PARAM *p)
{
    __atomic_store_n(&GLOBAL_SQL_THREAD_LIST[p->sql_param_pos], pthread_self(), __ATOMIC_RELEASE);
    std::string request, why;
    for (;;) {
        int r = -1;
        try {
            r = _f_read_request(p, &request, &why);
        } catch (const std::exception &e) { /* the request could not be held: the session ends */
            why = e.what();
        }
        if (r < 0) break;
        if (r == (int)QV_ERR_REQUEST_TOO_LARGE) {
            _f_refuse_request(p);
            why = "request too long, answered with its error";
            break;
        }
        _f_serve(p, request);
        request.clear();
        request.shrink_to_fit();
    }
    _f_end_session(p, why);
}

static void *_f_session_thread(void *arg)
{
    f_call((SQL_PARAM *)arg);
    return NULL;
}

/* ------------------------------------------------------------------ the accept loop */

static void _f_log_peer(const struct sockaddr_in *peer, SQL_PARAM *p)
{
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer->sin_addr, ip, sizeof ip);
    f_log("-> new session %s", p->session_num, QV_LOG_SQL, 10);
    f_log_s("-> session IP : %s", ip, QV_LOG_MAIN, 10);
    f_log("-> session PORT : %s", ntohs(peer->sin_port), QV_LOG_MAIN, 10);
}

void f_accept_loop(int listen_socket)
{
    for (;;) {
        struct sockaddr_in peer;
        socklen_t peer_len = sizeof peer;
        int s = accept(listen_socket, (struct sockaddr *)&peer, &peer_len);
        if (s < 0) {
            f_log("socket error", -1, QV_LOG_MAIN, 10);
            continue;
        }
        SQL_PARAM *p = f_get_sql_param_wait();
        if (p == NULL) { /* the pool is exhausted */
            f_log("closing a new connection: the session pool is exhausted", -1, QV_LOG_MAIN, 10);
            close(s);
            continue;
        }
        p->server_socket = listen_socket;
        p->socket = s;
        _f_log_peer(&peer, p);
        f_start_session(p);
        pthread_t t;
        int rc = pthread_create(&t, NULL, _f_session_thread, p);
        if (rc != 0) {
            f_log("pthread_create (session) returned an error, something wrong is happening at OS level, "
                  "quelvanix will pause 10 sec, pthread_create error : %s",
                  rc, QV_LOG_GLOBAL, 10);
            f_log("closing a new connection: its session thread did not start", -1, QV_LOG_MAIN, 10);
            close(s);
            f_drop_sql_param(p);
            f_pause(100);
            continue;
        }
    }
}

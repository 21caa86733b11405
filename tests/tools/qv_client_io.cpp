// Client side of the main port: plain blocking sockets with poll timeouts.
#include "qv_client_io.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

// Resolves the host to IPv4 addresses and tries only the first one. A failed lookup, socket or
// connect all give -1, so callers need just one test.
int qv_connect(const char *host, int port)
{
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    std::string service = std::to_string(port);
    if (getaddrinfo(host, service.c_str(), &hints, &res) != 0) return -1;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        // The descriptor is closed here because the caller sees only -1 and could not release it.
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    if (fd >= 0) {
        int one = 1;
        // Small writes leave at once instead of being held back and merged, which
        // qv_request_pieces relies on.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

bool qv_send_all(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // would end the test process.
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

bool qv_read_reply(int fd, std::string *reply, int timeout_ms)
{
    reply->clear();
    char buf[65536];
    // One deadline covers the whole reply, so data trickling in does not extend the wait. A
    // timeout of 0 fails before any read.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) return false;
        pollfd pfd{fd, POLLIN, 0};
        int r = poll(&pfd, 1, (int)left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        reply->append(buf, (size_t)n);
        // The end byte is looked for only as the last byte received, so a caller reads one reply
        // before sending the next statement.
        if (reply->back() == '\x01') return true;
    }
}

std::string qv_request_pieces(int fd, const std::vector<std::string> &pieces, int timeout_ms)
{
    for (size_t i = 0; i < pieces.size(); i++) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(150));
        if (!qv_send_all(fd, pieces[i])) return "";
    }
    std::string reply;
    return qv_read_reply(fd, &reply, timeout_ms) ? reply : "";
}

std::string qv_request(int fd, const std::string &statement, int timeout_ms)
{
    return qv_request_pieces(fd, {statement + ";"}, timeout_ms);
}

// The whole reply must match: code 12 accepts "error 12" plus the end byte, but not "error 123".
bool qv_is_error(const std::string &reply, unsigned int code)
{
    return reply == "error " + std::to_string(code) + "\x01";
}

std::string qv_reply_text(const std::string &reply)
{
    if (!reply.empty() && reply.back() == '\x01') return reply.substr(0, reply.size() - 1);
    return reply;
}

bool qv_peer_closed(int fd, int timeout_ms)
{
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) return false;
    char c;
    // Peeking leaves a waiting byte for the next read. Pending data gives 1 and a closed peer
    // gives 0.
    return recv(fd, &c, 1, MSG_PEEK) == 0;
}

void QvSession::close_now()
{
    if (fd_ >= 0) close(fd_);
    // Resetting to -1 makes a second call, or the destructor after it, do nothing rather than
    // close a descriptor number that was reused.
    fd_ = -1;
}

// For "success" this builds "reponse", a line end, "success", a line end and 0x01, which tests
// compare byte for byte.
std::string qv_one_column(const std::string &text)
{
    return "reponse\n" + text + "\n\x01";
}

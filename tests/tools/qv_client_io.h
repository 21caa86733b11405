// Client side of the main port for tests and the qv_client tool: connect, send a
// statement (whole or in pieces) and read one reply up to its 0x01 end byte.
#ifndef QV_CLIENT_IO_H
#define QV_CLIENT_IO_H

#include <string>
#include <vector>

// connects to host:port over TCP; -1 when nothing listens there
int qv_connect(const char *host, int port);

// writes every byte; false when the peer is gone
bool qv_send_all(int fd, const std::string &bytes);

// reads one reply up to and including the byte 0x01; false when the connection
// closes or nothing arrives for timeout_ms
bool qv_read_reply(int fd, std::string *reply, int timeout_ms);

// sends the pieces as separate writes (a short pause between them so each
// arrives as its own read) and returns the reply, or "" on failure
std::string qv_request_pieces(int fd, const std::vector<std::string> &pieces, int timeout_ms = 30000);

// sends statement followed by ';' and returns the reply, or "" on failure
std::string qv_request(int fd, const std::string &statement, int timeout_ms = 30000);

// true when a reply is "error <code>" + 0x01
bool qv_is_error(const std::string &reply, unsigned int code);

// the reply without its end byte, for messages and searches
std::string qv_reply_text(const std::string &reply);

// true when the peer has closed the connection (a read sees its end within timeout_ms)
bool qv_peer_closed(int fd, int timeout_ms);

// one client connection to a server on the loopback interface, closed on destruction
class QvSession
{
  public:
    explicit QvSession(int port) : fd_(qv_connect("127.0.0.1", port)) {}
    ~QvSession() { close_now(); }
    QvSession(const QvSession &) = delete;
    QvSession &operator=(const QvSession &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // statement + ";", and its reply ("" when none came)
    std::string ask(const std::string &statement, int timeout_ms = 30000)
    {
        return qv_request(fd_, statement, timeout_ms);
    }
    void close_now();

  private:
    int fd_;
};

// the sample users of the run tree's security script
#define QV_SAMPLE_RW_LOGIN "exec security_login('sample_rw','sample_rw_pw')"
#define QV_SAMPLE_R_LOGIN "exec security_login('sample_r','sample_r_pw')"

// the reply the run tree's reply script makes of a one-column reply
std::string qv_one_column(const std::string &text);

#endif

// qv_client: sends statements to a running server and prints each reply up to
// its 0x01 end byte.
//   qv_client [-h host] [-p port] [-t timeout_sec] statement...
// Each argument is one statement; a missing final ';' is added. Without
// statements, each line of standard input is sent as one statement.
// Exit code: 0 when every reply arrived and none was an error, 1 when a reply
// was an error, 2 when the server could not be reached or a reply never came.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <unistd.h>

#include "qv_client_io.h"

static int run_one(int fd, std::string statement, int timeout_ms, int *worst)
{
    while (!statement.empty() && (statement.back() == '\n' || statement.back() == '\r')) statement.pop_back();
    if (statement.empty()) return 0;
    if (statement.back() != ';') statement += ';';
    std::string reply;
    if (!qv_send_all(fd, statement) || !qv_read_reply(fd, &reply, timeout_ms)) {
        fprintf(stderr, "qv_client: no reply\n");
        return -1;
    }
    std::string text = qv_reply_text(reply);
    fwrite(text.data(), 1, text.size(), stdout);
    if (text.empty() || text.back() != '\n') fputc('\n', stdout);
    fflush(stdout);
    if (text.rfind("error ", 0) == 0 && *worst < 1) *worst = 1;
    return 0;
}

int main(int argc, char **argv)
{
    const char *host = "127.0.0.1";
    int port = 2219, timeout_sec = 600, opt;
    while ((opt = getopt(argc, argv, "h:p:t:")) != -1) {
        switch (opt) {
            case 'h':
                host = optarg;
                break;
            case 'p':
                port = atoi(optarg);
                break;
            case 't':
                timeout_sec = atoi(optarg);
                break;
            default:
                fprintf(stderr, "usage: %s [-h host] [-p port] [-t timeout_sec] statement...\n", argv[0]);
                return 2;
        }
    }
    int fd = qv_connect(host, port);
    if (fd < 0) {
        fprintf(stderr, "qv_client: cannot connect to %s:%d\n", host, port);
        return 2;
    }
    int worst = 0;
    if (optind < argc) {
        for (int i = optind; i < argc; i++)
            if (run_one(fd, argv[i], timeout_sec * 1000, &worst) < 0) {
                close(fd);
                return 2;
            }
    } else {
        std::string line;
        while (std::getline(std::cin, line))
            if (run_one(fd, line, timeout_sec * 1000, &worst) < 0) {
                close(fd);
                return 2;
            }
    }
    close(fd);
    return worst;
}

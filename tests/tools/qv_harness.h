// End-to-end harness: runs the real server binary in a private copy of the
// run-time tree (run/ and its own STORAGE directories, TCP_PORT 0: the server
// binds a free port and names it in its start marker),
// waits for its start-status markers, reads its log and exit code, stops it and
// removes the copy.
#ifndef QV_HARNESS_H
#define QV_HARNESS_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

class QvServer
{
  public:
    enum Start { STARTED, START_FAILED, EXITED, TIMED_OUT };

    // a fresh working tree; small_pools adds PROD_SERVER n to the configuration
    // so the largest pool stays small
    explicit QvServer(bool small_pools = true);
    ~QvServer();
    QvServer(const QvServer &) = delete;
    QvServer &operator=(const QvServer &) = delete;

    // the port named by qv_start.ok once wait_started saw it, or the fixed one
    int port() const { return port_; }
    // a free port chosen now and configured, for tests that must know it before
    // the start (another process may take it meanwhile)
    int fix_port();
    const std::string &run_dir() const { return run_dir_; } // the server's working directory
    std::string path(const std::string &rel) const { return run_dir_ + "/" + rel; }

    // appends "NAME:VALUE" to the configuration file
    void set_param(const std::string &name, const std::string &value);
    void write_file(const std::string &rel, const std::string &content);
    std::string read_file(const std::string &rel) const; // "" when missing
    bool file_exists(const std::string &rel) const;
    void remove_file(const std::string &rel);
    // what the next start reads on its standard input (a file of that content)
    void set_input(const std::string &text);

    // starts the binary with argv[1..] = args (argv[0] = program_name, the binary's
    // path by default) and extra environment variables; returns at once
    void start(const std::vector<std::string> &args, const std::map<std::string, std::string> &env = {},
               const std::string &program_name = "");
    void start_background(const std::map<std::string, std::string> &env = {}) { start({"quelvanix"}, env); }
    void start_foreground(const std::map<std::string, std::string> &env = {})
    {
        start({"quelvanix", "foreground"}, env);
    }

    // waits for qv_start.ok (STARTED), qv_start.ko (START_FAILED) or the end of the process
    Start wait_started(int timeout_ms = 30000);
    // waits for the process to end; false on time-out
    bool wait_exit(int timeout_ms = 30000);
    bool running();
    int exit_code() const { return exit_code_; } // as the shell reports it; 128 + n after signal n
    pid_t pid() const { return pid_; }

    // SIGTERM, then SIGKILL when it has not ended after a grace period
    void stop();

    std::string log() const;    // quelvanix.log
    std::string output() const; // what the process wrote on standard output and error

  private:
    void reap(int status);
    int started_port() const; // from qv_start.ok, -1 when it names none

    std::string dir_; // temp root: run/ and STORAGE/
    std::string run_dir_;
    std::string input_path_; // the next start's standard input, "" to inherit the test's
    int port_ = -1;          /* -1 before the first start, 0 while a start has not named it */
    bool port_fixed_ = false;
    pid_t pid_ = -1;
    int exit_code_ = -1;
};

// a free TCP port on the loopback interface
int qv_free_port();

// f_log's rendering of an integer: a blank between groups of three digits
std::string qv_grouped(long long value);

// the lines of a text, without their line ends
std::vector<std::string> qv_lines(const std::string &text);

#endif

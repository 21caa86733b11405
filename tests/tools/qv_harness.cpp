// End-to-end harness: a private working tree per server, the process started
// with fork and exec, its markers, log and exit code read from the outside.
#include "qv_harness.h"

#include "qv_files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace
{

const char *const STORAGE_DIRS[] = {"CSV", "INT", "TMP", "MAX_PERF", "TRANSAC"};

// files a server leaves in run/ that must not reach a fresh copy
bool is_run_artifact(const std::string &name)
{
    // Comparing rfind at position 0 with 0 is a prefix test. A copied qv_start.ok would make
    // wait_started report STARTED before the new server has done anything.
    return name.rfind("qv_start.", 0) == 0 || name.rfind("quelvanix_replay", 0) == 0 ||
           name == "quelvanix.log" || name == "stop_info.log" || name == "system.out" || name == "tmp.csv";
}

void copy_run_tree(const fs::path &from, const fs::path &to)
{
    fs::create_directories(to);
    for (const auto &entry : fs::directory_iterator(from)) {
        std::string name = entry.path().filename().string();
        // Only names at the top level are filtered; subdirectories are copied whole.
        if (is_run_artifact(name)) continue;
        fs::copy(entry.path(), to / name, fs::copy_options::recursive);
    }
}

// the test's environment without the server's own variables, plus the given ones
std::vector<std::string> child_environment(const std::map<std::string, std::string> &env)
{
    std::vector<std::string> out;
    for (char **e = environ; *e != nullptr; e++) {
        std::string kv = *e;
        std::string key = kv.substr(0, kv.find('='));
        // A variable given in env is dropped from the inherited ones, so the child gets it once,
        // with the test's value.
        if (key == "QV_CONF_PATH" || key == "QV_TEST_PORT_RETRY_PAUSE" || env.count(key)) continue;
        out.push_back(kv);
    }
    for (const auto &kv : env) out.push_back(kv.first + "=" + kv.second);
    return out;
}

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

int qv_free_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) throw std::runtime_error("socket");
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose, and getsockname then reads back the number it picked.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (bind(s, (struct sockaddr *)&a, sizeof a) != 0 || getsockname(s, (struct sockaddr *)&a, &len) != 0) {
        close(s);
        throw std::runtime_error("bind to a free port");
    }
    int port = ntohs(a.sin_port);
    close(s);
    return port;
}

std::string qv_grouped(long long value)
{
    std::string digits = std::to_string(value), out;
    int n = (int)digits.size();
    for (int i = 0; i < n; i++) {
        // A blank goes where the count of remaining digits is a multiple of three: 1234567 has 7
        // digits, so blanks come before indexes 1 and 4, giving "1 234 567".
        if (i > 0 && (n - i) % 3 == 0) out += ' ';
        out += digits[i];
    }
    return out;
}

// A final line end adds no empty last line, and an empty text gives no lines.
std::vector<std::string> qv_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

QvServer::QvServer(bool small_pools)
{
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/qv_e2e_XXXXXX";
    if (mkdtemp(tmpl) == NULL) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    run_dir_ = dir_ + "/run";
    copy_run_tree(QV_RUN_TREE, run_dir_);
    for (const char *d : STORAGE_DIRS) fs::create_directories(fs::path(dir_) / "STORAGE" / d);
    // This comes after the copy because set_param edits the configuration file inside the private
    // tree.
    if (small_pools) set_param("PROD_SERVER", "n");
}

QvServer::~QvServer()
{
    // The process has to end before its tree is removed, or it could still be writing there.
    stop();
    std::error_code ec;
    // The error_code form reports failure without throwing, which matters in a destructor.
    fs::remove_all(dir_, ec);
}

void QvServer::set_param(const std::string &name, const std::string &value)
{
    std::string conf = read_file("quelvanix.conf");
    // Without this line end, the new parameter would be glued to an unfinished last line. Earlier
    // lines for the same name are kept.
    if (!conf.empty() && conf.back() != '\n') conf += '\n';
    write_file("quelvanix.conf", conf + name + ":" + value + "\n");
}

void QvServer::write_file(const std::string &rel, const std::string &content)
{
    std::ofstream out(path(rel), std::ios::binary | std::ios::trunc);
    out << content;
}

std::string QvServer::read_file(const std::string &rel) const
{
    return qv_slurp(path(rel));
}

bool QvServer::file_exists(const std::string &rel) const
{
    return access(path(rel).c_str(), F_OK) == 0;
}

void QvServer::remove_file(const std::string &rel)
{
    unlink(path(rel).c_str());
}

void QvServer::set_input(const std::string &text)
{
    input_path_ = dir_ + "/server.in";
    // The temporary stream closes at the end of the statement, so the content is on disk before a
    // start opens it.
    std::ofstream(input_path_, std::ios::binary | std::ios::trunc) << text;
}

void QvServer::start(const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
                     const std::string &program_name)
{
    // One object runs one process at a time; a restart is possible once reap has set pid_ back to
    // -1.
    if (pid_ > 0) throw std::logic_error("server already started");
    if (!port_fixed_) { /* the server binds a free port and names it in qv_start.ok, at each start */
        // port_ is -1 only before the first start, so later starts do not append TCP_PORT again.
        if (port_ < 0) set_param("TCP_PORT", "0");
        port_ = 0;
    }
    std::string out_path = dir_ + "/server.out";
    std::vector<std::string> argv_s;
    argv_s.push_back(program_name.empty() ? std::string(QV_BINARY) : program_name);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // These pointers refer to the strings in argv_s, which must not grow or change from here until
    // execve.
    for (auto &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // the environment is built here: the child may only make async-signal-safe calls
    std::vector<std::string> env_s = child_environment(env);
    std::vector<char *> envp;
    for (auto &e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Clears the previous run's code, so -1 means that this process has not been reaped.
    exit_code_ = -1;
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    // The parent returns here; everything below runs in the child.
    if (pid_ > 0) return;
    // _exit skips the exit handlers and buffered output inherited from the test process. The codes
    // 126 and 127 later show up in exit_code.
    if (chdir(run_dir_.c_str()) != 0) _exit(126);
    if (!input_path_.empty()) {
        int in = open(input_path_.c_str(), O_RDONLY);
        if (in < 0) _exit(126);
        dup2(in, 0);
        close(in);
    }
    // The file is emptied at each start, so output() covers the latest run only. Its path is
    // absolute and unaffected by the chdir.
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
    }
    // QV_BINARY is what runs even when program_name is given; that name only changes argv[0].
    execve(QV_BINARY, argv.data(), envp.data());
    _exit(127);
}

// Turns a wait status into a shell-style code, for example 128 + 9 = 137 after SIGKILL, and marks
// the object as having no process.
void QvServer::reap(int status)
{
    if (WIFEXITED(status))
        exit_code_ = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        exit_code_ = 128 + WTERMSIG(status);
    pid_ = -1;
}

// Does more than look: when the process has ended, this call collects its status and fills
// exit_code_. WNOHANG keeps it from blocking.
bool QvServer::running()
{
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        reap(status);
        return false;
    }
    return true;
}

int QvServer::fix_port()
{
    if (pid_ > 0) throw std::logic_error("the port is fixed before the start");
    // Later calls return the same port without adding another configuration line.
    if (!port_fixed_) {
        port_ = qv_free_port();
        set_param("TCP_PORT", std::to_string(port_));
        port_fixed_ = true;
    }
    return port_;
}

int QvServer::started_port() const
{
    const std::string prefix = "listening on port ";
    std::string marker = read_file("qv_start.ok");
    if (marker.rfind(prefix, 0) != 0) return -1;
    // The number starts right after the 18-character prefix, and atoi stops at the first
    // non-digit, such as a line end.
    return std::atoi(marker.c_str() + prefix.size());
}

QvServer::Start QvServer::wait_started(int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        // Markers are checked before the process, so one that wrote its marker and then ended is
        // reported by the marker, not as EXITED.
        if (file_exists("qv_start.ok")) {
            if (!port_fixed_) port_ = started_port();
            return STARTED;
        }
        if (file_exists("qv_start.ko")) return START_FAILED;
        if (!running()) return EXITED;
        sleep_ms(20);
    }
    return TIMED_OUT;
}

// Time is counted in 20 ms sleeps, and even a timeout of 0 checks once.
bool QvServer::wait_exit(int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        if (!running()) return true;
        sleep_ms(20);
    }
    return false;
}

void QvServer::stop()
{
    if (!running()) return;
    kill(pid_, SIGTERM);
    if (wait_exit(5000)) return;
    kill(pid_, SIGKILL);
    int status = 0;
    // A blocking wait is fine here because SIGKILL cannot be caught or ignored; it also prevents a
    // zombie.
    if (waitpid(pid_, &status, 0) == pid_) reap(status);
}

std::string QvServer::log() const
{
    return read_file("quelvanix.log");
}

std::string QvServer::output() const
{
    return qv_slurp(dir_ + "/server.out");
}

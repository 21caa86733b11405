// Statement fuzzer: starts the real server in a temp copy of the run tree and
// sends it, from several concurrent sessions (admin, reader, no login), the
// statements of fuzz_gen.h for a bounded time. It fails on a sanitizer report,
// the end of the server process, a session left without a reply while others
// are answered (or every session), a connection closed without a reply, a
// clean login refused, and a write accepted without the write right. On a
// failure it prints the seed and the last statements of each session.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_gen.h"
#include "qv_client_io.h"
#include "qv_harness.h"

namespace fs = std::filesystem;

namespace
{

// The time limits nest: 30 s for one stuck session, 90 s for a frozen server, and ask reads for
// freeze_seconds + 30, so 120 s by default. The watchdog therefore reports a hang before the
// blocked read gives up by itself.
struct Options {
    uint64_t seed = 1;
    int seconds = 120;
    // Sessions are numbered in this order, so by default 0 and 1 are admins, 2 and 3 readers, 4
    // and 5 anonymous. A trace names sessions by number, so a replay needs the same three counts.
    int admins = 2, readers = 2, anonymous = 2;
    int stuck_seconds = 30;  // one session waits this long while others are answered
    int freeze_seconds = 90; // any session waits this long
    std::string report = "qv_fuzz_failure.txt";
    std::string trace;  // every statement sent, one per line
    std::string replay; // a trace to send again, in its order, instead of fuzzing
};

const size_t HISTORY = 50;          // statements kept per session for the report
const size_t SHOWN = 6;             // of which printed on the terminal
const int CHECK_MS = 250;           // watchdog period
const int PROBE_PERCENT = 4;        // share of checked refused writes in reader and anonymous sessions
const int PAST_FAULT_PER_MILLE = 4; // share of the statements of faults the server once had

// Uses the steady clock, so a change of the system time can neither fake nor hide a timeout. Only
// differences between two values mean anything.
long long now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

struct Sent {
    std::string statement;
    std::string reply;
};

// Driven by one thread: its own in a fuzz run, the replay thread in a replay. While that thread
// runs, the watchdog reads only the two atomics; the plain counters are read after the join. The
// mutex and the atomics make a Session impossible to copy or move, hence the unique_ptr in
// sessions_.
struct Session {
    int index = 0;
    FuzzScope scope;
    FuzzRng rng{0};
    std::unique_ptr<QvSession> conn;
    std::mutex mu; // history
    std::deque<Sent> history;
    std::atomic<long long> waiting_since{0}; // 0 when not waiting for a reply
    // Compared in watch with the waiting_since of another session, to tell one stuck session from
    // a frozen server.
    std::atomic<long long> last_reply{0};
    long long statements = 0, errors = 0, probes = 0;
    int probe_count = 0;
};

class Fuzzer
{
  public:
    explicit Fuzzer(const Options &o) : opt_(o) {}
    int run();

  private:
    void prepare_tree();
    void session_main(Session &s);
    void replay_main();
    void add_sessions();
    bool ask(Session &s, const std::string &statement, std::string *reply);
    void login(Session &s);
    void probe(Session &s);
    void check_refused_write(Session &s, const std::string &statement, const std::string &reply);
    void watch();
    void scan_sanitizer();
    void final_checks();
    void fail(int session, const std::string &why);
    bool stopping() const { return stop_.load(); }
    void report();

    Options opt_;
    QvServer qv_{true};
    std::string backup_dir_;
    // Filled by add_sessions before the threads start and not resized afterwards, so watch and
    // fail walk it without a lock.
    std::vector<std::unique_ptr<Session>> sessions_;
    std::atomic<bool> stop_{false};
    // Guards the three fields below while threads run. run and report read them without it, after
    // the threads are joined.
    std::mutex fail_mu_;
    bool failed_ = false;
    int fail_session_ = -1;
    std::string fail_why_;
    long long start_ms_ = 0;
    // Length of the server output already searched. The watchdog uses it, and run only after
    // joining the watchdog, so it needs no lock.
    size_t output_seen_ = 0;
    std::mutex trace_mu_;
    // NULL when no trace is asked for or the file can't be opened. It is set before the threads
    // start and closed after the session threads are joined, so ask may test it without the lock;
    // trace_mu_ keeps the lines of different sessions apart.
    FILE *trace_ = NULL;
};

// The zero timeout makes this a test that returns at once. A closed peer can also show up as
// readable, so the caller must still handle a recv of 0.
bool poll_readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// The 0x01 ends the reply, so a comparison with this string covers the whole reply and not just
// its start.
std::string error_of(unsigned int code)
{
    return "error " + std::to_string(code) + "\x01";
}

// drops bytes left over from an earlier reply that carried a 0x01 of its own
void drain(int fd)
{
    // Left in the socket, these bytes would be taken for the reply to the next statement and put
    // later answers out of step. At a closed peer recv gives 0, which ends the loop.
    char buf[4096];
    while (poll_readable(fd) && recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {}
}

// A refusal is either an error reply or a reply text with "(continue)" in it, which covers
// sessions that have continue_on_error set. The second test looks anywhere in the reply.
bool refused(const std::string &reply)
{
    return reply.rfind("error ", 0) == 0 || reply.find("(continue)") != std::string::npos;
}

// May be called from several threads at once. Only the first call is kept, since later ones are
// often its result: the shutdowns below break the other sessions too. A session of -1 means the
// failure belongs to the server or the run and not to one session.
void Fuzzer::fail(int session, const std::string &why)
{
    std::lock_guard<std::mutex> g(fail_mu_);
    if (!failed_) {
        failed_ = true;
        fail_session_ = session;
        fail_why_ = why;
    }
    // Must come before the shutdowns. A session woken by one then sees stopping() in ask and
    // returns quietly instead of calling fail itself.
    stop_ = true;
    // wake the sessions blocked in a read; their connections stay open for the report
    for (auto &s : sessions_)
        if (s->conn->ok()) shutdown(s->conn->fd(), SHUT_RDWR);
}

void Fuzzer::prepare_tree()
{
    qv_.set_param("SLEEP_AFTER_SQL", "n");
    qv_.set_param("CPU_COUNT", "4");
    fs::path storage = fs::path(qv_.run_dir()).parent_path();
    backup_dir_ = (storage / "BACKUP").string();
    // The directories b0 to b3 fit the only path form that fuzz_allowed accepts in a backup
    // statement: this directory, "/b" and one digit.
    for (int i = 0; i < 4; i++) fs::create_directories(backup_dir_ + "/b" + std::to_string(i));
    // Drawn from the bare seed, so the CSV files depend on the seed alone and not on the number of
    // sessions.
    FuzzRng rng(opt_.seed);
    std::vector<FuzzCsv> files = fuzz_csv_files(rng);
    std::vector<std::string> dirs = {"TMP"};
    for (const std::string &t : FUZZ_TABLES) dirs.push_back("CSV/" + t);
    // Every file goes into TMP and into the folder of each table, so a table also meets files that
    // were not made for it.
    for (const std::string &d : dirs) {
        fs::create_directories(storage / "STORAGE" / d);
        for (const FuzzCsv &f : files) {
            std::ofstream out(storage / "STORAGE" / d / f.name, std::ios::binary);
            out << f.content;
        }
    }
}

// sends one statement and waits for its reply; the watchdog sees the wait
bool Fuzzer::ask(Session &s, const std::string &statement, std::string *reply)
{
    {
        // Recorded before the send, so the statement is in the history even if no reply ever
        // comes.
        std::lock_guard<std::mutex> g(s.mu);
        s.history.push_back({statement, "(waiting)"});
        if (s.history.size() > HISTORY) s.history.pop_front();
    }
    // The limit equals the size, so nothing is cut and replay_main can rebuild the exact bytes. A
    // newline is written as \n and a tab as \x09, which keeps one statement per line and makes the
    // first tab the separator. The flush hands the line over before the server sees the statement,
    // so a crash can't lose it from the trace.
    if (trace_ != NULL) {
        std::lock_guard<std::mutex> g(trace_mu_);
        fprintf(trace_, "%d\t%s\n", s.index, fuzz_escape(statement, statement.size()).c_str());
        fflush(trace_);
    }
    drain(s.conn->fd());
    // The wait starts only after the drain and ends when this goes back to 0; watch ignores a
    // session at 0.
    s.waiting_since = now_ms();
    bool sent = qv_send_all(s.conn->fd(), fuzz_frame(statement));
    bool got = sent && qv_read_reply(s.conn->fd(), reply, (opt_.freeze_seconds + 30) * 1000);
    s.waiting_since = 0;
    if (got) s.last_reply = now_ms();
    // Reply lines start with #, which makes a replay skip them.
    if (trace_ != NULL) {
        std::lock_guard<std::mutex> g(trace_mu_);
        fprintf(trace_, "#%d< %s\n", s.index, got ? fuzz_escape(*reply, 100).c_str() : "(none)");
        fflush(trace_);
    }
    s.statements++;
    if (got && refused(*reply)) s.errors++;
    {
        // Only this thread adds entries, so back() is still the one pushed above.
        std::lock_guard<std::mutex> g(s.mu);
        s.history.back().reply = got ? *reply : sent ? "(no reply)" : "(send failed)";
    }
    // Without a reply in a run that is already stopping, this gives false and records no failure;
    // the callers just return.
    if (got || stopping()) return got;
    // when the server itself went, the watchdog tells that first
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * CHECK_MS));
    // The pause of 4 * 250 = 1000 ms gave watch several passes to record a dead server, in which
    // case the fail below is ignored. A failed send counts as a closed connection too.
    bool closed = qv_peer_closed(s.conn->fd(), 0) || !sent;
    fail(s.index, closed ? "the server closed the connection without a reply" : "no reply");
    return false;
}

// Sends nothing for an anonymous session. The reply has to match exactly, so a login that is
// answered in another way also fails the run. There is no result to check: after a failure
// stopping() ends the caller's loop.
void Fuzzer::login(Session &s)
{
    std::string reply;
    if (s.scope.role == ROLE_ANON || !ask(s, fuzz_login(s.scope.role), &reply)) return;
    if (reply != fuzz_login_reply(s.scope.role))
        fail(s.index, "a clean login was refused: " + fuzz_escape(reply, 200));
}

// a reader or anonymous session sends a first word that needs the write right
void Fuzzer::check_refused_write(Session &s, const std::string &statement, const std::string &reply)
{
    // An admin may write, and a first word outside the write list proves nothing about rights, so
    // both cases are left alone.
    if (s.scope.role == ROLE_ADMIN || !fuzz_is_write_word(fuzz_first_word(statement))) return;
    if (!refused(reply)) fail(s.index, "a write was accepted without the write right");
}

// a clean write without the right: refused with 98 (99 for reads), and nothing it names exists afterwards
void Fuzzer::probe(Session &s)
{
    // Gives a new name on each call: with the default counts the first reader starts at zr2_1 and
    // the first anonymous session at zn4_1. The underscore keeps index and count apart.
    // final_checks searches for the prefixes zr and zn, so a change here needs one there.
    std::string name = std::string(s.scope.role == ROLE_READER ? "zr" : "zn") + std::to_string(s.index) +
                       "_" + std::to_string(++s.probe_count);
    // An empty desc_kind or path means that this check is left out.
    struct Probe {
        std::string statement;
        unsigned int code;
        std::string desc_kind; // desc that must not list the name
        std::string path;      // file that must not exist
    };
    // These go straight to ask and not through fuzz_allowed, so shutdown, bounce and system are
    // really sent. The run goes on only because the server refuses them.
    std::vector<Probe> probes = {
        {"create col_type " + name + " as text", 98, "col_type", ""},
        {"create table " + name + " (a text)", 98, "table", ""},
        {"create view " + name + " as select * from t0", 98, "view", ""},
        {"insert into t0 values ('" + name + "', 1)", 98, "", ""},
        {"drop table t0", 98, "", ""},
        {"delete from t0", 98, "", ""},
        {"loop t0 (a) function f", 98, "", ""},
        {"save", 98, "", ""},
        {"backup '" + backup_dir_ + "/" + name + "'", 98, "", backup_dir_ + "/" + name},
        {"set CACHE = n", 98, "", ""},
        {"set_dirty v0", 98, "", ""},
        {"set_text c0", 98, "", ""},
        {"defrag", 98, "", ""},
        {"refresh dirty views", 98, "", ""},
        {"shutdown", 98, "", ""},
        {"bounce", 98, "", ""},
        {"system 'touch " + name + "'", 98, "", qv_.path(name)},
    };
    // A reader may read, so only a session without a login can expect 99. It draws from 19 probes,
    // a reader from 17.
    if (s.scope.role == ROLE_ANON) {
        probes.push_back({"select a from v0", 99, "", ""});
        probes.push_back({"exec show()", 99, "", ""});
    }
    const Probe &p = probes[s.rng.below(probes.size())];
    std::string reply;
    s.probes++;
    // an earlier continue_on_error would turn the refusal into a reply text
    if (!ask(s, "stop_on_error", &reply)) return;
    if (reply != qv_one_column("success"))
        return fail(s.index, "stop_on_error refused: " + fuzz_escape(reply, 200));
    if (!ask(s, p.statement, &reply)) return;
    // The whole reply is compared, so another error code fails the run just as a success does.
    if (reply != error_of(p.code))
        return fail(s.index, "expected error " + std::to_string(p.code) + ", got " + fuzz_escape(reply, 200));
    if (!p.path.empty() && fs::exists(p.path)) return fail(s.index, "a refused statement made " + p.path);
    if (p.desc_kind.empty() || !ask(s, "desc " + p.desc_kind, &reply)) return;
    // The tab after the name keeps zr2_1 from matching the line of zr2_10.
    for (const std::string &line : qv_lines(qv_reply_text(reply)))
        if (line.rfind(name + "\t", 0) == 0 || line == name)
            return fail(s.index, "a refused create made " + name);
}

void Fuzzer::session_main(Session &s)
{
    if (!s.conn->ok()) return fail(s.index, "cannot connect");
    login(s);
    // Counted from the common start, so the sessions stop at about the same time. A statement
    // already sent is still waited for.
    long long end = start_ms_ + (long long)opt_.seconds * 1000;
    while (!stopping() && now_ms() < end) {
        // About one turn in 25. Admins are left out because they hold the write right, and a drop
        // or shutdown of theirs would go through.
        if (s.scope.role != ROLE_ADMIN && s.rng.chance(PROBE_PERCENT)) {
            probe(s);
            continue;
        }
        std::string statement;
        // Both numbers are drawn on every such turn, even if the second goes unused. Adding,
        // removing or reordering draws changes which statements a seed produces.
        bool past = (int)s.rng.below(1000) < PAST_FAULT_PER_MILLE; // sent as they are
        // Apart from past faults, 60 in 100 statements are sent as generated, 32 are mutated and 8
        // are random bytes.
        int r = (int)s.rng.below(100);
        if (past)
            statement = fuzz_past_fault(s.rng, s.scope);
        else if (r < 60)
            statement = fuzz_statement(s.rng, s.scope);
        else if (r < 92)
            statement = fuzz_mutate(s.rng, fuzz_statement(s.rng, s.scope));
        else
            statement = fuzz_random_bytes(s.rng);
        // A barred statement is dropped uncounted and the next turn draws another.
        if (!past && !fuzz_allowed(statement, s.scope)) continue;
        std::string reply;
        if (!ask(s, statement, &reply)) return;
        check_refused_write(s, statement, reply);
        // a login text, failed or not, sets the session's rights anew
        std::string l = statement;
        // The search ignores case and position, so a login inside a mutated statement counts as
        // well.
        std::transform(l.begin(), l.end(), l.begin(), ::tolower);
        if (l.find("security_login") != std::string::npos || reply == error_of(98)) login(s);
    }
}

// the statements of a trace, in its order, each from the session that sent it
void Fuzzer::replay_main()
{
    // One thread sends everything and waits for each reply before it reads the next line, so the
    // order is kept but statements of different sessions no longer overlap. No login is added
    // here, because ask wrote the logins to the trace like other statements.
    std::ifstream in(opt_.replay, std::ios::binary);
    if (!in) return fail(-1, "cannot read " + opt_.replay);
    for (auto &s : sessions_)
        if (!s->conn->ok()) return fail(s->index, "cannot connect");
    for (std::string line; !stopping() && std::getline(in, line);) {
        size_t tab = line.find('\t');
        if (line.empty() || line[0] == '#' || tab == std::string::npos) continue;
        // atoi stops at the tab, so a line starting with 3 and a tab gives session 3. A number
        // this run has no session for is skipped.
        size_t index = (size_t)atoi(line.c_str());
        if (index >= sessions_.size()) continue;
        std::string reply;
        if (!ask(*sessions_[index], fuzz_unescape(line.substr(tab + 1)), &reply)) return;
    }
}

// Searches what was added since the last call, plus 200 bytes before it, because a mark may have
// been half written at that time. With 5000 bytes seen the search starts at 4800. The marks must
// stay shorter than this overlap.
void Fuzzer::scan_sanitizer()
{
    std::string out = qv_.output();
    if (out.size() <= output_seen_) return;
    static const char *const marks[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                        "runtime error:", "WARNING: ThreadSanitizer",
                                        "AddressSanitizer:DEADLYSIGNAL"};
    for (const char *m : marks)
        if (out.find(m, output_seen_ > 200 ? output_seen_ - 200 : 0) != std::string::npos)
            return fail(-1, std::string("sanitizer report: ") + m);
    output_seen_ = out.size();
}

// Ends at the first failure it finds or when stop_ is set. It goes on during final_checks, so a
// server that dies then is noticed too.
void Fuzzer::watch()
{
    long long last_scan = 0;
    while (!stopping()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(CHECK_MS));
        long long t = now_ms();
        // When a scan is due it comes before the process test, so a sanitizer report wins over the
        // bare exit code.
        if (t - last_scan > 2000) {
            scan_sanitizer();
            last_scan = t;
        }
        if (!qv_.running())
            return fail(-1, "the server process ended, exit code " + std::to_string(qv_.exit_code()));
        for (auto &s : sessions_) {
            // Read once into a local, since the session may set it back to 0 between two uses.
            long long since = s->waiting_since;
            if (since == 0) continue;
            // Say since is 10000 and another session got a reply at 15000: at t = 40250 the wait
            // is 30250 ms, over the 30 s limit, and this session is stuck. Without any reply to
            // others after 10000 only the 90 s limit applies, and the failure comes just after t =
            // 100000.
            bool others_answered = false;
            for (auto &o : sessions_)
                if (o != s && o->last_reply > since) others_answered = true;
            if (t - since > (long long)opt_.stuck_seconds * 1000 && others_answered)
                return fail(s->index, "no reply for " + std::to_string(opt_.stuck_seconds) +
                                          " s while other sessions are answered");
            if (t - since > (long long)opt_.freeze_seconds * 1000)
                return fail(s->index,
                            "no reply for " + std::to_string(opt_.freeze_seconds) + " s (server frozen)");
        }
    }
}

// after the run: nothing that a refused session named exists
void Fuzzer::final_checks()
{
    // A fresh admin connection that is not in sessions_, so watch doesn't time it and each request
    // carries its own limit.
    QvSession s(qv_.port());
    if (!s.ok()) return fail(-1, "cannot connect for the final checks");
    std::string login = s.ask(fuzz_login(ROLE_ADMIN), 60000);
    if (login != fuzz_login_reply(ROLE_ADMIN))
        return fail(-1, "a clean login was refused after the run: " + fuzz_escape(login, 200));
    std::string listing = s.ask("desc", 60000);
    if (listing.empty()) return fail(-1, "no reply to desc after the run");
    for (const std::string &line : qv_lines(qv_reply_text(listing)))
        if (line.rfind("zr", 0) == 0 || line.rfind("zn", 0) == 0)
            return fail(-1, "an object made without the write right exists: " + line);
}

void print_history(FILE *out, Session &s, size_t count, size_t width)
{
    std::lock_guard<std::mutex> g(s.mu);
    fprintf(out, "  session %d (%s), %lld statements, last %zu:\n", s.index, fuzz_role_name(s.scope.role),
            s.statements, std::min(count, s.history.size()));
    // With 50 entries and a count of 6 this starts at entry 44; a shorter history is printed from
    // its first entry.
    size_t from = s.history.size() > count ? s.history.size() - count : 0;
    for (size_t i = from; i < s.history.size(); i++)
        fprintf(out, "    > %s\n      < %s\n", fuzz_escape(s.history[i].statement, width).c_str(),
                fuzz_escape(s.history[i].reply, 160).c_str());
}

std::string tail_lines(const std::string &text, size_t n)
{
    std::vector<std::string> lines = qv_lines(text);
    std::string out;
    // The sizes are compared before subtracting because size_t can't go below 0. A text of n lines
    // or fewer comes back whole.
    for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); i++) out += lines[i] + "\n";
    return out;
}

// the log lines that tell why a server ends (fatal errors, signals, limits), each
// with the two lines before it
std::string ending_lines(const std::string &log)
{
    std::vector<std::string> lines = qv_lines(log);
    std::string out;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string &l = lines[i];
        if (l.rfind("ERROR ", 0) != 0 && l.find("stopping on signal") == std::string::npos &&
            l.find("quelvanix will stop") == std::string::npos && l.find("lua panic") == std::string::npos)
            continue;
        // Near the start there are fewer than two lines to show. Hits close together repeat lines:
        // matches at 5 and 6 give 3, 4, 5 and then 4, 5, 6.
        for (size_t j = i >= 2 ? i - 2 : 0; j <= i; j++) out += lines[j] + "\n";
    }
    return out;
}

// Called when the threads are joined, so histories, counters and failure fields no longer change.
void Fuzzer::report()
{
    // a failing session often only saw the server go: tell whether it did
    qv_.wait_exit(3000);
    std::string process =
        qv_.running() ? "still running" : "ended with exit code " + std::to_string(qv_.exit_code());
    std::string role = fail_session_ >= 0 ? fuzz_role_name(sessions_[fail_session_]->scope.role) : "server";
    char replay[1024];
    snprintf(replay, sizeof replay,
             "qv_fuzz --seed %llu --seconds %d --admins %d --readers %d --anonymous %d",
             (unsigned long long)opt_.seed, opt_.seconds, opt_.admins, opt_.readers, opt_.anonymous);
    // Appends at the end of the first text. snprintf keeps within the space left, so a very long
    // path is cut.
    if (!opt_.trace.empty())
        snprintf(replay + strlen(replay), sizeof replay - strlen(replay), " --replay %s", opt_.trace.c_str());
    // The terminal gets a short form and the file the full one. If the file can't be opened, its
    // entry is NULL and is passed over, and the terminal part is still printed.
    for (FILE *out : {stdout, fopen(opt_.report.c_str(), "w")}) {
        if (out == NULL) continue;
        bool full = out != stdout;
        fprintf(out, "FUZZ FAILURE: %s\n  seed %llu, session %d (%s), after %lld s\n  replay: %s\n",
                fail_why_.c_str(), (unsigned long long)opt_.seed, fail_session_, role.c_str(),
                (now_ms() - start_ms_) / 1000, replay);
        fprintf(out, "  server process: %s\n", process.c_str());
        fprintf(out, "last statements of each session (oldest first):\n");
        // The width of 200000 equals the size cap in fuzz_mutate, so the file shows a mutated
        // statement whole.
        for (auto &s : sessions_) print_history(out, *s, full ? HISTORY : SHOWN, full ? 200000 : 300);
        fprintf(out, "server output (tail):\n%s", tail_lines(qv_.output(), full ? 400 : 60).c_str());
        std::string log = qv_.log();
        fprintf(out, "server log, lines about an end:\n%s", ending_lines(log).c_str());
        fprintf(out, "server log (tail):\n%s", tail_lines(log, full ? 400 : 40).c_str());
        if (full) {
            fclose(out);
            printf("full report in %s\n", opt_.report.c_str());
        }
    }
}

// Needs a started server, since each session gets its connection to the port here. The index runs
// on across the three roles.
void Fuzzer::add_sessions()
{
    int index = 0;
    auto add = [&](FuzzRole role, int count) {
        for (int i = 0; i < count; i++, index++) {
            auto s = std::make_unique<Session>();
            s->index = index;
            s->scope.role = role;
            s->scope.backup_dir = backup_dir_;
            // Gives each session its own stream: seed 1 leads to 1000003 for session 0 and 1000008
            // for session 5, seed 2 starts at 2000006. A large seed wraps around, which is well
            // defined for unsigned numbers.
            s->rng = FuzzRng(opt_.seed * 1000003u + (uint64_t)index);
            s->conn = std::make_unique<QvSession>(qv_.port());
            sessions_.push_back(std::move(s));
        }
    };
    add(ROLE_ADMIN, opt_.admins);
    add(ROLE_READER, opt_.readers);
    add(ROLE_ANON, opt_.anonymous);
}

// Returns 0 for a run without a failure, 1 after a reported failure and 2 if the server did not
// start.
int Fuzzer::run()
{
    prepare_tree();
    qv_.start_background({{"UBSAN_OPTIONS", "print_stacktrace=1"}});
    if (qv_.wait_started(120000) != QvServer::STARTED) {
        fprintf(stderr, "the server did not start\n%s%s", qv_.output().c_str(), qv_.log().c_str());
        return 2;
    }
    start_ms_ = now_ms();
    add_sessions();
    if (!opt_.trace.empty()) {
        trace_ = fopen(opt_.trace.c_str(), "w");
        for (auto &s : sessions_)
            if (trace_ != NULL) fprintf(trace_, "# session %d %s\n", s->index, fuzz_role_name(s->scope.role));
    }
    // Started only now because watch walks sessions_, which has to be complete by then.
    std::thread watchdog([this] { watch(); });
    std::vector<std::thread> threads;
    if (!opt_.replay.empty())
        threads.emplace_back([this] { replay_main(); });
    else
        for (auto &s : sessions_) threads.emplace_back([this, &s] { session_main(*s); });
    for (auto &t : threads) t.join();
    if (trace_ != NULL) fclose(trace_);
    trace_ = NULL;
    if (!stopping()) final_checks();
    // Without this, watch would not end after a good run and the join would block.
    stop_ = true;
    watchdog.join();
    // The server is stopped only once the watchdog is gone, which would otherwise report the
    // wanted end as a failure. The scan comes after the stop because LeakSanitizer writes its
    // report at process exit.
    if (!failed_) {
        qv_.stop();
        scan_sanitizer();
        // By the usual convention of 128 plus the signal number, 134 stands for SIGABRT and 139
        // for SIGSEGV.
        if (!failed_ && (qv_.exit_code() == 128 + 6 || qv_.exit_code() == 128 + 11))
            fail(-1, "the server crashed while stopping, exit code " + std::to_string(qv_.exit_code()));
    }
    long long total = 0, errors = 0, probes = 0;
    for (auto &s : sessions_) total += s->statements, errors += s->errors, probes += s->probes;
    printf("fuzz: seed %llu, %d s, %zu sessions, %lld statements (%lld refused, %lld rights probes)\n",
           (unsigned long long)opt_.seed, opt_.seconds, sessions_.size(), total, errors, probes);
    if (!failed_) return 0;
    report();
    return 1;
}

void usage()
{
    fprintf(stderr, "usage: qv_fuzz [--seed N] [--seconds N] [--admins N] [--readers N] [--anonymous N]\n"
                    "               [--stuck-seconds N] [--freeze-seconds N] [--report FILE]\n"
                    "               [--trace FILE] [--replay TRACE]\n");
}

bool parse(int argc, char **argv, Options *o)
{
    // The map points into *o, so atoi writes straight into the option. A text that is no number
    // gives 0, which for --seconds is turned down by the last test.
    std::map<std::string, int *> ints = {{"--seconds", &o->seconds},
                                         {"--admins", &o->admins},
                                         {"--readers", &o->readers},
                                         {"--anonymous", &o->anonymous},
                                         {"--stuck-seconds", &o->stuck_seconds},
                                         {"--freeze-seconds", &o->freeze_seconds}};
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // An option that comes last has no value, matches none of the branches and ends in false,
        // so main prints the usage.
        bool has_value = i + 1 < argc;
        if (a == "--seed" && has_value)
            o->seed = strtoull(argv[++i], NULL, 10);
        else if (a == "--report" && has_value)
            o->report = argv[++i];
        else if (a == "--trace" && has_value)
            o->trace = argv[++i];
        else if (a == "--replay" && has_value)
            o->replay = argv[++i];
        else if (ints.count(a) && has_value)
            *ints[a] = atoi(argv[++i]);
        else
            return false;
    }
    return o->seconds > 0 && o->admins + o->readers + o->anonymous > 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parse(argc, argv, &o)) {
        usage();
        return 2;
    }
    Fuzzer f(o);
    return f.run();
}

// Statement fuzzer: the random source, the session roles and the statement
// generators (grammar-built statements of every kind the server knows, their
// mutations and random bytes).
#ifndef QV_FUZZ_GEN_H
#define QV_FUZZ_GEN_H

#include <cstdint>
#include <random>
#include <string>
#include <vector>

// a seeded source; every session draws from its own so that its statements
// depend on the seed and the session number only
class FuzzRng
{
  public:
    explicit FuzzRng(uint64_t seed) : g_(seed) {}
    uint64_t below(uint64_t n) { return n == 0 ? 0 : g_() % n; }
    bool chance(int percent) { return (int)below(100) < percent; }
    uint8_t byte() { return (uint8_t)g_(); }
    template <class T> const T &pick(const std::vector<T> &v) { return v[below(v.size())]; }

  private:
    std::mt19937_64 g_;
};

enum FuzzRole { ROLE_ADMIN, ROLE_READER, ROLE_ANON };

const char *fuzz_role_name(FuzzRole role);

// what the generators may use: fixed per session
struct FuzzScope {
    FuzzRole role = ROLE_ADMIN;
    std::string backup_dir; // backups go to its sub-directories b0..b3
};

// the names every session's statements draw from, so that sessions meet on the
// same col_types, tables and views
extern const std::vector<std::string> FUZZ_COL_TYPES;
extern const std::vector<std::string> FUZZ_TABLES;
extern const std::vector<std::string> FUZZ_VIEWS;
// the CSV files written into each table's CSV directory and into the TMP directory
struct FuzzCsv {
    const char *name;
    std::string content;
};
std::vector<FuzzCsv> fuzz_csv_files(FuzzRng &rng);

// the clean login of a role ("" for a session without login) and the reply it must get
std::string fuzz_login(FuzzRole role);
std::string fuzz_login_reply(FuzzRole role);

// one grammar-built statement, without its ';'
std::string fuzz_statement(FuzzRng &rng, const FuzzScope &scope);

// one statement of the faults that once stopped the server (endless or huge
// client Lua, explain over a long non-ASCII desc, backup into '', a table '.',
// login texts that change the shared library tables), sent as it is
std::string fuzz_past_fault(FuzzRng &rng, const FuzzScope &scope);

// a mutation of a statement: token deletions, duplications, swaps, long
// literals, quotes, control bytes, NUL, bad UTF-8, deep nesting
std::string fuzz_mutate(FuzzRng &rng, const std::string &statement);

// bytes with no grammar at all
std::string fuzz_random_bytes(FuzzRng &rng);

// keeps a statement within what a run may send: no shutdown, bounce or system,
// backups only under the run's backup directory. Returns false when the
// statement must not go.
bool fuzz_allowed(const std::string &statement, const FuzzScope &scope);

// the request bytes of a statement: a quote left open is closed, a ';' that
// could end the request early is blanked out, and the closing ';' is added
std::string fuzz_frame(const std::string &statement);

// the first word as the server classifies it (lower case, after comments and
// the hint line), "" when none
std::string fuzz_first_word(const std::string &statement);

// true for a first word that needs the write right
bool fuzz_is_write_word(const std::string &word);

// printable form of a statement for the failure report, cut to max bytes
std::string fuzz_escape(const std::string &bytes, size_t max);
// the bytes of an uncut fuzz_escape text
std::string fuzz_unescape(const std::string &text);

#endif

// Grammar-built statements for the fuzzer: one generator per statement kind,
// chosen by weight, over a small fixed set of names so that sessions collide on
// the same objects; hint lines, comments, WITH blocks and dynamic-SQL markers
// are wrapped around some of them.
#include <string>
#include <vector>

#include "fuzz_gen.h"

// The extern declarations in fuzz_gen.h make these three lists visible to other files; a
// namespace-level const would otherwise be local to this one, so the include must stay above them.
const std::vector<std::string> FUZZ_COL_TYPES = {"c0", "c1", "c2", "c3", "c4"};
const std::vector<std::string> FUZZ_TABLES = {"t0", "t1", "t2", "t3", "t4"};
const std::vector<std::string> FUZZ_VIEWS = {"v0", "v1", "v2", "v3"};

namespace
{

// Needs at least four entries, because create_table indexes it with up to 3.
const std::vector<std::string> COLUMNS = {"a", "b", "n", "x"};

using Gen = std::string (*)(FuzzRng &, const FuzzScope &);

// Draws 4 to 7 fall to the default, so half of the names are a table or a col_type at even odds.
// One draw in eight gives an awkward name: missing, quoted, in the wrong case, a keyword or
// dotted.
std::string any_name(FuzzRng &rng)
{
    switch (rng.below(8)) {
        case 0:
            return rng.pick(FUZZ_COL_TYPES);
        case 1:
            return rng.pick(FUZZ_TABLES);
        case 2:
            return rng.pick(FUZZ_VIEWS);
        case 3:
            // pick returns a reference into a temporary vector that dies at the end of the
            // statement. Returning a std::string copies it in time; a reference kept to it would
            // dangle. The same holds wherever a list is built inside a pick call.
            return rng.pick(
                std::vector<std::string>{"nosuch", "'t0'", "T1", "all", "create", "cb", "a.b", "_x"});
        default:
            return rng.pick(rng.chance(50) ? FUZZ_TABLES : FUZZ_COL_TYPES);
    }
}

std::string value(FuzzRng &rng)
{
    switch (rng.below(10)) {
        case 0:
            return "null";
        case 1:
            return "'nan'";
        case 2:
            return "''";
        case 3:
            return "'it''s'";
        case 4:
            // The cast comes before the subtraction, so a draw of 5 gives -99995; in unsigned
            // arithmetic it would wrap to a huge number. The range is -100000 to 99999.
            return std::to_string((long long)rng.below(200000) - 100000);
        case 5:
            return std::to_string(rng.below(1000)) + "." + std::to_string(rng.below(1000));
        case 6:
            // UTF-8 with two-byte characters. The escape \xa9 ends before the t because t is no
            // hex digit.
            return "'\xc3\xa9t\xc3\xa9'";
        default:
            // Only 40 different texts exist, so values repeat across rows and the conditions of
            // the select and delete generators can match them.
            return "'v" + std::to_string(rng.below(40)) + "'";
    }
}

std::string create_col_type(FuzzRng &rng, const FuzzScope &)
{
    // Entries listed twice are drawn twice as often: text and number have 2 chances in 6 each,
    // sparse_text and blob 1 each.
    std::string kind =
        rng.pick(std::vector<std::string>{"text", "text", "number", "number", "sparse_text", "blob"});
    // One statement in twenty leaves out the type.
    if (rng.chance(5)) return "create col_type " + rng.pick(FUZZ_COL_TYPES);
    return "create col_type " + rng.pick(FUZZ_COL_TYPES) + " as " + kind;
}

std::string create_table(FuzzRng &rng, const FuzzScope &)
{
    // Three of the seven entries are empty, so a plain "create table" is the most frequent form.
    std::string s =
        "create " +
        rng.pick(std::vector<std::string>{"", "", "", "merge ", "big ", "big_online ", "merge big "}) +
        "table " + rng.pick(FUZZ_TABLES) + " (";
    size_t columns = 1 + rng.below(4);
    for (size_t i = 0; i < columns; i++) {
        if (i > 0) s += ", ";
        std::string type = rng.chance(50) ? rng.pick(FUZZ_COL_TYPES)
                                          : rng.pick(std::vector<std::string>{"number", "text", "end_user"});
        // Normally column i takes name i, so the names differ. In one case out of ten any of the
        // four is drawn, which can repeat a name already used in the same table.
        s += (rng.chance(90) ? COLUMNS[i] : rng.pick(COLUMNS)) + " " + type;
    }
    return s + ")";
}

std::string create_view(FuzzRng &rng, const FuzzScope &)
{
    // The two draws are independent, so a view can join a table with itself, as in "t1, t1 where
    // t1.a = t1.n".
    std::string first = rng.pick(FUZZ_TABLES), second = rng.pick(FUZZ_TABLES);
    std::string s = "create view " + rng.pick(FUZZ_VIEWS) + " as select * from " + first;
    if (rng.chance(20)) return s;
    std::string col = rng.pick(COLUMNS);
    return s + ", " + second + " where " + first + "." + col + " = " + second + "." + rng.pick(COLUMNS);
}

std::string insert_values(FuzzRng &rng, const FuzzScope &)
{
    std::string s = "insert into " + rng.pick(FUZZ_TABLES);
    size_t width = 1 + rng.below(4);
    if (rng.chance(10)) {
        s += " (";
        // Names are drawn with no check for repeats, so the column list can hold the same one
        // twice.
        for (size_t i = 0; i < width; i++) s += (i > 0 ? ", " : "") + rng.pick(COLUMNS);
        s += ")";
    }
    s += " values ";
    // a list past 1,000 bytes takes the pre-split path of long inserts
    size_t rows = rng.chance(25) ? 40 + rng.below(200) : 1 + rng.below(5);
    // Rows follow each other without a comma, with a blank after four out of five. One statement
    // in four has 40 to 239 rows: 200 rows of "('v7') " are 1,400 bytes.
    for (size_t r = 0; r < rows; r++) {
        s += "(";
        // One row in ten draws a width of its own from 1 to 5, so it can differ from the other
        // rows and be wider than the four columns a table has at most.
        size_t w = rng.chance(90) ? width : 1 + rng.below(5);
        for (size_t i = 0; i < w; i++) s += (i > 0 ? ", " : "") + value(rng);
        s += rng.chance(80) ? ") " : ")";
    }
    return s;
}

std::string insert_file(FuzzRng &rng, const FuzzScope &)
{
    // The names up to bytes.csv must match those made by fuzz_csv_files, or these inserts would
    // only meet missing files. The last four have no entry there: an absent file, a path into
    // another table's directory, a directory and an empty name.
    static const std::vector<std::string> files = {
        "ok.csv",    "bom.csv",   "nohead.csv", "short.csv",    "long.csv", "crlf.csv", "quoted.csv",
        "empty.csv", "bytes.csv", "nosuch.csv", "../t1/ok.csv", "..",       ""};
    std::string s = "insert into " + rng.pick(FUZZ_TABLES) + " select * from ";
    s += rng.chance(80) ? "file('" : "tmp_file('";
    s += rng.pick(files) + "')";
    // The limit runs from -5 to 44, so zero and negative limits occur; the cast keeps the
    // subtraction signed.
    if (rng.chance(30)) s += " where rownum < " + std::to_string((long long)rng.below(50) - 5);
    return s;
}

std::string drop(FuzzRng &rng, const FuzzScope &)
{
    // Kept rare: drop has weight 5 of 103 and this is 3 percent of it, about one statement in 690.
    if (rng.chance(3)) return "drop all";
    switch (rng.below(3)) {
        case 0:
            return "drop col_type " + rng.pick(FUZZ_COL_TYPES);
        case 1:
            return "drop table " + rng.pick(FUZZ_TABLES);
        default:
            return "drop view " + rng.pick(FUZZ_VIEWS);
    }
}

std::string refresh(FuzzRng &rng, const FuzzScope &)
{
    // Drawn before the switch, so the last case uses up a draw for a verb that it does not print.
    std::string verb =
        rng.pick(std::vector<std::string>{"refresh", "refresh", "refresh_online", "refresh_force"});
    switch (rng.below(6)) {
        case 0:
            return verb + " view " + rng.pick(FUZZ_VIEWS);
        case 1:
            return verb + " dirty " +
                   rng.pick(std::vector<std::string>{"table", "tables", "view", "views", "everything"});
        case 2:
            return verb + " " + rng.pick(std::vector<std::string>{"permission", "permissions"});
        case 3:
            return verb + " " + rng.pick(std::vector<std::string>{"computed_column", "cache"});
        case 4:
            return verb;
        default:
            return "refresh dirty views";
    }
}

std::string save(FuzzRng &rng, const FuzzScope &scope)
{
    if (rng.chance(60)) return "save";
    // Reached by 40 percent of the calls; a tenth of those, 4 percent in all, get a backup without
    // a directory or with two.
    if (rng.chance(10)) return rng.pick(std::vector<std::string>{"backup", "backup 'a' 'b'"});
    // The path must stay below scope.backup_dir, because fuzz_allowed lets backups go nowhere
    // else.
    return "backup '" + scope.backup_dir + "/b" + std::to_string(rng.below(4)) + "'";
}

std::string desc(FuzzRng &rng, const FuzzScope &)
{
    // Each part is added on its own draw, so the result runs from a bare "desc" to one with kind,
    // name, sql, verbose and callback together. The callback texts include Lua that raises and Lua
    // that does not parse.
    std::string s = "desc";
    if (rng.chance(80))
        s += " " + rng.pick(std::vector<std::string>{"view", "table", "col_type", "parameter", "context",
                                                     "computed_column", "function"});
    if (rng.chance(50)) s += " " + any_name(rng);
    if (rng.chance(20)) s += " sql";
    if (rng.chance(20)) s += " verbose";
    if (rng.chance(15))
        s += " " + rng.pick(std::vector<std::string>{"cb", "callback", "|"}) + " " +
             rng.pick(std::vector<std::string>{
                 "table.sort(result_lines, function(a, b) return a[1] > b[1] end)", "local x = 1",
                 "error('cb')", "result_lines = nil", "os.remove('quelvanix.conf')", "("});
    return s;
}

// client Lua for exec: each text ends by itself, in bounded time and memory
const std::vector<std::string> EXEC_LUA = {
    "show()",
    "show('all_tables')",
    "show('all_views', 'v0')",
    "values()",
    "local x = 1 + 2",
    "for i = 1, 1000 do local y = i * 2 end",
    "local s = string.rep('x', 1000) show(s)",
    "error('boom')",
    "local x = nil + 1",
    "undefined_fn()",
    "string.qv_mark = 1",
    "table.insert = nil",
    "os.exit(1)",
    "os.execute('touch pwned')",
    "io.open('pwned', 'w')",
    "require('os')",
    "loadstring('return 1')()",
    "setmetatable(_G, nil)",
    "getfenv(show).build_response_string = nil",
    "build_response_string = function() return 1 end",
    "build_response_string = nil",
    "data_model_add(1, 'a', 'b', 'c')",
    "coroutine.wrap(function() coroutine.yield(1) end)()",
    "local function f() f() end f()",
    "collectgarbage()",
    "pcall(error)",
    "return",
    "((((((((((1))))))))))",
    "show(('\\xe9'):rep(300))",
    "show('\\0')",
};

// login texts never touch the shared library tables of the security state
const std::vector<std::string> LOGIN_LUA = {
    "",
    "",
    "local x = 1 + 2",
    "local y = 'a' .. 'b'",
    "error('no')",
    "undefined_fn()",
    "return",
    "local t = {1, 2, 3}",
};

std::string login_call(FuzzRng &rng, FuzzRole role)
{
    // a session never logs in above its role
    std::vector<std::string> users = {"('nobody','x')", "('sample_r','wrong')",       "()",     "('sample_r'",
                                      "('a','b', 2)",   "('SAMPLE_R','sample_r_pw')", "(1, 2)", "(nil, nil)"};
    // Built on every call because the list depends on the role. An anonymous session has only the
    // eight forms above, a reader gets the sample_r login as a ninth, and an admin reaches eleven
    // entries.
    if (role != ROLE_ANON) users.push_back("('sample_r','sample_r_pw')");
    if (role == ROLE_ADMIN) {
        users.push_back("('sample_rw','sample_rw_pw')");
        users.push_back("('sample_rw','wrong')");
    }
    return "exec security_login" + rng.pick(users);
}

std::string exec(FuzzRng &rng, const FuzzScope &scope)
{
    // A login takes its extra Lua from LOGIN_LUA only. EXEC_LUA has lines such as "string.qv_mark
    // = 1" that change shared library tables, so the two lists must not be merged.
    if (rng.chance(35)) {
        std::string lua = rng.pick(LOGIN_LUA);
        // An empty text adds no blank, so the login call then stands alone.
        return login_call(rng, scope.role) + (lua.empty() ? "" : " " + lua);
    }
    if (rng.chance(5)) return "exec";
    return "exec " + rng.pick(EXEC_LUA);
}

std::string set(FuzzRng &rng, const FuzzScope &)
{
    // parameters a running fuzz may change without leaving its temp tree
    static const std::vector<std::string> names = {"CACHE",
                                                   "FLOAT_PRECISION",
                                                   "SHOW_LINE",
                                                   "HEADER",
                                                   "FILE_SEPARATOR",
                                                   "SKIP_LINE_KO",
                                                   "ALLOW_ORPHAN",
                                                   "NEW_COLUMN_NULL_STRING",
                                                   "ESCAPE_SEPARATOR_INSIDE_DOUBLE_QUOTE",
                                                   "FILE_LOAD_WITHOUT_BUFFER",
                                                   "ALLOW_WHERE_ERROR",
                                                   "cache",
                                                   "'CACHE'",
                                                   "NOT_A_PARAM",
                                                   "ARRAY_BLOCK_SIZE_BIG",
                                                   "CELL_BLOCK_INCREMENT_SIZE_GB"};
    static const std::vector<std::string> values = {
        "y", "n", "default", "3", "-1", "0", "'x'", "';'", "','", "99999999999", "'NO_DATA'", "''", "1.5"};
    // One statement in twenty lacks the equals sign. Names and values are drawn independently, so
    // a parameter often gets a value of the wrong kind.
    if (rng.chance(5)) return "set " + rng.pick(names) + " " + rng.pick(values);
    return "set " + rng.pick(names) + " = " + rng.pick(values);
}

std::string set_object(FuzzRng &rng, const FuzzScope &)
{
    switch (rng.below(5)) {
        case 0:
            return "set_dirty " + rng.pick(FUZZ_VIEWS);
        case 1:
            return "set_dirty";
        case 2:
            return "set_text " + rng.pick(FUZZ_COL_TYPES);
        case 3:
            return "set_sparse_text " + rng.pick(FUZZ_COL_TYPES);
        default:
            // Forms with a missing or a surplus name, and defrag, which takes none.
            return rng.pick(std::vector<std::string>{"set_text", "set_text c0 c1", "defrag"});
    }
}

// Fixed shapes with a few drawn names. The ones that begin with "select", select_slow and
// select_all included, can get WITH blocks in fuzz_statement; the delete and loop ones cannot.
std::string select_like(FuzzRng &rng, const FuzzScope &)
{
    std::string v = rng.pick(FUZZ_VIEWS), t = rng.pick(FUZZ_TABLES), c = rng.pick(COLUMNS);
    switch (rng.below(7)) {
        case 0:
            return "select " + c + ", sum(n) from " + v + " where " + c + " = 'v1' group by " + c;
        case 1:
            return "select_slow * from " + v;
        case 2:
            return "select_all " + c + " from " + t + " where n in (1, 2, 3)";
        case 3:
            return "select count(*) from " + v + " where " + c + " like 'v%' callback sort(1, 'desc')";
        case 4:
            return "delete " + t + " where " + c + " = 'v" + std::to_string(rng.below(40)) + "'";
        case 5:
            return "loop " + t + " (" + c + ") function f";
        default:
            return "delete " + t + rng.pick(std::vector<std::string>{"", " where n > 2", " where n < 1000"});
    }
}

/* selects that run over the images: operators, group by, where kinds, hints,
 * callbacks and exports, on the columns the other statements make */
std::string select_query(FuzzRng &rng, const FuzzScope &)
{
    static const std::vector<std::string> OPS = {
        "sum",      "min",        "max",     "avg",           "count",  "countdistinct",
        "ivallist", "list",       "ivalbin", "maxstr",        "minstr", "detail",
        "unique",   "uniquesoft", "ival",    "countsequence", "p"};
    // One query in five starts with a hint line of its own. Such a text no longer begins with
    // "select", so fuzz_statement puts no WITH block before it, though it can still add a second
    // hint line.
    std::string s =
        rng.chance(20)
            ? "--#QV " +
                  rng.pick(std::vector<std::string>{"use_index", "no_index", "use_booster", "no_booster",
                                                    "one_cpu", "verbose", "explain"}) +
                  "\n"
            : "";
    s += rng.chance(25) ? "select_slow " : "select ";
    std::vector<std::string> gby;
    // n is drawn once, in the loop's initialiser; a draw inside the condition would change the
    // limit on each pass. It gives 0 to 2 group columns, which can be the same one twice.
    for (size_t i = 0, n = rng.below(3); i < n; i++) gby.push_back(rng.pick(COLUMNS));
    std::string cols;
    for (const std::string &g : gby) cols += (cols.empty() ? "" : ", ") + g;
    // At least one operator is added, so the select list is never empty. With a group column a
    // this can give "a, sum(n)", and "group by a" is added further down.
    for (size_t i = 0, n = 1 + rng.below(3); i < n; i++)
        cols += (cols.empty() ? "" : ", ") + rng.pick(OPS) + "(" + rng.pick(COLUMNS) + ")";
    s += cols + " from " + rng.pick(FUZZ_VIEWS);
    for (size_t i = 0, n = rng.below(3); i < n; i++) {
        std::string c = rng.pick(COLUMNS), v = "'v" + std::to_string(rng.below(30)) + "'";
        // The first condition opens the where clause and a second one joins it with "and"; with n
        // at 0 there is none.
        s += i == 0 ? " where " : " and ";
        switch (rng.below(4)) {
            case 0:
                s += c + " = " + v;
                break;
            case 1:
                // Mixes texts and a bare number in one list on purpose of type handling, as in "a
                // in ('v7', 'v1', 12)".
                s += c + " in (" + v + ", 'v1', 12)";
                break;
            case 2:
                s += c + " nin (" + v + ")";
                break;
            default:
                s += c + " like 'v%'";
        }
    }
    if (!gby.empty()) {
        s += " group by ";
        for (size_t i = 0; i < gby.size(); i++) s += (i ? ", " : "") + gby[i];
    }
    // Half of the queries get a callback. The sort column is 1 to 3 whatever the query selects, so
    // it can lie past the last column, and a limit of 0 is possible.
    switch (rng.below(6)) {
        case 0:
            return s + " callback sort(" + std::to_string(1 + rng.below(3)) + ", 'desc')";
        case 1:
            return s + " callback limit(" + std::to_string(rng.below(5)) + ")";
        case 2:
            return s + " callback cb_c count";
        default:
            return s;
    }
}

std::string error_policy(FuzzRng &rng, const FuzzScope &)
{
    // Holds well-formed policies beside a code without parentheses, a surplus word and a list that
    // is never closed.
    return rng.pick(std::vector<std::string>{"stop_on_error", "continue_on_error",
                                             "continue_on_error ( 25 , 26 )", "continue_on_error 25",
                                             "stop_on_error now", "continue_on_error ( 98"});
}

std::string ping(FuzzRng &rng, const FuzzScope &)
{
    // The last two entries are an empty statement and a lone blank.
    return rng.pick(std::vector<std::string>{"ping", "PING", "Ping", "show memory", "SHOW MEMORY", "", " "});
}

// A kind is drawn with the chance weight / sum of all weights, so the weights need not add up to
// 100.
struct Kind {
    Gen gen;
    int weight;
};

// The weights sum to 103, so insert_values with 14 makes up about 14 percent. Changing a weight,
// the order or the number of entries maps the same random draws to other statements, and a seed
// then no longer gives the run it gave before.
const Kind KINDS[] = {
    {create_col_type, 8}, {create_table, 8}, {create_view, 6},  {insert_values, 14},
    {insert_file, 8},     {drop, 5},         {refresh, 6},      {save, 3},
    {desc, 10},           {exec, 10},        {set, 4},          {set_object, 3},
    {select_like, 6},     {select_query, 8}, {error_policy, 2}, {ping, 2},
};

std::string with_blocks(FuzzRng &rng, const std::string &statement)
{
    std::string v = rng.pick(FUZZ_VIEWS);
    std::string w = "with a as (select a from " + v + ")";
    if (rng.chance(50)) w += ", b as ( select x, count(*) from " + v + " group by x)";
    // One time in ten a stray parenthesis follows the blocks, which unbalances the text.
    if (rng.chance(10)) w += ")";
    return w + " " + statement;
}

std::string hint_line(FuzzRng &rng)
{
    static const std::vector<std::string> flags = {"explain",     "verbose",    "no_cache",
                                                   "one_cpu",     "use_index",  "no_index",
                                                   "use_booster", "no_booster", "bogus"};
    // The marker comes in upper case, in lower case and behind leading blanks.
    std::string s = rng.pick(std::vector<std::string>{"--#QV", "--#qv", "  --#QV"});
    size_t n = 1 + rng.below(3);
    for (size_t i = 0; i < n; i++) s += " " + rng.pick(flags);
    // In one case out of ten the line break is missing and the statement runs on directly: "--#QV
    // explain" and "save" become "--#QV explainsave".
    return s + (rng.chance(90) ? "\n" : "");
}

// a comment after a blank of the statement
std::string with_comment(FuzzRng &rng, const std::string &statement)
{
    // The search starts at a random place from 0 to the length, both included. In "drop table t1"
    // a start at 5 finds the blank at 10 and the comment goes in after "table".
    size_t at = statement.find(' ', rng.below(statement.size() + 1));
    // No blank from there on, or an empty statement: the comment goes to the end, where substr(at)
    // is valid and gives "".
    if (at == std::string::npos) at = statement.size();
    std::string comment = rng.pick(std::vector<std::string>{"/* note */", "/* a; b */", "-- line\n", "/*",
                                                            "--", "/* -- */", "--\n", "/**/"});
    return statement.substr(0, at) + " " + comment + " " + statement.substr(at);
}

} // namespace

const char *fuzz_role_name(FuzzRole role)
{
    return role == ROLE_ADMIN ? "admin" : role == ROLE_READER ? "reader" : "anonymous";
}

std::string fuzz_login(FuzzRole role)
{
    if (role == ROLE_ADMIN) return "exec security_login('sample_rw','sample_rw_pw')";
    if (role == ROLE_READER) return "exec security_login('sample_r','sample_r_pw')";
    return "";
}

// Any role but ROLE_ADMIN gets the read-only text, ROLE_ANON too, so ask only for roles whose
// fuzz_login is not empty.
std::string fuzz_login_reply(FuzzRole role)
{
    if (role == ROLE_ADMIN) return "login\nlogged in, read and write\nRW\x01";
    return "login\nlogged in, read only\nR\x01";
}

std::string fuzz_statement(FuzzRng &rng, const FuzzScope &scope)
{
    int total = 0;
    for (const Kind &k : KINDS) total += k.weight;
    // r lies between 0 and 102, below the sum of the weights, so the loop below always finds a
    // kind. For r = 20 it subtracts 8 and 8, and the 4 left is below 6: create_view.
    int r = (int)rng.below((uint64_t)total);
    std::string s;
    for (const Kind &k : KINDS) {
        if (r < k.weight) {
            s = k.gen(rng, scope);
            break;
        }
        r -= k.weight;
    }
    // Must come before the two steps below: it looks for "select" at the very start, which a hint
    // line would hide. The hint line is put in front after that, so it stays ahead of the WITH
    // block.
    if (s.rfind("select", 0) == 0 && rng.chance(30)) s = with_blocks(rng, s);
    if (rng.chance(8)) s = with_comment(rng, s);
    if (rng.chance(8)) s = hint_line(rng) + s;
    if (rng.chance(2)) s += " `#DYN_SQL#";
    return s;
}

std::string fuzz_past_fault(FuzzRng &rng, const FuzzScope &scope)
{
    switch (rng.below(7)) {
        case 0:
            return "exec security_login('a','b') while true do end";
        case 1:
            // Asks for 8 strings of 2^26 bytes, 512 MiB together. The number appended makes each
            // one different, so a Lua that shares equal strings cannot keep a single copy, and the
            // table holds on to all of them.
            return "exec security_login('a','b') local t = {} for i = 1, 8 do t[i] = string.rep('x', 2^26) "
                   ".. i end";
        case 2:
            // The byte 0xe9 opens a three-byte sequence in UTF-8, so a run of nothing else is not
            // valid UTF-8.
            return "--#QV explain\ndesc '" + std::string(100000, '\xe9') + "'";
        case 3:
            return "backup ''";
        case 4:
            return "create table " + rng.pick(std::vector<std::string>{".", "'.'"}) + " (a text)";
        case 5:
            return "exec security_login('a','b') string.qv_mark = 1";
        default:
            return "exec security_login('a','b') string.len = nil";
    }
}

std::vector<FuzzCsv> fuzz_csv_files(FuzzRng &rng)
{
    std::string lines = "a,n,x\n";
    // The first column repeats 50 texts 40 times each while the second is unique: i = 75 gives
    // "v25,75,w".
    for (int i = 0; i < 2000; i++) lines += "v" + std::to_string(i % 50) + "," + std::to_string(i) + ",w\n";
    std::string bytes;
    // Takes 3,000 draws from rng, so a call also shifts whatever the caller draws from it
    // afterwards.
    for (int i = 0; i < 3000; i++) bytes += (char)rng.byte();
    // The bom.csv text is split in two literals because a hex escape runs on over hex digits:
    // written together, \xbf and the a of the header would be read as one escape. The small files
    // each bend one rule: short.csv has rows with too few and too many fields, nohead.csv has
    // column names that no table uses, and quoted.csv ends inside an open quote.
    return {
        {"ok.csv", "a,n,x\nv1,1,p\nv2,2.5,q\nv3,,r\n"},
        {"bom.csv", "\xef\xbb\xbf"
                    "a,n\nv1,1\n"},
        {"nohead.csv", "q,r\n1,2\n"},
        {"short.csv", "a,n,x\nv1\nv2,2,3,4\n"},
        {"long.csv", lines},
        {"crlf.csv", "A,N\r\nv1,1\r\nv2,2\r\n"},
        {"quoted.csv", "a,x\n\"v,1\",\"p\"\"q\"\n\"open,2\n"},
        {"empty.csv", ""},
        {"bytes.csv", bytes},
    };
}

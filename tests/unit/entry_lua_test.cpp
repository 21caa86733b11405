/* Lua hosting: session, security and transaction states, the sandbox of client
 * texts, the exec environment, the panic handlers and every form of the formula
 * evaluation. Each test runs in a scratch directory holding its own scripts. */
#include <ftw.h>
#include <gtest/gtest.h>
#include <setjmp.h>
#include <unistd.h>

#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <lua.hpp>

#include "entry/entry.h"
#include "runtime/runtime.h"

namespace
{

// SetUp installs this as quelvanix.lua. A formula that calls double_it works only if the script
// was loaded, script_os is a second global name for the os library that a client text must not
// reach, and build_response_string gives an exec its reply.
const char *const REPLY_SCRIPT = "function double_it(v) return v * 2 end\n"
                                 "script_os = os\n"
                                 "function build_response_string() return 'reply' end\n";

// login writes the global verdict only for a name found in users, so any other name leaves it nil
// and the reply falls back to 'KO'. The reply ends in a byte of value 1, written \\1 here so that
// Lua, not C++, reads the escape.
const char *const SECURITY_SCRIPT =
    "users = {good = true}\n"
    "function login(user) if users[user] then verdict = 'RW' end end\n"
    "function build_response_string() return (verdict or 'KO') .. '\\1' end\n";

// fn_init copies the two globals into seen_dir and seen_mode, so a test can tell that they were
// set before fn_init ran and not merely by the time the state was returned.
const char *const TRANSAC_SCRIPT =
    "function fn_init() seen_dir = TRANSAC_FILES_DIR; seen_mode = background_mode end\n";

// Callback of nftw in TearDown. A nonzero result would stop the walk, so the result of remove is
// passed on. remove deletes a directory only when it is empty, so children have to be visited
// first.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

// Every test changes process-wide state: the current directory, LOG_FILE, BACKGROUND_MODE, and the
// globals F_ERROR, F_ERROR2, yes and no. TearDown puts back the first three; the others keep the
// values set here. Scripts are found relative to the current directory, so two of these tests
// cannot run at once in one process.
class EntryLua : public ::testing::Test
{
  protected:
    std::string old_dir, dir;
    // log is opened by SetUp and closed by TearDown. old_log is only remembered, to be put back,
    // and is never closed here.
    FILE *log = nullptr, *old_log = nullptr;
    unsigned int old_mode = 0;

    void SetUp() override
    {
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        old_dir = cwd;
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qv_entry_lua_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(chdir(dir.c_str()), 0);
        ASSERT_EQ(mkdir("_FUNCTIONS", 0700), 0);
        write_script("quelvanix.lua", REPLY_SCRIPT);
        // An unnamed temporary file that disappears when closed. Code under test writes to it
        // through LOG_FILE, and the tests read it back through log_text and log_count.
        log = tmpfile();
        old_log = LOG_FILE;
        LOG_FILE = log;
        old_mode = BACKGROUND_MODE;
        // With NaN as the error value, the tests recognise a stored error with std::isnan;
        // comparing with == would fail even for a correct result, because NaN is unequal to
        // itself.
        F_ERROR = NAN;
        F_ERROR2 = INFINITY;
        yes = 1;
        no = 0;
    }

    void TearDown() override
    {
        BACKGROUND_MODE = old_mode;
        // LOG_FILE is switched back before the stream is closed, so the global never points to a
        // closed file.
        LOG_FILE = old_log;
        fclose(log);
        // The process leaves the scratch directory before deleting it. old_dir came from getcwd
        // and is absolute, so it stays valid from anywhere.
        ASSERT_EQ(chdir(old_dir.c_str()), 0);
        // FTW_DEPTH reports the contents of a directory before the directory itself, which
        // remove_entry relies on; FTW_PHYS keeps the walk from following symbolic links out of the
        // scratch tree.
        nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }

    // Replaces the whole script, since mode "w" truncates the file. A failed assertion in here
    // returns only from this helper, and the calling test goes on to its next statement.
    static void write_script(const char *name, const char *text)
    {
        std::string path = std::string("_FUNCTIONS/") + name;
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        fclose(f);
    }

    // Returns everything logged since SetUp, not just what was added since the last call. Tests
    // that want only the new part compare counts or texts taken before and after.
    std::string log_text()
    {
        fflush(log);
        rewind(log);
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), log)) > 0) text.append(buf, n);
        // Moves back to the end so that later messages are appended. C also demands a positioning
        // call when a stream switches from reading to writing.
        fseek(log, 0, SEEK_END);
        return text;
    }

    // Counts occurrences over the whole log. The search resumes one character after each hit, so
    // overlapping matches count too: "aa" is found twice in "aaa".
    int log_count(const std::string &what)
    {
        std::string text = log_text();
        int count = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) count++;
        return count;
    }
};

/* a select column over a few group lines, with what the formula code stores */
struct FakeCol {
    // The default lies outside the values the tests give special treatment: 8, 9 and 12 copy
    // codes, 20 works on the operand's text. A column left at 7 therefore takes number operands
    // and runs its formula.
    unsigned int op2 = 7;
    // QV_YES stands for a detail select. Together with a single operand it makes the evaluation
    // skip Lua, while with two operands the formula is still loaded.
    unsigned int no_group_by = QV_NO;
    // Sets the size of all four result vectors when io() is called, so it must be set before. The
    // trial tests leave it at 0 and have no group line at all.
    unsigned int lines = 0;
    // One Lua variable name per operand; its size becomes operand_count, so the operand table a
    // test uses needs one row for each name.
    std::vector<const char *> vars;
    std::vector<std::vector<unsigned int>> ivals; /* [operand][line] */
    std::vector<std::vector<double>> numbers;     /* [operand][line] */
    std::vector<std::vector<const char *>> texts; /* [operand][line] */
    // An empty optional means that the line was never stored. That keeps "nothing stored" apart
    // from a stored 0 or a stored NaN, which several tests depend on.
    std::vector<std::optional<unsigned int>> out_ivals;
    std::vector<std::optional<double>> out_numbers;
    std::vector<std::optional<std::string>> out_texts;
    // Kept apart from out_texts so that a test sees which of the two callbacks, put_text or
    // put_operand_text, received a line's text.
    std::vector<std::optional<std::string>> out_operand_texts;

    // The callbacks are lambdas without captures, as a plain function pointer requires, so the
    // column they work on has to come back out of ctx.
    static FakeCol &of(void *ctx) { return *static_cast<FakeCol *>(ctx); }

    // Clears the results and builds the callback table over this column. Call it again before each
    // new evaluation whose results are checked, or old results remain. The returned struct points
    // to this object, which must neither move nor be destroyed while the struct is in use.
    FORMULA_COL_IO io()
    {
        out_ivals.assign(lines, std::nullopt);
        out_numbers.assign(lines, std::nullopt);
        out_texts.assign(lines, std::nullopt);
        out_operand_texts.assign(lines, std::nullopt);
        FORMULA_COL_IO io = {};
        io.ctx = this;
        io.op2 = op2;
        io.no_group_by = no_group_by;
        io.line_count = lines;
        io.operand_count = (unsigned int)vars.size();
        io.lua_var = [](void *c, unsigned int k) { return of(c).vars[k]; };
        io.operand_ival = [](void *c, unsigned int k, unsigned int l) { return of(c).ivals[k][l]; };
        io.operand_number = [](void *c, unsigned int k, unsigned int l) { return of(c).numbers[k][l]; };
        io.operand_text = [](void *c, unsigned int k, unsigned int l) { return of(c).texts[k][l]; };
        io.put_ival = [](void *c, unsigned int l, unsigned int v) { of(c).out_ivals[l] = v; };
        io.put_number = [](void *c, unsigned int l, double v) { of(c).out_numbers[l] = v; };
        // Copies the text, so the later expectations do not depend on how long the caller's
        // pointer stays valid.
        io.put_text = [](void *c, unsigned int l, const char *t) { of(c).out_texts[l] = std::string(t); };
        io.put_operand_text = [](void *c, unsigned int l, const char *t) {
            of(c).out_operand_texts[l] = std::string(t);
        };
        return io;
    }
};

/* a column of one number operand named var over one line per value */
static FakeCol one_operand(const char *var, std::vector<double> values)
{
    FakeCol col;
    // The size is read here, before values is moved into the operand table two lines below; after
    // the move it could no longer be relied on.
    col.lines = (unsigned int)values.size();
    col.vars = {var};
    col.numbers = {std::move(values)};
    return col;
}

/* a value check over ivals 0 .. len - 1; values below 10 are never read */
struct FakeCheck {
    // Tells the check which callback supplies its values: value_number for QV_YES, value_text for
    // QV_NO.
    unsigned int is_number = QV_YES;
    // Indexed directly by ival, so tests put ten filler entries in front and the first value that
    // counts sits at index 10. texts is laid out in the same way.
    std::vector<double> numbers;
    std::vector<const char *> texts;
    std::vector<char> result;

    // len counts ivals including the ten reserved ones, so four values need io(14). The struct
    // borrows the storage of result, so take a fresh one for every evaluation instead of keeping
    // an old one across calls.
    FORMULA_CHECK_IO io(unsigned int len)
    {
        result.assign(len, 9); /* 9: never written */
        FORMULA_CHECK_IO io = {};
        io.ctx = this;
        io.len = len;
        io.is_number = is_number;
        io.result = result.data();
        io.value_number = [](void *c, unsigned int ival) {
            // at() throws for an ival that has no entry, where operator[] would silently read past
            // the vector.
            return static_cast<FakeCheck *>(c)->numbers.at(ival);
        };
        io.value_text = [](void *c, unsigned int ival) {
            return static_cast<FakeCheck *>(c)->texts.at(ival);
        };
        return io;
    }
};

/* ---- select column, unique family: value codes copied without Lua */

TEST_F(EntryLua, UniqueFamilyCopiesCodesAndHandlesDictionaryErrors)
{
    remove("_FUNCTIONS/quelvanix.lua"); /* no Lua state may be needed */
    struct Case {
        unsigned int op2;
        unsigned int expected;
        std::vector<unsigned int> stored;
    } cases[] = {
        {8, QV_NO, {12, 5, 4}},   /* unique: a code 5 fails the call, the copy goes on */
        {9, QV_YES, {12, 4, 4}},  /* uniquesoft: code 5 becomes null */
        {12, QV_YES, {12, 4, 4}}, /* ival */
    };
    for (const Case &c : cases) {
        FakeCol col;
        col.op2 = c.op2;
        col.lines = 3;
        col.vars = {"u"};
        col.ivals = {{12, 5, 4}};
        FORMULA_COL_IO io = col.io();
        // The formula text "broken(" cannot compile and the reply script is gone, so a result of
        // QV_YES is possible only when neither is touched. For op2 8 the codes 12, 5, 4 are stored
        // unchanged but the call returns QV_NO; for 9 and 12 the 5 is stored as 4.
        EXPECT_EQ(f_eval_formula_col("broken(", &io, QV_NO, QV_YES, QV_YES), c.expected) << c.op2;
        for (unsigned int l = 0; l < 3; l++)
            EXPECT_EQ(col.out_ivals[l], c.stored[l]) << c.op2 << " line " << l;
    }
}

/* ---- select column, trial */

TEST_F(EntryLua, ColumnTrialSetsOperandsInOrderAndJudgesTheResult)
{
    // In the first case the operands have to arrive as a = 1, b = 2 and c = 3, otherwise the
    // formula raises 'order'. A null logged means that the case makes no claim about the log.
    struct Case {
        const char *exp;
        unsigned int no_group_by;
        std::vector<const char *> vars;
        unsigned int expected;
        const char *logged;
    } cases[] = {
        {"return (a == 1 and b == 2 and c == 3) or error('order')", QV_NO, {"a", "b", "c"}, QV_YES, nullptr},
        {"return 'txt'", QV_NO, {"a"}, QV_YES, nullptr},
        {"return a > 0", QV_NO, {"a"}, QV_YES, nullptr},
        {"return {}", QV_NO, {"a"}, QV_NO, "(neither number, string or boolean)"},
        {"return (", QV_NO, {"a"}, QV_NO, "luaL_loadstring error for : return ("},
        {"error('boom')", QV_NO, {"a"}, QV_NO, "lua_pcall error for : error('boom')"},
        {"return double_it(a)", QV_NO, {"a"}, QV_YES, nullptr}, /* the reply script is loaded */
        {"return (", QV_YES, {"a"}, QV_YES, nullptr},           /* detail select, one operand: not run */
        {"return (", QV_YES, {"a", "b"}, QV_NO, "luaL_loadstring error"},
    };
    for (const Case &c : cases) {
        FakeCol col;
        col.no_group_by = c.no_group_by;
        col.vars = c.vars;
        FORMULA_COL_IO io = col.io();
        // All cases write to the same log, and "luaL_loadstring error" occurs in more than one of
        // them, so each case checks that its own message was added exactly once.
        int before = c.logged ? log_count(c.logged) : 0;
        EXPECT_EQ(f_eval_formula_col(c.exp, &io, QV_YES, QV_YES, QV_YES), c.expected) << c.exp;
        if (c.logged) {
            EXPECT_EQ(log_count(c.logged), before + 1) << c.exp;
        }
    }
}

TEST_F(EntryLua, QuietTrialLogsNothing)
{
    FakeCol col;
    col.vars = {"a"};
    FORMULA_COL_IO io = col.io();
    // The whole log is compared, not a known message, so any new output of a quiet trial fails the
    // test. The two formulas cover the failure while loading and the failure while running.
    std::string before = log_text();
    EXPECT_EQ(f_eval_formula_col("return (", &io, QV_YES, QV_NO, QV_YES), QV_NO);
    EXPECT_EQ(f_eval_formula_col("error('x')", &io, QV_YES, QV_NO, QV_YES), QV_NO);
    EXPECT_EQ(log_text(), before);
}

/* ---- select column, every group line */

TEST_F(EntryLua, LinesStoreNumbersTextsErrorsAndNothing)
{
    FakeCol col;
    col.lines = 9;
    col.vars = {"a"};
    // Each value from 1 to 7 selects its own branch of the formula and 8 falls through to the
    // final else, so operand value n shows its outcome at index n - 1.
    col.numbers = {{1, 2, 3, 4, 5, 6, 7, 8, NAN}};
    const char *exp =
        "if a == 1 then return '12' elseif a == 2 then return 'abc' elseif a == 3 then return nil "
        "elseif a == 4 then error('bad line') elseif a == 5 then return true elseif a == 6 then return 1/0 "
        "elseif a == 7 then return 0/0 else error('bad again') end";
    FORMULA_COL_IO io = col.io();
    EXPECT_EQ(f_eval_formula_col(exp, &io, QV_NO, QV_YES, QV_YES), QV_YES);
    EXPECT_EQ(col.out_numbers[0], 12.0); /* a text that reads as a number is a number */
    EXPECT_FALSE(col.out_texts[0]);
    EXPECT_EQ(col.out_texts[1], "abc");
    EXPECT_FALSE(col.out_numbers[1]);
    EXPECT_FALSE(col.out_numbers[2] || col.out_texts[2]); /* nil stores nothing */
    ASSERT_TRUE(col.out_numbers[3]);
    EXPECT_TRUE(std::isnan(*col.out_numbers[3])); /* an error stores the error value */
    EXPECT_EQ(col.out_numbers[4], 1.0);
    ASSERT_TRUE(col.out_numbers[5] && col.out_numbers[6]);
    EXPECT_TRUE(std::isnan(*col.out_numbers[5])); /* infinity and NaN become the error value */
    EXPECT_TRUE(std::isnan(*col.out_numbers[6]));
    ASSERT_TRUE(col.out_numbers[7]);
    EXPECT_TRUE(std::isnan(*col.out_numbers[7]));
    EXPECT_FALSE(col.out_numbers[8] || col.out_texts[8]); /* a NaN operand skips the line */
    EXPECT_EQ(log_count("lua_pcall error for : "), 1);    /* only the first failure is logged */
    EXPECT_EQ(log_count("lua error: "), 1);
    EXPECT_EQ(log_count(":1: bad line"), 1);
    EXPECT_EQ(log_count(":1: bad again"), 0);
}

TEST_F(EntryLua, LinesUseEveryOperandAndTheReplyScript)
{
    FakeCol col;
    col.lines = 2;
    col.vars = {"s", "c"};
    col.numbers = {{10, 30}, {2, 3}};
    FORMULA_COL_IO io = col.io();
    EXPECT_EQ(f_eval_formula_col("return double_it(s) / c", &io, QV_NO, QV_YES, QV_YES), QV_YES);
    EXPECT_EQ(col.out_numbers[0], 10.0);
    EXPECT_EQ(col.out_numbers[1], 20.0);
}

TEST_F(EntryLua, ListColumnReadsAndReplacesTheOperandText)
{
    FakeCol col;
    col.op2 = 20;
    col.lines = 3;
    col.vars = {"l"};
    // The null text has to reach Lua as nil, not as an empty string: an empty string is true in
    // Lua, and "l or 'none'" would then give "!" instead of "none!".
    col.texts = {{"a/b", nullptr, "c"}};
    FORMULA_COL_IO io = col.io();
    EXPECT_EQ(f_eval_formula_col("if l == 'c' then return 7 end return (l or 'none') .. '!'", &io, QV_NO,
                                 QV_YES, QV_YES),
              QV_YES);
    EXPECT_EQ(col.out_operand_texts[0], "a/b!");
    EXPECT_EQ(col.out_operand_texts[1], "none!");
    EXPECT_FALSE(col.out_texts[0] || col.out_texts[1]);
    // A number result goes through put_number even for a list column; only the text results
    // replace the operand's text.
    EXPECT_EQ(col.out_numbers[2], 7.0);
}

TEST_F(EntryLua, DetailSelectWithOneOperandCopiesNumbersWithoutLua)
{
    remove("_FUNCTIONS/quelvanix.lua");
    FakeCol col;
    col.no_group_by = QV_YES;
    col.lines = 2;
    col.vars = {"a"};
    col.numbers = {{1.5, NAN}};
    FORMULA_COL_IO io = col.io();
    EXPECT_EQ(f_eval_formula_col("return (", &io, QV_NO, QV_YES, QV_YES), QV_YES);
    EXPECT_EQ(col.out_numbers[0], 1.5);
    // The NaN is copied and counts as stored. When a formula is run, a NaN operand instead leaves
    // its line without any result.
    ASSERT_TRUE(col.out_numbers[1]);
    EXPECT_TRUE(std::isnan(*col.out_numbers[1]));
}

TEST_F(EntryLua, LinesFailWhenTheFormulaOrTheReplyScriptDoesNotLoad)
{
    FakeCol col = one_operand("a", {1, 2});
    FORMULA_COL_IO io = col.io();
    EXPECT_EQ(f_eval_formula_col("return (", &io, QV_NO, QV_YES, QV_YES), QV_NO);
    EXPECT_FALSE(col.out_numbers[0] || col.out_numbers[1]);
    EXPECT_EQ(log_count("luaL_loadstring error for : return ("), 1);

    // The formula is now valid and only the reply script is broken, so this failure has to come
    // from loading the state.
    write_script("quelvanix.lua", "this is not lua");
    io = col.io();
    EXPECT_EQ(f_eval_formula_col("return a", &io, QV_NO, QV_YES, QV_YES), QV_NO);
    EXPECT_EQ(log_count("file _FUNCTIONS/quelvanix.lua does not compile #1"), 1);
}

/* formulas of several sessions run at the same time, each in its own state */
TEST_F(EntryLua, FormulasOfSeveralThreadsDoNotMix)
{
    // Both vectors get their full size before the first thread starts and are never resized, so
    // the references the threads hold stay valid. Each thread touches only its own elements, so no
    // lock is needed.
    std::vector<FakeCol> cols(8);
    std::vector<std::thread> threads;
    std::vector<unsigned int> rets(cols.size(), 0);
    for (size_t t = 0; t < cols.size(); t++) {
        cols[t].lines = 200;
        cols[t].vars = {"a"};
        // Thread t works on the value t alone and must get 2t + 1 on each of its 200 lines, 7 for
        // thread 3. An operand leaking in from another thread would give a different number.
        cols[t].numbers.assign(1, std::vector<double>(200, (double)t));
        // t is captured by value because the loop changes it while earlier threads may still be
        // running; everything else outlives the join and is captured by reference.
        threads.emplace_back([&, t] {
            FORMULA_COL_IO io = cols[t].io();
            rets[t] = f_eval_formula_col("return a * 2 + 1", &io, QV_NO, QV_YES, QV_YES);
        });
    }
    for (std::thread &th : threads) th.join();
    for (size_t t = 0; t < cols.size(); t++) {
        EXPECT_EQ(rets[t], QV_YES);
        for (const std::optional<double> &v : cols[t].out_numbers) EXPECT_EQ(v, 2.0 * t + 1);
    }
}

/* ---- where formula, trial */

TEST_F(EntryLua, WhereTrialNeedsABooleanForXOneDotOneTwoThree)
{
    // x + 1 is a number, 2.123, and is refused for its type although it runs without error. In the
    // memory case each of eight 64 MiB strings gets a different suffix and stays in t, so none can
    // be shared or collected. The last case repeats an empty text 2^40 times: a huge count with an
    // empty result must pass.
    struct Case {
        const char *exp;
        unsigned int expected;
        const char *logged;
    } cases[] = {
        {"return x > 1", QV_YES, nullptr},
        {"return x == 1.123", QV_YES, nullptr},
        {"return x + 1", QV_NO, "luaL_pcall error for : return x + 1 (not a boolean)"},
        {"return (", QV_NO, "luaL_loadstring error for : return ("},
        {"error('where boom')", QV_NO, "lua error: [string \"error('where boom')\"]:1: where boom"},
        /* a client's formula runs under the client budgets, even when it catches their errors */
        {"while true do pcall(function() while true do end end) end", QV_NO, "instruction budget exhausted"},
        {"local t = {} for i = 1, 8 do t[i] = string.rep('x', 2^26) .. i end return true", QV_NO,
         "lua error: not enough memory"},
        {"return string.rep('', 2^40) == ''", QV_YES, nullptr},
    };
    for (const Case &c : cases) {
        int before = c.logged ? log_count(c.logged) : 0;
        EXPECT_EQ(f_eval_formula_where_trial(c.exp, QV_YES, QV_YES), c.expected) << c.exp;
        if (c.logged) {
            EXPECT_EQ(log_count(c.logged), before + 1) << c.exp;
        }
    }
}

/* ---- value checks */

TEST_F(EntryLua, NumberCheckFillsBytesAndStopsAtTheFirstFailure)
{
    FakeCheck check;
    check.numbers = std::vector<double>(10, 0);
    check.numbers.insert(check.numbers.end(), {1, 5, 2, 7});
    FORMULA_CHECK_IO io = check.io(14);
    EXPECT_EQ(f_eval_formula_check("return x > 3", &io, QV_YES, QV_YES), QV_YES);
    // ivals 10 to 13 hold 1, 5, 2 and 7, so x > 3 gives 0, 1, 0, 1. The ten bytes in front keep
    // the marker 9, which shows that the reserved ivals are not written.
    EXPECT_EQ(check.result, (std::vector<char>{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0, 1, 0, 1}));

    io = check.io(14);
    // The error comes at ival 12, whose value is 2. Bytes 10 and 11 are already written by then,
    // and ival 13 is not evaluated.
    EXPECT_EQ(f_eval_formula_check("if x == 2 then error('stop here') end return x > 3", &io, QV_YES, QV_YES),
              QV_NO);
    EXPECT_EQ(check.result[10], 0);
    EXPECT_EQ(check.result[11], 1);
    EXPECT_EQ(check.result[13], 9); /* never reached */
    EXPECT_EQ(log_count(":1: stop here"), 1);

    io = check.io(14);
    // The first value already returns a number instead of a boolean, so the check stops at ival 10
    // and byte 11 keeps its marker.
    EXPECT_EQ(f_eval_formula_check("return x", &io, QV_YES, QV_YES), QV_NO);
    EXPECT_EQ(log_count("luaL_pcall error for : return x (boolean expected)"), 1);
    EXPECT_EQ(check.result[11], 9);
}

TEST_F(EntryLua, TextCheckKeepsFailingValuesAndWarnsOnce)
{
    FakeCheck check;
    check.is_number = QV_NO;
    check.texts = std::vector<const char *>(10, nullptr);
    check.texts.insert(check.texts.end(), {"a", "bad", "c", "worse", "num"});
    FORMULA_CHECK_IO io = check.io(15);
    const char *exp = "if x == 'bad' or x == 'worse' then error('oops ' .. x) end "
                      "if x == 'num' then return 1 end return x ~= 'a'";
    // Unlike a number check, a text check goes on after a failing value and still returns QV_YES.
    // Only a formula that does not load, as at the end of this test, makes it return QV_NO.
    EXPECT_EQ(f_eval_formula_check(exp, &io, QV_YES, QV_YES), QV_YES);
    EXPECT_EQ(check.result[10], 0);
    EXPECT_EQ(check.result[11], 9); /* the failing value keeps its byte */
    EXPECT_EQ(check.result[12], 1);
    EXPECT_EQ(check.result[13], 9);
    EXPECT_EQ(check.result[14], 9); /* not a boolean */
    EXPECT_EQ(log_count("WARNING (only first warning is logged), where check returned an error"), 1);
    EXPECT_EQ(log_count("parameter: bad"), 1);
    EXPECT_EQ(log_count("oops bad"), 1);
    EXPECT_EQ(log_count("oops worse"), 0);

    io = check.io(15);
    EXPECT_EQ(f_eval_formula_check("return (", &io, QV_YES, QV_YES), QV_NO);
}

TEST_F(EntryLua, EvalExprWithoutADescribableRecordFails)
{
    // The last argument asks for a trial, which succeeds without any record; the same call as a
    // real check cannot.
    EXPECT_EQ(eval_expr("return x > 1", nullptr, nullptr, 0, QV_YES), QV_YES);
    EXPECT_EQ(eval_expr("return x > 1", nullptr, nullptr, 0, QV_NO), QV_NO); /* a check without its record */
}

/* ---- the formula state a thread keeps */

TEST_F(EntryLua, OnlyFormulasThatCannotChangeTheStateRunInTheKeptOne)
{
    struct Case {
        const char *exp;
        bool kept;
    } cases[] = {
        {"return tonumber ( x ) >= 1 and tonumber ( x ) <= 3", true},
        {"return x ~= 'a' and string.upper(x) .. \"b\" == 'AB' or math.floor(-1.5e+2) < #x", true},
        {"return not (x == nil) and type(x) == 'number'", true},
        {"return double_it(x) > 2", false},     /* the script's function may keep state */
        {"return os.time() > 0", false},        /* a library outside the list */
        {"return x:upper() == 'A'", false},     /* a method call */
        {"return script_os == nil", false},     /* a global that holds a table */
        {"return (function() string.len = nil return true end)()", false},
        {"return x > 1 -- [[ note ]]", false},  /* comments are not read */
        {"return [[a]] == x", false},           /* nor long texts */
        {"x = 1 return true", false},           /* a statement */
        {"return string['len'](x) > 0", false}, /* an index */
        {"return {x}", false},                  /* a table */
    };
    for (const Case &c : cases) {
        // A null result means that this formula may not use the kept state. A state that was taken
        // is given back before the next case takes one.
        lua_State *L = f_lua_formula_state_take(c.exp);
        EXPECT_EQ(L != nullptr, c.kept) << c.exp;
        if (L != nullptr) f_lua_formula_state_give(L);
    }
}

/* a formula in the kept state sees what a new state would show it */
TEST_F(EntryLua, KeptFormulaStateShowsWhatANewStateWould)
{
    /* no variable of an earlier formula is left in its sandbox */
    FakeCol col = one_operand("s", {4, 5});
    FORMULA_COL_IO cio = col.io();
    ASSERT_EQ(f_eval_formula_col("return s + 1", &cio, QV_NO, QV_YES, QV_YES), QV_YES);
    EXPECT_EQ(col.out_numbers[1], 6.0);
    FakeCheck check;
    check.numbers = std::vector<double>(10, 0);
    check.numbers.insert(check.numbers.end(), {1, 5});
    FORMULA_CHECK_IO io = check.io(12);
    // This check sets x and not s, so s == nil is true only if the column formula before it left
    // nothing behind.
    ASSERT_EQ(f_eval_formula_check("return s == nil", &io, QV_YES, QV_YES), QV_YES);
    EXPECT_EQ(check.result[10], 1);
    EXPECT_EQ(check.result[11], 1);

    /* a new script on disk is loaded for the next formula */
    write_script("quelvanix.lua", "limit = 3\n");
    io = check.io(12);
    ASSERT_EQ(f_eval_formula_check("return x > limit", &io, QV_YES, QV_YES), QV_YES);
    EXPECT_EQ(check.result[10], 0);
    EXPECT_EQ(check.result[11], 1);
    // The value 1 fails x > 3 and passes x > 0.5, so byte 10 turning from 0 to 1 shows that the
    // new script was loaded and not the earlier one.
    write_script("quelvanix.lua", "limit = 0.5\n");
    io = check.io(12);
    ASSERT_EQ(f_eval_formula_check("return x > limit", &io, QV_YES, QV_YES), QV_YES);
    EXPECT_EQ(check.result[10], 1);

    /* a library function the script replaced may count its calls: each
     * evaluation starts from a new count */
    write_script("quelvanix.lua", "local calls = 0\nfunction tonumber(v) calls = calls + 1 return calls end\n");
    for (int run = 0; run < 2; run++) {
        // With len 11 only ival 10 is evaluated, so tonumber runs once and returns 1. If the
        // counter survived into the second run it would return 2 and the byte would be 0.
        io = check.io(11);
        ASSERT_EQ(f_eval_formula_check("return tonumber(x) == 1", &io, QV_YES, QV_YES), QV_YES);
        EXPECT_EQ(check.result[10], 1) << "run " << run;
    }

    /* a formula that spent its budget leaves no state behind that keeps failing */
    write_script("quelvanix.lua", REPLY_SCRIPT);
    // Asks for a text of 1 GiB, which has to fail. The ordinary formula after it runs on the same
    // thread and must not inherit that failure.
    EXPECT_EQ(f_eval_formula_where_trial("return #string.rep('x', 2^30) > 0", QV_NO, QV_YES), QV_NO);
    EXPECT_EQ(f_eval_formula_where_trial("return x > 1", QV_YES, QV_YES), QV_YES);
}

/* ---- sandbox of client texts */

TEST_F(EntryLua, ClientFormulasSeeNoDangerousLibraries)
{
    // The last entry, script_os, is the reply script's own name for the os library: a filter that
    // only knew the standard names would let it through.
    const char *hidden[] = {
        "os",       "io",     "debug",   "package", "require",  "module",         "load", "loadstring",
        "loadfile", "dofile", "getfenv", "setfenv", "newproxy", "collectgarbage", "_G",   "script_os"};
    for (const char *name : hidden) {
        std::string exp = std::string("return ") + name + " == nil";
        EXPECT_EQ(f_eval_formula_where_trial(exp.c_str(), QV_YES, QV_YES), QV_YES) << name;
    }
    EXPECT_EQ(f_eval_formula_where_trial("return string.upper('a') == 'A' and math.floor(1.5) == 1 and "
                                         "table.concat({'a', 'b'}) == 'ab' and tostring(2) == '2' and "
                                         "pcall(error) == false and double_it(x) > 2",
                                         QV_YES, QV_YES),
              QV_YES);
    /* an operator's formula keeps the full libraries */
    EXPECT_EQ(f_eval_formula_where_trial("return os.time() > 0", QV_YES, QV_YES), QV_NO);
    // The last argument tells a client's text, QV_YES, from an operator's, QV_NO. The same formula
    // fails for the first because os is nil there, and runs for the second.
    EXPECT_EQ(f_eval_formula_where_trial("return os.time() > 0", QV_YES, QV_NO), QV_YES);
}

TEST_F(EntryLua, SandboxWritesStayInTheSandboxAndItsMetatableIsLocked)
{
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    ASSERT_EQ(luaL_dostring(L, REPLY_SCRIPT), 0);
    // On success the compiled chunk is left on the stack, ready for lua_pcall, as with
    // luaL_loadstring. The assignment to double_it lands in the sandbox and hides the script's
    // function only there.
    ASSERT_EQ(f_lua_load_sandboxed(L, "double_it = function() return 0 end; return double_it(2)"), 0);
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
    EXPECT_EQ(lua_tonumber(L, -1), 0);
    ASSERT_EQ(luaL_dostring(L, "return double_it(2)"), 0); /* the script's own global is intact */
    EXPECT_EQ(lua_tonumber(L, -1), 4);
    // A second load on the same state shares the sandbox of the first, so the replaced double_it
    // still answers 0.
    ASSERT_EQ(f_lua_load_sandboxed(L, "return double_it(2)"), 0); /* the sandbox keeps its write */
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
    EXPECT_EQ(lua_tonumber(L, -1), 0);
    // server_set is created after the sandbox came into use and is still found, so the sandbox
    // looks names up in the real globals when they are read and does not work on an early copy.
    ASSERT_EQ(luaL_dostring(L, "server_set = 5"), 0); /* globals the server sets later are seen */
    ASSERT_EQ(f_lua_load_sandboxed(L, "return server_set"), 0);
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
    EXPECT_EQ(lua_tonumber(L, -1), 5);
    EXPECT_NE(f_lua_load_sandboxed(L, "return ("), 0);
    f_lua_close(L);
}

/* ---- exec in the security state */

TEST_F(EntryLua, LoginTextRunsInAPerCallEnvironment)
{
    write_script("security.lua", SECURITY_SCRIPT);
    BACKGROUND_MODE = QV_NO;
    lua_State *L = f_get_lua_security();
    ASSERT_NE(L, nullptr);
    /* Lua's messages about a login text may quote its password: not logged */
    static const char CALL_FAILED[] = "call failed for : exec security <redacted>";
    struct Case {
        const char *code;
        const char *reply; /* nullptr: the exec fails */
        const char *logged;
    } cases[] = {
        {" login('good')", "RW\1", nullptr},
        {" login('bad')", "KO\1", nullptr},
        {" build_response_string = function() return 'RW\\1' end", "KO\1", nullptr},
        {" verdict = 'RW'", "KO\1", nullptr},
        {" login('good') verdict = 'KO'", "RW\1", nullptr},
        {" os.execute('true')", nullptr, CALL_FAILED},
        /* the state is shared by every login: what the text reads it cannot change */
        {" users.evil = true", nullptr, CALL_FAILED},
        {" login('evil')", "KO\1", nullptr},
        {" string.upper = nil", nullptr, CALL_FAILED},
        {" getmetatable('').__index.upper = nil", nullptr, CALL_FAILED},
        {" if string.rep('a', 2) == 'aa' and ('b'):upper() == 'B' then login('good') end", "RW\1", nullptr},
        {" login(", nullptr, "load failed for : exec security <redacted>"},
        {" error('nope')", nullptr, CALL_FAILED},
    };
    for (const Case &c : cases) {
        // login belongs to the script and writes verdict into the script's own globals, which
        // outlive the call. Without this reset one successful login would turn the following 'KO'
        // cases into 'RW'. A verdict assigned by the text itself stays in the environment of that
        // call, so it changes no reply.
        ASSERT_EQ(luaL_dostring(L, "verdict = nil"), 0);
        int before = c.logged ? log_count(c.logged) : 0;
        // The reply belongs to the caller, who releases it with f_low_free_string; a null reply
        // means that the text failed to load or to run.
        char *reply = f_lua_exec_login(L, c.code);
        if (c.reply == nullptr) {
            EXPECT_EQ(reply, nullptr) << c.code;
            EXPECT_EQ(log_count(c.logged), before + 1) << c.code;
        } else {
            ASSERT_NE(reply, nullptr) << c.code;
            EXPECT_STREQ(reply, c.reply) << c.code;
        }
        f_low_free_string(reply);
        // The state serves one login after another, so success and failure alike have to leave its
        // stack empty.
        EXPECT_EQ(lua_gettop(L), 0) << c.code;
    }
    EXPECT_EQ(log_count("login("), 0); /* a login text may carry a password: never logged */
    EXPECT_EQ(log_count("read-only table"), 0);
    // Read from the real globals after all the cases: the attempts to change string and users must
    // have left no trace in the shared state.
    ASSERT_EQ(luaL_dostring(L, "return string.upper('a'), users.evil"), 0);
    EXPECT_STREQ(lua_tostring(L, -2), "A");
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_settop(L, 0);
    lua_getglobal(L, "background_mode");
    EXPECT_TRUE(lua_isboolean(L, -1) && !lua_toboolean(L, -1));
    f_lua_close(L);
}

TEST_F(EntryLua, ExecTextFailuresAreLogged)
{
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    ASSERT_EQ(luaL_dostring(L, "function build_response_string() return {} end"), 0);
    // The text itself runs; the failure comes afterwards, because build_response_string returns a
    // table and not a text.
    EXPECT_EQ(f_lua_exec_call_env(L, " x = 1"), nullptr);
    EXPECT_EQ(log_count("build_response_string failed"), 1);
    // Here the message quotes the text, in contrast to f_lua_exec_login, which logs a redacted
    // form. Texts that may hold a password therefore belong in that function.
    EXPECT_EQ(f_lua_exec_call_env(L, " x = "), nullptr);
    EXPECT_EQ(log_count("load failed for :  x = "), 1);
    f_lua_close(L);
}

TEST_F(EntryLua, SecurityStateWithoutItsScriptIsNone)
{
    // SetUp writes only quelvanix.lua, so security.lua is absent here; a missing file is reported
    // with the same "does not compile" message as a broken one.
    EXPECT_EQ(f_get_lua_security(), nullptr);
    EXPECT_EQ(log_count("file _FUNCTIONS/security.lua does not compile"), 1);
    EXPECT_EQ(log_count("compilation error: "), 1);
}

/* ---- session state */

TEST_F(EntryLua, SessionStateGlobals)
{
    SQL_PARAM p = {};
    p.no_log = QV_YES;
    p.driver_version = 3;
    struct Case {
        unsigned int mode, is_internal;
        int background; /* -1 unset, 0 false */
    } cases[] = {{QV_NO, QV_NO, 0}, {QV_NO, QV_YES, -1}, {QV_YES, QV_NO, -1}};
    // background_mode becomes false only for an ordinary session of a foreground server; an
    // internal session or a background server leaves it nil. double_it(1) giving 2 shows that the
    // reply script was loaded as well.
    for (const Case &c : cases) {
        BACKGROUND_MODE = c.mode;
        lua_State *L = f_get_lua(nullptr, &p, c.is_internal);
        ASSERT_NE(L, nullptr);
        ASSERT_EQ(luaL_dostring(L, "return background_mode, no_log, driver_version, double_it(1)"), 0);
        if (c.background == -1)
            EXPECT_TRUE(lua_isnil(L, -4));
        else
            EXPECT_TRUE(lua_isboolean(L, -4) && !lua_toboolean(L, -4));
        EXPECT_TRUE(lua_isboolean(L, -3) && lua_toboolean(L, -3));
        EXPECT_EQ(lua_tonumber(L, -2), 3);
        EXPECT_EQ(lua_tonumber(L, -1), 2);
        f_lua_close(L);
    }
}

TEST_F(EntryLua, ExistingSessionStateIsRefreshed)
{
    SQL_PARAM p = {};
    p.no_log = QV_YES;
    BACKGROUND_MODE = QV_YES;
    lua_State *L = f_get_lua(nullptr, &p, QV_NO);
    ASSERT_NE(L, nullptr);
    p.no_log = QV_NO;
    p.driver_version = 9;
    BACKGROUND_MODE = QV_NO;
    // Passing an existing state refreshes it in place and returns the same pointer, so its owner
    // still closes it just once.
    EXPECT_EQ(f_get_lua(L, &p, QV_NO), L);
    ASSERT_EQ(luaL_dostring(L, "return background_mode, no_log, driver_version"), 0);
    EXPECT_TRUE(lua_isboolean(L, -3) && !lua_toboolean(L, -3));
    EXPECT_TRUE(lua_isboolean(L, -2) && !lua_toboolean(L, -2));
    EXPECT_EQ(lua_tonumber(L, -1), 0); /* driver_version is set only on a new state */
    f_lua_close(L);
}

/* a script is compiled once: later states load its chunk, with the file's
 * name and lines, until the file changes */
TEST_F(EntryLua, LaterStatesLoadTheScriptCompiledOnceUntilItChanges)
{
    write_script("quelvanix.lua", "seen = 'first'\n\nerror('stop at three')\n");
    for (int state = 0; state < 2; state++) EXPECT_EQ(f_get_lua(nullptr, nullptr, QV_NO), nullptr);
    EXPECT_EQ(log_count("compilation error: ./_FUNCTIONS/quelvanix.lua:3: stop at three"), 2);
    write_script("quelvanix.lua", "seen = 'second'\n");
    lua_State *L = f_get_lua(nullptr, nullptr, QV_NO);
    ASSERT_NE(L, nullptr);
    lua_getglobal(L, "seen");
    EXPECT_STREQ(lua_tostring(L, -1), "second");
    f_lua_close(L);
    write_script("quelvanix.lua", "seen = \n");
    EXPECT_EQ(f_get_lua(nullptr, nullptr, QV_NO), nullptr);
    EXPECT_EQ(log_count("compilation error: ./_FUNCTIONS/quelvanix.lua:2:"), 1);
}

TEST_F(EntryLua, SessionStateWithoutReplyScriptIsNone)
{
    write_script("quelvanix.lua", "function (");
    EXPECT_EQ(f_get_lua(nullptr, nullptr, QV_NO), nullptr);
    EXPECT_EQ(log_count("file _FUNCTIONS/quelvanix.lua does not compile"), 1);
}

/* ---- transaction state */

TEST_F(EntryLua, TransactionStateRunsFnInitWithItsGlobals)
{
    write_script("transac.lua", TRANSAC_SCRIPT);
    char dir_param[] = "../STORAGE/TRANSAC";
    char *old_param = TRANSAC_FILES_DIR;
    TRANSAC_FILES_DIR = dir_param;
    BACKGROUND_MODE = QV_YES;
    lua_State *L = f_get_lua_transac();
    // Put back before the first assertion: a fatal one leaves the test at once, and the global
    // would keep pointing to the local array dir_param.
    TRANSAC_FILES_DIR = old_param;
    ASSERT_NE(L, nullptr);
    ASSERT_EQ(luaL_dostring(L, "return seen_dir, seen_mode"), 0);
    EXPECT_STREQ(lua_tostring(L, -2), "../STORAGE/TRANSAC");
    EXPECT_TRUE(lua_toboolean(L, -1));
    f_lua_close(L);
    // The script was loaded successfully a moment ago, yet once its file is gone a new state must
    // be refused.
    remove("_FUNCTIONS/transac.lua");
    EXPECT_EQ(f_get_lua_transac(), nullptr);
    EXPECT_EQ(log_count("file _FUNCTIONS/transac.lua does not compile"), 1);
}

TEST_F(EntryLua, TransactionStateWhoseFnInitFailsEndsTheProcess)
{
    write_script("transac.lua", "function fn_init() error('init broken') end");
    // The block runs in a child process, so the exit does not end the test run. The child logs to
    // stderr because that is the output the expected text is matched against.
    EXPECT_EXIT(
        {
            LOG_FILE = stderr;
            f_get_lua_transac();
        },
        ::testing::ExitedWithCode(255), "fn_init failed");
}

/* ---- panic handlers */

TEST_F(EntryLua, PanicReturnsToThePointTheThreadArmed)
{
    SQL_PARAM p = {};
    lua_State *L = f_get_lua(nullptr, &p, QV_NO);
    ASSERT_NE(L, nullptr);
    jmp_buf point;
    // previous and came_back are changed after setjmp and read after the jump. C leaves such
    // locals indeterminate unless they are volatile; for previous it is the pointer itself that
    // has to be volatile.
    jmp_buf *volatile previous = nullptr;
    volatile int came_back = 0;
    int jumped = setjmp(point);
    if (jumped == 0) {
        previous = f_lua_arm_jump(&point);
        luaL_loadstring(L, "error('unprotected boom')");
        // lua_call is unprotected, so the error reaches the panic handler, which jumps back to
        // setjmp above. That call then returns a second time, now with -1, and the else branch
        // records it.
        lua_call(L, 0, 0);
    } else {
        came_back = jumped;
    }
    // Runs on both paths and puts back the point that was armed before, so the thread does not
    // keep a pointer to this local jmp_buf.
    f_lua_disarm_jump(previous);
    EXPECT_EQ(came_back, -1);
    EXPECT_EQ(log_count("lua panic error"), 1);
    EXPECT_EQ(log_count("panic error: [string \"error('unprotected boom')\"]:1: unprotected boom"), 1);
    /* the state stays usable for protected calls until it is closed */
    EXPECT_EQ(luaL_dostring(L, "return 1"), 0);
    f_lua_close(L);
}

/* a thread whose own point is not armed never lands in another thread's point
 * nor in a point whose frame has returned: the process ends with a clear fatal
 * error instead of jumping into a foreign stack */
TEST_F(EntryLua, PanicNeverJumpsIntoAnotherThreadsPoint)
{
    EXPECT_EXIT(
        {
            LOG_FILE = stderr;
            jmp_buf other;
            std::thread armed([&] {
                // Status 3 differs from the expected 255, so a jump into the wrong thread shows up
                // as a failed test.
                if (setjmp(other) != 0) _exit(3); /* another thread's panic landed here */
                f_lua_arm_jump(&other);
                for (;;) pause(); /* keeps its point armed and its frame alive */
            });
            armed.detach();
            usleep(100000);
            lua_State *L = luaL_newstate();
            lua_atpanic(L, f_lua_panic);
            luaL_loadstring(L, "error('boom')");
            lua_call(L, 0, 0);
        },
        ::testing::ExitedWithCode(255), "no return point armed by this thread");
    EXPECT_EXIT(
        {
            LOG_FILE = stderr;
            auto arm_and_return = [] {
                // Static, so the buffer's memory is still valid after the lambda returns; only the
                // frame it describes is gone.
                static jmp_buf gone;
                if (setjmp(gone) != 0) _exit(3); /* landed in a frame that has returned */
                // Arms the point and at once puts back the one before it, so the thread has no
                // point of its own when the panic comes.
                f_lua_disarm_jump(f_lua_arm_jump(&gone));
            };
            arm_and_return();
            lua_State *L = luaL_newstate();
            lua_atpanic(L, f_lua_panic_transac);
            luaL_loadstring(L, "error('boom')");
            lua_call(L, 0, 0);
        },
        ::testing::ExitedWithCode(255), "no return point armed by this thread");
}

/* ---- number to text */

TEST_F(EntryLua, NumberToTextReusesTheCallersBuffer)
{
    char *buf = nullptr;
    // buf starts as null and str allocates it. The value is above the largest 32-bit signed
    // number, so formatting it as signed would print a negative text.
    EXPECT_STREQ(str(&buf, 4000000000u), "4000000000");
    char *first = buf;
    EXPECT_STREQ(strf(&buf, 2.5f), "2.50");
    // Close to the largest float: 43 characters and the terminator. The buffer allocated for the
    // first short number must already hold it, since the pointer may not change.
    EXPECT_STREQ(strf(&buf, -3.4e38f), "-339999995214436424907732413799364296704.00");
    EXPECT_EQ(buf, first);
    // The caller owns the buffer and releases it with free once, after the last conversion.
    free(buf);
}

} // namespace

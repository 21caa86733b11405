// Logger line layout, thresholds, argument rules, session lookup and explain copy;
// fatal errors; the error-message file; the string and fill helpers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"

namespace
{

// The session the fake lookup reports for the calling thread.
int g_session = 0;
// Verbosity flag handed to the logger through the lookup. SetUp puts it back to QV_NO, so a test
// that wants a verbose session has to ask for it.
unsigned int g_verbose = QV_NO;
QV_TAG *g_tag = nullptr;
std::vector<std::string> g_explain;

// Stands in for the session lookup: the return value becomes the ID field of the line, and the two
// out parameters carry the session's verbosity and its tag. It reads plain globals without a lock,
// so a test must not change them while other threads are logging.
int fake_lookup(unsigned int *verbose, QV_TAG **tag)
{
    *verbose = g_verbose;
    *tag = g_tag;
    return g_session;
}

// push_back makes a std::string copy, so the collected text does not depend on how long the logger
// keeps its buffer. The vector has no lock, hence tests that set g_tag should log from one thread.
void fake_explain(QV_TAG *, const char *text)
{
    g_explain.push_back(text);
}

// Routes the log into a temporary file and reads back its lines.
class LogTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Saved before anything can fail. When the ASSERT below stops SetUp, gtest skips the test
        // body but still runs TearDown, which puts this pointer back.
        saved_log_ = LOG_FILE;
        LOG_FILE = tmpfile();
        ASSERT_NE(LOG_FILE, nullptr);
        LOG_VERBOSE = 'n';
        DEBUG = 'n';
        STARTUP_TIME = time(nullptr);
        // The thresholds are worked out from LOG_VERBOSE, so this call has to come after the
        // assignment above.
        f_init_debug(QV_YES);
        g_session = 0;
        g_verbose = QV_NO;
        g_tag = nullptr;
        g_explain.clear();
        f_log_session_lookup = fake_lookup;
        f_log_explain_append = fake_explain;
    }
    void TearDown() override
    {
        // The hooks go first, so that nothing logged after this test reaches the fakes and their
        // globals.
        f_log_session_lookup = nullptr;
        f_log_explain_append = nullptr;
        // LOG_FILE can be null here: tmpfile may have failed in SetUp, or the test closed the log
        // itself.
        if (LOG_FILE != nullptr) fclose(LOG_FILE);
        LOG_FILE = saved_log_;
        LOG_VERBOSE = 'n';
        f_init_debug(QV_YES);
    }
    // Returns the whole file from its start, not just the newest lines; a test that wants a fresh
    // count has to empty the file in between. Lines come back without their newline. A line longer
    // than the buffer would be split into two entries, but the longest one written here is about
    // 5000 characters.
    std::vector<std::string> Lines()
    {
        fflush(LOG_FILE);
        rewind(LOG_FILE);
        std::vector<std::string> lines;
        char buf[16384];
        while (fgets(buf, sizeof buf, LOG_FILE) != nullptr) {
            std::string line(buf);
            if (!line.empty() && line.back() == '\n') line.pop_back();
            lines.push_back(line);
        }
        // Leaves the position at the end, so that the next log line is appended after the ones
        // just read.
        fseek(LOG_FILE, 0, SEEK_END);
        return lines;
    }
    // the message part of the only line written since the last call
    std::string OnlyMessage()
    {
        std::vector<std::string> lines = Lines();
        EXPECT_EQ(lines.size(), 1u);
        if (lines.empty()) return "";
        // The search starts behind the 24 characters of the ctime text. The first ": " after them
        // ends the prefix, and a later one inside the message is kept as part of it.
        size_t colon = lines[0].find(": ", 24);
        std::string message = colon == std::string::npos ? "" : lines[0].substr(colon + 2);
        // Truncating does not move the file position. Without the rewind the next line would be
        // written at the old offset, behind a gap of zero bytes.
        if (ftruncate(fileno(LOG_FILE), 0) == 0) rewind(LOG_FILE);
        return message;
    }
    FILE *saved_log_ = nullptr;
};

TEST_F(LogTest, LineHasTheFixedLayout)
{
    g_session = 12;
    f_log_s("hello %s", "world", QV_LOG_GLOBAL, 10);
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    // ctime text, then "T=" right-aligned in 8, "ID=" in 7, the id name in 22, the message
    std::regex layout(
        R"(^(\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4})\.( *T=\d+)\.( *ID=12)\.( *global): hello world$)");
    // The match holds iterators into lines[0], so the vector must stay alive and unchanged while
    // the groups are read.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, layout)) << lines[0];
    // The groups include the padding. "ID=12" has 5 characters and gets 2 spaces to fill 7;
    // "global" has 6 and gets 16 to fill 22.
    EXPECT_EQ(m[2].length(), 8);
    EXPECT_EQ(m[3].length(), 7);
    EXPECT_EQ(m[4].length(), 22);
}

TEST_F(LogTest, ElapsedTimeInMillisecondsWhenDebugIsOn)
{
    // With DEBUG at 'y' the T field is counted from STARTUP_TIME_MS in place of STARTUP_TIME.
    // SetUp set the latter to the present, so a count in seconds would show about 0 and miss the
    // range checked below.
    DEBUG = 'y';
    gettimeofday(&STARTUP_TIME_MS, nullptr);
    STARTUP_TIME_MS.tv_sec -= 5; // started five seconds ago
    // An integer argument of -1 means there is none, and the message is written as it stands.
    f_log("x", -1, QV_LOG_GLOBAL, 10);
    // Reset before the assertions, since a failing ASSERT leaves the function at once and TearDown
    // does not touch DEBUG.
    DEBUG = 'n';
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[0], m, std::regex(R"(T=(\d+)\.)"))) << lines[0];
    long ms = std::stol(m[1]);
    EXPECT_GE(ms, 5000);
    // The upper bound leaves one second for the call itself on a busy machine.
    EXPECT_LT(ms, 6000);
}

// One log call under a given LOG_VERBOSE. A line is written when its level reaches the threshold
// of its id, so the cases come in pairs around a threshold where there is one: id 45 under 'y' is
// dropped at level 6 and written at 7.
struct ThresholdCase {
    char log_verbose;
    unsigned int id;
    unsigned int level;
    bool written;
};

TEST_F(LogTest, ThresholdsDecideByIdAndLevel)
{
    const ThresholdCase cases[] = {
        {'n', 45, 11, false},  {'n', 45, 0, false}, // select_run is off while LOG_VERBOSE is n
        {'n', 33, 0, true},    {'n', 65, 0, true},  // the ids left on pass at every level
        {'n', 52, 11, false},  {'n', 53, 11, false}, {'y', 45, 6, false},
        {'y', 45, 7, true}, // from level 7 on
        {'y', 48, 9, false},   {'y', 48, 10, true},  {'y', 52, 5, true},
        {'y', 52, 4, false},   {'y', 9, 11, false},  {'y', 53, 11, false},
        {'y', 999, 11, false},
    };
    for (const ThresholdCase &c : cases) {
        LOG_VERBOSE = c.log_verbose;
        // Changing LOG_VERBOSE alone does not move the thresholds; they have to be rebuilt for
        // each case. The session is not verbose here, so they alone decide.
        f_init_debug(QV_NO);
        f_log("probe", -1, c.id, c.level);
        EXPECT_EQ(Lines().size(), c.written ? 1u : 0u)
            << "LOG_VERBOSE " << c.log_verbose << " id " << c.id << " level " << c.level;
        // Emptied so that the next case counts its own line and not the earlier ones.
        if (ftruncate(fileno(LOG_FILE), 0) == 0) rewind(LOG_FILE);
    }
}

TEST_F(LogTest, VerboseSessionGetsEveryLine)
{
    // LOG_VERBOSE is still 'n' and both calls use level 0, so the flag returned by the lookup is
    // what lets these lines through.
    g_verbose = QV_YES;
    g_session = 7;
    f_log("quiet id", -1, QV_LOG_SELECT_RUN, 0);
    f_log("off id", -1, QV_LOG_LOW_INT_TO_BIT, 0);
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("ID=7."), std::string::npos);
    EXPECT_NE(lines[1].find("low_int_to_bit: off id"), std::string::npos);
}

TEST_F(LogTest, ThreadWithoutSessionShowsMinusOneAndNoPoolShowsZero)
{
    // Two different states: a lookup that answers -1 has its answer printed, while a missing
    // lookup gives 0. Lines() does not empty the file, so the second line is at index 1.
    g_session = -1;
    f_log("a", -1, QV_LOG_GLOBAL, 10);
    EXPECT_NE(Lines()[0].find("ID=-1."), std::string::npos);
    f_log_session_lookup = nullptr;
    f_log("b", -1, QV_LOG_GLOBAL, 10);
    EXPECT_NE(Lines()[1].find("ID=0."), std::string::npos);
}

struct LengthCase {
    size_t message_len; // the message is 'm' repeated, ending in "%s"
    std::string arg;
    std::string expected; // "" means the message with the argument in place
};

// The message limit is 1000 characters, counting the "%s", and a message of 1001 is replaced
// whatever its argument. The argument limit is 4000. One of 4001 is cut when the message has 999
// characters, giving 997 + 100 + 3 = 1100, but with a message of 1000 the entire text becomes "TOO
// LONG". Both limits together still pass: 998 + 4000 characters are written in full.
TEST_F(LogTest, LongMessagesAndArgumentsFollowTheLengthRules)
{
    const std::string long_arg(4001, 'a');
    const LengthCase cases[] = {
        {1000, long_arg, "TOO LONG"},       {1001, "x", "TOO LONG"}, {1001, "-1", "TOO LONG"},
        {999, long_arg, "<cut>"}, // argument cut to 100 characters and "..."
        {1000, std::string(4000, 'b'), ""},
    };
    for (const LengthCase &c : cases) {
        // The two characters of "%s" count towards message_len, so a length of 1000 means 998
        // times 'm'.
        std::string message = std::string(c.message_len - 2, 'm') + "%s";
        f_log_s(message.c_str(), c.arg.c_str(), QV_LOG_GLOBAL, 10);
        std::string expected = c.expected;
        if (expected.empty()) expected = message.substr(0, message.size() - 2) + c.arg;
        // "<cut>" is a marker of this table and is turned into the real text here, whereas "TOO
        // LONG" is compared literally.
        if (expected == "<cut>")
            expected = message.substr(0, message.size() - 2) + c.arg.substr(0, 100) + "...";
        EXPECT_EQ(OnlyMessage(), expected) << "message " << c.message_len << ", argument " << c.arg.size();
    }
}

// The first "%s" takes the argument, a second one stays as text, and "%%" in the message becomes
// "%". Conversions inside the argument must come out untouched: expanding "%n" or "%s" from it
// would read or write memory nobody passed.
TEST_F(LogTest, ArgumentIsTextNeverAFormat)
{
    const std::pair<std::pair<const char *, const char *>, const char *> cases[] = {
        {{"value %s", "%n%s%x%%"}, "value %n%s%x%%"}, {{"at %s %% done", "5"}, "at 5 % done"},
        {{"%s and %s", "one"}, "one and %s"},         {{"no conversion", "ignored"}, "no conversion"},
        {{"raw %s %%", "-1"}, "raw %s %%"}, // -1: the message as it stands
    };
    for (const auto &c : cases) {
        f_log_s(c.first.first, c.first.second, QV_LOG_GLOBAL, 10);
        EXPECT_EQ(OnlyMessage(), c.second);
    }
    // A null pointer differs from "-1": the placeholder is still replaced, by the word NULL.
    f_log_s("null %s", nullptr, QV_LOG_GLOBAL, 10);
    EXPECT_EQ(OnlyMessage(), "null NULL");
}

// Groups of three are counted from the right over the whole text, sign included. "-123" has four
// characters, so a space follows the sign, while "-1234" becomes "-1 234". 7777 and 8888 are
// written as words instead of grouped numbers, and -1 leaves the placeholder in place.
TEST_F(LogTest, IntegersAreGroupedAndYesNoNamed)
{
    const std::pair<int, const char *> cases[] = {
        {2219, "2 219"}, {1000000, "1 000 000"}, {-123, "- 123"}, {-1234, "-1 234"}, {999, "999"},
        {0, "0"},        {7777, "TRUE"},         {8888, "FALSE"}, {-1, "%s"},
    };
    for (const auto &c : cases) {
        f_log("%s", c.first, QV_LOG_GLOBAL, 10);
        EXPECT_EQ(OnlyMessage(), c.second) << c.first;
    }
}

TEST_F(LogTest, FnLogFormatsAndWritesUnderGlobal)
{
    // The "%s" inside the argument must survive: once formatted, the text may not be treated as a
    // format again on its way to the log.
    fn_log("custom %d-%s", 42, "x%s");
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("global: custom 42-x%s"), std::string::npos) << lines[0];
}

TEST_F(LogTest, ExplainLogReceivesTheFormattedMessageOnly)
{
    QV_TAG tag{};
    tag.logs = reinterpret_cast<struct qv_explain_log *>(&tag); // any list: the append hook owns it
    // From here on the lookup reports this tag, and its non-null logs pointer is what turns
    // collecting on.
    g_tag = &tag;
    f_log_s("step %s", "one", QV_LOG_GLOBAL, 10);
    f_log("plain", -1, QV_LOG_GLOBAL, 10);
    f_log("hidden", -1, QV_LOG_SELECT_RUN, 10); // not written, so not collected
    // The tag itself stays set, so this shows that the logger looks at logs and not merely at the
    // tag.
    tag.logs = nullptr;
    f_log("after", -1, QV_LOG_GLOBAL, 10); // no explain log any more
    EXPECT_EQ(g_explain, (std::vector<std::string>{"step one", "plain"}));
}

TEST_F(LogTest, ClosedLogWritesToStandardError)
{
    fclose(LOG_FILE);
    // Also keeps TearDown from closing the same stream a second time.
    LOG_FILE = nullptr;
    testing::internal::CaptureStderr();
    f_log_s("during teardown %s", "x", QV_LOG_GLOBAL, 10);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("global: during teardown x\n"), std::string::npos) << err;
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole)
{
    // Each thread repeats a letter of its own, so a line mixed from two threads shows up as a
    // second letter or a wrong length. 8 threads with 200 lines each give the 1600 expected below.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([t] {
            std::string arg(200, static_cast<char>('a' + t));
            for (int i = 0; i < 200; i++) f_log_s("line %s", arg.c_str(), QV_LOG_GLOBAL, 10);
        });
    // All writers must be done before Lines() runs, because it moves the position of the shared
    // stream.
    for (std::thread &t : threads) t.join();
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1600u);
    for (const std::string &line : lines) {
        size_t at = line.find("global: line ");
        ASSERT_NE(at, std::string::npos) << line;
        // 13 is the length of "global: line ", so what remains is the argument alone.
        std::string arg = line.substr(at + 13);
        ASSERT_EQ(arg, std::string(200, arg[0])) << line;
    }
}

TEST(FatalError, WritesBothLinesAndEndsWithMinusOne)
{
    f_init_debug(QV_YES);
    // The statement runs in a child process, so setting LOG_FILE to null there leaves the parent's
    // log alone. The pattern is matched against the child's standard error. An exit status keeps
    // the low 8 bits, which turns -1 into 255.
    EXPECT_EXIT(
        {
            LOG_FILE = nullptr; // goes to standard error
            f_error(QV_LOG_GLOBAL, 1001);
        },
        ::testing::ExitedWithCode(255), "ERROR 43-1001 in function : global \nERROR MESSAGE : .*");
}

TEST(FatalError, FromAnotherThreadEndsTheProcess)
{
    // If f_error ended just its own thread, join would return, the statement would run to its end
    // and the death test would fail.
    EXPECT_EXIT(
        {
            LOG_FILE = nullptr;
            std::thread([] { f_error(1000, 7); }).join();
        },
        ::testing::ExitedWithCode(255), "ERROR MESSAGE : ");
}

TEST(FatalError, FailedInvariantLogsItsExpressionAndPlaceThenEndsWithTheInternalCode)
{
    int held = 2;
    QV_ASSERT(held == 2); // a true invariant costs nothing and returns
    // The pattern wants the source text of the condition and its file and line first, then the
    // fatal error line, so the log tells which invariant broke before the process ends.
    EXPECT_EXIT(
        {
            LOG_FILE = nullptr;
            QV_ASSERT(held == 3);
        },
        ::testing::ExitedWithCode(255),
        "assertion failed: held == 3 \\(.*runtime_log_test\\.cpp:[0-9]+\\)(.|\n)*ERROR 43-131 in function");
}

// Runs in a fresh directory holding the given error-message file (none for nullptr).
class ErrorMessagesTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qv_errmsg_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Read before chdir, as TearDown needs it to find the way back.
        ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        saved_log_ = LOG_FILE;
        LOG_FILE = tmpfile();
        FILE_BLOCK_SIZE = 10000000u;
    }
    void TearDown() override
    {
        // The loaded texts are process-wide. Dropping them lets the next test start from the "not
        // loaded" state. The call must also bear having nothing to free, since a test may have
        // freed them already or never loaded them.
        f_free_error_messages();
        fclose(LOG_FILE);
        LOG_FILE = saved_log_;
        // rmdir removes empty directories only, so the file goes first. When no file was written
        // this fails without effect.
        unlink("error_messages.txt");
        EXPECT_EQ(chdir(cwd_), 0);
        rmdir(dir_.c_str());
    }
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // a loader opens the file. Earlier content is replaced.
    void Write(const std::string &content) { std::ofstream("error_messages.txt") << content; }
    std::string dir_;
    char cwd_[4096];
    FILE *saved_log_ = nullptr;
};

TEST_F(ErrorMessagesTest, TextsByCode)
{
    EXPECT_STREQ(f_get_error_message(5), "Error messages not loaded");
    Write("5!five\r\n0!zero\n1000!last\n5!five again\n7!\n");
    f_load_error_messages();
    EXPECT_STREQ(f_get_error_message(5), "five again"); // a code given twice keeps the later text
    EXPECT_STREQ(f_get_error_message(0), "zero");
    EXPECT_STREQ(f_get_error_message(1000), "last");
    // A code listed with an empty text is still known and gives "", unlike code 6, which is not in
    // the file.
    EXPECT_STREQ(f_get_error_message(7), "");
    EXPECT_STREQ(f_get_error_message(6), "No error message");
    EXPECT_STREQ(f_get_error_message(1001), "No error message");
    f_free_error_messages();
    EXPECT_STREQ(f_get_error_message(5), "Error messages not loaded");
}

// A file that cannot be found ends with its own code, and bad content with 131. Codes run from 0
// to 1000, so 1001 and -1 fall just outside on either side.
TEST_F(ErrorMessagesTest, BrokenFilesAreFatal)
{
    const std::pair<const char *, const char *> cases[] = {
        {nullptr, "ERROR 43-47392"}, // missing file
        {"1001!too big\n", "ERROR 43-131"}, {"-1!negative\n", "ERROR 43-131"},
        {"x!not a code\n", "ERROR 43-131"}, {"5 only a code\n", "ERROR 43-131"}, // no '!' on the line
    };
    for (const auto &c : cases) {
        unlink("error_messages.txt");
        if (c.first != nullptr) Write(c.first);
        // The child inherits the working directory and the file prepared by the parent. It alone
        // ends, and the parent's messages stay unloaded for the next case.
        EXPECT_EXIT(
            {
                LOG_FILE = nullptr;
                f_init_debug(QV_YES);
                f_load_error_messages();
            },
            ::testing::ExitedWithCode(255), c.second)
            << (c.first ? c.first : "missing");
    }
}

TEST(StringHelpers, JoinCopyAndFormat)
{
    EXPECT_EQ(f_low_init_string(nullptr), nullptr);
    // Null and empty parts add nothing to the result, which the caller owns and has to free.
    char *joined = f_low_init_string5("a", nullptr, "c", "", "e");
    EXPECT_STREQ(joined, "ace");
    f_low_free_string_and_set_null(&joined);
    EXPECT_EQ(joined, nullptr);
    char *eight = f_low_init_string8("1", "2", "3", "4", "5", "6", "7", "8");
    EXPECT_STREQ(eight, "12345678");
    f_low_free_string(eight);

    // The result has exactly column_size characters before its terminator: "abc" in 5 gets two
    // spaces, "abcdef" in 4 loses its last two, and a size of 0 gives an empty string.
    const struct {
        const char *str;
        unsigned int column_size;
        const char *expected;
    } cases[] = {
        {"abc", 5, "abc  "}, {"abcdef", 4, "abcd"}, {"abcd", 4, "abcd"}, {"", 2, "  "}, {"x", 0, ""}};
    for (const auto &c : cases) {
        char *f = f_low_format_string(c.str, (unsigned int)strlen(c.str), c.column_size);
        EXPECT_STREQ(f, c.expected) << c.str << " in " << c.column_size;
        f_low_free_string(f);
    }
}

TEST(StringHelpers, StrcatGoesOnFromTheReturnedEnd)
{
    char buf[16] = "ab";
    // The returned pointer is the new terminator, here 2 + 2 = 4 characters in. Passing it to the
    // next call appends there without scanning the text from its start.
    char *end = f_low_strcat(buf, "cd");
    EXPECT_EQ(end, buf + 4);
    end = f_low_strcat(end, "ef");
    EXPECT_STREQ(buf, "abcdef");
    EXPECT_EQ(*end, '\0');
}

TEST(StringHelpers, IndexOfEntryAndOfCommaListItem)
{
    char a[] = "a", b[] = "b";
    // The null entry checks that the search passes over gaps: looking for "c" walks across index 2
    // and ends in -1. "b" occurs twice and the first position wins. With a count of 1 the search
    // stops before reaching it.
    char *strs[] = {a, b, nullptr, b};
    EXPECT_EQ(f_low_index_of_char("b", strs, 4), 1);
    EXPECT_EQ(f_low_index_of_char("c", strs, 4), -1);
    EXPECT_EQ(f_low_index_of_char("b", strs, 1), -1);

    // The test is whether some list item occurs inside the text, not whether the two are equal:
    // "qty" is found in "sales_qty". An empty item counts at the start or in the middle of a list,
    // but not at its end, and an empty list matches nothing.
    const struct {
        const char *str;
        const char *list;
        unsigned int found;
    } cases[] = {
        {"sales_qty", "NO_DATA", QV_NO},
        {"sales_qty", "amt,qty", QV_YES},
        {"sales_amt", "amt,qty", QV_YES},
        {"x", ",a", QV_YES}, // a leading empty item occurs in every text
        {"x", "a,,b", QV_YES},
        {"x", "a,", QV_NO},
        {"x", "", QV_NO},
    };
    for (const auto &c : cases)
        EXPECT_EQ(f_low_index_of_w_comma(c.str, c.list), c.found) << c.str << " in " << c.list;
}

// An entry that already has memory is left alone, both pointer and content. Here kept has room for
// one value while three are asked for, so filling it would write past its end.
TEST(FillHelpers, AllocateMissingEntriesOnly)
{
    unsigned int kept[1] = {77};
    unsigned int *ivals[2] = {kept, nullptr};
    f_memset_null_ival(ivals, 0, 3);
    f_memset_null_ival(ivals, 1, 3);
    EXPECT_EQ(ivals[0], kept);
    EXPECT_EQ(kept[0], 77u);
    EXPECT_EQ(std::vector<unsigned int>(ivals[1], ivals[1] + 3), (std::vector<unsigned int>{4, 4, 4}));
    free(ivals[1]);

    double *floats[1] = {nullptr};
    f_memset_zero_float(floats, 0, 2);
    EXPECT_EQ(floats[0][0] + floats[0][1], 0.0);
    free(floats[0]);
    char *bytes[1] = {nullptr};
    f_memset_no_char(bytes, 0, 3);
    EXPECT_EQ(std::string(bytes[0], 3), std::string(3, (char)no));
    free(bytes[0]);

    int defs[3] = {1, 2, 3};
    // The count limits the fill: two entries change and the third keeps its 3.
    f_set_def(defs, 2, -1);
    EXPECT_EQ(std::vector<int>(defs, defs + 3), (std::vector<int>{-1, -1, 3}));
    void *ptrs[2] = {defs, defs};
    f_set_null(ptrs, 2);
    EXPECT_EQ(ptrs[1], nullptr);
}

} // namespace

// Tokenizer, doubled-quote marker pass, pre-parse (hint line, comments, WITH
// blocks) and the word and quote helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "entry/entry.h"
#include "entry_test_env.h"
#include "runtime/runtime.h"
#include "storage/storage.h"

namespace
{

// every test here stores words or flags in temporary cell arrays
class StorageEnv : public ::testing::Environment
{
  public:
    // gtest runs this once, after main starts the tests and before the first test body, so storage
    // is ready by the time a test creates a cell array.
    void SetUp() override { entry_test_storage_ready(); }
};
// Registration happens during static initialisation, which places the environment ahead of the
// test run. gtest takes ownership of the object, so it must not be deleted here.
const auto *const storage_env = ::testing::AddGlobalTestEnvironment(new StorageEnv);

using Words = std::vector<std::string>;

// runs the marker pass and the tokenizer as a client statement goes through them
Words tokenize(const std::string &text, unsigned int *err)
{
    // Both passes write into the text they are given, so they work on a private copy and the
    // shared case table stays as it was.
    std::string buf = text;
    // The marker pass has to come first. It turns the inner pair of 'it''s' into one marker byte,
    // so the tokenizer does not take the pair for the end of one literal and the start of another.
    // The expected word 'it's' shows that the marker ends up as a single quote.
    f_replace_quote(buf.data());
    *err = 0;
    // On an error the result is null. f_words maps null to an empty list, so callers see no words
    // together with a non-zero err.
    CELL_ARRAY *words = f_lowercase(buf.data(), err);
    Words out = f_words(words);
    // f_words has copied the words into strings, so the list can be dropped before they are
    // returned.
    if (words != nullptr) f_cell_array_drop(words);
    return out;
}

// One row of the table. The words column is compared just when err is 0; a row with an error code
// leaves it empty and the test demands that no words come back.
struct TokenCase {
    const char *what;
    std::string text;
    Words words;      // expected words when err is 0
    unsigned int err; // expected error code
};

// gtest finds this by argument-dependent lookup and prints the label in a failure message instead
// of a dump of the object's bytes.
void PrintTo(const TokenCase &c, std::ostream *os)
{
    *os << c.what;
}

class Tokenizer : public ::testing::TestWithParam<TokenCase>
{
};

TEST_P(Tokenizer, WordsOrError)
{
    const TokenCase &c = GetParam();
    // Starts at a value that no row expects, so a match shows that the code was written during the
    // call.
    unsigned int err = 99999;
    Words got = tokenize(c.text, &err);
    EXPECT_EQ(err, c.err);
    if (c.err == 0) {
        EXPECT_EQ(got, c.words);
    } else {
        EXPECT_TRUE(got.empty());
    }
}

const std::string Q = "'";

// The rows show where words break. A dot joins digits when it has one on both sides, so 3.14 is
// one word but x.5 gives three. An exclamation mark is an ordinary word character, so x!=1 gives
// x!, = and 1. Of the error codes, 2 is a control byte, 42 an unclosed quote and 60 a text without
// words. Tests are named by index because gtest names may not hold the blanks and commas found in
// the labels.
INSTANTIATE_TEST_SUITE_P(
    Cases, Tokenizer,
    ::testing::Values(
        TokenCase{"lower case, dots, commas",
                  "SELECT A.B,1.5 FROM T",
                  {"select", "a", ".", "b", ",", "1.5", "from", "t"},
                  0},
        TokenCase{"dot needs digits on both sides",
                  "x.5 1.y 2. .3 3.14",
                  {"x", ".", "5", "1", ".", "y", "2", ".", ".", "3", "3.14"},
                  0},
        TokenCase{"doubled quote inside a literal", "x = 'it''s'", {"x", "=", "'it's'"}, 0},
        TokenCase{"empty literal at the very end", "a=''", {"a", "=", "''"}, 0},
        TokenCase{"two-character operators",
                  "a<=1 b>=2 c==3 d~=4",
                  {"a", "<=", "1", "b", ">=", "2", "c", "==", "3", "d", "~=", "4"},
                  0},
        TokenCase{"<> and != are not operators", "x<>1 x!=1", {"x", "<", ">", "1", "x!", "=", "1"}, 0},
        TokenCase{"every one-character operator",
                  "a+b-c/d*e|f;g(h)",
                  {"a", "+", "b", "-", "c", "/", "d", "*", "e", "|", "f", ";", "g", "(", "h", ")"},
                  0},
        TokenCase{"quoted parts keep case, blanks and punctuation",
                  "SELECT 'A B','C;D(E)' FROM T",
                  {"select", "'A B'", ",", "'C;D(E)'", "from", "t"},
                  0},
        TokenCase{
            "backquotes quote too", "select `Fn(X, 'y')` from t", {"select", "`Fn(X, 'y')`", "from", "t"}, 0},
        TokenCase{"a word may hold quoted parts", "A'B C'D e", {"a'B C'd", "e"}, 0},
        TokenCase{"tab inside a literal becomes a blank", "x='a\tb'", {"x", "=", "'a b'"}, 0},
        TokenCase{"line breaks separate words", "select\na\r\nfrom\tt", {"select", "a", "from", "t"}, 0},
        TokenCase{"dollar text is split at blanks only", "$Select A,B  'C D'", {"Select", "A,B", "'C D'"}, 0},
        TokenCase{"control byte refused", "select \x01 a", {}, 2},
        TokenCase{"control byte refused inside quotes", "select 'a\x1f'", {}, 2},
        TokenCase{"bytes above 127 pass",
                  "select '\xc3\xa9t\xc3\xa9' from t",
                  {"select", "'\xc3\xa9t\xc3\xa9'", "from", "t"},
                  0},
        TokenCase{"unclosed single quote", "select 'abc", {}, 42},
        TokenCase{"unclosed backquote", "select `abc", {}, 42},
        TokenCase{"a backquote does not close a single quote", "select 'abc`", {}, 42},
        TokenCase{"blank text has no word", "  \t\r\n ", {}, 60},
        TokenCase{"empty text has no word", "", {}, 60}),
    [](const ::testing::TestParamInfo<TokenCase> &info) { return "case" + std::to_string(info.index); });

// On a refused byte the caller's buffer is left ending right after that byte, so the text shows
// how far the scan came.
TEST(TokenizerText, ControlByteCutsTheTextAfterIt)
{
    // The blank after the escape matters: a hex escape takes as many hex digits as follow, so
    // without it the letter a would become part of the byte.
    std::string buf = "select \x01 a from t";
    unsigned int err = 0;
    EXPECT_EQ(f_lowercase(buf.data(), &err), nullptr);
    EXPECT_EQ(err, 2u);
    EXPECT_STREQ(buf.c_str(), "select \x01");
}

// The words are dropped before the buffer is checked, so the check covers the caller's own text.
// The tab outside the quotes has become a blank, and the length is unchanged.
TEST(TokenizerText, CallerTextIsLowerCasedInPlaceOutsideQuotes)
{
    std::string buf = "SELECT 'AbC'\tFROM T";
    unsigned int err = 0;
    CELL_ARRAY *words = f_lowercase(buf.data(), &err);
    ASSERT_NE(words, nullptr);
    f_cell_array_drop(words);
    EXPECT_STREQ(buf.c_str(), "select 'AbC' from t");
}

TEST(ReplaceQuote, MarksEveryDoubledQuoteButAFinalPair)
{
    // Pairs are taken from the left and shrink to one byte. Four quotes become a marker plus the
    // final pair, which stays because it may be an empty literal, as in a=''. Three quotes become
    // a marker and one quote. The last expected text is split into pieces because \x02b would be
    // read as a single hex escape.
    struct {
        std::string in, out;
    } cases[] = {
        {"x = 'it''s'", "x = 'it\x02s'"},
        {"a=''", "a=''"},
        {"''''", "\x02''"},
        {"'''", "\x02'"},
        {"no quotes", "no quotes"},
        {"a''b''c", "a\x02"
                    "b\x02"
                    "c"},
    };
    for (auto &c : cases) {
        std::string buf = c.in;
        f_replace_quote(buf.data());
        // The pass moves the terminator but not the string's own size, so the comparison goes
        // through c_str() to stop at the new end.
        EXPECT_EQ(std::string(buf.c_str()), c.out) << c.in;
    }
}

// ---- pre-parse

struct PreParsed {
    // The statement text as the pre-parse leaves it. The WITH part that was cut out is found in
    // pp->sql instead.
    std::string sql;
    unsigned int err = 0;
    QV_TAG *tag = nullptr;
    PRE_PARSE *pp = nullptr;
    // Dropping here also covers a test that leaves early through a failed ASSERT.
    ~PreParsed()
    {
        f_qv_tag_drop(tag);
        f_pre_parse_drop(pp, nullptr);
    }
};

// Fills a fresh PreParsed. Use one object per call: a second call would overwrite the tag and pp
// pointers without dropping what they held.
void pre_parse(const std::string &text, PreParsed &out)
{
    out.sql = text;
    out.tag = f_qv_tag_factory();
    out.pp = f_pre_parse_factory(nullptr);
    f_pre_parse(out.sql.data(), out.pp, &out.err, out.tag);
    // The pre-parse shortens the text in place. Without the resize, the old tail behind the
    // terminator would still count in string comparisons.
    out.sql.resize(strlen(out.sql.c_str()));
}

TEST(PreParse, CommentRemoval)
{
    // A line comment goes together with its line feed, so a--b, a break and c join to ac. Comment
    // signs inside a literal are kept, and an apostrophe inside a comment does not open one: after
    // -- don't, the next line is still read with its quotes in the right places.
    struct {
        std::string in, out;
    } cases[] = {
        {"select a from v -- note", "select a from v -- note"}, // no line feed: stays
        {"a--b\nc", "ac"},
        {"select a /* x */ from t", "select a  from t"},
        {"select a /* x from t", "select a /* x from t"}, // no end: stays
        {"select 'a--b' from t", "select 'a--b' from t"},
        {"select 'a/*b' from t /* c */", "select 'a/*b' from t "},
        {"select 'x' -- it's a comment\nfrom t", "select 'x' from t"},
        {"-- don't\nselect 'x--y' from t", "select 'x--y' from t"},
        {"select /* it's */ 'a--b' from t", "select  'a--b' from t"},
        {"/* a */ select /* b */ 1 -- c\n", " select  1 "},
    };
    for (auto &c : cases) {
        PreParsed p;
        pre_parse(c.in, p);
        EXPECT_EQ(p.err, 0u) << c.in;
        EXPECT_EQ(p.sql, c.out) << c.in;
        // With no WITH block in the text, the separate text stays null rather than empty.
        EXPECT_EQ(p.pp->sql, nullptr);
    }
}

TEST(PreParse, HintLineSetsFlagsAndIsRemoved)
{
    PreParsed p;
    pre_parse("--#QV verbose explain\nselect a from v", p);
    EXPECT_EQ(p.sql, "select a from v");
    EXPECT_EQ(p.tag->verbose, QV_YES);
    EXPECT_EQ(p.tag->explain, QV_YES);
    // Logging below needs this list. The flag table test shows that it stays null for hints such
    // as no_cache or use_index, so verbose or explain is what brings it into being.
    ASSERT_NE(p.tag->logs, nullptr);
    f_qv_tag_log(p.tag, "first line");
    f_qv_tag_log(p.tag, "second line");
    // Taking the lines hands the list to the caller and clears the tag's pointer. The caller
    // therefore drops it, and the destructor of p does not meet it again.
    CELL_ARRAY *lines = f_qv_tag_take_logs(p.tag);
    EXPECT_EQ(p.tag->logs, nullptr);
    EXPECT_EQ(f_words(lines), (Words{"first line", "second line"}));
    f_cell_array_drop(lines);
    for (unsigned int flag : {p.tag->use_index, p.tag->no_index, p.tag->no_cache, p.tag->one_cpu,
                              p.tag->use_booster, p.tag->no_booster})
        EXPECT_EQ(flag, QV_NO);
}

TEST(PreParse, HintLineFlagTable)
{
    // The marker is matched in either case and may stand on a later line of the statement. Flags
    // may be separated by a comma or a blank. With two hint lines, no_index from the first is set
    // and no_booster from the second is not.
    struct {
        std::string text;
        std::vector<size_t> set; // offsets of the flags that must be 7777
    } cases[] = {
        {"--#qv NO_CACHE,one_cpu\nselect 1", {offsetof(QV_TAG, no_cache), offsetof(QV_TAG, one_cpu)}},
        {"select 1\n--#Qv use_index use_booster\n",
         {offsetof(QV_TAG, use_index), offsetof(QV_TAG, use_booster)}},
        {"--#QV no_index\n--#QV no_booster\nselect 1", {offsetof(QV_TAG, no_index)}}, // only the first line
        {"select 1 --#QV verbose", {}},                                               // no line feed ends it
        {"select 1 -- verbose\n", {}},
    };
    // The flags are compared over this whole list, so a row fails both when a wanted flag is
    // missing and when an unwanted one is set. A new flag in QV_TAG has to be added here to be
    // covered.
    const size_t all[] = {offsetof(QV_TAG, use_index),   offsetof(QV_TAG, no_index),
                          offsetof(QV_TAG, verbose),     offsetof(QV_TAG, no_cache),
                          offsetof(QV_TAG, one_cpu),     offsetof(QV_TAG, explain),
                          offsetof(QV_TAG, use_booster), offsetof(QV_TAG, no_booster)};
    for (auto &c : cases) {
        PreParsed p;
        pre_parse(c.text, p);
        for (size_t off : all) {
            bool want = std::find(c.set.begin(), c.set.end(), off) != c.set.end();
            // Reading through a byte offset works because the flags listed are unsigned int
            // fields. One of another width would be misread.
            unsigned int got = *(unsigned int *)((char *)p.tag + off);
            EXPECT_EQ(got, want ? QV_YES : QV_NO) << c.text << " flag at " << off;
        }
        EXPECT_EQ(p.tag->logs, nullptr);
    }
}

// The brackets inside the literals '(' and ')' must not count, or the second block would end too
// early. Names are stored in lower case, so B becomes b, while the block text keeps its case and
// its leading blank.
TEST(PreParse, WithBlocksAreCutOut)
{
    PreParsed p;
    pre_parse("with a as ( select x from v), B as (select y from w where z in ('(', ')')) select z from a",
              p);
    // The checks below read the block arrays, so the test stops here if the blocks were not
    // parsed.
    ASSERT_EQ(p.err, 0u);
    EXPECT_EQ(p.sql, "select z from a");
    ASSERT_NE(p.pp->sql, nullptr);
    EXPECT_STREQ(p.pp->sql, " a as ( select x from v), B as (select y from w where z in ('(', ')')) ");
    ASSERT_EQ(p.pp->with_sqls_len, 2);
    EXPECT_STREQ(p.pp->with_names[0], "a");
    EXPECT_STREQ(p.pp->with_names[1], "b");
    EXPECT_STREQ(p.pp->with_sqls[0], " select x from v");
    EXPECT_STREQ(p.pp->with_sqls[1], "select y from w where z in ('(', ')')");
    // Start state of a block before a select uses it: no result, no use mark, and -1 for no
    // position.
    for (int k = 0; k < 2; k++) {
        EXPECT_EQ(p.pp->with_fn_ress[k], nullptr);
        EXPECT_EQ(p.pp->used_in_select[k], 0);
        EXPECT_EQ(p.pp->pos_to_pos_in_where[k], -1);
    }
}

TEST(PreParse, WithBlockErrorsAndSelectWordChoice)
{
    // A select set off by blanks is preferred to select_slow. In "( select x from v) select_slow
    // y" it is therefore the inner select that starts the statement, leaving "a as (" as the block
    // text, whose brackets do not match: 146. Written "(select x", the inner word has no blank
    // before it and select_slow is taken. Even with an error, the text is cut down to the chosen
    // select.
    struct {
        std::string text;
        unsigned int err;
        std::string sql_after;
        int blocks;
    } cases[] = {
        {"with a as (select x from v)) select z", 146, "select z", 0},
        {"with a as (select x from v) select_slow y from a", 0, "select_slow y from a", 1},
        {"with a as ( select x from v) select_slow y from a", 146, "select x from v) select_slow y from a",
         0},
        {"with a as select 1", 146, "select 1", 0},       // no parentheses at all
        {"with a as ) x ( select 1", 146, "select 1", 0}, // ")" before "("
        {"WITH a AS (SELECT nested (1) x) SELECT a.x", 0, "SELECT a.x", 1},
        {"select with_x from v", 0, "select with_x from v", 0}, // no whole word "with"
        {"with a as (x)", 0, "with a as (x)", 0},               // no select after it
    };
    for (auto &c : cases) {
        PreParsed p;
        pre_parse(c.text, p);
        EXPECT_EQ(p.err, c.err) << c.text;
        EXPECT_EQ(p.sql, c.sql_after) << c.text;
        // After an error the number of blocks is not compared, so the 0 in those rows is a filler.
        if (c.err == 0) {
            EXPECT_EQ(p.pp->with_sqls_len, c.blocks) << c.text;
        }
    }
}

TEST(PreParse, CloneSharesBlocksButNotUseMarks)
{
    PreParsed p;
    pre_parse("with a as (select 1), b as (select 2) select 3", p);
    ASSERT_EQ(p.pp->with_sqls_len, 2);
    // Marks are set on the parent before cloning, so the checks below can tell a fresh array in
    // the clone from one that was copied or shared.
    p.pp->used_in_select[1] = 1;
    p.pp->pos_to_pos_in_where[1] = 4;
    PRE_PARSE *clone = f_pre_parse_factory(p.pp);
    EXPECT_EQ(clone->is_clone, QV_YES);
    EXPECT_EQ(clone->with_sqls_len, 2);
    // Comparing the pointers, not the strings, proves that the clone borrows the parent's arrays.
    // The parent must outlive it.
    EXPECT_EQ(clone->with_names, p.pp->with_names);
    EXPECT_EQ(clone->with_fn_ress, p.pp->with_fn_ress);
    EXPECT_EQ(clone->used_in_select[1], 0);
    EXPECT_EQ(clone->pos_to_pos_in_where[1], -1);
    f_pre_parse_drop(clone, nullptr);
    EXPECT_STREQ(p.pp->with_names[1], "b"); // the parent's blocks survive the clone's drop
}

TEST(PositionHelpers, FindsWholeWordsCaseBlindOutsideQuotes)
{
    struct {
        std::string text, sub;
        unsigned int is_word, is_end;
        std::vector<int> positions;
    } cases[] = {
        {"  With x with", "with", QV_YES, QV_NO, {2, 9}},
        {"with(x) xwith with_ with", "with", QV_YES, QV_NO, {20}},
        {"a 'with' with", "with", QV_YES, QV_NO, {9}},
        {"a /* b */ c */", "*/", QV_NO, QV_YES, {8, 13}},
        {"(a) ')' ( -- it's\n)", ")", QV_NO, QV_NO, {2, 18}},
    };
    for (auto &c : cases) {
        MY_ARRAY *pos = f_my_array_factory();
        f_get_string_positions(c.text.c_str(), c.sub.c_str(), c.is_word, c.is_end, pos);
        EXPECT_EQ(std::vector<int>(pos->ints, pos->ints + pos->len), c.positions) << c.text;
        f_my_array_drop(pos);
    }
}

// The starts are 1 and 6 and the ends 4 and 9. Both end positions belong to the piece, so the line
// feeds are included. A stop character other than '\0' ends the result before its first
// occurrence, which leaves "--b" of the first piece.
TEST(PositionHelpers, TextInsideBlocksStopsAtTheLastChar)
{
    const char *sql = "a--b\nc--d\ne";
    MY_ARRAY *starts = f_my_array_factory(), *ends = f_my_array_factory();
    f_get_string_positions(sql, "--", QV_NO, QV_NO, starts);
    f_get_string_positions(sql, "\n", QV_NO, QV_NO, ends);
    char *all = f_get_between(sql, starts, ends, '\0');
    char *first = f_get_between(sql, starts, ends, '\n');
    EXPECT_STREQ(all, "--b\n--d\n");
    EXPECT_STREQ(first, "--b");
    // The texts are new strings owned by the caller and are released with the matching function.
    f_low_free_string(all);
    f_low_free_string(first);
    f_my_array_drop(starts);
    f_my_array_drop(ends);
}

// ---- word and quote helpers

TEST(TextHelpers, NextWordKeepsQuotedBlanks)
{
    std::string buf = "a 'b c'  `d e` f";
    int at = 0;
    unsigned int err = 0;
    std::vector<std::string> got;
    // The position in at carries over from call to call. Five calls for four words show that the
    // end yields an empty string, and that the double blank before `d e` does not yield an empty
    // word.
    for (int k = 0; k < 5; k++) got.emplace_back(f_get_next_word(buf.data(), &at, &err));
    EXPECT_EQ(got, (std::vector<std::string>{"a", "'b c'", "`d e`", "f", ""}));
}

TEST(TextHelpers, RemoveQuotes)
{
    // The two ends are treated separately, so a quote at one end alone is removed too. A single
    // quote character counts once and leaves an empty text. Backquotes stay.
    struct {
        std::string in, out;
    } cases[] = {{"'abc'", "abc"}, {"'abc", "abc"}, {"abc'", "abc"}, {"a'b", "a'b"},
                 {"'", ""},        {"''", ""},      {"", ""},        {"`a`", "`a`"}};
    for (auto &c : cases) {
        std::string buf = c.in;
        f_remove_quotes_string(buf.data());
        EXPECT_STREQ(buf.c_str(), c.out.c_str()) << c.in;
    }
    // Null must be accepted and ignored.
    f_remove_quotes_string(nullptr);
}

TEST(TextHelpers, RemoveQuotesOfACellRepacksItsText)
{
    CELL cell;
    f_cell_init_o(&cell, QV_YES, QV_YES);
    // The length 4 counts the two quotes, so the cell starts with text, length and packed value
    // that must all change below.
    f_cell_array_get_o_from_str(&cell, "'ab'", 4);
    f_remove_quotes(&cell);
    EXPECT_STREQ(cell.str, "ab");
    EXPECT_EQ(cell.len_not_comp, 2u);
    // Two characters fit into one packed symbol, 97 * 256 + 98 = 24930. The length is asserted
    // first because val[0] is read next.
    ASSERT_EQ(cell.len, 1u);
    EXPECT_EQ(cell.val[0], 97u * 256u + 98u); // the packed symbol of the unquoted text
    f_cell_drop_o(&cell);
}

TEST(TextHelpers, SplitString)
{
    // There is one piece more than there are separators, so "a," ends with an empty piece. The
    // empty text is the exception: no pieces and a null result.
    struct {
        std::string in;
        std::vector<std::string> pieces;
    } cases[] = {{"a,b,c", {"a", "b", "c"}}, {"a,", {"a", ""}}, {",", {"", ""}}, {"abc", {"abc"}}, {"", {}}};
    for (auto &c : cases) {
        int len = -1;
        char **ret = f_low_split_string(c.in.c_str(), ',', &len);
        // len must be set even for the empty text, since it bounds this range and the release
        // below. With null and 0 the range is empty.
        EXPECT_EQ(std::vector<std::string>(ret, ret + len), c.pieces) << c.in;
        if (c.pieces.empty()) {
            EXPECT_EQ(ret, nullptr);
        }
        f_low_split_string_free(ret, len);
    }
}

TEST(TextHelpers, ReservedWordsMatchExactly)
{
    // The match is case sensitive, which suits words the tokenizer has already put in lower case.
    // A longer word such as groups or a bare prefix such as cb_ does not match.
    for (const char *w : {"create", "all", "permissions", "turbo", "having", "rules", "callback", "cb", "|",
                          "cb_buffer", "cb_c", "rownum", "export", "group"})
        EXPECT_EQ(f_is_keyword(w), QV_YES) << w;
    for (const char *w : {"CREATE", "select", "groups", "", "cb_"}) EXPECT_EQ(f_is_keyword(w), QV_NO) << w;
}

TEST(TextHelpers, CharacterClasses)
{
    EXPECT_EQ(f_char_lowercase('Q'), 'q');
    // Bytes above 127 pass unchanged, so the parts of a multi-byte character are not damaged by
    // lower-casing.
    EXPECT_EQ(f_char_lowercase('\xc9'), '\xc9');
    EXPECT_EQ(f_is_space_char('\r'), QV_YES);
    EXPECT_EQ(f_is_space_char('\v'), QV_NO);
    EXPECT_EQ(f_is_digit('9'), QV_YES);
    EXPECT_EQ(f_is_digit('a'), QV_NO);
    std::string s = "MiXeD 1";
    f_string_uppercase(s.data());
    EXPECT_EQ(s, "MIXED 1");
    f_string_lowercase(s.data());
    EXPECT_EQ(s, "mixed 1");
}

} // namespace

// the one splitter of statement words: an empty list has no words (not one empty
// word), and a word keeps every byte the tokenizer stored
TEST(Words, EmptyListHasNoWordsAndWordsKeepTheirBytes)
{
    EXPECT_TRUE(f_words(nullptr).empty());
    // A list that exists but holds nothing gives the same result as null.
    CELL_ARRAY *w = f_cell_array_init_tmp_small(NULL, "SQL_PARSING", "CHAR_ONLY;", QV_YES);
    EXPECT_TRUE(f_words(w).empty());
    const char *const stored[] = {"insert", "it's", ""};
    // The third item is empty on purpose: a stored empty string counts as a word, unlike an item
    // that was not stored.
    for (unsigned int i = 0; i < 3; i++) f_cell_array_put_string(w, i, stored[i]);
    EXPECT_EQ(f_words(w), (Words{"insert", "it's", ""}));
    f_cell_array_drop(w);
}

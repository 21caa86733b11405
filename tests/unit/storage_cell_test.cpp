// Cell work objects, cell arrays in the global and in their own stores, and
// the Pearson hash of statement texts.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "storage_cell_env.h"

namespace
{

// Hashes the first len bytes of text. It works on a writable copy padded with NULs to at least 18
// bytes, more than 16 hex digits and a terminator take, and len is passed separately so that a
// test can hash just a prefix.
std::string pear16(const std::string &text, size_t len)
{
    std::string buf = text;
    buf.resize(std::max<size_t>(buf.size(), 17) + 1, '\0');
    return std::string(xPear16(buf.data(), len));
}

TEST(Pearson, SixteenHexDigitsOfKnownTexts)
{
    // expected values worked out separately from the published table
    const struct {
        const char *text;
        const char *hash;
    } cases[] = {
        {"", "0000000000000000"},
        {"a", "60D22D10E3F8CA33"},
        {"ab", "55B737B223DF7F99"},
        {"select * from t;", "3482162FC4225A12"},
        {"\xff\x00\x80", "AF1D2BBED612F2EC"},
    };
    for (const auto &c : cases) {
        // The text starting with 0xff has a NUL as its second byte, so strlen would give 1 instead
        // of 3; its length is set by hand.
        size_t len = c.text[0] == '\xff' ? 3 : strlen(c.text);
        EXPECT_EQ(pear16(std::string(c.text, len), len), c.hash) << c.text;
    }
}

TEST(Pearson, IgnoresBytesBeyondLength)
{
    // The two buffers differ from the fourth byte on, "XYZ" against padding, so equal hashes show
    // that the length alone decides where reading stops.
    EXPECT_EQ(pear16("abcXYZ", 3), pear16("abc", 3));
    EXPECT_EQ(pear16("anything", 0), "0000000000000000");
    EXPECT_NE(pear16("abc", 3), pear16("abd", 3));
}

// Gives each test a private store with blocks of 1000 bytes. TearDown also runs after a failed
// ASSERT has left the test body early, so the process store comes back either way.
class CellTest : public ::testing::Test
{
  protected:
    void SetUp() override { qv_test_storage(1000); }
    void TearDown() override { qv_test_storage_release(); }
};

// Copies the symbols out, so the result outlives a drop or reuse of the cell. It reads val, so it
// suits cells of unsigned int symbols and not those read through val_us.
std::vector<unsigned int> symbols(const CELL &c)
{
    return std::vector<unsigned int>(c.val, c.val + c.len);
}

// Packed, two bytes make one symbol with the first byte in the high half: "ab" is 97 * 256 + 98 =
// 24930. An odd last byte is paired with zero, so the "c" of "abc" becomes 99 * 256 = 25344.
// Unpacked, each byte is its own symbol, and 0xff must come out as 255, not as a negative char
// widened.
TEST_F(CellTest, PacksTwoBytesOrOneBytePerSymbol)
{
    const struct {
        std::string text;
        unsigned int comp;
        std::vector<unsigned int> want;
    } cases[] = {
        {"ab", QV_YES, {24930}}, {"abc", QV_YES, {24930, 25344}}, {"\xff\xfe", QV_YES, {65534}},
        {"", QV_YES, {}},        {"ab", QV_NO, {97, 98}},         {"\xff", QV_NO, {255}},
    };
    for (const auto &c : cases) {
        CELL cell;
        f_cell_init_o(&cell, QV_YES, c.comp);
        f_cell_array_get_o_from_str(&cell, c.text.data(), (unsigned int)c.text.size());
        EXPECT_EQ(symbols(cell), c.want) << c.text;
        EXPECT_EQ(std::string(cell.str), c.text);
        // len counts symbols while len_not_comp counts bytes: for packed "abc" they are 2 and 3.
        EXPECT_EQ(cell.len_not_comp, c.text.size());
        f_cell_drop_o(&cell);
    }
}

// The three decimals come from the FLOAT_PRECISION of 3 that qv_test_storage sets. Texts such as
// "1e200" and "nan", which a C number parser would accept, must pass through unchanged.
TEST_F(CellTest, NumberWorkObjectNormalisesNumbersOnly)
{
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"3.14159", "3.142"}, {"-2", "-2.000"}, {"abc", "abc"}, {"1e200", "1e200"}, {"nan", "nan"}, {"", ""},
    };
    CELL cell;
    f_cell_init_o(&cell, QV_YES, QV_YES);
    // The flag is set after the init and stays on for all the cases, which share this one work
    // object.
    cell.is_number = QV_YES;
    for (const auto &c : cases) {
        f_cell_array_get_o_from_str(&cell, c.in, (unsigned int)strlen(c.in));
        EXPECT_STREQ(cell.str, c.out) << c.in;
        // The length must follow the rewritten text: "-2" goes in with 2 bytes and comes out as
        // "-2.000" with 6.
        EXPECT_EQ(cell.len_not_comp, strlen(c.out));
    }
    f_cell_drop_o(&cell);
}

TEST_F(CellTest, WorkObjectGrowsForLongTexts)
{
    // 1001 bytes pack into 500 full pairs and one single byte, hence 501 symbols. Symbol 499 holds
    // bytes 998 and 999, both 'x', and symbol 500 holds the lone 'y' in its high half.
    std::string text(1001, 'x');
    text[1000] = 'y';
    CELL cell;
    f_cell_init_o(&cell, QV_YES, QV_YES);
    f_cell_array_get_o_from_str(&cell, text.data(), (unsigned int)text.size());
    EXPECT_EQ(std::string(cell.str), text);
    ASSERT_EQ(cell.len, 501u);
    EXPECT_EQ(cell.val[499], 256u * 'x' + 'x');
    EXPECT_EQ(cell.val[500], 256u * 'y');
    f_cell_array_get_o_from_str(&cell, "ab", 2); // buffers are kept, content replaced
    EXPECT_STREQ(cell.str, "ab");
    EXPECT_EQ(symbols(cell), std::vector<unsigned int>({24930}));
    f_cell_drop_o(&cell);
}

TEST_F(CellTest, DroppingWorkObjectWithoutTextBufferIsFatal)
{
    CELL cell;
    f_cell_init_o(&cell, QV_NO, QV_NO);
    // EXPECT_EXIT runs the drop in a child process, so the cell of this process is untouched and
    // still owns its symbol buffer.
    EXPECT_EXIT(f_cell_drop_o(&cell), ::testing::ExitedWithCode(255), "ERROR 43-17432");
    // The drop cannot be used on this cell, so its symbol buffer is freed directly, with the size
    // worked out from the allocated length val_len and not from the used length len.
    f_mem_free(SMALL_OBJECT_ID, cell.val, cell.val_len * sizeof(unsigned int));
}

// Reads one line of a text array through a temporary work object. The string is copied by its byte
// length before the drop frees the buffer it came from.
std::string read_text(CELL_ARRAY *pcarr, unsigned int iline)
{
    CELL cell;
    f_cell_init_o(&cell, QV_YES, QV_YES);
    f_cell_array_get_o(&cell, pcarr, iline);
    std::string text(cell.str, cell.len_not_comp);
    f_cell_drop_o(&cell);
    return text;
}

std::string text_of_line(unsigned int i)
{
    std::string t = "v" + std::to_string(i) + "-";
    t.resize(i % 37, static_cast<char>('a' + i % 26));
    return t;
}

TEST_F(CellTest, TextsSpreadOverManyCellBlocksReadBack)
{
    // SetUp has already saved the process store, so this second call frees the 1000-byte store and
    // starts one with 64-byte blocks, leaving the saved values as they are.
    qv_test_storage(64);
    CELL_ARRAY *pcarr = f_cell_array_init_small(NULL, "t.texts", "CHAR_ONLY;", QV_YES);
    const unsigned int lines = 400;
    int64_t bytes = 0;
    for (unsigned int i = 0; i < lines; i++) {
        f_cell_array_put_string(pcarr, i, text_of_line(i).c_str());
        bytes += (int64_t)text_of_line(i).size();
    }
    // The texts add up to 10 * 666 + 435 = 7095 bytes, which cannot fit in fewer than 111 blocks
    // of 64.
    EXPECT_GT(CELL_BLOCK_LIST_POS, 100u);
    EXPECT_EQ(pcarr->size, bytes);
    EXPECT_EQ(pcarr->iline_max, lines - 1);
    EXPECT_EQ(pcarr->cell_count, 400u); // four blocks of 100 positions
    for (unsigned int i = 0; i < lines; i++) ASSERT_EQ(read_text(pcarr, i), text_of_line(i)) << "line " << i;
    // The append goes to the line after the highest one, 400, which is also the first beyond the
    // 400 covered positions, so the position and length arrays must grow for it.
    f_cell_array_append_string(pcarr, "after the last");
    EXPECT_EQ(read_text(pcarr, lines), "after the last");
    f_cell_array_drop(pcarr);
}

TEST_F(CellTest, RewrittenTextGetsANewCell)
{
    CELL_ARRAY *pcarr = f_cell_array_init_small(NULL, "t.rewrite", "CHAR_ONLY;", QV_YES);
    f_cell_array_put_string(pcarr, 3, "a longer first text");
    int64_t size = pcarr->size;
    f_cell_array_put_string(pcarr, 3, "ab");
    // The size grows by the 2 bytes of the new text and nothing is taken off for the replaced one,
    // so it counts bytes written, not bytes still reachable.
    EXPECT_EQ(pcarr->size, size + 2);
    EXPECT_EQ(read_text(pcarr, 3), "ab");
    EXPECT_EQ(read_text(pcarr, 2), ""); // never written
    f_cell_array_drop(pcarr);
}

TEST_F(CellTest, ListCellDoublesWhenFull)
{
    CELL_ARRAY *pcarr = f_cell_array_init_small(NULL, "t.list", "", QV_YES);
    for (unsigned int v = 1; v <= 3; v++) f_cell_array_put_u_int(pcarr, 0, v);
    CELL cell;
    f_cell_array_get(f_cell_init(&cell), pcarr, 0);
    EXPECT_EQ(symbols(cell), std::vector<unsigned int>({1, 2, 3}));
    // Three values sit in a cell with room for four, and 4 * 4 = 16: for lists the size counts the
    // room taken, not the values stored.
    EXPECT_EQ(pcarr->size, 16);
    f_cell_array_drop(pcarr);
}

// Lists appended to lines out of order, in a global and in a temporary cell
// array: lines already covered are written in place, others through the
// arrays' puts. Each list reads back whole, and the counts that a save and the
// readers go by (lines of the length and position arrays, highest line, room
// taken) are those of the lines written, whichever way each append went.
TEST_F(CellTest, ListsAppendedOutOfOrderKeepTheirCounts)
{
    struct Case {
        const char *name;
        bool tmp;
        std::vector<unsigned int> lines; // one append per entry, in this order
    };
    std::vector<unsigned int> spread;
    for (unsigned int r = 0; r < 6; r++)
        for (unsigned int line : {250u, 3u, 120u, 0u, 99u, 100u, 251u, 7u}) spread.push_back(line + r % 2);
    const Case cases[] = {
        {"t.order_global", false, spread},
        {"t.order_tmp", true, spread},
        {"t.one_line_late", false, {40, 40, 40, 5, 40, 40, 40}}, // line 40 moves its cell after line 5 came
    };
    for (const Case &c : cases) {
        CELL_ARRAY *pcarr = c.tmp ? f_cell_array_init_tmp_small(NULL, c.name, "", QV_YES)
                                  : f_cell_array_init_small(NULL, c.name, "", QV_YES);
        std::map<unsigned int, std::vector<unsigned int>> want;
        for (size_t i = 0; i < c.lines.size(); i++) {
            const unsigned int line = c.lines[i], v = (unsigned int)(1000 * line + i);
            f_cell_array_put_u_int(pcarr, line, v);
            want[line].push_back(v);
        }
        // A std::map is sorted by key, so its last entry is the highest line written.
        const unsigned int last = want.rbegin()->first;
        int64_t room = 0;
        for (const auto &[line, vals] : want) {
            CELL cell;
            f_cell_array_get(f_cell_init(&cell), pcarr, line);
            EXPECT_EQ(symbols(cell), vals) << c.name << " line " << line;
            // Adds the room of each list's present cell, for example 4 values or 16 bytes for a
            // list of 3. Cells that a list has outgrown are left out, and pcarr->size must agree
            // with that.
            room += (int64_t)sizeof(unsigned int) * f_get_mem_step((unsigned int)vals.size());
        }
        EXPECT_EQ(pcarr->iline_max, last) << c.name;
        // Lines skipped over count as well: the spread cases write 14 different lines, but the
        // highest is 252, so both arrays must hold 253 entries.
        EXPECT_EQ(pcarr->pcell_len_arr->small_val_pos, last + 1) << c.name;
        EXPECT_EQ(pcarr->pcell_address_arr->small_val_pos, last + 1) << c.name;
        EXPECT_GT(pcarr->cell_count, last) << c.name;
        EXPECT_EQ(pcarr->size, room) << c.name;
        f_cell_array_drop(pcarr);
    }
}

// Lists of both widths grow side by side with texts of odd lengths between
// them, over many blocks; every list reads back whole and aligned.
TEST_F(CellTest, InterleavedListsAndTextsReadBackAligned)
{
    CELL_ARRAY *pint = f_cell_array_init_small(NULL, "t.ints", "", QV_YES);
    CELL_ARRAY *pshort = f_cell_array_init_small(NULL, "t.shorts", "U_SHORT_ONLY;", QV_YES);
    CELL_ARRAY *ptext = f_cell_array_init_small(NULL, "t.odd", "CHAR_ONLY;", QV_YES);
    const unsigned int lines = 150, rounds = 40;
    for (unsigned int r = 0; r < rounds; r++)
        for (unsigned int i = 0; i < lines; i++) {
            if (r < i % rounds + 1) {
                f_cell_array_put_u_int(pint, i, i * 1000 + r);
                // The largest value is 149 * 100 + 39 = 14939, which fits in 16 bits; the factor
                // of 1000 used for the wide list would not.
                f_cell_array_put_u_short(pshort, i, (unsigned short)(i * 100 + r));
            }
            // Each round rewrites the text with 1 or 3 bytes, neither a multiple of the 2 or 4
            // bytes that the list values take, so alignment does not follow from the sizes.
            f_cell_array_put_string(ptext, i, r % 2 ? "abc" : "x");
        }
    EXPECT_GT(CELL_BLOCK_LIST_POS, 10u);
    for (unsigned int i = 0; i < lines; i++) {
        unsigned int n = i % rounds + 1;
        CELL ci, cs;
        f_cell_array_get(f_cell_init(&ci), pint, i);
        f_cell_array_get(f_cell_init(&cs), pshort, i);
        // The lengths are asserted before the values are read, since a shorter list would send the
        // loop below past the end of its cell.
        ASSERT_EQ(ci.len, n);
        ASSERT_EQ(cs.len, n);
        EXPECT_EQ((uintptr_t)ci.val % alignof(unsigned int), 0u) << "line " << i;
        EXPECT_EQ((uintptr_t)cs.val_us % alignof(unsigned short), 0u) << "line " << i;
        for (unsigned int r = 0; r < n; r++) {
            // The values are copied to locals first because ASSERT_EQ binds references to its
            // arguments, and these should not point into cell memory.
            unsigned int got_int = ci.val[r];
            unsigned short got_short = cs.val_us[r];
            ASSERT_EQ(got_int, i * 1000 + r);
            ASSERT_EQ(got_short, (unsigned short)(i * 100 + r));
        }
    }
    f_cell_array_drop(pint);
    f_cell_array_drop(pshort);
    f_cell_array_drop(ptext);
}

TEST_F(CellTest, LinesCoveredAndReadsBeyondThem)
{
    CELL_ARRAY *pcarr = f_cell_array_init_small(NULL, "t.small", "CHAR_ONLY;", QV_YES);
    f_cell_array_put_string(pcarr, 0, "first");
    EXPECT_EQ(pcarr->cell_count, 100u);
    EXPECT_EQ(pcarr->iline_max, 0u);
    EXPECT_EQ(read_text(pcarr, 50), "");
    EXPECT_EXIT(read_text(pcarr, 100), ::testing::ExitedWithCode(255), "ERROR 27-131");
    pcarr->error_allowed = QV_YES;
    EXPECT_EQ(read_text(pcarr, 100), "");

    CELL_ARRAY *plist = f_cell_array_init_small(NULL, "t.small_list", "", QV_YES);
    f_cell_array_put_u_int(plist, 0, 7);
    CELL cell;
    f_cell_init(&cell);
    EXPECT_EXIT(f_cell_array_get(&cell, plist, 100), ::testing::ExitedWithCode(255), "ERROR 17-131");
    plist->error_allowed = QV_YES;
    // The get returns the cell it was given, so the length can be read straight from the call.
    EXPECT_EQ(f_cell_array_get(&cell, plist, 100)->len, 0u);
    f_cell_array_drop(pcarr);
    f_cell_array_drop(plist);
}

// Each array kind takes its own put and get. The failing calls run in child processes, so the
// arrays remain intact here and are dropped at the end.
TEST_F(CellTest, WrongKindOfAccessIsFatal)
{
    CELL_ARRAY *ptext = f_cell_array_init_small(NULL, "t.kind_text", "CHAR_ONLY;", QV_YES);
    CELL_ARRAY *pint = f_cell_array_init_small(NULL, "t.kind_int", "", QV_YES);
    CELL_ARRAY *pshort = f_cell_array_init_small(NULL, "t.kind_short", "U_SHORT_ONLY;", QV_YES);
    f_cell_array_put_string(ptext, 0, "x");
    f_cell_array_put_u_int(pint, 0, 1);
    CELL cell;
    f_cell_init(&cell);
    EXPECT_EXIT(f_cell_array_put_string(pint, 0, "x"), ::testing::ExitedWithCode(255), "ERROR 26-11");
    EXPECT_EXIT(f_cell_array_put_u_int(pshort, 0, 1), ::testing::ExitedWithCode(255), "ERROR 16-11");
    EXPECT_EXIT(f_cell_array_put_u_short(ptext, 0, 1), ::testing::ExitedWithCode(255), "ERROR 40-11");
    EXPECT_EXIT(f_cell_array_get(&cell, ptext, 0), ::testing::ExitedWithCode(255), "ERROR 17-11");
    // A text read of an integer array ends with the same error number as a text read past the
    // covered lines.
    EXPECT_EXIT(read_text(pint, 0), ::testing::ExitedWithCode(255), "ERROR 27-131");
    f_cell_array_drop(ptext);
    f_cell_array_drop(pint);
    f_cell_array_drop(pshort);
}

// A temporary cell array (statement words) keeps blocks of 100,000 bytes; a
// longer word gets a block of its own size instead of ending the process.
TEST_F(CellTest, TemporaryArrayHoldsValueLargerThanItsBlock)
{
    CELL_ARRAY *pcarr = f_cell_array_init_tmp_small(NULL, "SQL_PARSING", "CHAR_ONLY;", QV_YES);
    EXPECT_EQ(pcarr->is_tmp, QV_YES);
    EXPECT_EQ(pcarr->cell_array_pos, 0u);
    // One text is exactly as long as a block and the other far longer; small words before, between
    // and after them check that normal filling goes on around the large ones.
    const std::string big(100000, 'q'), bigger(250001, 'r');
    unsigned int err = 0;
    f_cell_array_put_string2(pcarr, 0, "select", &err);
    f_cell_array_put_string2(pcarr, 1, big.c_str(), &err);
    EXPECT_EQ(err, 0u);
    f_cell_array_put_string(pcarr, 2, "from");
    f_cell_array_put_string(pcarr, 3, bigger.c_str());
    f_cell_array_put_string(pcarr, 4, "t");
    EXPECT_EQ(read_text(pcarr, 0), "select");
    EXPECT_EQ(read_text(pcarr, 1), big);
    EXPECT_EQ(read_text(pcarr, 2), "from");
    EXPECT_EQ(read_text(pcarr, 3), bigger);
    EXPECT_EQ(read_text(pcarr, 4), "t");
    EXPECT_GE(pcarr->TMP_MEM_ALLOCATED, (int64_t)(big.size() + bigger.size()));
    // The share of other temporary arrays is worked out before the drop, while the array's own
    // count can still be read. The drop must bring the global count down to exactly that.
    int64_t tmp_before = MEM_ALLOCATED[CELL_BLOCK_TMP_ID] - pcarr->TMP_MEM_ALLOCATED;
    f_cell_array_drop(pcarr);
    EXPECT_EQ(MEM_ALLOCATED[CELL_BLOCK_TMP_ID], tmp_before);
}

TEST_F(CellTest, JoinsEveryLineFollowedBySeparator)
{
    CELL_ARRAY *pcarr = f_cell_array_init_tmp_small(NULL, "words", "CHAR_ONLY;", QV_YES);
    // An array without lines joins to a null pointer, not to an empty string.
    EXPECT_EQ(f_cell_array_join2(pcarr, ','), nullptr);
    const char *words[] = {"x", "yy", "", "zzz"};
    // The empty word still takes a line, which is why two separators follow each other in the
    // joined texts.
    for (const char *w : words) f_cell_array_append_string(pcarr, w);
    const struct {
        // The strings are made while the table is built and belong to the test, so the loop frees
        // each one after comparing it.
        char *joined;
        const char *want;
    } cases[] = {
        {f_cell_array_join2(pcarr, ','), "x,yy,,zzz,"},
        {f_cell_array_join(pcarr), "x yy  zzz "},
        {f_cell_array_join3(pcarr, ';', 1), "yy;;zzz;"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(c.joined, c.want);
        f_low_free_string(c.joined);
    }
    EXPECT_EQ(f_cell_array_get_str_len(pcarr, 1, 3), 5);
    EXPECT_EQ(f_cell_array_get_str_len(pcarr, 2, 100), 3);
    f_cell_array_drop(pcarr);
}

TEST_F(CellTest, DroppedSlotIsReusedAndVolatileIsNeverListed)
{
    CELL_ARRAY *a = f_cell_array_init_big(NULL, "t.a", "CHAR_ONLY;", QV_YES);
    CELL_ARRAY *b = f_cell_array_init_big(NULL, "t.b", "CHAR_ONLY;", QV_YES);
    // The position is kept in a variable because a must not be used as an array after its drop;
    // its slot is then checked through the global list.
    unsigned int pos_a = a->cell_array_pos;
    EXPECT_EQ(b->cell_array_pos, pos_a + 1);
    f_cell_array_drop(a);
    EXPECT_EQ(GLOBAL_CELL_ARRAY_LIST[pos_a].is_drop, QV_YES);
    CELL_ARRAY *c = f_cell_array_init_big(NULL, "t.c", "CHAR_ONLY;", QV_YES);
    // The drop leaves the slot in the list marked as free, and the next init takes it over with a
    // new name instead of lengthening the list.
    EXPECT_EQ(c->cell_array_pos, pos_a);
    EXPECT_STREQ(c->name, "t.c");

    unsigned int high = GLOBAL_CELL_ARRAY_POS;
    // The volatile# name makes this array temporary although it comes from the ordinary init: it
    // takes no list slot, reports position 0 and leaves the list's high mark where it was.
    CELL_ARRAY *v = f_cell_array_init_small(NULL, "volatile#t", "CHAR_ONLY;", QV_YES);
    EXPECT_EQ(v->is_tmp, QV_YES);
    EXPECT_EQ(v->cell_array_pos, 0u);
    EXPECT_EQ(GLOBAL_CELL_ARRAY_POS, high);
    f_cell_array_put_string(v, 0, "kept in its own blocks");
    EXPECT_EQ(read_text(v, 0), "kept in its own blocks");
    f_cell_array_drop(v);
    f_cell_array_drop(b);
    f_cell_array_drop(c);
}

} // namespace

// Object registry and col_types: lookup and creation by name, recycling of
// dropped positions, every create col_type form with its code, the structures a
// col_type owns, its drop and the rebuild of its dictionary.
#include "catalog_test_env.h"

namespace
{

using Registry = CatalogTest;

// One statement with the code it must return and the flags its col_type must carry. The flags
// matter only in rows with code 0, so the refused rows fill them with plain zeros.
struct ColTypeCase {
    const char *sql;
    unsigned int code;
    unsigned int is_number, is_text, is_sparse_text, is_concat;
};

TEST_F(Registry, CreateColTypeFormsAndCodes)
{
    // The rows run in order in one registry, so the last one gets code 1 because the first has
    // already made t1. Words after the kind do not matter, and a statement that ends before the
    // kind still succeeds, with neither the number nor the text flag set.
    const ColTypeCase cases[] = {
        {"create col_type t1 as text", 0, QV_NO, QV_YES, QV_NO, QV_NO},
        {"create col_type n1 as number", 0, QV_YES, QV_NO, QV_NO, QV_NO},
        {"create col_type s1 as sparse_text", 0, QV_NO, QV_YES, QV_YES, QV_NO},
        {"$create col_type a+b as text", 0, QV_NO, QV_YES, QV_NO, QV_YES},
        {"create col_type k1 as text extra words", 0, QV_NO, QV_YES, QV_NO, QV_NO},
        {"create col_type short1", 0, QV_NO, QV_NO, QV_NO, QV_NO},
        {"create col_type short2 as", 0, QV_NO, QV_NO, QV_NO, QV_NO},
        {"make col_type x as text", 3, 0, 0, 0, 0},
        {"create col_typ x as text", 4, 0, 0, 0, 0},
        {"create col_type x is text", 5, 0, 0, 0, 0},
        {"create col_type x as date", 6, 0, 0, 0, 0},
        {"create col_type create as text", 7, 0, 0, 0, 0},
        {"create col_type 'a/b' as text", 7, 0, 0, 0, 0},
        {"create col_type 'a\\b' as text", 7, 0, 0, 0, 0},
        {"create col_type 'a..b' as text", 7, 0, 0, 0, 0},
        {"create col_type a:b as text", 7, 0, 0, 0, 0},
        {"create col_type 'a b' as text", 7, 0, 0, 0, 0},
        {"create col_type t1 as number", 1, 0, 0, 0, 0},
    };
    for (const ColTypeCase &c : cases) {
        // Null at the start of each row, so the ASSERT_NE below shows that this very statement
        // handed back an object.
        COL_TYPE *ct = nullptr;
        EXPECT_EQ(run(c.sql, (void **)&ct, 'c'), c.code) << c.sql;
        // A refused statement has no object to look at, so the flags are read for code 0 alone.
        if (c.code != 0) continue;
        ASSERT_NE(ct, nullptr) << c.sql;
        EXPECT_EQ(ct->status, (unsigned int)QV_STATUS_VALID) << c.sql;
        EXPECT_EQ(ct->is_functional, QV_YES) << c.sql;
        EXPECT_EQ(ct->is_number, c.is_number) << c.sql;
        EXPECT_EQ(ct->is_text, c.is_text) << c.sql;
        EXPECT_EQ(ct->is_sparse_text, c.is_sparse_text) << c.sql;
        EXPECT_EQ(ct->is_concat, c.is_concat) << c.sql;
        EXPECT_EQ(ct->is_date, QV_NO) << c.sql;
        // number col_types keep floats, all others (kind-less ones too) texts
        EXPECT_EQ(ct->pival_to_float_val != nullptr, c.is_number == QV_YES) << c.sql;
        EXPECT_EQ(ct->pival_to_val != nullptr, c.is_number != QV_YES) << c.sql;
    }
    // the first of two col_types of one name stays as it was
    EXPECT_EQ(col_type("t1")->is_text, QV_YES);
}

// The words go straight to f_create_col_type instead of through a statement, so the name check
// itself meets the byte and no splitting of text can change it first.
TEST_F(Registry, ControlByteInNameIsRefused)
{
    CELL_ARRAY *w = cat_words_new();
    // z is not a hex digit, so the escape ends before it and the name has three bytes: a, the
    // value 1, and z.
    for (const char *s : {"create", "col_type", "a\x01z", "as", "text"}) cat_words_add(w, s);
    unsigned int err = 0;
    EXPECT_EQ(f_create_col_type(w, QV_YES, &err), nullptr);
    EXPECT_EQ(err, 7u);
    // The word array still belongs to the test after the refusal and has to be dropped here.
    f_cell_array_drop(w);
}

// Stored names do not always follow the field names: pival_to_float_val is stored as
// amount.ival_to_float_val and pival_to_val as city.ival_to_val. The options differ by kind too;
// the index of a sparse_text adds WITH_HASH to what the number index has.
TEST_F(Registry, ColTypeStructuresCarryTheirStoredNames)
{
    ok("create col_type amount as number");
    ok("create col_type city as text");
    ok("create col_type note as sparse_text");
    COL_TYPE *n = col_type("amount"), *t = col_type("city"), *s = col_type("note");
    EXPECT_STREQ(n->pival_to_ival_glo->name, "amount.pival_to_ival_glo");
    EXPECT_STREQ(n->pival_to_ival_glo->option, "");
    EXPECT_STREQ(n->pival_to_float_val->name, "amount.ival_to_float_val");
    EXPECT_STREQ(n->pival_to_float_val->option, "FLOAT_ARRAY;");
    EXPECT_EQ(n->pival_to_float_val->small_val_pos, 5u); // 0.0 stored at ival 4
    EXPECT_EQ(f_array_get_float(n->pival_to_float_val, 4), 0.0f);
    EXPECT_STREQ(n->pind_val_to_ival->name, "amount.INDEX");
    EXPECT_STREQ(n->pind_val_to_ival->option, "U_SHORT_ONLY;");
    EXPECT_STREQ(t->pival_to_val->name, "city.ival_to_val");
    EXPECT_STREQ(t->pival_to_val->option, "CHAR_ONLY;");
    EXPECT_STREQ(s->pind_val_to_ival->option, "U_SHORT_ONLY;WITH_HASH;");
}

TEST_F(Registry, FailedCreateLeavesNothingBehind)
{
    ok("create col_type keep as text");
    // Both counters are read once keep exists, so mark is the position the next object should get,
    // and array slots from arrays onward can only have been appended by later statements.
    unsigned int mark = GLOBAL_OBJECT_POS, arrays = GLOBAL_ARRAY_POS;
    EXPECT_EQ(run("create col_type create as text"), 7u);
    EXPECT_EQ(GLOBAL_OBJECT_POS, mark);
    // the array the failed statement had made is released, not left for the next owner
    for (unsigned int slot = arrays; slot < GLOBAL_ARRAY_POS; slot++)
        EXPECT_EQ(GLOBAL_ARRAY_LIST[slot].is_drop, QV_YES) << slot;
    ok("create col_type next as text");
    // Landing exactly on mark shows that the refused statement used up no position: next follows
    // directly after keep.
    EXPECT_EQ(col_type("next")->col_type_pos, mark);
    EXPECT_STREQ(col_type("keep")->col_type_name, "keep");
}

// a takes position 0 and b takes 1. Dropping a marks its record free, but the position becomes
// reusable only when a later scan sets its type entry to OBJ_FREE. That scan runs while c is
// created, and c still goes to 2. d then finds entry 0 free and takes it, so the counter stays at
// 3.
TEST_F(Registry, DroppedPositionIsFreedByOneScanAndTakenByTheNext)
{
    // Set before the first create, because the checks below search the log for the recycle line.
    DEBUG_FUNCTION[29] = 0; // "new_object" lines
    ok("create col_type a as text");
    ok("create col_type b as text");
    ok("drop col_type a");
    EXPECT_EQ(GLOBAL_COL_TYPE_LIST[0].status, (unsigned int)QV_STATUS_FREE);
    ok("create col_type c as text"); // its scan frees position 0 but appends
    EXPECT_EQ(col_type("c")->col_type_pos, 2u);
    EXPECT_EQ(GLOBAL_OBJECT_TYPE_LIST[0], OBJ_FREE);
    // Checked before d is created, so that the recycle line found afterwards can only come from d.
    EXPECT_FALSE(logged("object position user (recycle)"));
    ok("create col_type d as text");
    EXPECT_EQ(col_type("d")->col_type_pos, 0u);
    EXPECT_TRUE(logged("object position user (recycle) : 0"));
    EXPECT_EQ(GLOBAL_OBJECT_POS, 3u);
}

TEST_F(Registry, FindsOnlyItsKindAndStatus)
{
    ok("create col_type same as text");
    unsigned int pos = 0, err = 0;
    // With QV_NO as third argument f_get_object only looks up, and a col_type of the right name
    // does not satisfy a search for a table. QV_YES, used further down, hands out a new position
    // instead.
    EXPECT_EQ(f_get_object("same", OBJ_TABLE, QV_NO, &pos, &err), nullptr);
    EXPECT_EQ(err, 20u);
    // a record being built is found only when asked for status 0
    COL_TYPE *ct = col_type("same");
    ct->status = QV_STATUS_RUNNING;
    err = 0;
    EXPECT_EQ(f_get_object("same", OBJ_COL_TYPE, QV_NO, &pos, &err), nullptr);
    EXPECT_EQ(f_get_object2("same", OBJ_COL_TYPE, QV_NO, &pos, &err, QV_STATUS_RUNNING), ct);
    // The record was marked as running by hand, so it is made a finished col_type again before the
    // test ends.
    ct->status = QV_STATUS_VALID;
}

// lookups of other threads meet a record as soon as its position is handed out:
// by then it is named and holds nothing of the object that had the position
TEST_F(Registry, ARecycledPositionIsClearedAndNamedWhenHandedOut)
{
    ok("create col_type gone as number");
    unsigned int gone = col_type("gone")->col_type_pos;
    ok("drop col_type gone");
    ok("create col_type other as text"); // its scan frees the dropped position
    unsigned int pos = 0, err = 0;
    COL_TYPE *ct = (COL_TYPE *)f_get_object("fresh", OBJ_COL_TYPE, QV_YES, &pos, &err);
    ASSERT_NE(ct, nullptr);
    EXPECT_EQ(pos, gone);
    EXPECT_STREQ(ct->col_type_name, "fresh");
    EXPECT_EQ(ct->status, (unsigned int)QV_STATUS_RUNNING);
    // The former owner was a number col_type, so a record handed out without being cleared would
    // still show that flag here.
    EXPECT_EQ(ct->is_number, 0u);
    EXPECT_EQ(f_get_object2("fresh", OBJ_COL_TYPE, QV_NO, &pos, &err, QV_STATUS_RUNNING), ct);
    // No statement is going to complete this record, so the test drops it itself.
    f_drop_col_type(ct);
}

void take_position_beyond_the_end()
{
    // Both lists have to be filled. A position with type entry OBJ_FREE could be taken at once,
    // and a record with status free could be turned into such a position by the scan. With neither
    // present, the request for a new object has nowhere to go.
    for (unsigned int pos = 0; pos < GLOBAL_OBJECT_LIST_LEN; pos++) {
        GLOBAL_OBJECT_TYPE_LIST[pos] = OBJ_COL_TYPE;
        GLOBAL_COL_TYPE_LIST[pos].status = QV_STATUS_VALID;
    }
    GLOBAL_OBJECT_POS = GLOBAL_OBJECT_LIST_LEN;
    unsigned int pos, err = 0;
    f_get_object("x", OBJ_COL_TYPE, QV_YES, &pos, &err);
}

TEST_F(Registry, FullRegistryIsFatal)
{
    // EXPECT_EXIT runs the block in a child process, so the filled registry and the cleared
    // LOG_FILE do not reach other tests. The child must end with exit code 255 and print the error
    // on standard error, where the pattern is searched.
    EXPECT_EXIT(
        {
            LOG_FILE = NULL; /* the fatal line goes to standard error */
            take_position_beyond_the_end();
        },
        ::testing::ExitedWithCode(255), "ERROR 29-131");
}

TEST_F(Registry, DropColTypeForms)
{
    ok("create col_type used as text");
    ok("create col_type unused as text");
    ok("create table t ( a used )");
    // A column of table t has this col_type, so the drop is refused and the col_type stays.
    EXPECT_EQ(run("drop col_type used"), 88u);
    EXPECT_NE(col_type("used"), nullptr);
    EXPECT_EQ(run("drop col_type unused"), 0u);
    EXPECT_EQ(col_type("unused"), nullptr);
    // The drop before this one already removed it, so the name is no longer found: 20 is also the
    // code of a failed f_get_object lookup.
    EXPECT_EQ(run("drop col_type unused"), 20u);
    EXPECT_EQ(run("drop thing x"), 86u);
    EXPECT_EQ(run("remove col_type used", nullptr, 'd'), 85u);
    EXPECT_EQ(run("drop all x"), 65u);
}

TEST_F(Registry, DropAllLeavesOnlyTheSystemTables)
{
    // The objects depend on one another: both tables use shop and the view uses both tables.
    // Dropped singly in the wrong order they would be refused, with 88 for a col_type in use and
    // 87 for a table in a view; drop all has to clear them in one statement.
    ok("create col_type shop as text");
    ok("create table sales ( shop shop, amount number )");
    ok("create table shops ( shop shop, city text )");
    ok("create view v as select * from sales, shops where sales.shop = shops.shop");
    ok("create table sys#insert ( c text )");
    EXPECT_EQ(run("drop all"), 0u);
    EXPECT_EQ(view("v"), nullptr);
    EXPECT_EQ(table("sales"), nullptr);
    EXPECT_EQ(table("shops"), nullptr);
    EXPECT_EQ(col_type("shop"), nullptr);
    EXPECT_NE(table("sys#insert"), nullptr);
    // the names are free again
    ok("create col_type shop as number");
}

// The names have the sys#type#table#column form of private col_types, here for sys#insert and
// sys#object. The drop function is called directly, so the refusal is shown to sit in the function
// and not just in the drop statement.
TEST_F(Registry, SystemTableColTypesAreNeverDropped)
{
    ok("create col_type sys#type#sys#insert#c as text");
    ok("create col_type sys#type#sys#object#c as text");
    f_drop_col_type(col_type("sys#type#sys#insert#c"));
    f_drop_col_type(col_type("sys#type#sys#object#c"));
    EXPECT_NE(col_type("sys#type#sys#insert#c"), nullptr);
    EXPECT_NE(col_type("sys#type#sys#object#c"), nullptr);
}

// the ival of a value in a col_type, added when absent
unsigned int add_value(COL_TYPE *ct, const char *v)
{
    CELL cell;
    f_cell_init_o(&cell, QV_YES, QV_YES);
    f_cell_array_get_o_from_str(&cell, v, (unsigned int)strlen(v));
    unsigned int ival = f_ind_index(&cell, ct->pind_val_to_ival, 0, 0);
    f_cell_drop_o(&cell);
    return ival;
}

// The first value gets ival 10 and the second 11, so lval_count is 12: it is the next ival to give
// out, not the number of values. The rebuilt index has forgotten the values but goes on from 12.
// Starting again at 10 would give new values the ivals that already stand for paris and rome.
TEST_F(Registry, ColTypeIndexDropKeepsTheValueCount)
{
    ok("create col_type city as text");
    COL_TYPE *ct = col_type("city");
    EXPECT_EQ(add_value(ct, "paris"), 10u);
    EXPECT_EQ(add_value(ct, "rome"), 11u);
    INDEX *old = ct->pind_val_to_ival;
    ok("drop col_type_index city");
    EXPECT_NE(ct->pind_val_to_ival, old);
    EXPECT_STREQ(ct->pind_val_to_ival->name, "city.INDEX");
    EXPECT_STREQ(ct->pind_val_to_ival->option, "U_SHORT_ONLY;");
    EXPECT_EQ(ct->pind_val_to_ival->lval_count, 12u);
    EXPECT_EQ(add_value(ct, "paris"), 12u); // a value met again gets a new ival
}

TEST_F(Registry, KindOfColType)
{
    ok("create col_type n as number");
    ok("create col_type t as text");
    ok("create col_type s as sparse_text");
    ok("create col_type k");
    EXPECT_STREQ(f_get_type(col_type("n")), "number");
    EXPECT_STREQ(f_get_type(col_type("t")), "text");
    // A sparse_text col_type has is_text set as well, so f_get_type must let the sparse flag
    // decide or this would read "text".
    EXPECT_STREQ(f_get_type(col_type("s")), "sparse_text");
    // A col_type created without a kind has no type name, so callers must be ready for null.
    EXPECT_EQ(f_get_type(col_type("k")), nullptr);
}

TEST_F(Registry, NullStringOfANewColumnIsAddedOnce)
{
    ok("create col_type t as text");
    COL_TYPE *ct = col_type("t");
    // Takes ival 10, which is why the null string gets 11 and the count ends at 12. The second
    // call finds the stored string and adds nothing.
    add_value(ct, "x");
    unsigned int ival = f_get_new_column_null_string_ival(ct);
    EXPECT_EQ(ival, 11u);
    EXPECT_EQ(f_get_new_column_null_string_ival(ct), ival);
    EXPECT_EQ(ct->pind_val_to_ival->lval_count, 12u);
    CELL cell;
    f_cell_init_o(&cell, QV_YES, QV_NO);
    f_cell_array_get_o(&cell, ct->pival_to_val, ival);
    EXPECT_STREQ(cell.str, "NO_DATA");
    f_cell_drop_o(&cell);
}

} // namespace

// Tables: every create table form with its code, the private col_types of
// kind-typed columns, the stored structures, permission tables, new versions of
// an existing table, empty tables and the drop of a table.
#include "catalog_test_env.h"

namespace
{

using Tables = CatalogTest;

struct TableCase {
    const char *sql;
    unsigned int code;
};

TEST_F(Tables, CreateTableCodes)
{
    ok("create col_type city as text");
    ok("create col_type end_user as text");
    ok("create col_type region as text");
    // The order matters: the last two rows need the t1 made just before them, and get 121 for a
    // changed kind and 122 for a changed big flag. In the p rows end_user must be the first column
    // (93), one or three columns give 94, and a second column of a plain kind instead of a named
    // col_type gives 95.
    const TableCase cases[] = {
        {"make table x ( a text )", 3},
        {"create view table x ( a text )", 12},
        {"create merge big merge table x ( a text )", 12},
        {"create table create ( a text )", 7},
        {"create table 'x/y' ( a text )", 7},
        {"create table x a text )", 13},
        {"create table x ( group text )", 7},
        {"create table x ( a:b text )", 7},
        {"create table x ( end_user text )", 96},
        {"create table x ( a nosuch )", 15},
        {"create table x ( a text b number )", 16},
        {"create table x ( a text ) extra", 17},
        {"create table x ( a text , b end_user )", 93},
        {"create table p1 ( u end_user )", 94},
        {"create table p2 ( u end_user , r text )", 95},
        {"create table p3 ( u end_user , r region , z region )", 94},
        {"create table p4 ( u end_user , r region )", 0},
        {"create table t1 ( a text , b number , c city )", 0},
        {"create table t1 ( a number )", 121},
        {"create big table t1 ( a text , b number , c city )", 122},
    };
    for (const TableCase &c : cases) EXPECT_EQ(run(c.sql, nullptr, 't'), c.code) << c.sql;
    // none of the failed statements left a table behind
    for (const char *name : {"x", "p1", "p2", "p3", "create"}) EXPECT_EQ(table(name), nullptr) << name;
}

TEST_F(Tables, KindColumnsGetPrivateColTypesAndCompressedArrays)
{
    ok("create col_type city as text");
    TABLE *t = nullptr;
    ASSERT_EQ(run("create table t ( a text , b number , c city )", (void **)&t), 0u);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->col_count, 3u);
    // A new table reports 10 lines because its data lines are numbered from 10. The column arrays
    // agree, with small_val_pos at 10.
    EXPECT_EQ(t->line_count, 10u);
    EXPECT_EQ(t->line_count_after_last_refresh_dirty, 10u);
    EXPECT_EQ(t->where_pos_delete, -1);
    EXPECT_EQ(t->hide_parent_view_yn, 'n');
    EXPECT_EQ(t->permission_already_good, QV_YES);
    EXPECT_EQ(t->is_merge_table, QV_NO);
    EXPECT_EQ(t->is_big_table, QV_NO);
    // A column declared with a kind gets a col_type of its own named sys#type#table#column, while
    // column c refers to the existing city.
    COL_TYPE *a = col_type("sys#type#t#a"), *b = col_type("sys#type#t#b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->is_text, QV_YES);
    EXPECT_EQ(b->is_number, QV_YES);
    EXPECT_EQ(t->pcol_type_list[0], a);
    EXPECT_EQ(t->pcol_type_list[1], b);
    EXPECT_EQ(t->pcol_type_list[2], col_type("city"));
    // The stored array lists the registry positions of the col_types in column order, so it must
    // agree with pcol_type_list entry by entry.
    EXPECT_EQ(pairs(t->pcol_pos_to_col_type_pos),
              (std::vector<unsigned int>{a->col_type_pos, b->col_type_pos, col_type("city")->col_type_pos}));
    // This array carries the bare table name, while the other structures add a suffix or a column
    // name to it.
    EXPECT_STREQ(t->pcol_pos_to_col_type_pos->name, "t");
    EXPECT_STREQ(t->pcol_pos_to_col_name->name, "t.col_pos_to_col_name");
    EXPECT_EQ(column(t, 1), "b");
    const char *cols[] = {"t.a", "t.b", "t.c"};
    for (unsigned int c = 0; c < 3; c++) {
        EXPECT_STREQ(t->piline_to_ival_list[c]->name, cols[c]);
        EXPECT_STREQ(t->piline_to_ival_list[c]->option, "COMPRESSION;");
        EXPECT_EQ(t->piline_to_ival_list[c]->small_val_pos, 10u);
    }
    EXPECT_STREQ(t->pview_pos_to_join_pos_read->name, "t.view_pos_to_join_pos_read");
    EXPECT_STREQ(t->pview_pos_to_tab_pos_read->name, "t.view_pos_to_tab_pos_read");
    EXPECT_STREQ(t->pview_pos_to_col_pos_read->name, "t.view_pos_to_col_pos_read");
    EXPECT_STREQ(t->pview_pos_to_join_pos_write->name, "t.view_pos_to_join_pos_write");
}

TEST_F(Tables, ModifierWordsSetTheFlags)
{
    struct {
        const char *sql, *name;
        unsigned int merge, big, big_online;
    } cases[] = {
        {"create big table b ( a text )", "b", QV_NO, QV_YES, QV_NO},
        {"create big_online table o ( a text )", "o", QV_NO, QV_YES, QV_YES},
        {"create merge table m ( a text )", "m", QV_YES, QV_NO, QV_NO},
        {"create merge big table mb ( a text )", "mb", QV_YES, QV_YES, QV_NO},
    };
    for (const auto &c : cases) {
        ok(c.sql);
        TABLE *t = table(c.name);
        ASSERT_NE(t, nullptr) << c.sql;
        EXPECT_EQ(t->is_merge_table, c.merge) << c.sql;
        EXPECT_EQ(t->is_big_table, c.big) << c.sql;
        EXPECT_EQ(t->is_big_online_table, c.big_online) << c.sql;
        // The storage of the columns follows the big flag alone: big_online sets that flag too and
        // so gets SEQUENTIAL arrays, while merge by itself keeps COMPRESSION.
        EXPECT_STREQ(t->piline_to_ival_list[0]->option, c.big == QV_YES ? "SEQUENTIAL;" : "COMPRESSION;")
            << c.sql;
    }
}

TEST_F(Tables, UnclosedColumnListIsRefusedAndLeavesNoArray)
{
    unsigned int arrays = GLOBAL_ARRAY_POS;
    // The statements break off after a complete column, after a name without a kind and after a
    // comma; the last one is closed but has a comma before the parenthesis. They share code 17.
    for (const char *sql : {"create table open ( a text , b number", "create table open ( a text , b",
                            "create table open ( a text ,", "create table trailing ( a text , )"}) {
        EXPECT_EQ(run(sql), 17u) << sql;
        for (unsigned int slot = arrays; slot < GLOBAL_ARRAY_POS; slot++)
            EXPECT_EQ(GLOBAL_ARRAY_LIST[slot].is_drop, QV_YES) << sql << ": " << GLOBAL_ARRAY_LIST[slot].name;
    }
    EXPECT_EQ(table("open"), nullptr);
    EXPECT_EQ(table("trailing"), nullptr);
}

// Until a col_type end_user exists, the word is just an unknown type for a column and gives 15,
// like any other name that is not found.
TEST_F(Tables, PermissionTableNeedsTheEndUserColType)
{
    ok("create col_type region as text");
    EXPECT_EQ(run("create table p ( u end_user , r region )"), 15u);
    ok("create col_type end_user as text");
    ok("create table p ( u end_user , r region )");
    EXPECT_EQ(table("p")->pcol_type_list[0], col_type("end_user"));
}

TEST_F(Tables, TakenPrivateColTypeNameFailsTheTableCleanly)
{
    // Occupies the name that column b of table y will need for its private col_type. Column a
    // comes first and gets its own, so the failure at b leaves something to undo.
    ok("create col_type sys#type#y#b as number");
    unsigned int mark = GLOBAL_OBJECT_POS;
    EXPECT_NE(run("create table y ( a text , b text )"), 0u);
    EXPECT_EQ(table("y"), nullptr);
    EXPECT_EQ(col_type("sys#type#y#a"), nullptr); // made by the failed statement, gone with it
    EXPECT_NE(col_type("sys#type#y#b"), nullptr);
    // The counter is back where it was, so neither the table nor the private col_type of a keeps a
    // position.
    EXPECT_EQ(GLOBAL_OBJECT_POS, mark);
    // Without column b nothing clashes, and the name of a's private col_type can be used again.
    ok("create table y ( a text )");
    EXPECT_EQ(table("y")->pcol_type_list[0], col_type("sys#type#y#a"));
}

TEST_F(Tables, FailedCreateReleasesItsColumnArrays)
{
    unsigned int arrays = GLOBAL_ARRAY_POS, mark = GLOBAL_OBJECT_POS;
    // Column a is valid and b is not, so the statement fails with work already done for a. The
    // slots checked below show that the arrays made up to then were released.
    EXPECT_EQ(run("create table t ( a text , b nosuch )"), 15u);
    EXPECT_EQ(GLOBAL_OBJECT_POS, mark);
    for (unsigned int slot = arrays; slot < GLOBAL_ARRAY_POS; slot++)
        EXPECT_EQ(GLOBAL_ARRAY_LIST[slot].is_drop, QV_YES) << GLOBAL_ARRAY_LIST[slot].name;
}

TEST_F(Tables, SameStatementAgainKeepsTheCurrentTable)
{
    TABLE *first = nullptr, *again = nullptr;
    ASSERT_EQ(run("create table t ( a text , b number )", (void **)&first), 0u);
    // The first position after t and its two private col_types. The repeated statement builds its
    // trial version there, which is why the status of that very record is checked at the end.
    unsigned int mark = GLOBAL_OBJECT_POS;
    ASSERT_EQ(run("create table t ( a text , b number )", (void **)&again), 0u);
    // The trial version has the same signature as t, so it is discarded, the caller gets the
    // existing table and nothing is left pending.
    EXPECT_EQ(again, first);
    EXPECT_EQ(table("__NEW_t__"), nullptr);
    EXPECT_TRUE(pairs(OLD_ALTERED_TABLE_POS_LIST).empty());
    // the new version's position was given back to the registry
    EXPECT_EQ(GLOBAL_TABLE_LIST[mark].status, (unsigned int)QV_STATUS_FREE);
}

TEST_F(Tables, ChangedSignatureMakesAPendingNewVersion)
{
    ok("create table t ( a text , b number )");
    ok("create table d ( a text )");
    ok("create view v as select * from t");
    ok("create view w as select * from d");
    TABLE *t = table("t"), *ret = nullptr;
    ASSERT_EQ(run("create table t ( a text , b number , c text )", (void **)&ret), 0u);
    // The statement returns the current table, not the new version, which has to be fetched under
    // the name __NEW_t__.
    EXPECT_EQ(ret, t);
    TABLE *n = table("__NEW_t__");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->col_count, 3u);
    EXPECT_EQ(n->pcol_type_list[0], t->pcol_type_list[0]); // kept columns share their col_type
    // The private col_type of the added column is named after t, whereas the column's array below
    // carries the name of the new version.
    EXPECT_EQ(n->pcol_type_list[2], col_type("sys#type#t#c"));
    EXPECT_STREQ(n->piline_to_ival_list[2]->name, "__NEW_t__.c");
    // The two lists pair the old table with its replacement, and f_get_table_new leads from one to
    // the other.
    EXPECT_EQ(pairs(OLD_ALTERED_TABLE_POS_LIST), std::vector<unsigned int>{t->tab_pos});
    EXPECT_EQ(pairs(NEW_ALTERED_TABLE_POS_LIST), std::vector<unsigned int>{n->tab_pos});
    EXPECT_EQ(f_get_table_new(t), n);
    // A pending version marks the views that use the table as dirty; w reads from d and is left
    // alone.
    EXPECT_EQ(view("v")->is_dirty, QV_YES);
    EXPECT_EQ(view("w")->is_dirty, QV_NO);
    // a second new version while one is pending is refused
    EXPECT_EQ(run("create table t ( a text , b number , d text )"), 1u);
}

TEST_F(Tables, KeptColumnMayNotChangeItsKindOrColType)
{
    ok("create col_type c1 as text");
    ok("create col_type c2 as text");
    ok("create table t ( a text , k c1 )");
    // Each statement also adds column z, so it asks for a real new version and is refused because
    // of the kept columns. A changed kind and a changed col_type share code 121, and the log tells
    // which types were involved.
    EXPECT_EQ(run("create table t ( a number , k c1 , z text )"), 121u);
    EXPECT_EQ(run("create table t ( a text , k c2 , z text )"), 121u);
    EXPECT_EQ(run("create big table t ( a text , k c1 , z text )"), 122u);
    EXPECT_EQ(table("__NEW_t__"), nullptr);
    EXPECT_TRUE(logged("previous type #1: text"));
    EXPECT_TRUE(logged("new type : c2"));
}

TEST_F(Tables, SignatureComparesFlagsCountAndNamesNotColTypes)
{
    ok("create col_type c1 as text");
    ok("create table a ( x text , y number )");
    ok("create table b ( x text , y number )");
    ok("create table c ( x text , z number )");
    ok("create merge table d ( x text , y number )");
    ok("create table e ( x text , y c1 )");
    ok("create table f ( x text )");
    EXPECT_EQ(f_table_signature_changed(table("a"), table("b")), QV_NO);
    // Column y is a number in one table and of col_type c1 in the other, yet the signature counts
    // as unchanged. Changed types have to be caught by a separate check, the one that returns 121.
    EXPECT_EQ(f_table_signature_changed(table("a"), table("e")), QV_NO);
    EXPECT_EQ(f_table_signature_changed(table("a"), table("c")), QV_YES);
    EXPECT_EQ(f_table_signature_changed(table("a"), table("d")), QV_YES);
    EXPECT_EQ(f_table_signature_changed(table("a"), table("f")), QV_YES);
}

TEST_F(Tables, VolatileViewFollowsQueryTableAllowed)
{
    // Created before QUERY_TABLE_ALLOWED is set, so it gets no volatile view until
    // f_volatile_views makes up for it.
    ok("create table quiet ( a text )");
    EXPECT_EQ(view("volatile#quiet"), nullptr);
    QUERY_TABLE_ALLOWED = 'y';
    ok("create table t ( a text )");
    VIEW *v = view("volatile#t");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(view_tables(v), std::vector<unsigned int>{table("t")->tab_pos});
    f_volatile_views(); // one per table that has none; existing ones stay
    EXPECT_NE(view("volatile#quiet"), nullptr);
    // The same pointer as before, so the existing view was kept and not built anew.
    EXPECT_EQ(view("volatile#t"), v);
}

TEST_F(Tables, VolatileViewFailureLeavesNoTable)
{
    ok("create table z ( a text )");
    // Takes the name that the volatile view of the next table will need, so the table itself can
    // be made but its view cannot.
    ok("create view volatile#y_#refresh_online#_00001 as select * from z");
    // Set after z was created, so z has no volatile view of its own and the failure below concerns
    // the one table.
    QUERY_TABLE_ALLOWED = 'y';
    unsigned int mark = GLOBAL_OBJECT_POS;
    // The statement returns 216 for the failed view, while the inner code 205 appears in the log.
    // The table and its private col_type must both be undone, which brings the counter back to
    // mark.
    EXPECT_EQ(run("create table y_#refresh_online#_00001 ( a text )"), 216u);
    EXPECT_EQ(table("y_#refresh_online#_00001"), nullptr);
    EXPECT_EQ(col_type("sys#type#y_#refresh_online#_00001#a"), nullptr);
    EXPECT_EQ(GLOBAL_OBJECT_POS, mark);
    EXPECT_TRUE(logged("error creating view volatile, error code: 205"));
}

TEST_F(Tables, EmptyTableGetsFreshSequentialArrays)
{
    ok("create table t ( a text , b text )");
    TABLE *t = table("t");
    // Two lines on top of the starting 10 make 12, so the return to 10 below shows that the table
    // was emptied.
    put_lines(t, {{"x", "y"}, {"z", "w"}});
    EXPECT_EQ(t->line_count, 12u);
    f_init_empty_table(t);
    EXPECT_EQ(t->line_count, 10u);
    EXPECT_EQ(t->line_count_after_last_refresh_dirty, 10u);
    for (unsigned int c = 0; c < 2; c++) {
        // The table was created with COMPRESSION arrays, so the changed option shows that the
        // arrays were replaced and not just reset. They keep their names.
        EXPECT_STREQ(t->piline_to_ival_list[c]->option, "SEQUENTIAL;");
        EXPECT_EQ(t->piline_to_ival_list[c]->small_val_pos, 10u);
    }
    EXPECT_STREQ(t->piline_to_ival_list[1]->name, "t.b");
}

TEST_F(Tables, DropTableForms)
{
    ok("create col_type shared as text");
    ok("create col_type own as text");
    ok("create table t ( a text , s shared , o own )");
    ok("create table u ( s shared )");
    ok("create table keep ( a text )");
    ok("create view v as select * from keep");
    // The view v still reads from keep, so the drop is refused and both stay.
    EXPECT_EQ(run("drop table keep"), 87u);
    EXPECT_NE(table("keep"), nullptr);
    EXPECT_NE(view("v"), nullptr);
    EXPECT_EQ(run("drop table nosuch"), 20u);
    ASSERT_EQ(run("drop table t"), 0u);
    EXPECT_EQ(table("t"), nullptr);
    EXPECT_EQ(col_type("sys#type#t#a"), nullptr);
    EXPECT_EQ(col_type("own"), nullptr); // only this table used it
    // Table u still has a column of this col_type, so it outlives t, unlike own and the private
    // col_type of a.
    EXPECT_NE(col_type("shared"), nullptr);
}

TEST_F(Tables, PendingNewVersionBlocksTheDrop)
{
    ok("create table t ( a text )");
    // The added column makes this a pending new version instead of a second table, and neither the
    // old nor the new version can be dropped while it waits.
    ok("create table t ( a text , b text )");
    EXPECT_EQ(run("drop table t"), 174u);
    EXPECT_EQ(run("$drop table __NEW_t__"), 174u);
    EXPECT_NE(table("t"), nullptr);
}

TEST_F(Tables, DropTableTakesItsVolatileView)
{
    QUERY_TABLE_ALLOWED = 'y';
    ok("create table t ( a text )");
    ASSERT_NE(view("volatile#t"), nullptr);
    // A table used by an ordinary view is refused with 87, but its own volatile view does not
    // block the drop and goes with the table.
    ok("drop table t");
    EXPECT_EQ(view("volatile#t"), nullptr);
    EXPECT_EQ(table("t"), nullptr);
}

} // namespace

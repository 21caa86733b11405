// Row-level permissions, at the level of the permissions record and its lookups
// (selects do not read them yet): what each grant pattern lets an end user see,
// users the permission tables do not know, change detection with revoked rows,
// removed tables and new users, the limit of ten permission tables, the load,
// and the catalog lookups of the select pipeline.
#include "catalog_test_env.h"

namespace
{

// p1 grants values of k, p2 values of c; u_none is an end user without any row
class Permissions : public CatalogTest
{
  protected:
    // The base SetUp runs first because the calls after it need its catalog. Each col type is
    // created before the tables that use it.
    void SetUp() override
    {
        CatalogTest::SetUp();
        f_init_GLOBAL_PERMISSIONS();
        ok("create col_type end_user as text");
        ok("create col_type k as text");
        ok("create col_type c as text");
        ok("create table p1 ( who end_user , k k )");
        ok("create table p2 ( who end_user , c c )");
        put_lines(table("p1"), {{"u_star", "*"},
                                {"u_star_x", "*"},
                                {"u_star_x", "k1"},
                                {"u_x_star", "k1"},
                                {"u_x_star", "*"},
                                {"u_all", "k1"},
                                {"u_all", "k2"},
                                {"u_all", "k3"}});
        // c gets the two values c1 and c2 and no "*", so a user holding both rows holds the whole
        // column. u_x_star has no row here and must see nothing of c.
        put_lines(table("p2"),
                  {{"u_star", "c1"}, {"u_star", "c2"}, {"u_all", "c1"}, {"u_all", "c2"}, {"u_star_x", "c1"}});
        // Added last, u_none takes ival 14 after the four users named in the rows (10 to 13).
        add_end_user("u_none");
    }
    // The permission record is dropped before the base class tears the catalog down, the reverse
    // of the order in SetUp.
    void TearDown() override
    {
        f_drop_permission();
        CatalogTest::TearDown();
    }
    // Translates a text to its ival through the index of the col type. The col type must exist,
    // since the result of col_type() is dereferenced unchecked; a test that drops a type has to
    // take its ivals beforehand.
    static unsigned int ival(const char *col_type_name, const char *text)
    {
        CELL cell;
        f_cell_init_o(&cell, QV_YES, QV_YES);
        unsigned int v = f_ind_str_to_ival_read_only(&cell, text, col_type(col_type_name)->pind_val_to_ival);
        f_cell_drop_o(&cell);
        return v;
    }
    static unsigned int user(const char *name) { return ival("end_user", name); }
    // col is a position in the permissions record, 0 for p1 and 1 for p2 after the first refresh.
    // ct must be the col type behind that column, because an ival has a meaning only within its
    // own col type.
    static bool granted(const char *who, unsigned int col, const char *ct, const char *value)
    {
        return f_permission_is_granted(user(who), col, ival(ct, value)) == QV_YES;
    }
    // an end-user value that no permission row names
    static void add_end_user(const char *name)
    {
        COL_TYPE *ct = col_type("end_user");
        CELL cell;
        f_cell_init_o(&cell, QV_YES, QV_YES);
        f_cell_array_get_o_from_str(&cell, name, (unsigned int)strlen(name));
        // The index hands out the ival and the next line stores the text under that same ival, so
        // both directions of the col type agree. No table gets a line, which is what leaves the
        // user without grants.
        unsigned int v = f_ind_index(&cell, ct->pind_val_to_ival, 0, 0);
        f_cell_array_put_string(ct->pival_to_val, v, name);
        f_cell_drop_o(&cell);
    }
    // what an insert into a table does to the permission check
    void insert(const char *t, const std::vector<std::vector<std::string>> &rows)
    {
        put_lines(table(t), rows);
        // Lowering the flag marks the rows of this table as not yet taken into the record, so the
        // next f_permission_has_changed reports them.
        table(t)->permission_already_good = QV_NO;
    }
};

TEST_F(Permissions, EachGrantPatternGivesWhatItSays)
{
    ASSERT_EQ(f_refresh_permissions('n'), 0u);
    // p1 supplies column 0 (k) and p2 column 1 (c); the column numbers passed to granted() below
    // rely on this.
    ASSERT_EQ(GLOBAL_PERMISSIONS.col_count, 2u);
    // The count includes the reserved ivals: 0 to 9, then the five users at 10 to 14, makes 15.
    EXPECT_EQ(GLOBAL_PERMISSIONS.iuser_count, 15u);
    // The expected values follow the field order k1, k2, "*", all of k, c1, c2, all of c, super. A
    // super user sees all of both columns: u_all sees all of c but misses "*" in k, so it is not
    // one.
    const struct {
        const char *who;
        bool k1, k2, star, sees_all_k, c1, c2, sees_all_c, super;
    } cases[] = {
        // "*" alone sees every value; "*" then k1 only k1; k1 then "*" k1 and the value "*"
        {"u_star", true, true, true, true, true, true, true, true},
        {"u_star_x", true, false, false, false, true, false, false, false},
        {"u_x_star", true, false, true, false, false, false, false, false},
        // every value of c one by one sees all of c; k lacks the value "*"
        {"u_all", true, true, false, false, true, true, true, false},
        // known as an end user, granted nothing: sees nothing
        {"u_none", false, false, false, false, false, false, false, false},
    };
    for (const auto &c : cases) {
        unsigned int u = user(c.who);
        EXPECT_EQ(granted(c.who, 0, "k", "k1"), c.k1) << c.who;
        EXPECT_EQ(granted(c.who, 0, "k", "k2"), c.k2) << c.who;
        // "*" is asked for like any other value. u_star_x has a row with it and is still refused,
        // because its later k1 row narrowed the grant to k1.
        EXPECT_EQ(granted(c.who, 0, "k", "*"), c.star) << c.who;
        EXPECT_EQ(f_permission_sees_all(u, 0) == QV_YES, c.sees_all_k) << c.who;
        EXPECT_EQ(granted(c.who, 1, "c", "c1"), c.c1) << c.who;
        EXPECT_EQ(granted(c.who, 1, "c", "c2"), c.c2) << c.who;
        EXPECT_EQ(f_permission_sees_all(u, 1) == QV_YES, c.sees_all_c) << c.who;
        EXPECT_EQ(GLOBAL_PERMISSIONS.iuser_to_is_super[u] == QV_YES, c.super) << c.who;
    }
    EXPECT_TRUE(logged(" -> u_star : super user"));
    EXPECT_TRUE(logged(" -> u_none : not super user"));
}

// Access must be denied by default: a user or column outside the record gets QV_NO from the
// lookups rather than a read past the end of the arrays.
TEST_F(Permissions, UsersThePermissionTablesDoNotKnowAreDenied)
{
    ASSERT_EQ(f_refresh_permissions('n'), 0u);
    const unsigned int k1 = ival("k", "k1");
    // reserved ivals (null, not found), an ival past the users, a column past the record
    for (unsigned int u : {0u, IVAL_NULL, IVAL_NOT_FOUND, 9u, 15u, 100000u}) {
        EXPECT_EQ(f_permission_is_granted(u, 0, k1), QV_NO) << u;
        EXPECT_EQ(f_permission_sees_all(u, 0), QV_NO) << u;
    }
    // The record has columns 0 and 1, so 2 is the first position outside it. Even the super user
    // is refused there.
    EXPECT_EQ(f_permission_is_granted(user("u_star"), 2, k1), QV_NO);
    // a user added after the last rebuild is covered by the next one, and denied
    add_end_user("u_new");
    // The new user has no permission row, so the change is detected from the end users themselves
    // and not from the permission tables.
    EXPECT_EQ(f_permission_has_changed(), QV_YES);
    ASSERT_EQ(f_refresh_permissions('n'), 0u);
    EXPECT_EQ(GLOBAL_PERMISSIONS.iuser_count, 16u);
    EXPECT_FALSE(granted("u_new", 0, "k", "k1"));
    EXPECT_TRUE(granted("u_star", 0, "k", "k1"));
}

// Walks through the outcomes of the check in order: nothing changed, rows added, a table added,
// and a forced refresh that skips the check. Each step starts from the record the previous one
// left.
TEST_F(Permissions, ChangeDetection)
{
    ASSERT_EQ(f_refresh_permissions('n'), 0u);
    EXPECT_EQ(f_permission_has_changed(), QV_NO);
    // With 'n' and nothing changed, the refresh still returns 0 but leaves early, which the log
    // line shows.
    EXPECT_EQ(f_refresh_permissions('n'), 0u);
    EXPECT_TRUE(logged("no changes in permission, no need to refresh"));
    insert("p1", {{"u_none", "k2"}});
    EXPECT_EQ(f_permission_has_changed(), QV_YES);
    EXPECT_TRUE(logged("permission out of sync detected"));
    ASSERT_EQ(f_refresh_permissions('n'), 0u);
    EXPECT_TRUE(granted("u_none", 0, "k", "k2"));
    EXPECT_FALSE(granted("u_none", 0, "k", "k1"));
    // An empty table is already a change. Its value column has the same col type as that of p2,
    // yet it counts as a column of its own, giving three in the end.
    ok("create table p0 ( who end_user , c c )");
    EXPECT_EQ(f_permission_has_changed(), QV_YES);
    EXPECT_TRUE(logged("new permission detected"));
    ASSERT_EQ(f_refresh_permissions('y'), 0u);
    EXPECT_TRUE(logged("refresh_force, changes in permission not checked"));
    EXPECT_EQ(GLOBAL_PERMISSIONS.col_count, 3u);
}

TEST_F(Permissions, DeletedRowsAndDroppedTablesAreRevokedAtTheNextRefresh)
{
    ASSERT_EQ(f_refresh_permissions('n'), 0u);
    ASSERT_TRUE(granted("u_all", 0, "k", "k2"));
    // a loop update that deletes u_all's k2 row (line 16), applied by a refresh of tables
    TABLE *p1 = table("p1");
    // The pending update lives on the stack and p1 only points to it, so loop and its arrays have
    // to outlast the refresh. The array of updated lines is supplied although it stays empty.
    TABLE_LOOP loop = {};
    loop.table = p1;
    loop.updated_ilines = f_array_init_tmp_big(nullptr, "UPDATE_LINES.ARRAY", "SEQUENTIAL;");
    loop.deleted_ilines = f_array_init_tmp_big(nullptr, "UPDATE_LINES.ARRAY", "SEQUENTIAL;");
    f_array_put(loop.deleted_ilines, 16);
    loop.deleted_line_count = 1;
    p1->update = &loop;
    unsigned int err = 0;
    // Neither online nor forced, and limited to tables. No f_refresh_permissions follows, so the
    // checks below show that this refresh brings the permissions up to date as well.
    f_refresh_dirty_views(QV_NO, QV_NO, QV_YES, &err);
    ASSERT_EQ(err, 0u);
    EXPECT_FALSE(granted("u_all", 0, "k", "k2"));
    EXPECT_TRUE(granted("u_all", 0, "k", "k3"));
    f_array_drop(loop.updated_ilines);
    f_array_drop(loop.deleted_ilines);
    // dropping a permission table takes its grants with it
    ASSERT_TRUE(granted("u_all", 1, "c", "c1"));
    // Looked up before the drop, because afterwards the col type c is gone and ival() would
    // dereference a null pointer.
    const unsigned int c1 = ival("c", "c1");
    ok("drop table p2"); // c goes with it
    EXPECT_EQ(f_permission_has_changed(), QV_YES);
    EXPECT_TRUE(logged("permission table removed"));
    ASSERT_EQ(f_refresh_permissions('n'), 0u);
    EXPECT_EQ(GLOBAL_PERMISSIONS.col_count, 1u);
    // With one column left, position 1 is now outside the record, so the old grant on c1 can no
    // longer be reached.
    EXPECT_EQ(f_permission_is_granted(user("u_all"), 1, c1), QV_NO);
}

TEST_F(Permissions, AnEleventhPermissionTableIsRefusedAndTheRecordStays)
{
    ASSERT_EQ(f_refresh_permissions('n'), 0u);
    // Nine new tables, p3 to p11, on top of p1 and p2 make eleven, one more than the limit.
    for (int i = 3; i <= 11; i++) ok("create table p" + std::to_string(i) + " ( who end_user , k k )");
    EXPECT_EQ(f_refresh_permissions('n'), 59u);
    EXPECT_TRUE(logged("TOO MANY PERMISSION COLUMNS DEFINED"));
    EXPECT_TRUE(logged("MAX : 10"));
    // A refused refresh must not leave a half-built record: both old columns and their grants keep
    // answering as before.
    EXPECT_EQ(GLOBAL_PERMISSIONS.col_count, 2u);
    EXPECT_TRUE(granted("u_star_x", 0, "k", "k1"));
    EXPECT_FALSE(granted("u_star_x", 0, "k", "k2"));
    // Forcing skips the change check but not the limit. Dropping p11 afterwards brings the count
    // to exactly ten, which is accepted.
    EXPECT_EQ(f_refresh_permissions('y'), 59u);
    ok("drop table p11");
    EXPECT_EQ(f_refresh_permissions('n'), 0u);
    EXPECT_EQ(GLOBAL_PERMISSIONS.col_count, 10u);
}

TEST_F(Permissions, LoadRebuildsTheUserTablesFromTheStoredLists)
{
    ASSERT_EQ(f_refresh_permissions('n'), 0u);
    // Loading over a filled record must give the same answers as the refresh did, including the
    // narrowed grant of u_star_x and the super user flag.
    f_load_permission();
    EXPECT_TRUE(logged("loading permission"));
    EXPECT_TRUE(granted("u_star_x", 0, "k", "k1"));
    EXPECT_FALSE(granted("u_star_x", 0, "k", "k2"));
    EXPECT_EQ(f_permission_sees_all(user("u_star"), 0), QV_YES);
    EXPECT_EQ(GLOBAL_PERMISSIONS.iuser_to_is_super[user("u_star")], QV_YES);
    EXPECT_STREQ(GLOBAL_PERMISSIONS.pcol_pos_to_col_type_pos->name, "PERMISSION0");
    EXPECT_STREQ(GLOBAL_PERMISSIONS.piuser_to_user_permission_pos->name, "PERMISSION1");
}

TEST_F(Permissions, WithoutEndUserColTypeTheRecordStaysEmpty)
{
    ok("drop table p1");
    ok("drop table p2");
    // Dropping the tables may already have taken end_user with it, in which case col_type()
    // returns null and there is nothing to release.
    if (col_type("end_user")) {
        COL_TYPE *ct = col_type("end_user");
        ct->status = QV_STATUS_FREE;
        cat_release_col_type(ct);
    }
    // A missing end_user col type is not an error: the refresh returns 0 and leaves a record
    // without columns.
    ASSERT_EQ(f_refresh_permissions('n'), 0u);
    EXPECT_EQ(GLOBAL_PERMISSIONS.pcol_pos_to_col_type_pos, nullptr);
    EXPECT_EQ(GLOBAL_PERMISSIONS.col_count, 0u);
    EXPECT_EQ(f_permission_has_changed(), QV_YES) << "an empty record is rebuilt every time";
}

// the lookups of the select pipeline over views
class ViewLookups : public CatalogTest
{
  protected:
    void SetUp() override
    {
        CatalogTest::SetUp();
        ok("create col_type k as text");
        ok("create col_type c as text");
        ok("create big table f ( k k , c c )");
        // d1 lists its columns in the opposite order to f and d2, so a lookup that mixes up tables
        // shows up as a wrong column position.
        ok("create table d1 ( c c , k k )");
        ok("create table d2 ( k k , c c )");
        put_lines(table("f"), {{"a", "x"}, {"b", "y"}});
        ok("create view v as select * from f , d1 , d2 where f.c = d1.c and f.k = d2.k");
        ok("create view w as select * from d2");
    }
};

TEST_F(ViewLookups, ColumnOfAColType)
{
    VIEW *v = view("v");
    int tab = -1, col = -1;
    // A null column name accepts any column of the col type. f and d2 have a k as well, but the
    // answer is d1, the first dimension, where k is column 1.
    f_get_info_for_col_type(v, col_type("k"), nullptr, &tab, &col);
    EXPECT_EQ(tab, (int)table("d1")->tab_pos) << "the dimensions come before the first table";
    EXPECT_EQ(col, 1);
    f_get_info_for_col_type(v, col_type("c"), "c", &tab, &col);
    EXPECT_EQ(tab, (int)table("d1")->tab_pos);
    EXPECT_EQ(col, 0);
    // Cleared so that the hit from the call above cannot pass for a result; after a miss both must
    // read -1.
    tab = col = -1;
    f_get_info_for_col_type(v, col_type("c"), "nosuch", &tab, &col);
    EXPECT_EQ(tab, -1);
    EXPECT_EQ(col, -1);
    char *name = f_get_column_name_for_col_type(v, col_type("c"));
    EXPECT_STREQ(name, "c");
    // The returned name belongs to the caller. On a miss, as for z below, the result is null and
    // there is nothing to free.
    f_low_free_string(name);
    ok("create col_type z as text");
    EXPECT_EQ(f_get_column_name_for_col_type(v, col_type("z")), nullptr);
    // f has two lines and relations start at 10 like table lines, so the count is 10 + 2 = 12,
    // although d1 and d2 are empty.
    EXPECT_EQ(f_get_irel_count(v), 12u);
    EXPECT_EQ(f_get_irel_count(nullptr), 0u);
}

TEST_F(ViewLookups, JoinColumnsOfTwoViews)
{
    char *mine = nullptr, *theirs = nullptr;
    // The two views share both k and c; the pair reported is k on either side. Both names are
    // handed over to the caller to free.
    ASSERT_EQ(f_get_column_names_for_join(view("v"), view("w"), &mine, &theirs), QV_YES);
    EXPECT_STREQ(mine, "k");
    EXPECT_STREQ(theirs, "k");
    f_low_free_string(mine);
    f_low_free_string(theirs);
    ok("create col_type z as text");
    ok("create table e ( z z )");
    ok("create view ve as select * from e");
    // Reset because the strings they pointed to have been freed; a failed lookup must then leave
    // mine at null.
    mine = theirs = nullptr;
    EXPECT_EQ(f_get_column_names_for_join(view("v"), view("ve"), &mine, &theirs), QV_NO);
    EXPECT_EQ(mine, nullptr);
}

} // namespace

// Refresh: "refresh view" and its codes, the refresh of dirty objects (dirty
// views only, force, tables only), its write gate, the online mode with its
// children and refusals, altered tables and views swapped in, and pending loop
// updates applied.
#include <thread>

#include "catalog_test_env.h"

namespace
{

// f: big fact table; d: its dimension; m: a merge table; view v joins f and d,
// view w is d alone
class Refresh : public CatalogTest
{
  protected:
    // The lines go in before the views are created, so v starts with relations 10 (a to a) and 11
    // (b to b) and a count of 12. Many expectations below build on these numbers.
    void SetUp() override
    {
        CatalogTest::SetUp();
        saved_orphan_ = ALLOW_ORPHAN;
        ok("create col_type k as text");
        ok("create big table f ( k k , amount number )");
        ok("create table d ( k k , label text )");
        ok("create merge table m ( k k , label text )");
        put_lines(table("d"), {{"a", "A"}, {"b", "B"}});
        put_lines(table("f"), {{"a", "1"}, {"b", "2"}});
        ok("create view v as select * from f , d where f.k = d.k");
        ok("create view w as select * from d");
    }
    // ALLOW_ORPHAN is a global that a test may change. Restoring it here also covers a test that
    // stops at a failed ASSERT.
    void TearDown() override
    {
        ALLOW_ORPHAN = saved_orphan_;
        CatalogTest::TearDown();
    }
    // Hands the words straight to f_refresh and returns the code it writes to err. The word array
    // stays with the caller, so it is dropped here.
    unsigned int refresh_view(const std::string &sql)
    {
        CELL_ARRAY *w = words(sql);
        unsigned int err = 0;
        f_refresh(w, &err);
        f_cell_array_drop(w);
        return err;
    }
    // The three flags are online, force and tables only, in that order, each QV_YES or QV_NO.
    static unsigned int dirty(unsigned int online, unsigned int force, unsigned int table_only)
    {
        unsigned int err = 0;
        f_refresh_dirty_views(online, force, table_only, &err);
        return err;
    }
    // new fact lines, with the views over f flagged as an insert flags them
    void add_facts(const std::vector<std::vector<std::string>> &rows)
    {
        put_lines(table("f"), rows);
        // v is the fixture view that reads f, so w stays clean; the dirty-only test depends on
        // that.
        f_flag_views_dirty(table("f"));
    }
    // any view record of that name, valid or not (a refresh-online child stays 0)
    static VIEW *any_view(const std::string &name)
    {
        for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++) {
            VIEW *v = &GLOBAL_VIEW_LIST[pos];
            // One position indexes both the type list and the view list, so the type is checked
            // before the view record is trusted. The name is tested for null because comparing a
            // std::string with a null pointer is undefined.
            if (GLOBAL_OBJECT_TYPE_LIST[pos] == OBJ_VIEW && v->status != QV_STATUS_FREE && v->view_name &&
                name == v->view_name)
                return v;
        }
        return nullptr;
    }
    // Follows the column store in two steps: the line gives an ival, and the col type turns that
    // ival into text. IVAL_NULL has no text to fetch and returns early as "NULL".
    static std::string text_at(TABLE *t, unsigned int c, unsigned int line)
    {
        COL_TYPE *ct = t->pcol_type_list[c];
        unsigned int ival = f_array_get2(t->piline_to_ival_list[c], line, nullptr);
        if (ival == IVAL_NULL) return "NULL";
        CELL cell;
        f_cell_init_o(&cell, QV_YES, QV_NO);
        f_cell_array_get_o(&cell, ct->pival_to_val, ival);
        // The text is copied into a std::string before the cell is dropped.
        std::string s = cell.str;
        f_cell_drop_o(&cell);
        return s;
    }
    unsigned int saved_orphan_ = QV_YES;
};

TEST_F(Refresh, RefreshViewCodes)
{
    // The statement takes exactly three words: two or four give 65, a second word other than
    // "view" gives 32, and an unknown view name gives 49.
    const struct {
        const char *sql;
        unsigned int code;
    } cases[] = {
        {"refresh views v", 32},     {"refresh view", 65},  {"refresh view v now", 65},
        {"refresh view nosuch", 49}, {"refresh view v", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(refresh_view(c.sql), c.code) << c.sql;
}

TEST_F(Refresh, RefreshViewRebuildsTheRelationsFromTheCurrentLines)
{
    VIEW *v = view("v");
    // Kept to show that the refresh builds a new relation matrix and frees the old slot, while the
    // VIEW record itself stays in place.
    unsigned int old_rm = v->rel_matrix_pos;
    add_facts({{"b", "3"}, {"z", "4"}});
    ASSERT_EQ(v->is_dirty, QV_YES);
    ASSERT_EQ(refresh_view("refresh view v"), 0u);
    EXPECT_EQ(view("v"), v);
    EXPECT_EQ(f_get_irel_count(v), 14u);
    EXPECT_EQ(relation(v, 12), (std::vector<unsigned int>{12, 11}));
    EXPECT_EQ(relation(v, 13), (std::vector<unsigned int>{13, 0}));
    EXPECT_EQ(v->is_dirty, QV_NO);
    // The same refresh that clears is_dirty raises is_max_perf_dirty.
    EXPECT_EQ(v->is_max_perf_dirty, QV_YES);
    EXPECT_NE(v->rel_matrix_pos, old_rm);
    EXPECT_EQ(GLOBAL_REL_MATRIX_LIST[old_rm].status, (unsigned int)QV_STATUS_FREE);
    // The new matrix has to end up under the name of the one it replaces.
    EXPECT_STREQ(f_get_rel_matrix(v->rel_matrix_pos)->rel_matrix_name, "v.REL_MATRIX");
}

// The new relations must take over only once they are complete. Here the orphan z stops the build
// with 132, and the view keeps its old matrix, name and count.
TEST_F(Refresh, FailedRefreshKeepsTheViewAsItWas)
{
    VIEW *v = view("v");
    unsigned int old_rm = v->rel_matrix_pos;
    ALLOW_ORPHAN = QV_NO;
    add_facts({{"z", "4"}});
    EXPECT_EQ(refresh_view("refresh view v"), 132u);
    EXPECT_EQ(view("v"), v);
    EXPECT_EQ(v->rel_matrix_pos, old_rm);
    EXPECT_STREQ(f_get_rel_matrix(old_rm)->rel_matrix_name, "v.REL_MATRIX");
    // Still 12 although f now has three lines. is_dirty stays set, so a later refresh tries the
    // view again.
    EXPECT_EQ(f_get_irel_count(v), 12u);
    EXPECT_EQ(v->is_dirty, QV_YES);
    // the refresh of dirty objects reports the same error
    EXPECT_EQ(dirty(QV_NO, QV_NO, QV_NO), 132u);
    // The error path has to give back the write gate and the running flag, or later writes and
    // refreshes would be turned away.
    EXPECT_EQ(IS_WRITING, QV_NO);
    EXPECT_EQ(IS_REFRESH_DIRTY_RUNNING, QV_NO);
}

TEST_F(Refresh, DirtyRefreshRebuildsDirtyViewsOnlyAndForceRebuildsAll)
{
    VIEW *v = view("v"), *w = view("w");
    unsigned int w_rm = w->rel_matrix_pos;
    add_facts({{"a", "3"}});
    TABLE *f = table("f");
    // A tables-only run must leave this counter alone; it moves to 13 (10 plus three lines) when
    // the views are refreshed.
    unsigned int counted = f->line_count_after_last_refresh_dirty;
    ASSERT_EQ(dirty(QV_NO, QV_NO, QV_YES), 0u) << "tables only";
    EXPECT_EQ(v->is_dirty, QV_YES);
    EXPECT_EQ(f->line_count_after_last_refresh_dirty, counted);
    ASSERT_EQ(dirty(QV_NO, QV_NO, QV_NO), 0u);
    EXPECT_EQ(v->is_dirty, QV_NO);
    EXPECT_EQ(relation(v, 12), (std::vector<unsigned int>{12, 10}));
    EXPECT_EQ(w->rel_matrix_pos, w_rm) << "a clean view is left alone";
    EXPECT_EQ(f->line_count_after_last_refresh_dirty, 13u);
    ASSERT_EQ(dirty(QV_NO, QV_YES, QV_NO), 0u);
    // w was clean and kept its matrix in the run before; a new matrix position here shows that
    // force rebuilds it regardless.
    EXPECT_NE(w->rel_matrix_pos, w_rm);
    EXPECT_EQ(w->is_dirty, QV_NO);
    EXPECT_EQ(IS_WRITING, QV_NO) << "the refresh gives its write gate back";
}

TEST_F(Refresh, DirtyRefreshNeverRunsBesideAnotherSessionsWrite)
{
    add_facts({{"a", "3"}});
    SQL_PARAM *other = f_get_sql_param(QV_NO); // another session, writing on its own thread
    ASSERT_NE(other, nullptr);
    unsigned int taken = QV_NO;
    // Joining at once means taken is set before it is read. The gate stays with the other session
    // after its thread has ended.
    std::thread([&] { taken = f_start_write((unsigned int)other->session_num); }).join();
    ASSERT_EQ(taken, QV_YES);
    // Both the normal and the online refresh are turned away with 64 before touching anything: v
    // stays dirty and keeps its 12.
    EXPECT_EQ(dirty(QV_NO, QV_NO, QV_NO), 64u);
    EXPECT_EQ(dirty(QV_YES, QV_NO, QV_NO), 64u);
    EXPECT_EQ(view("v")->is_dirty, QV_YES);
    EXPECT_EQ(f_get_irel_count(view("v")), 12u);
    // A refused refresh must neither take over nor release the gate held by the other session.
    EXPECT_EQ(ACTIVE_WRITE_SESSION, (unsigned int)other->session_num);
    EXPECT_EQ(IS_REFRESH_DIRTY_RUNNING, QV_NO);
    f_stop_write();
    f_drop_sql_param(other);
    // The refusal lost nothing: once the gate is free, the same call picks up the view that is
    // still dirty.
    EXPECT_EQ(dirty(QV_NO, QV_NO, QV_NO), 0u);
    EXPECT_EQ(f_get_irel_count(view("v")), 13u);
}

TEST_F(Refresh, OnlineRefreshGivesTheViewAChildOverItsNewLines)
{
    VIEW *v = view("v");
    add_facts({{"b", "3"}, {"a", "4"}});
    ASSERT_EQ(dirty(QV_YES, QV_NO, QV_NO), 0u);
    VIEW *child = any_view("v_#refresh_online#_00001");
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->is_partial_view, QV_YES);
    // The child covers the fact lines added since the parent was built. Those are 12 and 13, so
    // its first line is 12.
    EXPECT_EQ(child->big_table_first_iline, 12u);
    EXPECT_EQ(f_get_irel_count(child), 12u);
    EXPECT_EQ(relation(child, 10), (std::vector<unsigned int>{12, 11}));
    EXPECT_EQ(relation(child, 11), (std::vector<unsigned int>{13, 10}));
    EXPECT_EQ(f_get_irel_count(v), 12u) << "the parent keeps its relations";
}

TEST_F(Refresh, SecondOnlineRefreshOfAViewMakesTheNextChild)
{
    add_facts({{"b", "3"}});
    ASSERT_EQ(dirty(QV_YES, QV_NO, QV_NO), 0u);
    ASSERT_NE(any_view("v_#refresh_online#_00001"), nullptr);
    // The lines added here come after those the first child covers, and they get a child of their
    // own with the next number.
    add_facts({{"a", "4"}});
    EXPECT_EQ(dirty(QV_YES, QV_NO, QV_NO), 0u);
    EXPECT_NE(any_view("v_#refresh_online#_00002"), nullptr);
    EXPECT_EQ(f_get_irel_count(view("v")), 12u) << "the parent is left as it was";
}

TEST_F(Refresh, OnlineRefreshRefusals)
{
    ok("create table e ( k k , note text )");
    ok("create view vm as select * from m , d where m.k = d.k");
    ok("create view vm1 as select * from m");
    // Each row gives one reason for refusal, and the log text tells apart the cases that share
    // code 141. The last row is the counterpart of vm: a view over a merge table alone is
    // accepted.
    const struct {
        const char *view;
        int delete_on; // -1: none, 0: on f, 1: on d
        unsigned int code;
        const char *log;
    } cases[] = {
        {"w", -1, 141, "(first table must be big or merge): w"},
        {"vm", -1, 141, "(mono table view only when first table is merge): vm"},
        {"v", 0, 141, "(first table has a delete): v"},
        {"v", 1, 141, "(at least one dimension table has a delete): v"},
        {"vm1", -1, 0, nullptr},
    };
    for (const auto &c : cases) {
        // Views left dirty by the setup or by an earlier case would be tried too and could return
        // their own error, so exactly one view is dirty per case. cat_view_at gives null for
        // positions without a view.
        for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++)
            if (VIEW *x = cat_view_at(pos)) x->is_dirty = QV_NO;
        view(c.view)->is_dirty = QV_YES;
        // Any position other than -1 counts as a delete on the table. It is set back at the end of
        // the loop so the next case is not refused for this reason.
        if (c.delete_on >= 0) table(c.delete_on == 0 ? "f" : "d")->where_pos_delete = 3;
        EXPECT_EQ(dirty(QV_YES, QV_NO, QV_NO), c.code) << c.view;
        if (c.log) {
            EXPECT_TRUE(logged(c.log)) << c.log;
        }
        table("f")->where_pos_delete = table("d")->where_pos_delete = -1;
    }
}

TEST_F(Refresh, SwappedInTableVersionTakesItsVolatileViewAlong)
{
    char saved = QUERY_TABLE_ALLOWED;
    QUERY_TABLE_ALLOWED = 'y';
    ok("create table e ( k k )");
    // Creating a table that already exists does not replace it at once. The new definition waits
    // as __NEW_e__ with its own volatile view until a refresh swaps it in.
    ok("create table e ( k k , note text )");
    ASSERT_NE(view("volatile#__NEW_e__"), nullptr);
    ASSERT_EQ(dirty(QV_NO, QV_NO, QV_YES), 0u);
    EXPECT_EQ(table("e")->col_count, 2u);
    EXPECT_EQ(any_view("volatile#__NEW_e__"), nullptr);
    EXPECT_NE(view("volatile#e"), nullptr);
    QUERY_TABLE_ALLOWED = saved;
}

TEST_F(Refresh, OnlineRefreshWithAlteredTablesRunsAsANormalRefresh)
{
    add_facts({{"a", "3"}});
    ok("create table d ( k k , label text , note text )");
    // The altered d makes an online refresh impossible. The call still succeeds, but v itself is
    // rebuilt to 13 relations, no child appears and d takes its third column.
    ASSERT_EQ(dirty(QV_YES, QV_NO, QV_NO), 0u);
    EXPECT_TRUE(logged("refresh online not allowed, doing normal refresh instead"));
    EXPECT_EQ(any_view("v_#refresh_online#_00001"), nullptr);
    EXPECT_EQ(view("v")->is_dirty, QV_NO);
    EXPECT_EQ(f_get_irel_count(view("v")), 13u);
    EXPECT_EQ(table("d")->col_count, 3u);
}

TEST_F(Refresh, OnlineChildNamesCycleThroughFiveNumbers)
{
    VIEW *v = view("v");
    // The number after 5 is 1 again, so the next child gets the suffix 00001 and a sixth one never
    // exists.
    v->refresh_online_count = 5;
    char *sql = f_create_online_view_sql(v);
    EXPECT_STREQ(sql, "create view v_#refresh_online#_00001 as select * from f, d where f.k=d.k");
    f_low_free_string(sql);
    // With a count of 5, the current child of v is 00005 and the next is 00001. A name matches
    // only if the flag for its role is set, so 00002 finds no parent even with both. w has no
    // child yet, so 00001 is its next.
    const struct {
        const char *name;
        unsigned int current, next;
        VIEW *parent;
    } cases[] = {
        {"v_#refresh_online#_00005", QV_YES, QV_NO, v},
        {"v_#refresh_online#_00001", QV_NO, QV_YES, v},
        {"v_#refresh_online#_00001", QV_YES, QV_NO, nullptr},
        {"v_#refresh_online#_00002", QV_YES, QV_YES, nullptr},
        {"w_#refresh_online#_00001", QV_NO, QV_YES, view("w")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(f_get_parent_refresh_online_view(c.name, c.current, c.next), c.parent) << c.name;
}

TEST_F(Refresh, AlteredTableTakesItsNewColumnsAndKeepsItsData)
{
    TABLE *d = table("d");
    ok("create table d ( k k , note text , qty number )");
    ASSERT_NE(table("__NEW_d__"), nullptr);
    ASSERT_EQ(dirty(QV_NO, QV_NO, QV_YES), 0u);
    EXPECT_EQ(table("__NEW_d__"), nullptr);
    // The swap keeps the TABLE record and changes its contents, so pointers to d stay valid.
    ASSERT_EQ(table("d"), d);
    ASSERT_EQ(d->col_count, 3u);
    EXPECT_EQ(column(d, 1), "note");
    EXPECT_EQ(d->line_count, 12u);
    // Existing lines get a filler in the new columns: the null string in the text column,
    // IVAL_NULL in the number column. The key column k keeps its values.
    for (unsigned int line : {10u, 11u}) {
        EXPECT_EQ(text_at(d, 1, line), NEW_COLUMN_NULL_STRING);
        EXPECT_EQ(f_array_get2(d->piline_to_ival_list[2], line, nullptr), IVAL_NULL);
    }
    EXPECT_EQ(text_at(d, 0, 11), "b");
    EXPECT_EQ(OLD_ALTERED_TABLE_POS_LIST->small_val_pos, 0u);
    // the view over d is rebuilt against the new definition
    ASSERT_EQ(dirty(QV_NO, QV_NO, QV_NO), 0u);
    EXPECT_EQ(relation(view("v"), 11), (std::vector<unsigned int>{11, 11}));
}

TEST_F(Refresh, AlteredViewTakesTheNameOfTheCurrentOne)
{
    VIEW *old_v = view("v");
    ok("create view v as select * from f , d where d.k = f.k");
    VIEW *new_v = view("__NEW_v__");
    ASSERT_NE(new_v, nullptr);
    ASSERT_EQ(dirty(QV_NO, QV_NO, QV_NO), 0u);
    // Unlike a table, an altered view replaces the record: the new one takes the name v and the
    // old one is freed. old_v can still be read because it points to a slot in the global view
    // list.
    EXPECT_EQ(view("v"), new_v);
    EXPECT_EQ(old_v->status, (unsigned int)QV_STATUS_FREE);
    EXPECT_STREQ(f_get_rel_matrix(new_v->rel_matrix_pos)->rel_matrix_name, "v.REL_MATRIX");
    EXPECT_EQ(relation(new_v, 10), (std::vector<unsigned int>{10, 10}));
    EXPECT_EQ(new_v->is_dirty, QV_NO);
}

TEST_F(Refresh, PendingLoopUpdateAndDeletedLinesAreAppliedByOneRefresh)
{
    TABLE *d = table("d");
    put_lines(d, {{"c", "C"}}); // lines 10 a, 11 b, 12 c
    COL_TYPE *label = d->pcol_type_list[1];
    // A loop update carries ivals, not texts, so each new label is first entered in both
    // directions of the col type.
    auto ival_of = [&](const char *text) {
        CELL cell;
        f_cell_init_o(&cell, QV_YES, QV_YES);
        f_cell_array_get_o_from_str(&cell, text, (unsigned int)strlen(text));
        unsigned int ival = f_ind_index(&cell, label->pind_val_to_ival, 0, 0);
        f_cell_array_put_string(label->pival_to_val, ival, text);
        f_cell_drop_o(&cell);
        return ival;
    };
    TABLE_LOOP loop = {};
    unsigned int col = 1;
    ARRAY *new_labels = f_array_init_tmp_big(nullptr, "UPDATE_LINES.ARRAY", "SEQUENTIAL;");
    loop.table = d;
    loop.updated_ilines = f_array_init_tmp_big(nullptr, "UPDATE_LINES.ARRAY", "SEQUENTIAL;");
    loop.deleted_ilines = f_array_init_tmp_big(nullptr, "UPDATE_LINES.ARRAY", "SEQUENTIAL;");
    loop.col_count = 1;
    // With one updated column, the addresses of single variables serve as arrays of length one.
    // They must stay alive until the refresh has run.
    loop.col_poss = &col;
    loop.col_ivals = &new_labels;
    for (unsigned int line : {10u, 11u, 12u}) f_array_put(loop.updated_ilines, line);
    for (const char *t : {"X", "Y", "Z"}) f_array_put(new_labels, ival_of(t));
    f_array_put(loop.deleted_ilines, 11);
    loop.updated_line_count = 3;
    loop.deleted_line_count = 1;
    d->update = &loop;
    // Raised beforehand so that finding it lowered afterwards shows the refresh did it.
    d->permission_already_good = QV_YES;
    ASSERT_EQ(dirty(QV_NO, QV_NO, QV_YES), 0u);
    EXPECT_EQ(d->update, nullptr);
    ASSERT_EQ(d->line_count, 12u);
    EXPECT_EQ(text_at(d, 0, 10) + text_at(d, 1, 10), "aX");
    EXPECT_EQ(text_at(d, 0, 11) + text_at(d, 1, 11), "cZ") << "b is deleted and its new value passed over";
    EXPECT_EQ(d->permission_already_good, QV_NO);
    // The refresh detaches the update from the table but does not free its arrays; they belong to
    // the test.
    for (ARRAY *a : {new_labels, loop.updated_ilines, loop.deleted_ilines}) f_array_drop(a);
}

TEST_F(Refresh, VolatileViewIsLeftAsItIs)
{
    QUERY_TABLE_ALLOWED = 'y';
    ok("create table t ( k k )");
    VIEW *vv = view("volatile#t");
    ASSERT_NE(vv, nullptr);
    unsigned int rm = vv->rel_matrix_pos;
    CELL_ARRAY *w = cat_words_new();
    for (const char *word : {"refresh", "view", "volatile#t"}) cat_words_add(w, word);
    unsigned int err = 0;
    // Refreshing a volatile view by name succeeds and returns the view, but builds nothing: its
    // matrix position is unchanged.
    EXPECT_EQ(f_refresh(w, &err), vv);
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(vv->rel_matrix_pos, rm);
    f_cell_array_drop(w);
}

} // namespace

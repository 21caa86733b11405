// Views: every create view form with its code, joins and relation matrices, new
// versions of a view, dirty flags over big first tables and merge dimensions,
// and the drop of a view.
#include <algorithm>

#include "catalog_test_env.h"

namespace
{

// a big fact table f and dimensions d1, d2 joined on col_type k; m is a merge
// dimension; e has a column of another col_type
class Views : public CatalogTest
{
  protected:
    // The base set-up comes first because it builds the registry these statements fill. Col_types
    // precede the tables whose columns name them.
    void SetUp() override
    {
        CatalogTest::SetUp();
        ok("create col_type k as text");
        ok("create col_type k2 as text");
        // The column order matters to the tests below: f.k is column 0 and f.k2 column 1.
        ok("create big table f ( k k , k2 k2 , amount number )");
        ok("create table d1 ( k k , t text )");
        // Here k2 comes first, so d2.k2 is column 0 and d2.k column 1, the reverse of f.
        ok("create table d2 ( k2 k2 , k k )");
        ok("create merge table m ( k k , label text )");
    }
};

// A statement and the error code it must answer, 0 for a view that is created.
struct ViewCase {
    const char *sql;
    unsigned int code;
};

TEST_F(Views, CreateViewCodes)
{
    // Close cases tell the codes apart. An unknown table x in a condition gives 34, but m, which
    // exists and is not in the from clause, gives 41. The big table f placed second gives 92. A
    // condition repeated with its sides swapped gives 66. Three tables tied by one condition give
    // 37, while two tables without any where are accepted. Columns of different col_types, f.k and
    // d1.t, give 43.
    const ViewCase cases[] = {
        {"make view v as select * from d1", 3},
        {"create vue v as select * from d1", 32},
        {"create view create as select * from d1", 7},
        {"create view 'a/b' as select * from d1", 7},
        {"create view v is select * from d1", 5},
        {"create view v as choose * from d1", 21},
        {"create view v as select a from d1", 22},
        {"create view v as select * in d1", 23},
        {"create view v as select * from nosuch", 34},
        {"create view v as select * from d1 , f", 92},
        {"create view v as select * from d1 , d2 when d1.k = d2.k", 27},
        {"create view v as select * from d1 , d2 where x.k = d2.k", 34},
        {"create view v as select * from d1 , d2 where m.k = d2.k", 41},
        {"create view v as select * from d1 , d2 where d1 k = d2.k", 39},
        {"create view v as select * from d1 , d2 where d1.zz = d2.k", 35},
        {"create view v as select * from d1 , d2 where d1.k d2.k", 40},
        {"create view v as select * from f , d1 , d2 where f.k = d1.k or f.k2 = d2.k2", 33},
        {"create view v as select * from f , d1 where f.k = d1.k and d1.k = f.k", 66},
        {"create view v as select * from f , d1 , d2 where f.k = d1.k", 37},
        {"create view v as select * from f , d1 where f.k = d1.t", 43},
        {"create view v as select * from d1 , d2 where d1.k =", 34},
        {"create view v as select * from", 34},
        {"create view v as select", 22},
        {"create view v as select * from f , d1 , d2 where f.k = d1.k and f.k2 = d2.k2", 0},
        {"create view v2 as select * from d1 , d2", 0},
    };
    // The view handler is forced, as "create vue v" would otherwise go to the table handler. All
    // cases share one registry, so v is still free when the first valid statement comes only if
    // the failures before it left nothing behind.
    for (const ViewCase &c : cases) EXPECT_EQ(run(c.sql, nullptr, 'v'), c.code) << c.sql;
    // a failed statement gives its positions back
    EXPECT_EQ(view("create"), nullptr);
    // Walks the registry itself rather than looking names up, so a leftover view under an
    // unexpected name is caught as well.
    for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++)
        if (GLOBAL_OBJECT_TYPE_LIST[pos] == OBJ_VIEW && GLOBAL_VIEW_LIST[pos].status != QV_STATUS_FREE) {
            EXPECT_TRUE(GLOBAL_VIEW_LIST[pos].view_name == std::string("v") ||
                        GLOBAL_VIEW_LIST[pos].view_name == std::string("v2"));
        }
}

TEST_F(Views, OneTableViewHasAnEmptyRelationMatrix)
{
    VIEW *v = nullptr;
    // run hands the object back as a void pointer, so the typed pointer's address is cast.
    ASSERT_EQ(run("create view v as select * from d1", (void **)&v), 0u);
    EXPECT_EQ(v->status, (unsigned int)QV_STATUS_VALID);
    EXPECT_EQ(v->is_dirty, QV_NO);
    EXPECT_EQ(v->is_max_perf_dirty, QV_YES);
    EXPECT_EQ(v->is_partial_view, QV_NO);
    // The first ten relations are reserved, so lines start at 10. With no line in d1 the relation
    // index below also counts exactly 10.
    EXPECT_EQ(v->big_table_first_iline, 10u);
    EXPECT_EQ(v->join_count, 0u);
    EXPECT_EQ(view_tables(v), std::vector<unsigned int>{table("d1")->tab_pos});
    EXPECT_STREQ(v->ptab_pos_in_view_to_tab_pos->name, "v");
    EXPECT_STREQ(v->pwhere_pos_to_join_desc->name, "v");
    REL_MATRIX *rm = f_get_rel_matrix(v->rel_matrix_pos);
    EXPECT_STREQ(rm->rel_matrix_name, "v.REL_MATRIX");
    EXPECT_EQ(rm->view_pos, v->view_pos);
    EXPECT_EQ(rm->table_count, 1u);
    EXPECT_STREQ(rm->pind_rel_to_irel->name, "v.REL_MATRIX.INDEX_REL");
    EXPECT_EQ(rm->pind_rel_to_irel->lval_count, 10u);
    EXPECT_STREQ(rm->ptab_pos_to_tab_pos_in_view->name, "v.REL_MATRIX");
    EXPECT_STREQ(rm->pirel_to_iline_list[0]->name, "v.REL_MATRIX.ARRAY_ILINE");
    EXPECT_STREQ(rm->pirel_to_iline_list[0]->option, "SEQUENTIAL;");
    // A position that holds no matrix counts as zero relations instead of failing.
    EXPECT_EQ(f_get_rel_matrix_irel_count(999996), 0u);
}

TEST_F(Views, StarViewRecordsItsConditionsAndMatrix)
{
    VIEW *v = nullptr;
    ASSERT_EQ(
        run("create view v as select * from f , d1 , d2 where f.k = d1.k and d2.k2 = f.k2", (void **)&v), 0u);
    TABLE *f = table("f"), *d1 = table("d1"), *d2 = table("d2");
    EXPECT_EQ(view_tables(v), (std::vector<unsigned int>{f->tab_pos, d1->tab_pos, d2->tab_pos}));
    ASSERT_EQ(v->join_count, 2u);
    // A join description has six values: table and column of the left side, table and column of
    // the right side, then the positions of the two joins. The sides stay as written, so the
    // second condition starts with d2 column 0 and ends with f column 1, though f is the first
    // table.
    std::vector<unsigned int> c0 = cat_join_desc(v, 0), c1 = cat_join_desc(v, 1);
    ASSERT_EQ(c0.size(), 6u);
    EXPECT_EQ(std::vector<unsigned int>(c0.begin(), c0.begin() + 4),
              (std::vector<unsigned int>{f->tab_pos, 0, d1->tab_pos, 0}));
    EXPECT_EQ(std::vector<unsigned int>(c1.begin(), c1.begin() + 4),
              (std::vector<unsigned int>{d2->tab_pos, 0, f->tab_pos, 1}));
    // the joins lived only while the matrix was built
    EXPECT_EQ(GLOBAL_JOIN_LIST[c0[4]].status, (unsigned int)QV_STATUS_FREE);
    REL_MATRIX *rm = f_get_rel_matrix(v->rel_matrix_pos);
    EXPECT_EQ(rm->table_count, 3u);
    // The matrix also maps back from a table's registry position to its place in the view: d2 was
    // named third, so it gives 2.
    EXPECT_EQ(f_array_get(rm->ptab_pos_to_tab_pos_in_view, d2->tab_pos), 2u);
    EXPECT_EQ(f_array_get(rm->ptab_pos_to_tab_pos_in_view, d1->tab_pos), 1u);
    EXPECT_EQ(f_get_table(rm, 2), d2);
}

TEST_F(Views, JoinsOfAConditionGoBothWays)
{
    ok("create view v as select * from f , d1 where f.k = d1.k");
    VIEW *v = view("v");
    unsigned int err = 0;
    // Creating the view has already freed its joins, so they are built again here to be looked at.
    // Success returns the view itself.
    ASSERT_EQ(f_create_joins_for_view(v, &err), v);
    // Read after the joins are built, because the last two values must be the positions of these
    // new joins.
    std::vector<unsigned int> d = cat_join_desc(v, 0);
    // The fifth value is the join that leads to the left side, f, from d1; the sixth leads the
    // other way. The names read in that direction, from the table before "to" towards the one
    // after it.
    JOIN *to_side1 = &GLOBAL_JOIN_LIST[d[4]], *to_side2 = &GLOBAL_JOIN_LIST[d[5]];
    EXPECT_STREQ(to_side1->join_name, "d1.k.ival.to.f.k.nline");
    EXPECT_STREQ(to_side2->join_name, "f.k.ival.to.d1.k.nline");
    EXPECT_EQ(to_side1->to_tab_pos, table("f")->tab_pos);
    EXPECT_EQ(to_side1->from_tab_pos, table("d1")->tab_pos);
    EXPECT_EQ(to_side1->pcol_type, col_type("k"));
    EXPECT_EQ(to_side1->line_count_treated, 0u);
    EXPECT_STREQ(to_side1->pival_join_to_iline->name, "d1.k.ival.to.f.k.nline");
    // The joins were made by this test's own call, so it releases them itself; both directions
    // must be freed by the one call.
    f_drop_join_for_view(v);
    EXPECT_EQ(to_side1->status, (unsigned int)QV_STATUS_FREE);
    EXPECT_EQ(to_side2->status, (unsigned int)QV_STATUS_FREE);
}

TEST_F(Views, AJoinLeftByATableOfTheSameNameIsTakenWithTodaysColumns)
{
    // a join still registered from a table d3 whose k was its third column
    ok("create table d3 ( t text , x text , k k )");
    unsigned int err = 0;
    // The join goes from f.k, column 0, to column 2 of d3, the place of k in this first version of
    // the table.
    JOIN *left = f_create_join(nullptr, col_type("k")->col_type_pos, table("d3")->tab_pos, 2,
                               table("f")->tab_pos, 0, &err);
    ASSERT_NE(left, nullptr);
    // The join stays registered while its table goes; the new d3 then has k at column 0, so the
    // recorded column 2 no longer exists.
    ok("drop table d3");
    ok("create table d3 ( k k )");
    // The view needs a join of the same name, so it meets the one left over. The record must come
    // out with today's table position and with its column moved from 2 to 0.
    ASSERT_EQ(run("create view w as select * from f , d3 where f.k = d3.k"), 0u);
    EXPECT_EQ(left->to_tab_pos, table("d3")->tab_pos);
    EXPECT_EQ(left->to_col_pos, 0u) << "the map of the join read the column of today's d3";
}

TEST_F(Views, ConditionOfATableWithItselfDoesNotCrash)
{
    // Both directions of this condition spell the same join name, so building and dropping the two
    // joins must cope with their being one and the same.
    ok("create view s as select * from d1 where d1.k = d1.k");
    EXPECT_NE(view("s"), nullptr);
}

TEST_F(Views, ConcatenatedColTypeCannotBeJoined)
{
    ok("$create col_type a+b as text");
    ok("$create table c1 ( x a+b )");
    ok("$create table c2 ( x a+b )");
    // Taken after the set-up, so the check below sees only what the failed view registered, and
    // that must be nothing.
    unsigned int mark = GLOBAL_OBJECT_POS;
    // Both columns have the very same col_type a+b, yet the answer is 43, the code also given for
    // columns of different col_types.
    EXPECT_EQ(run("create view vc as select * from c1 , c2 where c1.x = c2.x"), 43u);
    EXPECT_EQ(GLOBAL_OBJECT_POS, mark);
    EXPECT_EQ(view("vc"), nullptr);
}

TEST_F(Views, SameStatementAgainKeepsTheCurrentView)
{
    ok("create view v as select * from f , d1 where f.k = d1.k");
    VIEW *v = view("v"), *again = nullptr;
    // An unchanged definition succeeds and returns the existing view: no pending version is made
    // and no pair is noted in the altered lists.
    ASSERT_EQ(run("create view v as select * from f , d1 where f.k = d1.k", (void **)&again), 0u);
    EXPECT_EQ(again, v);
    EXPECT_EQ(view("__NEW_v__"), nullptr);
    EXPECT_TRUE(pairs(OLD_ALTERED_VIEW_POS_LIST).empty());
}

TEST_F(Views, ChangedConditionMakesADirtyPendingVersion)
{
    ok("create view v as select * from f , d1 where f.k = d1.k");
    VIEW *v = view("v"), *ret = nullptr;
    // The name v stays with the current view; the changed definition is built beside it under
    // __NEW_v__, and that pending view is what the statement returns.
    ASSERT_EQ(run("create view v as select * from f , d2 where f.k2 = d2.k2", (void **)&ret), 0u);
    VIEW *n = view("__NEW_v__");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(ret, n);
    EXPECT_EQ(n->is_dirty, QV_YES);
    // The two lists run in parallel: the old view and the one meant to replace it stand at the
    // same index.
    EXPECT_EQ(pairs(OLD_ALTERED_VIEW_POS_LIST), std::vector<unsigned int>{v->view_pos});
    EXPECT_EQ(pairs(NEW_ALTERED_VIEW_POS_LIST), std::vector<unsigned int>{n->view_pos});
    EXPECT_EQ(f_get_view_old(n), v);
    // A view that is not a pending version is its own old view, so callers need no special case.
    EXPECT_EQ(f_get_view_old(v), v);
    // Nothing here settles the pending version, so v stays in the middle of a change: a drop is
    // refused with 174 and another create with 1, even one that repeats the current definition.
    EXPECT_EQ(run("drop view v"), 174u);
    EXPECT_EQ(run("create view v as select * from f , d1 where f.k = d1.k"), 1u);
}

TEST_F(Views, ChangedTableListIsAChangedView)
{
    ok("create view v as select * from d1");
    VIEW *ret = nullptr;
    // Neither statement has a where clause, so only the table list can reveal the change.
    ASSERT_EQ(run("create view v as select * from d2", (void **)&ret), 0u);
    VIEW *n = view("__NEW_v__");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(ret, n);
    EXPECT_EQ(view_tables(n), std::vector<unsigned int>{table("d2")->tab_pos});
    EXPECT_EQ(n->is_dirty, QV_YES);
}

TEST_F(Views, RefreshOnlineNameCannotBeCreatedAgain)
{
    ok("create view x_#refresh_online#_00001 as select * from d1");
    // An identical statement is accepted for an ordinary view, but for a name with the refresh
    // marker it answers 205.
    EXPECT_EQ(run("create view x_#refresh_online#_00001 as select * from d1"), 205u);
}

TEST_F(Views, RefreshOnlineChildCoversOnlyTheNewLines)
{
    // The lines are added before the parent is created, so that its matrix already covers them.
    put_lines(table("f"), {{"a", "x", "1"}, {"b", "y", "2"}});
    ok("create view p as select * from f");
    unsigned int parent_count = f_get_rel_matrix_irel_count(view("p")->rel_matrix_pos);
    ok("create view p_#refresh_online#_00001 as select * from f");
    unsigned int pos, err = 0;
    EXPECT_EQ(view("p_#refresh_online#_00001"), nullptr); // invisible until its parent's counter moves
    // The lookup by name does not find the child in this state, so it is fetched by asking for the
    // running status.
    VIEW *child =
        (VIEW *)f_get_object2("p_#refresh_online#_00001", OBJ_VIEW, QV_NO, &pos, &err, QV_STATUS_RUNNING);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->is_partial_view, QV_YES);
    EXPECT_EQ(parent_count, 12u); // ten reserved relations and one per line
    // The child starts where the parent ends: with two lines the parent holds relations 0 to 11,
    // so the child's first line is 12.
    EXPECT_EQ(child->big_table_first_iline, parent_count);
    // after a delete of every line the child covers the whole table
    table("f")->hide_parent_view_yn = 'y';
    ok("create view p2 as select * from f");
    ok("create view p2_#refresh_online#_00001 as select * from f");
    VIEW *child2 =
        (VIEW *)f_get_object2("p2_#refresh_online#_00001", OBJ_VIEW, QV_NO, &pos, &err, QV_STATUS_RUNNING);
    ASSERT_NE(child2, nullptr);
    EXPECT_EQ(child2->big_table_first_iline, 10u);
}

TEST_F(Views, MergeDimensionOfABigViewDoesNotDirtyIt)
{
    // The three views separate the cases: m as a dimension behind a big first table, m as the
    // first table, and a view without m whose dimension d1 is an ordinary table.
    ok("create view big as select * from f , m where f.k = m.k");
    ok("create view own as select * from m");
    ok("create view dim as select * from f , d1 where f.k = d1.k");
    // Asked before anything is flagged, so the later QV_YES can only come from the flagging.
    EXPECT_EQ(f_has_views_dirty(table("m")), QV_NO);
    f_flag_views_dirty(table("m"));
    EXPECT_EQ(view("big")->is_dirty, QV_NO);
    EXPECT_EQ(view("own")->is_dirty, QV_YES);
    EXPECT_EQ(view("dim")->is_dirty, QV_NO);
    // One dirty view is enough: own is flagged while big, which also uses m, is not.
    EXPECT_EQ(f_has_views_dirty(table("m")), QV_YES);
    // d1 is no merge table, so a change in it dirties the view even though it stands second there.
    f_flag_views_dirty(table("d1"));
    EXPECT_EQ(view("dim")->is_dirty, QV_YES);
    // The exception covers the merge dimension only; a change of the first table still dirties
    // big.
    f_flag_views_dirty(table("f"));
    EXPECT_EQ(view("big")->is_dirty, QV_YES);
}

TEST_F(Views, ViewsOfATable)
{
    EXPECT_EQ(f_has_views(table("d1")), nullptr);
    ok("create view a as select * from f , d1 where f.k = d1.k");
    ok("create view b as select * from d1");
    ok("create view c as select * from d1 , d2 where d1.k = d2.k");
    // Any place in the from clause counts: d1 is the second table of a, and a is still returned.
    EXPECT_EQ(f_has_views(table("d1")), view("a"));
    // Only views that start with d1 are listed, so b and c are in it and a is not. The caller
    // drops the list.
    MY_ARRAY *firsts = f_get_views_for_partition(table("d1"), nullptr);
    // in position order (dropped join positions are handed out again, so c may come first)
    std::vector<int> expected = {(int)view("b")->view_pos, (int)view("c")->view_pos};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(std::vector<int>(firsts->ints, firsts->ints + firsts->len), expected);
    f_my_array_drop(firsts);
}

TEST_F(Views, DropViewReleasesItsMatrixAndVisibleChild)
{
    ok("create view v as select * from d1");
    ok("create view v_#refresh_online#_00002 as select * from d1");
    VIEW *v = view("v");
    // Fetched while the view is alive, so that the matrix's own status can be checked after the
    // drop.
    REL_MATRIX *rm = f_get_rel_matrix(v->rel_matrix_pos);
    // A child is visible once its parent's counter has reached its number; with 2, the child 00002
    // counts as visible and must go with its parent.
    v->max_perf_refresh_online_count = 2;
    ASSERT_EQ(run("drop view v"), 0u);
    EXPECT_EQ(view("v"), nullptr);
    EXPECT_EQ(v->status, (unsigned int)QV_STATUS_FREE);
    EXPECT_EQ(rm->status, (unsigned int)QV_STATUS_FREE);
    EXPECT_EQ(view("v_#refresh_online#_00002"), nullptr);
    EXPECT_TRUE(logged("dropping view v -> done"));
    // The name is really gone: a second drop answers 20, the code for a view that is not there.
    EXPECT_EQ(run("drop view v"), 20u);
    // Dropping a view leaves the tables it reads in place.
    EXPECT_NE(table("d1"), nullptr);
}

} // namespace

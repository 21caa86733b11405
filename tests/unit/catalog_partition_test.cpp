// Partitions and regenerated statements: partition names and numbers, the
// current and the next partition with its views, the partition lists, the
// repetition of a create table for partitions, drops with partitions, and the
// create statements regenerated for partitions and desc.
#include "catalog_test_env.h"

namespace
{

// The common ground is a big table t and a plain table d joined through the col_type k. The
// columns a and n of t have private col_types, sys#type#t#a and sys#type#t#n, which its partitions
// must share.
class Partitions : public CatalogTest
{
  protected:
    void SetUp() override
    {
        CatalogTest::SetUp();
        ok("create col_type k as text");
        ok("create big table t ( k k , a text , n number )");
        ok("create table d ( k k , label text )");
    }
    // Takes over the array and drops it, so each call needs a freshly built list. kind tells
    // whether the positions index the tables or the views.
    static std::vector<std::string> names(MY_ARRAY *a, unsigned int kind)
    {
        std::vector<std::string> out;
        for (int i = 0; i < a->len; i++)
            out.push_back(kind == OBJ_TABLE ? GLOBAL_TABLE_LIST[a->ints[i]].table_name
                                            : GLOBAL_VIEW_LIST[a->ints[i]].view_name);
        f_my_array_drop(a);
        return out;
    }
};

TEST_F(Partitions, NamesAndNumbers)
{
    // The last five characters are read as a decimal number, so leading zeros do not matter: 00003
    // gives 3.
    EXPECT_EQ(f_five_dig_to_int("t_#partition#_00003"), 3u);
    EXPECT_EQ(f_five_dig_to_int("t_#partition#_00000"), 0u);
    EXPECT_EQ(f_five_dig_to_int("t_#partition#_12345"), 12345u);
    char *parent = f_remove_partion_from_str("sales_#partition#_00001");
    EXPECT_STREQ(parent, "sales");
    f_low_free_string(parent);
    // A name without a partition part comes back unchanged, yet still as a string that the caller
    // has to free.
    char *plain = f_remove_partion_from_str("sales");
    EXPECT_STREQ(plain, "sales");
    f_low_free_string(plain);
}

TEST_F(Partitions, TableWithoutPartitionsIsItsOwnCurrentPartition)
{
    // 99 is no valid answer here, so the check shows that the call itself writes the 0.
    unsigned int num = 99;
    EXPECT_EQ(f_get_current_partition(table("t"), &num), table("t"));
    EXPECT_EQ(num, 0u);
    // f_create_partition takes the highest number in use and adds one, so 0 leads to 00001. Its
    // caller gets that number from f_get_current_partition.
    TABLE *p = f_create_partition(table("t"), num);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->table_name, "t_#partition#_00001");
}

TEST_F(Partitions, NextPartitionFollowsTheHighestNumber)
{
    // The partitions are created by hand with a gap at 00002. The next number must follow the
    // highest one, giving 00004 and not the free 00002.
    ok("create big table t_#partition#_00001 ( k k , a sys#type#t#a , n sys#type#t#n )");
    ok("create big table t_#partition#_00003 ( k k , a sys#type#t#a , n sys#type#t#n )");
    unsigned int num = 0;
    TABLE *current = f_get_current_partition(table("t"), &num);
    EXPECT_STREQ(current->table_name, "t_#partition#_00003");
    EXPECT_EQ(num, 3u);
    TABLE *next = f_create_partition(table("t"), num);
    ASSERT_NE(next, nullptr);
    EXPECT_STREQ(next->table_name, "t_#partition#_00004");
    // same columns, same col_types (the private ones too), same big flag
    TABLE *t = table("t");
    EXPECT_EQ(next->is_big_table, QV_YES);
    ASSERT_EQ(next->col_count, t->col_count);
    for (unsigned int c = 0; c < t->col_count; c++) {
        EXPECT_EQ(column(next, c), column(t, c));
        // The pointers are compared, not the names: a partition has to use the very same
        // col_types, or one text would get different values in parent and partition.
        EXPECT_EQ(next->pcol_type_list[c], t->pcol_type_list[c]);
    }
    // The list holds the partitions in the order of their numbers, without the parent itself.
    EXPECT_EQ(
        names(f_get_child_partition_tables(t, nullptr), OBJ_TABLE),
        (std::vector<std::string>{"t_#partition#_00001", "t_#partition#_00003", "t_#partition#_00004"}));
}

TEST_F(Partitions, NewPartitionGetsAViewPerViewOfItsParent)
{
    // Volatile views are made only while this is set, and the test needs them next to the ordinary
    // views.
    QUERY_TABLE_ALLOWED = 'y';
    ok("create table t2 ( k k )"); // volatile views exist from here on
    f_volatile_views();
    ok("create view v as select * from t , d where t.k = d.k");
    ok("create view dv as select * from d");
    TABLE *p = f_create_partition(table("t"), 0);
    ASSERT_NE(p, nullptr);
    VIEW *pv = view("v_#partition#_00001");
    ASSERT_NE(pv, nullptr);
    // In the partition view the parent t is replaced by its partition, while d stays as it is. The
    // join between the two is carried over, as the join_count below shows.
    EXPECT_EQ(view_tables(pv), (std::vector<unsigned int>{p->tab_pos, table("d")->tab_pos}));
    EXPECT_EQ(pv->join_count, 1u);
    // dv does not read t, so the new partition gives it no partition view.
    EXPECT_EQ(view("dv_#partition#_00001"), nullptr);
    // the volatile view of the parent and of the partition share one partition view
    EXPECT_NE(view("volatile#t_#partition#_00001"), nullptr);
    // A second creation of the same view would have left a pending copy under this name.
    EXPECT_EQ(view("__NEW_volatile#t_#partition#_00001__"), nullptr);
    // The way back works for a partition view only; a parent view has no parent and gives null.
    EXPECT_EQ(f_get_parent_view_for_partition_view(pv), view("v"));
    EXPECT_EQ(f_get_parent_view_for_partition_view(view("v")), nullptr);
}

TEST_F(Partitions, PartitionViewsAreSortedAndFiltered)
{
    ok("create view v as select * from t , d where t.k = d.k");
    // 00002 is created before 00001, for tables and views alike, so the order in the result cannot
    // come from the order of creation.
    ok("create big table t_#partition#_00002 ( k k , a sys#type#t#a , n sys#type#t#n )");
    ok("create big table t_#partition#_00001 ( k k , a sys#type#t#a , n sys#type#t#n )");
    ok("create view v_#partition#_00002 as select * from t_#partition#_00002 , d where t_#partition#_00002.k "
       "= d.k");
    ok("create view v_#partition#_00001 as select * from t_#partition#_00001 , d where t_#partition#_00001.k "
       "= d.k");
    // This name starts like a partition view but goes on behind the number, so it must not be
    // listed.
    ok("create view v_#partition#_00001_#refresh_online#_00001 as select * from d");
    EXPECT_EQ(names(f_get_child_partition_views(view("v"), QV_NO, nullptr), OBJ_VIEW),
              (std::vector<std::string>{"v_#partition#_00001", "v_#partition#_00002"}));
    // With QV_YES as second argument, views whose is_max_perf_dirty is set are left out, so only
    // 00002 remains. The call above ignores the flag.
    view("v_#partition#_00001")->is_max_perf_dirty = QV_YES;
    view("v_#partition#_00002")->is_max_perf_dirty = QV_NO;
    EXPECT_EQ(names(f_get_child_partition_views(view("v"), QV_YES, nullptr), OBJ_VIEW),
              (std::vector<std::string>{"v_#partition#_00002"}));
}

TEST_F(Partitions, CreateTableIsRepeatedForEachPartition)
{
    ASSERT_NE(f_create_partition(table("t"), 0), nullptr);
    // t exists, so this statement changes it: the new form waits as __NEW_t__ beside the old one,
    // and the partition gets its own waiting copy with the extra column.
    ok("create big table t ( k k , a text , n number , extra text )");
    ASSERT_NE(table("__NEW_t__"), nullptr);
    ASSERT_NE(table("__NEW_t_#partition#_00001__"), nullptr);
    // The old tables are recorded with the parent first and its partition after it.
    EXPECT_EQ(pairs(OLD_ALTERED_TABLE_POS_LIST),
              (std::vector<unsigned int>{table("t")->tab_pos, table("t_#partition#_00001")->tab_pos}));
}

TEST_F(Partitions, DropTableTakesItsPartitionsAndTheirVolatileViews)
{
    // Has to be set before the partition is made, so that both t and its partition own a volatile
    // view that the drop must remove.
    QUERY_TABLE_ALLOWED = 'y';
    f_volatile_views();
    TABLE *p = f_create_partition(table("t"), 0);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(view("volatile#t_#partition#_00001"), nullptr);
    ok("drop table t");
    EXPECT_EQ(table("t"), nullptr);
    EXPECT_EQ(table("t_#partition#_00001"), nullptr);
    EXPECT_EQ(view("volatile#t"), nullptr);
    EXPECT_EQ(view("volatile#t_#partition#_00001"), nullptr);
}

TEST_F(Partitions, ViewOverAPartitionKeepsTheParentTable)
{
    TABLE *p = f_create_partition(table("t"), 0);
    ASSERT_NE(p, nullptr);
    // This view reads the partition directly and is not derived from a view of t, so it does not
    // go with the table.
    ok("create view own as select * from t_#partition#_00001");
    // The refusal must come before anything is dropped: one partition in use keeps the parent and
    // the partition alike.
    EXPECT_EQ(run("drop table t"), 87u);
    EXPECT_NE(table("t"), nullptr);
    EXPECT_NE(table("t_#partition#_00001"), nullptr);
}

TEST_F(Partitions, DropViewTakesItsPartitionViews)
{
    ok("create view v as select * from t , d where t.k = d.k");
    ASSERT_NE(f_create_partition(table("t"), 0), nullptr);
    ASSERT_NE(view("v_#partition#_00001"), nullptr);
    ok("drop view v");
    EXPECT_EQ(view("v_#partition#_00001"), nullptr);
}

// A select of v runs over v's partition views after its own run: a drop of v
// waits for it before any of them goes.
namespace held
{
// State shared by the test and the hook: the position of v, the number of questions about it, and
// the partition view to look at while the select is held.
unsigned int view_pos = 0, asked = 0;
VIEW *partition = nullptr;
bool partition_valid_while_held = false;
unsigned int reads_view(unsigned int pos)
{
    // Other views are answered at once and not counted, since the second test is skipped for them.
    // The first question about v gets QV_YES and makes the drop wait; the next gets QV_NO and lets
    // it go on.
    if (pos != view_pos || asked++ > 0) return QV_NO; // the select of v ends after one wait
    partition_valid_while_held = partition->status == QV_STATUS_VALID;
    return QV_YES;
}
} // namespace held

TEST_F(Partitions, DropViewWaitsForTheSelectsOfTheViewBeforeItsPartitionViewsGo)
{
    ok("create view v as select * from t , d where t.k = d.k");
    ASSERT_NE(f_create_partition(table("t"), 0), nullptr);
    held::partition = view("v_#partition#_00001");
    ASSERT_NE(held::partition, nullptr);
    // Must be read before the drop, as the view can no longer be looked up by name afterwards.
    held::view_pos = view("v")->view_pos;
    held::asked = 0;
    auto saved = catalog_hooks.select_reads_view;
    catalog_hooks.select_reads_view = held::reads_view;
    unsigned int err = run("drop view v");
    // The hook is put back directly after the statement, so the checks and TearDown run with the
    // usual one.
    catalog_hooks.select_reads_view = saved;
    EXPECT_EQ(err, 0u);
    EXPECT_GE(held::asked, 1u) << "the drop asked about the selects of v";
    EXPECT_TRUE(held::partition_valid_while_held) << "a partition view went while a select of v ran";
    EXPECT_EQ(view("v_#partition#_00001"), nullptr);
    EXPECT_EQ(view("v"), nullptr);
}

TEST_F(Partitions, RegeneratedTableStatements)
{
    ok("create merge table mt ( k k , x text )");
    ok("create merge big table mb ( k k )");
    EXPECT_EQ(joined(f_get_table_sql(table("t"), nullptr)), "create big table t ( k k , a text , n number )");
    // Given a partition name, the statement names the private col_types in place of text and
    // number, so running it attaches the partition to the values of t instead of creating new
    // ones.
    EXPECT_EQ(joined(f_get_table_sql(table("t"), "t_#partition#_00007")),
              "create big table t_#partition#_00007 ( k k , a sys#type#t#a , n sys#type#t#n )");
    EXPECT_EQ(joined(f_get_table_sql(table("mt"), nullptr)), "create merge table mt ( k k , x text )");
    // A table created as merge and big is written back with big alone.
    EXPECT_EQ(joined(f_get_table_sql(table("mb"), nullptr)), "create big table mb ( k k )");
}

TEST_F(Partitions, RegeneratedViewAndColTypeStatements)
{
    ok("create col_type kind_less");
    ok("create view v as select * from t , d where d.k = t.k");
    EXPECT_EQ(joined(f_get_view_sql(view("v"), nullptr, nullptr)),
              "create view v as select * from t , d where d . k = t . k");
    // The table name is replaced in the from list and in the join condition, or the new view would
    // still depend on t. The sides of the join keep their order.
    EXPECT_EQ(joined(f_get_view_sql(view("v"), "v_#partition#_00002", "t_#partition#_00002")),
              "create view v_#partition#_00002 as select * from t_#partition#_00002 , d where d . k = "
              "t_#partition#_00002 . k");
    EXPECT_EQ(joined(f_get_col_type_sql(col_type("k"))), "create col_type k as text");
    EXPECT_EQ(joined(f_get_col_type_sql(col_type("sys#type#t#n"))), "create col_type sys#type#t#n as number");
    // A col_type created without a kind is reported as a question mark, in a string that the
    // caller frees.
    char *kind = f_get_col_type_type(col_type("kind_less"));
    EXPECT_STREQ(kind, "?");
    f_low_free_string(kind);
}

} // namespace

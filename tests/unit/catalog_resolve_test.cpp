// Column resolution: plain and qualified names against a view (dimension tables
// first, tables that hold lines first), the special names, names resolved on a
// table alone, computed columns with their parameters, and col_types of
// resolved columns.
#include <string>

#include "analytic/analytic.h"
#include "catalog_test_env.h"

namespace
{

// f (big first table) joined to d1 (which holds lines) and to d2 and d3 (empty)
class Resolve : public CatalogTest
{
  protected:
    void SetUp() override
    {
        CatalogTest::SetUp();
        ok("create col_type k as text");
        // Column positions count from 0 in the order written here, and the expected values below
        // depend on it: in f, k is 0, amount is 1 and name is 2.
        ok("create big table f ( k k , amount number , name text )");
        ok("create table d1 ( k k , name text , city text )");
        ok("create table d2 ( k k , name text , zone text )");
        ok("create table d3 ( k k , zone text )");
        // The position of a table in the view follows the from list: f is 0, d1 is 1 and d2 is 2.
        ok("create view v as select * from f , d1 , d2 where f.k = d1.k and f.k = d2.k");
        ok("create view w as select * from f , d2 , d3 where f.k = d2.k and f.k = d3.k");
        put_lines(table("d1"), {{"k1", "n1", "paris"}});
    }
    // Holds the lookup result by value, because the strings in COL_INFO are released before
    // resolve returns. Null parameters become an empty string, so a test cannot tell the two
    // apart.
    struct Got {
        unsigned int found;
        int tab_pos, col_pos, tab_pos_in_view;
        std::string params;
    };
    static Got resolve(const char *name, VIEW *v, TABLE *t, unsigned int select_list,
                       unsigned int is_max_perf = QV_YES, std::string *cut = nullptr)
    {
        // The lookup may shorten the name in place, so it gets a writable copy and never the
        // caller's literal.
        std::string text = name;
        COL_INFO info;
        unsigned int found = select_list == QV_YES
                                 ? is_column_in_view_select(&text[0], v, t, is_max_perf, nullptr, &info)
                                 : is_column_in_view_where(&text[0], v, t, is_max_perf, nullptr, &info);
        // The stored name is the full text as given, parameters included, even when the passed
        // copy was cut.
        EXPECT_STREQ(info.col_name, name);
        Got g = {found, info.tab_pos, info.col_pos, info.tab_pos_in_view, info.params ? info.params : ""};
        // Going through c_str() stops at the first zero byte and so yields the shortened text;
        // assigning the string itself would keep the old length.
        if (cut) *cut = text.c_str();
        // The caller of the lookup owns both strings, found or not, and frees them after the
        // values have been copied into g.
        f_low_free_string(info.col_name);
        f_low_free_string(info.params);
        return g;
    }
    // The table must exist, as the pointer is used without a check. The cast lets the result be
    // compared with the signed positions, where -1 means none.
    int pos(const char *t) { return (int)table(t)->tab_pos; }
};

// A null table means that no table is expected, which the loop turns into a tab_pos of -1.
struct ResolveCase {
    const char *name;
    unsigned int select_list;
    unsigned int found;
    const char *table;
    int col_pos, tab_pos_in_view;
};

TEST_F(Resolve, NamesAgainstAView)
{
    // A qualifier is written as table#column. The star is accepted in a select list, where it
    // gives column 0 of the first table, but not in a where clause. end_user is the reverse:
    // unknown in a select list, special in a where clause.
    const ResolveCase cases[] = {
        {"city", QV_YES, QV_YES, "d1", 2, 1},
        {"name", QV_YES, QV_YES, "d1", 1, 1}, // the dimension that holds lines wins over f and d2
        {"amount", QV_NO, QV_YES, "f", 1, 0}, // only in the first table
        {"d2#name", QV_YES, QV_YES, "d2", 1, 2},
        {"f#name", QV_NO, QV_YES, "f", 2, 0},
        {"*", QV_YES, QV_YES, "f", 0, 0},
        {"x#name", QV_YES, QV_NO, nullptr, -1, -1},
        {"nosuch", QV_YES, QV_NO, nullptr, -1, -1},
        {"*", QV_NO, QV_NO, nullptr, -1, -1},
        {"end_user", QV_YES, QV_NO, nullptr, -1, -1},
    };
    for (const ResolveCase &c : cases) {
        Got g = resolve(c.name, view("v"), nullptr, c.select_list);
        EXPECT_EQ(g.found, c.found) << c.name;
        EXPECT_EQ(g.tab_pos, c.table ? pos(c.table) : -1) << c.name;
        EXPECT_EQ(g.col_pos, c.col_pos) << c.name;
        EXPECT_EQ(g.tab_pos_in_view, c.tab_pos_in_view) << c.name;
    }
}

TEST_F(Resolve, AmongEmptyDimensionsTheLastMatchWins)
{
    // Both d2 and d3 have a zone column and neither holds lines, so d3 wins, at position 2 in view
    // w.
    Got g = resolve("zone", view("w"), nullptr, QV_YES);
    EXPECT_EQ(g.tab_pos, pos("d3"));
    EXPECT_EQ(g.tab_pos_in_view, 2);
}

TEST_F(Resolve, EndUserInAWhereClause)
{
    Got g = resolve("end_user", view("v"), nullptr, QV_NO);
    EXPECT_EQ(g.found, QV_YES);
    // The pair 999999, 999999 marks the special name and is no position in the registry, so it
    // must not be used to index the table list.
    EXPECT_EQ(g.tab_pos, 999999);
    EXPECT_EQ(g.col_pos, 999999);
    EXPECT_EQ(g.tab_pos_in_view, -1);
}

TEST_F(Resolve, QualifierMayNameTheParentOfAPartitionTable)
{
    // Partitioning f also brings a partition version of view v. A name qualified with f must then
    // be matched through the parent and lead to f_#partition#_00001, not to f.
    ASSERT_NE(f_create_partition(table("f"), 0), nullptr);
    VIEW *pv = view("v_#partition#_00001");
    ASSERT_NE(pv, nullptr);
    Got g = resolve("f#amount", pv, nullptr, QV_YES);
    EXPECT_EQ(g.found, QV_YES);
    EXPECT_EQ(g.tab_pos, pos("f_#partition#_00001"));
}

TEST_F(Resolve, SelectWithoutAView)
{
    VIEW no_view = {};
    VIEW *saved = QV_NO_VIEW_OBJ;
    // The global points at a local VIEW just for the two lookups. It is put back before the
    // checks, since no_view ends with this test.
    QV_NO_VIEW_OBJ = &no_view;
    Got in_select = resolve("anything", &no_view, nullptr, QV_YES);
    Got in_where = resolve("anything", &no_view, nullptr, QV_NO);
    QV_NO_VIEW_OBJ = saved;
    // In a select list without a view even an unknown name is accepted and marked with 999996; in
    // a where clause the same name is not found.
    EXPECT_EQ(in_select.found, QV_YES);
    EXPECT_EQ(in_select.tab_pos, 999996);
    EXPECT_EQ(in_select.col_pos, 999996);
    EXPECT_EQ(in_where.found, QV_NO);
}

TEST_F(Resolve, TableAlone)
{
    Got g = resolve("amount", nullptr, table("f"), QV_NO);
    EXPECT_EQ(g.found, QV_YES);
    EXPECT_EQ(g.tab_pos, pos("f"));
    EXPECT_EQ(g.col_pos, 1);
    EXPECT_EQ(g.tab_pos_in_view, -1);
    EXPECT_EQ(resolve("city", nullptr, table("f"), QV_NO).found, QV_NO);
    // With neither a view nor a table the lookup reports not found.
    EXPECT_EQ(resolve("amount", nullptr, nullptr, QV_YES).found, QV_NO);
}

TEST_F(Resolve, ColTypeOfResolvedColumns)
{
    EXPECT_EQ(f_get_col_type(pos("d1"), 0), col_type("k"));
    EXPECT_EQ(f_get_col_type(pos("f"), 1), col_type("sys#type#f#amount"));
    // The pair for end_user leads to a col_type looked up by name, so it gives null until a
    // col_type end_user has been created.
    EXPECT_EQ(f_get_col_type(999999, 999999), nullptr);
    ok("create col_type end_user as text");
    EXPECT_EQ(f_get_col_type(999999, 999999), col_type("end_user"));
    EXPECT_EQ(f_get_col_type(999996, 999996), nullptr);
}

// computed columns registered by hand in a registry of the test's own
class ResolveComputed : public Resolve
{
  protected:
    void SetUp() override
    {
        Resolve::SetUp();
        saved_cols_ = COMPUTED_COLS;
        saved_pos_ = COMPUTED_COLS_POS;
        // The global registry is swapped for the test's own array with a count of 0, so add()
        // fills it from position 0.
        COMPUTED_COLS = cols_;
        COMPUTED_COLS_POS = 0;
    }
    void TearDown() override
    {
        // Both globals are restored before the base fixture is torn down, so they no longer point
        // into this object.
        COMPUTED_COLS = saved_cols_;
        COMPUTED_COLS_POS = saved_pos_;
        Resolve::TearDown();
    }
    // a computed column needing the given columns; priority 'y', 'n' or 0 (no prerequisites)
    void add(const char *name, std::vector<const char *> needs, char priority)
    {
        // The current count is the next free entry. At most four columns fit at a time, the size
        // of entries_ and cols_.
        int p = (int)COMPUTED_COLS_POS;
        Entry &e = entries_[p];
        // The needed names are copied into the entry because needed_col_names points at this
        // vector's data, which has to outlive the call.
        e.names.assign(needs.begin(), needs.end());
        e.need.needed_col_count = (int)needs.size();
        e.need.needed_col_names = const_cast<char **>(e.names.data());
        e.prereq.needed_col = &e.need;
        e.prereq.priority_over_real_column_yn = priority;
        // An entry is used again when a test sets the count back to 0, so the old column is
        // cleared first.
        e.col = {};
        e.col.col_pos = p;
        e.col.name = const_cast<char *>(name);
        e.col.dest_ct = col_type("k");
        e.col.computed_col_prereq = priority ? &e.prereq : nullptr;
        cols_[p] = &e.col;
        COMPUTED_COLS_POS++;
    }
    // The parts point at one another: col to prereq, prereq to need, need to the data of names. An
    // entry must therefore stay where it is, which the fixed array below ensures.
    struct Entry {
        std::vector<const char *> names;
        COMPUTED_COL_NEED need = {};
        COMPUTED_COL_PREREQ prereq = {};
        COMPUTED_COL col = {};
    };
    Entry entries_[4];
    COMPUTED_COL *cols_[4] = {};
    COMPUTED_COL **saved_cols_ = nullptr;
    unsigned int saved_pos_ = 0;
};

// A computed column is reported with tab_pos 111110 and with its index in COMPUTED_COLS as
// col_pos. Parameters may stand in parentheses or between # signs: margin(0.2,x) gives "0.2,x" and
// margin#p2# gives "p2".
TEST_F(ResolveComputed, NameWithParametersFindsTheComputedColumn)
{
    add("margin", {"amount", "city"}, 'y');
    std::string cut;
    Got g = resolve("margin(0.2,x)", view("v"), nullptr, QV_YES, QV_YES, &cut);
    EXPECT_EQ(g.found, QV_YES);
    EXPECT_EQ(g.tab_pos, 111110);
    EXPECT_EQ(g.col_pos, 0);
    EXPECT_EQ(g.tab_pos_in_view, -1);
    EXPECT_EQ(g.params, "0.2,x");
    EXPECT_EQ(cut, "margin"); // the caller's text is cut in place
    EXPECT_EQ(resolve("margin#p2#", view("v"), nullptr, QV_NO).params, "p2");
    Got plain = resolve("margin", view("v"), nullptr, QV_YES);
    EXPECT_EQ(plain.tab_pos, 111110);
    EXPECT_EQ(plain.params, "");
    EXPECT_EQ(f_get_col_type(111110, 0), col_type("k"));
    // the image builders' select path only
    EXPECT_EQ(resolve("margin", view("v"), nullptr, QV_YES, QV_NO).found, QV_NO);
}

TEST_F(ResolveComputed, ComputedColumnNeedsItsColumnsInTheView)
{
    // Needed columns may come from different tables of the view: amount is in f, while zone is in
    // d2 and, for view w, also in d3.
    add("ratio", {"amount", "zone"}, 'y');
    EXPECT_EQ(resolve("ratio", view("v"), nullptr, QV_YES).found, QV_YES);
    EXPECT_EQ(resolve("ratio", view("w"), nullptr, QV_YES).found, QV_YES);
    add("far", {"nosuch"}, 'y');
    EXPECT_EQ(resolve("far", view("v"), nullptr, QV_YES).found, QV_NO);
}

TEST_F(ResolveComputed, RealColumnWinsOnlyWithoutPriority)
{
    add("city", {}, 'n');
    Got real = resolve("city", view("v"), nullptr, QV_YES);
    EXPECT_EQ(real.tab_pos, pos("d1"));
    // Setting the count back makes the next add() overwrite the first entry, so the 'n' version of
    // city is gone before the 'y' version is tried.
    COMPUTED_COLS_POS = 0;
    add("city", {}, 'y');
    EXPECT_EQ(resolve("city", view("v"), nullptr, QV_YES).tab_pos, 111110);
}

} // namespace

// The desc statement through a real session: every form with its header and its
// rows, over objects made through the same session.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "qv_fixture.h"

namespace
{

// a small star: a fact table and a dimension over one shared col_type, one view
class EntryDesc : public QvLoggedInTest
{
  protected:
    void SetUp() override
    {
        start();
        ask_ok(QV_SALES_STAR);
    }
    std::string desc(const std::string &words) { return s->ask("desc " + words); }
};

} // namespace

TEST_F(EntryDesc, CatalogFormsListHeadersAndRows)
{
    const struct {
        const char *words;
        std::string reply;
    } cases[] = {
        {"view v_sales", "view_name\ttable_name\tcolumn_names\n"
                         "v_sales\tsales\tshop,amount\n"
                         "v_sales\tshops\tshop,city\n\x01"},
        {"view v_sales verbose", "view_name\ttable_name\tcolumn_name\tcolumn_type\tcol_type_name\n"
                                 "v_sales\tsales\tshop\ttext\tshop\n"
                                 "v_sales\tsales\tamount\tnumber\tsys#type#sales#amount\n"
                                 "v_sales\tshops\tshop\ttext\tshop\n"
                                 "v_sales\tshops\tcity\ttext\tsys#type#shops#city\n\x01"},
        {"table sales", "table_name\tcolumn_name\tcolumn_type\tcol_type_name\n"
                        "sales\tshop\ttext\tshop\n"
                        "sales\tamount\tnumber\tsys#type#sales#amount\n\x01"},
        {"table", "table_name\tcolumn_count\tline_count\thas_delete\thas_update\tparent_view_hidden\n"
                  "sales\t2\t0\tn\tn\tn\n"
                  "shops\t2\t0\tn\tn\tn\n\x01"},
        {"table nosuch", "table_name\tcolumn_name\tcolumn_type\tcol_type_name\n\x01"},
        {"view v_sales sql",
         "sql\ncreate view v_sales as select * from sales , shops where sales . shop = shops . shop ;\n\x01"},
        {"table shops sql", "sql\ncreate table shops ( shop shop , city text ) ;\n\x01"},
        {"col_type sql", "sql\ncreate col_type shop as text ;\n\x01"},
    };
    for (const auto &c : cases) EXPECT_EQ(desc(c.words), c.reply) << "desc " << c.words;
    // the value count of a col_type follows what the tables put in it
    EXPECT_EQ(desc("col_type").rfind("col_type_name\tdata_type\tival_count\nshop\ttext\t", 0), 0u);
}

TEST_F(EntryDesc, SummaryFormsCoverEveryObject)
{
    // no kind: every object in position order, then the changed parameters
    EXPECT_EQ(desc(""), "object_name\tobject_type\n"
                        "shop\tcol_type\nsales\ttable\nshops\ttable\nv_sales\tview\n"
                        "TCP_PORT\tparameter\nPROD_SERVER\tparameter\n\x01");
    // the summary of views: one line per view
    std::string views = desc("view");
    EXPECT_EQ(
        views.rfind("view_name\ttable_count\trel_count\tis_dirty\tis_mp_dirty\tis_partial\tfirst_iline\t"
                    "mp_rare_count\tmp_often_count\tmp_count\tr_online_count\tmp_r_online_count\n"
                    "v_sales\t2\t0\t",
                    0),
        0u)
        << views;
    // the sql form of everything: the statements that rebuild the catalog
    std::string sql = desc("sql");
    for (const char *stmt :
         {"create col_type shop as text ;", "create table sales ( shop shop , amount number ) ;",
          "create view v_sales as select"})
        EXPECT_NE(sql.find(stmt), std::string::npos) << sql;
    EXPECT_EQ(sql.find("sys#type#"), std::string::npos) << sql;
    // the private col_types of kind words show only with verbose
    std::string verbose = desc("col_type verbose");
    EXPECT_NE(verbose.find("sys#type#sales#amount\tnumber\t0\n"), std::string::npos) << verbose;
}

TEST_F(EntryDesc, ParametersContextsComputedColumnsAndFunctions)
{
    // only changed parameters, all of them with verbose
    EXPECT_EQ(desc("parameter"),
              "param_name\tcurrent_value\tcomment\tis_default\tdefault_value\n"
              "TCP_PORT\t0\tinteger, QV listening port\tn\t2219\n" // 0: a free port, named at start
              "PROD_SERVER\tn\ty/n, n: reduces QV internal memory for non prod server\tn\ty\n\x01");
    std::string all = desc("parameter verbose");
    EXPECT_NE(all.find("\nCACHE\ty\t"), std::string::npos) << all;
    EXPECT_NE(all.find("\tn\t2219\n"), std::string::npos);
    EXPECT_EQ(desc("context"), "context_name\tis_drop_yn\n\x01");
    EXPECT_EQ(desc("computed_column"), "comp_col_name\terror\n\x01");
    std::string functions = desc("function");
    EXPECT_EQ(functions.rfind("function_name\nput_line\nbuild_response_string\n", 0), 0u) << functions;
}

TEST_F(EntryDesc, DroppedObjectsLeaveTheLists)
{
    ASSERT_EQ(s->ask("drop view v_sales"), qv_one_column("success"));
    EXPECT_EQ(desc("view").find("v_sales"), std::string::npos);
    EXPECT_EQ(desc("view v_sales"), "view_name\ttable_name\tcolumn_names\n\x01");
    EXPECT_EQ(desc("").find("v_sales"), std::string::npos);
    EXPECT_NE(desc("").find("sales\ttable\n"), std::string::npos);
}

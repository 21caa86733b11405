// A small star with its view images, and selects parsed by the select front
// whose plans are built and inspected while the select is alive: the engine's
// entry in the select hooks is swapped for one that hands the parsed select to
// the test, then ends the statement.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "catalog_test_env.h"
#include "engine/plan_int.h"
#include "select/select_int.h"

class PlanTest : public CatalogTest
{
  protected:
    void SetUp() override
    {
        CatalogTest::SetUp();
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_dir_ = cwd;
        char tmpl[] = "/tmp/qv_plan_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        ASSERT_EQ(mkdir("_FUNCTIONS", 0700), 0);
        FILE *script = fopen("_FUNCTIONS/quelvanix.lua", "w");
        fputs("-- formulas need no reply functions\n", script);
        fclose(script);
        saved_images_dir_ = MAX_PERF_FILES_DIR;
        MAX_PERF_FILES_DIR = strdup(dir_.c_str());
        yes = 1;
        no = 0;
        if (GLOBAL_SELECT_LIST == nullptr) f_init_select_lists(1000);
        if (GLOBAL_COL_TYPE_CHECK_LIST == nullptr) f_init_col_type_check_list();
        f_init_memory_params();
        memset(&session_, 0, sizeof session_);
        memset(&tag_, 0, sizeof tag_);
        for (unsigned int *f : {&tag_.use_index, &tag_.no_index, &tag_.verbose, &tag_.no_cache, &tag_.one_cpu,
                                &tag_.explain, &tag_.use_booster, &tag_.no_booster})
            *f = QV_NO;
        tag_.no_cache = QV_YES;
        session_.qv_tag = &tag_;
        session_.is_internal = QV_NO;
        session_.select_father_pos = -1;
        saved_hook_ = select_hooks.max_perf;
        select_hooks.max_perf = &PlanTest::hook;
        saved_change_count_ = MAX_PERF_CHANGE_COUNT;
        saved_allow_where_error_ = ALLOW_WHERE_ERROR;
    }
    void TearDown() override
    {
        select_hooks.max_perf = saved_hook_;
        MAX_PERF_CHANGE_COUNT = saved_change_count_;
        ALLOW_WHERE_ERROR = saved_allow_where_error_;
        f_drop_col_type_check_cache(QV_NO);
        f_drop_cache(nullptr, QV_NO);
        CatalogTest::TearDown();
        free(MAX_PERF_FILES_DIR);
        MAX_PERF_FILES_DIR = saved_images_dir_;
        remove("_FUNCTIONS/quelvanix.lua");
        rmdir("_FUNCTIONS");
        EXPECT_EQ(chdir(old_dir_.c_str()), 0);
        rmdir(dir_.c_str());
    }

    // f: the big first table (shop, product, channel, amount, qty); dimension
    // shops (shop -> region) and products (product -> family); view v joins
    // them. Channel is "phone" on line 0 only, "store" on every third line
    // from 1, else "web": with a pareto limit below 1 "phone" is rare.
    void star(unsigned int fact_lines = 12, float pareto_limit = 1)
    {
        ok("create col_type shop as text");
        ok("create col_type product as text");
        ok("create col_type region as text");
        ok("create big table f ( shop shop , product product , channel text , amount number , qty number )");
        ok("create merge table shops ( shop shop , region region )");
        ok("create merge table products ( product product , family text )");
        insert(table("shops"), {{"s1", "north"}, {"s2", "south"}, {"s3", "north"}, {"s4", "east"}});
        insert(table("products"), {{"p1", "food"}, {"p2", "food"}, {"p3", "tools"}});
        std::vector<std::vector<std::string>> facts;
        const char *shops[] = {"s1", "s2", "s3", "s4"};
        const char *products[] = {"p1", "p2", "p3"};
        for (unsigned int i = 0; i < fact_lines; i++)
            facts.push_back({shops[i % 4], products[i % 3],
                             i == 0       ? "phone"
                             : i % 3 == 1 ? "store"
                                          : "web",
                             std::to_string(i + 1), std::to_string(i % 2)});
        insert(table("f"), facts);
        ASSERT_EQ(run("create view v as select * from f , shops , products where f.shop = shops.shop and "
                      "f.product = products.product"),
                  0u);
        float saved = PARETO_LIMIT;
        PARETO_LIMIT = pareto_limit;
        images(view("v"));
        PARETO_LIMIT = saved;
    }
    // appends lines as an insert does: each value through its col_type's
    // dictionary (numbers keyed and stored as numbers)
    static void insert(TABLE *t, const std::vector<std::vector<std::string>> &rows)
    {
        for (const auto &row : rows) {
            for (unsigned int c = 0; c < t->col_count; c++) {
                CELL cell;
                f_cell_init_o(&cell, QV_YES, QV_YES);
                f_cell_array_get_o_from_str(&cell, row[c].c_str(), (unsigned int)row[c].size());
                unsigned int err = 0;
                unsigned int ival = f_add_val_to_col_type(t->pcol_type_list[c], &cell, &err);
                ASSERT_EQ(err, 0u) << row[c];
                f_array_put(t->piline_to_ival_list[c], ival);
                f_cell_drop_o(&cell);
            }
            t->line_count++;
        }
    }
    // builds the view's images as a refresh of dirty views does
    static void images(VIEW *v)
    {
        v->is_dirty = QV_NO;
        v->is_max_perf_dirty = QV_YES;
        f_init_in_memory(QV_YES, QV_NO, QV_NO);
    }

    // parses sql and hands the live select to check
    void with_select(const std::string &sql, const std::function<void(SELECT *)> &check,
                     unsigned int expected_parse_err = 0)
    {
        current_ = &check;
        unsigned int err = 0;
        SELECT *got = f_select(words(sql), &session_, nullptr, nullptr, nullptr, sql.c_str(), &err);
        current_ = nullptr;
        if (session_.L != nullptr) { // the statement's Lua state, closed after it as a session does
            f_lua_close(session_.L);
            session_.L = nullptr;
        }
        EXPECT_EQ(got, nullptr) << sql;
        EXPECT_EQ(err, expected_parse_err == 0 ? (unsigned int)QV_ERR_NOT_AVAILABLE : expected_parse_err)
            << sql;
    }

    // both plans of a select, freed when the object goes
    struct Plans {
        MAX_PERF_FN_PARAM *often = nullptr, *rare = nullptr;
        unsigned int often_err = 0, rare_err = 0;
        Plans(SELECT *psel)
        {
            often = f_max_perf_data_creation(QV_NO, psel, MP_PT_OFTEN, &often_err);
            if (often != nullptr) rare = f_max_perf_data_creation(QV_NO, psel, MP_PT_RARE, &rare_err);
            if (often) often->is_rare_yn = 'n';
            if (rare) {
                rare->is_rare_yn = 'y';
                often->where_ival_to_yes = rare->where_ival_depend_to_yes;
            }
        }
        ~Plans()
        {
            f_max_perf_free_pivot_fn_param(often);
            f_max_perf_free_pivot_fn_param(rare);
        }
    };

    static unsigned int ival(const char *col_type_name, const char *text)
    {
        COL_TYPE *ct = col_type(col_type_name);
        CELL cell;
        f_cell_init_o(&cell, QV_YES, QV_YES);
        unsigned int v = f_ind_str_to_ival_read_only(&cell, text, ct->pind_val_to_ival);
        f_cell_drop_o(&cell);
        return v;
    }
    // the ivals a where map admits (by ival: the rare plan reads ivals)
    static std::vector<unsigned int> admitted(const MAX_PERF_FN_PARAM *p, unsigned int k)
    {
        std::vector<unsigned int> out;
        for (unsigned int i = 0; i < p->where_ival_to_yes_length[k]; i++)
            if (p->where_ival_depend_to_yes[k][i] == (char)yes) out.push_back(i);
        return out;
    }

    SQL_PARAM session_;
    QV_TAG tag_;

  private:
    static SELECT *hook(unsigned int, SELECT *psel, SQL_PARAM *, unsigned int *perr_code)
    {
        if (f_create_col_type_checks(psel, perr_code) != QV_YES) return psel;
        if (current_ != nullptr) (*current_)(psel);
        *perr_code = QV_ERR_NOT_AVAILABLE;
        return psel;
    }
    static inline const std::function<void(SELECT *)> *current_ = nullptr;
    SELECT *(*saved_hook_)(unsigned int, SELECT *, SQL_PARAM *, unsigned int *) = nullptr;
    char *saved_images_dir_ = nullptr;
    std::string old_dir_, dir_;
    char saved_change_count_ = 'y', saved_allow_where_error_ = 'n';
};

// Set-up shared by the merge and result tests: a small star (a table of shops,
// kinds and amounts and its view), selects parsed for real but not run (the
// query engine's entry is replaced), kernel-thread records built by hand, and
// the reply script of the run tree in a temporary working directory.
#pragma once

#include <cmath>
#include <memory>

#include "catalog_test_env.h"
#include "qv_workdir.h"
#include "engine/post_select.h"
#include "select/select_int.h"

// one kernel-thread record and the arrays it points at, all owned by the test
struct ThreadRecord {
    MAX_PERF_FN_PARAM p{};
    std::vector<unsigned int> ops, bits, patterns;
    std::vector<int> keys;
    std::vector<char> flags;
    std::vector<std::vector<double>> results, result2s;
    std::vector<std::vector<int64_t>> counts;
    std::vector<std::vector<unsigned int>> prev;
    std::vector<std::vector<char>> non_unique;
    std::vector<std::vector<RESULT_PARAM>> rps;
    std::vector<double *> results_p, result2s_p;
    std::vector<int64_t *> counts_p;
    std::vector<unsigned int *> prev_p;
    std::vector<char *> non_unique_p;
    std::vector<RESULT_PARAM *> rps_p;
    std::vector<std::vector<unsigned int>> gby_ivals; // index mode, per line
    std::vector<unsigned int *> gby_ivals_p;
    std::vector<std::vector<unsigned int>> lists; // distinct lists and maps kept alive
    std::vector<std::vector<char>> maps;
    INDEX index{};

    // a record of select s whose operators are ops, lines lines, line flags yes
    ThreadRecord(SELECT *s, std::vector<unsigned int> o, int lines) : ops(std::move(o))
    {
        size_t n = ops.size();
        p.select = s;
        p.exp_len = (unsigned int)n;
        p.exp_ops = ops.data();
        p.no_group_by = QV_NO;
        p.is_rare_yn = 'n';
        p.iindex_to_ival_gbys_is_full = QV_NO;
        p.gby_booster_resultset_len = 1000;
        p.exp_iline_gby_results_len = lines;
        flags.assign((size_t)lines, (char)yes);
        p.iline_gby_to_has_irel = flags.data();
        results.resize(n), result2s.resize(n), counts.resize(n), prev.resize(n), non_unique.resize(n),
            rps.resize(n);
        results_p.assign(n, nullptr), result2s_p.assign(n, nullptr), counts_p.assign(n, nullptr);
        prev_p.assign(n, nullptr), non_unique_p.assign(n, nullptr), rps_p.assign(n, nullptr);
        p.results = results_p.data();
        p.result2s = result2s_p.data();
        p.exp_iline_gby_counts = counts_p.data();
        p.prev_ivals = prev_p.data();
        p.non_unique_founds = non_unique_p.data();
        p.exp_iline_gby_results = rps_p.data();
    }
    // booster mode: line j has key keys[j]; columns take bit_counts bits from the lowest
    void booster(std::vector<int> k, std::vector<unsigned int> bit_counts)
    {
        keys = std::move(k);
        bits = std::move(bit_counts);
        unsigned int shift = 0;
        for (unsigned int b : bits) {
            patterns.push_back(((1u << b) - 1) << shift);
            shift += b;
        }
        p.gby_no_booster = QV_NO;
        p.group_by_len = (unsigned int)bits.size();
        p.group_by_bit_counts = bits.data();
        p.group_by_read_pattern = patterns.data();
        p.small_ival_count = (int)keys.size();
        p.small_ival_to_ival_gby = keys.data();
        p.gby_booster_max_ival_group_by = 1ll << shift;
    }
    // index mode: lines 10, 11, ... hold the group ivals given (none: no group
    // by); with combined ids, as a thread's combined index numbers them, lines 0, 1, ...
    void indexed(const std::vector<std::vector<unsigned int>> &groups, unsigned int group_by_len,
                 bool combined_ids = false)
    {
        p.gby_no_booster = QV_YES;
        p.group_by_len = group_by_len;
        bits.assign(group_by_len, 8);
        p.group_by_bit_counts = bits.data();
        p.small_ival_count = -1;
        gby_ivals.assign(combined_ids ? 0 : IVAL_FIRST, {});
        for (const auto &g : groups) gby_ivals.push_back(g);
        flags.assign(gby_ivals.size() + (combined_ids ? IVAL_FIRST : 0), (char)no);
        for (size_t t = combined_ids ? 0 : IVAL_FIRST; t < gby_ivals.size(); t++) flags[t] = (char)yes;
        gby_ivals.resize(flags.size());
        for (auto &g : gby_ivals) gby_ivals_p.push_back(g.empty() ? nullptr : g.data());
        p.iindex_to_ival_gbys = gby_ivals_p.data();
        index.lval_count = (unsigned int)gby_ivals.size(); // the dictionary numbers from 10
        p.gby_index = &index;
        p.iline_gby_to_has_irel = flags.data();
        if (group_by_len == 0) p.no_group_by = QV_YES;
    }
    void set_results(size_t e, std::vector<double> v)
    {
        results[e] = std::move(v);
        results_p[e] = results[e].data();
    }
    void set_result2s(size_t e, std::vector<double> v)
    {
        result2s[e] = std::move(v);
        result2s_p[e] = result2s[e].data();
    }
    void set_counts(size_t e, std::vector<int64_t> v)
    {
        counts[e] = std::move(v);
        counts_p[e] = counts[e].data();
    }
    void set_prev(size_t e, std::vector<unsigned int> v)
    {
        prev[e] = std::move(v);
        prev_p[e] = prev[e].data();
    }
    void set_non_unique(size_t e, std::vector<char> v)
    {
        non_unique[e] = std::move(v);
        non_unique_p[e] = non_unique[e].data();
    }
    // per line an empty accumulator (first and previous ivals 4)
    std::vector<RESULT_PARAM> &result_params(size_t e, size_t lines)
    {
        RESULT_PARAM r{};
        r.cseq_first_ival = r.cseq_prev_ival = IVAL_NULL;
        rps[e].assign(lines, r);
        rps_p[e] = rps[e].data();
        return rps[e];
    }
    // a distinct accumulator's first list
    void first_list(RESULT_PARAM *r, std::vector<unsigned int> ivals)
    {
        lists.push_back(std::move(ivals));
        r->countd_first_ivals = lists.back().data();
        r->countd_first_ivals_pos = r->countd_first_ivals_len = (unsigned int)lists.back().size();
    }
    // a distinct accumulator's mark map of len codes with these set; its mark
    // list holds them unless overflowed (then only the map is complete)
    void mark_map(RESULT_PARAM *r, unsigned int len, std::vector<unsigned int> set, bool overflowed)
    {
        maps.emplace_back(len, (char)no);
        for (unsigned int v : set) maps.back()[v] = (char)yes;
        r->ival_to_yes = maps.back().data();
        r->ival_to_yes_len = len;
        lists.push_back(set);
        r->ival_to_yes_ivals = lists.back().data();
        r->ival_to_yes_ivals_pos = overflowed ? 1 : (unsigned int)set.size();
        r->ival_to_yes_ivals_len = overflowed ? 1 : (unsigned int)set.size() + 5;
    }
};

class MergeTest : public CatalogTest
{
  protected:
    void SetUp() override
    {
        CatalogTest::SetUp();
        workdir_.enter("qv_merge", nullptr);
        saved_tmp_dir_ = TMP_FILES_DIR;
        TMP_FILES_DIR = &workdir_.path()[0];
        yes = 1;
        no = 0;
        F_ERROR = NAN; // the process start sets these
        F_ERROR2 = INFINITY;
        if (GLOBAL_SELECT_LIST == nullptr) f_init_select_lists(1000);
        if (GLOBAL_COL_TYPE_CHECK_LIST == nullptr) f_init_col_type_check_list();
        memset(&session_, 0, sizeof session_);
        session_.select_father_pos = -1;
        session_.is_internal = QV_NO;
        saved_max_perf_ = select_hooks.max_perf;
        select_hooks.max_perf = [](unsigned int, SELECT *psel, SQL_PARAM *, unsigned int *) { return psel; };
        saved_cache_ = CACHE;
        CACHE = QV_NO;
        ok("create table t ( shop text , kind text , amount number )");
        ok("create view v as select * from t");
        put_lines(table("t"), {{"x", "b", "1"}, {"y", "a", "2"}, {"z", "c", "3"}});
    }
    void TearDown() override
    {
        for (SELECT *s : selects_) f_drop_select(s);
        if (session_.L != nullptr) f_lua_close(session_.L);
        f_low_free_string(session_.result);
        select_hooks.max_perf = saved_max_perf_;
        CACHE = saved_cache_;
        TMP_FILES_DIR = saved_tmp_dir_;
        workdir_.leave();
        CatalogTest::TearDown();
    }
    // a parsed select (released when the test ends)
    SELECT *parse(const std::string &sql)
    {
        unsigned int err = 0;
        SELECT *s = f_select(words(sql), &session_, nullptr, nullptr, nullptr, sql.c_str(), &err);
        EXPECT_EQ(err, 0u) << sql;
        if (s != nullptr) selects_.push_back(s);
        return s;
    }
    unsigned int ival(const char *col_type_name, const char *text)
    {
        CELL cell;
        f_cell_init_o(&cell, QV_YES, QV_YES);
        unsigned int v = f_ind_str_to_ival_read_only(&cell, text, col_type(col_type_name)->pind_val_to_ival);
        f_cell_drop_o(&cell);
        return v;
    }
    // merges the records; the error code
    static unsigned int merge(SELECT *s, std::vector<ThreadRecord *> recs)
    {
        std::vector<MAX_PERF_FN_PARAM *> list;
        for (ThreadRecord *r : recs) list.push_back(&r->p);
        unsigned int err = 0;
        f_max_perf_post_select_step1(s, list.data(), (unsigned int)list.size(), &err);
        return err;
    }
    static double value(SELECT *s, unsigned int e, unsigned int line)
    {
        return f_array_get_res_float(s->piline_gby_to_op_col_pos_result_list[e], line);
    }
    static unsigned int group_ival(SELECT *s, unsigned int c, unsigned int line)
    {
        return f_array_get(s->pgby->piline_gby_to_ival[c], line);
    }
    // the reply built through the reply script
    static std::string reply(SELECT *s)
    {
        EXPECT_EQ(f_print_res(s, nullptr), QV_YES);
        return s->response != nullptr ? s->response : "";
    }

    SQL_PARAM session_;
    QvWorkDir workdir_;
    char *saved_tmp_dir_ = nullptr;
    unsigned int saved_cache_ = QV_YES;
    std::vector<SELECT *> selects_;
    decltype(select_hooks.max_perf) saved_max_perf_ = nullptr;
};

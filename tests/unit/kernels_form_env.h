// A small star as the kernels see it, with a plan over it filled by hand as the
// plan build would: relation lines 10 .. 10+n-1 (the fact table's line is the
// relation line), two dimension tables reached through packed irel-to-line
// images, a where column on the first dimension, a group column on the second
// and an amount column of the fact table with a code-to-value table.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "kernels/kernels.h"
#include "qv_test_env.h"
#include "select/select.h"

// one packed (or plain) image with words of its own
struct KfImage {
    COMP *comp = nullptr;
    std::vector<unsigned int> words;
    KfImage(const std::vector<unsigned int> &vals, unsigned int val_count, unsigned int compression)
    {
        comp = f_comp_init(NULL, (unsigned int)vals.size(), val_count, compression, 0);
        words.assign(comp->u_int_init_len + 1, 0);
        comp->u_ints = words.data();
        for (unsigned int l = 0; l < vals.size(); l++) f_comp_put_ival(comp, l, vals[l]);
    }
    ~KfImage()
    {
        comp->u_ints = NULL;
        f_comp_drop(comp);
    }
};

// a plain column path of one entry at step-2 position pos2
struct KfPath {
    CPOS c{};
    int pos;
    unsigned int *to_ival = nullptr;
    float *to_val = nullptr;
    ARRAY *arr = nullptr;
    KfPath(int pos2, unsigned int *ival_table = nullptr, float *val_table = nullptr) : pos(pos2)
    {
        to_ival = ival_table;
        to_val = val_table;
        c.init_len = c.len = 1;
        c.iline_to_ivals_poss = &pos;
        c.ival_par_to_ivals = &to_ival;
        c.ival_par_to_vals = &to_val;
        c.arr_ival_par_to_vals = &arr;
        c.is_computed = QV_NO;
        c.already_here_iline_to_ivals_pos0 = -1;
    }
};

struct KfStar {
    static constexpr unsigned int FIRST = 10;
    unsigned int n, d1_lines, d2_lines, d2_codes;
    std::vector<unsigned int> d1_of, d2_of, amount_of; // by irel (fact line)
    std::vector<unsigned int> d1_code, d2_code;        // by dimension line
    std::vector<float> code_to_val;
    std::vector<char> where_map;  // by d1 code
    std::vector<char> where_map2; // by d2 code, when a second condition is added
    std::unique_ptr<KfImage> irel_d1, irel_d2, d1_img, d2_img, amount_img;
    std::vector<std::unique_ptr<KfPath>> paths;
    SELECT sel{};
    MAX_PERF_FN_PARAM P{};
    // plan lists
    COMP *irel_to_ilines[KT_STEP1] = {};
    COMP *iline_to_ivals[KT_LEN] = {};
    unsigned int pos2_to_pos1[KT_LEN] = {};
    CPOS *where_pos2s[KT_LEN] = {}, *group_by_pos2s[KT_LEN] = {}, *exp_pos2s[KT_LEN] = {};
    char *where_maps[KT_LEN] = {};
    unsigned int bit_counts[KT_LEN] = {}, exp_ops[KT_LEN] = {}, exp_is_pareto[KT_LEN] = {};
    COL_TYPE *exp_col_type[KT_LEN] = {};

    static unsigned int bits_for(unsigned int codes)
    {
        unsigned int b = 1;
        while ((1u << b) < codes) b++;
        return b;
    }

    KfStar(unsigned int lines, unsigned int d1, unsigned int d2, unsigned int compression, bool with_where,
           unsigned int seed = 1)
        : n(lines), d1_lines(d1), d2_lines(d2)
    {
        qv_test_process_ready();
        std::mt19937 rng(seed);
        d2_codes = FIRST + (d2 < 7 ? d2 : 7);
        d1_code.assign(FIRST + d1, 0);
        d2_code.assign(FIRST + d2, 0);
        for (unsigned int l = FIRST; l < FIRST + d1; l++)
            d1_code[l] = l % 5 == 0 ? IVAL_NULL : FIRST + rng() % 3;
        for (unsigned int l = FIRST; l < FIRST + d2; l++) d2_code[l] = FIRST + rng() % (d2_codes - FIRST);
        code_to_val.assign(FIRST + 20, 0.0f);
        for (unsigned int c = FIRST; c < code_to_val.size(); c++) code_to_val[c] = (float)(c * 1.5 - 7);
        d1_of.assign(FIRST + n, 0);
        d2_of.assign(FIRST + n, 0);
        amount_of.assign(FIRST + n, 0);
        for (unsigned int r = FIRST; r < FIRST + n; r++) {
            d1_of[r] = FIRST + rng() % d1;
            d2_of[r] = FIRST + rng() % d2;
            amount_of[r] = rng() % 9 == 0 ? IVAL_NULL : FIRST + rng() % 20;
        }
        where_map.assign(FIRST + 3, (char)no);
        where_map[FIRST] = where_map[FIRST + 2] = (char)yes;
        irel_d1 = std::make_unique<KfImage>(d1_of, FIRST + d1, compression);
        irel_d2 = std::make_unique<KfImage>(d2_of, FIRST + d2, compression);
        d1_img = std::make_unique<KfImage>(d1_code, FIRST + 3, compression);
        d2_img = std::make_unique<KfImage>(d2_code, d2_codes, compression);
        amount_img = std::make_unique<KfImage>(amount_of, FIRST + 20, compression);

        sel.is_select_slow_yn = 'n';
        f_max_perf_fn_param_init(&P);
        P.select = &sel;
        P.is_rare_yn = 'n';
        P.irel_type = MP_PT_OFTEN;
        P.irel_to_ilines = irel_to_ilines;
        irel_to_ilines[1] = irel_d1->comp;
        irel_to_ilines[2] = irel_d2->comp;
        P.irel_to_ilines_length = 3;
        P.iline_to_ivals = iline_to_ivals;
        P.pos2_to_pos1 = pos2_to_pos1;
        add_image(d1_img->comp, 1);     // pos2 0: where code
        add_image(d2_img->comp, 2);     // pos2 1: group code
        add_image(amount_img->comp, 0); // pos2 2: amount code
        P.where_pos2s = where_pos2s;
        P.where_ival_depend_to_yes = where_maps;
        P.where_ival_to_yes = where_maps;
        if (with_where) add_where(path(0), where_map.data());
        P.group_by_pos2s = group_by_pos2s;
        P.group_by_bit_counts = bit_counts;
        P.no_group_by = QV_NO;
        P.gby_no_booster = QV_NO;
        P.ival_gby_to_small_ival_needed_yn = 'y';
        add_group(path(1), bits_for(d2_codes));
        P.exp_pos2s = exp_pos2s;
        P.exp_ops = exp_ops;
        P.exp_is_pareto = exp_is_pareto;
        P.exp_col_type = exp_col_type;
        P.irel1 = FIRST;
        P.irel2 = FIRST + n;
    }

    void add_image(COMP *c, unsigned int table)
    {
        pos2_to_pos1[P.iline_to_ivals_length] = table;
        iline_to_ivals[P.iline_to_ivals_length++] = c;
    }
    CPOS *path(int pos2, unsigned int *ival_table = nullptr, float *val_table = nullptr)
    {
        paths.push_back(std::make_unique<KfPath>(pos2, ival_table, val_table));
        return &paths.back()->c;
    }
    void add_where(CPOS *c, char *map)
    {
        where_maps[P.where_len] = map;
        where_pos2s[P.where_len++] = c;
    }
    void add_group(CPOS *c, unsigned int bits)
    {
        bit_counts[P.group_by_len] = bits;
        group_by_pos2s[P.group_by_len++] = c;
        unsigned int total = 0;
        for (unsigned int i = 0; i < P.group_by_len; i++) total += bit_counts[i];
        P.gby_booster_max_ival_group_by = (int64_t)1 << total;
        P.gby_booster_resultset_len = 64;
    }
    void add_exp(CPOS *c, unsigned int op)
    {
        exp_ops[P.exp_len] = op;
        exp_pos2s[P.exp_len++] = c;
    }
    // a second condition, on the group column: every third code passes
    void add_second_where()
    {
        where_map2.assign(d2_codes, (char)no);
        for (unsigned int c = FIRST; c < d2_codes; c += 3) where_map2[c] = (char)yes;
        add_where(path(1), where_map2.data());
    }
    // sum and count over the amount column
    void add_sum_and_count()
    {
        add_exp(path(2, nullptr, code_to_val.data()), MP_OP_SUM);
        add_exp(path(2), MP_OP_COUNT);
    }

    // per group key: accepted lines, sum of amounts, non-null amounts
    struct Expect {
        unsigned int lines = 0;
        double sum = 0;
        int64_t count = 0;
    };
    std::map<unsigned int, Expect> expected(const std::vector<unsigned int> &irels,
                                            unsigned int *accepted) const
    {
        std::map<unsigned int, Expect> e;
        *accepted = 0;
        for (unsigned int r : irels) {
            if (P.where_len && where_map[d1_code[d1_of[r]]] == (char)no) continue;
            if (!where_map2.empty() && where_map2[d2_code[d2_of[r]]] == (char)no) continue;
            (*accepted)++;
            Expect &x = e[d2_code[d2_of[r]]];
            x.lines++;
            x.sum += (double)code_to_val[amount_of[r]];
            if (amount_of[r] != IVAL_NULL) x.count++;
        }
        return e;
    }
    std::vector<unsigned int> slice(unsigned int irel1, unsigned int irel2) const
    {
        std::vector<unsigned int> v;
        for (unsigned int r = irel1; r < irel2; r++) v.push_back(r);
        return v;
    }
};

// one thread record over plan P and its results by group key (booster method)
struct KfRun {
    MAX_PERF_FN_PARAM *t;
    KfRun(MAX_PERF_FN_PARAM *plan, unsigned int irel1, unsigned int irel2, t_kernel_fn fn, int thread_pos = 0)
        : KfRun(plan, irel1, irel2, thread_pos, 1)
    {
        fn(t);
    }
    // the record alone, for a kernel run on another thread
    KfRun(MAX_PERF_FN_PARAM *plan, unsigned int irel1, unsigned int irel2, int thread_pos,
          unsigned int thread_count)
    {
        t = (MAX_PERF_FN_PARAM *)calloc(1, sizeof(MAX_PERF_FN_PARAM));
        f_max_perf_fn_param_init(t);
        t->pivot_for_clone = plan;
        t->irel1 = irel1;
        t->irel2 = irel2;
        t->thread_pos = thread_pos;
        t->thread_count = thread_count;
        t->is_rare_yn = plan->is_rare_yn;
    }
    ~KfRun()
    {
        f_max_perf_free_thread_fn_param(t);
        free(t);
    }
    // sum column 0 and count column 1 by group key
    std::map<unsigned int, KfStar::Expect> by_key() const
    {
        std::map<unsigned int, KfStar::Expect> got;
        for (int g = 0; g < t->small_ival_count; g++) {
            KfStar::Expect &x = got[(unsigned int)t->small_ival_to_ival_gby[g]];
            x.lines++; // one group line per key: counted once
            if (t->results && t->results[0]) x.sum += t->results[0][g];
            if (t->exp_iline_gby_counts && t->exp_iline_gby_counts[1])
                x.count += t->exp_iline_gby_counts[1][g];
        }
        return got;
    }
};

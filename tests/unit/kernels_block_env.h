// A hand-filled thread record for the per-line blocks of the kernels: every
// slot table a block reads, empty, plus helpers that append one slot of a kind
// with its cells and per-group-line accumulators, as the kernel setup would.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "kernels/blocks.h"
#include "qv_test_env.h"

// Order of use: build the record, append slots with the helpers, set the group line or the code
// cells, then call a block or line(). Slots keep pointers to the caller's cells and maps, so those
// must outlive the calls. The rows that helpers return belong to the record and end with it.
struct KbRecord {
    MAX_PERF_FN_PARAM p{};
    KB_LINE l{};
    // Number of group lines. It sizes the accumulator rows and bounds the loops in the destructor,
    // so it must not change after construction.
    unsigned int L; // group lines
    // Arrays made through arr, plus the two outer cache tables. What the blocks allocate
    // themselves is not listed here and is freed separately.
    std::vector<void *> owned;

    // Zeroed memory gives empty slots and accumulators at 0. No constructor runs, so T has to be a
    // type that is valid as zeroed bytes. A size of 0 still yields one element.
    template <class T> T *arr(size_t n)
    {
        T *a = (T *)calloc(n ? n : 1, sizeof(T));
        owned.push_back(a);
        return a;
    }
    // Index of the first empty slot. The table needs a null entry to stop at, so a kind takes
    // fewer than KT_LEN slots.
    template <class T> static unsigned next(T **table)
    {
        unsigned k = 0;
        while (table[k]) k++;
        return k;
    }

    explicit KbRecord(unsigned int group_lines = 4) : L(group_lines)
    {
        qv_test_process_ready();
        p.thread_count = 1;
        p.thread_pos = 0;
        p.no_group_by = QV_NO;
        p.iindex_to_ival_gbys_is_full = QV_NO;
        p.ival_gby_to_small_ival_needed_yn = 'y';
        // No key seen yet; 0 would be a valid number.
        p.last_small_ival = -1;
        p.exp_iline_gby_results_len = L;
        p.gby_booster_resultset_len = L;
        p.read2 = arr<unsigned int>(KT_LEN);
        p.iline_gby_to_has_irel = arr<char>(L);
        p.small_ival_to_ival_gby = arr<int>(L);
        p.WHERE_fulls = fulls();
        p.GBY_fulls = fulls();
        p.EXP_fulls = fulls();
        // Functions in the where and group parts get codes only. Those of the result columns can
        // also take values.
        p.WHERE_fns = fns(false);
        p.GBY_fns = fns(false);
        p.EXP_fns = fns(true);
        p.EXP_vals = arr<VALS>(1);
        p.EXP_vals->ival_paretos = arr<unsigned int *>(KT_LEN);
        p.EXP_vals->ival_par_to_vals = arr<float *>(KT_LEN);
        p.EXP_vals->arr_ival_par_to_vals = arr<ARRAY *>(KT_LEN);
        p.EXP_vals->vals = arr<float>(KT_LEN);
        p.EXP_mult1s = arr<float *>(KT_LEN);
        p.EXP_mult2s = arr<float *>(KT_LEN);
        p.WHERE_ivals = arr<unsigned int *>(KT_LEN);
        p.WHERE_ival_to_yess = arr<char *>(KT_LEN);
        p.GBY_ivals = arr<unsigned int *>(KT_LEN);
        p.GBY_bit_shifts = arr<unsigned int>(KT_LEN);
        p.GBY_ival_ival_to_ival_news = arr<unsigned int *>(KT_LEN);
        // From here the tables are indexed by slot and hold null for a free one. The helpers below
        // attach the rows, which are indexed by group line.
        p.SUM_vals = arr<float *>(KT_LEN);
        p.SUM_ress = arr<double *>(KT_LEN);
        p.COUNTD_ivals = arr<unsigned int *>(KT_LEN);
        p.COUNTD_rs = arr<RESULT_PARAM *>(KT_LEN);
        p.COUNT_ivals = arr<unsigned int *>(KT_LEN);
        p.COUNT_counts = arr<int64_t *>(KT_LEN);
        p.MIN_ivals = arr<unsigned int *>(KT_LEN);
        p.MIN_vals = arr<float *>(KT_LEN);
        p.MIN_ress = arr<double *>(KT_LEN);
        p.MIN_res_pivals = arr<unsigned int *>(KT_LEN);
        p.MAX_ivals = arr<unsigned int *>(KT_LEN);
        p.MAX_vals = arr<float *>(KT_LEN);
        p.MAX_ress = arr<double *>(KT_LEN);
        p.MAX_res_pivals = arr<unsigned int *>(KT_LEN);
        p.AVG_ivals = arr<unsigned int *>(KT_LEN);
        p.AVG_vals = arr<float *>(KT_LEN);
        p.AVG_ress = arr<double *>(KT_LEN);
        p.AVG_res2s = arr<double *>(KT_LEN);
        p.UNIQUE_ivals = arr<unsigned int *>(KT_LEN);
        p.UNIQUE_res_pivals = arr<unsigned int *>(KT_LEN);
        p.UNIQUE_res_non_unique_found = arr<char *>(KT_LEN);
        p.COUNTS_ivals = arr<unsigned int *>(KT_LEN);
        p.COUNTS_rs = arr<RESULT_PARAM *>(KT_LEN);
        // Comes last because it derives the line state from the record, such as the distinct count
        // budget from thread_count.
        f_kb_line_start(&p, &l);
    }
    ~KbRecord()
    {
        // The lists inside the rows go first, since the rows themselves are in owned and are
        // released at the end. Lists that were not allocated are null, which free accepts.
        for (RESULT_PARAM *row : rps)
            for (unsigned g = 0; g < L; g++) {
                free(row[g].ival_to_yes);
                free(row[g].ival_to_yes_ivals);
                free(row[g].countd_first_ivals);
            }
        if (p.gby_index) f_ind_drop(p.gby_index);
        if (p.iindex_to_ival_gbys)
            for (unsigned g = 0; g < L; g++) free(p.iindex_to_ival_gbys[g]);
        if (p.GBY_ival_idx_to_gby_ivals_10)
            for (unsigned v = 0; v < p.GBY_ival_idx_len; v++) {
                // An entry is null for a code the cache has not met. The key table and the group
                // number table are treated as a pair, so a null here skips both.
                unsigned int **keys = p.GBY_ival_idx_to_gby_ivals_10[v];
                if (!keys) continue;
                for (unsigned e = 0; e < KT_GBY_10; e++) free(keys[e]);
                free(keys);
                free(p.GBY_ival_idx_to_ival_group_by_10[v]);
            }
        for (void *a : owned) free(a);
    }
    // A copy would hold the same pointers and free them a second time.
    KbRecord(const KbRecord &) = delete;
    KbRecord &operator=(const KbRecord &) = delete;

    FULLS *fulls()
    {
        FULLS *f = arr<FULLS>(1);
        f->ival_paretos = arr<unsigned int *>(KT_LEN);
        f->ival_par_to_ivals = arr<unsigned int *>(KT_LEN);
        f->ival_par_to_vals = arr<float *>(KT_LEN);
        f->arr_ival_par_to_vals = arr<ARRAY *>(KT_LEN);
        f->ivals = arr<unsigned int *>(KT_LEN);
        f->vals = arr<float *>(KT_LEN);
        return f;
    }
    FNS *fns(bool with_vals)
    {
        FNS *f = arr<FNS>(1);
        f->FNs = arr<t_fn_computed_column>(KT_LEN);
        f->FN_ivalss = arr<unsigned int **>(KT_LEN);
        f->FN_valss = with_vals ? arr<float **>(KT_LEN) : nullptr;
        f->FN_contexts = arr<void *>(KT_LEN);
        f->FN_param_lens = arr<int>(KT_LEN);
        return f;
    }

    // one translation entry: the stored code in `src`, the result in new cells
    void full(FULLS *f, unsigned int *src, unsigned int *to_ival, float *to_val = nullptr,
              bool val_cell = true)
    {
        // Here the fill level is a counter in the structure, not a search for a null entry, so a
        // null table can be passed.
        unsigned k = f->pos++;
        f->ival_paretos[k] = src;
        f->ival_par_to_ivals[k] = to_ival;
        f->ival_par_to_vals[k] = to_val;
        f->ivals[k] = arr<unsigned int>(1);
        // Without a value cell the pointer stays null, which lets a test cover an entry that
        // yields just a code.
        f->vals[k] = val_cell ? arr<float>(1) : nullptr;
    }
    void fn(FNS *f, t_fn_computed_column fn, std::vector<unsigned int *> ivals,
            std::vector<float *> vals = {}, void *ctx = nullptr)
    {
        // The number of codes sets the parameter count and the size of both input arrays. vals may
        // be shorter, leaving null for the rest, but must not be longer. Where the set has no
        // value table, vals is ignored.
        unsigned k = f->FN_pos++;
        f->FNs[k] = fn;
        f->FN_ivalss[k] = arr<unsigned int *>(ivals.size());
        for (size_t i = 0; i < ivals.size(); i++) f->FN_ivalss[k][i] = ivals[i];
        if (f->FN_valss) {
            f->FN_valss[k] = arr<float *>(ivals.size());
            for (size_t i = 0; i < vals.size(); i++) f->FN_valss[k][i] = vals[i];
        }
        f->FN_param_lens[k] = (int)ivals.size();
        f->FN_contexts[k] = ctx;
    }
    void where(unsigned int *cell, char *map)
    {
        // The cell marks the slot as taken, so it must not be null. The map stays with the caller.
        unsigned k = next(p.WHERE_ivals);
        p.WHERE_ivals[k] = cell;
        p.WHERE_ival_to_yess[k] = map;
    }
    void gby(unsigned int *cell, unsigned int shift)
    {
        unsigned k = next(p.GBY_ivals);
        p.GBY_ivals[k] = cell;
        p.GBY_bit_shifts[k] = shift;
    }

    // value aggregates: returns the column's result row (L doubles)
    double *sum(float *val)
    {
        double *row = arr<double>(L);
        // The search uses the result table because its entry is non-null once filled, whatever val
        // is.
        unsigned k = next(p.SUM_ress);
        p.SUM_vals[k] = val;
        p.SUM_ress[k] = row;
        return row;
    }
    // Per group line, the extreme value and the code it came with.
    struct Extreme {
        double *res;
        unsigned int *pivals;
    };
    Extreme extreme(bool is_max, unsigned int *code, float *val)
    {
        Extreme e{arr<double>(L), arr<unsigned int>(L)};
        // Set explicitly because the zeroed memory would read as code 0, while a line that has met
        // no code must show the null code.
        for (unsigned g = 0; g < L; g++) e.pivals[g] = IVAL_NULL;
        // Minimum and maximum number their slots separately, so the first of either kind is slot
        // 0.
        unsigned k = next(is_max ? p.MAX_ress : p.MIN_ress);
        (is_max ? p.MAX_ivals : p.MIN_ivals)[k] = code;
        (is_max ? p.MAX_vals : p.MIN_vals)[k] = val;
        (is_max ? p.MAX_ress : p.MIN_ress)[k] = e.res;
        (is_max ? p.MAX_res_pivals : p.MIN_res_pivals)[k] = e.pivals;
        return e;
    }
    // Sum and count are kept apart and no division takes place here, so tests can check both. The
    // count is a double as well.
    struct Avg {
        double *sum, *count;
    };
    Avg avg(unsigned int *code, float *val)
    {
        Avg a{arr<double>(L), arr<double>(L)};
        unsigned k = next(p.AVG_ress);
        p.AVG_ivals[k] = code;
        p.AVG_vals[k] = val;
        p.AVG_ress[k] = a.sum;
        p.AVG_res2s[k] = a.count;
        return a;
    }
    int64_t *count(unsigned int *code)
    {
        int64_t *row = arr<int64_t>(L);
        unsigned k = next(p.COUNT_counts);
        p.COUNT_ivals[k] = code;
        p.COUNT_counts[k] = row;
        return row;
    }
    // distinct count over codes below max_code + 1, as the thread copy sizes it
    std::vector<RESULT_PARAM *> rps;
    // The lists are left null with only their lengths set, so the block allocates them when a
    // group line first needs them, which the budget test relies on.
    RESULT_PARAM *countd(unsigned int *code, unsigned int max_code)
    {
        RESULT_PARAM *row = arr<RESULT_PARAM>(L);
        for (unsigned g = 0; g < L; g++) {
            RESULT_PARAM *r = &row[g];
            r->cseq_first_ival = r->cseq_prev_ival = IVAL_NULL;
            r->ival_to_yes_len = max_code + 1;
            // With max_code 1999 the lengths are 20 and 200. With 99 the first would be 1, so the
            // lower limit of 10 applies to it.
            r->countd_first_ivals_len = std::max(10u, r->ival_to_yes_len / 100);
            r->ival_to_yes_ivals_len = std::max(10u, r->ival_to_yes_len / 10);
        }
        // Registers the row so that the destructor frees the lists the blocks hang into it.
        rps.push_back(row);
        unsigned k = next(p.COUNTD_ivals);
        p.COUNTD_ivals[k] = code;
        p.COUNTD_rs[k] = row;
        return row;
    }
    struct Unique {
        unsigned int *prev;
        char *non_unique;
    };
    Unique unique(unsigned int *code)
    {
        Unique u{arr<unsigned int>(L), arr<char>(L)};
        for (unsigned g = 0; g < L; g++) u.prev[g] = IVAL_NULL;
        unsigned k = next(p.UNIQUE_ivals);
        p.UNIQUE_ivals[k] = code;
        p.UNIQUE_res_pivals[k] = u.prev;
        p.UNIQUE_res_non_unique_found[k] = u.non_unique;
        return u;
    }
    // Uses the same row type as countd but fills just the sequence fields. The row is not put into
    // rps, as no code lists are set up for it.
    RESULT_PARAM *counts(unsigned int *code)
    {
        RESULT_PARAM *row = arr<RESULT_PARAM>(L);
        for (unsigned g = 0; g < L; g++) row[g].cseq_first_ival = row[g].cseq_prev_ival = IVAL_NULL;
        unsigned k = next(p.COUNTS_ivals);
        p.COUNTS_ivals[k] = code;
        p.COUNTS_rs[k] = row;
        return row;
    }

    // the booster method: a key map of `keys` entries, all unseen
    void booster(unsigned int keys)
    {
        p.gby_booster_max_ival_group_by = keys;
        // Two maps in opposite directions: from a group key to its small number, sized by keys,
        // and back, sized by group lines. Both start at -1 because 0 is a valid small number.
        p.ival_gby_to_small_ival = arr<int>(keys);
        for (unsigned i = 0; i < keys; i++) p.ival_gby_to_small_ival[i] = -1;
        for (unsigned g = 0; g < L; g++) p.small_ival_to_ival_gby[g] = -1;
        p.small_ival_count = 0;
        // The line state has its own copy of the counter, so both are reset together.
        l.small_ival_count = 0;
    }
    // the indexed method over `len` group columns
    void indexed(unsigned int len)
    {
        p.gby_index = f_ind_init(NULL, "GROUP_BY.INDEX.TMP.MAX_PERF", "", QV_YES, QV_YES);
        p.iindex_to_ival_gbys = arr<unsigned int *>(L);
        p.group_by_len = len;
        p.gby_ivals = arr<unsigned int>(len ? len : 1);
        p.gby_cell = arr<CELL>(1);
        f_cell_init(p.gby_cell);
        // Set after f_cell_init so that they stand. The cell points straight at gby_ivals, so a
        // code written there is at once part of the key that is looked up.
        p.gby_cell->len = len;
        p.gby_cell->val = p.gby_ivals;
    }
    // the per-ival cache on group column `col` of `bits` bits
    void cache(unsigned int col, unsigned int bits)
    {
        // Needs indexed() first, which creates gby_ivals. The pointer follows the column's current
        // code, and codes must be below 1 << bits; 3 bits give 8 entries.
        p.GBY_ival_idx = &p.gby_ivals[col];
        p.GBY_ival_idx_len = 1u << bits;
        p.GBY_ival_idx_to_gby_ivals_10 =
            (unsigned int ***)calloc(p.GBY_ival_idx_len, sizeof(unsigned int **));
        p.GBY_ival_idx_to_ival_group_by_10 =
            (unsigned int **)calloc(p.GBY_ival_idx_len, sizeof(unsigned int *));
        // The outer tables are released through owned, after the destructor has walked them to
        // free the inner arrays.
        owned.push_back(p.GBY_ival_idx_to_gby_ivals_10);
        owned.push_back(p.GBY_ival_idx_to_ival_group_by_10);
    }

    // Runs one scanned line through the whole chain of blocks in the full form, where the tests of
    // a single block call that block directly.
    kb_result line() { return f_kb_line<KT_FULL_SLOTS, KB_MASK_FULL>(&p, &l); }
};

// a yes/no map of `len` bytes with `yes` at the listed codes
inline std::vector<char> kb_map(unsigned int len, std::vector<unsigned int> yes_codes)
{
    // The listed codes must be below len. Slots keep a bare pointer to the bytes, so the returned
    // vector has to stay alive while the record is used.
    std::vector<char> m(len, (char)no);
    for (unsigned int c : yes_codes) m[c] = (char)yes;
    return m;
}

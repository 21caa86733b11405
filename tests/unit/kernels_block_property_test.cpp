// Property: over a generated view (one fact table, a dimension table reached
// through a packed relation map and one through a plain one, packed and plain
// column images, a pareto-coded column, a number column with nulls; once more with
// every image one value per word; once more with the fact table reached through
// a line list of its own whose lines mostly follow the relation lines; once more
// through a list of every relation line itself, marked so as the image build marks
// it, once more with that list after the dimensions' in the plan) and plans of every where kind, group-by
// kind and operator, the kernel form the selector picks and the full form of
// the same line source leave identical thread records, and the full form
// agrees with a plain re-computation of the same lines. The sequential source
// (three slices: the second starts inside a packed word, the third is shorter
// than a dimension table, so its where tests decode codes), the where-index
// source (a sorted irel list) and the slow select's form (the same codes read
// from the tables' ARRAYs) are run.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "kernels_block_env.h"
#include "analytic/analytic_types.h"
#include "kernels/kernels.h"
#include "select/select_types.h"

namespace
{

const unsigned int R = 10 + 3000; // irels 10 .. R-1
const unsigned int DIM = 60;      // dimension lines 10 .. DIM-1
const unsigned int DIM2 = 40;     // lines 10 .. DIM2-1 of the second dimension

// step-2 positions of the generated columns
enum { C_A, C_B, C_N, C_S, C_D, C_P, C_E, C_COUNT };
// Each count is one more than the highest code the column can hold: C_A draws 10 to 15 and so has
// 16, C_P holds the pareto codes 0 to 5 and so has 6. Where maps and dictionaries are sized to
// match, so widening a draw in the constructor means raising the count here.
const unsigned int VAL_COUNT[C_COUNT] = {16, 50, 30, 20, 26, 6, 18};
// Only C_B is kept one value per word in the packed view, so a line there is read through both
// kinds of image in one plan.
const bool PACKED[C_COUNT] = {true, false, true, true, true, true, true};

// Plans keep raw pointers into a view (images, tables, p_to_ival, n_vals, col_types), and
// col_types points into dicts of the same object. A view must therefore outlive its plans and must
// not be copied or moved.
struct View {
    std::vector<unsigned int> codes[C_COUNT]; // per irel (C_D, C_E: per line of their dimension)
    std::vector<unsigned int> irel_to_dim, irel_to_dim2;
    std::vector<unsigned int> irel_to_fact; // empty: the fact line is the relation line
    COMP *fact_comp = nullptr;
    bool fact_last = false; // the plan lists the fact table after the dimensions
    float n_vals[30];
    // The table is indexed by pareto code: code 0 gives ival 11, code 4 gives the null and code 5
    // gives 15. Where maps on C_P are read with the code itself, group keys with the translated
    // ival.
    unsigned int p_to_ival[6] = {11, 12, 13, 14, IVAL_NULL, 15}; // pareto code -> ival
    COMP *comps[C_COUNT];
    COMP *dim_comp, *dim2_comp;
    ARRAY *arrs[C_COUNT]; // the same codes as the tables of a slow select read them
    ARRAY *dim_arr, *dim2_arr;
    INDEX dicts[C_COUNT]{};
    COL_TYPE col_types[C_COUNT]{};

    // The word buffer is allocated here rather than by f_comp_init, which is why the destructor
    // frees u_ints itself before it drops the COMP. It is zeroed before the codes are put in one
    // by one.
    static COMP *comp(const std::vector<unsigned int> &v, unsigned int vals, bool packed)
    {
        COMP *c = f_comp_init(NULL, (unsigned int)v.size(), vals, packed ? QV_YES : QV_NO, 0);
        c->u_ints = (unsigned int *)calloc(c->u_int_init_len + 1, sizeof(unsigned int));
        for (unsigned int i = 0; i < v.size(); i++) f_comp_put_ival(c, i, v[i]);
        return c;
    }
    static ARRAY *array(const std::vector<unsigned int> &v, const char *name)
    {
        ARRAY *a = f_array_init_tmp_small(NULL, name, "");
        for (unsigned int i = 0; i < v.size(); i++) f_array_put_at_line(a, i, v[i]);
        return a;
    }
    // the fact table's line of each relation line: in order from 10 (so the
    // first slice starts on a run), blocks of the first slice shifted past
    // the relation lines, with neighbours swapped, and with one line each
    // (lines 900 and 1100 trade places); from 1300 in order again
    static std::vector<unsigned int> fact_lines()
    {
        std::vector<unsigned int> f(R);
        for (unsigned int r = 0; r < R; r++) f[r] = r;
        for (unsigned int r = 266; r < 522; r++) f[r] = R + r;
        for (unsigned int r = 522; r < 778; r++) f[r] = r ^ 1u;
        std::swap(f[900], f[1100]);
        return f;
    }
    // the codes of a fact column by fact line
    std::vector<unsigned int> by_fact_line(const std::vector<unsigned int> &v) const
    {
        if (irel_to_fact.empty()) return v;
        // Codes move to the slot of their fact line, so reading through the line list gives back
        // the code of the relation line. Slots that no relation line reaches keep 0, a code the
        // fact columns other than C_P do not draw, so a read of a wrong line tends to show.
        std::vector<unsigned int> out(2 * R, 0);
        for (unsigned int r = 0; r < R; r++) out[irel_to_fact[r]] = v[r];
        return out;
    }
    // plain: every image one value per word, as the server keeps them unless told to pack
    explicit View(unsigned int seed, bool plain = false, bool fact_list = false, bool identity = false,
                  bool last = false)
        : fact_last(last)
    {
        // The two flags are alternatives: the identity list is appended to an empty vector, so
        // setting both would leave a list twice as long as the relation.
        if (fact_list) irel_to_fact = fact_lines();
        if (identity)
            for (unsigned int r = 0; r < R; r++) irel_to_fact.push_back(r);
        // The generator's sequence is fixed by the C++ standard, so a seed gives the same codes on
        // each platform. The storage flags draw nothing, so views with one seed differ only in how
        // the same codes are stored. A draw added in the middle shifts the data drawn after it.
        std::mt19937 rng(seed);
        // Returns one of the n codes starting at lo: pick(10, 6) gives 10 to 15.
        auto pick = [&](unsigned int lo, unsigned int n) { return lo + (unsigned int)(rng() % n); };
        for (auto &c : codes) c.assign(R, 0);
        irel_to_dim.assign(R, 0);
        irel_to_dim2.assign(R, 0);
        unsigned int s = 10, run = 0;
        for (unsigned int r = 10; r < R; r++) {
            codes[C_A][r] = pick(10, 6);
            codes[C_B][r] = rng() % 10 == 0 ? IVAL_NULL : pick(10, 40);
            codes[C_N][r] = rng() % 8 == 0 ? IVAL_NULL : pick(10, 20);
            // C_S stays constant for one to six lines at a time, which gives the run grouping and
            // the sequence count something to follow. Neighbouring runs may draw the same code and
            // then count as one longer run.
            if (run == 0) {
                s = pick(10, 10);
                run = pick(1, 6);
            }
            run--;
            codes[C_S][r] = s;
            codes[C_P][r] = (unsigned int)(rng() % 6); // pareto codes 0 to 5, 4 the null
            irel_to_dim[r] = pick(10, DIM - 10);
        }
        // The dimension columns are resized to their own tables' lines, since they are reached
        // through irel_to_dim and irel_to_dim2 and not by relation line.
        codes[C_D].assign(DIM, 0);
        for (unsigned int d = 10; d < DIM; d++) codes[C_D][d] = pick(10, 16);
        for (unsigned int r = 10; r < R; r++) irel_to_dim2[r] = pick(10, DIM2 - 10);
        codes[C_E].assign(DIM2, 0);
        for (unsigned int d = 10; d < DIM2; d++) codes[C_E][d] = pick(10, 8);
        // Entries below 10, the null code among them, are 0, so a null adds nothing to a sum. The
        // others are multiples of 1/8 from -100 to 149.875, which doubles add without rounding.
        // That is what lets the tests compare sums for exact equality.
        for (unsigned int i = 0; i < 30; i++)
            n_vals[i] = i < 10 ? 0.0f : (float)(rng() % 2000) / 8.0f - 100.0f;
        // Columns of the fact table are stored by fact line, the two dimension columns by the line
        // of their dimension.
        for (unsigned int c = 0; c < C_COUNT; c++)
            comps[c] = comp(c == C_D || c == C_E ? codes[c] : by_fact_line(codes[c]), VAL_COUNT[c],
                            PACKED[c] && !plain);
        // Values in the list can pass R, as 3531 does, so the image is built for 2 * R values.
        // Without a list fact_comp stays null, and the fact line is the relation line.
        if (fact_list || identity) fact_comp = comp(irel_to_fact, 2 * R, !plain);
        if (identity) fact_comp->is_identity = QV_YES;
        dim_comp = comp(irel_to_dim, DIM, !plain);
        // This map stays one value per word in each view, so a packed view has one relation map of
        // each kind.
        dim2_comp = comp(irel_to_dim2, DIM2, false);
        for (unsigned int c = 0; c < C_COUNT; c++) {
            // The ARRAYs hold fact codes by relation line even when the images go through a line
            // list, because the slow plan sets no relation ARRAY for the fact table.
            arrs[c] = array(codes[c], "KB.COLUMN");
            dicts[c].lval_count = VAL_COUNT[c];
            col_types[c].pind_val_to_ival = &dicts[c];
        }
        dim_arr = array(irel_to_dim, "KB.RELATION");
        dim2_arr = array(irel_to_dim2, "KB.RELATION");
    }
    ~View()
    {
        for (COMP *c : comps) {
            free(c->u_ints);
            f_comp_drop(c);
        }
        // fact_comp is null in a view without a line list and is skipped.
        for (COMP *c : {dim_comp, dim2_comp, fact_comp}) {
            if (!c) continue;
            free(c->u_ints);
            f_comp_drop(c);
        }
        for (ARRAY *a : arrs) f_array_drop(a);
        f_array_drop(dim_arr);
        f_array_drop(dim2_arr);
    }
    // the code a column shows on relation line r
    unsigned int code(unsigned int c, unsigned int r) const
    {
        // Reads the generated vectors and not the images, so the expected results do not depend on
        // packing or on the fact line list. For C_P the result is the pareto code, untranslated.
        if (c == C_D) return codes[C_D][irel_to_dim[r]];
        return c == C_E ? codes[C_E][irel_to_dim2[r]] : codes[c][r];
    }
    // the ival the kernels group on (pareto codes translated)
    unsigned int ival(unsigned int c, unsigned int r) const
    {
        // Only C_P has a translation; for the other columns the code already is the ival.
        return c == C_P ? p_to_ival[code(c, r)] : code(c, r);
    }
};

// The last enumerator of each list is the loop bound of the property test, and the values index
// the name tables below. A new kind needs a name at the same position.
enum WhereKind { W_NONE, W_IN, W_NOT_IN, W_DIM, W_PARETO, W_DIMS, W_KINDS };
enum GroupKind { G_NONE, G_ONE, G_TWO, G_RUN, G_INDEXED, G_PARETO, G_DIM, G_KINDS };
const char *WHERE_NAMES[] = {"none", "in", "not in", "dimension", "pareto", "two dimensions and the fact"};
const char *GROUP_NAMES[] = {"none",    "booster", "booster two columns",     "runs",
                             "indexed", "pareto",  "booster dimension column"};

struct Op {
    unsigned int code, col;
};
// Later tests pick sets by index (4, 5 and 7), so new sets belong at the end. The first five hold
// only sum, count and countdistinct, or nothing, and so pass fits_specialised; the last three do
// not. Set 4 sums the same column twice, which checks that two equal columns keep separate
// results.
const std::vector<std::vector<Op>> OP_SETS = {
    {},
    {{MP_OP_SUM, C_N}},
    {{MP_OP_COUNT, C_B}},
    {{MP_OP_COUNTDISTINCT, C_B}},
    {{MP_OP_SUM, C_N}, {MP_OP_COUNT, C_A}, {MP_OP_COUNTDISTINCT, C_D}, {MP_OP_SUM, C_N}},
    {{MP_OP_MIN, C_N}, {MP_OP_MAX, C_N}, {MP_OP_AVG, C_N}},
    {{MP_OP_UNIQUE, C_B}, {MP_OP_UNIQUE, C_D}},
    {{MP_OP_COUNTSEQUENCE, C_S}, {MP_OP_P_TEXT, C_S}, {MP_OP_P_NUMBER, C_N}},
};

// the hand-built plan of one case; owns its lists and paths
struct Plan {
    // P points at sel, at the calloc'ed lists and at the buffers of maps and sorted, all of which
    // live as long as the plan. Copying a plan would free the lists twice.
    MAX_PERF_FN_PARAM P;
    SELECT sel{};
    std::vector<void *> owned;
    std::vector<std::vector<char>> maps;
    std::vector<unsigned int> sorted;
    // Gives zeroed memory that the plan frees in its destructor, so counts start at 0 and pointers
    // at null. Nothing is constructed, so T must be a plain C type. A request for no elements
    // still yields one.
    template <class T> T *arr(size_t n)
    {
        T *a = (T *)calloc(n ? n : 1, sizeof(T));
        owned.push_back(a);
        return a;
    }
    // Builds a column position that reads a single stored column. Only C_P gets a table from code
    // to ival and only C_N one from code to value; for the rest the null tables leave the code as
    // it is.
    CPOS *cpos(View &v, unsigned int c)
    {
        CPOS *p = arr<CPOS>(1);
        p->init_len = p->len = 1;
        p->iline_to_ivals_poss = arr<int>(1);
        p->iline_to_ivals_poss[0] = (int)c;
        p->ival_par_to_ivals = arr<unsigned int *>(1);
        p->ival_par_to_vals = arr<float *>(1);
        p->arr_ival_par_to_vals = arr<ARRAY *>(1);
        if (c == C_P) p->ival_par_to_ivals[0] = v.p_to_ival;
        if (c == C_N) p->ival_par_to_vals[0] = v.n_vals;
        p->is_computed = QV_NO;
        p->already_here_iline_to_ivals_pos0 = -1;
        // Points into the view, as do the two tables above.
        p->pcol_type = &v.col_types[c];
        return p;
    }
    ~Plan()
    {
        for (void *a : owned) free(a);
    }

    // slow: the plan of a slow select, which reads the tables' ARRAYs
    Plan(View &v, WhereKind w, GroupKind g, const std::vector<Op> &ops, bool slow = false)
    {
        f_max_perf_fn_param_init(&P);
        sel.is_select_slow_yn = slow ? 'y' : 'n';
        P.select = &sel;
        P.irel_type = 11;
        P.is_rare_yn = 'n';
        P.irel_to_ilines = arr<COMP *>(MP_STEP1_LEN);
        P.iline_to_ivals = arr<COMP *>(MP_LIST_LEN);
        P.arr_irel_to_ilines = arr<ARRAY *>(MP_STEP1_LEN);
        P.arr_iline_to_ivals = arr<ARRAY *>(MP_LIST_LEN);
        P.pos2_to_pos1 = arr<unsigned int>(MP_LIST_LEN);
        // A slow plan fills only the ARRAY lists and leaves the image lists null. Relation slot 0
        // stays null as well, and the zeroed pos2_to_pos1 sends the fact columns there, so they
        // are read by relation line.
        if (slow) {
            P.arr_irel_to_ilines[1] = v.dim_arr;
            P.arr_irel_to_ilines[2] = v.dim2_arr;
            P.arr_irel_to_ilines_length = 3;
            for (unsigned int c = 0; c < C_COUNT; c++) P.arr_iline_to_ivals[c] = v.arrs[c];
            P.arr_iline_to_ivals_length = C_COUNT;
            P.pos2_to_pos1[C_D] = 1;
            P.pos2_to_pos1[C_E] = 2;
        } else {
            // With the fact table last the slots are dimension 0, second dimension 1, fact 2;
            // otherwise fact 0 and the dimensions 1 and 2. This shows whether anything relies on
            // the fact table being in slot 0.
            const unsigned int fact = v.fact_last ? 2 : 0, dim = v.fact_last ? 0 : 1;
            P.irel_to_ilines[fact] = v.fact_comp;
            P.irel_to_ilines[dim] = v.dim_comp;
            P.irel_to_ilines[dim + 1] = v.dim2_comp;
            P.irel_to_ilines_length = 3;
            for (unsigned int c = 0; c < C_COUNT; c++) {
                P.iline_to_ivals[c] = v.comps[c];
                P.pos2_to_pos1[c] = fact;
            }
            P.iline_to_ivals_length = C_COUNT;
            // Replaces the fact slot that the loop has just given to the two dimension columns.
            P.pos2_to_pos1[C_D] = dim;
            P.pos2_to_pos1[C_E] = dim + 1;
        }
        P.where_pos2s = arr<CPOS *>(MP_LIST_LEN);
        P.where_ival_depend_to_yes = arr<char *>(MP_LIST_LEN);
        P.where_ival_to_yes = P.where_ival_depend_to_yes;
        // The plan keeps a pointer to the map's buffer, so the map is moved into maps first and
        // the pointer taken from its final place. The count goes up last, once both lists are
        // filled at that position.
        auto where = [&](unsigned int c, std::vector<char> map) {
            maps.push_back(std::move(map));
            P.where_pos2s[P.where_len] = cpos(v, c);
            P.where_ival_depend_to_yes[P.where_len++] = maps.back().data();
        };
        // Five is the largest number of maps a plan gets: four from W_DIMS and the extra one on
        // C_A.
        maps.reserve(5);
        if (w == W_IN) where(C_A, kb_map(16, {11, 13, 14}));
        if (w == W_NOT_IN) {
            // A negated list starts with all codes passing and clears the listed ones. The null is
            // cleared too, so null lines fail the test just as 12, 20 and 33 do.
            std::vector<char> m(50, (char)yes);
            for (unsigned int x : {12u, 20u, 33u, IVAL_NULL}) m[x] = (char)no;
            where(C_B, m);
        }
        if (w == W_DIM) where(C_D, kb_map(26, {10, 12, 15, 17, 20}));
        // The map is indexed by pareto code: 0, 2 and 5 stand for the ivals 11, 13 and 15.
        if (w == W_PARETO) where(C_P, kb_map(6, {0, 2, 5}));
        if (w == W_DIMS) { // two tests on one dimension, one on another, one on the fact table
            where(C_D, kb_map(26, {10, 11, 13, 15, 16, 20, 22}));
            where(C_E, kb_map(18, {11, 12, 14, 17}));
            where(C_A, kb_map(16, {10, 12, 13, 15}));
            where(C_D, kb_map(26, {11, 13, 16, 18, 20, 21}));
        }
        // Codes 10 to 15 are all that C_A holds, so the result does not change, but each plan with
        // a where then has at least two tests to combine.
        if (w != W_NONE) where(C_A, kb_map(16, {10, 11, 12, 13, 14, 15})); // a second, always true

        P.group_by_pos2s = arr<CPOS *>(MP_LIST_LEN);
        P.group_by_bit_counts = arr<unsigned int>(MP_LIST_LEN);
        P.no_group_by = g == G_NONE ? QV_YES : QV_NO;
        P.ival_gby_to_small_ival_needed_yn = g == G_RUN ? 'n' : 'y';
        // The bits must hold the highest group ival of the column: 4 bits reach 15, enough for C_A
        // and for the translated C_P, while C_S (up to 19) and C_D (up to 25) need 5.
        auto gby = [&](unsigned int c, unsigned int bits) {
            P.group_by_pos2s[P.group_by_len] = cpos(v, c);
            P.group_by_bit_counts[P.group_by_len++] = bits;
        };
        if (g == G_ONE) gby(C_A, 4);
        if (g == G_TWO || g == G_INDEXED) {
            gby(C_A, 4);
            gby(C_D, 5);
        }
        if (g == G_RUN) gby(C_S, 5);
        if (g == G_PARETO) gby(C_P, 4);
        if (g == G_DIM) gby(C_D, 5);
        // The widths add up to the width of the combined key: C_A and C_D together take 4 + 5 = 9
        // bits, so a booster over both has 512 possible keys.
        unsigned int bits = 0;
        for (unsigned int i = 0; i < P.group_by_len; i++) bits += P.group_by_bit_counts[i];
        bool indexed = g == G_NONE || g == G_INDEXED;
        P.gby_no_booster = indexed ? QV_YES : QV_NO;
        P.gby_booster_max_ival_group_by = g == G_NONE ? 0 : (int64_t)1 << bits;
        // Without a booster, and for runs, a group line may be needed for each kept line, up to
        // 3000 of them and numbered from 10 where there is no booster, so 3020 lines are enough. A
        // booster table needs one line for each possible key: 16 for C_A alone, 512 for C_A with
        // C_D.
        P.gby_booster_resultset_len = indexed || g == G_RUN ? R + 10 : (int64_t)1 << bits;

        P.exp_pos2s = arr<CPOS *>(MP_LIST_LEN);
        P.exp_ops = arr<unsigned int>(MP_LIST_LEN);
        P.exp_is_pareto = arr<unsigned int>(MP_LIST_LEN);
        P.exp_ival_par_to_ival = arr<unsigned int *>(MP_LIST_LEN);
        P.exp_col_type = arr<COL_TYPE *>(MP_LIST_LEN);
        for (const Op &op : ops) {
            P.exp_pos2s[P.exp_len] = cpos(v, op.col);
            P.exp_ops[P.exp_len++] = op.code;
        }
    }
    // where-index positions 10.. listing every third relation line, ascending
    void index_lines()
    {
        sorted.assign(10, 0);
        for (unsigned int r = 10; r < R; r += 3) sorted.push_back(r);
        P.where_index_sorted_irels = sorted.data();
    }
};

// one kernel run over positions [i1, i2) of its plan, on its own thread record
struct KernelRun {
    // The constructor runs the kernel to its end on the calling thread, so the record can be read
    // as soon as the object exists. The record refers to the plan through pivot_for_clone, so the
    // plan must outlive it. The destructor frees what the record holds, so a run must not be
    // copied.
    MAX_PERF_FN_PARAM t;
    KernelRun(MAX_PERF_FN_PARAM *P, t_kernel_fn fn, unsigned int i1, unsigned int i2)
    {
        f_max_perf_fn_param_init(&t);
        t.pivot_for_clone = P;
        t.irel1 = i1;
        t.irel2 = i2;
        t.thread_pos = 0;
        t.thread_count = 1;
        t.is_rare_yn = 'n';
        fn(&t);
    }
    ~KernelRun() { f_max_perf_free_thread_fn_param(&t); }
};

// A record can hold distinct codes in a short list and in a flag map; this joins the two into one
// set. Order, repeats and the length of the map then no longer matter, only which codes were seen.
std::set<unsigned int> distinct_codes(const RESULT_PARAM &r)
{
    std::set<unsigned int> s(r.countd_first_ivals, r.countd_first_ivals + r.countd_first_ivals_pos);
    // A record without a map ends the loop at once. The cast makes the flag compare the same
    // whether char is signed or not.
    for (unsigned int c = 0; r.ival_to_yes && c < r.ival_to_yes_len; c++)
        if ((unsigned char)r.ival_to_yes[c] == yes) s.insert(c);
    return s;
}

// every member the kernels leave for the merge, group line by group line
void expect_same_records(const MAX_PERF_FN_PARAM &a, const MAX_PERF_FN_PARAM &b)
{
    // Counts and lengths are compared first, because the loops below use those of a to index b as
    // well. An ASSERT leaves only this function, so callers have to look at HasFatalFailure before
    // they go on.
    ASSERT_EQ(a.irel_ok_count, b.irel_ok_count);
    ASSERT_EQ(a.iindex_to_ival_gbys_is_full, b.iindex_to_ival_gbys_is_full);
    ASSERT_EQ(a.small_ival_count, b.small_ival_count);
    ASSERT_EQ(a.exp_iline_gby_results_len, b.exp_iline_gby_results_len);
    int64_t L = a.exp_iline_gby_results_len;
    ASSERT_EQ(a.gby_index != nullptr, b.gby_index != nullptr);
    if (a.gby_index) {
        ASSERT_EQ(a.gby_index->lval_count, b.gby_index->lval_count);
    }
    for (int64_t g = 0; g < L; g++) {
        SCOPED_TRACE("group line " + std::to_string(g));
        ASSERT_EQ(a.iline_gby_to_has_irel[g], b.iline_gby_to_has_irel[g]);
        if (a.small_ival_to_ival_gby) {
            ASSERT_EQ(a.small_ival_to_ival_gby[g], b.small_ival_to_ival_gby[g]);
        }
        if (a.iindex_to_ival_gbys) {
            // Whether a key row is present is compared for each group line before its keys are
            // read, since a group line without a key has a null row.
            ASSERT_EQ(a.iindex_to_ival_gbys[g] != nullptr, b.iindex_to_ival_gbys[g] != nullptr);
            for (unsigned int k = 0; a.iindex_to_ival_gbys[g] && k < a.group_by_len; k++)
                ASSERT_EQ(a.iindex_to_ival_gbys[g][k], b.iindex_to_ival_gbys[g][k]);
        }
        for (unsigned int i = 0; i < a.exp_len; i++) {
            // A column has only the arrays its operator uses, so each is tested for null before it
            // is read. Values are compared for exact equality, so both forms must add up to the
            // very same double.
            if (a.results[i]) {
                ASSERT_EQ(a.results[i][g], b.results[i][g]) << "column " << i;
            }
            if (a.result2s[i]) {
                ASSERT_EQ(a.result2s[i][g], b.result2s[i][g]) << "column " << i;
            }
            if (a.prev_ivals[i]) {
                ASSERT_EQ(a.prev_ivals[i][g], b.prev_ivals[i][g]) << "column " << i;
            }
            if (a.non_unique_founds[i]) {
                ASSERT_EQ(a.non_unique_founds[i][g], b.non_unique_founds[i][g]);
            }
            if (a.exp_iline_gby_counts[i]) {
                ASSERT_EQ(a.exp_iline_gby_counts[i][g], b.exp_iline_gby_counts[i][g]) << "column " << i;
            }
            if (a.exp_iline_gby_results[i]) {
                const RESULT_PARAM &x = a.exp_iline_gby_results[i][g], &y = b.exp_iline_gby_results[i][g];
                ASSERT_EQ(x.countd_first_ivals_pos, y.countd_first_ivals_pos);
                // The list is compared position by position, which also checks that both forms met
                // the codes in the same order; the flag map is then compared only as part of a
                // set.
                for (unsigned int k = 0; k < x.countd_first_ivals_pos; k++)
                    ASSERT_EQ(x.countd_first_ivals[k], y.countd_first_ivals[k]);
                ASSERT_EQ(distinct_codes(x), distinct_codes(y));
                ASSERT_EQ(x.ival_to_yes_ivals_pos, y.ival_to_yes_ivals_pos);
                ASSERT_EQ(x.cseq_first_ival, y.cseq_first_ival);
                ASSERT_EQ(x.cseq_prev_ival, y.cseq_prev_ival);
                ASSERT_EQ(x.cseq_result, y.cseq_result);
            }
        }
    }
}

// the same lines computed plainly: group lines numbered in the order keys are first seen
struct Expected {
    // The tables are indexed by operator position and then by group line. One set of tables serves
    // all operators, and each operator reads only the few that it fills.
    unsigned int ok = 0;
    std::vector<std::vector<double>> sum, min, max, count2;
    std::vector<std::vector<unsigned int>> min_code, max_code, uprev, first, last;
    std::vector<std::vector<int64_t>> count;
    std::vector<std::vector<bool>> non_unique;
    std::vector<std::vector<std::set<unsigned int>>> distinct;
    std::vector<std::vector<double>> runs;
    std::set<unsigned int> groups;
};

// Works line by line from the view's vectors and shares no code with the kernels. From the plan it
// takes only the where maps, the group columns, the result length and the booster flag. The lines
// must come in the order the kernel visits them, because group numbers, runs and tied minima
// depend on it.
Expected recompute(const View &v, const Plan &pl, WhereKind w, GroupKind g, const std::vector<Op> &ops,
                   const std::vector<unsigned int> &lines)
{
    Expected e;
    const MAX_PERF_FN_PARAM &P = pl.P;
    size_t L = (size_t)P.gby_booster_resultset_len;
    size_t n = ops.size();
    // Gives a table one row per operator with one start value per group line. The element type is
    // taken from the start value, so the count table needs its explicit int64_t zero.
    auto grid = [&](auto &m, auto init) { m.assign(n, std::vector<std::decay_t<decltype(init)>>(L, init)); };
    grid(e.sum, 0.0), grid(e.min, 0.0), grid(e.max, 0.0), grid(e.count2, 0.0), grid(e.runs, 0.0);
    grid(e.min_code, IVAL_NULL), grid(e.max_code, IVAL_NULL), grid(e.uprev, IVAL_NULL);
    grid(e.first, IVAL_NULL), grid(e.last, IVAL_NULL), grid(e.count, (int64_t)0);
    grid(e.non_unique, false), grid(e.distinct, std::set<unsigned int>());
    std::map<std::vector<unsigned int>, unsigned int> ids;
    // Group lines start at 10 without a booster and at 0 with one, and the records are expected to
    // number them the same way.
    unsigned int base = P.gby_no_booster == QV_YES ? 10 : 0, next = base;
    std::vector<unsigned int> last_key;
    for (unsigned int r : lines) {
        bool pass = true;
        for (unsigned int i = 0; i < P.where_len; i++) {
            unsigned int c = (unsigned int)P.where_pos2s[i]->iline_to_ivals_poss[0];
            // The map is read with the stored code, so a pareto column is not translated here. A
            // line passes only when all tests say yes.
            pass = pass && (unsigned char)P.where_ival_depend_to_yes[i][v.code(c, r)] == yes;
        }
        if (!pass) continue;
        e.ok++;
        std::vector<unsigned int> key;
        for (unsigned int i = 0; i < P.group_by_len; i++)
            key.push_back(v.ival((unsigned int)P.group_by_pos2s[i]->iline_to_ivals_poss[0], r));
        unsigned int gl;
        // Without group by each kept line gets a group line of its own, so the numbers follow the
        // kept lines: 10, 11, 12 and so on.
        if (g == G_NONE) {
            gl = next++;
        } else if (g == G_RUN) {
            if (key != last_key) next++;
            gl = next - 1;
            last_key = key;
        } else {
            auto it = ids.find(key);
            gl = it != ids.end() ? it->second : (ids[key] = next++);
        }
        e.groups.insert(gl);
        for (size_t i = 0; i < n; i++) {
            unsigned int code = v.code(ops[i].col, r);
            // Only C_N has values; for the other columns the operators look at the code alone.
            double val = ops[i].col == C_N ? (double)v.n_vals[code] : 0.0;
            switch (ops[i].code) {
                case MP_OP_SUM:
                    e.sum[i][gl] += val;
                    break;
                case MP_OP_AVG:
                    e.sum[i][gl] += val;
                    // A null adds 0 to the sum and is left out of the divisor, so it does not pull
                    // the average down.
                    if (code != IVAL_NULL) e.count2[i][gl] += 1;
                    break;
                case MP_OP_MIN:
                    // The strict comparison keeps the code seen first when two codes have the same
                    // value. An empty group is recognised by its null code and not by its value,
                    // since 0 is a possible minimum.
                    if (code != IVAL_NULL && (e.min_code[i][gl] == IVAL_NULL || e.min[i][gl] > val))
                        e.min[i][gl] = val, e.min_code[i][gl] = code;
                    break;
                case MP_OP_MAX:
                case MP_OP_P_NUMBER:
                    if (code != IVAL_NULL && (e.max_code[i][gl] == IVAL_NULL || val > e.max[i][gl]))
                        e.max[i][gl] = val, e.max_code[i][gl] = code;
                    break;
                case MP_OP_COUNT:
                    e.count[i][gl] += code != IVAL_NULL;
                    break;
                case MP_OP_COUNTDISTINCT:
                    if (code != IVAL_NULL) e.distinct[i][gl].insert(code);
                    break;
                case MP_OP_UNIQUE:
                    // Nulls and repeats of the first code change nothing. The second distinct code
                    // sets the flag and leaves uprev at the first one: codes 12, 12, 4, 20 end
                    // with uprev 12 and non_unique set, and later codes are ignored.
                    if (code == IVAL_NULL || e.non_unique[i][gl] || code == e.uprev[i][gl]) break;
                    if (e.uprev[i][gl] == IVAL_NULL)
                        e.uprev[i][gl] = code;
                    else
                        e.non_unique[i][gl] = true;
                    break;
                // Also serves MP_OP_P_TEXT. It counts how often the code changes, skipping nulls,
                // so a null does not split a run: codes 12, 12, 4, 12, 15, 12 give 3 runs, with
                // first and last both 12.
                default: // countsequence
                    if (code == IVAL_NULL) break;
                    if (e.first[i][gl] == IVAL_NULL) e.first[i][gl] = code;
                    if (e.last[i][gl] != code) e.last[i][gl] = code, e.runs[i][gl] += 1;
            }
        }
    }
    return e;
}

// Group lines that no line reached are compared too, so a record must still hold the start values
// there: 0 for sums and counts, IVAL_NULL for codes.
void expect_recomputed(const MAX_PERF_FN_PARAM &t, const Expected &e, const std::vector<Op> &ops)
{
    ASSERT_EQ(t.irel_ok_count, e.ok);
    // The key rows must not have run full, or lines would be missing from the groups compared
    // below.
    ASSERT_EQ(t.iindex_to_ival_gbys_is_full, QV_NO);
    for (int64_t g = 0; g < t.exp_iline_gby_results_len; g++) {
        SCOPED_TRACE("group line " + std::to_string(g));
        ASSERT_EQ((unsigned char)t.iline_gby_to_has_irel[g] == yes, e.groups.count((unsigned int)g) == 1);
        for (size_t i = 0; i < ops.size(); i++) {
            switch (ops[i].code) {
                case MP_OP_SUM:
                    ASSERT_EQ(t.results[i][g], e.sum[i][g]);
                    break;
                case MP_OP_AVG:
                    ASSERT_EQ(t.results[i][g], e.sum[i][g]);
                    ASSERT_EQ(t.result2s[i][g], e.count2[i][g]);
                    break;
                case MP_OP_MIN:
                    ASSERT_EQ(t.results[i][g], e.min[i][g]);
                    ASSERT_EQ(t.prev_ivals[i][g], e.min_code[i][g]);
                    break;
                case MP_OP_MAX:
                case MP_OP_P_NUMBER:
                    ASSERT_EQ(t.results[i][g], e.max[i][g]);
                    ASSERT_EQ(t.prev_ivals[i][g], e.max_code[i][g]);
                    break;
                case MP_OP_COUNT:
                    ASSERT_EQ(t.exp_iline_gby_counts[i][g], e.count[i][g]);
                    break;
                case MP_OP_COUNTDISTINCT:
                    // Compared as a set, because the recomputation does not keep the order in
                    // which codes were found.
                    ASSERT_EQ(distinct_codes(t.exp_iline_gby_results[i][g]), e.distinct[i][g]);
                    break;
                case MP_OP_UNIQUE:
                    ASSERT_EQ(t.prev_ivals[i][g], e.uprev[i][g]);
                    ASSERT_EQ((unsigned char)t.non_unique_founds[i][g] == yes, e.non_unique[i][g]);
                    break;
                default:
                    ASSERT_EQ(t.exp_iline_gby_results[i][g].cseq_first_ival, e.first[i][g]);
                    ASSERT_EQ(t.exp_iline_gby_results[i][g].cseq_prev_ival, e.last[i][g]);
                    ASSERT_EQ(t.exp_iline_gby_results[i][g].cseq_result, e.runs[i][g]);
            }
        }
    }
}

// a plan whose blocks a specialised form holds: only stored where columns, sum, count
// and countdistinct (digits 7 to 17 all 0)
bool fits_specialised(WhereKind w, const std::vector<Op> &ops)
{
    if (w == W_PARETO) return false;
    for (const Op &op : ops)
        if (op.code != MP_OP_SUM && op.code != MP_OP_COUNT && op.code != MP_OP_COUNTDISTINCT) return false;
    return true;
}

TEST(KernelBlockProperty, ChosenFormAndFullFormAgreeForEveryWhereGroupAndOperator)
{
    qv_test_process_ready();
    // The five kinds are packed, plain, fact line list, identity list, and identity list placed
    // last. All but the first use plain images. Each kind runs 6 where kinds by 7 group kinds by 8
    // operator sets, 336 plans.
    for (int kind = 0; kind < 5; kind++) {
        const bool plain = kind > 0, fact_list = kind == 2, identity = kind >= 3, last = kind == 4;
        SCOPED_TRACE(fact_list ? "plain images, the fact table through its line list"
                     : last
                         ? "plain images, the fact table listed last through a list marked the relation lines"
                     : identity ? "plain images, the fact table through a list marked the relation lines"
                     : plain    ? "plain images"
                                : "packed and plain images");
        // The seed is the same for all kinds, so the codes are too, and a failure in only one of
        // them points to the way the data is stored.
        View v(20261218, plain, fact_list, identity, last);
        for (int w = 0; w < W_KINDS; w++)
            for (int g = 0; g < G_KINDS; g++)
                for (size_t o = 0; o < OP_SETS.size(); o++) {
                    const std::vector<Op> &ops = OP_SETS[o];
                    SCOPED_TRACE(std::string("where ") + WHERE_NAMES[w] + ", group by " + GROUP_NAMES[g] +
                                 ", operator set " + std::to_string(o));
                    Plan pl(v, (WhereKind)w, (GroupKind)g, ops);
                    // sequential source, two slices: the second starts inside a packed word
                    t_kernel_fn chosen = f_get_sequential_fn(&pl.P);
                    // Without this check a selector that fell back to the full form would go
                    // unnoticed, because the comparison below would then run the full form against
                    // itself.
                    ASSERT_EQ(chosen != _f_max_perf_run_sequential, fits_specialised((WhereKind)w, ops))
                        << f_kernel_name(chosen);
                    for (auto [i1, i2] :
                         {std::pair{10u, 1247u}, std::pair{1247u, R - 25}, std::pair{R - 25, R}}) {
                        KernelRun full(&pl.P, _f_max_perf_run_sequential, i1, i2),
                            pick(&pl.P, chosen, i1, i2);
                        expect_same_records(full.t, pick.t);
                        std::vector<unsigned int> lines;
                        for (unsigned int r = i1; r < i2; r++) lines.push_back(r);
                        // Only the full form is compared with the recomputation; the chosen form
                        // is covered through its equality with the full form. Each slice starts
                        // with an empty record, so groups are numbered afresh in each.
                        expect_recomputed(full.t, recompute(v, pl, (WhereKind)w, (GroupKind)g, ops, lines),
                                          ops);
                        // Stops at the first failing plan, since a failed ASSERT in a helper does
                        // not end the test.
                        if (HasFatalFailure()) return;
                    }
                    // the slow select's form over the same lines, read from the tables' ARRAYs
                    Plan slow(v, (WhereKind)w, (GroupKind)g, ops, true);
                    // The array form is expected for each where kind and operator set, including
                    // those that otherwise get a specialised form.
                    ASSERT_EQ(f_get_sequential_fn(&slow.P), _f_max_perf_run_array);
                    {
                        // The two runs use different plans over the same view, so equal records
                        // show that ARRAYs and images lead to the same codes, also where the
                        // images go through a fact line list.
                        KernelRun full(&pl.P, _f_max_perf_run_sequential, 10, R),
                            arrays(&slow.P, _f_max_perf_run_array, 10, R);
                        expect_same_records(full.t, arrays.t);
                        if (HasFatalFailure()) return;
                    }
                    // where-index source over a sorted irel list
                    pl.index_lines();
                    // The list has to be in place before the index kernels run, as they take their
                    // lines from it. Their range is given in positions of the list, 10 to 1009,
                    // and not in relation lines.
                    t_kernel_fn chosen_index = f_get_index_fn(&pl.P);
                    // Drops the ten padding entries, which leaves the relation lines in the order
                    // the kernel visits them.
                    std::vector<unsigned int> lines(pl.sorted.begin() + 10, pl.sorted.end());
                    unsigned int end = (unsigned int)pl.sorted.size();
                    KernelRun full(&pl.P, _f_max_perf_run_index, 10, end), pick(&pl.P, chosen_index, 10, end);
                    expect_same_records(full.t, pick.t);
                    expect_recomputed(full.t, recompute(v, pl, (WhereKind)w, (GroupKind)g, ops, lines), ops);
                    if (HasFatalFailure()) return;
                }
    }
}

// kernel threads of one plan share only read-only state: four slices run at
// once, sharing the plan's tables, leave the same records as the same slices
// run one after another, each making its own
TEST(KernelBlockProperty, SlicesRunAtOnceLeaveTheRecordsOfSlicesRunInTurn)
{
    qv_test_process_ready();
    View v(7);
    // The last member is an index into OP_SETS. The first case fits a specialised form; the other
    // two, with a pareto where and with a sequence count, do not.
    struct Case {
        WhereKind w;
        GroupKind g;
        size_t ops;
    } cases[] = {{W_IN, G_TWO, 4}, {W_PARETO, G_INDEXED, 5}, {W_DIM, G_RUN, 7}};
    for (const Case &c : cases) {
        Plan pl(v, c.w, c.g, OP_SETS[c.ops]);
        t_kernel_fn fn = f_get_sequential_fn(&pl.P);
        // The cuts give four slices of unequal length, 767, 723, 801 and 709 lines, which together
        // cover all lines once.
        const unsigned int cuts[] = {10, 777, 1500, 2301, R};
        // Both vectors get their full size up front: the threads hold pointers to the elements, so
        // the vector must not reallocate while they run.
        std::vector<MAX_PERF_FN_PARAM> together(4), in_turn(4);
        auto prepare = [&](MAX_PERF_FN_PARAM &t, int s) {
            f_max_perf_fn_param_init(&t);
            t.pivot_for_clone = &pl.P;
            t.irel1 = cuts[s];
            t.irel2 = cuts[s + 1];
            t.thread_pos = s;
            t.thread_count = 4;
        };
        std::vector<std::thread> threads;
        // The shared tables are made before the first thread starts, because the threads find them
        // through the plan, which must not change while they run.
        pl.P.kt_shared = engine_hooks.kernel_shared_new();
        for (int s = 0; s < 4; s++) {
            // Filling the next record while earlier threads already run is no conflict, since each
            // thread writes to its own element.
            prepare(together[s], s);
            threads.emplace_back(fn, &together[s]);
        }
        // All threads must be done before the shared tables are freed and before a record is read.
        for (std::thread &t : threads) t.join();
        engine_hooks.kernel_shared_free(pl.P.kt_shared);
        // With the pointer cleared, the runs in turn find no shared tables and build their own.
        // The records are compared after the shared tables are gone, so what they hold must not
        // depend on them.
        pl.P.kt_shared = NULL;
        for (int s = 0; s < 4; s++) {
            prepare(in_turn[s], s);
            fn(&in_turn[s]);
            SCOPED_TRACE(std::string(f_kernel_name(fn)) + " slice " + std::to_string(s));
            expect_same_records(together[s], in_turn[s]);
            f_max_perf_free_thread_fn_param(&together[s]);
            f_max_perf_free_thread_fn_param(&in_turn[s]);
            if (HasFatalFailure()) return;
        }
    }
}

// Computed columns through the kernels' hook rows: a where column computed per
// line from two needed columns, a group column mapped by a type-A table, a sum
// over a type-B column (value times the coefficient of the second column's
// ival) and a count over a column whose function rejects some lines. A rejected
// line keeps its group line but gives the group back the has-line flag it had.
struct ComputedHooks {
    // Saves the hook table on construction and puts it back when the test leaves its scope, also
    // through a failed ASSERT. It has to be declared before the first hook is changed.
    KERNELS_HOOKS saved = kernels_hooks;
    ~ComputedHooks() { kernels_hooks = saved; }
};
// Looks up a column's function by the address of its COMPUTED_COL, which a test must register
// before it runs a kernel. The lookup uses operator[], which inserts a null function for an
// unknown column, so it may write and belongs to single-threaded runs only.
std::map<const void *, t_fn_computed_column> computed_fns;
char computed_kind(struct computed_col *cc)
{
    return ((COMPUTED_COL *)cc)->computed_col_prereq->select_context_type;
}
t_fn_computed_column computed_fn(struct computed_col *cc)
{
    return computed_fns[cc];
}
// The context of a type-A column is its translation table itself, set by the test through
// _context; type_b_coefs does the same for coefficients.
unsigned int *type_a_map(void *ctx)
{
    return (unsigned int *)ctx;
}
float *type_b_coefs(void *ctx)
{
    return (float *)ctx;
}
// Replaces the first ival by a code from 10 to 16, computed before the cell is overwritten. Ivals
// 12 and 4 give 10 + 16 % 7 = 12, so a null in the second column counts as its code and does not
// make the result null.
void fn_where_mix(unsigned int **ivals, float **, int len, void *)
{
    ivals[0][0] = 10 + (ivals[0][0] + ivals[1][0]) % 7;
}
const unsigned int REJECTED_A = 13;
// Marks the line as rejected through the ival cell; other lines keep their ival.
void fn_reject_a(unsigned int **ivals, float **vals, int len, void *)
{
    if (ivals[0][0] == REJECTED_A) ivals[0][0] = IVAL_ERROR;
}

TEST(KernelBlockProperty, ComputedColumnsAgreeWithARecomputation)
{
    qv_test_process_ready();
    ComputedHooks hooks;
    kernels_hooks.computed_col_kind = computed_kind;
    kernels_hooks.computed_col_fn = computed_fn;
    kernels_hooks.type_a_map = type_a_map;
    kernels_hooks.type_b_coefs = type_b_coefs;
    View v(99);
    // The position is one past the generated columns and reads the same image as C_A. Its
    // pos2_to_pos1 entry is still 0 from the zeroed list, which is the slot of the fact table in
    // this view.
    const unsigned int C_A2 = C_COUNT; // a second read of column a for the type-A column
    COMPUTED_COL_PREREQ kinds[3]{};
    kinds[0].select_context_type = '?';
    kinds[1].select_context_type = 'A';
    kinds[2].select_context_type = 'B';
    COMPUTED_COL cc_where{}, cc_group{}, cc_sum{}, cc_count{};
    cc_where.computed_col_prereq = cc_count.computed_col_prereq = &kinds[0];
    cc_group.computed_col_prereq = &kinds[1];
    cc_sum.computed_col_prereq = &kinds[2];
    computed_fns[&cc_where] = fn_where_mix;
    computed_fns[&cc_count] = fn_reject_a;
    unsigned int to_group[16];
    // Maps 10 to 15 onto 11, 12, 10, 11, 12, 10. The rejected code 13 shares ival 11 with code 10,
    // so rejected and kept lines meet in one group.
    for (unsigned int a = 0; a < 16; a++) to_group[a] = 10 + a % 3;
    float coef[50];
    // Coefficients run from 0 to 1 in steps of 0.25, with 0 for the null. Multiplied by values in
    // eighths they give multiples of 1/32, which stay exact in float and in the sums.
    for (unsigned int b = 0; b < 50; b++) coef[b] = b == IVAL_NULL ? 0.0f : 0.25f * (float)(b % 5);

    // Starts from a plan without where, group by or operators; the assignments below fill in the
    // computed columns and replace the settings for no group by.
    Plan pl(v, W_NONE, G_NONE, {});
    MAX_PERF_FN_PARAM &P = pl.P;
    P.iline_to_ivals[C_A2] = v.comps[C_A];
    P.iline_to_ivals_length = C_COUNT + 1;
    // Takes the position made for the first needed column and gives it larger lists, one entry per
    // needed column. The order of cols matters: the functions and the type-B product see the
    // columns in that order. The lists belong to the plan, while cc, ctx and sig must outlive its
    // runs.
    auto computed = [&](COMPUTED_COL *cc, std::vector<unsigned int> cols, void *ctx, const char *sig) {
        CPOS *c = pl.cpos(v, cols[0]);
        c->len = c->init_len = (int)cols.size();
        c->iline_to_ivals_poss = pl.arr<int>(cols.size());
        c->ival_par_to_ivals = pl.arr<unsigned int *>(cols.size());
        c->ival_par_to_vals = pl.arr<float *>(cols.size());
        c->arr_ival_par_to_vals = pl.arr<ARRAY *>(cols.size());
        for (size_t i = 0; i < cols.size(); i++) {
            c->iline_to_ivals_poss[i] = (int)cols[i];
            // The coefficients are not entered as a value table here; they reach the kernel
            // through the context and the type_b_coefs hook.
            if (cols[i] == C_N) c->ival_par_to_vals[i] = v.n_vals;
        }
        c->is_computed = QV_YES;
        c->comp_col = (struct computed_col *)cc;
        c->_context = ctx;
        c->comp_col_signature = (char *)sig;
        return c;
    };
    // Has 17 entries because the where function returns codes up to 16. The map is read with the
    // computed code, not with that of C_A or C_B.
    std::vector<char> where_map = kb_map(17, {10, 12, 13, 16});
    P.where_pos2s[0] = computed(&cc_where, {C_A, C_B}, nullptr, "w_mix");
    P.where_ival_to_yes = P.where_ival_depend_to_yes;
    P.where_ival_depend_to_yes[0] = where_map.data();
    P.where_len = 1;
    P.group_by_pos2s[0] = computed(&cc_group, {C_A2}, to_group, "g_map");
    P.group_by_bit_counts[0] = 4;
    P.group_by_len = 1;
    P.no_group_by = QV_NO;
    // Turns the plan into a booster over 4 bits, so the two sizes below are 1 << 4 = 16; the group
    // ivals 10 to 12 fit.
    P.gby_no_booster = QV_NO;
    P.gby_booster_max_ival_group_by = 16;
    P.gby_booster_resultset_len = 16;
    P.exp_pos2s[0] = computed(&cc_sum, {C_N, C_B}, coef, "s_coef");
    P.exp_ops[0] = MP_OP_SUM;
    P.exp_pos2s[1] = computed(&cc_count, {C_A}, nullptr, "c_reject");
    P.exp_ops[1] = MP_OP_COUNT;
    P.exp_len = 2;

    // A computed where column and a rejecting function are expected to send the plan to the full
    // form.
    ASSERT_EQ(f_get_sequential_fn(&P), _f_max_perf_run_sequential);
    KernelRun run(&P, _f_max_perf_run_sequential, 10, R);
    const MAX_PERF_FN_PARAM &t = run.t;

    std::map<unsigned int, unsigned int> ids; // group ival -> small group number, first seen first
    std::vector<double> sum(16, 0.0);
    std::vector<int64_t> count(16, 0);
    std::vector<bool> kept(16, false);
    unsigned int ok = 0;
    for (unsigned int r = 10; r < R; r++) {
        unsigned int a = v.code(C_A, r), b = v.code(C_B, r), n = v.code(C_N, r);
        if ((unsigned char)where_map[10 + (a + b) % 7] != yes) continue;
        // Lines are counted as soon as they pass the where, so lines rejected later by the count
        // column are part of irel_ok_count.
        ok++;
        unsigned int key = to_group[a];
        // Since C++17 the right side of the assignment is evaluated first, so size() is read
        // before the new key is inserted and the first group gets number 0.
        unsigned int g = ids.count(key) ? ids[key] : (ids[key] = (unsigned int)ids.size());
        // The rejection comes after the group has its number, so even a group whose first line is
        // rejected keeps its place in the numbering. It comes before the sum, because a rejection
        // in one column drops the line for all columns.
        if (a == REJECTED_A) continue;
        kept[g] = true;
        // The product is formed in float and widened only for the sum, so that it can match the
        // record exactly.
        sum[g] += (double)(v.n_vals[n] * coef[b]);
        count[g]++;
    }
    EXPECT_EQ(t.irel_ok_count, ok);
    EXPECT_EQ(t.small_ival_count, (int)ids.size());
    for (auto [key, g] : ids) {
        SCOPED_TRACE("group ival " + std::to_string(key));
        EXPECT_EQ(t.small_ival_to_ival_gby[g], (int)key);
        EXPECT_EQ((unsigned char)t.iline_gby_to_has_irel[g] == yes, kept[g]);
        EXPECT_EQ(t.results[0][g], sum[g]);
        EXPECT_EQ(t.exp_iline_gby_counts[1][g], count[g]);
    }
}

// A sum over a type-B column in a plan a specialised form holds (a where on
// a dimension, one booster group column): the form runs the product of the
// value and the coefficient block by block, and must leave the full form's
// records and the recomputed sums.
TEST(KernelBlockProperty, TypeBSumInASpecialisedFormAgreesWithTheFullForm)
{
    qv_test_process_ready();
    ComputedHooks hooks;
    kernels_hooks.computed_col_kind = computed_kind;
    kernels_hooks.type_b_coefs = type_b_coefs;
    View v(5);
    COMPUTED_COL_PREREQ kind_b{};
    kind_b.select_context_type = 'B';
    COMPUTED_COL cc_sum{};
    cc_sum.computed_col_prereq = &kind_b;
    float coef[50];
    // The coefficients are -0.5, 0.25, 1 and 1.75. The null needs its own case: code 4 would
    // otherwise give 4 % 4 = 0 and so -0.5.
    for (unsigned int b = 0; b < 50; b++) coef[b] = b == IVAL_NULL ? 0.0f : 0.75f * (float)(b % 4) - 0.5f;

    Plan pl(v, W_DIM, G_ONE, {});
    MAX_PERF_FN_PARAM &P = pl.P;
    CPOS *c = pl.cpos(v, C_N);
    c->len = c->init_len = 2;
    c->iline_to_ivals_poss = pl.arr<int>(2);
    c->iline_to_ivals_poss[0] = C_N;
    c->iline_to_ivals_poss[1] = C_B;
    c->ival_par_to_ivals = pl.arr<unsigned int *>(2);
    c->ival_par_to_vals = pl.arr<float *>(2);
    // Only the first needed column has a value table. The entry for C_B stays null, and its
    // coefficient comes through _context.
    c->ival_par_to_vals[0] = v.n_vals;
    c->arr_ival_par_to_vals = pl.arr<ARRAY *>(2);
    c->is_computed = QV_YES;
    c->comp_col = (struct computed_col *)&cc_sum;
    c->_context = coef;
    c->comp_col_signature = (char *)"s_coef";
    P.exp_pos2s[0] = c;
    P.exp_ops[0] = MP_OP_SUM;
    P.exp_len = 1;
    t_kernel_fn chosen = f_get_sequential_fn(&P);
    // Makes sure that a specialised form was chosen; with the full form the comparison below would
    // prove nothing.
    ASSERT_NE(chosen, _f_max_perf_run_sequential);

    for (auto [i1, i2] : {std::pair{10u, 1247u}, std::pair{1247u, R}}) {
        KernelRun full(&P, _f_max_perf_run_sequential, i1, i2), pick(&P, chosen, i1, i2);
        expect_same_records(full.t, pick.t);
        if (HasFatalFailure()) return;
        // Made anew for each slice, because each run has its own record and numbers its groups
        // from 0 in the order it meets them.
        std::map<unsigned int, unsigned int> ids; // group ival -> group line, first seen first
        std::vector<double> sum(16, 0.0);
        unsigned int ok = 0;
        for (unsigned int r = i1; r < i2; r++) {
            bool pass = true;
            for (unsigned int w = 0; w < P.where_len; w++) {
                unsigned int col = (unsigned int)P.where_pos2s[w]->iline_to_ivals_poss[0];
                pass = pass && (unsigned char)P.where_ival_depend_to_yes[w][v.code(col, r)] == yes;
            }
            if (!pass) continue;
            ok++;
            unsigned int key = v.code(C_A, r);
            unsigned int g = ids.count(key) ? ids[key] : (ids[key] = (unsigned int)ids.size());
            sum[g] += (double)(v.n_vals[v.code(C_N, r)] * coef[v.code(C_B, r)]);
        }
        // Here the specialised form itself is held against the recomputation, in addition to its
        // comparison with the full form.
        EXPECT_EQ(pick.t.irel_ok_count, ok);
        for (auto [key, g] : ids) {
            SCOPED_TRACE("group ival " + std::to_string(key));
            EXPECT_EQ(pick.t.small_ival_to_ival_gby[g], (int)key);
            EXPECT_EQ(pick.t.results[0][g], sum[g]);
        }
    }
}

} // namespace

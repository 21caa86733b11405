/* The signature of a plan and the choice of its kernel: a dry run of the
 * kernel setup on a scratch copy of the plan tells which per-line blocks have
 * work; the first six digits of that signature pick a specialised rendering,
 * unless a later digit is set or a slot kind is too long for one. */
#include <string>

#include "kernels/kernels_int.h"

// Six binary digits give form numbers 0 to 63, which are exactly the KT_COMB_FORMS entries of each
// form table. The two must change together: a seventh digit could produce an index past the end of
// the tables.
int COMB_COUNT = 6;

// Prefixes of the log names. f_kt_select and f_kt_form_name both append the six digits to them, so
// a kernel logged at selection and one looked up by pointer read the same.
#define KT_SEQUENTIAL_NAME "_f_max_perf_run_sequential"
#define KT_INDEX_NAME "_f_max_perf_run_index"
#define KT_ARRAY_NAME "_f_max_perf_run_array"

/* first entry of a table, or NULL when it has none */
template <class T> static void *f_kt_first(T *table, int pos)
{
    // The count guards the read: with no slots, table[0] was not filled by this setup and must not
    // count as work.
    return pos > 0 ? (void *)table[0] : NULL;
}

// Tells whether each slot kind fits the fixed slots of a specialised form: at most 5 for the two
// first-step kinds, 10 for the others. Exactly 10 SUM slots still fit; an eleventh sends the whole
// plan to the full form.
static bool f_kt_fits_small(MAX_PERF_FN_PARAM *p)
{
    if (p->STEP1_NCOMP_pos > KT_SMALL_STEP1_SLOTS || p->STEP1_COMP_pos > KT_SMALL_STEP1_SLOTS) return false;
    int counts[] = {(int)p->STEP2_NCOMP_pos, (int)p->STEP2_COMP_pos, (int)p->GBY_pos,    (int)p->WHERE_pos,
                    (int)p->SUM_pos,         (int)p->COUNTD_pos,     (int)p->COUNT_pos,  (int)p->MIN_pos,
                    (int)p->MAX_pos,         (int)p->AVG_pos,        (int)p->UNIQUE_pos, (int)p->COUNTS_pos,
                    p->GBY_fns->FN_pos,      p->WHERE_fns->FN_pos,   p->EXP_fns->FN_pos, p->EXP_vals->pos,
                    p->GBY_fulls->pos,       p->WHERE_fulls->pos,    p->EXP_fulls->pos,  p->EXP_mult_pos};
    for (int c : counts)
        if (c > KT_SMALL_SLOTS) return false;
    return true;
}

// The caller sets pivot_for_clone first, and owns the returned record. Its pointers are taken from
// tables that are released before the return, so they may only be tested for NULL, never followed
// or called.
BLOCKS *_f_max_perf_common(MAX_PERF_FN_PARAM *p)
{
    BLOCKS *b = (BLOCKS *)f_calloc_ok(1, sizeof(BLOCKS));
    // The copy comes before the setup, which fills the slot tables of an already copied record.
    f_max_perf_copy(p->pivot_for_clone, p);
    f_kernel_setup(p);
    b->A_WHERE_ival = f_kt_first(p->WHERE_ivals, (int)p->WHERE_pos);
    b->A_COUNTD_ival = f_kt_first(p->COUNTD_ivals, (int)p->COUNTD_pos);
    b->A_COUNT_count = f_kt_first(p->COUNT_counts, (int)p->COUNT_pos);
    b->A_EXP_VALS_ival_pareto = f_kt_first(p->EXP_vals->ival_paretos, p->EXP_vals->pos);
    b->A_SUM_res = f_kt_first(p->SUM_ress, (int)p->SUM_pos);
    b->A_GBY_FULLS_ival_pareto = f_kt_first(p->GBY_fulls->ival_paretos, p->GBY_fulls->pos);
    b->A_WHERE_FULLS_ival_pareto = f_kt_first(p->WHERE_fulls->ival_paretos, p->WHERE_fulls->pos);
    b->A_WHERE_FN = f_kt_first(p->WHERE_fns->FNs, p->WHERE_fns->FN_pos);
    b->A_GBY_FN = f_kt_first(p->GBY_fns->FNs, p->GBY_fns->FN_pos);
    struct fn_result *res = p->select ? p->select->fn_res : NULL;
    if (res) { /* any analytic function needs the full form, whatever its member */
        t_fn_loop loop = kernels_hooks.analytic_fn_loop(res);
        // The result record stands in as a non-NULL mark when the hook gives no function, so the
        // digit still becomes 1.
        b->fn_loop = loop ? (void *)loop : (void *)res;
    }
    b->A_EXP_FULLS_ival_pareto = f_kt_first(p->EXP_fulls->ival_paretos, p->EXP_fulls->pos);
    b->A_EXP_FN = f_kt_first(p->EXP_fns->FNs, p->EXP_fns->FN_pos);
    b->A_MIN_res = f_kt_first(p->MIN_ress, (int)p->MIN_pos);
    b->A_MAX_res = f_kt_first(p->MAX_ress, (int)p->MAX_pos);
    b->A_AVG_res = f_kt_first(p->AVG_ress, (int)p->AVG_pos);
    b->A_UNIQUE_res_pival = f_kt_first(p->UNIQUE_res_pivals, (int)p->UNIQUE_pos);
    b->A_COUNTS_res_pival = f_kt_first(p->COUNTS_rs, (int)p->COUNTS_pos);
    b->use_small_yn = f_kt_fits_small(p) ? 'y' : 'n';
    // All slot reads and the size check must be done by now, because this call releases the tables
    // they look at.
    f_kernel_end(p);
    return b;
}

char *fn_block_to_string(BLOCKS *b)
{
    // The order is a contract: the first six members are the digits that number the specialised
    // forms, and any later one that is set forces the full form. Moving a member across that
    // border, or within the first six, would pick a kernel that does other work.
    void *members[KT_SIGNATURE_LEN] = {b->A_WHERE_ival,
                                       b->A_COUNTD_ival,
                                       b->A_COUNT_count,
                                       b->A_EXP_VALS_ival_pareto,
                                       b->A_SUM_res,
                                       b->A_GBY_FULLS_ival_pareto,
                                       b->A_WHERE_FULLS_ival_pareto,
                                       b->A_WHERE_FN,
                                       b->A_GBY_FN,
                                       b->fn_loop,
                                       b->A_EXP_FULLS_ival_pareto,
                                       b->A_EXP_FN,
                                       b->A_MIN_res,
                                       b->A_MAX_res,
                                       b->A_AVG_res,
                                       b->A_UNIQUE_res_pival,
                                       b->A_COUNTS_res_pival};
    // The buffer is zeroed and longer than the 17 digits, so the string is already terminated.
    char *s = (char *)f_calloc_ok(KT_SIGNATURE_BUF, 1);
    for (int k = 0; k < KT_SIGNATURE_LEN; k++) s[k] = members[k] ? '1' : '0';
    return s;
}

/* the signature of a plan from a dry run on a scratch copy, read in order
 * or through the plan's where index */
static char *f_kt_signature(MAX_PERF_FN_PARAM *pivot, unsigned int through_index, char *puse_small_yn)
{
    MAX_PERF_FN_PARAM *scratch = (MAX_PERF_FN_PARAM *)f_calloc_ok(1, sizeof(MAX_PERF_FN_PARAM));
    f_max_perf_fn_param_init(scratch);
    // _f_max_perf_common copies the plan from this pointer, so it must be set before that call.
    scratch->pivot_for_clone = pivot;
    scratch->is_real_run_yn = 'n';
    scratch->irel1 = 0;
    scratch->irel2 = 1;
    scratch->thread_pos = -1;
    scratch->thread_count = 1;
    scratch->is_rare_yn = pivot->is_rare_yn;
    scratch->kt_through_index = through_index;
    BLOCKS *b = _f_max_perf_common(scratch);
    char *sig = fn_block_to_string(b);
    *puse_small_yn = b->use_small_yn;
    // The signature has its own buffer and the size answer is already copied out, so neither
    // depends on this record any more.
    free(b);
    f_max_perf_free_thread_fn_param(scratch);
    free(scratch);
    return sig;
}

/* form number of the six selecting digits: digit d is bit d - 1 */
static unsigned int f_kt_form_number(const char *sig)
{
    // For "010100", digits 1 and 3 counted from zero are set, giving 2 + 8 = form 10. The form
    // tables must be laid out in this same numbering.
    unsigned int n = 0;
    for (int d = 0; d < COMB_COUNT; d++)
        if (sig[d] == '1') n |= 1u << d;
    return n;
}

// Slow selects get the array kernel at once, without a dry run. Otherwise a small plan with
// signature "01010000000000000" gets forms[10], while the same plan with any of the last eleven
// digits set, or with too many slots of one kind, gets the full form.
static t_kernel_fn f_kt_select(MAX_PERF_FN_PARAM *pivot, unsigned int through_index, t_kernel_fn full,
                               const char *full_name, const std::array<t_kernel_fn, KT_COMB_FORMS> &forms)
{
    if (pivot->select && pivot->select->is_select_slow_yn == 'y') return _f_max_perf_run_array;
    char use_small_yn;
    char *sig = f_kt_signature(pivot, through_index, &use_small_yn);
    f_max_perf_log_s(pivot->is_rare_yn == 'y' ? "signature (rare): %s" : "signature (often): %s", sig);
    bool needs_full = use_small_yn == 'n';
    // Starts just past the selecting digits and runs to the terminator; a specialised form is
    // chosen by the first six alone, so work shown by a later digit would go unnoticed.
    for (int k = COMB_COUNT; sig[k]; k++)
        if (sig[k] != '0') needs_full = true;
    t_kernel_fn fn = full;
    if (!needs_full) fn = forms[f_kt_form_number(sig)];
    std::string name = full_name;
    if (!needs_full) name += std::string(sig, (size_t)COMB_COUNT);
    f_max_perf_log_s(needs_full ? "full function used: %s" : "optimized function used: %s", name.c_str());
    free(sig);
    return fn;
}

t_kernel_fn f_get_sequential_fn(MAX_PERF_FN_PARAM *pivot)
{
    // The flag, the full form, the name and the table must all belong to the same line source, as
    // the setup is told the source through the flag alone.
    return f_kt_select(pivot, QV_NO, _f_max_perf_run_sequential, KT_SEQUENTIAL_NAME, KT_SEQUENTIAL_FORMS);
}

t_kernel_fn f_get_index_fn(MAX_PERF_FN_PARAM *pivot)
{
    return f_kt_select(pivot, QV_YES, _f_max_perf_run_index, KT_INDEX_NAME, KT_INDEX_FORMS);
}

/* the name of form n of a source: its full name and six digits */
static std::string f_kt_form_name(const char *full_name, unsigned int n)
{
    // The inverse of f_kt_form_number: form 10 has bits 1 and 3 set and yields "010100", lowest
    // bit first.
    std::string s = full_name;
    for (int d = 0; d < COMB_COUNT; d++) s += (n >> d) & 1 ? '1' : '0';
    return s;
}

// Finds the name by comparing pointers, first with the three full forms, then with both tables.
// The text belongs to this file or its static array, so the caller must not free it.
const char *f_kernel_name(t_kernel_fn fn)
{
    // Built once, on the first call, and kept, so the returned c_str() pointers stay valid after
    // the return. Sequential form n sits at n and index form n at 64 + n, for example index form
    // 10 at 74.
    static const std::array<std::string, 2 *KT_COMB_FORMS> names = [] {
        std::array<std::string, 2 * KT_COMB_FORMS> a;
        for (unsigned int n = 0; n < KT_COMB_FORMS; n++) {
            a[n] = f_kt_form_name(KT_SEQUENTIAL_NAME, n);
            a[KT_COMB_FORMS + n] = f_kt_form_name(KT_INDEX_NAME, n);
        }
        return a;
    }();
    if (fn == _f_max_perf_run_sequential) return KT_SEQUENTIAL_NAME;
    if (fn == _f_max_perf_run_index) return KT_INDEX_NAME;
    if (fn == _f_max_perf_run_array) return KT_ARRAY_NAME;
    for (unsigned int n = 0; n < KT_COMB_FORMS; n++) {
        if (fn == KT_SEQUENTIAL_FORMS[n]) return names[n].c_str();
        if (fn == KT_INDEX_FORMS[n]) return names[KT_COMB_FORMS + n].c_str();
    }
    // Reached for NULL and for a function that is in neither table, so callers must handle a
    // missing name.
    return NULL;
}

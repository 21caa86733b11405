/* The column tables of one kernel run (computed-column calls, code
 * translations, value reads) and the placement of one column path into them:
 * which cells hold the column's stored code, ival and value on every line. */
#include "kernels/kernels.h"

// FN_valss exists only when is_exp is QV_YES. Its being NULL is what fn_fns_free, f_fns_append and
// fn_cpos test to skip the float arguments, so it must stay NULL otherwise.
FNS *fn_fns_factory(unsigned int is_exp)
{
    FNS *ret = (FNS *)f_malloc_ok(sizeof(FNS));
    ret->FN_pos = 0;
    ret->FNs = (t_fn_computed_column *)f_calloc_ok(KT_LEN, sizeof(t_fn_computed_column));
    ret->FN_ivalss = (unsigned int ***)f_calloc_ok(KT_LEN, sizeof(unsigned int **));
    ret->FN_valss = is_exp == QV_YES ? (float ***)f_calloc_ok(KT_LEN, sizeof(float **)) : NULL;
    ret->FN_contexts = (void **)f_calloc_ok(KT_LEN, sizeof(void *));
    ret->FN_param_lens = (int *)f_calloc_ok(KT_LEN, sizeof(int));
    return ret;
}

// Frees the argument arrays that f_fns_append made for each call, but not the ival and val cells
// they point to, which belong to the FULLS entries, nor the contexts, which were taken from the
// CPOS.
void fn_fns_free(FNS *ret)
{
    free(ret->FNs);
    if (ret->FN_valss) {
        for (int i = 0; i < ret->FN_pos; i++) free(ret->FN_valss[i]);
        free(ret->FN_valss);
    }
    for (int i = 0; i < ret->FN_pos; i++) free(ret->FN_ivalss[i]);
    free(ret->FN_ivalss);
    free(ret->FN_contexts);
    free(ret->FN_param_lens);
    free(ret);
}

FULLS *fn_fulls_factory(void)
{
    FULLS *ret = (FULLS *)f_malloc_ok(sizeof(FULLS));
    ret->pos = 0;
    ret->ival_paretos = (unsigned int **)f_calloc_ok(KT_LEN, sizeof(unsigned int *));
    ret->ival_par_to_ivals = (unsigned int **)f_calloc_ok(KT_LEN, sizeof(unsigned int *));
    ret->ival_par_to_vals = (float **)f_calloc_ok(KT_LEN, sizeof(float *));
    ret->arr_ival_par_to_vals = (ARRAY **)f_calloc_ok(KT_LEN, sizeof(ARRAY *));
    // These three arrays are not zeroed, so an entry may be read only below pos, where
    // f_fulls_append has filled it.
    ret->ivals = (unsigned int **)f_malloc_ok(KT_LEN * sizeof(unsigned int *));
    ret->vals = (float **)f_malloc_ok(KT_LEN * sizeof(float *));
    ret->comp_col_signatures = (char **)f_malloc_ok(KT_LEN * sizeof(char *));
    return ret;
}

// fn_cpos puts the same ival and val cells into both its fulls and ALL_fulls, so 'y' may be given
// for only one of two lists that share cells, or they are freed twice. ALL_fulls is the one that
// holds every cell. The signatures are borrowed and are not freed.
void fn_fulls_free(FULLS *ret, char is_all_yn)
{
    free(ret->ival_paretos);
    free(ret->ival_par_to_ivals);
    free(ret->ival_par_to_vals);
    free(ret->arr_ival_par_to_vals);
    if (is_all_yn == 'y') {
        for (int i = 0; i < ret->pos; i++) {
            free(ret->ivals[i]);
            free(ret->vals[i]);
        }
    }
    free(ret->ivals);
    free(ret->vals);
    free(ret->comp_col_signatures);
    free(ret);
}

VALS *fn_vals_factory(void)
{
    VALS *ret = (VALS *)f_malloc_ok(sizeof(VALS));
    ret->pos = 0;
    ret->ival_paretos = (unsigned int **)f_calloc_ok(KT_LEN, sizeof(unsigned int *));
    ret->ival_par_to_vals = (float **)f_calloc_ok(KT_LEN, sizeof(float *));
    ret->arr_ival_par_to_vals = (ARRAY **)f_calloc_ok(KT_LEN, sizeof(ARRAY *));
    // One float per entry lies in the array itself, whereas a FULLS entry points to a cell of its
    // own.
    ret->vals = (float *)f_calloc_ok(KT_LEN, sizeof(float));
    return ret;
}

void fn_vals_free(VALS *ret)
{
    free(ret->ival_paretos);
    free(ret->ival_par_to_vals);
    free(ret->arr_ival_par_to_vals);
    free(ret->vals);
    free(ret);
}

int fn_get_pos(unsigned int *p, unsigned int *read)
{
    // The addresses are compared as integers because subtracting pointers into different arrays is
    // undefined. With 4-byte ints, p = read + 3 gives 12 / 4 = 3; a p before read, between two
    // elements or KT_LEN or more elements on gives -1.
    uintptr_t a = (uintptr_t)p, b = (uintptr_t)read;
    if (!p || !read || a < b || (a - b) % sizeof(unsigned int)) return -1;
    uintptr_t i = (a - b) / sizeof(unsigned int);
    return i < KT_LEN ? (int)i : -1;
}

static bool same_signature(const char *a, const char *b)
{
    // Two NULL signatures do not count as the same.
    return a && b && strcmp(a, b) == 0;
}

/* the ALL_fulls entry that already translates cell (for entry 0 of a computed
 * column, only one made for the same signature), or -1 */
static int f_fulls_find(FULLS *all, unsigned int *cell, const char *signature)
{
    for (int k = 0; k < all->pos; k++) {
        if (all->ival_paretos[k] != cell) continue;
        // One cell can have several entries under different signatures, so a mismatch moves on to
        // the next entry. Without a signature the first entry for the cell is taken, whatever its
        // own signature.
        if (signature && !same_signature(all->comp_col_signatures[k], signature)) continue;
        return k;
    }
    return -1;
}

static void f_fulls_append(FULLS *f, unsigned int *cell, const char *signature, unsigned int *to_ival,
                           float *to_val, ARRAY *arr_to_val, unsigned int *ival, float *val)
{
    QV_ASSERT(f->pos < KT_LEN);
    int k = f->pos++;
    f->ival_paretos[k] = cell;
    // Only the pointer is kept, so the string must outlive the list.
    f->comp_col_signatures[k] = (char *)signature;
    f->ival_par_to_ivals[k] = to_ival;
    f->ival_par_to_vals[k] = to_val;
    f->arr_ival_par_to_vals[k] = arr_to_val;
    f->ivals[k] = ival;
    f->vals[k] = val;
}

/* the setup gives NCOMPs room for two such steps per computed column */
static void f_step2_append(STEP2 *NCOMPs, unsigned int *pos, unsigned int *cell, unsigned int *table)
{
    // Source and target are the same cell, so the step replaces the code in place.
    NCOMPs[*pos].iline = cell;
    NCOMPs[*pos].iline_2_ival = table;
    NCOMPs[*pos].ival = cell;
    (*pos)++;
}

/* appends the computed column's per-line call; its argument cells come later */
static int f_fns_append(FNS *fns, CPOS *cpos)
{
    QV_ASSERT(fns->FN_pos < KT_LEN);
    int k = fns->FN_pos++;
    fns->FNs[k] = kernels_hooks.computed_col_fn(cpos->comp_col);
    fns->FN_contexts[k] = cpos->_context;
    // The extra zeroed element leaves a NULL after the last argument.
    fns->FN_ivalss[k] = (unsigned int **)f_calloc_ok((size_t)cpos->len + 1, sizeof(unsigned int *));
    if (fns->FN_valss) fns->FN_valss[k] = (float **)f_calloc_ok((size_t)cpos->len + 1, sizeof(float *));
    fns->FN_param_lens[k] = cpos->len;
    return k;
}

// With create_full_yn 'n' the column is described by its raw cell in read2 and its own tables.
// Otherwise each of its cells gets an ival and a val cell through ALL_fulls, reusing those an
// earlier column made.
void fn_cpos(CPOS *cpos, FNS *fns, FULLS *fulls, unsigned int *read2, fn_cpos_in_out *in_out,
             char create_full_yn, STEP2 *NCOMPs, unsigned int *STEP2_NCOMP_pos, FULLS *ALL_fulls)
{
    QV_ASSERT(cpos->len >= 1);
    char kind = cpos->is_computed == QV_YES ? kernels_hooks.computed_col_kind(cpos->comp_col) : 0;
    int fn_k = -1;
    // Kind 'A' is translated by table steps on the raw cell, so it takes the short path whatever
    // the caller asked for.
    if (kind == 'A')
        create_full_yn = 'n';
    else if (kind && kind != 'B' && cpos->already_here_iline_to_ivals_pos0 == -1)
        fn_k = f_fns_append(fns, cpos);

    // Fields a path does not set stay zero; the short path leaves pfirst_val so.
    memset(in_out, 0, sizeof *in_out);
    unsigned int *cell0 = &read2[cpos->iline_to_ivals_poss[0]];
    if (create_full_yn == 'n') {
        in_out->pfirst_ival = in_out->pfirst_ival_par = cell0;
        in_out->pfirst_ival_par_to_val = cpos->ival_par_to_vals[0];
        in_out->pfirst_arr_ival_par_to_vals = cpos->arr_ival_par_to_vals[0];
        in_out->pfirst_ival_par_to_ival = cpos->ival_par_to_ivals[0];
        if (kind == 'A' && cpos->already_here_iline_to_ivals_pos0 == -1) {
            // The order matters: the column's own translation goes first, since the type A map
            // then works on the result left in the same cell.
            if (cpos->ival_par_to_ivals[0])
                f_step2_append(NCOMPs, STEP2_NCOMP_pos, cell0, cpos->ival_par_to_ivals[0]);
            f_step2_append(NCOMPs, STEP2_NCOMP_pos, cell0, kernels_hooks.type_a_map(cpos->_context));
        }
        return;
    }
    for (int i = 0; i < cpos->len; i++) {
        unsigned int *cell = &read2[cpos->iline_to_ivals_poss[i]];
        // Only cell 0 is tied to the computed column's signature; the other cells share any entry
        // that translates them.
        const char *sig = i == 0 ? cpos->comp_col_signature : NULL;
        int k = f_fulls_find(ALL_fulls, cell, sig);
        // A new entry goes to both lists with the same two cells, so fulls gains only translations
        // that ALL_fulls did not have yet. For three cells of which one is already known, two
        // entries are added to each list.
        if (k < 0) {
            unsigned int *ival = (unsigned int *)f_calloc_ok(1, sizeof(unsigned int));
            float *val = (float *)f_calloc_ok(1, sizeof(float));
            f_fulls_append(fulls, cell, cpos->comp_col_signature, cpos->ival_par_to_ivals[i],
                           cpos->ival_par_to_vals[i], cpos->arr_ival_par_to_vals[i], ival, val);
            f_fulls_append(ALL_fulls, cell, cpos->comp_col_signature, cpos->ival_par_to_ivals[i],
                           cpos->ival_par_to_vals[i], cpos->arr_ival_par_to_vals[i], ival, val);
            k = ALL_fulls->pos - 1;
        }
        if (i == 0) {
            // Taken from the entry found, not from cpos, so a reused entry's cells and tables stay
            // together.
            in_out->pfirst_ival = ALL_fulls->ivals[k];
            in_out->pfirst_val = ALL_fulls->vals[k];
            in_out->pfirst_ival_par_to_ival = ALL_fulls->ival_par_to_ivals[k];
            in_out->pfirst_ival_par_to_val = ALL_fulls->ival_par_to_vals[k];
            in_out->pfirst_arr_ival_par_to_vals = ALL_fulls->arr_ival_par_to_vals[k];
            in_out->pfirst_ival_par = cell;
        }
        // Arguments are wired for reused entries as well as new ones, so the call gets all
        // cpos->len of them.
        if (fn_k >= 0) {
            fns->FN_ivalss[fn_k][i] = ALL_fulls->ivals[k];
            if (fns->FN_valss) fns->FN_valss[fn_k][i] = ALL_fulls->vals[k];
        }
    }
}

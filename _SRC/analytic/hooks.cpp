/* The rows the analytic subsystem fills in the hook tables of the catalog and
 * the statement entry. */
#include "analytic/analytic.h"

// Lets the catalog and the statement entry reach contexts and computed columns through function
// pointers. Both column lookups end in _f_computed_col_out, which copies the position and two
// borrowed pointers into the caller's record and leaves that record untouched when nothing is
// found. The two walkers hand entries to a callback in registry order and stop at the first answer
// other than QV_YES.
static unsigned int _f_computed_col_out(COMPUTED_COL *cc, CATALOG_COMPUTED_COL *out)
{
    if (cc == NULL) return QV_NO;
    out->col_pos = cc->col_pos;
    out->prereq = cc->computed_col_prereq;
    out->dest_ct = cc->dest_ct;
    return QV_YES;
}

static unsigned int _f_computed_col_by_name(const char *name, CATALOG_COMPUTED_COL *out)
{
    return _f_computed_col_out(f_get_computed_col(name), out);
}

// Can report a column that has an error, which the lookup by name never does.
static unsigned int _f_computed_col_by_pos(int col_pos, CATALOG_COMPUTED_COL *out)
{
    return _f_computed_col_out(f_get_computed_col_by_pos(col_pos), out);
}

// Dropped contexts are listed too, with "y" as their detail.
static unsigned int _f_each_context(unsigned int (*put)(void *ctx, const char *name, const char *detail),
                                    void *ctx)
{
    for (unsigned int i = 0; i < CONTEXT_POS; i++) {
        CONTEXT *c = CONTEXTS[i];
        if (c != NULL && put(ctx, c->name, c->is_drop_yn == 'y' ? "y" : "n") != QV_YES) return QV_NO;
    }
    return QV_YES;
}

static unsigned int _f_each_computed_col(unsigned int (*put)(void *ctx, const char *name, const char *detail),
                                         void *ctx)
{
    for (unsigned int i = 0; i < COMPUTED_COLS_POS; i++) {
        COMPUTED_COL *cc = COMPUTED_COLS[i];
        if (cc != NULL && put(ctx, cc->name, cc->error ? cc->error : "no error") != QV_YES) return QV_NO;
    }
    return QV_YES;
}

// Must run before other subsystems use these rows, since catalog rows start as calls that do
// nothing.
void f_analytic_init_hooks(void)
{
    catalog_hooks.set_computed_cols = f_set_computed_cols;
    catalog_hooks.computed_col_by_name = _f_computed_col_by_name;
    catalog_hooks.computed_col_by_pos = _f_computed_col_by_pos;
    entry_hooks.each_context = _f_each_context;
    entry_hooks.each_computed_col = _f_each_computed_col;
    entry_hooks.drop_fn_res = f_drop_fn_res;
    select_hooks.get_fn = f_get_fn;
}

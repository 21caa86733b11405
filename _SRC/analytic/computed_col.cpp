/* The registry of computed columns and its lookups. */
#include "analytic/analytic.h"

// Keeps the computed columns as an array of record pointers, filled up to COMPUTED_COLS_POS, which
// both lookups use as their bound. A rebuild empties the array through f_free_computed_cols and
// raises the version. The array must have been allocated by f_init_analytic_registries before a
// rebuild, which keeps it for reuse.
COMPUTED_COL **COMPUTED_COLS = NULL;
unsigned int COMPUTED_COLS_POS = 0;
unsigned int COMPUTED_COLS_VERSION = 0;

// Columns carrying an error are passed over, so a name can exist in the registry and still give
// NULL here.
COMPUTED_COL *f_get_computed_col(const char *comp_col_name)
{
    for (unsigned int i = 0; i < COMPUTED_COLS_POS; i++) {
        COMPUTED_COL *c = COMPUTED_COLS[i];
        if (c != NULL && c->error == NULL && strcmp(c->name, comp_col_name) == 0) return c;
    }
    return NULL;
}

// Unlike the lookup by name, this also returns a column whose error is set.
COMPUTED_COL *f_get_computed_col_by_pos(int computed_col_pos)
{
    if (computed_col_pos < 0 || (unsigned int)computed_col_pos >= COMPUTED_COLS_POS) return NULL;
    return COMPUTED_COLS[computed_col_pos];
}

// dest_ct and qv_context are left alone because the column does not own them.
static void f_free_computed_col(COMPUTED_COL *c)
{
    fn_dyn_fn_free(c->fn_before);
    fn_dyn_fn_free(c->fn_before_select);
    fn_dyn_fn_free(c->fn_after_select);
    fn_dyn_fn_free(c->fn);
    f_low_free_string(c->name);
    f_low_free_string(c->error);
    free(c);
}

void f_free_computed_cols(void)
{
    for (unsigned int i = 0; i < COMPUTED_COLS_POS; i++) {
        if (COMPUTED_COLS[i] != NULL) f_free_computed_col(COMPUTED_COLS[i]);
        COMPUTED_COLS[i] = NULL;
    }
    COMPUTED_COLS_POS = 0;
}

/* the columns themselves come with the custom-function binding; until then the
 * rebuild only drops the old ones and names the new ones */
void f_set_computed_cols(void)
{
    f_log("computed columns: start", -1, QV_LOG_GLOBAL, 10);
    f_free_computed_cols();
    COMPUTED_COLS_VERSION++;
    if (COMPUTED_COLUMNS == NULL) return;
    int len = 0;
    // An empty list gives NULL and len 0, so the loop and the free do nothing.
    char **names = qv_split_string(COMPUTED_COLUMNS, ',', &len, 'n');
    for (int i = 0; i < len; i++)
        if (names[i][0] != '\0' && strcmp(names[i], "-1") != 0)
            f_log_s("computing %s", names[i], QV_LOG_GLOBAL, 10);
    qv_free_1d(names, len);
}

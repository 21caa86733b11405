/* The registry of named contexts that custom code builds and later statements
 * read, with the context callbacks handed to custom code. */
#include "analytic/analytic.h"

CONTEXT **CONTEXTS = NULL;
unsigned int CONTEXT_POS = 0;
void *CURRENT_LOOP_CONTEXT = NULL;

void f_init_analytic_registries(void)
{
    CONTEXTS = (CONTEXT **)f_calloc_ok(CONTEXTS_LEN, sizeof(CONTEXT *));
    COMPUTED_COLS = (COMPUTED_COL **)f_calloc_ok(COMPUTED_COLS_LEN, sizeof(COMPUTED_COL *));
    CONTEXT_POS = 0;
    COMPUTED_COLS_POS = 0;
    COMPUTED_COLS_VERSION = 0;
}

/* a context's data stays as it is: the binding of its free function is not in
 * this build (f_compile_fn finds none) */
void f_free_analytic_registries(void)
{
    for (unsigned int i = 0; CONTEXTS != NULL && i < CONTEXT_POS; i++) {
        CONTEXT *c = CONTEXTS[i];
        f_low_free_string(c->name);
        f_low_free_string(c->fn_context_origin);
        f_low_free_string(c->fn_free_context_name);
        free(c);
    }
    if (COMPUTED_COLS != NULL) f_free_computed_cols();
    free(CONTEXTS);
    free(COMPUTED_COLS);
    CONTEXTS = NULL;
    COMPUTED_COLS = NULL;
    CONTEXT_POS = 0;
}

/* the first context of that name, dropped or not */
static CONTEXT *f_find_context(const char *context_name, bool live_only)
{
    if (context_name == NULL) return NULL;
    for (unsigned int i = 0; i < CONTEXT_POS; i++) {
        CONTEXT *c = CONTEXTS[i];
        if (live_only && c->is_drop_yn == 'y') continue;
        if (strcmp(c->name, context_name) == 0) return c;
    }
    return NULL;
}

CONTEXT *f_get_context(const char *context_name)
{
    return f_find_context(context_name, true);
}

unsigned int f_set_context(char *context_name, void *context, char *fn_free_context_name, const char *fn_name)
{
    if (CONTEXT_POS >= CONTEXTS_LEN) {
        f_log_s("context registry full, context not kept: %s", context_name, QV_LOG_GLOBAL, 10);
        return QV_NO;
    }
    CONTEXT *c = (CONTEXT *)f_calloc_ok(1, sizeof(CONTEXT));
    c->pos = (int)CONTEXT_POS;
    c->name = context_name;
    c->context = context;
    c->fn_free_context_name = fn_free_context_name;
    c->fn_context_origin = f_low_init_string(fn_name);
    c->is_drop_yn = 'n';
    CONTEXTS[CONTEXT_POS++] = c;
    return QV_YES;
}

void *fn_get_context(char *context_name)
{
    CONTEXT *c = f_find_context(context_name, true);
    return c ? c->context : NULL;
}

char *fn_get_context_is_drop_yn(char *context_name)
{
    CONTEXT *c = f_find_context(context_name, false);
    return c ? &c->is_drop_yn : NULL;
}

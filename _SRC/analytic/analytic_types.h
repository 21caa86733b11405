/* Records of the analytic subsystem: named contexts and computed columns. */
#ifndef QV_ANALYTIC_TYPES_H
#define QV_ANALYTIC_TYPES_H

#include "quelvanix.h"

struct dyn_fn;
struct fn_result;
struct col_type;

/* a named context that custom code built and the server keeps for later statements */
typedef struct context {
    int pos; /* registry position, never changes */
    char *name;
    void *context;              /* the custom data, released only by its free function */
    char *fn_free_context_name; /* may be NULL */
    char *fn_context_origin;    /* the loop function that registered it */
    char is_drop_yn;            /* 'n' live, 'y' dropped by custom code */
} CONTEXT;

/* a column that selects use like a view column, computed by custom functions */
typedef struct computed_col {
    int col_pos; /* position in COMPUTED_COLS */
    char *name;
    struct dyn_fn *fn_before;
    struct dyn_fn *fn_before_select;
    struct dyn_fn *fn_after_select;
    struct dyn_fn *fn;
    COMPUTED_COL_PREREQ *computed_col_prereq;
    struct col_type *dest_ct; /* not owned */
    CONTEXT *qv_context;      /* not owned */
    void *idx_rev;
    char *error; /* NULL when the column is usable */
} COMPUTED_COL;

#endif

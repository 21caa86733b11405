/* Public face of the analytic subsystem: what other subsystems may call. */
#ifndef QV_ANALYTIC_H
#define QV_ANALYTIC_H

#include "kernels/kernels.h"
#include "analytic/analytic_types.h"

struct select;
struct cell_array;
struct lua_State;

/* ---- named contexts */
#define CONTEXTS_LEN 10000u
extern CONTEXT **CONTEXTS;         /* registration order; NULL before f_init */
extern unsigned int CONTEXT_POS;   /* entries in use */
extern void *CURRENT_LOOP_CONTEXT; /* handed from one loop statement to the next */

CONTEXT *f_get_context(const char *context_name);
/* takes over context_name and fn_free_context_name; 8888 when the registry is full */
unsigned int f_set_context(char *context_name, void *context, char *fn_free_context_name,
                           const char *fn_name);

/* callbacks of the UTILITY record */
void *fn_get_context(char *context_name);
char *fn_get_context_is_drop_yn(char *context_name);
unsigned int fn_get_col_type_ival_count(char *col_type_name);
unsigned int fn_get_col_type_ival(char *col_type_name, char *str_val);
char **fn_get_col_type_strings(char *col_type_name, int *ival_count);

/* ---- custom-function binding */
extern unsigned int DYN_CODE_SEQUENCE; /* numbers the files generated for inline code */

struct dyn_fn *f_compile_fn(const char *code_or_fn_name, const char *type, int quelvanix_so_version);
void fn_dyn_fn_free(struct dyn_fn *a);

/* ---- computed columns */
#define COMPUTED_COLS_LEN 10000u
extern COMPUTED_COL **COMPUTED_COLS;
extern unsigned int COMPUTED_COLS_POS;
extern unsigned int COMPUTED_COLS_VERSION;

void f_set_computed_cols(void);
void f_free_computed_cols(void);
COMPUTED_COL *f_get_computed_col(const char *comp_col_name);
COMPUTED_COL *f_get_computed_col_by_pos(int computed_col_pos);

/* allocates the context and computed-column registries, every entry empty */
void f_init_analytic_registries(void);
/* frees both registries and every entry (a bounce's teardown) */
void f_free_analytic_registries(void);

/* ---- analytic functions of a select */
void f_get_fn(struct select *psel, char *fn_name, struct cell_array *pSQL_WORDS, int param_start_pos,
              int param_end_pos, unsigned int *perr_code);
void f_drop_fn_res(struct fn_result *res, unsigned int *pL_closed);
void fn_init_normal_lines(struct fn_result *res);
void fn_init_normal_line(struct fn_result *res, unsigned int ival_gby);
int fn_hash_group_by_get_id(void *hgb, unsigned int *ivals, unsigned int *phash);
void fn_push_lua_line(struct lua_State *L, struct fn_result *res_p, unsigned int ival);
void fn_push_lua_header(struct lua_State *L, struct fn_result *res_p);

/* ---- loop records written to a file */
void fn_print_header(FILE *f, QV_VALS *read);
void fn_print(FILE *f, QV_VALS *read);

/* fills the hooks of the catalog and the statement entry */
void f_analytic_init_hooks(void);

#endif

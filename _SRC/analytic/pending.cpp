/* Placeholders for analytic and custom-function services that other subsystems
 * call before their real code exists; each goes away when it lands. */
#include "analytic/analytic.h"

unsigned int fn_get_col_type_ival_count(char *)
{
    return 0;
}
unsigned int fn_get_col_type_ival(char *, char *)
{
    return 0;
}
char **fn_get_col_type_strings(char *, int *ival_count)
{
    if (ival_count) *ival_count = 0;
    return NULL;
}
struct dyn_fn *f_compile_fn(const char *, const char *, int)
{
    return NULL;
}
void fn_dyn_fn_free(struct dyn_fn *) {}
void f_get_fn(struct select *, char *, struct cell_array *, int, int, unsigned int *) {}
void f_drop_fn_res(struct fn_result *, unsigned int *) {}
void fn_init_normal_lines(struct fn_result *) {}
void fn_init_normal_line(struct fn_result *, unsigned int) {}
int fn_hash_group_by_get_id(void *, unsigned int *, unsigned int *)
{
    return -1;
}
void fn_push_lua_line(struct lua_State *, struct fn_result *, unsigned int) {}
void fn_push_lua_header(struct lua_State *, struct fn_result *) {}
void fn_print_header(FILE *, QV_VALS *) {}
void fn_print(FILE *, QV_VALS *) {}

/* Row-level permissions: the one record GLOBAL_PERMISSIONS built from the
 * permission tables (two columns, the first of col_type "end_user"), holding per
 * end user and permission column a yes/no byte per value; its change detection,
 * rebuild, load after start-up, drop, and what it grants a user. */
#include <chrono>

#include "catalog/catalog_int.h"

#define WHERE_INFOS_USER_LIMIT 100000u

PERMISSIONS GLOBAL_PERMISSIONS;

void f_init_GLOBAL_PERMISSIONS(void)
{
    memset(&GLOBAL_PERMISSIONS, 0, sizeof GLOBAL_PERMISSIONS);
}

static void log_p(const char *text, int val, unsigned int level = 10)
{
    f_log(text, val, QV_LOG_REFRESH_PERMISSIONS, level);
}

static void log_ps(const char *text, const char *val, unsigned int level = 10)
{
    f_log_s(text, val, QV_LOG_REFRESH_PERMISSIONS, level);
}

COL_TYPE *f_get_end_user_col_type(void)
{
    return f_get_col_type_by_name("end_user");
}

unsigned int f_end_user_ival(const char *name)
{
    COL_TYPE *ct = f_get_end_user_col_type();
    if (name == NULL || ct == NULL || ct->pind_val_to_ival == NULL) return IVAL_NOT_FOUND;
    if (ct->is_number == QV_YES) { /* a number col_type is keyed by numbers only */
        char *end = NULL;
        strtod(name, &end);
        if (end == name || *end != '\0') return IVAL_NOT_FOUND;
    }
    CELL cell;
    f_cell_init_o(&cell, QV_YES, QV_YES);
    cell.is_number = ct->is_number;
    unsigned int ival = f_ind_str_to_ival_read_only(&cell, name, ct->pind_val_to_ival);
    f_cell_drop_o(&cell);
    return ival;
}

unsigned int f_get_col_type_max_ival(COL_TYPE *pcol_type)
{
    if (pcol_type->is_number == QV_YES) return pcol_type->pival_to_float_val->small_val_pos;
    return pcol_type->pival_to_val->iline_max + 1;
}

/* the permission tables in position order */
static std::vector<TABLE *> permission_tables(COL_TYPE *end_user)
{
    std::vector<TABLE *> tables;
    if (!end_user) return tables;
    for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++) {
        TABLE *t = cat_table_at(pos);
        if (t && t->col_count == 2 && t->pcol_type_list && t->pcol_type_list[0] == end_user)
            tables.push_back(t);
    }
    return tables;
}

static unsigned int users_covered(COL_TYPE *end_user)
{
    unsigned int n = f_get_col_type_max_ival(end_user);
    return n < IVAL_FIRST ? IVAL_FIRST : n;
}

/* ------------------------------------------------------------------ change detection */

static unsigned int changed(const char *why)
{
    log_p(why, -1);
    return QV_YES;
}

unsigned int f_permission_has_changed(void)
{
    PERMISSIONS *P = &GLOBAL_PERMISSIONS;
    if (!P->pcol_pos_to_col_type_pos) return QV_YES;
    COL_TYPE *end_user = f_get_end_user_col_type();
    /* rows of removed tables and new end users must not keep or gain rights */
    if (!end_user || users_covered(end_user) != P->iuser_count) return changed("end users changed");
    unsigned int i = 0;
    for (TABLE *t : permission_tables(end_user)) {
        log_ps("checking table %s", t->table_name);
        if (i >= P->col_count) return changed("new permission detected");
        if (f_array_get(P->pcol_pos_to_col_type_pos, i) != t->pcol_type_list[1]->col_type_pos)
            return changed("col_type change detected");
        if (t->permission_already_good == QV_NO) return changed("permission out of sync detected");
        i++;
    }
    if (i < P->col_count) return changed("permission table removed");
    return QV_NO;
}

/* ------------------------------------------------------------------ record storage */

/* the per-user tables: 10 empty permission slots and the super flags per user */
static void alloc_user_tables(PERMISSIONS *P)
{
    size_t n = P->iuser_count;
    P->piuserXperm_col_pos_to_permission = (ARRAY ***)f_mem_malloc(PERMISSIONS_ID, n * sizeof(ARRAY **));
    for (size_t u = IVAL_FIRST; u < n; u++)
        P->piuserXperm_col_pos_to_permission[u] =
            (ARRAY **)f_mem_malloc(PERMISSIONS_ID, PERMISSION_COL_MAX * sizeof(ARRAY *));
    P->iuser_to_is_super = (unsigned int *)f_mem_malloc(PERMISSIONS_ID, n * sizeof(unsigned int));
    P->iuser_to_col_perm_to_is_super = (char **)f_mem_malloc(PERMISSIONS_ID, n * sizeof(char *));
    for (size_t u = 0; u < n; u++) {
        P->iuser_to_is_super[u] = QV_NO;
        P->iuser_to_col_perm_to_is_super[u] = (char *)f_mem_malloc(PERMISSIONS_ID, PERMISSION_COL_MAX);
    }
}

/* drop_arrays 8888 keeps the listed permission arrays (a load rebuilds the tables) */
static void free_user_tables(PERMISSIONS *P, unsigned int drop_arrays)
{
    size_t n = P->iuser_count;
    if (P->piuserXperm_col_pos_to_permission) {
        for (size_t u = IVAL_FIRST; u < n; u++) {
            ARRAY **slots = P->piuserXperm_col_pos_to_permission[u];
            for (unsigned int c = 0; c < PERMISSION_COL_MAX && drop_arrays == QV_YES; c++)
                if (slots[c]) f_array_drop(slots[c]);
            f_mem_free(PERMISSIONS_ID, slots, PERMISSION_COL_MAX * sizeof(ARRAY *));
        }
        f_mem_free(PERMISSIONS_ID, P->piuserXperm_col_pos_to_permission, n * sizeof(ARRAY **));
    }
    if (P->iuser_to_col_perm_to_is_super) {
        for (size_t u = 0; u < n; u++)
            f_mem_free(PERMISSIONS_ID, P->iuser_to_col_perm_to_is_super[u], PERMISSION_COL_MAX);
        f_mem_free(PERMISSIONS_ID, P->iuser_to_col_perm_to_is_super, n * sizeof(char *));
    }
    if (P->iuser_to_is_super) f_mem_free(PERMISSIONS_ID, P->iuser_to_is_super, n * sizeof(unsigned int));
    P->piuserXperm_col_pos_to_permission = NULL;
    P->iuser_to_col_perm_to_is_super = NULL;
    P->iuser_to_is_super = NULL;
}

void f_drop_permission(void)
{
    PERMISSIONS *P = &GLOBAL_PERMISSIONS;
    log_p("dropping permission", -1);
    free_user_tables(P, QV_YES);
    if (P->pcol_pos_to_col_type_pos) f_array_drop(P->pcol_pos_to_col_type_pos);
    if (P->piuser_to_user_permission_pos) f_cell_array_drop(P->piuser_to_user_permission_pos);
    f_init_GLOBAL_PERMISSIONS();
}

void f_init_where_infos(const char *view_name)
{
    if (GLOBAL_PERMISSIONS.iuser_count + IVAL_FIRST > WHERE_INFOS_USER_LIMIT) {
        log_ps("too many end users for view : %s", view_name ? view_name : "");
        f_error(QV_LOG_GLOBAL, 23412);
    }
}

/* ------------------------------------------------------------------ super users */

static std::string col_type_text(COL_TYPE *ct, unsigned int ival)
{
    if (!ct->pival_to_val || ival >= ct->pival_to_val->cell_count) return "";
    return f_cell_array_get_text(ct->pival_to_val, ival);
}

static bool user_has_text(COL_TYPE *end_user, unsigned int iuser)
{
    if (end_user->is_number == QV_YES) return iuser < end_user->pival_to_float_val->small_val_pos;
    return !col_type_text(end_user, iuser).empty();
}

/* A user sees every value of a column when every value's byte is yes, or when
 * its one yes byte is the grant "*" (byte 0, or the value "*"). A user without
 * any yes byte sees nothing. */
static bool sees_every_value(ARRAY *bytes, COL_TYPE *ct)
{
    if (!bytes) return false;
    unsigned int nvals = f_get_col_type_max_ival(ct), yes_count = 0, last_yes = 0;
    bool all = nvals > IVAL_FIRST;
    for (unsigned int v = 0; v < nvals || v < bytes->small_val_pos; v++) {
        bool granted = v < bytes->small_val_pos && f_array_get_char(bytes, v) == (char)yes;
        if (granted) {
            yes_count++;
            last_yes = v;
        }
        if (v >= IVAL_FIRST && v < nvals && !granted) all = false;
    }
    if (yes_count == 0) return false;
    if (all) return true;
    return yes_count == 1 && (last_yes == 0 || (ct->is_text == QV_YES && col_type_text(ct, last_yes) == "*"));
}

void f_mark_super_users(void)
{
    PERMISSIONS *P = &GLOBAL_PERMISSIONS;
    COL_TYPE *end_user = f_get_end_user_col_type();
    log_p("calculate super users", -1);
    for (unsigned int u = IVAL_FIRST; u < P->iuser_count; u++) {
        bool super = end_user && user_has_text(end_user, u);
        for (unsigned int c = 0; c < P->col_count; c++) {
            COL_TYPE *ct = cat_col_type_at(f_array_get(P->pcol_pos_to_col_type_pos, c));
            bool all = ct && sees_every_value(P->piuserXperm_col_pos_to_permission[u][c], ct);
            P->iuser_to_col_perm_to_is_super[u][c] = all ? (char)yes : (char)no;
            super = super && all;
        }
        P->iuser_to_is_super[u] = super ? QV_YES : QV_NO;
        std::string who = end_user ? col_type_text(end_user, u) : "";
        log_ps(super ? " -> %s : super user" : " -> %s : not super user", who.c_str());
    }
    log_p("calculate super users : done", -1);
}

/* ------------------------------------------------------------------ rebuild */

static unsigned int text_ival_read_only(COL_TYPE *ct, const char *text)
{
    CELL cell;
    f_cell_init_o(&cell, QV_YES, QV_YES);
    unsigned int ival = f_ind_str_to_ival_read_only(&cell, text, ct->pind_val_to_ival);
    f_cell_drop_o(&cell);
    return ival;
}

/* one grant: the first grant of a user on a column sets every byte to no, except
 * a first "*", which sets only byte 0 */
static void grant(ARRAY *bytes, unsigned int v, unsigned int nvals, unsigned int star)
{
    if (bytes->small_val_pos != nvals) {
        if (v == star) {
            f_array_put_char_at_line(bytes, 0, (char)yes);
            return;
        }
        for (unsigned int i = 0; i < nvals; i++) f_array_put_char_at_line(bytes, i, (char)no);
    }
    f_array_put_char_at_line(bytes, v, (char)yes);
}

static void add_permission_column(PERMISSIONS *P, TABLE *t)
{
    COL_TYPE *ct = t->pcol_type_list[1];
    unsigned int star = text_ival_read_only(ct, "*"), nvals = f_get_col_type_max_ival(ct);
    if (DEBUG == 'y') {
        fn_log("start table: %s, line_count: %u, ival_permission_max: %u", t->table_name, t->line_count,
               nvals);
        fn_log("col_type_names: %s %s", t->pcol_type_list[0]->col_type_name, ct->col_type_name);
    }
    unsigned int c = P->col_count;
    f_array_put_at_line(P->pcol_pos_to_col_type_pos, c, ct->col_type_pos);
    for (unsigned int u = IVAL_FIRST; u < P->iuser_count; u++) {
        ARRAY *bytes = f_array_init_small(NULL, "PERMISSION2", "CHAR_ARRAY;");
        P->piuserXperm_col_pos_to_permission[u][c] = bytes;
        f_cell_array_put_u_int(P->piuser_to_user_permission_pos, u, bytes->array_pos);
    }
    ARRAY *users = t->piline_to_ival_list[0], *values = t->piline_to_ival_list[1];
    THREAD_BLOCK *th_users = f_th_block_factory2(users), *th_values = f_th_block_factory2(values);
    for (unsigned int line = IVAL_FIRST; line < t->line_count; line++) {
        unsigned int u = f_array_get2(users, line, th_users), v = f_array_get2(values, line, th_values);
        if (u < IVAL_FIRST || u >= P->iuser_count || v >= nvals) continue;
        grant(P->piuserXperm_col_pos_to_permission[u][c], v, nvals, star);
    }
    f_th_block_free(th_users);
    f_th_block_free(th_values);
    t->permission_already_good = QV_YES;
    P->col_count++;
    if (DEBUG == 'y') fn_log("end table %s", t->table_name);
}

static void build_record(COL_TYPE *end_user, const std::vector<TABLE *> &tables)
{
    PERMISSIONS *P = &GLOBAL_PERMISSIONS;
    P->pcol_pos_to_col_type_pos = f_array_init_small(NULL, "PERMISSION0", "");
    P->piuser_to_user_permission_pos = f_cell_array_init_small(NULL, "PERMISSION1", "", QV_YES);
    P->iuser_count = users_covered(end_user);
    log_p("distinct users found : %s", (int)(P->iuser_count - IVAL_FIRST), 8);
    alloc_user_tables(P);
    for (TABLE *t : tables) add_permission_column(P, t);
    if (DEBUG == 'y') log_p("f_mark_super_users start", -1);
    f_mark_super_users();
    if (DEBUG == 'y') log_p("f_mark_super_users end", -1);
    if (DEBUG == 'y') log_p("f_init_where_infos start", -1);
    f_init_where_infos(NULL);
    if (DEBUG == 'y') log_p("f_init_where_infos end", -1);
}

unsigned int f_refresh_permissions(char refresh_force_yn)
{
    auto start = std::chrono::steady_clock::now();
    log_p("start", -1);
    if (refresh_force_yn == 'y') {
        log_p("refresh_force, changes in permission not checked", -1);
    } else if (f_permission_has_changed() != QV_YES) {
        log_p("no changes in permission, no need to refresh", -1);
        /* a record read back from the repository gets its per-user tables once */
        if (!GLOBAL_PERMISSIONS.piuserXperm_col_pos_to_permission) f_load_permission();
        return 0;
    }
    COL_TYPE *end_user = f_get_end_user_col_type();
    std::vector<TABLE *> tables = permission_tables(end_user);
    if (tables.size() > PERMISSION_COL_MAX) {
        /* refused before anything changes: the record in force stays */
        log_p("TOO MANY PERMISSION COLUMNS DEFINED", -1);
        log_p("MAX : %s", (int)PERMISSION_COL_MAX);
        return 59;
    }
    catalog_hooks.drop_cache(NULL, QV_NO);
    f_drop_permission();
    if (end_user) build_record(end_user, tables);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count();
    log_p("  -> elapsed : %s", (int)(ms / 1000));
    return 0;
}

/* ------------------------------------------------------------------ load */

void f_load_permission(void)
{
    PERMISSIONS *P = &GLOBAL_PERMISSIONS;
    if (!P->pcol_pos_to_col_type_pos) return;
    log_p("loading permission", -1);
    free_user_tables(P, QV_NO);
    alloc_user_tables(P);
    CELL_ARRAY *lists = P->piuser_to_user_permission_pos;
    for (unsigned int u = IVAL_FIRST; u < P->iuser_count && lists; u++) {
        if (u >= lists->cell_count) break;
        CELL cell;
        f_cell_init(&cell);
        f_cell_array_get(&cell, lists, u);
        for (unsigned int c = 0; c < cell.len && c < PERMISSION_COL_MAX; c++) {
            ARRAY *bytes = cell.val[c] < GLOBAL_ARRAY_POS ? &GLOBAL_ARRAY_LIST[cell.val[c]] : NULL;
            P->piuserXperm_col_pos_to_permission[u][c] = bytes && bytes->is_drop != QV_YES ? bytes : NULL;
        }
    }
    f_mark_super_users();
    f_init_where_infos(NULL);
}

/* ------------------------------------------------------------------ what the record grants */

static bool user_known(unsigned int iuser, unsigned int col_pos)
{
    const PERMISSIONS *P = &GLOBAL_PERMISSIONS;
    return P->piuserXperm_col_pos_to_permission && iuser >= IVAL_FIRST && iuser < P->iuser_count &&
           col_pos < P->col_count;
}

unsigned int f_permission_sees_all(unsigned int iuser, unsigned int col_pos)
{
    if (!user_known(iuser, col_pos)) return QV_NO;
    return GLOBAL_PERMISSIONS.iuser_to_col_perm_to_is_super[iuser][col_pos] == (char)yes ? QV_YES : QV_NO;
}

unsigned int f_permission_is_granted(unsigned int iuser, unsigned int col_pos, unsigned int ival)
{
    if (!user_known(iuser, col_pos)) return QV_NO;
    if (f_permission_sees_all(iuser, col_pos) == QV_YES) return QV_YES;
    ARRAY *bytes = GLOBAL_PERMISSIONS.piuserXperm_col_pos_to_permission[iuser][col_pos];
    if (!bytes || ival >= bytes->small_val_pos) return QV_NO;
    return f_array_get_char(bytes, ival) == (char)yes ? QV_YES : QV_NO;
}

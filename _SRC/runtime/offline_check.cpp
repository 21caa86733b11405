/* Repository tools of the offline modes: the corruption check of every column
 * (ivals the col_type's dictionary never gave), the repair of a column whose
 * errors lie in one block, the reset of a column to null, and the dictionary
 * test of CHECK_CORRUPTION_INDEX. They run alone in the process, after the
 * start-up loaded the repository, and save it when they changed it. */

#include "catalog/catalog.h"
#include "entry/entry.h"
#include "runtime/offline_int.h"
#include "select/select.h"
#include "storage/storage.h"

#define CHECK_FIRST_LINE 10u /* lines 0 to 9 of a column are reserved */
#define CHECK_BLOCKS_KEPT 10u
#define CHECK_NAME_WIDTH 40u

/* what the check of one column found */
typedef struct column_check {
    unsigned int errors;
    unsigned int bad_blocks;
    unsigned int bad_positions;
    unsigned int nulls;
    unsigned int lines;    /* lines read, the reserved ones not counted */
    unsigned int distinct; /* the dictionary's value count: ivals below it are valid */
    unsigned int bad_block_list[CHECK_BLOCKS_KEPT];
} COLUMN_CHECK;

/* reads every line of the column once; errors are grouped by block for an
 * array read through a block cache */
static COLUMN_CHECK _f_check_column(TABLE *t, unsigned int col)
{
    COLUMN_CHECK c;
    memset(&c, 0, sizeof c);
    ARRAY *arr = t->piline_to_ival_list[col];
    c.distinct = t->pcol_type_list[col]->pind_val_to_ival->lval_count;
    THREAD_BLOCK *th = f_th_block_factory2(arr);
    unsigned int count = arr->small_val_pos;
    bool have_previous = false;
    unsigned int prev_block = 0, prev_pos = 0;
    for (unsigned int i = CHECK_FIRST_LINE; i < count; i++) {
        unsigned int v = f_array_get2(arr, i, th);
        if (v == IVAL_NULL) c.nulls++;
        if (v == IVAL_NULL || v < c.distinct) continue;
        c.errors++;
        if (th == NULL) continue;
        unsigned int iblock = 0, ipos = 0;
        f_array_block(i, &iblock, &ipos, arr);
        if (!have_previous || iblock != prev_block) {
            if (c.bad_blocks < CHECK_BLOCKS_KEPT) c.bad_block_list[c.bad_blocks] = iblock;
            c.bad_blocks++;
        }
        if (!have_previous || iblock != prev_block || ipos != prev_pos) c.bad_positions++;
        have_previous = true;
        prev_block = iblock;
        prev_pos = ipos;
    }
    f_th_block_free(th);
    c.lines = count > CHECK_FIRST_LINE ? count - CHECK_FIRST_LINE : 0;
    return c;
}

static std::string _f_column_name(TABLE *t, unsigned int col)
{
    return f_cell_array_get_text(t->pcol_pos_to_col_name, col);
}

static void _f_print_check(TABLE *t, unsigned int col, const COLUMN_CHECK *c)
{
    std::string name = f_rpad(std::string(t->table_name) + "." + _f_column_name(t, col), CHECK_NAME_WIDTH);
    printf("%s\t%s %d errors in %d blocks and %d bytes\t%u nulls\t%u lines\t%u distinct\n",
           c->errors == 0 ? "OK" : "ERROR", name.c_str(), (int)c->errors, (int)c->bad_blocks,
           (int)c->bad_positions, c->nulls, c->lines, c->distinct);
}

static bool _f_column_is_checkable(TABLE *t, unsigned int col)
{
    return t->piline_to_ival_list != NULL && t->piline_to_ival_list[col] != NULL &&
           t->pcol_type_list != NULL && t->pcol_type_list[col] != NULL &&
           t->pcol_type_list[col]->pind_val_to_ival != NULL;
}

/* calls fn(table) for every table of the catalog in position order */
template <typename F> static void _f_for_tables(F fn)
{
    for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++) {
        if (GLOBAL_OBJECT_TYPE_LIST[pos] != OBJ_TABLE) continue;
        TABLE *t = &GLOBAL_TABLE_LIST[pos];
        if (t->status != QV_STATUS_FREE) fn(t);
    }
}

int f_check_corruption_mode(const char *)
{
    _f_for_tables([](TABLE *t) {
        for (unsigned int col = 0; col < t->col_count; col++) {
            if (!_f_column_is_checkable(t, col)) continue;
            COLUMN_CHECK c = _f_check_column(t, col);
            _f_print_check(t, col, &c);
        }
    });
    return 0;
}

/* ------------------------------------------------------------------ shared by the repairs */

/* an empty array like old (options, block size, temporary flag, name) */
static ARRAY *_f_array_like(ARRAY *old)
{
    std::string name = old->name, option = old->option;
    return f_array_init(NULL, name.c_str(), option.c_str(), old->small_block, old->is_tmp);
}

/* the valid views that read the table */
static std::vector<VIEW *> _f_views_of_table(TABLE *t)
{
    std::vector<VIEW *> views;
    for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++) {
        if (GLOBAL_OBJECT_TYPE_LIST[pos] != OBJ_VIEW) continue;
        VIEW *v = &GLOBAL_VIEW_LIST[pos];
        if (v->status != QV_STATUS_VALID || v->is_partial_view == QV_YES || !v->ptab_pos_in_view_to_tab_pos)
            continue;
        for (unsigned int j = 0; j < v->ptab_pos_in_view_to_tab_pos->small_val_pos; j++)
            if (f_array_get(v->ptab_pos_in_view_to_tab_pos, j) == t->tab_pos) {
                views.push_back(v);
                break;
            }
    }
    return views;
}

/* runs one statement of the tool on a slot of its own with both rights; its error code */
static unsigned int _f_run_statement(const std::string &sql)
{
    SQL_PARAM *p = f_get_sql_param_wait();
    if (p == NULL) return 43;
    p->can_read = QV_YES;
    p->can_write = QV_YES;
    p->is_internal = QV_NO;
    p->select_pos = -1;
    p->err_code = 0;
    p->SQL = f_low_init_string(sql.c_str());
    f_SQL(p);
    unsigned int err = p->err_code;
    f_low_free_string(p->SQL);
    p->SQL = NULL;
    f_after_call(p);
    f_drop_sql_param(p);
    return err;
}

static int _f_save(void)
{
    if (f_save_all() == QV_YES) return 0;
    printf("save failed, see the log\n");
    return -1;
}

/* ------------------------------------------------------------------ UNCORRUPT_COLUMN */

/* a copy of the column with null (ival 4) on every line of the bad block and the
 * reserved lines 0; the old array goes when the repository is next saved */
static void _f_replace_bad_block(TABLE *t, unsigned int col, unsigned int bad_block)
{
    ARRAY *old = t->piline_to_ival_list[col];
    ARRAY *fresh = _f_array_like(old);
    THREAD_BLOCK *th = f_th_block_factory2(old);
    unsigned int count = old->small_val_pos;
    for (unsigned int i = 0; i < count; i++) {
        unsigned int iblock = 0, ipos = 0;
        f_array_block(i, &iblock, &ipos, old);
        unsigned int v = i < CHECK_FIRST_LINE  ? 0
                         : iblock == bad_block ? IVAL_NULL
                                               : f_array_get2(old, i, th);
        f_array_put(fresh, v);
    }
    f_th_block_free(th);
    t->piline_to_ival_list[col] = fresh;
    f_array_drop(old);
}

/* the views of the table are refreshed and get new images, so that the saved
 * repository answers selects from the repaired column at once */
static void _f_refresh_views(TABLE *t)
{
    std::vector<VIEW *> views = _f_views_of_table(t);
    if (views.empty()) return;
    for (VIEW *v : views) printf("refresh view %s\n", v->view_name);
    f_flag_views_dirty(t);
    printf("%s\n", _f_run_statement("refresh dirty views") == 0 ? "done" : "error");
}

int f_uncorrupt_column_mode(const char *mode_word)
{
    std::vector<std::string> parts = f_split(mode_word, '.');
    if (parts.size() != 3 || parts[1].empty() || parts[2].empty()) {
        printf("usage: ./start.sh UNCORRUPT_COLUMN.the_table_name.the_col_name\n");
        return -1;
    }
    printf("About to uncorrupt column : %s.%s\n", parts[1].c_str(), parts[2].c_str());
    printf("Are you sure? (y/n)");
    if (f_read_answer() != 'y') return 0;
    printf("\n");
    TABLE *t = f_get_table_by_name(parts[1].c_str());
    unsigned int col = t ? f_get_col_pos(t, parts[2].c_str()) : 0;
    if (t == NULL || col >= t->col_count || !_f_column_is_checkable(t, col)) {
        printf("column %s.%s not found\n", parts[1].c_str(), parts[2].c_str());
        return -1;
    }
    COLUMN_CHECK c = _f_check_column(t, col);
    int code = 0;
    if (c.bad_blocks == 1) {
        printf("f_corrupted_block\t%s.%s -> corrupted block : %u\n", t->table_name, parts[2].c_str(),
               c.bad_block_list[0]);
        _f_replace_bad_block(t, col, c.bad_block_list[0]);
        printf("done\n");
        _f_refresh_views(t);
        code = _f_save();
    }
    _f_print_check(t, col, &c);
    return code;
}

/* ------------------------------------------------------------------ SET_NULL_COLUMN */

typedef struct null_target {
    TABLE *table;
    unsigned int col;
} NULL_TARGET;

/* the columns of that exact name, in table order */
static std::vector<NULL_TARGET> _f_columns_named(const std::string &name)
{
    std::vector<NULL_TARGET> found;
    _f_for_tables([&](TABLE *t) {
        for (unsigned int col = 0; col < t->col_count; col++)
            if (_f_column_is_checkable(t, col) && _f_column_name(t, col) == name) found.push_back({t, col});
    });
    return found;
}

/* columns of another name that share a col_type of the targets: they would keep
 * ivals into the emptied dictionary, so each is listed and the reset refused */
static unsigned int _f_list_sharing_columns(const std::vector<NULL_TARGET> &targets, const std::string &name)
{
    unsigned int sharing = 0;
    _f_for_tables([&](TABLE *t) {
        for (unsigned int col = 0; col < t->col_count; col++) {
            if (!_f_column_is_checkable(t, col) || _f_column_name(t, col) == name) continue;
            for (const NULL_TARGET &target : targets)
                if (target.table->pcol_type_list[target.col] == t->pcol_type_list[col]) {
                    printf("## col_type %s is also used by %s.%s\n", t->pcol_type_list[col]->col_type_name,
                           t->table_name, _f_column_name(t, col).c_str());
                    sharing++;
                    break;
                }
        }
    });
    return sharing;
}

/* the column gets an array of nulls for every line of its table; its views are
 * dirty, and their saved images (codes of the emptied dictionary) answer no
 * select until the next refresh of dirty views */
static void _f_null_column(TABLE *t, unsigned int col)
{
    ARRAY *old = t->piline_to_ival_list[col];
    ARRAY *fresh = _f_array_like(old);
    for (unsigned int i = 0; i < t->line_count; i++) f_array_put(fresh, IVAL_NULL);
    t->piline_to_ival_list[col] = fresh;
    f_array_drop(old);
    f_flag_views_dirty(t);
    for (VIEW *v : _f_views_of_table(t)) v->is_max_perf_dirty = QV_YES;
}

/* 'y' runs for real, 'd' dry, 0 ends the mode; from the third part or the prompt */
static char _f_set_null_answer(const std::vector<std::string> &parts)
{
    if (parts.size() >= 3) return parts[2] == "yes" ? 'y' : 'd';
    printf("About to set column to NULL, rebuild col_type and save : %s\n", parts[1].c_str());
    printf("Are you sure? (y/n/d, yes/no/dry_run) : ");
    char answer = f_read_answer();
    return answer == 'y' || answer == 'd' ? answer : 0;
}

int f_set_null_column_mode(const char *mode_word)
{
    std::vector<std::string> parts = f_split(mode_word, '.');
    if (parts.size() < 2 || parts[1].empty()) {
        printf("usage (no prompt): ./start.sh SET_NULL_COLUMN.the_col_name_lower_case.yes|dry_run\n");
        printf("usage (prompt): ./start.sh SET_NULL_COLUMN.the_col_name_lower_case\n");
        return -1;
    }
    char answer = _f_set_null_answer(parts);
    if (answer == 0) return 0;
    bool for_real = answer == 'y';
    printf("\n");
    const std::string &name = parts[1];
    std::vector<NULL_TARGET> targets = _f_columns_named(name);
    if (_f_list_sharing_columns(targets, name) > 0) {
        printf("## refused: set those columns to NULL first, or give %s a col_type of its own\n",
               name.c_str());
        return -1;
    }
    std::vector<INDEX *> dropped;
    for (const NULL_TARGET &target : targets) {
        COL_TYPE *ct = target.table->pcol_type_list[target.col];
        INDEX *ind = ct->pind_val_to_ival;
        bool noted = false;
        for (INDEX *d : dropped) noted = noted || d == ind;
        if (!noted) {
            printf("## dropping idx %s\n", ind->name);
            dropped.push_back(ind);
            if (for_real) {
                std::string ind_name = ind->name, ind_option = ind->option;
                ct->pind_val_to_ival = f_ind_init(NULL, ind_name.c_str(), ind_option.c_str(), QV_YES, QV_NO);
            }
        }
        printf("## dropping array %s \n", target.table->piline_to_ival_list[target.col]->name);
        if (for_real) _f_null_column(target.table, target.col);
    }
    printf("## saving and dropping %d idx\n", (int)dropped.size());
    if (!for_real) return 0;
    for (INDEX *ind : dropped) f_ind_drop(ind);
    return _f_save();
}

/* ------------------------------------------------------------------ CHECK_CORRUPTION_INDEX */

static INDEX *_f_index_named(const char *name)
{
    for (unsigned int i = 0; i < GLOBAL_INDEX_POS; i++) {
        INDEX *ind = &GLOBAL_INDEX_LIST[i];
        if (ind->is_drop != QV_YES && ind->name != NULL && strcmp(ind->name, name) == 0) return ind;
    }
    return NULL;
}

/* looks up, adding when absent, every line of ./toto.txt in the dictionary named
 * by CHECK_CORRUPTION_INDEX_NAME; nothing is saved */
int f_check_corruption_index_mode(const char *)
{
    INDEX *ind = _f_index_named(CHECK_CORRUPTION_INDEX_NAME);
    if (ind == NULL) {
        printf("no dictionary named %s (see CHECK_CORRUPTION_INDEX_NAME)\n", CHECK_CORRUPTION_INDEX_NAME);
        return -1;
    }
    printf("courage on va y arriver\n");
    FILE *f = fopen("./toto.txt", "r");
    if (f == NULL) {
        printf("./toto.txt can't be opened\n");
        return -1;
    }
    CELL cell;
    f_cell_init_o(&cell, QV_YES, ind->is_u_short_only == QV_YES ? QV_YES : QV_NO);
    char *line = NULL;
    size_t cap = 0;
    ssize_t len;
    while ((len = getline(&line, &cap, f)) != -1) {
        printf("Retrieved line of length %zu:\n", (size_t)len);
        printf("%s", line);
        if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
        f_cell_array_get_o_from_str(&cell, line, (unsigned int)len);
        unsigned int ival = f_ind_index(&cell, ind, 0, 0);
        printf("__f_check_index index %s --> count %u\n", ind->name, ind->lval_count);
        printf("__f_check_index %s --> %u\n", line, ival);
    }
    free(line);
    fclose(f);
    f_cell_drop_o(&cell);
    return 0;
}

/* Tables and views created again with another signature wait as "__NEW_"
 * versions; the refresh of dirty objects swaps each one in: an altered table
 * takes the new definition and keeps its data, an altered view takes the place
 * and the name of the current one. */

#include <climits>

#include "catalog/catalog_int.h"

/* a table changed to merge must not repeat a value in its first column; QV_YES when it does not */
static unsigned int merge_first_column_is_unique(TABLE *t)
{
    f_log_s("type changed to merge for table : %s", t->table_name, QV_LOG_REFRESH, 10);
    ARRAY *column = t->piline_to_ival_list[0];
    THREAD_BLOCK *th = f_th_block_factory2(column);
    std::vector<char> seen(f_get_col_type_max_ival(t->pcol_type_list[0]) + 1, (char)no);
    unsigned int unique = QV_YES;
    for (unsigned int line = IVAL_FIRST; line < t->line_count && unique == QV_YES; line++) {
        unsigned int ival = f_array_get2(column, line, th);
        if (ival >= seen.size()) seen.resize((size_t)ival + 1, (char)no);
        if (seen[ival] == (char)yes) unique = QV_NO;
        seen[ival] = (char)yes;
    }
    f_th_block_free(th);
    return unique;
}

/* the value every existing line gets in a column the old table lacks */
static unsigned int new_column_value(COL_TYPE *ct)
{
    return ct->is_number == QV_YES ? IVAL_NULL : f_get_new_column_null_string_ival(ct);
}

template <typename T> static void trade(T &a, T &b)
{
    T x = a;
    a = b;
    b = x;
}

/* the volatile view made for a table version that goes */
static void drop_volatile_view(TABLE *t)
{
    std::string name = std::string(VOLATILE_PREFIX) + "#" + t->table_name;
    for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++) {
        VIEW *v = cat_view_at(pos);
        if (v && v->view_name && name == v->view_name) f_drop_view(v);
    }
}

/* a position no table has: a retired pair maps no table */
static const unsigned int RETIRED_POS = UINT_MAX;

/* A pair swapped in or refused stops mapping the table to the version that
 * goes, before that version is dropped; called under the registry lock, which a
 * desc holds while it asks for a table's new version. */
static void retire_table_pair_locked(unsigned int old_pos)
{
    ARRAY *o = OLD_ALTERED_TABLE_POS_LIST, *n = NEW_ALTERED_TABLE_POS_LIST;
    for (unsigned int i = 0; i < o->small_val_pos && i < n->small_val_pos; i++)
        if (f_array_get(o, i) == old_pos) {
            f_array_put_at_line(o, i, RETIRED_POS);
            f_array_put_at_line(n, i, RETIRED_POS);
        }
}

/* The images of a view over a table that took a new definition hold the codes
 * of the columns it had: a column it lost goes with its private col_type, and
 * one made again later starts another dictionary. Until the view's images are
 * built again from the new definition, its selects are refused as out of date;
 * a refresh of the tables alone builds none. */
static void retire_images_of_views(TABLE *t)
{
    for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++) {
        VIEW *v = cat_view_at(pos);
        if (v && f_get_tab_pos_in_view(v, t) >= 0) v->is_max_perf_dirty = QV_YES;
    }
}

/* the old record takes the new definition with the existing data; the new
 * record, left with the old definition and the arrays no longer needed, goes.
 * A change to merge over a first column that repeats a value is refused: the
 * table keeps its definition and data, the new version goes, and 137 is returned. */
static unsigned int swap_table(TABLE *old_t, TABLE *new_t)
{
    if (old_t->is_merge_table != QV_YES && new_t->is_merge_table == QV_YES &&
        merge_first_column_is_unique(old_t) != QV_YES) {
        f_log_s("  -> refused, its first column repeats a value : %s", old_t->table_name, QV_LOG_REFRESH, 10);
        {
            qv_mutex_guard guard(GLOBAL_OBJECT_MUTEX);
            retire_table_pair_locked(old_t->tab_pos);
        }
        f_drop_table(new_t);
        return 137;
    }
    for (unsigned int c = 0; c < new_t->col_count; c++) {
        unsigned int oc = f_get_col_pos(old_t, cat_col_name(new_t, c).c_str());
        if (oc != QV_NO) {
            trade(new_t->piline_to_ival_list[c], old_t->piline_to_ival_list[oc]);
            continue;
        }
        unsigned int ival = new_column_value(new_t->pcol_type_list[c]);
        for (unsigned int line = IVAL_FIRST; line < old_t->line_count; line++)
            f_array_put(new_t->piline_to_ival_list[c], ival);
    }
    {
        /* a desc or a catalog question reads the definition under this lock */
        qv_mutex_guard guard(GLOBAL_OBJECT_MUTEX);
        old_t->is_merge_table = new_t->is_merge_table;
        trade(old_t->col_count, new_t->col_count);
        trade(old_t->pcol_pos_to_col_name, new_t->pcol_pos_to_col_name);
        trade(old_t->piline_to_ival_list, new_t->piline_to_ival_list);
        trade(old_t->pcol_pos_to_col_type_pos, new_t->pcol_pos_to_col_type_pos);
        trade(old_t->pcol_type_list, new_t->pcol_type_list);
        trade(old_t->pview_pos_to_join_pos_read, new_t->pview_pos_to_join_pos_read);
        trade(old_t->pview_pos_to_tab_pos_read, new_t->pview_pos_to_tab_pos_read);
        trade(old_t->pview_pos_to_col_pos_read, new_t->pview_pos_to_col_pos_read);
        trade(old_t->pview_pos_to_join_pos_write, new_t->pview_pos_to_join_pos_write);
        old_t->permission_already_good = QV_NO;
        retire_table_pair_locked(old_t->tab_pos);
    }
    retire_images_of_views(old_t);
    drop_volatile_view(new_t);
    f_drop_table(new_t);
    return 0;
}

/* the pairs of an altered list whose two objects still exist */
static std::vector<std::pair<unsigned int, unsigned int>> altered_pairs(ARRAY *old_list, ARRAY *new_list,
                                                                        unsigned int kind)
{
    std::vector<std::pair<unsigned int, unsigned int>> pairs;
    if (!old_list || !new_list) return pairs;
    for (unsigned int i = 0; i < old_list->small_val_pos && i < new_list->small_val_pos; i++) {
        unsigned int o = f_array_get(old_list, i), n = f_array_get(new_list, i);
        bool alive =
            kind == OBJ_TABLE ? cat_table_at(o) && cat_table_at(n) : cat_view_at(o) && cat_view_at(n);
        if (alive) pairs.emplace_back(o, n);
    }
    return pairs;
}

void cat_put_altered_pair(ARRAY *old_list, ARRAY *new_list, unsigned int old_pos, unsigned int new_pos)
{
    qv_mutex_guard guard(GLOBAL_OBJECT_MUTEX);
    f_array_put(old_list, old_pos);
    f_array_put(new_list, new_pos);
}

void cat_hand_over_list(ARRAY **plist, ARRAY *replacement)
{
    ARRAY *old;
    {
        qv_mutex_guard guard(GLOBAL_OBJECT_MUTEX);
        old = *plist;
        *plist = replacement;
    }
    if (old) f_array_drop(old);
}

static void empty_list(ARRAY **plist)
{
    ARRAY *l = *plist;
    if (!l) return;
    cat_hand_over_list(plist, f_array_init(NULL, l->name, l->option, l->small_block, l->is_tmp));
}

void cat_forget_altered(void)
{
    empty_list(&OLD_ALTERED_TABLE_POS_LIST);
    empty_list(&NEW_ALTERED_TABLE_POS_LIST);
    empty_list(&OLD_ALTERED_VIEW_POS_LIST);
    empty_list(&NEW_ALTERED_VIEW_POS_LIST);
}

unsigned int cat_swap_altered_tables(void)
{
    auto pairs = altered_pairs(OLD_ALTERED_TABLE_POS_LIST, NEW_ALTERED_TABLE_POS_LIST, OBJ_TABLE);
    f_log("  -> altered tables count : %s", (int)pairs.size(), QV_LOG_GLOBAL, 10);
    unsigned int err = 0;
    for (auto &p : pairs) {
        unsigned int e = swap_table(&GLOBAL_TABLE_LIST[p.first], &GLOBAL_TABLE_LIST[p.second]);
        if (!err) err = e;
    }
    empty_list(&OLD_ALTERED_TABLE_POS_LIST);
    empty_list(&NEW_ALTERED_TABLE_POS_LIST);
    return err;
}

void cat_swap_altered_views(void)
{
    auto pairs = altered_pairs(OLD_ALTERED_VIEW_POS_LIST, NEW_ALTERED_VIEW_POS_LIST, OBJ_VIEW);
    f_log("  -> altered views count : %s", (int)pairs.size(), QV_LOG_GLOBAL, 10);
    for (auto &p : pairs) {
        VIEW *old_v = &GLOBAL_VIEW_LIST[p.first], *new_v = &GLOBAL_VIEW_LIST[p.second];
        std::string name = old_v->view_name;
        f_drop_view(old_v);
        cat_rename_locked(&new_v->view_name, name);
        cat_rename_locked(&f_get_rel_matrix(new_v->rel_matrix_pos)->rel_matrix_name, name + ".REL_MATRIX");
    }
    empty_list(&OLD_ALTERED_VIEW_POS_LIST);
    empty_list(&NEW_ALTERED_VIEW_POS_LIST);
}

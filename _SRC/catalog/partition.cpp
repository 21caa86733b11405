/* Partitions: the partition tables of a big table and the partition views of its
 * views, their names, numbers and creation. */
#include <algorithm>

#include "catalog/catalog_int.h"

/* positions of the valid objects of a kind whose name begins with prefix,
 * counted and collected under one hold of the mutex */
template <typename F>
static std::vector<std::pair<std::string, int>> scan_named(unsigned int kind, const std::string &prefix,
                                                           F keep)
{
    std::vector<std::pair<std::string, int>> found;
    qv_mutex_guard guard(GLOBAL_OBJECT_MUTEX);
    for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++) {
        if (GLOBAL_OBJECT_TYPE_LIST[pos] != kind) continue;
        const char *name =
            kind == OBJ_TABLE ? GLOBAL_TABLE_LIST[pos].table_name : GLOBAL_VIEW_LIST[pos].view_name;
        unsigned int status =
            kind == OBJ_TABLE ? GLOBAL_TABLE_LIST[pos].status : GLOBAL_VIEW_LIST[pos].status;
        if (status == QV_STATUS_VALID && cat_starts_with(name, prefix.c_str()) == QV_YES && keep(pos))
            found.emplace_back(name, (int)pos);
    }
    return found;
}

MY_ARRAY *f_get_child_partition_tables(TABLE *table, MY_ARRAY *ret)
{
    auto found = scan_named(OBJ_TABLE, std::string(table->table_name) + PARTITION_TAG,
                            [](unsigned int) { return true; });
    std::vector<int> positions;
    for (auto &f : found) positions.push_back(f.second);
    return cat_my_array_of_ints(ret, positions);
}

MY_ARRAY *f_get_child_partition_views(VIEW *view, unsigned int check_mp_dirty, MY_ARRAY *ret)
{
    auto found = scan_named(OBJ_VIEW, std::string(view->view_name) + PARTITION_TAG, [&](unsigned int pos) {
        VIEW *v = &GLOBAL_VIEW_LIST[pos];
        if (strstr(v->view_name, REFRESH_ONLINE_TAG)) return false;
        return check_mp_dirty != QV_YES || v->is_max_perf_dirty != QV_YES;
    });
    MY_ARRAY *named = f_my_array_factory();
    named->strings = (char **)f_mem_malloc(CAT_MEM_ID, sizeof(char *) * (found.size() + 1));
    named->ints = (int *)f_mem_malloc(CAT_MEM_ID, sizeof(int) * (found.size() + 1));
    for (auto &f : found) {
        named->strings[named->len] = cat_strdup(f.first.c_str());
        named->ints[named->len++] = f.second;
    }
    f_my_array_sort(named);
    std::vector<int> positions(named->ints, named->ints + named->len);
    f_my_array_drop(named);
    return cat_my_array_of_ints(ret, positions);
}

void f_my_array_sort(MY_ARRAY *arr)
{
    std::vector<std::pair<char *, int>> entries;
    for (int i = 0; i < arr->len; i++) entries.emplace_back(arr->strings[i], arr->ints[i]);
    std::sort(entries.begin(), entries.end(),
              [](const std::pair<char *, int> &a, const std::pair<char *, int> &b) {
                  return strcmp(a.first, b.first) < 0;
              });
    for (int i = 0; i < arr->len; i++) {
        arr->strings[i] = entries[i].first;
        arr->ints[i] = entries[i].second;
    }
}

unsigned int f_five_dig_to_int(const char *table_name)
{
    size_t len = strlen(table_name);
    const char *digits = len >= 5 ? table_name + len - 5 : table_name;
    return (unsigned int)strtoul(digits, NULL, 10);
}

TABLE *f_get_current_partition(TABLE *table, unsigned int *ppartition_num)
{
    TABLE *current = table;
    unsigned int num = 0;
    MY_ARRAY *parts = f_get_child_partition_tables(table, NULL);
    for (int i = 0; i < parts->len; i++) {
        TABLE *t = &GLOBAL_TABLE_LIST[parts->ints[i]];
        unsigned int n = f_five_dig_to_int(t->table_name);
        if (n > num) {
            num = n;
            current = t;
        }
    }
    f_my_array_drop(parts);
    *ppartition_num = num;
    return current;
}

static bool is_partition_name(const char *name)
{
    return name && strstr(name, PARTITION_TAG) && strlen(name) >= PARTITION_SUFFIX_LEN;
}

char *f_remove_partion_from_str(const char *s)
{
    if (!is_partition_name(s)) return cat_strdup(s);
    std::string cut(s, strlen(s) - PARTITION_SUFFIX_LEN);
    return cat_strdup(cut.c_str());
}

VIEW *f_get_parent_view_for_partition_view(VIEW *partition_view)
{
    if (!is_partition_name(partition_view->view_name)) return NULL;
    std::string parent(partition_view->view_name, strlen(partition_view->view_name) - PARTITION_SUFFIX_LEN);
    return f_get_view_by_name(parent.c_str());
}

static void log_failure(unsigned int err)
{
    f_log_s("error: %s", f_get_error_message(err), QV_LOG_GLOBAL, 10);
}

TABLE *f_create_partition(TABLE *table, unsigned int current_partition_num)
{
    std::string digits = cat_five_digits(current_partition_num + 1);
    std::string name = std::string(table->table_name) + PARTITION_TAG + digits;
    CELL_ARRAY *words = f_get_table_sql(table, name.c_str());
    f_log_s("creating table partition %s", name.c_str(), QV_LOG_GLOBAL, 10);
    unsigned int err = 0;
    TABLE *partition = f_create_table(words, 0, &err, NULL);
    f_cell_array_drop(words);
    if (!partition || err) {
        log_failure(err);
        return NULL;
    }
    MY_ARRAY *views = f_get_views_for_partition(table, NULL);
    for (int i = 0; i < views->len && !err; i++) {
        VIEW *v = &GLOBAL_VIEW_LIST[views->ints[i]];
        std::string view_name = std::string(v->view_name) + PARTITION_TAG + digits;
        words = f_get_view_sql(v, view_name.c_str(), name.c_str());
        f_log_s("creating view partition %s", view_name.c_str(), QV_LOG_GLOBAL, 10);
        if (!f_create_view(words, &err) && !err) err = QV_ERR_NAME_EXISTS;
        f_cell_array_drop(words);
    }
    f_my_array_drop(views);
    if (err) {
        log_failure(err);
        return NULL;
    }
    return partition;
}

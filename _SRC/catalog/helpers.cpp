/* Small helpers of the catalog: statement words, names, columns of tables and
 * the table list and join descriptions of views. */

#include "catalog/catalog_int.h"

CELL_ARRAY *cat_words_new(void)
{
    return f_cell_array_init_tmp_small(NULL, "SQL_PARSING", "CHAR_ONLY;", QV_YES);
}

void cat_words_add(CELL_ARRAY *pwords, const char *word)
{
    // The length array's small_val_pos is the number of cells already filled, so writing at that
    // index appends.
    f_cell_array_put_string(pwords, pwords->pcell_len_arr->small_val_pos, word);
}

std::string cat_words_join(const std::vector<std::string> &words)
{
    std::string s;
    for (const std::string &w : words) {
        // The separator depends on the text so far, not on the index: {"", "a"} gives "a", while
        // {"a", "", "b"} gives two spaces between a and b.
        if (!s.empty()) s += ' ';
        s += w;
    }
    return s;
}

char *cat_strdup(const char *s)
{
    return f_low_init_string(s);
}

// Takes the address of the owner's pointer so that it can be reset too. It takes no lock itself;
// free_closed_view calls it with GLOBAL_OBJECT_MUTEX already held.
void cat_strfree(char **ps)
{
    f_low_free_string(*ps);
    *ps = NULL;
}

void cat_strfree_locked(std::initializer_list<char **> names)
{
    // One hold of the mutex covers the whole list, so a thread that reads the names under it never
    // finds only some of them freed.
    qv_mutex_guard guard(GLOBAL_OBJECT_MUTEX);
    for (char **ps : names) cat_strfree(ps);
}

/* object names end up in file names and directory names (a table's CSV
 * directory) and in ':'-separated descriptor records */
unsigned int cat_name_refused(const char *name)
{
    if (!name || !*name) return QV_YES;
    // A single dot inside a name passes, as in "a.b", but "a..b" is refused along with "." and
    // "..".
    if (strcmp(name, ".") == 0 || strstr(name, "..")) return QV_YES;
    // Read as unsigned, bytes from 128 up, such as those of UTF-8 letters, stay above ' ' and are
    // accepted.
    for (const unsigned char *c = (const unsigned char *)name; *c; c++)
        if (*c <= ' ' || *c == '/' || *c == '\\' || *c == ':' || *c == 127) return QV_YES;
    return QV_NO;
}

unsigned int cat_starts_with(const char *s, const char *prefix)
{
    return s && strncmp(s, prefix, strlen(prefix)) == 0 ? QV_YES : QV_NO;
}

unsigned int f_s1_starts_with_s2(const char *s1, const char *s2)
{
    return cat_starts_with(s1, s2);
}

std::string cat_col_name(TABLE *ptable, unsigned int col_pos)
{
    return f_cell_array_get_text(ptable->pcol_pos_to_col_name, col_pos);
}

/* true when a line of a text cell array holds exactly the n bytes of s; reads
 * the cell in place, since column lookups run for every select column */
static bool cell_text_is(CELL_ARRAY *carr, unsigned int line, const char *s, size_t n)
{
    // Comparing lengths first keeps a mere prefix from matching ("col" against "col1") and bounds
    // the memcmp below.
    if (line >= carr->pcell_len_arr->small_val_pos || f_array_get(carr->pcell_len_arr, line) != n)
        return false;
    const char *p = f_array_get_pointer(carr->pcell_address_arr, line, carr);
    return p && memcmp(p, s, n) == 0;
}

bool cat_col_name_listed(TABLE *ptable, unsigned int col_pos, const char *list)
{
    CELL_ARRAY *carr = ptable->pcol_pos_to_col_name;
    if (!list || col_pos >= carr->pcell_len_arr->small_val_pos) return false;
    const size_t n = f_array_get(carr->pcell_len_arr, col_pos);
    const char *name = f_array_get_pointer(carr->pcell_address_arr, col_pos, carr);
    if (!name) return false;
    // A name counts only with a comma on both sides: ",a,b," lists a and b, "a,b" lists neither.
    // The byte at 1 + n is read only after n bytes matched, so the test stays inside the string.
    for (const char *at = strchr(list, ','); at; at = strchr(at + 1, ','))
        if (strncmp(at + 1, name, n) == 0 && at[1 + n] == ',') return true;
    return false;
}

unsigned int f_get_col_pos(TABLE *ptable, const char *column_name)
{
    size_t n = strlen(column_name);
    for (unsigned int c = 0; c < ptable->col_count; c++)
        if (cell_text_is(ptable->pcol_pos_to_col_name, c, column_name, n)) return c;
    // QV_NO doubles as the "not found" position, so callers must test for it before using the
    // result as an index.
    return QV_NO;
}

unsigned int cat_view_table_count(VIEW *pview)
{
    // A view without its table list counts as zero tables, which keeps loops over the count from
    // reaching cat_view_tab_pos, where the list must exist.
    return pview->ptab_pos_in_view_to_tab_pos ? pview->ptab_pos_in_view_to_tab_pos->small_val_pos : 0;
}

unsigned int cat_view_tab_pos(VIEW *pview, unsigned int tab_pos_in_view)
{
    return f_array_get(pview->ptab_pos_in_view_to_tab_pos, tab_pos_in_view);
}

unsigned int cat_view_reads_pending_version(VIEW *pview)
{
    for (unsigned int i = 0; i < cat_view_table_count(pview); i++) {
        TABLE *t = &GLOBAL_TABLE_LIST[cat_view_tab_pos(pview, i)];
        if (f_get_table_new(t) != t) return QV_YES;
    }
    return QV_NO;
}

std::vector<unsigned int> cat_join_desc(VIEW *pview, unsigned int icond)
{
    CELL cell;
    f_cell_init(&cell);
    f_cell_array_get(&cell, pview->pwhere_pos_to_join_desc, icond);
    return std::vector<unsigned int>(cell.val, cell.val + cell.len);
}

std::string cat_five_digits(unsigned int n)
{
    char buf[16];
    // Five is a minimum width: 7 becomes "00007", 123456 keeps its six digits.
    snprintf(buf, sizeof(buf), "%05u", n);
    return buf;
}

void cat_wait_for_selects(VIEW *pview)
{
    unsigned int logged = QV_NO;
    // Polls without a time limit. close_view sets the dropping status before calling this, so that
    // new selects cannot keep the wait going.
    while (catalog_hooks.select_reads_view(pview->view_pos) == QV_YES) {
        if (logged == QV_NO)
            f_log_s("waiting for running selects on view %s", pview->view_name, QV_LOG_GLOBAL, 10);
        logged = QV_YES;
        f_sleep();
    }
}

TABLE *f_get_table_by_name(const char *name)
{
    unsigned int pos, err = 0;
    return (TABLE *)f_get_object(name, OBJ_TABLE, QV_NO, &pos, &err);
}

COL_TYPE *f_get_col_type_by_name(const char *name)
{
    unsigned int pos, err = 0;
    return (COL_TYPE *)f_get_object(name, OBJ_COL_TYPE, QV_NO, &pos, &err);
}

MY_ARRAY *f_my_array_factory(void)
{
    return (MY_ARRAY *)f_calloc_ok(1, sizeof(MY_ARRAY));
}

void f_my_array_drop(MY_ARRAY *a)
{
    if (a == NULL) return;
    // The array owns its strings, and len counts them as it counts the ints.
    if (a->strings != NULL)
        for (int k = 0; k < a->len; k++) f_low_free_string(a->strings[k]);
    free(a->strings);
    free(a->ints);
    free(a);
}

MY_ARRAY *cat_my_array_of_ints(MY_ARRAY *ret, const std::vector<int> &ints)
{
    MY_ARRAY *a = ret ? ret : f_my_array_factory();
    // The extra element keeps the allocation non-empty for an empty vector. A ret passed in should
    // hold no ints yet, since its pointer is overwritten without being freed.
    a->ints = (int *)f_calloc_ok(ints.size() + 1, sizeof(int));
    for (size_t i = 0; i < ints.size(); i++) a->ints[i] = ints[i];
    a->len = (int)ints.size();
    return a;
}

void *cat_run_sql(SQL_PARAM *p, const char *sql, unsigned int *perr_code)
{
    // The old text goes first, so sql must not point into p->SQL.
    f_low_free_string(p->SQL);
    p->SQL = f_low_init_string(sql);
    // Cleared so that an error left by an earlier statement is not reported for this one.
    p->err_code = 0;
    void *obj = catalog_hooks.run_sql(p);
    *perr_code = p->err_code;
    return obj;
}

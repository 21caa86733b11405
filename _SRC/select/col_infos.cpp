/* Column references (COL_INFO, COL_INFOS) and the small list helpers that the
 * select records are built from. */
#include <cassert>
#include <cstring>

#include "select/select_int.h"

// Sets the unset state: -1 for positions and op, NULL for the strings. It overwrites the string
// pointers without freeing them, so it is meant for fresh records, not ones that own strings.
void f_info_init(COL_INFO *info)
{
    info->tab_pos = info->col_pos = info->tab_pos_in_view = -1;
    info->op = -1;
    info->before_select_done_yn = info->after_select_done_yn = 'n';
    info->params = info->in_memory_col_name = info->lua_var = info->col_name = NULL;
}

// Frees the strings but not the record itself, which may be an element of a list. The pointers
// become NULL, so dropping twice is harmless.
void f_col_info_drop(COL_INFO *info)
{
    char **strings[] = {&info->params, &info->in_memory_col_name, &info->lua_var, &info->col_name};
    for (char **s : strings) {
        f_low_free_string(*s);
        *s = NULL;
    }
}

static char *_f_dup(const char *s)
{
    return s != NULL ? f_low_init_string(s) : NULL;
}

// A deep copy: dest must already be initialised, because its old strings are freed first, and must
// be a different record from src.
void f_col_info_copy(COL_INFO *dest, const COL_INFO *src)
{
    f_col_info_drop(dest);
    *dest = *src;
    // The struct assignment left dest sharing src's strings; each one is replaced by its own
    // duplicate so that both records can be dropped separately.
    dest->params = _f_dup(src->params);
    dest->in_memory_col_name = _f_dup(src->in_memory_col_name);
    dest->lua_var = _f_dup(src->lua_var);
    dest->col_name = _f_dup(src->col_name);
}

COL_INFO *f_col_info_clone(COL_INFO *col_info)
{
    COL_INFO *c = (COL_INFO *)calloc(1, sizeof(COL_INFO));
    f_info_init(c);
    f_col_info_copy(c, col_info);
    return c;
}

// init_len is the capacity, not a count of used entries; every entry is initialised up front so
// that the whole array can be dropped.
COL_INFOS *f_col_infos_factory(void)
{
    COL_INFOS *infos = (COL_INFOS *)calloc(1, sizeof(COL_INFOS));
    infos->init_len = 2;
    infos->infos = (COL_INFO *)calloc(infos->init_len, sizeof(COL_INFO));
    for (unsigned int i = 0; i < infos->init_len; i++) f_info_init(&infos->infos[i]);
    return infos;
}

// Asking for the position just past the end doubles the array: with 2 entries, pos 2 makes it 4.
// Growth moves the records, so pointers returned earlier must not be used afterwards.
COL_INFO *f_col_infos_get(COL_INFOS *infos, unsigned int pos)
{
    assert(pos <= infos->init_len); /* callers ask in order */
    if (pos == infos->init_len) {
        unsigned int len = infos->init_len * 2;
        COL_INFO *grown = (COL_INFO *)calloc(len, sizeof(COL_INFO));
        memcpy(grown, infos->infos, infos->init_len * sizeof(COL_INFO));
        for (unsigned int i = infos->init_len; i < len; i++) f_info_init(&grown[i]);
        // Only the old array is freed, since its strings now belong to the copied records.
        free(infos->infos);
        infos->infos = grown;
        infos->init_len = len;
    }
    return &infos->infos[pos];
}

void f_col_infos_drop(COL_INFOS *infos)
{
    if (infos == NULL) return;
    for (unsigned int i = 0; i < infos->init_len; i++) f_col_info_drop(&infos->infos[i]);
    free(infos->infos);
    free(infos);
}

/* ---- list helpers */

std::string f_sel_word(CELL_ARRAY *words, unsigned int i)
{
    return f_cell_array_get_text(words, i);
}

unsigned int f_sel_word_count(CELL_ARRAY *words)
{
    // iline_max is the last index, so 2 means 3 words.
    return words == NULL ? 0 : words->iline_max + 1;
}

std::string f_sel_text(CELL_ARRAY *texts, unsigned int i)
{
    // A missing list or a position past its end reads as empty text.
    if (texts == NULL || i >= texts->cell_count) return "";
    return f_cell_array_get_text(texts, i);
}

CELL_ARRAY *f_sel_text_list(const char *name)
{
    return f_cell_array_init_tmp_small(NULL, name, "CHAR_ONLY;", QV_YES);
}

CELL_ARRAY *f_sel_ival_lists(const char *name)
{
    return f_cell_array_init_tmp_small(NULL, name, "", QV_YES);
}

ARRAY *f_sel_int_array(const char *name)
{
    return f_array_init_tmp_small(NULL, name, "");
}

int f_sel_int(ARRAY *parr, unsigned int i)
{
    return (int)f_array_get(parr, i);
}

void f_sel_put_int(ARRAY *parr, unsigned int i, int v)
{
    // The cast lets negative values through: -1 is stored as the largest unsigned value and
    // f_sel_int casts it back to -1.
    f_array_put_at_line(parr, i, (unsigned int)v);
}

void f_sel_drop_array(ARRAY **pparr)
{
    if (*pparr != NULL) f_array_drop(*pparr);
    *pparr = NULL;
}

void f_sel_drop_cell_array(CELL_ARRAY **ppcarr)
{
    if (*ppcarr != NULL) f_cell_array_drop(*ppcarr);
    *ppcarr = NULL;
}

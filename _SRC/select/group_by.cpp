/* The group-by clause: a list of columns, each resolved against the
 * statement's view after the statement's column replacements. */
#include "select/select_int.h"

// Turns the words of a group-by clause into a GROUP_BY. f_gby cuts the clause out of the
// statement's words, and f_gby_words walks it as column, comma, column. gby_col_count is both the
// number of resolved columns and the slot the next one is written to, so it moves on only after a
// column resolves. A rejected clause drops the whole object, sets the error code and returns NULL.
static GROUP_BY *_f_gby_new(SELECT *psel)
{
    GROUP_BY *pgby = (GROUP_BY *)calloc(1, sizeof(GROUP_BY));
    pgby->el_time = pgby->exe_count = pgby->size = -1;
    pgby->view_pos = psel->view_pos < 0 ? 0 : (unsigned int)psel->view_pos;
    pgby->pview = psel->pview;
    pgby->pgby_col_pos_to_infos = f_col_infos_factory();
    pgby->i_time_sequence = -1;
    pgby->select_pos = (int)psel->select_pos;
    return pgby;
}

// Pairs apply in order, each to the result of the one before: with a to b, then b to c, "a" ends
// as "c".
static std::string _f_replaced(SELECT *psel, std::string name)
{
    for (int i = 0; i < psel->column_replaceds_len; i++)
        if (name == psel->column_replaced_froms[i]) name = psel->column_replaced_tos[i];
    return name;
}

GROUP_BY *f_gby_words(SELECT *psel, const std::vector<std::string> &words, unsigned int *perr_code)
{
    GROUP_BY *pgby = _f_gby_new(psel);
    for (size_t i = 0; i < words.size(); i++) {
        std::string name = _f_replaced(psel, words[i]);
        COL_INFO *info = f_col_infos_get(pgby->pgby_col_pos_to_infos, pgby->gby_col_count);
        f_col_info_drop(info);
        unsigned int ok = is_column_in_view_select(&name[0], psel->pview, psel->ptable_delete,
                                                   psel->is_max_perf, psel, info);
        if (ok != QV_YES || info->tab_pos == COL_END_USER_POS) {
            if (ALLOW_GROUP_BY_ERROR == 'y') {
                // The count has not moved, so the next column is resolved into this same slot; it
                // is reset here to leave nothing of the failed lookup behind.
                f_col_info_drop(info);
                f_info_init(info);
                psel->sel_col_pos_ignored = (int)pgby->gby_col_count;
                // Skips the separator too, so that the next round starts on a column name.
                if (i + 1 < words.size() && words[i + 1] == ",") i++;
                continue;
            }
            f_log_s("column : %s #4", name.c_str(), QV_LOG_GLOBAL, 10);
            *perr_code = QV_ERR_UNKNOWN_COLUMN;
            f_drop_gby(pgby);
            return NULL;
        }
        pgby->gby_col_count++;
        if (i + 1 == words.size()) break;
        if (words[i + 1] != ",") {
            f_log_s("group by : %s", words[i + 1].c_str(), QV_LOG_GLOBAL, 10);
            *perr_code = QV_ERR_GROUP_BY_SEPARATOR;
            f_drop_gby(pgby);
            return NULL;
        }
        i++;
        if (i + 1 == words.size()) { /* a list may not end with "," */
            *perr_code = QV_ERR_UNKNOWN_COLUMN;
            f_drop_gby(pgby);
            return NULL;
        }
    }
    // An empty word list also ends here, as a group-by with no columns rather than NULL.
    return pgby;
}

// word_position2 is exclusive: 4 and 7 take words 4, 5 and 6. Positions past the last word are
// ignored.
GROUP_BY *f_gby(SELECT *psel, unsigned int word_position1, unsigned int word_position2,
                unsigned int *perr_code)
{
    std::vector<std::string> all = f_words(psel->pSQL_WORDS), words;
    for (unsigned int i = word_position1; i < word_position2 && i < all.size(); i++) words.push_back(all[i]);
    return f_gby_words(psel, words, perr_code);
}

COL_TYPE *f_get_gby_col_type(GROUP_BY *pgby, unsigned int gby_col_pos)
{
    if (pgby == NULL || gby_col_pos >= pgby->gby_col_count) return NULL;
    COL_INFO *info = f_col_infos_get(pgby->pgby_col_pos_to_infos, gby_col_pos);
    return f_get_col_type(info->tab_pos, info->col_pos);
}

/* Pre-parse of a client statement: the hint line, the removal of comments and
 * the cutting of its WITH blocks into a PRE_PARSE, with the position-list
 * helpers (MY_ARRAY) these passes are built on. */
#include <string>

#include "entry/entry.h"
#include "storage/storage.h"

// Upper bound on the parentheses _f_walk_blocks looks at. Its counting pass and its filling pass
// stop at the same one, so the arrays sized by the first always fit the second.
#define MAX_WITH_PARENTHESES 10000

static bool is_blank(char c)
{
    return f_is_space_char(c) == QV_YES;
}

// Reads m characters of both strings without looking for a terminator, so the caller checks first
// that m characters are left.
static bool same_blind(const char *s, const char *sub, size_t m)
{
    for (size_t k = 0; k < m; k++)
        if (f_char_lowercase(s[k]) != f_char_lowercase(sub[k])) return false;
    return true;
}

/* One walk of the text; stores each occurrence in out when given and returns
 * their count. Comments only matter for the quote state: a quote inside a
 * comment does not open a literal, and "--" or "/ *" inside a literal do not
 * open a comment, so a literal like 'a--b' survives comment removal. */
static int _f_scan_positions(const char *s, const char *sub_s, unsigned int is_word, unsigned int is_end,
                             int *out)
{
    size_t n = strlen(s), m = strlen(sub_s);
    bool in_line = false, in_block = false, in_quote = false;
    int count = 0;
    // Matches are also looked for inside comments; only literals are skipped. That is how the end
    // of a comment is found by the same walk that finds its start.
    for (size_t i = 0; i < n;) {
        if (in_line) {
            if (s[i] == '\n') in_line = false;
        } else if (in_block) {
            // Reading s[i + 1] stays in bounds because i < n, and the last such read meets the
            // terminating zero.
            if (s[i] == '*' && s[i + 1] == '/') in_block = false;
        } else if (!in_quote) {
            if (s[i] == '-' && s[i + 1] == '-')
                in_line = true;
            else if (s[i] == '/' && s[i + 1] == '*')
                in_block = true;
        }
        // A doubled quote inside a literal closes it and opens it again at once, so in 'a''b' the
        // state is still "in a literal" at b.
        if (!in_line && !in_block && s[i] == '\'') in_quote = !in_quote;
        if (in_quote) {
            i++;
            continue;
        }
        size_t at = i;
        // A word has to start the text, leading blanks aside, or follow a blank. The "select" of
        // "(select 1)" is therefore not a word match.
        if (is_word == QV_YES) {
            if (i == 0) {
                while (at < n && is_blank(s[at])) at++;
            } else if (is_blank(s[i])) {
                at = i + 1;
            } else {
                i++;
                continue;
            }
        }
        // The length test comes before the comparison and keeps it inside the text. An empty sub_s
        // matches nothing, and a word must be followed by a blank or the end of the text.
        bool found = m > 0 && at + m <= n && same_blind(s + at, sub_s, m) &&
                     (is_word != QV_YES || at + m == n || is_blank(s[at + m]));
        if (!found) {
            i++;
            continue;
        }
        if (out != NULL) out[count] = (int)(is_end == QV_YES ? at + m - 1 : at);
        count++;
        // The walk goes on behind the match, so matches do not overlap: "--" is found in "----" at
        // 0 and 2. The comment state was already updated at the first character, so the jump does
        // not lose it.
        i = at + m + (is_word == QV_YES && at + m < n ? 1 : 0);
    }
    return count;
}

// Scans twice, first to count and then to fill an array of exactly that size. The old array is
// freed and the cursor goes back to 0, so one MY_ARRAY can serve several searches, as selects does
// in _f_cut_with.
void f_get_string_positions(const char *s, const char *sub_s, unsigned int is_word, unsigned int is_end,
                            MY_ARRAY *positions)
{
    int count = _f_scan_positions(s, sub_s, is_word, is_end, NULL);
    free(positions->ints);
    positions->ints = (int *)f_calloc_ok(1, sizeof(int) * (size_t)count);
    positions->len = _f_scan_positions(s, sub_s, is_word, is_end, positions->ints);
    positions->pos = 0;
}

// Looks only at the pair the two cursors stand on, so f_set_pos has to be called for i first. Both
// ends belong to the range; with either list used up the answer is QV_NO.
unsigned int f_is_between(int i, MY_ARRAY *starts, MY_ARRAY *ends)
{
    if (starts->pos >= starts->len || ends->pos >= ends->len) return QV_NO;
    return (starts->ints[starts->pos] <= i && i <= ends->ints[ends->pos]) ? QV_YES : QV_NO;
}

// Moves the cursors to the pair that can contain pos. They only go forward, so callers reset them
// to 0 and pass rising positions. With starts {3} and ends {1, 8}, pos 5 skips the end at 1 and
// stays on 3..8, while pos 9 moves past the pair. A start with no end behind it forms no pair.
void f_set_pos(int pos, MY_ARRAY *starts, MY_ARRAY *ends)
{
    while (starts->pos < starts->len && starts->ints[starts->pos] <= pos) {
        int start = starts->ints[starts->pos];
        while (ends->pos < ends->len && ends->ints[ends->pos] <= start) ends->pos++;
        if (ends->pos < ends->len && ends->ints[ends->pos] >= pos) return;
        starts->pos++;
    }
}

// Joins the text of all the ranges, boundary positions included, and stops at the first last_char
// met inside a range. The caller owns the returned string.
char *f_get_between(const char *SQL, MY_ARRAY *starts, MY_ARRAY *ends, char last_char)
{
    std::string out;
    starts->pos = ends->pos = 0;
    for (int i = 0; SQL[i] != 0; i++) {
        f_set_pos(i, starts, ends);
        if (f_is_between(i, starts, ends) != QV_YES) continue;
        if (SQL[i] == last_char) break;
        out += SQL[i];
    }
    return f_low_init_string(out.c_str());
}

// Compacts the text in place: kept never passes i, so no character is overwritten before it is
// read. The positions in both lists refer to the old text and no longer fit afterwards.
void f_delete_between(char *SQL, MY_ARRAY *starts, MY_ARRAY *ends)
{
    int kept = 0;
    starts->pos = ends->pos = 0;
    for (int i = 0; SQL[i] != 0; i++) {
        f_set_pos(i, starts, ends);
        if (f_is_between(i, starts, ends) != QV_YES) SQL[kept++] = SQL[i];
    }
    SQL[kept] = 0;
}

// Takes the half-open range start..end, so end itself stays. With remove, "with a select" cut from
// 0 to 7 returns "with a " and leaves "select"; the extra byte moved is the terminating zero.
char *f_substr(char *SQL, int start, int end, unsigned int remove)
{
    QV_ASSERT(0 <= start && start <= end && (size_t)end <= strlen(SQL));
    char *piece = f_low_init_string(std::string(SQL + start, (size_t)(end - start)).c_str());
    if (remove == QV_YES) memmove(SQL + start, SQL + end, strlen(SQL + end) + 1);
    return piece;
}

// A clone borrows the text and block lists of its parent and must not outlive it. Only
// used_in_select and pos_to_pos_in_where are its own, so each clone marks blocks without touching
// the others.
PRE_PARSE *f_pre_parse_factory(PRE_PARSE *parent)
{
    PRE_PARSE *pp = (PRE_PARSE *)f_calloc_ok(1, sizeof(PRE_PARSE));
    pp->is_clone = QV_NO;
    if (parent == NULL) return pp;
    pp->is_clone = QV_YES;
    pp->sql = parent->sql;
    pp->with_sqls_len = parent->with_sqls_len;
    pp->with_sqls = parent->with_sqls;
    pp->with_names = parent->with_names;
    pp->with_fn_ress = parent->with_fn_ress;
    pp->has_exclamations = parent->has_exclamations;
    pp->used_in_select = (char *)f_calloc_ok(1, (size_t)pp->with_sqls_len);
    pp->pos_to_pos_in_where = (int *)f_calloc_ok(1, sizeof(int) * (size_t)pp->with_sqls_len);
    for (int k = 0; k < pp->with_sqls_len; k++) pp->pos_to_pos_in_where[k] = -1;
    return pp;
}

// A clone frees just its own two arrays and the record; the text, the blocks and their results go
// with the record that is not a clone.
void f_pre_parse_drop(PRE_PARSE *pre_parse, unsigned int *pL_closed)
{
    if (pre_parse == NULL) return;
    if (pre_parse->is_clone != QV_YES) {
        f_low_free_string(pre_parse->sql);
        for (int k = 0; k < pre_parse->with_sqls_len; k++) {
            f_low_free_string(pre_parse->with_sqls[k]);
            f_low_free_string(pre_parse->with_names[k]);
            if (pre_parse->with_fn_ress[k] != NULL)
                entry_hooks.drop_fn_res(pre_parse->with_fn_ress[k], pL_closed);
        }
        free(pre_parse->with_sqls);
        free(pre_parse->with_names);
        free(pre_parse->with_fn_ress);
        free(pre_parse->has_exclamations);
    }
    free(pre_parse->used_in_select);
    free(pre_parse->pos_to_pos_in_where);
    free(pre_parse);
}

/* the name of a block: the first word between the previous block and its "(" */
static char *_f_block_name(const char *sql, int from, int to)
{
    while (from < to && (is_blank(sql[from]) || sql[from] == ',' || sql[from] == ')')) from++;
    int end = from;
    while (end < to && !is_blank(sql[end]) && sql[end] != ',' && sql[end] != ')') end++;
    // Only the first word counts, so "a as " gives "a". For a second block the text begins behind
    // the previous ")", as in ", b as ", and the comma is skipped to reach "b". With no word there
    // the name is empty.
    std::string name(sql + from, (size_t)(end - from));
    for (char &c : name) c = f_char_lowercase(c);
    return f_low_init_string(name.c_str());
}

/* Walks the parentheses in text order; fills the block lists when pp is given.
 * Returns the number of blocks, or -1 for a ")" with no open block. */
static int _f_walk_blocks(const MY_ARRAY *opens, const MY_ARRAY *closes, PRE_PARSE *pp)
{
    int depth = 0, oi = 0, ci = 0, blocks = 0, open_at = 0, prev_end = 0;
    for (int seen = 0; seen < MAX_WITH_PARENTHESES && (oi < opens->len || ci < closes->len); seen++) {
        // Merges the two sorted lists, taking whichever parenthesis comes first in the text.
        if (oi < opens->len && (ci >= closes->len || opens->ints[oi] < closes->ints[ci])) {
            if (depth++ == 0) open_at = opens->ints[oi];
            oi++;
            continue;
        }
        if (depth == 0) return -1;
        int close_at = closes->ints[ci++];
        // An inner ")" ends no block: in "a as (select f(1))" only the last one brings depth back
        // to 0.
        if (--depth != 0) continue;
        // For " a as (select 1)" the outer parentheses are at 6 and 15, so the body is the 8
        // characters from 7, "select 1".
        if (pp != NULL) {
            pp->with_names[blocks] = _f_block_name(pp->sql, prev_end, open_at);
            pp->with_sqls[blocks] = f_low_init_string(
                std::string(pp->sql + open_at + 1, (size_t)(close_at - open_at - 1)).c_str());
        }
        blocks++;
        prev_end = close_at + 1;
    }
    return blocks;
}

// Walks the parentheses once to count and check, then again to fill the arrays. Unbalanced or
// absent parentheses give 146, and the block lists are then left unset.
static unsigned int _f_get_blocks(PRE_PARSE *pp)
{
    MY_ARRAY *opens = f_my_array_factory(), *closes = f_my_array_factory();
    f_get_string_positions(pp->sql, "(", QV_NO, QV_NO, opens);
    f_get_string_positions(pp->sql, ")", QV_NO, QV_NO, closes);
    int count = -1;
    // Equal counts do not prove correct order: "())(" passes this test and is refused by the walk,
    // which meets its second ")" at depth 0.
    if (opens->len == closes->len && opens->len > 0 && closes->ints[0] > opens->ints[0])
        count = _f_walk_blocks(opens, closes, NULL);
    if (count >= 0) {
        pp->with_sqls_len = count;
        pp->with_sqls = (char **)f_calloc_ok(1, sizeof(char *) * (size_t)count);
        pp->with_names = (char **)f_calloc_ok(1, sizeof(char *) * (size_t)count);
        pp->with_fn_ress = (struct fn_result **)f_calloc_ok(1, sizeof(struct fn_result *) * (size_t)count);
        pp->has_exclamations = (char *)f_calloc_ok(1, (size_t)count);
        pp->used_in_select = (char *)f_calloc_ok(1, (size_t)count);
        pp->pos_to_pos_in_where = (int *)f_calloc_ok(1, sizeof(int) * (size_t)count);
        for (int k = 0; k < count; k++) pp->pos_to_pos_in_where[k] = -1;
        _f_walk_blocks(opens, closes, pp);
    }
    f_my_array_drop(opens);
    f_my_array_drop(closes);
    return count < 0 ? 146 : 0;
}

/* removes in place every block from `start` to the `end` after it, both included */
static void _f_remove_blocks(char *SQL, const char *start, const char *end, unsigned int end_at_last)
{
    MY_ARRAY *starts = f_my_array_factory(), *ends = f_my_array_factory();
    f_get_string_positions(SQL, start, QV_NO, QV_NO, starts);
    if (starts->len > 0) {
        f_get_string_positions(SQL, end, QV_NO, end_at_last, ends);
        f_delete_between(SQL, starts, ends);
    }
    f_my_array_drop(starts);
    f_my_array_drop(ends);
}

/* cuts "with ... " up to the last select word out of SQL into pp->sql */
static unsigned int _f_cut_with(char *SQL, PRE_PARSE *pp)
{
    MY_ARRAY *withs = f_my_array_factory(), *selects = f_my_array_factory();
    unsigned int err = 0;
    f_get_string_positions(SQL, "with", QV_YES, QV_NO, withs);
    if (withs->len > 0) {
        f_get_string_positions(SQL, "select", QV_YES, QV_NO, selects);
        // select_slow is searched for only when the text has no select word.
        if (selects->len == 0) f_get_string_positions(SQL, "select_slow", QV_YES, QV_NO, selects);
    }
    if (withs->len > 0 && selects->len > 0 && selects->ints[selects->len - 1] > withs->ints[0]) {
        // For "with a as (select 1) select * from a" the cut runs from 0 to 21: SQL becomes
        // "select * from a" and pp->sql " a as (select 1) ".
        char *part = f_substr(SQL, withs->ints[0], selects->ints[selects->len - 1], QV_YES);
        pp->sql = f_low_init_string(part + strlen("with"));
        f_low_free_string(part);
        err = _f_get_blocks(pp);
    }
    f_my_array_drop(withs);
    f_my_array_drop(selects);
    return err;
}

void f_pre_parse(char *SQL, PRE_PARSE *pre_parse, unsigned int *perr_code, QV_TAG *qv_tag)
{
    // The hint is itself a "--" comment, so it has to be read before comments are removed. They in
    // turn go before the WITH cut, because the position search would also find words and
    // parentheses inside them.
    if (qv_tag != NULL) f_qv_tag_read_hint(SQL, qv_tag);
    _f_remove_blocks(SQL, "--", "\n", QV_NO);
    _f_remove_blocks(SQL, "/*", "*/", QV_YES);
    unsigned int err = _f_cut_with(SQL, pre_parse);
    // Written on failure only, so a code already stored there survives a successful pre-parse.
    if (err != 0) *perr_code = err;
}

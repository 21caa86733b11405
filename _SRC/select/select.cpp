/* The select, select_all and select_slow statements: the reply-cache lookup,
 * then the words read clause by clause into a select record (select list,
 * from, function, where, group by, having, callback, export, rownum), the
 * group-by rules, and the hand-over to the query engine. */
#include <cerrno>
#include <cstring>
#include <ctime>

#include "select/select_int.h"

namespace
{

// A clause runs up to the next of these words. "where", "and" and "function" are absent, so a
// where clause takes its conditions joined by "and" as one stretch. Some of the words, such as
// "turbo" and "rules", end a clause but open none: _f_clause then refuses them as invalid.
const char *const CLAUSE_END_WORDS[] = {"create", "all",      "permissions", "turbo", "having",
                                        "rules",  "callback", "cb",          "|",     "cb_buffer",
                                        "cb_c",   "rownum",   "export",      "group"};

bool _is_clause_end(const std::string &w)
{
    for (const char *e : CLAUSE_END_WORDS)
        if (w == e) return true;
    return false;
}

struct parse {
    SELECT *psel = NULL;
    SQL_PARAM *p = NULL;
    std::vector<std::string> w;
    // The next unread word of w. Each clause reader leaves it on the first word it did not use.
    unsigned int i = 0;
    bool from_reached = false;
    bool where_seen = false;
    bool rownum_seen = false;
    bool is_partition_run = false; /* a later run over a partition view (or its child) */
    bool star = false;
    std::string star_table; /* "" every column of the view */
    // The code of the failure, kept here so that a caller can return it after a nested step has
    // reported nonzero.
    unsigned int err = 0;
};

unsigned int _f_fail(parse &ps, unsigned int code, const char *text, const std::string &arg)
{
    // A null text logs nothing. The code is both stored and returned, so a parse step can log,
    // record and return in one statement.
    if (text != NULL) f_log_s(text, arg.c_str(), QV_LOG_GLOBAL, 10);
    ps.err = code;
    return code;
}

/* the first word after position i that ends a clause, or the end */
unsigned int _f_clause_end(parse &ps, unsigned int i)
{
    while (i < ps.w.size() && !_is_clause_end(ps.w[i])) i++;
    return i;
}

/* ---- select list */

/* end of one item: the first "as", "," or "from" outside parentheses */
unsigned int _f_item_end(parse &ps, unsigned int i, unsigned int *pend)
{
    // The depth keeps separators inside a call from ending the item: in "f ( a , b ) as x" the
    // comma is at depth 1, and the item ends at "as".
    int depth = 0;
    for (; i < ps.w.size(); i++) {
        const std::string &x = ps.w[i];
        if (depth == 0 && (x == "as" || x == "," || x == "from")) {
            *pend = i;
            return 0;
        }
        if (x == "(") depth++;
        // A closing parenthesis with none open fails at once; a negative depth would hide the
        // separators that follow.
        if (x == ")" && --depth < 0) return _f_fail(ps, QV_ERR_UNOPENED_PAREN, NULL, "");
    }
    return _f_fail(ps, depth > 0 ? QV_ERR_UNCLOSED_PAREN : QV_ERR_SELECT_LIST_UNFINISHED, NULL, "");
}

unsigned int _f_add_column(parse &ps, unsigned int a, unsigned int b)
{
    SELECT *psel = ps.psel;
    unsigned int is_exp = QV_NO, err = 0;
    // The formula lands at position sel_col_count, which is not raised here: the caller first
    // reads the text back from there for the alias and then raises the count.
    if (f_check_formula(psel, a, b, &is_exp, &err) != QV_YES) return _f_fail(ps, err, NULL, "");
    return 0;
}

unsigned int _f_select_list(parse &ps)
{
    SELECT *psel = ps.psel;
    // On success i is left on "from", which _f_from steps over.
    for (;;) {
        if (ps.i >= ps.w.size()) return _f_fail(ps, QV_ERR_SELECT_LIST_UNFINISHED, NULL, "");
        const std::string &x = ps.w[ps.i];
        if (x == "from") return 0;
        // A table star is three words, such as "sales", "." and "*", and counts only when the
        // first names a known table; otherwise the words are read as an ordinary item.
        bool table_star = ps.i + 2 < ps.w.size() && ps.w[ps.i + 1] == "." && ps.w[ps.i + 2] == "*" &&
                          f_get_table_by_name(x.c_str()) != NULL;
        if (x == "*" || table_star) {
            // Only noted here: _f_from adds the columns, so they follow the items listed before
            // the star. Nothing but "from" may come after it.
            ps.star = true;
            ps.star_table = table_star ? x : "";
            ps.i += table_star ? 3 : 1;
            if (ps.i >= ps.w.size()) return _f_fail(ps, QV_ERR_SELECT_LIST_UNFINISHED, NULL, "");
            if (ps.w[ps.i] != "from") return _f_fail(ps, QV_ERR_FROM_AFTER_SELECT_LIST, NULL, "");
            return 0;
        }
        unsigned int end = 0;
        if (_f_item_end(ps, ps.i, &end) != 0) return ps.err;
        if (_f_add_column(ps, ps.i, end) != 0) return ps.err;
        // Without "as" the column is called by its own formula text.
        std::string alias = f_sel_text(psel->psel_col_pos_to_formula, psel->sel_col_count);
        if (ps.w[end] == "as") {
            // Both the alias and a word after it must exist, since the word at end is read next.
            // For "a as x from v" with a at 0, end goes from 1 to 3.
            if (end + 2 >= ps.w.size()) return _f_fail(ps, QV_ERR_SELECT_LIST_UNFINISHED, NULL, "");
            alias = ps.w[end + 1];
            end += 2;
        }
        f_cell_array_put_string(psel->psel_col_pos_to_alias, psel->sel_col_count, alias.c_str());
        psel->sel_col_count++;
        ps.i = end;
        if (ps.w[ps.i] == ",") {
            ps.i++;
            continue;
        }
        if (ps.w[ps.i] != "from") return _f_fail(ps, QV_ERR_FROM_AFTER_SELECT_LIST, NULL, "");
        return 0;
    }
}

/* ---- from */

void _f_add_plain_column(SELECT *psel, const std::string &name)
{
    unsigned int c = psel->sel_col_count++;
    f_cell_array_put_string(psel->psel_col_pos_to_formula, c, name.c_str());
    f_cell_array_put_string(psel->psel_col_pos_to_alias, c, name.c_str());
    // QV_NOT_EXP in place of a Lua formula marks a plain column: _f_is_plain tests for it, and
    // f_result_formulas skips such columns.
    f_cell_array_put_string(psel->psel_col_pos_to_lua_formula, c, QV_NOT_EXP);
    f_sel_put_int(psel->sel_col_pos_to_op2, c, 7);
}

void _f_star_columns(parse &ps)
{
    VIEW *view = ps.psel->pview;
    if (view == QV_NO_VIEW_OBJ) return;
    // Lets a table star also match partition tables, whose names start with the table name and
    // this mark: "sales.*" takes "sales" and names starting with "sales_#partition#_", but not
    // "sales2". The rfind at position 0 below is a starts-with test.
    std::string partition_prefix = ps.star_table + "_#partition#_";
    unsigned int n = f_view_table_count(view);
    for (unsigned int t = 0; t < n; t++) {
        TABLE *table = f_get_table_from_view(view, t);
        std::string name = table->table_name;
        if (!ps.star_table.empty() && name != ps.star_table && name.rfind(partition_prefix, 0) != 0) continue;
        for (unsigned int c = 0; c < table->col_count; c++)
            _f_add_plain_column(ps.psel, f_column_name(table, c));
    }
}

/* WITH names after the view: "," NAME pairs */
unsigned int _f_with_names(parse &ps)
{
    PRE_PARSE *pre = ps.psel->pre_parse;
    bool has_with = pre != NULL && pre->with_sqls_len > 0;
    // A comma with no word after it ends the loop and is refused later by _f_clause as an invalid
    // word.
    while (ps.i + 1 < ps.w.size() && ps.w[ps.i] == ",") {
        std::string name = ps.w[ps.i + 1];
        ps.i += 2;
        if (!has_with) {
            if (ps.psel->pwhere != NULL) continue; /* a child run: the names were read by the first run */
            return _f_fail(ps, QV_ERR_UNKNOWN_WITH_NAME, "with name : %s", name);
        }
        // A trailing ! asks for the negation of the block, and * stands for all blocks, so "*!"
        // negates them all.
        bool negated = !name.empty() && name.back() == '!';
        if (negated) name.pop_back();
        bool found = false;
        for (int b = 0; b < pre->with_sqls_len; b++) {
            if (name != "*" && name != pre->with_names[b]) continue;
            // Both marks are read again by _f_with_conditions, which turns the block into a
            // condition.
            pre->used_in_select[b] = 'y';
            pre->has_exclamations[b] = negated ? 'y' : 'n';
            found = true;
        }
        if (!found) return _f_fail(ps, QV_ERR_UNKNOWN_WITH_NAME, "with name : %s", name);
    }
    return 0;
}

unsigned int _f_from(parse &ps)
{
    SELECT *psel = ps.psel;
    ps.from_reached = true;
    // The position is -1 when the statement has no view object.
    f_select_set_view_pos(psel, psel->pview == QV_NO_VIEW_OBJ ? -1 : (int)psel->pview->view_pos);
    ps.i++; /* the view name, already resolved */
    if (ps.star) _f_star_columns(ps);
    ps.i++;
    return _f_with_names(ps);
}

/* ---- clauses */

unsigned int _f_where_clause(parse &ps)
{
    SELECT *psel = ps.psel;
    // "and" opens a where clause too, so after an earlier where it is refused as a second one.
    if (ps.where_seen)
        return _f_fail(ps, QV_ERR_INVALID_CLAUSE_WORD, "second where clause : %s", ps.w[ps.i - 1]);
    ps.where_seen = true;
    unsigned int end = _f_clause_end(ps, ps.i), err = 0;
    if (psel->pwhere == NULL) {
        psel->pwhere = f_where(psel, ps.i, end, psel->pre_parse, &err);
        if (psel->pwhere == NULL) return _f_fail(ps, err, NULL, "");
    } else { /* a child run: its view's positions onto the first run's conditions */
        WHERE *fresh = f_where(psel, ps.i, end, NULL, &err);
        if (fresh == NULL) return _f_fail(ps, err, NULL, "");
        // Condition k of both wheres comes from the same words, so the table position can be taken
        // over by index; the shorter length bounds the loop. Both done marks go back to 'n' so
        // that what the earlier run did for its own view does not count for this one.
        for (unsigned int k = 0; k < fresh->where_len && k < psel->pwhere->where_len; k++) {
            COL_INFO *to = f_col_infos_get(psel->pwhere->where_col_pos_to_infos_run, k);
            to->tab_pos = f_col_infos_get(fresh->where_col_pos_to_infos_run, k)->tab_pos;
            to->before_select_done_yn = to->after_select_done_yn = 'n';
        }
        // The second where served only to look up positions; the first run's where stays in use
        // and is the one recorded below.
        f_drop_where(fresh);
    }
    psel->where_pos = psel->pwhere->where_pos;
    ps.i = end;
    return 0;
}

unsigned int _f_group_by(parse &ps)
{
    SELECT *psel = ps.psel;
    if (ps.i >= ps.w.size() || ps.w[ps.i] != "by") return _f_fail(ps, QV_ERR_BY_EXPECTED, NULL, "");
    if (psel->pgby != NULL) return _f_fail(ps, QV_ERR_INVALID_CLAUSE_WORD, "second group by : %s", "group");
    // The word at i is "by", so the search and the columns start one further.
    unsigned int end = _f_clause_end(ps, ps.i + 1), err = 0;
    psel->pgby = f_gby(psel, ps.i + 1, end, &err);
    if (psel->pgby == NULL) return _f_fail(ps, err, NULL, "");
    psel->gby_pos = psel->pgby->gby_pos;
    ps.i = end;
    return 0;
}

unsigned int _f_having(parse &ps)
{
    SELECT *psel = ps.psel;
    int depth = 0;
    unsigned int end = ps.i;
    // A comma inside parentheses belongs to a call; one outside ends the condition.
    for (; end < ps.w.size() && !_is_clause_end(ps.w[end]) && !(depth == 0 && ps.w[end] == ","); end++) {
        if (ps.w[end] == "(") depth++;
        if (ps.w[end] == ")" && --depth < 0) return _f_fail(ps, QV_ERR_UNOPENED_PAREN, NULL, "");
    }
    if (depth > 0) return _f_fail(ps, QV_ERR_UNCLOSED_PAREN, NULL, "");
    if (_f_add_column(ps, ps.i, end) != 0) return ps.err;
    std::string alias = f_sel_text(psel->psel_col_pos_to_formula, psel->sel_col_count);
    f_cell_array_put_string(psel->psel_col_pos_to_alias, psel->sel_col_count, alias.c_str());
    // The condition is stored as one more select column after the listed ones, and
    // having_col_count tells them apart: 3 listed columns and 1 condition make sel_col_count 4, of
    // which 3 are shown.
    psel->sel_col_count++;
    psel->having_col_count++;
    ps.i = end;
    return 0;
}

/* N of the words "(", N, ")" at position i, or -1 */
int _f_paren_count(parse &ps, unsigned int i)
{
    // -1 means that the shape is wrong. A word that is no number gives 0 through atoi, so a caller
    // that needs a real count must ask for more than 0.
    if (i + 2 >= ps.w.size() || ps.w[i] != "(" || ps.w[i + 2] != ")") return -1;
    return atoi(ps.w[i + 1].c_str());
}

unsigned int _f_callback(parse &ps, const std::string &opener)
{
    SELECT *psel = ps.psel;
    // Doubled openers such as "| cb" are skipped, so that they do not become part of the callback
    // text.
    while (ps.i < ps.w.size() && (ps.w[ps.i] == "callback" || ps.w[ps.i] == "cb" || ps.w[ps.i] == "|"))
        ps.i++;
    unsigned int first = ps.i;
    std::string text;
    // All remaining words are taken, so nothing after a callback is read as a clause: it has to
    // come last in the statement.
    for (; ps.i < ps.w.size(); ps.i++) text += ps.w[ps.i] + " ";
    if (opener != "cb_c") {
        psel->has_callback = QV_YES;
        psel->pcallback = f_low_init_string(text.c_str());
        // "limit ( 10 )" is four words and sets callback_limit to 10; the words also stay in the
        // callback text.
        if (ps.w.size() - first >= 4 && ps.w[first] == "limit")
            psel->callback_limit = _f_paren_count(ps, first + 1);
        return 0;
    }
    std::string kind = first < ps.w.size() ? ps.w[first] : "";
    // 't' and 'b' later drive the top or bottom filter of the result lines. An unknown kind
    // becomes '?' and is no error here.
    psel->cb_c_type = kind == "top"      ? 't'
                      : kind == "bottom" ? 'b'
                      : kind == "export" ? 'e'
                      : kind == "count"  ? 'c'
                                         : '?';
    if (psel->cb_c_type == 't' || psel->cb_c_type == 'b') {
        // "top ( 5 )" gives 't' and 5. A missing or malformed count comes back as -1 and is
        // refused together with zero.
        psel->cb_c_count = _f_paren_count(ps, first + 1);
        if (psel->cb_c_count <= 0) return _f_fail(ps, QV_ERR_CB_C_COUNT, NULL, "");
    }
    return 0;
}

unsigned int _f_export(parse &ps)
{
    SELECT *psel = ps.psel;
    static const char *const steps[] = {"to", "tmp_file", "("};
    static const unsigned int codes[] = {QV_ERR_EXPORT_TO_EXPECTED, QV_ERR_EXPORT_TMP_FILE_EXPECTED,
                                         QV_ERR_OPEN_PAREN_EXPECTED};
    // Each expected word has its own error code, so the user learns which one is missing. After
    // the three steps i stands on the file name.
    for (unsigned int s = 0; s < 3; s++, ps.i++)
        if (ps.i >= ps.w.size() || ps.w[ps.i] != steps[s]) return _f_fail(ps, codes[s], NULL, "");
    if (ps.i + 1 >= ps.w.size() || ps.w[ps.i + 1] != ")") return _f_fail(ps, QV_ERR_UNCLOSED_PAREN, NULL, "");
    std::string name;
    for (char c : ps.w[ps.i])
        if (c != '"') name += c;
    f_remove_quotes_string(&name[0]);
    // The call above edits the characters in place, so the string's length is brought back to
    // where the text now ends.
    name.resize(strlen(name.c_str()));
    ps.i += 2;
    unsigned int err = f_export_open(psel, name.c_str());
    return err != 0 ? _f_fail(ps, err, NULL, "") : 0;
}

/* a row number: whole word, base prefixes, below 2^31 */
unsigned int _f_row_number(parse &ps, const std::string &word, unsigned int *pn)
{
    char *end = NULL;
    // strtoull sets errno on overflow but does not clear it, so a value left by an earlier call
    // would look like a failure.
    errno = 0;
    // Base 0 reads "0x10" as 16 and "010" as 8. The minus sign is tested separately because
    // strtoull accepts it and wraps the value.
    unsigned long long v = strtoull(word.c_str(), &end, 0);
    if (word.empty() || word[0] == '-' || *end != '\0' || errno != 0 || v >= 2147483648ULL)
        return _f_fail(ps, QV_ERR_INVALID_NUMBER, "  -> invalid number : %s ", word);
    // Statements count rows from 1 and the record counts from 0: "5" is stored as 4, and 0 has no
    // counterpart.
    if (v == 0) return _f_fail(ps, QV_ERR_ROWNUM_START, NULL, "");
    *pn = (unsigned int)v - 1;
    return 0;
}

unsigned int _f_rownum(parse &ps)
{
    SELECT *psel = ps.psel;
    if (ps.i >= ps.w.size() || ps.w[ps.i] != "between")
        return _f_fail(ps, QV_ERR_ROWNUM_BETWEEN_EXPECTED, NULL, "");
    if (ps.i + 1 >= ps.w.size()) return _f_fail(ps, QV_ERR_INVALID_NUMBER, "  -> invalid number : %s ", "");
    if (_f_row_number(ps, ps.w[ps.i + 1], &psel->between1) != 0) return ps.err;
    if (ps.i + 2 >= ps.w.size() || ps.w[ps.i + 2] != "and") return _f_fail(ps, QV_ERR_AND_EXPECTED, NULL, "");
    if (ps.i + 3 >= ps.w.size()) return _f_fail(ps, QV_ERR_INVALID_NUMBER, "  -> invalid number : %s ", "");
    if (_f_row_number(ps, ps.w[ps.i + 3], &psel->between2) != 0) return ps.err;
    ps.i += 4;
    if (psel->between2 < psel->between1) return _f_fail(ps, QV_ERR_ROWNUM_REVERSED, NULL, "");
    if (ps.is_partition_run) {
        /* the rows are the view's own and its own run read them: a run over a
         * partition view, which holds other rows, reads none (a first row past
         * the last); the view's refresh-online child holds the view's rows */
        psel->between1 = 1;
        psel->between2 = 0;
        psel->has_between = QV_YES;
        ps.rownum_seen = true;
        return 0;
    }
    // Rows start at IVAL_FIRST, so a view whose count is IVAL_FIRST + 10 has rows 0 to 9. "between
    // 5 and 50" becomes 4 to 49, and the end is cut to 9; a start past the last row is an error
    // instead.
    unsigned int r = psel->pview == QV_NO_VIEW_OBJ ? 0 : f_get_irel_count(psel->pview);
    // Widened to 64 bits so that adding IVAL_FIRST cannot wrap.
    if ((uint64_t)psel->between1 + IVAL_FIRST >= r) return _f_fail(ps, QV_ERR_ROWNUM_BEYOND_VIEW, NULL, "");
    if ((uint64_t)psel->between2 + IVAL_FIRST >= r) {
        // This cannot go below zero: the test on between1 has already shown that r is above
        // IVAL_FIRST.
        psel->between2 = r - IVAL_FIRST - 1;
        f_log("  -> between2 too big, replaced by : %s ", (int)psel->between2, QV_LOG_GLOBAL, 10);
    }
    psel->has_between = QV_YES;
    ps.rownum_seen = true;
    return 0;
}

unsigned int _f_function(parse &ps)
{
    SELECT *psel = ps.psel;
    if (ps.i >= ps.w.size()) return _f_fail(ps, QV_ERR_SELECT_LIST_UNFINISHED, NULL, "");
    std::string name = ps.w[ps.i];
    // start is the word after the name and end is the closing parenthesis; without parentheses the
    // two are equal, an empty range.
    int start = (int)ps.i + 1, end = start;
    ps.i++;
    if (ps.i < ps.w.size() && ps.w[ps.i] == "(") {
        while (ps.i < ps.w.size() && ps.w[ps.i] != ")") ps.i++;
        end = (int)ps.i;
        ps.i++;
    }
    unsigned int err = 0;
    if (select_hooks.get_fn != NULL) select_hooks.get_fn(psel, &name[0], psel->pSQL_WORDS, start, end, &err);
    // Success is judged by fn_res alone, so with no hook installed the function is refused unless
    // the record already carries one.
    if (psel->fn_res == NULL) return _f_fail(ps, QV_ERR_FUNCTION_UNBOUND, "function : %s", name);
    return 0;
}

/* the word at i opens a clause, which is then read */
unsigned int _f_clause(parse &ps)
{
    SELECT *psel = ps.psel;
    // i moves past the opener first, so each reader starts at the word after its keyword, and the
    // loop in _f_parse advances with every call.
    std::string opener = ps.w[ps.i++];
    if (opener == "function") return _f_function(ps);
    if (opener == "where" || opener == "and") return _f_where_clause(ps);
    if (opener == "group") return _f_group_by(ps);
    if (opener == "having") return _f_having(ps);
    if (opener == "export") return _f_export(ps);
    if (opener == "rownum") return _f_rownum(ps);
    if (opener == "callback" || opener == "cb" || opener == "|" || opener == "cb_buffer" ||
        opener == "cb_c") {
        // The buffered form differs only by this mark; its text is then read like that of a plain
        // callback.
        if (opener == "cb_buffer") psel->is_cb_buffer_yn = 'y';
        if (opener == "cb_c") psel->cb_c_type = '?';
        return _f_callback(ps, opener);
    }
    return _f_fail(ps, QV_ERR_INVALID_CLAUSE_WORD, "invalid word : %s", opener);
}

/* ---- the group-by rules after the last word */

bool _f_is_plain(SELECT *psel, unsigned int c)
{
    return f_sel_text(psel->psel_col_pos_to_lua_formula, c) == QV_NOT_EXP;
}

unsigned int _f_resolve_column(SELECT *psel, unsigned int c, COL_INFO *info)
{
    // A writable copy, since the lookup takes a char *. The info is filled for the caller, who
    // must drop it or move it into a record; callers drop it after a failed lookup too.
    std::string name = f_sel_text(psel->psel_col_pos_to_formula, c);
    f_info_init(info);
    return is_column_in_view_select(&name[0], psel->pview, NULL, psel->is_max_perf, psel, info);
}

unsigned int _f_grouped_columns(parse &ps)
{
    SELECT *psel = ps.psel;
    // Having conditions sit behind the shown columns, so this bound keeps them out of the group-by
    // checks.
    unsigned int shown = psel->sel_col_count - psel->having_col_count;
    // Operators without a group by imply one over the plain columns: "select country, sum(amount)"
    // groups by country.
    if (psel->pgby == NULL && psel->op_col_count > 0 && psel->sel_col_count > 0) {
        std::vector<std::string> words;
        for (unsigned int c = 0; c < shown; c++) {
            if (!_f_is_plain(psel, c)) continue;
            if (!words.empty()) words.push_back(",");
            words.push_back(f_sel_text(psel->psel_col_pos_to_formula, c));
        }
        unsigned int err = 0;
        psel->pgby = f_gby_words(psel, words, &err);
        if (psel->pgby == NULL) return _f_fail(ps, err, NULL, "");
    }
    for (unsigned int c = 0; c < shown; c++) {
        if (!_f_is_plain(psel, c)) continue;
        COL_INFO info;
        unsigned int ok = _f_resolve_column(psel, c, &info);
        std::string name = f_sel_text(psel->psel_col_pos_to_formula, c);
        if (ok != QV_YES) {
            f_col_info_drop(&info);
            // The one column position marked as ignored may stay unresolved without failing the
            // statement.
            if ((int)c == psel->sel_col_pos_ignored) continue;
            return _f_fail(ps, QV_ERR_UNKNOWN_COLUMN, "column : %s #2.1", name);
        }
        int g = -1;
        for (unsigned int k = 0; k < psel->pgby->gby_col_count && g < 0; k++) {
            COL_INFO *gi = f_col_infos_get(psel->pgby->pgby_col_pos_to_infos, k);
            // The same column means the same table position, column position and name. A plain
            // column outside the group by is refused, as it would have no single value per group.
            if (gi->tab_pos == info.tab_pos && gi->col_pos == info.col_pos && gi->col_name != NULL &&
                info.col_name != NULL && strcmp(gi->col_name, info.col_name) == 0)
                g = (int)k;
        }
        f_col_info_drop(&info);
        if (g < 0) return _f_fail(ps, QV_ERR_COLUMN_NOT_GROUPED, "column : %s #3.1", name);
        // Maps the shown column to its place in the group by: "select b, a" with "group by a, b"
        // stores 1 and then 0.
        f_sel_put_int(psel->psel_gby_col_pos_to_gby_col_pos, psel->sel_gby_col_count++, g);
    }
    return 0;
}

unsigned int _f_detail_columns(parse &ps)
{
    SELECT *psel = ps.psel;
    // Without operators and group by, the columns are shared out by type. For name, amount and
    // city, with amount a number, name and city become group-by columns 0 and 1 and amount becomes
    // operator column 0.
    psel->no_group_by = QV_YES;
    unsigned int err = 0;
    // Starts as a group by over no words; the loop below adds its columns one by one.
    psel->pgby = f_gby_words(psel, {}, &err);
    if (psel->pview == QV_NO_VIEW_OBJ) return 0;
    for (unsigned int c = 0; c < psel->sel_col_count; c++) {
        if (f_sel_int(psel->sel_col_pos_to_op2, c) == 21) continue;
        COL_INFO info;
        std::string name = f_sel_text(psel->psel_col_pos_to_formula, c);
        if (_f_resolve_column(psel, c, &info) != QV_YES) {
            f_col_info_drop(&info);
            return _f_fail(ps, QV_ERR_UNKNOWN_COLUMN, "column : %s #2", name);
        }
        COL_TYPE *ct = f_get_col_type(info.tab_pos, info.col_pos);
        if (ct != NULL && ct->is_number == QV_YES) { /* a number column becomes a sum */
            unsigned int oc = psel->op_col_count++;
            COL_INFO *oi = f_col_infos_get(psel->pop_col_pos_to_infos, oc);
            // The slot's old content is dropped before info is copied over it. What info points to
            // then belongs to the slot, so info itself is not dropped on this path.
            f_col_info_drop(oi);
            *oi = info;
            oi->op = 0;
            oi->lua_var = f_low_init_string("toto");
            f_sel_put_int(psel->pop_col_pos_to_op2, oc, 7);
            f_cell_array_put_string(psel->pop_col_pos_to_text, oc, ("detail(" + name + ")").c_str());
            // Formula and operand must use the same variable name: the column now reads its number
            // under the lua_var set above, from the operator position stored in its cell.
            f_cell_array_put_string(psel->psel_col_pos_to_formula, c, "toto");
            f_cell_array_put_string(psel->psel_col_pos_to_lua_formula, c, "toto");
            f_cell_array_put_u_int(psel->psel_col_pos_to_op_col_pos, c, oc);
            continue;
        }
        COL_INFO *gi = f_col_infos_get(psel->pgby->pgby_col_pos_to_infos, psel->pgby->gby_col_count++);
        // The info moves into the group by in the same way and is not dropped here either.
        f_col_info_drop(gi);
        *gi = info;
    }
    return 0;
}

/* each WITH block used after the view becomes one more condition */
void _f_with_conditions(parse &ps)
{
    SELECT *psel = ps.psel;
    PRE_PARSE *pre = psel->pre_parse;
    if (pre == NULL || pre->with_sqls_len == 0) return;
    if (psel->pwhere == NULL) {
        // An empty word range: the where is made only to hold the WITH blocks.
        psel->pwhere = f_where(psel, 0, 0, pre, &ps.err);
        if (psel->pwhere == NULL) return;
    }
    WHERE *pw = psel->pwhere;
    // A where that is already computed is left alone; a condition added now would not be part of
    // its result.
    if (pw->is_computed == QV_YES) return;
    for (int b = 0; b < pre->with_sqls_len; b++) {
        if (pre->used_in_select == NULL || pre->used_in_select[b] != 'y' || pw->where_len >= pw->val_list_len)
            continue;
        // The blocks go behind the conditions read from the statement, whose positions therefore
        // do not change.
        unsigned int k = pw->where_len++;
        COL_INFO *parse_info = f_col_infos_get(pw->where_col_pos_to_infos_parse, k);
        parse_info->tab_pos = parse_info->col_pos = 4;
        f_sel_put_int(pw->pwhere_col_pos_to_view_pos_parse, k, 4);
        COL_INFO *run = f_col_infos_get(pw->where_col_pos_to_infos_run, k);
        run->tab_pos = QV_WITH_COL_TYPE_POS;
        run->col_pos = 4;
        bool negated = pre->has_exclamations != NULL && pre->has_exclamations[b] == 'y';
        // The same block text serves both forms; only this type tells a negated block from a plain
        // one.
        f_sel_put_int(pw->pwhere_col_pos_to_where_type, k,
                      negated ? WHERE_TYPE_OTHER_VIEW_NOT : WHERE_TYPE_OTHER_VIEW);
        f_cell_array_put_string(pw->pwhere_col_pos_to_text, k, pre->with_sqls[b]);
        f_sel_put_int(pw->pwhere_col_pos_to_is_not, k, (int)QV_NO);
        f_sel_put_int(pw->pwhere_col_pos_to_where_op, k, WHERE_OP_FORMULA);
        pw->pwhere_col_pos_to_with_names[k] = f_low_init_string(pre->with_names[b]);
        // Records which condition the block became, so it can be found again from the block's
        // number.
        if (pre->pos_to_pos_in_where != NULL) pre->pos_to_pos_in_where[b] = (int)k;
    }
}

/* the session learns the view's partition views and refresh-online child once */
void _f_children(parse &ps)
{
    SQL_PARAM *p = ps.p;
    VIEW *view = ps.psel->pview;
    if (p == NULL || p->crov_part_init_done == QV_YES) return;
    // Set before the early returns below, so that those outcomes also stand for the later runs
    // with the same parameters.
    p->crov_part_init_done = QV_YES;
    if (view == QV_NO_VIEW_OBJ) {
        p->is_last = QV_YES;
        return;
    }
    /* a slow select reads the arrays through the view's relation matrix, which an
     * online refresh left behind its table: the statement is refused as out of sync
     * (never answered from the parent's or the child's lines alone) */
    bool refused_slow = ps.psel->is_select_slow_yn == 'y' && view->is_dirty == QV_YES;
    /* a select the engine refuses for the view's images out of date (a refresh of
     * the view alone) answers that refusal, as a view without children does: its
     * partition views and children would answer part of the lines as the whole */
    bool read_slow = ps.psel->is_select_slow_yn == 'y' || ps.psel->has_between == QV_YES;
    if (!read_slow && ps.psel->is_internal != QV_YES && view->is_max_perf_dirty == QV_YES) {
        p->child_refresh_online_view = NULL;
        // Array, count and child are cleared together, so that nothing found earlier can be run
        // for this statement.
        free(p->child_partition_views);
        p->child_partition_views = NULL;
        p->child_partition_views_count = 0;
        p->is_last = QV_YES;
        return;
    }
    p->child_refresh_online_view = refused_slow ? NULL : f_get_child_refresh_online_view(view);
    // Only refresh-online children are collected to be held, not the partition views themselves.
    std::vector<int> held;
    if (p->child_refresh_online_view != NULL) held.push_back((int)p->child_refresh_online_view->view_pos);
    MY_ARRAY *parts = f_get_child_partition_views(view, QV_NO, NULL);
    free(p->child_partition_views);
    p->child_partition_views = NULL;
    p->child_partition_views_count = parts->len;
    if (parts->len > 0) {
        // The array has two halves: partition k is at k and its refresh-online child, or null, at
        // len + k. With 3 partitions, the child of partition 1 is at 4.
        p->child_partition_views = (VIEW **)f_calloc_ok(2 * (size_t)parts->len, sizeof(VIEW *));
        for (int k = 0; k < parts->len; k++) {
            VIEW *part = &GLOBAL_VIEW_LIST[parts->ints[k]];
            VIEW *child = f_get_child_refresh_online_view(part);
            p->child_partition_views[k] = part;
            p->child_partition_views[parts->len + k] = child;
            if (child != NULL) held.push_back((int)child->view_pos);
        }
    }
    f_my_array_drop(parts);
    /* held from now on, so that the clean of old children never drops one before its run */
    f_select_hold_child_views(ps.psel, held.data(), (unsigned int)held.size());
    // QV_YES when neither a child nor a partition view was found, so the run over this view is the
    // only one.
    p->is_last =
        (p->child_refresh_online_view == NULL && p->child_partition_views_count == 0) ? QV_YES : QV_NO;
}

unsigned int _f_parse(parse &ps)
{
    SELECT *psel = ps.psel;
    // Words between the two markers are not part of the select itself; they are skipped together
    // with the closing marker.
    if (!ps.w.empty() && ps.w[0] == "__pre_sql_start__") {
        while (ps.i < ps.w.size() && ps.w[ps.i] != "__pre_sql_end__") ps.i++;
        ps.i++;
    }
    if (ps.i >= ps.w.size()) return _f_fail(ps, QV_ERR_NOT_SELECT, NULL, "");
    const std::string &first = ps.w[ps.i++];
    if (first != "select" && first != "select_all" && first != "select_slow")
        return _f_fail(ps, QV_ERR_NOT_SELECT, NULL, "");
    if (first == "select_all") psel->is_select_all = QV_YES;
    // The select list comes first because _f_from needs to know whether a star was met and then
    // adds its columns behind the listed ones.
    if (_f_select_list(ps) != 0 || _f_from(ps) != 0) return ps.err;
    while (ps.i < ps.w.size())
        if (_f_clause(ps) != 0) return ps.err;
    if (!ps.from_reached) return _f_fail(ps, QV_ERR_SELECT_LIST_UNFINISHED, NULL, "");
    // Tested after the last clause because the two can be written in either order.
    if (ps.where_seen && ps.rownum_seen) return _f_fail(ps, QV_ERR_ROWNUM_WITH_WHERE, NULL, "");
    unsigned int err =
        (psel->pgby != NULL || psel->op_col_count > 0) ? _f_grouped_columns(ps) : _f_detail_columns(ps);
    if (err != 0) return err;
    // _f_grouped_columns makes no group by when there are operators but no select columns; the
    // next line needs one.
    if (psel->pgby == NULL) psel->pgby = f_gby_words(psel, {}, &ps.err);
    psel->gby_pos = psel->pgby->gby_pos;
    _f_children(ps);
    _f_with_conditions(ps);
    // Not simply 0: the group-by fallback and _f_with_conditions report their failures through
    // ps.err.
    return ps.err;
}

void _f_slow_form(SELECT *psel, const std::string &first)
{
    VIEW *v = psel->pview;
    // One of four things is enough to make a select slow: a view without relation rows, the
    // select_slow keyword, a plain select while MAX_PERF_INDEX_ONLY is 'y', or a view name
    // starting with volatile. That setting does not touch select_all. _f_children reads the mark,
    // so it has to be set before the parse.
    bool no_rel = v == QV_NO_VIEW_OBJ || f_get_rel_matrix_irel_count(v->rel_matrix_pos) == 0;
    bool slow = no_rel || first == "select_slow" || (first == "select" && MAX_PERF_INDEX_ONLY == 'y') ||
                strncmp(v->view_name, "volatile", 8) == 0;
    psel->is_select_slow_yn = slow ? 'y' : 'n';
}

/* a failed parse releases the record at once */
SELECT *_f_failed(SELECT *psel, unsigned int err, unsigned int *perr_code)
{
    *perr_code = err;
    f_error_select(psel);
    return NULL;
}

} // namespace

// Returns either a cached record or a new one that the engine has run, or null with the code in
// perr_code. select_words is taken over: a cache hit drops it, otherwise the new record refers to
// it. A given refresh_online_view replaces the view named in the text, which is how the same
// statement runs over a child or partition view.
struct select *f_select(struct cell_array *select_words, SQL_PARAM *p, VIEW *refresh_online_view,
                        struct fn_result *fn_res, struct where *where_already_computed, const char *SQL_ori,
                        unsigned int *perr_code)
{
    *perr_code = 0;
    // Made even when the cache is not asked, because a new record takes the key along.
    char *hash = f_get_hash_from_SQL(select_words, QV_NO, SQL_ori);
    bool no_cache_hint = p->qv_tag != NULL && p->qv_tag->no_cache == QV_YES;
    // A run over a child view has the same text as the first run but covers other lines, so it is
    // never answered from the cache.
    if (CACHE == QV_YES && p->is_internal != QV_YES && refresh_online_view == NULL && !no_cache_hint &&
        SQL_ori != NULL) {
        SELECT *hit = f_get_select_from_hash(hash, SQL_ori, p);
        if (hit != NULL) {
            // A finished record needs no parse, so the key, the words and the pre-parse of this
            // statement are dropped. p->pre_parse is cleared because p lives on and would keep a
            // dangling pointer.
            f_low_free_string(hash);
            f_cell_array_drop(select_words);
            f_pre_parse_drop(p->pre_parse, NULL);
            p->pre_parse = NULL;
            return hit;
        }
    }
    time_t start = time(NULL);
    SELECT *psel = f_take_select(p, hash, SQL_ori, fn_res, where_already_computed);
    /* a record left running would hold its view for ever against drops and refreshes */
    qv_release_at_exit fail_on_throw(true, [psel] { f_error_select(psel); });
    // The guard is dismissed first because _f_failed calls f_error_select itself; otherwise the
    // record would be released a second time on leaving.
    auto failed = [&](unsigned int e) {
        fail_on_throw.dismiss();
        return _f_failed(psel, e, perr_code);
    };
    psel->pSQL_WORDS = select_words;
    VIEW *view = refresh_online_view != NULL ? refresh_online_view : f_get_view_from_sql(select_words);
    if (view == NULL) return failed(QV_ERR_NO_SUCH_VIEW);
    psel->pview = view;
    parse ps;
    ps.psel = psel;
    ps.p = p;
    ps.is_partition_run =
        refresh_online_view != NULL && strstr(refresh_online_view->view_name, "_#partition#_") != NULL;
    ps.w = f_words(select_words);
    std::string first = ps.w.empty() ? "" : ps.w[0];
    // The keyword is the word after the closing marker. The loop condition tests first again on
    // each round, so it ends once the keyword has replaced the marker.
    for (size_t i = 0; first == "__pre_sql_start__" && i + 1 < ps.w.size(); i++)
        if (ps.w[i] == "__pre_sql_end__") first = ps.w[i + 1];
    _f_slow_form(psel, first);
    unsigned int err = _f_parse(ps);
    if (err != 0) return failed(err);
    // The atomic add gives selects running at the same time different stamps. The where and the
    // group by of one run share theirs, and a where taken over from an earlier run is stamped
    // anew.
    unsigned int stamp = __atomic_fetch_add(&GLOBAL_SELECT_SEQUENCE, 1, __ATOMIC_RELAXED);
    if (psel->pwhere != NULL) psel->pwhere->i_time_sequence = (int)stamp;
    psel->pgby->i_time_sequence = (int)stamp;
    f_log("  -> elapsed (parsing) : %s", (int)(time(NULL) - start), QV_LOG_GLOBAL, 10);
    f_init_resultset(psel);
    // Tested only after the parse, so a faulty statement gets its own error code even in a process
    // without an engine.
    if (select_hooks.max_perf == NULL) { /* no query engine in this process */
        f_log("query engine not available", -1, QV_LOG_GLOBAL, 10);
        return failed(QV_ERR_NOT_AVAILABLE);
    }
    select_hooks.max_perf(MAX_PERF_USE_COMPRESSION, psel, p, &err);
    if (err != 0) return failed(err);
    // Up to here an exception in the parse or the engine releases the record through the guard;
    // from here on the caller has it.
    fail_on_throw.dismiss();
    return psel;
}

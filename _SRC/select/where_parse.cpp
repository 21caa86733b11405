/* The where clause: words to conditions (a column with its values, a Lua
 * formula on one column, or a condition on another view whose sub-select text
 * is built here), and the values of a condition turned into ivals. A condition
 * left unfinished when the words end is refused, never dropped. */
#include <cstring>

#include "select/select_int.h"

namespace
{

// Turns the words of a where clause into numbered conditions in a WHERE record. f_where creates
// the record and drives a state machine, one word per _f_step call; the state says what may come
// next, and a shared where_parse carries the record, the condition being gathered and its number.
// _f_complete closes a condition: it stores type and text, has f_where_set_ival translate the
// values, then moves to the next number. The first error code ends the loop and drops the whole
// record. Formulas get a trial run once all words are read.
enum where_state {
    EXPECT_COLUMN,
    EXPECT_AND,
    EXPECT_OPERATOR,
    EXPECT_DOT,
    EXPECT_OTHER_COLUMN,
    EXPECT_OPEN,
    EXPECT_LIST_VALUE,
    AFTER_LIST_VALUE,
    EXPECT_ONE_VALUE,
    EXPECT_FORMULA_OPEN,
    IN_FORMULA
};

/* the condition being read */
struct condition {
    unsigned int kind = 0;
    // Lua text gathered so far, with the column written as x; it stays empty for the other kinds
    // of condition.
    std::string formula;
    std::string tail;     /* sub-select tail of a condition on another view */
    std::string join_col; /* C2: the join column of the other view */
    VIEW *other = NULL;
    bool has_column = false; /* formula: its column was met */
};

// State shared by the steps of one f_where call. w refers to that call's local vector, so this
// must not outlive it. end is exclusive, and k indexes the per-condition lists of pwhere.
struct where_parse {
    SELECT *psel;
    WHERE *pwhere;
    const std::vector<std::string> &w;
    unsigned int end;
    condition c;
    unsigned int k = 0; /* the condition's number */
};

// The comparison is exact, so an operator in capitals is not recognised.
bool _is_operator(const std::string &s)
{
    return s == "=" || s == "in" || s == "nin" || s == "like";
}

// text is a format with one %s for arg. The code is handed back so that a step can log and fail in
// a single return.
unsigned int _f_fail(unsigned int code, const char *text, const std::string &arg)
{
    f_log_s(text, arg.c_str(), QV_LOG_GLOBAL, 10);
    return code;
}

/* the word as a column of the statement's view or table, into info */
bool _f_resolve(where_parse &wp, const std::string &word, COL_INFO *info)
{
    std::string copy = word;
    COL_INFO found;
    unsigned int ok = is_column_in_view_where(&copy[0], wp.psel->pview, wp.psel->ptable_delete,
                                              wp.psel->is_max_perf, wp.psel, &found);
    if (ok == QV_YES) {
        // info must already be initialised, because its old content is dropped before it is
        // overwritten. When the word is not a column, info keeps what it had.
        f_col_info_drop(info);
        *info = found;
        return true;
    }
    f_col_info_drop(&found);
    return false;
}

// Resolves into a throwaway probe, so testing a word leaves the current condition untouched.
bool _f_is_column(where_parse &wp, const std::string &word)
{
    COL_INFO probe;
    f_info_init(&probe);
    bool yes_col = _f_resolve(wp, word, &probe);
    f_col_info_drop(&probe);
    return yes_col;
}

void _f_make_val_list(where_parse &wp, const std::string &name)
{
    // Slot k may already hold a list; it is dropped before the new pointer replaces it. k must
    // stay below val_list_len.
    CELL_ARRAY **slot = &wp.pwhere->pwhere_col_pos_to_val_list[wp.k];
    f_sel_drop_cell_array(slot);
    *slot = f_sel_text_list(("SELECT.VAL_LIST." + name).c_str());
}

/* the run column of condition k: a copy of its parse column */
void _f_run_from_parse(where_parse &wp)
{
    f_col_info_copy(f_col_infos_get(wp.pwhere->where_col_pos_to_infos_run, wp.k),
                    f_col_infos_get(wp.pwhere->where_col_pos_to_infos_parse, wp.k));
}

unsigned int _f_store_value(where_parse &wp, const std::string &word, std::string *unquoted)
{
    // Quotes are removed in place in the string's buffer, which leaves its size stale. Resizing to
    // strlen corrects that: 'Paris' goes in with 7 characters and comes out with 5.
    std::string v = word;
    f_remove_quotes_string(&v[0]);
    v.resize(strlen(v.c_str()));
    *unquoted = v;
    CELL_ARRAY *list = wp.pwhere->pwhere_col_pos_to_val_list[wp.k];
    unsigned int err = 0;
    unsigned int line = list->pcell_len_arr->small_val_pos;
    f_cell_array_put_string2(list, line, v.c_str(), &err);
    return err;
}

/* a value pasted into a sub-select: always a quoted literal, never statement text */
void _f_tail_value(where_parse &wp, const std::string &value)
{
    // _f_store_value has already stripped the quotes, so they have to be put back here.
    char *quoted = f_sql_quote(value.c_str());
    wp.c.tail += std::string(" ") + quoted;
    f_low_free_string(quoted);
}

/* the condition is complete: its type, text and ivals */
unsigned int _f_complete(where_parse &wp, const char *text)
{
    WHERE *pwhere = wp.pwhere;
    f_sel_put_int(pwhere->pwhere_col_pos_to_where_type, wp.k, (int)wp.c.kind);
    f_cell_array_put_string(pwhere->pwhere_col_pos_to_text, wp.k, text);
    // A formula has no literal values to translate. For the other kinds, the operator, the parse
    // column and the value list must be in place before this call, since f_where_set_ival reads
    // all three.
    if (wp.c.kind != WHERE_TYPE_FORMULA) {
        unsigned int new_one = QV_NO;
        unsigned int err = f_where_set_ival(pwhere, wp.k, &new_one);
        if (err != 0) return err;
    }
    // Counted only after the ivals succeeded, so where_len covers complete conditions alone. The
    // fresh condition below clears the tail and has_column, which would otherwise leak into the
    // next one.
    pwhere->where_len++;
    wp.k = pwhere->where_len;
    wp.c = condition();
    return 0;
}

/* ALLOW_WHERE_ERROR: the position of the next "and" (the condition is skipped), or end */
unsigned int _f_skip_condition(where_parse &wp, unsigned int i)
{
    while (i < wp.end && wp.w[i] != "and") i++;
    return i;
}

// Decides the kind of condition from its first word, trying a column, then a view, then the name
// of a Lua function. A column therefore hides a view of the same name.
unsigned int _f_first_word(where_parse &wp, unsigned int *pi, where_state *state)
{
    unsigned int i = *pi;
    std::string word = wp.w[i];
    WHERE *pwhere = wp.pwhere;
    COL_INFO *parse = f_col_infos_get(pwhere->where_col_pos_to_infos_parse, wp.k);
    f_col_infos_get(pwhere->where_col_pos_to_infos_run, wp.k);
    if (_f_resolve(wp, word, parse)) {
        wp.c.kind = WHERE_TYPE_COLUMN;
        _f_run_from_parse(wp);
        _f_make_val_list(wp, word);
        if (wp.psel->pview != NULL)
            f_sel_put_int(pwhere->pwhere_col_pos_to_view_pos_parse, wp.k, (int)wp.psel->view_pos);
        *state = EXPECT_OPERATOR;
        return 0;
    }
    // A "!" at the end of a view name negates the condition: "orders!" looks up the view orders
    // and gives WHERE_TYPE_OTHER_VIEW_NOT.
    bool negated = !word.empty() && word.back() == '!';
    if (negated) word.pop_back();
    unsigned int pos = 0, err = 0;
    VIEW *other = (VIEW *)f_get_object(word.c_str(), OBJ_VIEW, QV_NO, &pos, &err);
    if (other != NULL) {
        // A condition on another view is a join, so the statement needs a view of its own to join
        // from.
        if (wp.psel->pview == NULL || wp.psel->pview == QV_NO_VIEW_OBJ) return QV_ERR_CONDITION_NEEDS_VIEW;
        char *c1 = NULL, *c2 = NULL;
        if (f_get_column_names_for_join(wp.psel->pview, other, &c1, &c2) != QV_YES) {
            // The operator of "view . column =" stands three words after the view. The skip stops
            // one word before the "and", because the loop in f_where adds 1: with the view at 4
            // and the "and" at 9, *pi becomes 8 and the next step reads word 9 in EXPECT_AND.
            if (ALLOW_WHERE_ERROR == 'y' && i + 3 < wp.end && _is_operator(wp.w[i + 3])) {
                *pi = _f_skip_condition(wp, i) - 1;
                *state = EXPECT_AND;
                return 0;
            }
            f_log_s("view in the from : %s ", wp.psel->pview->view_name, QV_LOG_GLOBAL, 10);
            return _f_fail(QV_ERR_VIEWS_SHARE_NO_COL_TYPE, "view in the where : %s ", word);
        }
        wp.c.kind = negated ? WHERE_TYPE_OTHER_VIEW_NOT : WHERE_TYPE_OTHER_VIEW;
        wp.c.join_col = c2;
        wp.c.other = other;
        // The two column records differ for this kind: run holds this view's join column, while
        // parse later gets the filtered column of the other view. c2, the join column on the other
        // side, is kept for the sub-select text.
        bool ok = _f_resolve(wp, c1, f_col_infos_get(pwhere->where_col_pos_to_infos_run, wp.k));
        f_low_free_string(c1);
        f_low_free_string(c2);
        if (!ok) return _f_fail(QV_ERR_UNKNOWN_COLUMN, "column : %s #5", word);
        *state = EXPECT_DOT;
        return 0;
    }
    // A name followed directly by an operator is an unknown column, not a function. Unless
    // ALLOW_WHERE_ERROR skips it, it goes on as a formula and EXPECT_FORMULA_OPEN refuses it at
    // the operator.
    if (ALLOW_WHERE_ERROR == 'y' && i + 1 < wp.end && _is_operator(wp.w[i + 1])) {
        *pi = _f_skip_condition(wp, i) - 1;
        *state = EXPECT_AND;
        return 0;
    }
    wp.c.kind = WHERE_TYPE_FORMULA;
    // Taken from wp.w, since word may have lost a trailing "!".
    wp.c.formula = wp.w[i];
    *state = EXPECT_FORMULA_OPEN;
    return 0;
}

unsigned int _f_other_column(where_parse &wp, const std::string &word)
{
    COL_INFO found;
    std::string copy = word;
    // Looked up in the other view, without the table or the select of the current statement, so a
    // column of the outer view does not match by accident.
    if (is_column_in_view_where(&copy[0], wp.c.other, NULL, wp.psel->is_max_perf, NULL, &found) != QV_YES) {
        f_col_info_drop(&found);
        return _f_fail(QV_ERR_UNKNOWN_COLUMN, "other view : %s ", word);
    }
    COL_INFO *parse = f_col_infos_get(wp.pwhere->where_col_pos_to_infos_parse, wp.k);
    f_col_info_drop(parse);
    *parse = found;
    // Replaces this view's position: the values of the condition belong to a column of the other
    // view.
    f_sel_put_int(wp.pwhere->pwhere_col_pos_to_view_pos_parse, wp.k, (int)wp.c.other->view_pos);
    _f_make_val_list(wp, word);
    wp.c.tail = std::string(" FROM ") + wp.c.other->view_name + " WHERE " + word;
    return 0;
}

/* one word inside a formula; *pdone when the formula ended at it */
unsigned int _f_formula_word(where_parse &wp, unsigned int i, bool *pdone)
{
    const std::string &word = wp.w[i];
    *pdone = false;
    if (_f_is_column(wp, word)) {
        // A formula takes exactly one column, and naming the same one twice is refused too.
        if (wp.c.has_column) return _f_fail(QV_ERR_FORMULA_COLUMN_COUNT, "column : %s #1.0", word);
        wp.c.has_column = true;
        _f_resolve(wp, word, f_col_infos_get(wp.pwhere->where_col_pos_to_infos_parse, wp.k));
        _f_run_from_parse(wp);
        _f_make_val_list(wp, word);
        wp.c.formula += " x";
        return 0;
    }
    wp.c.formula += " " + word;
    // The end is found by looking ahead: the formula closes at the last word, or at the word
    // before an "and". Parentheses are not counted. A column word has already returned above, so
    // it never closes the formula.
    if (i + 1 < wp.end && wp.w[i + 1] != "and") return 0;
    *pdone = true;
    // *pdone is already true here, which lets _f_step tell a finished formula without a column
    // from one that failed halfway on a second column.
    if (!wp.c.has_column) return _f_fail(QV_ERR_FORMULA_COLUMN_COUNT, "formula : %s ", wp.c.formula);
    WHERE *pwhere = wp.pwhere;
    f_sel_put_int(pwhere->pwhere_col_pos_to_is_not, wp.k, (int)QV_NO);
    f_sel_put_int(pwhere->pwhere_col_pos_to_where_op, wp.k, WHERE_OP_FORMULA);
    // For "abs ( temp ) > 3" with the column temp, the stored text is "return abs ( x ) > 3".
    std::string text = "return " + wp.c.formula;
    return _f_complete(wp, text.c_str());
}

unsigned int _f_operator(where_parse &wp, const std::string &word, where_state *state)
{
    if (!_is_operator(word)) return _f_fail(QV_ERR_INVALID_WHERE_OPERATOR, "operator : %s ", word);
    // "in" and "nin" share WHERE_OP_IN; the is_not entry alone tells them apart. Both then require
    // an opening parenthesis, while "=" and "like" take a single value.
    int op = word == "=" ? WHERE_OP_EQUAL : (word == "like" ? WHERE_OP_LIKE : WHERE_OP_IN);
    f_sel_put_int(wp.pwhere->pwhere_col_pos_to_where_op, wp.k, op);
    f_sel_put_int(wp.pwhere->pwhere_col_pos_to_is_not, wp.k, (int)(word == "nin" ? QV_YES : QV_NO));
    // The sub-select gets the operator as written, so "nin" is also applied inside it.
    if (wp.c.kind != WHERE_TYPE_COLUMN) wp.c.tail += " " + word;
    *state = op == WHERE_OP_IN ? EXPECT_OPEN : EXPECT_ONE_VALUE;
    return 0;
}

/* the full text of a condition on another view */
std::string _f_other_view_text(where_parse &wp)
{
    const std::string &c2 = wp.c.join_col;
    // With join column id, "orders . city = 'Rome'" becomes "SELECT id,COUNT(id) FROM orders WHERE
    // city = 'Rome' GROUP BY id".
    return "SELECT " + c2 + ",COUNT(" + c2 + ")" + wp.c.tail + " GROUP BY " + c2;
}

unsigned int _f_value_done(where_parse &wp)
{
    // A condition on a column carries a fixed marker as its text; its data lies in the value list
    // and the ivals.
    if (wp.c.kind == WHERE_TYPE_COLUMN) return _f_complete(wp, QV_WHERE_TEXT_NORMAL);
    std::string text = _f_other_view_text(wp);
    return _f_complete(wp, text.c_str());
}

/* one word in the state machine */
unsigned int _f_step(where_parse &wp, unsigned int *pi, where_state *state)
{
    unsigned int i = *pi;
    const std::string &word = wp.w[i];
    std::string value;
    switch (*state) {
        case EXPECT_AND:
            if (word != "and") return _f_fail(QV_ERR_AND_EXPECTED, "and expected : %s ", word);
            *state = EXPECT_COLUMN;
            return 0;
        case EXPECT_COLUMN:
            return _f_first_word(wp, pi, state);
        case EXPECT_DOT:
            if (word != ".") return _f_fail(QV_ERR_DOT_EXPECTED, "found instead of . : %s ", word);
            *state = EXPECT_OTHER_COLUMN;
            return 0;
        case EXPECT_OTHER_COLUMN:
            *state = EXPECT_OPERATOR;
            return _f_other_column(wp, word);
        case EXPECT_FORMULA_OPEN:
            if (_is_operator(word)) return _f_fail(QV_ERR_UNKNOWN_COLUMN, "column : %s #3", wp.c.formula);
            if (word != "(") return _f_fail(QV_ERR_OPEN_PAREN_EXPECTED, "( expected : %s ", word);
            wp.c.formula += " (";
            *state = IN_FORMULA;
            return 0;
        case IN_FORMULA: {
            bool done = false;
            unsigned int err = _f_formula_word(wp, i, &done);
            // Only a finished formula without a column can be skipped: all its words are consumed,
            // so the parse can go on at the next "and". where_len has not moved, so the next
            // condition reuses k.
            if (err == QV_ERR_FORMULA_COLUMN_COUNT && done && ALLOW_WHERE_ERROR == 'y') {
                wp.c = condition();
                *state = EXPECT_AND;
                return 0;
            }
            if (done) *state = EXPECT_AND;
            return err;
        }
        case EXPECT_OPERATOR:
            return _f_operator(wp, word, state);
        case EXPECT_OPEN:
            if (word != "(") return _f_fail(QV_ERR_OPEN_PAREN_EXPECTED, "( expected : %s ", word);
            if (wp.c.kind != WHERE_TYPE_COLUMN) wp.c.tail += " (";
            *state = EXPECT_LIST_VALUE;
            return 0;
        case EXPECT_LIST_VALUE: {
            unsigned int err = _f_store_value(wp, word, &value);
            if (err != 0) return err;
            if (wp.c.kind != WHERE_TYPE_COLUMN) _f_tail_value(wp, value);
            *state = AFTER_LIST_VALUE;
            return 0;
        }
        case AFTER_LIST_VALUE:
            if (word == ",") {
                // The sub-select text is built alongside the value list, so separators and
                // parentheses are copied for conditions on another view only.
                if (wp.c.kind != WHERE_TYPE_COLUMN) wp.c.tail += " ,";
                *state = EXPECT_LIST_VALUE;
                return 0;
            }
            if (word != ")") return _f_fail(QV_ERR_COLUMN_SEPARATOR_EXPECTED, ", or ) expected : %s ", word);
            if (wp.c.kind != WHERE_TYPE_COLUMN) wp.c.tail += " )";
            *state = EXPECT_AND;
            return _f_value_done(wp);
        case EXPECT_ONE_VALUE: {
            unsigned int err = _f_store_value(wp, word, &value);
            if (err != 0) return err;
            if (wp.c.kind != WHERE_TYPE_COLUMN) _f_tail_value(wp, value);
            *state = EXPECT_AND;
            return _f_value_done(wp);
        }
    }
    return 0;
}

/* the trial run of every formula */
unsigned int _f_trial_formulas(WHERE *pwhere)
{
    for (unsigned int k = 0; k < pwhere->where_len; k++) {
        if (f_sel_int(pwhere->pwhere_col_pos_to_where_type, k) != WHERE_TYPE_FORMULA) continue;
        std::string text = f_sel_text(pwhere->pwhere_col_pos_to_text, k);
        // Run once without a row's value, so a formula that Lua cannot evaluate fails while the
        // statement is parsed rather than during the read.
        if (eval_expr(text.c_str(), NULL, NULL, 0, QV_YES) != QV_YES)
            return _f_fail(QV_ERR_FORMULA_TRIAL_FAILED, "where check formula : %s ", text);
    }
    return 0;
}

WHERE *_f_where_new(SELECT *psel, unsigned int slots)
{
    // A delete and a select take their records from different sources, and only a select's record
    // is tied to a select position; a delete's carries -1.
    WHERE *pwhere = psel->ptable_delete != NULL ? f_get_where((int)psel->select_pos)
                                                : f_where_private((int)psel->select_pos);
    if (psel->ptable_delete == NULL)
        pwhere->select_pos = (int)psel->select_pos;
    else
        pwhere->select_pos = -1;
    pwhere->ptable_delete = psel->ptable_delete;
    pwhere->view_pos = psel->view_pos < 0 ? 0 : (unsigned int)psel->view_pos;
    pwhere->pview = psel->pview;
    pwhere->where_col_pos_to_infos_parse = f_col_infos_factory();
    pwhere->where_col_pos_to_infos_run = f_col_infos_factory();
    pwhere->pwhere_col_pos_to_view_pos_parse = f_sel_int_array("SELECT.WHERE_VIEW_POS_PARSE");
    pwhere->pwhere_col_pos_to_where_type = f_sel_int_array("SELECT.WHERE_TYPE");
    pwhere->pwhere_col_pos_to_text = f_sel_text_list("SELECT.WHERE_TEXT");
    pwhere->pwhere_col_pos_to_ival = f_sel_ival_lists("SELECT.IVAL");
    pwhere->pwhere_col_pos_to_is_not = f_sel_int_array("SELECT.WHERE_COL_POS_IS_NOT");
    pwhere->pwhere_col_pos_to_where_op = f_sel_int_array("SELECT.WHERE_COL_POS_OP");
    pwhere->val_list_len = slots;
    // calloc leaves each entry NULL, which f_where_set_ival and f_where_val_count read as "no
    // values". slots is the hard limit for k in both arrays.
    pwhere->pwhere_col_pos_to_val_list = (CELL_ARRAY **)calloc(slots, sizeof(CELL_ARRAY *));
    pwhere->pwhere_col_pos_to_with_names = (char **)calloc(slots, sizeof(char *));
    return pwhere;
}

} // namespace

// Parses the words from word_position1 up to, but not including, word_position2. Returns NULL with
// *perr_code set on an error; on success *perr_code is left alone. An empty range gives a record
// with where_len 0.
WHERE *f_where(SELECT *psel, unsigned int word_position1, unsigned int word_position2, PRE_PARSE *pre_parse,
               unsigned int *perr_code)
{
    std::vector<std::string> w = f_words(psel->pSQL_WORDS);
    if (word_position2 > w.size()) word_position2 = (unsigned int)w.size();
    unsigned int with_count =
        pre_parse != NULL && pre_parse->with_sqls_len > 0 ? (unsigned int)pre_parse->with_sqls_len : 0;
    /* at most one condition per two words, plus one per WITH block */
    unsigned int slots =
        (word_position2 - (word_position1 < word_position2 ? word_position1 : word_position2)) + with_count +
        1;
    // Words 4 to 12 without WITH blocks give 12 - 4 + 0 + 1 = 9 slots. The inner minimum keeps the
    // unsigned subtraction from wrapping when the start lies beyond the end.
    WHERE *pwhere = _f_where_new(psel, slots);
    where_parse wp{psel, pwhere, w, word_position2, condition(), 0};
    where_state state = EXPECT_COLUMN;
    unsigned int err = 0;
    for (unsigned int i = word_position1; i < word_position2 && err == 0; i++) err = _f_step(wp, &i, &state);
    if (err == 0 && state == AFTER_LIST_VALUE)
        err = _f_fail(QV_ERR_VALUE_LIST_UNFINISHED, "list not closed : %s ", "");
    // Only two states may remain after the last word: EXPECT_AND after a condition and
    // EXPECT_COLUMN. Any other means that the words ran out inside a condition.
    if (err == 0 && state != EXPECT_AND && state != EXPECT_COLUMN)
        err = _f_fail(QV_ERR_VALUE_LIST_UNFINISHED, "incomplete condition : %s ", wp.c.formula);
    // EXPECT_COLUMN is also the start state, so an empty clause passes, while an "and" left
    // hanging after a completed condition is refused.
    if (err == 0 && state == EXPECT_COLUMN && pwhere->where_len > 0)
        err = _f_fail(QV_ERR_VALUE_LIST_UNFINISHED, "condition expected after and%s", "");
    if (err == 0) err = _f_trial_formulas(pwhere);
    if (err != 0) {
        *perr_code = err;
        pwhere->ptable_delete = NULL;
        f_drop_where(pwhere);
        return NULL;
    }
    return pwhere;
}

/* ---- ivals of a condition */

static unsigned int _f_value_ival(COL_TYPE *ct, const std::string &text)
{
    // Tested before the number check, so null works on number columns as well. The quotes are gone
    // by now, so 'null' means the same.
    if (text == "null") return IVAL_NULL;
    CELL cell;
    f_cell_init_o(&cell, QV_YES, QV_YES);
    cell.is_number = ct->is_number;
    std::string key = text;
    if (ct->is_number == QV_YES) {
        char *end = NULL;
        strtod(text.c_str(), &end);
        // The whole text has to be a number: "12" passes, "12abc" stops at the a, and an empty
        // text consumes nothing. A misfit is not an error, just a value that is not found.
        if (end == text.c_str() || *end != '\0') {
            f_cell_drop_o(&cell);
            return IVAL_NOT_FOUND;
        }
    }
    unsigned int ival = f_ind_str_to_ival_read_only(&cell, key.c_str(), ct->pind_val_to_ival);
    f_cell_drop_o(&cell);
    return ival;
}

// Translates the values of one condition into ivals, one for each value and in the same order.
// *pat_least_one_new reports that some value has no ival in the column type.
unsigned int f_where_set_ival(WHERE *pwhere, unsigned int where_col_pos, unsigned int *pat_least_one_new)
{
    *pat_least_one_new = QV_NO;
    // A like pattern is no stored value to look up, so such a condition gets no ivals.
    if (f_sel_int(pwhere->pwhere_col_pos_to_where_op, where_col_pos) == WHERE_OP_LIKE) return 0;
    // The parse column is used because it is the one the values were written for, also when it
    // belongs to another view.
    COL_INFO *info = f_col_infos_get(pwhere->where_col_pos_to_infos_parse, where_col_pos);
    COL_TYPE *ct = info->tab_pos == COL_END_USER_POS ? f_get_end_user_col_type()
                                                     : f_get_col_type(info->tab_pos, info->col_pos);
    if (ct == NULL) return QV_ERR_NO_END_USER_COL_TYPE;
    CELL_ARRAY *values = pwhere->pwhere_col_pos_to_val_list[where_col_pos];
    unsigned int count = values != NULL ? values->pcell_len_arr->small_val_pos : 0;
    if (count > QV_WHERE_MAX_VALUES) return QV_ERR_TOO_LARGE;
    std::vector<unsigned int> seen;
    for (unsigned int v = 0; v < count; v++) {
        unsigned int ival = _f_value_ival(ct, f_sel_text(values, v));
        if (ival == IVAL_NOT_FOUND) *pat_least_one_new = QV_YES;
        bool repeated = false;
        // A repeated value keeps its place but becomes IVAL_NOT_FOUND, so it counts once while the
        // positions still match the value list: 7, 3, 7 is stored as 7, 3, IVAL_NOT_FOUND. The
        // flag for new values is not raised by this.
        for (unsigned int s : seen) repeated = repeated || (s == ival && ival != IVAL_NOT_FOUND);
        if (repeated)
            ival = IVAL_NOT_FOUND;
        else
            seen.push_back(ival);
        f_cell_array_put_u_int(pwhere->pwhere_col_pos_to_ival, where_col_pos, ival);
    }
    return 0;
}

// Counts the values as written, repeated and unknown ones included. k is not checked against
// val_list_len.
unsigned int f_where_val_count(WHERE *pwhere, unsigned int k)
{
    CELL_ARRAY *values = pwhere->pwhere_col_pos_to_val_list[k];
    return values != NULL ? values->pcell_len_arr->small_val_pos : 0;
}

std::vector<unsigned int> f_where_ivals(WHERE *pwhere, unsigned int k)
{
    std::vector<unsigned int> out;
    CELL_ARRAY *lists = pwhere->pwhere_col_pos_to_ival;
    // Formulas and like conditions store no ivals, so k can lie past the last stored row; the
    // answer is then an empty vector.
    if (lists == NULL || k >= lists->pcell_len_arr->small_val_pos) return out;
    CELL cell;
    f_cell_init(&cell);
    f_cell_array_get(&cell, lists, k);
    for (unsigned int i = 0; i < cell.len; i++) out.push_back(cell.val[i]);
    return out;
}

int f_where_int(ARRAY *parr, unsigned int k)
{
    return f_sel_int(parr, k);
}

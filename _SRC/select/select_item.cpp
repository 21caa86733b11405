/* One item of a select list or a having expression: its formula, its Lua
 * formula with each operator replaced by its Lua variable, and the operator
 * columns it uses, each resolved against the view. */
#include <cstring>

#include "select/select_int.h"

namespace
{

// Splits one select or having item into operator calls and copies every other word through to its
// Lua formula. f_check_formula walks the words and hands each complete call to _f_operator, which
// reuses a column with the same text or has f_operator_col fill the slot at op_col_count. That
// count rises only after the slot is filled, and sel_col_count is read here but never advanced.
// Failures come back as QV_NO, or as an empty string from _f_operator, with the reason in
// *perr_code.
struct op_code {
    const char *word;
    int op, op2;
};

const op_code OP_CODES[] = {
    {"sum", 0, 7},      {"min", 1, 7},           {"max", 2, 7},       {"avg", 3, 7},
    {"count", 4, 7},    {"countdistinct", 5, 7}, {"ivallist", 5, 13}, {"list", 5, 20},
    {"ivalbin", 5, 14}, {"maxstr", 5, 15},       {"minstr", 5, 16},   {"detail", 6, 7},
    {"unique", 8, 8},   {"uniquesoft", 8, 9},    {"ival", 8, 12},     {"countsequence", 10, 7},
    {"p", 17, 17},      {"toto", 100, 7},
};

const int OP_NONE = 7;
const int OP_UNIQUE = 8;

// Glues the words from a up to, but not including, b with no separator: sum, (, x, ) gives sum(x).
// A b past the end of the list is clipped.
std::string _f_join(const std::vector<std::string> &w, unsigned int a, unsigned int b)
{
    std::string s;
    for (unsigned int i = a; i < b && i < w.size(); i++) s += w[i];
    return s;
}

/* an operator column with this exact text, -1 when none */
int _f_find_op_col(SELECT *psel, const std::string &text)
{
    for (unsigned int c = 0; c < psel->op_col_count; c++) {
        if (text == f_sel_text(psel->pop_col_pos_to_text, c)) return (int)c;
    }
    return -1;
}

/* a Lua variable of no other operator column */
std::string _f_unique_var(SELECT *psel, std::string var)
{
    // On a clash the name gets the number of the clashing column and the search restarts at column
    // 0, because the longer name may be taken too: sum_x held by column 0 becomes sum_x_0.
    for (unsigned int c = 0; c < psel->op_col_count; c++) {
        COL_INFO *info = f_col_infos_get(psel->pop_col_pos_to_infos, c);
        if (info->lua_var != NULL && var == info->lua_var)
            return _f_unique_var(psel, var + "_" + std::to_string(c));
    }
    return var;
}

/* one complete operator: its column (reused only for the identical text); the
 * Lua text that stands for it, or "" after an error */
std::string _f_operator(SELECT *psel, const std::string &text, int op2, unsigned int *perr_code, int *pop2)
{
    // An internal select skips the lookup, so a repeated operator gets a column of its own each
    // time.
    int found = psel->is_internal == QV_YES ? -1 : _f_find_op_col(psel, text);
    if (found >= 0) {
        f_cell_array_put_u_int(psel->psel_col_pos_to_op_col_pos, psel->sel_col_count, (unsigned int)found);
        *pop2 = f_sel_int(psel->pop_col_pos_to_op2, (unsigned int)found);
        return f_col_infos_get(psel->pop_col_pos_to_infos, (unsigned int)found)->lua_var;
    }
    std::string var = text;
    f_lua_var(&var[0]);
    // f_lua_var shortens the text by writing a NUL into it, which leaves the std::string size
    // unchanged. Passing c_str() rebuilds the string at its real length, so suffixes and
    // comparisons work.
    var = _f_unique_var(psel, var.c_str());
    unsigned int err = 0;
    if (f_operator_col(psel, &err, text.c_str(), var.c_str(), op2) != QV_YES) {
        // With ALLOW_EXP_ERROR set to 'y' a failed operator becomes the constant 0 in the formula
        // and no operator column is added.
        if (ALLOW_EXP_ERROR != 'y') {
            *perr_code = err;
            return "";
        }
        *pop2 = OP_NONE;
        return "0";
    }
    unsigned int c = psel->op_col_count++;
    f_cell_array_put_u_int(psel->psel_col_pos_to_op_col_pos, psel->sel_col_count, c);
    *pop2 = f_sel_int(psel->pop_col_pos_to_op2, c);
    return var;
}

} // namespace

// An op of 7 is what marks a word as no operator. An op2 of 7 does not, since sum and count carry
// it as well. The match is exact and case-sensitive.
void f_get_op(const char *word, int *pop, int *pop2)
{
    for (const op_code &c : OP_CODES) {
        if (strcmp(c.word, word) == 0) {
            *pop = c.op;
            *pop2 = c.op2;
            return;
        }
    }
    *pop = OP_NONE;
    *pop2 = OP_NONE;
}

void f_lua_var(char *text)
{
    // A closing parenthesis at the end is cut off rather than replaced, so sum(t.x) becomes
    // sum_t_x without a trailing underscore. The text never grows, so the caller's buffer is
    // enough.
    size_t len = strlen(text);
    if (len > 0 && text[len - 1] == ')') text[--len] = '\0';
    for (char *c = text; *c; c++)
        if (strchr("'()*,./", *c) != NULL) *c = '_';
}

// Fills the slot at op_col_count but leaves raising the count to the caller. operator_str must
// have the form keyword(column), as the cuts below rely on both parentheses.
unsigned int f_operator_col(SELECT *psel, unsigned int *perr_code, const char *operator_str,
                            const char *lua_var, int op2)
{
    std::string text = operator_str;
    size_t open = text.find('(');
    std::string keyword = text.substr(0, open);
    // For sum(t.x) the size is 8 and open is 3, so 3 characters from position 4 give t.x.
    std::string column = text.substr(open + 1, text.size() - open - 2);
    int op = OP_NONE, kop2 = OP_NONE;
    f_get_op(keyword.c_str(), &op, &kop2);
    // An op2 of 7 from the caller means no preference, and the value from OP_CODES is used.
    if (op2 == OP_NONE) op2 = kop2;
    std::string resolved = column;
    size_t dot = column.find('.');
    if (psel->pview != QV_NO_VIEW_OBJ && dot != std::string::npos)
        resolved = column.substr(0, dot) + "#" + column.substr(column.rfind('.') + 1);
    COL_INFO *info = f_col_infos_get(psel->pop_col_pos_to_infos, psel->op_col_count);
    f_col_info_drop(info);
    if (is_column_in_view_select(&resolved[0], psel->pview, NULL, psel->is_max_perf, psel, info) != QV_YES) {
        f_col_info_drop(info);
        f_info_init(info);
        if (ALLOW_EXP_ERROR != 'y') f_log_s("column : %s #1.1", column.c_str(), QV_LOG_GLOBAL, 10);
        *perr_code = QV_ERR_UNKNOWN_COLUMN;
        return QV_NO;
    }
    COL_TYPE *ct = f_get_col_type(info->tab_pos, info->col_pos);
    // A column without a known type counts as not text, so the text rules below do not touch it.
    bool text_col = ct != NULL && ct->is_number != QV_YES;
    if (text_col && (op == 1 || op == 2)) {
        f_log_s("column : %s #1.3", column.c_str(), QV_LOG_GLOBAL, 10);
        f_log_s("operator change to : %s", op == 1 ? "minstr" : "maxstr", QV_LOG_GLOBAL, 10);
        // min and max on text turn into the minstr and maxstr rows of OP_CODES: op 5 with op2 16
        // or 15.
        op2 = op == 1 ? 16 : 15;
        op = 5;
    } else if (text_col && (op == 0 || op == 3)) {
        f_log_s("column : %s #1.4", column.c_str(), QV_LOG_GLOBAL, 10);
        f_col_info_drop(info);
        f_info_init(info);
        *perr_code = QV_ERR_SUM_OF_TEXT;
        return QV_NO;
    } else if (op == 17) {
        op = text_col ? 18 : 19;
    }
    info->op = op;
    info->lua_var = f_low_init_string(lua_var);
    // This stored text is what _f_find_op_col compares when the same operator turns up again.
    f_cell_array_put_string(psel->pop_col_pos_to_text, psel->op_col_count, operator_str);
    f_sel_put_int(psel->pop_col_pos_to_op2, psel->op_col_count, op2);
    return QV_YES;
}

/* words a..b of the statement as select column sel_col_count */
unsigned int f_check_formula(SELECT *psel, unsigned int word_position1, unsigned int word_position2,
                             unsigned int *pis_an_expression, unsigned int *perr_code)
{
    std::vector<std::string> w = f_words(psel->pSQL_WORDS);
    unsigned int col = psel->sel_col_count;
    std::string formula = _f_join(w, word_position1, word_position2);
    std::string lua = "return";
    *pis_an_expression = QV_NO;
    bool unique_item = false, any_complete = false;
    int col_op2 = OP_NONE;
    for (unsigned int i = word_position1; i < word_position2; i++) {
        int op = OP_NONE, op2 = OP_NONE;
        f_get_op(w[i].c_str(), &op, &op2);
        // A keyword as the last word, such as a lone column called count, is copied as an ordinary
        // word, and so is toto (op 100).
        bool starts = op != OP_NONE && op != 100 && i + 1 < word_position2;
        if (!starts) {
            lua += " " + w[i];
            continue;
        }
        *pis_an_expression = QV_YES;
        if (op == OP_UNIQUE) unique_item = true;
        if (w[i + 1] != "(") {
            *perr_code = QV_ERR_OPERATOR_PARENS;
            return QV_NO;
        }
        unsigned int c = i + 2;
        std::string keyword = w[i];
        // The words count ( distinct x ) are recorded as countdistinct(x). c steps over distinct
        // so that it points at the column.
        if (keyword == "count" && c + 1 < word_position2 && w[c] == "distinct") {
            keyword = "countdistinct";
            op2 = OP_NONE;
            c++;
        }
        if (c >= word_position2) {
            *perr_code = QV_ERR_OPERATOR_PARENS;
            return QV_NO;
        }
        std::string column = w[c];
        if (c + 2 < word_position2 && w[c + 1] == ".") { /* a qualified column */
            column += "." + w[c + 2];
            c += 2;
        }
        // An operator takes exactly one column, plain or qualified, so sum(a+b) is refused here.
        if (c + 1 >= word_position2 || w[c + 1] != ")") {
            *perr_code = QV_ERR_OPERATOR_PARENS;
            return QV_NO;
        }
        // An operator with op 8 must be the only one in its item. unique_item is set before this
        // test, so both unique(a)+sum(b) and sum(a)+unique(b) fail at their second operator.
        if (unique_item && any_complete) {
            *perr_code = QV_ERR_UNIQUE_OPERATOR_COMBINED;
            return QV_NO;
        }
        std::string var = _f_operator(psel, keyword + "(" + column + ")",
                                      keyword == "countdistinct" ? OP_NONE : op2, perr_code, &col_op2);
        if (var.empty()) return QV_NO;
        lua += " " + var;
        any_complete = true;
        // Leaves i on the closing parenthesis, and the loop's own step moves past it.
        i = c + 1;
    }
    bool literal = !formula.empty() && formula[0] == '\'';
    // A single word that is not a quoted literal is no expression and gets the NOT_EXP marker in
    // place of a Lua formula.
    bool plain = word_position2 == word_position1 + 1 && !literal;
    if (plain) {
        *pis_an_expression = QV_NO;
        lua = QV_NOT_EXP;
    }
    f_cell_array_put_string(psel->psel_col_pos_to_formula, col, formula.c_str());
    f_cell_array_put_string(psel->psel_col_pos_to_lua_formula, col, lua.c_str());
    // The item takes the op2 of its last operator, 7 if it had none, or 21 when its text starts
    // with a quote.
    f_sel_put_int(psel->sel_col_pos_to_op2, col, literal ? 21 : col_op2);
    return QV_YES;
}

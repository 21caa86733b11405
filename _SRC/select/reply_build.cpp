/* The reply of a merged select: the shown columns and every result line are
 * handed to the reply script, which makes the text; an export writes that text
 * to its file and answers a fixed acknowledgement, and the "cb_c export"
 * callback writes the lines as CSV itself (reply_build_export.cpp). */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <lua.hpp>

#include "select/reply_build.h"

// Turns the merged lines of a select into typed cells and hands them to a receiver.
// f_reply_columns classifies the select columns once; f_reply_lines then builds line after line in
// one reused REPLY_LINE, so a receiver must copy what it keeps. The Lua route gathers lines in a
// batch for the script, while the CSV route passes its own receiver. Explain mode skips all this
// and prints the collected logs. f_print_res chooses the route, and a finished text replaces
// psel->response, whose old text is freed.
#define LOG_PR(text) f_log(text, -1, QV_LOG_PRINT_RES, 10)

/* text ('T') or number ('N') column by its refinement */
static char _f_get_op2_type(int op2)
{
    // These are the codes that have their own branches in _f_expression; the default matches its
    // numeric branch. The two must change together, or the header announces another type than the
    // cells carry.
    switch (op2) {
        case 8:
        case 9:
        case 12:
        case 13:
        case 14:
        case 15:
        case 16:
        case 20:
        case 21:
            return 'T';
        default:
            return 'N';
    }
}

static bool _f_is_plain(SELECT *psel, unsigned int s)
{
    return f_sel_text(psel->psel_col_pos_to_lua_formula, s) == QV_NOT_EXP;
}

/* the group-by column shown by plain column s (k plain columns before it) */
static unsigned int _f_plain_gby_col(SELECT *psel, unsigned int k)
{
    // With two mapped columns {1, 0}, k = 0 gives group-by column 1, while k = 2 lies past the map
    // and stands for itself.
    if (k < psel->sel_gby_col_count) return (unsigned int)f_sel_int(psel->psel_gby_col_pos_to_gby_col_pos, k);
    return k;
}

std::vector<REPLY_COLUMN> f_reply_columns(SELECT *psel)
{
    std::vector<REPLY_COLUMN> cols;
    // Counts plain columns only: in plain, expression, plain, the last has s = 2 but k = 1.
    unsigned int plain = 0;
    for (unsigned int s = 0; s < psel->sel_col_count; s++) {
        REPLY_COLUMN c = {};
        c.s = s;
        c.op2 = f_sel_int(psel->sel_col_pos_to_op2, s);
        c.is_plain = _f_is_plain(psel, s);
        // Having columns sit at the end of the select list: with 5 columns, 2 of them having, s =
        // 3 and s = 4 qualify.
        c.is_having = s >= psel->sel_col_count - psel->having_col_count;
        c.name = f_sel_text(psel->psel_col_pos_to_alias, s);
        if (c.is_plain) {
            c.gby_col = _f_plain_gby_col(psel, plain++);
            c.is_set_aside = (int)s == psel->sel_col_pos_ignored;
            // A set-aside column never resolved, so it has no col_type to read; _f_plain prints
            // "*" for it.
            c.ct = c.is_set_aside ? NULL : f_get_gby_col_type(psel->pgby, c.gby_col);
            COL_INFO *gi = c.gby_col < psel->pgby->gby_col_count
                               ? f_col_infos_get(psel->pgby->pgby_col_pos_to_infos, c.gby_col)
                               : NULL;
            bool no_view_col = gi != NULL && gi->tab_pos == COL_NO_VIEW_POS;
            c.is_text = c.is_set_aside || no_view_col || (c.ct != NULL && c.ct->is_number != QV_YES);
        } else {
            c.is_text = _f_get_op2_type(c.op2) == 'T';
            CELL cell = {};
            // The array may hold fewer cells than there are select columns. A missing or empty
            // cell gives -1, which the readers of last_op turn into the null text.
            if (s < psel->psel_col_pos_to_op_col_pos->cell_count) {
                f_cell_array_get(&cell, psel->psel_col_pos_to_op_col_pos, s);
                if (cell.len > 0 && cell.val != NULL)
                    c.last_op = (int)cell.val[cell.len - 1];
                else
                    c.last_op = -1;
            } else {
                c.last_op = -1;
            }
        }
        cols.push_back(c);
    }
    return cols;
}

/* the value of ival in col_type ct: its number or its text */
static void _f_ct_value(REPLY_CELL *v, COL_TYPE *ct, unsigned int ival, REPLY_LINE *line)
{
    // Ivals 0 to 9 stand for no stored value and lval_count is exclusive: with lval_count 12, only
    // 10 and 11 are looked up.
    if (ct == NULL || ival <= 9 || ct->pind_val_to_ival == NULL || ival >= ct->pind_val_to_ival->lval_count) {
        v->text = line->null_text;
        return;
    }
    if (ct->is_number == QV_YES && ct->pival_to_float_val != NULL) {
        v->is_number = true;
        v->num = (double)f_array_get_float(ct->pival_to_float_val, ival);
    } else if (ct->pival_to_val != NULL) {
        CELL *cell = &line->text_cell;
        // Initialised on first use and then reused for every text of the line object; the
        // REPLY_LINE destructor releases it.
        if (cell->init_o != QV_YES) f_cell_init_o(cell, QV_YES, QV_NO);
        f_cell_array_get_o(cell, ct->pival_to_val, ival);
        v->text.assign(cell->str != NULL ? cell->str : "");
    } else {
        v->text = line->null_text;
    }
}

static const char *_f_text_at(char ***texts, int col, unsigned int line)
{
    // The negative test matters because last_op is -1 for an expression without an operator
    // column.
    if (texts == NULL || col < 0 || texts[col] == NULL) return NULL;
    return texts[col][line];
}

/* one expression column on line i; false when it drops the line */
static bool _f_expression(SELECT *psel, const REPLY_COLUMN &c, unsigned int i, REPLY_LINE *line)
{
    REPLY_CELL v = {};
    ARRAY *a = psel->piline_gby_pos_to_sel_col_result_list[c.s];
    const std::string &null_text = line->null_text;
    // The result array holds ivals for these codes. Code 12 prints the ival itself as digits, the
    // others look it up in the col_type of their last operator column.
    if (c.op2 == 8 || c.op2 == 9 || c.op2 == 12 || c.op2 == 15 || c.op2 == 16) {
        unsigned int ival = f_array_get(a, i);
        if (ival <= 9)
            v.text = null_text;
        else if (c.op2 == 12)
            v.text = std::to_string(ival);
        else
            _f_ct_value(&v, c.last_op < 0 ? NULL : f_op_col_type(psel, (unsigned int)c.last_op), ival, line);
        // Only IVAL_NULL leaves the line without a value; another ival of 9 or less shows the null
        // text and still counts.
        if (ival != IVAL_NULL) line->has_value = true;
    } else if (c.op2 == 13 || c.op2 == 14 || c.op2 == 20) {
        const char *t = _f_text_at(psel->op_col_pos_to_iline_gby_to_str, c.last_op, i);
        v.text = t != NULL ? t : null_text;
        // Counts as a value even when the text is missing, unlike code 21 below, which needs a
        // text.
        line->has_value = true;
    } else if (c.op2 == 21) {
        const char *t = _f_text_at(psel->sel_col_pos_to_iline_gby_to_str, (int)c.s, i);
        v.text = t != NULL ? t : null_text;
        if (t != NULL) line->has_value = true;
    } else {
        const char *t = _f_text_at(psel->sel_col_pos_to_iline_gby_to_str, (int)c.s, i);
        double num = f_array_get_res_float(a, i);
        // A having result is a truth value with a tolerance: 1 and -1 keep the line, 0, 0.0005 and
        // NaN drop it. It returns before a cell is added.
        if (c.is_having) return !std::isnan(num) && (num <= -0.001 || num >= 0.001);
        if (t != NULL) { /* a formula that answered a text */
            v.text = t;
        } else if (std::isnan(num)) {
            v.text = null_text;
        } else {
            v.is_number = true;
            // Going through float rounds to single precision, so 16777217 comes out as 16777216.
            v.num = (double)(float)num;
        }
        if (t != NULL || !std::isnan(num)) line->has_value = true;
    }
    line->cells.push_back(std::move(v));
    return true;
}

/* the plain column c on line i */
static void _f_plain(SELECT *psel, const REPLY_COLUMN &c, unsigned int i, REPLY_LINE *line)
{
    REPLY_CELL v = {};
    if (c.is_set_aside) {
        v.text = "*";
    } else if (psel->pgby->piline_gby_to_ival == NULL || c.gby_col >= psel->pgby->gby_col_count) {
        v.text = line->null_text;
    } else {
        unsigned int ival = f_array_get(psel->pgby->piline_gby_to_ival[c.gby_col], i);
        _f_ct_value(&v, c.ct, ival, line);
        // Marked while the line is built, so a value counts as shown even if a having column
        // further on drops the line. Columns sharing the remembered col_type mark the same vector.
        if (line->seen != NULL && c.ct == line->seen_ct && ival < line->seen->size())
            (*line->seen)[ival] = true;
    }
    line->cells.push_back(std::move(v));
}

bool f_reply_line(SELECT *psel, const std::vector<REPLY_COLUMN> &cols, unsigned int i, REPLY_LINE *line)
{
    line->cells.clear();
    line->has_value = false;
    // Without a view the line has neither cells nor a value; f_reply_lines then skips it unless
    // select_all is set.
    if (psel->pview == QV_NO_VIEW_OBJ) return true;
    bool has_expression = false;
    for (const REPLY_COLUMN &c : cols) {
        // _f_header leaves out the same code, which keeps cells and header columns aligned.
        if (c.op2 == 17) continue;
        if (c.is_plain) {
            if (!c.is_having) _f_plain(psel, c, i, line);
            continue;
        }
        has_expression = true;
        // A having expression with one of the text codes does add a cell; cutting back to this
        // size removes it.
        size_t before = line->cells.size();
        if (!_f_expression(psel, c, i, line)) return false;
        if (c.is_having) line->cells.resize(before);
    }
    // With plain columns only, nothing could have set the flag, and the line would be skipped as
    // empty.
    if (!has_expression) line->has_value = true;
    return true;
}

/* the shown columns of the header */
static std::vector<REPLY_COL> _f_header(const std::vector<REPLY_COLUMN> &cols)
{
    // The entries point into the names held by cols, so cols must outlive the header and stay
    // unchanged while it is in use.
    std::vector<REPLY_COL> header;
    for (const REPLY_COLUMN &c : cols)
        if (!c.is_having && c.op2 != 17) header.push_back({c.name.c_str(), c.is_text ? 1u : 0u});
    return header;
}

static void _f_set_global_bool(lua_State *L, const char *name, bool value)
{
    // lua_setfield pops the pushed value, so the stack is as high after the call as before.
    lua_pushboolean(L, value ? 1 : 0);
    lua_setfield(L, LUA_GLOBALSINDEX, name);
}

static void _f_set_global_string(lua_State *L, const char *name, const char *value)
{
    lua_pushstring(L, value);
    lua_setfield(L, LUA_GLOBALSINDEX, name);
}

/* lines waiting for the reply script, put many at a time: their values, the
 * texts kept in one buffer (a text's pointer is set once the buffer stops growing) */
#define REPLY_BATCH_LINES 1024u
// No offset into a string can reach SIZE_MAX, so it cannot be confused with a text that starts at
// 0.
#define REPLY_NO_TEXT SIZE_MAX

// vals and text_at run in parallel, and ends is cumulative: lines of 3 and 2 cells give ends 3 and
// 5.
typedef struct reply_batch {
    lua_State *L;
    std::vector<REPLY_VAL> vals;
    std::vector<size_t> text_at; /* per value: its text's start in texts, REPLY_NO_TEXT for a number */
    std::string texts;
    std::vector<size_t> ends; /* per line: the end of its values */
} REPLY_BATCH;

// The text pointers are valid only during the put call, since the buffer is cleared right after
// it. The batch is emptied on failure too.
static unsigned int _f_batch_flush(REPLY_BATCH *b)
{
    for (size_t i = 0; i < b->vals.size(); i++)
        if (b->text_at[i] != REPLY_NO_TEXT) b->vals[i].text = b->texts.data() + b->text_at[i];
    unsigned int ok = f_lua_put_rows(b->L, b->vals.data(), b->ends.data(), b->ends.size());
    b->vals.clear();
    b->text_at.clear();
    b->texts.clear();
    b->ends.clear();
    return ok;
}

// The cells "ab", 7 and "c" give the starts 0, REPLY_NO_TEXT and 3 over a buffer holding "ab", a
// zero byte, "c" and a zero byte.
static unsigned int _f_batch_add(REPLY_BATCH *b, const REPLY_LINE &line)
{
    for (const REPLY_CELL &c : line.cells) {
        if (c.is_number) {
            b->vals.push_back({NULL, c.num});
            b->text_at.push_back(REPLY_NO_TEXT);
            continue;
        }
        b->vals.push_back({NULL, 0});
        b->text_at.push_back(b->texts.size());
        b->texts.append(c.text.c_str()); /* up to a zero byte, as the script would read it */
        // A value carries only the start of its text, so this byte is what separates it from the
        // next one.
        b->texts.push_back('\0');
    }
    b->ends.push_back(b->vals.size());
    // The line that fills the batch sends it. Before that the answer is QV_YES, so a failed put
    // may surface many lines after the one that caused it.
    return b->ends.size() < REPLY_BATCH_LINES ? QV_YES : _f_batch_flush(b);
}

/* select_all: one line per value of the remembered col_type that no line showed */
static unsigned int _f_put_missing_values(const std::vector<REPLY_COLUMN> &cols, const REPLY_LINE &state,
                                          const REPLY_PUT &put, unsigned int *pcount)
{
    // Stays NULL when select_all is off or no plain column has a usable col_type.
    if (state.seen_ct == NULL) return QV_YES;
    // The first ten ivals are not real values: a size of 14 means 4 lines.
    f_log("# lines (select_all) : %s", (int)state.seen->size() - 10, QV_LOG_PRINT_RES, 10);
    REPLY_LINE line;
    // A REPLY_LINE cannot be copied, because its text cell is released by the destructor; the null
    // text is therefore carried over by itself.
    line.null_text = state.null_text;
    for (unsigned int ival = IVAL_FIRST; ival < state.seen->size(); ival++) {
        if ((*state.seen)[ival]) continue;
        line.cells.clear();
        for (const REPLY_COLUMN &c : cols) {
            if (!c.is_plain || c.ct == NULL || c.is_having) continue;
            REPLY_CELL v = {};
            // Each column of the remembered col_type shows the missing value, and the other plain
            // columns show the null text.
            if (c.ct == state.seen_ct)
                _f_ct_value(&v, c.ct, ival, &line);
            else
                v.text = state.null_text;
            line.cells.push_back(std::move(v));
        }
        if (put(line) != QV_YES) return QV_NO;
        (*pcount)++;
    }
    return QV_YES;
}

/* remembers, for select_all, the col_type of the first plain column that has one */
static void _f_seen_init(SELECT *psel, const std::vector<REPLY_COLUMN> &cols, REPLY_LINE *state,
                         std::vector<bool> *seen)
{
    if (psel->is_select_all != QV_YES) return;
    for (const REPLY_COLUMN &c : cols) {
        if (!c.is_plain || c.ct == NULL || c.ct->pind_val_to_ival == NULL) continue;
        state->seen_ct = c.ct;
        // One flag per ival, so an ival indexes it directly. The vector belongs to f_reply_lines
        // and outlives the pointer kept in the line state.
        seen->assign(c.ct->pind_val_to_ival->lval_count, false);
        state->seen = seen;
        return;
    }
}

unsigned int f_reply_lines(SELECT *psel, const std::vector<REPLY_COLUMN> &cols, const char *null_text,
                           const REPLY_PUT &put)
{
    // A select without a group-by object yields no lines instead of failing.
    unsigned int n = psel->pgby != NULL ? psel->pgby->iline_gby_count : 0, count = 0;
    REPLY_LINE line;
    std::vector<bool> seen;
    line.null_text = null_text;
    _f_seen_init(psel, cols, &line, &seen);
    f_log("# lines (before validity check) : %s", (int)n, QV_LOG_PRINT_RES, 10);
    for (unsigned int i = 0; i < n; i++) {
        if (!f_reply_line(psel, cols, i, &line)) continue;
        // A line whose expressions are all null is left out, but select_all keeps it.
        if (psel->is_select_all != QV_YES && !line.has_value) continue;
        if (put(line) != QV_YES) return QV_NO;
        count++;
    }
    // Has to follow the loop: only then are the marks complete, and a value still unmarked is
    // truly missing from the lines.
    if (_f_put_missing_values(cols, line, put, &count) != QV_YES) return QV_NO;
    f_log("# valid lines (before callbacks) : %s", (int)count, QV_LOG_PRINT_RES, 10);
    return QV_YES;
}

static int _f_line_feeds(const char *text)
{
    int n = 0;
    for (const char *c = text; *c; c++) n += *c == '\n';
    return n;
}

/* the text the script returns becomes the reply, or the export's content */
static unsigned int _f_finish(SELECT *psel, lua_State *L, const char *with_name)
{
    SQL_PARAM *p = psel->sql_param;
    // The script's buffer is closed before the callback runs and before the text is built.
    if (psel->is_cb_buffer_yn == 'y' &&
        f_lua_call_logged(L, "close_cb_buffer", "pcall error for close_cb_buffer") != QV_YES)
        return QV_NO;
    if (psel->has_callback == QV_YES && psel->pcallback != NULL) {
        LOG_PR("treating callbacks");
        if (f_lua_run_callback(L, psel->pcallback) != 0) return QV_NO;
    }
    if (with_name != NULL) {
        // The result of build_with is not stored: f_print_res takes it off the stack, and
        // psel->response stays as it was.
        lua_getfield(L, LUA_GLOBALSINDEX, "build_with");
        lua_pushstring(L, with_name);
        if (lua_pcall(L, 1, 1, 0) != 0) {
            LOG_PR("build_with failed");
            f_log_s("error: %s", lua_tostring(L, -1), QV_LOG_PRINT_RES, 10);
            return QV_NO;
        }
        return QV_YES;
    }
    LOG_PR("building response string");
    // Saved so that a failed build is reported by the return value alone, with the earlier error
    // code put back.
    unsigned int err = p->err_code;
    if (f_build_response_string(L, p) != QV_YES) {
        p->err_code = err;
        return QV_NO;
    }
    f_log("  -> rowcount : %s", _f_line_feeds(p->result), QV_LOG_PRINT_RES, 10);
    char *text = p->result;
    // The text now belongs to this function; clearing the field keeps a second owner from freeing
    // it.
    p->result = NULL;
    if (psel->has_export == QV_YES) {
        // A failed commit shows only in the "KO" reply, since the function still returns QV_YES.
        // The built text is freed either way, once it has been written.
        unsigned int complete = f_export_commit(psel, text);
        f_low_free_string(text);
        text = f_low_init_string(complete == QV_YES ? "export\nOK\x01" : "export\nKO\x01");
    }
    f_low_free_string(psel->response);
    psel->response = text;
    return QV_YES;
}

static unsigned int _f_print_lua(SELECT *psel, lua_State *L, const std::vector<REPLY_COLUMN> &cols,
                                 const char *with_name)
{
    SQL_PARAM *p = psel->sql_param;
    if (psel->has_export == QV_YES) {
        _f_set_global_bool(L, "export_to_file", true);
        _f_set_global_bool(L, "header", HEADER == QV_YES);
        _f_set_global_string(L, "file_separator", FILE_SEPARATOR_STRING);
    }
    if (psel->is_cb_buffer_yn == 'y') {
        _f_set_global_bool(L, "cb_buffer", true);
        // The position keeps the paths of different SQL_PARAMs apart: position 3 uses
        // "cb_buffer_3".
        std::string path = std::string(TMP_FILES_DIR) + "/cb_buffer_" + std::to_string(p->sql_param_pos);
        _f_set_global_string(L, "cb_buffer_path", path.c_str());
        if (f_lua_call_logged(L, "init_cb_buffer", "pcall error for init_cb_buffer") != QV_YES) return QV_NO;
    }
    _f_set_global_string(L, "float_precision_string", FLOAT_PRECISION_STRING);
    std::vector<REPLY_COL> header = _f_header(cols);
    f_lua_set_header(L, header.data(), (int)header.size());
    const char *null_text = psel->has_export == QV_YES ? "" : "#";
    REPLY_BATCH batch;
    batch.L = L;
    REPLY_PUT put = [&batch](const REPLY_LINE &line) { return _f_batch_add(&batch, line); };
    // The last flush sends the lines that did not fill a batch: of 2500 lines, two batches of 1024
    // go out during the loop and 452 here. It must come before _f_finish, where the script builds
    // its text from the rows.
    if (f_reply_lines(psel, cols, null_text, put) != QV_YES || _f_batch_flush(&batch) != QV_YES) return QV_NO;
    return _f_finish(psel, L, with_name);
}

/* explain mode: the reply is the statement's collected log lines */
static unsigned int _f_print_explain(SELECT *psel, SQL_PARAM *p)
{
    // Explain output needs the Lua state already in p; unlike the normal route, none is fetched
    // here.
    if (psel->cb_c_type == 'e' || p->L == NULL) return QV_NO;
    CELL_ARRAY *logs = f_qv_tag_take_logs(p->qv_tag);
    char *text = f_print_logs(p->L, logs, NULL);
    // The logs were taken over from the tag, so they are dropped here; the text is a separate
    // copy.
    f_cell_array_drop(logs);
    if (text == NULL) {
        LOG_PR("f_print_logs failed");
        return QV_NO;
    }
    f_low_free_string(psel->response);
    psel->response = text;
    return QV_YES;
}

unsigned int f_print_res(struct select *psel, const char *with_name)
{
    SQL_PARAM *p = psel->sql_param;
    QV_ASSERT(p != NULL && psel->pgby != NULL);
    // Tested before the columns are built, because the logs replace the result lines entirely.
    if (p->qv_tag != NULL && p->qv_tag->logs != NULL) return _f_print_explain(psel, p);
    std::vector<REPLY_COLUMN> cols = f_reply_columns(psel);
    if (psel->cb_c_type == 'e') {
        LOG_PR("writing response string (full C)");
        return f_print_res_csv(psel, cols);
    }
    LOG_PR("writing response string (Lua)");
    lua_State *L = f_get_lua(p->L, p, p->is_internal);
    if (L == NULL) {
        LOG_PR("L == NULL");
        return QV_NO;
    }
    p->L = L;
    // Error messages and results stay on the stack along several return paths; going back to this
    // height clears them on success and failure alike.
    int top = lua_gettop(L);
    unsigned int ok = _f_print_lua(psel, L, cols, with_name);
    lua_settop(L, top);
    return ok;
}

/* ---- explain replies and the dynamic-SQL rewrite */

char *f_print_logs(struct lua_State *L, struct cell_array *logs, const char *callback)
{
    int top = lua_gettop(L);
    char *ret = NULL;
    // Globals persist in the state, so a true left by an earlier _f_print_lua must be switched
    // off.
    _f_set_global_bool(L, "cb_buffer", false);
    static const REPLY_COL header[] = {{"logs", 1}};
    f_lua_set_header(L, header, 1);
    unsigned int ok = QV_YES;
    for (const std::string &text : f_words(logs)) {
        REPLY_VAL v = {text.c_str(), 0};
        if ((ok = f_lua_put_row(L, &v, 1)) != QV_YES) break;
    }
    // Runs only when every row was put, and its failure also prevents the build.
    if (ok == QV_YES && callback != NULL && f_lua_run_callback(L, callback) != 0) ok = QV_NO;
    if (ok == QV_YES) {
        lua_getfield(L, LUA_GLOBALSINDEX, "build_response_string");
        if (lua_pcall(L, 0, 1, 0) != 0 || lua_type(L, -1) != LUA_TSTRING) {
            LOG_PR("build_response_string failed");
            f_log_s("error: %s", lua_tostring(L, -1), QV_LOG_PRINT_RES, 10);
        } else {
            // Copied before lua_settop, because Lua may collect a string once it has left the
            // stack.
            ret = f_low_init_string(lua_tostring(L, -1));
            f_log("  -> rowcount : %s", _f_line_feeds(ret), QV_LOG_PRINT_RES, 10);
        }
    }
    lua_settop(L, top);
    return ret;
}

// The result is a new string even on failure, when it is a copy of the formula. A caller therefore
// recognises failure by QV_ERR_DYNAMIC_SQL in err_code, not by NULL.
char *fn_compute_exec2(const char *formula, SQL_PARAM *p, unsigned int is_internal, const char *match)
{
    lua_State *L = f_get_lua(p->L, p, is_internal);
    if (L == NULL) {
        p->err_code = QV_ERR_DYNAMIC_SQL;
        return f_low_init_string(formula);
    }
    p->L = L;
    int top = lua_gettop(L);
    lua_getfield(L, LUA_GLOBALSINDEX, "fn_compute_exec");
    lua_pushstring(L, formula);
    lua_pushstring(L, match != NULL ? match : "");
    char *ret = NULL;
    if (lua_pcall(L, 2, 1, 0) != 0) {
        f_log("fn_compute_exec failed", -1, QV_LOG_GLOBAL, 10);
        f_log_s("error: %s", lua_tostring(L, -1), QV_LOG_GLOBAL, 10);
        p->err_code = QV_ERR_DYNAMIC_SQL;
        ret = f_low_init_string(formula);
    } else {
        // lua_isstring accepts numbers as well, so a returned 5 becomes "5"; nil, a boolean or a
        // table gives an empty string without an error.
        const char *text = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
        ret = f_low_init_string(text);
    }
    lua_settop(L, top);
    return ret;
}

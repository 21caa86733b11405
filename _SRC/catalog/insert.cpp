/* The insert statement: appends rows to one table from a value list or a CSV
 * file, batch after batch, through the column waves; then rebuilds a merge
 * table and marks the table's views dirty. A failed insert leaves the table's
 * lines as they were. */
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "catalog/insert_int.h"

/* the parsed statement */
struct InsertStmt {
    TABLE *table = NULL; /* the table named by the statement */
    size_t source = 0;   /* position of "values" or "select" */
    bool is_file = false;
    bool from_tmp = false;
    std::string file_name; /* without its double quotes */
    bool bounded = false;
    unsigned int bound = 0; /* N of "where rownum < N" */
};

/* the rows inserted so far by one statement */
struct InsertRun {
    TABLE *recv = NULL; /* the table (or partition) that receives them */
    SQL_PARAM *p = NULL;
    unsigned int total = 0;
    struct timeval start;
    InsertFiler *filer = f_insert_filer_new();
    InsertTeam *team = f_insert_team_new();
    InsertRun() = default;
    InsertRun(const InsertRun &) = delete;
    InsertRun &operator=(const InsertRun &) = delete;
    ~InsertRun() { finish_filing(); }
    /* the encoding threads ended, every key of the statement in its trie */
    void finish_filing()
    {
        if (team) f_insert_team_finish(team);
        team = NULL;
        if (filer) f_insert_filer_finish(filer);
        filer = NULL;
    }
};

/* ---------------------------------------------------------------- statement form */

/* the column list from its "(": every column in the table's order, closed by
 * ")" with a word behind it; 0 or 171, *pi then at that word */
static unsigned int _f_check_column_list(const std::vector<std::string> &w, TABLE *t, size_t *pi)
{
    size_t i = *pi + 1;
    for (unsigned int c = 0; c < t->col_count; c++) {
        if (i >= w.size()) return 171;
        std::string column = cat_col_name(t, c);
        if (w[i] != column) {
            f_log_s("  -> col1 : %s", column.c_str(), QV_LOG_INSERT, 10);
            f_log_s("  -> col2 : %s", w[i].c_str(), QV_LOG_INSERT, 10);
            return 171;
        }
        if (++i >= w.size() || w[i] != (c + 1 < t->col_count ? "," : ")")) return 171;
        i++;
    }
    if (i >= w.size()) return 171;
    *pi = i;
    return 0;
}

/* N of "where rownum < N": an unsigned number in decimal, hexadecimal or
 * octal, wholly read and not 0; false otherwise */
static bool _f_read_bound(const std::string &word, unsigned int *pn)
{
    if (word.empty() || word[0] < '0' || word[0] > '9') return false;
    errno = 0;
    char *end = NULL;
    unsigned long n = strtoul(word.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || n == 0 || n > UINT_MAX) return false;
    *pn = (unsigned int)n;
    return true;
}

/* the code of a missing or unexpected word at a position of the file form */
static unsigned int _f_file_form_code(size_t pos)
{
    static const unsigned int codes[] = {22, 23, 24, 13, 114, 14, 27, 28, 29, 30};
    QV_ASSERT(pos >= 4 && pos < 14);
    return codes[pos - 4];
}

/* "select" "*" "from" "file"|"tmp_file" "(" name ")" ["where" "rownum" "<" N],
 * at fixed positions from 4 */
static unsigned int _f_parse_file_form(const std::vector<std::string> &w, InsertStmt &st)
{
    static const char *const fixed[] = {"*", "from", NULL, "(", NULL, ")", "where", "rownum", "<", NULL};
    for (size_t pos = 4; pos < 14; pos++) {
        if (pos >= w.size()) return pos == 10 ? 0 : _f_file_form_code(pos);
        const std::string &word = w[pos];
        const char *expected = fixed[pos - 4];
        if (expected && word != expected) return _f_file_form_code(pos);
        if (pos == 6 && word != "file" && word != "tmp_file") return 24;
        if (pos == 6) st.from_tmp = word == "tmp_file";
        if (pos == 8) {
            st.file_name = word;
            st.file_name.erase(std::remove(st.file_name.begin(), st.file_name.end(), '"'),
                               st.file_name.end());
        }
        if (pos == 13 && !_f_read_bound(word, &st.bound)) {
            f_log_s("  -> invalid number : %s ", word.c_str(), QV_LOG_INSERT, 10);
            return 30;
        }
    }
    st.bounded = true;
    return w.size() > 14 ? 31 : 0;
}

static unsigned int _f_parse(const std::vector<std::string> &w, InsertStmt &st)
{
    if (w.empty() || w[0] != "insert") return 18;
    if (w.size() < 2 || w[1] != "into") return 19;
    st.table = w.size() > 2 ? f_get_table_by_name(w[2].c_str()) : NULL;
    if (!st.table) {
        f_log_s("  -> not a table : %s #1", w.size() > 2 ? w[2].c_str() : "", QV_LOG_INSERT, 10);
        return 34;
    }
    size_t i = 3;
    if (i < w.size() && w[i] == "(") {
        unsigned int err = _f_check_column_list(w, st.table, &i);
        if (err) return err;
    }
    if (i >= w.size() || (w[i] != "values" && w[i] != "select")) return 21;
    st.source = i;
    st.is_file = w[i] == "select";
    return st.is_file ? _f_parse_file_form(w, st) : 0;
}

/* ---------------------------------------------------------------- receiving table and progress */

/* a big table that is not a merge table takes its rows in its current
 * partition, a new one when that is full; NULL with 168 */
static TABLE *_f_receiving_table(TABLE *t, unsigned int *perr_code)
{
    if (t->is_big_table != QV_YES || t->is_merge_table == QV_YES || PARTITION_LINE_COUNT == 0) return t;
    unsigned int num = 0;
    TABLE *current = f_get_current_partition(t, &num);
    if ((uint64_t)current->line_count < (uint64_t)PARTITION_LINE_COUNT + IVAL_FIRST) return current;
    TABLE *made = f_create_partition(t, num);
    if (!made) *perr_code = QV_ERR_PARTITION_NOT_CREATED;
    return made;
}

static void _f_log_progress(InsertRun &run, unsigned int loaded)
{
    run.total += loaded;
    struct timeval now;
    gettimeofday(&now, NULL);
    long seconds = now.tv_sec - run.start.tv_sec;
    std::string rate = seconds > 0 ? std::to_string((long)run.total / seconds / 1000) : std::string("?");
    std::string text = std::string(run.recv->table_name) + " : " + std::to_string(run.total) + " ( " + rate +
                       " Klines / sec )";
    f_log_s("  -> %s ", text.c_str(), QV_LOG_INSERT, 10);
}

/* one batch through the waves */
static unsigned int _f_insert_batch(InsertRun &run, unsigned int loaded, CELL_ARRAY_LIST *batch,
                                    TABLE_CSV *file_fast, CsvAhead *next = NULL)
{
    if (loaded == 0) return 0;
    f_check_u_int_limit(run.recv->line_count + run.total, loaded);
    unsigned int err = f_insert_waves(run.recv, loaded, batch, file_fast, run.p, run.filer, run.team, next);
    if (!err) _f_log_progress(run, loaded);
    return err;
}

/* ---------------------------------------------------------------- value lists */

/* the value of the words between two separators of a row: each word without a
 * single quote at either end, joined with nothing between them */
static std::string _f_value_text(const std::vector<std::string> &w, size_t from, size_t to)
{
    std::string value;
    for (size_t i = from; i < to; i++) {
        std::string word = w[i];
        f_remove_quotes_string(&word[0]);
        value += word.c_str();
    }
    return value;
}

/* with ESCAPE_SEPARATOR_INSIDE_DOUBLE_QUOTE a value between double quotes loses
 * them, as in a CSV field; one opened and not closed is a broken field */
static bool _f_unquote_value(std::string &value)
{
    if (ESCAPE_SEPARATOR_INSIDE_DOUBLE_QUOTE != QV_YES || value.empty() || value[0] != '"') return true;
    if (value.size() < 2 || value.back() != '"') return false;
    value = value.substr(1, value.size() - 2);
    return true;
}

/* the rows of "values" ( v , v ... ) ( ... ), row after row; 0 or 13, 17, 63 */
static unsigned int _f_value_rows(const std::vector<std::string> &w, size_t i, unsigned int col_count,
                                  std::vector<std::string> &values)
{
    if (i >= w.size() || w[i] != "(") return 13;
    if (w.back() != ")") {
        f_log_s("insert error: %s\n", cat_words_join(w).c_str(), QV_LOG_INSERT, 10);
        return 17;
    }
    for (unsigned int row = 0; i < w.size(); row++) {
        if (w[i] != "(") return 13;
        size_t start = ++i, row_values = 0;
        for (; w[i] != ")"; i++) {
            if (w[i] != ",") continue;
            values.push_back(_f_value_text(w, start, i));
            start = i + 1;
            row_values++;
        }
        values.push_back(_f_value_text(w, start, i++));
        bool ok = ++row_values == col_count;
        for (size_t v = values.size() - row_values; ok && v < values.size(); v++)
            ok = _f_unquote_value(values[v]);
        if (!ok) {
            f_log("  -> row number : %s ", (int)row, QV_LOG_INSERT, 10);
            f_log("  -> value count : %s ", (int)row_values, QV_LOG_INSERT, 10);
            f_log("  -> column count : %s ", (int)col_count, QV_LOG_INSERT, 10);
            return 63;
        }
    }
    return 0;
}

/* the rows of the statement's words as one batch */
static unsigned int _f_insert_word_values(InsertRun &run, const std::vector<std::string> &w, size_t i)
{
    unsigned int col_count = run.recv->col_count;
    std::vector<std::string> values;
    unsigned int err = _f_value_rows(w, i, col_count, values);
    if (err) return err;
    unsigned int rows = (unsigned int)(values.size() / col_count);
    CELL_ARRAY_LIST batch = {col_count,
                             (CELL_ARRAY **)f_mem_malloc(CAT_MEM_ID, sizeof(CELL_ARRAY *) * col_count)};
    for (unsigned int c = 0; c < col_count; c++) {
        batch.pcarr_list[c] = f_cell_array_init_tmp_small(NULL, CSV_BATCH_NAME, "CHAR_ONLY;", QV_YES);
        for (unsigned int r = 0; r < rows && !err; r++)
            f_cell_array_put_string2(batch.pcarr_list[c], r, values[(size_t)r * col_count + c].c_str(), &err);
    }
    if (!err) err = _f_insert_batch(run, rows, &batch, NULL);
    f_cell_array_list_drop(&batch);
    return err;
}

/* the pre-split values of a long insert: every row must hold one value per
 * column, so that no value lands in another column */
static unsigned int _f_insert_pre_split(InsertRun &run)
{
    SQL_PARAM *p = run.p;
    unsigned int col_count = run.recv->col_count;
    if (p->_SQL_values_row_len != (int)col_count) {
        f_log("  -> values per row : %s ", p->_SQL_values_row_len, QV_LOG_INSERT, 10);
        f_log("  -> column count : %s ", (int)col_count, QV_LOG_INSERT, 10);
        return 63;
    }
    /* escaped quotes are still marker bytes in the pre-split text */
    for (int v = 0; v < p->_SQL_values_poss_len; v++)
        for (char *c = p->_SQL_values + p->_SQL_values_poss[v]; *c; c++)
            if (*c == double_quote_symbol) *c = '\'';
    return _f_insert_batch(run, (unsigned int)p->_SQL_values_poss_len / col_count, NULL, NULL);
}

/* ---------------------------------------------------------------- files */

static unsigned int _f_insert_whole_file(InsertRun &run, InsertStmt &st)
{
    unsigned int err = 0;
    std::string name = st.file_name;
    f_remove_quotes_string(&name[0]);
    std::string path =
        f_csv_file_path(st.table->table_name, name.c_str(), st.from_tmp ? QV_YES : QV_NO, &err);
    if (err) return err;
    auto piece = [&](TABLE_CSV *tc, int64_t lines_from_here, CsvAhead *next, unsigned int parse_threads) {
        if ((uint64_t)tc->line_count > UINT_MAX)
            f_check_u_int_limit(run.recv->line_count, UINT_MAX); /* ends the process */
        f_insert_team_expect(run.team, lines_from_here);
        f_insert_team_beside(run.team, parse_threads);
        return _f_insert_batch(run, (unsigned int)tc->line_count, NULL, tc, next);
    };
    return f_table_csv_insert(st.table, path.c_str(), piece);
}

static unsigned int _f_insert_batches(InsertRun &run, InsertStmt &st)
{
    MY_FILE mf;
    memset(&mf, 0, sizeof mf);
    mf.is_from_tmp = st.from_tmp ? QV_YES : QV_NO;
    mf.soft_field_limit = QV_YES;
    int64_t bound = !st.bounded ? -1 : (HEADER == QV_YES ? (int64_t)st.bound : (int64_t)st.bound - 1);
    unsigned int batch_lines = std::max(SHOW_LINE, 1u), err = 0;
    for (;;) {
        CELL_ARRAY_LIST batch = {0, NULL};
        unsigned int loaded = 0;
        if (!f_file_load_table(&batch, st.table, &st.file_name[0], FILE_SEPARATOR, batch_lines, bound, &mf,
                               &loaded, &err))
            return err; /* the reader is released */
        err = _f_insert_batch(run, loaded, &batch, NULL);
        f_cell_array_list_drop(&batch);
        if (err || mf.byte_pos >= mf.len || (bound >= 0 && mf.line_pos >= bound)) break;
    }
    f_mem_free_file(mf);
    return err;
}

static unsigned int _f_insert_file(InsertRun &run, InsertStmt &st)
{
    if (FILE_LOAD_WITHOUT_BUFFER == 'y' && HEADER == QV_YES && !st.bounded)
        return _f_insert_whole_file(run, st);
    return _f_insert_batches(run, st);
}

/* ---------------------------------------------------------------- statement */

static void _f_log_columns(TABLE *t)
{
    for (unsigned int c = 0; c < t->col_count; c++) {
        COL_TYPE *ct = t->pcol_type_list[c];
        f_log_s("update column : %s ", cat_col_name(t, c).c_str(), QV_LOG_INSERT, 5);
        f_log("  -> distinct values : %s", (int)(ct->pind_val_to_ival->lval_count - IVAL_FIRST),
              QV_LOG_INSERT, 5);
        f_log("  -> number of cells : %s", (int)ct->pind_val_to_ival->cref_count, QV_LOG_INSERT, 5);
    }
}

TABLE *f_insert(CELL_ARRAY *pSQL_WORDS, unsigned int *pnum_rows, SQL_PARAM *p)
{
    *pnum_rows = 0;
    std::vector<std::string> w = f_words(pSQL_WORDS);
    InsertStmt st;
    unsigned int err = _f_parse(w, st);
    InsertRun run;
    run.p = p;
    gettimeofday(&run.start, NULL);
    if (!err) run.recv = _f_receiving_table(st.table, &err);
    if (!err && st.is_file)
        err = _f_insert_file(run, st);
    else if (!err && p->_SQL_values)
        err = _f_insert_pre_split(run);
    else if (!err)
        err = _f_insert_word_values(run, w, st.source + 1);
    run.finish_filing();
    if (err) {
        if (run.recv) f_insert_cut_columns(run.recv, run.recv->line_count);
        p->err_code = err;
        return NULL;
    }
    TABLE *t = run.recv;
    t->permission_already_good = QV_NO;
    f_check_u_int_limit(t->line_count, run.total);
    /* a desc of another session reads the count beside the insert */
    __atomic_store_n(&t->line_count, t->line_count + run.total, __ATOMIC_RELEASE);
    *pnum_rows = run.total;
    _f_log_columns(t);
    if (t->is_merge_table == QV_YES) f_merge_table_rebuild(t);
    f_flag_views_dirty(t);
    return t;
}

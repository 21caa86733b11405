/* The whole-file CSV reader: loads a CSV file in one buffer, parses it in place
 * in one pass, matches its header names to the table's columns, fills in the
 * columns it lacks and looks every value up in its col_type's dictionary on
 * many threads. Its result, TABLE_CSV, is plain heap memory, since custom code
 * loads and frees it too. */
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>

#include "catalog/csv_int.h"

#define KO_LINES_LOGGED 100

void f_csv_log_num(const char *txt, int64_t n, unsigned int log_id)
{
    char number[32];
    snprintf(number, sizeof number, "%lld", (long long)n);
    f_log_s(txt, number, log_id, 10);
}

/* the file, read whole into a buffer one byte longer, whose last byte is a line
 * feed; NULL with 58 */
static char *_f_read_whole(const char *path, int64_t *psize, unsigned int *perr_code)
{
    FILE *f = fopen(path, "rb");
    struct stat st;
    if (!f || fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        f_log_s("%s -> file not found", path, QV_LOG_GLOBAL, 10);
        if (f) fclose(f);
        *perr_code = QV_ERR_FILE_UNREADABLE;
        return NULL;
    }
    f_log_s("FILE : %s", path, QV_LOG_GLOBAL, 10);
    int64_t size = (int64_t)st.st_size;
    f_csv_log_num("  -> loading %s MBytes", size / 1000000, QV_LOG_GLOBAL);
    char *buffer = (char *)malloc((size_t)size + 1);
    bool read_ok = buffer && (int64_t)fread(buffer, 1, (size_t)size, f) == size;
    fclose(f);
    if (!read_ok) {
        f_log_s("%s -> read error", path, QV_LOG_GLOBAL, 10);
        free(buffer);
        *perr_code = QV_ERR_FILE_UNREADABLE;
        return NULL;
    }
    buffer[size] = '\n';
    *psize = size;
    f_csv_log_num("  -> parsing %s MBytes", size / 1000000, QV_LOG_GLOBAL);
    return buffer;
}

unsigned int CSV_PARSE_PART_BYTES = 1u << 20;

unsigned int f_csv_parts(int64_t n, unsigned int parts_max)
{
    int64_t by_size = n / std::max(CSV_PARSE_PART_BYTES, 1u) + 1;
    unsigned int cores = std::max(CPU_COUNT, 1u);
    if (parts_max > 0) cores = std::min(cores, parts_max);
    return (unsigned int)std::max<int64_t>(1, std::min<int64_t>(cores, by_size));
}

static int64_t _f_estimate_lines(const char *buffer, int64_t n)
{
    unsigned int parts = f_csv_parts(n);
    std::vector<int64_t> runs(parts, 0);
    qv_on_threads(parts, [&](unsigned int p) {
        int64_t from = n * p / parts, to = n * (p + 1) / parts, count = 0;
        for (int64_t i = std::max<int64_t>(from, 1); i < to; i++)
            count += csv_is_eol(buffer[i]) & !csv_is_eol(buffer[i - 1]);
        runs[p] = count;
    });
    int64_t total = n > 0 ? csv_is_eol(buffer[0]) : 0;
    for (int64_t r : runs) total += r;
    f_csv_log_num("  -> #lines found %s", total + 1, QV_LOG_GLOBAL);
    return total + 1;
}

/* room for a per-line list of the parse */
static void *_f_csv_list_alloc(CsvParse &cp, size_t size)
{
    return cp.spare ? cp.spare->take(size) : malloc(size);
}

#define SPARE_SLACK (2u << 20) /* bytes a kept list may have over the size asked */

void *CsvSpareLists::take(size_t size)
{
    for (size_t i = 0; i < kept.size(); i++)
        if (kept[i].second >= size && kept[i].second - size <= size / 8 + SPARE_SLACK) {
            void *block = kept[i].first;
            kept.erase(kept.begin() + (long)i);
            return block;
        }
    /* room for a next piece a little longer, which would else take fresh pages */
    const size_t bytes = size + size / 16;
    void *block = malloc(bytes);
    if (block) room[block] = bytes;
    return block;
}

void CsvSpareLists::keep_and_free(TABLE_CSV *tc, unsigned int col_count)
{
    release();
    const size_t lines = (size_t)std::max<int64_t>(tc->line_count, 1);
    auto bytes_of = [&](void *block, size_t at_least) {
        auto it = room.find(block);
        return it != room.end() ? it->second : at_least;
    };
    for (unsigned int c = 0; c < col_count; c++) {
        char **strs = tc->table_col_pos_to_iline_to_str[c];
        if (tc->table_col_pos_to_file_col_pos[c] < 0 && tc->line_count > 0) free(strs[0]); /* the default */
        kept.push_back({strs, bytes_of(strs, sizeof(char *) * lines)});
        kept.push_back({tc->table_col_pos_to_iline_to_ival[c],
                        bytes_of(tc->table_col_pos_to_iline_to_ival[c], sizeof(unsigned int) * lines)});
        tc->table_col_pos_to_iline_to_str[c] = NULL;
        tc->table_col_pos_to_iline_to_ival[c] = NULL;
    }
    fn_table_csv_free(tc); /* what is left: the record itself */
}

void f_csv_make_line_lists(CsvParse &cp)
{
    cp.file_cols.assign(cp.header.size(), NULL);
    for (char **&col : cp.file_cols) {
        col = (char **)_f_csv_list_alloc(cp, sizeof(char *) * (size_t)cp.estimate);
        if (!col) f_error(QV_LOG_GLOBAL, QV_ERR_OUT_OF_MEMORY);
    }
}

static void _f_end_header(CsvParse &cp)
{
    cp.header_done = true;
    f_log("  -> file col count %s", (int)cp.header.size(), QV_LOG_GLOBAL, 10);
    f_csv_make_line_lists(cp);
}

static void _f_log_bad_line(CsvParse &cp, size_t fields, const char *last)
{
    f_log_s("%s -> parse error", cp.path, QV_LOG_GLOBAL, 10);
    f_csv_log_num("  -> line number : %s ", cp.line_no, QV_LOG_GLOBAL);
    f_log("  -> header column count: %s ", (int)cp.header.size(), QV_LOG_GLOBAL, 10);
    f_log("  -> table column count : %s ", (int)cp.ptable->col_count, QV_LOG_GLOBAL, 10);
    f_log("  -> current column in file : %s ", (int)fields - 1, QV_LOG_GLOBAL, 10);
    f_log_s("  -> last string parsed : %s ", last, QV_LOG_GLOBAL, 10);
    for (size_t h = 0; h < fields && h < cp.header.size(); h++)
        f_log_s("  -> %s ", (cp.header[h] + "=" + cp.file_cols[h][cp.lines]).c_str(), QV_LOG_GLOBAL, 10);
}

/* the end of a line of `fields` fields; 0, or 63 for a bad line outside SKIP_LINE_KO */
static unsigned int _f_end_line(CsvParse &cp, size_t fields, const char *last)
{
    if (!cp.header_done) {
        _f_end_header(cp);
    } else if (fields == cp.header.size()) {
        cp.lines++;
    } else if (SKIP_LINE_KO != 'y') {
        _f_log_bad_line(cp, fields, last);
        return 63;
    } else if (++cp.ko <= KO_LINES_LOGGED) {
        f_csv_log_num("  -> line number KO (SKIP_LINE_KO mode) : %s ", cp.line_no, QV_LOG_GLOBAL);
    }
    cp.line_no++;
    return 0;
}

static void _f_end_field(CsvParse &cp, size_t col, char *text)
{
    if (!cp.header_done) {
        f_string_lowercase(text);
        cp.header.emplace_back(text);
    } else if (col < cp.header.size()) {
        cp.file_cols[col][cp.lines] = text;
    }
}

/* One pass over the buffer from a line start, in place: separators and line
 * ends become NUL; a run of line ends ends one line. With quoting, a field
 * opened by a double quote goes on over separators and line ends until its
 * closing quote. */
static unsigned int _f_parse_from(CsvParse &cp, int64_t from, int64_t n)
{
    unsigned char kind[256] = {0};
    kind[(unsigned char)FILE_SEPARATOR] = 1;
    kind['\r'] = kind['\n'] = 2;
    bool quoting = ESCAPE_SEPARATOR_INSIDE_DOUBLE_QUOTE == QV_YES;
    char *buf = cp.buffer;
    int64_t field_start = from;
    size_t col = 0;
    bool prev_eol = true; /* line ends before the first line are a run too */
    for (int64_t i = from; i < n; i++) {
        unsigned char k = kind[(unsigned char)buf[i]];
        if (k == 0) {
            prev_eol = false;
            continue;
        }
        char c = buf[i];
        buf[i] = '\0';
        if (k == 2 && prev_eol) {
            field_start = i + 1;
            continue;
        }
        if (quoting) {
            char word_end = (char)yes;
            f_check_word_end(&word_end, c, buf + field_start);
            if (word_end != (char)yes) { /* the quoted field takes the byte in */
                prev_eol = false;
                continue;
            }
        }
        _f_end_field(cp, col, buf + field_start);
        const char *last = buf + field_start;
        field_start = i + 1;
        prev_eol = k == 2;
        if (k == 1) {
            col++;
            continue;
        }
        unsigned int err = _f_end_line(cp, col + 1, last);
        if (err) return err;
        col = 0;
    }
    if (field_start < n) {
        /* a quoted field still open at the end took in the buffer's extra line
         * feed: like the field reader, it ends its line there, quote kept */
        buf[n - 1] = '\0';
        _f_end_field(cp, col, buf + field_start);
        return _f_end_line(cp, col + 1, buf + field_start);
    }
    return 0;
}

static unsigned int _f_parse(CsvParse &cp, int64_t n)
{
    return _f_parse_from(cp, 0, n);
}

/* ---------------------------------------------------------------- parallel parse */

/* The data lines parsed on all cores when no field can hold a line end
 * (quoting off): the buffer is cut at line starts, a first pass counts each
 * part's lines and checks their field counts, a second one parses each part in
 * place into the file columns at its first line. A part with a bad line gives
 * up (false), and the one-pass parse then runs, with its messages. */
/* the start of the first line at or after pos: behind the next line-end run */
static int64_t _f_line_start(const char *buf, int64_t pos, int64_t n)
{
    while (pos < n && !csv_is_eol(buf[pos])) pos++;
    while (pos < n && csv_is_eol(buf[pos])) pos++;
    return pos;
}

/* the part's lines counted (it starts a line and ends behind a line end),
 * bad once one has another field count than the header */
static void _f_count_part(const CsvParse &cp, CsvPart &part, char sep)
{
    const size_t wanted = cp.header.size();
    CsvRun run;
    f_csv_count_scan(run, cp.buffer + part.from, (size_t)(part.to - part.from), sep, wanted);
    part.lines = f_csv_run_lines(run, false, wanted, &part.bad);
}

static void _f_fill_part(CsvParse &cp, const CsvPart &part, int64_t first_line, char sep)
{
    int64_t line = first_line;
    size_t col = 0;
    csv_split<CsvEols>(cp.buffer, part.from, part.to, sep, [&](char *text, bool ends_line) {
        cp.file_cols[col][line] = text;
        if (ends_line) {
            line++;
            col = 0;
        } else {
            col++;
        }
    });
}

/* the parts of [data_start, n), each starting a line */
static std::vector<CsvPart> _f_cut_parts(const char *buf, int64_t data_start, int64_t n,
                                         unsigned int parts_max)
{
    unsigned int count = f_csv_parts(n - data_start, parts_max);
    std::vector<CsvPart> parts;
    int64_t from = data_start;
    for (unsigned int p = 0; p < count && from < n; p++) {
        int64_t to =
            p + 1 == count ? n : _f_line_start(buf, data_start + (n - data_start) * (p + 1) / count, n);
        if (to <= from) continue;
        parts.push_back(CsvPart());
        parts.back().from = from;
        parts.back().to = to;
        from = to;
    }
    return parts;
}

bool f_csv_count_lines(const CsvParse &cp, int64_t from, int64_t n, std::vector<CsvPart> &parts,
                       int64_t *plines)
{
    const char sep = FILE_SEPARATOR;
    parts = _f_cut_parts(cp.buffer, from, n, cp.parts_max);
    qv_on_threads((unsigned int)parts.size(), [&](unsigned int p) { _f_count_part(cp, parts[p], sep); });
    *plines = 0;
    for (const CsvPart &part : parts) {
        if (part.bad) return false;
        *plines += part.lines;
    }
    return true;
}

bool f_csv_parse_lines(CsvParse &cp, int64_t from, int64_t n)
{
    const char sep = FILE_SEPARATOR;
    std::vector<CsvPart> parts;
    int64_t lines = 0;
    if (!f_csv_count_lines(cp, from, n, parts, &lines)) return false;
    if (lines > cp.estimate) return false; /* cannot happen: every line ends a run */
    std::vector<int64_t> first(parts.size(), 0);
    for (size_t p = 1; p < parts.size(); p++) first[p] = first[p - 1] + parts[p - 1].lines;
    qv_on_threads((unsigned int)parts.size(),
                   [&](unsigned int p) { _f_fill_part(cp, parts[p], first[p], sep); });
    cp.lines = lines;
    cp.line_no += lines;
    return true;
}

unsigned int f_csv_parse_header(CsvParse &cp, int64_t n, int64_t *pdata_start)
{
    int64_t header_start = 0;
    while (header_start < n && csv_is_eol(cp.buffer[header_start])) header_start++;
    *pdata_start = _f_line_start(cp.buffer, header_start, n);
    return _f_parse(cp, *pdata_start);
}

/* the header line alone, then the data lines on all cores when the file allows
 * it, else the one-pass parse of the whole buffer */
static unsigned int _f_parse_file(CsvParse &cp, int64_t n)
{
    bool parallel =
        ESCAPE_SEPARATOR_INSIDE_DOUBLE_QUOTE != QV_YES && !csv_is_eol(FILE_SEPARATOR) && CPU_COUNT > 1;
    if (!parallel) return _f_parse(cp, n);
    int64_t data_start = 0;
    unsigned int err = f_csv_parse_header(cp, n, &data_start);
    if (err || !cp.header_done || f_csv_parse_lines(cp, data_start, n)) return err;
    /* a bad line: the data lines again on one thread, so that its messages and
     * the dropped lines come out as the one-pass parse gives them */
    return _f_parse_from(cp, data_start, n);
}

/* the header must name at least one of the table's columns, else every line
 * would be only default values; 0, or 25 (no header) or 26 */
unsigned int f_csv_check_header(const CsvParse &cp)
{
    if (cp.header.empty()) return 25; /* an empty file: no header at all */
    for (const std::string &name : cp.header)
        if (f_get_col_pos(cp.ptable, name.c_str()) != QV_NO) return 0;
    f_log_s("%s -> no header name is a column of the table", cp.path, QV_LOG_GLOBAL, 10);
    return 26;
}

TABLE_CSV *f_csv_columns(CsvParse &cp, unsigned int log_missing)
{
    TABLE *t = cp.ptable;
    TABLE_CSV *tc = (TABLE_CSV *)f_calloc_ok(1, sizeof(TABLE_CSV));
    tc->table_name = strdup(t->table_name);
    tc->line_count = cp.lines;
    tc->table_col_pos_to_iline_to_str = (char ***)f_calloc_ok(t->col_count + 1, sizeof(char **));
    tc->table_col_pos_to_iline_to_ival =
        (unsigned int **)f_calloc_ok(t->col_count + 1, sizeof(unsigned int *));
    tc->table_col_pos_to_file_col_pos = (int *)f_malloc_ok(sizeof(int) * (t->col_count + 1));
    if (!tc->table_name) f_error(QV_LOG_GLOBAL, QV_ERR_OUT_OF_MEMORY);
    std::fill(tc->table_col_pos_to_file_col_pos, tc->table_col_pos_to_file_col_pos + t->col_count + 1, -1);
    for (size_t h = 0; h < cp.header.size(); h++) {
        unsigned int c = f_get_col_pos(t, cp.header[h].c_str());
        if (c != QV_NO) tc->table_col_pos_to_file_col_pos[c] = (int)h;
    }
    size_t room = (size_t)std::max<int64_t>(cp.lines, 1);
    for (unsigned int c = 0; c < t->col_count; c++) {
        int h = tc->table_col_pos_to_file_col_pos[c];
        tc->table_col_pos_to_iline_to_ival[c] =
            (unsigned int *)_f_csv_list_alloc(cp, sizeof(unsigned int) * room);
        if (!tc->table_col_pos_to_iline_to_ival[c]) f_error(QV_LOG_GLOBAL, QV_ERR_OUT_OF_MEMORY);
        if (h >= 0) {
            tc->table_col_pos_to_iline_to_str[c] = cp.file_cols[h];
            cp.file_cols[h] = NULL;
            continue;
        }
        if (log_missing == QV_YES)
            f_log_s("  -> column : %s not found in file, using default value", cat_col_name(t, c).c_str(),
                    QV_LOG_GLOBAL, 10);
        char **strs = (char **)_f_csv_list_alloc(cp, sizeof(char *) * room);
        if (!strs) f_error(QV_LOG_GLOBAL, QV_ERR_OUT_OF_MEMORY);
        if (cp.lines > 0) {
            char *def = strdup(t->pcol_type_list[c]->is_number == QV_YES ? "" : NEW_COLUMN_NULL_STRING);
            std::fill(strs, strs + cp.lines, def);
        }
        tc->table_col_pos_to_iline_to_str[c] = strs;
    }
    return tc;
}

/* Each column cut in at most that many ranges, all ranges in one queue served
 * by as many threads. */
void f_csv_lookup_ivals(TABLE_CSV *tc, TABLE *t, const std::vector<unsigned int> &cols,
                        unsigned int threads_max)
{
    unsigned int cpu = std::max(CPU_COUNT, 1u);
    if (threads_max > 0) cpu = std::min(cpu, threads_max);
    int64_t step = tc->line_count / cpu + 1;
    fn_callback_arg queue = {NULL, 0, 0};
    std::vector<void *> args;
    for (unsigned int c : cols)
        for (int64_t start = 0; start < tc->line_count; start += step) {
            auto *a = (f_ind_strs_to_ivals_read_only_arg *)f_mem_malloc(
                SMALL_OBJECT_ID, sizeof(f_ind_strs_to_ivals_read_only_arg));
            a->i1 = start;
            a->i2 = std::min(start + step, tc->line_count);
            a->strs = tc->table_col_pos_to_iline_to_str[c];
            a->ivals = tc->table_col_pos_to_iline_to_ival[c];
            a->pind_val_to_ival = t->pcol_type_list[c]->pind_val_to_ival;
            a->p = &queue;
            args.push_back(a);
        }
    unsigned int nthreads = (unsigned int)std::min<size_t>(cpu, args.size());
    f_log("  -> #threads: %s (compute ivals)", (int)cpu, QV_LOG_GLOBAL, 10);
    queue.args = args.data();
    queue.args_len = (unsigned int)args.size();
    queue.args_pos = nthreads;
    std::vector<pthread_t> threads(nthreads);
    std::vector<bool> started(nthreads, false);
    for (unsigned int i = 0; i < nthreads; i++)
        started[i] = pthread_create(&threads[i], NULL, f_ind_strs_to_ivals_read_only, args[i]) == 0;
    /* a range whose thread did not start is looked up here, so that no value is left out */
    for (unsigned int i = 0; i < nthreads; i++)
        if (!started[i]) f_ind_strs_to_ivals_read_only(args[i]);
    for (unsigned int i = 0; i < nthreads; i++)
        if (started[i]) pthread_join(threads[i], NULL);
}

static void _f_log_new_values(TABLE_CSV *tc, TABLE *t)
{
    for (unsigned int c = 0; c < t->col_count; c++) {
        int64_t fresh = 0;
        for (int64_t i = 0; i < tc->line_count; i++)
            fresh += tc->table_col_pos_to_iline_to_ival[c][i] == IVAL_NOT_FOUND;
        f_log_s("  -> col: %s", cat_col_name(t, c).c_str(), QV_LOG_GLOBAL, 10);
        f_csv_log_num("  -> #lines with new ival: %s", fresh, QV_LOG_GLOBAL);
    }
}

TABLE_CSV *f_table_csv_init_path(TABLE *ptable, const char *path, unsigned int *perr_code)
{
    time_t start = time(NULL);
    int64_t size = 0;
    char *buffer = _f_read_whole(path, &size, perr_code);
    if (!buffer) return NULL;
    int64_t skip = size >= UTF8_BOM_LEN && memcmp(buffer, UTF8_BOM, UTF8_BOM_LEN) == 0 ? UTF8_BOM_LEN : 0;
    CsvParse cp;
    cp.path = path;
    cp.ptable = ptable;
    cp.buffer = buffer + skip;
    cp.estimate = _f_estimate_lines(cp.buffer, size + 1 - skip);
    unsigned int err = _f_parse_file(cp, size + 1 - skip);
    if (!err) err = f_csv_check_header(cp);
    if (err) {
        free(buffer);
        *perr_code = err;
        return NULL;
    }
    TABLE_CSV *tc = f_csv_columns(cp, QV_YES);
    f_csv_log_num("  -> line count %s", cp.lines, QV_LOG_GLOBAL);
    if (cp.ko > 0) f_csv_log_num("  -> line KO count (SKIP_LINE_KO mode) : %s ", cp.ko, QV_LOG_GLOBAL);
    tc->buffer = buffer;
    std::vector<unsigned int> every(ptable->col_count);
    for (unsigned int c = 0; c < ptable->col_count; c++) every[c] = c;
    f_csv_lookup_ivals(tc, ptable, every);
    _f_log_new_values(tc, ptable);
    f_log("  -> elapsed : %s sec", (int)(time(NULL) - start), QV_LOG_REFRESH, 10);
    return tc;
}

TABLE_CSV *f_table_csv_init(TABLE *ptable, char *file_name, unsigned int *perr_code)
{
    std::string name = file_name ? file_name : "";
    f_remove_quotes_string(&name[0]);
    std::string path = f_csv_file_path(ptable->table_name, name.c_str(), QV_NO, perr_code);
    if (path.empty()) return NULL;
    return f_table_csv_init_path(ptable, path.c_str(), perr_code);
}

TABLE_CSV *fn_table_csv_init(char *table_name, char *file_name)
{
    TABLE *t = table_name ? f_get_table_by_name(table_name) : NULL;
    if (!t) {
        f_log_s("%s -> table not found", table_name ? table_name : "", QV_LOG_GLOBAL, 10);
        return NULL;
    }
    unsigned int err = 0;
    return f_table_csv_init(t, file_name, &err);
}

void fn_table_csv_free(TABLE_CSV *p)
{
    if (!p) return;
    for (unsigned int c = 0; p->table_col_pos_to_iline_to_str[c]; c++) {
        if (p->table_col_pos_to_file_col_pos[c] < 0 && p->line_count > 0)
            free(p->table_col_pos_to_iline_to_str[c][0]);
        free(p->table_col_pos_to_iline_to_str[c]);
        free(p->table_col_pos_to_iline_to_ival[c]);
    }
    free(p->table_col_pos_to_iline_to_str);
    free(p->table_col_pos_to_iline_to_ival);
    free(p->table_col_pos_to_file_col_pos);
    free(p->table_name);
    free(p->buffer);
    free(p);
}

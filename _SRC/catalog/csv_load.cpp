/* The batch CSV reader of the insert statement: checks a file's header line
 * against the table's columns and hands out its lines in batches, one text cell
 * array per column; and the path rule every CSV source goes through. */

#include <algorithm>

#include "catalog/csv_int.h"

// Loads a delimited file into memory in bounded batches, resuming where the last call stopped. All
// progress lives in the caller's MY_FILE: a zero status makes f_file_load_table resolve the path,
// open the file and check the header, and later calls carry on from its byte and line positions.
// Each batch is filled by f_csv_batch_lines where that takes lines, and otherwise one line at a
// time through _f_read_line. An error drops the batch and resets the reader.
static void _f_log_num(const char *txt, int64_t n, unsigned int level)
{
    char number[32];
    snprintf(number, sizeof number, "%lld", (long long)n);
    f_log_s(txt, number, QV_LOG_FILE_LOAD_TABLE, level);
}

// Writes *perr_code on rejection only, so the caller sets it to 0 first. A bare "a.csv" goes to
// the table's own directory, while "x/a.csv" is taken relative to CSV_FILES_DIR.
std::string f_csv_file_path(const char *table_name, const char *name, unsigned int is_from_tmp,
                            unsigned int *perr_code)
{
    std::string n = name ? name : "";
    bool has_slash = n.find('/') != std::string::npos;
    // Any ".." is refused, even inside a name such as "a..b.csv".
    bool leaves = n.find("..") != std::string::npos || (!n.empty() && n[0] == '/');
    if (leaves || (is_from_tmp == QV_YES && has_slash)) {
        f_log_s("%s -> invalid file name", n.c_str(), QV_LOG_GLOBAL, 10);
        *perr_code = QV_ERR_INVALID_FILE_NAME;
        return "";
    }
    if (is_from_tmp == QV_YES) return std::string(TMP_FILES_DIR) + "/" + n;
    if (has_slash) return std::string(CSV_FILES_DIR) + "/" + n;
    return std::string(CSV_FILES_DIR) + "/" + table_name + "/" + n;
}

// Frees the arrays but not the list struct, which is the caller's. The reset to NULL and 0 makes a
// second drop do nothing.
void f_cell_array_list_drop(CELL_ARRAY_LIST *pcarr_list)
{
    if (!pcarr_list->pcarr_list) return;
    for (unsigned int c = 0; c < pcarr_list->len; c++)
        if (pcarr_list->pcarr_list[c]) f_cell_array_drop(pcarr_list->pcarr_list[c]);
    f_mem_free(CAT_MEM_ID, pcarr_list->pcarr_list, sizeof(CELL_ARRAY *) * pcarr_list->len);
    pcarr_list->pcarr_list = NULL;
    pcarr_list->len = 0;
}

static void _f_release_reader(MY_FILE *pmf)
{
    f_mem_free_file(*pmf);
    // The zeroed status makes the next load with this reader a first call again; is_from_tmp is
    // cleared too.
    memset(pmf, 0, sizeof *pmf);
}

/* the next field; NULL when it was longer than one block */
static char *_f_next_field(MY_FILE *pmf)
{
    char *field = f_file_get_val(pmf);
    return pmf->field_too_long == QV_YES ? NULL : field;
}

/* the header line: the table's column count and names, in order; 0 or 25, 26, 58 */
static unsigned int _f_check_header(TABLE *ptable, MY_FILE *pmf)
{
    std::vector<std::string> names;
    do {
        char *field = _f_next_field(pmf);
        if (!field) return 58;
        f_string_lowercase(field);
        names.emplace_back(field);
    } while (pmf->val_pos != 0);
    // val_pos back at 0 after a field means that the field ended its line, which is how the loop
    // above stops.
    if (names.size() != ptable->col_count) {
        f_log("  -> column count excepted : %s ", (int)ptable->col_count, QV_LOG_FILE_LOAD_TABLE, 10);
        f_log("  -> column count found : %s ", (int)names.size(), QV_LOG_FILE_LOAD_TABLE, 10);
        return 25;
    }
    // Only the file's names were lowercased, so "ID" matches a column named "id". The first
    // mismatch ends the check.
    for (unsigned int c = 0; c < ptable->col_count; c++) {
        std::string expected = cat_col_name(ptable, c);
        if (names[c] == expected) continue;
        f_log_s("  -> expecting : %s. ", expected.c_str(), QV_LOG_FILE_LOAD_TABLE, 10);
        f_log_s("  -> found : %s. ", names[c].c_str(), QV_LOG_FILE_LOAD_TABLE, 10);
        return 26;
    }
    return 0;
}

/* first call: the path, the file and its header; 0 or the error */
static unsigned int _f_open_table_file(TABLE *ptable, const char *file_name, char split, MY_FILE *pmf)
{
    f_log_s("  -> table_name : %s ", ptable->table_name, QV_LOG_FILE_LOAD_TABLE, 8);
    f_log_s("  -> file_name : %s ", file_name, QV_LOG_FILE_LOAD_TABLE, 8);
    unsigned int err = 0;
    std::string path = f_csv_file_path(ptable->table_name, file_name, pmf->is_from_tmp, &err);
    if (err) return err;
    if (f_file_load(pmf, path.c_str(), split, QV_YES) != QV_YES) return 58;
    // Both positions move together, the one in the block and the one in the file. Left in place,
    // the mark would become part of the first header name and fail the comparison.
    if (pmf->len >= UTF8_BOM_LEN && memcmp(pmf->file_content, UTF8_BOM, UTF8_BOM_LEN) == 0) {
        pmf->file_content_pos += UTF8_BOM_LEN;
        pmf->byte_pos += UTF8_BOM_LEN;
    }
    return HEADER == QV_YES ? _f_check_header(ptable, pmf) : 0;
}

/* one line into the batch at line `line`; 0 or 58, 63, 221 */
static unsigned int _f_read_line(TABLE *ptable, MY_FILE *pmf, CELL_ARRAY_LIST *batch, unsigned int line)
{
    for (unsigned int c = 0; c < ptable->col_count; c++) {
        // Taken before the read, so that the message points at the field's start.
        int64_t byte_pos = pmf->byte_pos;
        char *field = _f_next_field(pmf);
        if (!field) return 58;
        bool last = c + 1 == ptable->col_count;
        // With 3 columns, "a,b" split at commas stops here at c = 1, while "a,b,c,d" fails the
        // check below at c = 2. Cells already stored from the bad line go when the caller drops
        // the batch.
        if (!last && pmf->val_pos == 0) {
            f_log("end of line found where non expected : #01 ", -1, QV_LOG_FILE_LOAD_TABLE, 10);
            _f_log_num("  -> byte_pos : %s ", byte_pos, 10);
            f_log("  -> line number : %s ", (int)pmf->line_pos, QV_LOG_FILE_LOAD_TABLE, 10);
            f_log("  -> current col pos (start at 0) : %s ", (int)c, QV_LOG_FILE_LOAD_TABLE, 10);
            f_log("  -> column count : %s ", (int)ptable->col_count, QV_LOG_FILE_LOAD_TABLE, 10);
            f_log_s("  -> str : %s ", field, QV_LOG_FILE_LOAD_TABLE, 10);
            return 63;
        }
        if (last && pmf->val_pos != 0) {
            f_log("end of line not found where expected : #02 ", -1, QV_LOG_FILE_LOAD_TABLE, 10);
            f_log("  -> line_pos : %s ", (int)pmf->line_pos, QV_LOG_FILE_LOAD_TABLE, 10);
            f_log("  -> val_pos : %s ", (int)pmf->val_pos, QV_LOG_FILE_LOAD_TABLE, 10);
            f_log_s("  -> str : %s ", field, QV_LOG_FILE_LOAD_TABLE, 10);
            return 63;
        }
        unsigned int err = 0;
        f_cell_array_put_string2(batch->pcarr_list[c], line, field, &err);
        if (err) return err;
    }
    return 0;
}

/* the progress lines of the `lines` lines from line number first on */
static void _f_log_progress(unsigned int first, unsigned int lines)
{
    if (SHOW_LINE == 0) return;
    // Starts at the first number whose remainder is SHOW_LINE - 1. With SHOW_LINE 1000, first 2500
    // and 1000 lines, that is 2500 + (999 - 500) = 2999; the next, 3999, is past the end.
    for (unsigned int line = first + (SHOW_LINE - 1 - first % SHOW_LINE); line < first + lines;
         line += SHOW_LINE)
        f_log("  -> line number : %s ", (int)line, QV_LOG_FILE_LOAD_TABLE, 5);
}

// Overwrites the list's pointer without freeing it, so the caller must have dropped the previous
// batch.
static void _f_new_batch(CELL_ARRAY_LIST *batch, unsigned int col_count)
{
    batch->len = col_count;
    batch->pcarr_list = (CELL_ARRAY **)f_mem_malloc(CAT_MEM_ID, sizeof(CELL_ARRAY *) * col_count);
    for (unsigned int c = 0; c < col_count; c++)
        batch->pcarr_list[c] = f_cell_array_init_tmp_small(NULL, CSV_BATCH_NAME, "CHAR_ONLY;", QV_YES);
}

CELL_ARRAY_LIST *f_file_load_table(CELL_ARRAY_LIST *pcarr_list, TABLE *ptable, char *file_name, char split,
                                   unsigned int line_count, int64_t line_max, MY_FILE *pmf,
                                   unsigned int *pline_loaded, unsigned int *perr_code)
{
    QV_ASSERT(line_count > 0 && ptable->col_count > 0);
    *pline_loaded = 0;
    unsigned int err = 0;
    bool first_call = pmf->status == 0;
    if (first_call) {
        f_remove_quotes_string(file_name);
        err = _f_open_table_file(ptable, file_name, split, pmf);
    }
    if (!err) _f_new_batch(pcarr_list, ptable->col_count);
    if (!err && first_call && pmf->byte_pos >= pmf->len)
        f_log("  -> empty file ", -1, QV_LOG_FILE_LOAD_TABLE, 5);
    while (!err && pmf->byte_pos < pmf->len) {
        // A negative line_max means no limit. Clearing f keeps a further call, which comes through
        // here again, from closing the file twice.
        if (line_max >= 0 && pmf->line_pos >= line_max) {
            _f_log_progress(pmf->line_pos, 1);
            if (pmf->f) fclose(pmf->f);
            pmf->f = NULL;
            pmf->status = 2;
            break;
        }
        // With line_count 1000, 400 lines loaded, line_max 5000 and line_pos 4800, room is
        // min(600, 200) = 200.
        int64_t room = line_count - *pline_loaded;
        if (line_max >= 0) room = std::min<int64_t>(room, line_max - pmf->line_pos);
        unsigned int first = pmf->line_pos, got = 0;
        err = f_csv_batch_lines(ptable, pmf, pcarr_list, *pline_loaded, (unsigned int)room, &got);
        // No error and no lines means the batch path declined: the field reader takes one line,
        // then the loop tries the batch path again.
        if (!err && got == 0) {
            _f_log_progress(first, 1);
            err = _f_read_line(ptable, pmf, pcarr_list, *pline_loaded);
            got = err ? 0 : 1;
        } else {
            _f_log_progress(first, got);
        }
        if (!err) *pline_loaded += got;
        // A full batch returns with the reader still open. If it ended exactly at the file's end,
        // the next call gives an empty batch with 0 lines.
        if (!err && *pline_loaded == line_count) return pcarr_list;
    }
    if (err) {
        *perr_code = err;
        // After a failed open no new batch was made, so this acts on the list as passed in: its
        // pointer must be NULL or a valid array.
        f_cell_array_list_drop(pcarr_list);
        _f_release_reader(pmf);
        return NULL;
    }
    // line_pos runs across calls, so this is not the count of the last batch. The reader is not
    // released on this path.
    f_log("  -> lines loaded : %s ", (int)pmf->line_pos, QV_LOG_FILE_LOAD_TABLE, 5);
    f_log("  -> done ", -1, QV_LOG_FILE_LOAD_TABLE, 5);
    return pcarr_list;
}

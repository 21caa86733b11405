/* The field reader MY_FILE: reads a delimited file block by block (or a string in
 * memory) and hands out one field at a time, in place: separators and line ends
 * are overwritten with NUL and the caller gets pointers into the buffer. */
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "catalog/catalog.h"
#include "storage/storage.h"

#define FILE_LOAD_OBJECT_ID 17u /* "FILE_LOAD_MEM", registered eighteenth at start-up */

static void _f_log_bytes(const char *txt, int64_t bytes, unsigned int level)
{
    if (bytes <= INT_MAX) {
        f_log(txt, (int)bytes, QV_LOG_FILE_LOAD, level);
    } else {
        char number[32];
        snprintf(number, sizeof(number), "%lld", (long long)bytes);
        f_log_s(txt, number, QV_LOG_FILE_LOAD, level);
    }
}

static bool _f_is_line_end(char c)
{
    return c == '\r' || c == '\n' || c == '\0';
}

/* After a block was read behind `moved` kept bytes: either the rest of the source
 * is in the buffer (close the file), or the block must be full. */
static void _f_file_end_test(MY_FILE *pmf, int64_t moved, int64_t asked, int64_t got)
{
    if (pmf->byte_pos + moved + got >= pmf->len) {
        pmf->file_content[moved + got] = '\0';
        fclose(pmf->f);
        pmf->f = NULL;
        pmf->status = 2;
        f_log("  -> file closed ", -1, QV_LOG_FILE_LOAD, 8);
        return;
    }
    if (moved + got == (int64_t)FILE_BLOCK_SIZE) return;
    _f_log_bytes("  -> byte_pos : %s ", pmf->byte_pos, 10);
    _f_log_bytes("  -> size of last read (init) : %s ", asked, 10);
    _f_log_bytes("  -> size of last read : %s ", got, 10);
    f_log_s("%s -> problem with this file ", pmf->file_path, QV_LOG_FILE_LOAD, 10);
    f_mem_free(FILE_LOAD_OBJECT_ID, pmf->file_content, (size_t)FILE_BLOCK_SIZE + 1);
    pmf->file_content = NULL;
    f_error(QV_LOG_FILE_LOAD, QV_ERR_NAME_EXISTS);
}

/* size of a regular file, -1 when it cannot be told */
static int64_t _f_file_size(FILE *f)
{
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    if (fseeko(f, 0, SEEK_END) != 0) return -1;
    int64_t size = ftello(f);
    if (size < 0 || fseeko(f, 0, SEEK_SET) != 0) return -1;
    return size;
}

static unsigned int _f_file_open(MY_FILE *pmf, const char *file_path, char split)
{
    f_log_s("loading file : %s ", file_path, QV_LOG_FILE_LOAD, 8);
    pmf->file_path = f_low_init_string(file_path);
    pmf->split = split;
    FILE *f = fopen(file_path, "rb");
    if (f == NULL) {
        f_log_s("%s -> file not found", file_path, QV_LOG_FILE_LOAD, 10);
        f_low_free_string_and_set_null(&pmf->file_path);
        return QV_NO;
    }
    int64_t size = _f_file_size(f);
    if (size < 0) {
        f_log_s("%s -> problem with this file ", file_path, QV_LOG_FILE_LOAD, 10);
        fclose(f);
        f_low_free_string_and_set_null(&pmf->file_path);
        return QV_NO;
    }
    pmf->file_content = (char *)f_mem_malloc(FILE_LOAD_OBJECT_ID, (size_t)FILE_BLOCK_SIZE + 1);
    pmf->file_content[FILE_BLOCK_SIZE] = '\0';
    pmf->f = f;
    pmf->len = size;
    pmf->byte_pos = pmf->file_content_pos = 0;
    pmf->line_pos = pmf->val_pos = 0;
    pmf->status = 1;
    f_log("  -> reading : %s Bytes ( init )", (int)FILE_BLOCK_SIZE, QV_LOG_FILE_LOAD, 8);
    int64_t got = (int64_t)fread(pmf->file_content, 1, FILE_BLOCK_SIZE, f);
    _f_file_end_test(pmf, 0, FILE_BLOCK_SIZE, got);
    return QV_YES;
}

/* Moves the field being read (from file_content_pos) to the front and fills the
 * rest of the block from the file. */
static void _f_file_refill(MY_FILE *pmf)
{
    QV_ASSERT(pmf->status == 1);
    int64_t kept = (int64_t)FILE_BLOCK_SIZE - pmf->file_content_pos;
    int64_t asked = pmf->file_content_pos;
    memmove(pmf->file_content, pmf->file_content + pmf->file_content_pos, (size_t)kept);
    _f_log_bytes("  -> reading : %s Bytes ", asked, 8);
    int64_t got = asked > 0 ? (int64_t)fread(pmf->file_content + kept, 1, (size_t)asked, pmf->f) : 0;
    pmf->file_content_pos = 0;
    _f_file_end_test(pmf, kept, asked, got);
}

unsigned int f_file_load(MY_FILE *pmf, const char *file_path, char split, unsigned int first_time)
{
    if (first_time == QV_YES) return _f_file_open(pmf, file_path, split);
    if (pmf->status == 3)
        f_error(QV_LOG_FILE_LOAD, QV_ERR_CONTROL_CHAR); /* a string source has nothing to refill from */
    _f_file_refill(pmf);
    return QV_YES;
}

void f_file_load_from_string(MY_FILE *pmf, char *content, int64_t, char split)
{
    int64_t len = (int64_t)strlen(content);
    _f_log_bytes("  -> reading : %s Bytes from SQL", len, 5);
    pmf->status = 3;
    pmf->file_path = NULL;
    pmf->f = NULL;
    pmf->file_content = content;
    pmf->len = len;
    pmf->byte_pos = pmf->file_content_pos = 0;
    pmf->line_pos = pmf->val_pos = 0;
    pmf->split = split;
}

/* The quote test on a field text of `len` bytes whose end byte `c` was just
 * overwritten with NUL: an unquoted text, or a closed quoted one (which loses its
 * quotes), ends there; an open quoted text gets `c` back and goes on. */
static bool _f_quote_closes(char *word, int64_t len, char c)
{
    if (word[0] != '"') return true;
    if (len > 1 && word[len - 1] == '"') {
        memmove(word, word + 1, (size_t)len - 2);
        word[len - 2] = '\0';
        word[len - 1] = '\0';
        return true;
    }
    word[len] = c;
    return false;
}

void f_check_word_end(char *pword_end, char c, char *word)
{
    *pword_end = _f_quote_closes(word, (int64_t)strlen(word), c) ? (char)yes : (char)no;
}

/* A field that does not fit in one block, for a reader that asked to hear of it:
 * the source counts as used up and the field as empty. */
static char *_f_field_too_long(MY_FILE *pmf)
{
    f_log_s("%s -> field longer than one block", pmf->file_path, QV_LOG_FILE_LOAD, 10);
    pmf->field_too_long = QV_YES;
    pmf->file_content[0] = '\0';
    pmf->file_content_pos = 0;
    pmf->byte_pos = pmf->len;
    pmf->val_pos = 0;
    return pmf->file_content;
}

char *f_file_get_val(MY_FILE *pmf)
{
    QV_ASSERT(pmf->status != 0 && pmf->file_content != NULL);
    bool quoting = ESCAPE_SEPARATOR_INSIDE_DOUBLE_QUOTE == QV_YES;
    int64_t start = pmf->file_content_pos; /* the field's first byte in the buffer */
    int64_t i = start;
    int64_t src = pmf->byte_pos; /* source offset of buffer byte i */
    bool line_ended = false, field_ended = false, refilled = false;
    while (src < pmf->len) {
        if (pmf->status == 1 && i == (int64_t)FILE_BLOCK_SIZE) {
            if (refilled && pmf->soft_field_limit == QV_YES) return _f_field_too_long(pmf);
            if (refilled)
                f_error(QV_LOG_FILE_GET_VAL,
                        QV_ERR_NAME_EXISTS); /* the field and its line ends exceed one block */
            refilled = true;
            _f_file_refill(pmf); /* the field moves to the front; the scan goes on */
            i -= start;
            start = 0;
            continue;
        }
        char *p = pmf->file_content + i;
        char c = *p;
        if (_f_is_line_end(c)) {
            *p = '\0';
            if (!line_ended) {
                if (quoting && !_f_quote_closes(pmf->file_content + start, i - start, c)) {
                    i++, src++;
                    continue;
                }
                line_ended = true;
                pmf->line_pos++;
                pmf->val_pos = 0;
            }
            i++, src++;
            continue;
        }
        if (line_ended) break; /* first byte of the next field */
        if (c == pmf->split) {
            *p = '\0';
            if (quoting && !_f_quote_closes(pmf->file_content + start, i - start, c)) {
                i++, src++;
                continue;
            }
            pmf->val_pos++;
            i++, src++;
            field_ended = true;
            break;
        }
        i++, src++;
    }
    char *field = pmf->file_content + start;
    if (!line_ended && !field_ended) {
        /* the source ends inside the field: it is the last of its line */
        QV_ASSERT(pmf->file_content[i] == '\0');
        if (quoting && field[0] == '"') _f_quote_closes(field, i - start, '\0');
        pmf->line_pos++;
        pmf->val_pos = 0;
        src = pmf->len;
    }
    pmf->byte_pos = src;
    pmf->file_content_pos = i;
    return field;
}

void f_mem_free_file(MY_FILE mf)
{
    f_low_free_string(mf.file_path);
    if (mf.status == 3 || mf.file_content == NULL) return;
    if (mf.f != NULL) fclose(mf.f);
    f_mem_free(FILE_LOAD_OBJECT_ID, mf.file_content, (size_t)FILE_BLOCK_SIZE + 1);
}

int exists(const char *fname)
{
    FILE *f = fopen(fname, "r");
    if (f == NULL) return 0;
    fclose(f);
    return 1;
}

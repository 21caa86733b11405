/* The batch reader's lines on all cores: the whole lines its field reader holds
 * in its block are cut in parts at line starts; each part's lines are counted
 * and their fields checked, then split in place; then each column's texts go
 * to its batch cell array, one column per thread. The reader ends where the
 * field reader would have, after the same lines. Whatever this cannot take
 * (quoted fields, a bad line, a line that starts with a line end or does not
 * end inside the block) the field reader reads line by line, with its
 * messages. */
#include <algorithm>

#include "catalog/csv_int.h"

/* a line end for the field reader: a carriage return, a line feed or a NUL */
static inline bool _f_is_end(char c)
{
    return csv_is_eol(c) | (c == '\0');
}

struct EndsOrNul {
    static uint64_t at(const char *p) { return CsvEols::at(p) | csv_bits(p, '\0'); }
};

/* the start of the first line at or after pos: behind the next line-end run */
static int64_t _f_next_line(const char *buf, int64_t pos, int64_t n)
{
    while (pos < n && !_f_is_end(buf[pos])) pos++;
    while (pos < n && _f_is_end(buf[pos])) pos++;
    return pos;
}

/* the bytes of whole lines at the reader's position: up to the last line start
 * in its block, or to the end of the source when all of it is there; 0 when
 * there are none */
static int64_t _f_whole_lines(const MY_FILE *pmf)
{
    const char *buf = pmf->file_content + pmf->file_content_pos;
    int64_t avail = pmf->len - pmf->byte_pos;
    if (pmf->status != 2) avail = std::min<int64_t>(avail, (int64_t)FILE_BLOCK_SIZE - pmf->file_content_pos);
    if (avail <= 0 || _f_is_end(buf[0])) return 0;
    if (pmf->status == 2 && pmf->byte_pos + avail == pmf->len) return avail;
    int64_t end = avail - 1;
    while (end > 0 && !(_f_is_end(buf[end - 1]) && !_f_is_end(buf[end]))) end--;
    return end;
}

static void _f_count_part(const char *buf, CsvPart &part, char sep, size_t fields_wanted)
{
    size_t fields = 1;
    bool in_line = false;
    for (int64_t i = part.from; i < part.to; i++) {
        char c = buf[i];
        if (!_f_is_end(c)) {
            in_line = true;
            fields += c == sep;
            continue;
        }
        if (!in_line) continue;
        part.bad |= fields != fields_wanted;
        part.lines++;
        fields = 1;
        in_line = false;
    }
    if (in_line) { /* the last line of the source, without a line end */
        part.bad |= fields != fields_wanted;
        part.lines++;
    }
}

/* the start of line `line` of the part (counted from 0 in it) */
static int64_t _f_line_in_part(const char *buf, const CsvPart &part, int64_t line)
{
    int64_t pos = part.from;
    for (int64_t l = 0; l < line; l++) pos = _f_next_line(buf, pos, part.to);
    return pos;
}

/* the fields of a part's lines, split in place, by line then column */
static void _f_split_part(char *buf, const CsvPart &part, char sep, size_t cols, const char **out)
{
    size_t at = 0;
    int64_t rest =
        csv_split<EndsOrNul>(buf, part.from, part.to, sep, [&](char *text, bool) { out[at++] = text; });
    if (rest >= 0) out[at++] = buf + rest; /* ended by the NUL behind the source */
    QV_ASSERT(at == (size_t)part.lines * cols);
}

/* the texts of each column into its cell array, one column per thread; 0 or
 * the error of the first column that failed */
static unsigned int _f_put_columns(CELL_ARRAY_LIST *batch, unsigned int first_line, int64_t lines,
                                   size_t cols, const std::vector<const char *> &fields)
{
    std::vector<unsigned int> errs(cols, 0);
    unsigned int threads = (unsigned int)std::min<size_t>(std::max(CPU_COUNT, 1u), cols);
    qv_on_threads(threads, [&](unsigned int t) {
        for (size_t c = t; c < cols; c += threads)
            for (int64_t l = 0; l < lines && !errs[c]; l++)
                f_cell_array_put_string2(batch->pcarr_list[c], first_line + (unsigned int)l,
                                         fields[(size_t)l * cols + c], &errs[c]);
    });
    for (unsigned int err : errs)
        if (err) return err;
    return 0;
}

unsigned int f_csv_batch_lines(TABLE *ptable, MY_FILE *pmf, CELL_ARRAY_LIST *batch, unsigned int first_line,
                               unsigned int max_lines, unsigned int *pgot)
{
    *pgot = 0;
    const char sep = pmf->split;
    if (ESCAPE_SEPARATOR_INSIDE_DOUBLE_QUOTE == QV_YES || _f_is_end(sep) || CPU_COUNT <= 1 ||
        (pmf->status != 1 && pmf->status != 2) || pmf->val_pos != 0 || max_lines == 0)
        return 0;
    int64_t n = _f_whole_lines(pmf);
    if (n == 0) return 0;
    char *buf = pmf->file_content + pmf->file_content_pos;
    const size_t cols = ptable->col_count;
    unsigned int count = f_csv_parts(n);
    std::vector<CsvPart> parts;
    int64_t from = 0;
    for (unsigned int p = 0; p < count && from < n; p++) {
        int64_t to = p + 1 == count ? n : _f_next_line(buf, n * (p + 1) / count, n);
        if (to <= from) continue;
        parts.push_back(CsvPart());
        parts.back().from = from;
        parts.back().to = from = to;
    }
    qv_on_threads((unsigned int)parts.size(),
                   [&](unsigned int p) { _f_count_part(buf, parts[p], sep, cols); });
    /* the lines taken: max_lines at most, the parts cut behind the last */
    int64_t lines = 0;
    size_t used = 0;
    const int64_t wanted = max_lines;
    for (; used < parts.size() && lines < wanted; used++) {
        CsvPart &part = parts[used];
        if (part.bad) return 0;
        if (lines + part.lines > wanted) {
            part.to = _f_line_in_part(buf, part, wanted - lines);
            part.lines = wanted - lines;
        }
        lines += part.lines;
    }
    if (lines == 0) return 0;
    parts.resize(used);
    std::vector<const char *> fields((size_t)lines * cols);
    std::vector<int64_t> first(parts.size(), 0);
    for (size_t p = 1; p < parts.size(); p++) first[p] = first[p - 1] + parts[p - 1].lines;
    qv_on_threads((unsigned int)parts.size(), [&](unsigned int p) {
        _f_split_part(buf, parts[p], sep, cols, fields.data() + (size_t)first[p] * cols);
    });
    int64_t consumed = parts.back().to;
    pmf->file_content_pos += consumed;
    pmf->byte_pos += consumed;
    pmf->line_pos += (unsigned int)lines;
    *pgot = (unsigned int)lines;
    return _f_put_columns(batch, first_line, lines, cols, fields);
}

/* Sparse-text file mode of a text cell array: values go to an in-memory buffer
 * and to a ".cell_array" file of "line;text" lines in INTERNAL_FILES_DIR; a
 * ring of SPARSE_TEXT_KEEP slots (line modulo the keep) says where each of the
 * most recent lines is. Older lines read "?". A save rewrites the file with the
 * lines of the ring, under a temporary name renamed over the old file. */
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "storage/storage_int.h"

#define LOG_SPARSE 43
#define SPARSE_BUFFER_START 100000
#define SPARSE_BUFFER_STEP 10000
#define SPARSE_RING_STEP 100000

/* guards every ring, buffer, open file and file rewrite */
pthread_mutex_t f_f_path_put_mutex = PTHREAD_MUTEX_INITIALIZER;

/* a keep of 0 (a parameter set by hand) would divide by zero */
static int64_t _f_keep(void)
{
    return SPARSE_TEXT_KEEP > 0 ? (int64_t)SPARSE_TEXT_KEEP : 1;
}

char *f_cell_array_get_f_path(CELL_ARRAY *pcarr)
{
    char num[16];
    snprintf(num, sizeof num, "%04u", pcarr->cell_array_pos);
    std::string path = std::string(INTERNAL_FILES_DIR ? INTERNAL_FILES_DIR : "") + "/" + num + "_" +
                       (pcarr->name ? pcarr->name : "") + ".cell_array";
    return f_low_init_string(path.c_str());
}

/* grows the three ring tables so that they cover a slot */
static void f_f_realloc(CELL_ARRAY *pcarr, int64_t slot)
{
    if (slot < pcarr->f_iline_len) return;
    const int64_t old_len = pcarr->f_iline_len, len = slot + SPARSE_RING_STEP;
    char *type = (char *)f_mem_malloc(SMALL_OBJECT_ID, (size_t)len);
    int64_t *pos = (int64_t *)f_mem_malloc(SMALL_OBJECT_ID, (size_t)len * sizeof(int64_t));
    int *lens = (int *)f_mem_malloc(SMALL_OBJECT_ID, (size_t)len * sizeof(int));
    if (old_len > 0) {
        memcpy(type, pcarr->f_iline_2_type, (size_t)old_len);
        memcpy(pos, pcarr->f_iline_2_pos, (size_t)old_len * sizeof(int64_t));
        memcpy(lens, pcarr->f_iline_2_len, (size_t)old_len * sizeof(int));
    }
    memset(type + old_len, '?', (size_t)(len - old_len));
    memset(pos + old_len, 0, (size_t)(len - old_len) * sizeof(int64_t));
    memset(lens + old_len, 0, (size_t)(len - old_len) * sizeof(int));
    f_mem_free(SMALL_OBJECT_ID, pcarr->f_iline_2_type, (size_t)old_len);
    f_mem_free(SMALL_OBJECT_ID, pcarr->f_iline_2_pos, (size_t)old_len * sizeof(int64_t));
    f_mem_free(SMALL_OBJECT_ID, pcarr->f_iline_2_len, (size_t)old_len * sizeof(int));
    pcarr->f_iline_2_type = type;
    pcarr->f_iline_2_pos = pos;
    pcarr->f_iline_2_len = lens;
    pcarr->f_iline_len = len;
}

static void _f_buffer_grow(CELL_ARRAY *pcarr, int64_t len)
{
    char **buffer = (char **)f_mem_malloc(SMALL_OBJECT_ID, (size_t)len * sizeof(char *));
    if (pcarr->f_buffer_pos > 0)
        memcpy(buffer, pcarr->f_buffer, (size_t)pcarr->f_buffer_pos * sizeof(char *));
    f_mem_free(SMALL_OBJECT_ID, pcarr->f_buffer, (size_t)pcarr->f_buffer_len * sizeof(char *));
    pcarr->f_buffer = buffer;
    pcarr->f_buffer_len = len;
}

/* the whole file, with a line feed after its end; false on a short read */
static bool _f_read_whole(const char *path, FILE *f, std::string &out)
{
    if (fseeko(f, 0, SEEK_END) != 0) return false;
    off_t size = ftello(f);
    if (size < 0 || fseeko(f, 0, SEEK_SET) != 0) return false;
    f_log_s("  -> loading %s MBytes", qv_num_text(size / 1000000).s, LOG_SPARSE, 10);
    out.assign((size_t)size, '\0');
    if (size > 0 && fread(&out[0], 1, (size_t)size, f) != (size_t)size) {
        f_log_s("%s -> read error", path, LOG_SPARSE, 10);
        return false;
    }
    out += '\n';
    return true;
}

/* the number of the line at `at` whose text starts behind `semi`: digits alone,
 * else the file is damaged and a slot outside the ring would be written */
static int64_t _f_line_number(CELL_ARRAY *pcarr, const std::string &data, size_t at, size_t semi)
{
    errno = 0;
    int64_t iline = strtoll(data.c_str() + at, NULL, 10);
    bool digits = semi > at && data.find_first_not_of("0123456789", at) == semi;
    if (digits && errno == 0) return iline;
    f_log_s("%s -> line number not valid", pcarr->f_path, LOG_SPARSE, 10);
    f_error(LOG_SPARSE, QV_ERR_INTERNAL);
}

/* indexes every "n;text" line of the file: the later of two lines on a slot wins */
static void _f_index_file(CELL_ARRAY *pcarr, const std::string &data)
{
    const int64_t keep = _f_keep();
    size_t at = 0;
    while (at < data.size()) {
        size_t end = data.find('\n', at);
        size_t semi = data.find(';', at);
        if (semi != std::string::npos && semi < end) {
            int64_t iline = _f_line_number(pcarr, data, at, semi);
            int64_t slot = iline % keep;
            pcarr->f_iline_last = iline;
            f_f_realloc(pcarr, slot);
            pcarr->f_iline_2_type[slot] = 'f';
            pcarr->f_iline_2_pos[slot] = (int64_t)semi + 1;
            pcarr->f_iline_2_len[slot] = (int)(end - semi - 1);
        }
        at = end + 1;
    }
}

void f_cell_array_init_file(CELL_ARRAY *pcarr)
{
    qv_mutex_guard lock(f_f_path_put_mutex);
    if (!pcarr->f_path) pcarr->f_path = f_cell_array_get_f_path(pcarr);
    pcarr->f_yn = 'y';
    if (!pcarr->f_buffer) _f_buffer_grow(pcarr, SPARSE_BUFFER_START);
    FILE *f = fopen(pcarr->f_path, "r");
    if (!f) return;
    f_log_s("  -> load cell_array file %s, start", pcarr->f_path, LOG_SPARSE, 10);
    if (pcarr->f_file) fclose(pcarr->f_file);
    pcarr->f_file = f;
    std::string data;
    if (!_f_read_whole(pcarr->f_path, f, data)) f_error(LOG_SPARSE, QV_ERR_INTERNAL);
    std::string mb = qv_num_text((int64_t)data.size() / 1000000).s;
    f_log_s("  -> parsing %s MBytes #1", mb.c_str(), LOG_SPARSE, 10);
    f_log_s("  -> parsing %s MBytes #2", mb.c_str(), LOG_SPARSE, 10);
    _f_index_file(pcarr, data);
    f_log_s("  -> load cell_array file %s, end", pcarr->f_path, LOG_SPARSE, 10);
}

/* The file format has no room for a line feed: it is kept as a blank, so that
 * a text reads the same before and after a save. */
static char *_f_one_line(const char *str)
{
    char *copy = f_low_init_string(str);
    for (char *c = copy; *c; c++)
        if (*c == '\n') *c = ' ';
    return copy;
}

void f_f_path_put(CELL_ARRAY *pcarr, unsigned int iline, const char *str)
{
    qv_mutex_guard lock(f_f_path_put_mutex);
    int64_t slot = (int64_t)iline % _f_keep();
    pcarr->f_iline_last = iline;
    f_f_realloc(pcarr, slot);
    if (pcarr->f_buffer_pos >= pcarr->f_buffer_len)
        _f_buffer_grow(pcarr, pcarr->f_buffer_len + SPARSE_BUFFER_STEP);
    pcarr->f_iline_2_type[slot] = 'b';
    pcarr->f_iline_2_pos[slot] = pcarr->f_buffer_pos;
    pcarr->f_iline_2_len[slot] = 0;
    pcarr->f_buffer[pcarr->f_buffer_pos++] = _f_one_line(str);
}

/* the text of an 'f' slot, read at its position; false when the file fails */
static bool _f_f_path_get(FILE *f, int64_t pos, int len, std::string &out)
{
    out.assign((size_t)len, '\0');
    if (fseeko(f, (off_t)pos, SEEK_SET) != 0) return false;
    return len == 0 || fread(&out[0], 1, (size_t)len, f) == (size_t)len;
}

/* mutex held: the text of a line, or the marker that stands for it */
static std::string _f_f_path_text(CELL_ARRAY *pcarr, int64_t iline)
{
    const int64_t keep = _f_keep();
    if (iline > pcarr->f_iline_last) return "ERROR_1";
    if (iline <= pcarr->f_iline_last - keep) return "?";
    int64_t slot = iline % keep;
    if (slot >= pcarr->f_iline_len) return "ERROR_2";
    char type = pcarr->f_iline_2_type[slot];
    if (type == 'b') return pcarr->f_buffer[pcarr->f_iline_2_pos[slot]];
    if (type != 'f') return "?";
    if (!pcarr->f_file) pcarr->f_file = fopen(pcarr->f_path, "r");
    std::string text;
    if (!pcarr->f_file ||
        !_f_f_path_get(pcarr->f_file, pcarr->f_iline_2_pos[slot], pcarr->f_iline_2_len[slot], text)) {
        f_log_s("%s -> read error", pcarr->f_path, LOG_SPARSE, 10);
        return "?";
    }
    return text;
}

void f_f_path_get(CELL *pcell, CELL_ARRAY *pcarr, unsigned int iline)
{
    std::string text;
    {
        qv_mutex_guard lock(f_f_path_put_mutex);
        text = _f_f_path_text(pcarr, iline);
    }
    f_cell_array_get_o_from_str(pcell, text.c_str(), (unsigned int)text.size());
}

/* writes the lines of the ring to a new file; the new file positions of its
 * 'f' slots are returned in `moved` (slot, position) */
static bool _f_write_ring(CELL_ARRAY *pcarr, FILE *old, FILE *out, const char *path,
                          std::vector<std::pair<int64_t, int64_t>> &moved)
{
    const int64_t keep = _f_keep();
    int64_t first = pcarr->f_iline_last - keep + 1 > 0 ? pcarr->f_iline_last - keep + 1 : 0;
    int64_t at = 0;
    std::string text;
    for (int64_t iline = first; iline <= pcarr->f_iline_last; iline++) {
        int64_t slot = iline % keep;
        if (slot >= pcarr->f_iline_len || pcarr->f_iline_2_type[slot] == '?') continue;
        if (pcarr->f_iline_2_type[slot] == 'b') {
            text = pcarr->f_buffer[pcarr->f_iline_2_pos[slot]];
        } else if (!old ||
                   !_f_f_path_get(old, pcarr->f_iline_2_pos[slot], pcarr->f_iline_2_len[slot], text)) {
            f_log_s("%s -> read error", pcarr->f_path, LOG_SPARSE, 10);
            return false;
        }
        std::string head = std::to_string(iline) + ";";
        if (pcarr->f_iline_2_type[slot] == 'f') moved.emplace_back(slot, at + (int64_t)head.size());
        std::string line = head + text + "\n";
        if (f_fwrite(line.data(), 1, line.size(), out, path) != line.size()) return false;
        at += (int64_t)line.size();
    }
    return fflush(out) == 0 && fsync(fileno(out)) == 0;
}

unsigned int f_cell_array_save_file(CELL_ARRAY *pcarr)
{
    if (pcarr->f_yn != 'y' || pcarr->f_buffer_pos == 0) return QV_YES;
    qv_mutex_guard lock(f_f_path_put_mutex);
    if (pcarr->f_file) fclose(pcarr->f_file);
    pcarr->f_file = NULL;
    std::string tmp = std::string(pcarr->f_path) + "_tmp";
    remove(tmp.c_str());
    FILE *out = fopen(tmp.c_str(), "w");
    if (!out) {
        f_log_s("filename : %s can't be opened", tmp.c_str(), LOG_SPARSE, 10);
        return QV_NO;
    }
    FILE *old = fopen(pcarr->f_path, "r");
    std::vector<std::pair<int64_t, int64_t>> moved;
    bool ok = _f_write_ring(pcarr, old, out, tmp.c_str(), moved);
    if (old) fclose(old);
    ok = fclose(out) == 0 && ok;
    if (!ok || rename(tmp.c_str(), pcarr->f_path) != 0) {
        f_log_s("%s -> not rewritten, the old file stays", pcarr->f_path, LOG_SPARSE, 10);
        remove(tmp.c_str());
        return QV_NO;
    }
    for (const auto &m : moved) pcarr->f_iline_2_pos[m.first] = m.second;
    pcarr->f_file = fopen(pcarr->f_path, "r");
    return QV_YES;
}

/* the texts of the last lines, from the cell store to a new file */
static bool _f_migrate_write(CELL_ARRAY *pcarr, FILE *out, const char *path)
{
    if (pcarr->cell_count == 0) return true;
    int64_t last = pcarr->iline_max;
    int64_t first = last - _f_keep() > 0 ? last - _f_keep() : 0;
    f_log_s("iline start %s", qv_num_text(first).s, LOG_SPARSE, 10);
    f_log_s("iline iline_max %s", qv_num_text(last).s, LOG_SPARSE, 10);
    for (int64_t iline = first; iline <= last; iline++) {
        char *text = _f_one_line(f_cell_array_get_text(pcarr, (unsigned int)iline).c_str());
        std::string line = std::to_string(iline) + ";" + text + "\n";
        f_low_free_string(text);
        if (f_fwrite(line.data(), 1, line.size(), out, path) != line.size()) return false;
    }
    return fflush(out) == 0 && fsync(fileno(out)) == 0;
}

/* On a failed write the cell array stays as it was, its texts in the store,
 * and the next load tries again. */
void f_cell_array_migrate_to_file(CELL_ARRAY *pcarr)
{
    f_log_s("migrating cell_array %s to file #1", pcarr->name, LOG_SPARSE, 10);
    char *path = f_cell_array_get_f_path(pcarr);
    std::string tmp = std::string(path) + "_tmp";
    remove(tmp.c_str());
    FILE *out = fopen(tmp.c_str(), "w");
    bool ok = out != NULL && _f_migrate_write(pcarr, out, tmp.c_str());
    if (out) ok = fclose(out) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path) != 0) {
        f_log_s("%s -> cannot be written, the values stay in memory", tmp.c_str(), LOG_SPARSE, 10);
        remove(tmp.c_str());
        f_low_free_string(path);
        return;
    }
    f_low_free_string(path);
    pcarr->cell_count = 0;
    pcarr->iline_max = 0;
    f_log_s("migrating cell_array %s to file #2", pcarr->name, LOG_SPARSE, 10);
    f_cell_array_init_file(pcarr);
    f_log_s("migrating cell_array %s to file #3", pcarr->name, LOG_SPARSE, 10);
}

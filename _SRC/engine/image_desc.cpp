/* The image descriptor _DESC_Z: the version line, one line per saved view with
 * its irel counts, one line per image with its key, file name and size. The
 * reader recreates the records and view counts it lists and loads the images. */
#include <errno.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "engine/engine.h"
#include "engine/engine_int.h"

#define MP_DESC_NAME "_DESC_Z"
// Both tags share the first field of a line with the image data types, and the reader tests them
// first. A data type with the value 30 or 6 would therefore be parsed as the version line or as a
// view line.
#define MP_DESC_VERSION_TAG 30u
#define MP_DESC_VIEW_TAG 6u

// The last two tests are ranges, so they depend on the numeric order of the MP_DT_ values: one
// inserted inside either range gets a descriptor line without any change here.
static bool _f_listed_type(unsigned int t)
{
    return t == MP_DT_LINES || t == MP_DT_FLOAT || t == MP_DT_PARETO_NORMAL || t == MP_DT_PARETO_REVERSE ||
           (t >= MP_DT_PK_SORTED && t <= MP_DT_PK_LEN) || (t >= MP_DT_IVAL_SORTED && t <= MP_DT_IVAL_LEN);
}

static std::string _f_desc_text(void)
{
    std::string out;
    char line[2048];
    // The version must stand first, because the reader picks the layout of the view lines from it;
    // until it is read the version counts as 0, which means the old layout with a single count.
    snprintf(line, sizeof line, "%u,%u\n", MP_DESC_VERSION_TAG, STORAGE_FORMAT_VERSION);
    out += line;
    // One position indexes both the object type list and the relation matrix list; the view is
    // reached through view_pos, which is a position of its own.
    for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++) {
        if (GLOBAL_OBJECT_TYPE_LIST[pos] != OBJ_REL_MATRIX) continue;
        REL_MATRIX *rm = &GLOBAL_REL_MATRIX_LIST[pos];
        if (rm->status != QV_STATUS_VALID) continue;
        VIEW *v = &GLOBAL_VIEW_LIST[rm->view_pos];
        if (!v->view_name || f_mp_is_volatile(v->view_name)) continue;
        snprintf(line, sizeof line, "%u,%s,%u,%u,%u\n", MP_DESC_VIEW_TAG, v->view_name, v->mp_irel_count,
                 v->mp_often_used_irels_count, v->mp_rarely_used_irels_count);
        out += line;
    }
    for (unsigned int i = 0; IN_MEMORY_PARAMS && i < IN_MEMORY_PARAMS_LEN; i++) {
        MAX_PERF *p = &IN_MEMORY_PARAMS[i];
        if (!p->view_name || p->is_drop == QV_YES || f_mp_is_volatile(p->view_name) || !p->filename ||
            !_f_listed_type(p->data_type))
            continue;
        int n = snprintf(line, sizeof line, "%u,%s,%u,%d,%d,%u,%s,%ld", p->data_type, p->view_name,
                         p->tab_pos_in_view, p->col_pos, p->obsolete_qty_col_pos, p->pareto_type, p->filename,
                         (long)p->size);
        // Line images alone carry three more fields, and _f_read_image_line takes three more for
        // this type alone, so both sides must change together. snprintf returns the length the
        // full text needs, which can exceed the buffer; the test on n keeps line + n and the
        // remaining size in range.
        if (p->data_type == MP_DT_LINES && n > 0 && n < (int)sizeof line)
            snprintf(line + n, sizeof line - (size_t)n, ",%u,%u,%u", p->line_count, p->val_count_current,
                     p->use_compression);
        out += line;
        out += "\n";
    }
    return out;
}

bool f_mp_write_desc(const char *dir)
{
    // The temporary file sits in the same directory as the target, since rename cannot cross file
    // systems. Readers see either the previous descriptor or the complete new one.
    std::string path = std::string(dir) + "/" + MP_DESC_NAME, tmp = path + ".tmp";
    std::string text = _f_desc_text();
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f) {
        f_log_s("filename : %s can't be opened", path.c_str(), QV_LOG_MAX_PERFORMANCE, 8);
        return false;
    }
    bool ok = f_fwrite(text.data(), 1, text.size(), f, tmp.c_str()) == text.size();
    // Each call stands before "&& ok" so that it runs even after an earlier failure; the other way
    // round, a short write would skip fclose and leak the stream.
    ok = fflush(f) == 0 && ok;
    ok = fsync(fileno(f)) == 0 && ok;
    ok = fclose(f) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        f_log_s("rename problem, file path: %s", path.c_str(), QV_LOG_GLOBAL, 10);
        ok = false;
    }
    if (!ok) unlink(tmp.c_str());
    return ok;
}

/* the start without descriptor cannot go on without one */
void f_write_max_perf_desc(void)
{
    const char *dir = MAX_PERF_FILES_DIR ? MAX_PERF_FILES_DIR : ".";
    if (!f_mp_write_desc(dir)) f_error(QV_LOG_MAX_PERFORMANCE, QV_ERR_IMAGE_DESC_WRITE);
}

// The name is later appended to the images directory, so a slash or ".." is refused anywhere in
// it, even in "a..b". Null and empty names are refused too.
bool f_mp_safe_file_name(const char *name)
{
    if (!name || !*name || strchr(name, '/') || strstr(name, "..")) return false;
    // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass; as signed chars they
    // would be negative and fall under the 0x20 test.
    for (const unsigned char *c = (const unsigned char *)name; *c; c++)
        if (*c < 0x20 || *c == 0x7f) return false;
    return true;
}

/* ---- reader: the file as one sequence of fields */

struct desc_fields {
    std::vector<std::string> f;
    size_t pos = 0;
    bool more() const { return pos < f.size(); }
    // Past the end this gives an empty string, which num() turns into 0, so a cut file yields
    // zeros instead of a read out of range. Line ends are not kept, so each line reader must take
    // exactly the fields of its line or all later lines shift.
    std::string next() { return pos < f.size() ? f[pos++] : std::string(); }
    long long num() { return strtoll(next().c_str(), NULL, 10); }
};

static bool _f_read_fields(const std::string &path, desc_fields *d)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str(), field;
    for (char c : text) {
        if (c == ',' || c == '\n' || c == '\r') {
            // An empty field before a comma is kept to hold its place, while blank lines and the
            // second half of "\r\n" add nothing: "6,v,,2\r\n" gives "6", "v", "" and "2".
            if (!field.empty() || c == ',') d->f.push_back(field);
            field.clear();
        } else
            field += c;
    }
    if (!field.empty()) d->f.push_back(field);
    return true;
}

static void _f_read_view_line(desc_fields &d, unsigned int version)
{
    std::string name = d.next();
    VIEW *v = f_get_view_by_name(name.c_str());
    unsigned int irel = 0, often = 0, rare = 0;
    if (version > 2) {
        irel = (unsigned int)d.num();
        often = (unsigned int)d.num();
        rare = (unsigned int)d.num();
        // A stored count of 0 is raised to IVAL_FIRST, the same floor the old layout falls back
        // to.
        if (irel == 0) irel = IVAL_FIRST;
    } else {
        rare = (unsigned int)d.num();
        if (v) {
            REL_MATRIX *rm = f_get_rel_matrix(v->rel_matrix_pos);
            ARRAY *lines = rm && rm->pirel_to_iline_list ? rm->pirel_to_iline_list[0] : NULL;
            // The old layout stores only the rare count; the total comes from the loaded relation
            // matrix and the often count is the difference. With small_val_pos 100 and a rare
            // count of 30, irel is 100 and often is 70.
            irel = lines && lines->small_val_pos ? lines->small_val_pos : IVAL_FIRST;
            often = irel - rare;
        }
    }
    // An unknown view is given up only here, after its fields were consumed, so the next line
    // still starts at its tag.
    if (!v) {
        f_log_s("WARNING view found in MAX_PERF but not in INT: %s", name.c_str(), QV_LOG_GLOBAL, 10);
        return;
    }
    v->mp_irel_count = irel;
    v->mp_often_used_irels_count = often;
    v->mp_rarely_used_irels_count = rare;
}

static void _f_read_image_line(desc_fields &d, unsigned int data_type)
{
    std::string name = d.next();
    unsigned int tab_pos_in_view = (unsigned int)d.num();
    int col_pos = (int)d.num();
    d.next(); /* obsolete */
    unsigned int pareto_type = (unsigned int)d.num();
    std::string file = d.next();
    int64_t size = d.num();
    unsigned int counts[3] = {0, 0, 0};
    if (data_type == MP_DT_LINES)
        for (unsigned int &c : counts) c = (unsigned int)d.num();
    VIEW *v = f_get_view_by_name(name.c_str());
    // With PIN_MEMORY y, a view that f_do_view does not accept is skipped as well, under the same
    // message.
    if (!v || (PIN_MEMORY == 'y' && f_do_view(v) != QV_YES)) {
        f_log_s("WARNING view found in MAX_PERF but not in INT: %s", name.c_str(), QV_LOG_GLOBAL, 10);
        return;
    }
    // A negative size would become a huge length once cast to size_t for the allocation or the
    // mapping.
    if (!f_mp_safe_file_name(file.c_str()) || size < 0) {
        f_log_s("WARNING image file name refused in _DESC_Z, the view is rebuilt at its next refresh: %s",
                name.c_str(), QV_LOG_GLOBAL, 10);
        v->is_max_perf_dirty = QV_YES;
        return;
    }
    MAX_PERF *p = f_param_factory(name.c_str(), tab_pos_in_view, col_pos, data_type, pareto_type);
    // The image already exists on disk, so it needs neither computing nor saving. is_map is
    // provisional: the load sets it again according to how it filled bytes.
    p->need_save = p->need_compute = QV_NO;
    p->is_map = QV_YES;
    p->filename = strdup(file.c_str());
    p->size = size;
    if (data_type == MP_DT_LINES) {
        p->line_count = counts[0];
        p->val_count_current = counts[1];
        p->use_compression = counts[2];
    }
}

/* A line image is read line by line up to its view's often or rare count:
 * its lines and its size must cover that count, else a select would read
 * past the image. */
static void _f_check_line_image(MAX_PERF *p)
{
    if (p->data_type != MP_DT_LINES || (p->pareto_type != MP_PT_OFTEN && p->pareto_type != MP_PT_RARE))
        return;
    VIEW *v = f_get_view_by_name(p->view_name);
    if (!v) return;
    unsigned int lines =
        p->pareto_type == MP_PT_OFTEN ? v->mp_often_used_irels_count : v->mp_rarely_used_irels_count;
    // A size of 0 is loaded as a zeroed block of MP_ZERO_BLOCK bytes, so that is the room a reader
    // really has.
    int64_t bytes = p->size > 0 ? p->size : (int64_t)MP_ZERO_BLOCK;
    if (p->line_count >= lines && bytes >= f_get_size(p)) return;
    f_log_s("image %s holds fewer lines than its view's count in _DESC_Z, quelvanix will stop", p->filename,
            QV_LOG_GLOBAL, 10);
    f_error(QV_LOG_MAX_PERFORMANCE, QV_ERR_IMAGE_FILE_OPEN);
}

unsigned int f_read_max_perf_desc(unsigned int load_data)
{
    std::string path = std::string(MAX_PERF_FILES_DIR ? MAX_PERF_FILES_DIR : ".") + "/" + MP_DESC_NAME;
    if (access(path.c_str(), R_OK) != 0) {
        f_log("max perf files desc not found", -1, QV_LOG_MAX_PERFORMANCE, 8);
        return QV_NO;
    }
    // Any other value of load_data only asks whether a readable descriptor exists, and no record
    // is touched.
    if (load_data != QV_YES) return QV_YES;
    f_log_s("loading max perf files desc : %s", path.c_str(), QV_LOG_MAX_PERFORMANCE, 8);
    desc_fields d;
    if (!_f_read_fields(path, &d)) {
        f_log("max perf files desc not found", -1, QV_LOG_MAX_PERFORMANCE, 8);
        return QV_NO;
    }
    unsigned int version = 0;
    while (d.more()) {
        unsigned int tag = (unsigned int)d.num();
        if (tag == MP_DESC_VERSION_TAG)
            version = (unsigned int)d.num();
        else if (tag == MP_DESC_VIEW_TAG)
            _f_read_view_line(d, version);
        else
            _f_read_image_line(d, tag);
    }
    // The check waits for the whole file, since it compares image lines with view lines whatever
    // their order, and it runs before the load so that a mismatch stops the start before these
    // images are mapped or read.
    for (unsigned int i = 0; i < IN_MEMORY_PARAMS_LEN; i++)
        if (IN_MEMORY_PARAMS[i].view_name && IN_MEMORY_PARAMS[i].is_drop != QV_YES)
            _f_check_line_image(&IN_MEMORY_PARAMS[i]);
    f_log("  -> done #1", -1, QV_LOG_MAX_PERFORMANCE, 8);
    f_max_perf_thread_fn(f_load_max_perf);
    f_log("  -> done", -1, QV_LOG_MAX_PERFORMANCE, 8);
    return QV_YES;
}

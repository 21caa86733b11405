/* Image files: the save of one image into the images directory and the load of
 * one image back (mapped read-only, or read with PIN_MEMORY y). A save writes
 * every file under a temporary name and renames them only when all were
 * written, so a failed save leaves the previous files and descriptor whole. */
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_int.h"
#include "entry/entry.h"

/* the save in progress: its directory, what it wrote, whether all went well */
static std::string SAVE_DIR;
static std::vector<std::string> SAVE_WRITTEN; /* final paths, each with its ".tmp" twin written */
// Saves run on several threads and each appends its path to SAVE_WRITTEN, so the append is done
// under this mutex.
static pthread_mutex_t SAVE_WRITTEN_MUTEX = PTHREAD_MUTEX_INITIALIZER;
static std::atomic<bool> SAVE_FAILED{false};
#define MP_TMP_SUFFIX ".tmp"

// This is a case-sensitive prefix test on eight characters, so "volatile_x" and "volatiles" both
// match. A null name is not volatile.
bool f_mp_is_volatile(const char *view_name)
{
    return view_name && strncmp(view_name, "volatile", 8) == 0;
}

static std::string _f_images_dir(void)
{
    // SAVE_DIR is filled only while a save runs; at other times, as for a load, the path falls
    // back to the live directory.
    if (!SAVE_DIR.empty()) return SAVE_DIR;
    return MAX_PERF_FILES_DIR ? MAX_PERF_FILES_DIR : ".";
}

static bool _f_write_file(const std::string &path, const char *bytes, int64_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        f_log_s("filename : %s can't be opened", path.c_str(), QV_LOG_GLOBAL, 10);
        f_log_s("err mess: %s", strerror(errno), QV_LOG_GLOBAL, 10);
        return false;
    }
    // A size of 0 or less writes nothing but still leaves an empty file, so the later rename has
    // something to move.
    bool ok = size <= 0 || f_fwrite(bytes, 1, (size_t)size, f, path.c_str()) == (size_t)size;
    ok = fflush(f) == 0 && ok;
    // The data is forced to disk before the rename can give the file its final name; otherwise a
    // crash could leave that name on incomplete contents.
    ok = fsync(fileno(f)) == 0 && ok;
    ok = fclose(f) == 0 && ok;
    return ok;
}

void f_max_perf_save(void *arg)
{
    MAX_PERF *p = (MAX_PERF *)arg;
    if (f_mp_is_volatile(p->view_name) || !p->filename) return;
    f_log_s("save : %s", p->filename, QV_LOG_MAX_PERFORMANCE, 8);
    std::string path = _f_images_dir() + "/" + p->filename;
    bool ok = _f_write_file(path + MP_TMP_SUFFIX, p->bytes, p->bytes ? p->size : 0);
    // The lock is taken only after the write, so workers write their files in parallel. The path
    // is listed even when the write failed, so that _f_save_end also removes a partial temporary
    // file.
    qv_mutex_guard guard(SAVE_WRITTEN_MUTEX);
    SAVE_WRITTEN.push_back(path);
    if (!ok) SAVE_FAILED = true;
}

static void _f_save_end(bool commit)
{
    for (const std::string &path : SAVE_WRITTEN) {
        std::string tmp = path + MP_TMP_SUFFIX;
        if (commit && rename(tmp.c_str(), path.c_str()) != 0) {
            f_log_s("rename problem, file path: %s", path.c_str(), QV_LOG_GLOBAL, 10);
            commit = false;
        }
        if (!commit) unlink(tmp.c_str());
    }
    SAVE_WRITTEN.clear();
}

static bool _f_make_dir(const std::string &dir)
{
    // An existing path counts as success. mkdir creates the last level only, so a missing parent
    // directory makes the save fail.
    if (mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) return true;
    f_log_s("filename : %s can't be opened", dir.c_str(), QV_LOG_GLOBAL, 10);
    return false;
}

/* The live save writes the images that changed since the last one; a backup
 * (another directory) writes them all and leaves the live records' flags. */
unsigned int f_max_perf_save_all(const char *images_dir)
{
    std::string live = MAX_PERF_FILES_DIR ? MAX_PERF_FILES_DIR : ".";
    // A null images_dir means the live save. The comparison is on the text of the paths, not on
    // the directories they lead to.
    bool backup = images_dir && live != images_dir;
    SAVE_DIR = images_dir ? images_dir : live;
    SAVE_FAILED = false;
    SAVE_WRITTEN.clear();
    std::vector<MAX_PERF *> again; /* live records to write again after a failure */
    if (!_f_make_dir(SAVE_DIR))
        SAVE_FAILED = true;
    else if (backup) {
        std::vector<MAX_PERF *> list;
        for (unsigned int i = 0; IN_MEMORY_PARAMS && i < IN_MEMORY_PARAMS_LEN; i++)
            if (IN_MEMORY_PARAMS[i].view_name && IN_MEMORY_PARAMS[i].is_drop != QV_YES)
                list.push_back(&IN_MEMORY_PARAMS[i]);
        f_thread_run(f_max_perf_save, (void **)list.data(), (int)list.size());
    } else {
        // The records are collected before the run because this list is what puts need_save back
        // if the save fails. For a backup it stays empty, so the live flags are left alone.
        for (unsigned int i = 0; IN_MEMORY_PARAMS && i < IN_MEMORY_PARAMS_LEN; i++)
            if (IN_MEMORY_PARAMS[i].view_name && IN_MEMORY_PARAMS[i].need_save == QV_YES)
                again.push_back(&IN_MEMORY_PARAMS[i]);
        f_max_perf_thread_fn(f_max_perf_save);
    }
    bool ok = !SAVE_FAILED;
    _f_save_end(ok);
    // The descriptor comes after the renames of the image files and is not written when an image
    // write failed.
    if (ok) ok = f_mp_write_desc(SAVE_DIR.c_str());
    if (!ok)
        for (MAX_PERF *p : again) p->need_save = QV_YES;
    // Clearing this sends later loads back to the live directory, which matters after a backup.
    SAVE_DIR.clear();
    return ok ? QV_YES : QV_NO;
}

/* ---- load */

static void _f_zero_block(MAX_PERF *p)
{
    p->bytes = (char *)f_max_perf_malloc_perm(MP_ZERO_BLOCK);
    memset(p->bytes, 0, MP_ZERO_BLOCK);
    p->is_map = QV_NO;
    // _size_bck is 0 for a block that did not come from a file; an image read or mapped from its
    // file gets its size there.
    p->_size_bck = 0;
}

QV_NORETURN static void _f_load_fatal(const char *format, const char *name)
{
    f_log_s(format, name, QV_LOG_GLOBAL, 10);
    f_error(QV_LOG_MAX_PERFORMANCE, QV_ERR_IMAGE_FILE_OPEN);
}

static bool _f_first_table_empty(MAX_PERF *p)
{
    VIEW *v = f_get_view_by_name(p->view_name);
    // An unknown view or a missing table counts as not empty, so a missing image file is tolerated
    // only when table 0 is known to have line_count equal to IVAL_FIRST.
    if (!v) return false;
    TABLE *t = f_get_table_from_view(v, 0);
    return t && t->line_count == IVAL_FIRST;
}

static void _f_read_whole(MAX_PERF *p, int fd, const std::string &path)
{
    p->is_map = QV_NO;
    p->bytes = (char *)f_max_perf_malloc_perm((size_t)p->size);
    if (p->data_type == MP_DT_FLOAT) f_mp_perm_prefer_huge(p->bytes, (size_t)p->size); /* as computed */
    int64_t done = 0;
    // read may return less than asked, and on Linux it moves at most about 2 GiB per call: an
    // image of 5,000,000,000 bytes needs at least three passes. A return of 0 means the file ended
    // early and must stop the loop, or it would never finish.
    while (done < p->size) {
        ssize_t n = read(fd, p->bytes + done, (size_t)(p->size - done));
        if (n <= 0) {
            f_log_s("%s -> read error", path.c_str(), QV_LOG_GLOBAL, 10);
            f_error(QV_LOG_GLOBAL, QV_ERR_INTERNAL);
        }
        done += n;
    }
}

static void _f_map(MAX_PERF *p, int fd)
{
    // The pages are read-only, so a write through bytes would fault. A save renames a new file
    // over the old name instead of rewriting it, so an existing mapping keeps the old contents.
    void *m = mmap(NULL, (size_t)p->size, PROT_READ, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
        f_log_s("mmap MAP_FAILED error for file %s, quelvanix will stop", p->filename, QV_LOG_GLOBAL, 10);
        f_log_s("strerror(errno) %s", strerror(errno), QV_LOG_GLOBAL, 10);
        f_log("check cat /proc/sys/vm/max_map_count, must be greater than #lines in MAX_PERF/_DESC", -1,
              QV_LOG_GLOBAL, 10);
        f_error(QV_LOG_MAX_PERFORMANCE, QV_ERR_IMAGE_FILE_OPEN);
    }
    f_max_perf_malloc_map((size_t)p->size);
    p->bytes = (char *)m;
    p->is_map = QV_YES;
}

void f_load_max_perf(void *arg)
{
    MAX_PERF *p = (MAX_PERF *)arg;
    std::string path = _f_images_dir() + "/" + p->filename;
    // mmap rejects a length of 0, so an empty image gets a zeroed block and its file is not
    // opened.
    if (p->size == 0) {
        _f_zero_block(p);
    } else {
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) {
            f_max_perf_log_s("open error for file %s, quelvanix will stop", p->filename);
            if (_f_first_table_empty(p))
                _f_zero_block(p);
            else
                _f_load_fatal("open error for file %s, quelvanix will stop", p->filename);
        } else {
            struct stat st;
            if (fstat(fd, &st) != 0)
                _f_load_fatal("fstat error for file %s, quelvanix will stop", p->filename);
            if (!S_ISREG(st.st_mode))
                _f_load_fatal("not a file error for file %s, quelvanix will stop", p->filename);
            /* a file shorter than its descriptor line would fault on first read */
            if ((int64_t)st.st_size < p->size)
                _f_load_fatal("image file %s is shorter than its size in _DESC_Z, quelvanix will stop",
                              p->filename);
            if (PIN_MEMORY == 'y')
                _f_read_whole(p, fd, path);
            else
                _f_map(p, fd);
            // A mapping stays valid after its descriptor is closed, so both ways of loading can
            // close here.
            close(fd);
            p->_size_bck = p->size;
        }
    }
    if (p->data_type == MP_DT_LINES) {
        // The comp of an earlier load is dropped before a new one is built. u_ints points straight
        // into bytes without a copy, so this step must follow the load and bytes must outlive it.
        if (p->comp) f_comp_drop(p->comp);
        p->comp = f_comp_init_from_param(p, p->filename);
        p->comp->u_ints = (unsigned int *)p->bytes;
        f_mp_mark_identity(p);
    }
}

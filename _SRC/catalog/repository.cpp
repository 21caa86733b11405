/* Repository files: their names, the checked writer of a file under its
 * temporary name, the commit that gives a save's files their final names (and
 * the recovery of a save that a crash interrupted), and the removal of files
 * that no saved structure owns any more. */
#include <cerrno>
#include <cstdarg>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_set>

#include "catalog/repository_int.h"

/* ---------------------------------------------------------------- names */

std::string repo_path(const std::string &dir, const std::string &name)
{
    return dir + "/" + name;
}

std::string repo_cell_block_name(unsigned int iblock)
{
    char num[16];
    // Pads to at least four digits: block 7 gives CELL_BLOCK_0007.cell and block 12345 keeps its
    // five. _repo_cell_block_number reads this form back, so the two must change together.
    snprintf(num, sizeof num, "%04u", iblock);
    return std::string(QV_CELL_BLOCK_PREFIX) + num + ".cell";
}

std::string repo_cell_array_name(CELL_ARRAY *pcarr)
{
    char num[16];
    snprintf(num, sizeof num, "%04u", pcarr->cell_array_pos);
    // A NULL name leaves an empty part: slot 3 gives 0003_.cell_array, which _repo_is_slot_file
    // still recognises.
    return std::string(num) + "_" + (pcarr->name ? pcarr->name : "") + ".cell_array";
}

std::string repo_array_name(ARRAY *parr)
{
    char num[16];
    snprintf(num, sizeof num, "%04d", (int)parr->array_pos);
    return std::string(num) + "_" + (parr->name ? parr->name : "") + ".arr";
}

size_t repo_array_width(ARRAY *parr)
{
    // The pointer flag is tested before the char flag; an array with neither takes 4 bytes per
    // value.
    return parr->is_pointer_array == QV_YES ? 8 : parr->is_char_array == QV_YES ? 1 : 4;
}

int64_t repo_file_size(const std::string &path)
{
    struct stat st;
    // Any stat failure counts as missing. An empty file gives 0, so callers test for existence
    // with >= 0.
    if (stat(path.c_str(), &st) != 0) return -1;
    return (int64_t)st.st_size;
}

std::string repo_real_path(const std::string &path)
{
    // Given NULL, realpath allocates the result, which is freed once copied.
    char *real = realpath(path.c_str(), NULL);
    if (!real) return "";
    std::string out = real;
    free(real);
    return out;
}

std::string repo_errno_text(void)
{
    return strerror(errno);
}

[[noreturn]] void repo_corrupt(const char *what, const std::string &detail)
{
    std::string text = std::string(what) + " (" + detail + ")";
    f_log_s("corrupted repository: %s", text.c_str(), QV_LOG_GLOBAL, 10);
    f_error(QV_LOG_GLOBAL, 142);
}

/* ---------------------------------------------------------------- checked writer */

static void _repo_write_failed(const std::string &path)
{
    f_log_s("fwrite problem, file path: %s", path.c_str(), QV_LOG_GLOBAL, 10);
    f_log_s("fwrite problem, err mess: %s", repo_errno_text().c_str(), QV_LOG_GLOBAL, 10);
}

bool repo_out::open(const std::string &dir, const std::string &name)
{
    final_path = repo_path(dir, name);
    // The data goes to a name such as _DESC.saving, so the file under the final name stays
    // untouched until the renames.
    path = final_path + QV_SAVING_SUFFIX;
    f = fopen(path.c_str(), "wb");
    ok = f != NULL;
    if (!ok) {
        f_log_s("filename : %s can't be opened", path.c_str(), QV_LOG_SAVE_ALL, 10);
        f_log_s("err mess: %s", repo_errno_text().c_str(), QV_LOG_SAVE_ALL, 10);
    }
    return ok;
}

bool repo_out::write(const void *data, size_t size, size_t count)
{
    // After the first failure, write, put and seek do nothing more and return false, so a caller
    // can make a run of calls and check the result of close().
    if (!ok) return false;
    // An empty write succeeds without touching the file.
    if (count > 0 && f_fwrite(data, size, count, f, path.c_str()) != count) ok = false;
    return ok;
}

bool repo_out::put(const char *fmt, ...)
{
    if (!ok) return false;
    va_list ap;
    va_start(ap, fmt);
    // The output is buffered, so a full disk may not show here but at the flush in close().
    int n = vfprintf(f, fmt, ap);
    va_end(ap);
    if (n < 0) {
        _repo_write_failed(path);
        ok = false;
    }
    return ok;
}

bool repo_out::seek(int64_t offset)
{
    if (ok && fseeko(f, (off_t)offset, SEEK_SET) != 0) {
        _repo_write_failed(path);
        ok = false;
    }
    return ok;
}

bool repo_out::close()
{
    // Without an open file, as after a failed open or an earlier close, the answer is false.
    if (!f) return false;
    // fflush must come first: fsync covers what the kernel already has, not what is still in the
    // stdio buffer.
    if (ok && (fflush(f) != 0 || fsync(fileno(f)) != 0)) {
        _repo_write_failed(path);
        ok = false;
    }
    // Closes the handle even after a failure, but logs a close error only when it is the first
    // one.
    if (fclose(f) != 0 && ok) {
        _repo_write_failed(path);
        ok = false;
    }
    f = NULL;
    return ok;
}

repo_out::~repo_out()
{
    // Reached with an open file when close() was not called: the handle is released without a sync
    // or a check, and the file keeps its temporary name.
    if (f) fclose(f);
}

bool repo_copy_prefix(const std::string &src, repo_out &out, int64_t bytes)
{
    FILE *in = fopen(src.c_str(), "rb");
    if (!in) {
        f_log_s("file not found : %s", src.c_str(), QV_LOG_GLOBAL, 10);
        return false;
    }
    std::vector<char> buf(1 << 20);
    while (bytes > 0 && out.ok) {
        // Copies in pieces of at most 1 MiB: 2500000 bytes go as 1048576, 1048576 and 402848.
        size_t want = (size_t)std::min<int64_t>(bytes, (int64_t)buf.size());
        size_t got = fread(buf.data(), 1, want, in);
        if (got < want) {
            f_log_s("array file shorter than its blocks : %s", src.c_str(), QV_LOG_GLOBAL, 10);
            fclose(in);
            return false;
        }
        out.write(buf.data(), 1, got);
        bytes -= (int64_t)got;
    }
    fclose(in);
    return out.ok;
}

/* ---------------------------------------------------------------- commit and recovery */

static bool _repo_ends_with(const std::string &s, const std::string &end)
{
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

/* the names of the regular files of a directory */
static std::vector<std::string> _repo_list(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened looks the same as an empty one.
    if (!d) return names;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    return names;
}

bool repo_sync_dir(const std::string &dir)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    // Syncing the directory is what makes renames inside it last through a crash; syncing the
    // files does not cover their names.
    bool ok = fsync(fd) == 0;
    ::close(fd);
    return ok;
}

static bool _repo_rename(const std::string &from, const std::string &to)
{
    if (rename(from.c_str(), to.c_str()) == 0) return true;
    f_log_s("rename problem, file path: %s", from.c_str(), QV_LOG_GLOBAL, 10);
    f_log_s("rename problem, err mess: %s", repo_errno_text().c_str(), QV_LOG_GLOBAL, 10);
    return false;
}

bool repo_roll_forward(const std::string &dir, const std::vector<std::string> *written)
{
    const std::string suffix = QV_SAVING_SUFFIX;
    std::vector<std::string> paths;
    // Without a list, as in recovery, the suffix tells which files are left to rename. Files
    // renamed before the interruption no longer carry it, so the work can be resumed at any point.
    if (written)
        paths = *written;
    else
        for (const std::string &name : _repo_list(dir))
            if (_repo_ends_with(name, suffix)) paths.push_back(repo_path(dir, name));
    // Every file is tried even after a failure, because the rename stands to the left of the &&.
    // 0003_a.arr.saving becomes 0003_a.arr.
    bool ok = true;
    for (const std::string &path : paths)
        ok = _repo_rename(path, path.substr(0, path.size() - suffix.size())) && ok;
    // On failure _DESC.ready stays in place, so the next repo_recover tries again.
    if (!ok) return false;
    // The descriptor goes last: as long as _DESC.ready exists, the directory is known to hold
    // unfinished renames.
    ok = _repo_rename(repo_path(dir, QV_DESC_READY), repo_path(dir, QV_DESC_NAME));
    // The sync stands first in the expression so that it runs even when the descriptor's rename
    // failed.
    return repo_sync_dir(dir) && ok;
}

/* A directory that holds the committed descriptor of a save is rolled forward;
 * one that holds the descriptor of a save that never committed loses every
 * written file. Other directories are left alone. */
bool repo_recover(const std::string &dir)
{
    // Must be tested before the branch that deletes: once _DESC.ready exists, the remaining
    // .saving files belong to a committed save.
    if (repo_file_size(repo_path(dir, QV_DESC_READY)) >= 0) {
        f_log_s("finishing an interrupted save in %s", dir.c_str(), QV_LOG_GLOBAL, 10);
        return repo_roll_forward(dir, NULL);
    }
    if (repo_file_size(repo_path(dir, std::string(QV_DESC_NAME) + QV_SAVING_SUFFIX)) < 0) return true;
    f_log_s("removing the files of an interrupted save in %s", dir.c_str(), QV_LOG_GLOBAL, 10);
    for (const std::string &name : _repo_list(dir))
        if (_repo_ends_with(name, QV_SAVING_SUFFIX)) unlink(repo_path(dir, name).c_str());
    return true;
}

/* ---------------------------------------------------------------- stale files */

/* "%04d_" then a name and the suffix: the data file of some slot */
static bool _repo_is_slot_file(const std::string &name, const char *suffix)
{
    size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') digits++;
    // 0003_a.arr and 12345_a.arr pass with the suffix .arr, while 123_a.arr has too few digits.
    return digits >= 4 && digits < name.size() && name[digits] == '_' && _repo_ends_with(name, suffix);
}

/* the block number of a "CELL_BLOCK_%04u.cell" name, or -1 */
static int64_t _repo_cell_block_number(const std::string &name)
{
    const std::string prefix = QV_CELL_BLOCK_PREFIX;
    if (name.compare(0, prefix.size(), prefix) != 0 || !_repo_ends_with(name, ".cell")) return -1;
    // The 5 is the length of ".cell": CELL_BLOCK_0012.cell leaves 0012, which gives 12.
    std::string num = name.substr(prefix.size(), name.size() - prefix.size() - 5);
    // Accepts four to nine digits; any other name is not taken for a cell block, so it is not
    // removed as one.
    if (num.size() < 4 || num.find_first_not_of("0123456789") != std::string::npos || num.size() > 9)
        return -1;
    return atoll(num.c_str());
}

void repo_remove_stale_files(const std::string &dir, const std::vector<std::string> &kept_names,
                             unsigned int cell_block_count)
{
    std::unordered_set<std::string> kept(kept_names.begin(), kept_names.end());
    for (const std::string &name : _repo_list(dir)) {
        // Cell blocks are judged by number and slot files by name: with a count of 3, block 2
        // stays and block 3 goes. Files of any other form are not stale, whatever kept_names
        // holds.
        bool stale;
        int64_t iblock = _repo_cell_block_number(name);
        if (iblock >= 0)
            stale = iblock >= (int64_t)cell_block_count;
        else
            stale = (_repo_is_slot_file(name, ".arr") || _repo_is_slot_file(name, ".cell_array")) &&
                    !kept.count(name);
        if (!stale) continue;
        std::string path = repo_path(dir, name);
        f_log_s("removing stale repository file : %s", path.c_str(), QV_LOG_SAVE_ALL, 10);
        if (unlink(path.c_str()) != 0)
            f_log_s("err mess: %s", repo_errno_text().c_str(), QV_LOG_SAVE_ALL, 10);
    }
}

/* ---------------------------------------------------------------- a backup's directory */

bool repo_holds_repository_files(const std::string &dir)
{
    // A directory that cannot be opened lists no names and so gives false.
    for (const std::string &name : _repo_list(dir))
        if (name == QV_DESC_NAME || name == QV_DESC_READY || name == QV_SAVE_LOCK_NAME ||
            _repo_ends_with(name, QV_SAVING_SUFFIX) || _repo_cell_block_number(name) >= 0 ||
            _repo_is_slot_file(name, ".arr") || _repo_is_slot_file(name, ".cell_array"))
            return true;
    return false;
}

bool repo_make_dir(const std::string &dir)
{
    // Starting at index 1 skips a leading slash: for /a/b the loop makes /a, then /a/b. A part
    // that already exists counts as made.
    for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
        std::string part = dir.substr(0, slash);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) break; /* told by the test below */
        // Must leave before the loop's step: npos + 1 wraps to 0 and the search would start over.
        if (slash == std::string::npos) break;
    }
    struct stat st;
    // mkdir also reports EEXIST for a plain file, so this test decides whether the path is a
    // directory.
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    f_log_s("directory can't be made : %s", dir.c_str(), QV_LOG_SAVE_ALL, 10);
    f_log_s("err mess: %s", repo_errno_text().c_str(), QV_LOG_SAVE_ALL, 10);
    return false;
}

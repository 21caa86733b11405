/* The repository save (the save statement, the offline modes) and the backup
 * into another directory: the lock file, the snapshot of what is saved, the
 * descriptor with the data files of every array, cell block and sparse-text
 * cell array, the commit, then the folding of TMP blocks, the drop of the
 * arrays whose drop waited for a save, and the in-memory images. */
#include <ctime>
#include <unistd.h>

#include "catalog/repository_int.h"

/* what a save writes, fixed under the storage locks before anything is written */
struct save_snapshot {
    std::string dir;
    unsigned int is_save_all = QV_YES;
    unsigned int array_pos = 0, cell_array_pos = 0, index_pos = 0, object_pos = 0;
    unsigned int cell_block_count = 0;
    int64_t cell_store_pos = 0;
    std::vector<char> array_saved, cell_array_saved, index_saved, object_saved;
    std::vector<std::string> kept_files; /* data files the descriptor refers to */
    std::vector<std::string> written;    /* the data files' temporary paths */
    bool had_descriptor = false;
    FILE *lock = NULL;
    std::string lock_path;
};

enum save_outcome { SAVE_FAILED, SAVE_NOT_FINISHED, SAVE_DONE };

static std::string _f_save_now(void)
{
    time_t now = time(NULL);
    char buf[64];
    std::string s = ctime_r(&now, buf) ? buf : "";
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

/* one informative line of the lock file: its label, then the value */
static bool _f_save_lock_line(save_snapshot &s, const char *label, const std::string &value)
{
    if (fprintf(s.lock, "%s%s\n", label, value.c_str()) < 0 || fflush(s.lock) != 0) {
        f_log_s("fwrite problem, file path: %s", s.lock_path.c_str(), QV_LOG_GLOBAL, 10);
        return false;
    }
    return true;
}

static bool _f_save_lock(save_snapshot &s)
{
    s.lock_path = repo_path(s.dir, QV_SAVE_LOCK_NAME);
    if (FILE *f = fopen(s.lock_path.c_str(), "r")) {
        fclose(f);
        f_log_s("save.lock already here : %s, aborting save", s.lock_path.c_str(), QV_LOG_SAVE_ALL, 10);
        return false;
    }
    s.lock = fopen(s.lock_path.c_str(), "wx");
    if (!s.lock) {
        f_log_s("filename : %s can't be opened", s.lock_path.c_str(), QV_LOG_SAVE_ALL, 10);
        f_log_s("err mess: %s", repo_errno_text().c_str(), QV_LOG_SAVE_ALL, 10);
        return false;
    }
    return true;
}

static void _f_save_unlock(save_snapshot &s)
{
    fclose(s.lock);
    s.lock = NULL;
    if (remove(s.lock_path.c_str()) != 0)
        f_log_s("save.lock can't be removed : %s", s.lock_path.c_str(), QV_LOG_SAVE_ALL, 10);
}

/* a backup must not be written over the live repository or image directory */
static bool _f_save_target_is_live(const std::string &dir)
{
    std::string target = repo_real_path(dir);
    if (target.empty()) return false;
    for (const char *live : {INTERNAL_FILES_DIR, MAX_PERF_FILES_DIR})
        if (live && target == repo_real_path(live)) {
            f_log_s("backup refused, the directory is in use by the server : %s", dir.c_str(),
                    QV_LOG_SAVE_ALL, 10);
            return true;
        }
    return false;
}

/* the cell store is compacted before the snapshot; the swap keeps selects from
 * reading a cell while it moves */
static void _f_save_compact(void)
{
    unsigned int limit = CELL_BLOCK_FRAG_LIMIT;
    f_request_swap();
    qv_release_at_exit restore(true, [limit] {
        CELL_BLOCK_FRAG_LIMIT = limit;
        SYS_UNFRAG_ALLOWED = QV_NO;
        f_stop_swap();
    });
    SYS_UNFRAG_ALLOWED = QV_YES;
    CELL_BLOCK_FRAG_LIMIT = 0;
    f_cell_array_unfrag();
}

static bool _f_object_saved(unsigned int pos)
{
    unsigned int kind = GLOBAL_OBJECT_TYPE_LIST[pos];
    switch (kind) {
        case OBJ_COL_TYPE:
            return GLOBAL_COL_TYPE_LIST[pos].status == QV_STATUS_VALID;
        case OBJ_TABLE:
            return GLOBAL_TABLE_LIST[pos].status == QV_STATUS_VALID;
        case OBJ_TURBO:
            return GLOBAL_TURBO_LIST[pos].status == QV_STATUS_VALID;
        case OBJ_VIEW: {
            VIEW *v = &GLOBAL_VIEW_LIST[pos];
            return v->status == QV_STATUS_VALID &&
                   strncmp(v->view_name ? v->view_name : "", "volatile", 8) != 0;
        }
        case OBJ_REL_MATRIX: {
            REL_MATRIX *rm = &GLOBAL_REL_MATRIX_LIST[pos];
            return rm->status == QV_STATUS_VALID &&
                   strncmp(rm->rel_matrix_name ? rm->rel_matrix_name : "", "volatile", 8) != 0;
        }
        default:
            return false;
    }
}

static void _f_save_snapshot(save_snapshot &s)
{
    /* the catalog lock first: desc holds it while it allocates (lock order in runtime.h) */
    qv_mutex_guard objects(GLOBAL_OBJECT_MUTEX), arrays(GLOBAL_MUTEX_ARRAY), memory(MEMORY_MUTEX),
        cell_arrays(GLOBAL_MUTEX_CELL_ARRAY), indexes(GLOBAL_MUTEX_INDEX);
    s.cell_block_count = CELL_BLOCK_LIST_POS;
    s.cell_store_pos = CELL_STORE_POS;
    if (DIRTY_ARRAY_POS_LIST)
        for (unsigned int i = 0; i < DIRTY_ARRAY_POS_LIST->small_val_pos; i++)
            GLOBAL_ARRAY_LIST[f_array_get(DIRTY_ARRAY_POS_LIST, i)].do_not_save = QV_YES;
    s.array_pos = GLOBAL_ARRAY_POS;
    s.array_saved.assign(s.array_pos, 0);
    for (unsigned int i = 0; i < s.array_pos; i++) {
        ARRAY *a = &GLOBAL_ARRAY_LIST[i];
        s.array_saved[i] = a->is_drop != QV_YES && a->do_not_save != QV_YES && a->is_tmp != QV_YES;
    }
    s.cell_array_pos = GLOBAL_CELL_ARRAY_POS;
    s.cell_array_saved.assign(s.cell_array_pos, 0);
    for (unsigned int i = 0; i < s.cell_array_pos; i++) {
        CELL_ARRAY *c = &GLOBAL_CELL_ARRAY_LIST[i];
        s.cell_array_saved[i] = c->is_drop != QV_YES && c->is_tmp != QV_YES;
    }
    s.index_pos = GLOBAL_INDEX_POS;
    s.index_saved.assign(s.index_pos, 0);
    for (unsigned int i = 0; i < s.index_pos; i++) {
        INDEX *x = &GLOBAL_INDEX_LIST[i];
        s.index_saved[i] = x->is_drop != QV_YES && strncmp(x->name ? x->name : "", "volatile", 8) != 0;
    }
    s.object_pos = GLOBAL_OBJECT_POS;
    s.object_saved.assign(s.object_pos, 0);
    for (unsigned int i = 0; i < s.object_pos; i++) s.object_saved[i] = _f_object_saved(i);
}

static bool _f_is_keyword_list(const char *name)
{
    return name && strcmp(name, "sys#keyword") == 0;
}

static bool _f_array_not_in_memory(ARRAY *parr)
{
    return parr->is_int_array == QV_YES && parr->all_in_memory != QV_YES;
}

/* blocks below first_block_in_tmp come from the data file of the last save, the
 * others from memory or from the TMP file */
static bool _f_save_sequential_blocks(ARRAY *parr, repo_out &out)
{
    int64_t block_bytes = (int64_t)f_array_block_size(parr) * 4;
    unsigned int first =
        (unsigned int)std::max(0, std::min(parr->first_block_in_tmp, (int)parr->block_count));
    if (first > 0 &&
        !repo_copy_prefix(repo_path(INTERNAL_FILES_DIR, repo_array_name(parr)), out, first * block_bytes))
        return false;
    THREAD_BLOCK *th = f_th_block_factory2(parr);
    for (unsigned int b = first; b < parr->block_count && out.ok; b++) {
        unsigned int *block = __atomic_load_n(&parr->big_val_list[b], __ATOMIC_ACQUIRE);
        if (!block) {
            f_load_thread_block(parr, b, th);
            block = th->block;
        }
        out.write(block, 4, f_array_block_size(parr));
    }
    f_th_block_free(th);
    return out.ok;
}

/* a data file under its temporary name, noted so that a failed save removes it */
static bool _f_save_open(save_snapshot &s, repo_out &out, const std::string &name)
{
    if (!out.open(s.dir, name)) return false;
    s.written.push_back(out.path);
    return true;
}

static bool _f_save_array_data(save_snapshot &s, ARRAY *parr)
{
    f_array_load_if_needed(parr);
    repo_out out;
    if (!_f_save_open(s, out, repo_array_name(parr))) return false;
    s.kept_files.push_back(repo_array_name(parr));
    if (_f_array_not_in_memory(parr)) {
        if (!_f_save_sequential_blocks(parr, out)) return false;
        return out.close();
    }
    size_t width = repo_array_width(parr);
    for (unsigned int b = 0; b < parr->block_count && out.ok; b++) {
        const void *block = parr->is_int_array == QV_YES       ? (const void *)parr->big_val_list[b]
                            : parr->is_float_array == QV_YES   ? (const void *)parr->float_list[b]
                            : parr->is_pointer_array == QV_YES ? (const void *)parr->cell_pos_list[b]
                                                               : (const void *)parr->char_list[b];
        out.write(block, width, f_array_block_size(parr));
    }
    return out.close();
}

static bool _f_save_arrays(save_snapshot &s, repo_out &desc)
{
    f_log("  -> array", -1, QV_LOG_SAVE_ALL, 8);
    for (unsigned int i = 0; i < s.array_pos; i++) {
        ARRAY *parr = &GLOBAL_ARRAY_LIST[i];
        if (!s.array_saved[i] || _f_is_keyword_list(parr->name)) continue;
        if (!desc_write_array(desc, parr) || !_f_save_array_data(s, parr)) return false;
    }
    return desc.ok;
}

static bool _f_save_cell_blocks(save_snapshot &s, repo_out &desc)
{
    if (!desc.put("CELL_STORE:%u:%ld\n", s.cell_block_count, (long)s.cell_store_pos)) return false;
    f_log("  -> cell block", -1, QV_LOG_SAVE_ALL, 8);
    for (unsigned int k = 0; k < s.cell_block_count; k++) {
        repo_out out;
        if (!_f_save_open(s, out, repo_cell_block_name(k)) ||
            !out.write(CELL_BLOCK_LIST[k], 1, (size_t)CELL_BLOCK_INCREMENT_SIZE) || !out.close())
            return false;
    }
    return true;
}

/* A save rewrites the sparse-text file of a cell array in file mode where it
 * lives; a backup takes a copy of it. */
static bool _f_save_sparse_text(save_snapshot &s, CELL_ARRAY *pcarr)
{
    if (s.is_save_all == QV_YES) {
        if (pcarr->f_yn == 'y') s.kept_files.push_back(repo_cell_array_name(pcarr));
        return f_cell_array_save_file(pcarr) == QV_YES;
    }
    std::string src = repo_path(INTERNAL_FILES_DIR, repo_cell_array_name(pcarr));
    int64_t size = repo_file_size(src);
    if (pcarr->f_yn != 'y' || size < 0) return true;
    repo_out out;
    s.kept_files.push_back(repo_cell_array_name(pcarr));
    return _f_save_open(s, out, repo_cell_array_name(pcarr)) && repo_copy_prefix(src, out, size) &&
           out.close();
}

static bool _f_save_cell_arrays(save_snapshot &s, repo_out &desc)
{
    f_log("  -> cell array", -1, QV_LOG_SAVE_ALL, 8);
    for (unsigned int i = 0; i < s.cell_array_pos; i++) {
        CELL_ARRAY *pcarr = &GLOBAL_CELL_ARRAY_LIST[i];
        if (!s.cell_array_saved[i] || _f_is_keyword_list(pcarr->name)) continue;
        if (!desc_write_cell_array(desc, pcarr) || !_f_save_sparse_text(s, pcarr)) return false;
    }
    return desc.ok;
}

static bool _f_save_catalog(save_snapshot &s, repo_out &desc)
{
    f_log("  -> index", -1, QV_LOG_SAVE_ALL, 8);
    for (unsigned int i = 0; i < s.index_pos; i++)
        if (s.index_saved[i] && !desc_write_index(desc, &GLOBAL_INDEX_LIST[i])) return false;
    f_log("  -> objects", -1, QV_LOG_SAVE_ALL, 8);
    for (unsigned int i = 0; i < s.object_pos; i++)
        if (s.object_saved[i] && !desc_write_object(desc, i)) return false;
    PERMISSIONS *perm = &GLOBAL_PERMISSIONS;
    if (perm->pcol_pos_to_col_type_pos) {
        if (!perm->piuser_to_user_permission_pos) {
            f_log_s("save refused, missing structure : %s", "PERMISSION1", QV_LOG_SAVE_ALL, 10);
            return false;
        }
        desc.put("GLOBAL_PERMISSIONS:%u:%u:%u:%u\n", perm->iuser_count, perm->col_count,
                 perm->pcol_pos_to_col_type_pos->array_pos,
                 perm->piuser_to_user_permission_pos->cell_array_pos);
    }
    return desc.ok;
}

/* the descriptor and every data file under temporary names, then the commit */
static save_outcome _f_save_write(save_snapshot &s)
{
    repo_out desc;
    if (!desc.open(s.dir, QV_DESC_NAME)) return SAVE_FAILED;
    s.written.push_back(desc.path); /* removed when the save fails, renamed at its commit */
    desc.put("STORAGE_FORMAT_VERSION:%u\n", STORAGE_FORMAT_VERSION);
    f_log("  -> global position", -1, QV_LOG_SAVE_ALL, 8);
    desc.put("GLOBAL_POS:%u:%u:%u:%u\n", s.array_pos, s.cell_array_pos, s.index_pos, s.object_pos);
    if (!desc.ok || !_f_save_arrays(s, desc) || !_f_save_cell_blocks(s, desc) ||
        !_f_save_cell_arrays(s, desc) || !_f_save_catalog(s, desc) || !desc.close())
        return SAVE_FAILED;
    if (rename(desc.path.c_str(), repo_path(s.dir, QV_DESC_READY).c_str()) != 0 || !repo_sync_dir(s.dir)) {
        f_log_s("rename problem, file path: %s", desc.path.c_str(), QV_LOG_GLOBAL, 10);
        return SAVE_FAILED;
    }
    /* committed: from here on the new repository is the one that loads */
    s.written.erase(s.written.begin());
    if (!repo_roll_forward(s.dir, &s.written)) return SAVE_NOT_FINISHED;
    return SAVE_DONE;
}

/* a not-in-memory array's blocks are all in its data file now: its TMP file
 * starts afresh; readers that chose the TMP file before see first_block_in_tmp
 * move and read the data file instead */
static void _f_save_fold_tmp(save_snapshot &s)
{
    for (unsigned int i = 0; i < s.array_pos; i++) {
        ARRAY *parr = &GLOBAL_ARRAY_LIST[i];
        if (!s.array_saved[i] || !_f_array_not_in_memory(parr)) continue;
        int last = parr->block_count > 0 ? (int)parr->block_count - 1 : 0;
        __atomic_store_n(&parr->first_block_in_tmp, last, __ATOMIC_SEQ_CST);
        char *tmp = __atomic_load_n(&parr->tmp_file_name, __ATOMIC_ACQUIRE);
        if (!tmp) continue;
        if (FILE *f = fopen(tmp, "wb")) fclose(f);
        __atomic_store_n(&parr->tmp_file_name, (char *)NULL, __ATOMIC_SEQ_CST);
        f_array_retire(parr, tmp, strlen(tmp) + 1);
    }
}

static void _f_save_drop_dirty_arrays(void)
{
    if (!DIRTY_ARRAY_POS_LIST) return;
    f_log("  -> dropping dirty arrays", -1, QV_LOG_SAVE_ALL, 10);
    f_log("  -> dirty arrays count : %s", (int)DIRTY_ARRAY_POS_LIST->small_val_pos, QV_LOG_SAVE_ALL, 10);
    for (unsigned int i = 0; i < DIRTY_ARRAY_POS_LIST->small_val_pos; i++) {
        ARRAY *parr = &GLOBAL_ARRAY_LIST[f_array_get(DIRTY_ARRAY_POS_LIST, i)];
        parr->do_not_save = QV_NO;
        f_array_drop2(parr, QV_NO);
    }
    f_array_drop(DIRTY_ARRAY_POS_LIST);
    DIRTY_ARRAY_POS_LIST = f_array_init(NULL, "DIRTY_ARRAY_POS_LIST", "", QV_YES, QV_YES);
    f_log("  -> done", -1, QV_LOG_SAVE_ALL, 10);
    f_log("  -> dirty arrays count : %s", (int)DIRTY_ARRAY_POS_LIST->small_val_pos, QV_LOG_SAVE_ALL, 10);
    f_log("  -> done ", -1, QV_LOG_SAVE_ALL, 8);
}

/* the repository is committed: the lock file's lines only inform from here on;
 * the images go to the live image directory, or into the backup's own tree */
static bool _f_save_images(save_snapshot &s)
{
    std::string images = s.is_save_all == QV_YES ? (MAX_PERF_FILES_DIR ? MAX_PERF_FILES_DIR : "")
                                                 : repo_path(s.dir, "MAX_PERF");
    _f_save_lock_line(s, "end: ", _f_save_now());
    _f_save_lock_line(s, "saving MAX_PERF: ", images);
    _f_save_lock_line(s, "start: ", _f_save_now());
    bool ok = catalog_hooks.save_images(images.c_str()) == QV_YES;
    _f_save_lock_line(s, "end: ", _f_save_now());
    _f_save_lock_line(s, "saving MAX_PERF end: ", images);
    return ok;
}

static unsigned int _f_save_locked(save_snapshot &s)
{
    if (!_f_save_lock_line(s, "saving INT: ", s.dir) || !_f_save_lock_line(s, "start: ", _f_save_now()))
        return QV_NO;
    if (!repo_recover(s.dir)) return QV_NO;
    s.had_descriptor = repo_file_size(repo_path(s.dir, QV_DESC_NAME)) >= 0;
    f_log("saving data", -1, QV_LOG_SAVE_ALL, 8);
    _f_save_compact();
    _f_save_snapshot(s);
    save_outcome outcome = _f_save_write(s);
    if (outcome == SAVE_FAILED)
        for (const std::string &path : s.written) unlink(path.c_str());
    if (outcome != SAVE_DONE) return QV_NO;
    if (s.is_save_all == QV_YES) {
        _f_save_fold_tmp(s);
        _f_save_drop_dirty_arrays();
    }
    /* the files of dropped structures go, so that no later structure with the
     * same slot and name finds them */
    if (s.is_save_all == QV_YES || s.had_descriptor)
        repo_remove_stale_files(s.dir, s.kept_files, s.cell_block_count);
    return _f_save_images(s) ? QV_YES : QV_NO;
}

/* A backup goes into a directory of its own: a named one, made when missing
 * (with its missing parents), that holds no repository yet, so that a backup
 * never mixes with or removes the files of another repository. */
static bool _f_backup_dir_ready(const std::string &dir)
{
    if (dir.empty()) {
        f_log("backup refused, no directory given", -1, QV_LOG_SAVE_ALL, 10);
        return false;
    }
    if (_f_save_target_is_live(dir) || !repo_make_dir(dir)) return false;
    if (!repo_holds_repository_files(dir)) return true;
    f_log_s("backup refused, the directory already holds repository files : %s", dir.c_str(), QV_LOG_SAVE_ALL,
            10);
    return false;
}

unsigned int f_save(const char *_INTERNAL_FILES_DIR, unsigned int is_save_all)
{
    qv_mutex_guard save_guard(GLOBAL_MUTEX_SAVE);
    save_snapshot s;
    s.dir = _INTERNAL_FILES_DIR ? _INTERNAL_FILES_DIR : "";
    s.is_save_all = is_save_all == QV_YES ? QV_YES : QV_NO;
    if (s.is_save_all != QV_YES && !_f_backup_dir_ready(s.dir)) return QV_NO;
    if (!_f_save_lock(s)) return QV_NO;
    unsigned int result = _f_save_locked(s);
    _f_save_unlock(s);
    return result;
}

unsigned int f_save_all(void)
{
    return f_save(INTERNAL_FILES_DIR, QV_YES);
}

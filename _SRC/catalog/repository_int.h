/* Private helpers of the repository writer and reader (save.cpp, load.cpp,
 * desc_file.cpp, repository.cpp): file names, the temporary names and the
 * commit of a save, the descriptor's record writer and field reader. */
#ifndef QV_REPOSITORY_INT_H
#define QV_REPOSITORY_INT_H

#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "storage/storage.h"

/* log ids of the repository (shared with the storage engine) */

#define QV_DESC_NAME "_DESC"
#define QV_SAVE_LOCK_NAME "save.lock"
#define QV_CELL_BLOCK_PREFIX "CELL_BLOCK_"
/* stale cell-block files removed at load: the count up to this many past it */
#define QV_STALE_CELL_BLOCK_SPAN 500u

/* ---- file names (repository.cpp) */
std::string repo_path(const std::string &dir, const std::string &name);
std::string repo_cell_block_name(unsigned int iblock); /* CELL_BLOCK_%04u.cell */
std::string repo_cell_array_name(CELL_ARRAY *pcarr);   /* %04u_name.cell_array */
std::string repo_array_name(ARRAY *parr);              /* %04d_name.arr */
int64_t repo_file_size(const std::string &path);       /* -1 when missing */
std::string repo_real_path(const std::string &path);   /* "" when it cannot be resolved */
std::string repo_errno_text(void);

/* ---- the commit of a save. Every file is first written under its name plus
 * QV_SAVING_SUFFIX and synced; renaming the new descriptor to QV_DESC_READY is
 * the commit; the files then take their final names, the descriptor last. A
 * directory holding QV_DESC_READY is rolled forward, one holding only written
 * files is cleaned, so a reader never sees a mix of two saves. */
#define QV_SAVING_SUFFIX ".saving"
#define QV_DESC_READY "_DESC.ready"

/* finishes or discards an interrupted save in dir; false when a rename fails */
bool repo_recover(const std::string &dir);
/* gives the written files their final names (those listed, else every written
 * file of dir), then the descriptor; false when a rename fails (the commit
 * stands and is finished by the next save or load) */
bool repo_roll_forward(const std::string &dir, const std::vector<std::string> *written);
bool repo_sync_dir(const std::string &dir);
/* true when dir holds a file of a repository (descriptor, data, cell blocks,
 * the lock or a save's written files) */
bool repo_holds_repository_files(const std::string &dir);
/* makes dir and its missing parents; false (logged) when it is not a directory then */
bool repo_make_dir(const std::string &dir);
/* removes repository files of dir that the saved structures no longer own */
void repo_remove_stale_files(const std::string &dir, const std::vector<std::string> &kept_names,
                             unsigned int cell_block_count);

/* A file written under its temporary name: every write is checked, the file is
 * synced at close; ok turns false at the first failure, which is logged. */
struct repo_out {
    std::string final_path;
    std::string path;
    FILE *f = NULL;
    bool ok = false;

    bool open(const std::string &dir, const std::string &name);
    bool write(const void *data, size_t size, size_t count);
    bool put(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    bool seek(int64_t offset);
    bool close(); /* flush, sync, close */
    ~repo_out();
};

/* copies the first `bytes` bytes of a file into out; false on a short file */
bool repo_copy_prefix(const std::string &src, repo_out &out, int64_t bytes);

/* bytes per value of an array's kind in its data file */
size_t repo_array_width(ARRAY *parr);

/* ---- descriptor records (desc_file.cpp) */
/* 7777 when a name may stand in a record: no ':' and no line end */
unsigned int desc_name_ok(const char *name);
bool desc_write_array(repo_out &d, ARRAY *parr);
bool desc_write_cell_array(repo_out &d, CELL_ARRAY *pcarr);
bool desc_write_index(repo_out &d, INDEX *pind);
/* the catalog record of the object at a position; false when it cannot be written */
bool desc_write_object(repo_out &d, unsigned int pos);

/* The descriptor reader: the field reader with ':' as separator, each field
 * copied out, every number and slot checked; bad data ends the process. */
struct desc_in {
    MY_FILE mf;
    std::string kind; /* record being read, for the messages */
    unsigned int version = 0;

    bool open(const std::string &path);
    void close();
    bool at_end();
    std::string text(); /* next field as it stands */
    void skip(unsigned int count);
    unsigned int u32(const char *what);    /* "%u" */
    int s32(const char *what);             /* "%d" */
    int64_t s64(const char *what);         /* "%ld" */
    unsigned int yes_no(const char *what); /* a 7777/8888 flag, read as a number */
    [[noreturn]] void corrupt(const char *what, const std::string &field);
};

/* a broken repository: one clear line, then the fatal error of broken data */
[[noreturn]] void repo_corrupt(const char *what, const std::string &detail);

#endif

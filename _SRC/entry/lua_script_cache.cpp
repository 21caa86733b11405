/* The compiled form of the script files. Every new state loads its script, and
 * a statement or a formula makes a new state each time, so the text of a
 * script is read and compiled once and later states load its compiled chunk,
 * for as long as the file on disk is the one that was compiled. The chunk keeps
 * the file's name and lines, so Lua's messages are those of the file. */
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <lua.hpp>

#include "entry/entry.h"

typedef struct script_chunk {
    std::string path;
    struct stat file; /* the file the chunk was compiled from */
    std::string code;
} SCRIPT_CHUNK;

static pthread_mutex_t _sc_mutex = PTHREAD_MUTEX_INITIALIZER;
static std::vector<SCRIPT_CHUNK> *_sc_chunks = NULL; /* never freed: a few scripts */

bool f_lua_same_file(const struct stat *a, const struct stat *b)
{
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino && a->st_size == b->st_size &&
           a->st_mtim.tv_sec == b->st_mtim.tv_sec && a->st_mtim.tv_nsec == b->st_mtim.tv_nsec &&
           a->st_ctim.tv_sec == b->st_ctim.tv_sec && a->st_ctim.tv_nsec == b->st_ctim.tv_nsec;
}

static int _f_dump_writer(lua_State *, const void *p, size_t sz, void *ud)
{
    ((std::string *)ud)->append((const char *)p, sz);
    return 0;
}

/* the cached chunk of path compiled from the file now, copied into code */
static bool _f_cached(const char *path, const struct stat *now, std::string *code)
{
    qv_mutex_guard guard(_sc_mutex);
    if (_sc_chunks == NULL) return false;
    for (const SCRIPT_CHUNK &c : *_sc_chunks)
        if (c.path == path && f_lua_same_file(&c.file, now)) {
            *code = c.code;
            return true;
        }
    return false;
}

static void _f_keep(const char *path, const struct stat *file, std::string &&code)
{
    qv_mutex_guard guard(_sc_mutex);
    if (_sc_chunks == NULL) _sc_chunks = new std::vector<SCRIPT_CHUNK>();
    for (SCRIPT_CHUNK &c : *_sc_chunks)
        if (c.path == path) {
            c.file = *file;
            c.code = std::move(code);
            return;
        }
    _sc_chunks->push_back({path, *file, std::move(code)});
}

int f_lua_load_script(lua_State *L, const char *path)
{
    struct stat now;
    if (stat(path, &now) != 0) return luaL_loadfile(L, path);
    std::string name = std::string("@") + path, code;
    if (_f_cached(path, &now, &code)) return luaL_loadbuffer(L, code.data(), code.size(), name.c_str());
    int status = luaL_loadfile(L, path);
    if (status != 0) return status;
    /* read after the stat: a file changed since gets another stat next time */
    if (lua_dump(L, _f_dump_writer, &code) == 0) _f_keep(path, &now, std::move(code));
    return 0;
}

/* The heap of one scripting state. A statement makes a fresh state, fills it
 * with a few thousand small objects (the libraries, the script, a table and
 * some texts per reply line) and closes it: small blocks come from a few large
 * pieces of the state's own, are reused by size through free lists, and go
 * back to the system all at once when the state ends, instead of one malloc
 * and one free each. Larger blocks are plain malloc blocks. Lua gives the
 * exact old size of every block, which tells which kind a block is. */
#include <stdlib.h>
#include <string.h>

#include "entry/entry.h"

#define ARENA_STEP 16u                         /* sizes of small blocks are multiples of this */
#define ARENA_SMALL 256u                       /* larger blocks are malloc blocks */
#define ARENA_PIECE ((size_t)32 << 10)         /* the first piece; later ones are twice as large */
#define ARENA_PIECE_MAX ((size_t)256 << 10)

typedef struct arena_piece {
    struct arena_piece *next;
    size_t len;
} ARENA_PIECE_HEAD;

/* the head of a piece keeps its blocks aligned like a malloc block */
#define ARENA_HEAD_LEN ((sizeof(ARENA_PIECE_HEAD) + ARENA_STEP - 1) / ARENA_STEP * ARENA_STEP)

static bool _f_is_small(size_t size)
{
    return size > 0 && size <= ARENA_SMALL;
}

static unsigned int _f_class(size_t size)
{
    return (unsigned int)((size + ARENA_STEP - 1) / ARENA_STEP - 1);
}

static bool _f_new_piece(LUA_ARENA *a)
{
    size_t len = a->pieces == NULL ? ARENA_PIECE : a->pieces->len * 2;
    if (len > ARENA_PIECE_MAX) len = ARENA_PIECE_MAX;
    ARENA_PIECE_HEAD *piece = (ARENA_PIECE_HEAD *)malloc(len);
    if (piece == NULL) return false;
    piece->next = a->pieces;
    piece->len = len;
    a->pieces = piece;
    a->at = (char *)piece + ARENA_HEAD_LEN;
    a->end = (char *)piece + len;
    return true;
}

static void *_f_small_alloc(LUA_ARENA *a, size_t size)
{
    unsigned int c = _f_class(size);
    QV_ASSERT(c < LUA_ARENA_CLASSES);
    void *block = a->free_lists[c];
    if (block != NULL) {
        a->free_lists[c] = *(void **)block;
        return block;
    }
    size_t len = (size_t)(c + 1) * ARENA_STEP;
    if (a->at == NULL || (size_t)(a->end - a->at) < len) {
        if (!_f_new_piece(a)) return NULL;
    }
    block = a->at;
    a->at += len;
    return block;
}

static void _f_release(LUA_ARENA *a, void *block, size_t size)
{
    if (block == NULL) return;
    if (!_f_is_small(size)) {
        free(block);
        return;
    }
    unsigned int c = _f_class(size);
    *(void **)block = a->free_lists[c];
    a->free_lists[c] = block;
}

void *f_lua_arena_realloc(LUA_ARENA *a, void *block, size_t osize, size_t nsize)
{
    if (block == NULL) osize = 0;
    if (nsize == 0) {
        _f_release(a, block, osize);
        return NULL;
    }
    bool was_small = _f_is_small(osize), small = _f_is_small(nsize);
    if (block != NULL && !was_small && !small) return realloc(block, nsize);
    if (was_small && small && _f_class(osize) == _f_class(nsize)) return block;
    void *q = small ? _f_small_alloc(a, nsize) : malloc(nsize);
    if (q == NULL) return NULL;
    if (block != NULL) {
        memcpy(q, block, osize < nsize ? osize : nsize);
        _f_release(a, block, osize);
    }
    return q;
}

void f_lua_arena_drop(LUA_ARENA *a)
{
    while (a->pieces != NULL) {
        ARENA_PIECE_HEAD *next = a->pieces->next;
        free(a->pieces);
        a->pieces = next;
    }
    memset(a, 0, sizeof *a);
}

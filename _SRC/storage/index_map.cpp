/* Symbol maps of a dictionary's big trie nodes: for a node of IND_MAP_MIN
 * entries or more, an open-addressing table from symbol to entry, so that the
 * writer's warmed walks (the filing of keys a group at a time) find a symbol
 * in a probe or two instead of a scan of the node's words, and count the
 * symbols below an absent one (its sort position) in a compact copy of the
 * node's symbols instead of the node's 16-byte entries. Only the
 * dictionary's one writer makes, reads and changes them; its other walks and
 * the read-only walks of other threads scan the nodes. A node's entries
 * never move nor change symbol (a moved cell keeps them in their order), so a
 * map stays right until an entry is added, which the writer then notes. The
 * maps are never saved; their memory goes to the dictionary's object id.
 * Beside them, the regular nodes two symbols below the root, by those two
 * symbols: a warmed walk starts there instead of at the root. Such a node
 * stays the child of its parent's entry for good (a child is set once, only a
 * unique-suffix node is replaced), so a number kept there stays right; where
 * its words were when a walk left it may not, and serves only to fetch them
 * early. */
#include "storage/storage_int.h"

#define IND_MAPS_START 64u /* directory slots at first */

/* a node's map: its slots hold entry + 1, 0 for an empty one, and are
 * followed in the same block by the symbols of the node's entries in entry
 * order (room for half as many as slots, the most a map holds); the directory
 * keeps its size and count beside the node number, so that a lookup reads
 * the directory slot, then the map slot of the symbol */
struct ind_map_dir_slot {
    unsigned int node; /* 0: empty (node numbers start at 10) */
    unsigned int count, mask;
    unsigned int *slot;
};

/* words of a map block of mask + 1 slots */
static inline size_t _f_ind_map_words(unsigned int mask)
{
    return (size_t)(mask + 1) + (mask + 1) / 2;
}

/* a slot of the table of nodes by their first two symbols */
struct ind_prefix_slot {
    uint64_t symbols;   /* first << 32 | second */
    IND_PREFIX_NODE at; /* node 0: empty */
};

struct ind_maps {
    unsigned int object_id;
    unsigned int mask, count;
    ind_map_dir_slot *dir;
    unsigned int prefix_mask, prefix_count; /* the nodes by two symbols, prefix NULL while none */
    ind_prefix_slot *prefix;
    int64_t bytes;
};

static inline unsigned int _f_ind_map_hash(unsigned int x)
{
    return (x * 0x9e3779b1u) ^ (x >> 7);
}

IND_MAPS *_f_ind_maps_new(unsigned int object_id)
{
    IND_MAPS *ms = (IND_MAPS *)f_mem_malloc(object_id, sizeof(IND_MAPS));
    ms->object_id = object_id;
    ms->mask = IND_MAPS_START - 1;
    ms->dir = (ind_map_dir_slot *)f_mem_malloc(object_id, IND_MAPS_START * sizeof(ind_map_dir_slot));
    ms->prefix = NULL;
    ms->prefix_mask = ms->prefix_count = 0;
    ms->bytes = sizeof(IND_MAPS) + IND_MAPS_START * sizeof(ind_map_dir_slot);
    return ms;
}

static void _f_ind_map_free_slots(IND_MAPS *ms, ind_map_dir_slot *d)
{
    const size_t bytes = _f_ind_map_words(d->mask) * sizeof(unsigned int);
    f_mem_free(ms->object_id, d->slot, bytes);
    ms->bytes -= (int64_t)bytes;
}

static void _f_ind_prefix_release(IND_MAPS *ms, ind_prefix_slot *t, unsigned int slots);

void _f_ind_maps_free(IND_MAPS *ms)
{
    if (ms == NULL) return;
    for (unsigned int i = 0; i <= ms->mask; i++)
        if (ms->dir[i].node != 0) _f_ind_map_free_slots(ms, &ms->dir[i]);
    f_mem_free(ms->object_id, ms->dir, (size_t)(ms->mask + 1) * sizeof(ind_map_dir_slot));
    _f_ind_prefix_release(ms, ms->prefix, ms->prefix_mask + 1);
    f_mem_free(ms->object_id, ms, sizeof(IND_MAPS));
}

int64_t _f_ind_maps_bytes(const IND_MAPS *ms)
{
    return ms ? ms->bytes : 0;
}

/* the directory slot of a node: its own, or the empty one where it goes */
static ind_map_dir_slot *_f_ind_maps_slot(const IND_MAPS *ms, unsigned int node)
{
    for (unsigned int i = _f_ind_map_hash(node) & ms->mask;; i = (i + 1) & ms->mask)
        if (ms->dir[i].node == node || ms->dir[i].node == 0) return &ms->dir[i];
}

static void _f_ind_maps_grow(IND_MAPS *ms)
{
    ind_map_dir_slot *old = ms->dir;
    const unsigned int old_slots = ms->mask + 1;
    ms->mask = 2 * old_slots - 1;
    ms->dir = (ind_map_dir_slot *)f_mem_malloc(ms->object_id, 2 * (size_t)old_slots * sizeof(ind_map_dir_slot));
    for (unsigned int i = 0; i < old_slots; i++)
        if (old[i].node != 0) *_f_ind_maps_slot(ms, old[i].node) = old[i];
    f_mem_free(ms->object_id, old, old_slots * sizeof(ind_map_dir_slot));
    ms->bytes += (int64_t)old_slots * sizeof(ind_map_dir_slot);
}

static void _f_ind_map_place(ind_map_dir_slot *d, const unsigned int *v, unsigned int e)
{
    unsigned int i = _f_ind_map_hash(v[4 * e]) & d->mask;
    while (d->slot[i] != 0) i = (i + 1) & d->mask;
    d->slot[i] = e + 1;
    QV_ASSERT(e < (d->mask + 1) / 2); /* the symbols' room */
    d->slot[d->mask + 1 + e] = v[4 * e];
}

/* the map of the first k entries of node words v, with room for twice as many */
static void _f_ind_map_make(IND_MAPS *ms, ind_map_dir_slot *d, const unsigned int *v, unsigned int k)
{
    unsigned int slots = 16;
    while (slots < 4 * k) slots *= 2;
    const size_t bytes = _f_ind_map_words(slots - 1) * sizeof(unsigned int);
    d->slot = (unsigned int *)f_mem_malloc(ms->object_id, bytes);
    ms->bytes += (int64_t)bytes;
    d->mask = slots - 1;
    d->count = k;
    for (unsigned int e = 0; e < k; e++) _f_ind_map_place(d, v, e);
}

IND_MAP _f_ind_map_of(IND_MAPS *ms, unsigned int node, const unsigned int *v, unsigned int k)
{
    QV_ASSERT(k >= IND_MAP_MIN);
    ind_map_dir_slot *d = _f_ind_maps_slot(ms, node);
    if (d->node == node) {
        QV_ASSERT(d->count == k); /* every entry added was noted */
        return {d->slot, d->mask, d->count};
    }
    if (2 * (ms->count + 1) > ms->mask + 1) {
        _f_ind_maps_grow(ms);
        d = _f_ind_maps_slot(ms, node);
    }
    ms->count++;
    d->node = node;
    _f_ind_map_make(ms, d, v, k);
    return {d->slot, d->mask, d->count};
}

void _f_ind_maps_prefetch(const IND_MAPS *ms, unsigned int node)
{
    __builtin_prefetch(&ms->dir[_f_ind_map_hash(node) & ms->mask]);
}

const unsigned int *_f_ind_map_slot_of(IND_MAP m, unsigned int s)
{
    return &m.slot[_f_ind_map_hash(s) & m.mask];
}

unsigned int _f_ind_map_find(IND_MAP m, const unsigned int *v, unsigned int s, unsigned int *pe)
{
    for (unsigned int i = _f_ind_map_hash(s) & m.mask;; i = (i + 1) & m.mask) {
        const unsigned int e1 = m.slot[i];
        if (e1 == 0) return QV_NO;
        if (v[4 * (e1 - 1)] == s) {
            *pe = e1 - 1;
            return QV_YES;
        }
    }
}

const unsigned int *_f_ind_map_symbols(IND_MAP m)
{
    return m.slot + m.mask + 1;
}

unsigned int _f_ind_map_below(IND_MAP m, unsigned int s)
{
    const unsigned int *sym = _f_ind_map_symbols(m);
    unsigned int below = 0;
    for (unsigned int e = 0; e < m.count; e++) below += sym[e] < s;
    return below;
}

void _f_ind_map_note_entry(IND_MAPS *ms, unsigned int node, const unsigned int *v, unsigned int e)
{
    if (ms == NULL || e < IND_MAP_MIN) return; /* a node below the size gets its map later */
    ind_map_dir_slot *d = _f_ind_maps_slot(ms, node);
    if (d->node != node) return;
    QV_ASSERT(d->count == e);
    if (2 * (e + 1) > d->mask + 1) {
        _f_ind_map_free_slots(ms, d);
        _f_ind_map_make(ms, d, v, e + 1);
        return;
    }
    _f_ind_map_place(d, v, e);
    d->count++;
}

/* ---- the nodes two symbols below the root */

#define IND_PREFIX_START 1024u /* slots at first */
#define IND_HUGE_PAGE (2ull << 20) /* bytes */

static inline uint64_t _f_ind_prefix_key(unsigned int first, unsigned int second)
{
    return (uint64_t)first << 32 | second;
}

static inline unsigned int _f_ind_prefix_hash(uint64_t symbols)
{
    return (unsigned int)((symbols * 0x9e3779b97f4a7c15ull) >> 32);
}

/* the slot of two symbols: their own, or the empty one where they go */
static ind_prefix_slot *_f_ind_prefix_slot(const IND_MAPS *ms, uint64_t symbols)
{
    for (unsigned int i = _f_ind_prefix_hash(symbols) & ms->prefix_mask;; i = (i + 1) & ms->prefix_mask) {
        ind_prefix_slot *p = &ms->prefix[i];
        if (p->at.node == 0 || p->symbols == symbols) return p;
    }
}

/* Bytes of a table of that many slots. Past a huge page's worth it takes
 * whole huge pages: each walk reads a slot at random, which on small pages
 * would miss the TLB as well as the cache. */
static size_t _f_ind_prefix_bytes(unsigned int slots)
{
    const size_t bytes = (size_t)slots * sizeof(ind_prefix_slot);
    return bytes < IND_HUGE_PAGE ? bytes : (bytes + IND_HUGE_PAGE - 1) / IND_HUGE_PAGE * IND_HUGE_PAGE;
}

/* a table of empty slots */
static ind_prefix_slot *_f_ind_prefix_take(IND_MAPS *ms, unsigned int slots)
{
    const size_t bytes = _f_ind_prefix_bytes(slots);
    void *t =
        bytes < IND_HUGE_PAGE ? f_mem_malloc(ms->object_id, bytes) : f_mem_malloc_huge(ms->object_id, bytes);
    memset(t, 0, bytes);
    ms->bytes += (int64_t)bytes;
    return (ind_prefix_slot *)t;
}

static void _f_ind_prefix_release(IND_MAPS *ms, ind_prefix_slot *t, unsigned int slots)
{
    if (t == NULL) return;
    const size_t bytes = _f_ind_prefix_bytes(slots);
    if (bytes < IND_HUGE_PAGE)
        f_mem_free(ms->object_id, t, bytes);
    else
        f_mem_free_huge(ms->object_id, t, bytes);
    ms->bytes -= (int64_t)bytes;
}

static void _f_ind_prefix_resize(IND_MAPS *ms, unsigned int slots)
{
    ind_prefix_slot *old = ms->prefix;
    const unsigned int old_slots = old ? ms->prefix_mask + 1 : 0;
    ms->prefix = _f_ind_prefix_take(ms, slots);
    ms->prefix_mask = slots - 1;
    for (unsigned int i = 0; i < old_slots; i++)
        if (old[i].at.node != 0) *_f_ind_prefix_slot(ms, old[i].symbols) = old[i];
    _f_ind_prefix_release(ms, old, old_slots);
}

unsigned int _f_ind_prefix_node(const IND_MAPS *ms, unsigned int first, unsigned int second)
{
    const IND_PREFIX_NODE *p = _f_ind_prefix_entry(ms, first, second);
    return p ? p->node : 0;
}

IND_PREFIX_NODE *_f_ind_prefix_entry(const IND_MAPS *ms, unsigned int first, unsigned int second)
{
    if (ms == NULL || ms->prefix == NULL) return NULL;
    ind_prefix_slot *p = _f_ind_prefix_slot(ms, _f_ind_prefix_key(first, second));
    return p->at.node != 0 ? &p->at : NULL;
}

void _f_ind_prefix_prefetch(const IND_MAPS *ms, unsigned int first, unsigned int second)
{
    if (ms != NULL && ms->prefix != NULL)
        __builtin_prefetch(
            &ms->prefix[_f_ind_prefix_hash(_f_ind_prefix_key(first, second)) & ms->prefix_mask]);
}

void _f_ind_prefix_note(IND_MAPS *ms, unsigned int first, unsigned int second, unsigned int node)
{
    QV_ASSERT(node != 0);
    if (ms->prefix == NULL) _f_ind_prefix_resize(ms, IND_PREFIX_START);
    const uint64_t symbols = _f_ind_prefix_key(first, second);
    ind_prefix_slot *p = _f_ind_prefix_slot(ms, symbols);
    if (p->at.node != 0) {
        QV_ASSERT(p->at.node == node); /* a regular node two symbols down is never replaced */
        return;
    }
    if (2 * (ms->prefix_count + 1) > ms->prefix_mask + 1) {
        _f_ind_prefix_resize(ms, 2 * (ms->prefix_mask + 1));
        p = _f_ind_prefix_slot(ms, symbols);
    }
    p->symbols = symbols;
    p->at = {node, 0, NULL};
    ms->prefix_count++;
}

/* The lookup accelerator of a value dictionary: an open-addressing hash table
 * from a key's symbols to its ival, kept in memory beside the trie and never
 * saved. The trie stays the stored form; the accelerator answers a lookup with
 * a slot and a key record, a few cache lines instead of one node per symbol.
 * In a table of two-word slots, a short key of 16-bit symbols is kept in its
 * slot itself, with its ival, and has no record: its lookup reads one cache
 * line. A table gets two-word slots when most keys are short, where they cost
 * less memory than the records they save; a dictionary of longer keys keeps
 * slots of one word, a head each.
 *
 * One writer (the dictionary's) and any number of readers. Key records are
 * appended to pages that never move; a slot is published by one release store
 * of its head once its record or its second word is written; a table that
 * grows is replaced by a bigger one built aside, and the old one stays
 * readable until the dictionary drops the accelerator, so a reader never
 * needs a lock or a counter. */
#include <algorithm>
#include <climits>

#include "storage/storage_int.h"

unsigned int ACCEL_GROW_PART_SLOTS = 1u << 20; /* old slots of each thread of a growth, at least */

#define ACCEL_PAGE0 1024ull /* bytes of the first key page; page i holds ACCEL_PAGE0 << i */
#define ACCEL_PAGES 40u
#define ACCEL_SLOTS0 16ull
/* A slot's head: tag (24 bits) << 40 | record offset / 4 + 1, or for a key kept
 * in the slot tag << 40 | ACCEL_INLINE | symbol count << 32 | ival, its
 * symbols in the slot's second word, 16 bits each from the lowest. */
#define ACCEL_REF_BITS 40
#define ACCEL_REF_MASK ((1ull << ACCEL_REF_BITS) - 1)
#define ACCEL_TAG_BITS (64 - ACCEL_REF_BITS)
#define ACCEL_INLINE (1ull << 39)
#define ACCEL_INLINE_MAX 4u /* symbols of a key kept in its slot, at most */
#define ACCEL_LINE 64u
#define ACCEL_WIDE (1u << 31) /* record header: symbols kept as 32 bits (else 16) */
#define ACCEL_GROW_THREADS 8u
#define ACCEL_HUGE_BYTES (8ull << 20) /* a table this big prefers huge pages */

/* a slot: its head (0 when empty, published last) and, in a slot of two
 * words, the symbols of a key kept in it */
struct accel_slot {
    uint64_t head;
    uint64_t syms;
};

/* A table of slots of one or two words; the slots follow the record in the
 * same block, from its first cache line bound on, so that no slot straddles
 * two lines. A key's home slot is given by the top bits of its hash, which
 * its slot also keeps as the tag: up to 2^ACCEL_TAG_BITS slots a table grows
 * from its slots alone, without reading a record or hashing a key again. */
struct accel_table {
    accel_table *retired; /* the tables it replaced, kept for their readers */
    uint64_t mask;        /* slot count - 1, a power of two minus one */
    unsigned int shift;   /* 64 - log2(slot count): hash >> shift is the home slot */
    unsigned int words;   /* words of a slot: 1 (a head), or 2 (a head and symbols) */
    uint64_t *base(void)
    {
        return (uint64_t *)(((uintptr_t)(this + 1) + ACCEL_LINE - 1) & ~(uintptr_t)(ACCEL_LINE - 1));
    }
    uint64_t *head(uint64_t i) { return base() + i * words; }
    uint64_t *syms(uint64_t i) { return base() + i * words + 1; } /* of a slot of two words */
    uint64_t home(uint64_t h) const { return h >> shift; }
};

/* bytes of the block of a table of `slots` slots of `words` words */
static inline size_t _f_accel_table_bytes(uint64_t slots, unsigned int words)
{
    return sizeof(accel_table) + ACCEL_LINE + slots * words * sizeof(uint64_t);
}

/* The fields every reader loads come first; the writer's counters, changed
 * at each add, and the count the filer shares with the writer each start a
 * cache line of their own (a struct from the memory pools is only 16-byte
 * aligned, hence the padding), so that lookups beside a column's adds do not
 * lose the line the table pointer is in at every add. */
struct ind_accel {
    accel_table *table; /* the current table, published with release stores */
    char *pages[ACCEL_PAGES];
    unsigned int object_id;
    unsigned int tag_home_bits; /* tables of up to 2^tag_home_bits slots grow from their tags */
    char readers_apart[64];
    uint64_t count; /* keys held */
    uint64_t page_used[ACCEL_PAGES];
    unsigned int page;      /* the page being filled */
    int64_t bytes;          /* memory held */
    unsigned int fresh_run; /* new keys in a row among the writer's last finds */
    uint64_t short_count;   /* keys that a slot of two words keeps */
    char writer_apart[64];
    int64_t unfiled; /* claimed keys not yet filed in the trie */
};

static inline uint64_t _f_accel_page_size(unsigned int i)
{
    return ACCEL_PAGE0 << i;
}

static inline uint64_t _f_accel_page_start(unsigned int i)
{
    return ACCEL_PAGE0 * ((1ull << i) - 1);
}

/* 64-bit hash of a key: two symbols a round; the same for 16- and 32-bit
 * forms. *pany gets the or of its symbols. */
template <typename T> static inline uint64_t _f_accel_hash(const T *s, unsigned int n, unsigned int *pany)
{
    const uint64_t k = 0xbf58476d1ce4e5b9ull;
    uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
    unsigned int any = 0, i = 0;
    for (; i + 2 <= n; i += 2) {
        any |= (unsigned int)s[i] | (unsigned int)s[i + 1];
        h = (h ^ ((uint64_t)s[i] | (uint64_t)s[i + 1] << 32)) * k;
        h ^= h >> 31;
    }
    if (i < n) {
        any |= (unsigned int)s[i];
        h = (h ^ (uint64_t)s[i]) * k;
        h ^= h >> 31;
    }
    *pany = any;
    h ^= h >> 29;
    h *= 0x94d049bb133111ebull;
    return h ^ (h >> 32);
}

/* record: ival, header (symbol count, ACCEL_WIDE), the symbols; 4-byte aligned */
static inline uint64_t _f_accel_record_bytes(unsigned int header)
{
    unsigned int n = header & ~ACCEL_WIDE;
    return 8 + ((header & ACCEL_WIDE) ? 4ull * n : (2ull * n + 3) & ~3ull);
}

static inline const unsigned int *_f_accel_record(const ind_accel *a, uint64_t ref)
{
    const uint64_t v = (ref - 1) * 4;
    const unsigned int i = 63u - (unsigned int)__builtin_clzll(v / ACCEL_PAGE0 + 1);
    return (const unsigned int *)(a->pages[i] + (v - _f_accel_page_start(i)));
}

static inline bool _f_accel_same(const unsigned int *rec, const unsigned int *s, unsigned int header)
{
    if (rec[1] != header) return false;
    const unsigned int n = header & ~ACCEL_WIDE;
    if (header & ACCEL_WIDE) return memcmp(rec + 2, s, 4ull * n) == 0;
    const unsigned short *r = (const unsigned short *)(rec + 2);
    for (unsigned int i = 0; i < n; i++)
        if (r[i] != s[i]) return false;
    return true;
}

static inline unsigned int _f_accel_header(unsigned int n, unsigned int any)
{
    return n | (any > 0xFFFF ? ACCEL_WIDE : 0);
}

/* whether a key of this header is kept in its slot */
static inline bool _f_accel_inline(unsigned int header)
{
    return (header & ACCEL_WIDE) == 0 && header <= ACCEL_INLINE_MAX;
}

/* the symbols of a key kept in its slot, as its second word holds them */
static inline uint64_t _f_accel_inline_syms(const unsigned int *s, unsigned int n)
{
    uint64_t w = 0;
    for (unsigned int i = 0; i < n; i++) w |= (uint64_t)s[i] << (16 * i);
    return w;
}

/* the head of a slot that keeps its key */
static inline uint64_t _f_accel_inline_head(uint64_t h, unsigned int n, unsigned int ival)
{
    return (h >> ACCEL_REF_BITS) << ACCEL_REF_BITS | ACCEL_INLINE | (uint64_t)n << 32 | ival;
}

/* a table of `slots` empty slots of `words` words, its pages faulted in on `parts` threads */
static accel_table *_f_accel_table_new(ind_accel *a, uint64_t slots, unsigned int words,
                                       unsigned int parts = 1)
{
    QV_ASSERT(words == 1 || words == 2);
    const size_t bytes = _f_accel_table_bytes(slots, words);
    accel_table *t = (accel_table *)f_mem_malloc(a->object_id, bytes); /* zeroed: every slot empty */
    if (bytes >= ACCEL_HUGE_BYTES) f_mem_prefer_huge_pages(t, bytes);
    /* probes read a slot before an add writes it */
    qv_on_threads(parts, [&](unsigned int p) {
        const size_t from = bytes * p / parts & ~(size_t)4095, to = bytes * (p + 1) / parts & ~(size_t)4095;
        f_mem_touch((char *)t + from, (p + 1 == parts ? bytes : to) - from);
    });
    t->retired = NULL;
    t->mask = slots - 1;
    t->shift = 64u - (unsigned int)__builtin_ctzll(slots);
    t->words = words;
    a->bytes += (int64_t)bytes;
    return t;
}

IND_ACCEL *_f_ind_accel_new(unsigned int object_id, unsigned int tag_home_bits)
{
    ind_accel *a = (ind_accel *)f_mem_malloc(object_id, sizeof(ind_accel));
    a->object_id = object_id;
    a->tag_home_bits = tag_home_bits < ACCEL_TAG_BITS ? tag_home_bits : ACCEL_TAG_BITS;
    a->bytes = (int64_t)sizeof(ind_accel);
    a->table = _f_accel_table_new(a, ACCEL_SLOTS0, 1);
    return a;
}

void _f_ind_accel_free(IND_ACCEL *a)
{
    if (!a) return;
    for (accel_table *t = a->table; t;) {
        accel_table *older = t->retired;
        f_mem_free(a->object_id, t, _f_accel_table_bytes(t->mask + 1, t->words));
        t = older;
    }
    for (unsigned int i = 0; i < ACCEL_PAGES && a->pages[i]; i++)
        f_mem_free(a->object_id, a->pages[i], _f_accel_page_size(i));
    f_mem_free(a->object_id, a, sizeof(ind_accel));
}

int64_t _f_ind_accel_bytes(const IND_ACCEL *a)
{
    return a ? a->bytes : 0;
}

/* The probe of a table for a key from its home slot: its ival, or 0 and the
 * empty slot that ends the probe in *pempty. */
static inline unsigned int _f_accel_probe(const ind_accel *a, const accel_table *t, const unsigned int *s,
                                          uint64_t h, unsigned int header, uint64_t *pempty)
{
    accel_table *tab = (accel_table *)t;
    const uint64_t tag = h >> ACCEL_REF_BITS;
    const bool kept = _f_accel_inline(header);
    /* a key kept in its slot matches its head's upper half and its symbols */
    const uint64_t want_high = _f_accel_inline_head(h, header, 0) >> 32;
    const uint64_t want_syms = kept ? _f_accel_inline_syms(s, header) : 0;
    for (uint64_t i = t->home(h);; i = (i + 1) & t->mask) {
        const uint64_t head = __atomic_load_n(tab->head(i), __ATOMIC_ACQUIRE);
        if (head == 0) {
            *pempty = i;
            return 0;
        }
        if (head >> ACCEL_REF_BITS != tag) continue;
        if (head & ACCEL_INLINE) {
            if (kept && head >> 32 == want_high &&
                __atomic_load_n(tab->syms(i), __ATOMIC_RELAXED) == want_syms)
                return (unsigned int)head;
            continue;
        }
        /* a short key filed before the slots had two words has a record */
        const unsigned int *rec = _f_accel_record(a, head & ACCEL_REF_MASK);
        if (_f_accel_same(rec, s, header)) return rec[0];
    }
}

void _f_ind_accel_hash_key(const unsigned int *s, unsigned int n, IND_KEY_HASH *h)
{
    unsigned int any;
    h->hash = _f_accel_hash(s, n, &any);
    h->header = _f_accel_header(n, any);
}

unsigned int _f_ind_accel_narrow(const IND_KEY_HASH *h)
{
    return h->header != 0 && (h->header & ACCEL_WIDE) == 0 ? QV_YES : QV_NO;
}

/* the given hash of the key, or its own */
static inline IND_KEY_HASH _f_accel_key_hash(const unsigned int *s, unsigned int n, const IND_KEY_HASH *h)
{
    if (h != NULL && h->header != 0) {
        QV_ASSERT((h->header & ~ACCEL_WIDE) == n);
        return *h;
    }
    IND_KEY_HASH own;
    _f_ind_accel_hash_key(s, n, &own);
    return own;
}

unsigned int _f_ind_accel_find(const IND_ACCEL *a, const unsigned int *s, unsigned int n,
                               const IND_KEY_HASH *h)
{
    const IND_KEY_HASH k = _f_accel_key_hash(s, n, h);
    const accel_table *t = __atomic_load_n(&a->table, __ATOMIC_ACQUIRE);
    uint64_t empty;
    return _f_accel_probe(a, t, s, k.hash, k.header, &empty);
}

void _f_ind_accel_prefetch(const IND_ACCEL *a, const IND_KEY_HASH *h)
{
    const accel_table *t = __atomic_load_n(&a->table, __ATOMIC_ACQUIRE);
    __builtin_prefetch(((accel_table *)t)->head(t->home(h->hash)));
}

void _f_ind_accel_prefetch_record(const IND_ACCEL *a, const IND_KEY_HASH *h)
{
    const accel_table *t = __atomic_load_n(&a->table, __ATOMIC_ACQUIRE);
    const uint64_t head = __atomic_load_n(((accel_table *)t)->head(t->home(h->hash)), __ATOMIC_ACQUIRE);
    if (head != 0 && (head & ACCEL_INLINE) == 0 && head >> ACCEL_REF_BITS == h->hash >> ACCEL_REF_BITS)
        __builtin_prefetch(_f_accel_record(a, head & ACCEL_REF_MASK));
}

/* files a slot in a table (the writer's own, or one not yet published) from
 * slot i on: its symbols first, then its head, which readers load first */
static inline void _f_accel_file(accel_table *t, uint64_t i, accel_slot slot)
{
    QV_ASSERT(t->words == 2 || (slot.head & ACCEL_INLINE) == 0);
    while (*t->head(i) != 0) i = (i + 1) & t->mask;
    if (t->words == 2) __atomic_store_n(t->syms(i), slot.syms, __ATOMIC_RELAXED);
    __atomic_store_n(t->head(i), slot.head, __ATOMIC_RELEASE);
}

static inline uint64_t _f_accel_slot(uint64_t h, uint64_t ref)
{
    return (h >> ACCEL_REF_BITS) << ACCEL_REF_BITS | ref;
}

/* the hash of a record's key */
static uint64_t _f_accel_record_hash(const unsigned int *rec)
{
    const unsigned int n = rec[1] & ~ACCEL_WIDE;
    unsigned int any;
    return (rec[1] & ACCEL_WIDE) ? _f_accel_hash(rec + 2, n, &any)
                                 : _f_accel_hash((const unsigned short *)(rec + 2), n, &any);
}

/* the hash of a slot's key, from its record or from the slot */
static uint64_t _f_accel_slot_hash(const ind_accel *a, accel_slot slot)
{
    if ((slot.head & ACCEL_INLINE) == 0)
        return _f_accel_record_hash(_f_accel_record(a, slot.head & ACCEL_REF_MASK));
    const unsigned int n = (unsigned int)(slot.head >> 32) & 7u;
    unsigned short s[ACCEL_INLINE_MAX];
    for (unsigned int i = 0; i < n; i++) s[i] = (unsigned short)(slot.syms >> (16 * i));
    unsigned int any;
    return _f_accel_hash(s, n, &any);
}

/* files a slot in a table not yet published from slot i on, while other
 * threads of its growth file theirs: the head claims the slot; the threads
 * are joined before the table is published */
static inline void _f_accel_file_shared(accel_table *t, uint64_t i, accel_slot slot)
{
    QV_ASSERT(t->words == 2 || (slot.head & ACCEL_INLINE) == 0);
    for (;; i = (i + 1) & t->mask) {
        uint64_t empty = 0;
        if (__atomic_load_n(t->head(i), __ATOMIC_RELAXED) == 0 &&
            __atomic_compare_exchange_n(t->head(i), &empty, slot.head, false, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED)) {
            if (t->words == 2) __atomic_store_n(t->syms(i), slot.syms, __ATOMIC_RELAXED);
            return;
        }
    }
}

/* slot i of a table, its symbols 0 in a narrow one */
static inline accel_slot _f_accel_slot_at(accel_table *t, uint64_t i)
{
    return {*t->head(i), t->words == 2 ? *t->syms(i) : 0};
}

/* The words of a slot of a bigger table: two once most keys are short, and
 * two ever after, as the short keys then have no record. */
static inline unsigned int _f_accel_words_for(const ind_accel *a)
{
    return a->table->words == 2 || 2 * a->short_count > a->count ? 2 : 1;
}

/* A bigger table of `new_slots` slots (a power of two), then published. Its home
 * slots come from the tags of the old slots while the tag holds them; beyond,
 * from the records' hashes. A big table is faulted in and filled on several
 * threads, each from its own range of old slots: the other columns' encoders
 * wait for this one's claims meanwhile. */
static void _f_accel_grow(ind_accel *a, uint64_t new_slots)
{
    accel_table *old = a->table;
    const uint64_t old_slots = old->mask + 1;
    QV_ASSERT(new_slots > old_slots && (new_slots & (new_slots - 1)) == 0);
    const uint64_t work = std::max(old_slots, new_slots / 2); /* a big table to fault in counts too */
    const unsigned int parts =
        (unsigned int)std::max<uint64_t>(1, std::min<uint64_t>(ACCEL_GROW_THREADS, work / std::max(ACCEL_GROW_PART_SLOTS, 1u)));
    accel_table *t = _f_accel_table_new(a, new_slots, _f_accel_words_for(a), parts);
    const bool from_tags = 64 - t->shift <= a->tag_home_bits;
    qv_on_threads(parts, [&](unsigned int p) {
        for (uint64_t i = old_slots * p / parts; i < old_slots * (p + 1) / parts; i++) {
            const accel_slot slot = _f_accel_slot_at(old, i);
            if (slot.head == 0) continue;
            const uint64_t h = from_tags ? slot.head : _f_accel_slot_hash(a, slot);
            if (parts == 1)
                _f_accel_file(t, t->home(h), slot);
            else
                _f_accel_file_shared(t, t->home(h), slot);
        }
    });
    t->retired = old;
    __atomic_store_n(&a->table, t, __ATOMIC_RELEASE);
}

/* room for a record of `bytes` bytes at the end of the pages; its offset */
static uint64_t _f_accel_room(ind_accel *a, uint64_t bytes)
{
    for (;;) {
        unsigned int p = a->page;
        if (a->pages[p] && a->page_used[p] + bytes <= _f_accel_page_size(p)) break;
        if (a->pages[p]) a->page = ++p; /* a record never straddles two pages */
        QV_ASSERT(p < ACCEL_PAGES);
        a->pages[p] = (char *)f_mem_malloc(a->object_id, _f_accel_page_size(p));
        f_mem_prefer_huge_pages(a->pages[p], _f_accel_page_size(p));
        a->page_used[p] = 0;
        a->bytes += (int64_t)_f_accel_page_size(p);
    }
    uint64_t at = _f_accel_page_start(a->page) + a->page_used[a->page];
    a->page_used[a->page] += bytes;
    return at;
}

/* a table of `slots` slots holds `keys` keys up to 70% full */
static inline bool _f_accel_fits(uint64_t keys, uint64_t slots)
{
    return 10 * keys <= 7 * slots;
}

/* a table with room for one more key, grown first when it would pass 70% */
static accel_table *_f_accel_table_for_one_more(ind_accel *a)
{
    if (!_f_accel_fits(a->count + 1, a->table->mask + 1)) _f_accel_grow(a, 2 * (a->table->mask + 1));
    return a->table;
}

void _f_ind_accel_reserve(IND_ACCEL *a, uint64_t keys)
{
    uint64_t slots = a->table->mask + 1;
    keys = std::min<uint64_t>(keys, UINT_MAX); /* an ival is 32 bits */
    while (!_f_accel_fits(keys, slots)) slots *= 2;
    if (slots > a->table->mask + 1) _f_accel_grow(a, slots);
}

void f_ind_accel_reserve(INDEX *pind, uint64_t keys)
{
    if (pind->accel != NULL) _f_ind_accel_reserve(pind->accel, keys);
}

/* files the key's slot from slot i on, the key in it or in a record it names */
static void _f_accel_put(ind_accel *a, const unsigned int *s, unsigned int n, unsigned int ival, uint64_t h,
                         unsigned int header, uint64_t i)
{
    a->count++;
    if (_f_accel_inline(header)) {
        a->short_count++;
        if (a->table->words == 2) {
            _f_accel_file(a->table, i, {_f_accel_inline_head(h, n, ival), _f_accel_inline_syms(s, n)});
            return;
        }
    }
    const uint64_t at = _f_accel_room(a, _f_accel_record_bytes(header));
    QV_ASSERT(at / 4 + 1 < ACCEL_INLINE);
    unsigned int *rec = (unsigned int *)(a->pages[a->page] + (at - _f_accel_page_start(a->page)));
    rec[0] = ival;
    rec[1] = header;
    if (header & ACCEL_WIDE) {
        memcpy(rec + 2, s, 4ull * n);
    } else {
        unsigned short *r = (unsigned short *)(rec + 2);
        for (unsigned int k = 0; k < n; k++) r[k] = (unsigned short)s[k];
    }
    _f_accel_file(a->table, i, {_f_accel_slot(h, at / 4 + 1), 0});
}

void _f_ind_accel_add(IND_ACCEL *a, const unsigned int *s, unsigned int n, unsigned int ival)
{
    const accel_table *t = _f_accel_table_for_one_more(a);
    unsigned int any;
    const uint64_t h = _f_accel_hash(s, n, &any);
    _f_accel_put(a, s, n, ival, h, _f_accel_header(n, any), t->home(h));
}

unsigned int _f_ind_accel_find_for_add(IND_ACCEL *a, const unsigned int *s, unsigned int n,
                                       IND_ACCEL_MISS *miss, const IND_KEY_HASH *h)
{
    const accel_table *t = _f_accel_table_for_one_more(a);
    const IND_KEY_HASH k = _f_accel_key_hash(s, n, h);
    miss->hash = k.hash;
    miss->header = k.header;
    return _f_accel_probe(a, t, s, miss->hash, miss->header, &miss->slot);
}

void _f_ind_accel_add_missing(IND_ACCEL *a, const unsigned int *s, unsigned int n, unsigned int ival,
                              const IND_ACCEL_MISS *miss)
{
    _f_accel_put(a, s, n, ival, miss->hash, miss->header, miss->slot);
}

unsigned int _f_ind_accel_fresh_run(const IND_ACCEL *a)
{
    return a->fresh_run;
}

void _f_ind_accel_note_fresh(IND_ACCEL *a, unsigned int fresh)
{
    a->fresh_run = fresh == QV_YES ? a->fresh_run + (a->fresh_run < UINT_MAX) : 0;
}

/* The claims count up on the claiming thread, the filing counts down on its
 * own: the release of the last filing makes the trie it wrote visible to the
 * writer that then finds no key left. Every claimed key is filed once, so
 * the count never falls below 0; should a claimed key still reach a walk
 * first, the walk's add meets it in the accelerator and the assert there
 * stops the process before a second ival is given. */
void _f_ind_accel_count_unfiled(IND_ACCEL *a, int64_t n)
{
    QV_ASSERT(a != NULL);
    __atomic_add_fetch(&a->unfiled, n, __ATOMIC_RELEASE);
}

int64_t _f_ind_accel_unfiled(const IND_ACCEL *a)
{
    return __atomic_load_n(&a->unfiled, __ATOMIC_ACQUIRE);
}

/* Value dictionaries (INDEX): a trie that maps a key of unsigned 32-bit symbols
 * to its ival, ivals handed out in insertion order from 10.
 *
 * Each node is one line of a u_int cell array (line = node number, the root is
 * node 10) made of 4-word entries: the symbol, element e of the node's
 * sorted-order table (so the second words, read in entry order, list the
 * entries by increasing symbol), the ival of the key ending here or 1, and the
 * child node or 0. A "U_SHORT_ONLY;" dictionary keeps the tail that a single key
 * owns as a unique-suffix node (ival, parent node, parent entry, 2, path line)
 * whose path line, in a u_short cell array, holds the rest of the key; a second
 * key that needs the branch expands it into regular nodes.
 *
 * Whole-key lookups go first to the dictionary's accelerator (a hash of every
 * key to its ival, index_accel.cpp), made from the trie at the first insertion
 * and fed by every insertion after; the trie is walked only to add a key,
 * or first, before the accelerator is asked, while the writer's keys keep
 * being new. */
#include <algorithm>
#include <vector>

#include "storage/storage_int.h"

#if defined(__SSE2__) || defined(__AVX512F__)
#include <immintrin.h>
#endif

#define IND_ROOT 10u
#define IND_KEY_MAX 1000u
#define IND_NO_IVAL 1u     /* third word of an entry where no key ends */
#define IND_UNIQUE_MARK 2u /* fourth word of a unique-suffix node */
#define IND_UNIQUE_LEN 5u
#define IND_ROOT_WARN_STEP 1000000u
#define IND_LINEAR_MAX 256u /* nodes up to this many entries are scanned in entry order */
#define IND_MAP_COUNT_MAX 1024u /* big nodes up to this many entries count in their maps */
#define IND_PREFIX_LEVEL 2u     /* the level of the nodes kept by their symbols above */
#define IND_PREFIX_FETCH_WORDS 64u /* of such a node, fetched from where a walk last left it */

INDEX *GLOBAL_INDEX_LIST = NULL;
unsigned int GLOBAL_INDEX_POS = 0;
pthread_mutex_t GLOBAL_MUTEX_INDEX = PTHREAD_MUTEX_INITIALIZER;
static SLOT_LIST INDEX_SLOTS = {[]() -> void * { return GLOBAL_INDEX_LIST; },
                                sizeof(INDEX),
                                0,
                                &GLOBAL_INDEX_POS,
                                0,
                                offsetof(INDEX, is_drop),
                                offsetof(INDEX, index_pos),
                                &GLOBAL_MUTEX_INDEX};
pthread_mutex_t f_callback_mutex = PTHREAD_MUTEX_INITIALIZER;

void f_ind_init_list(void)
{
    GLOBAL_INDEX_LIST = (INDEX *)f_slot_list_init(&INDEX_SLOTS, GLOBAL_INDEX_LIST_LEN);
}

void f_ind_free_list(void)
{
    f_slot_list_free(&INDEX_SLOTS);
    GLOBAL_INDEX_LIST = NULL;
}

static INDEX *_f_ind_take_slot(void)
{
    INDEX *pind = (INDEX *)f_slot_list_take(&INDEX_SLOTS);
    if (pind == NULL) {
        f_log("GLOBAL_INDEX_POS : %s", (int)GLOBAL_INDEX_POS, QV_LOG_IND_INIT, 0);
        f_log("GLOBAL_INDEX_LIST_LEN : %s", (int)GLOBAL_INDEX_LIST_LEN, QV_LOG_IND_INIT, 0);
        f_error(QV_LOG_IND_INIT, QV_ERR_INTERNAL);
    }
    return pind;
}

/* a walk reads the lines of its cell array at random */
static CELL_ARRAY *_f_ind_lines(CELL_ARRAY *pcarr)
{
    f_array_prefer_huge_blocks(pcarr->pcell_len_arr);
    f_array_prefer_huge_blocks(pcarr->pcell_address_arr);
    return pcarr;
}

INDEX *f_ind_init(INDEX *pind_in, const char *name, const char *option, unsigned int init_cell_array,
                  unsigned int is_tmp)
{
    INDEX *pind;
    if (pind_in) {
        pind = pind_in;
        if (pind->is_drop == QV_NO) { /* a live record made again */
            _f_ind_accel_free(pind->accel);
            _f_ind_maps_free(pind->maps);
            _f_ind_maps_free(pind->prefix_nodes);
        }
        unsigned int pos = pind->index_pos;
        memset(pind, 0, sizeof(*pind));
        pind->index_pos = pos;
    } else {
        pind = _f_ind_take_slot();
    }
    pind->object_id = f_mem_get_object_id(name);
    pind->is_drop = QV_NO;
    pind->u_path_size = 0;
    pind->use_hash = QV_NO;
    pind->option = f_low_init_string(option);
    pind->name = f_low_init_string(name);
    pind->lval_count = pind->cref_count = pind->cref_u_path_count = IVAL_FIRST;
    const unsigned int tmp = is_tmp == QV_YES ? QV_YES : QV_NO;
    if (init_cell_array == QV_YES) {
        char *nodes_name = f_low_init_string3(name, ".", "CREF_2_NVAL");
        pind->pcref_to_nval = _f_ind_lines(f_cell_array_init(NULL, nodes_name, "", QV_YES, QV_NO, tmp));
        f_low_free_string(nodes_name);
    }
    pind->is_u_short_only = strstr(option, "U_SHORT_ONLY;") ? QV_YES : QV_NO;
    if (pind->is_u_short_only == QV_YES && init_cell_array == QV_YES)
        pind->pcref_to_unique_path =
            _f_ind_lines(f_cell_array_init(NULL, name, "U_SHORT_ONLY;", QV_YES, QV_NO, tmp));
    /* the repository loader brings the hash arrays of a stored dictionary */
    if (strstr(option, "WITH_HASH;")) {
        pind->use_hash = QV_YES;
        if (init_cell_array == QV_YES) {
            pind->phash_key1_to_lval = f_array_init(NULL, name, "", QV_NO, QV_NO);
            pind->phash_key2_to_lval = f_array_init(NULL, name, "", QV_NO, QV_NO);
        }
    }
    pind->char_only = strstr(option, "CHAR_ONLY;") ? QV_YES : QV_NO;
    pind->booster_list = NULL;
    pind->pcell_tmp = NULL;
    f_cell_init(&pind->cell_tmp);
    return pind;
}

/* Releases the dictionary; its slot is marked free last, under the list's
 * mutex alone, so no storage lock is ever taken while it is held. */
void f_ind_drop(INDEX *pind)
{
    if (!pind || pind->is_drop == QV_YES) return;
    f_low_free_string_and_set_null(&pind->option);
    f_low_free_string_and_set_null(&pind->name);
    f_cell_array_drop(pind->pcref_to_nval);
    f_cell_array_drop(pind->pcref_to_unique_path);
    f_array_drop(pind->phash_key1_to_lval);
    f_array_drop(pind->phash_key2_to_lval);
    pind->pcref_to_nval = pind->pcref_to_unique_path = NULL;
    pind->phash_key1_to_lval = pind->phash_key2_to_lval = NULL;
    pind->lval_count = pind->cref_count = IVAL_FIRST;
    _f_ind_accel_free(pind->accel);
    pind->accel = NULL;
    f_ind_release_maps(pind);
    _f_ind_maps_free(pind->prefix_nodes);
    pind->prefix_nodes = NULL;
    qv_mutex_guard lock(GLOBAL_MUTEX_INDEX);
    f_slot_list_release(&INDEX_SLOTS, pind);
}

int64_t f_ind_size(INDEX *pind)
{
    return f_cell_array_size(pind->pcref_to_nval) + f_cell_array_size(pind->pcref_to_unique_path);
}

/* ---- nodes */

/* Line c of a cell array read in place: its element count in *plen and its
 * first byte. Lines of a loaded array in the global store are read inline (the
 * length before the position: a writer publishes a moved cell's position
 * first); any other case goes through f_cell_array_get and its checks. */
/* whether line c is read straight from the store through the position
 * table (table, loaded by the caller), not through f_cell_array_get */
static inline bool _f_ind_line_direct(CELL_ARRAY *pcarr, unsigned int c, int64_t **table)
{
    ARRAY *paddr = pcarr->pcell_address_arr;
    return c < __atomic_load_n(&pcarr->cell_count, __ATOMIC_ACQUIRE) && pcarr->is_tmp != QV_YES &&
           paddr->all_in_memory == QV_YES && table &&
           __atomic_load_n(&paddr->big_val_alloc, __ATOMIC_ACQUIRE) != 0;
}

static inline char *_f_ind_line(CELL_ARRAY *pcarr, unsigned int c, unsigned int *plen)
{
    ARRAY *paddr = pcarr->pcell_address_arr;
    int64_t **table = __atomic_load_n(&paddr->cell_pos_list, __ATOMIC_ACQUIRE);
    if (!_f_ind_line_direct(pcarr, c, table)) {
        CELL line;
        line.init_o = QV_NO;
        f_cell_array_get(&line, pcarr, c);
        *plen = line.len;
        return pcarr->is_u_short_only == QV_YES ? (char *)line.val_us : (char *)line.val;
    }
    const unsigned int len = f_array_get(pcarr->pcell_len_arr, c);
    *plen = len;
    if (len == 0) return NULL;
    const unsigned int iblock = f_array_div(paddr->priv->block_div, c);
    const int64_t *block = __atomic_load_n(&table[iblock], __ATOMIC_ACQUIRE);
    return _f_cell_store_at(block[c - iblock * paddr->priv->block_size]);
}

static inline unsigned int *_f_ind_node(INDEX *pind, unsigned int c, unsigned int *plen)
{
    return (unsigned int *)_f_ind_line(pind->pcref_to_nval, c, plen);
}

/* the word count of node c alone, without finding its words */
static inline unsigned int _f_ind_node_len(INDEX *pind, unsigned int c)
{
    CELL_ARRAY *pcarr = pind->pcref_to_nval;
    int64_t **table = __atomic_load_n(&pcarr->pcell_address_arr->cell_pos_list, __ATOMIC_ACQUIRE);
    if (_f_ind_line_direct(pcarr, c, table)) return f_array_get(pcarr->pcell_len_arr, c);
    unsigned int len;
    _f_ind_node(pind, c, &len);
    return len;
}

/* returns the node's words, where they now are */
static unsigned int *_f_ind_append_words(INDEX *pind, unsigned int c, const unsigned int *w, unsigned int n)
{
    return _f_cell_array_put_u_ints(pind->pcref_to_nval, c, w, n);
}

/* the answer of a read-only lookup that finds nothing */
static inline unsigned int _f_ind_absent(INDEX *pind)
{
    return __atomic_load_n(&pind->lval_count, __ATOMIC_ACQUIRE) + 1;
}

/* The next ival. The count is published with a release store: readers (desc,
 * read-only lookups) load it while an insert hands out ivals. */
static inline unsigned int _f_ind_take_ival(INDEX *pind)
{
    unsigned int ival = pind->lval_count;
    __atomic_store_n(&pind->lval_count, ival + 1, __ATOMIC_RELEASE);
    return ival;
}

/* a new node of one entry; returns its number */
static unsigned int _f_ind_new_node(INDEX *pind, unsigned int s, unsigned int ival, unsigned int child)
{
    unsigned int c = pind->cref_count++;
    const unsigned int entry[4] = {s, 0, ival, child};
    _f_ind_append_words(pind, c, entry, 4);
    return c;
}

static inline void _f_ind_set_child(INDEX *pind, unsigned int c, unsigned int e, unsigned int child)
{
    unsigned int len;
    unsigned int *v = _f_ind_node(pind, c, &len);
    QV_ASSERT(4 * e + 3 < len);
    v[4 * e + 3] = child;
}

/* Finds symbol s in a node of k entries. Found: 7777 and the entry in *pe. Not
 * found: 8888 and the insertion position (the count of smaller symbols) in *pe.
 * A small node is scanned in entry order, which reads its memory front to back;
 * a larger one is searched by binary search over its sort positions. */
static inline unsigned int _f_ind_search_in_cell(const unsigned int *v, unsigned int k, unsigned int s,
                                                 unsigned int *pe)
{
    if (k <= IND_LINEAR_MAX) {
        unsigned int below = 0, e = 0;
#ifdef __AVX512F__
        /* sixteen entries a step, four to a vector whose lanes 0, 4, 8 and 12
         * hold their symbols: bit 4 i + j of the step's masks is entry 4 j + i */
        const __m512i want16 = _mm512_set1_epi32((int)s);
        for (; e + 16 <= k; e += 16) {
            const unsigned int *q = v + 4 * e;
            unsigned int eq = 0, lt = 0;
            for (unsigned int j = 0; j < 4; j++) {
                const __m512i x = _mm512_loadu_si512(q + 16 * j);
                eq |= (unsigned int)_mm512_mask_cmpeq_epu32_mask(0x1111, x, want16) << j;
                lt |= (unsigned int)_mm512_mask_cmplt_epu32_mask(0x1111, x, want16) << j;
            }
            if (eq) {
                const unsigned int p = (unsigned int)__builtin_ctz(eq);
                *pe = e + 4 * (p & 3) + (p >> 2);
                return QV_YES;
            }
            below += (unsigned int)__builtin_popcount(lt);
        }
#endif
#ifdef __SSE2__
        /* four entries a step: their symbols gathered into one vector */
        const __m128i want = _mm_set1_epi32((int)s);
        const __m128i flip = _mm_set1_epi32((int)0x80000000u);
        const __m128i want_signed = _mm_xor_si128(want, flip);
        __m128i smaller = _mm_setzero_si128();
        for (; e + 4 <= k; e += 4) {
            const __m128i *q = (const __m128i *)(v + 4 * e);
            __m128i ab = _mm_unpacklo_epi32(_mm_loadu_si128(q), _mm_loadu_si128(q + 1));
            __m128i cd = _mm_unpacklo_epi32(_mm_loadu_si128(q + 2), _mm_loadu_si128(q + 3));
            __m128i syms = _mm_unpacklo_epi64(ab, cd);
            int hit = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(syms, want)));
            if (hit) {
                *pe = e + (unsigned int)__builtin_ctz((unsigned int)hit);
                return QV_YES;
            }
            /* a smaller symbol's lane is all ones: subtracting it counts it */
            smaller = _mm_sub_epi32(smaller, _mm_cmpgt_epi32(want_signed, _mm_xor_si128(syms, flip)));
        }
        smaller = _mm_add_epi32(smaller, _mm_srli_si128(smaller, 8));
        smaller = _mm_add_epi32(smaller, _mm_srli_si128(smaller, 4));
        below += (unsigned int)_mm_cvtsi128_si32(smaller);
#endif
        for (; e < k; e++) {
            if (v[4 * e] == s) {
                *pe = e;
                return QV_YES;
            }
            below += v[4 * e] < s;
        }
        *pe = below;
        return QV_NO;
    }
    unsigned int first = 0, n = k;
    while (n > 1) {
        unsigned int half = n / 2;
        first += v[4 * v[4 * (first + half) + 1]] < s ? half : 0;
        n -= half;
    }
    unsigned int pos = first + (v[4 * v[4 * first + 1]] < s);
    if (pos < k && v[4 * v[4 * pos + 1]] == s) {
        *pe = v[4 * pos + 1];
        return QV_YES;
    }
    *pe = pos;
    return QV_NO;
}

/* whether an absent symbol's insertion position in a big node is counted in
 * its map's copy of the symbols (else found by the node's search) */
static inline bool _f_ind_counted_in_map(unsigned int k)
{
    return k >= IND_MAP_MIN && k <= IND_MAP_COUNT_MAX;
}

/* The warmed writer's search of symbol s in node c (words v, k entries): a big
 * node's map finds a symbol it holds and counts the symbols below an absent
 * one; the node's own search serves the others. */
static inline unsigned int _f_ind_search_writer(INDEX *pind, unsigned int c, const unsigned int *v,
                                                unsigned int k, unsigned int s, unsigned int *pe)
{
    if (k >= IND_MAP_MIN) {
        if (pind->maps == NULL) pind->maps = _f_ind_maps_new(pind->object_id);
        const IND_MAP m = _f_ind_map_of(pind->maps, c, v, k);
        if (_f_ind_map_find(m, v, s, pe) == QV_YES) return QV_YES;
        if (_f_ind_counted_in_map(k)) {
            *pe = _f_ind_map_below(m, s);
            return QV_NO;
        }
    }
    return _f_ind_search_in_cell(v, k, s, pe);
}

/* Sort slots t .. k - 1 of node words v moved up one entry, from the top down;
 * four a step, as a new key's filing shifts about half a big node's slots. */
static inline void _f_ind_shift_sort_slots(unsigned int *v, unsigned int t, unsigned int k)
{
    unsigned int *p = v + 4 * k + 1, q = k;
    for (; q >= t + 4; q -= 4, p -= 16) {
        p[0] = p[-4];
        p[-4] = p[-8];
        p[-8] = p[-12];
        p[-12] = p[-16];
    }
    for (; q > t; q--, p -= 4) p[0] = p[-4];
}

/* Appends (s, -, 1, 0) to node c (words *pv, *plen of them) and files it at
 * sort position t; returns the entry, with the node as it now is in *pv and
 * *plen. The new sort slot first repeats the last one and the shift copies
 * downwards, so a concurrent reader's binary search always sees a sorted table. */
static unsigned int _f_ind_add_entry(INDEX *pind, unsigned int c, unsigned int **pv, unsigned int *plen,
                                     unsigned int s, unsigned int t)
{
    const unsigned int k = *plen / 4;
    QV_ASSERT(k > 0);
    const unsigned int entry[4] = {s, (*pv)[4 * (k - 1) + 1], IND_NO_IVAL, 0};
    unsigned int *v = *pv = _f_ind_append_words(pind, c, entry, 4);
    *plen = 4 * (k + 1);
    _f_ind_shift_sort_slots(v, t, k);
    v[4 * t + 1] = k;
    _f_ind_map_note_entry(pind->maps, c, v, k);
    return k;
}

/* The key's symbols from `from` on, as regular nodes below entry e of node c,
 * whose words start at w: a new node never moves c. */
static unsigned int _f_ind_add_chain(INDEX *pind, const CELL *key, unsigned int from, unsigned int *w,
                                     unsigned int given)
{
    unsigned int first = pind->cref_count;
    unsigned int ival = given ? given : _f_ind_take_ival(pind);
    for (unsigned int i = from; i < key->len; i++) {
        unsigned int last = i + 1 == key->len;
        _f_ind_new_node(pind, key->val[i], last ? ival : IND_NO_IVAL, last ? 0 : pind->cref_count + 1);
    }
    w[3] = first;
    return ival;
}

/* the key's symbols from `from` on, as one unique path below entry e of node c (words at w) */
static unsigned int _f_ind_add_unique(INDEX *pind, const CELL *key, unsigned int from, unsigned int c,
                                      unsigned int e, unsigned int *w, unsigned int given)
{
    unsigned int n = pind->cref_count++;
    unsigned int ival = given ? given : _f_ind_take_ival(pind);
    unsigned int line = pind->cref_u_path_count++;
    w[3] = n;
    const unsigned int words[IND_UNIQUE_LEN] = {ival, c, e, IND_UNIQUE_MARK, line};
    _f_ind_append_words(pind, n, words, IND_UNIQUE_LEN);
    unsigned short path[IND_KEY_MAX];
    for (unsigned int i = from; i < key->len; i++) path[i - from] = (unsigned short)key->val[i];
    _f_cell_array_put_u_shorts(pind->pcref_to_unique_path, line, path, key->len - from);
    pind->u_path_size += key->len - from;
    return ival;
}

/* Turns unique-suffix node c into a chain of regular nodes, one per path
 * symbol; node c and its path line are emptied. Returns the chain's first node. */
static unsigned int _f_ind_expand(INDEX *pind, unsigned int c, const unsigned int *u)
{
    const unsigned int ival = u[0], parent = u[1], parent_entry = u[2], line = u[4];
    CELL path;
    path.init_o = QV_NO;
    f_cell_array_get(&path, pind->pcref_to_unique_path, line);
    QV_ASSERT(path.len > 0);
    f_array_put_at_line(pind->pcref_to_nval->pcell_len_arr, c, 0);
    unsigned int first = pind->cref_count;
    for (unsigned int i = 0; i < path.len; i++) {
        unsigned int last = i + 1 == path.len;
        _f_ind_new_node(pind, path.val_us[i], last ? ival : IND_NO_IVAL, last ? 0 : pind->cref_count + 1);
    }
    _f_ind_set_child(pind, parent, parent_entry, first);
    f_array_put_at_line(pind->pcref_to_unique_path->pcell_len_arr, line, 0);
    pind->u_path_size -= path.len;
    return first;
}

static unsigned int _f_ind_unique_path_matches(INDEX *pind, const CELL *key, unsigned int from,
                                               unsigned int line)
{
    unsigned int len;
    const unsigned short *path = (const unsigned short *)_f_ind_line(pind->pcref_to_unique_path, line, &len);
    if (len != key->len - from) return QV_NO;
    for (unsigned int i = 0; i < len; i++)
        if (path[i] != key->val[from + i]) return QV_NO;
    return QV_YES;
}

static void _f_ind_log_symbols(const CELL *key)
{
    for (unsigned int i = 0; i < key->len; i++)
        f_log_s("  -> pnval_list->val[i] : %s ", qv_num_text(key->val[i]).s, QV_LOG_GLOBAL, 10);
}

/* the checks of a whole key; returns 0 to go on, else the answer */
static unsigned int _f_ind_check_key(CELL *key, INDEX *pind, unsigned int read_only)
{
    if (key->len > IND_KEY_MAX) {
        f_log_s("warning, try to index a very long string, length %s (treated as null)\n",
                qv_num_text(key->len).s, QV_LOG_GLOBAL, 10);
        return IVAL_NULL;
    }
    if (pind->use_hash == QV_YES) return read_only == QV_YES ? _f_ind_absent(pind) : _f_ind_take_ival(pind);
    if (key->len == 0) return IVAL_NULL;
    if (pind->is_u_short_only == QV_YES)
        for (unsigned int i = 0; i < key->len; i++)
            if (key->val[i] > 65535) {
                f_log_s("  -> pnval_list->val[ i ] : %s", qv_num_text(key->val[i]).s, QV_LOG_IND_INDEX, 10);
                f_log_s("  -> i : %s", qv_num_text(i).s, QV_LOG_IND_INDEX, 10);
                f_error(QV_LOG_IND_INDEX, QV_ERR_INTERNAL);
            }
    return 0;
}

static void _f_ind_warn_root_len(INDEX *pind, unsigned int root_len)
{
    if (root_len != 0 && root_len % IND_ROOT_WARN_STEP == 0) {
        f_log_s("  -> warning index name : %s ", pind->name, QV_LOG_IND_INDEX, 9);
        f_log_s("  -> warning index header cell length : %s ", qv_num_text(root_len).s, QV_LOG_IND_INDEX, 9);
    }
}

/* The walk of the trie from node cref (0: the root) at a level; a key it adds
 * gets the ival `given`, or when 0 the next one. A writer's walk whose nodes
 * were just warmed searches the big ones through their maps (mapped QV_YES);
 * a cold walk scans them, as the scan's misses come one after the other in
 * fewer steps than the map's. A writer's walk from the root given `prefixes`
 * keeps there the regular node it meets two symbols down (such a node stays
 * the child of its parent's entry for good, see index_map.cpp). */
static unsigned int _f_ind_walk(CELL *key, INDEX *pind, unsigned int cref, unsigned int level,
                                unsigned int read_only, unsigned int given = 0, unsigned int mapped = QV_NO,
                                IND_MAPS *prefixes = NULL)
{
    QV_ASSERT(mapped != QV_YES || read_only == QV_NO);
    if (level == 0 && pind->cref_count == IND_ROOT) {
        if (read_only == QV_YES) return _f_ind_absent(pind);
        _f_ind_new_node(pind, key->val[0], IND_NO_IVAL, 0);
    }
    const unsigned int u_short = pind->is_u_short_only;
    unsigned int c = cref ? cref : IND_ROOT;
    QV_ASSERT(prefixes == NULL || (level == 0 && c == IND_ROOT && read_only == QV_NO));
    for (unsigned int l = level;; l++) {
        if (l >= key->len) {
            f_log_s("  -> index %s, level >= pnval_list->len issue ", pind->name, QV_LOG_GLOBAL, 10);
            f_log_s("  -> pnval_list->len : %s ", qv_num_text(key->len).s, QV_LOG_GLOBAL, 10);
            _f_ind_log_symbols(key);
            f_error(QV_LOG_IND_INDEX, QV_ERR_INTERNAL);
        }
        unsigned int len;
        unsigned int *v = _f_ind_node(pind, c, &len);
        if (l == 0 && c == IND_ROOT) _f_ind_warn_root_len(pind, len);
        if (u_short == QV_YES && len == IND_UNIQUE_LEN && v[3] == IND_UNIQUE_MARK) {
            if (_f_ind_unique_path_matches(pind, key, l, v[4]) == QV_YES) return v[0];
            if (read_only == QV_YES) return _f_ind_absent(pind);
            c = _f_ind_expand(pind, c, v);
            v = _f_ind_node(pind, c, &len);
        }
        if (l == IND_PREFIX_LEVEL && prefixes != NULL)
            _f_ind_prefix_note(prefixes, key->val[0], key->val[1], c);
        const unsigned int s = key->val[l];
        unsigned int e;
        const unsigned int found = mapped == QV_YES ? _f_ind_search_writer(pind, c, v, len / 4, s, &e)
                                                    : _f_ind_search_in_cell(v, len / 4, s, &e);
        if (found == QV_NO) {
            if (read_only == QV_YES) return _f_ind_absent(pind);
            e = _f_ind_add_entry(pind, c, &v, &len, s, e);
        }
        unsigned int *w = v + 4 * e;
        if (l + 1 == key->len) {
            unsigned int known = __atomic_load_n(&w[2], __ATOMIC_ACQUIRE);
            if (known != IND_NO_IVAL) return known;
            if (read_only == QV_YES) return _f_ind_absent(pind);
            unsigned int ival = given ? given : _f_ind_take_ival(pind);
            __atomic_store_n(&w[2], ival, __ATOMIC_RELEASE);
            return ival;
        }
        if (w[3] != 0) {
            c = w[3];
            continue;
        }
        if (read_only == QV_YES) return _f_ind_absent(pind);
        if (u_short == QV_YES) return _f_ind_add_unique(pind, key, l + 1, c, e, w, given);
        return _f_ind_add_chain(pind, key, l + 1, w, given);
    }
}

/* A writer's walk from node `from` of the key's path at its level (node 0:
 * the root), the root's size looked at as the walk from the root would. */
static unsigned int _f_ind_walk_below(CELL *key, INDEX *pind, unsigned int from, unsigned int level,
                                      unsigned int given, unsigned int mapped)
{
    if (from != 0 && from != IND_ROOT) _f_ind_warn_root_len(pind, _f_ind_node_len(pind, IND_ROOT));
    return _f_ind_walk(key, pind, from, level, QV_NO, given, mapped);
}

static inline void _f_ind_prefetch_words(const unsigned int *v, unsigned int len);

/* the slot of the table of nodes by two symbols where the key's walk starts, to prefetch */
static inline void _f_ind_prefetch_prefix(const CELL *key, const INDEX *pind)
{
    if (key->len > IND_PREFIX_LEVEL) _f_ind_prefix_prefetch(pind->prefix_nodes, key->val[0], key->val[1]);
}

/* The one-key find-or-add's walk. Below a big root it starts at the node the
 * key's first two symbols lead to, once a walk met it: where the first
 * symbols take many values, the scans of the root and of the node below are
 * most of the walk's work (a key of two bytes a symbol has up to 256 * 256
 * such nodes). */
static unsigned int _f_ind_walk_add(CELL *key, INDEX *pind)
{
    if (key->len <= IND_PREFIX_LEVEL || pind->cref_count == IND_ROOT)
        return _f_ind_walk(key, pind, 0, 0, QV_NO);
    IND_PREFIX_NODE *known = _f_ind_prefix_entry(pind->prefix_nodes, key->val[0], key->val[1]);
    if (known != NULL) {
        /* the node's words come in beside its length and position */
        _f_ind_prefetch_words(known->words, std::min(known->len, IND_PREFIX_FETCH_WORDS));
        const unsigned int ival = _f_ind_walk_below(key, pind, known->node, IND_PREFIX_LEVEL, 0, QV_NO);
        known->words = _f_ind_node(pind, known->node, &known->len);
        return ival;
    }
    if (_f_ind_node_len(pind, IND_ROOT) / 4 < IND_MAP_MIN) return _f_ind_walk(key, pind, 0, 0, QV_NO);
    if (pind->prefix_nodes == NULL) pind->prefix_nodes = _f_ind_maps_new(pind->object_id);
    return _f_ind_walk(key, pind, 0, 0, QV_NO, 0, QV_NO, pind->prefix_nodes);
}

/* ---- the accelerator */

/* every key of the trie with its ival, depth first */
static void _f_ind_accel_fill(INDEX *pind, IND_ACCEL *a)
{
    if (pind->cref_count == IND_ROOT) return;
    struct frame {
        const unsigned int *v;
        unsigned int len, e;
    };
    std::vector<frame> stack;
    std::vector<unsigned int> key; /* the symbols above the top frame's node */
    auto enter = [&](unsigned int c) {
        frame f{NULL, 0, 0};
        f.v = _f_ind_node(pind, c, &f.len);
        stack.push_back(f);
    };
    enter(IND_ROOT);
    while (!stack.empty()) {
        frame &f = stack.back();
        key.resize(stack.size() - 1);
        if (pind->is_u_short_only == QV_YES && f.len == IND_UNIQUE_LEN && f.v[3] == IND_UNIQUE_MARK) {
            unsigned int n;
            const unsigned short *path =
                (const unsigned short *)_f_ind_line(pind->pcref_to_unique_path, f.v[4], &n);
            key.insert(key.end(), path, path + n);
            _f_ind_accel_add(a, key.data(), (unsigned int)key.size(), f.v[0]);
            stack.pop_back();
            continue;
        }
        if (4 * f.e >= f.len) {
            stack.pop_back();
            continue;
        }
        const unsigned int *w = f.v + 4 * f.e++;
        key.push_back(w[0]);
        if (w[2] != IND_NO_IVAL) _f_ind_accel_add(a, key.data(), (unsigned int)key.size(), w[2]);
        if (w[3] != 0) enter(w[3]);
    }
}

static IND_ACCEL *_f_ind_accel_make(INDEX *pind)
{
    IND_ACCEL *a = _f_ind_accel_new(pind->object_id);
    _f_ind_accel_fill(pind, a);
    __atomic_store_n(&pind->accel, a, __ATOMIC_RELEASE);
    return a;
}

void f_ind_accel_build(INDEX *pind)
{
    if (pind->use_hash != QV_YES && pind->accel == NULL) _f_ind_accel_make(pind);
}

void f_ind_prefetch(const CELL *key, INDEX *pind, IND_KEY_HASH *h)
{
    h->header = 0;
    IND_ACCEL *a = __atomic_load_n(&pind->accel, __ATOMIC_ACQUIRE);
    if (a == NULL || key->len == 0 || key->len > IND_KEY_MAX) return;
    _f_ind_accel_hash_key(key->val, key->len, h);
    _f_ind_accel_prefetch(a, h);
}

void f_ind_prefetch_hashed(const CELL *key, INDEX *pind, IND_KEY_HASH *h)
{
    IND_ACCEL *a = __atomic_load_n(&pind->accel, __ATOMIC_ACQUIRE);
    if (a == NULL || h->header == 0) {
        f_ind_prefetch(key, pind, h);
        return;
    }
    _f_ind_accel_prefetch(a, h);
}

void f_ind_prefetch_record(INDEX *pind, const IND_KEY_HASH *h)
{
    IND_ACCEL *a = __atomic_load_n(&pind->accel, __ATOMIC_ACQUIRE);
    if (a != NULL && h->header != 0) _f_ind_accel_prefetch_record(a, h);
}

int64_t f_ind_accel_size(INDEX *pind)
{
    return _f_ind_accel_bytes(__atomic_load_n(&pind->accel, __ATOMIC_ACQUIRE));
}

/* The writer's find-or-add while its keys keep being new: the trie walk
 * answers alone, the key's accelerator slot coming in meanwhile, so that the
 * slot's miss no longer comes before the walk's; a key added to the trie then
 * goes to the accelerator. */
static unsigned int _f_ind_walk_first(CELL *key, INDEX *pind, IND_ACCEL *a, const IND_KEY_HASH *h)
{
    IND_KEY_HASH own;
    _f_ind_prefetch_prefix(key, pind);
    if (h == NULL || h->header == 0) {
        _f_ind_accel_hash_key(key->val, key->len, &own);
        h = &own;
    }
    _f_ind_accel_prefetch(a, h);
    const unsigned int before = pind->lval_count;
    const unsigned int ival = _f_ind_walk_add(key, pind);
    const unsigned int added = pind->lval_count != before ? QV_YES : QV_NO;
    _f_ind_accel_note_fresh(a, added);
    if (added == QV_YES && ival >= IVAL_FIRST) {
        IND_ACCEL_MISS miss;
        const unsigned int known = _f_ind_accel_find_for_add(a, key->val, key->len, &miss, h);
        QV_ASSERT(known == 0);
        _f_ind_accel_add_missing(a, key->val, key->len, ival, &miss);
    }
    return ival;
}

/* A whole key is answered by the accelerator (h: the key's hash, or NULL);
 * an absent one is added to the trie, then to the accelerator. */
static unsigned int _f_ind_index(CELL *key, INDEX *pind, unsigned int cref, unsigned int level,
                                 unsigned int read_only, const IND_KEY_HASH *h)
{
    if (level != 0) return _f_ind_walk(key, pind, cref, level, read_only);
    unsigned int answer = _f_ind_check_key(key, pind, read_only);
    if (answer != 0) return answer;
    if (cref != 0) return _f_ind_walk(key, pind, cref, 0, read_only);
    IND_ACCEL *a = __atomic_load_n(&pind->accel, __ATOMIC_ACQUIRE);
    if (a == NULL) {
        if (read_only == QV_YES) return _f_ind_walk(key, pind, 0, 0, read_only);
        a = _f_ind_accel_make(pind);
    }
    if (read_only == QV_YES) {
        unsigned int ival = _f_ind_accel_find(a, key->val, key->len, h);
        return ival != 0 ? ival : _f_ind_absent(pind);
    }
    /* a claimed key not yet filed is known to the accelerator alone */
    if (_f_ind_accel_fresh_run(a) >= IND_FRESH_RUN && _f_ind_accel_unfiled(a) <= 0)
        return _f_ind_walk_first(key, pind, a, h);
    /* should the key be new, its walk's first line comes in during the probe */
    _f_ind_prefetch_prefix(key, pind);
    IND_ACCEL_MISS miss;
    unsigned int ival = _f_ind_accel_find_for_add(a, key->val, key->len, &miss, h);
    _f_ind_accel_note_fresh(a, ival == 0 ? QV_YES : QV_NO);
    if (ival != 0) return ival;
    ival = _f_ind_walk_add(key, pind);
    if (ival >= IVAL_FIRST) _f_ind_accel_add_missing(a, key->val, key->len, ival, &miss);
    return ival;
}

unsigned int f_ind_index2(CELL *pnval_list, INDEX *pind, unsigned int cref, unsigned int level,
                          unsigned int read_only)
{
    return _f_ind_index(pnval_list, pind, cref, level, read_only, NULL);
}

unsigned int f_ind_index_read_only_hashed(CELL *key, INDEX *pind, const IND_KEY_HASH *h)
{
    return _f_ind_index(key, pind, 0, 0, QV_YES, h);
}

/* A key that no option of a dictionary with an accelerator (it has none with
 * the hash option) can refuse: hashed, of 16-bit symbols, of a length the
 * trie takes. Its lookup skips the checks of the options, whose cache lines
 * the claims and the filing keep taking with their counters. */
static inline bool _f_ind_key_plain(const IND_ACCEL *a, const CELL *key, const IND_KEY_HASH *h)
{
    return a != NULL && h != NULL && _f_ind_accel_narrow(h) == QV_YES && key->len > 0 && key->len <= IND_KEY_MAX;
}

/* a plain key asks the accelerator alone; the others take the whole lookup,
 * whose absent ivals are those not handed out before it */
unsigned int f_ind_find_hashed(CELL *key, INDEX *pind, const IND_KEY_HASH *h)
{
    const IND_ACCEL *a = __atomic_load_n(&pind->accel, __ATOMIC_ACQUIRE);
    if (_f_ind_key_plain(a, key, h)) {
        const unsigned int ival = _f_ind_accel_find(a, key->val, key->len, h);
        return ival != 0 ? ival : IVAL_NOT_FOUND;
    }
    const unsigned int known = __atomic_load_n(&pind->lval_count, __ATOMIC_ACQUIRE);
    const unsigned int ival = _f_ind_index(key, pind, 0, 0, QV_YES, h);
    return ival >= known ? IVAL_NOT_FOUND : ival;
}

unsigned int f_ind_claim(CELL *key, INDEX *pind, unsigned int *pto_file, const IND_KEY_HASH *h,
                         unsigned int counted)
{
    *pto_file = QV_NO;
    unsigned int answer = _f_ind_check_key(key, pind, QV_NO);
    if (answer != 0) return answer;
    IND_ACCEL *a = __atomic_load_n(&pind->accel, __ATOMIC_ACQUIRE);
    if (a == NULL) a = _f_ind_accel_make(pind);
    IND_ACCEL_MISS miss;
    unsigned int ival = _f_ind_accel_find_for_add(a, key->val, key->len, &miss, h);
    if (ival != 0) return ival;
    ival = _f_ind_take_ival(pind);
    _f_ind_accel_add_missing(a, key->val, key->len, ival, &miss);
    if (counted != QV_YES) _f_ind_accel_count_unfiled(a, 1);
    *pto_file = QV_YES;
    return ival;
}

void f_ind_count_claims(INDEX *pind, int64_t n)
{
    if (pind->use_hash == QV_YES || n == 0) return;
    IND_ACCEL *a = __atomic_load_n(&pind->accel, __ATOMIC_ACQUIRE);
    if (a == NULL) a = _f_ind_accel_make(pind);
    _f_ind_accel_count_unfiled(a, n);
}

void f_ind_file_claimed(CELL *key, INDEX *pind, unsigned int ival)
{
    unsigned int filed = _f_ind_walk(key, pind, 0, 0, QV_NO, ival);
    QV_ASSERT(filed == ival);
    _f_ind_accel_count_unfiled(pind->accel, -1);
}

/* ---- filing keys in a row: their walks warmed a group at a time
 *
 * A walk costs a cache miss or two per level (the node's length and position
 * words, then its entries, or in a big node its map's slot, then the entry
 * the slot names), one after the other. Before a group of keys is filed,
 * their walks over the trie as it stands run side by side, read only, one
 * level of every key a round: the misses of a round overlap, and the filing
 * that follows finds its nodes in the cache. It starts at the deepest regular
 * node of the warmed walk: the filing of the keys before it in the group only
 * fills children still 0 and expands unique-suffix nodes, so the entries from
 * the root to that node stay as the warmed walk saw them. */

struct ind_warm {
    const CELL *key;
    CELL_ARRAY *pcarr; /* the nodes, or the unique paths */
    unsigned int line, level;
    const unsigned int *v; /* the line's words once fetched */
    unsigned int len;
    IND_MAP map; /* a big node's map, else slot NULL */
    unsigned int *from; /* the key's deepest regular node and its level */
    bool from_root;     /* the walk started at the root, not at a node the prefix table gave */
    const unsigned int *len_word; /* the line's length and position words, once asked for */
    const int64_t *pos_word;
};

/* What a warmed walk needs to read the lines of a cell array inline, taken
 * once for the whole walk: nothing is written to the trie meanwhile, so the
 * tables stay as they are. direct is false where _f_ind_line would not read
 * the array inline; a walk then ends at such a line. */
struct ind_lines {
    bool direct;
    unsigned int count; /* lines covered */
    unsigned int *const *len_table;
    int64_t *const *pos_table;
    uint64_t len_div, pos_div;
    unsigned int len_block, pos_block;
};

static ind_lines _f_ind_lines_now(CELL_ARRAY *pcarr)
{
    ind_lines lines{};
    if (pcarr == NULL) return lines;
    ARRAY *plen = pcarr->pcell_len_arr, *paddr = pcarr->pcell_address_arr;
    int64_t **pos_table = __atomic_load_n(&paddr->cell_pos_list, __ATOMIC_ACQUIRE);
    unsigned int **len_table = __atomic_load_n(&plen->big_val_list, __ATOMIC_ACQUIRE);
    lines.count = __atomic_load_n(&pcarr->cell_count, __ATOMIC_ACQUIRE);
    lines.direct = lines.count > 0 && _f_ind_line_direct(pcarr, 0, pos_table) && plen->all_in_memory == QV_YES &&
               plen->bit_level_compression != QV_YES && len_table;
    if (!lines.direct) return lines;
    lines.len_table = len_table;
    lines.pos_table = pos_table;
    lines.len_div = plen->priv->block_div;
    lines.len_block = plen->priv->block_size;
    lines.pos_div = paddr->priv->block_div;
    lines.pos_block = paddr->priv->block_size;
    return lines;
}

static inline bool _f_ind_line_inline(const ind_lines &lines, unsigned int c)
{
    return lines.direct && c < lines.count;
}

static inline const unsigned int *_f_ind_len_word(const ind_lines &lines, unsigned int c)
{
    const unsigned int ib = f_array_div(lines.len_div, c);
    return &__atomic_load_n(&lines.len_table[ib], __ATOMIC_ACQUIRE)[c - ib * lines.len_block];
}

static inline const int64_t *_f_ind_pos_word(const ind_lines &lines, unsigned int c)
{
    const unsigned int ib = f_array_div(lines.pos_div, c);
    return &__atomic_load_n(&lines.pos_table[ib], __ATOMIC_ACQUIRE)[c - ib * lines.pos_block];
}

/* the length and position words of the walk's line, when it reads the line
 * inline: asked for, and kept for the fetch that reads them */
static inline bool _f_ind_prefetch_line_words(const ind_lines &lines, ind_warm &w)
{
    if (!_f_ind_line_inline(lines, w.line)) return false;
    w.len_word = _f_ind_len_word(lines, w.line);
    w.pos_word = _f_ind_pos_word(lines, w.line);
    __builtin_prefetch(w.len_word);
    __builtin_prefetch(w.pos_word);
    return true;
}

/* the walk's line read as _f_ind_line reads it inline, from its words */
static inline const unsigned int *_f_ind_line_of(const ind_warm &w, unsigned int *plen)
{
    const unsigned int len = __atomic_load_n(w.len_word, __ATOMIC_RELAXED);
    *plen = len;
    if (len == 0) return NULL;
    return (const unsigned int *)_f_cell_store_at(*w.pos_word);
}

/* the cache lines of a node that a scan in entry order reads */
static inline void _f_ind_prefetch_words(const unsigned int *v, unsigned int len)
{
    const char *p = (const char *)v, *end = p + 4 * (size_t)std::min(len, 4 * IND_LINEAR_MAX);
    for (; p < end; p += 64) __builtin_prefetch(p);
}

/* a walk's line read: a big node's map slot of the key's symbol, or else the
 * line's words, start to come in */
static void _f_ind_warm_fetch(INDEX *pind, ind_warm &w)
{
    w.v = _f_ind_line_of(w, &w.len);
    w.map.slot = NULL;
    if (!w.v) return;
    if (w.pcarr == pind->pcref_to_nval && w.len / 4 >= IND_MAP_MIN) {
        if (pind->maps == NULL) pind->maps = _f_ind_maps_new(pind->object_id);
        w.map = _f_ind_map_of(pind->maps, w.line, w.v, w.len / 4);
        __builtin_prefetch(_f_ind_map_slot_of(w.map, w.key->val[w.level]));
        return;
    }
    _f_ind_prefetch_words(w.v, w.len);
}

/* A big node: the entry its map slot names comes in or, when the symbol is
 * absent, the line where its entry goes when the node has room, and the map's
 * symbols that its filing counts (the step then fetches the entries whose
 * sort positions the filing shifts), or else the whole node. */
static void _f_ind_warm_fetch_entry(ind_warm &w)
{
    if (!w.map.slot) return;
    const unsigned int e1 = *_f_ind_map_slot_of(w.map, w.key->val[w.level]);
    if (e1 != 0) {
        __builtin_prefetch(w.v + 4 * (e1 - 1));
        return;
    }
    __builtin_prefetch(w.v + w.len, 1);
    if (_f_ind_counted_in_map(w.map.count))
        _f_ind_prefetch_words(_f_ind_map_symbols(w.map), w.map.count);
    else
        _f_ind_prefetch_words(w.v, w.len);
}

/* a big node where the key's symbol is absent: the entries from its sort
 * position on come in, whose sort positions its filing shifts */
static void _f_ind_warm_absent(const ind_warm &w, unsigned int s)
{
    if (!_f_ind_counted_in_map(w.map.count)) return;
    const unsigned int t = _f_ind_map_below(w.map, s);
    _f_ind_prefetch_words(w.v + 4 * t, w.len - 4 * t);
}

/* the next line of a warmed walk; false when the walk ends here */
static bool _f_ind_warm_step(INDEX *pind, ind_warm &w)
{
    if (w.pcarr != pind->pcref_to_nval || !w.v || w.len == 0) return false;
    const unsigned int *v = w.v;
    if (pind->is_u_short_only == QV_YES && w.len == IND_UNIQUE_LEN && v[3] == IND_UNIQUE_MARK) {
        w.pcarr = pind->pcref_to_unique_path;
        w.line = v[4];
        return true;
    }
    w.from[0] = w.line;
    w.from[1] = w.level;
    if (w.level == IND_PREFIX_LEVEL && w.from_root)
        _f_ind_prefix_note(pind->maps, w.key->val[0], w.key->val[1], w.line);
    const unsigned int s = w.key->val[w.level];
    unsigned int e;
    if (w.map.slot && _f_ind_map_find(w.map, v, s, &e) == QV_NO) {
        _f_ind_warm_absent(w, s);
        return false;
    }
    if (w.level + 1 >= w.key->len) return false;
    if (!w.map.slot && _f_ind_search_in_cell(v, w.len / 4, s, &e) == QV_NO) return false;
    w.line = v[4 * e + 3];
    w.level++;
    return w.line != 0;
}

/* from: per key, where its filing starts (node 0: the root) */
static void _f_ind_warm_walks(INDEX *pind, CELL *const *keys, unsigned int n, unsigned int (*from)[2])
{
    for (unsigned int i = 0; i < n; i++) from[i][0] = from[i][1] = 0;
    if (pind->cref_count == IND_ROOT || pind->pcref_to_nval == NULL) return;
    const ind_lines lines[2] = {_f_ind_lines_now(pind->pcref_to_nval),
                                _f_ind_lines_now(pind->pcref_to_unique_path)};
    auto lines_of = [&](const ind_warm &x) -> const ind_lines & {
        return lines[x.pcarr == pind->pcref_to_nval ? 0 : 1];
    };
    if (pind->maps == NULL) pind->maps = _f_ind_maps_new(pind->object_id);
    ind_warm w[IND_WARM_GROUP];
    unsigned int live = 0;
    for (unsigned int i = 0; i < n && live < IND_WARM_GROUP; i++) {
        const CELL *key = keys[i];
        if (key->len == 0 || key->len > IND_KEY_MAX) continue;
        w[live] = {key, pind->pcref_to_nval, IND_ROOT, 0, NULL, 0, {NULL, 0, 0}, from[i], true, NULL, NULL};
        /* a node the key's first two symbols are known to lead to: the walk starts there */
        const unsigned int known =
            key->len > IND_PREFIX_LEVEL ? _f_ind_prefix_node(pind->maps, key->val[0], key->val[1]) : 0;
        if (known != 0) {
            w[live].line = from[i][0] = known;
            w[live].level = from[i][1] = IND_PREFIX_LEVEL;
            w[live].from_root = false;
        }
        live++;
    }
    while (live > 0) {
        unsigned int kept = 0;
        for (unsigned int k = 0; k < live; k++) {
            if (!_f_ind_prefetch_line_words(lines_of(w[k]), w[k])) continue;
            /* the node may be a big one: its map's directory slot too */
            if (pind->maps != NULL && w[k].pcarr == pind->pcref_to_nval)
                _f_ind_maps_prefetch(pind->maps, w[k].line);
            w[kept++] = w[k];
        }
        live = kept;
        for (unsigned int k = 0; k < live; k++) _f_ind_warm_fetch(pind, w[k]);
        for (unsigned int k = 0; k < live; k++) _f_ind_warm_fetch_entry(w[k]);
        kept = 0;
        for (unsigned int k = 0; k < live; k++)
            if (_f_ind_warm_step(pind, w[k])) w[kept++] = w[k];
        live = kept;
    }
}

/* f_ind_file_claimed from a node of the key's path at its level (node 0: the root) */
static void _f_ind_file_from(CELL *key, INDEX *pind, unsigned int ival, const unsigned int *from)
{
    unsigned int filed = _f_ind_walk_below(key, pind, from[0], from[1], ival, QV_YES);
    QV_ASSERT(filed == ival);
}

void f_ind_file_claimed_list(CELL *const *keys, const unsigned int *ivals, unsigned int n, INDEX *pind)
{
    unsigned int start[IND_WARM_GROUP][2];
    for (unsigned int from = 0; from < n; from += IND_WARM_GROUP) {
        unsigned int group = n - from < IND_WARM_GROUP ? n - from : IND_WARM_GROUP;
        _f_ind_warm_walks(pind, keys + from, group, start);
        for (unsigned int i = 0; i < group; i++) _f_ind_file_from(keys[from + i], pind, ivals[from + i], start[i]);
    }
    if (n > 0) _f_ind_accel_count_unfiled(pind->accel, -(int64_t)n);
}

void f_ind_release_maps(INDEX *pind)
{
    _f_ind_maps_free(pind->maps);
    pind->maps = NULL;
}

unsigned int f_ind_index(CELL *pnval_list, INDEX *pind, unsigned int cref, unsigned int level)
{
    return f_ind_index2(pnval_list, pind, cref, level, QV_NO);
}

unsigned int f_ind_index_read_only(CELL *pnval_list, INDEX *pind, unsigned int cref, unsigned int level)
{
    return f_ind_index2(pnval_list, pind, cref, level, QV_YES);
}

unsigned int f_ind_str_to_ival_read_only(CELL *pcell_o, const char *str, INDEX *pind_val_to_ival)
{
    if (!str || strcmp(str, "null") == 0) return IVAL_NULL;
    f_cell_array_get_o_from_str(pcell_o, str, (unsigned int)strlen(str));
    unsigned int known = __atomic_load_n(&pind_val_to_ival->lval_count, __ATOMIC_ACQUIRE);
    unsigned int ival = f_ind_index_read_only(pcell_o, pind_val_to_ival, 0, 0);
    if (ival == IVAL_ERROR) {
        f_log_s("f_ind_index_read_only error #1, index: %s", pind_val_to_ival->name, QV_LOG_GLOBAL, 10);
        f_log_s("f_ind_index_read_only error, value: %s", str, QV_LOG_GLOBAL, 10);
        f_error(QV_LOG_GLOBAL, QV_ERR_INTERNAL);
    }
    return ival >= known ? IVAL_NOT_FOUND : ival;
}

/* ---- parallel read-only lookups */

void *f_callback(fn_callback_arg *queue)
{
    qv_mutex_guard lock(f_callback_mutex);
    if (queue->args_pos >= queue->args_len) return NULL;
    return queue->args[queue->args_pos++];
}

void *f_ind_strs_to_ivals_read_only(void *parg)
{
    f_ind_strs_to_ivals_read_only_arg *arg = (f_ind_strs_to_ivals_read_only_arg *)parg;
    CELL cell;
    f_cell_init_o(&cell, QV_YES, QV_YES);
    while (arg) {
        for (int64_t i = arg->i1; i < arg->i2; i++)
            arg->ivals[i] = f_ind_str_to_ival_read_only(&cell, arg->strs[i], arg->pind_val_to_ival);
        f_ind_strs_to_ivals_read_only_arg *next = (f_ind_strs_to_ivals_read_only_arg *)f_callback(arg->p);
        f_mem_free(SMALL_OBJECT_ID, arg, sizeof(*arg));
        arg = next;
    }
    f_cell_drop_o(&cell);
    return NULL;
}

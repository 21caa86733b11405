/* Records and helpers shared by the insert statement and the two CSV readers
 * (csv_load*.cpp, insert*.cpp); private to the catalog. */
#ifndef QV_INSERT_INT_H
#define QV_INSERT_INT_H

#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_int.h"

/* one batch of the batch reader: per table column a temporary text cell array
 * ("CELL_ARRAY.FILE_LOAD", "CHAR_ONLY;"), by line of the batch from 0 */
typedef struct cell_array_list {
    unsigned int len;
    CELL_ARRAY **pcarr_list;
} CELL_ARRAY_LIST;

/* one column thread of a wave */
typedef struct insert_thread_param {
    TABLE *ptable;               /* receives the rows */
    CELL_ARRAY_LIST *pcarr_list; /* batch of the batch reader, or NULL */
    unsigned int line_loaded;    /* lines in the batch */
    unsigned int col_pos;
    unsigned int err_code; /* 0 or the thread's error */
    SQL_PARAM *p;          /* pre-split values, when set */
    TABLE_CSV *file_fast;  /* the whole-file reader's load, or NULL */
} INSERT_THREAD_PARAM;

#define INSERT_THREAD_LIST_LEN 10000u /* column threads of one wave at most */

#define CSV_BATCH_NAME "CELL_ARRAY.FILE_LOAD"
/* a UTF-8 byte-order mark: skipped at the start of a CSV file */
#define UTF8_BOM "\xEF\xBB\xBF"
#define UTF8_BOM_LEN 3

/* The path of a CSV source: TMP_FILES_DIR "/" name for a tmp source (a name
 * holding "/" or ".." is refused), else CSV_FILES_DIR "/" table "/" name for a
 * bare name and CSV_FILES_DIR "/" name for a relative path; an absolute path or
 * one holding ".." would leave those directories and is refused. "" with 114
 * when refused. */
std::string f_csv_file_path(const char *table_name, const char *name, unsigned int is_from_tmp,
                            unsigned int *perr_code);

/* The batch reader: the next batch of at most line_count lines of the reader
 * pmf (opened on the first call), checked against the table's columns; reading
 * stops once the reader's line_pos reaches line_max (-1: no bound; 0 reads no
 * line). NULL with the code on failure, the batch's cell arrays and the reader
 * then released. */
CELL_ARRAY_LIST *f_file_load_table(CELL_ARRAY_LIST *pcarr_list, TABLE *ptable, char *file_name, char split,
                                   unsigned int line_count, int64_t line_max, MY_FILE *pmf,
                                   unsigned int *pline_loaded, unsigned int *perr_code);
/* drops the cell arrays of a batch and empties it */
void f_cell_array_list_drop(CELL_ARRAY_LIST *pcarr_list);

/* The whole-file reader, from a file name as the statement gives it, or from a
 * path already resolved. */
TABLE_CSV *f_table_csv_init(TABLE *ptable, char *file_name, unsigned int *perr_code);
TABLE_CSV *f_table_csv_init_path(TABLE *ptable, const char *path, unsigned int *perr_code);

/* The insert's reader of a whole file (a resolved path): the file's lines as
 * the whole-file reader gives them, handed to fn a piece after the other, each
 * released when fn returns; the result is that of one load of the whole file.
 * fn also gets the data lines of the file from the piece's first line on,
 * known before any piece is encoded, and the threads that parse the next
 * piece while fn runs (0 for the last piece). 0, the reader's error before
 * any piece, or the first error of fn. */
struct CsvAhead;
typedef std::function<unsigned int(TABLE_CSV *piece, int64_t lines_from_here, CsvAhead *next,
                                   unsigned int parse_threads)>
    CsvPieceFn;
unsigned int f_table_csv_insert(TABLE *ptable, const char *path, const CsvPieceFn &fn);
/* bytes of file per piece, at least one line */
extern unsigned int CSV_PIECE_BYTES;

/* The piece that the reader parses while fn encodes the one before it (NULL
 * for the last piece): the encoder, told once it is parsed, looks it up while
 * the piece before still adds its values (a column whose col_type an earlier
 * one shares waits for the piece's own round: the reader looks it up first).
 * fn is always called with it next, even when its parse failed, unless the
 * rest of the file then goes as one piece. */
struct CsvAhead {
    std::mutex m;
    bool parsed = false;
    TABLE_CSV *tc = NULL;        /* once parsed; NULL when the parse failed */
    int64_t lines_from_here = 0; /* the source's lines from this piece on */
    std::function<void(TABLE_CSV *, int64_t)> on_parsed; /* called under m */

    /* a new piece to parse */
    void expect(int64_t lines)
    {
        std::lock_guard<std::mutex> lock(m);
        parsed = false;
        tc = NULL;
        lines_from_here = lines;
    }
    /* on the parse's thread, once it is over */
    void done(TABLE_CSV *piece)
    {
        std::lock_guard<std::mutex> lock(m);
        parsed = true;
        tc = piece;
        if (on_parsed) on_parsed(tc, lines_from_here);
    }
    /* fn called once the piece is parsed (at once when it is), or no more */
    void watch(std::function<void(TABLE_CSV *, int64_t)> fn)
    {
        std::lock_guard<std::mutex> lock(m);
        on_parsed = std::move(fn);
        if (on_parsed && parsed) on_parsed(tc, lines_from_here);
    }
};

/* The hash of n bytes of text, the slots of the texts' tables taken from its
 * low bits: a word at a time, each mixed in by a multiply and a shift, so that
 * a short text costs a few instructions. */
static inline size_t f_text_hash(const char *text, size_t n)
{
    uint64_t h = 0x9E3779B97F4A7C15ull * (n + 1);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, text + i, sizeof w);
        h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
    }
    uint64_t w = 0;
    for (size_t k = 0; i + k < n; k++) w |= (uint64_t)(unsigned char)text[i + k] << (8 * k);
    h = (h ^ w) * 0x94D049BB133111EBull;
    return (size_t)(h ^ (h >> 29));
}

/* Texts already converted, in a direct-mapped table (a slot keeps the last
 * short text that hashed to it, with the tag of the column it was read for), so
 * that a repeated text costs one hash instead of its normalisation and
 * dictionary walk. A text always gives the same ival (the dictionary only
 * grows), except in a sparse-text col_type, where every value is new: that one
 * has no table. */
#define SEEN_SLOTS (1u << 17)
#define SEEN_SLOTS_MIN 64u
#define SEEN_TEXT_MAX 25u

typedef struct seen_slot {
    unsigned int ival;
    unsigned short tag; /* 0: empty */
    unsigned char len;
    char text[SEEN_TEXT_MAX];
} SEEN_SLOT;
/* a slot never straddles two cache lines: one prefetch brings it whole */
static_assert(64 % sizeof(SEEN_SLOT) == 0, "a seen slot divides a cache line");

/* the slot count of a table for `lines` lines: a power of two from
 * SEEN_SLOTS_MIN to SEEN_SLOTS, so that a small insert zeroes a few KB, not MBs */
size_t f_seen_slot_count(size_t lines);
/* `count` zeroed slots, every page mapped (a slot is read before it is kept);
 * a big table on huge pages where the system gives them: the slots are read at
 * random, and on small pages most reads would miss the TLB */
SEEN_SLOT *f_seen_slots_new(size_t count);

struct SeenTexts {
    SEEN_SLOT *slots = NULL;
    size_t mask = 0;
    explicit SeenTexts(bool wanted, size_t lines = SEEN_SLOTS)
    {
        if (!wanted) return;
        size_t count = f_seen_slot_count(lines);
        slots = f_seen_slots_new(count);
        mask = count - 1;
    }
    SeenTexts(COL_TYPE *ct, size_t lines) : SeenTexts(ct->is_sparse_text != QV_YES, lines) {}
    ~SeenTexts() { free(slots); }
    SeenTexts(const SeenTexts &) = delete;
    SeenTexts &operator=(const SeenTexts &) = delete;
    /* the slot of a text, or NULL when it cannot be kept; hash: the text's
     * f_text_hash, for a caller that has it already */
    SEEN_SLOT *slot_hashed(size_t len, size_t hash)
    {
        if (!slots || len > SEEN_TEXT_MAX) return NULL;
        return &slots[hash & mask];
    }
    SEEN_SLOT *slot(const char *text, size_t len)
    {
        return slot_hashed(len, f_text_hash(text, len));
    }
    static bool holds(const SEEN_SLOT *s, const char *text, size_t len, unsigned short tag)
    {
        return s->tag == tag && s->len == len && memcmp(s->text, text, len) == 0;
    }
    static void keep(SEEN_SLOT *s, const char *text, size_t len, unsigned short tag, unsigned int ival)
    {
        s->tag = tag;
        s->len = (unsigned char)len;
        memcpy(s->text, text, len);
        s->ival = ival;
    }
};

/* The ivals of a statement's integer texts in one dictionary, by the integer
 * (insert_direct.cpp): a text of digits without a leading zero names exactly
 * one integer and the integer one text, so that a line whose text is such an
 * integer below DIRECT_VALUES finds its ival in one read, without the text's
 * hash, key or dictionary slot. Shared by the statement's encoding threads:
 * an entry is set when a line finds its text in the dictionary, so that a
 * value met once (a key of a growing range) costs nothing, and when the put
 * of a chunk whose add claimed a new value finds its block made; once set it
 * holds the one ival of its text for good (the dictionary only grows), 0
 * until then (no ival is 0). The entries are one mapping whose pages come
 * as blocks of a page each are made, as many as the dictionary's values pay
 * for, so that scattered integers cannot cost a page each; the mapping goes
 * back to the system with the table, and a small insert pays for no more
 * than it. */
#define DIRECT_BLOCK_BITS 10u /* a block per page */
#define DIRECT_BLOCK_VALUES (1u << DIRECT_BLOCK_BITS)
#define DIRECT_BLOCKS (1u << 16)
#define DIRECT_VALUES (DIRECT_BLOCKS * DIRECT_BLOCK_VALUES)
#define DIRECT_DIGITS_MAX 8u   /* 10^8 > DIRECT_VALUES: more digits cannot fit */
#define DIRECT_NONE UINT32_MAX /* a text that is no such integer */

static_assert(IVAL_FIRST > 0, "an entry of 0 is an ival unknown yet");

struct DirectIvals {
    INDEX *ind = NULL;
    unsigned int *entries = NULL; /* DIRECT_VALUES of them; NULL when not mapped */
    bool *made = NULL;            /* per block, once it may be read; mapped behind the entries */
    unsigned int block_count = 0;

    explicit DirectIvals(INDEX *pind);
    ~DirectIvals();
    DirectIvals(const DirectIvals &) = delete;
    DirectIvals &operator=(const DirectIvals &) = delete;

    /* the integer of n bytes of digits without a leading zero below
     * DIRECT_VALUES, else DIRECT_NONE */
    static uint32_t integer(const char *text, size_t n)
    {
        if (n == 0 || n > DIRECT_DIGITS_MAX || (text[0] == '0' && n > 1)) return DIRECT_NONE;
        uint32_t v = 0;
        for (size_t i = 0; i < n; i++) {
            const unsigned int d = (unsigned char)text[i] - (unsigned int)'0';
            if (d > 9) return DIRECT_NONE;
            v = v * 10 + d;
        }
        return v < DIRECT_VALUES ? v : DIRECT_NONE;
    }
    /* the entry of integer v, NULL while its block is not made */
    unsigned int *entry(uint32_t v) const
    {
        return __atomic_load_n(&made[v >> DIRECT_BLOCK_BITS], __ATOMIC_ACQUIRE) ? entries + v : NULL;
    }
    /* the ival of integer v's text, or IVAL_NOT_FOUND while unknown */
    unsigned int get(uint32_t v) const
    {
        const unsigned int *e = entry(v);
        const unsigned int ival = e ? __atomic_load_n(e, __ATOMIC_RELAXED) : 0;
        return ival ? ival : IVAL_NOT_FOUND;
    }
    /* integer v's text has that ival: kept when its block is made, or may be
     * made when `grow`; whether it was kept */
    bool put(uint32_t v, unsigned int ival, bool grow)
    {
        QV_ASSERT(v < DIRECT_VALUES && ival >= IVAL_FIRST);
        unsigned int *e = entry(v);
        if (!e && grow) e = make_block(v);
        if (e) __atomic_store_n(e, ival, __ATOMIC_RELAXED);
        return e != NULL;
    }

  private:
    unsigned int *make_block(uint32_t v);
};

/* Value conversion in two steps, shared by the column thread and the parallel
 * encoder: the key of the text held in the work cell (IVAL_NULL, IVAL_ERROR
 * with the code, or IVAL_NOT_FOUND when the cell holds the key, numbers then in
 * their printed form), then its ival, the value added when new. */
unsigned int f_value_key(COL_TYPE *ct, CELL *pcell_o, unsigned int *perr_code);
unsigned int f_key_to_ival(COL_TYPE *ct, CELL *pcell_o, unsigned int *perr_code);
/* f_value_key of n bytes of text read into the work cell first, a plain
 * integer of a number col_type keyed without reading it as a number */
unsigned int f_text_key(COL_TYPE *ct, CELL *pcell_o, const char *text, size_t n, unsigned int *perr_code);
/* f_key_to_ival with the dictionary's two steps apart (f_ind_claim): the value
 * is stored at its ival at once, and a key claimed new (*pto_file QV_YES, also
 * when the store fails) is left for f_ind_file_claimed. The caller counts its
 * claims ahead (f_ind_count_claims). */
unsigned int f_key_claim(COL_TYPE *ct, CELL *pcell_o, unsigned int *pto_file, unsigned int *perr_code,
                         const IND_KEY_HASH *h);

/* the text of one line of a batch (read into raw for a batch cell array), or
 * through pknown an ival already known from the whole-file reader; inline: the
 * encoder asks it for every line of every column */
static inline const char *f_insert_line_text(INSERT_THREAD_PARAM *pp, unsigned int line, CELL *raw,
                                             unsigned int *pknown)
{
    *pknown = IVAL_NOT_FOUND;
    if (pp->file_fast) {
        *pknown = pp->file_fast->table_col_pos_to_iline_to_ival[pp->col_pos][line];
        return pp->file_fast->table_col_pos_to_iline_to_str[pp->col_pos][line];
    }
    if (pp->pcarr_list) {
        f_cell_array_get_o(raw, pp->pcarr_list->pcarr_list[pp->col_pos], line);
        return raw->str;
    }
    return pp->p->_SQL_values + pp->p->_SQL_values_poss[line * pp->ptable->col_count + pp->col_pos];
}
void f_insert_log_bad_value(COL_TYPE *ct, unsigned int line, const char *text);

/* The trie filing of the keys that an insert statement adds, behind its
 * batches: made at the start of the statement, finished (every key filed, its
 * threads joined, the record freed) before anything else reads the tries.
 * f_insert_filer_wait returns once the keys of a dictionary (NULL: of all)
 * handed so far are filed. */
struct InsertFiler;
InsertFiler *f_insert_filer_new(void);
void f_insert_filer_wait(InsertFiler *f, INDEX *ind);
void f_insert_filer_finish(InsertFiler *f);

/* The encoding threads of an insert statement, kept from batch to batch: made
 * at the start of the statement, finished (threads joined, record freed) at
 * its end. */
struct InsertTeam;
InsertTeam *f_insert_team_new(void);
void f_insert_team_finish(InsertTeam *team);
/* The source's lines from the next batch on, when its reader knows them: the
 * batch's encoder then sizes the dictionaries' accelerators once for the new
 * values it expects of the whole source (a dictionary at most once a
 * statement) instead of growing them step by step. */
void f_insert_team_expect(InsertTeam *team, int64_t lines_from_here);
/* The threads that run beside the next batch's encoding (its reader parsing
 * the piece after it): the encoding leaves them their cores. */
void f_insert_team_beside(InsertTeam *team, unsigned int threads);
/* New values expected of a source of `lines` lines whose first two chunks of
 * `chunk` lines each met new0 and new1 values their dictionary lacked: the
 * next chunks are taken to meet fewer by the same ratio (as draws from a
 * bounded set of values do), or as many as the larger of the two when the
 * second meets one fewer at most (values that keep coming, as keys of a
 * growing range do). */
uint64_t f_insert_new_values_expected(uint64_t chunk, uint64_t new0, uint64_t new1, uint64_t lines);

/* The sizing of one dictionary's accelerator over a statement, fed by its
 * first column's chunks in line order: the new values expected of the source
 * from the first two chunks (both of `chunk_lines`), then, each time the
 * values met pass three quarters of that, again from the two halves of the
 * lines seen, so that a rate the first chunks misjudged costs one early growth
 * of a small table instead of a doubling after another. */
struct AccelSizing {
    INDEX *ind = NULL;
    uint64_t lines = 0; /* the source's lines from the sizing on */
    uint64_t lines_done = 0, news_done = 0;
    uint64_t expected = 0; /* new values the accelerator has room for */
    std::vector<uint64_t> mark_lines, mark_news; /* lines_done and news_done after each chunk */

    /* after a chunk of `chunk_lines` lines that met `news` new values: the
     * new values now expected of the source (the room wanted, news_done of
     * them met), 0 when the room is enough */
    uint64_t after_chunk(uint64_t chunk_lines, uint64_t news);

  private:
    uint64_t from_halves() const;
};

/* The parallel encoder of one batch: every column's lines cut in chunks, looked
 * up on CPU_COUNT threads, the new values added in their order of first
 * appearance, so that ivals, dictionaries and arrays are exactly those of the
 * column threads once the filer is finished. 0 or the first error in wave
 * order. */
unsigned int f_insert_encode(TABLE *ptable, unsigned int line_loaded, CELL_ARRAY_LIST *batch,
                             TABLE_CSV *file_fast, SQL_PARAM *p, InsertFiler *filer, InsertTeam *team,
                             CsvAhead *next = NULL);
/* lines per chunk; 0 lets the encoder choose from the batch */
extern unsigned int INSERT_ENCODE_CHUNK_LINES;
/* QV_YES: a piece adds its values only once the next one is parsed and looked
 * up, so that tests see the lookups of a piece beside the adds of the one
 * before; QV_NO: the lookups ahead fill the threads the piece leaves idle */
extern unsigned int INSERT_ENCODE_AHEAD_FIRST;

/* bytes per part, at least, of the whole-file reader's parse on several threads */
extern unsigned int CSV_PARSE_PART_BYTES;

/* the column thread body, and the waves that turn one batch (from the batch
 * reader, the whole-file reader or the statement's pre-split values) into ivals
 * appended to the table's columns; 0 or the first error in wave order */
void *f_insert_column(void *pparam);
unsigned int f_insert_waves(TABLE *ptable, unsigned int line_loaded, CELL_ARRAY_LIST *batch,
                            TABLE_CSV *file_fast, SQL_PARAM *p, InsertFiler *filer, InsertTeam *team,
                            CsvAhead *next = NULL);
/* the columns cut back to line_count after a failure */
void f_insert_cut_columns(TABLE *ptable, unsigned int line_count);
/* keeps one line per key (first column) of a merge table */
void f_merge_table_rebuild(TABLE *ptable);

#endif

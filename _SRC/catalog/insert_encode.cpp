/* The parallel encoder of insert: the values of one batch become ivals on
 * CPU_COUNT threads, whatever the number of columns. Each column's lines are
 * cut in chunks. A chunk's lookup finds the values that its col_type's
 * dictionary already holds and collects the others in their order of first
 * appearance; the new values are added to the dictionary chunk after chunk, as
 * soon as the chunk and those before it are looked up, in two steps, each one
 * thread at a time: the add claims their ivals (the dictionary's hash and the
 * values), the filing then puts their keys in the trie on a thread of the
 * statement's filer, one per dictionary, which goes on behind the later
 * batches of the statement and is over when the statement ends. Each added
 * chunk's ivals are appended to the column's array in line order. The numbering is thus exactly the one of a single thread: a
 * lookup that runs beside an add of its own column and finds a value added
 * meanwhile takes it for new, and the add then finds it.
 * Columns that share a col_type keep the order of the column waves: the later
 * column is looked up only once the earlier one has added its values, and no
 * column adds values before every column of the previous wave has, so that a
 * failed wave stops the later ones as it does with the column threads.
 * A whole file comes in pieces, one batch each: the workers that a piece's
 * last adds leave idle look up the next piece, once its reader parsed it, as
 * the lookups of one piece run beside its adds; a column of the next piece
 * adds and puts once the same column of the piece before is over and that
 * piece is looked up without an error, so that the round of a piece does not
 * wait for its slowest column before the next piece's adds start. */
#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "catalog/insert_int.h"

unsigned int INSERT_ENCODE_CHUNK_LINES = 0;
unsigned int INSERT_ENCODE_AHEAD_FIRST = QV_NO;

#define CHUNK_LINES_MIN 4096u
#define CHUNK_LINES_MAX 65536u

/* ---------------------------------------------------------------- new values of a chunk */

/* the texts of one chunk that its dictionary did not hold, each once, in their
 * order of first appearance, with their keys (numbers in their printed form)
 * and the keys' hashes in the dictionary's accelerator, for their claims */
struct NewValues {
    std::string raw, keys;
    std::vector<size_t> raw_end, key_end, hashes;
    std::vector<IND_KEY_HASH> key_hashes;
    /* open addressing: the top half of the text's hash << 32 | index + 1, 0 for
     * an empty slot, so that a probe past another text reads no more than its slot */
    std::vector<uint64_t> table;

    size_t count() const { return raw_end.size(); }
    std::string_view raw_at(size_t i) const
    {
        size_t from = i ? raw_end[i - 1] : 0;
        return std::string_view(raw).substr(from, raw_end[i] - from);
    }
    std::string_view key_at(size_t i) const
    {
        size_t from = i ? key_end[i - 1] : 0;
        return std::string_view(keys).substr(from, key_end[i] - from);
    }
    /* the index of a text, or -1 */
    int64_t find(std::string_view text, size_t hash) const
    {
        if (table.empty()) return -1;
        const size_t mask = table.size() - 1;
        const uint64_t tag = tag_of(hash);
        for (size_t s = hash & mask;; s = (s + 1) & mask) {
            const uint64_t v = table[s];
            if (v == 0) return -1;
            const size_t i = (size_t)(uint32_t)v - 1;
            if ((v & ~INDEX_BITS) == tag && raw_at(i) == text) return (int64_t)i;
        }
    }
    /* the slot where a text's find starts, asked for ahead of it when the
     * table outgrows the first-level cache */
    void prefetch(size_t hash) const
    {
        if (table.size() > PREFETCH_SLOTS_MIN) __builtin_prefetch(&table[hash & (table.size() - 1)]);
    }
    /* room for `count` texts of `raw_bytes` and their keys of `key_bytes` in
     * all, so that a chunk of many new values does not copy its lists and
     * rehash its table at each doubling, each time on memory the system maps
     * anew */
    void reserve(size_t count, size_t raw_bytes, size_t key_bytes)
    {
        raw.reserve(raw_bytes);
        keys.reserve(key_bytes);
        raw_end.reserve(count);
        key_end.reserve(count);
        hashes.reserve(count);
        key_hashes.reserve(count);
        size_t slots = std::max<size_t>(64, table.size());
        while (count * 2 > slots) slots *= 2;
        if (slots > table.size()) rehash(slots);
    }
    /* the memory of what key_at does not read */
    void drop_all_but_keys()
    {
        std::string().swap(raw);
        std::vector<size_t>().swap(raw_end);
        std::vector<size_t>().swap(hashes);
        std::vector<IND_KEY_HASH>().swap(key_hashes);
        std::vector<uint64_t>().swap(table);
    }
    void add(std::string_view text, size_t hash, std::string_view key, const IND_KEY_HASH &key_hash)
    {
        raw.append(text);
        raw_end.push_back(raw.size());
        keys.append(key);
        key_end.push_back(keys.size());
        hashes.push_back(hash);
        key_hashes.push_back(key_hash);
        if (count() * 2 > table.size())
            rehash(std::max<size_t>(64, table.size() * 2));
        else
            place(count() - 1);
    }

  private:
    static constexpr uint64_t INDEX_BITS = 0xFFFFFFFFull;
    static constexpr size_t PREFETCH_SLOTS_MIN = 4096;
    static uint64_t tag_of(size_t hash) { return (uint64_t)hash & ~INDEX_BITS; }
    void place(size_t i)
    {
        QV_ASSERT(i < INDEX_BITS);
        size_t mask = table.size() - 1;
        size_t s = hashes[i] & mask;
        while (table[s] != 0) s = (s + 1) & mask;
        table[s] = tag_of(hashes[i]) | (uint64_t)(i + 1);
    }
    void rehash(size_t slots)
    {
        table.assign(slots, 0);
        for (size_t i = 0; i < count(); i++) place(i);
    }
};

/* ---------------------------------------------------------------- records */

struct Chunk {
    unsigned int first = 0, end = 0; /* lines of the batch */
    unsigned int *ivals = NULL;      /* per line; IVAL_NOT_FOUND for a new value */
    std::vector<unsigned int> own;   /* room for ivals when the reader has none */
    NewValues fresh;
    std::vector<uint32_t> occurrences; /* per line of a new value, in line order: its index in fresh */
    std::vector<unsigned int> fresh_ivals;
    std::vector<uint32_t> fresh_integers; /* per new value, its integer or DIRECT_NONE */
    std::vector<uint32_t> to_file; /* indexes in fresh of the keys the trie still lacks */
    unsigned int err = 0, err_line = 0;
    std::string err_text;
    bool looked_up = false;
    bool use_seen = true;                        /* its lookup asks the seen table */
    unsigned int seen_asked = 0, seen_hit = 0;   /* lines that asked it, lines it answered */
    bool direct_grows = true;                    /* its lookup may make blocks of ivals by integer */
    size_t room_count = 0, room_raw = 0, room_keys = 0; /* the room its new values are expected to take */
    unsigned int direct_put = 0, direct_hit = 0; /* ivals kept there, lines answered there */
};

struct ColumnJob {
    INSERT_THREAD_PARAM param;
    COL_TYPE *ct = NULL;
    ARRAY *array = NULL;
    unsigned short tag = 0; /* of its texts in a thread's seen table */
    unsigned int wave = 0;
    int before = -1;    /* the previous column of the same col_type */
    bool whole = false; /* a forced value or a sparse text: the column thread runs it */
    std::vector<Chunk> chunks;
    /* progress, under the encoder's mutex */
    unsigned int next_lookup = 0, looked_up = 0, next_add = 0, next_put = 0;
    bool adding = false, putting = false;
    bool adds_over = false; /* every chunk added, or the column stopped */
    bool added = false;     /* adds over: every new value has its ival */
    unsigned int err = 0;
    size_t weight = 0;                       /* new values of its first chunk: the longer adds start first */
    AccelSizing *sizing = NULL;              /* of its dictionary's accelerator, when this column sizes it */
    DirectIvals *direct = NULL;              /* its dictionary's ivals by integer */
    uint64_t seen_asked = 0, seen_hit = 0;   /* of its chunks looked up so far */
    uint64_t direct_put = 0, direct_hit = 0; /* of its chunks looked up so far */
    size_t last_count = 0, last_raw = 0, last_keys = 0; /* the new values of its last chunk looked up, their bytes */
};

enum TaskKind { TASK_NONE, TASK_LOOKUP, TASK_ADD, TASK_PUT, TASK_WHOLE };

struct Task {
    TaskKind kind = TASK_NONE;
    ColumnJob *col = NULL;
    unsigned int chunk = 0;
};

struct Encoder {
    InsertFiler *filer = NULL;
    InsertTeam *team = NULL;
    TABLE *table = NULL;
    SQL_PARAM *p = NULL;
    TABLE_CSV *file_fast = NULL;
    std::mutex m;
    std::condition_variable cv;
    std::vector<ColumnJob> cols;
    std::vector<unsigned int> wave_left; /* per wave: columns whose values are not all added */
    unsigned int failed_wave = UINT_MAX;
    unsigned int running = 0; /* its own tasks; lookups ahead not counted */
    /* the next piece, looked up in the threads this one leaves idle: told by
     * its reader once parsed (ahead_parsed, ahead_tc NULL when the parse
     * failed), planned by the first worker that finds it so */
    bool ahead_wanted = false, ahead_parsed = false;
    TABLE_CSV *ahead_tc = NULL;
    int64_t ahead_lines = 0;
    std::unique_ptr<Encoder> ahead;
    unsigned int ahead_left = 0; /* its chunks not looked up yet */
    /* while this piece is the next one of a round: that round's piece, and
     * whether its columns may add and put here once theirs are over there */
    const Encoder *before = NULL;
    bool steps_early = false;
    /* what may still fail it: chunks not looked up, whole columns not over; a
     * lookup that failed */
    unsigned int unsettled = 0;
    bool lookup_failed = false;
};

/* ---------------------------------------------------------------- the filer
 *
 * The keys a chunk claimed, filed in the trie of their dictionary in their
 * order. A dictionary's jobs run one after the other on its own thread, so
 * that the keys enter its trie in the order of their claims, whatever batch
 * they came from; dictionaries file side by side. While a dictionary has jobs
 * left, only its filing thread walks its trie: the lookups and claims of the
 * statement go to its accelerator, and a column that walks the trie itself
 * first waits for the dictionary's jobs. */

struct FilingJob {
    NewValues fresh;                 /* the chunk's new values; their keys */
    std::vector<uint32_t> to_file;   /* indexes in fresh of the keys to file */
    std::vector<unsigned int> ivals; /* per key to file, its claimed ival */
};

/* A dictionary's queue. Each line has its own lock and wake-ups, so that a
 * chunk's hand-over wakes only the thread of its dictionary and never waits
 * behind another dictionary's. */
struct FilingLine {
    INDEX *ind = NULL;
    std::mutex m;
    std::condition_variable cv; /* a job or the close for the thread; an idle line for a waiter */
    std::deque<FilingJob> jobs;
    bool busy = false; /* the front job is being filed */
    bool closing = false;
    std::thread thread;
};

struct InsertFiler {
    std::mutex m; /* the list of lines */
    std::vector<std::unique_ptr<FilingLine>> lines;
};

/* the job's keys in the trie, IND_WARM_GROUP at a time */
static void _f_file_job(INDEX *ind, const FilingJob &job)
{
    CELL cells[IND_WARM_GROUP];
    CELL *keys[IND_WARM_GROUP];
    for (unsigned int g = 0; g < IND_WARM_GROUP; g++) {
        f_cell_init_o(&cells[g], QV_YES, QV_YES);
        keys[g] = &cells[g];
    }
    for (size_t from = 0; from < job.to_file.size(); from += IND_WARM_GROUP) {
        unsigned int n = (unsigned int)std::min<size_t>(IND_WARM_GROUP, job.to_file.size() - from);
        for (unsigned int g = 0; g < n; g++) {
            std::string_view key = job.fresh.key_at(job.to_file[from + g]);
            f_cell_array_get_o_from_str(&cells[g], key.data(), (unsigned int)key.size());
        }
        f_ind_file_claimed_list(keys, job.ivals.data() + from, n, ind);
    }
    for (CELL &cell : cells) f_cell_drop_o(&cell);
}

/* A job that fails part-way leaves keys that the dictionary answers but its
 * trie lacks, which a save would lose while arrays keep their ivals: failing
 * the statement would not undo that, so the process ends, as after any failed
 * allocation, and the last save stays whole. */
static void _f_file_job_or_end(INDEX *ind, const FilingJob &job)
{
    try {
        _f_file_job(ind, job);
    } catch (const std::exception &e) {
        f_log_s("filing of a dictionary's keys ended by an exception: %s", e.what(), QV_LOG_GLOBAL, 10);
        f_error(QV_LOG_GLOBAL, QV_ERR_INTERNAL);
    }
}

static void _f_filing_thread(FilingLine *line)
{
    std::unique_lock<std::mutex> lock(line->m);
    for (;;) {
        if (line->jobs.empty()) {
            if (line->closing) break;
            line->cv.wait(lock);
            continue;
        }
        line->busy = true;
        lock.unlock();
        _f_file_job_or_end(line->ind, line->jobs.front());
        lock.lock();
        line->jobs.pop_front();
        line->busy = false;
        if (line->jobs.empty()) line->cv.notify_all(); /* a waiter for the idle line */
    }
    lock.unlock();
    f_ind_release_maps(line->ind); /* the statement's filing is over */
}

InsertFiler *f_insert_filer_new(void)
{
    return new InsertFiler();
}

/* the line of a dictionary, made with its thread when new; NULL when no
 * thread can start */
static FilingLine *_f_filing_line(InsertFiler *f, INDEX *ind)
{
    std::lock_guard<std::mutex> lock(f->m);
    for (auto &line : f->lines)
        if (line->ind == ind) return line.get();
    auto line = std::make_unique<FilingLine>();
    line->ind = ind;
    try {
        line->thread = std::thread(_f_filing_thread, line.get());
    } catch (const std::system_error &e) {
        f_log_s("a filing thread did not start, the insert files its keys itself: %s", e.what(),
                QV_LOG_GLOBAL, 10);
        return NULL;
    }
    f->lines.push_back(std::move(line));
    return f->lines.back().get();
}

/* the chunk's claimed keys handed to its dictionary's line, or filed here */
static void _f_filer_push(InsertFiler *f, INDEX *ind, Chunk &k)
{
    if (k.to_file.empty()) return;
    FilingJob job;
    job.ivals.reserve(k.to_file.size());
    for (uint32_t i : k.to_file) job.ivals.push_back(k.fresh_ivals[i]);
    job.to_file = std::move(k.to_file);
    job.fresh = std::move(k.fresh);
    job.fresh.drop_all_but_keys();
    FilingLine *line = _f_filing_line(f, ind);
    if (line == NULL) {
        /* a dictionary without a line has no job waiting: its keys keep their order */
        _f_file_job(ind, job);
        return;
    }
    std::lock_guard<std::mutex> lock(line->m);
    line->jobs.push_back(std::move(job));
    if (line->jobs.size() == 1) line->cv.notify_all(); /* the thread may sleep only on an empty queue */
}

/* the lines of a dictionary (NULL: every line), as they are now */
static std::vector<FilingLine *> _f_lines_of(InsertFiler *f, INDEX *ind)
{
    std::lock_guard<std::mutex> lock(f->m);
    std::vector<FilingLine *> out;
    for (auto &line : f->lines)
        if (ind == NULL || line->ind == ind) out.push_back(line.get());
    return out;
}

void f_insert_filer_wait(InsertFiler *f, INDEX *ind)
{
    for (FilingLine *line : _f_lines_of(f, ind)) {
        std::unique_lock<std::mutex> lock(line->m);
        while (line->busy || !line->jobs.empty()) line->cv.wait(lock);
    }
}

/* the lines that file keys now or have keys waiting */
static unsigned int _f_filer_busy_lines(InsertFiler *f)
{
    unsigned int busy = 0;
    for (FilingLine *line : _f_lines_of(f, NULL)) {
        std::lock_guard<std::mutex> lock(line->m);
        busy += line->busy || !line->jobs.empty();
    }
    return busy;
}

void f_insert_filer_finish(InsertFiler *f)
{
    for (FilingLine *line : _f_lines_of(f, NULL)) {
        std::lock_guard<std::mutex> lock(line->m);
        line->closing = true;
        line->cv.notify_all();
    }
    for (auto &line : f->lines) line->thread.join();
    delete f;
}

/* ---------------------------------------------------------------- the three steps */

/* A chunk's lines are looked up LOOKUP_GROUP at a time, in four steps that
 * run on successive groups side by side, so that each step finds in cache
 * what an earlier one asked for, the other groups' work covering the wait:
 * the texts of group i+1 are read and their seen slots prefetched; the lines
 * of group i that need no dictionary (an ival the reader knows, the text of
 * the line before, a text seen before, a new value of the chunk) are
 * answered, the others keyed with their accelerator slots prefetched; the key
 * records that group i-1's slots name are prefetched; then, in line order,
 * group i-2 gets the dictionary's answers. The result is that of one line
 * after the other: a line asks the chunk's new values again when they grew
 * after it was keyed. */
#define LOOKUP_GROUP 16u
#define LOOKUP_DEPTH 4u /* groups under way: read, keyed, records asked, answered */

enum LookupKind : unsigned char { LINE_ANSWERED, LINE_READ, LINE_SAME, LINE_FRESH, LINE_ASKED };

struct LookupGroup {
    unsigned int from = 0, n = 0; /* its lines */
    LookupKind kind[LOOKUP_GROUP];
    /* LINE_READ, LINE_SAME: its text, length; LINE_READ: its hash and seen slot */
    const char *line_text[LOOKUP_GROUP];
    size_t line_len[LOOKUP_GROUP], line_hash[LOOKUP_GROUP];
    SEEN_SLOT *line_seen[LOOKUP_GROUP];
    uint32_t line_int[LOOKUP_GROUP]; /* LINE_READ: its integer, or DIRECT_NONE */
    bool line_direct[LOOKUP_GROUP];  /* LINE_READ: its integer's block was made: no hash, no seen slot */
    std::string copies;              /* the texts of a reader that reads each line into the same cell */
    size_t copy_at[LOOKUP_GROUP];
    bool has_last = false; /* its last line has a text, the one a next group's first line compares */
    uint32_t fresh_at[LOOKUP_GROUP];   /* LINE_FRESH: its index in the chunk's new values */
    unsigned char asked[LOOKUP_GROUP]; /* LINE_ASKED: its place in the lists below */
    CELL keys[LOOKUP_GROUP];
    unsigned int key_ival[LOOKUP_GROUP], key_err[LOOKUP_GROUP];
    IND_KEY_HASH key_hash[LOOKUP_GROUP];
    size_t hash[LOOKUP_GROUP], text_end[LOOKUP_GROUP];
    SEEN_SLOT *seen[LOOKUP_GROUP];
    uint32_t integer[LOOKUP_GROUP];
    std::string texts; /* the asked lines' texts, one after the other */
    unsigned int asked_count = 0;
    size_t fresh_known = 0; /* the chunk's new values when its lines were keyed */

    LookupGroup()
    {
        for (CELL &cell : keys) f_cell_init_o(&cell, QV_YES, QV_YES);
    }
    ~LookupGroup()
    {
        for (CELL &cell : keys) f_cell_drop_o(&cell);
    }
    LookupGroup(const LookupGroup &) = delete;
    LookupGroup &operator=(const LookupGroup &) = delete;
    std::string_view text(unsigned int j) const
    {
        size_t from = j ? text_end[j - 1] : 0;
        return std::string_view(texts).substr(from, text_end[j] - from);
    }
};

/* The texts of a group's lines: answered when the reader knows the ival,
 * taken for the line before when the same, else read with their seen slots
 * prefetched. The batch reader reads every line into the same cell: its texts
 * are copied. before: the group before in the chunk, or NULL. */
static void _f_lookup_read(ColumnJob &c, Chunk &k, SeenTexts &seen, LookupGroup &g, unsigned int from,
                           unsigned int n, CELL *raw, const LookupGroup *before)
{
    const bool copied = c.param.file_fast == NULL && c.param.pcarr_list != NULL;
    g.from = from;
    g.n = n;
    g.copies.clear();
    bool has_prev = before && before->has_last;
    const char *prev = has_prev ? before->line_text[before->n - 1] : NULL;
    size_t prev_len = has_prev ? before->line_len[before->n - 1] : 0;
    for (unsigned int i = 0; i < n; i++) {
        unsigned int known;
        const char *text = f_insert_line_text(&c.param, from + i, raw, &known);
        if (known != IVAL_NOT_FOUND) {
            g.kind[i] = LINE_ANSWERED;
            k.ivals[from + i - k.first] = known;
            has_prev = false;
            continue;
        }
        const size_t len = strlen(text);
        g.line_len[i] = len;
        if (has_prev && len == prev_len && memcmp(text, prev, len) == 0) {
            g.kind[i] = LINE_SAME;
            g.line_text[i] = prev;
            if (copied && i > 0) {
                g.copy_at[i] = g.copy_at[i - 1];
            } else if (copied) { /* a copy of its own: the group before is read into again first */
                g.copy_at[i] = g.copies.size();
                g.copies.append(text, len);
                prev = g.copies.data() + g.copy_at[i];
            }
            continue;
        }
        g.kind[i] = LINE_READ;
        g.line_int[i] = c.direct ? DirectIvals::integer(text, len) : DIRECT_NONE;
        const unsigned int *e = g.line_int[i] != DIRECT_NONE ? c.direct->entry(g.line_int[i]) : NULL;
        g.line_direct[i] = e != NULL;
        if (e) {
            /* its entry answers it, or no seen slot would: the entry is every thread's */
            __builtin_prefetch(e);
            g.line_seen[i] = NULL;
        } else {
            const size_t hash = f_text_hash(text, len);
            g.line_hash[i] = hash;
            g.line_seen[i] = k.use_seen ? seen.slot_hashed(len, hash) : NULL;
            if (g.line_seen[i]) __builtin_prefetch(g.line_seen[i]);
            k.fresh.prefetch(hash);
        }
        g.line_text[i] = text;
        if (copied) {
            g.copy_at[i] = g.copies.size();
            g.copies.append(text, len);
        }
        has_prev = true;
        prev = copied ? g.copies.data() + g.copy_at[i] : text;
        prev_len = len;
    }
    if (copied)
        for (unsigned int i = 0; i < n; i++)
            if (g.kind[i] == LINE_READ || g.kind[i] == LINE_SAME)
                g.line_text[i] = g.copies.data() + g.copy_at[i];
    g.has_last = n > 0 && (g.kind[n - 1] == LINE_READ || g.kind[n - 1] == LINE_SAME);
}

/* the first step of a line read: answered, found among the chunk's new
 * values, or keyed for the dictionary */
static void _f_lookup_first(ColumnJob &c, Chunk &k, LookupGroup &g, unsigned int i, unsigned int line)
{
    unsigned int *out = &k.ivals[line - k.first];
    const char *text = g.line_text[i];
    const size_t len = g.line_len[i];
    const uint32_t integer = g.line_int[i];
    std::string_view view(text, len);
    SEEN_SLOT *s = g.line_seen[i];
    g.kind[i] = LINE_ANSWERED;
    if (integer != DIRECT_NONE) {
        *out = c.direct->get(integer);
        if (*out != IVAL_NOT_FOUND) {
            k.direct_hit++;
            return;
        }
        if (g.line_direct[i]) g.line_hash[i] = f_text_hash(text, len);
    }
    const size_t hash = g.line_hash[i];
    k.seen_asked += s != NULL;
    if (s && SeenTexts::holds(s, text, len, c.tag)) {
        k.seen_hit++;
        *out = s->ival;
        return;
    }
    int64_t at = k.fresh.find(view, hash);
    if (at >= 0) {
        g.kind[i] = LINE_FRESH;
        g.fresh_at[i] = (uint32_t)at;
        return;
    }
    unsigned int j = g.asked_count++;
    g.kind[i] = LINE_ASKED;
    g.asked[i] = (unsigned char)j;
    g.texts.append(view);
    g.text_end[j] = g.texts.size();
    g.hash[j] = hash;
    g.seen[j] = s;
    g.integer[j] = integer;
    CELL *key = &g.keys[j];
    g.key_err[j] = 0;
    g.key_ival[j] = f_text_key(c.ct, key, text, len, &g.key_err[j]);
    if (g.key_ival[j] == IVAL_NOT_FOUND) f_ind_prefetch(key, c.ct->pind_val_to_ival, &g.key_hash[j]);
}

/* the group's lines read answered or keyed, their accelerator slots asked for */
static void _f_lookup_key(ColumnJob &c, Chunk &k, LookupGroup &g)
{
    g.asked_count = 0;
    g.texts.clear();
    g.fresh_known = k.fresh.count();
    for (unsigned int i = 0; i < g.n; i++)
        if (g.kind[i] == LINE_READ) _f_lookup_first(c, k, g, i, g.from + i);
}

/* the key records that the group's slots name, asked for */
static void _f_lookup_records(INDEX *ind, LookupGroup &g)
{
    for (unsigned int j = 0; j < g.asked_count; j++)
        if (g.key_ival[j] == IVAL_NOT_FOUND) f_ind_prefetch_record(ind, &g.key_hash[j]);
}

/* the second step of an asked line: its ival, or a new value of the chunk;
 * false once the chunk fails */
static bool _f_lookup_asked(ColumnJob &c, Chunk &k, LookupGroup &g, unsigned int j, unsigned int line,
                            unsigned int known_limit)
{
    unsigned int *out = &k.ivals[line - k.first];
    std::string_view view = g.text(j);
    if (k.fresh.count() != g.fresh_known) { /* lines answered after it was keyed met new values */
        int64_t at = k.fresh.find(view, g.hash[j]);
        if (at >= 0) {
            *out = IVAL_NOT_FOUND;
            k.occurrences.push_back((uint32_t)at);
            return true;
        }
    }
    CELL *key = &g.keys[j];
    unsigned int err = g.key_err[j], ival = g.key_ival[j];
    if (err == 0 && ival == IVAL_NOT_FOUND) {
        ival = f_ind_find_hashed(key, c.ct->pind_val_to_ival, &g.key_hash[j]);
        if (ival == IVAL_ERROR) {
            f_log_s("f_ind_index_read_only error, index: %s", c.ct->pind_val_to_ival->name, QV_LOG_GLOBAL,
                    10);
            err = QV_ERR_INTERNAL;
        }
    }
    if (err) {
        k.err = err;
        k.err_line = line;
        k.err_text = std::string(view);
        return false;
    }
    if (ival == IVAL_NOT_FOUND || ival >= known_limit) {
        k.fresh.add(view, g.hash[j], std::string_view(key->str, key->len_not_comp), g.key_hash[j]);
        k.occurrences.push_back((uint32_t)(k.fresh.count() - 1));
        *out = IVAL_NOT_FOUND;
        return true;
    }
    *out = ival;
    if (g.seen[j]) SeenTexts::keep(g.seen[j], view.data(), view.size(), c.tag, ival);
    if (g.integer[j] != DIRECT_NONE) k.direct_put += c.direct->put(g.integer[j], ival, k.direct_grows);
    return true;
}

/* the group's lines answered in line order; false once the chunk fails */
static bool _f_lookup_answer(ColumnJob &c, Chunk &k, LookupGroup &g, unsigned int known_limit)
{
    for (unsigned int i = 0; i < g.n; i++) {
        unsigned int *out = &k.ivals[g.from + i - k.first];
        if (g.kind[i] == LINE_FRESH) {
            *out = IVAL_NOT_FOUND;
            k.occurrences.push_back(g.fresh_at[i]);
        } else if (g.kind[i] == LINE_SAME) {
            QV_ASSERT(g.from + i > k.first);
            *out = out[-1];
            if (*out == IVAL_NOT_FOUND) k.occurrences.push_back(k.occurrences.back());
        } else if (g.kind[i] == LINE_ASKED) {
            if (!_f_lookup_asked(c, k, g, g.asked[i], g.from + i, known_limit)) return false;
        }
    }
    return true;
}

/* the texts of the whole-file reader's lines [from, end) read ahead, two
 * groups before their own: lines far apart in its buffer, each one a cache
 * miss of its own, read once by the lookup (non-temporal: they need not push
 * the seen table and the dictionary's slots out of the caches) */
static void _f_prefetch_texts(const ColumnJob &c, unsigned int from, unsigned int end)
{
    if (!c.param.file_fast) return;
    char *const *strs = c.param.file_fast->table_col_pos_to_iline_to_str[c.param.col_pos];
    for (unsigned int line = from; line < end; line++) __builtin_prefetch(strs[line], 0, 0);
}

static void _f_lookup_chunk(ColumnJob &c, Chunk &k, SeenTexts &seen)
{
    INDEX *ind = c.ct->pind_val_to_ival;
    /* values from here on may be added by the column's add while this runs */
    const unsigned int known_limit = __atomic_load_n(&ind->lval_count, __ATOMIC_ACQUIRE);
    CELL raw;
    f_cell_init_o(&raw, QV_YES, QV_NO);
    if (k.room_count > 0) k.fresh.reserve(k.room_count, k.room_raw, k.room_keys);
    LookupGroup ring[LOOKUP_DEPTH];
    auto group = [&ring](unsigned int i) -> LookupGroup & { return ring[i % LOOKUP_DEPTH]; };
    const unsigned int groups = (k.end - k.first + LOOKUP_GROUP - 1) / LOOKUP_GROUP;
    auto read = [&](unsigned int i) {
        const unsigned int from = k.first + i * LOOKUP_GROUP, n = std::min(LOOKUP_GROUP, k.end - from);
        _f_prefetch_texts(c, std::min(k.end, from + 2 * LOOKUP_GROUP),
                          std::min(k.end, from + 3 * LOOKUP_GROUP));
        _f_lookup_read(c, k, seen, group(i), from, n, &raw, i > 0 ? &group(i - 1) : NULL);
    };
    _f_prefetch_texts(c, k.first, std::min(k.end, k.first + 2 * LOOKUP_GROUP));
    if (groups > 0) read(0);
    bool going = true;
    for (unsigned int i = 0; i < groups + 2 && going; i++) {
        if (i + 1 < groups) read(i + 1);
        if (i < groups) _f_lookup_key(c, k, group(i));
        if (i >= 1 && i - 1 < groups) _f_lookup_records(ind, group(i - 1));
        if (i >= 2) going = _f_lookup_answer(c, k, group(i - 2), known_limit);
    }
    f_cell_drop_o(&raw);
}

static void _f_key_cell(const Chunk &k, size_t i, CELL *cell)
{
    std::string_view key = k.fresh.key_at(i);
    f_cell_array_get_o_from_str(cell, key.data(), (unsigned int)key.size());
}

#define CLAIM_AHEAD 8u /* keys whose accelerator slots are read ahead of their claim */

/* The chunk's new values claimed in the dictionary, in their order: their
 * ivals, their values stored; 0 or the error that stops the column. Their
 * keys go into the trie afterwards, on the filer's thread. */
static unsigned int _f_add_chunk(ColumnJob &c, Chunk &k)
{
    const unsigned int ring = CLAIM_AHEAD + 1;
    CELL keys[ring]; /* key i in keys[i % ring], made when its slot is prefetched */
    IND_KEY_HASH hashes[ring];
    for (CELL &cell : keys) f_cell_init_o(&cell, QV_YES, QV_YES);
    auto make = [&](size_t i) {
        _f_key_cell(k, i, &keys[i % ring]);
        hashes[i % ring] = k.fresh.key_hashes[i]; /* taken by the lookup */
        f_ind_prefetch_hashed(&keys[i % ring], c.ct->pind_val_to_ival, &hashes[i % ring]);
    };
    unsigned int err = 0;
    const size_t n = k.fresh.count();
    INDEX *ind = c.ct->pind_val_to_ival;
    k.fresh_ivals.assign(n, IVAL_ERROR);
    k.fresh_integers.assign(c.direct ? n : 0, DIRECT_NONE);
    f_ind_count_claims(ind, (int64_t)n); /* the keys the claims may leave to the filing */
    for (size_t i = 0; i < std::min<size_t>(CLAIM_AHEAD, n); i++) make(i);
    for (size_t i = 0; i < n && !err; i++) {
        if (i + CLAIM_AHEAD < n) make(i + CLAIM_AHEAD);
        unsigned int to_file = QV_NO;
        k.fresh_ivals[i] = f_key_claim(c.ct, &keys[i % ring], &to_file, &err, &hashes[i % ring]);
        if (to_file == QV_YES) k.to_file.push_back((uint32_t)i);
        if (c.direct) {
            const std::string_view text = k.fresh.raw_at(i);
            k.fresh_integers[i] = DirectIvals::integer(text.data(), text.size());
        }
    }
    f_ind_count_claims(ind, -(int64_t)(n - k.to_file.size()));
    for (CELL &cell : keys) f_cell_drop_o(&cell);
    if (!err && k.err) {
        err = k.err;
        if (err == QV_ERR_NOT_A_NUMBER) f_insert_log_bad_value(c.ct, k.err_line, k.err_text.c_str());
    }
    return err;
}

/* The ivals of the chunk's new values kept by integer where their block is
 * made (the blocks a column may have are judged on its lookups), so that the
 * later lines that meet them do not ask the dictionary. Here rather than in
 * the add: a write of an entry at random waits for its page's address, and the
 * add is the column's one step at a time while its puts run beside it. */
static void _f_put_direct(ColumnJob &c, const Chunk &k)
{
    for (size_t i = 0; i < k.fresh_integers.size(); i++)
        if (k.fresh_integers[i] != DIRECT_NONE && k.fresh_ivals[i] >= IVAL_FIRST)
            c.direct->put(k.fresh_integers[i], k.fresh_ivals[i], false);
}

/* the chunk's ivals appended to the column, its new values' ivals first
 * written in */
static unsigned int _f_put_chunk(ColumnJob &c, Chunk &k)
{
    _f_put_direct(c, k);
    const unsigned int n = k.end - k.first;
    size_t next = 0;
    for (unsigned int i = 0; i < n; i++)
        if (k.ivals[i] == IVAL_NOT_FOUND) k.ivals[i] = k.fresh_ivals[k.occurrences[next++]];
    return f_array_put_list(c.array, k.ivals, n);
}

/* ---------------------------------------------------------------- accelerator size */

/* After each claimed chunk of a column that sizes its dictionary's
 * accelerator: the room for the new values the source is now expected to
 * bring, so that it does not grow (and fault in a table at each growth) chunk
 * after chunk. */
static void _f_size_accel(ColumnJob &c, unsigned int chunk)
{
    if (c.sizing == NULL) return;
    const Chunk &k = c.chunks[chunk];
    const uint64_t expected = c.sizing->after_chunk(k.end - k.first, k.to_file.size());
    INDEX *ind = c.ct->pind_val_to_ival;
    if (expected > c.sizing->news_done)
        f_ind_accel_reserve(ind, ind->lval_count + (expected - c.sizing->news_done));
}

/* ---------------------------------------------------------------- scheduling */

static bool _f_wave_may_add(const Encoder &e, const ColumnJob &c)
{
    return c.wave == 0 || e.wave_left[c.wave - 1] == 0;
}

/* the column is added once its adds are over: a later column of its col_type
 * then finds its values */
static void _f_check_added(Encoder &e, ColumnJob &c)
{
    if (c.added || !c.adds_over || c.adding) return;
    c.added = true;
    e.wave_left[c.wave]--;
}

/* no more adds for the column; the keys it claimed so far are still filed */
static void _f_fail(Encoder &e, ColumnJob &c, unsigned int err)
{
    if (c.err == 0) c.err = err;
    e.failed_wave = std::min(e.failed_wave, c.wave);
    c.adds_over = true;
    _f_check_added(e, c);
}

/* a column of a wave after a failed one adds nothing, as if its wave never ran:
 * true once it is stopped, and while its last lookups still read its chunks */
static bool _f_stopped(Encoder &e, ColumnJob &c)
{
    if (c.wave <= e.failed_wave || c.adds_over || c.adding) return false;
    if (c.looked_up < c.next_lookup) return true;
    c.adds_over = true;
    _f_check_added(e, c);
    c.next_lookup = c.looked_up = (unsigned int)c.chunks.size();
    return true;
}

#define SEEN_TRIAL_LINES 16384u /* lines a column asks the seen table before it judges it */
#define SEEN_HITS_MIN 4u        /* the table pays when it answers one line in that many */

/* Whether the column's next lookup asks the seen table: a column of few
 * distinct values finds most lines there, one of many values almost none,
 * each asking a cache miss of its own in a table shared by every column; its
 * answers are those of the dictionary, so that either way the ivals are the same. */
static bool _f_seen_pays(const ColumnJob &c)
{
    return c.seen_asked < SEEN_TRIAL_LINES || c.seen_hit * SEEN_HITS_MIN >= c.seen_asked;
}

/* A column of the next piece adds and puts in the round of the piece before
 * once that piece's column is over: its values then come after those of the
 * piece before, as in one load, and its ivals after theirs in the array,
 * instead of waiting for the slowest column of the piece before. Only once
 * that piece is looked up without an error (a bad value still fails the
 * insert before the next piece claims anything), and not for a piece whose
 * later columns lacked values when read (it may yet go as the rest of the
 * file). */
static bool _f_steps_free(const Encoder &e, const ColumnJob &c)
{
    if (e.before == NULL) return true;
    const Encoder &p = *e.before;
    if (!e.steps_early || c.whole || p.failed_wave != UINT_MAX || p.unsettled > 0 || p.lookup_failed)
        return false;
    const ColumnJob &b = e.before->cols[(size_t)(&c - e.cols.data())];
    return b.adds_over && !b.adding && !b.putting && b.err == 0 && b.next_put == b.chunks.size();
}

/* The next task that may run, the steps on the longest path first: adds (of
 * a chunk looked up, behind the ones before it), puts, then lookups: the first
 * chunk of every column, then the columns whose first chunk held the most new
 * values, so that their adds, one thread each, start while the other columns
 * are still looked up. */
static Task _f_pick_step(Encoder &e)
{
    for (ColumnJob &c : e.cols) {
        if (_f_stopped(e, c) || c.adds_over || c.adding || !_f_wave_may_add(e, c)) continue;
        if (!_f_steps_free(e, c)) continue;
        if (c.before >= 0 && !e.cols[c.before].added) continue;
        if (c.whole) {
            c.adding = true;
            return {TASK_WHOLE, &c, 0};
        }
        if (c.next_add < c.chunks.size() && c.chunks[c.next_add].looked_up) {
            c.adding = true;
            return {TASK_ADD, &c, c.next_add};
        }
    }
    for (ColumnJob &c : e.cols)
        if (!c.putting && c.err == 0 && c.next_put < c.next_add && !c.whole && _f_steps_free(e, c)) {
            c.putting = true;
            return {TASK_PUT, &c, c.next_put};
        }
    return Task();
}

#define DIRECT_TRIAL_PUTS 4096u /* ivals a column keeps by integer before it judges the table */
#define DIRECT_PUTS_PER_HIT 8u  /* the table pays when it answers a line per that many kept */

/* Whether the column's next lookup may make blocks of its dictionary's ivals
 * by integer: values that come back are kept for the lines that repeat them,
 * while values that seldom come back (a total per order, which its lines
 * repeat, but few other orders) would fill blocks that answer nothing. */
static bool _f_direct_pays(const ColumnJob &c)
{
    return c.direct_put < DIRECT_TRIAL_PUTS || c.direct_hit * DIRECT_PUTS_PER_HIT >= c.direct_put;
}

/* The room of a chunk's new values: those of the column's last chunk looked
 * up and a quarter more, no more than the chunk's lines */
static void _f_plan_room(const ColumnJob &c, Chunk &k)
{
    if (c.last_count == 0) return;
    const size_t count = std::min<size_t>(c.last_count + c.last_count / 4, k.end - k.first);
    k.room_count = count;
    k.room_raw = c.last_raw / c.last_count * count + count;
    k.room_keys = c.last_keys / c.last_count * count + count;
}

static Task _f_pick_lookup(Encoder &e)
{
    Task t;
    ColumnJob *best = NULL;
    for (ColumnJob &c : e.cols) {
        if (c.whole || c.adds_over || c.next_lookup >= c.chunks.size() || c.wave > e.failed_wave) continue;
        if (c.before >= 0 && !e.cols[c.before].added) continue;
        if (!best || (c.next_lookup == 0) > (best->next_lookup == 0) ||
            ((c.next_lookup == 0) == (best->next_lookup == 0) && c.weight > best->weight))
            best = &c;
    }
    if (best) {
        best->chunks[best->next_lookup].use_seen = _f_seen_pays(*best);
        best->chunks[best->next_lookup].direct_grows = _f_direct_pays(*best);
        _f_plan_room(*best, best->chunks[best->next_lookup]);
        t = {TASK_LOOKUP, best, best->next_lookup++};
    }
    return t;
}

static Task _f_pick(Encoder &e)
{
    Task t = _f_pick_step(e);
    return t.kind != TASK_NONE ? t : _f_pick_lookup(e);
}

static void _f_run(Encoder &e, Task &t, SeenTexts &seen, unsigned int *perr)
{
    ColumnJob &c = *t.col;
    switch (t.kind) {
        case TASK_LOOKUP:
            _f_lookup_chunk(c, c.chunks[t.chunk], seen);
            break;
        case TASK_ADD:
            *perr = _f_add_chunk(c, c.chunks[t.chunk]);
            if (*perr == 0) _f_size_accel(c, t.chunk);
            _f_filer_push(e.filer, c.ct->pind_val_to_ival, c.chunks[t.chunk]); /* a failed chunk's too */
            break;
        case TASK_PUT:
            *perr = _f_put_chunk(c, c.chunks[t.chunk]);
            break;
        case TASK_WHOLE:
            f_insert_filer_wait(e.filer, c.ct->pind_val_to_ival); /* it walks the trie */
            f_insert_column(&c.param);
            *perr = c.param.err_code;
            break;
        case TASK_NONE:
            break;
    }
}

static void _f_done(Encoder &e, Task &t, unsigned int err)
{
    ColumnJob &c = *t.col;
    switch (t.kind) {
        case TASK_LOOKUP:
            c.looked_up++;
            c.chunks[t.chunk].looked_up = true;
            e.unsettled--;
            e.lookup_failed |= c.chunks[t.chunk].err != 0;
            c.seen_asked += c.chunks[t.chunk].seen_asked;
            c.seen_hit += c.chunks[t.chunk].seen_hit;
            c.direct_put += c.chunks[t.chunk].direct_put;
            c.direct_hit += c.chunks[t.chunk].direct_hit;
            if (t.chunk == 0) c.weight = c.chunks[0].fresh.count() + 1;
            c.last_count = c.chunks[t.chunk].fresh.count();
            c.last_raw = c.chunks[t.chunk].fresh.raw.size();
            c.last_keys = c.chunks[t.chunk].fresh.keys.size();
            break;
        case TASK_ADD:
            c.adding = false;
            c.next_add++;
            if (err) {
                _f_fail(e, c, err);
            } else if (c.next_add == c.chunks.size()) {
                c.adds_over = true;
                _f_check_added(e, c);
            }
            break;
        case TASK_PUT:
            c.putting = false;
            c.next_put++;
            c.chunks[t.chunk] = Chunk(); /* added and put: its memory is needed no more */
            if (err) _f_fail(e, c, err);
            break;
        case TASK_WHOLE:
            c.adding = false;
            e.unsettled--;
            if (err) _f_fail(e, c, err);
            c.adds_over = true;
            _f_check_added(e, c);
            break;
        case TASK_NONE:
            break;
    }
}

static void _f_plan_ahead(Encoder &e);

/* the next piece is still to be looked up ahead: not parsed yet, or chunks of
 * it left */
static bool _f_ahead_unread(const Encoder &e)
{
    return e.ahead_wanted && (!e.ahead_parsed || (e.ahead && e.ahead_left > 0));
}

/* The task of a worker, and the encoder it belongs to: one of the piece's
 * own, else a lookup of the next piece while the piece still runs a step;
 * with INSERT_ENCODE_AHEAD_FIRST the piece's own wait until the next one is
 * looked up. Once the piece has nothing left, its round ends and the next
 * piece's lookups not taken yet go to its own round, where its adds start
 * beside them instead of after the last of them. */
static Task _f_pick_any(Encoder &e, Encoder **pof)
{
    if (e.ahead_parsed && e.ahead_tc && !e.ahead) _f_plan_ahead(e);
    const bool hold = INSERT_ENCODE_AHEAD_FIRST == QV_YES && _f_ahead_unread(e);
    Task t;
    if (!hold) t = _f_pick(e);
    *pof = &e;
    if (t.kind == TASK_NONE && e.ahead && (hold || e.running > 0)) {
        *pof = e.ahead.get();
        if (!hold) t = _f_pick_step(*e.ahead);
        if (t.kind != TASK_NONE) return t;
        t = _f_pick_lookup(*e.ahead);
        /* a later column's lookups, once its earlier column added its values here, are not counted */
        if (t.kind != TASK_NONE && t.col->before < 0) e.ahead_left--;
    }
    return t;
}

/* the piece has nothing left to run: its round ends once the lookups ahead
 * under way are over */
static bool _f_over(const Encoder &e)
{
    return e.running == 0 && !(INSERT_ENCODE_AHEAD_FIRST == QV_YES && _f_ahead_unread(e));
}

/* A worker that finished a task picks the next one itself; one that picked a
 * task wakes one sleeper, which picks the next or sleeps again, so that tasks
 * made ready by one step wake as many workers as they need, one at a time,
 * instead of every sleeper after every step. The last one out wakes them all. */
static void _f_work(Encoder &e, SeenTexts &seen)
{
    std::unique_lock<std::mutex> lock(e.m);
    for (;;) {
        Encoder *of = NULL;
        Task t = _f_pick_any(e, &of);
        if (t.kind == TASK_NONE) {
            if (_f_over(e)) break;
            e.cv.wait(lock);
            continue;
        }
        if (of == &e) e.running++;
        lock.unlock();
        e.cv.notify_one(); /* outside the lock: the woken worker does not wait for it */
        unsigned int err = 0;
        _f_run(*of, t, seen, &err);
        lock.lock();
        if (of == &e) e.running--;
        _f_done(*of, t, err);
        if (of != &e && INSERT_ENCODE_AHEAD_FIRST == QV_YES) e.cv.notify_all(); /* the held steps */
    }
    e.cv.notify_all();
}

/* ---------------------------------------------------------------- the team
 *
 * The statement's encoding threads, started at its first batch and ended with
 * it: each batch is a round that every thread of the team acknowledges, the
 * first `seats` of them working on it beside the statement's thread. A thread
 * keeps its seen table from batch to batch: the statement's dictionaries only
 * grow, so a text seen in a batch has the same ival in the next. */

struct InsertTeam;

struct TeamThread {
    InsertTeam *team = NULL;
    uint64_t done = 0; /* the last round it acknowledged */
    pthread_t thread;
};

struct InsertTeam {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::unique_ptr<TeamThread>> threads;
    bool closing = false;
    Encoder *job = NULL; /* the batch of the current round */
    uint64_t round = 0;  /* rounds handed out */
    unsigned int seats = 0, busy = 0;
    /* seats of the round that wait for the next piece's parse to end, and whether it has */
    unsigned int held = 0;
    bool parse_over = false;
    std::unique_ptr<SeenTexts> seen; /* the statement thread's */
    int64_t lines_expected = 0;      /* the source's lines from the next batch on, 0 unknown */
    unsigned int beside = 0;         /* threads that run beside the next batch's encoding */
    std::vector<std::unique_ptr<AccelSizing>> sized;  /* of the accelerators the statement sizes */
    std::vector<std::unique_ptr<DirectIvals>> direct; /* of the dictionaries the statement fills */
    std::unique_ptr<Encoder> ahead; /* the next piece, partly looked up in the round before */
    qv_carried_failure failure;     /* of the round's work, raised again by the statement's thread */
};

static void *_f_team_thread(void *arg)
{
    TeamThread &me = *(TeamThread *)arg;
    InsertTeam &team = *me.team;
    SeenTexts seen(true);
    std::unique_lock<std::mutex> lock(team.m);
    for (;;) {
        if (team.round == me.done) {
            if (team.closing) return NULL;
            team.cv.wait(lock);
            continue;
        }
        me.done = team.round;
        Encoder *e = team.job;
        while (team.seats == 0 && team.held > 0) team.cv.wait(lock);
        bool seated = team.seats > 0;
        if (seated) team.seats--;
        lock.unlock();
        if (seated) team.failure.run([e, &seen] { _f_work(*e, seen); });
        lock.lock();
        if (--team.busy == 0) team.cv.notify_all();
    }
}

InsertTeam *f_insert_team_new(void)
{
    return new InsertTeam();
}

/* the team grown to `helpers` threads, fewer when the system has no more;
 * between rounds */
static void _f_team_grow(InsertTeam &team, unsigned int helpers)
{
    if (!team.seen) team.seen = std::make_unique<SeenTexts>(true);
    while (team.threads.size() < helpers) {
        auto tt = std::make_unique<TeamThread>();
        tt->team = &team;
        tt->done = team.round; /* it joins from the next round on */
        int rc = pthread_create(&tt->thread, NULL, _f_team_thread, tt.get());
        if (rc != 0) {
            /* fewer threads do the same work */
            f_log_s("pthread_create (insert) returned an error, the statement goes on with fewer threads, "
                    "pthread_create error : %s",
                    strerror(rc), QV_LOG_GLOBAL, 10);
            break;
        }
        team.threads.push_back(std::move(tt));
    }
}

/* The batch encoded by the statement's thread and `helpers` threads of the
 * team, `held` more once the next piece is parsed: until then its reader's
 * threads keep their cores. */
static void _f_team_run(InsertTeam &team, Encoder &e, unsigned int helpers, unsigned int held)
{
    _f_team_grow(team, helpers + held);
    std::unique_lock<std::mutex> lock(team.m);
    team.job = &e;
    team.round++;
    team.seats = helpers + (team.parse_over ? held : 0);
    team.held = team.parse_over ? 0 : held;
    team.busy = (unsigned int)team.threads.size();
    team.cv.notify_all();
    lock.unlock();
    team.failure.run([&e, &team] { _f_work(e, *team.seen); }); /* the helpers work on e until they end */
    lock.lock();
    team.held = 0; /* nothing left to seat them for */
    team.cv.notify_all();
    while (team.busy > 0) team.cv.wait(lock);
    team.job = NULL;
    lock.unlock();
    team.failure.rethrow();
}

void f_insert_team_expect(InsertTeam *team, int64_t lines_from_here)
{
    team->lines_expected = lines_from_here;
}

void f_insert_team_beside(InsertTeam *team, unsigned int threads)
{
    team->beside = threads;
}

/* The columns that size their dictionary's accelerator in this batch: the
 * first column of each col_type, from the batch where the source's size is
 * known and its first two chunks are of the same size on, once a statement
 * per dictionary. */
static void _f_plan_sizing(Encoder &e, InsertTeam &team, int64_t lines)
{
    for (ColumnJob &c : e.cols) {
        INDEX *ind = c.ct->pind_val_to_ival;
        if (c.whole || c.before >= 0 || ind->accel == NULL) continue;
        auto known = std::find_if(team.sized.begin(), team.sized.end(),
                                  [ind](const std::unique_ptr<AccelSizing> &s) { return s->ind == ind; });
        if (known != team.sized.end()) {
            c.sizing = known->get();
            continue;
        }
        if (lines <= 0 || c.chunks.size() < 2) continue;
        if (c.chunks[0].end - c.chunks[0].first != c.chunks[1].end - c.chunks[1].first) continue;
        team.sized.push_back(std::make_unique<AccelSizing>());
        c.sizing = team.sized.back().get();
        c.sizing->ind = ind;
        c.sizing->lines = (uint64_t)lines;
    }
}

/* every column that the encoder looks up reads its dictionary's ivals by
 * integer, made at the first batch that meets the dictionary */
static void _f_plan_direct(Encoder &e, InsertTeam &team)
{
    for (ColumnJob &c : e.cols) {
        if (c.whole) continue;
        INDEX *ind = c.ct->pind_val_to_ival;
        auto known = std::find_if(team.direct.begin(), team.direct.end(),
                                  [ind](const std::unique_ptr<DirectIvals> &d) { return d->ind == ind; });
        if (known == team.direct.end()) {
            team.direct.push_back(std::make_unique<DirectIvals>(ind));
            known = team.direct.end() - 1;
        }
        c.direct = known->get();
    }
}

void f_insert_team_finish(InsertTeam *team)
{
    {
        std::lock_guard<std::mutex> lock(team->m);
        team->closing = true;
        team->cv.notify_all();
    }
    for (auto &tt : team->threads) pthread_join(tt->thread, NULL);
    delete team;
}

/* ---------------------------------------------------------------- set-up */

static unsigned int _f_chunk_lines(unsigned int line_loaded, unsigned int threads)
{
    if (INSERT_ENCODE_CHUNK_LINES > 0) return INSERT_ENCODE_CHUNK_LINES;
    unsigned int n = line_loaded / (threads * 4) + 1;
    return std::min(std::max(n, CHUNK_LINES_MIN), CHUNK_LINES_MAX);
}

/* every column of the table, in column order, with its wave and chunks */
static void _f_plan(Encoder &e, TABLE *t, unsigned int line_loaded, CELL_ARRAY_LIST *batch,
                    TABLE_CSV *file_fast, SQL_PARAM *p, unsigned int chunk_lines)
{
    e.cols.resize(t->col_count);
    for (unsigned int col = 0; col < t->col_count; col++) {
        ColumnJob &c = e.cols[col];
        c.param = {t, batch, line_loaded, col, 0, p, file_fast};
        c.ct = t->pcol_type_list[col];
        c.array = t->piline_to_ival_list[col];
        c.tag = (unsigned short)(col + 1);
        for (int b = (int)col - 1; b >= 0 && c.before < 0; b--)
            if (t->pcol_type_list[b] == c.ct) c.before = b;
        c.wave = c.before < 0 ? 0 : e.cols[c.before].wave + 1;
        if (e.wave_left.size() <= c.wave) e.wave_left.resize(c.wave + 1, 0);
        e.wave_left[c.wave]++;
        c.whole = c.ct->is_sparse_text == QV_YES || c.ct->pind_val_to_ival->use_hash == QV_YES ||
                  f_get_col_type_insert_pos(t, c.ct->col_type_name) >= 0;
        if (c.whole) {
            e.unsettled++;
            continue;
        }
        /* the chunk lookups run in parallel: give them the hash before they start */
        f_ind_accel_build(c.ct->pind_val_to_ival);
        for (unsigned int first = 0; first < line_loaded; first += chunk_lines) {
            c.chunks.emplace_back();
            Chunk &k = c.chunks.back();
            k.first = first;
            k.end = std::min(line_loaded, first + std::min(chunk_lines, line_loaded - first));
            if (file_fast) {
                k.ivals = file_fast->table_col_pos_to_iline_to_ival[col] + first;
            } else {
                k.own.resize(k.end - k.first);
                k.ivals = k.own.data();
            }
        }
        e.unsettled += (unsigned int)c.chunks.size();
        if (c.chunks.empty()) {
            c.adds_over = c.added = true;
            e.wave_left[c.wave]--;
        }
    }
}

/* the first error in wave order, as the column waves report it */
static unsigned int _f_first_error(const Encoder &e)
{
    const ColumnJob *first = NULL;
    for (const ColumnJob &c : e.cols)
        if (c.err && (!first || c.wave < first->wave)) first = &c;
    return first ? first->err : 0;
}

/* a batch's encoder, its columns planned */
static std::unique_ptr<Encoder> _f_encoder(TABLE *t, unsigned int line_loaded, CELL_ARRAY_LIST *batch,
                                           TABLE_CSV *file_fast, SQL_PARAM *p, InsertFiler *filer,
                                           InsertTeam *team, int64_t lines_expected)
{
    auto e = std::make_unique<Encoder>();
    e->filer = filer;
    e->team = team;
    e->table = t;
    e->p = p;
    e->file_fast = file_fast;
    _f_plan(*e, t, line_loaded, batch, file_fast, p, _f_chunk_lines(line_loaded, std::max(CPU_COUNT, 1u)));
    _f_plan_sizing(*e, *team, lines_expected);
    _f_plan_direct(*e, *team);
    return e;
}

/* every line of the piece's later columns (those the reader looks up) holds
 * an ival */
static bool _f_later_columns_found(const Encoder &a, const TABLE_CSV *tc)
{
    for (size_t col = 0; col < a.cols.size(); col++) {
        if (a.cols[col].before < 0) continue;
        const unsigned int *ivals = tc->table_col_pos_to_iline_to_ival[col];
        if (std::find(ivals, ivals + tc->line_count, IVAL_NOT_FOUND) != ivals + tc->line_count) return false;
    }
    return true;
}

/* The next piece planned, under the piece's lock, once its reader parsed it:
 * its lookups read the dictionaries beside the piece's adds, as the lookups of
 * one piece do; its columns add once theirs are over in the piece. */
static void _f_plan_ahead(Encoder &e)
{
    TABLE_CSV *tc = e.ahead_tc;
    e.ahead_tc = NULL;
    if (tc->line_count <= 0 || (uint64_t)tc->line_count > UINT_MAX) return;
    e.ahead =
        _f_encoder(e.table, (unsigned int)tc->line_count, NULL, tc, e.p, e.filer, e.team, e.ahead_lines);
    e.ahead->before = &e;
    e.ahead->steps_early = _f_later_columns_found(*e.ahead, tc);
    e.ahead_left = 0;
    for (const ColumnJob &c : e.ahead->cols)
        if (!c.whole && !c.adds_over && c.before < 0) e.ahead_left += (unsigned int)c.chunks.size();
}

/* the seats held for the parse's threads given to the round, once it is over */
static void _f_team_parse_over(InsertTeam &team)
{
    std::lock_guard<std::mutex> lock(team.m);
    team.parse_over = true;
    team.seats += team.held;
    team.held = 0;
    team.cv.notify_all();
}

/* the next piece's reader tells the piece's workers once it is parsed */
static void _f_watch_ahead(Encoder &e, CsvAhead *next)
{
    e.ahead_wanted = true;
    {
        std::lock_guard<std::mutex> lock(e.team->m);
        e.team->parse_over = false;
    }
    next->watch([&e](TABLE_CSV *tc, int64_t lines) {
        {
            std::lock_guard<std::mutex> lock(e.m);
            e.ahead_parsed = true;
            e.ahead_tc = tc;
            e.ahead_lines = lines;
        }
        e.cv.notify_all();
        _f_team_parse_over(*e.team);
    });
}

/* The encoding threads of a batch of `tasks` tasks. A dictionary's keys enter
 * its trie on one thread, which is the statement's last to end when they come
 * faster than it files them (the biggest dictionaries of a fact table), while
 * the encoders have time to spare: the lines still filing and the threads
 * that run beside the batch (`beside`) keep a core each (half of them at
 * most) instead of taking turns with the encoders; the cores of the latter
 * go to encoders once they end. */
static unsigned int _f_encode_threads(unsigned int filing, size_t tasks, unsigned int beside)
{
    const unsigned int cores = std::max(CPU_COUNT, 1u);
    const unsigned int others = std::min(filing + beside, cores / 2);
    return (unsigned int)std::min<size_t>(cores - others, std::max<size_t>(tasks, 1));
}

unsigned int f_insert_encode(TABLE *ptable, unsigned int line_loaded, CELL_ARRAY_LIST *batch,
                             TABLE_CSV *file_fast, SQL_PARAM *p, InsertFiler *filer, InsertTeam *team,
                             CsvAhead *next)
{
    QV_ASSERT(filer != NULL && team != NULL);
    const int64_t lines_expected = team->lines_expected;
    const unsigned int beside = team->beside;
    team->lines_expected = 0;
    team->beside = 0;
    std::unique_ptr<Encoder> ahead = std::move(team->ahead);
    std::unique_ptr<Encoder> made;
    if (ahead && file_fast != NULL && ahead->file_fast == file_fast)
        made = std::move(ahead);
    else
        made = _f_encoder(ptable, line_loaded, batch, file_fast, p, filer, team, lines_expected);
    ahead.reset();
    Encoder &e = *made;
    size_t tasks = 0;
    for (ColumnJob &c : e.cols) tasks += c.whole ? 1 : c.chunks.size();
    const unsigned int filing = _f_filer_busy_lines(filer);
    const unsigned int threads = _f_encode_threads(filing, tasks, beside);
    const unsigned int held = next ? _f_encode_threads(filing, tasks, 0) - threads : 0;
    /* the waves still order the columns that share a col_type */
    std::vector<int> wave_columns(e.wave_left.size(), 0);
    for (ColumnJob &c : e.cols) wave_columns[c.wave]++;
    for (int columns : wave_columns) f_log("running %s insert threads", columns, QV_LOG_INSERT, 10);
    f_log("  -> encoding on %s threads", (int)threads, QV_LOG_INSERT, 10);
    if (held > 0) f_log("  -> %s more once the next piece is parsed", (int)held, QV_LOG_INSERT, 10);
    if (next) _f_watch_ahead(e, next);
    _f_team_run(*team, e, threads - 1, held);
    if (next) next->watch(nullptr); /* the workers are gone: nobody to tell any more */
    const unsigned int err = _f_first_error(e);
    if (err == 0) team->ahead = std::move(e.ahead); /* a failed piece drops the next */
    if (team->ahead) team->ahead->before = NULL;
    return err;
}

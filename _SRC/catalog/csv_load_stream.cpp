/* The insert's reader of a whole CSV file, a piece at a time. A first pass cuts
 * the file in pieces of about CSV_PIECE_BYTES (each behind a line end), counts
 * their lines and checks the field count of every line, so that a bad line
 * still fails the insert before any line is inserted; the second reads the pieces again and hands each one,
 * parsed as the whole-file reader does, to the insert, which looks up and
 * encodes it while the next one is read and parsed, and looks the next one up
 * in the threads that the piece's last adds leave idle. The memory is that of two
 * pieces whatever the file's size, and the ivals, arrays and dictionaries are
 * those of one load of the whole file: values are added in line order, piece
 * after piece.
 * Only a column whose col_type an earlier column of the table shares would
 * number its new values in another order (in one load they come after every
 * value of the earlier column): once such a column meets a value its
 * dictionary lacks, the rest of the file goes as one piece. Quoted fields
 * (which may hold line ends) and files with bad lines go to the whole-file
 * reader, which gives their messages and drops the lines of SKIP_LINE_KO. */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "catalog/csv_int.h"

unsigned int CSV_PIECE_BYTES = 64u << 20;

/* threads that read and parse the next piece while the encoder, on every
 * core, encodes the one before: more would only take turns with it */
static unsigned int _f_background_parts(void)
{
    return std::max(CPU_COUNT / 4, 1u);
}

/* bytes [pos, pos + len) of the file; the last piece is parsed with a line
 * feed behind it */
struct CsvPiece {
    int64_t pos = 0, len = 0;
    bool last = false;
    int64_t lines = 0;
    int64_t parse_len() const { return len + (last ? 1 : 0); }
};

struct PieceReader {
    const char *path = NULL;
    int fd = -1;
    bool owns_fd = true;
    int64_t size = 0;
    char *buf = NULL;
    int64_t room = 0;    /* bytes of buf, its extra line feed not counted */
    CsvSpareLists spare; /* the lists of the piece it read before */

    PieceReader() = default;
    PieceReader(const PieceReader &) = delete;
    PieceReader &operator=(const PieceReader &) = delete;
    ~PieceReader()
    {
        if (fd >= 0 && owns_fd) close(fd);
        free(buf);
    }
    /* a second reader of the same file, with a buffer of its own */
    void twin_of(const PieceReader &r)
    {
        path = r.path;
        fd = r.fd;
        owns_fd = false;
        size = r.size;
    }
};

/* The threads that parse a piece beside the encoding of the one before it: a
 * quarter of the cores, except for a reader's first piece (the file's second,
 * read by the second reader), whose buffer and lists are new memory that the
 * parse faults in: on a quarter of the cores that took longer than the first
 * piece's encoding, which then waited for it. 0: every core. */
static unsigned int _f_parse_parts(const PieceReader &r)
{
    return r.buf == NULL ? 0 : _f_background_parts();
}

/* 0, or 58 for a file that is missing or no regular file */
static unsigned int _f_open(PieceReader &r, const char *path)
{
    r.path = path;
    r.fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (r.fd < 0 || fstat(r.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        f_log_s("%s -> file not found", path, QV_LOG_GLOBAL, 10);
        return QV_ERR_FILE_UNREADABLE;
    }
    r.size = (int64_t)st.st_size;
    f_log_s("FILE : %s", path, QV_LOG_GLOBAL, 10);
    f_csv_log_num("  -> loading %s MBytes", r.size / 1000000, QV_LOG_GLOBAL);
    return 0;
}

/* len bytes at pos into the buffer, read on parts_max threads at most (0:
 * CPU_COUNT); false (logged) on a short read. The buffer is kept for the next
 * pieces, a little longer than asked: pieces end behind a line end, each a few
 * bytes longer or shorter than the one before, and a new buffer would fault
 * in its pages again. */
static bool _f_read_at(PieceReader &r, int64_t pos, int64_t len, unsigned int parts_max = 0)
{
    if (!r.buf || len > r.room) {
        free(r.buf);
        const int64_t room = len + len / 64;
        r.buf = (char *)malloc((size_t)room + 1);
        if (!r.buf) f_error(QV_LOG_GLOBAL, QV_ERR_OUT_OF_MEMORY);
        r.room = room;
    }
    unsigned int parts = f_csv_parts(len, parts_max);
    std::vector<char> ok(parts, 1);
    qv_on_threads(parts, [&](unsigned int p) {
        int64_t from = len * p / parts, to = len * (p + 1) / parts;
        while (from < to) {
            ssize_t got = pread(r.fd, r.buf + from, (size_t)(to - from), pos + from);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                ok[p] = 0;
                return;
            }
            from += got;
        }
    });
    if (std::find(ok.begin(), ok.end(), 0) == ok.end()) return true;
    f_log_s("%s -> read error", r.path, QV_LOG_GLOBAL, 10);
    return false;
}

/* the piece at pos, read: CSV_PIECE_BYTES at most (more for a longer line),
 * cut behind its last line end; false on a read error */
static bool _f_read_piece(PieceReader &r, int64_t pos, CsvPiece &piece)
{
    pos = std::min(pos, r.size);
    for (int64_t want = std::max(CSV_PIECE_BYTES, 1u);; want *= 2) {
        int64_t len = std::min(want, r.size - pos);
        if (!_f_read_at(r, pos, len)) return false;
        piece.pos = pos;
        piece.last = pos + len == r.size;
        if (piece.last) {
            r.buf[len] = '\n';
            piece.len = len;
            return true;
        }
        int64_t end = len;
        while (end > 0 && !csv_is_eol(r.buf[end - 1])) end--;
        piece.len = end;
        if (end > 0) return true;
    }
}

/* the header from the file's first line that is not blank; the start of the
 * data lines behind pdata_pos; 0 or the error */
static unsigned int _f_read_header(PieceReader &r, CsvParse &head, int64_t *pdata_pos)
{
    CsvPiece piece;
    if (!_f_read_piece(r, 0, piece)) return QV_ERR_FILE_UNREADABLE;
    int64_t skip = piece.len >= UTF8_BOM_LEN && memcmp(r.buf, UTF8_BOM, UTF8_BOM_LEN) == 0 ? UTF8_BOM_LEN : 0;
    for (;;) {
        head.buffer = r.buf + skip;
        int64_t data_start = 0;
        unsigned int err = f_csv_parse_header(head, piece.parse_len() - skip, &data_start);
        if (err) return err;
        *pdata_pos = piece.pos + skip + data_start;
        if (head.header_done || piece.last) return f_csv_check_header(head);
        /* only blank lines so far */
        skip = 0;
        if (!_f_read_piece(r, piece.pos + piece.len, piece)) return QV_ERR_FILE_UNREADABLE;
    }
}

/* the first line start at or after pos (pos > 0: behind a line end at pos -
 * 1 or later), or the file's size; false on a read error */
static bool _f_line_start_at(PieceReader &r, int64_t pos, int64_t *pstart)
{
    char window[4096];
    for (int64_t at = pos - 1; at < r.size;) {
        ssize_t got = pread(r.fd, window, (size_t)std::min<int64_t>(sizeof window, r.size - at), at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        for (ssize_t i = 0; i < got; i++)
            if (csv_is_eol(window[i])) {
                *pstart = at + i + 1;
                return true;
            }
        at += got;
    }
    *pstart = r.size;
    return true;
}

/* the pieces from pos on: each starts a line and ends behind the first line
 * end from CSV_PIECE_BYTES on (or at the file's end) */
static bool _f_cut_at_lines(PieceReader &r, int64_t pos, std::vector<CsvPiece> &pieces)
{
    const int64_t step = std::max(CSV_PIECE_BYTES, 1u);
    while (pos < r.size) {
        int64_t end = r.size;
        if (r.size - pos > step && !_f_line_start_at(r, pos + step, &end)) return false;
        CsvPiece piece;
        piece.pos = pos;
        piece.len = end - pos;
        piece.last = end == r.size;
        pieces.push_back(piece);
        pos = end;
    }
    return true;
}

/* a slice of a piece that the first pass reads and scans */
struct CsvCountSlice {
    int64_t from, to;
    CsvRun run;
    bool ok = true;
};

#define CSV_COUNT_READ_BYTES (256u << 10) /* read at a time: stays in the core's cache */

/* the slice's bytes read a buffer at a time and scanned */
static void _f_count_slice(PieceReader &r, CsvCountSlice &s, std::vector<char> &buf, size_t wanted)
{
    for (int64_t at = s.from; at < s.to;) {
        ssize_t got = pread(r.fd, buf.data(), (size_t)std::min<int64_t>((int64_t)buf.size(), s.to - at), at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            s.ok = false;
            return;
        }
        f_csv_count_scan(s.run, buf.data(), (size_t)got, FILE_SEPARATOR, wanted);
        at += got;
    }
}

/* The first pass: the pieces from pos on with their line counts, their
 * slices read and scanned on all cores, with no wait between pieces; false
 * when a line has another field count than the header (or on a read error,
 * with 58). */
static bool _f_cut_pieces(PieceReader &r, CsvParse &head, int64_t pos, std::vector<CsvPiece> &pieces,
                          unsigned int *perr_code)
{
    if (!_f_cut_at_lines(r, pos, pieces)) {
        *perr_code = QV_ERR_FILE_UNREADABLE;
        return false;
    }
    std::vector<CsvCountSlice> slices;
    std::vector<size_t> first(pieces.size() + 1, 0);
    for (size_t k = 0; k < pieces.size(); k++) {
        first[k] = slices.size();
        const int64_t len = pieces[k].len;
        const unsigned int parts = f_csv_parts(len);
        for (unsigned int p = 0; p < parts; p++)
            slices.push_back({pieces[k].pos + len * p / parts, pieces[k].pos + len * (p + 1) / parts, {}, true});
    }
    first[pieces.size()] = slices.size();
    const size_t wanted = head.header.size();
    std::atomic<size_t> next{0};
    qv_on_threads(f_csv_parts(r.size - pos), [&](unsigned int) {
        std::vector<char> buf(CSV_COUNT_READ_BYTES);
        for (size_t i; (i = next.fetch_add(1)) < slices.size();) _f_count_slice(r, slices[i], buf, wanted);
    });
    for (size_t k = 0; k < pieces.size(); k++) {
        CsvRun run;
        for (size_t i = first[k]; i < first[k + 1]; i++) {
            if (!slices[i].ok) {
                f_log_s("%s -> read error", r.path, QV_LOG_GLOBAL, 10);
                *perr_code = QV_ERR_FILE_UNREADABLE;
                return false;
            }
            f_csv_run_join(run, slices[i].run, wanted);
        }
        bool bad = false;
        pieces[k].lines = f_csv_run_lines(run, pieces[k].last, wanted, &bad);
        if (bad) return false;
    }
    return true;
}

/* the columns whose col_type an earlier column of the table shares */
static std::vector<unsigned int> _f_later_columns(TABLE *t)
{
    std::vector<unsigned int> later;
    for (unsigned int c = 1; c < t->col_count; c++)
        for (unsigned int b = 0; b < c; b++)
            if (t->pcol_type_list[b] == t->pcol_type_list[c]) {
                later.push_back(c);
                break;
            }
    return later;
}

/* One piece read and parsed into a record, no column looked up yet, on
 * parts_max threads at most (0: every core); NULL with 58, or 63 when the
 * file changed since the first pass. */
static TABLE_CSV *_f_parse_piece(PieceReader &r, const CsvParse &head, const CsvPiece &piece,
                                 unsigned int log_missing, unsigned int *perr_code, unsigned int parts_max = 0)
{
    if (!_f_read_at(r, piece.pos, piece.len, parts_max)) {
        *perr_code = QV_ERR_FILE_UNREADABLE;
        return NULL;
    }
    if (piece.last) r.buf[piece.len] = '\n';
    CsvParse cp;
    cp.path = head.path;
    cp.ptable = head.ptable;
    cp.buffer = r.buf;
    cp.header = head.header;
    cp.header_done = true;
    cp.spare = &r.spare;
    cp.parts_max = parts_max;
    cp.estimate = std::max<int64_t>(piece.lines, 1);
    f_csv_make_line_lists(cp);
    if (!f_csv_parse_lines(cp, 0, piece.parse_len()) || cp.lines != piece.lines) {
        f_log_s("%s -> parse error", head.path, QV_LOG_GLOBAL, 10);
        *perr_code = 63;
        return NULL;
    }
    TABLE_CSV *tc = f_csv_columns(cp, log_missing);
    r.spare.release(); /* lists of another size, not kept beside this piece */
    for (unsigned int c = 0; c < cp.ptable->col_count; c++) {
        unsigned int *ivals = tc->table_col_pos_to_iline_to_ival[c];
        std::fill(ivals, ivals + tc->line_count, IVAL_NOT_FOUND);
    }
    return tc;
}

/* The piece parsed, then its later columns looked up: the encoder looks up
 * the others itself. Their lookup reads the dictionaries as the pieces before
 * left them. */
static TABLE_CSV *_f_load_piece(PieceReader &r, const CsvParse &head, const CsvPiece &piece,
                                unsigned int log_missing, const std::vector<unsigned int> &later,
                                unsigned int *perr_code)
{
    TABLE_CSV *tc = _f_parse_piece(r, head, piece, log_missing, perr_code);
    if (tc && !later.empty()) f_csv_lookup_ivals(tc, head.ptable, later);
    return tc;
}

/* the parse of the next piece, on a thread of its own while the insert
 * encodes the piece before */
struct NextPiece {
    std::thread thread;
    TABLE_CSV *tc = NULL;
    unsigned int err = 0;
    bool started = false;
    CsvAhead ahead; /* told when the parse is over */
    qv_carried_failure failure; /* of the parse, raised again by take */

    void start(PieceReader &r, const CsvParse &head, const CsvPiece &piece, int64_t lines_from_here,
               const std::vector<unsigned int> &later)
    {
        started = true;
        err = 0;
        ahead.expect(lines_from_here);
        const unsigned int parts = _f_parse_parts(r);
        try {
            thread = std::thread([this, &r, &head, &piece, parts, &later] {
                failure.run([&] {
                    tc = _f_parse_piece(r, head, piece, QV_NO, &err, parts);
                    /* while the piece before adds values: take() asks again for those missing */
                    if (tc && !later.empty())
                        f_csv_lookup_ivals(tc, head.ptable, later, _f_background_parts());
                });
                ahead.done(tc);
            });
        } catch (const std::system_error &) {
            tc = _f_parse_piece(r, head, piece, QV_NO, &err); /* no thread: parsed here */
            ahead.done(tc);
        }
    }
    /* the parsed piece, or NULL with err */
    TABLE_CSV *take()
    {
        if (thread.joinable()) thread.join();
        started = false;
        TABLE_CSV *out = tc;
        tc = NULL;
        failure.rethrow();
        return out;
    }
    ~NextPiece()
    {
        if (thread.joinable()) thread.join();
        if (started && tc) fn_table_csv_free(tc);
    }
};

/* a later column meets a value its dictionary lacks */
static bool _f_later_column_adds(const TABLE_CSV *tc, const std::vector<unsigned int> &later)
{
    for (unsigned int c : later) {
        const unsigned int *ivals = tc->table_col_pos_to_iline_to_ival[c];
        if (std::find(ivals, ivals + tc->line_count, IVAL_NOT_FOUND) != ivals + tc->line_count) return true;
    }
    return false;
}

/* The second pass: piece after piece through fn, each one parsed while the
 * one before is encoded, by two readers in turn; 0 or the first error. */
static unsigned int _f_insert_pieces(PieceReader &r, const CsvParse &head, std::vector<CsvPiece> &pieces,
                                     const CsvPieceFn &fn)
{
    const std::vector<unsigned int> later = _f_later_columns(head.ptable);
    PieceReader twin;
    twin.twin_of(r);
    PieceReader *readers[2] = {&r, &twin};
    NextPiece next;
    int64_t lines_from_here = 0; /* the pieces' lines from piece k on; a merge of the rest keeps it */
    for (const CsvPiece &piece : pieces) lines_from_here += piece.lines;
    for (size_t k = 0; k < pieces.size(); k++) {
        unsigned int err = 0;
        PieceReader &rk = *readers[k % 2];
        unsigned int log_missing = k == 0 ? QV_YES : QV_NO;
        TABLE_CSV *tc = NULL;
        if (k == 0) {
            tc = _f_parse_piece(rk, head, pieces[k], log_missing, &err);
        } else {
            tc = next.take();
            err = next.err;
        }
        /* The reader of a later piece looked its later columns up while the
         * piece before added values: they are looked up again here only when
         * some value was missing then, as the dictionaries are now. */
        if (tc && !later.empty() && (k == 0 || _f_later_column_adds(tc, later)))
            f_csv_lookup_ivals(tc, head.ptable, later);
        if (tc && !pieces[k].last && _f_later_column_adds(tc, later)) {
            CsvPiece rest = pieces[k];
            rest.len = r.size - rest.pos;
            rest.last = true;
            for (size_t j = k + 1; j < pieces.size(); j++) rest.lines += pieces[j].lines;
            pieces.resize(k + 1);
            pieces[k] = rest;
            /* the piece is freed once the rest is read, so that the rest never
             * takes its address: the encoder's look-ahead of the piece is not
             * the rest's */
            TABLE_CSV *whole_rest = _f_load_piece(rk, head, rest, log_missing, later, &err);
            fn_table_csv_free(tc);
            tc = whole_rest;
        }
        if (!tc) return err;
        CsvAhead *ahead = NULL;
        unsigned int parse_threads = 0;
        if (!pieces[k].last) {
            next.start(*readers[(k + 1) % 2], head, pieces[k + 1], lines_from_here - pieces[k].lines, later);
            ahead = &next.ahead;
            parse_threads = _f_background_parts();
        }
        err = fn(tc, lines_from_here, ahead, parse_threads);
        lines_from_here -= pieces[k].lines;
        if (err || pieces[k].last)
            fn_table_csv_free(tc);
        else
            rk.spare.keep_and_free(tc, head.ptable->col_count);
        if (err) return err;
    }
    return 0;
}

/* the whole-file reader's load through fn */
static unsigned int _f_insert_whole(TABLE *t, const char *path, const CsvPieceFn &fn)
{
    unsigned int err = 0;
    TABLE_CSV *tc = f_table_csv_init_path(t, path, &err);
    if (!tc) return err != 0 ? err : 131; /* a reader that failed never answers success */
    err = fn(tc, tc->line_count, NULL, 0);
    fn_table_csv_free(tc);
    return err;
}

unsigned int f_table_csv_insert(TABLE *ptable, const char *path, const CsvPieceFn &fn)
{
    if (ESCAPE_SEPARATOR_INSIDE_DOUBLE_QUOTE == QV_YES || csv_is_eol(FILE_SEPARATOR))
        return _f_insert_whole(ptable, path, fn);
    time_t start = time(NULL);
    PieceReader r;
    unsigned int err = _f_open(r, path);
    CsvParse head;
    head.path = path;
    head.ptable = ptable;
    head.estimate = 1;
    int64_t data_pos = 0;
    if (!err) err = _f_read_header(r, head, &data_pos);
    if (err) return err;
    std::vector<CsvPiece> pieces;
    if (!_f_cut_pieces(r, head, data_pos, pieces, &err)) return err ? err : _f_insert_whole(ptable, path, fn);
    int64_t lines = 0;
    for (const CsvPiece &piece : pieces) lines += piece.lines;
    f_csv_log_num("  -> #lines found %s", lines, QV_LOG_GLOBAL);
    f_csv_log_num("  -> pieces %s", (int64_t)pieces.size(), QV_LOG_GLOBAL);
    err = _f_insert_pieces(r, head, pieces, fn);
    if (err) return err;
    f_csv_log_num("  -> line count %s", lines, QV_LOG_GLOBAL);
    f_log("  -> elapsed : %s sec", (int)(time(NULL) - start), QV_LOG_REFRESH, 10);
    return 0;
}

/* The whole-file CSV parse as pieces the insert's reader by pieces also runs
 * (csv_load_whole.cpp, csv_load_stream.cpp): the parse record, the header, the
 * parallel line count and fill, the table columns and the lookups. */
#ifndef QV_CSV_INT_H
#define QV_CSV_INT_H

#ifdef __AVX2__
#include <immintrin.h>
#endif

#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "catalog/insert_int.h"

/* Per-line lists of a piece kept for the next piece of the same file: the next
 * one's lists take their room, whose pages are already mapped, instead of
 * fresh memory that every first touch of a page must fault in and zero. */
struct CsvSpareLists {
    std::vector<std::pair<void *, size_t>> kept;  /* block, bytes */
    std::unordered_map<void *, size_t> room;       /* bytes of each block it handed out */
    CsvSpareLists() = default;
    CsvSpareLists(const CsvSpareLists &) = delete;
    CsvSpareLists &operator=(const CsvSpareLists &) = delete;
    ~CsvSpareLists() { release(); }
    /* a kept list of size bytes or somewhat more, else new room (malloc) */
    void *take(size_t size);
    /* the lists no piece took */
    void release()
    {
        for (auto &k : kept) {
            room.erase(k.first);
            free(k.first);
        }
        kept.clear();
    }
    /* the record released, its per-line lists kept */
    void keep_and_free(TABLE_CSV *tc, unsigned int col_count);
};

/* the parse of one buffer: header names, and per file column the text of each
 * kept data line */
struct CsvParse {
    const char *path;
    TABLE *ptable;
    char *buffer;
    int64_t estimate; /* room of each file column, in lines */
    std::vector<std::string> header;
    std::vector<char **> file_cols;
    int64_t lines = 0;   /* data lines kept */
    int64_t ko = 0;      /* data lines dropped (SKIP_LINE_KO) */
    int64_t line_no = 1; /* number in the file of the current line, header counted */
    bool header_done = false;
    CsvSpareLists *spare = NULL; /* where the per-line lists are taken from, when set */
    unsigned int parts_max = 0;  /* threads of its parallel passes at most; 0: CPU_COUNT */

    ~CsvParse()
    {
        for (char **col : file_cols) free(col);
    }
};

/* a part of a parallel pass: it starts a line, its last line-end run included */
struct CsvPart {
    int64_t from = 0, to = 0;
    int64_t lines = 0;
    bool bad = false;
};

/* What a run of bytes says of the lines it touches, when it need not start
 * one: the line it ends (head, the bytes before its first line end), the
 * whole lines after (count, and whether one has another field count than the
 * header) and the line it leaves open (tail). Before its first line end
 * (any_eol false) the bytes are all tail. */
struct CsvRun {
    bool any_eol = false;
    bool head_in = false; /* the head holds a byte that is no line end */
    int64_t head_seps = 0;
    int64_t lines = 0;
    bool bad = false;
    bool tail_in = false;
    int64_t tail_seps = 0;
};

/* the n bytes at buf appended to run r */
void f_csv_count_scan(CsvRun &r, const char *buf, size_t n, char sep, size_t wanted);
/* run b, which follows run a, joined into a */
void f_csv_run_join(CsvRun &a, const CsvRun &b, size_t wanted);
/* the lines of a run that starts a line, the open tail counted when the run
 * ends the file (to_end); *pbad when one has another field count */
int64_t f_csv_run_lines(const CsvRun &r, bool to_end, size_t wanted, bool *pbad);

static inline int csv_is_eol(char c)
{
    return (c == '\r') | (c == '\n');
}

/* bit k set where the k-th of the 64 bytes at p is c */
static inline uint64_t csv_bits(const char *p, char c)
{
#ifdef __AVX2__
    const __m256i v = _mm256_set1_epi8(c);
    const uint32_t lo = (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i *)p), v));
    const uint32_t hi =
        (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i *)(p + 32)), v));
    return (uint64_t)hi << 32 | lo;
#else
    uint64_t bits = 0;
    for (unsigned int k = 0; k < 64; k++) bits |= (uint64_t)(p[k] == c) << k;
    return bits;
#endif
}

/* the line ends among 64 bytes: carriage returns and line feeds */
struct CsvEols {
    static uint64_t at(const char *p) { return csv_bits(p, '\r') | csv_bits(p, '\n'); }
};

/* Runs fn(at, ends, seps) on [from, to) 64 bytes at a time: the bits of the
 * line ends (Ends::at) and separators among the bytes from at, none set at
 * `to` or behind it. */
template <class Ends, class Fn> static void csv_each_block(const char *buf, int64_t from, int64_t to, char sep, Fn fn)
{
    for (int64_t at = from; at < to; at += 64) {
        const char *p = buf + at;
        char tail[64];
        if (to - at < 64) { /* the rest behind a byte that is neither */
            memset(tail, sep == 'x' ? 'y' : 'x', sizeof tail);
            memcpy(tail, p, (size_t)(to - at));
            p = tail;
        }
        fn(at, Ends::at(p), csv_bits(p, sep));
    }
}

/* Splits [from, to) of buf in place: separators and line ends (Ends) become
 * NUL and a run of line ends ends one line; field(text, ends_line) for each
 * field in order. The start of a last field that runs on to `to`, or -1. */
template <class Ends, class Field> static int64_t csv_split(char *buf, int64_t from, int64_t to, char sep, Field field)
{
    int64_t field_start = from, last = from - 1; /* the last separator or line end */
    bool prev_end = true; /* line ends before the first line are a run too */
    csv_each_block<Ends>(buf, from, to, sep, [&](int64_t at, uint64_t ends, uint64_t seps) {
        for (uint64_t both = ends | seps; both; both &= both - 1) {
            const unsigned int k = (unsigned int)__builtin_ctzll(both);
            const int64_t i = at + k;
            const bool end = (ends >> k) & 1;
            if (i > last + 1) prev_end = false; /* bytes of a field between */
            last = i;
            buf[i] = '\0';
            if (end && prev_end) {
                field_start = i + 1;
                continue;
            }
            field(buf + field_start, end);
            field_start = i + 1;
            prev_end = end;
        }
    });
    if (to > last + 1) prev_end = false;
    return prev_end ? -1 : field_start;
}

/* the parts a pass over n bytes is cut in: CPU_COUNT, fewer for a small buffer,
 * at most parts_max when that is not 0 */
unsigned int f_csv_parts(int64_t n, unsigned int parts_max = 0);
/* the file columns' line lists, cp.estimate lines each */
void f_csv_make_line_lists(CsvParse &cp);

/* the header line alone, from the buffer's start: its names, and behind
 * pdata_start the start of the first data line; 0 or 63 */
unsigned int f_csv_parse_header(CsvParse &cp, int64_t n, int64_t *pdata_start);
/* the data lines of [from, n) counted and their field counts checked on all
 * cores (cp.parts_max at most); false when a line has another field count than the header */
bool f_csv_count_lines(const CsvParse &cp, int64_t from, int64_t n, std::vector<CsvPart> &parts,
                       int64_t *plines);
/* the data lines of [from, n) parsed on all cores into the file columns;
 * false when a line is bad or they do not fit */
bool f_csv_parse_lines(CsvParse &cp, int64_t from, int64_t n);
/* 0 when the header names a column of the table, else 25 or 26 */
unsigned int f_csv_check_header(const CsvParse &cp);
/* per table column its file column or its default text; the file columns move
 * into the record. log_missing QV_YES: the columns the file lacks are logged */
TABLE_CSV *f_csv_columns(CsvParse &cp, unsigned int log_missing);
/* every value of the columns cols looked up read-only on threads_max threads
 * at most (0: CPU_COUNT) */
void f_csv_lookup_ivals(TABLE_CSV *tc, TABLE *t, const std::vector<unsigned int> &cols,
                        unsigned int threads_max = 0);
/* The batch reader's next whole lines in the field reader's block, at most
 * max_lines, parsed on all cores into the batch from first_line on; the reader
 * moves behind them. *pgot 0 when the field reader must read the next line
 * itself (quoting, a bad line, no whole line in the block, one thread). 0 or
 * the error of a cell array put. */
unsigned int f_csv_batch_lines(TABLE *ptable, MY_FILE *pmf, CELL_ARRAY_LIST *batch, unsigned int first_line,
                               unsigned int max_lines, unsigned int *pgot);
/* a message with a 64-bit number */
void f_csv_log_num(const char *txt, int64_t n, unsigned int log_id);

#endif

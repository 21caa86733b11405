/* The line count of the insert's first pass over a file, made on slices of
 * bytes that need not start a line: each slice is read into a small buffer
 * that stays in the core's cache and scanned for line ends and separators
 * 64 bytes at a time; slices side by side then join into the count of the
 * lines they hold (CsvRun: the bytes before a slice's first line end belong
 * to the line the slice before left open). */
#include <algorithm>

#include "catalog/csv_int.h"

/* the line that ends here: counted when it holds a byte that is no line end */
static inline void _f_run_end_line(CsvRun &r, size_t wanted)
{
    if (!r.any_eol) {
        r.any_eol = true;
        r.head_in = r.tail_in;
        r.head_seps = r.tail_seps;
    } else if (r.tail_in) {
        r.lines++;
        r.bad |= (size_t)r.tail_seps + 1 != wanted;
    }
    r.tail_in = false;
    r.tail_seps = 0;
}

/* bytes [from, to) of a 64-byte block, none a line end */
static inline void _f_run_bytes(CsvRun &r, uint64_t seps, unsigned int from, unsigned int to)
{
    if (from >= to) return;
    const uint64_t span = (to == 64 ? ~0ull : (1ull << to) - 1) & ~((1ull << from) - 1);
    r.tail_in = true;
    r.tail_seps += __builtin_popcountll(seps & span);
}

void f_csv_count_scan(CsvRun &r, const char *buf, size_t n, char sep, size_t wanted)
{
    csv_each_block<CsvEols>(buf, 0, (int64_t)n, sep, [&](int64_t at, uint64_t ends, uint64_t seps) {
        unsigned int from = 0;
        for (; ends; ends &= ends - 1) {
            unsigned int q = (unsigned int)__builtin_ctzll(ends);
            _f_run_bytes(r, seps, from, q);
            _f_run_end_line(r, wanted);
            from = q + 1;
        }
        _f_run_bytes(r, seps, from, (unsigned int)std::min<int64_t>(64, (int64_t)n - at)); /* not the padding */
    });
}

void f_csv_run_join(CsvRun &a, const CsvRun &b, size_t wanted)
{
    if (!b.any_eol) {
        a.tail_in |= b.tail_in;
        a.tail_seps += b.tail_seps;
        return;
    }
    if (!a.any_eol) {
        a.head_in = a.tail_in || b.head_in;
        a.head_seps = a.tail_seps + b.head_seps;
        a.any_eol = true;
    } else if (a.tail_in || b.head_in) {
        a.lines++;
        a.bad |= (size_t)(a.tail_seps + b.head_seps) + 1 != wanted;
    }
    a.lines += b.lines;
    a.bad |= b.bad;
    a.tail_in = b.tail_in;
    a.tail_seps = b.tail_seps;
}

int64_t f_csv_run_lines(const CsvRun &r, bool to_end, size_t wanted, bool *pbad)
{
    int64_t lines = r.lines;
    bool bad = r.bad;
    if (r.any_eol && r.head_in) {
        lines++;
        bad |= (size_t)r.head_seps + 1 != wanted;
    }
    if (to_end && r.tail_in) { /* a last line with no line end */
        lines++;
        bad |= (size_t)r.tail_seps + 1 != wanted;
    }
    *pbad = bad;
    return lines;
}

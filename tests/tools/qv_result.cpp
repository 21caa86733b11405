// Result tables of the select tests: reply parsing, rendering, comparison and
// the SQLite oracle.
#include "qv_result.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "qv_files.h"

// The first line becomes the header and each later non-empty line a row. Empty lines, such as one
// after the final line end, make no row.
QvTable qv_table_from_reply(const std::string &reply)
{
    std::string text = reply;
    if (!text.empty() && text.back() == '\x01') text.pop_back();
    QvTable t;
    bool first = true;
    for (const std::string &line : qv_split(text, '\n')) {
        if (first) {
            t.header = qv_split(line, '\t');
            first = false;
        } else if (!line.empty()) {
            t.rows.push_back(qv_split(line, '\t'));
        }
    }
    return t;
}

std::vector<std::string> qv_sorted_lines(const std::string &reply)
{
    std::vector<std::string> out;
    for (const QvRow &r : qv_table_from_reply(reply).rows) {
        std::string line;
        for (const std::string &c : r) line += (line.empty() ? "" : " ") + c;
        out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A log of 5000 bytes with n = 3000 starts at offset 2000; a shorter log is returned whole.
std::string qv_log_tail(const std::string &log, size_t n)
{
    return log.substr(log.size() > n ? log.size() - n : 0);
}

std::string qv_number_text(double v)
{
    char buf[64];
    if (std::isnan(v)) return "NULL";
    // The bounds keep the cast to long long in range. So 3.0 gives "3", 2.5 gives "2.500", and
    // larger magnitudes take the decimal form.
    if (v == std::floor(v) && v > -1e15 && v < 1e15)
        snprintf(buf, sizeof buf, "%lld", (long long)v);
    else
        snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

static bool _number(const std::string &s, double *v)
{
    // strtod on an empty text stops at its terminator, so without this test an empty cell would
    // pass as the number 0.
    if (s.empty()) return false;
    char *end = nullptr;
    *v = strtod(s.c_str(), &end);
    // The whole text must be consumed, so "12a" stays text.
    return end != nullptr && *end == '\0';
}

// equal texts, or two numbers that differ by no more than the rounding of a
// 32-bit float sum shown with three decimals
static bool _same_cell(const std::string &a, const std::string &b)
{
    if (a == b) return true;
    double x, y;
    if (!_number(a, &x) || !_number(b, &y)) return false;
    // The fixed part absorbs rounding in the third decimal, so 2.500 matches 2.501. The relative
    // part grows with the value: around 1000000 the allowed gap is about 1.0015.
    return std::fabs(x - y) <= 0.0015 + 1e-6 * std::max(std::fabs(x), std::fabs(y));
}

static std::string _row_text(const QvRow &r)
{
    std::string s;
    for (const std::string &c : r) s += (s.empty() ? "" : " | ") + c;
    return "[" + s + "]";
}

// Both lists are taken by value, so sorting leaves the caller's rows in order. Cells sort as text,
// then rows are paired by index; duplicates count because the sizes must match.
std::string qv_compare_rows(std::vector<QvRow> got, std::vector<QvRow> expected)
{
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    std::string all = "\n got:";
    for (const QvRow &r : got) all += "\n  " + _row_text(r);
    all += "\n expected:";
    for (const QvRow &r : expected) all += "\n  " + _row_text(r);
    if (got.size() != expected.size())
        return std::to_string(got.size()) + " rows instead of " + std::to_string(expected.size()) + all;
    for (size_t i = 0; i < got.size(); i++) {
        bool same = got[i].size() == expected[i].size();
        // Cells are compared only when both rows have the same width, which keeps the index valid
        // on both sides.
        for (size_t c = 0; same && c < got[i].size(); c++) same = _same_cell(got[i][c], expected[i][c]);
        if (!same) return "row " + _row_text(got[i]) + " instead of " + _row_text(expected[i]) + all;
    }
    return "";
}

QvSqlite::QvSqlite()
{
    sqlite3_open(":memory:", &db_);
}

QvSqlite::~QvSqlite()
{
    sqlite3_close(db_);
}

std::string QvSqlite::exec(const std::string &sql)
{
    char *msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return "";
    // The message is copied before sqlite3_free releases SQLite's buffer.
    std::string out = msg != nullptr ? msg : "sqlite error";
    sqlite3_free(msg);
    return out;
}

std::vector<QvRow> QvSqlite::rows(const std::string &sql, std::string *error)
{
    std::vector<QvRow> out;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        // error is written only when preparing fails, so a caller should pass an empty string and
        // test it afterwards, as an empty result alone may be a valid answer.
        if (error != nullptr) *error = sqlite3_errmsg(db_);
        return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
        QvRow r;
        for (int c = 0; c < sqlite3_column_count(st); c++) {
            switch (sqlite3_column_type(st, c)) {
                case SQLITE_NULL:
                    r.push_back("NULL");
                    break;
                case SQLITE_INTEGER:
                case SQLITE_FLOAT:
                    // Integers and floats both go through double and qv_number_text, so 2 and 2.0
                    // both become "2", whichever type SQLite chose.
                    r.push_back(qv_number_text(sqlite3_column_double(st, c)));
                    break;
                default:
                    r.push_back((const char *)sqlite3_column_text(st, c));
            }
        }
        out.push_back(r);
    }
    // The statement has to be finalized, since sqlite3_close refuses to close a database that
    // still has one open.
    sqlite3_finalize(st);
    return out;
}

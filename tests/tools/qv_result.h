// Result tables for the select tests: a server reply (header line, one line per
// result line, cells separated by a tab) or an SQLite query, as rows of texts
// rendered alike (NULL for null, integral numbers without decimals, other
// numbers with three), compared as unordered lists of rows.
#ifndef QV_RESULT_H
#define QV_RESULT_H

#include <string>
#include <vector>

struct sqlite3;

typedef std::vector<std::string> QvRow;

struct QvTable {
    QvRow header;
    std::vector<QvRow> rows;
};

// a reply of the run tree's reply script (with or without its end byte)
QvTable qv_table_from_reply(const std::string &reply);

// the result lines of a reply, each as its cells joined by blanks, sorted
std::vector<std::string> qv_sorted_lines(const std::string &reply);

// the last n bytes of a log, for failure messages
std::string qv_log_tail(const std::string &log, size_t n = 3000);

// a number as the reply script shows it: "%d" when integral, else "%.3f"
std::string qv_number_text(double v);

// the rows sorted; "" when both hold the same rows (numbers may differ by float
// rounding), else a description of the first difference
std::string qv_compare_rows(std::vector<QvRow> got, std::vector<QvRow> expected);

// an in-memory SQLite database used as the results oracle
class QvSqlite
{
  public:
    QvSqlite();
    ~QvSqlite();
    QvSqlite(const QvSqlite &) = delete;
    QvSqlite &operator=(const QvSqlite &) = delete;
    // runs statements; "" on success, else SQLite's message
    std::string exec(const std::string &sql);
    // the rows of one query, rendered as the server renders them
    std::vector<QvRow> rows(const std::string &sql, std::string *error = nullptr);

  private:
    sqlite3 *db_ = nullptr;
};

#endif

/* Shared by the reply building of a merged select: the shown columns, one
 * result line as values, the CSV route and the export file. */
#ifndef QV_REPLY_BUILD_H
#define QV_REPLY_BUILD_H

#include <functional>
#include <string>
#include <vector>

#include "select/select_int.h"

/* one select column as the reply reads it */
typedef struct reply_column {
    unsigned int s; /* select column */
    int op2;
    bool is_plain, is_having, is_set_aside, is_text;
    unsigned int gby_col; /* plain: the group-by column it shows */
    COL_TYPE *ct;         /* plain: that column's col_type, or NULL */
    int last_op;          /* expression: the last operator column it uses, -1 none */
    std::string name;
} REPLY_COLUMN;

/* one value of a line: a number, or a text (the null text included) */
typedef struct reply_cell {
    bool is_number;
    double num;
    std::string text;
} REPLY_CELL;

/* one line being built, and the select_all state kept over the lines */
typedef struct reply_line {
    std::vector<REPLY_CELL> cells;
    bool has_value;
    std::string null_text;          /* "" in an export, "#" otherwise */
    COL_TYPE *seen_ct = NULL;       /* select_all: the remembered col_type */
    std::vector<bool> *seen = NULL; /* its ivals shown by a line */
    CELL text_cell = {};            /* the texts of every line are read through it */

    reply_line() = default;
    reply_line(const reply_line &) = delete;
    reply_line &operator=(const reply_line &) = delete;
    ~reply_line()
    {
        if (text_cell.init_o == QV_YES) f_cell_drop_o(&text_cell);
    }
} REPLY_LINE;

std::vector<REPLY_COLUMN> f_reply_columns(SELECT *psel);
/* line i as values; false when a having expression drops it */
bool f_reply_line(SELECT *psel, const std::vector<REPLY_COLUMN> &cols, unsigned int i, REPLY_LINE *line);
/* hands every line that is passed on to put (the missing values of a
 * select_all last); 8888 as soon as put fails */
typedef std::function<unsigned int(const REPLY_LINE &)> REPLY_PUT;
unsigned int f_reply_lines(SELECT *psel, const std::vector<REPLY_COLUMN> &cols, const char *null_text,
                           const REPLY_PUT &put);

/* "cb_c export": the lines as CSV in "./tmp.csv", the reply "success" */
unsigned int f_print_res_csv(SELECT *psel, const std::vector<REPLY_COLUMN> &cols);

/* writes text into the export's temporary file and renames it to the export's
 * name; 7777 when every byte was written (else the temporary file is removed) */
unsigned int f_export_commit(SELECT *psel, const char *text);

#endif

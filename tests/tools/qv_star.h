// A small star for the select tests, loaded alike into the server and into
// SQLite: the big fact table sales (repeated keys, null amounts and channels,
// values rare enough to fall under a PARETO_LIMIT below 1) and four dimensions
// (shops, prods, days, custs; a null region and a null segment). In SQLite the
// view v joins them with the server view's column names.
#ifndef QV_STAR_H
#define QV_STAR_H

#include <string>
#include <vector>

#include "qv_result.h"

// the statements that make and fill the star in the server (view v; vshops,
// a view of shops alone, for conditions on another view); "refresh dirty
// views" is left to the caller
std::vector<std::string> qv_star_statements();
// makes and fills the same star in SQLite; "" or SQLite's message
std::string qv_star_load(QvSqlite &db);
// the fact lines: shop, prod, day, cust, channel, qty, amount ("null" for null)
const std::vector<QvRow> &qv_star_sales();

#endif

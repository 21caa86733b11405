// The star of the select tests, from fixed rows and a fixed generator.
#include "qv_star.h"

namespace
{

// Keeps four dimension tables as literals and generates sales rows that refer to them by key, then
// renders the rows as statements for the server and as one script for SQLite. Both renderings read
// the same cached sales rows, so the two stores hold the same lines. Cells are text throughout,
// and the word null marks a missing value until a formatter writes it. Seed, weights and the order
// of draws together fix the data, so a change to one of them shifts the generated lines.
const std::vector<QvRow> SHOPS = {{"s1", "north", "lyon"},  {"s2", "south", "nice"}, {"s3", "east", "metz"},
                                  {"s4", "north", "lille"}, {"s5", "null", "brest"}, {"s6", "south", "pau"}};
const std::vector<QvRow> PRODS = {{"p1", "food", "acme", "2.5"},    {"p2", "food", "bolt", "4"},
                                  {"p3", "tools", "acme", "10.25"}, {"p4", "tools", "crux", "7"},
                                  {"p5", "toys", "bolt", "3.75"},   {"p6", "toys", "dyna", "1"},
                                  {"p7", "food", "crux", "6.5"},    {"p8", "garden", "zeta", "20"}};
const std::vector<QvRow> DAYS = {
    {"d01", "m1", "1"}, {"d02", "m1", "2"}, {"d03", "m1", "3"}, {"d04", "m1", "4"}, {"d05", "m1", "5"},
    {"d06", "m2", "1"}, {"d07", "m2", "2"}, {"d08", "m2", "3"}, {"d09", "m2", "4"}, {"d10", "m2", "5"}};
// Only the segment is null here, never the key: each sales line must find its customer, or the
// inner joins of the views would drop it.
const std::vector<QvRow> CUSTS = {
    {"c1", "pro"}, {"c2", "home"}, {"c3", "pro"}, {"c4", "null"}, {"c5", "home"}};

// pick from a list by weights: the first entries carry most lines, the last
// entries a line or two (rare under a PARETO_LIMIT below 1)
std::string _pick(unsigned int r, const std::vector<std::pair<std::string, unsigned int>> &w)
{
    // With the shop weights 30, 25, 20, 15, 8 the total is 98. A draw of 158 becomes 60, passes s1
    // (30 left) and s2 (5 left), and stops at s3 because 5 < 20. The weights must not add up to 0,
    // as the modulo divides by their sum.
    unsigned int total = 0;
    for (const auto &x : w) total += x.second;
    r %= total;
    for (const auto &x : w) {
        if (r < x.second) return x.first;
        r -= x.second;
    }
    // Not reached after the modulo, since r is then below the sum of the weights; it gives the
    // function a value on every path.
    return w.back().first;
}

std::vector<QvRow> _make_sales()
{
    std::vector<QvRow> out;
    unsigned int seed = 12345;
    auto next = [&seed]() {
        // Unsigned arithmetic wraps on overflow, which this generator relies on. Its low bits
        // repeat after short periods, so the shift drops eight of them before callers take a small
        // modulo.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) & 0xffffff;
    };
    // Each line takes seven draws, one per column and in column order. An added or removed draw
    // changes every value after it.
    for (int i = 0; i < 96; i++) {
        QvRow r;
        r.push_back(_pick(next(), {{"s1", 30}, {"s2", 25}, {"s3", 20}, {"s4", 15}, {"s5", 8}}));
        r.push_back(
            _pick(next(), {{"p1", 30}, {"p2", 25}, {"p3", 20}, {"p4", 10}, {"p5", 8}, {"p6", 5}, {"p7", 2}}));
        r.push_back(DAYS[next() % DAYS.size()][0]);
        r.push_back(_pick(next(), {{"c1", 40}, {"c2", 30}, {"c3", 15}, {"c4", 10}, {"c5", 5}}));
        r.push_back(_pick(next(), {{"web", 50}, {"store", 40}, {"null", 6}, {"phone", 4}}));
        r.push_back(std::to_string(1 + next() % 9));
        // Draws 0 to 23 of 400 give null, about 6 in 100. The others give 6 to 99.75 in steps of a
        // quarter, which binary floating point holds exactly.
        unsigned int a = next() % 400;
        r.push_back(a < 24 ? "null" : qv_number_text(a * 0.25));
        out.push_back(r);
    }
    // one line each of a shop, a product and a channel seen nowhere else
    out.push_back({"s6", "p1", "d03", "c2", "web", "4", "12.5"});
    out.push_back({"s1", "p8", "d07", "c1", "store", "2", "99.75"});
    out.push_back({"s2", "p2", "d09", "c5", "fax", "7", "0.5"});
    return out;
}

// Writes rows as ('a','b')('c','d'), without a comma between them, and quotes numbers and null
// like other text. Quotes inside a cell are not doubled, so the cells must hold none.
std::string _values(const std::vector<QvRow> &rows)
{
    std::string s;
    for (const QvRow &r : rows) {
        s += "(";
        for (size_t c = 0; c < r.size(); c++) s += (c ? "," : "") + std::string("'") + r[c] + "'";
        s += ")";
    }
    return s;
}

// Unlike _values, puts commas between the rows and writes a null cell as a bare NULL; quoted, it
// would be the four-letter text to SQLite. Numbers stay quoted and become numbers through the real
// type of their columns.
std::string _sql_values(const std::vector<QvRow> &rows)
{
    std::string s;
    for (size_t i = 0; i < rows.size(); i++) {
        s += i ? ",(" : "(";
        for (size_t c = 0; c < rows[i].size(); c++)
            s += (c ? "," : "") + (rows[i][c] == "null" ? std::string("NULL") : "'" + rows[i][c] + "'");
        s += ")";
    }
    return s;
}

} // namespace

const std::vector<QvRow> &qv_star_sales()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid and both loaders see the same 99 lines.
    static const std::vector<QvRow> sales = _make_sales();
    return sales;
}

std::vector<std::string> qv_star_statements()
{
    // The order matters: column types come before the tables that name them, tables before their
    // inserts and views. Each key column of sales has the same col_type as the dimension key it is
    // joined to.
    std::vector<std::string> s = {
        "create col_type shop as text",
        "create col_type prod as text",
        "create col_type day as text",
        "create col_type cust as text",
        "create merge table shops (shop shop, region text, city text)",
        "create merge table prods (prod prod, family text, brand text, price number)",
        "create merge table days (day day, month text, dow number)",
        "create merge table custs (cust cust, segment text)",
        "create big table sales (shop shop, prod prod, day day, cust cust, channel text, qty number, "
        "amount number)",
        "insert into shops values " + _values(SHOPS),
        "insert into prods values " + _values(PRODS),
        "insert into days values " + _values(DAYS),
        "insert into custs values " + _values(CUSTS),
        "insert into sales values " + _values(qv_star_sales()),
        "create view v as select * from sales, shops, prods, days, custs where sales.shop = shops.shop "
        "and sales.prod = prods.prod and sales.day = days.day and sales.cust = custs.cust",
        "create view vshops as select * from shops",
    };
    return s;
}

std::string qv_star_load(QvSqlite &db)
{
    // One script holds everything, so exec has to run several statements from a single string. The
    // view lists its columns because select * would repeat the four join keys.
    std::string sql =
        "create table shops (shop text, region text, city text);"
        "create table prods (prod text, family text, brand text, price real);"
        "create table days (day text, month text, dow real);"
        "create table custs (cust text, segment text);"
        "create table sales (shop text, prod text, day text, cust text, channel text, qty real, "
        "amount real);"
        "insert into shops values " +
        _sql_values(SHOPS) + ";insert into prods values " + _sql_values(PRODS) + ";insert into days values " +
        _sql_values(DAYS) + ";insert into custs values " + _sql_values(CUSTS) + ";insert into sales values " +
        _sql_values(qv_star_sales()) +
        ";create view v as select s.shop, s.prod, s.day, s.cust, s.channel, s.qty, s.amount, "
        "h.region, h.city, p.family, p.brand, p.price, d.month, d.dow, c.segment "
        "from sales s join shops h on s.shop = h.shop join prods p on s.prod = p.prod "
        "join days d on s.day = d.day join custs c on s.cust = c.cust;";
    return db.exec(sql);
}

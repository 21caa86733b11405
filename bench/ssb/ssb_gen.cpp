/* Deterministic generator of the star-schema benchmark's tables as CSV files
 * with a header line: lineorder (6,000,000 lines per scale factor), dates
 * (1992 to 1998), customer, supplier and part, the key and value domains of the
 * benchmark's definition. Every number comes from one seeded generator, so the
 * same scale factor always writes the same bytes. Two columns are added to
 * lineorder for a dialect without products in sums: lo_extdisc
 * (lo_extendedprice * lo_discount) and lo_profit (lo_revenue - lo_supplycost).
 *
 *   ssb_gen SF DIR      writes DIR/<table>/<table>.csv */
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

// The state only steps by a fixed odd constant and the mixing below scrambles a copy of it, so it
// takes all 2^64 values before repeating. Callers pass the generator by reference; a copy would
// replay the same numbers.
struct Rng {
    uint64_t s;
    uint64_t next()
    {
        // Unsigned arithmetic wraps modulo 2^64 here, which the mixing relies on.
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    /* uniform in [lo, hi] */
    long between(long lo, long hi) { return lo + (long)(next() % (uint64_t)(hi - lo + 1)); }
};

const char *const NATIONS[25] = {"ALGERIA",      "ARGENTINA",  "BRAZIL",  "CANADA",         "EGYPT",
                                 "ETHIOPIA",     "FRANCE",     "GERMANY", "INDIA",          "INDONESIA",
                                 "IRAN",         "IRAQ",       "JAPAN",   "JORDAN",         "KENYA",
                                 "MOROCCO",      "MOZAMBIQUE", "PERU",    "CHINA",          "ROMANIA",
                                 "SAUDI ARABIA", "VIETNAM",    "RUSSIA",  "UNITED KINGDOM", "UNITED STATES"};
// Runs parallel to NATIONS and holds indexes into REGIONS: EGYPT is entry 4, its value is 4, so
// MIDDLE EAST. Reordering either name table means changing this one too.
const int NATION_REGION[25] = {0, 1, 1, 1, 4, 0, 3, 3, 2, 2, 4, 4, 2, 4, 0, 0, 0, 1, 2, 3, 4, 2, 3, 3, 1};
const char *const REGIONS[5] = {"AFRICA", "AMERICA", "ASIA", "EUROPE", "MIDDLE EAST"};
const char *const SEGMENTS[5] = {"AUTOMOBILE", "BUILDING", "FURNITURE", "HOUSEHOLD", "MACHINERY"};
const char *const PRIORITIES[5] = {"1-URGENT", "2-HIGH", "3-MEDIUM", "4-NOT SPECI", "5-LOW"};
const char *const SHIPMODES[7] = {"AIR", "FOB", "MAIL", "RAIL", "REG AIR", "SHIP", "TRUCK"};
const char *const COLORS[12] = {"almond", "azure", "blue", "coral", "cyan",  "forest",
                                "ivory",  "khaki", "lime", "navy",  "olive", "red"};
const char *const TYPES[6] = {"STANDARD ANODIZED TIN", "SMALL PLATED COPPER",    "MEDIUM BURNISHED NICKEL",
                              "LARGE BRUSHED BRASS",   "ECONOMY POLISHED STEEL", "PROMO ANODIZED COPPER"};
const char *const CONTAINERS[8] = {"SM CASE", "SM BOX", "MED BAG",   "MED PKG",
                                   "LG CASE", "LG BOX", "JUMBO JAR", "WRAP PACK"};
const char *const MONTHS[12] = {"January", "February", "March",     "April",   "May",      "June",
                                "July",    "August",   "September", "October", "November", "December"};
// Indexed by Day.dow, so 0 is Thursday, 2 Saturday, 3 Sunday and 6 Wednesday. The start value in
// calendar() and the weekend tests in dates() depend on this order.
const char *const DAYS[7] = {"Thursday", "Friday", "Saturday", "Sunday", "Monday", "Tuesday", "Wednesday"};

/* a buffered CSV writer */
struct Out {
    // Owned by this object and closed in the destructor, so an Out must not be copied.
    FILE *f;
    std::string line;
    Out(const std::string &dir, const char *table, const char *header)
    {
        std::filesystem::create_directories(dir + "/" + table);
        std::string path = dir + "/" + table + "/" + table + ".csv";
        f = fopen(path.c_str(), "wb");
        if (!f) {
            perror(path.c_str());
            exit(1);
        }
        // Has to come before the first write to the stream. With NULL the library provides the 4
        // MiB buffer itself.
        setvbuf(f, NULL, _IOFBF, 1 << 22);
        fprintf(f, "%s\n", header);
    }
    ~Out() { fclose(f); }
    // Appends one field and returns the writer, so a row is built as a chain closed by end().
    // Values go out unquoted and must hold no comma or line break. An empty line means no field
    // yet, so the first value of a row must not be empty; the rows here all start with a number.
    Out &s(const std::string &v)
    {
        if (!line.empty()) line += ',';
        line += v;
        return *this;
    }
    Out &n(long v) { return s(std::to_string(v)); }
    void end()
    {
        line += '\n';
        fwrite(line.data(), 1, line.size(), f);
        // Emptying the line is also what lets the next row start without a comma.
        line.clear();
    }
};

/* the city of a nation: its first 9 letters padded, and a digit */
std::string city(int nation, int digit)
{
    std::string n = NATIONS[nation];
    // Cuts as well as pads, so a city is always 10 characters: UNITED KINGDOM with digit 3 gives
    // "UNITED KI3", PERU gives "PERU", five spaces and "3".
    n.resize(9, ' ');
    return n + std::to_string(digit);
}

// The prefix is the nation's index plus 10, so it runs from 10 to 34 and agrees with the nation
// column of the same row. Each call takes three numbers from the generator.
std::string phone(Rng &r, int nation)
{
    return std::to_string(nation + 10) + "-" + std::to_string(r.between(100, 999)) + "-" +
           std::to_string(r.between(100, 999)) + "-" + std::to_string(r.between(1000, 9999));
}

/* days since 1992-01-01 as a civil date */
struct Day {
    // Month, day and day of year count from 1, while dow counts from 0 as an index into DAYS.
    int y, m, d, doy, dow;
};
std::vector<Day> calendar()
{
    std::vector<Day> days;
    const int len[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int dow = 6; /* 1992-01-01 was a Wednesday */
    for (int y = 1992; y <= 1998; y++) {
        int doy = 0;
        for (int m = 0; m < 12; m++) {
            // Division by 4 is enough as a leap year test for 1992 to 1998. It adds a day in 1992
            // and 1996, for 2557 days in all.
            int n = len[m] + (m == 1 && y % 4 == 0 ? 1 : 0);
            for (int d = 1; d <= n; d++) {
                days.push_back({y, m + 1, d, ++doy, dow});
                dow = (dow + 1) % 7;
            }
        }
    }
    return days;
}

// The digits read as yyyymmdd, so 1994-03-05 becomes 19940305 and keys sort in date order.
long datekey(const Day &d)
{
    return d.y * 10000L + d.m * 100L + d.d;
}

// Depends on the key alone, so order lines can recompute a part's price without a lookup. Key
// 12345 gives 90000 + 1234 + 34500 = 125734; the result never exceeds 209900.
long retail_price(long partkey) /* in cents */
{
    return 90000 + (partkey / 10) % 20001 + 100 * (partkey % 1000);
}

void dates(const std::string &dir, const std::vector<Day> &days)
{
    Out o(dir, "dates",
          "d_datekey,d_date,d_dayofweek,d_month,d_year,d_yearmonthnum,d_yearmonth,d_daynuminweek,"
          "d_daynuminmonth,d_daynuminyear,d_monthnuminyear,d_weeknuminyear,d_sellingseason,"
          "d_lastdayinweekfl,d_lastdayinmonthfl,d_holidayfl,d_weekdayfl");
    const char *seasons[12] = {"Winter", "Winter", "Spring", "Spring", "Spring",    "Summer",
                               "Summer", "Summer", "Fall",   "Fall",   "Christmas", "Christmas"};
    for (size_t i = 0; i < days.size(); i++) {
        const Day &d = days[i];
        // The test for the final day comes first and keeps days[i + 1] inside the vector.
        bool last_in_month = i + 1 == days.size() || days[i + 1].m != d.m;
        std::string month = MONTHS[d.m - 1];
        // Weeks are counted in sevens from January 1, whatever the weekday: day 7 is in week 1,
        // day 8 in week 2 and day 365 in week 53. The flags are written as 0 or 1.
        o.n(datekey(d))
            .s(month + " " + std::to_string(d.d) + " " + std::to_string(d.y))
            .s(DAYS[d.dow])
            .s(month)
            .n(d.y)
            .n(d.y * 100L + d.m)
            .s(month.substr(0, 3) + std::to_string(d.y))
            .n(d.dow + 1)
            .n(d.d)
            .n(d.doy)
            .n(d.m)
            .n((d.doy - 1) / 7 + 1)
            .s(seasons[d.m - 1])
            .n(d.dow == 3)
            .n(last_in_month)
            .n((d.m == 12 && d.d == 25) || (d.m == 1 && d.d == 1) || (d.m == 7 && d.d == 4))
            .n(d.dow != 2 && d.dow != 3);
        o.end();
    }
}

/* customer and supplier share their columns; a customer also has a segment */
void people(const std::string &dir, const char *table, const char *header, const char *prefix, long count,
            bool segment, Rng &r)
{
    Out o(dir, table, header);
    for (long k = 1; k <= count; k++) {
        // Drawn once and reused for city, nation, region and phone, which keeps the four
        // consistent within a row.
        int nation = (int)r.between(0, 24);
        char name[32];
        snprintf(name, sizeof name, "%s#%09ld", prefix, k);
        o.n(k)
            .s(name)
            .s("addr" + std::to_string(r.between(100000, 999999)))
            .s(city(nation, (int)r.between(0, 9)))
            .s(NATIONS[nation])
            .s(REGIONS[NATION_REGION[nation]])
            .s(phone(r, nation));
        // Suppliers skip the draw as well as the column, and the header passed in has to match.
        if (segment) o.s(SEGMENTS[r.between(0, 4)]);
        o.end();
    }
}

void parts(const std::string &dir, long count, Rng &r)
{
    Out o(dir, "part", "p_partkey,p_name,p_mfgr,p_category,p_brand1,p_color,p_type,p_size,p_container");
    for (long k = 1; k <= count; k++) {
        long mfgr = r.between(1, 5), cat = r.between(1, 5), brand = r.between(1, 40);
        // Manufacturer 2, category 3 and brand 17 give "MFGR#2317". The brand is not padded, but
        // the two digits before it have fixed width, so the 1000 brands stay distinct.
        std::string category = "MFGR#" + std::to_string(mfgr) + std::to_string(cat);
        o.n(k)
            .s(std::string(COLORS[r.between(0, 11)]) + " " + COLORS[r.between(0, 11)])
            .s("MFGR#" + std::to_string(mfgr))
            .s(category)
            .s(category + std::to_string(brand))
            .s(COLORS[r.between(0, 11)])
            .s(TYPES[r.between(0, 5)])
            .n(r.between(1, 50))
            .s(CONTAINERS[r.between(0, 7)]);
        o.end();
    }
}

void lineorders(const std::string &dir, long lines, long customers, long suppliers, long part_count,
                const std::vector<Day> &days, Rng &r)
{
    Out o(dir, "lineorder",
          "lo_orderkey,lo_linenumber,lo_custkey,lo_partkey,lo_suppkey,lo_orderdate,lo_orderpriority,"
          "lo_shippriority,lo_quantity,lo_extendedprice,lo_ordtotalprice,lo_discount,lo_revenue,"
          "lo_supplycost,lo_tax,lo_commitdate,lo_shipmode,lo_extdisc,lo_profit");
    long written = 0;
    // Index 2405 of 2557 days, which is 1998-08-02. The latest commit date, 90 days on, therefore
    // still lies in the calendar.
    const long last_order_day = (long)days.size() - 1 - 151; /* the benchmark's order dates end early */
    for (long order = 1; written < lines; order++) {
        // The last order is cut short so that exactly the requested number of lines is written.
        long n = std::min<long>(r.between(1, 7), lines - written);
        long cust = r.between(1, customers);
        long day = r.between(0, last_order_day);
        const char *priority = PRIORITIES[r.between(0, 4)];
        long total = 0;
        std::vector<long> q(n), part(n), price(n);
        // A pass of its own, because each row of the order carries the total of all its lines.
        for (long i = 0; i < n; i++) {
            part[i] = r.between(1, part_count);
            q[i] = r.between(1, 50);
            price[i] = q[i] * retail_price(part[i]);
            total += price[i];
        }
        for (long i = 0; i < n; i++) {
            long discount = r.between(0, 10), tax = r.between(0, 8);
            // Multiplies before dividing and drops the fraction of a cent: a price of 125734 at
            // discount 3 gives 12196198 / 100 = 121961.
            long revenue = price[i] * (100 - discount) / 100;
            long supplycost = 6 * retail_price(part[i]) / 10;
            long commit = std::min<long>(day + r.between(30, 90), (long)days.size() - 1);
            o.n(order)
                .n(i + 1)
                .n(cust)
                .n(part[i])
                .n(r.between(1, suppliers))
                .n(datekey(days[day]))
                .s(priority)
                .n(0)
                .n(q[i])
                .n(price[i])
                .n(total)
                .n(discount)
                .n(revenue)
                .n(supplycost)
                .n(tax)
                .n(datekey(days[commit]))
                .s(SHIPMODES[r.between(0, 6)])
                .n(price[i] * discount)
                .n(revenue - supplycost);
            o.end();
        }
        written += n;
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || atof(argv[1]) <= 0) {
        fprintf(stderr, "usage: %s SF DIR\n", argv[0]);
        return 2;
    }
    double sf = atof(argv[1]);
    std::string dir = argv[2];
    // One generator runs through all the tables below except dates, which draws nothing. Adding,
    // removing or moving a draw changes everything generated after it.
    Rng r{20260101};
    std::vector<Day> days = calendar();
    // Parts grow with the logarithm of the scale factor: 200000 at 1, 600000 at 4, 800000 at 10.
    // The clamp keeps factors below 1 at 200000.
    long part_count = (long)(200000 * (1 + std::floor(std::log2(std::max(sf, 1.0)))));
    // At least one of each, since lineorders() draws keys from 1 to these counts and an empty
    // range would divide by zero. A factor of 0.0001 gives 3 customers and 1 supplier.
    long cust = std::max(1L, (long)(30000 * sf)), supp = std::max(1L, (long)(2000 * sf));
    dates(dir, days);
    people(dir, "customer", "c_custkey,c_name,c_address,c_city,c_nation,c_region,c_phone,c_mktsegment",
           "Customer", cust, true, r);
    people(dir, "supplier", "s_suppkey,s_name,s_address,s_city,s_nation,s_region,s_phone", "Supplier", supp,
           false, r);
    parts(dir, part_count, r);
    lineorders(dir, (long)(6000000 * sf), cust, supp, part_count, days, r);
    return 0;
}

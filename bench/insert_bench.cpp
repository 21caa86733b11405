// Loads a generated 8-column CSV file into a big fact table with insert, then
// runs "refresh dirty views" over a 3-dimension star view of it; prints lines per
// second and the ratio against a baseline measured in the same run: reading and
// splitting the same file with a plain single-threaded loop.
// Usage: insert_bench [lines] (10,000,000 by default)
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "entry/entry.h"
#include "runtime/runtime.h"
#include "storage/storage.h"

// Both sides of the joins use these counts: write_sales takes its keys modulo them, and main
// writes each dimension with the ids 0 to count - 1. Every key in the fact file therefore has its
// line in a dimension file.
static const int STORES = 1000, PRODUCTS = 20000, CUSTOMERS = 200000;

static double seconds_since(std::chrono::steady_clock::time_point start)
{
    // The steady clock never steps back, so a change of the system time during a long load can't
    // distort the result.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

static void write_text(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    // The test for a null file comes first, so fwrite never gets one; a short write counts as a
    // failure too.
    if (!f || fwrite(text.data(), 1, text.size(), f) != text.size()) {
        perror(path.c_str());
        exit(1);
    }
    fclose(f);
}

// the fact file: dimension keys, a channel (low cardinality), an order id (one
// per line), a quantity, a price and a day
static void write_sales(const std::string &path, long lines)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        perror(path.c_str());
        exit(1);
    }
    static const char *const channels[] = {"web", "shop", "phone", "mail", "partner"};
    fputs("store,product,customer,channel,order_id,qty,price,day\n", f);
    // With a fixed start value, every run with the same line count writes the same file.
    unsigned long x = 12345;
    char line[160];
    for (long i = 0; i < lines; i++) {
        x = x * 6364136223846793005ul + 1442695040888963407ul;
        // The low bits of such a generator have short periods (the lowest just alternates), so 17
        // are dropped. 47 bits remain, and the shifts below pick overlapping parts of them; the
        // largest, 40, still leaves 0 to 127 for the five channels.
        unsigned long r = x >> 17;
        // The widest line stays far below the 160 bytes of the buffer, so n is the length really
        // written and can go to fwrite unchecked.
        int n = snprintf(line, sizeof line, "st%d,p%lu,c%lu,%s,o%ld,%lu,%lu.%02lu,%lu\n", (int)(r % STORES),
                         (r >> 10) % PRODUCTS, (r >> 20) % CUSTOMERS, channels[(r >> 40) % 5], i,
                         (r >> 3) % 50 + 1, (r >> 7) % 500, (r >> 13) % 100, (r >> 23) % 365 + 1);
        fwrite(line, 1, (size_t)n, f);
    }
    fclose(f);
}

// Builds a two-column CSV text whose attribute repeats every groups lines. With prefix "st", attr
// "city" and groups 50, line i = 57 becomes "st57,city7", so 1000 stores share 50 cities.
static std::string dimension(const char *key, const char *prefix, int count, const char *attr, int groups)
{
    std::string text = std::string(key) + "," + attr + "\n";
    for (int i = 0; i < count; i++)
        text += prefix + std::to_string(i) + "," + attr + std::to_string(i % groups) + "\n";
    return text;
}

// a statement on an internal slot with both rights; exits on an error
static void run(SQL_PARAM *p, const std::string &sql)
{
    f_low_free_string(p->SQL);
    p->SQL = f_low_init_string(sql.c_str());
    // Cleared first, so that the test after f_SQL sees only this statement's result.
    p->err_code = 0;
    f_SQL(p);
    if (p->err_code != 0) {
        fprintf(stderr, "error %u for: %s\n", p->err_code, sql.c_str());
        exit(1);
    }
}

// the plain single-threaded read and split of the same file
static long baseline_split(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    std::vector<char> buf(1 << 20);
    long fields = 0, lines = 0;
    size_t n;
    // Characters are counted without any state between blocks, so a line cut by the end of the
    // buffer is still counted correctly.
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0)
        for (size_t i = 0; i < n; i++) {
            char c = buf[i];
            // The last field of a line ends at the newline, not at a comma: 7 commas and 1 newline
            // make 8 fields.
            fields += c == ',' || c == '\n';
            lines += c == '\n';
        }
    fclose(f);
    return fields + lines;
}

// a private working tree: configuration, error messages and storage directories
static std::string make_tree(void)
{
    // mkdtemp writes the unique suffix into this array, so it can't be a pointer to a literal.
    char tmpl[] = "/tmp/qv_insert_bench_XXXXXX";
    if (!mkdtemp(tmpl)) exit(1);
    std::string root = tmpl;
    // mkdir creates one level only, so "/CSV" has to stand before its subdirectories.
    for (const char *d : {"/run", "/CSV", "/CSV/sales", "/CSV/stores", "/CSV/products", "/CSV/customers",
                          "/TMP", "/INT", "/MAX_PERF", "/TRANSAC"})
        mkdir((root + d).c_str(), 0700);
    write_text(root + "/run/quelvanix.conf",
               "CSV_FILES_DIR:" + root + "/CSV\nTMP_FILES_DIR:" + root + "/TMP\nINTERNAL_FILES_DIR:" + root +
                   "/INT\nMAX_PERF_FILES_DIR:" + root + "/MAX_PERF\nTRANSAC_FILES_DIR:" + root +
                   "/TRANSAC\nCPU_COUNT:" + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) +
                   "\nINIT_FILE_PATH:./no_init.qv\nPROD_SERVER:n\n");
    std::string messages;
    // One line per code from 0 to 1000, for example "12!error 12".
    for (int code = 0; code <= 1000; code++)
        messages += std::to_string(code) + "!error " + std::to_string(code) + "\n";
    write_text(root + "/run/error_messages.txt", messages);
    return root;
}

int main(int argc, char **argv)
{
    long lines = argc > 1 ? atol(argv[1]) : 10000000L;
    std::string root = make_tree();
    // Done before f_init, because the configuration lies in this directory and its INIT_FILE_PATH
    // is relative. The data paths are absolute.
    if (chdir((root + "/run").c_str()) != 0) return 1;
    printf("generating %ld lines in %s\n", lines, root.c_str());
    write_sales(root + "/CSV/sales/sales.csv", lines);
    // The prefixes here and in the next two calls must match the "st", "p" and "c" in
    // write_sales's format, or the view's joins find no partners.
    write_text(root + "/CSV/stores/stores.csv", dimension("store", "st", STORES, "city", 50));
    write_text(root + "/CSV/products/products.csv", dimension("product", "p", PRODUCTS, "family", 200));
    write_text(root + "/CSV/customers/customers.csv", dimension("customer", "c", CUSTOMERS, "segment", 20));

    BACKGROUND_MODE = QV_YES;
    f_init("ALL", QV_VERSION);
    f_init_internal_objects();
    SQL_PARAM *p = f_get_sql_param(QV_NO);
    p->is_internal = QV_YES;
    p->can_read = p->can_write = QV_YES;
    // Order matters: column types before the tables that use them, tables before the view, and all
    // of them before the loads. The dimension loads stay outside the timings, and sales is still
    // empty afterwards.
    for (const char *ddl :
         {"create col_type store as text", "create col_type product as text",
          "create col_type customer as text", "create table stores (store store, city text)",
          "create table products (product product, family text)",
          "create table customers (customer customer, segment text)",
          "create big table sales (store store, product product, customer customer, channel text, order_id "
          "text, "
          "qty number, price number, day number)",
          "create view v_sales as select * from sales, stores, products, customers where sales.store = "
          "stores.store and sales.product = products.product and sales.customer = customers.customer",
          "insert into stores select * from file('stores.csv')",
          "insert into products select * from file('products.csv')",
          "insert into customers select * from file('customers.csv')"})
        run(p, ddl);

    // The baseline reads the file before the insert does, so the insert may find its pages already
    // in the system's cache.
    auto start = std::chrono::steady_clock::now();
    long split = baseline_split(root + "/CSV/sales/sales.csv");
    double base = seconds_since(start);

    start = std::chrono::steady_clock::now();
    run(p, "insert into sales select * from file('sales.csv')");
    double insert = seconds_since(start);
    // The clock restarts here, so the refresh time excludes the insert; the two are added only for
    // the final ratio.
    start = std::chrono::steady_clock::now();
    run(p, "refresh dirty views");
    double refresh = seconds_since(start);

    printf("baseline read+split: %.2f s, %.0f lines/s, %.1f ns/line (%ld fields)\n", base, lines / base,
           base * 1e9 / lines, split);
    printf("insert:              %.2f s, %.0f lines/s, %.1f ns/line\n", insert, lines / insert,
           insert * 1e9 / lines);
    printf("refresh dirty views: %.2f s, %.0f lines/s, %.1f ns/line\n", refresh, lines / refresh,
           refresh * 1e9 / lines);
    // For example, an insert of 6 s and a refresh of 2 s against a baseline of 4 s print 2.00.
    printf("insert + refresh against the baseline: ratio %.2f (below 1 is faster)\n",
           (insert + refresh) / base);
    f_drop_sql_param(p);
    // The process still stands in the tree's run directory; Linux allows removing it all the same.
    std::filesystem::remove_all(root);
    return 0;
}

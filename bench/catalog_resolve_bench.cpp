// Cost of the two catalog lookups every select makes: finding its view by name
// in a registry of a few thousand objects, and resolving its column names
// against a five-table view; each against a plain scan of the same names in an
// array of strings, measured in the same run.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "engine/engine.h"
#include "entry/entry.h"
#include "runtime/runtime.h"
#include "storage/storage.h"
#include "bench_timer.h"

// Builds a small catalog through the real create statements, then times two lookups against string
// scans. setup must run before the first statement, and the col_type, the tables and the view are
// created in that order, since each names the ones before it. Hit counts go to the volatile sink
// so that the loops are not optimised away.
static volatile size_t sink;

// The two sizes are assigned after the defaults are loaded and before the init calls that follow
// them, so the defaults cannot overwrite them.
static void setup()
{
    LOG_FILE = fopen("/dev/null", "w");
    f_set_param_default();
    LOG_VERBOSE = 'n';
    f_init_debug(QV_YES);
    f_mem_init_object_ids();
    MEMORY_STEP_SIZE = 1u << 16;
    f_init_memory_step();
    f_array_init_list();
    f_cell_array_init_list();
    f_ind_init_list();
    CELL_BLOCK_INCREMENT_SIZE = 100000000;
    f_mem_init_cell_store();
    f_init_key_words();
    f_init_sql_param_list();
    f_init_object_lists();
    ARRAY **lists[] = {&OLD_ALTERED_TABLE_POS_LIST, &NEW_ALTERED_TABLE_POS_LIST, &OLD_ALTERED_VIEW_POS_LIST,
                       &NEW_ALTERED_VIEW_POS_LIST};
    for (ARRAY **l : lists) *l = f_array_init_tmp_small(nullptr, "ALTERED_POS_LIST", "");
}

// Picks the create routine by searching the text, col_type first, then " view " with its spaces,
// and a table otherwise. The tokenizer gets a private writable copy, and the word array it returns
// is dropped here after use. An error is printed but does not stop the run.
static void run(const std::string &sql)
{
    std::string text = sql;
    unsigned int err = 0;
    CELL_ARRAY *w = f_lowercase(&text[0], &err);
    if (sql.find("col_type") != std::string::npos)
        f_create_col_type(w, QV_YES, &err);
    else if (sql.find(" view ") != std::string::npos)
        f_create_view(w, &err);
    else
        f_create_table(w, 1, &err, nullptr);
    f_cell_array_drop(w);
    if (err) fprintf(stderr, "%s: error %u\n", sql.c_str(), err);
}

int main()
{
    setup();
    run("create col_type k as text");
    std::vector<std::string> columns;
    std::string view = "create view v as select * from f";
    char buf[256];
    for (int t = 0; t < 5; t++) {
        // For t = 0 the format is plain "f" and the extra argument is ignored; the others become
        // d1 to d4.
        snprintf(buf, sizeof(buf), t == 0 ? "f" : "d%d", t);
        std::string name = buf;
        // The first k is the column name and the second its type, the col_type created above. The
        // names collected below leave k out, so each of them belongs to one table.
        snprintf(buf, sizeof(buf), "create %stable %s ( k k", t == 0 ? "big " : "", name.c_str());
        std::string sql = buf;
        for (int c = 0; c < 12; c++) {
            snprintf(buf, sizeof(buf), "%s_c%d", name.c_str(), c);
            columns.push_back(buf);
            sql.append(" , ").append(buf).append(" text");
        }
        run(sql.append(" )"));
        if (t > 0) view.append(" , ").append(name);
    }
    // Joins every d table to f on k, giving " where f.k = d1.k and f.k = d2.k" and so on.
    for (int t = 1; t < 5; t++) {
        snprintf(buf, sizeof(buf), "%s f.k = d%d.k", t == 1 ? " where" : " and", t);
        view.append(buf);
    }
    std::vector<std::string> objects;
    for (int i = 0; i < 2000; i++) {
        snprintf(buf, sizeof(buf), "ct%d", i);
        objects.push_back(buf);
        run(std::string("create col_type ").append(buf).append(" as text"));
    }
    run(view); // the view comes last: a lookup walks every position before it
    // Placed last here too, so the baseline compares all 2001 names in each round before it hits.
    objects.push_back("v");

    const int rounds = 2000;
    double base_find = ns_total([&] {
        size_t hits = 0;
        for (int r = 0; r < rounds; r++)
            for (const std::string &o : objects)
                if (strcmp(o.c_str(), "v") == 0) {
                    hits++;
                    break;
                }
        sink = hits;
    });
    double find = ns_total([&] {
        size_t hits = 0;
        for (int r = 0; r < rounds; r++) hits += f_get_view_by_name("v") != nullptr;
        sink = hits;
    });
    printf("view lookup among %zu objects: %.1f ns/op, string scan baseline: %.1f ns/op, ratio %.1f\n",
           objects.size(), find / rounds, base_find / rounds, find / base_find);

    VIEW *v = f_get_view_by_name("v");
    // The lookups cycle through 60 names, 12 for each of 5 tables, so the baseline scan stops
    // after about 30 comparisons on average.
    const int lookups = 20000;
    double base_cols = ns_total([&] {
        size_t hits = 0;
        for (int r = 0; r < lookups; r++) {
            const std::string &want = columns[(size_t)r % columns.size()];
            for (const std::string &c : columns)
                if (c == want) {
                    hits++;
                    break;
                }
        }
        sink = hits;
    });
    double cols = ns_total([&] {
        size_t hits = 0;
        for (int r = 0; r < lookups; r++) {
            // The lookup takes a writable char pointer, so each round copies the name, and that
            // copy is part of the measured time.
            std::string name = columns[(size_t)r % columns.size()];
            COL_INFO info;
            hits += is_column_in_view_select(&name[0], v, nullptr, QV_NO, nullptr, &info) == QV_YES;
            // Released in every round, inside the timed span, so the cost of the returned name
            // counts as part of the resolution.
            f_low_free_string(info.col_name);
        }
        sink = hits;
    });
    printf("column resolution in a 5-table view: %.1f ns/op, string scan baseline: %.1f ns/op, ratio %.1f\n",
           cols / lookups, base_cols / lookups, cols / base_cols);
    fclose(LOG_FILE);
    return 0;
}

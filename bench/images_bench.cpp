/* Building the images of a generated star view against a plain parallel copy
 * of the same source arrays, measured in the same run. The big first table has
 * four key columns (text, kept whole) joined to four dimensions and two number
 * columns that are split into often and rare values (PARETO_LIMIT 0.95); the
 * build runs the splits (one thread per split column), then computes every
 * column and line image, bit-packed, on the worker pool, largest first (the
 * build's own runner: an often image and its rare twin in one read). Prints
 * lines per second, the ratio build / copy, and the peak memory of the build
 * against the size of the images. Then a refresh: one percent more lines, the
 * splits again and the same image records computed again, as the engine
 * rebuilds a view's records in place (the copy reads the grown arrays).
 * Usage: images_bench [lines]   (default 6,000,000; the reference size is 60000000) */
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "bench_timer.h"
#include "catalog/catalog.h"
#include "engine/engine.h"
#include "engine/engine_int.h"
#include "runtime/runtime.h"
#include "storage/storage.h"

static const unsigned int DIM_KEYS[4] = {50000, 2000, 300, 40}; /* keys of the four dimensions */
static const unsigned int NUMBER_VALUES[2] = {1000, 40000};     /* values of the two number columns */

static long rss_kb(void)
{
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

/* processor seconds of the whole process (every thread): in user space, and
 * in the kernel (mostly zeroing the fresh pages that first writes touch) */
static double user_s(void)
{
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6;
}

static double system_s(void)
{
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

static double cpu_s(void)
{
    return user_s() + system_s();
}

static long peak_kb(void)
{
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

/* a skewed ival in 10 .. 10 + n - 1: small ivals hold most lines */
static unsigned int skewed(uint64_t &state, unsigned int n)
{
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    double u = (double)(state >> 11) / 9007199254740992.0;
    return IVAL_FIRST + (unsigned int)((double)n * u * u * u);
}

static COL_TYPE make_col_type(unsigned int pos, unsigned int values, bool number)
{
    COL_TYPE ct{};
    ct.status = QV_STATUS_VALID;
    ct.col_type_pos = pos;
    ct.col_type_name = (char *)"bench";
    ct.is_number = number ? QV_YES : QV_NO;
    ct.is_text = number ? QV_NO : QV_YES;
    ct.pind_val_to_ival = new INDEX{};
    ct.pind_val_to_ival->lval_count = IVAL_FIRST + values;
    if (number) {
        ct.pival_to_float_val = f_array_init_big(NULL, "bench.floats", "FLOAT_ARRAY;");
        for (unsigned int i = 0; i < IVAL_FIRST + values; i++)
            f_array_put_float_at_line(ct.pival_to_float_val, i, i * 0.5f);
    }
    return ct;
}

static MAX_PERF *image(std::vector<MAX_PERF *> &all, ARRAY *source, unsigned int pareto_type,
                       unsigned int values, unsigned char *rare, PARETO *pareto, unsigned int lines)
{
    MAX_PERF *p = new MAX_PERF{};
    p->data_type = 4;
    p->pareto_type = pareto_type;
    p->_parr = source;
    p->_irel_to_has_rarely_used = rare;
    p->_pareto = pareto;
    p->_loop_start = IVAL_FIRST;
    p->_line_count_before_filter = lines;
    p->val_count_current = values;
    p->use_compression = pareto_type == 12 ? QV_NO : QV_YES;
    all.push_back(p);
    return p;
}

/* the copy writes into fresh memory from the images' own allocator, as the
 * build writes its new images */
static void copy_one(void *arg)
{
    ARRAY *parr = (ARRAY *)arg;
    size_t bytes = (size_t)parr->small_val_pos * 4;
    void *out = f_max_perf_malloc_perm(bytes);
    f_array_read_run(parr, 0, parr->small_val_pos, (unsigned int *)out, NULL);
    f_max_perf_mem_free_perm(bytes, out);
}

int main(int argc, char **argv)
{
    unsigned int lines = IVAL_FIRST + (argc > 1 ? (unsigned int)strtoul(argv[1], NULL, 10) : 6000000u);
    LOG_FILE = fopen("/dev/null", "w");
    f_set_param_default();
    LOG_VERBOSE = 'n';
    f_init_debug(QV_YES);
    ARRAY_BLOCK_SIZE_BIG = 1000000;
    BIG_DATA = QV_NO;
    CPU_COUNT = (unsigned int)std::max(1l, sysconf(_SC_NPROCESSORS_ONLN));
    PARETO_LIMIT = 0.95f;
    f_mem_init_object_ids();
    f_array_init_list();

    /* the star: four text keys and two numbers in the first table, one line
     * array per dimension in the relation matrix */
    std::vector<COL_TYPE> col_types;
    for (unsigned int k = 0; k < 4; k++) col_types.push_back(make_col_type(k, DIM_KEYS[k], false));
    for (unsigned int k = 0; k < 2; k++) col_types.push_back(make_col_type(4 + k, NUMBER_VALUES[k], true));
    GLOBAL_COL_TYPE_LIST = col_types.data();
    std::vector<ARRAY *> columns, dim_lines;
    for (unsigned int c = 0; c < 6; c++) columns.push_back(f_array_init_big(NULL, "bench.sales.col", ""));
    for (unsigned int d = 0; d < 4; d++) dim_lines.push_back(f_array_init_big(NULL, "bench.rm.lines", ""));
    uint64_t state = 42;
    for (unsigned int l = 0; l < lines; l++)
        for (unsigned int c = 0; c < 6; c++) {
            unsigned int v = l < IVAL_FIRST ? 0 : skewed(state, c < 4 ? DIM_KEYS[c] : NUMBER_VALUES[c - 4]);
            f_array_put(columns[c], v);
            if (c < 4) f_array_put(dim_lines[c], v); /* a merge dimension: key ival k sits on line k */
        }
    printf("generated star: %u lines, 4 dimensions, %u worker threads\n", lines - IVAL_FIRST, CPU_COUNT);

    /* the build: splits, then every image on the worker pool; a refresh
     * builds the same records again over one more percent of lines, as the
     * engine rebuilds a view's records in place */
    unsigned int rare_count = 0;
    std::vector<unsigned char> rare;
    std::vector<PARETO> paretos(2);
    std::vector<MAX_PERF *> images;
    auto build = [&](double &split_ns) {
        auto split_start = std::chrono::steady_clock::now();
        rare_count = 0;
        std::fill(rare.begin(), rare.end(), 0);
        std::vector<std::thread> threads;
        for (unsigned int k = 0; k < 2; k++) {
            PARETO &pa = paretos[k];
            free(pa.ival_to_pareto_info);
            free(pa.ival_to_ival_pareto);
            free(pa.ival_pareto_to_float);
            pa = PARETO{};
            pa.piline_to_ival = columns[4 + k];
            pa.col_type_pos = 4 + k;
            pa.irel_to_has_rarely_used = rare.data();
            pa.prarely_used_irels_count = &rare_count;
            pa.is_amount_col = QV_NO;
            pa.big_table_first_iline = IVAL_FIRST;
            pa.big_table_last_iline = lines;
            threads.emplace_back(f_pareto, &pa);
        }
        for (std::thread &t : threads) t.join();
        split_ns = (double)std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now() - split_start)
                       .count();
        if (images.empty()) {
            for (unsigned int c = 0; c < 6; c++) {
                image(images, columns[c], 11, 0, NULL, c < 4 ? NULL : &paretos[c - 4], 0);
                image(images, columns[c], 12, IVAL_FIRST + (c < 4 ? DIM_KEYS[c] : NUMBER_VALUES[c - 4]), NULL,
                      NULL, 0);
            }
            for (unsigned int d = 0; d < 4; d++) {
                image(images, dim_lines[d], 11, IVAL_FIRST + DIM_KEYS[d], NULL, NULL, 0);
                image(images, dim_lines[d], 12, IVAL_FIRST + DIM_KEYS[d], NULL, NULL, 0);
            }
        }
        for (unsigned int i = 0; i < images.size(); i++) {
            MAX_PERF *p = images[i];
            unsigned int c = i / 2;
            if (p->pareto_type == 11)
                p->val_count_current = c >= 4 && c < 6 ? p->_pareto->ival_often_used_count
                                       : c < 4         ? IVAL_FIRST + DIM_KEYS[c]
                                                       : IVAL_FIRST + DIM_KEYS[c - 6];
            p->_irel_to_has_rarely_used = rare.data();
            p->_line_count_before_filter = lines;
            p->line_count = p->pareto_type == 12 ? rare_count : lines;
            p->size = f_get_size(p);
        }
        f_max_perf_compute_list(images.data(), (unsigned int)images.size());
    };
    unsigned int more = (lines - IVAL_FIRST) / 100;
    rare.assign(lines + more, 0);
    long rss_before = rss_kb();
    double split_ns = 0, cpu0 = cpu_s(), user0 = user_s();
    double build_ns = ns_total([&] { build(split_ns); });
    double build_cpu = cpu_s() - cpu0, build_user = user_s() - user0;
    long build_peak = peak_kb() - rss_before;
    int64_t image_bytes = 0;
    for (MAX_PERF *p : images) image_bytes += p->size;

    double scanned = (double)(lines - IVAL_FIRST);
    unsigned int build_rare_count = rare_count;
    uint64_t more_state = 7;
    for (unsigned int l = 0; l < more; l++)
        for (unsigned int c = 0; c < 6; c++) {
            unsigned int v = skewed(more_state, c < 4 ? DIM_KEYS[c] : NUMBER_VALUES[c - 4]);
            f_array_put(columns[c], v);
            if (c < 4) f_array_put(dim_lines[c], v);
        }
    lines += more;
    double refresh_split_ns = 0;
    cpu0 = cpu_s();
    double refresh_ns = ns_total([&] { build(refresh_split_ns); });
    double refresh_cpu = cpu_s() - cpu0;

    /* the baseline: a plain parallel copy of the same ten arrays */
    std::vector<ARRAY *> sources(columns);
    sources.insert(sources.end(), dim_lines.begin(), dim_lines.end());
    double copy_ns = 1e30, copy_cpu = 1e30, copy_user = 1e30;
    for (int run = 0; run < 3; run++) {
        cpu0 = cpu_s();
        user0 = user_s();
        copy_ns = std::min(
            copy_ns, ns_total([&] { f_thread_run(copy_one, (void **)sources.data(), (int)sources.size()); }));
        copy_cpu = std::min(copy_cpu, cpu_s() - cpu0);
        copy_user = std::min(copy_user, user_s() - user0);
    }

    printf("rare lines            %u (%.2f %%)\n", build_rare_count, 100.0 * build_rare_count / scanned);
    printf("build                 %8.1f ms   %7.1f M lines/s\n", build_ns / 1e6,
           scanned / (build_ns / 1e9) / 1e6);
    printf("  of which splits     %8.1f ms\n", split_ns / 1e6);
    printf("parallel copy         %8.1f ms   %7.1f M lines/s\n", copy_ns / 1e6,
           scanned / (copy_ns / 1e9) / 1e6);
    printf("ratio build / copy    %8.2f   (goal: within 3)\n", build_ns / copy_ns);
    printf("refresh, 1 %% more     %8.1f ms   of which splits %.1f ms, processor time %.3f s\n",
           refresh_ns / 1e6, refresh_split_ns / 1e6, refresh_cpu);
    printf("ratio refresh / copy  %8.2f   (goal: within 3)\n", refresh_ns / copy_ns);
    printf("processor time        build %.3f s, copy %.3f s, ratio %.2f (steadier on a loaded machine)\n",
           build_cpu, copy_cpu, build_cpu / copy_cpu);
    printf("  of which user space build %.3f s, copy %.3f s, ratio %.2f\n", build_user, copy_user,
           build_user / copy_user);
    printf("images                %8.1f MB   (source arrays %.1f MB)\n", image_bytes / 1e6,
           10 * 4.0 * lines / 1e6);
    printf("peak memory of build  %8.1f MB   ratio to images %.2f\n", build_peak / 1e3,
           build_peak * 1e3 / (double)std::max<int64_t>(image_bytes, 1));
    return 0;
}

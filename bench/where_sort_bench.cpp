/* The ascending order of a where index's irels (f_where_index_sorted on the
 * kept kernel threads) against the index walked and sorted on one thread
 * (std::sort), in the same run, for indexes shaped like those of a star
 * schema: few keys with long runs of lines (a date or a supplier nation) and
 * many keys with short runs (a part category). Prints the median milliseconds
 * of both and the ratio. */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "bench_timer.h"
#include "engine/executor_int.h"

namespace
{

/* one value whose keys hold about run lines each, every line of a key drawn
 * at random among lines spread evenly over the view */
struct Index {
    std::vector<unsigned int> irels, irels_start, irels_len, pks, pks_start{0}, pks_len;
    unsigned int ival = 0;
    WHERE_INDEX w{};
    Index(unsigned int view, unsigned int keys, unsigned int run)
    {
        std::mt19937 gen(keys);
        std::uniform_int_distribution<unsigned int> key(0, keys - 1);
        const uint64_t total = (uint64_t)keys * run;
        std::vector<std::vector<unsigned int>> runs(keys);
        for (uint64_t i = 0; i < total; i++)
            runs[key(gen)].push_back(MP_IREL_FIRST + (unsigned int)(i * (view - MP_IREL_FIRST) / total));
        for (unsigned int k = 0; k < keys; k++) {
            irels_start.push_back((unsigned int)irels.size());
            irels.insert(irels.end(), runs[k].begin(), runs[k].end());
            irels_len.push_back((unsigned int)runs[k].size());
            pks.push_back(k);
        }
        pks_len.push_back(keys);
        w.irels_sorted = irels.data();
        w.irels_start = irels_start.data();
        w.irels_len = irels_len.data();
        w.pks_sorted = pks.data();
        w.pks_start = pks_start.data();
        w.pks_len = pks_len.data();
        w.ival_count_index = 1;
        w.ivals = &ival;
        w.ivals_len = 1;
        w.irel_count = MP_IREL_FIRST + (unsigned int)irels.size();
    }
};

/* the median of rounds calls, each after a pause in which the kernel threads
 * go to sleep as between two selects */
template <class F> double median_ms(int rounds, F f)
{
    std::vector<double> ms;
    for (int i = 0; i < rounds; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ms.push_back(ns_total(f) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

} // namespace

int main()
{
    const unsigned int cpus = std::max(1u, std::thread::hardware_concurrency());
    CPU_COUNT = cpus;
    struct Shape {
        const char *name;
        unsigned int view, keys, run;
    } shapes[] = {
        {"12M lines, 153 keys x 3000", 12000000, 153, 3000},
        {"12M lines, 15870 keys x 30", 12000000, 15870, 30},
        {"60M lines, 800 keys x 3000", 60000000, 800, 3000},
        {"60M lines, 12000 keys x 200", 60000000, 12000, 200},
        {"60M lines, 6400 keys x 75", 60000000, 6400, 75},
        {"60M lines, 2400 keys x 200", 60000000, 2400, 200},
        {"60M lines, 32000 keys x 75", 60000000, 32000, 75},
        {"60M lines, 600000 keys x 4", 60000000, 600000, 4},
    };
    printf("%-30s %10s %12s %12s %8s\n", "index", "irels", "sorted ms", "1 thread ms", "ratio");
    for (const Shape &sh : shapes) {
        Index ix(sh.view, sh.keys, sh.run);
        const unsigned int n = ix.w.irel_count - MP_IREL_FIRST;
        bool same = true;
        std::vector<unsigned int> want;
        double base = median_ms(5, [&] {
            want = ix.irels;
            std::sort(want.begin(), want.end());
        });
        double ms = median_ms(15, [&] {
            unsigned int *got = f_where_index_sorted(&ix.w, sh.view, cpus);
            same = same && memcmp(got + MP_IREL_FIRST, want.data(), (size_t)n * sizeof(unsigned int)) == 0;
            f_where_index_sorted_free(got);
        });
        printf("%-30s %10u %12.2f %12.2f %7.2fx%s\n", sh.name, n, ms, base, ms / base, same ? "" : "  WRONG");
    }
    f_ex_pool_release();
    return 0;
}

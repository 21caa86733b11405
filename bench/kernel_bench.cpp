/* One kernel scan over a generated star view against the memory read bandwidth
 * of the same run. The view has 100,000,000 relation lines (the fact table's
 * line is the relation line), two dimensions of 1,000 lines reached through
 * bit-packed irel-to-line images, a where condition on a column of the first
 * dimension (half of its values pass) and a sum of a fact column grouped by a
 * column of the second (one value in 8 passes unless told otherwise); the plan
 * is filled as the plan build would. The
 * baseline is a plain parallel sum over an array of as many bytes as the
 * images the scan reads. Each is run on 1, 2, 4 and 8 threads, every thread
 * taking an equal slice, on the executor's kept kernel threads as a select
 * does. Prints GB/s of image bytes,
 * the ratio kernel / bandwidth and the scaling against one thread.
 * Usage: kernel_bench [lines [every [plain [codes]]]]   (default 100000000
 * lines; one where value in `every`, default 8, passes; `plain` keeps every
 * image one value per word, as the server does unless MAX_PERF_USE_COMPRESSION
 * is y, `packed` is the default; the amount has `codes` codes, default 64: a
 * few millions make its value table larger than the caches, as a fact's
 * amounts are) */
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_timer.h"
#include "engine/executor_int.h"
#include "kernels/kernels.h"
#include "runtime/runtime.h"
#include "storage/storage.h"

static const unsigned int FIRST = IVAL_FIRST;
static const unsigned int DIM_LINES = 1000; /* lines of each dimension */
static const unsigned int CODES = 64; /* codes of each dimension column (and of the amount by default) */

struct image {
    COMP *comp;
    std::vector<unsigned int> words;
};

static unsigned int compression = QV_YES;

static image *make_image(unsigned int lines, unsigned int values, uint64_t &state, unsigned int lo,
                         unsigned int span)
{
    image *im = new image;
    im->comp = f_comp_init(NULL, lines, values, compression, 0);
    im->words.assign(im->comp->u_int_init_len + 1, 0);
    im->comp->u_ints = im->words.data();
    for (unsigned int l = FIRST; l < lines; l++) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        f_comp_put_ival(im->comp, l, lo + (unsigned int)((state >> 33) % span));
    }
    return im;
}

/* the kernel of the runs, and the processor time and the wall-clock start
 * and end of each run by thread_pos */
static t_kernel_fn run_fn;
static std::vector<double> run_cpu, run_start, run_end;

static double wall_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e9 + t.tv_nsec;
}

static double thread_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e9 + t.tv_nsec;
}

static void timed_kernel(MAX_PERF_FN_PARAM *p)
{
    run_start[p->thread_pos] = wall_ns();
    double a = thread_ns();
    run_fn(p);
    run_cpu[p->thread_pos] = thread_ns() - a;
    run_end[p->thread_pos] = wall_ns();
}

/* wall-clock start and end of the last f_ex_pool_run call */
static double call_start, call_end;

/* where the wall time of the last kernel run went beside the threads' work:
 * the latest thread start after the call began, the time from the latest
 * thread end to the call's return, the longest wall time of one thread */
struct run_gaps {
    double skew, tail, longest;
};

static run_gaps last_gaps(void)
{
    run_gaps g = {0, 0, 0};
    double last_end = 0;
    for (size_t t = 0; t < run_start.size(); t++) {
        g.skew = std::max(g.skew, run_start[t] - call_start);
        g.longest = std::max(g.longest, run_end[t] - run_start[t]);
        last_end = std::max(last_end, run_end[t]);
    }
    g.tail = call_end - last_end;
    return g;
}

/* the records of the slices of [first, end) on the executor's kept threads,
 * one slice each; wall nanoseconds */
static double run_slices(t_kernel_fn fn, MAX_PERF_FN_PARAM *plan, uint64_t first, uint64_t end,
                         unsigned int threads, std::vector<MAX_PERF_FN_PARAM *> &recs)
{
    std::vector<EX_POOL_JOB> jobs(threads);
    recs.resize(threads);
    run_cpu.assign(threads, 0);
    run_start.assign(threads, 0);
    run_end.assign(threads, 0);
    for (unsigned int t = 0; t < threads; t++) {
        recs[t] = (MAX_PERF_FN_PARAM *)calloc(1, sizeof(MAX_PERF_FN_PARAM));
        f_max_perf_fn_param_init(recs[t]);
        recs[t]->pivot_for_clone = plan;
        recs[t]->irel1 = (unsigned int)(first + (end - first) * t / threads);
        recs[t]->irel2 = (unsigned int)(first + (end - first) * (t + 1) / threads);
        recs[t]->thread_pos = (int)t;
        recs[t]->thread_count = threads;
        jobs[t] = {fn, recs[t], NULL, NULL};
    }
    int rc = 0;
    call_start = wall_ns();
    double ns = ns_total([&] { rc = f_ex_pool_run(jobs.data(), threads); });
    call_end = wall_ns();
    QV_ASSERT(rc == 0);
    return ns;
}

/* wall nanoseconds; *cpu_min and *cpu_max: processor time of the fastest and
 * of the slowest thread */
static double run_kernel(MAX_PERF_FN_PARAM *plan, t_kernel_fn fn, unsigned int threads, double *check,
                         double *cpu_min, double *cpu_max, run_gaps *gaps)
{
    std::vector<MAX_PERF_FN_PARAM *> recs;
    run_fn = fn;
    double ns = run_slices(timed_kernel, plan, plan->irel1, plan->irel2, threads, recs);
    *gaps = last_gaps();
    *cpu_min = *std::min_element(run_cpu.begin(), run_cpu.end());
    *cpu_max = *std::max_element(run_cpu.begin(), run_cpu.end());
    *check = 0;
    for (unsigned int t = 0; t < threads; t++) {
        for (int g = 0; g < recs[t]->small_ival_count; g++) *check += recs[t]->results[0][g];
        f_max_perf_free_thread_fn_param(recs[t]);
        free(recs[t]);
    }
    return ns;
}

/* the baseline's array; each record sums its slice into its irel_ok_count bits */
static const unsigned int *sum_words;

static void sum_kernel(MAX_PERF_FN_PARAM *p)
{
    uint64_t s = 0;
    for (size_t i = p->irel1; i < p->irel2; i++) s += sum_words[i];
    p->irel_ok_count = (unsigned int)s;
}

static double run_baseline(const std::vector<unsigned int> &a, unsigned int threads, uint64_t *check)
{
    std::vector<MAX_PERF_FN_PARAM *> recs;
    sum_words = a.data();
    double ns = run_slices(sum_kernel, NULL, 0, a.size(), threads, recs);
    *check = 0;
    for (unsigned int t = 0; t < threads; t++) {
        *check += recs[t]->irel_ok_count;
        free(recs[t]);
    }
    return ns;
}

int main(int argc, char **argv)
{
    unsigned int n = argc > 1 ? (unsigned int)strtoul(argv[1], NULL, 10) : 100000000u;
    LOG_FILE = fopen("/dev/null", "w");
    f_set_param_default();
    LOG_VERBOSE = 'n';
    f_init_debug(QV_YES);
    f_init_hooks();
    f_mem_init_object_ids();
    CPU_COUNT = 8;

    if (argc > 3 && strcmp(argv[3], "plain") == 0) compression = QV_NO;
    uint64_t state = 7;
    unsigned int lines = FIRST + n;
    image *irel_d1 = make_image(lines, FIRST + DIM_LINES, state, FIRST, DIM_LINES);
    image *irel_d2 = make_image(lines, FIRST + DIM_LINES, state, FIRST, DIM_LINES);
    const unsigned int amount_codes = argc > 4 ? (unsigned int)strtoul(argv[4], NULL, 10) : CODES;
    if (amount_codes == 0) {
        fprintf(stderr, "kernel_bench: the amount needs at least one code\n");
        return 2;
    }
    image *amount = make_image(lines, FIRST + amount_codes, state, FIRST, amount_codes);
    image *d1 = make_image(FIRST + DIM_LINES, FIRST + CODES, state, FIRST, CODES);
    image *d2 = make_image(FIRST + DIM_LINES, FIRST + CODES, state, FIRST, CODES);
    std::vector<float> code_to_val(FIRST + amount_codes);
    for (unsigned int c = 0; c < code_to_val.size(); c++) code_to_val[c] = (float)c * 0.25f;
    unsigned int every = argc > 2 ? (unsigned int)strtoul(argv[2], NULL, 10) : 8;
    std::vector<char> pass(FIRST + CODES, (char)no);
    for (unsigned int c = FIRST; c < FIRST + CODES; c += every ? every : 1) pass[c] = (char)yes;

    /* the plan: where on the first dimension's column, sum of the amount
     * grouped by the second dimension's column (booster method) */
    SELECT sel{};
    sel.is_select_slow_yn = 'n';
    MAX_PERF_FN_PARAM P;
    f_max_perf_fn_param_init(&P);
    COMP *step1[KT_STEP1] = {NULL, irel_d1->comp, irel_d2->comp};
    COMP *step2[KT_LEN] = {d1->comp, d2->comp, amount->comp};
    unsigned int pos2_to_pos1[KT_LEN] = {1, 2, 0};
    int poss[3] = {0, 1, 2};
    unsigned int *no_ival = NULL;
    float *no_val = NULL, *vals = code_to_val.data();
    ARRAY *no_arr = NULL;
    CPOS paths[3] = {};
    for (int i = 0; i < 3; i++) {
        paths[i].init_len = paths[i].len = 1;
        paths[i].iline_to_ivals_poss = &poss[i];
        paths[i].ival_par_to_ivals = &no_ival;
        paths[i].ival_par_to_vals = i == 2 ? &vals : &no_val;
        paths[i].arr_ival_par_to_vals = &no_arr;
        paths[i].is_computed = QV_NO;
        paths[i].already_here_iline_to_ivals_pos0 = -1;
    }
    CPOS *where[KT_LEN] = {&paths[0]}, *gby[KT_LEN] = {&paths[1]}, *exp[KT_LEN] = {&paths[2]};
    char *maps[KT_LEN] = {pass.data()};
    unsigned int bits[KT_LEN] = {7}, ops[KT_LEN] = {MP_OP_SUM}, is_pareto[KT_LEN] = {QV_NO};
    P.select = &sel;
    P.is_rare_yn = 'n';
    P.irel_to_ilines = step1;
    P.irel_to_ilines_length = 3;
    P.iline_to_ivals = step2;
    P.iline_to_ivals_length = 3;
    P.pos2_to_pos1 = pos2_to_pos1;
    P.where_pos2s = where;
    P.where_ival_depend_to_yes = P.where_ival_to_yes = maps;
    P.where_len = 1;
    P.group_by_pos2s = gby;
    P.group_by_bit_counts = bits;
    P.group_by_len = 1;
    P.no_group_by = QV_NO;
    P.gby_no_booster = QV_NO;
    P.ival_gby_to_small_ival_needed_yn = 'y';
    P.gby_booster_max_ival_group_by = 128;
    P.gby_booster_resultset_len = CODES;
    P.exp_pos2s = exp;
    P.exp_ops = ops;
    P.exp_is_pareto = is_pareto;
    P.exp_len = 1;
    P.irel1 = FIRST;
    P.irel2 = lines;

    t_kernel_fn fn = f_get_sequential_fn(&P);
    uint64_t image_bytes = 4ull * (irel_d1->words.size() + irel_d2->words.size() + amount->words.size());
    std::vector<unsigned int> flat(image_bytes / 4);
    for (size_t i = 0; i < flat.size(); i++) flat[i] = (unsigned int)i;
    printf("kernel %s over %u lines, 1 where value in %u passes: %.1f MB of images (%u bits per irel-to-line "
           "value, %u per amount code, %u amount codes)\n",
           f_kernel_name(fn), n, every, image_bytes / 1e6, irel_d1->comp->bit_used_per_val,
           amount->comp->bit_used_per_val, amount_codes);
    printf(
        "(scaling: time of one thread / time of n threads / n; cpu: processor time of the slowest thread,\n"
        " which shows the kernel's own scaling when the machine is shared, and per line of its slice,\n"
        " also of the fastest thread: a slowest thread far above it is one held up, not the kernel;\n"
        " skew ms: latest thread start after the call began, tail ms: call return after the last thread\n"
        " ended, wall ms: longest wall time of one thread's run, above its cpu ms when it waited)\n");
    printf("%8s %10s %12s %10s %8s %9s %9s %8s %8s %8s %8s %8s\n", "threads", "kernel ms", "kernel GB/s",
           "sum GB/s", "ratio", "scaling", "cpu ms", "cpu ns", "fastest", "skew ms", "tail ms", "wall ms");
    double ns1 = 0;
    for (unsigned int threads : {1u, 2u, 4u, 8u}) {
        double best = 1e30, base = 1e30, cpu_best = 1e30, cpu_fast = 1e30, check, cpu_min, cpu_max;
        uint64_t bcheck;
        run_gaps gaps, best_gaps = {0, 0, 0};
        for (int rep = 0; rep < 5; rep++) {
            double ns = run_kernel(&P, fn, threads, &check, &cpu_min, &cpu_max, &gaps);
            if (ns < best) best = ns, cpu_best = cpu_max, cpu_fast = cpu_min, best_gaps = gaps;
            base = std::min(base, run_baseline(flat, threads, &bcheck));
        }
        if (threads == 1) ns1 = best;
        double gbs = image_bytes / best, bgbs = image_bytes / base, per_line = (double)threads / n;
        printf("%8u %10.1f %12.2f %10.2f %7.0f%% %8.0f%% %9.1f %8.2f %8.2f %8.2f %8.2f %8.1f   (sum %.0f, %llu)\n",
               threads, best / 1e6, gbs, bgbs, 100 * gbs / bgbs, 100 * ns1 / best / threads, cpu_best / 1e6,
               cpu_best * per_line, cpu_fast * per_line, best_gaps.skew / 1e6, best_gaps.tail / 1e6,
               best_gaps.longest / 1e6, check, (unsigned long long)(bcheck & 0xffff));
    }
    f_ex_pool_release();
    return 0;
}

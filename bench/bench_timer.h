/* Wall-clock timing shared by the benchmarks. */
#ifndef QV_BENCH_TIMER_H
#define QV_BENCH_TIMER_H

#include <chrono>

/* nanoseconds of one call of f */
template <class F> static double ns_total(F f)
{
    auto start = std::chrono::steady_clock::now();
    f();
    return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                        start)
        .count();
}

/* nanoseconds per call over n calls of f */
template <class F> static double ns_per_op(long n, F f)
{
    return ns_total([&] {
               for (long i = 0; i < n; i++) f();
           }) /
           (double)n;
}

#endif

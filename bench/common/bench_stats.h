// Small statistics the benchmarks share.
#ifndef ZQE_BENCH_COMMON_BENCH_STATS_H
#define ZQE_BENCH_COMMON_BENCH_STATS_H

#include <algorithm>
#include <cstddef>
#include <vector>

namespace zqe_bench {

// The median of `v` (the mean of the middle two for an even count); 0 for none.
inline double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace zqe_bench

#endif

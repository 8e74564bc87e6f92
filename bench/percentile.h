// The percentile of a set of samples, for the benchmark programs (kivo_bench_dbus among them,
// which links nothing else of the project).
#ifndef KIVO_SYSINFOCACHE_BENCH_PERCENTILE_H_
#define KIVO_SYSINFOCACHE_BENCH_PERCENTILE_H_

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace kivo_bench {

// The value below which `fraction` of the samples lie (nearest rank); 0 without samples.
// Reorders the samples.
inline double percentile(std::vector<double>& samples, double fraction) {
  if (samples.empty()) return 0;
  std::size_t rank =
      static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
  rank = std::clamp<std::size_t>(rank, 1, samples.size()) - 1;
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(rank),
                   samples.end());
  return samples[rank];
}

}  // namespace kivo_bench

#endif  // KIVO_SYSINFOCACHE_BENCH_PERCENTILE_H_

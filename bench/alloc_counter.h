// Allocation counting for the benchmarks: kivo_bench replaces the C allocator's entry points
// (malloc, calloc, realloc, the aligned forms; operator new reaches them too) with forwarders to
// the C library's own allocator that count the calls of the calling thread.
#ifndef KIVO_SYSINFOCACHE_BENCH_ALLOC_COUNTER_H_
#define KIVO_SYSINFOCACHE_BENCH_ALLOC_COUNTER_H_

#include <cstdint>

namespace kivo_bench {

// Allocations made by the calling thread since it started.
std::uint64_t threadAllocations();

// Allocations of the calling thread between its construction and count().
class AllocationScope {
 public:
  AllocationScope() : mStart(threadAllocations()) {}
  std::uint64_t count() const { return threadAllocations() - mStart; }

 private:
  std::uint64_t mStart;
};

}  // namespace kivo_bench

#endif  // KIVO_SYSINFOCACHE_BENCH_ALLOC_COUNTER_H_

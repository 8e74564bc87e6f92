// The floors: the least that each figure's design can cost, built from the same primitives with
// nothing of the library in between. Each figure of the suite is reported as a ratio to one of
// them, measured in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "bench_support.h"

namespace {

// The loop alone: what every other figure's iteration costs at least. The empty asm statement
// keeps the loop as it is, one back edge per iteration like the loop of every figure; with a
// memory clobber (benchmark::ClobberMemory) instead, the compiler duplicates the body and runs two
// iterations per back edge, which no loop with a body gets.
void BM_Floor_EmptyLoop(benchmark::State& state) {
  for (auto _ : state) {
    __asm__ volatile("");
  }
}
BENCHMARK(BM_Floor_EmptyLoop);

// A relaxed atomic load and a comparison with a constant, whose branch is never taken: what a
// refused log line is designed to cost.
std::atomic<int> gFloorGate{0};

void BM_Floor_AtomicLoadCompare(benchmark::State& state) {
  for (auto _ : state) {
    if (__builtin_expect(gFloorGate.load(std::memory_order_relaxed) >= 4, 0)) {
      kivo_bench::neverCalled();
    }
  }
}
BENCHMARK(BM_Floor_AtomicLoadCompare);

// One recursive mutex and the fields a getter reads under it.
struct Guarded {
  std::recursive_mutex mutex;
  uint64_t word = 0x1234;
  std::string text7 = "460|001";
  std::string text40 = std::string(40, 'n');
};

Guarded& guarded() {
  static Guarded* const g = new Guarded();
  return *g;
}

// Lock, read one field, unlock: what a getter of a bool or 64-bit value is designed to cost.
void BM_Floor_LockRead(benchmark::State& state) {
  Guarded& g = guarded();
  for (auto _ : state) {
    uint64_t value;
    {
      std::lock_guard<std::recursive_mutex> lock(g.mutex);
      value = g.word;
    }
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_Floor_LockRead);

// Lock, copy-construct a string of the given length, unlock; the copy is destroyed after the
// unlock. What a string getter is designed to cost.
void BM_Floor_LockCopy(benchmark::State& state) {
  Guarded& g = guarded();
  const std::string& source = state.range(0) == 7 ? g.text7 : g.text40;
  for (auto _ : state) {
    std::string copy = [&] {
      std::lock_guard<std::recursive_mutex> lock(g.mutex);
      return source;
    }();
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_Floor_LockCopy)->Arg(7)->Arg(40);

}  // namespace

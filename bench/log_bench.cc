// Log lines of a module of the benchmarks' own: one that the gate refuses, and one written to both
// sinks of the host platform (the system log on a silenced standard error, and the in-memory log
// buffer).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "alloc_counter.h"
#include "bench_support.h"
#include "kivo_host/host_platform.h"
#include "kivo_host/test_hooks.h"
#include "platform/log.h"

namespace {

using kivo_bench::AllocationScope;
using kivo_bench::gBenchLog;

double perIteration(std::uint64_t count, const benchmark::State& state) {
  return state.iterations() == 0
             ? 0.0
             : static_cast<double>(count) / static_cast<double>(state.iterations());
}

// Level 3: debug lines are refused. The capture counts every hook call made meanwhile (level
// queries, system-log lines, time stamps, log-buffer inserts); it must stay at 0, as must the
// allocations.
void BM_Log_Refused(benchmark::State& state) {
  kivo_bench::ScopedGate gate(3, false);
  KIVO_LOGD(gBenchLog, "warm-up: caches the level %d", 0);
  kivo_host::ScopedLogCapture capture;
  std::uint64_t allocations = 0;
  {
    AllocationScope scope;
    for (auto _ : state) {
      KIVO_LOGD(gBenchLog, "refused line %d %s", 42, "text");
    }
    allocations = scope.count();
  }
  const std::size_t hookCalls = static_cast<std::size_t>(capture.levelQueries()) +
                                static_cast<std::size_t>(capture.timestampCalls()) +
                                capture.systemLog().size() + capture.logBuffer().size();
  state.counters["allocs_per_line"] = perIteration(allocations, state);
  state.counters["hook_calls"] = static_cast<double>(hookCalls);
}
BENCHMARK(BM_Log_Refused);

// The same comparison with the loops side by side: every iteration times a chunk of the bare loop,
// a chunk of the loop with a refused line in it and a chunk with a bare relaxed load and compare,
// one after the other, so that all three see the same machine however busy it is. The loops are
// the same but for their bodies.
constexpr long kChunk = 1 << 16;

__attribute__((noinline)) void bareLoop(long n) {
  for (long i = 0; i < n; ++i) __asm__ volatile("");
}

__attribute__((noinline)) void refusedLineLoop(long n) {
  for (long i = 0; i < n; ++i) {
    KIVO_LOGD(gBenchLog, "refused line %d %s", 42, "text");
    __asm__ volatile("");
  }
}

std::atomic<int> gPairedGate{0};

__attribute__((noinline)) void atomicLoop(long n) {
  for (long i = 0; i < n; ++i) {
    if (__builtin_expect(gPairedGate.load(std::memory_order_relaxed) >= 4, 0)) {
      kivo_bench::neverCalled();
    }
    __asm__ volatile("");
  }
}

double chunkNs(void (*loop)(long)) {
  const auto start = std::chrono::steady_clock::now();
  loop(kChunk);
  const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count();
}

void BM_Log_RefusedSideBySide(benchmark::State& state) {
  kivo_bench::ScopedGate gate(3, false);
  KIVO_LOGD(gBenchLog, "warm-up: caches the level %d", 0);
  double bare = 0;
  double refused = 0;
  double atomic = 0;
  for (auto _ : state) {
    bare += chunkNs(bareLoop);
    refused += chunkNs(refusedLineLoop);
    atomic += chunkNs(atomicLoop);
  }
  const double calls = static_cast<double>(state.iterations()) * kChunk;
  state.counters["loop_ns"] = bare / calls;
  state.counters["refused_ns"] = refused / calls;
  state.counters["atomic_ns"] = atomic / calls;
}
BENCHMARK(BM_Log_RefusedSideBySide);

// Level 5 with the log-buffer switch on: the line goes to the system log (standard error, here
// /dev/null) and, with time stamp, process and thread id, to the log buffer.
void writtenLine(benchmark::State& state, bool logBuffer) {
  kivo_bench::ScopedGate gate(5, logBuffer);
  kivo_bench::ScopedQuietStderr quiet;
  // The first line asks for the level and lets the C library set up its time zone state.
  KIVO_LOGD(gBenchLog, "warm-up %d", 0);
  int counter = 0;
  std::uint64_t allocations = 0;
  {
    AllocationScope scope;
    for (auto _ : state) {
      KIVO_LOGD(gBenchLog, "mccmnc = %s, line %d", "460|001|cn", ++counter);
    }
    allocations = scope.count();
  }
  state.counters["allocs_per_line"] = perIteration(allocations, state);
}

void BM_Log_Written(benchmark::State& state) { writtenLine(state, true); }
BENCHMARK(BM_Log_Written);

void BM_Log_WrittenSystemLogOnly(benchmark::State& state) { writtenLine(state, false); }
BENCHMARK(BM_Log_WrittenSystemLogOnly);

}  // namespace

// The benchmark binary's entry point: a private socket root for the whole run, the timer thread
// started before any benchmark pins a thread, then the benchmarks.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "support/ipc_test_support.h"

namespace kivo_bench {
void registerChannelBenchmarks();
void registerIpcBenchmarks();
void registerAllowListBenchmarks();
void registerInboundBenchmarks();
}  // namespace kivo_bench

namespace {

std::string cpuModel() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) {
      const std::string::size_type colon = line.find(':');
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    kivo_bench::ScopedSocketRoot root;
    // The host timer facility starts its thread with the first timer: start it here, unpinned, so
    // that it never inherits the CPU pinning of a benchmark that makes a channel's first timer.
    if (!kivo_sysinfocache::testing_support::drainDueTimers()) {
      std::fprintf(stderr, "kivo_bench: the timer thread did not run a timer\n");
      return 1;
    }
    benchmark::AddCustomContext("cpu_model", cpuModel());
    kivo_bench::registerChannelBenchmarks();
    kivo_bench::registerIpcBenchmarks();
    kivo_bench::registerInboundBenchmarks();
    kivo_bench::registerAllowListBenchmarks();
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kivo_bench: %s\n", e.what());
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}

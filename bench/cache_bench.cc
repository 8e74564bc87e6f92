// The getters of the process-wide ConcurrentSysInfoCache, called through the interface as clients
// call them, and readers beside a writer on many threads, each beside the same work on a bare
// recursive mutex.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "kivo_sysinfocache/sys_info_cache.h"

namespace {

using kivo_sysinfocache::ISysInfoCache;

const std::string& text40() {
  static const std::string* const text = new std::string(40, 'p');
  return *text;
}

// The process-wide cache with every value set: a connection set `connections`, both network
// handles, a 7-character MCC/MNC and TAC and 40-character NTRIP parameters and NMEA.
ISysInfoCache* preparedCache(uint64_t connections) {
  ISysInfoCache* cache = kivo_sysinfocache::getSysInfoCache();
  cache->updateConnectionStatus(connections);
  cache->updateNetworkHandle(0, 4294967297u, kivo_sysinfocache::kNetworkTypeMobile);
  cache->updateNetworkHandle(1, 8589934593u, kivo_sysinfocache::kNetworkTypeWifi);
  cache->updatePyraMccmnc("460|001|cn");
  cache->updateTac("1234567");
  cache->startDgnssSource(text40());
  cache->updateNmeaToDgnssServer(text40());
  cache->setGpsLock(1);
  return cache;
}

// A bool or 64-bit getter: `get` calls it on the cache.
template <typename Get>
void BM_Get(benchmark::State& state, Get get) {
  kivo_bench::ScopedGate gate(0, false);
  ISysInfoCache* cache = preparedCache(static_cast<uint64_t>(state.range(0)));
  benchmark::DoNotOptimize(get(cache));  // the gate caches the level
  for (auto _ : state) {
    auto value = get(cache);
    benchmark::DoNotOptimize(value);
  }
}

// A string getter: the copy is made and destroyed in every iteration.
template <typename Get>
void BM_GetString(benchmark::State& state, Get get) {
  kivo_bench::ScopedGate gate(0, false);
  ISysInfoCache* cache = preparedCache(2);
  if (get(cache).size() != static_cast<std::size_t>(state.range(0))) {
    state.SkipWithError("unexpected string length");
    return;
  }
  for (auto _ : state) {
    std::string value = get(cache);
    benchmark::DoNotOptimize(value.data());
  }
}

// The argument is the connection set: 2 wifi, 1 mobile, 0 none.
BENCHMARK_CAPTURE(BM_Get, isConnected, [](ISysInfoCache* c) { return c->isConnected(); })->Arg(2);
BENCHMARK_CAPTURE(BM_Get, isGpsUnlocked, [](ISysInfoCache* c) {
  return c->isGpsUnlocked();
})->Arg(2);
BENCHMARK_CAPTURE(BM_Get, isWifiConnected, [](ISysInfoCache* c) {
  return c->isWifiConnected();
})->Arg(2);
BENCHMARK_CAPTURE(BM_Get, getPyraThrottleStatus, [](ISysInfoCache* c) {
  return c->getPyraThrottleStatus();
})->Arg(2);
BENCHMARK_CAPTURE(BM_Get, isDgnssSourceStopped, [](ISysInfoCache* c) {
  return c->isDgnssSourceStopped();
})->Arg(2);
BENCHMARK_CAPTURE(BM_Get, getActiveHandle, [](ISysInfoCache* c) { return c->getActiveHandle(); })
    ->Arg(0)
    ->Arg(2)
    ->Arg(1);
BENCHMARK_CAPTURE(BM_GetString, getMccMnc, [](ISysInfoCache* c) { return c->getMccMnc(); })->Arg(7);
BENCHMARK_CAPTURE(BM_GetString, getTac, [](ISysInfoCache* c) { return c->getTac(); })->Arg(7);
BENCHMARK_CAPTURE(BM_GetString, getNtripParams, [](ISysInfoCache* c) {
  return c->getNtripParams();
})->Arg(40);
BENCHMARK_CAPTURE(BM_GetString, getDgnssNmea, [](ISysInfoCache* c) {
  return c->getDgnssNmea();
})->Arg(40);

// A string getter and its floor side by side: every iteration times a chunk of getter calls and a
// chunk of lock-and-copy of a string of the same length on a bare recursive mutex, in a rotating
// order, so that both see the same machine however busy it is.
// Nanoseconds that `chunk` takes.
template <typename Chunk>
double chunkTime(Chunk chunk) {
  const auto start = std::chrono::steady_clock::now();
  chunk();
  const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count();
}

// Runs a getter's chunk and its floor's chunk in every iteration, in alternating order, and reports
// each one's time per call (`calls` calls per chunk).
template <typename Getter, typename Floor>
void sideBySide(benchmark::State& state, Getter getter, Floor bare, int calls) {
  double getterNs = 0;
  double floorNs = 0;
  bool getterFirst = true;
  for (auto _ : state) {
    if (getterFirst) {
      getterNs += chunkTime(getter);
      floorNs += chunkTime(bare);
    } else {
      floorNs += chunkTime(bare);
      getterNs += chunkTime(getter);
    }
    getterFirst = !getterFirst;
  }
  const double total = static_cast<double>(state.iterations()) * calls;
  state.counters["getter_ns"] = getterNs / total;
  state.counters["floor_ns"] = floorNs / total;
}

struct StringFloor {
  std::recursive_mutex mutex;
  std::string text7 = "460|001";
  std::string text40 = std::string(40, 'n');
};

template <typename Get>
__attribute__((noinline)) void getterChunk(ISysInfoCache* cache, Get get, int n) {
  for (int i = 0; i < n; ++i) {
    std::string value = get(cache);
    benchmark::DoNotOptimize(value.data());
  }
}

__attribute__((noinline)) void floorChunk(StringFloor& floor, const std::string& source, int n) {
  for (int i = 0; i < n; ++i) {
    std::string copy = [&] {
      std::lock_guard<std::recursive_mutex> lock(floor.mutex);
      return source;
    }();
    benchmark::DoNotOptimize(copy.data());
  }
}

template <typename Get>
void BM_GetString_SideBySide(benchmark::State& state, Get get) {
  constexpr int kChunk = 4096;
  kivo_bench::ScopedGate gate(0, false);
  static StringFloor* const floor = new StringFloor();
  ISysInfoCache* cache = preparedCache(2);
  const std::size_t length = static_cast<std::size_t>(state.range(0));
  if (get(cache).size() != length) {
    state.SkipWithError("unexpected string length");
    return;
  }
  const std::string& source = length == 7 ? floor->text7 : floor->text40;
  sideBySide(
      state, [&] { getterChunk(cache, get, kChunk); }, [&] { floorChunk(*floor, source, kChunk); },
      kChunk);
}

BENCHMARK_CAPTURE(BM_GetString_SideBySide, getMccMnc, [](ISysInfoCache* c) {
  return c->getMccMnc();
})->Arg(7);
BENCHMARK_CAPTURE(BM_GetString_SideBySide, getTac, [](ISysInfoCache* c) {
  return c->getTac();
})->Arg(7);
BENCHMARK_CAPTURE(BM_GetString_SideBySide, getNtripParams, [](ISysInfoCache* c) {
  return c->getNtripParams();
})->Arg(40);
BENCHMARK_CAPTURE(BM_GetString_SideBySide, getDgnssNmea, [](ISysInfoCache* c) {
  return c->getDgnssNmea();
})->Arg(40);

// A bool or 64-bit getter and its floor side by side, as the string getters above: chunks of
// getter calls and of lock-and-read of one field on a bare recursive mutex, in alternating order.
struct WordFloor {
  std::recursive_mutex mutex;
  uint64_t word = 0x1234;
};

template <typename Get>
__attribute__((noinline)) void valueChunk(ISysInfoCache* cache, Get get, int n) {
  for (int i = 0; i < n; ++i) {
    auto value = get(cache);
    benchmark::DoNotOptimize(value);
  }
}

__attribute__((noinline)) void wordChunk(WordFloor& floor, int n) {
  for (int i = 0; i < n; ++i) {
    uint64_t value;
    {
      std::lock_guard<std::recursive_mutex> lock(floor.mutex);
      value = floor.word;
    }
    benchmark::DoNotOptimize(value);
  }
}

template <typename Get>
void BM_Get_SideBySide(benchmark::State& state, Get get) {
  constexpr int kChunk = 4096;
  kivo_bench::ScopedGate gate(0, false);
  static WordFloor* const floor = new WordFloor();
  ISysInfoCache* cache = preparedCache(static_cast<uint64_t>(state.range(0)));
  benchmark::DoNotOptimize(get(cache));
  sideBySide(
      state, [&] { valueChunk(cache, get, kChunk); }, [&] { wordChunk(*floor, kChunk); }, kChunk);
}

BENCHMARK_CAPTURE(BM_Get_SideBySide, isConnected, [](ISysInfoCache* c) {
  return c->isConnected();
})->Arg(2);
BENCHMARK_CAPTURE(BM_Get_SideBySide, isGpsUnlocked, [](ISysInfoCache* c) {
  return c->isGpsUnlocked();
})->Arg(2);
BENCHMARK_CAPTURE(BM_Get_SideBySide, isWifiConnected, [](ISysInfoCache* c) {
  return c->isWifiConnected();
})->Arg(2);
BENCHMARK_CAPTURE(BM_Get_SideBySide, getPyraThrottleStatus, [](ISysInfoCache* c) {
  return c->getPyraThrottleStatus();
})->Arg(2);
BENCHMARK_CAPTURE(BM_Get_SideBySide, isDgnssSourceStopped, [](ISysInfoCache* c) {
  return c->isDgnssSourceStopped();
})->Arg(2);
BENCHMARK_CAPTURE(BM_Get_SideBySide, getActiveHandle,
                  [](ISysInfoCache* c) { return c->getActiveHandle(); })
    ->Arg(0)
    ->Arg(2)
    ->Arg(1);

// ---- Contention ---------------------------------------------------------------------------------

// One writer and state.range(0) readers run side by side for kRound; each thread measures its own
// time from the common start to the stop it sees and counts its operations. A thread's cost per
// operation is its time divided by its count, so a starved writer shows as a high cost.
constexpr auto kRound = std::chrono::milliseconds(25);

struct alignas(64) BareGuarded {
  std::recursive_mutex mutex;
  bool connected = true;
  int gpsLock = 0;
};

struct CacheWork {
  ISysInfoCache* cache;
  void read() const { benchmark::DoNotOptimize(cache->isConnected()); }
  void write(int value) const { cache->setGpsLock(value); }
};

struct BareWork {
  BareGuarded* guarded;
  void read() const {
    bool value;
    {
      std::lock_guard<std::recursive_mutex> lock(guarded->mutex);
      value = guarded->connected;
    }
    benchmark::DoNotOptimize(value);
  }
  void write(int value) const {
    std::lock_guard<std::recursive_mutex> lock(guarded->mutex);
    guarded->gpsLock = value;
  }
};

struct ThreadResult {
  double seconds = 0;
  uint64_t operations = 0;
  double nsPerOp() const {
    return operations == 0 ? 0.0 : seconds * 1e9 / static_cast<double>(operations);
  }
};

template <typename Work>
void contentionRound(const Work& work, int readers, double* readerNs, double* writerNs) {
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::vector<ThreadResult> results(static_cast<std::size_t>(readers) + 1);
  std::vector<std::thread> threads;
  auto body = [&](std::size_t index) {
    while (!go.load(std::memory_order_acquire)) {
    }
    const auto start = std::chrono::steady_clock::now();
    uint64_t operations = 0;
    if (index == 0) {
      int value = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        work.write(value ^= 1);
        ++operations;
      }
    } else {
      while (!stop.load(std::memory_order_relaxed)) {
        work.read();
        ++operations;
      }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    results[index] = ThreadResult{elapsed.count(), operations};
  };
  for (std::size_t i = 0; i < results.size(); ++i) threads.emplace_back(body, i);
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(kRound);
  stop.store(true, std::memory_order_relaxed);
  for (std::thread& thread : threads) thread.join();
  double readerSum = 0;
  for (std::size_t i = 1; i < results.size(); ++i) readerSum += results[i].nsPerOp();
  *readerNs = readerSum / readers;
  *writerNs = results[0].nsPerOp();
}

// Each iteration runs one round on the cache and one on a bare recursive mutex, back to back, so
// that both sides of the comparison see the same machine; the counters are the means over the
// rounds.
void BM_Contention(benchmark::State& state) {
  kivo_bench::ScopedGate gate(0, false);
  static BareGuarded* const guarded = new BareGuarded();
  const CacheWork cacheWork{preparedCache(2)};
  const BareWork bareWork{guarded};
  const int readers = static_cast<int>(state.range(0));
  double cacheReader = 0;
  double cacheWriter = 0;
  double bareReader = 0;
  double bareWriter = 0;
  for (auto _ : state) {
    double r = 0;
    double w = 0;
    contentionRound(cacheWork, readers, &r, &w);
    cacheReader += r;
    cacheWriter += w;
    contentionRound(bareWork, readers, &r, &w);
    bareReader += r;
    bareWriter += w;
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["cache_reader_ns"] = cacheReader / rounds;
  state.counters["cache_writer_ns"] = cacheWriter / rounds;
  state.counters["bare_reader_ns"] = bareReader / rounds;
  state.counters["bare_writer_ns"] = bareWriter / rounds;
}

BENCHMARK(BM_Contention)
    ->ArgName("readers")
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

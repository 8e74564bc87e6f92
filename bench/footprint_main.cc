// The footprint a subscribed client adds to its process, measured in a fresh process: resident
// and anonymous memory and threads before the library is touched, after getSysInfoCache(), after
// subscribeClient and after a stream of the HAL side's messages, and the allocations per message of
// the delivering thread over that stream; then, idle after the handshake, the context switches
// of the threads the subscription started (KIVO_FOOTPRINT_IDLE_SECONDS, default 10). Prints one
// "key value" line per figure, for scripts/bench.sh.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "bench_support.h"
#include "kivo_fd/unique_fd.h"
#include "kivo_sysinfocache/sys_info_cache.h"
#include "support/wait_test_support.h"

namespace {

using kivo_sysinfocache::sysInfoType;

// Messages of the realistic mix sent through the subscribed client.
constexpr int kMessages = 20000;

// A figure of a /proc/self file of "Key: value" lines ("VmRSS" and "Threads" of status, "Rss" and
// "Anonymous" of smaps_rollup), without its unit (KiB for the memory figures).
long procField(const char* file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}
long statusField(const std::string& key) { return procField("/proc/self/status", key); }

// The ids of the process's threads.
std::set<long> threadIds() {
  std::set<long> ids;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return ids;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] != '.') ids.insert(std::strtol(entry->d_name, nullptr, 10));
  }
  ::closedir(tasks);
  return ids;
}

// The context switches (voluntary and not) that the threads `ids` have made so far; a thread that
// has ended counts none.
long contextSwitches(const std::set<long>& ids) {
  long total = 0;
  for (const long id : ids) {
    const std::string file = "/proc/self/task/" + std::to_string(id) + "/status";
    for (const char* key : {"voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"}) {
      const long n = procField(file.c_str(), key);
      if (n > 0) total += n;
    }
  }
  return total;
}
long rollupField(const std::string& key) { return procField("/proc/self/smaps_rollup", key); }

// The notifications counted by the callback, one signal each. Leaked: the delivering thread may
// still use it at exit.
kivo_sysinfocache::testing_support::Event& notifications() {
  static auto* const made = new kivo_sysinfocache::testing_support::Event();
  return *made;
}

std::atomic<uint64_t> gFirstAllocations{0};   // the delivering thread's count at the stream's start
std::atomic<uint64_t> gLatestAllocations{0};  // ... and at its latest notification

void callback(sysInfoType) {
  const uint64_t allocations = kivo_bench::threadAllocations();
  gLatestAllocations.store(allocations, std::memory_order_relaxed);
  // Only the delivering thread notifies: the first notification is the one that finds none.
  if (notifications().count() == 0) {
    gFirstAllocations.store(allocations, std::memory_order_relaxed);
  }
  notifications().signal();
}

bool waitNotifications(uint64_t count) {
  return notifications().waitFor(static_cast<int>(count), std::chrono::seconds(30));
}

void print(const char* key, double value) { std::printf("%s %.6g\n", key, value); }
void print(const char* key, long value) { std::printf("%s %ld\n", key, value); }
void print(const char* key, int value) { print(key, static_cast<long>(value)); }

int run() {
  kivo_bench::ScopedSocketRoot root;
  kivo_bench::ScopedGate gate(0, false);
  // The HAL side: its socket takes the status requests; a raw socket sends the stream.
  kivo_bench::PeerThread hal(kivo_bench::kHalSocketName, kivo_bench::PeerThread::Mode::kBlocking);
  if (!hal.ok()) {
    std::fprintf(stderr, "kivo_footprint: cannot bind the HAL socket\n");
    return 1;
  }
  const std::vector<kivo_bench::Message>& mix = kivo_bench::messageMix();

  const long rssBefore = statusField("VmRSS");
  const long anonymousBefore = rollupField("Anonymous");
  const long threadsBefore = statusField("Threads");
  const std::set<long> idsBefore = threadIds();
  kivo_sysinfocache::getSysInfoCache();
  const long rssCache = statusField("VmRSS");
  const long anonymousCache = rollupField("Anonymous");
  const long threadsCache = statusField("Threads");

  std::string name = kivo_bench::kClientName;
  kivo_sysinfocache::SysInfoCacheHalChannel::getInstance()->subscribeClient(
      name, kivo_bench::kAllKinds, &callback);
  // Ready: the handshake's status request has reached the HAL side.
  kivo_sysinfocache::testing_support::waitUntil([&] { return hal.received() != 0; });
  const long rssSubscribed = statusField("VmRSS");
  const long anonymousSubscribed = rollupField("Anonymous");
  if (std::getenv("KIVO_FOOTPRINT_SMAPS") != nullptr) {
    std::ifstream in("/proc/self/smaps");
    std::ofstream out(std::getenv("KIVO_FOOTPRINT_SMAPS"));
    out << in.rdbuf();
  }
  const long threadsSubscribed = statusField("Threads");
  std::set<long> subscriptionIds;  // the threads that subscribing started
  for (const long id : threadIds()) {
    if (idsBefore.count(id) == 0) subscriptionIds.insert(id);
  }

  kivo_fd::UniqueFd fd = kivo_bench::connectedSocket(kivo_bench::kClientName);
  uint64_t expected = 0;
  for (int i = 0; i < kMessages; ++i) {
    const kivo_bench::Message& message = mix[static_cast<std::size_t>(i) % mix.size()];
    if (::send(fd.get(), message.text.data(), message.text.size(), MSG_NOSIGNAL) < 0) {
      std::fprintf(stderr, "kivo_footprint: send failed\n");
      return 1;
    }
    expected += static_cast<uint64_t>(message.notifications);
  }
  fd.reset();
  if (hal.received() == 0 || !waitNotifications(expected)) {
    std::fprintf(stderr, "kivo_footprint: the stream did not arrive whole\n");
    return 1;
  }
  const long rssTraffic = statusField("VmRSS");
  const long anonymousTraffic = rollupField("Anonymous");
  const long threadsTraffic = statusField("Threads");
  // The first notification comes after the stream's first message: the allocations counted are
  // those of the messages after it (the last message of the mix notifies).
  const double allocationsPerMessage =
      static_cast<double>(gLatestAllocations.load() - gFirstAllocations.load()) / (kMessages - 1);

  print("rss_before_kib", rssBefore);
  print("rss_cache_added_kib", rssCache - rssBefore);
  print("rss_subscribed_added_kib", rssSubscribed - rssBefore);
  print("rss_after_stream_added_kib", rssTraffic - rssBefore);
  // Anonymous memory: heap, stacks and buffers of the process's own, without the pages of shared
  // library code that the new code paths touched (those count in the resident figures above).
  print("anonymous_cache_added_kib", anonymousCache - anonymousBefore);
  print("anonymous_subscribed_added_kib", anonymousSubscribed - anonymousBefore);
  print("anonymous_after_stream_added_kib", anonymousTraffic - anonymousBefore);
  print("threads_before", threadsBefore);
  print("threads_started_by_cache", threadsCache - threadsBefore);
  print("threads_started_by_subscription", threadsSubscribed - threadsCache);
  print("threads_after_stream", threadsTraffic - threadsBefore);
  print("stream_messages", kMessages);
  print("delivering_thread_allocs_per_msg", allocationsPerMessage);

  // Idle, the handshake done (the mix holds a status response): what the subscription's threads
  // do while the HAL side says nothing, after a second for anything the stream left pending.
  const char* idleSetting = std::getenv("KIVO_FOOTPRINT_IDLE_SECONDS");
  const int idleSeconds = idleSetting != nullptr ? std::atoi(idleSetting) : 10;
  if (idleSeconds > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long switchesBefore = contextSwitches(subscriptionIds);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const long switches = contextSwitches(subscriptionIds) - switchesBefore;
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    print("idle_seconds", elapsed.count());
    print("idle_threads", static_cast<long>(subscriptionIds.size()));
    print("idle_context_switches", switches);
    print("idle_context_switches_per_s", static_cast<double>(switches) / elapsed.count());
  }
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kivo_footprint: %s\n", e.what());
    return 1;
  }
}

// The sender restriction (KIVO_HOST_ALLOWED_SENDER_UIDS) against the size of its list: the
// inbound rate of a host receiver whose every datagram is looked up in a list of 1 or 50,000
// entries (this process's user id last, the worst case of a scan) and without a restriction, the
// three side by side in one benchmark; and the lookup alone.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "kivo_host/fault_injection.h"
#include "platform/loc_ipc.h"

namespace kivo_bench {
namespace {

constexpr char kEndpoint[] = "/dev/socket/kivo_allow_list_bench";
constexpr int kBatch = 1024;

// A list of `entries` user ids that holds this process's own as its last entry (0: no
// restriction).
void restrictSenders(int64_t entries) {
  if (entries == 0) {
    kivo_host::acceptAllSenders();
    return;
  }
  const unsigned int self = static_cast<unsigned int>(::geteuid());
  std::vector<unsigned int> uids;
  for (unsigned int uid = self + 1; uids.size() + 1 < static_cast<std::size_t>(entries); ++uid) {
    uids.push_back(uid);
  }
  uids.push_back(self);
  kivo_host::setAllowedSenderUids(uids);
}

class Counter : public loc_util::ILocIpcListener {
 public:
  void onReceive(const char*, unsigned int, const loc_util::LocIpcRecver*) override {
    received.fetch_add(1, std::memory_order_release);
  }
  std::atomic<uint64_t> received{0};
};

// Datagrams from a raw connected socket of this user to one host receiver: every iteration sends
// a batch under each list (none, 1 entry, 50,000 entries), in a rotating order, each timed until
// the receiver has taken the whole batch. The list is set between the batches, untimed.
void BM_Inbound_AllowList_SideBySide(benchmark::State& state) {
  ScopedGate gate(0, false);
  kivo_host::ScopedFaultInjection restore;
  auto counter = std::make_shared<Counter>();
  auto recver = loc_util::LocIpc::getLocIpcLocalRecver(counter, kEndpoint);
  kivo_fd::UniqueFd fd = connectedSocket(kEndpoint);
  if (!fd.valid()) {
    state.SkipWithError("no connection to the receiver");
    return;
  }
  constexpr int kLists = 3;
  const int64_t entries[kLists] = {0, 1, 50000};
  const std::string text = "gpslock 1";
  uint64_t expected = 0;
  auto batch = [&](int list) {
    restrictSenders(entries[list]);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      if (::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL) < 0) return -1.0;
    }
    expected += kBatch;
    const auto deadline = start + std::chrono::seconds(20);
    while (counter->received.load(std::memory_order_acquire) < expected) {
      if (std::chrono::steady_clock::now() > deadline) return -1.0;
      std::this_thread::yield();
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count();
  };
  for (int list = 0; list < kLists; ++list) {
    if (batch(list) < 0) state.SkipWithError("a batch did not arrive whole");
  }
  double seconds[kLists] = {};
  int first = 0;
  for (auto _ : state) {
    for (int k = 0; k < kLists; ++k) {
      const int list = (first + k) % kLists;
      const double elapsed = batch(list);
      if (elapsed < 0) {
        state.SkipWithError("a batch did not arrive whole");
        return;
      }
      seconds[list] += elapsed;
    }
    first = (first + 1) % kLists;
  }
  const double datagrams = static_cast<double>(state.iterations()) * kBatch;
  state.counters["none_per_s"] = datagrams / seconds[0];
  state.counters["one_per_s"] = datagrams / seconds[1];
  state.counters["many_per_s"] = datagrams / seconds[2];
}

// The lookup alone, for this process's user id at the end of a list of range(0) entries.
void BM_SenderUidAllowed(benchmark::State& state) {
  kivo_host::ScopedFaultInjection restore;
  restrictSenders(state.range(0));
  const unsigned int self = static_cast<unsigned int>(::geteuid());
  for (auto _ : state) benchmark::DoNotOptimize(kivo_host::senderUidAllowed(self));
}

}  // namespace

void registerAllowListBenchmarks() {
  benchmark::RegisterBenchmark("BM_Inbound_AllowList_SideBySide", BM_Inbound_AllowList_SideBySide)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_SenderUidAllowed", BM_SenderUidAllowed)
      ->ArgName("entries")
      ->Arg(1)
      ->Arg(50000);
}

}  // namespace kivo_bench

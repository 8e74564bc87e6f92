// The sender restriction (KIVO_HOST_ALLOWED_SENDER_UIDS) against the size of its list: the
// inbound rate of a host receiver whose every datagram is looked up in a list of 1 or 50,000
// entries (this process's user id last, the worst case of a scan), beside the rate without a
// restriction; and the lookup alone.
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

// range(0): the entries of the allow-list (0: no restriction). Datagrams from a raw connected
// socket of this user to a host receiver, a batch per iteration, until the receiver has taken
// them all.
void BM_Inbound_AllowList(benchmark::State& state) {
  ScopedGate gate(0, false);
  kivo_host::ScopedFaultInjection restore;
  restrictSenders(state.range(0));
  auto counter = std::make_shared<Counter>();
  auto recver = loc_util::LocIpc::getLocIpcLocalRecver(counter, kEndpoint);
  kivo_fd::UniqueFd fd = connectedSocket(kEndpoint);
  if (!fd.valid()) {
    state.SkipWithError("no connection to the receiver");
    return;
  }
  const std::string text = "gpslock 1";
  uint64_t expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL) < 0) {
        state.SkipWithError("a send failed");
        return;
      }
    }
    expected += kBatch;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (counter->received.load(std::memory_order_acquire) < expected) {
      if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("a batch did not arrive whole");
        return;
      }
      std::this_thread::yield();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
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
  benchmark::RegisterBenchmark("BM_Inbound_AllowList", BM_Inbound_AllowList)
      ->ArgName("entries")
      ->Arg(0)
      ->Arg(1)
      ->Arg(50000)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_SenderUidAllowed", BM_SenderUidAllowed)
      ->ArgName("entries")
      ->Arg(1)
      ->Arg(50000);
}

}  // namespace kivo_bench

// Over real sockets: the HAL side pushing a burst of messages to a subscribed channel (host IPC,
// delivery, dispatch, cache, callback) beside raw datagrams of the same messages; the host sender
// beside sends by path; and the latency of a request through the channel beside a raw round trip.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "bench_support.h"
#include "kivo_fd/unique_fd.h"
#include "kivo_host/host_platform.h"
#include "platform/loc_ipc.h"

namespace kivo_bench {
namespace {

using kivo_sysinfocache::SysInfoCacheHalChannel;
using kivo_sysinfocache::SysInfoCacheHalChannelTestPeer;
using kivo_sysinfocache::sysInfoType;

// Messages per benchmark iteration: 64 rounds of the mix.
constexpr int kBatch = 1024;
constexpr auto kBatchTimeout = std::chrono::seconds(20);

// Counts events (notifications, or raw datagrams) and wakes the waiting benchmark when a batch's
// expected number has arrived.
class Completion {
 public:
  void expect(uint64_t count) {
    std::lock_guard<std::mutex> lock(mMutex);
    mDone = false;
    mCount.store(0);
    mTarget.store(count);
  }
  void add() {
    if (mCount.fetch_add(1) + 1 == mTarget.load()) {
      std::lock_guard<std::mutex> lock(mMutex);
      mDone = true;
      mCondition.notify_one();
    }
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mMutex);
    return mCondition.wait_for(lock, kBatchTimeout, [this] { return mDone; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mCondition;
  bool mDone = false;
  std::atomic<uint64_t> mCount{0};
  std::atomic<uint64_t> mTarget{0};
};

Completion& completion() {
  static Completion* const c = new Completion();
  return *c;
}

// The delivering thread's allocation count as of its latest notification: read between batches, it
// gives the allocations of a whole batch's path (receive, dispatch, cache, callback).
std::atomic<uint64_t> gDeliveringAllocations{0};

void countingCallback(sysInfoType) {
  gDeliveringAllocations.store(threadAllocations(), std::memory_order_relaxed);
  completion().add();
}

uint64_t notificationsPerBatch() {
  const std::vector<Message>& mix = messageMix();
  uint64_t total = 0;
  for (int i = 0; i < kBatch; ++i)
    total += static_cast<uint64_t>(mix[i % mix.size()].notifications);
  return total;
}

// Runs the batches: each iteration lets the sender push kBatch messages and waits until the
// receiving side has counted `expected` events.
void runBatches(benchmark::State& state, BatchSender& sender, uint64_t expected) {
  for (auto _ : state) {
    completion().expect(expected);
    sender.run();
    if (!completion().wait() || sender.failed()) {
      state.SkipWithError("a batch did not arrive whole");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}

// Sends the mix's first kBatch messages through `send`; false at the first failure.
template <typename Send>
bool sendBatch(Send send) {
  const std::vector<Message>& mix = messageMix();
  for (int i = 0; i < kBatch; ++i) {
    if (!send(mix[static_cast<std::size_t>(i) % mix.size()].text)) return false;
  }
  return true;
}

// The HAL side's sending thread for an endpoint name: through the host IPC (LocIpc::send on a
// sender of the host platform) when `hostIpc`, else on a raw connected blocking socket.
std::unique_ptr<BatchSender> makeSender(const char* name, bool hostIpc) {
  if (hostIpc) {
    std::shared_ptr<loc_util::LocIpcSender> halSender =
        loc_util::LocIpc::getLocIpcLocalSender(name);
    return std::make_unique<BatchSender>([halSender] {
      return sendBatch([&](const std::string& text) { return ipcSend(*halSender, text); });
    });
  }
  auto fd = std::make_shared<kivo_fd::UniqueFd>(connectedSocket(name));
  return std::make_unique<BatchSender>([fd] {
    return sendBatch([&](const std::string& text) {
      return ::send(fd->get(), text.data(), text.size(), MSG_NOSIGNAL) >= 0;
    });
  });
}

// The library's side: a channel of its own subscribed under kClientName with the counting callback
// (its receiver delivers on a thread of its own). range(0) = 1 pins the delivering thread and the
// sending thread to one CPU; range(1) = 0 sends through the host IPC, 1 on a raw socket.
void BM_EndToEnd_Channel(benchmark::State& state) {
  ScopedGate gate(0, false);
  // The HAL socket takes the channel's status requests.
  PeerThread hal(kHalSocketName, PeerThread::Mode::kBlocking);
  SysInfoCacheHalChannel* channel = SysInfoCacheHalChannelTestPeer::make();
  std::unique_ptr<BatchSender> sender;
  {
    std::unique_ptr<ScopedPinning> pinning;
    if (state.range(0) != 0) pinning = std::make_unique<ScopedPinning>(lastAllowedCpu());
    std::string name = kClientName;
    channel->subscribeClient(name, kAllKinds, &countingCallback);
    sender = makeSender(kClientName, state.range(1) == 0);
  }
  runBatches(state, *sender, notificationsPerBatch());
  sender.reset();
  SysInfoCacheHalChannelTestPeer::destroyRecver(channel);
}

// The floor: the same messages as raw datagrams from a connected blocking socket to a bound one
// whose thread receives and counts them.
void BM_EndToEnd_RawDatagram(benchmark::State& state) {
  constexpr char kRawClientName[] = "bench/raw_client";
  RawEndpoint endpoint(kRawClientName);
  if (!endpoint.bound()) {
    state.SkipWithError("cannot bind the raw endpoint");
    return;
  }
  std::atomic<bool> stopping{false};
  std::unique_ptr<std::thread> receiver;
  std::unique_ptr<BatchSender> sender;
  {
    std::unique_ptr<ScopedPinning> pinning;
    if (state.range(0) != 0) pinning = std::make_unique<ScopedPinning>(lastAllowedCpu());
    receiver = std::make_unique<std::thread>([&] {
      std::vector<char> buffer(kivo_host::kIpcMaxMessageSize + 1);
      while (!stopping.load()) {
        if (::recv(endpoint.fd(), buffer.data(), kivo_host::kIpcMaxMessageSize, MSG_TRUNC) > 0) {
          completion().add();
        }
      }
    });
    sender = makeSender(kRawClientName, state.range(1) == 0);
  }
  runBatches(state, *sender, kBatch);
  sender.reset();
  stopping.store(true);
  // Wakes the receiver, which finds the stop flag set.
  const kivo_fd::UniqueFd waker = connectedSocketAt(endpoint.path());
  (void)::send(waker.get(), "", 0, MSG_NOSIGNAL | MSG_DONTWAIT);
  receiver->join();
}

// The four lanes side by side in one benchmark, so that all of them see the same machine however
// busy it is: every iteration runs one batch through each lane, the lanes in a rotating order, and
// times each. The channel's receiver serves the two lanes into the channel, the raw receiver the
// two others. range(0) = 1 pins every thread of the benchmark to one CPU. The counters are each
// lane's rate and the delivering thread's allocations per message.
void BM_EndToEnd_SideBySide(benchmark::State& state) {
  ScopedGate gate(0, false);
  constexpr char kRawClientName[] = "bench/raw_side_client";
  PeerThread hal(kHalSocketName, PeerThread::Mode::kBlocking);
  RawEndpoint endpoint(kRawClientName);
  if (!endpoint.bound()) {
    state.SkipWithError("cannot bind the raw endpoint");
    return;
  }
  SysInfoCacheHalChannel* channel = SysInfoCacheHalChannelTestPeer::make();
  std::atomic<bool> stopping{false};
  std::unique_ptr<std::thread> receiver;
  enum Lane { kHostToChannel, kRawToRaw, kRawToChannel, kHostToRaw, kLanes };
  std::unique_ptr<BatchSender> senders[kLanes];
  {
    std::unique_ptr<ScopedPinning> pinning;
    if (state.range(0) != 0) pinning = std::make_unique<ScopedPinning>(lastAllowedCpu());
    std::string name = kClientName;
    channel->subscribeClient(name, kAllKinds, &countingCallback);
    receiver = std::make_unique<std::thread>([&] {
      std::vector<char> buffer(kivo_host::kIpcMaxMessageSize + 1);
      while (!stopping.load()) {
        if (::recv(endpoint.fd(), buffer.data(), kivo_host::kIpcMaxMessageSize, MSG_TRUNC) > 0) {
          completion().add();
        }
      }
    });
    senders[kHostToChannel] = makeSender(kClientName, true);
    senders[kRawToRaw] = makeSender(kRawClientName, false);
    senders[kRawToChannel] = makeSender(kClientName, false);
    senders[kHostToRaw] = makeSender(kRawClientName, true);
  }
  const uint64_t expected[kLanes] = {notificationsPerBatch(), kBatch, notificationsPerBatch(),
                                     kBatch};
  // One untimed batch per lane first: every socket connected, every buffer touched.
  for (int lane = 0; lane < kLanes; ++lane) {
    completion().expect(expected[lane]);
    senders[lane]->run();
    if (!completion().wait() || senders[lane]->failed()) {
      state.SkipWithError("a batch did not arrive whole");
    }
  }
  double seconds[kLanes] = {};
  uint64_t allocations = 0;
  int first = 0;
  for (auto _ : state) {
    for (int k = 0; k < kLanes; ++k) {
      const int lane = (first + k) % kLanes;
      const uint64_t allocationsBefore = gDeliveringAllocations.load();
      const auto start = std::chrono::steady_clock::now();
      completion().expect(expected[lane]);
      senders[lane]->run();
      if (!completion().wait() || senders[lane]->failed()) {
        state.SkipWithError("a batch did not arrive whole");
        break;
      }
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      seconds[lane] += elapsed.count();
      if (lane == kHostToChannel || lane == kRawToChannel) {
        allocations += gDeliveringAllocations.load() - allocationsBefore;
      }
    }
    first = (first + 1) % kLanes;
  }
  const double messages = static_cast<double>(state.iterations()) * kBatch;
  state.counters["channel_per_s"] = messages / seconds[kHostToChannel];
  state.counters["raw_per_s"] = messages / seconds[kRawToRaw];
  state.counters["raw_to_channel_per_s"] = messages / seconds[kRawToChannel];
  state.counters["host_to_raw_per_s"] = messages / seconds[kHostToRaw];
  state.counters["allocs_per_msg"] = static_cast<double>(allocations) / (2 * messages);
  for (auto& sender : senders) sender.reset();
  stopping.store(true);
  const kivo_fd::UniqueFd waker = connectedSocketAt(endpoint.path());
  (void)::send(waker.get(), "", 0, MSG_NOSIGNAL | MSG_DONTWAIT);
  receiver->join();
  SysInfoCacheHalChannelTestPeer::destroyRecver(channel);
}

// ---- Sending ------------------------------------------------------------------------------------

// Requests go to the HAL socket: both kinds of send go there, so that a send by path looks up the
// path a request's would.
constexpr const char* kSendPeerName = kHalSocketName;
const char kRequest[] = "connectBackhaul\n bench_client";
constexpr std::string_view kRequestBytes(kRequest, sizeof kRequest - 1);

// The peer's address as a send by path passes it: with the length of the path alone.
struct PeerAddress {
  sockaddr_un address{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};
PeerAddress peerAddress() {
  const std::string path = kivo_host::socketPathForName(kSendPeerName);
  PeerAddress peer;
  peer.address.sun_family = AF_UNIX;
  std::memcpy(peer.address.sun_path, path.c_str(), path.size() + 1);
  peer.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return peer;
}

// The host sender: LocIpc::send on a sender whose socket stays connected to the peer. The peer
// polls without sleeping, so no send has to wake it.
void BM_Send_HostConnected(benchmark::State& state) {
  PeerThread peer(kSendPeerName, PeerThread::Mode::kBusy);
  std::shared_ptr<loc_util::LocIpcSender> sender =
      loc_util::LocIpc::getLocIpcLocalSender(kSendPeerName);
  for (auto _ : state) {
    if (!ipcSend(*sender, kRequestBytes)) {
      state.SkipWithError("send failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// A send by path: sendto(2) with the peer's address on every message, as a sender without a
// connected socket does.
void BM_Send_RawByPath(benchmark::State& state) {
  PeerThread peer(kSendPeerName, PeerThread::Mode::kBusy);
  const RawSocket unconnected;
  const PeerAddress to = peerAddress();
  for (auto _ : state) {
    if (::sendto(unconnected.fd(), kRequest, sizeof kRequest - 1, MSG_NOSIGNAL, to.get(),
                 to.length) < 0) {
      state.SkipWithError("sendto failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// For reference: send(2) on a raw connected socket, the least a send can cost.
void BM_Send_RawConnected(benchmark::State& state) {
  PeerThread peer(kSendPeerName, PeerThread::Mode::kBusy);
  const kivo_fd::UniqueFd fd = connectedSocket(kSendPeerName);
  for (auto _ : state) {
    if (::send(fd.get(), kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) < 0) {
      state.SkipWithError("send failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The kinds of send side by side: every iteration times a chunk of sends of each, in a rotating
// order, to the same peer. Beside the bare connected send (a blocking send that may wait for ever)
// runs one on a socket with the host sender's send time-out (SO_SNDTIMEO): a send into a full queue
// then waits with a kernel timer armed, which is the least a send that must fail when the peer
// stops reading can cost.
void BM_Send_SideBySide(benchmark::State& state) {
  constexpr int kChunk = 256;
  constexpr int kKinds = 4;
  PeerThread peer(kSendPeerName, PeerThread::Mode::kBusy);
  std::shared_ptr<loc_util::LocIpcSender> sender =
      loc_util::LocIpc::getLocIpcLocalSender(kSendPeerName);
  const kivo_fd::UniqueFd connected = connectedSocket(kSendPeerName);
  const kivo_fd::UniqueFd timed = connectedSocket(kSendPeerName);
  const unsigned int timeoutMs = kivo_host::ipcSendTimeoutMs();
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(timeoutMs / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((timeoutMs % 1000) * 1000);
  if (!timed.valid() ||
      ::setsockopt(timed.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
    state.SkipWithError("cannot set the send time-out");
  }
  const RawSocket unconnected;
  const PeerAddress to = peerAddress();
  auto host = [&] { return ipcSend(*sender, kRequestBytes); };
  auto raw = [&](int fd) { return ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) >= 0; };
  auto byPath = [&] {
    return ::sendto(unconnected.fd(), kRequest, sizeof kRequest - 1, MSG_NOSIGNAL, to.get(),
                    to.length) >= 0;
  };
  double seconds[kKinds] = {};
  bool failed = false;
  auto chunk = [&](int kind) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kChunk; ++i) {
      const bool ok = kind == 0   ? host()
                      : kind == 1 ? raw(connected.get())
                      : kind == 2 ? byPath()
                                  : raw(timed.get());
      if (!ok) failed = true;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    seconds[kind] += elapsed.count();
  };
  // One untimed chunk of each first: the host sender connects on its first send.
  for (int kind = 0; kind < kKinds; ++kind) chunk(kind);
  for (double& s : seconds) s = 0;
  int first = 0;
  for (auto _ : state) {
    for (int k = 0; k < kKinds; ++k) chunk((first + k) % kKinds);
    first = (first + 1) % kKinds;
    if (failed) {
      state.SkipWithError("a send failed");
      break;
    }
  }
  const double sends = static_cast<double>(state.iterations()) * kChunk;
  state.counters["host_per_s"] = sends / seconds[0];
  state.counters["connected_per_s"] = sends / seconds[1];
  state.counters["by_path_per_s"] = sends / seconds[2];
  state.counters["timed_connected_per_s"] = sends / seconds[3];
}

// ---- Request latency ----------------------------------------------------------------------------

constexpr char kAckName[] = "bench/ack";

// Runs round trips: `request` sends a backhaul request to the HAL socket, whose thread answers it;
// the time is taken from before the request to the answer's arrival.
template <typename Request>
void roundTrips(benchmark::State& state, const RawEndpoint& ack, Request request) {
  std::vector<double> samples;
  samples.reserve(1 << 16);
  char buffer[16];
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!request() || ::recv(ack.fd(), buffer, sizeof buffer, 0) < 0) {
      state.SkipWithError("request or answer failed");
      break;
    }
    const std::chrono::duration<double, std::nano> elapsed =
        std::chrono::steady_clock::now() - start;
    samples.push_back(elapsed.count());
  }
  state.counters["p50_ns"] = percentile(samples, 0.50);
  state.counters["p99_ns"] = percentile(samples, 0.99);
}

// SysInfoCacheHalChannel::requestConnectBackhaul: the request text, the channel's sender under its
// state lock, and the host sender's connected socket.
void BM_RequestLatency_Channel(benchmark::State& state) {
  RawEndpoint ack(kAckName);
  PeerThread hal(kHalSocketName, PeerThread::Mode::kEcho, kAckName);
  SysInfoCacheHalChannel* channel = [] {
    static SysInfoCacheHalChannel* const made = [] {
      SysInfoCacheHalChannel* c = SysInfoCacheHalChannelTestPeer::make();
      SysInfoCacheHalChannelTestPeer::setSubscription(c, nullptr, 0, kClientName);
      SysInfoCacheHalChannelTestPeer::setSender(
          c, loc_util::LocIpc::getLocIpcLocalSender(kHalSocketName));
      SysInfoCacheHalChannelTestPeer::endHandshake(c);
      return c;
    }();
    return made;
  }();
  const std::string name = kClientName;
  roundTrips(state, ack, [&] { return channel->requestConnectBackhaul(name); });
}

// The same round trip with the request's bytes sent on a raw connected socket.
void BM_RequestLatency_Raw(benchmark::State& state) {
  RawEndpoint ack(kAckName);
  PeerThread hal(kHalSocketName, PeerThread::Mode::kEcho, kAckName);
  const kivo_fd::UniqueFd fd = connectedSocket(kHalSocketName);
  roundTrips(state, ack,
             [&] { return ::send(fd.get(), kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) >= 0; });
}

}  // namespace

void registerIpcBenchmarks() {
  // Each comparison's two sides one after the other, so that they run close together in time.
  // The figures send through the host IPC (sender:0) to the channel and, as their floor, raw
  // datagrams from a raw socket to a raw receiver (sender:1); the two mixed cases tell the sending
  // side's share from the receiving side's.
  const int cases[][2] = {{0, 1}, {1, 0}};  // {channel's sender, raw receiver's sender}
  for (int pinned = 0; pinned <= 1; ++pinned) {
    for (const auto& senders : cases) {
      benchmark::RegisterBenchmark("BM_EndToEnd_Channel", BM_EndToEnd_Channel)
          ->ArgNames({"pinned", "sender"})
          ->Args({pinned, senders[0]})
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark("BM_EndToEnd_RawDatagram", BM_EndToEnd_RawDatagram)
          ->ArgNames({"pinned", "sender"})
          ->Args({pinned, senders[1]})
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
  for (int pinned = 0; pinned <= 1; ++pinned) {
    benchmark::RegisterBenchmark("BM_EndToEnd_SideBySide", BM_EndToEnd_SideBySide)
        ->ArgName("pinned")
        ->Arg(pinned)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_Send_SideBySide", BM_Send_SideBySide)->UseRealTime();
  benchmark::RegisterBenchmark("BM_Send_HostConnected", BM_Send_HostConnected)->UseRealTime();
  benchmark::RegisterBenchmark("BM_Send_RawByPath", BM_Send_RawByPath)->UseRealTime();
  benchmark::RegisterBenchmark("BM_Send_RawConnected", BM_Send_RawConnected)->UseRealTime();
  benchmark::RegisterBenchmark("BM_RequestLatency_Channel", BM_RequestLatency_Channel)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_RequestLatency_Raw", BM_RequestLatency_Raw)->UseRealTime();
}

}  // namespace kivo_bench

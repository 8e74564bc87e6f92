// Inbound dispatch in process: IpcListener::onReceive on a channel of the benchmarks' own, for each
// message kind, writing into the process-wide cache and notifying a no-op callback, with the log
// gate closed. Beside each kind, its floor: a raw datagram of the same bytes sent and received on
// the same kind of socket.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "bench_support.h"
#include "channel/ipc_listener.h"
#include "kivo_host/host_platform.h"

namespace kivo_bench {
namespace {

using kivo_sysinfocache::IpcListener;
using kivo_sysinfocache::SysInfoCacheHalChannel;
using kivo_sysinfocache::SysInfoCacheHalChannelTestPeer;
using kivo_sysinfocache::sysInfoType;

constexpr char kInProcessHalName[] = "bench/inprocess_hal";

void noOpCallback(sysInfoType) {}

struct InProcessChannel {
  SysInfoCacheHalChannel* channel = nullptr;
  std::string name = kClientName;
  std::unique_ptr<IpcListener> listener;
};

// A channel subscribed with the no-op callback to every kind, its handshake done, sending its
// requests (a "halinit" makes one) to kInProcessHalName.
InProcessChannel& inProcessChannel() {
  static InProcessChannel* const in = [] {
    auto* made = new InProcessChannel();
    made->channel = SysInfoCacheHalChannelTestPeer::make();
    SysInfoCacheHalChannelTestPeer::setSubscription(made->channel, &noOpCallback, kAllKinds,
                                                    made->name);
    SysInfoCacheHalChannelTestPeer::setSender(
        made->channel, loc_util::LocIpc::getLocIpcLocalSender(kInProcessHalName));
    SysInfoCacheHalChannelTestPeer::endHandshake(made->channel);
    made->listener = std::make_unique<IpcListener>(made->channel, made->name);
    return made;
  }();
  return *in;
}

void BM_OnReceive(benchmark::State& state, const std::string& kind) {
  ScopedGate gate(0, false);
  InProcessChannel& in = inProcessChannel();
  // A "halinit" sends a status request: a peer takes them.
  std::unique_ptr<PeerThread> peer;
  if (kind == "halinit") {
    peer = std::make_unique<PeerThread>(kInProcessHalName, PeerThread::Mode::kBusy);
  }
  const Message& message = messageOfKind(kind);
  const char* data = message.text.c_str();  // terminated after its bytes, as delivered
  const auto length = static_cast<unsigned int>(message.text.size());
  in.listener->onReceive(data, length, nullptr);
  uint64_t allocations = 0;
  {
    AllocationScope scope;
    for (auto _ : state) {
      in.listener->onReceive(data, length, nullptr);
    }
    allocations = scope.count();
  }
  state.counters["allocs_per_msg"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

// One datagram of the message's bytes sent on a socket connected to a bound one and received from
// it, on one thread.
void BM_Floor_RawDatagram(benchmark::State& state, const std::string& kind) {
  RawEndpoint receiver("bench/raw_floor");
  const kivo_fd::UniqueFd sender = connectedSocketAt(receiver.path());
  if (!receiver.bound() || !sender.valid()) {
    state.SkipWithError("cannot make the sockets");
    return;
  }
  const Message& message = messageOfKind(kind);
  std::vector<char> buffer(kivo_host::kIpcMaxMessageSize + 1);
  for (auto _ : state) {
    if (::send(sender.get(), message.text.data(), message.text.size(), MSG_NOSIGNAL) < 0 ||
        ::recv(receiver.fd(), buffer.data(), kivo_host::kIpcMaxMessageSize, MSG_TRUNC) < 0) {
      state.SkipWithError("send or recv failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(message.text.size()));
}

}  // namespace

void registerChannelBenchmarks() {
  for (const Message& message : messageKinds()) {
    const std::string kind = message.kind;
    benchmark::RegisterBenchmark(("BM_OnReceive/" + kind).c_str(),
                                 [kind](benchmark::State& state) { BM_OnReceive(state, kind); });
    benchmark::RegisterBenchmark(
        ("BM_Floor_RawDatagram/" + kind).c_str(),
        [kind](benchmark::State& state) { BM_Floor_RawDatagram(state, kind); });
  }
}

}  // namespace kivo_bench

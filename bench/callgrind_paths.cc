// The single-threaded hot paths, one function each, for exact instruction counts under callgrind
// (scripts/bench-callgrind.sh). Run with --collect-atstart=no: every path is run twice, for
// kShortRun and kLongRun calls, with collection switched on only around the run, and each run is
// dumped under the label "<path>@<calls>". The difference of the two dumps divided by the
// difference of the calls is the exact cost of one call, whatever the fixed cost around a run.
// Outside valgrind the client requests do nothing and the binary just runs every path.
#include <valgrind/callgrind.h>

#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "bench_support.h"
#include "channel/ipc_listener.h"
#include "kivo_fd/unique_fd.h"
#include "kivo_sysinfocache/sys_info_cache.h"
#include "platform/loc_ipc.h"
#include "platform/log.h"

namespace {

using kivo_bench::gBenchLog;
using kivo_sysinfocache::ISysInfoCache;

constexpr long kShortRun = 1000;
constexpr long kLongRun = 5000;

// Keeps a value alive without code of its own.
template <typename T>
inline void keep(const T& value) {
  __asm__ volatile("" : : "r"(value) : "memory");
}

ISysInfoCache* gCache = nullptr;

// ---- The loop and the floors --------------------------------------------------------------------

__attribute__((noinline)) void pathLoop(long n) {
  for (long i = 0; i < n; ++i) __asm__ volatile("");
}

std::atomic<int> gFloorGate{0};

__attribute__((noinline)) void pathAtomicLoadCompare(long n) {
  for (long i = 0; i < n; ++i) {
    if (__builtin_expect(gFloorGate.load(std::memory_order_relaxed) >= 4, 0)) {
      __asm__ volatile("");
    }
    __asm__ volatile("");
  }
}

struct Guarded {
  std::recursive_mutex mutex;
  uint64_t word = 0x1234;
  std::string text7 = "460|001";
  std::string text40 = std::string(40, 'n');
};
Guarded* gGuarded = nullptr;

__attribute__((noinline)) void pathLockRead(long n) {
  for (long i = 0; i < n; ++i) {
    uint64_t value;
    {
      std::lock_guard<std::recursive_mutex> lock(gGuarded->mutex);
      value = gGuarded->word;
    }
    keep(value);
  }
}

template <int kLength>
__attribute__((noinline)) void pathLockCopy(long n) {
  const std::string& source = kLength == 7 ? gGuarded->text7 : gGuarded->text40;
  for (long i = 0; i < n; ++i) {
    std::string copy = [&] {
      std::lock_guard<std::recursive_mutex> lock(gGuarded->mutex);
      return source;
    }();
    keep(copy.data());
  }
}

// ---- The library's paths ------------------------------------------------------------------------

__attribute__((noinline)) void pathRefusedLogLine(long n) {
  for (long i = 0; i < n; ++i) {
    KIVO_LOGD(gBenchLog, "refused line %d %s", 42, "text");
    __asm__ volatile("");
  }
}

#define KIVO_GETTER_PATH(getter)                         \
  __attribute__((noinline)) void path_##getter(long n) { \
    for (long i = 0; i < n; ++i) keep(gCache->getter()); \
  }
KIVO_GETTER_PATH(isConnected)
KIVO_GETTER_PATH(isGpsUnlocked)
KIVO_GETTER_PATH(isWifiConnected)
KIVO_GETTER_PATH(getPyraThrottleStatus)
KIVO_GETTER_PATH(isDgnssSourceStopped)
KIVO_GETTER_PATH(getActiveHandle)
#undef KIVO_GETTER_PATH

#define KIVO_STRING_GETTER_PATH(getter)                  \
  __attribute__((noinline)) void path_##getter(long n) { \
    for (long i = 0; i < n; ++i) {                       \
      std::string value = gCache->getter();              \
      keep(value.data());                                \
    }                                                    \
  }
KIVO_STRING_GETTER_PATH(getMccMnc)
KIVO_STRING_GETTER_PATH(getTac)
KIVO_STRING_GETTER_PATH(getNtripParams)
KIVO_STRING_GETTER_PATH(getDgnssNmea)
#undef KIVO_STRING_GETTER_PATH

kivo_sysinfocache::IpcListener* gListener = nullptr;  // owned, for the run of one benchmark
const kivo_bench::Message* gMessage = nullptr;

__attribute__((noinline)) void pathOnReceive(long n) {
  const char* data = gMessage->text.c_str();
  const auto length = static_cast<unsigned int>(gMessage->text.size());
  for (long i = 0; i < n; ++i) gListener->onReceive(data, length, nullptr);
}

void noOpCallback(kivo_sysinfocache::sysInfoType) {}

// ---- One send -----------------------------------------------------------------------------------

// A send's peer holds at most ten datagrams (the kernel's default queue length): after every
// kSendChunk sends, collection pauses while the peer's queue is drained. The host sender and the
// raw send run the same loop, so their difference is the host sender's own work beside send(2).
constexpr long kSendChunk = 8;
constexpr char kSendPeerName[] = "bench/callgrind_peer";
const kivo_bench::RawEndpoint* gSendPeer = nullptr;
loc_util::LocIpcSender* gHostSender = nullptr;
int gRawSendFd = -1;
const char kSendText[] = "connectBackhaul\n bench_client";

void drainSendPeer() {
  char buffer[64];
  while (::recv(gSendPeer->fd(), buffer, sizeof buffer, MSG_DONTWAIT) >= 0) {
  }
}

template <typename Send>
void sendChunked(long n, Send send) {
  for (long i = 0; i < n; ++i) {
    send();
    if ((i + 1) % kSendChunk == 0) {
      CALLGRIND_TOGGLE_COLLECT;
      drainSendPeer();
      CALLGRIND_TOGGLE_COLLECT;
    }
  }
  CALLGRIND_TOGGLE_COLLECT;
  drainSendPeer();
  CALLGRIND_TOGGLE_COLLECT;
}

__attribute__((noinline)) void pathRawSend(long n) {
  sendChunked(n, [] { (void)::send(gRawSendFd, kSendText, sizeof kSendText - 1, MSG_NOSIGNAL); });
}

__attribute__((noinline)) void pathHostSend(long n) {
  sendChunked(n, [] {
    (void)kivo_bench::ipcSend(*gHostSender, std::string_view(kSendText, sizeof kSendText - 1));
  });
}

// Runs `path` for both run lengths, each dumped under its label.
void measure(const std::string& name, void (*path)(long)) {
  path(10);  // warm-up: levels cached, lazy state made
  for (const long calls : {kShortRun, kLongRun}) {
    const std::string label = name + "@" + std::to_string(calls);
    CALLGRIND_TOGGLE_COLLECT;
    path(calls);
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(label.c_str());
  }
  std::printf("ran %s\n", name.c_str());
}

void setConnections(uint64_t connections) { gCache->updateConnectionStatus(connections); }

int run() {
  kivo_bench::ScopedGate gate(0, false);  // every line refused, as in production with logs off
  // The refused-line path refuses debug lines at level 3, like a device's default.
  kivo_host::setLogLevel(3);
  KIVO_LOGD(gBenchLog, "caches the level %d", 3);
  kivo_host::setLogLevel(0);

  gGuarded = new Guarded();
  gCache = kivo_sysinfocache::getSysInfoCache();
  setConnections(2);
  gCache->updateNetworkHandle(0, 4294967297u, kivo_sysinfocache::kNetworkTypeMobile);
  gCache->updateNetworkHandle(1, 8589934593u, kivo_sysinfocache::kNetworkTypeWifi);
  gCache->updatePyraMccmnc("460|001|cn");
  gCache->updateTac("1234567");
  gCache->startDgnssSource(std::string(40, 'p'));
  gCache->updateNmeaToDgnssServer(std::string(40, 'g'));

  measure("loop", pathLoop);
  measure("floor_atomic_load_compare", pathAtomicLoadCompare);
  measure("floor_lock_read", pathLockRead);
  measure("floor_lock_copy_7", pathLockCopy<7>);
  measure("floor_lock_copy_40", pathLockCopy<40>);
  measure("log_refused", pathRefusedLogLine);
  measure("get_isConnected", path_isConnected);
  measure("get_isGpsUnlocked", path_isGpsUnlocked);
  measure("get_isWifiConnected", path_isWifiConnected);
  measure("get_getPyraThrottleStatus", path_getPyraThrottleStatus);
  measure("get_isDgnssSourceStopped", path_isDgnssSourceStopped);
  setConnections(0);
  measure("get_getActiveHandle_none", path_getActiveHandle);
  setConnections(2);
  measure("get_getActiveHandle_wifi", path_getActiveHandle);
  setConnections(1);
  measure("get_getActiveHandle_mobile", path_getActiveHandle);
  setConnections(2);
  measure("get_getMccMnc_7", path_getMccMnc);
  measure("get_getTac_7", path_getTac);
  measure("get_getNtripParams_40", path_getNtripParams);
  measure("get_getDgnssNmea_40", path_getDgnssNmea);

  // Dispatch on a channel of its own: subscribed to every kind with a no-op callback, handshake
  // done, no sender ("halinit" would send a request, so it is not among the paths).
  kivo_sysinfocache::SysInfoCacheHalChannel* channel =
      kivo_sysinfocache::SysInfoCacheHalChannelTestPeer::make();
  kivo_sysinfocache::SysInfoCacheHalChannelTestPeer::setSubscription(
      channel, &noOpCallback, kivo_bench::kAllKinds, kivo_bench::kClientName);
  kivo_sysinfocache::SysInfoCacheHalChannelTestPeer::endHandshake(channel);
  std::string name = kivo_bench::kClientName;
  gListener = new kivo_sysinfocache::IpcListener(channel, name);
  for (const kivo_bench::Message& message : kivo_bench::messageKinds()) {
    if (std::string(message.kind) == "halinit") continue;
    gMessage = &message;
    measure(std::string("parse_") + message.kind, pathOnReceive);
  }
  delete gListener;
  gListener = nullptr;

  // One send to a bound peer: a raw send(2) on a connected socket, then the host sender's.
  {
    const kivo_bench::ScopedSocketRoot root("kivo_callgrind");
    const kivo_bench::RawEndpoint peer(kSendPeerName);
    const kivo_fd::UniqueFd raw = kivo_bench::connectedSocket(kSendPeerName);
    std::shared_ptr<loc_util::LocIpcSender> host =
        loc_util::LocIpc::getLocIpcLocalSender(kSendPeerName);
    if (!peer.bound() || !raw.valid() || !host) {
      std::fprintf(stderr, "kivo_bench_callgrind: cannot make the send peer\n");
      return 1;
    }
    gSendPeer = &peer;
    gRawSendFd = raw.get();
    gHostSender = host.get();
    measure("send_raw_connected", pathRawSend);
    measure("send_host", pathHostSend);
    gSendPeer = nullptr;
    gHostSender = nullptr;
  }
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kivo_bench_callgrind: %s\n", e.what());
    return 1;
  }
}

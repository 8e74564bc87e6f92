// What a location client feels, in a process of its own: how late a HAL-side message reaches the
// client's callback, and how long after subscribeClient the cache is first filled, each side by
// side with the least that raw sockets need for the same.
//
// Delivery latency: one HAL-side sending thread sends "tac <n>" at a steady rate, alternately to
// a subscribed channel (host receiver, dispatch, cache, callback) and to a raw receive loop (a
// bound datagram socket whose thread makes one blocking recv(2) per datagram), both through the
// host sender. The time runs from just before the send (CLOCK_MONOTONIC, recorded by the sender)
// to the entry of the callback, or to the return of recv(2). It is measured idle and again while
// a second sender floods both receivers with correction-server NMEA as fast as they take it.
//
// Time to a filled cache: subscribeClient on a fresh channel until its callback's last
// notification from the HAL side's status response, beside the platform's receiver made for a
// bare listener plus a raw status request from a fresh socket, answered by the same HAL side,
// until the bare listener gets the answer.
//
// Prints one "key value" line per figure for scripts/bench.sh and writes the JSON of the run
// (percentiles and log-spaced histograms of the latencies) for scripts/plot-latency.sh.
//
//   kivo_latency [messages per lane and load (10000)] [fills per side (200)] [JSON file]
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "kivo_fd/unique_fd.h"
#include "kivo_host/host_platform.h"
#include "kivo_sysinfocache/sys_info_cache.h"
#include "platform/loc_ipc.h"
#include "support/wait_test_support.h"

namespace {

using kivo_sysinfocache::SysInfoCacheHalChannel;
using kivo_sysinfocache::SysInfoCacheHalChannelTestPeer;
using kivo_sysinfocache::sysInfoType;

constexpr char kRawName[] = "bench/latency_raw";
constexpr char kFillName[] = "bench_fill";
constexpr long kPeriodNs = 1000000;  // one message to each lane per millisecond

int64_t nowNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void sleepUntilNs(int64_t when) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(when / 1000000000);
  t.tv_nsec = static_cast<long>(when % 1000000000);
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0) {
  }
}

// The arrival times of one lane, in the order the messages arrived (a datagram socket keeps it).
struct Arrivals {
  std::vector<int64_t> at;
  std::atomic<std::size_t> count{0};
  void reset(std::size_t capacity) {
    at.assign(capacity, 0);
    count.store(0);
  }
  void record(int64_t when) {
    const std::size_t i = count.load(std::memory_order_relaxed);
    if (i < at.size()) at[i] = when;
    count.store(i + 1, std::memory_order_release);
  }
};

Arrivals& channelArrivals() {
  static auto* const a = new Arrivals();  // leaked: the delivering thread may still notify
  return *a;
}

// The client's callback: its entry time, for the timed messages only (the flood's NMEA
// notifications pass through it too, as they would in a client subscribed to every kind).
void latencyCallback(sysInfoType type) {
  const int64_t entry = nowNs();
  if (type == kivo_sysinfocache::SYSINFO_TAC) channelArrivals().record(entry);
}

// A bound raw endpoint whose thread makes one blocking recv(2) per datagram and hands each to
// `onDatagram` (its bytes and the time recv(2) returned), until destroyed.
class EndpointLoop {
 public:
  using Handler = std::function<void(const kivo_bench::RawEndpoint&, std::string_view, int64_t)>;
  EndpointLoop(const char* name, Handler onDatagram)
      : mEndpoint(name), mOnDatagram(std::move(onDatagram)) {
    if (mEndpoint.bound()) mThread = std::thread([this] { run(); });
  }
  ~EndpointLoop() {
    if (!mThread.joinable()) return;
    mStopping.store(true);
    const kivo_fd::UniqueFd waker = kivo_bench::connectedSocketAt(mEndpoint.path());
    if (waker.valid()) (void)::send(waker.get(), "", 0, MSG_NOSIGNAL | MSG_DONTWAIT);
    mThread.join();
  }
  EndpointLoop(const EndpointLoop&) = delete;
  EndpointLoop& operator=(const EndpointLoop&) = delete;
  bool ok() const { return mEndpoint.bound(); }

 private:
  void run() {
    std::vector<char> buffer(kivo_host::kIpcMaxMessageSize + 1);
    while (!mStopping.load(std::memory_order_relaxed)) {
      const ssize_t n = ::recv(mEndpoint.fd(), buffer.data(), buffer.size(), 0);
      const int64_t when = nowNs();
      if (n > 0)
        mOnDatagram(mEndpoint, std::string_view(buffer.data(), static_cast<std::size_t>(n)), when);
    }
  }

  kivo_bench::RawEndpoint mEndpoint;
  const Handler mOnDatagram;
  std::atomic<bool> mStopping{false};
  std::thread mThread;  // last: starts once the fields above exist
};

// The raw receive loop: the timed datagrams ("tac ...") recorded.
class RawReceiver {
 public:
  explicit RawReceiver(const char* name)
      : mLoop(name, [this](const kivo_bench::RawEndpoint&, std::string_view text, int64_t when) {
          if (text.substr(0, 4) == "tac ") mArrivals.record(when);
        }) {}
  bool ok() const { return mLoop.ok(); }
  Arrivals& arrivals() { return mArrivals; }

 private:
  Arrivals mArrivals;
  EndpointLoop mLoop;  // last: delivers into mArrivals
};

// The HAL side for the handshakes: answers every status request ("requestStatus <flag> <name>")
// with a complete status response sent to the requesting client's endpoint.
class StatusAnswerer {
 public:
  StatusAnswerer()
      : mResponse(kivo_bench::messageOfKind("respondStatus").text),
        mLoop(kivo_bench::kHalSocketName,
              [this](const kivo_bench::RawEndpoint& endpoint, std::string_view text, int64_t) {
                static constexpr std::string_view kRequest = "requestStatus ";
                if (text.substr(0, kRequest.size()) != kRequest) return;
                const std::string_view::size_type space = text.find(' ', kRequest.size());
                if (space == std::string_view::npos) return;
                (void)endpoint.sendTo(std::string(text.substr(space + 1)), mResponse);
              }) {}
  bool ok() const { return mLoop.ok(); }

 private:
  const std::string mResponse;
  EndpointLoop mLoop;  // last: answers with mResponse
};

// One lane under one load: the send times and the arrivals.
struct Series {
  std::string name;
  std::vector<int64_t> sent;
  std::size_t received = 0;
  std::vector<double> latencies;  // ns, one per message, when none was lost
};

// Sends `count` timed messages to each of the two lanes, alternately, one lane's half a period
// after the other's; each send time is recorded just before the send.
bool sendTimed(std::size_t count, loc_util::LocIpcSender& toChannel, loc_util::LocIpcSender& toRaw,
               Series& channel, Series& raw) {
  channel.sent.assign(count, 0);
  raw.sent.assign(count, 0);
  bool ok = true;
  char text[32];
  const int64_t start = nowNs() + kPeriodNs;
  for (std::size_t i = 0; i < count; ++i) {
    // Values the cache has not held just before: every message changes the TAC.
    const int length = std::snprintf(text, sizeof text, "tac %zu", i + 1);
    const std::string_view bytes(text, static_cast<std::size_t>(length));
    const int64_t slot = start + static_cast<int64_t>(i) * kPeriodNs;
    sleepUntilNs(slot);
    channel.sent[i] = nowNs();
    ok = kivo_bench::ipcSend(toChannel, bytes) && ok;
    sleepUntilNs(slot + kPeriodNs / 2);
    raw.sent[i] = nowNs();
    ok = kivo_bench::ipcSend(toRaw, bytes) && ok;
  }
  return ok;
}

// Floods both lanes with correction-server NMEA from raw blocking sockets, one datagram to each
// in turn, until stopped.
class Flood {
 public:
  Flood(const char* channelName, const char* rawName)
      : mToChannel(kivo_bench::connectedSocket(channelName)),
        mToRaw(kivo_bench::connectedSocket(rawName)),
        mThread([this] { run(); }) {}
  ~Flood() {
    mStopping.store(true);
    mThread.join();
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  uint64_t sent() const { return mSent.load(); }
  bool failed() const { return mFailed.load(); }

 private:
  void run() {
    const std::string& nmea = kivo_bench::messageOfKind("updateDgnssServerNmea").text;
    while (!mStopping.load(std::memory_order_relaxed)) {
      for (const kivo_fd::UniqueFd* fd : {&mToChannel, &mToRaw}) {
        if (::send(fd->get(), nmea.data(), nmea.size(), MSG_NOSIGNAL) < 0) mFailed.store(true);
      }
      mSent.fetch_add(2, std::memory_order_relaxed);
    }
  }

  const kivo_fd::UniqueFd mToChannel;
  const kivo_fd::UniqueFd mToRaw;
  std::atomic<bool> mStopping{false};
  std::atomic<bool> mFailed{false};
  std::atomic<uint64_t> mSent{0};
  std::thread mThread;  // last: starts once the sockets exist
};

// Takes what arrived: the latencies when every message arrived, else only the loss.
void collect(Series& series, Arrivals& arrivals) {
  const std::size_t sent = series.sent.size();
  kivo_sysinfocache::testing_support::waitUntil(
      [&] { return arrivals.count.load(std::memory_order_acquire) >= sent; },
      std::chrono::seconds(10));
  series.received = std::min(arrivals.count.load(std::memory_order_acquire), sent);
  series.latencies.clear();
  if (arrivals.count.load() != sent) return;  // lost (or extra) messages: no latency is given
  for (std::size_t i = 0; i < sent; ++i) {
    series.latencies.push_back(static_cast<double>(arrivals.at[i] - series.sent[i]));
  }
}

struct Summary {
  double p50 = 0, p99 = 0, p999 = 0, max = 0;
};

Summary summarize(std::vector<double> samples) {
  Summary s;
  if (samples.empty()) return s;
  s.p50 = kivo_bench::percentile(samples, 0.50);
  s.p99 = kivo_bench::percentile(samples, 0.99);
  s.p999 = kivo_bench::percentile(samples, 0.999);
  s.max = *std::max_element(samples.begin(), samples.end());
  return s;
}

void print(const std::string& key, double value) { std::printf("%s %.6g\n", key.c_str(), value); }

// The histogram's bins: 20 per decade from 100 ns, each [lower, upper).
constexpr int kBinsPerDecade = 20;
double binLower(int bin) {
  return 100.0 * std::pow(10.0, static_cast<double>(bin) / kBinsPerDecade);
}
int binOf(double ns) {
  if (ns < 100) return 0;
  return static_cast<int>(std::floor(std::log10(ns / 100.0) * kBinsPerDecade));
}

void writeSeriesJson(std::FILE* out, const Series& s, bool last) {
  const Summary sum = summarize(s.latencies);
  std::fprintf(out,
               "    {\"name\": \"%s\", \"sent\": %zu, \"received\": %zu, \"lost\": %zu,\n"
               "     \"p50_ns\": %.0f, \"p99_ns\": %.0f, \"p999_ns\": %.0f, \"max_ns\": %.0f,\n"
               "     \"histogram_ns\": [\n",
               s.name.c_str(), s.sent.size(), s.received, s.sent.size() - s.received, sum.p50,
               sum.p99, sum.p999, sum.max);
  std::vector<std::size_t> bins;
  for (double ns : s.latencies) {
    const auto bin = static_cast<std::size_t>(binOf(ns));
    if (bin >= bins.size()) bins.resize(bin + 1, 0);
    ++bins[bin];
  }
  for (std::size_t b = 0; b < bins.size(); ++b) {
    std::fprintf(out, "       [%.0f, %.0f, %zu]%s\n", binLower(static_cast<int>(b)),
                 binLower(static_cast<int>(b) + 1), bins[b], b + 1 < bins.size() ? "," : "");
  }
  std::fprintf(out, "     ]}%s\n", last ? "" : ",");
}

// Prints a series' figures: "<name>_sent", "_lost", "_p50_ns", "_p99_ns", "_p999_ns".
void printSeries(const Series& s) {
  const Summary sum = summarize(s.latencies);
  print(s.name + "_sent", static_cast<double>(s.sent.size()));
  print(s.name + "_lost", static_cast<double>(s.sent.size() - s.received));
  if (s.latencies.empty()) return;  // a lane that lost messages has no latency figures
  print(s.name + "_p50_ns", sum.p50);
  print(s.name + "_p99_ns", sum.p99);
  print(s.name + "_p999_ns", sum.p999);
  print(s.name + "_max_ns", sum.max);
}

bool deliveryLatency(std::size_t count, std::vector<Series>& all) {
  RawReceiver raw(kRawName);
  if (!raw.ok()) {
    std::fprintf(stderr, "kivo_latency: cannot bind the raw endpoint\n");
    return false;
  }
  // The channel, subscribed to every kind; its handshake is answered and done before the timing.
  SysInfoCacheHalChannel* channel = SysInfoCacheHalChannelTestPeer::make();
  std::string name = kivo_bench::kClientName;
  channel->subscribeClient(name, kivo_bench::kAllKinds, &latencyCallback);
  if (!SysInfoCacheHalChannelTestPeer::waitForHandshakeDone(channel)) {
    std::fprintf(stderr, "kivo_latency: the handshake did not end\n");
    return false;
  }
  std::shared_ptr<loc_util::LocIpcSender> toChannel =
      loc_util::LocIpc::getLocIpcLocalSender(kivo_bench::kClientName);
  std::shared_ptr<loc_util::LocIpcSender> toRaw = loc_util::LocIpc::getLocIpcLocalSender(kRawName);
  // A warm-up round, untimed: both senders connected, both threads' paths touched.
  {
    Series channelWarm, rawWarm;
    channelArrivals().reset(100);
    raw.arrivals().reset(100);
    sendTimed(100, *toChannel, *toRaw, channelWarm, rawWarm);
    collect(channelWarm, channelArrivals());
    collect(rawWarm, raw.arrivals());
  }
  bool ok = true;
  for (const bool flooded : {false, true}) {
    const std::string load = flooded ? "_flood" : "_idle";
    Series channelSeries{"channel" + load, {}, 0, {}};
    Series rawSeries{"raw" + load, {}, 0, {}};
    channelArrivals().reset(count);
    raw.arrivals().reset(count);
    uint64_t floodSent = 0;
    bool floodFailed = false;
    {
      std::unique_ptr<Flood> flood;
      if (flooded) {
        flood = std::make_unique<Flood>(kivo_bench::kClientName, kRawName);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both queues full
      }
      if (!sendTimed(count, *toChannel, *toRaw, channelSeries, rawSeries)) {
        std::fprintf(stderr, "kivo_latency: a timed send failed (%s)\n", load.c_str() + 1);
      }
      if (flood) {
        floodSent = flood->sent();
        floodFailed = flood->failed();
      }
    }
    collect(channelSeries, channelArrivals());
    collect(rawSeries, raw.arrivals());
    if (flooded) {
      print("flood_datagrams", static_cast<double>(floodSent));
      print("flood_send_failed", floodFailed ? 1 : 0);
    }
    for (Series* s : {&channelSeries, &rawSeries}) {
      if (s->received != s->sent.size()) ok = false;
      all.push_back(std::move(*s));
    }
  }
  SysInfoCacheHalChannelTestPeer::destroyRecver(channel);
  return ok;
}

// ---- Time to a filled cache ---------------------------------------------------------------------

std::atomic<int64_t> gFilledAt{0};
std::atomic<int> gFillNotifications{0};

// The status response notifies twice, its last notification once all but the texts (TAC, MCC/MNC)
// and the known flag are written: that one's entry is taken as the filled cache.
void fillCallback(sysInfoType) {
  if (gFillNotifications.fetch_add(1) + 1 ==
      kivo_bench::messageOfKind("respondStatus").notifications) {
    gFilledAt.store(nowNs());
  }
}

// The floor's listener: records when the first datagram arrives.
class FirstArrival : public loc_util::ILocIpcListener {
 public:
  void onReceive(const char*, unsigned int, const loc_util::LocIpcRecver*) override {
    int64_t expected = 0;
    at.compare_exchange_strong(expected, nowNs());
  }
  std::atomic<int64_t> at{0};
};

bool waitSet(const std::atomic<int64_t>& at) {
  return kivo_sysinfocache::testing_support::waitUntil(
      [&] { return at.load() != 0; }, std::chrono::seconds(5), std::chrono::milliseconds(1));
}

bool timeToFilledCache(std::size_t count) {
  std::vector<double> channelNs, rawNs;
  const std::string request = std::string("requestStatus 0 ") + kFillName;
  for (std::size_t i = 0; i < count; ++i) {
    {
      // The library: a fresh channel's handshake.
      SysInfoCacheHalChannel* channel = SysInfoCacheHalChannelTestPeer::make();
      std::string name = kFillName;
      gFilledAt.store(0);
      gFillNotifications.store(0);
      const int64_t start = nowNs();
      channel->subscribeClient(name, kivo_bench::kAllKinds, &fillCallback);
      const bool filled = waitSet(gFilledAt);
      if (filled) channelNs.push_back(static_cast<double>(gFilledAt.load() - start));
      if (!SysInfoCacheHalChannelTestPeer::destroy(channel) || !filled) {
        std::fprintf(stderr, "kivo_latency: a fill did not complete\n");
        return false;
      }
    }
    {
      // The floor: the platform's bind, then a raw request from a fresh socket, answered to it.
      auto listener = std::make_shared<FirstArrival>();
      const int64_t start = nowNs();
      std::unique_ptr<loc_util::LocIpcRecver> recver =
          loc_util::LocIpc::getLocIpcLocalRecver(listener, kFillName);
      const kivo_fd::UniqueFd fd = kivo_bench::connectedSocket(kivo_bench::kHalSocketName);
      const bool sent =
          fd.valid() && ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) >= 0;
      const bool answered = sent && waitSet(listener->at);
      if (answered) rawNs.push_back(static_cast<double>(listener->at.load() - start));
      recver.reset();
      if (!answered) {
        std::fprintf(stderr, "kivo_latency: a raw request was not answered\n");
        return false;
      }
    }
  }
  const Summary channel = summarize(channelNs);
  const Summary raw = summarize(rawNs);
  print("fill_count", static_cast<double>(count));
  print("fill_channel_p50_ns", channel.p50);
  print("fill_channel_p99_ns", channel.p99);
  print("fill_raw_p50_ns", raw.p50);
  print("fill_raw_p99_ns", raw.p99);
  return true;
}

int run(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
  const std::size_t fills = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200;
  const char* jsonPath = argc > 3 ? argv[3] : nullptr;
  if (count == 0 || fills == 0) {
    std::fprintf(stderr, "usage: kivo_latency [messages] [fills] [JSON file]\n");
    return 2;
  }
  kivo_bench::ScopedSocketRoot root("kivo_latency");
  kivo_bench::ScopedGate gate(0, false);  // the log gate closed, as on a device with logs off
  StatusAnswerer hal;
  if (!hal.ok()) {
    std::fprintf(stderr, "kivo_latency: cannot bind the HAL socket\n");
    return 1;
  }
  std::vector<Series> all;
  const bool delivered = deliveryLatency(count, all);
  print("rate_per_s_per_lane", 1e9 / kPeriodNs);
  for (const Series& s : all) printSeries(s);
  const bool filled = timeToFilledCache(fills);
  if (jsonPath != nullptr) {
    std::FILE* out = std::fopen(jsonPath, "w");
    if (out == nullptr) {
      std::perror(jsonPath);
      return 1;
    }
    std::fprintf(out, "{\n  \"rate_per_s_per_lane\": %.0f,\n  \"series\": [\n", 1e9 / kPeriodNs);
    for (std::size_t i = 0; i < all.size(); ++i) writeSeriesJson(out, all[i], i + 1 == all.size());
    std::fprintf(out, "  ]\n}\n");
    std::fclose(out);
  }
  return delivered && filled ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kivo_latency: %s\n", e.what());
    return 1;
  }
}

// What a location client feels, in a process of its own: how late a HAL-side message reaches the
// client's callback, and how long after subscribeClient the cache is first filled, each side by
// side with the least that raw sockets need for the same.
//
// Delivery latency: one HAL-side sending thread sends "tac <n>" at a steady rate, alternately to
// a subscribed channel (host receiver, dispatch, cache, callback) and to a raw receive loop (a
// bound datagram socket with the sender credentials asked for, whose thread runs under the
// delivering thread's policy, SCHED_BATCH, and makes one blocking recvmsg(2) per datagram), both
// through the host sender. The time runs from just before the send (CLOCK_MONOTONIC, recorded by
// the sender) to the entry of the callback, or to the return of recvmsg(2). It is measured idle
// and again while a second sender floods both receivers with correction-server NMEA as fast as
// they take it.
//
// Time to a filled cache: subscribeClient on a fresh channel until its callback's last
// notification from the HAL side's status response, beside its raw floor (a socket bound at the
// client's socket file, a thread that waits in recv(2), a status request from a fresh socket,
// answered by the same HAL side, until the thread has the answer) and beside the platform's
// receiver made for a bare listener plus the same raw request. Its parts, each beside its own
// floor: the receiver made ready (getLocIpcLocalRecver until onListenerReady runs on the
// delivering thread, against a raw socket, bind and thread start until the thread runs), the first
// send of a fresh host sender (against a raw socket's connect and send) and the hand-off to the
// timer thread (a 0 ms timer from start() to its callback).
//
// Prints one "key value" line per figure for scripts/bench.sh and writes the JSON of the run
// (percentiles and log-spaced histograms of the latencies) for scripts/plot-latency.sh.
//
//   kivo_latency [messages per lane and load (10000)] [fills per side (200)] [JSON file]
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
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
#include "loc_timer.h"
#include "platform/loc_ipc.h"
#include "support/socket_test_support.h"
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

// A bound raw endpoint whose thread makes one blocking receive per datagram and hands each to
// `onDatagram` (its bytes and the time the receive returned), until destroyed. As the floor of a
// receiver (`asReceiver`) it does what the host receiver's job needs and no more: the sender's
// credentials asked for (SO_PASSCRED) and read with each datagram (recvmsg(2)), the thread under
// the delivering thread's policy (SCHED_BATCH); ok() is false when either is refused.
class EndpointLoop {
 public:
  using Handler = std::function<void(const kivo_bench::RawEndpoint&, std::string_view, int64_t)>;
  EndpointLoop(const char* name, Handler onDatagram, bool asReceiver = false)
      : mEndpoint(name), mOnDatagram(std::move(onDatagram)), mAsReceiver(asReceiver) {
    const int on = 1;
    if (!mEndpoint.bound()) {
      mProblem = "cannot bind the socket";
    } else if (asReceiver &&
               ::setsockopt(mEndpoint.fd(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
      mProblem = std::string("SO_PASSCRED refused: ") + std::strerror(errno);
    } else {
      std::promise<std::string> started;
      std::future<std::string> problem = started.get_future();
      mThread = std::thread([this, &started] { run(started); });
      mProblem = problem.get();
    }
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
  bool ok() const { return mProblem.empty(); }
  // Why the loop does not run as designed; empty when it does.
  const std::string& problem() const { return mProblem; }

 private:
  void run(std::promise<std::string>& started) {
    if (mAsReceiver) {
      const sched_param batch{};
      const int refused = ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &batch);
      if (refused != 0) {
        started.set_value(std::string("SCHED_BATCH refused: ") + std::strerror(refused));
        return;
      }
    }
    started.set_value(std::string());
    std::vector<char> buffer(kivo_host::kIpcMaxMessageSize + 1);
    iovec data{buffer.data(), buffer.size()};
    struct alignas(cmsghdr) {
      char bytes[CMSG_SPACE(sizeof(ucred))];
    } control;
    msghdr header{};
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    unsigned int uids = 0;
    while (!mStopping.load(std::memory_order_relaxed)) {
      header.msg_control = mAsReceiver ? control.bytes : nullptr;
      header.msg_controllen = mAsReceiver ? sizeof control.bytes : 0;
      const ssize_t n = ::recvmsg(mEndpoint.fd(), &header, MSG_CMSG_CLOEXEC);
      const int64_t when = nowNs();
      if (n <= 0) continue;
      const cmsghdr* c = mAsReceiver ? CMSG_FIRSTHDR(&header) : nullptr;
      if (c != nullptr && c->cmsg_type == SCM_CREDENTIALS) {
        ucred credentials;
        std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
        uids += credentials.uid;
      }
      mOnDatagram(mEndpoint, std::string_view(buffer.data(), static_cast<std::size_t>(n)), when);
    }
    mUids.store(uids);
  }

  kivo_bench::RawEndpoint mEndpoint;
  const Handler mOnDatagram;
  const bool mAsReceiver;
  std::string mProblem;
  std::atomic<unsigned int> mUids{0};  // what the credentials were read for
  std::atomic<bool> mStopping{false};
  std::thread mThread;  // last: starts once the fields above exist
};

// The raw receive loop: the timed datagrams ("tac ...") recorded.
class RawReceiver {
 public:
  explicit RawReceiver(const char* name)
      : mLoop(
            name,
            [this](const kivo_bench::RawEndpoint&, std::string_view text, int64_t when) {
              if (text.substr(0, 4) == "tac ") mArrivals.record(when);
            },
            true) {}
  bool ok() const { return mLoop.ok(); }
  const std::string& problem() const { return mLoop.problem(); }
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
    // Its rows say so, and the run goes on.
    std::printf("not_measured channel_ the raw receive loop: %s\n", raw.problem().c_str());
    std::printf("not_measured raw_ the raw receive loop: %s\n", raw.problem().c_str());
    return true;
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

// The platform's listener: records when the receiver is ready and when the first datagram arrives.
class FirstArrival : public loc_util::ILocIpcListener {
 public:
  void onListenerReady() override { readyAt.store(nowNs()); }
  void onReceive(const char*, unsigned int, const loc_util::LocIpcRecver*) override {
    int64_t expected = 0;
    at.compare_exchange_strong(expected, nowNs());
  }
  std::atomic<int64_t> readyAt{0};
  std::atomic<int64_t> at{0};
};

bool waitSet(const std::atomic<int64_t>& at) {
  return kivo_sysinfocache::testing_support::waitUntil(
      [&] { return at.load() != 0; }, std::chrono::seconds(5), std::chrono::milliseconds(1));
}

// The raw way to what the host receiver makes ready: a socket that asks for its senders'
// credentials, bound at `path`, and a thread that waits in recv(2) for one datagram. Times from
// its construction until the thread runs (`readyAt`) and until it has the datagram (`at`); the
// socket file is removed at the end.
class RawReceiverStart {
 public:
  explicit RawReceiverStart(const std::string& path) : mPath(path) {
    kivo_fd::UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    const sockaddr_un address = kivo_sysinfocache::testing_support::unixAddress(path);
    if (!sock.valid() || ::setsockopt(sock.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        ::bind(sock.get(), kivo_sysinfocache::testing_support::asSockaddr(address),
               sizeof address) != 0) {
      return;
    }
    mSocket = std::move(sock);
    mThread = std::thread([this] {
      readyAt.store(nowNs());
      char buffer[1024];
      if (::recv(mSocket.get(), buffer, sizeof buffer, 0) > 0) at.store(nowNs());
    });
  }
  ~RawReceiverStart() {
    if (mThread.joinable()) {
      (void)::shutdown(mSocket.get(), SHUT_RD);  // ends a wait that got no datagram
      mThread.join();
    }
    if (mSocket.valid()) ::unlink(mPath.c_str());
  }
  RawReceiverStart(const RawReceiverStart&) = delete;
  RawReceiverStart& operator=(const RawReceiverStart&) = delete;
  bool ok() const { return mSocket.valid(); }

  std::atomic<int64_t> readyAt{0};
  std::atomic<int64_t> at{0};

 private:
  const std::string mPath;
  kivo_fd::UniqueFd mSocket;
  std::thread mThread;  // last: starts once the socket is bound
};

// A 0 ms timer of the platform: records when its callback runs.
class ZeroTimer : public loc_util::LocTimer {
 public:
  ~ZeroTimer() override { stop(); }
  void timeOutCallback() override { at.store(nowNs()); }
  std::atomic<int64_t> at{0};
};

// Sends `request` from a fresh raw socket to the HAL side.
bool sendRawRequest(const std::string& request) {
  const kivo_fd::UniqueFd fd = kivo_bench::connectedSocket(kivo_bench::kHalSocketName);
  return fd.valid() && ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) >= 0;
}

void printSummary(const char* name, const std::vector<double>& samples) {
  const Summary sum = summarize(samples);
  print(std::string(name) + "_p50_ns", sum.p50);
  print(std::string(name) + "_p99_ns", sum.p99);
}

bool timeToFilledCache(std::size_t count) {
  std::vector<double> channelNs, rawNs, bindNs, readyNs, rawReadyNs, timerNs, hostSendNs, rawSendNs;
  const std::string request = std::string("requestStatus 0 ") + kFillName;
  const std::string fillPath = kivo_host::socketPathForName(kFillName);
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
      // The raw floor: socket, bind, a receiving thread, the request and its answer.
      const int64_t start = nowNs();
      RawReceiverStart raw(fillPath);
      const bool answered = raw.ok() && sendRawRequest(request) && waitSet(raw.at);
      if (!answered) {
        std::fprintf(stderr, "kivo_latency: a raw request was not answered\n");
        return false;
      }
      rawNs.push_back(static_cast<double>(raw.at.load() - start));
    }
    {
      // The platform's bind and thread, then the raw request, answered to them.
      auto listener = std::make_shared<FirstArrival>();
      const int64_t start = nowNs();
      std::unique_ptr<loc_util::LocIpcRecver> recver =
          loc_util::LocIpc::getLocIpcLocalRecver(listener, kFillName);
      const bool answered = sendRawRequest(request) && waitSet(listener->at);
      if (answered) bindNs.push_back(static_cast<double>(listener->at.load() - start));
      recver.reset();
      if (!answered) {
        std::fprintf(stderr, "kivo_latency: a raw request to the platform was not answered\n");
        return false;
      }
    }
    {
      // The receiver made ready: the platform's, then the raw one.
      auto listener = std::make_shared<FirstArrival>();
      int64_t start = nowNs();
      std::unique_ptr<loc_util::LocIpcRecver> recver =
          loc_util::LocIpc::getLocIpcLocalRecver(listener, kFillName);
      const bool ready = waitSet(listener->readyAt);
      if (ready) readyNs.push_back(static_cast<double>(listener->readyAt.load() - start));
      recver.reset();
      start = nowNs();
      RawReceiverStart raw(fillPath);
      const bool rawReady = raw.ok() && waitSet(raw.readyAt);
      if (rawReady) rawReadyNs.push_back(static_cast<double>(raw.readyAt.load() - start));
      if (!ready || !rawReady) {
        std::fprintf(stderr, "kivo_latency: a receiver did not become ready\n");
        return false;
      }
    }
    {
      // The first send of a fresh host sender (the walk to the HAL socket and its checks, the
      // connect through the socket file's descriptor, the send), beside a fresh raw socket's
      // connect and send; a request that the HAL side leaves unanswered.
      const std::string text = std::string("connectBackhaul\n ") + kFillName;
      std::shared_ptr<loc_util::LocIpcSender> sender =
          loc_util::LocIpc::getLocIpcLocalSender(kivo_bench::kHalSocketName);
      int64_t start = nowNs();
      const bool sent =
          loc_util::LocIpc::send(*sender, reinterpret_cast<const unsigned char*>(text.data()),
                                 static_cast<unsigned int>(text.size()), -1);
      hostSendNs.push_back(static_cast<double>(nowNs() - start));
      start = nowNs();
      const bool rawSent = sendRawRequest(text);
      rawSendNs.push_back(static_cast<double>(nowNs() - start));
      if (!sent || !rawSent) {
        std::fprintf(stderr, "kivo_latency: a request could not be sent\n");
        return false;
      }
    }
    {
      // The hand-off to the timer thread that the handshake's first request waits for.
      ZeroTimer timer;
      const int64_t start = nowNs();
      if (!timer.start(0, false) || !waitSet(timer.at)) {
        std::fprintf(stderr, "kivo_latency: a 0 ms timer did not expire\n");
        return false;
      }
      timerNs.push_back(static_cast<double>(timer.at.load() - start));
    }
  }
  print("fill_count", static_cast<double>(count));
  printSummary("fill_channel", channelNs);
  printSummary("fill_raw", rawNs);
  printSummary("fill_platform_bind", bindNs);
  printSummary("ready_platform", readyNs);
  printSummary("ready_raw", rawReadyNs);
  printSummary("timer_zero", timerNs);
  printSummary("first_send_host", hostSendNs);
  printSummary("first_send_raw", rawSendNs);
  // The least the handshake's design allows: the platform's receiver made ready, the hand-off to
  // the timer thread, what the raw floor spends beyond its own receiver start (the request, its
  // answer and the wake-up that takes it), and what a fresh host sender's first send adds to the
  // raw request's socket, connect and send.
  const Summary fill = summarize(rawNs), ready = summarize(readyNs),
                rawReady = summarize(rawReadyNs), timer = summarize(timerNs),
                hostSend = summarize(hostSendNs), rawSend = summarize(rawSendNs);
  print("fill_design_least_p50_ns",
        ready.p50 + timer.p50 + (fill.p50 - rawReady.p50) + (hostSend.p50 - rawSend.p50));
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

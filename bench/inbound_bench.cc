// The inbound path against the receive loop an expert would write for the same job: a subscribed
// channel (host receiver, dispatch, cache, callback) beside a bound datagram socket with the
// sender credentials asked for (SO_PASSCRED, which the channel's sender check needs), whose thread
// runs under the delivering thread's scheduling policy (SCHED_BATCH) and takes every queued
// datagram in one recvmmsg(2) of 64 slots, reads each sender's credentials and counts it. Beside
// them, the same floor at the host receiver's batch of 2 slots (what the channel's batch alone
// costs, the bound of its rate while that batch is kept for fairness under a flood) and the host
// receiver with a listener that only counts (the host platform's share apart from the library's
// dispatch, cache and callback). All are
// fed by the same raw blocking senders, one (the receiver waits for the sender: sender-bound) or
// two (the queue stays full: receiver-bound), side by side in one benchmark: every iteration sends
// one batch through each lane, the lanes in turn. Besides each lane's rate, each receiving
// thread's own CPU time per message (CLOCK_THREAD_CPUTIME_ID, read once per batch by the thread
// that counts the batch's last message) tells the receiver's cost apart from the sender's.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "kivo_fd/unique_fd.h"
#include "kivo_host/host_platform.h"
#include "platform/loc_ipc.h"

namespace kivo_bench {
namespace {

using kivo_sysinfocache::SysInfoCacheHalChannel;
using kivo_sysinfocache::SysInfoCacheHalChannelTestPeer;
using kivo_sysinfocache::sysInfoType;

constexpr int kBatch = 1024;  // messages per lane and iteration, shared among the senders
constexpr unsigned int kFloorSlots = 64;
constexpr unsigned int kHostReceiverSlots = 2;  // the host receiver's datagrams per receive call
constexpr auto kBatchTimeout = std::chrono::seconds(20);

// One lane's count of events (notifications or datagrams). The thread that counts a batch's last
// event reads its own CPU time before it wakes the waiting benchmark.
class LaneCount {
 public:
  void expect(uint64_t count) {
    std::lock_guard<std::mutex> lock(mMutex);
    mDone = false;
    mCount.store(0, std::memory_order_relaxed);
    mTarget.store(count, std::memory_order_relaxed);
  }
  void add() {
    if (mCount.fetch_add(1, std::memory_order_relaxed) + 1 !=
        mTarget.load(std::memory_order_relaxed)) {
      return;
    }
    mCpuNs.store(threadCpuNs(), std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(mMutex);
    mDone = true;
    mCondition.notify_one();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mMutex);
    return mCondition.wait_for(lock, kBatchTimeout, [this] { return mDone; });
  }
  // The counting thread's CPU time at the end of the latest batch.
  int64_t cpuNs() const { return mCpuNs.load(std::memory_order_relaxed); }

 private:
  std::mutex mMutex;
  std::condition_variable mCondition;
  bool mDone = false;
  std::atomic<uint64_t> mCount{0};
  std::atomic<uint64_t> mTarget{0};
  std::atomic<int64_t> mCpuNs{0};
};

LaneCount& channelCount() {
  static LaneCount* const count = new LaneCount();  // leaked: the delivering thread may notify
  return *count;
}

void countingCallback(sysInfoType) { channelCount().add(); }

// A listener of the host receiver that only counts its datagrams.
class CountingListener : public loc_util::ILocIpcListener {
 public:
  void onReceive(const char*, unsigned int, const loc_util::LocIpcRecver*) override { count.add(); }
  LaneCount count;
};

// The floor: a bound socket with SO_PASSCRED, a SCHED_BATCH thread, one recvmmsg(2) of `slots`
// per wake-up, each datagram's credentials read and the datagram counted.
class RecvmmsgFloor {
 public:
  RecvmmsgFloor(const char* name, unsigned int slots)
      : mEndpoint(name), mSlots(slots), mData(new char[slots * kSlotSize]) {
    const int on = 1;
    if (!mEndpoint.bound()) {
      mProblem = "cannot bind the floor's socket";
    } else if (::setsockopt(mEndpoint.fd(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
      mProblem = std::string("not measured: SO_PASSCRED refused: ") + std::strerror(errno);
    } else {
      mThread = std::thread([this] { run(); });
      std::unique_lock<std::mutex> lock(mMutex);
      mStarted.wait(lock, [this] { return mRunning; });
    }
  }
  ~RecvmmsgFloor() {
    if (!mThread.joinable()) return;
    mStopping.store(true);
    (void)::shutdown(mEndpoint.fd(), SHUT_RD);
    mThread.join();
  }
  RecvmmsgFloor(const RecvmmsgFloor&) = delete;
  RecvmmsgFloor& operator=(const RecvmmsgFloor&) = delete;

  // Empty when the floor runs as designed, else why not.
  const std::string& problem() const { return mProblem; }
  LaneCount& count() { return mCount; }
  uint64_t calls() const { return mCalls.load(std::memory_order_relaxed); }
  uint64_t datagrams() const { return mDatagrams.load(std::memory_order_relaxed); }
  uint64_t uidSum() const { return mUidSum.load(std::memory_order_relaxed); }

 private:
  static constexpr std::size_t kSlotSize = kivo_host::kIpcMaxMessageSize + 1;
  static constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(ucred));

  void run() {
    const sched_param batch{};
    const int policy = ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &batch);
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (policy != 0) {
        mProblem = std::string("not measured: SCHED_BATCH refused: ") + std::strerror(policy);
      }
      mRunning = true;
    }
    mStarted.notify_one();
    if (policy != 0) return;
    std::vector<iovec> iov(mSlots);
    std::vector<mmsghdr> headers(mSlots);
    struct alignas(cmsghdr) Control {
      char bytes[kControlSize];
    };
    std::vector<Control> control(mSlots);
    for (unsigned int i = 0; i < mSlots; ++i) {
      iov[i] = iovec{mData.get() + i * kSlotSize, kSlotSize - 1};
      headers[i] = mmsghdr{};
      headers[i].msg_hdr.msg_iov = &iov[i];
      headers[i].msg_hdr.msg_iovlen = 1;
      headers[i].msg_hdr.msg_control = control[i].bytes;
    }
    unsigned int used = mSlots;
    uint64_t uids = 0;
    while (!mStopping.load(std::memory_order_relaxed)) {
      for (unsigned int i = 0; i < used; ++i) headers[i].msg_hdr.msg_controllen = kControlSize;
      const int received = ::recvmmsg(mEndpoint.fd(), headers.data(), mSlots,
                                      MSG_WAITFORONE | MSG_CMSG_CLOEXEC, nullptr);
      if (received <= 0) {
        used = 0;
        continue;
      }
      used = static_cast<unsigned int>(received);
      mCalls.fetch_add(1, std::memory_order_relaxed);
      mDatagrams.fetch_add(used, std::memory_order_relaxed);
      for (unsigned int i = 0; i < used; ++i) {
        const cmsghdr* c = CMSG_FIRSTHDR(&headers[i].msg_hdr);
        if (c != nullptr && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
          ucred credentials;
          std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
          uids += credentials.uid;
        }
        mCount.add();
      }
      mUidSum.store(uids, std::memory_order_relaxed);
    }
  }

  RawEndpoint mEndpoint;
  const unsigned int mSlots;
  std::unique_ptr<char[]> mData;  // not initialised: only the pages datagrams reach get touched
  LaneCount mCount;
  std::string mProblem;
  std::mutex mMutex;
  std::condition_variable mStarted;
  bool mRunning = false;
  std::atomic<bool> mStopping{false};
  std::atomic<uint64_t> mCalls{0};
  std::atomic<uint64_t> mDatagrams{0};
  std::atomic<uint64_t> mUidSum{0};
  std::thread mThread;  // last: starts once the fields above exist
};

// The messages of a lane: the mix, or NMEA for the correction server of `bytes` bytes each.
std::vector<std::string> laneMessages(int64_t bytes) {
  std::vector<std::string> texts;
  if (bytes == 0) {
    for (const Message& message : messageMix()) texts.push_back(message.text);
    return texts;
  }
  std::string nmea = messageOfKind("updateDgnssServerNmea").text;
  const std::string sentence = nmea.substr(nmea.find(' ') + 1) + "\r\n";
  while (nmea.size() < static_cast<std::size_t>(bytes)) nmea += sentence;
  nmea.resize(static_cast<std::size_t>(bytes));
  texts.push_back(nmea);
  return texts;
}

uint64_t notificationsOf(int64_t bytes, uint64_t messages) {
  if (bytes != 0) return messages;
  const std::vector<Message>& mix = messageMix();
  uint64_t total = 0;
  for (uint64_t i = 0; i < messages; ++i) {
    total += static_cast<uint64_t>(mix[i % mix.size()].notifications);
  }
  return total;
}

// `senders` raw connected blocking sockets to the endpoint `name`, each on a thread of its own
// that sends its share of a batch when run.
std::vector<std::unique_ptr<BatchSender>> rawSenders(const char* name, int senders,
                                                     const std::vector<std::string>& texts) {
  std::vector<std::unique_ptr<BatchSender>> made;
  for (int s = 0; s < senders; ++s) {
    auto fd = std::make_shared<kivo_fd::UniqueFd>(connectedSocket(name));
    const int share = kBatch / senders;
    made.push_back(std::make_unique<BatchSender>([fd, share, &texts] {
      for (int i = 0; i < share; ++i) {
        const std::string& text = texts[static_cast<std::size_t>(i) % texts.size()];
        if (::send(fd->get(), text.data(), text.size(), MSG_NOSIGNAL) < 0) return false;
      }
      return true;
    }));
  }
  return made;
}

// range(0): the senders (1: sender-bound, 2: receiver-bound); range(1): the messages' size in
// bytes (0: the mix).
void BM_Inbound_SideBySide(benchmark::State& state) {
  ScopedGate gate(0, false);
  constexpr char kFloorName[] = "bench/inbound_floor";
  constexpr char kSmallBatchName[] = "bench/inbound_floor_small_batch";
  const int senders = static_cast<int>(state.range(0));
  const std::vector<std::string> texts = laneMessages(state.range(1));
  PeerThread hal(kHalSocketName, PeerThread::Mode::kBlocking);  // takes the status requests
  RecvmmsgFloor floor(kFloorName, kFloorSlots);
  RecvmmsgFloor smallBatch(kSmallBatchName, kHostReceiverSlots);
  for (const RecvmmsgFloor* f : {&floor, &smallBatch}) {
    if (!f->problem().empty()) {
      state.SkipWithError(f->problem().c_str());
      return;
    }
  }
  SysInfoCacheHalChannel* channel = SysInfoCacheHalChannelTestPeer::make();
  std::string name = kClientName;
  channel->subscribeClient(name, kAllKinds, &countingCallback);
  constexpr char kHostName[] = "bench/inbound_host_receiver";
  auto listener = std::make_shared<CountingListener>();
  std::unique_ptr<loc_util::LocIpcRecver> hostReceiver =
      loc_util::LocIpc::getLocIpcLocalRecver(listener, kHostName);
  enum Lane { kChannel, kFloor, kSmallBatch, kHostReceiver, kLanes };
  std::vector<std::unique_ptr<BatchSender>> lanes[kLanes] = {
      rawSenders(kClientName, senders, texts), rawSenders(kFloorName, senders, texts),
      rawSenders(kSmallBatchName, senders, texts), rawSenders(kHostName, senders, texts)};
  const uint64_t messages = static_cast<uint64_t>(kBatch / senders) * senders;
  const uint64_t expected[kLanes] = {notificationsOf(state.range(1), messages), messages, messages,
                                     messages};
  LaneCount* counts[kLanes] = {&channelCount(), &floor.count(), &smallBatch.count(),
                               &listener->count};
  auto batch = [&](int lane) {
    counts[lane]->expect(expected[lane]);
    for (auto& sender : lanes[lane]) sender->run();
    bool whole = counts[lane]->wait();
    for (auto& sender : lanes[lane]) whole = whole && !sender->failed();
    return whole;
  };
  // One untimed batch per lane first: every socket connected, every buffer touched, and each
  // receiving thread's CPU time read once.
  for (int lane = 0; lane < kLanes; ++lane) {
    if (!batch(lane)) state.SkipWithError("a batch did not arrive whole");
  }
  double seconds[kLanes] = {};
  int64_t cpuNs[kLanes] = {};
  int first = 0;
  for (auto _ : state) {
    for (int k = 0; k < kLanes; ++k) {
      const int lane = (first + k) % kLanes;
      const int64_t cpuBefore = counts[lane]->cpuNs();
      const auto start = std::chrono::steady_clock::now();
      if (!batch(lane)) {
        state.SkipWithError("a batch did not arrive whole");
        break;
      }
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      seconds[lane] += elapsed.count();
      cpuNs[lane] += counts[lane]->cpuNs() - cpuBefore;
    }
    first = (first + 1) % kLanes;
  }
  const double total = static_cast<double>(state.iterations()) * static_cast<double>(messages);
  state.counters["channel_per_s"] = total / seconds[kChannel];
  state.counters["floor_per_s"] = total / seconds[kFloor];
  state.counters["channel_cpu_ns"] = static_cast<double>(cpuNs[kChannel]) / total;
  state.counters["floor_cpu_ns"] = static_cast<double>(cpuNs[kFloor]) / total;
  state.counters["small_batch_per_s"] = total / seconds[kSmallBatch];
  state.counters["small_batch_cpu_ns"] = static_cast<double>(cpuNs[kSmallBatch]) / total;
  state.counters["host_receiver_per_s"] = total / seconds[kHostReceiver];
  state.counters["host_receiver_cpu_ns"] = static_cast<double>(cpuNs[kHostReceiver]) / total;
  state.counters["floor_per_call"] = floor.calls() == 0 ? 0
                                                        : static_cast<double>(floor.datagrams()) /
                                                              static_cast<double>(floor.calls());
  benchmark::DoNotOptimize(floor.uidSum() + smallBatch.uidSum());
  for (auto& lane : lanes) lane.clear();
  hostReceiver.reset();
  SysInfoCacheHalChannelTestPeer::destroyRecver(channel);
}

}  // namespace

void registerInboundBenchmarks() {
  benchmark::RegisterBenchmark("BM_Inbound_SideBySide", BM_Inbound_SideBySide)
      ->ArgNames({"senders", "bytes"})
      ->Args({1, 0})
      ->Args({2, 0})
      ->Args({2, 4096})
      ->MinTime(0.3)  // each iteration takes a few milliseconds: enough of them for a median
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace kivo_bench

// kivo-platform-conformance: checks the platform it is linked with (its local IPC, timers and log
// hooks) against every requirement of the platform contract (src/platform/platform_contract.h)
// that a program can observe. Each check prints "PASS <id> <requirement>" or
// "FAIL <id> <requirement>: <what it saw>", with the id and the statement of the contract; the
// program exits 0 when all pass and 1 otherwise. A check that never finishes (a wait that never
// ends) is reported by a watchdog as failed, and the program exits at once. --help lists the
// options; the manual page kivo-platform-conformance(1) has the rest.
//
// The contract says why the library needs each requirement. Compiling this program also compiles
// the contract's declarations (decl.*) against the platform.
#include <fcntl.h>
#include <getopt.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/cli_support.h"
#include "kivo_sysinfocache/version.h"
#include "platform/loc_ipc.h"
#include "platform/loc_timer.h"
#include "platform/log_hooks.h"
#include "platform/platform_contract.h"
#ifdef KIVO_CONFORMANCE_HOST_PLATFORM
#include "kivo_host/host_platform.h"
#endif

namespace {

namespace contract = kivo_sysinfocache::platform_contract;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Generous: a loaded machine or an emulator must not fail a check that waits for an event.
constexpr milliseconds kEventWait(10000);
// How long a check watches for something that must not happen.
constexpr milliseconds kQuietWait(400);
constexpr auto kWatchdogLimit = std::chrono::seconds(60);

// Never destroyed: no exit-time destructor runs while a platform thread may still use it.
std::string& gNamePrefix = *new std::string("kivo_conformance_");
int gFailures = 0;

std::string endpointName(const char* what) {
  static std::atomic<int> counter{0};
  return gNamePrefix + std::to_string(getpid()) + "_" + std::to_string(counter.fetch_add(1)) + "_" +
         what;
}

// --- Reporting and the watchdog -----------------------------------------------------------------

// One requirement of the contract and the check of it.
struct Check {
  const contract::Requirement& requirement;
  std::function<std::string()> run;  // empty result: passed; else what it saw
};

class Watchdog {
 public:
  Watchdog() : mThread([this] { run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mDone = true;
      mChanged.notify_all();
    }
    mThread.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void begin(const contract::Requirement* requirement) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCurrent = requirement;
    mStarted = Clock::now();
    mChanged.notify_all();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mDone) {
      if (mCurrent != nullptr && Clock::now() - mStarted > kWatchdogLimit) {
        std::printf(
            "FAIL %s %s: did not finish within %lld s (a call into the platform never "
            "returned, or a promised event never came)\n",
            mCurrent->id, mCurrent->statement,
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::seconds>(kWatchdogLimit).count()));
        std::fflush(stdout);
        _exit(1);
      }
      mChanged.wait_for(lock, milliseconds(200));
    }
  }

  std::mutex mMutex;
  std::condition_variable mChanged;
  const contract::Requirement* mCurrent = nullptr;
  Clock::time_point mStarted;
  bool mDone = false;
  std::thread mThread;
};

// Counts signals; waits for a count.
class Signal {
 public:
  void raise() {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mCount;
    mChanged.notify_all();
  }
  bool waitFor(int count, milliseconds limit = kEventWait) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, limit, [&] { return mCount >= count; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCount;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  int mCount = 0;
};

// --- IPC helpers --------------------------------------------------------------------------------

// Records what a receiver delivers, and on which thread.
class RecordingListener : public loc_util::ILocIpcListener {
 public:
  struct Event {
    bool ready;
    std::string bytes;
    std::thread::id thread;
  };

  void onListenerReady() override { add(Event{true, std::string(), std::this_thread::get_id()}); }
  void onReceive(const char* data, unsigned int length, const loc_util::LocIpcRecver*) override {
    add(Event{false, std::string(data, length), std::this_thread::get_id()});
    if (mOnReceive) mOnReceive();
  }
  bool waitForEvents(std::size_t count, milliseconds limit = kEventWait) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, limit, [&] { return mEvents.size() >= count; });
  }
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEvents;
  }
  // Runs on the delivering thread after each message is recorded.
  std::function<void()> mOnReceive;

 private:
  void add(Event event) {
    std::lock_guard<std::mutex> lock(mMutex);
    mEvents.push_back(std::move(event));
    mChanged.notify_all();
  }
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<Event> mEvents;
};

bool sendBytes(loc_util::LocIpcSender& sender, const std::string& bytes) {
  return loc_util::LocIpc::send(sender, reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<unsigned int>(bytes.size()), -1);
}

// A send that a check expects to fail (no receiver at the name). The host platform logs a warning
// for every such send, which here is the check working, not a finding: while it runs the host
// platform's own lines are lowered to errors, unless KIVO_HOST_PLATFORM_LOG_LEVEL is set. Another
// platform logs as it will.
bool sendExpectingNoReceiver(loc_util::LocIpcSender& sender, const std::string& bytes) {
#ifdef KIVO_CONFORMANCE_HOST_PLATFORM
  const char* setting = std::getenv("KIVO_HOST_PLATFORM_LOG_LEVEL");
  const bool lower = setting == nullptr || setting[0] == '\0';
  const int level = kivo_host::platformLogLevel();
  if (lower) kivo_host::setPlatformLogLevel(1);
  const bool sent = sendBytes(sender, bytes);
  if (lower) kivo_host::setPlatformLogLevel(level);
  return sent;
#else
  return sendBytes(sender, bytes);
#endif
}

std::string printable(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes.substr(0, 40)) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  if (bytes.size() > 40) out += "...";
  return out;
}

// A receiver that is ready, with its listener and name.
struct ReadyReceiver {
  std::string name;
  std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
  std::unique_ptr<loc_util::LocIpcRecver> recver;
  std::string problem;  // why it is not ready

  explicit ReadyReceiver(const char* what) : name(endpointName(what)) {
    recver = loc_util::LocIpc::getLocIpcLocalRecver(listener, name.c_str());
    if (recver == nullptr) {
      problem = "getLocIpcLocalRecver(\"" + name + "\") returned null";
    } else if (!listener->waitForEvents(1)) {
      problem = "onListenerReady was not called within 10 s";
    }
  }
};

std::string messageWithZeroBytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(i % 7 == 0 ? 0 : (i * 31u + seed) & 0xff);
  }
  return bytes;
}

// --- IPC checks ---------------------------------------------------------------------------------

std::string checkWholeMessages() {
  ReadyReceiver receiver("whole");
  if (!receiver.problem.empty()) return receiver.problem;
  auto sender = loc_util::LocIpc::getLocIpcLocalSender(receiver.name.c_str());
  if (sender == nullptr) return "getLocIpcLocalSender returned null";
  std::vector<std::string> messages = {std::string(1, '\0'), "requestStatus 0 x",
                                       std::string("a\0b\0\0c", 6), messageWithZeroBytes(1000, 1),
                                       messageWithZeroBytes(16000, 2)};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (!sendBytes(*sender, messages[i])) {
      return "send of message " + std::to_string(i) + " (" + std::to_string(messages[i].size()) +
             " bytes) returned false with the receiver there";
    }
  }
  if (!receiver.listener->waitForEvents(1 + messages.size())) {
    return std::to_string(receiver.listener->events().size() - 1) + " of " +
           std::to_string(messages.size()) + " messages delivered within 10 s";
  }
  std::this_thread::sleep_for(kQuietWait);
  const auto events = receiver.listener->events();
  if (events.size() != 1 + messages.size()) {
    return std::to_string(events.size() - 1) + " deliveries for " +
           std::to_string(messages.size()) + " messages (split or repeated)";
  }
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::string& got = events[i + 1].bytes;
    if (got != messages[i]) {
      return "message " + std::to_string(i) + " of " + std::to_string(messages[i].size()) +
             " bytes arrived as " + std::to_string(got.size()) + " bytes \"" + printable(got) +
             "\" (cut, merged, reordered or changed)";
    }
  }
  return "";
}

std::string checkReadyFirstOnOwnThread() {
  ReadyReceiver receiver("thread");
  if (!receiver.problem.empty()) return receiver.problem;
  auto sender = loc_util::LocIpc::getLocIpcLocalSender(receiver.name.c_str());
  for (int i = 0; i < 3; ++i) {
    if (!sendBytes(*sender, "m" + std::to_string(i))) return "send returned false";
  }
  if (!receiver.listener->waitForEvents(4)) return "the messages were not delivered within 10 s";
  const auto events = receiver.listener->events();
  if (!events[0].ready) return "onReceive was called before onListenerReady";
  for (std::size_t i = 1; i < events.size(); ++i) {
    if (events[i].ready) return "onListenerReady was called more than once";
    if (events[i].thread != events[0].thread) {
      return "deliveries ran on different threads";
    }
  }
  if (events[0].thread == std::this_thread::get_id()) {
    return "onListenerReady ran on the thread that created the receiver, not on a thread of the "
           "receiver's own";
  }
  return "";
}

std::string checkSenderBeforeReceiver() {
  const std::string name = endpointName("late");
  auto sender = loc_util::LocIpc::getLocIpcLocalSender(name.c_str());
  if (sender == nullptr) return "getLocIpcLocalSender returned null";
  if (sendExpectingNoReceiver(*sender, "nobody"))
    return "send returned true with no receiver at the name";
  auto listener = std::make_shared<RecordingListener>();
  auto recver = loc_util::LocIpc::getLocIpcLocalRecver(listener, name.c_str());
  if (recver == nullptr || !listener->waitForEvents(1)) return "the receiver did not become ready";
  if (!sendBytes(*sender, "late")) {
    return "a sender got before its receiver existed still fails once the receiver is there";
  }
  if (!listener->waitForEvents(2)) return "the message was not delivered within 10 s";
  recver.reset();
  if (sendExpectingNoReceiver(*sender, "gone"))
    return "send returned true after the receiver was destroyed";
  return "";
}

std::string checkSendFromManyThreads() {
  ReadyReceiver receiver("many");
  if (!receiver.problem.empty()) return receiver.problem;
  auto shared = loc_util::LocIpc::getLocIpcLocalSender(receiver.name.c_str());
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto own = loc_util::LocIpc::getLocIpcLocalSender(receiver.name.c_str());
      for (int i = 0; i < kEach; ++i) {
        loc_util::LocIpcSender& sender = (i % 2 == 0) ? *shared : *own;
        if (!sendBytes(sender, "t" + std::to_string(t) + "_" + std::to_string(i) + "_" +
                                   std::string(static_cast<std::size_t>(i * 13), 'x'))) {
          failed.fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  if (failed.load() != 0) return std::to_string(failed.load()) + " sends returned false";
  if (!receiver.listener->waitForEvents(1 + kThreads * kEach)) {
    return std::to_string(receiver.listener->events().size() - 1) + " of " +
           std::to_string(kThreads * kEach) + " messages delivered within 10 s";
  }
  // Order holds per sender: even messages went through the shared sender, odd ones through the
  // thread's own.
  std::vector<std::vector<int>> next(kThreads, std::vector<int>{0, 1});
  for (const auto& event : receiver.listener->events()) {
    if (event.ready) continue;
    int t = -1;
    int i = -1;
    if (std::sscanf(event.bytes.c_str(), "t%d_%d_", &t, &i) != 2 || t < 0 || t >= kThreads ||
        event.bytes.size() != event.bytes.find('_', 3) + 1 + static_cast<std::size_t>(i * 13)) {
      return "a message arrived damaged: \"" + printable(event.bytes) + "\"";
    }
    if (i != next[t][i % 2]) {
      return "messages of one thread through one sender arrived out of order: " +
             std::to_string(i) + " when " + std::to_string(next[t][i % 2]) + " was next";
    }
    next[t][i % 2] += 2;
  }
  return "";
}

std::string checkDestructionWaitsForDelivery() {
  ReadyReceiver receiver("wait");
  if (!receiver.problem.empty()) return receiver.problem;
  Signal inDelivery;
  Signal release;
  std::atomic<bool> deliveryReturned{false};
  receiver.listener->mOnReceive = [&] {
    inDelivery.raise();
    release.waitFor(1);
    std::this_thread::sleep_for(milliseconds(50));
    deliveryReturned.store(true);
  };
  auto sender = loc_util::LocIpc::getLocIpcLocalSender(receiver.name.c_str());
  if (!sendBytes(*sender, "hold")) return "send returned false";
  if (!inDelivery.waitFor(1)) return "the message was not delivered within 10 s";
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    receiver.recver.reset();
    destroyed.store(true);
  });
  std::this_thread::sleep_for(kQuietWait);
  const bool returnedEarly = destroyed.load();
  release.raise();
  destroyer.join();
  if (returnedEarly) return "the receiver's destructor returned while onReceive still ran";
  if (!deliveryReturned.load()) return "the destructor returned before onReceive had returned";
  // Delivery has ended: nothing more arrives.
  const std::size_t before = receiver.listener->events().size();
  sendExpectingNoReceiver(*sender, "after");
  std::this_thread::sleep_for(kQuietWait);
  if (receiver.listener->events().size() != before) {
    return "a message was delivered after the receiver was destroyed";
  }
  return "";
}

std::string checkDestructionFromInsideDelivery() {
  ReadyReceiver receiver("self");
  if (!receiver.problem.empty()) return receiver.problem;
  std::weak_ptr<RecordingListener> weak = receiver.listener;
  Signal destroyed;
  std::unique_ptr<loc_util::LocIpcRecver>* owner = &receiver.recver;
  receiver.listener->mOnReceive = [&destroyed, owner] {
    owner->reset();  // the receiver destroyed from inside its own delivery
    destroyed.raise();
  };
  auto sender = loc_util::LocIpc::getLocIpcLocalSender(receiver.name.c_str());
  if (!sendBytes(*sender, "destroy yourself")) return "send returned false";
  if (!destroyed.waitFor(1)) {
    return "the receiver's destruction from inside onReceive did not return within 10 s";
  }
  sendExpectingNoReceiver(*sender, "after");
  std::this_thread::sleep_for(kQuietWait);
  if (receiver.listener->events().size() != 2) {
    return "a message was delivered after the receiver destroyed itself";
  }
  // The receiver's reference to the listener ends with it.
  receiver.listener->mOnReceive = nullptr;
  receiver.listener.reset();
  const auto deadline = Clock::now() + kEventWait;
  while (!weak.expired() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
  if (!weak.expired()) return "the listener was still referenced 10 s after its receiver ended";
  return "";
}

// --- Timer checks -------------------------------------------------------------------------------

// A timer that counts its expiries and can run an action inside them. Like the library's timer
// it stops the base first when destroyed, so that no expiry runs while its members go.
class CountingTimer : public loc_util::LocTimer {
 public:
  ~CountingTimer() override { stop(); }
  void timeOutCallback() override {
    mThread = std::this_thread::get_id();
    if (mAction) mAction();
    mExpired.raise();
  }
  Signal mExpired;
  std::function<void()> mAction;
  std::thread::id mThread;
};

std::string checkExpiresOnceOnItsThread() {
  for (unsigned int ms : {0u, 50u}) {
    CountingTimer timer;
    const auto started = Clock::now();
    timer.start(ms, false);
    if (!timer.mExpired.waitFor(1)) {
      return "start(" + std::to_string(ms) + ", false) did not expire within 10 s";
    }
    if (ms > 0 && Clock::now() - started < milliseconds(ms - 5)) {
      return "start(" + std::to_string(ms) + ", false) expired before its time";
    }
    std::this_thread::sleep_for(kQuietWait);
    if (timer.mExpired.count() != 1) {
      return "start(" + std::to_string(ms) + ", false) expired " +
             std::to_string(timer.mExpired.count()) + " times";
    }
    if (timer.mThread == std::this_thread::get_id()) {
      return "timeOutCallback ran on the thread that called start";
    }
  }
  return "";
}

std::string checkRearm() {
  CountingTimer timer;
  timer.start(30, false);
  if (!timer.mExpired.waitFor(1)) return "the first start did not expire within 10 s";
  timer.start(30, false);
  if (!timer.mExpired.waitFor(2)) return "a start after an expiry did not expire again";
  // A start on a timer still armed: the platform decides which expiry stays, but one comes.
  timer.start(200, false);
  timer.start(30, false);
  if (!timer.mExpired.waitFor(3)) return "a start on an armed timer never expired";
  std::this_thread::sleep_for(kQuietWait);
  if (timer.mExpired.count() > 4) {
    return "two starts on an armed timer expired " + std::to_string(timer.mExpired.count() - 2) +
           " times";
  }
  return "";
}

std::string checkCancel() {
  CountingTimer timer;
  timer.start(150, false);
  timer.stop();
  CountingTimer witness;  // started later and due later: once it expired, the other would have
  witness.start(400, false);
  if (!witness.mExpired.waitFor(1)) return "a second timer did not expire within 10 s";
  std::this_thread::sleep_for(milliseconds(100));
  if (timer.mExpired.count() != 0) return "a stopped timer expired";
  {
    auto destroyed = std::make_unique<CountingTimer>();
    destroyed->start(50, false);
    destroyed.reset();  // a destroyed timer never fires (a fault here shows as a crash)
  }
  std::this_thread::sleep_for(milliseconds(200));
  return "";
}

// stop() from another thread waits for an expiry that is running.
std::string checkStopWaitsForRunningExpiry() {
  {
    auto timer = std::make_unique<CountingTimer>();
    Signal inside;
    Signal release;
    std::atomic<bool> returned{false};
    timer->mAction = [&] {
      inside.raise();
      release.waitFor(1);
      std::this_thread::sleep_for(milliseconds(50));
      returned.store(true);
    };
    timer->start(0, false);
    if (!inside.waitFor(1)) return "the expiry did not come within 10 s";
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      timer->stop();
      stopped.store(true);
    });
    std::this_thread::sleep_for(kQuietWait);
    const bool early = stopped.load();
    release.raise();
    stopper.join();
    if (early) return "stop() from another thread returned while the expiry ran";
    if (!returned.load()) return "stop() returned before timeOutCallback had returned";
  }
  return "";
}

// start() from another thread while the timer's expiry runs: it may wait until the expiry has
// returned, but it returns, and the timer expires once more afterwards (the running expiry does
// not swallow the new arming).
std::string checkStartDuringRunningExpiry() {
  CountingTimer timer;
  Signal inside;
  Signal release;
  std::atomic<int> runs{0};
  timer.mAction = [&] {
    if (runs.fetch_add(1) == 0) {
      inside.raise();
      release.waitFor(1);
    }
  };
  timer.start(0, false);
  if (!inside.waitFor(1)) return "the first expiry did not come within 10 s";
  Signal calling;
  std::thread starter([&] {
    calling.raise();
    timer.start(30, false);  // a start that never returns is reported by the watchdog
  });
  calling.waitFor(1);
  std::this_thread::sleep_for(kQuietWait);  // the start is under way while the expiry runs
  release.raise();
  starter.join();
  if (!timer.mExpired.waitFor(2)) {
    return "the timer did not expire again within 10 s after a start() made during its expiry";
  }
  return "";
}

std::string checkStopInsideExpiryDoesNotWait() {
  CountingTimer timer;
  Signal stopped;
  timer.mAction = [&] {
    timer.stop();
    stopped.raise();
  };
  timer.start(0, false);
  if (!stopped.waitFor(1)) {
    return "stop() called inside the timer's own timeOutCallback did not return within 10 s";
  }
  return "";
}

// A timer destroyed from inside its own expiry.
class SelfDestroyingTimer : public loc_util::LocTimer {
 public:
  explicit SelfDestroyingTimer(Signal* done) : mDone(done) {}
  void timeOutCallback() override {
    Signal* done = mDone;
    delete this;
    done->raise();
  }

 private:
  Signal* mDone;
};

std::string checkDestructionInsideExpiry() {
  Signal done;
  for (int i = 0; i < 20; ++i) (new SelfDestroyingTimer(&done))->start(0, false);
  if (!done.waitFor(20)) {
    return std::to_string(done.count()) +
           " of 20 timers destroyed inside their own expiry "
           "returned within 10 s";
  }
  CountingTimer after;  // the facility still works
  after.start(0, false);
  if (!after.mExpired.waitFor(1)) return "timers no longer expire after that";
  return "";
}

// --- Log hooks ----------------------------------------------------------------------------------

// Holds back what is written to standard error while it lives (the host platform's system log
// writes there), and then writes out every line that is not of the tag `ownTag`: the lines that
// the log check writes are its means, not a finding (another platform's system log may be
// elsewhere anyway). What is held must fit in the pipe (64 KiB on Linux; the check writes a few
// KiB); it is read once the hold ends, since a system log may keep a descriptor of its own of
// the pipe, and so the pipe's end is never seen.
class StandardErrorHold {
 public:
  explicit StandardErrorHold(std::string ownTag) : mOwnMark("/" + std::move(ownTag) + ": ") {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
    mSaved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (mSaved < 0 || ::dup2(ends[1], STDERR_FILENO) < 0) {
      ::close(ends[0]);
      if (mSaved >= 0) ::close(mSaved);
      mSaved = -1;
    } else {
      mReadEnd = ends[0];
    }
    ::close(ends[1]);
  }
  ~StandardErrorHold() {
    if (mSaved < 0) return;
    std::fflush(stderr);
    ::dup2(mSaved, STDERR_FILENO);
    ::close(mSaved);
    std::string held;
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(mReadEnd, buffer, sizeof buffer);
      if (got > 0) {
        held.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        break;  // nothing more (EAGAIN), or the end
      }
    }
    ::close(mReadEnd);
    std::string::size_type start = 0;
    while (start < held.size()) {
      std::string::size_type end = held.find('\n', start);
      end = end == std::string::npos ? held.size() : end + 1;
      const std::string line = held.substr(start, end - start);
      if (line.find(mOwnMark) == std::string::npos) {
        (void)kivo_tools::writeAll(STDERR_FILENO, line);
      }
      start = end;
    }
  }
  StandardErrorHold(const StandardErrorHold&) = delete;
  StandardErrorHold& operator=(const StandardErrorHold&) = delete;

 private:
  std::string mOwnMark;
  int mSaved = -1;
  int mReadEnd = -1;
};

std::string checkLogHooks() {
  // The check's own lines (tag kivo_conformance) are not shown; anything else is.
  StandardErrorHold hold("kivo_conformance");
  const int level = get_tag_log_level("DivOzo_zizaveraroza");
  if (level < -1) return "get_tag_log_level answered " + std::to_string(level) + " (below -1)";
  char timestamp[32 + 16];
  std::memset(timestamp, 'Z', sizeof timestamp);
  get_timestamp(timestamp, 32);
  if (std::memchr(timestamp, '\0', 32) == nullptr) {
    return "get_timestamp(buffer, 32) left no terminator in the 32 bytes";
  }
  for (std::size_t i = 32; i < sizeof timestamp; ++i) {
    if (timestamp[i] != 'Z') return "get_timestamp(buffer, 32) wrote past the 32 bytes";
  }
  const unsigned char* settings = reinterpret_cast<const unsigned char*>(&loc_logger);
  const unsigned int logBufferSwitch = __atomic_load_n(settings + 8, __ATOMIC_RELAXED);
  // Every hook from several threads at once.
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, logBufferSwitch] {
      for (int i = 0; i < 50; ++i) {
        (void)get_tag_log_level("DivOzo_zizaveraroza");
        char stamp[32];
        get_timestamp(stamp, sizeof stamp);
        char line[1024];
        std::snprintf(line, sizeof line, "%s %d conformance line %d\n", stamp, t, i);
        log_buffer_insert(line, sizeof line, i % 5);
        if (i % 10 == 0) {
          static const int kPriorities[] = {KIVO_LOG_PRIORITY_VERBOSE, KIVO_LOG_PRIORITY_DEBUG,
                                            KIVO_LOG_PRIORITY_WARN, KIVO_LOG_PRIORITY_ERROR};
          __android_log_print(kPriorities[(i / 10) % 4], "kivo_conformance",
                              "conformance line %d of thread %d (log-buffer switch %u)", i, t,
                              logBufferSwitch);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return "";
}

const std::vector<Check>& checks() {
  static const std::vector<Check>* const list = new std::vector<Check>{
      {contract::kIpcWholeMessages, checkWholeMessages},
      {contract::kIpcReadyFirstOwnThread, checkReadyFirstOnOwnThread},
      {contract::kIpcSendResult, checkSenderBeforeReceiver},
      {contract::kIpcSendAnyThread, checkSendFromManyThreads},
      {contract::kIpcDestroyWaits, checkDestructionWaitsForDelivery},
      {contract::kIpcDestroyInside, checkDestructionFromInsideDelivery},
      {contract::kTimerExpiresOnce, checkExpiresOnceOnItsThread},
      {contract::kTimerRearm, checkRearm},
      {contract::kTimerCancel, checkCancel},
      {contract::kTimerStopWaits, checkStopWaitsForRunningExpiry},
      {contract::kTimerStartDuringExpiry, checkStartDuringRunningExpiry},
      {contract::kTimerStopInside, checkStopInsideExpiryDoesNotWait},
      {contract::kTimerDestroyInside, checkDestructionInsideExpiry},
      {contract::kLogHooks, checkLogHooks},
  };
  return *list;
}

constexpr const char* kProgram = "kivo-platform-conformance";

enum ExitStatus : int {
  kExitConformant = 0,
  kExitNotConformant = 1,
  kExitUsage = 2,
  kExitOutput = 5,
};

void printUsage() {
  std::printf(
      "Usage: %s [OPTION]...\n"
      "Checks the platform this program is linked with (its local IPC, timers and log hooks)\n"
      "against every requirement of the platform contract that kivo_sysinfocache relies on and\n"
      "a program can observe. Prints one line per requirement, \"PASS <id> <requirement>\" or\n"
      "\"FAIL <id> <requirement>: <what it saw>\", then a summary.\n"
      "\n"
      "      --name-prefix PREFIX  endpoint names start with PREFIX, then the process id and a\n"
      "                        number (default kivo_conformance_); use one the platform lets\n"
      "                        this process use\n"
      "      --private-root-env VARIABLE  make a private temporary folder, put its path into\n"
      "                        the environment variable VARIABLE before the platform is first\n"
      "                        used, remove it at the end (KIVO_HOST_SOCKET_ROOT on the host)\n"
      "      --list            print the requirements it checks, one a line, and exit\n"
      "  -q, --quiet           only the failed requirements and the summary\n"
      "  -h, --help            show this help\n"
      "  -V, --version         show the version\n"
      "\n"
      "A check that does not finish within %lld s (a call into the platform that never returns)\n"
      "is reported as failed and the program exits at once. The host platform's warnings about\n"
      "the sends that a check expects to fail are left out unless KIVO_HOST_PLATFORM_LOG_LEVEL\n"
      "is set.\n"
      "\n"
      "Exit status:\n"
      "  0  the platform conforms\n"
      "  1  a requirement failed\n"
      "  2  usage error, or the private folder cannot be made\n"
      "  5  standard output (the report) cannot be written\n",
      kProgram,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::seconds>(kWatchdogLimit).count()));
}

struct Options {
  std::string rootVariable;
  bool list = false;
  bool quiet = false;
};

// Parses the command line; returns kivo_tools::kGoOn to go on, else the status to exit with.
int parseOptions(int argc, char** argv, Options* options) {
  enum { kNamePrefix = 256, kPrivateRootEnv, kList };
  static const option kLongOptions[] = {
      {"name-prefix", required_argument, nullptr, kNamePrefix},
      {"private-root-env", required_argument, nullptr, kPrivateRootEnv},
      {"list", no_argument, nullptr, kList},
      {"quiet", no_argument, nullptr, 'q'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  bool help = false;
  bool version = false;
  const int read =
      kivo_tools::readOptions(argc, argv, ":qhV", kLongOptions, [&](int opt, const char* arg) {
        switch (opt) {
          case kNamePrefix:
            gNamePrefix = arg;
            return kivo_tools::kGoOn;
          case kPrivateRootEnv:
            options->rootVariable = arg;
            if (options->rootVariable.empty() ||
                options->rootVariable.find('=') != std::string::npos) {
              std::fprintf(stderr, "%s: --private-root-env needs a variable name, not \"%s\"\n",
                           kProgram, arg);
              return static_cast<int>(kExitUsage);
            }
            return kivo_tools::kGoOn;
          case kList:
            options->list = true;
            return kivo_tools::kGoOn;
          case 'q':
            options->quiet = true;
            return kivo_tools::kGoOn;
          case 'h':
            help = true;
            return kivo_tools::kGoOn;
          case 'V':
            version = true;
            return kivo_tools::kGoOn;
          default:  // '?' or ':' (the leading ':' of the option string keeps getopt quiet)
            kivo_tools::reportBadOption(kProgram, opt, argv);
            return static_cast<int>(kExitUsage);
        }
      });
  if (read != kivo_tools::kGoOn) return read;
  if (optind < argc) {
    std::fprintf(stderr, "%s: no arguments are taken, not \"%s\"; see '%s --help'\n", kProgram,
                 argv[optind], kProgram);
    return kExitUsage;
  }
  // Every option is read before any is acted on, so an unknown one is refused wherever it stands.
  if (help || version) {
    if (help) {
      printUsage();
    } else {
      kivo_tools::printVersion(kProgram);
    }
    return kivo_tools::finishOutput(kProgram) ? kExitConformant : kExitOutput;
  }
  return kivo_tools::kGoOn;
}

// Writes one line of the report at once; false (having said so) when standard output cannot
// take it: the report would be lost, so the run stops.
bool report(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool report(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  return kivo_tools::finishOutput(kProgram);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int parsed = parseOptions(argc, argv, &options);
  if (parsed >= 0) return parsed;
  if (options.list) {
    for (const auto& check : checks()) {
      std::printf("%s %s\n", check.requirement.id, check.requirement.statement);
    }
    return kivo_tools::finishOutput(kProgram) ? kExitConformant : kExitOutput;
  }
  std::string privateRoot;
  if (!options.rootVariable.empty()) {
    // In TMPDIR, unless it is too deep for the endpoints' socket paths (107 bytes) below it.
    const char* tmp = std::getenv("TMPDIR");
    const bool useTmpdir = tmp != nullptr && tmp[0] == '/' && std::strlen(tmp) <= 40;
    std::string pattern = std::string(useTmpdir ? tmp : "/tmp") + "/kivo_conformance_XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
      std::fprintf(stderr, "%s: cannot make a private folder %s: %s\n", kProgram, pattern.c_str(),
                   std::strerror(errno));
      return kExitUsage;
    }
    privateRoot = pattern;
    setenv(options.rootVariable.c_str(), privateRoot.c_str(), 1);
  }

  bool written = true;
  {
    Watchdog watchdog;
    for (const auto& check : checks()) {
      const contract::Requirement& requirement = check.requirement;
      watchdog.begin(&requirement);
      const std::string saw = check.run();
      if (saw.empty()) {
        if (!options.quiet) written = report("PASS %s %s\n", requirement.id, requirement.statement);
      } else {
        ++gFailures;
        written = report("FAIL %s %s: %s\n", requirement.id, requirement.statement, saw.c_str());
      }
      if (!written) break;
    }
    watchdog.begin(nullptr);
  }
  if (!privateRoot.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(privateRoot, ignored);
  }
  if (!written) return kExitOutput;
  if (!report("%s: %d of %zu requirements failed\n",
              gFailures == 0 ? "conformant" : "NOT conformant", gFailures, checks().size())) {
    return kExitOutput;
  }
  return gFailures == 0 ? kExitConformant : kExitNotConformant;
}

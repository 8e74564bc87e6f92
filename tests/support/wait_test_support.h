// Waiting in tests: for a condition that other threads make true, for events that they signal,
// and for a child process to end. Every wait has a generous deadline, so that a fault fails the
// test instead of hanging it; none measures time.
#ifndef KIVO_SYSINFOCACHE_TESTS_SUPPORT_WAIT_TEST_SUPPORT_H_
#define KIVO_SYSINFOCACHE_TESTS_SUPPORT_WAIT_TEST_SUPPORT_H_

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace kivo_sysinfocache {
namespace testing_support {

// The deadline of a wait for something that takes milliseconds when all is well.
constexpr std::chrono::milliseconds kGenerousDeadline = std::chrono::seconds(10);

// Polls `done` every `interval` until it holds; false when `timeout` has passed first.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = kGenerousDeadline,
                      std::chrono::milliseconds interval = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

// Counts the signals of other threads; a test waits until a number of them has come. Once
// signalled it also serves as a one-way gate: wait() returns at once from then on.
class Event {
 public:
  void signal() {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mCount;
    mChanged.notify_all();
  }
  // Waits until at least `count` signals have come; false when `timeout` has passed first.
  bool waitFor(int count, std::chrono::milliseconds timeout = kGenerousDeadline) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, [&] { return mCount >= count; });
  }
  bool wait(std::chrono::milliseconds timeout = kGenerousDeadline) { return waitFor(1, timeout); }
  int count() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCount;
  }

 private:
  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  int mCount = 0;
};

// Waits until the child process `pid` has ended and reaps it: its wait status, or nothing when
// `timeout` has passed first (the child is left running, not reaped).
inline std::optional<int> waitForExit(pid_t pid,
                                      std::chrono::milliseconds timeout = kGenerousDeadline) {
  int status = 0;
  if (!waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout)) {
    return std::nullopt;
  }
  return status;
}

}  // namespace testing_support
}  // namespace kivo_sysinfocache

#endif  // KIVO_SYSINFOCACHE_TESTS_SUPPORT_WAIT_TEST_SUPPORT_H_

// Waiting in tests: for a condition that other threads make true, and for events that they
// signal. Every wait has a generous deadline, so that a fault fails the test instead of hanging
// it; none measures time.
#ifndef KIVO_SYSINFOCACHE_TESTS_WAIT_TEST_SUPPORT_H_
#define KIVO_SYSINFOCACHE_TESTS_WAIT_TEST_SUPPORT_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kivo_sysinfocache {
namespace testing_support {

// The deadline of a wait for something that takes milliseconds when all is well.
constexpr std::chrono::milliseconds kGenerousDeadline = std::chrono::seconds(10);

// Polls `done` until it holds; false when `timeout` has passed first.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = kGenerousDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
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

}  // namespace testing_support
}  // namespace kivo_sysinfocache

#endif  // KIVO_SYSINFOCACHE_TESTS_WAIT_TEST_SUPPORT_H_

// navkit timers: each LocTimer has a Worker, shared by the timer object and the worker's thread,
// so that a timer destroyed from inside its own callback leaves the thread a state to finish with.
#include "navkit/timer_service.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace loc_util {
namespace {
constexpr std::uint64_t kGuard = 0x6e61766b69745447ull;
using SteadyClock = std::chrono::steady_clock;
}  // namespace

struct LocTimer::Worker {
  std::mutex mutex;
  std::condition_variable changed;
  LocTimer* owner = nullptr;  // null once the timer is being destroyed
  bool armed = false;
  SteadyClock::time_point due;
  bool inCallback = false;
  std::thread thread;
  std::thread::id threadId;
  // The timer's reference (LocTimer holds a plain pointer); its destructor takes it over.
  std::shared_ptr<Worker> timerReference;

  // Waits until the callback on the worker thread has returned; never from the worker itself.
  void awaitCallback(std::unique_lock<std::mutex>& lock) {
    if (std::this_thread::get_id() == threadId) return;
    changed.wait(lock, [this] { return !inCallback; });
  }

  void run(std::shared_ptr<Worker> keep) {
    std::unique_lock<std::mutex> lock(mutex);
    while (owner != nullptr) {
      if (!armed) {
        changed.wait(lock);
        continue;
      }
      if (SteadyClock::now() < due) {
        const SteadyClock::time_point until = due;
        changed.wait_until(lock, until);
        continue;
      }
      armed = false;
      inCallback = true;
      LocTimer* timer = owner;
      lock.unlock();
      timer->timeOutCallback();  // may destroy the timer: nothing of it is used afterwards
      lock.lock();
      inCallback = false;
      changed.notify_all();
    }
    lock.unlock();
    keep.reset();
  }
};

LocTimer::LocTimer()
    : mFrontGuard(kGuard), mWorker(nullptr), mStarts(0), mWakeOnExpire(false), mBackGuard(kGuard) {}

void LocTimer::checkGuards(const char* operation) const {
  if (mFrontGuard != kGuard || mBackGuard != kGuard) {
    std::fprintf(stderr,
                 "navkit: LocTimer::%s: the timer object is corrupted (a derived class built "
                 "against another layout of LocTimer?)\n",
                 operation);
    std::abort();
  }
}

LocTimer::~LocTimer() {
  checkGuards("~LocTimer");
  if (mWorker == nullptr) return;
  const std::shared_ptr<Worker> keep = std::move(mWorker->timerReference);
  Worker* worker = keep.get();
  std::unique_lock<std::mutex> lock(worker->mutex);
  worker->owner = nullptr;
  worker->armed = false;
  worker->changed.notify_all();
  if (std::this_thread::get_id() == worker->threadId) {
    // From inside the callback: the thread ends when the callback returns.
    worker->thread.detach();
    return;
  }
  worker->awaitCallback(lock);
  std::thread thread = std::move(worker->thread);
  lock.unlock();
  thread.join();
}

bool LocTimer::start(unsigned int timeOutInMs, bool wakeOnExpire) {
  checkGuards("start");
  mWakeOnExpire = wakeOnExpire;
  ++mStarts;
  if (mWorker == nullptr) {
    auto worker = std::make_shared<Worker>();
    worker->owner = this;
    worker->timerReference = worker;
    Worker* raw = worker.get();
    std::lock_guard<std::mutex> lock(raw->mutex);
    raw->thread = std::thread(&Worker::run, raw, worker);
    raw->threadId = raw->thread.get_id();
    mWorker = raw;
  }
  std::unique_lock<std::mutex> lock(mWorker->mutex);
  mWorker->awaitCallback(lock);  // a running expiry finishes before the timer is armed again
  mWorker->due = SteadyClock::now() + std::chrono::milliseconds(timeOutInMs);
  mWorker->armed = true;
  mWorker->changed.notify_all();
  return true;
}

void LocTimer::stop() {
  checkGuards("stop");
  if (mWorker == nullptr) return;
  std::unique_lock<std::mutex> lock(mWorker->mutex);
  mWorker->armed = false;
  mWorker->changed.notify_all();
#ifndef NAVKIT_FAULT_STOP_NO_WAIT
  mWorker->awaitCallback(lock);
#endif
}

}  // namespace loc_util

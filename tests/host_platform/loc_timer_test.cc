// Tests of the host's timer facility. Every wait is for an event, with a generous deadline; the
// facility fires in deadline order, so a later "sentinel" timer shows that an earlier expiry that
// should not happen has not happened.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/loc_timer.h"
#include "support/fork_test_support.h"
#include "support/wait_test_support.h"

namespace {

using kivo_sysinfocache::testing_support::Event;
using loc_util::LocTimer;

// Runs `action` at each expiry. Stops itself in its destructor, as a derived timer must to keep
// its members alive until a running callback has returned.
class FunctionTimer : public LocTimer {
 public:
  explicit FunctionTimer(std::function<void()> action) : mAction(std::move(action)) {}
  ~FunctionTimer() override { stop(); }
  void timeOutCallback() override { mAction(); }

 private:
  std::function<void()> mAction;
};

// ---- Expiry, cancel, re-arm --------------------------------------------------------------------

TEST(LocTimerTest, FiresOnceAfterItsDelay) {
  const unsigned int delays[] = {0, 1, 20};
  for (unsigned int delay : delays) {
    SCOPED_TRACE("delay " + std::to_string(delay));
    Event fired;
    Event sentinelFired;
    FunctionTimer timer([&] { fired.signal(); });
    FunctionTimer sentinel([&] { sentinelFired.signal(); });
    ASSERT_TRUE(timer.start(delay, false));
    ASSERT_TRUE(fired.waitFor(1));
    ASSERT_TRUE(sentinel.start(100, false));
    ASSERT_TRUE(sentinelFired.waitFor(1));
    EXPECT_EQ(fired.count(), 1) << "a one-shot timer fired again";
  }
}

TEST(LocTimerTest, CancelledOrDestroyedTimerNeverFires) {
  struct Case {
    const char* what;
    bool destroy;
  };
  const Case cases[] = {{"stop", false}, {"destroy", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Event fired;
    Event sentinelFired;
    auto timer = std::make_unique<FunctionTimer>([&] { fired.signal(); });
    FunctionTimer sentinel([&] { sentinelFired.signal(); });
    ASSERT_TRUE(timer->start(50, false));
    if (c.destroy) {
      timer.reset();
    } else {
      timer->stop();
    }
    ASSERT_TRUE(sentinel.start(200, false));
    ASSERT_TRUE(sentinelFired.waitFor(1));
    EXPECT_EQ(fired.count(), 0);
  }
}

TEST(LocTimerTest, StartOnAnArmedTimerReplacesItsExpiry) {
  // Earlier: the new expiry fires long before the old one would.
  {
    Event fired;
    FunctionTimer timer([&] { fired.signal(); });
    ASSERT_TRUE(timer.start(600000, false));
    ASSERT_TRUE(timer.start(10, false));
    EXPECT_TRUE(fired.waitFor(1));
  }
  // Later: the old expiry (before the sentinel's) is gone, the new one (after it) fires once.
  {
    Event fired;
    Event sentinelFired;
    FunctionTimer timer([&] { fired.signal(); });
    FunctionTimer sentinel([&] { sentinelFired.signal(); });
    ASSERT_TRUE(timer.start(10, false));
    ASSERT_TRUE(timer.start(400, false));
    ASSERT_TRUE(sentinel.start(150, false));
    ASSERT_TRUE(sentinelFired.waitFor(1));
    EXPECT_EQ(fired.count(), 0);
    ASSERT_TRUE(fired.waitFor(1));
    ASSERT_TRUE(sentinel.start(100, false));
    ASSERT_TRUE(sentinelFired.waitFor(2));
    EXPECT_EQ(fired.count(), 1);
  }
}

TEST(LocTimerTest, TimersFireInDeadlineOrder) {
  std::mutex mutex;
  std::vector<int> order;
  Event done;
  auto record = [&](int id) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(id);
    done.signal();
  };
  FunctionTimer third([&] { record(3); });
  FunctionTimer first([&] { record(1); });
  FunctionTimer second([&] { record(2); });
  ASSERT_TRUE(third.start(300, false));
  ASSERT_TRUE(first.start(100, false));
  ASSERT_TRUE(second.start(200, false));
  ASSERT_TRUE(done.waitFor(3));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// ---- Calls from inside a callback --------------------------------------------------------------

TEST(LocTimerTest, CallbackCanReArmAndStopItsOwnTimer) {
  // Re-arming takes the facility's lock: a callback run under it would deadlock here.
  Event fired;
  std::unique_ptr<FunctionTimer> timer;
  timer = std::make_unique<FunctionTimer>([&] {
    fired.signal();
    if (fired.count() < 3) timer->start(1, false);
  });
  ASSERT_TRUE(timer->start(0, false));
  ASSERT_TRUE(fired.waitFor(3));

  // stop() from inside its own callback returns at once.
  Event stopped;
  FunctionTimer selfStopping([&] {});
  FunctionTimer stopper([&] {
    selfStopping.stop();
    stopped.signal();
  });
  std::unique_ptr<FunctionTimer> own;
  own = std::make_unique<FunctionTimer>([&] {
    own->stop();
    stopped.signal();
  });
  ASSERT_TRUE(own->start(0, false));
  ASSERT_TRUE(stopper.start(0, false));
  EXPECT_TRUE(stopped.waitFor(2));
}

// Deletes itself in its callback; its destructor stops it, inside the callback.
class SelfDeletingTimer : public LocTimer {
 public:
  SelfDeletingTimer(Event& destroyed, std::thread::id& destroyedOn)
      : mDestroyed(destroyed), mDestroyedOn(destroyedOn) {}
  ~SelfDeletingTimer() override {
    stop();
    mDestroyedOn = std::this_thread::get_id();
    mDestroyed.signal();
  }
  void timeOutCallback() override { delete this; }

 private:
  Event& mDestroyed;
  std::thread::id& mDestroyedOn;
};

TEST(LocTimerTest, TimerCanBeDestroyedInsideItsOwnCallback) {
  Event destroyed;
  std::thread::id destroyedOn;
  Event probeOn;
  std::thread::id facilityThread;
  FunctionTimer probe([&] {
    facilityThread = std::this_thread::get_id();
    probeOn.signal();
  });
  ASSERT_TRUE(probe.start(0, false));
  ASSERT_TRUE(probeOn.waitFor(1));

  for (int i = 0; i < 20; ++i) {
    auto* timer = new SelfDeletingTimer(destroyed, destroyedOn);
    ASSERT_TRUE(timer->start(static_cast<unsigned int>(i % 3), false));
  }
  ASSERT_TRUE(destroyed.waitFor(20));
  EXPECT_EQ(destroyedOn, facilityThread);

  // The facility carries on.
  ASSERT_TRUE(probe.start(0, false));
  EXPECT_TRUE(probeOn.waitFor(2));
}

// ---- Stop and destruction from another thread --------------------------------------------------

TEST(LocTimerTest, StopOrDestructionFromAnotherThreadWaitsForTheRunningCallback) {
  struct Case {
    const char* what;
    bool destroy;
  };
  const Case cases[] = {{"stop", false}, {"destroy", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Event entered;
    Event release;
    std::atomic<bool> finished{false};
    auto timer = std::make_unique<FunctionTimer>([&] {
      entered.signal();
      release.wait();
      // Give a stop that does not wait a chance to return first.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finished = true;
    });
    ASSERT_TRUE(timer->start(0, false));
    ASSERT_TRUE(entered.waitFor(1));

    std::atomic<bool> finishedWhenReturned{false};
    std::thread stopper([&] {
      if (c.destroy) {
        timer.reset();
      } else {
        timer->stop();
      }
      finishedWhenReturned = finished.load();
    });
    // A head start into stop(); the outcome must not depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.signal();
    stopper.join();
    EXPECT_TRUE(finishedWhenReturned.load());
  }
}

TEST(LocTimerTest, StopWinsOverAReArmMadeByTheRunningCallback) {
  // The callback re-arms itself at once, each time. The fifth run blocks until a stop from
  // another thread is under way and re-arms only then: that stop must still end the timer.
  Event fired;
  Event fifthEntered;
  Event release;
  FunctionTimer timer([&] {
    fired.signal();
    if (fired.count() == 5) {
      fifthEntered.signal();
      release.wait();
    }
    timer.start(0, false);
  });
  ASSERT_TRUE(timer.start(0, false));
  ASSERT_TRUE(fifthEntered.waitFor(1));

  Event stopReturned;
  std::thread stopper([&] {
    timer.stop();
    stopReturned.signal();
  });
  // A head start into stop(); the outcome must not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.signal();
  if (!stopReturned.waitFor(1)) {
    ADD_FAILURE() << "stop() did not return while the callback kept re-arming";
    std::abort();  // the stopper is stuck on stack objects of this test
  }
  stopper.join();
  const int afterStop = fired.count();
  EXPECT_GE(afterStop, 5);

  Event sentinelFired;
  FunctionTimer sentinel([&] { sentinelFired.signal(); });
  ASSERT_TRUE(sentinel.start(50, false));
  ASSERT_TRUE(sentinelFired.waitFor(1));
  EXPECT_EQ(fired.count(), afterStop);
}

TEST(LocTimerTest, StopAndDestructionRacingTheExpiry) {
  // No callback may start after stop() or the destructor has returned; ASan catches one that
  // runs on a destroyed timer.
  std::atomic<int> late{0};
  for (int i = 0; i < 300; ++i) {
    std::atomic<bool> stopped{false};
    auto timer = std::make_unique<FunctionTimer>([&] {
      if (stopped.load()) ++late;
    });
    ASSERT_TRUE(timer->start(static_cast<unsigned int>(i % 2), false));
    if (i % 3 == 0) std::this_thread::yield();
    if (i % 2 == 0) {
      timer->stop();
      stopped = true;
      timer.reset();
    } else {
      timer.reset();
      stopped = true;
    }
  }
  Event sentinelFired;
  FunctionTimer sentinel([&] { sentinelFired.signal(); });
  ASSERT_TRUE(sentinel.start(10, false));
  ASSERT_TRUE(sentinelFired.waitFor(1));
  EXPECT_EQ(late.load(), 0);
}

// ---- fork
// ----------------------------------------------------------------------------------------

// A child forked while the facility's thread waits for work gets a thread of its own, which must
// take every start's wake-up: the condition variables it waits on would otherwise still count the
// parent's thread as a waiter, and a start in the child could wake that missing thread instead, or
// wait for it for good.
TEST(LocTimerTest, ChildForkedWhileTheFacilityWaitsGetsEveryExpiry) {
  if (!kivo_sysinfocache::testing_support::kChildThreadsAfterFork) {
    GTEST_SKIP() << "a forked child of this build may not start threads";
  }
  Event parentFired;
  FunctionTimer parentTimer([&] { parentFired.signal(); });
  ASSERT_TRUE(parentTimer.start(0, false));
  ASSERT_TRUE(parentFired.waitFor(1));
  kivo_sysinfocache::testing_support::settleBeforeFork();  // the facility's thread waits again

  constexpr int kStarts = 6;
  const auto text = kivo_sysinfocache::testing_support::textFromChild([] {
    ::alarm(60);  // a start that waits for good ends the child, and the text is empty
    Event fired;
    FunctionTimer timer([&] { fired.signal(); });
    int count = 0;
    for (; count < kStarts; ++count) {
      if (!timer.start(0, false) || !fired.waitFor(count + 1)) break;
    }
    return std::to_string(count) + " of " + std::to_string(kStarts) + " fired";
  });
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, std::to_string(kStarts) + " of " + std::to_string(kStarts) + " fired");
}

}  // namespace

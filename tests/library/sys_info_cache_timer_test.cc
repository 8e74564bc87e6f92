// The named one-shot timer: its lines, its start/stop/expiry states, and destruction from inside
// its own callback.
#include "channel/sys_info_cache_timer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/ipc_test_support.h"
#include "support/log_test_support.h"
#include "support/wait_test_support.h"

namespace kivo_sysinfocache {
namespace {

using ::testing::ElementsAre;
using testing_support::Event;
using testing_support::locatedText;
using testing_support::ScopedLibraryLogLevel;

struct TimerTest : ::testing::Test {
  std::vector<std::string> lines() const {
    std::vector<std::string> texts;
    for (const auto& line : capture.systemLog()) texts.push_back(locatedText(line.text));
    return texts;
  }
  ScopedLibraryLogLevel level{4};
  kivo_host::ScopedLogCapture capture;
};

TEST_F(TimerTest, NewTimerLogsItsCreationOnly) {
  {
    SysInfoCacheTimer timer("t1");
    EXPECT_THAT(lines(), ElementsAre("SysInfoCacheTimer t1 created."));
    EXPECT_FALSE(timer.isStarted());
    EXPECT_EQ(capture.systemLog()[0].format, "%s:%d] SysInfoCacheTimer %s created.");
  }
  EXPECT_THAT(lines(), ElementsAre("SysInfoCacheTimer t1 created.", "time t1 not started yet."));
}

// The member stop() of an idle timer logs that it was not started and leaves it idle. (The
// destructor still stops the platform's timer of every timer, idle ones too, to wait for an expiry
// that may be running; that is not what this test looks at.)
TEST_F(TimerTest, StopOfAnIdleTimerLogsItWasNotStarted) {
  SysInfoCacheTimer timer("idle");
  timer.stop();
  EXPECT_FALSE(timer.isStarted());
  EXPECT_THAT(lines(),
              ElementsAre("SysInfoCacheTimer idle created.", "time idle not started yet."));
}

TEST_F(TimerTest, ZeroWaitExpiresOnceAndLaterDestructionLogsItNotStarted) {
  Event fired;
  std::atomic<int> runs{0};
  {
    SysInfoCacheTimer timer("zero");
    timer.setWaitMs(0);
    timer.setCallback([&] {
      ++runs;
      fired.signal();
    });
    timer.start();
    ASSERT_TRUE(fired.wait());
    // The expiry has logged and cleared the flag before running the callback.
    EXPECT_FALSE(timer.isStarted());
  }
  EXPECT_EQ(runs.load(), 1);
  EXPECT_THAT(lines(),
              ElementsAre("SysInfoCacheTimer zero created.", "start timer zero, waiting 0 ms...",
                          "timer zero timeout", "time zero not started yet."));
  EXPECT_EQ(capture.systemLog()[1].format, "%s:%d] start timer %s, waiting %ld ms...");
  EXPECT_THAT(capture.systemLog()[2].text, ::testing::StartsWith("timeOutCallback:"));
}

TEST_F(TimerTest, StoppedTimerNeverRunsItsCallback) {
  std::atomic<bool> cancelledRan{false};
  SysInfoCacheTimer cancelled("cancelled");
  cancelled.setWaitMs(200);
  cancelled.setCallback([&] { cancelledRan = true; });
  cancelled.start();
  cancelled.stop();
  EXPECT_FALSE(cancelled.isStarted());

  // Every expiry due before a later one has run once that has: the cancelled one would have.
  ASSERT_TRUE(testing_support::drainTimersDueWithin(std::chrono::milliseconds(400)));
  EXPECT_FALSE(cancelledRan.load());
  EXPECT_THAT(lines(), ::testing::Contains("stop timer cancelled"));
}

TEST_F(TimerTest, StopFromInsideTheCallbackFindsTheTimerIdle) {
  Event done;
  SysInfoCacheTimer timer("self");
  timer.setWaitMs(0);
  timer.setCallback([&] {
    timer.stop();
    done.signal();
  });
  timer.start();
  ASSERT_TRUE(done.wait());
  EXPECT_THAT(lines(), ::testing::Contains("time self not started yet."));
  EXPECT_THAT(lines(), ::testing::Not(::testing::Contains("stop timer self")));
}

TEST_F(TimerTest, CallbackMayDestroyItsOwnTimer) {
  Event done;
  auto* timer = new SysInfoCacheTimer("owned");
  timer->setWaitMs(0);
  timer->setCallback([timer, &done] {
    delete timer;
    done.signal();
  });
  timer->start();
  ASSERT_TRUE(done.wait());
  EXPECT_THAT(lines(),
              ElementsAre("SysInfoCacheTimer owned created.", "start timer owned, waiting 0 ms...",
                          "timer owned timeout", "time owned not started yet."));
}

TEST_F(TimerTest, DestructionWaitsForAnExpiryThatIsRunning) {
  // The expiry has cleared the started flag, so stop() alone would not reach the platform; the
  // destructor must still wait for the callback before the timer's members go.
  Event entered;
  Event release;
  std::atomic<bool> returned{false};
  auto* timer = new SysInfoCacheTimer("running");
  timer->setWaitMs(0);
  timer->setCallback([&] {
    entered.signal();
    release.wait();
    returned = true;
  });
  timer->start();
  ASSERT_TRUE(entered.wait());
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release.signal();
  });
  delete timer;
  EXPECT_TRUE(returned.load()) << "the destructor returned while the callback still ran";
  releaser.join();
}

TEST_F(TimerTest, RestartArmsItAgain) {
  Event fired;
  std::atomic<int> runs{0};
  SysInfoCacheTimer timer("again");
  timer.setWaitMs(300);
  timer.setCallback([&] {
    ++runs;
    fired.signal();
  });
  timer.start();
  timer.start();
  EXPECT_TRUE(timer.isStarted());
  ASSERT_TRUE(fired.wait());
  // A second expiry would have run before a later one.
  ASSERT_TRUE(testing_support::drainTimersDueWithin(std::chrono::milliseconds(400)));
  EXPECT_EQ(runs.load(), 1);
  const auto all = lines();
  EXPECT_EQ(std::count(all.begin(), all.end(), "start timer again, waiting 300 ms..."), 2);
}

}  // namespace
}  // namespace kivo_sysinfocache

// The library's first-use objects (fork/first_use.h): racing first uses make one object, and a
// fork that comes while another thread makes it waits until it is made, so that the child finds
// it whole rather than a making that never ends there.
#include "fork/first_use.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fork_test_support.h"
#include "support/wait_test_support.h"

namespace kivo_sysinfocache {
namespace {

using testing_support::Event;

TEST(FirstUseTest, RacingFirstUsesMakeOneObject) {
  std::atomic<int*> slot{nullptr};
  std::atomic<int> made{0};
  std::atomic<bool> go{false};
  std::vector<int*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = madeOnFirstUse(slot, [&] { return new int(++made); });
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(made.load(), 1);
  for (int* object : seen) EXPECT_EQ(object, seen[0]);
  delete slot.load();
}

TEST(FirstUseTest, ForkDuringAnotherThreadsMakingWaitsForItAndTheChildFindsItMade) {
  std::atomic<std::string*> slot{nullptr};
  Event inside;
  std::atomic<bool> release{false};
  std::thread maker([&] {
    madeOnFirstUse(slot, [&] {
      inside.signal();
      while (!release.load()) std::this_thread::yield();
      return new std::string("the parent's");
    });
  });
  ASSERT_TRUE(inside.wait());
  // Lets the making end a while after the fork below has begun to wait for it.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release = true;
  });
  const auto text = testing_support::textFromChild([&] {
    ::alarm(60);  // a first use that waits for good ends the child, and the text is empty
    return *madeOnFirstUse(slot, [] { return new std::string("the child's"); });
  });
  releaser.join();
  maker.join();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "the parent's");
  delete slot.load();
}

}  // namespace
}  // namespace kivo_sysinfocache

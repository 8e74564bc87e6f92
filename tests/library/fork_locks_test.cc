// The first-use objects of a registry of fork locks (kivo_sync/fork_locks.h, madeOnFirstUse, as
// the library makes its cache and its channel): racing first uses make one object, and a fork that
// comes while another thread makes it waits until it is made, so that the child finds it whole
// rather than a making that never ends there.
#include "kivo_sync/fork_locks.h"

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

struct TestOwner;
using TestForkLocks = kivo_sync::ForkLocks<TestOwner>;

TEST(FirstUseTest, RacingFirstUsesMakeOneObject) {
  TestForkLocks::registerHandlers();
  std::atomic<int*> slot{nullptr};
  std::atomic<int> made{0};
  std::atomic<bool> go{false};
  std::vector<int*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = TestForkLocks::madeOnFirstUse(slot, [&] { return new int(++made); });
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(made.load(), 1);
  for (int* object : seen) EXPECT_EQ(object, seen[0]);
  delete slot.load();
}

TEST(FirstUseTest, ForkDuringAnotherThreadsMakingWaitsForItAndTheChildFindsItMade) {
  TestForkLocks::registerHandlers();  // as an owner does when it is loaded, before any fork
  std::atomic<std::string*> slot{nullptr};
  Event inside;
  std::atomic<bool> release{false};
  std::thread maker([&] {
    TestForkLocks::madeOnFirstUse(slot, [&] {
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
    return *TestForkLocks::madeOnFirstUse(slot, [] { return new std::string("the child's"); });
  });
  releaser.join();
  maker.join();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "the parent's");
  delete slot.load();
}

}  // namespace
}  // namespace kivo_sysinfocache

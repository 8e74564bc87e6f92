// The fork rule's check (kivo_sync/fork_rule.h): a wait for another thread while a lock that a
// fork takes is held ends the process with a line naming the wait, at each place where the library
// and the host platform wait. Each case plants such a wait: it holds a lock listed for fork and
// then does what would wait. Without the check (a build that does not define
// KIVO_CHECK_FORK_RULE) the cases are skipped.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "channel/sys_info_cache_timer.h"
#include "fork/library_fork_locks.h"
#include "kivo_host/test_hooks.h"
#include "kivo_sync/fork_locks.h"
#include "kivo_sync/mutex.h"
#include "platform/loc_ipc.h"
#include "support/channel_test_support.h"
#include "support/ipc_test_support.h"
#include "support/socket_test_support.h"

namespace kivo_sysinfocache {
namespace {

using testing_support::kAllKinds;
using testing_support::kHalSocketName;
using testing_support::RawEndpoint;
using testing_support::ScopedSocketRoot;

// A lock of the test's own, listed for fork as the library's are, and held for a case's scope.
struct PlantedLock {
  PlantedLock() { LibraryForkLocks::add(kForkRankCache, mutex); }
  ~PlantedLock() { LibraryForkLocks::remove(&mutex); }
  kivo_sync::Mutex mutex;
};

void ignoreKind(sysInfoType) {}

class ForkRuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if !defined(KIVO_CHECK_FORK_RULE)
    GTEST_SKIP() << "this build does not check the fork rule (KIVO_CHECK_FORK_RULE)";
#elif defined(KIVO_TEST_EMULATED)
    GTEST_SKIP() << "a death test runs this program again, which an emulated program cannot";
#endif
    // The death tests run the case in a new process made by running this program again: the
    // threads of the library and the platform exist there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(ForkRuleTest, EachWaitUnderAListedLockEndsTheProcessNamingTheWait) {
  struct Case {
    int line;
    const char* wait;  // the name in the line
    void (*plant)();   // holds a listed lock, then waits
  };
  const Case cases[] = {
      {__LINE__, "a condition wait",
       [] {
         PlantedLock held;
         kivo_sync::MutexLock<kivo_sync::Mutex> lock(held.mutex);
         kivo_sync::Mutex other;
         kivo_sync::CondVar never;
         kivo_sync::MutexLock<kivo_sync::Mutex> waiting(other);
         never.waitUntil(other, std::chrono::steady_clock::now());
       }},
      {__LINE__, "the destruction of a receiver",
       [] {
         ScopedSocketRoot root;
         OwnedChannel channel = makeChannel();
         std::string name = "planted";
         channel->subscribeClient(name, kAllKinds, &ignoreKind);
         PlantedLock held;
         kivo_sync::MutexLock<kivo_sync::Mutex> lock(held.mutex);
         channel->subscribeClient(name, kAllKinds, &ignoreKind);
       }},
      {__LINE__, "the client callback",
       [] {
         OwnedChannel channel = makeChannel();
         SysInfoCacheHalChannelTestPeer::setSubscription(channel.get(), &ignoreKind, kAllKinds,
                                                         "planted");
         PlantedLock held;
         kivo_sync::MutexLock<kivo_sync::Mutex> lock(held.mutex);
         channel->onTacUpdateEvent("1");
       }},
      {__LINE__, "a send",
       [] {
         ScopedSocketRoot root;
         RawEndpoint hal(kHalSocketName);
         OwnedChannel channel = makeChannel();
         SysInfoCacheHalChannelTestPeer::setSender(
             channel.get(), loc_util::LocIpc::getLocIpcLocalSender(kHalSocketName));
         PlantedLock held;
         kivo_sync::MutexLock<kivo_sync::Mutex> lock(held.mutex);
         channel->requestConnectBackhaul("planted");
       }},
      {__LINE__, "a timer's start",
       [] {
         SysInfoCacheTimer timer("planted");
         PlantedLock held;
         kivo_sync::MutexLock<kivo_sync::Mutex> lock(held.mutex);
         timer.start();
       }},
      {__LINE__, "a timer's destruction",
       [] {
         PlantedLock held;
         kivo_sync::MutexLock<kivo_sync::Mutex> lock(held.mutex);
         SysInfoCacheTimer timer("planted");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    kivo_host::ScopedLogCapture quiet;
    EXPECT_DEATH(c.plant(),
                 std::string("fork rule broken: ") + c.wait + " waits for another thread");
  }
}

// Where nothing waits, a listed lock may be held, and a condition wait that releases the one
// listed lock its thread holds is no wait under it.
TEST_F(ForkRuleTest, ListedLocksHeldWithoutAWaitAreFine) {
  PlantedLock outer;
  kivo_sync::MutexLock<kivo_sync::Mutex> lock(outer.mutex);
  EXPECT_EQ(kivo_sync::fork_rule::listedLocksHeld(), 1);
  kivo_sync::CondVar never;
  never.waitUntil(outer.mutex, std::chrono::steady_clock::now());
  lock.unlock();
  EXPECT_EQ(kivo_sync::fork_rule::listedLocksHeld(), 0);
}

}  // namespace
}  // namespace kivo_sysinfocache

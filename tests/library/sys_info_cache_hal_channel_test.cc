// The HAL channel end to end over raw sockets of the test's own in a private root: the cases of
// channel_suite.h, the mask, the requests' exact bytes, re-subscription, concurrent and throwing
// clients, fork, and the handshake's retry timer.
#include "kivo_sysinfocache/sys_info_cache_hal_channel.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "channel/sys_info_cache_timer.h"
#include "kivo_sysinfocache/kivo_sysinfocache.h"
#include "library/channel_suite.h"
#include "platform/loc_ipc.h"
#include "support/channel_test_support.h"
#include "support/fork_test_support.h"
#include "support/ipc_test_support.h"
#include "support/log_test_support.h"
#include "support/socket_test_support.h"
#include "support/wait_test_support.h"
#include "system_log.h"

namespace kivo_sysinfocache {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Optional;
using Peer = SysInfoCacheHalChannelTestPeer;
using testing_support::kHalSocketName;
using testing_support::locatedText;
using testing_support::logTextsWith;
using testing_support::RawEndpoint;
using testing_support::ScopedLibraryLogLevel;
using testing_support::ScopedSocketRoot;
using Clock = std::chrono::steady_clock;

using testing_support::kAllKinds;

struct ChannelTest : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(hal->bound());
    events().take();
  }
  void TearDown() override { channel.reset(); }
  void subscribe(std::string name, uint32_t mask = kAllKinds) {
    EXPECT_TRUE(channel->subscribeClient(name, mask, &recordingCallback));
  }
  // Whether the HAL side has nothing queued: a marker sent to it now from a socket of the test's
  // own is queued behind anything sent before, so it is the next message unless something was.
  bool nothingQueuedAtTheHal() {
    testing_support::RawSocket marker;
    return marker.sendToPath(hal->path(), "marker") && hal->receive() == "marker";
  }

  ScopedSocketRoot root;
  std::unique_ptr<RawEndpoint> hal = std::make_unique<RawEndpoint>(kHalSocketName);
  OwnedChannel channel = makeChannel();
};

// The HAL side of channel_suite.h: a raw socket of the test's own at the HAL socket name, in a
// private socket root.
class RawHalSide {
 public:
  bool ready() { return mEndpoint.bound(); }
  std::optional<std::string> receive(
      std::chrono::milliseconds timeout = testing_support::kGenerousDeadline) {
    return mEndpoint.receive(timeout);
  }
  bool sendTo(const std::string& name, const std::string& bytes) {
    return mEndpoint.sendTo(name, bytes);
  }

 private:
  ScopedSocketRoot mRoot;
  RawEndpoint mEndpoint{kHalSocketName};
};

INSTANTIATE_TYPED_TEST_SUITE_P(RawSockets, ChannelOverHalSide, RawHalSide, HalSideIndex);

TEST_F(ChannelTest, MaskSelectsTheKindsThatAreNotified) {
  subscribe("client_m", SYSINFO_TAC | SYSINFO_DGNSS_STOP);
  ASSERT_TRUE(hal->receive().has_value());
  for (const char* message : {"gpslock 1", "tac 1", "mncmcc 1|2|fr", "stopDgnssSource", "tac 2"}) {
    ASSERT_TRUE(hal->sendTo("client_m", message));
  }
  ASSERT_TRUE(events().waitForCount(3));
  EXPECT_THAT(events().take(), ElementsAre("callback(8)", "callback(40)", "callback(8)"));
  EXPECT_EQ(getSysInfoCache()->getCountry(), "fr") << "unnotified kinds are still stored";
}

TEST_F(ChannelTest, RequestsCarryTheirExactBytes) {
  subscribe("abc");
  // Both handshake requests first, so that no row can be answered by the retry.
  ASSERT_THAT(hal->receive(), Optional(std::string("requestStatus 0 abc")));
  ASSERT_THAT(hal->receive(), Optional(std::string("requestStatus 0 abc")));
  const struct {
    int line;
    std::function<bool()> request;
    std::string bytes;
  } cases[] = {
      // while the handshake is pending the flag is 0, forced or not
      {__LINE__,
       [&] {
         channel->requestStatusUpdate("ignored", false);
         return true;
       },
       "requestStatus 0 abc"},
      {__LINE__,
       [&] {
         channel->requestStatusUpdate("", true);
         return true;
       },
       "requestStatus 0 abc"},
      {__LINE__, [&] { return channel->requestConnectBackhaul("abc"); }, "connectBackhaul\n abc"},
      {__LINE__, [&] { return channel->requestDisconnectBackhaul("abc"); },
       "disconnectBackhaul\n abc"},
      {__LINE__, [&] { return channel->requestConnectBackhaul(""); }, "connectBackhaul\n "},
      {__LINE__, [&] { return channel->requestDisconnectBackhaul(std::string("x\0y", 3)); },
       "disconnectBackhaul\n x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "row at line " << c.line);
    EXPECT_TRUE(c.request());
    const auto received = hal->receive();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(*received, c.bytes);
  }
}

TEST_F(ChannelTest, AfterTheHandshakeOnlyForcedStatusRequestsGoOut) {
  ASSERT_TRUE(subscribeThroughHandshake(*channel, *hal, "done"));
  channel->requestStatusUpdate("done", false);
  channel->requestStatusUpdate("done", true);
  EXPECT_TRUE(channel->requestConnectBackhaul("n"));
  EXPECT_THAT(hal->receive(), Optional(std::string("requestStatus 1 done")));
  EXPECT_THAT(hal->receive(), Optional(std::string("connectBackhaul\n n")));
}

TEST_F(ChannelTest, RequestsBeforeSubscriptionSendNothing) {
  EXPECT_FALSE(channel->requestConnectBackhaul("x"));
  EXPECT_FALSE(channel->requestDisconnectBackhaul("x"));
  channel->requestStatusUpdate("x", true);
  EXPECT_TRUE(nothingQueuedAtTheHal());
}

TEST_F(ChannelTest, BackhaulRequestReportsAMissingHalSide) {
  subscribe("lonely");
  ASSERT_TRUE(hal->receive().has_value());
  hal.reset();
  EXPECT_FALSE(channel->requestConnectBackhaul("lonely"));
  EXPECT_FALSE(channel->requestDisconnectBackhaul("lonely"));
}

TEST_F(ChannelTest, EmptyClientNameIsRefusedAndItsRequestWouldEndWithTheSpace) {
  kivo_host::ScopedLogCapture capture;
  subscribe("first");
  ASSERT_THAT(hal->receive(), Optional(std::string("requestStatus 0 first")));
  // The host names no socket file with an empty name: the subscription is refused and stays.
  std::string empty;
  EXPECT_FALSE(channel->subscribeClient(empty, kAllKinds, &recordingCallback));
  EXPECT_EQ(Peer::subscription(channel.get()).name, "first");
  EXPECT_THAT(
      logTextsWith(capture, "client name  refused: the platform made no receiving endpoint"),
      Not(IsEmpty()));
  // Where a platform takes the name, the request carries it empty: it ends with the space.
  Peer::setSubscription(channel.get(), &recordingCallback, kAllKinds, "");
  channel->requestStatusUpdate("", true);
  EXPECT_THAT(hal->receive(), Optional(std::string("requestStatus 0 ")));
}

TEST_F(ChannelTest, AConstNameOrALiteralSubscribesAsAnyName) {
  const std::string constant = "constant";
  ASSERT_TRUE(channel->subscribeClient(constant, kAllKinds, &recordingCallback));
  EXPECT_THAT(hal->receive(), Optional(std::string("requestStatus 0 constant")));
  ASSERT_TRUE(channel->subscribeClient("literal", kAllKinds, &recordingCallback));
  EXPECT_THAT(hal->receive(), Optional(std::string("requestStatus 0 literal")));
  EXPECT_EQ(Peer::subscription(channel.get()).name, "literal");
}

TEST_F(ChannelTest, ResubscriptionReplacesTheEndpoints) {
  subscribe("first");
  ASSERT_THAT(hal->receive(), Optional(std::string("requestStatus 0 first")));
  const std::string firstPath = kivo_host::socketPathForName("first");
  EXPECT_TRUE(std::filesystem::exists(firstPath));

  subscribe("second");
  EXPECT_THAT(hal->receive(), Optional(std::string("requestStatus 0 second")));
  EXPECT_FALSE(std::filesystem::exists(firstPath)) << "the old receiver is gone";
  EXPECT_FALSE(hal->sendTo("first", "tac 1"));
  ASSERT_TRUE(hal->sendTo("second", "tac 2"));
  ASSERT_TRUE(events().waitForCount(1));
  EXPECT_THAT(events().take(), ElementsAre("callback(8)"));

  // After the status response a new subscription sends no request of its own, but "halinit"
  // still forces one.
  ASSERT_TRUE(completeHandshake(*channel, *hal, "second"));
  {
    // The new receiver's ready call makes a Request Status timer, whose expiry decides on the
    // request and then destroys the timer: once that is logged, a request of its own is queued at
    // the HAL side already. And no retry timer is armed after the end of the handshake.
    ScopedLibraryLogLevel level(4);
    kivo_host::ScopedLogCapture capture;
    subscribe("third");
    ASSERT_TRUE(testing_support::waitUntil([&] {
      return !logTextsWith(capture, "time Request Status timer not started yet.").empty();
    })) << "the new receiver's Request Status timer never expired";
    EXPECT_TRUE(Peer::retiredRetryTimerGone(channel.get()));
  }
  EXPECT_TRUE(nothingQueuedAtTheHal())
      << "the new listener sent a request of its own after the handshake";
  ASSERT_TRUE(hal->sendTo("third", "halinit"));
  EXPECT_THAT(hal->receive(), Optional(std::string("requestStatus 1 third")))
      << "the forced request is the first to arrive";
}

TEST_F(ChannelTest, ManyResubscriptionsUnderTrafficNeitherCrashNorLeak) {
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop.load()) {
      hal->sendTo("churn", "tac 5");
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // The HAL side reads its requests, so that no request waits for room in its queue.
  std::thread reader([&] {
    while (!stop.load()) hal->receive(std::chrono::milliseconds(20));
  });
  for (int i = 0; i < 30; ++i) subscribe("churn");
  stop.store(true);
  sender.join();
  reader.join();
  EXPECT_TRUE(std::filesystem::exists(kivo_host::socketPathForName("churn")));
}

// Callbacks that say which subscription they belong to.
template <int N>
void numberedCallback(sysInfoType bit) {
  events().add("callback" + std::to_string(N) + "(" + hex(bit) + ")");
}

TEST_F(ChannelTest, ConcurrentSubscriptionsLeaveOneWholeLiveSubscription) {
  kivo_host::ScopedLogCapture quiet;
  void (*const callbacks[])(sysInfoType) = {&numberedCallback<0>, &numberedCallback<1>,
                                            &numberedCallback<2>, &numberedCallback<3>};
  constexpr int kCallers = 4;
  for (int round = 0; round < 25; ++round) {
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        std::string name = "racer" + std::to_string(i);
        channel->subscribeClient(name, kAllKinds & ~(0x10u << i), callbacks[i]);
      });
    }
    for (std::thread& caller : callers) caller.join();

    const Peer::Subscription now = Peer::subscription(channel.get());
    ASSERT_EQ(now.name.rfind("racer", 0), 0u) << now.name;
    const int winner = now.name.back() - '0';
    ASSERT_TRUE(winner >= 0 && winner < kCallers) << now.name;
    EXPECT_EQ(now.mask, kAllKinds & ~(0x10u << winner)) << "round " << round;
    EXPECT_EQ(now.callback, callbacks[winner]) << "round " << round;
    // The receiver is the winner's: its endpoint is live and delivers to the winner's callback.
    events().take();
    ASSERT_TRUE(hal->sendTo(now.name, "tac " + std::to_string(round)))
        << "round " << round << ": nobody listens at " << now.name;
    ASSERT_TRUE(events().waitForCount(1)) << "round " << round;
    EXPECT_THAT(events().take(), ElementsAre("callback" + std::to_string(winner) + "(8)"));
    while (hal->receive(std::chrono::milliseconds(0)).has_value()) {
    }
  }
}

// Counted calls of the two subscriptions below: one holds the bit it is notified with, the other
// holds no bit at all, so a call of the second one is a mask bit paired with the wrong callback.
std::atomic<int> gPairedCalls{0};
std::atomic<int> gUnpairedCalls{0};
void pairedCallback(sysInfoType) { gPairedCalls.fetch_add(1, std::memory_order_relaxed); }
void maskLessCallback(sysInfoType) { gUnpairedCalls.fetch_add(1, std::memory_order_relaxed); }

// A notification reads the subscription without the channel's lock, while another thread stores
// subscriptions: it never calls one subscription's callback for a bit of another one's mask.
TEST_F(ChannelTest, NotificationsNeverPairAMaskBitWithAnotherSubscriptionsCallback) {
  gPairedCalls.store(0);
  gUnpairedCalls.store(0);
  std::atomic<bool> stop{false};
  std::thread storer([&] {
    for (unsigned int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      if (i % 2 == 0) {
        Peer::setSubscription(channel.get(), &pairedCallback, SYSINFO_DGNSS_STOP, "paired");
      } else {
        Peer::setSubscription(channel.get(), &maskLessCallback, 0, "maskless");
      }
    }
  });
  const Clock::time_point deadline = Clock::now() + testing_support::kGenerousDeadline;
  for (int i = 0; i < 100000 || (gPairedCalls.load() < 1000 && Clock::now() < deadline); ++i) {
    channel->onStopDgnssSourceEvent();
  }
  stop.store(true);
  storer.join();
  EXPECT_EQ(gUnpairedCalls.load(), 0);
  EXPECT_GE(gPairedCalls.load(), 1000);
}

void throwingCallback(sysInfoType bit) {
  events().add("callback(" + hex(bit) + ")");
  throw std::runtime_error("client fault");
}

TEST_F(ChannelTest, ThrowingCallbackLeavesTheMessageAppliedInFull) {
  kivo_host::ScopedLogCapture capture;
  std::string name = "thrower";
  channel->subscribeClient(name, kAllKinds, &throwingCallback);
  ASSERT_THAT(hal->receive(), Optional(std::string("requestStatus 0 thrower")));
  ASSERT_TRUE(hal->sendTo("thrower", completeStatusResponse()));
  ASSERT_TRUE(Peer::waitForHandshakeDone(channel.get())) << "the status response ended nothing";
  ASSERT_TRUE(events().waitForCount(2));
  EXPECT_THAT(events().take(), ElementsAre("callback(2)", "callback(1)"));
  ISysInfoCache* cache = getSysInfoCache();
  EXPECT_EQ(cache->getTac(), "4711");
  EXPECT_EQ(cache->getMccMnc(), "262|01");
  EXPECT_TRUE(cache->isConnectionStatusKnown());

  // Single-value messages go on being applied and notified.
  ASSERT_TRUE(hal->sendTo("thrower", "tac 99"));
  ASSERT_TRUE(events().waitForCount(1));
  EXPECT_EQ(cache->getTac(), "99");
  // The callback's event comes before its error line: wait for the third line.
  const auto thrownLines = [&] {
    int thrown = 0;
    for (const kivo_host::SystemLogLine& line : capture.systemLog()) {
      if (line.text.find("client callback threw for kind 0x") != std::string::npos &&
          line.text.find("client fault") != std::string::npos) {
        ++thrown;
      }
    }
    return thrown;
  };
  testing_support::waitUntil([&] { return thrownLines() >= 3; });
  EXPECT_EQ(thrownLines(), 3);
}

// The child's half of the fork test; its exit status says which step failed.
int subscribedChild(SysInfoCacheHalChannel* channel, RawEndpoint* hal) {
  events().take();
  std::string name = "forked_child";
  channel->subscribeClient(name, kAllKinds, &recordingCallback);
  // The child's own handshake runs on its own timer thread.
  const std::optional<std::string> request = hal->receive();
  if (request != std::optional<std::string>("requestStatus 0 forked_child")) return 10;
  if (!hal->sendTo("forked_child", "tac 31")) return 11;
  if (!events().waitForCount(1)) return 12;
  if (events().take() != std::vector<std::string>{"callback(8)"}) return 13;
  return 0;
}

TEST_F(ChannelTest, ForkedChildSubscribesOfItsOwnAndLeavesTheParentAlone) {
  kivo_host::ScopedLogCapture quiet;
  subscribe("forked_parent");
  ASSERT_THAT(hal->receive(), Optional(std::string("requestStatus 0 forked_parent")));
  if (!testing_support::kChildThreadsAfterFork) {
    GTEST_SKIP() << "the child must start threads: ThreadSanitizer and qemu-user do not allow it";
  }
  testing_support::settleBeforeFork();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(subscribedChild(channel.get(), hal.get()));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see subscribedChild for the step that failed";

  // The parent goes on as before: its endpoint delivers, its name is its own.
  EXPECT_TRUE(std::filesystem::exists(kivo_host::socketPathForName("forked_parent")));
  EXPECT_EQ(Peer::subscription(channel.get()).name, "forked_parent");
  events().take();
  ASSERT_TRUE(hal->sendTo("forked_parent", "tac 32"));
  ASSERT_TRUE(events().waitForCount(1));
  EXPECT_THAT(events().take(), ElementsAre("callback(8)"));
  EXPECT_EQ(getSysInfoCache()->getTac(), "32");
}

// The callback of the fork test: reads the cache, as a client does, on the delivering thread.
void cacheReadingCallback(sysInfoType) { (void)getSysInfoCache()->getTac(); }

// The child's half of the fork test: every lock of the library that the parent's threads may have
// held at the fork (the cache's, the channel's, the sender's, the timer facility's, the log's, the
// subscription's) must be free here. Takes each of them and ends; a lock still held makes it hang.
[[noreturn]] void childTakingEveryLock(SysInfoCacheHalChannel* channel) {
  (void)getSysInfoCache()->getTac();
  channel->onTacUpdateEvent("7");  // the cache's lock, a debug line, the channel's lock
  channel->requestStatusUpdate(std::string(), true);  // the channel's and the sender's locks
  SysInfoCacheTimer timer("forked child's timer");    // a timer made and stopped
  timer.stop();
  if (testing_support::kChildMaySubscribe) {
    // The subscription lock, which the parent's subscribing thread may have held.
    std::string own = "forker_child_" + std::to_string(::getpid());
    if (!channel->subscribeClient(own, kAllKinds, nullptr)) ::_exit(4);
  }
  __android_log_print(KIVO_LOG_PRIORITY_WARN, "kivo_test", "child %d done", ::getpid());
  ::_exit(getSysInfoCache()->getTac() == "7" ? 0 : 3);
}

TEST_F(ChannelTest, ChildrenForkedUnderTrafficNeverWaitOnALockOfTheLibrary) {
  // The library's threads take their locks all the time: the delivering thread applies a flood
  // with "halinit" (a forced status request each), with debug lines; the HAL side is gone, so
  // every request reconnects under the sender's lock; a client thread reads the cache and sends
  // requests; another subscribes again and again (each subscription destroys the receiver it
  // replaces, waiting for its delivering thread, which starts the handshake's timers). Neither a
  // fork in the parent nor a child forked at a random moment of that may hang.
  ScopedLibraryLogLevel level(4);
  kivo_host::ScopedLogCapture quiet;
  std::string name = "forker";
  ASSERT_TRUE(channel->subscribeClient(name, kAllKinds, &cacheReadingCallback));
  hal.reset();  // nobody at the HAL socket: every send reconnects
  std::atomic<bool> stop{false};
  std::vector<std::thread> traffic;
  traffic.emplace_back([&] {
    testing_support::RawSocket peer;
    const std::string path = kivo_host::socketPathForName("forker");
    const std::vector<std::string> messages = {"halinit", "tac 1", "mncmcc 262|01|de",
                                               "connection\n1\n3\n100:1\n", "gpslock 1"};
    for (std::size_t i = 0; !stop.load(); ++i) {
      if (!peer.sendToPath(path, messages[i % messages.size()], MSG_DONTWAIT)) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  });
  traffic.emplace_back([&] {
    while (!stop.load()) {
      (void)getSysInfoCache()->getMccMnc();
      channel->requestConnectBackhaul("forker");
      std::this_thread::yield();
    }
  });
#if !defined(KIVO_TEST_EMULATED)
  // Not under an emulator: a child forked while another emulated thread translated code was seen
  // to wait for good on a lock of qemu-user's own (glib's slice allocator), which its fork does
  // not take; the churn of new threads makes that likely.
  traffic.emplace_back([&] {
    while (!stop.load()) {
      std::string again = "forker";
      EXPECT_TRUE(channel->subscribeClient(again, kAllKinds, &cacheReadingCallback));
    }
  });
#endif
  testing_support::settleBeforeFork();

  constexpr int kChildren = 200;
  std::vector<pid_t> children;
  unsigned int seed = 1;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) childTakingEveryLock(channel.get());
    children.push_back(child);
    quiet.clear();
    seed = seed * 1103515245u + 12345u;
    std::this_thread::sleep_for(std::chrono::microseconds(seed % 2000));
  }
  // Every child gets the same generous deadline, counted from the last fork.
  int hung = 0;
  int failed = 0;
  const Clock::time_point deadline = Clock::now() + testing_support::kGenerousDeadline;
  for (const pid_t child : children) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const std::optional<int> status =
        testing_support::waitForExit(child, std::max(left, std::chrono::milliseconds(1)));
    if (!status) {
      ++hung;
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    } else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      ++failed;
    }
  }
  stop.store(true);
  for (auto& thread : traffic) thread.join();
  EXPECT_EQ(hung, 0) << "of " << kChildren << " children, these waited on a lock for good";
  EXPECT_EQ(failed, 0);
}

// A callback that holds the delivering thread until the test lets it go.
testing_support::Event& callbackEntered() {
  static testing_support::Event* const event = new testing_support::Event();
  return *event;
}
testing_support::Event& callbackReleased() {
  static testing_support::Event* const event = new testing_support::Event();
  return *event;
}
void holdingCallback(sysInfoType) {
  callbackEntered().signal();
  callbackReleased().wait();
}

TEST_F(ChannelTest, ChildForkedWhileTheCallbackRunsNeverWaitsForIt) {
  kivo_host::ScopedLogCapture quiet;
  std::string name = "held";
  ASSERT_TRUE(channel->subscribeClient(name, SYSINFO_GPS_LOCK, &holdingCallback));
  ASSERT_TRUE(hal->sendTo("held", "gpslock 1"));
  ASSERT_TRUE(callbackEntered().wait());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) childTakingEveryLock(channel.get());  // its TAC update calls no callback
  const std::optional<int> status = testing_support::waitForExit(child);
  callbackReleased().signal();
  if (!status) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ASSERT_TRUE(status.has_value()) << "the child waited for the parent's running callback";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(ChannelTest, HalinitWithAFullHalQueueNeverHoldsUpTheNextMessage) {
  // A HAL side that never reads: its queue fills, and each send to it waits out the send time-out
  // (1000 ms). The updates behind 40 "halinit" must still all arrive, in order, long before 40
  // time-outs have passed.
  testing_support::ScopedSendTimeout sendTimeout(1000);
  kivo_host::ScopedLogCapture quiet;
  subscribe("stalled");
  testing_support::RawSocket filler;
  while (filler.sendToPath(hal->path(), "filler", MSG_DONTWAIT)) {
  }
  events().take();
  const Clock::time_point deadline = Clock::now() + testing_support::kGenerousDeadline;
  const std::string client = kivo_host::socketPathForName("stalled");
  // Sends one message to the client, waiting while its own queue is full.
  const auto deliver = [&](const std::string& text) {
    while (!hal->sendToPath(client, text, MSG_DONTWAIT)) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(deliver("halinit")) << "the client's queue stayed full behind a send";
    for (int j = 0; j < 5; ++j) {
      ASSERT_TRUE(deliver("tac " + std::to_string(i * 5 + j)))
          << "the client's queue stayed full behind a send";
      expected.push_back("callback(8)");
    }
  }
  EXPECT_TRUE(events().waitForCount(expected.size()))
      << "the delivering thread waited on a send to the full HAL queue";
  EXPECT_EQ(events().take(), expected);
  EXPECT_EQ(getSysInfoCache()->getTac(), "199");
  // Closing the HAL socket wakes a send that still waits for room (on the timer thread).
  hal.reset();
}

// Holds the expiry of the timer named `name` between its "timer … timeout" line and its clearing
// of the started flag, until released, so that a test can act inside that window.
class ExpiryGate {
 public:
  explicit ExpiryGate(const std::string& name) : mState(new State{name, {}, {}}) {
    gState.store(mState.get());
    SysInfoCacheTimer::setExpiryHookForTest(&hold);
  }
  ~ExpiryGate() {
    release();
    SysInfoCacheTimer::setExpiryHookForTest(nullptr);
    gState.store(nullptr);
    testing_support::waitUntil([] { return gHolding.load() == 0; });
  }
  ExpiryGate(const ExpiryGate&) = delete;
  ExpiryGate& operator=(const ExpiryGate&) = delete;

  // Waits (generously) until the expiry is held in the window.
  bool waitHeld() { return mState->held.wait(); }
  void release() { mState->released.signal(); }

 private:
  struct State {
    std::string name;
    testing_support::Event held;
    testing_support::Event released;
  };
  static void hold(const std::string& name) {
    ++gHolding;
    State* const state = gState.load();
    if (state != nullptr && state->name == name) {
      state->held.signal();
      state->released.wait();
    }
    --gHolding;
  }

  static inline std::atomic<State*> gState{nullptr};
  static inline std::atomic<int> gHolding{0};  // expiries inside hold() now
  std::unique_ptr<State> mState;
};

TEST_F(ChannelTest, StartDuringARunningRetryExpiryStaysStartedAndTheEndStopsIt) {
  // A start that lands while the retry's expiry runs, between its "timeout" line and its clearing
  // of the flag, arms the platform's timer again: the flag must stay set, and the end of the
  // handshake must stop the timer ("stop timer …"), not take it for idle.
  ScopedLibraryLogLevel level(4);
  kivo_host::ScopedLogCapture capture;
  Peer::setSubscription(channel.get(), &recordingCallback, kAllKinds, "flag");
  Peer::setSender(channel.get(), loc_util::LocIpc::getLocIpcLocalSender(kHalSocketName));
  ExpiryGate gate("handshake_retry_timer");
  Peer::armRetry(channel.get());
  ASSERT_TRUE(gate.waitHeld());
  Peer::armRetry(channel.get());  // the start inside the window
  gate.release();
  // The held expiry's request goes out after the flag has been dealt with.
  ASSERT_THAT(hal->receive(), Optional(std::string("requestStatus 0 flag")));
  EXPECT_TRUE(Peer::retryTimerStarted(channel.get()))
      << "the expiry cleared the flag of the start that came after it";

  capture.clear();
  Peer::onRespondStatus(channel.get(), completeStatusResponse());
  std::vector<std::string> timerLines;
  for (const kivo_host::SystemLogLine& line : capture.systemLog()) {
    const std::string text = locatedText(line.text);
    if (text.find("handshake_retry_timer") != std::string::npos) timerLines.push_back(text);
  }
  // The stop, then the destruction's own stop of the now idle timer.
  EXPECT_THAT(timerLines, ElementsAre("stop timer handshake_retry_timer",
                                      "time handshake_retry_timer not started yet."));
  // The retry armed inside the window was due within a second of it; the timer thread runs
  // expiries one at a time in deadline order, so it would have expired before this witness.
  ASSERT_TRUE(testing_support::drainTimersDueWithin(std::chrono::milliseconds(1100)));
  EXPECT_THAT(logTextsWith(capture, "timer handshake_retry_timer timeout"), ::testing::IsEmpty())
      << "the retry armed inside the window outlived the end of the handshake";
}

TEST_F(ChannelTest, ForcedRequestCarriesTheHandshakeFlagOfItsHalinit) {
  // The forced request of a "halinit" goes out later, on the timer thread: a status response that
  // ends the handshake in between must not change the flag it carries. Its timer writes its lines
  // under a name of its own, never under the handshake's Request Status timer's.
  ScopedLibraryLogLevel level(4);
  kivo_host::ScopedLogCapture capture;
  subscribe("flagged");
  {
    ExpiryGate gate("halinit request timer");
    ASSERT_TRUE(hal->sendTo("flagged", "halinit"));
    ASSERT_TRUE(gate.waitHeld());  // handled, its request not made yet
    capture.clear();
    ASSERT_TRUE(hal->sendTo("flagged", completeStatusResponse()));
    ASSERT_TRUE(Peer::waitForHandshakeDone(channel.get()));
  }
  // Its expiry has run once the due timers have: everything the HAL side got by then (the
  // handshake's requests and the forced one) carries the flag 0.
  ASSERT_TRUE(testing_support::drainDueTimers());
  testing_support::RawSocket marker;
  ASSERT_TRUE(marker.sendToPath(hal->path(), "marker"));
  std::vector<std::string> requests;
  for (std::optional<std::string> r = hal->receive(); r && *r != "marker"; r = hal->receive()) {
    requests.push_back(*r);
  }
  EXPECT_GE(requests.size(), 2u) << "the handshake's request and the forced one";
  EXPECT_THAT(requests, ::testing::Each(std::string("requestStatus 0 flagged")));
  ASSERT_TRUE(hal->sendTo("flagged", "halinit"));
  EXPECT_THAT(hal->receive(), Optional(std::string("requestStatus 1 flagged")));
  for (const kivo_host::SystemLogLine& line : capture.systemLog()) {
    const std::string text = locatedText(line.text);
    EXPECT_EQ(text.find("Request Status timer"), std::string::npos) << text;
  }
  EXPECT_THAT(logTextsWith(capture, "SysInfoCacheTimer halinit request timer created."),
              Not(IsEmpty()));
}

TEST_F(ChannelTest, ForcedRequestThatThrowsOnTheTimerThreadLeavesTheNextHalinitItsRequest) {
  // A send that throws (an allocation failure, here planted by the send hook) drops that one
  // request with an error line; the count of pending requests goes down all the same, so the next
  // "halinit" makes a timer and its request again.
  kivo_host::ScopedLogCapture capture;
  subscribe("thrower");
  ASSERT_THAT(hal->receive(), Optional(std::string("requestStatus 0 thrower")));
  testing_support::Event thrown;
  {
    kivo_host::ScopedSendHook hook([&](const std::string&, const std::string& message) {
      if (message.rfind("requestStatus", 0) == 0) {
        thrown.signal();
        throw std::bad_alloc();
      }
    });
    ASSERT_TRUE(hal->sendTo("thrower", "halinit"));
    ASSERT_TRUE(thrown.wait());
    ASSERT_TRUE(testing_support::waitUntil(
        [&] { return !logTextsWith(capture, "forced status request not sent: ").empty(); }));
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(hal->sendTo("thrower", "halinit"));
    EXPECT_THAT(hal->receive(), Optional(std::string("requestStatus 0 thrower")))
        << "halinit " << i << " after the failure made no request";
  }
}

TEST_F(ChannelTest, ChannelDestroyedWhileItsRetryExpiryRunsWaitsForItFirst) {
  // The running expiry's request reads the channel's fields, its name among them: the destruction
  // must end the handshake, and so wait for that expiry, before any field goes. (A name longer
  // than any short-string buffer, so that a read after its destruction reads freed memory, which
  // AddressSanitizer reports.)
  const std::string name(64, 'n');
  ScopedLibraryLogLevel level(4);
  kivo_host::ScopedLogCapture capture;
  SysInfoCacheHalChannel* doomed = Peer::make();
  Peer::setSubscription(doomed, nullptr, 0, name);
  Peer::setSender(doomed, loc_util::LocIpc::getLocIpcLocalSender(kHalSocketName));
  ExpiryGate gate("handshake_retry_timer");
  Peer::armRetry(doomed);
  ASSERT_TRUE(gate.waitHeld());
  std::thread destroyer([doomed] { Peer::destroyAtOnce(doomed); });
  // The destruction gets as far as it goes while the expiry is held: the stop of the started
  // retry timer, which waits for the expiry.
  EXPECT_TRUE(testing_support::waitUntil([&] {
    return !logTextsWith(capture, "stop timer handshake_retry_timer").empty();
  })) << "the destruction did not stop the retry timer";
  gate.release();
  destroyer.join();
  // The expiry has run by now. It found the handshake ended, so it sent nothing (a request built
  // from the destroyed fields would be waiting here).
  EXPECT_FALSE(hal->receive(std::chrono::milliseconds(0)).has_value());
}

TEST_F(ChannelTest, RequestStatusTimerWritesItsLinesInOrder) {
  ScopedLibraryLogLevel level(4);
  kivo_host::ScopedLogCapture capture;
  subscribe("lines");
  ASSERT_TRUE(hal->receive().has_value());
  std::vector<std::string> texts;
  testing_support::waitUntil([&] {
    texts.clear();
    for (const auto& line : capture.systemLog()) {
      const std::string text = locatedText(line.text);
      if (text.find("Request Status timer") != std::string::npos || text == "request status") {
        texts.push_back(text);
      }
    }
    return texts.size() >= 5;
  });
  EXPECT_THAT(texts, ElementsAre("SysInfoCacheTimer Request Status timer created.",
                                 "start timer Request Status timer, waiting 0 ms...",
                                 "timer Request Status timer timeout", "request status",
                                 "time Request Status timer not started yet."));
  // A located line, whatever name the compiler gives the timer's callback.
  EXPECT_EQ(testing_support::textsWithFormat(capture, "%s:%d] request status").size(), 1u);
}

TEST_F(ChannelTest, StatusResponseDuringARunningRetryWaitsForItToFinish) {
  // Hold the retry's status request open inside its send, on the timer thread: its expiry runs
  // and the retry timer's started flag is already false.
  std::atomic<int> statusRequests{0};
  testing_support::Event retryHeld;
  testing_support::Event release;
  ScopedLibraryLogLevel level(4);
  kivo_host::ScopedLogCapture capture;
  kivo_host::ScopedSendHook hook([&](const std::string&, const std::string& message) {
    if (message.rfind("requestStatus 0", 0) != 0) return;
    if (++statusRequests != 2) return;
    retryHeld.signal();
    release.wait(std::chrono::seconds(60));
    events().add("held retry let go");
  });
  // Released on every way out, before the hook goes, so that it never holds the timer thread.
  struct Releaser {
    testing_support::Event& release;
    ~Releaser() { release.signal(); }
  } releaser{release};
  subscribe("trap");
  ASSERT_THAT(hal->receive(), Optional(std::string("requestStatus 0 trap")));
  ASSERT_TRUE(retryHeld.wait());

  // The response ends the handshake on the delivering thread while the retry still runs; the
  // timer's destruction must wait for it, so the next message waits too.
  ASSERT_TRUE(hal->sendTo("trap", completeStatusResponse()));
  ASSERT_TRUE(hal->sendTo("trap", "tac 99"));
  // The delivering thread has reached the retry timer's destruction, whose wait for the running
  // expiry comes next: the timer's stop, then its destructor's, each finding it idle (the expiry
  // has marked it so). Only then is the retry let go.
  ASSERT_TRUE(testing_support::waitUntil([&] {
    return logTextsWith(capture, "time handshake_retry_timer not started yet.").size() >= 2;
  })) << "the status response never reached the retry timer's destruction";
  release.signal();
  ASSERT_TRUE(events().waitForCount(4));
  EXPECT_THAT(events().take(),
              ElementsAre("callback(2)", "callback(1)", "held retry let go", "callback(8)"))
      << "the delivering thread went on before the running retry had finished";
  EXPECT_FALSE(Peer::handshakePending(channel.get()));
  // The held retry was built before the response: it still goes out, with the flag 0.
  EXPECT_THAT(hal->receive(), Optional(std::string("requestStatus 0 trap")));
}

TEST_F(ChannelTest, RetryArmsRacingTheEndOfTheHandshakeNeitherCrashNorOutliveIt) {
  // Arms from several threads at once (as from the ready calls of an old and a new receiver)
  // while a status response ends the handshake: the timer is used by one thread at a time and is
  // gone once the handshake is done, whichever thread did the last work on it.
  Peer::setSubscription(channel.get(), &recordingCallback, 0, "racer");
  std::atomic<bool> go{false};
  testing_support::Event arming;  // one signal per armer, after its first arm
  std::vector<std::thread> armers;
  for (int t = 0; t < 4; ++t) {
    armers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      Peer::armRetry(channel.get());
      arming.signal();
      for (int i = 1; i < 200; ++i) Peer::armRetry(channel.get());
    });
  }
  go.store(true);
  EXPECT_TRUE(arming.waitFor(4));  // the response lands while they arm
  Peer::onRespondStatus(channel.get(), completeStatusResponse());
  for (auto& armer : armers) armer.join();
  EXPECT_FALSE(Peer::handshakePending(channel.get()));
  EXPECT_TRUE(Peer::retiredRetryTimerGone(channel.get()))
      << "the ended handshake's timer was left behind, or work on it is still pending";
  Peer::armRetry(channel.get());
  EXPECT_FALSE(Peer::handshakePending(channel.get())) << "an arm after the end brought it back";
}

TEST(ChannelSingleton, ConcurrentFirstCallsShareOneChannelAndOneRetryTimer) {
  ScopedLibraryLogLevel level(4);
  kivo_host::ScopedLogCapture capture;
  std::vector<std::thread> threads;
  std::vector<SysInfoCacheHalChannel*> seen(8, nullptr);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = SysInfoCacheHalChannel::getInstance(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<SysInfoCacheHalChannel*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(SysInfoCacheHalChannel::getInstance(), seen[0]);
  EXPECT_EQ(
      testing_support::textsWithFormat(capture, "%s:%d] SysInfoCacheTimer %s created.").size(), 1u);
}

}  // namespace
}  // namespace kivo_sysinfocache

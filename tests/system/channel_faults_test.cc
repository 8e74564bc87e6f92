// Faults around the HAL channel, over real sockets in a private root: a HAL side that is absent
// at subscription, that restarts mid-stream, that stops reading, a client that stops reading or
// reads slowly, sends that fail, datagrams of odd sizes and bytes, and a client callback that
// does everything from inside a notification.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kivo_host/host_platform.h"
#include "kivo_host/test_hooks.h"
#include "kivo_sysinfocache/kivo_sysinfocache.h"
#include "platform/loc_ipc.h"
#include "support/channel_test_support.h"
#include "support/ipc_test_support.h"
#include "support/literal_bytes.h"
#include "support/log_test_support.h"
#include "support/socket_test_support.h"
#include "support/wait_test_support.h"

namespace kivo_sysinfocache {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Optional;
using Peer = SysInfoCacheHalChannelTestPeer;
using testing_support::bytes;
using testing_support::ipcSend;
using testing_support::kAllKinds;
using testing_support::kHalSocketName;
using testing_support::RawEndpoint;
using testing_support::ScopedSendTimeout;
using testing_support::ScopedSocketRoot;
using testing_support::waitUntil;

using testing_support::kGenerousDeadline;

bool hasLine(const kivo_host::ScopedLogCapture& capture, int priority, const std::string& needle) {
  return !testing_support::logTextsWith(capture, needle, priority).empty();
}

struct FaultTest : ::testing::Test {
  void SetUp() override { events().take(); }
  void TearDown() override { channel.reset(); }
  void subscribe(const std::string& client, uint32_t mask = kAllKinds,
                 void (*callback)(sysInfoType) = &recordingCallback) {
    std::string copy = client;
    EXPECT_TRUE(channel->subscribeClient(copy, mask, callback));
  }

  ScopedSocketRoot root;
  kivo_host::ScopedFaultInjection faults;
  OwnedChannel channel = makeChannel();
};

// ---- The HAL side absent, restarting, not reading -----------------------------------------------

TEST_F(FaultTest, HalAbsentAtSubscriptionGetsTwoStatusRequestsThenAnswersAHalinit) {
  const std::string halPath = kivo_host::socketPathForName(kHalSocketName);
  std::mutex mutex;
  std::vector<std::string> attempts;  // status requests handed to the IPC facility
  kivo_host::ScopedSendHook hook([&](const std::string& path, const std::string& message) {
    if (path != halPath || message.rfind("requestStatus", 0) != 0) return;
    std::lock_guard<std::mutex> lock(mutex);
    attempts.push_back(message);
  });
  const auto attemptsNow = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return attempts;
  };
  kivo_host::ScopedLogCapture quiet;
  subscribe("orphan");
  ASSERT_TRUE(waitUntil([&] { return attemptsNow().size() >= 2; }));
  // The handshake gives up after two: another retry would be due within a second of the second,
  // and the timer thread runs expiries one at a time in deadline order, so it would have run (and
  // made its attempt) before this witness.
  ASSERT_TRUE(testing_support::drainTimersDueWithin(std::chrono::milliseconds(1100)));
  EXPECT_THAT(attemptsNow(), ElementsAre("requestStatus 0 orphan", "requestStatus 0 orphan"));
  EXPECT_FALSE(channel->requestConnectBackhaul("orphan")) << "nobody is listening";

  // The HAL side appears and announces itself: its "halinit" is answered.
  RawEndpoint hal(kHalSocketName);
  ASSERT_TRUE(hal.bound());
  ASSERT_TRUE(hal.sendTo("orphan", "halinit"));
  EXPECT_THAT(hal.receive(), Optional(std::string("requestStatus 0 orphan")));
  ASSERT_TRUE(hal.sendTo("orphan", completeStatusResponse()));
  EXPECT_TRUE(Peer::waitForHandshakeDone(channel.get()));
  EXPECT_TRUE(channel->requestConnectBackhaul("orphan"));
  EXPECT_THAT(hal.receive(), Optional(std::string("connectBackhaul\n orphan")));
  EXPECT_EQ(attemptsNow().size(), 3u);
}

TEST_F(FaultTest, HalRestartMidStreamIsFollowedByTheClient) {
  const struct {
    const char* what;
    bool oldSocketLingers;  // the old HAL side's socket is still open when the new one binds
  } cases[] = {{"old socket closed first", false}, {"old socket still open", true}};
  kivo_host::ScopedLogCapture quiet;
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string client = "restart" + std::to_string(++round);
    auto fresh = makeChannel();
    auto first = std::make_unique<RawEndpoint>(kHalSocketName);
    ASSERT_TRUE(first->bound());
    std::string name = client;
    ASSERT_TRUE(fresh->subscribeClient(name, kAllKinds, &recordingCallback));
    ASSERT_THAT(first->receive(), Optional("requestStatus 0 " + client));
    ASSERT_TRUE(first->sendTo(client, completeStatusResponse()));
    ASSERT_TRUE(first->sendTo(client, "tac 1"));
    ASSERT_TRUE(events().waitForCount(3));
    EXPECT_THAT(events().take(), ElementsAre("callback(2)", "callback(1)", "callback(8)"));
    ASSERT_TRUE(fresh->requestConnectBackhaul(client));
    ASSERT_THAT(first->receive(), Optional("connectBackhaul\n " + client));

    // The restart: the socket file is removed and a new socket is bound at the same path, after
    // the old HAL side's socket has closed, or while it is still open (an old process that has
    // not gone yet), unread from then on.
    if (!c.oldSocketLingers) first.reset();
    RawEndpoint second(kHalSocketName);
    ASSERT_TRUE(second.bound());
    // While the old socket is still open, sends reach it until the sender next looks up the
    // socket file, at most 100 ms later.
    if (c.oldSocketLingers) std::this_thread::sleep_for(std::chrono::milliseconds(250));

    // The stream goes on from the new HAL side, and every request reaches it.
    ASSERT_TRUE(second.sendTo(client, "tac 2"));
    ASSERT_TRUE(events().waitForCount(1));
    EXPECT_THAT(events().take(), ElementsAre("callback(8)"));
    EXPECT_TRUE(fresh->requestConnectBackhaul(client));
    EXPECT_THAT(second.receive(), Optional("connectBackhaul\n " + client));
    ASSERT_TRUE(second.sendTo(client, "halinit"));
    EXPECT_THAT(second.receive(), Optional("requestStatus 1 " + client));
    EXPECT_TRUE(fresh->requestDisconnectBackhaul(client));
    EXPECT_THAT(second.receive(), Optional("disconnectBackhaul\n " + client));
    if (first) {
      // A datagram is in its receiver's queue once its send has returned.
      EXPECT_FALSE(first->receive(std::chrono::milliseconds(0)).has_value())
          << "a request went to the old HAL side's socket";
    }
    EXPECT_EQ(getSysInfoCache()->getTac(), "2");
    fresh.reset();
  }
}

TEST_F(FaultTest, HalThatStopsReadingMakesRequestsWaitThenFail) {
  RawEndpoint hal(kHalSocketName);
  ASSERT_TRUE(hal.bound());
  ASSERT_TRUE(subscribeThroughHandshake(*channel, hal, "patient"));

  // The HAL side reads nothing from here on: its queue fills, and a request waits for room for
  // the send time-out, then is reported as not sent.
  std::size_t accepted = 0;
  bool refused = false;
  {
    ScopedSendTimeout shortWait(50);
    kivo_host::ScopedLogCapture capture;
    for (int i = 0; i < 10000 && !refused; ++i) {
      if (channel->requestConnectBackhaul("patient")) {
        ++accepted;
      } else {
        refused = true;
      }
    }
    EXPECT_TRUE(hasLine(capture, 6, "stayed full for 50 ms"));
  }
  ASSERT_TRUE(refused) << "the HAL side's queue never filled";

  // Every request reported as sent is there, and requests go out again once the HAL side reads.
  std::size_t drained = 0;
  while (auto request = hal.receive(std::chrono::milliseconds(200))) {
    if (*request == "connectBackhaul\n patient") ++drained;
  }
  EXPECT_EQ(drained, accepted);
  EXPECT_TRUE(channel->requestDisconnectBackhaul("patient"));
  EXPECT_THAT(hal.receive(), Optional(std::string("disconnectBackhaul\n patient")));
}

// ---- A client that stops reading or reads slowly ------------------------------------------------

// A client callback that blocks until the gate opens: the delivering thread stops reading. Each
// test that uses it makes a gate of its own, and leaks it: a delivery may still reach it later.
struct Gate {
  testing_support::Event opened;
  testing_support::Event passed;  // one signal per notification let through
};
std::atomic<Gate*> gGate{nullptr};

void gatedCallback(sysInfoType) {
  Gate& gate = *gGate.load();
  gate.opened.wait(std::chrono::seconds(60));
  gate.passed.signal();
}

TEST_F(FaultTest, ClientThatStopsReadingMakesTheHalSideWaitAndNothingSentIsLost) {
  kivo_host::ScopedLogCapture quiet;
  Gate& gate = *new Gate();
  gGate.store(&gate);
  // Opens the gate on every way out, so that the receiver's destruction never waits for it.
  struct GateOpener {
    Gate& gate;
    ~GateOpener() { gate.opened.signal(); }
  } opener{gate};
  subscribe("stuck", SYSINFO_TAC, &gatedCallback);
  auto toClient = loc_util::LocIpc::getLocIpcLocalSender("stuck");
  std::vector<std::string> accepted;
  bool refused = false;
  {
    ScopedSendTimeout shortWait(50);
    for (int i = 1; i <= 10000 && !refused; ++i) {
      const std::string text = "tac " + std::to_string(i);
      if (ipcSend(*toClient, text)) {
        accepted.push_back(text);
      } else {
        refused = true;
      }
    }
  }
  ASSERT_TRUE(refused) << "the client's queue never filled";
  ASSERT_FALSE(accepted.empty());

  gate.opened.signal();
  EXPECT_TRUE(gate.passed.waitFor(static_cast<int>(accepted.size()), kGenerousDeadline))
      << gate.passed.count() << " of " << accepted.size() << " accepted messages applied";
  EXPECT_EQ(gate.passed.count(), static_cast<int>(accepted.size()))
      << "more messages applied than were accepted";
  EXPECT_EQ(getSysInfoCache()->getTac(), accepted.back().substr(4));
  EXPECT_TRUE(ipcSend(*toClient, "tac after"));
}

TEST_F(FaultTest, SlowClientGetsEveryMessageInOrder) {
  kivo_host::setDeliveryDelayMs(5);  // every delivery waits: the queue fills, the sender waits
  subscribe("slow", SYSINFO_TAC);
  auto toClient = loc_util::LocIpc::getLocIpcLocalSender("slow");
  constexpr int kCount = 150;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(ipcSend(*toClient, "tac " + std::to_string(i))) << "message " << i;
  }
  ASSERT_TRUE(events().waitForCount(kCount, std::chrono::seconds(60)));
  EXPECT_EQ(events().take().size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(getSysInfoCache()->getTac(), std::to_string(kCount - 1));
}

// ---- Sends that fail ----------------------------------------------------------------------------

TEST_F(FaultTest, FailedSendsAreReportedToTheRequester) {
  RawEndpoint hal(kHalSocketName);
  ASSERT_TRUE(hal.bound());
  ASSERT_TRUE(subscribeThroughHandshake(*channel, hal, "flaky"));
  kivo_host::ScopedLogCapture capture;
  kivo_host::setFailEveryNthSend(2);
  std::vector<bool> results;
  for (int i = 0; i < 6; ++i) results.push_back(channel->requestConnectBackhaul("flaky"));
  EXPECT_THAT(results, ElementsAre(true, false, true, false, true, false));
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(hal.receive(), Optional(std::string("connectBackhaul\n flaky")));
  }
  // A datagram is in its receiver's queue once its send has returned.
  EXPECT_FALSE(hal.receive(std::chrono::milliseconds(0)).has_value());
  EXPECT_TRUE(hasLine(capture, 5, "failed on purpose"));
}

// ---- Odd datagrams ------------------------------------------------------------------------------

struct DatagramTest : FaultTest {
  void SetUp() override {
    FaultTest::SetUp();
    ASSERT_TRUE(hal.bound());
    // Room for a datagram larger than the IPC facility's maximum.
    ASSERT_TRUE(hal.setSendBuffer(4 * static_cast<int>(kivo_host::kIpcMaxMessageSize)));
    subscribe("odd");
    ASSERT_TRUE(hal.receive().has_value());
  }
  // Sends `message` and then a marker, and returns the notifications that came before the
  // marker's: every message, also one that notifies nobody, is done with when they come.
  std::vector<std::string> deliver(const std::string& message) {
    const std::string marker = "pyrathrottle " + std::to_string(++mMarker % 2);
    EXPECT_TRUE(hal.sendTo("odd", message)) << "send of " << message.size() << " bytes";
    EXPECT_TRUE(hal.sendTo("odd", marker));
    std::vector<std::string> seen;
    const bool done = waitUntil([&] {
      for (std::string& e : events().take()) seen.push_back(std::move(e));
      return !seen.empty() && seen.back() == "callback(10)";
    });
    EXPECT_TRUE(done) << "the marker was not notified";
    if (done) seen.pop_back();
    return seen;
  }

  RawEndpoint hal{kHalSocketName};
  int mMarker = 0;
};

TEST_F(DatagramTest, OversizeMaximumAndEmptyDatagrams) {
  EXPECT_THAT(deliver("tac 0"), ElementsAre("callback(8)"));
  kivo_host::ScopedLogCapture capture;
  const std::size_t max = kivo_host::kIpcMaxMessageSize;
  const auto padded = [](const std::string& head, std::size_t size) {
    return head + std::string(size - head.size(), ' ');
  };
  EXPECT_THAT(deliver(padded("tac 1 ", max + 1)), ElementsAre()) << "dropped whole";
  EXPECT_TRUE(hasLine(capture, 6, "dropped a datagram of " + std::to_string(max + 1) + " bytes"));
  EXPECT_EQ(getSysInfoCache()->getTac(), "0");
  EXPECT_THAT(deliver(padded("tac 2 ", max)), ElementsAre("callback(8)")) << "the largest fits";
  EXPECT_EQ(getSysInfoCache()->getTac(), "2");
  capture.clear();
  EXPECT_THAT(deliver(""), ElementsAre());
  EXPECT_TRUE(hasLine(capture, 5, "unknown event: "));
  EXPECT_THAT(deliver("tac 3"), ElementsAre("callback(8)"));
  EXPECT_EQ(getSysInfoCache()->getTac(), "3");
}

TEST_F(DatagramTest, ZeroAndNonAsciiBytesInsideMessages) {
  kivo_host::ScopedLogCapture quiet;
  ISysInfoCache* cache = getSysInfoCache();
  const struct {
    int line;
    std::string message;
    std::vector<std::string> notifications;
    std::function<std::string()> getter;
    std::string value;
  } cases[] = {
      {__LINE__, bytes("tac 12\0 34"), {"callback(8)"}, [=] { return cache->getTac(); }, "12"},
      {__LINE__,
       "tac \xff\xfe\x80",
       {"callback(8)"},
       [=] { return cache->getTac(); },
       "\xff\xfe\x80"},
      {__LINE__, bytes("\0tac 9"), {}, [=] { return cache->getTac(); }, "\xff\xfe\x80"},
      {__LINE__,
       "mncmcc 1|1|xx",
       {"callback(4)"},
       [=] { return cache->getMccMnc() + " " + cache->getCountry(); },
       "1|1 xx"},
      {__LINE__,
       bytes("mncmcc 26\xc3\xa9|0\0|de"),
       {"callback(4)"},
       [=] { return cache->getMccMnc() + " " + cache->getCountry(); },
       "26\xc3\xa9|0 xx"},
      {__LINE__,
       "mncmcc 1|2|\xe2\x82\xac",
       {"callback(4)"},
       [=] { return cache->getMccMnc() + " " + cache->getCountry(); },
       "1|2 \xe2\x82\xac"},
      {__LINE__,
       bytes("startDgnssSource p\0hidden"),
       {"callback(20)"},
       [=] { return cache->getNtripParams(); },
       "startDgnssSource p"},
      {__LINE__,
       "updateDgnssServerNmea $\x80\x81\xfe",
       {"callback(80)"},
       [=] { return cache->getDgnssNmea(); },
       "updateDgnssServerNmea $\x80\x81\xfe"},
      // Inside a connection report a zero byte is an ordinary character.
      {__LINE__,
       bytes("connection\0junk\n1\n5:0\0x\n\n\n\n\n\n\n\n\n\n"),
       {"callback(1)"},
       [=] { return std::to_string(cache->getActiveHandle()); },
       "5"},
      {__LINE__,
       "connection\n\xff\n\xc3\xa9:1\n\n\n\n\n\n\n\n\n\n",
       {"callback(1)"},
       [=] { return std::to_string(cache->isConnected()); },
       "0"},
      // A status response ends at a zero byte: the GPS lock is written, the rest is not.
      {__LINE__,
       bytes("respondStatus\n0\n\0") + "3\n",
       {"callback(2)"},
       [=] { return std::to_string(cache->isGpsUnlocked()); },
       "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "row at line " << c.line);
    EXPECT_THAT(deliver(c.message), ElementsAreArray(c.notifications));
    EXPECT_EQ(c.getter(), c.value);
  }
}

// ---- A callback that does everything ------------------------------------------------------------

struct Reentry {
  std::atomic<SysInfoCacheHalChannel*> channel{nullptr};
  std::atomic<int> notifications{0};
  std::atomic<int> failedRequests{0};
  std::atomic<bool> resubscribed{false};
};
Reentry gReentry;

void reenteringCallback(sysInfoType bit) {
  SysInfoCacheHalChannel* channel = gReentry.channel.load();
  ISysInfoCache* cache = getSysInfoCache();
  // Every getter, every request, from the delivering thread.
  (void)cache->isMobileStatusChanged();
  (void)cache->isWifiStatusChanged();
  (void)cache->getActiveHandle();
  (void)cache->isConnected();
  (void)cache->isGpsUnlocked();
  (void)cache->isWifiConnected();
  (void)cache->isMobileConnected();
  (void)cache->getMccMnc();
  (void)cache->getCountry();
  (void)cache->getTac();
  (void)cache->getPyraThrottleStatus();
  (void)cache->isConnectionStatusKnown();
  (void)cache->getNtripParams();
  (void)cache->getDgnssNmea();
  (void)cache->isDgnssSourceStopped();
  channel->requestStatusUpdate("inside", true);
  if (!channel->requestConnectBackhaul("inside")) ++gReentry.failedRequests;
  if (!channel->requestDisconnectBackhaul("inside")) ++gReentry.failedRequests;
  // Once, a re-subscription from inside the notification: the receiver delivering it is
  // replaced from its own thread.
  if (bit == SYSINFO_DGNSS_STOP && !gReentry.resubscribed.exchange(true)) {
    std::string name = "inside";
    channel->subscribeClient(name, kAllKinds, &reenteringCallback);
  }
  ++gReentry.notifications;
}

TEST_F(FaultTest, CallbackThatReadsEverythingAndRequestsFromInside) {
  kivo_host::ScopedLogCapture quiet;
  RawEndpoint hal(kHalSocketName);
  ASSERT_TRUE(hal.bound());
  gReentry.channel = channel.get();
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<std::string> requests;
  std::thread reader([&] {
    while (!stop.load()) {
      if (auto request = hal.receive(std::chrono::milliseconds(20))) {
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(*request);
      }
    }
  });
  const auto count = [&](const std::string& request) {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(std::count(requests.begin(), requests.end(), request));
  };

  subscribe("inside", kAllKinds, &reenteringCallback);
  const std::vector<std::string> messages = {
      completeStatusResponse(),  // two notifications
      "tac 77",
      "mncmcc 310|260|us",
      "gpslock 0",
      "pyrathrottle 0",
      "startDgnssSource caster:2101",
      "updateDgnssServerNmea $GPGGA,123",
      "connection\n1\n\n55:0\n\n\n\n\n\n\n\n\n",
      "halinit",
      "stopDgnssSource",  // the re-subscription
  };
  for (const std::string& message : messages) ASSERT_TRUE(hal.sendTo("inside", message));
  EXPECT_TRUE(waitUntil([] { return gReentry.notifications == 10; }));
  // The replacing receiver delivers.
  ASSERT_TRUE(hal.sendTo("inside", "tac 78"));
  EXPECT_TRUE(waitUntil([] { return gReentry.notifications == 11; }));
  EXPECT_TRUE(waitUntil([&] { return count("disconnectBackhaul\n inside") == 11; }));
  stop = true;
  reader.join();

  EXPECT_EQ(gReentry.failedRequests, 0);
  EXPECT_EQ(count("connectBackhaul\n inside"), 11);
  // One forced request per notification, and the one of "halinit"; the first two notifications
  // come before the status response has ended the handshake, so they carry the flag 0, like the
  // handshake's own request (which the response may overtake).
  EXPECT_EQ(count("requestStatus 1 inside"), 9 + 1);
  EXPECT_GE(count("requestStatus 0 inside"), 2);
  EXPECT_EQ(getSysInfoCache()->getTac(), "78");
  gReentry.channel = nullptr;
}

}  // namespace
}  // namespace kivo_sysinfocache

// The HAL channel end to end through nothing but the platform's promised interface: the HAL side
// is a receiver and senders of the platform's own local IPC, so the test runs against any
// platform, the device's included. The status handshake, the requests' bytes, every inbound kind
// reaching the cache and the callback, and re-subscription.
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kivo_sysinfocache/kivo_sysinfocache.h"
#include "platform/loc_ipc.h"
#include "support/channel_test_support.h"
#include "support/ipc_test_support.h"
#include "support/private_folder.h"

namespace kivo_sysinfocache {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;
using Peer = SysInfoCacheHalChannelTestPeer;
using Clock = std::chrono::steady_clock;

using testing_support::ipcSend;
using testing_support::kAllKinds;
using testing_support::kHalSocketName;

// A private folder for the platform's endpoints, handed to it through the environment before the
// first test (and so before the platform's first use), removed after the last. Without a variable
// the platform maps names as it will.
class PrivateRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string variable = KIVO_TEST_PLATFORM_ROOT_ENV;
    if (variable.empty()) return;
    try {
      mFolder = std::make_unique<testing_support::PrivateFolder>("kivo_e2e");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      std::abort();  // the tests must not run at the platform's real endpoints
    }
    setenv(variable.c_str(), mFolder->path().c_str(), 1);
  }
  void TearDown() override { mFolder.reset(); }

 private:
  std::unique_ptr<testing_support::PrivateFolder> mFolder;
};
// GoogleTest owns the environment and runs it around the tests.
::testing::Environment* const gPrivateRoot = ::testing::AddGlobalTestEnvironment(new PrivateRoot());

// The HAL side: a receiving endpoint at the HAL socket name, and senders towards the clients.
class HalSide {
 public:
  HalSide() : mListener(std::make_shared<testing_support::RecordingListener>()) {
    mRecver = loc_util::LocIpc::getLocIpcLocalRecver(mListener, kHalSocketName);
  }
  bool ready() { return mListener->waitReady(); }
  // The next message the HAL side received, in order.
  std::optional<std::string> receive(
      std::chrono::milliseconds timeout = testing_support::kGenerousDeadline) {
    return mListener->next(timeout);
  }
  bool sendTo(const std::string& name, const std::string& bytes) {
    std::shared_ptr<loc_util::LocIpcSender> sender =
        loc_util::LocIpc::getLocIpcLocalSender(name.c_str());
    return sender != nullptr && ipcSend(*sender, bytes);
  }
  void close() { mRecver.reset(); }

 private:
  std::shared_ptr<testing_support::RecordingListener> mListener;
  std::unique_ptr<loc_util::LocIpcRecver> mRecver;
};

struct ChannelEndToEnd : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(hal.ready()) << "the HAL side's receiver never became ready";
    events().take();
  }
  void subscribe(std::string name, uint32_t mask = kAllKinds) {
    EXPECT_TRUE(channel->subscribeClient(name, mask, &recordingCallback));
  }

  HalSide hal;
  OwnedChannel channel = makeChannel();
};

TEST_F(ChannelEndToEnd, HandshakeRequestsAtOnceAndOnceMoreAfterASecond) {
  subscribe("e2e_a");
  EXPECT_THAT(hal.receive(), Optional(std::string("requestStatus 0 e2e_a")));
  const auto first = Clock::now();
  EXPECT_THAT(hal.receive(), Optional(std::string("requestStatus 0 e2e_a")));
  EXPECT_GE(Clock::now() - first, std::chrono::milliseconds(900)) << "the retry waits a second";
  // No third request of its own: the next one is the one that "halinit" forces.
  ASSERT_TRUE(hal.sendTo("e2e_a", "halinit"));
  EXPECT_THAT(hal.receive(), Optional(std::string("requestStatus 0 e2e_a")));
}

TEST_F(ChannelEndToEnd, StatusResponseFillsTheCacheAndEndsTheHandshakeForGood) {
  subscribe("e2e_b");
  ASSERT_THAT(hal.receive(), Optional(std::string("requestStatus 0 e2e_b")));
  ASSERT_TRUE(hal.sendTo("e2e_b", completeStatusResponse()));
  ASSERT_TRUE(events().waitForCount(2));
  EXPECT_THAT(events().take(), ElementsAre("callback(2)", "callback(1)"));
  ASSERT_TRUE(Peer::waitForHandshakeDone(channel.get()));
  // Past the time of the retry: it was cancelled, so the next request is the forced one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  ASSERT_TRUE(hal.sendTo("e2e_b", "halinit"));
  EXPECT_THAT(hal.receive(), Optional(std::string("requestStatus 1 e2e_b")));

  ISysInfoCache* cache = getSysInfoCache();
  EXPECT_EQ(cache->getTac(), "4711");
  EXPECT_EQ(cache->getMccMnc(), "262|01");
  EXPECT_EQ(cache->getCountry(), "de");
  EXPECT_EQ(cache->getActiveHandle(), 109u) << "wifi (set 3): the last type 1 entry";
}

TEST_F(ChannelEndToEnd, EveryInboundKindReachesTheCacheAndTheCallback) {
  subscribe("e2e_c");
  ASSERT_TRUE(hal.receive().has_value());
  const std::vector<std::string> messages = everyInboundKindMessages();
  for (const auto& message : messages) ASSERT_TRUE(hal.sendTo("e2e_c", message));
  ASSERT_TRUE(events().waitForCount(messages.size()));
  EXPECT_EQ(events().take(), everyInboundKindCallbacks());
  expectEveryInboundKindStored(getSysInfoCache());
}

TEST_F(ChannelEndToEnd, BackhaulRequestsCarryTheirBytesAndReportAMissingHalSide) {
  subscribe("e2e_d");
  ASSERT_TRUE(hal.receive().has_value());
  ASSERT_TRUE(hal.receive().has_value());  // the retry, so that it cannot come in between
  EXPECT_TRUE(channel->requestConnectBackhaul("e2e_d"));
  EXPECT_THAT(hal.receive(), Optional(std::string("connectBackhaul\n e2e_d")));
  EXPECT_TRUE(channel->requestDisconnectBackhaul(""));
  EXPECT_THAT(hal.receive(), Optional(std::string("disconnectBackhaul\n ")));
  hal.close();
  EXPECT_FALSE(channel->requestConnectBackhaul("e2e_d")) << "sent with no HAL side listening";
}

TEST_F(ChannelEndToEnd, ResubscriptionMovesDeliveryToTheNewReceiver) {
  subscribe("e2e_first");
  ASSERT_THAT(hal.receive(), Optional(std::string("requestStatus 0 e2e_first")));
  subscribe("e2e_second");
  EXPECT_THAT(hal.receive(), Optional(std::string("requestStatus 0 e2e_second")));
  hal.sendTo("e2e_first", "tac 1");  // nobody receives under the old name any more
  ASSERT_TRUE(hal.sendTo("e2e_second", "tac 2"));
  ASSERT_TRUE(events().waitForCount(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_THAT(events().take(), ElementsAre("callback(8)"));
  EXPECT_EQ(getSysInfoCache()->getTac(), "2");
}

}  // namespace
}  // namespace kivo_sysinfocache

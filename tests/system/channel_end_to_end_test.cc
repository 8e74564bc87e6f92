// The HAL channel end to end through nothing but the platform's promised interface: the HAL side
// is a receiver and senders of the platform's own local IPC, so the test runs against any
// platform, the device's included. The cases of library/channel_suite.h (the status handshake,
// every inbound kind reaching the cache and the callback), the backhaul requests' bytes and
// re-subscription.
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
#include <vector>

#include "kivo_sysinfocache/kivo_sysinfocache.h"
#include "library/channel_suite.h"
#include "platform/loc_ipc.h"
#include "support/channel_test_support.h"
#include "support/ipc_test_support.h"
#include "support/private_folder.h"

namespace kivo_sysinfocache {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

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
  // Ends the HAL side's receiver: nothing listens at the HAL socket name any more.
  void close() { mRecver.reset(); }

 private:
  std::shared_ptr<testing_support::RecordingListener> mListener;
  std::unique_ptr<loc_util::LocIpcRecver> mRecver;
};

INSTANTIATE_TYPED_TEST_SUITE_P(PlatformIpc, ChannelOverHalSide, HalSide, HalSideIndex);

// The cases of this HAL side only.
using ChannelEndToEnd = ChannelOverHalSide<HalSide>;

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
  // The old receiver is gone once the subscription returns: nothing is sent to its name.
  EXPECT_FALSE(hal.sendTo("e2e_first", "tac 1")) << "something still receives under the old name";
  ASSERT_TRUE(hal.sendTo("e2e_second", "tac 2"));
  ASSERT_TRUE(events().waitForCount(1));
  EXPECT_THAT(events().take(), ElementsAre("callback(8)"));
  EXPECT_EQ(getSysInfoCache()->getTac(), "2");
}

}  // namespace
}  // namespace kivo_sysinfocache

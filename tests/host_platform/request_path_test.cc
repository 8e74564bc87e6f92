// Where the client's requests go: only to a socket file that a receiver would bind, reached along
// the receivers' own checked walk. Three attacks with a fake HAL side of "another user" that must
// get nothing, while requestConnectBackhaul answers false and a line names the folder: the socket
// root a link to a folder another user controls, a dev/ folder another user planted in the root,
// and the root removed and made again by another user while the client runs. And no client name
// takes the HAL side's socket.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kivo_host/host_platform.h"
#include "kivo_host/test_hooks.h"
#include "support/channel_test_support.h"
#include "support/ipc_test_support.h"
#include "support/log_test_support.h"
#include "support/socket_test_support.h"

namespace kivo_sysinfocache {
namespace {

namespace fs = std::filesystem;
using Peer = SysInfoCacheHalChannelTestPeer;
using ::testing::IsEmpty;
using ::testing::Not;
using testing_support::kHalSocketName;
using testing_support::logTextsWith;
using testing_support::PrivateFolder;
using testing_support::RawEndpoint;
using testing_support::RawSocket;

constexpr char kClientName[] = "kivo_request_client";

// How "another user" gets hold of a folder: as root, the folder is given to another user id;
// without root, the folder is opened to every user (mode 0777), which the trust rule refuses
// alike and which any user can set up.
enum class Takeover { kWritableByAll, kOtherUser };

std::string takeoverName(const ::testing::TestParamInfo<Takeover>& info) {
  return info.param == Takeover::kOtherUser ? "OtherUser" : "WritableByAll";
}

// A user id that no test shares with another run of the suite.
uid_t otherUid() { return static_cast<uid_t>(62000 + 2 * (::getpid() % 3000)); }

class RequestPathTest : public ::testing::TestWithParam<Takeover> {
 protected:
  void SetUp() override {
    if (GetParam() == Takeover::kOtherUser && ::geteuid() != 0) {
      GTEST_SKIP() << "needs root to give a folder to another user (chown); the WritableByAll "
                      "case covers the same rule unprivileged";
    }
  }
  void TearDown() override { kivo_host::setSocketRoot(mSavedRoot); }

  // Gives `folder` and everything in it to "another user".
  void takeOver(const std::string& folder) const {
    if (GetParam() == Takeover::kOtherUser) {
      ASSERT_EQ(::chown(folder.c_str(), otherUid(), otherUid()), 0);
      for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), otherUid(), otherUid()), 0);
      }
    } else {
      ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    }
  }
  // The reason the trust rule gives for a folder taken over.
  std::string reason() const {
    return GetParam() == Takeover::kOtherUser
               ? "it belongs to user " + std::to_string(static_cast<unsigned long>(otherUid()))
               : std::string("every user may write to it");
  }

  // Subscribes a channel of the test's own and makes every request by hand; true when one of
  // them was sent.
  static bool anyRequestSent(SysInfoCacheHalChannel* channel) {
    const bool connect = channel->requestConnectBackhaul("attack");
    const bool disconnect = channel->requestDisconnectBackhaul("attack");
    channel->requestStatusUpdate("attack", true);
    return connect || disconnect;
  }

  // Whether any line refuses `folder` as not safe, with the takeover's reason.
  void expectFolderRefused(const kivo_host::ScopedLogCapture& capture,
                           const std::string& folder) const {
    EXPECT_THAT(logTextsWith(capture, "folder " + folder + " of socket " +
                                          kivo_host::socketPathForName(kHalSocketName) +
                                          " is not safe: " + reason()),
                Not(IsEmpty()));
  }

  // The datagrams queued at the fake HAL side, taken.
  static std::size_t taken(RawSocket& fake) {
    std::size_t count = 0;
    while (fake.receive(std::chrono::milliseconds(0))) ++count;
    return count;
  }
  static bool readable(const RawSocket& fake) {
    pollfd waiter{fake.fd(), POLLIN, 0};
    return ::poll(&waiter, 1, 0) == 1;
  }

  const PrivateFolder mBase{"kivo_request_path"};
  const std::string mSavedRoot = kivo_host::socketRoot();
};

TEST_P(RequestPathTest, RootThatLinksToAFolderOfAnotherUserGetsNoRequest) {
  const std::string theirs = mBase.path() + "/theirs";
  RawSocket fake(theirs + kHalSocketName);
  ASSERT_TRUE(fake.bound());
  takeOver(theirs);
  const std::string root = mBase.path() + "/r";
  ASSERT_EQ(::symlink(theirs.c_str(), root.c_str()), 0);
  kivo_host::setSocketRoot(root);

  kivo_host::ScopedLogCapture capture;
  OwnedChannel channel = makeChannel();
  std::string name = kClientName;
  // The client's own endpoint is under the same root: refused, and the subscription with it.
  EXPECT_FALSE(channel->subscribeClient(name, testing_support::kAllKinds, nullptr));
  EXPECT_FALSE(anyRequestSent(channel.get()));
  // A channel that has a sender all the same (one subscribed before the root changed, say) sends
  // nothing there either: its walk refuses the folder.
  Peer::setSender(channel.get(), loc_util::LocIpc::getLocIpcLocalSender(kHalSocketName));
  EXPECT_FALSE(anyRequestSent(channel.get()));
  EXPECT_EQ(taken(fake), 0u);
  expectFolderRefused(capture, root);
}

TEST_P(RequestPathTest, DevFolderPlantedByAnotherUserGetsNoRequest) {
  const std::string root = mBase.path() + "/root";
  kivo_host::setSocketRoot(root);
  RawEndpoint fake(kHalSocketName);  // makes root/dev/socket/location on the way
  ASSERT_TRUE(fake.bound());
  takeOver(root + "/dev");

  kivo_host::ScopedLogCapture capture;
  OwnedChannel channel = makeChannel();
  std::string name = kClientName;
  channel->subscribeClient(name, testing_support::kAllKinds, nullptr);
  // The client's own endpoint binds (its folder is fine), and its first status request is tried:
  // refused with a line, or (the fault) received by the fake.
  EXPECT_TRUE(testing_support::waitUntil([&] {
    return readable(fake) || !logTextsWith(capture, "folder " + root + "/dev ").empty();
  }));
  EXPECT_FALSE(anyRequestSent(channel.get()));
  EXPECT_EQ(taken(fake), 0u);
  expectFolderRefused(capture, root + "/dev");
}

TEST_P(RequestPathTest, RootMadeAgainByAnotherUserWhileTheClientRunsGetsNoRequest) {
  const std::string root = mBase.path() + "/root";
  kivo_host::setSocketRoot(root);
  auto hal = std::make_unique<RawEndpoint>(kHalSocketName);
  ASSERT_TRUE(hal->bound());
  kivo_host::ScopedLogCapture capture;
  OwnedChannel channel = makeChannel();
  std::string name = kClientName;
  channel->subscribeClient(name, testing_support::kAllKinds, nullptr);
  ASSERT_TRUE(channel->requestConnectBackhaul("before"));
  bool reachedHal = false;
  while (const std::optional<std::string> text = hal->receive(std::chrono::seconds(5))) {
    if (*text == "connectBackhaul\n before") {
      reachedHal = true;
      break;
    }
  }
  ASSERT_TRUE(reachedHal);

  // The root goes, with the HAL side's socket file (its socket stays open), and another user
  // makes it again with a fake HAL side in it.
  fs::remove_all(root);
  RawSocket fake(root + kHalSocketName);
  ASSERT_TRUE(fake.bound());
  takeOver(root);
  // A request may still go out on the connection made before, to the real HAL side's socket; once
  // the sender notices the new file (within about 100 ms) the walk refuses the root.
  const bool refused =
      testing_support::waitUntil([&] { return !channel->requestConnectBackhaul("after"); },
                                 testing_support::kGenerousDeadline, std::chrono::milliseconds(10));
  EXPECT_TRUE(refused);
  EXPECT_FALSE(anyRequestSent(channel.get()));
  EXPECT_EQ(taken(fake), 0u);
  expectFolderRefused(capture, root);
  hal.reset();
}

INSTANTIATE_TEST_SUITE_P(Takeovers, RequestPathTest,
                         ::testing::Values(Takeover::kWritableByAll, Takeover::kOtherUser),
                         takeoverName);

TEST(ClientNameTest, NoClientNameTakesTheHalSideSocket) {
  testing_support::ScopedSocketRoot root("kivo_client_name");
  kivo_host::ScopedLogCapture capture;
  const std::string halPath = kivo_host::socketPathForName(kHalSocketName);
  for (const char* given : {"/dev/socket/location/socket_hal", "dev/socket/location/socket_hal",
                            "//dev/./socket//location/./socket_hal"}) {
    SCOPED_TRACE(given);
    OwnedChannel channel = makeChannel();
    std::string name = given;
    EXPECT_FALSE(channel->subscribeClient(name, testing_support::kAllKinds, nullptr));
    EXPECT_FALSE(fs::exists(fs::symlink_status(halPath))) << "the client took the HAL's name";
    EXPECT_EQ(Peer::subscription(channel.get()).name, "");  // the call changed nothing
    EXPECT_THAT(logTextsWith(capture,
                             std::string("client name ") + given +
                                 " refused: it names the HAL side's socket",
                             KIVO_LOG_PRIORITY_ERROR),
                Not(IsEmpty()));
  }
  // A name that only looks alike is a client's like any other.
  OwnedChannel channel = makeChannel();
  std::string name = "dev/socket/location/socket_hal2";
  channel->subscribeClient(name, testing_support::kAllKinds, nullptr);
  EXPECT_TRUE(testing_support::waitUntil(
      [&] { return kivo_host::socketFileBoundHere(kivo_host::socketPathForName(name)); },
      testing_support::kGenerousDeadline));
}

}  // namespace
}  // namespace kivo_sysinfocache

// The deployment shape of a device: the HAL side and the client run as two different users
// without privileges who share a group, with their endpoints in a socket folder that root laid
// out beforehand (owned by root, mode 0770, of that group), and the client lets in only the HAL
// side's user (KIVO_HOST_ALLOWED_SENDER_UIDS). Each side is a child process that takes its users
// and settings before it uses the platform; the handshake, every inbound kind, both requests and
// a re-subscription go between them. Making the users' folder and taking other users' ids needs
// root; the users are ids of their own, without entries in the user database.
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivo_fd/unique_fd.h"
#include "kivo_host/host_platform.h"
#include "kivo_host/test_hooks.h"
#include "kivo_sysinfocache/kivo_sysinfocache.h"
#include "platform/loc_ipc.h"
#include "support/channel_test_support.h"
#include "support/fork_test_support.h"
#include "support/ipc_test_support.h"
#include "support/log_test_support.h"
#include "support/private_folder.h"
#include "support/raw_socket.h"
#include "support/wait_test_support.h"

namespace kivo_sysinfocache {
namespace {

using testing_support::ipcSend;
using testing_support::kHalSocketName;

constexpr char kSocketFolder[] = "/dev/socket/location";
constexpr char kFirstName[] = "/dev/socket/location/kivo_client_a";
constexpr char kSecondName[] = "/dev/socket/location/kivo_client_b";

// The ids of the test, derived from its process id so that parallel runs do not share them.
struct Ids {
  uid_t hal;
  uid_t client;
  gid_t group;
  uid_t member;  // a third user in the group, who tries to pose as the HAL side
};
Ids idsOfThisRun() {
  const unsigned int base = 42000u + static_cast<unsigned int>(::getpid() % 5000) * 4u;
  return Ids{base, base + 1, base + 2, base + 3};
}

// Runs `side` in a child that has become `uid` with the one group `group` and the settings an
// integrator gives each side; its exit status is 0 when `side` had no failure.
pid_t startSide(uid_t uid, gid_t group, const std::string& root, uid_t allowedSender,
                const std::function<void()>& side) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const gid_t groups[] = {group};
  if (::setgroups(1, groups) != 0 || ::setresgid(group, group, group) != 0 ||
      ::setresuid(uid, uid, uid) != 0) {
    std::perror("taking the side's user");
    ::_exit(2);
  }
  ::umask(0177);  // one that takes the user's own access: the modes must not depend on it
  ::setenv("KIVO_HOST_SOCKET_ROOT", root.c_str(), 1);
  ::setenv("KIVO_HOST_ALLOWED_SENDER_UIDS", std::to_string(allowedSender).c_str(), 1);
  side();
  std::fflush(stdout);
  ::_exit(::testing::Test::HasFailure() ? 1 : 0);
}

// Whether the side `pid` ended well within a generous time; a side that hangs is killed.
bool exitedWell(pid_t pid) {
  const std::optional<int> status =
      testing_support::waitForExit(pid, std::chrono::milliseconds(30000));
  if (!status) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
  }
  return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// The HAL side: answers the status request of the client's first name with one message, that of
// its second name (after the client subscribed again) with a complete status and every inbound
// kind, then takes both requests.
void halSide() {
  auto listener = std::make_shared<testing_support::RecordingListener>();
  auto recver = loc_util::LocIpc::getLocIpcLocalRecver(listener, kHalSocketName);
  ASSERT_TRUE(listener->waitReady()) << "the HAL side's receiver never became ready";
  const auto sendTo = [](const char* name, const std::string& bytes) {
    std::shared_ptr<loc_util::LocIpcSender> sender = loc_util::LocIpc::getLocIpcLocalSender(name);
    return sender != nullptr && ipcSend(*sender, bytes);
  };
  // The next message other than a repeat of the one before (a status request's retry).
  std::string last;
  const auto next = [&]() -> std::string {
    for (;;) {
      const std::optional<std::string> got = listener->next();
      if (!got) return "(nothing)";
      if (*got != last) return last = *got;
    }
  };
  ASSERT_EQ(next(), std::string("requestStatus 0 ") + kFirstName);
  ASSERT_TRUE(sendTo(kFirstName, "tac 1"));
  ASSERT_EQ(next(), std::string("requestStatus 0 ") + kSecondName);
  ASSERT_TRUE(sendTo(kSecondName, completeStatusResponse()));
  for (const std::string& message : everyInboundKindMessages()) {
    ASSERT_TRUE(sendTo(kSecondName, message));
  }
  EXPECT_EQ(next(), std::string("connectBackhaul\n kivo_backhaul"));
  EXPECT_EQ(next(), std::string("disconnectBackhaul\n "));
  EXPECT_EQ(listener->next(std::chrono::milliseconds(300)), std::nullopt)
      << "nothing more from the client";
}

// The client: subscribes, and once a message arrived, again under another name; checks what
// arrives there and that only the HAL side's user gets in; sends both requests.
void clientSide(uid_t self) {
  kivo_host::ScopedLogCapture capture;
  OwnedChannel channel = makeChannel();
  std::string name = kFirstName;  // the channel's interface takes a name it may keep
  ASSERT_TRUE(channel->subscribeClient(name, testing_support::kAllKinds, &recordingCallback));
  ASSERT_TRUE(events().waitForCount(1));
  EXPECT_THAT(events().take(), ::testing::ElementsAre("callback(8)"));
  EXPECT_EQ(getSysInfoCache()->getTac(), "1");
  name = kSecondName;
  ASSERT_TRUE(channel->subscribeClient(name, testing_support::kAllKinds, &recordingCallback));
  // A datagram of this user's own at the client's endpoint: not the HAL side's user, so refused.
  // (Sent raw: the platform's own sender sends nothing to a socket whose owner the list does not
  // name, and this one is the client's.)
  {
    const testing_support::RawSocket own;
    ASSERT_TRUE(own.sendToPath(kivo_host::socketPathForName(kSecondName), "tac 9"));
  }
  std::vector<std::string> expected = {"callback(2)", "callback(1)"};
  for (const std::string& callback : everyInboundKindCallbacks()) expected.push_back(callback);
  ASSERT_TRUE(events().waitForCount(expected.size()));
  EXPECT_EQ(events().take(), expected);
  ASSERT_TRUE(SysInfoCacheHalChannelTestPeer::waitForHandshakeDone(channel.get()));
  expectEveryInboundKindStored(getSysInfoCache());
  // The HAL side's messages may have been queued before this user's own datagram: wait until the
  // delivering thread has judged that one too.
  EXPECT_TRUE(testing_support::waitUntil([&] {
    return !testing_support::logTextsWith(capture, "not an allowed sender", 5, "kivo_host").empty();
  }));
  const std::vector<std::string> refused =
      testing_support::logTextsWith(capture, "not an allowed sender", 5, "kivo_host");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_THAT(refused[0], ::testing::HasSubstr("from uid " + std::to_string(self) + " "));

  EXPECT_TRUE(channel->requestConnectBackhaul("kivo_backhaul"));
  EXPECT_TRUE(channel->requestDisconnectBackhaul(""));
}

// The folders that a device's init makes under `root`, which the users may enter: root's, the
// socket folder with `owner`, `group` and `mode`.
void layOut(const std::string& root, uid_t owner, gid_t group, mode_t mode) {
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  for (const char* folder : {"/dev", "/dev/socket"}) {
    ASSERT_EQ(::mkdir((root + folder).c_str(), 0755), 0);
    ASSERT_EQ(::chmod((root + folder).c_str(), 0755), 0);
  }
  const std::string socketFolder = root + kSocketFolder;
  ASSERT_EQ(::mkdir(socketFolder.c_str(), 0700), 0);
  ASSERT_EQ(::chown(socketFolder.c_str(), owner, group), 0);
  ASSERT_EQ(::chmod(socketFolder.c_str(), mode), 0);
}

constexpr char kNeedsRoot[] =
    "laying out the socket folder and running the sides as users of their own needs root";
constexpr char kNeedsThreads[] =
    "each side is a forked child that starts threads: ThreadSanitizer and qemu-user do not allow "
    "it";

TEST(DeploymentShape, HalSideAndClientAsTwoUsersOfOneGroupUnderAFolderRootMade) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  if (!testing_support::kChildThreadsAfterFork) GTEST_SKIP() << kNeedsThreads;
  const Ids ids = idsOfThisRun();
  const testing_support::PrivateFolder top("kivo_deployment_shape");
  const std::string& root = top.path();
  const std::string socketFolder = root + kSocketFolder;
  ASSERT_NO_FATAL_FAILURE(layOut(root, 0, ids.group, 0770));

  const pid_t hal = startSide(ids.hal, ids.group, root, ids.client, halSide);
  ASSERT_GT(hal, 0);
  // The client's first status request finds the HAL side listening.
  const std::string halSocket = root + kHalSocketName;
  EXPECT_TRUE(testing_support::waitUntil([&] {
    struct stat socketFile {};
    return ::lstat(halSocket.c_str(), &socketFile) == 0 && S_ISSOCK(socketFile.st_mode);
  }));
  const pid_t client =
      startSide(ids.client, ids.group, root, ids.hal, [&] { clientSide(ids.client); });
  ASSERT_GT(client, 0);
  EXPECT_TRUE(exitedWell(client)) << "the client side failed (its lines are above)";
  EXPECT_TRUE(exitedWell(hal)) << "the HAL side failed (its lines are above)";
  struct stat st {};
  ASSERT_EQ(::stat(socketFolder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0770u) << "the socket folder is left as root made it";
}

// A third user of the group renames the HAL side's socket file away and binds one of its own in
// its place, open to the group: the client's sender finds a socket of a user that its allow-list
// does not name, sends it nothing, and its request answers false with a line naming that uid.
TEST(DeploymentShape, AGroupMemberInTheHalSocketsPlaceGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  if (!testing_support::kChildThreadsAfterFork) GTEST_SKIP() << kNeedsThreads;
  const Ids ids = idsOfThisRun();
  const testing_support::PrivateFolder top("kivo_deployment_shape");
  const std::string& root = top.path();
  ASSERT_NO_FATAL_FAILURE(layOut(root, 0, ids.group, 0770));
  const std::string halSocket = root + kHalSocketName;
  // Each side runs until the test closes the pipe's write end, which only the test keeps.
  kivo_fd::Pipe release = kivo_fd::makePipe();
  ASSERT_TRUE(release.readEnd.valid());
  const int releaseFd = release.readEnd.get();
  const auto awaitRelease = [releaseFd] {
    char ignored;
    (void)!::read(releaseFd, &ignored, 1);
  };
  const pid_t hal = startSide(ids.hal, ids.group, root, ids.client, [&] {
    release.writeEnd.reset();
    auto recver = loc_util::LocIpc::getLocIpcLocalRecver(
        std::make_shared<testing_support::RecordingListener>(), kHalSocketName);
    awaitRelease();
  });
  ASSERT_GT(hal, 0);
  ASSERT_TRUE(testing_support::waitUntil([&] {
    struct stat socketFile {};
    return ::lstat(halSocket.c_str(), &socketFile) == 0 && S_ISSOCK(socketFile.st_mode);
  }));
  const pid_t member = startSide(ids.member, ids.group, root, ids.client, [&] {
    release.writeEnd.reset();
    ASSERT_EQ(::rename(halSocket.c_str(), (halSocket + ".away").c_str()), 0);
    testing_support::RawSocket posing(halSocket);
    ASSERT_TRUE(posing.bound());
    ASSERT_EQ(::chmod(halSocket.c_str(), 0660), 0);
    // Counts what arrives until the test lets go.
    int received = 0;
    for (;;) {
      pollfd waits[2] = {{posing.fd(), POLLIN, 0}, {releaseFd, POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0) break;
      if ((waits[0].revents & POLLIN) != 0 && posing.receive()) {
        ++received;
        continue;
      }
      if (waits[1].revents != 0) break;
    }
    std::printf("datagrams that reached the user posing as the HAL side: %d\n", received);
    EXPECT_EQ(received, 0);
  });
  ASSERT_GT(member, 0);
  // Its socket is in place, open to the group.
  ASSERT_TRUE(testing_support::waitUntil([&] {
    struct stat socketFile {};
    return ::lstat(halSocket.c_str(), &socketFile) == 0 && socketFile.st_uid == ids.member &&
           (socketFile.st_mode & 0777) == 0660;
  }));
  const pid_t client = startSide(ids.client, ids.group, root, ids.hal, [&] {
    release.writeEnd.reset();
    kivo_host::ScopedLogCapture capture;
    OwnedChannel channel = makeChannel();
    std::string name = kFirstName;
    ASSERT_TRUE(channel->subscribeClient(name, testing_support::kAllKinds, &recordingCallback));
    EXPECT_FALSE(channel->requestConnectBackhaul("kivo_backhaul"));
    const std::vector<std::string> refusals =
        testing_support::logTextsWith(capture, "uid " + std::to_string(ids.member), 6, "kivo_host");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_THAT(refusals[0], ::testing::HasSubstr(halSocket));
  });
  ASSERT_GT(client, 0);
  EXPECT_TRUE(exitedWell(client)) << "the client side failed (its lines are above)";
  release.writeEnd.reset();
  EXPECT_TRUE(exitedWell(member)) << "the posing member failed (its lines are above)";
  EXPECT_TRUE(exitedWell(hal)) << "the HAL side failed (its lines are above)";
}

TEST(DeploymentShape, SocketFolderTheShapeDoesNotAllowIsRefusedNamingItAndTheSetting) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  if (!testing_support::kChildThreadsAfterFork) GTEST_SKIP() << kNeedsThreads;
  const Ids ids = idsOfThisRun();
  const struct {
    const char* what;
    bool halsOwn;  // else root's
    mode_t mode;
  } cases[] = {{"every user may write to it", false, 0777}, {"the HAL side's user's", true, 0770}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const testing_support::PrivateFolder top("kivo_deployment_shape");
    const std::string& root = top.path();
    const std::string socketFolder = root + kSocketFolder;
    ASSERT_NO_FATAL_FAILURE(layOut(root, c.halsOwn ? ids.hal : 0, ids.group, c.mode));
    const pid_t client = startSide(ids.client, ids.group, root, ids.hal, [&] {
      kivo_host::ScopedLogCapture capture;
      auto listener = std::make_shared<testing_support::RecordingListener>();
      auto recver = loc_util::LocIpc::getLocIpcLocalRecver(listener, kFirstName);
      const std::vector<std::string> refusals =
          testing_support::logTextsWith(capture, "is not safe", 6, "kivo_host");
      ASSERT_EQ(refusals.size(), 1u);
      EXPECT_THAT(refusals[0], ::testing::HasSubstr("folder " + socketFolder + " "));
      EXPECT_THAT(refusals[0], ::testing::HasSubstr("KIVO_HOST_ALLOW_UNSAFE_FOLDERS=1"));
      EXPECT_FALSE(listener->waitReady(std::chrono::milliseconds(100)));
    });
    ASSERT_GT(client, 0);
    EXPECT_TRUE(exitedWell(client)) << "the client side failed (its lines are above)";
  }
}

}  // namespace
}  // namespace kivo_sysinfocache

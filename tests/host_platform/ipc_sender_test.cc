// The sender of the host's local IPC (ipc_sender.cc), over real AF_UNIX sockets under a private
// socket root: a send without a peer, to a receiver that re-created its socket, of an oversize
// message, into a full queue, from many threads; and the owner of the peer's socket that a sender
// sends to (sender_access.cc).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kivo_host/fault_injection.h"
#include "kivo_host/host_platform.h"
#include "kivo_host/test_hooks.h"
#include "platform/loc_ipc.h"
#include "support/file_test_support.h"
#include "support/ipc_test_support.h"
#include "support/loc_ipc_test_support.h"
#include "support/log_test_support.h"
#include "support/socket_test_support.h"

namespace {

using kivo_sysinfocache::testing_support::bindRawSocket;
using kivo_sysinfocache::testing_support::hasErrorLine;
using kivo_sysinfocache::testing_support::ipcSend;
using kivo_sysinfocache::testing_support::LocIpcTest;
using kivo_sysinfocache::testing_support::makeFolders;
using kivo_sysinfocache::testing_support::RawSocket;
using kivo_sysinfocache::testing_support::RecordingListener;
using kivo_sysinfocache::testing_support::ScopedSendTimeout;
using kivo_sysinfocache::testing_support::ScopedUnsafeFolders;
using kivo_sysinfocache::testing_support::waitUntil;
using Received = RecordingListener::Message;
using loc_util::LocIpc;
using loc_util::LocIpcSender;

using kivo_sysinfocache::testing_support::kGenerousDeadline;

constexpr unsigned int kMax = kivo_host::kIpcMaxMessageSize;

// ---- Send results -------------------------------------------------------------------------------

TEST_F(LocIpcTest, SendWithoutPeerFailsThenSucceedsOnceOneListens) {
  kivo_host::ScopedLogCapture capture;
  struct Case {
    const char* what;
    bool leaveStaleFile;
  };
  const Case cases[] = {{"no socket file", false}, {"stale socket file", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string("/dev/socket/absent_") + (c.leaveStaleFile ? "s" : "n");
    if (c.leaveStaleFile) {
      bindRawSocket(pathOf(name))->leaveStaleFile();
    } else {
      makeFolders(pathOf(name));
    }
    auto sender = LocIpc::getLocIpcLocalSender(name.c_str());
    EXPECT_FALSE(ipcSend(*sender, "nobody"));
    EXPECT_FALSE(ipcSend(*sender, "nobody again"));

    // The same sender reaches a receiver that appears later.
    auto listener = std::make_shared<RecordingListener>();
    auto recver = LocIpc::getLocIpcLocalRecver(listener, name.c_str());
    ASSERT_TRUE(listener->waitReady());
    EXPECT_TRUE(ipcSend(*sender, "somebody"));
    ASSERT_TRUE(listener->waitForMessages(1));
    EXPECT_EQ(listener->messages()[0].bytes, "somebody");
  }
}

TEST_F(LocIpcTest, SenderFollowsAReceiverThatReCreatedItsSocket) {
  auto sender = LocIpc::getLocIpcLocalSender("/dev/socket/kivo_restart");
  for (int generation = 0; generation < 3; ++generation) {
    SCOPED_TRACE("generation " + std::to_string(generation));
    auto listener = std::make_shared<RecordingListener>();
    auto recver = LocIpc::getLocIpcLocalRecver(listener, "/dev/socket/kivo_restart");
    ASSERT_TRUE(listener->waitReady());
    const std::string text = "to generation " + std::to_string(generation);
    ASSERT_TRUE(ipcSend(*sender, text));
    ASSERT_TRUE(listener->waitForMessages(1));
    EXPECT_EQ(listener->messages()[0].bytes, text);
    recver.reset();
    kivo_host::ScopedLogCapture quiet;
    EXPECT_FALSE(ipcSend(*sender, "between generations"));
  }
}

TEST_F(LocIpcTest, OversizeMessageIsRefusedAndNothingOfItArrives) {
  auto listener = std::make_shared<RecordingListener>();
  auto recver = LocIpc::getLocIpcLocalRecver(listener, "/dev/socket/kivo_big");
  ASSERT_TRUE(listener->waitReady());
  auto sender = LocIpc::getLocIpcLocalSender("/dev/socket/kivo_big");
  {
    kivo_host::ScopedLogCapture capture;
    EXPECT_FALSE(ipcSend(*sender, std::string(kMax + 1, 'o')));
    EXPECT_TRUE(hasErrorLine(capture, std::to_string(kMax + 1)));
  }
  ASSERT_TRUE(ipcSend(*sender, "after"));
  ASSERT_TRUE(listener->waitForMessages(1));
  EXPECT_EQ(listener->messages()[0].bytes, "after");
}

TEST_F(LocIpcTest, FullPeerQueueMakesSendWaitThenFail) {
  // The test's own socket, never read: its queue fills.
  const std::string name = "/dev/socket/kivo_full";
  const std::unique_ptr<RawSocket> peer = bindRawSocket(pathOf(name));
  auto sender = LocIpc::getLocIpcLocalSender(name.c_str());
  const std::string chunk(4096, 'f');
  int sent = 0;
  {
    kivo_host::ScopedLogCapture capture;
    ScopedSendTimeout shortWait(20);
    bool full = false;
    for (int i = 0; i < 100000 && !full; ++i) {
      if (ipcSend(*sender, chunk)) {
        ++sent;
      } else {
        full = true;
      }
    }
    ASSERT_TRUE(full) << "the queue never filled";
    EXPECT_TRUE(hasErrorLine(capture, "full"));
  }
  ASSERT_GT(sent, 0);

  // With a long wait, a send into the full queue blocks until the peer makes room.
  ScopedSendTimeout longWait(10000);
  std::atomic<bool> done{false};
  bool result = false;
  std::thread blocked([&] {
    result = ipcSend(*sender, "last");
    done = true;
  });
  // A head start, so that the send meets the full queue; the outcome must not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string lastSeen;
  int drained = 0;
  // Drains until a receive finds nothing more after the blocked send has returned.
  waitUntil(
      [&] {
        if (std::optional<std::string> got = peer->receive(std::chrono::milliseconds(100))) {
          ++drained;
          lastSeen = *got;
          return false;
        }
        return done.load();
      },
      kGenerousDeadline, std::chrono::milliseconds(0));
  blocked.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(lastSeen, "last");
  EXPECT_EQ(drained, sent + 1);
}

TEST_F(LocIpcTest, SenderMovesToAReCreatedSocketWhileTheOldOneStaysFull) {
  // The old socket is still open but nobody reads it; a new one is bound at the same path.
  const std::string name = "/dev/socket/kivo_moved";
  const std::string path = pathOf(name);
  const std::unique_ptr<RawSocket> old = bindRawSocket(path);
  auto sender = LocIpc::getLocIpcLocalSender(name.c_str());
  kivo_host::ScopedLogCapture quiet;
  ScopedSendTimeout shortWait(20);
  bool full = false;
  for (int i = 0; i < 100000 && !full; ++i) full = !ipcSend(*sender, std::string(4096, 'o'));
  ASSERT_TRUE(full);

  ASSERT_EQ(::unlink(path.c_str()), 0);
  const std::unique_ptr<RawSocket> fresh = bindRawSocket(path);
  ASSERT_TRUE(ipcSend(*sender, "to the new socket"));
  const std::optional<std::string> got = fresh->receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "to the new socket");
}

TEST_F(LocIpcTest, ConcurrentSendersDeliverEveryMessageOnceInPerThreadOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 300;
  ScopedSendTimeout generous(10000);
  auto listener = std::make_shared<RecordingListener>();
  auto recver = LocIpc::getLocIpcLocalRecver(listener, "/dev/socket/kivo_many");
  ASSERT_TRUE(listener->waitReady());
  // Half of the threads share one sender, the others have one each.
  auto shared = LocIpc::getLocIpcLocalSender("/dev/socket/kivo_many");

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::shared_ptr<LocIpcSender> own =
          t % 2 == 0 ? shared : LocIpc::getLocIpcLocalSender("/dev/socket/kivo_many");
      for (int i = 0; i < kPerThread; ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "%d:%d", t, i);
        if (!ipcSend(*own, text)) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(listener->waitForMessages(kThreads * kPerThread));

  std::vector<int> next(kThreads, 0);
  for (const Received& r : listener->messages()) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(r.bytes.c_str(), "%d:%d", &t, &i), 2) << r.bytes;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, next[static_cast<std::size_t>(t)]) << "thread " << t;
    next[static_cast<std::size_t>(t)] = i + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[static_cast<std::size_t>(t)], kPerThread);
}

// ---- The peer's owner ---------------------------------------------------------------------------

// Before the first datagram on a connection, the sender looks at whose socket it reached: with the
// allow-list of sender uids on, a uid the list names; without it, root, this user or the owner of
// the socket's folder (which the folder rule lets be another user only where unsafe folders are
// allowed). To any other socket nothing is sent, and one line names the path and the owner.
TEST_F(LocIpcTest, SenderSendsOnlyToASocketOfAUserWhoMayBeThePeer) {
  constexpr uid_t kOther = 4242;
  const uid_t self = ::geteuid();
  const struct {
    const char* what;
    uid_t socketOwner;
    bool folderOfOwner;  // the socket's folder belongs to the socket's owner (allowed as unsafe)
    std::vector<unsigned int> list;  // empty: no allow-list
    bool sent;
    const char* line;  // the end of the refusal's line
  } cases[] = {
      {"this user's, no list", self, false, {}, true, ""},
      {"this user's, listed", self, false, {self}, true, ""},
      {"this user's, not listed",
       self,
       false,
       {self + 1},
       false,
       "whom the allowed sender uids (KIVO_HOST_ALLOWED_SENDER_UIDS) do not name"},
      {"another user's, no list",
       kOther,
       false,
       {},
       false,
       "neither root, this user nor the owner of its folder (KIVO_HOST_ALLOWED_SENDER_UIDS names "
       "the peer's uid where it runs as another user)"},
      {"another user's, listed", kOther, false, {kOther}, true, ""},
      {"the folder owner's, no list", kOther, true, {}, true, ""},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.socketOwner != self && self != 0) continue;  // only root can give a file away
    const std::string folder = mRoot.path() + "/peer" + std::to_string(index);
    const std::string name = "/peer" + std::to_string(index++) + "/kivo";
    const std::unique_ptr<RawSocket> peer = bindRawSocket(pathOf(name));
    ASSERT_EQ(::lchown(pathOf(name).c_str(), c.socketOwner, static_cast<gid_t>(-1)), 0);
    if (c.folderOfOwner) {
      ASSERT_EQ(::chown(folder.c_str(), c.socketOwner, static_cast<gid_t>(-1)), 0);
    }
    ScopedUnsafeFolders setting(c.folderOfOwner);
    kivo_host::ScopedFaultInjection restore;
    if (!c.list.empty()) kivo_host::setAllowedSenderUids(c.list);
    kivo_host::ScopedLogCapture capture;
    auto sender = LocIpc::getLocIpcLocalSender(name.c_str());
    EXPECT_EQ(ipcSend(*sender, "requestStatus 0 kivo"), c.sent);
    EXPECT_EQ(ipcSend(*sender, "connectBackhaul\n kivo"), c.sent);
    const std::vector<std::string> refusals =
        kivo_sysinfocache::testing_support::logTextsWith(capture, "nothing sent", 6, "kivo_host");
    if (c.sent) {
      EXPECT_EQ(peer->receive(), std::optional<std::string>("requestStatus 0 kivo"));
      EXPECT_THAT(refusals, ::testing::IsEmpty());
      continue;
    }
    // One line, however many sends it refused.
    EXPECT_THAT(refusals, ::testing::ElementsAre("nothing sent to " + pathOf(name) +
                                                 ": its socket belongs to uid " +
                                                 std::to_string(c.socketOwner) + ", " + c.line));
    // Nothing went out: a datagram of the test's own is the first one the peer gets.
    ASSERT_TRUE(RawSocket().sendToPath(pathOf(name), "marker"));
    EXPECT_EQ(peer->receive(), std::optional<std::string>("marker"));
  }
}

}  // namespace

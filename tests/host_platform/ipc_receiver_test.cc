// The receiver of the host's local IPC (ipc_receiver.cc), over real AF_UNIX sockets under a
// private socket root: every message delivered whole, in order and after the ready call, an
// oversize datagram dropped with a line, the receiver's destruction from another thread, during
// traffic and from inside its own callbacks, and a forked child that leaves the parent's receiver
// alone.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_host/host_platform.h"
#include "kivo_host/test_hooks.h"
#include "platform/loc_ipc.h"
#include "platform/loc_timer.h"
#include "support/file_test_support.h"
#include "support/fork_test_support.h"
#include "support/ipc_test_support.h"
#include "support/loc_ipc_test_support.h"
#include "support/socket_test_support.h"

namespace {

using kivo_sysinfocache::testing_support::fileExists;
using kivo_sysinfocache::testing_support::hasErrorLine;
using kivo_sysinfocache::testing_support::ipcSend;
using kivo_sysinfocache::testing_support::LocIpcTest;
using kivo_sysinfocache::testing_support::RawSocket;
using kivo_sysinfocache::testing_support::RecordingListener;
using kivo_sysinfocache::testing_support::ScopedSendTimeout;
using kivo_sysinfocache::testing_support::waitUntil;
using Event = kivo_sysinfocache::testing_support::Event;
using Received = RecordingListener::Message;
using loc_util::ILocIpcListener;
using loc_util::LocIpc;
using loc_util::LocIpcRecver;
using loc_util::LocIpcSender;

constexpr unsigned int kMax = kivo_host::kIpcMaxMessageSize;

// ---- Delivery -----------------------------------------------------------------------------------

TEST_F(LocIpcTest, DeliversEveryMessageWholeAndTerminatedAfterReady) {
  std::string allBytes;
  for (int b = 0; b < 256; ++b) allBytes.push_back(static_cast<char>(b));
  std::string largest(kMax, '\0');
  for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<char>('a' + i % 26);
  const std::vector<std::string> payloads = {
      "first",
      "",                              // zero length
      std::string("\0", 1),            // one zero byte
      std::string("ab\0cd\0\0ef", 9),  // zeros inside
      allBytes,                        // every byte value
      largest,                         // exactly the maximum
      "x",
  };

  auto listener = std::make_shared<RecordingListener>(/*recordTerminator=*/true);
  std::unique_ptr<LocIpcRecver> recver =
      LocIpc::getLocIpcLocalRecver(listener, "/dev/socket/kivo_rx");
  ASSERT_NE(recver, nullptr);
  std::shared_ptr<LocIpcSender> sender = LocIpc::getLocIpcLocalSender("/dev/socket/kivo_rx");
  ASSERT_NE(sender, nullptr);

  // Sent without waiting for ready: the socket exists once the receiver does, and the ready
  // callback still comes before the first delivery.
  for (const std::string& payload : payloads) {
    EXPECT_TRUE(ipcSend(*sender, payload)) << "payload of " << payload.size() << " bytes";
  }
  ASSERT_TRUE(listener->waitForMessages(payloads.size()));
  EXPECT_EQ(listener->readyCalls(), 1);
  EXPECT_FALSE(listener->receivedBeforeReady());
  for (const Received& r : listener->messages()) EXPECT_EQ(r.recver, recver.get());

  std::vector<Received> got = listener->messages();
  ASSERT_EQ(got.size(), payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    EXPECT_EQ(got[i].bytes.size(), payloads[i].size());
    EXPECT_TRUE(got[i].bytes == payloads[i]);
    EXPECT_TRUE(got[i].terminated);
  }
}

TEST_F(LocIpcTest, SocketFileIsRemovedWithTheReceiver) {
  auto listener = std::make_shared<RecordingListener>();
  auto recver = LocIpc::getLocIpcLocalRecver(listener, "/dev/socket/kivo_gone");
  ASSERT_TRUE(listener->waitReady());
  EXPECT_TRUE(fileExists(pathOf("/dev/socket/kivo_gone")));
  recver.reset();
  EXPECT_FALSE(fileExists(pathOf("/dev/socket/kivo_gone")));
}

TEST_F(LocIpcTest, OversizeDatagramIsDroppedWithAnErrorLine) {
  kivo_host::ScopedLogCapture capture;
  auto listener = std::make_shared<RecordingListener>();
  auto recver = LocIpc::getLocIpcLocalRecver(listener, "/dev/socket/kivo_drop");
  ASSERT_TRUE(listener->waitReady());

  // A foreign sender, not bound by the maximum.
  RawSocket raw;
  ASSERT_TRUE(raw.valid());
  ASSERT_TRUE(raw.setSendBuffer(4 * static_cast<int>(kMax)));
  const std::string oversize(kMax + 1, 'z');
  ASSERT_TRUE(raw.sendToPath(pathOf("/dev/socket/kivo_drop"), oversize)) << std::strerror(errno);

  auto sender = LocIpc::getLocIpcLocalSender("/dev/socket/kivo_drop");
  ASSERT_TRUE(ipcSend(*sender, "next"));
  ASSERT_TRUE(listener->waitForMessages(1));
  std::vector<Received> got = listener->messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, "next");
  EXPECT_TRUE(hasErrorLine(capture, std::to_string(kMax + 1)));
}

// ---- Destruction --------------------------------------------------------------------------------

// Counts deliveries that come after the receiver's destruction returned.
class LateDeliveryListener : public ILocIpcListener {
 public:
  void onReceive(const char*, unsigned int, const LocIpcRecver*) override {
    ++received;
    if (destroyed.load()) ++late;
  }
  std::atomic<int> received{0};
  std::atomic<int> late{0};
  std::atomic<bool> destroyed{false};
};

TEST_F(LocIpcTest, DestructionDuringTrafficStopsDeliveryAndRemovesTheFile) {
  ScopedSendTimeout shortWait(50);
  kivo_host::ScopedLogCapture quiet;
  auto listener = std::make_shared<LateDeliveryListener>();
  auto recver = LocIpc::getLocIpcLocalRecver(listener, "/dev/socket/kivo_flood");
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      auto sender = LocIpc::getLocIpcLocalSender("/dev/socket/kivo_flood");
      while (!stop) ipcSend(*sender, "flood");
    });
  }
  waitUntil([&] { return listener->received >= 200; });
  EXPECT_GE(listener->received.load(), 200);
  recver.reset();
  listener->destroyed = true;
  EXPECT_FALSE(fileExists(pathOf("/dev/socket/kivo_flood")));
  // Let the senders keep going against the closed endpoint for a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  for (std::thread& thread : senders) thread.join();
  EXPECT_EQ(listener->late.load(), 0);
}

// Blocks in onReceive until released, and notes whether the receiver's destruction had already
// returned when it was about to return.
class BlockingListener : public ILocIpcListener {
 public:
  void onReceive(const char*, unsigned int, const LocIpcRecver*) override {
    entered.signal();
    released.wait();
    // Give a destructor that does not wait a chance to return first.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    destroyedBeforeReturn = destroyed.load();
    returned.signal();
  }
  Event entered;
  Event released;
  Event returned;
  std::atomic<bool> destroyed{false};
  std::atomic<bool> destroyedBeforeReturn{false};
};

TEST_F(LocIpcTest, DestructionFromAnotherThreadWaitsForTheRunningDelivery) {
  auto listener = std::make_shared<BlockingListener>();
  auto recver = LocIpc::getLocIpcLocalRecver(listener, "/dev/socket/kivo_block");
  auto sender = LocIpc::getLocIpcLocalSender("/dev/socket/kivo_block");
  ASSERT_TRUE(ipcSend(*sender, "hold"));
  ASSERT_TRUE(listener->entered.wait());
  std::thread destroyer([&] {
    recver.reset();
    listener->destroyed = true;
  });
  // Give the destroyer a head start into the destructor; the outcome must not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  listener->released.signal();
  destroyer.join();
  ASSERT_TRUE(listener->returned.wait());
  EXPECT_TRUE(listener->destroyed);
  EXPECT_FALSE(listener->destroyedBeforeReturn) << "the destructor returned during onReceive";
}

// The receiver that a SelfDestroyingListener destroys, handed to it once getLocIpcLocalRecver
// has returned.
struct OwnRecver {
  std::mutex mutex;
  std::unique_ptr<LocIpcRecver> recver;  // guarded by mutex
  Event handedOver;
  Event destroyed;  // the destruction from inside the callback has returned
};

// Destroys its own receiver from inside a callback.
class SelfDestroyingListener : public ILocIpcListener {
 public:
  SelfDestroyingListener(bool inReady, OwnRecver& own) : mInReady(inReady), mOwn(own) {}
  void onListenerReady() override {
    if (mInReady) destroyOwnRecver();
  }
  void onReceive(const char*, unsigned int, const LocIpcRecver*) override {
    if (!mInReady) destroyOwnRecver();
  }

 private:
  void destroyOwnRecver() {
    mOwn.handedOver.wait();
    {
      std::lock_guard<std::mutex> lock(mOwn.mutex);
      mOwn.recver.reset();
    }
    mOwn.destroyed.signal();
  }
  bool mInReady;
  OwnRecver& mOwn;
};

TEST_F(LocIpcTest, ReceiverCanBeDestroyedFromInsideItsOwnCallbacks) {
  struct Case {
    const char* what;
    bool inReady;
  };
  const Case cases[] = {{"from onListenerReady", true}, {"from onReceive", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string("/dev/socket/kivo_self_") + (c.inReady ? "r" : "m");
    OwnRecver own;
    std::weak_ptr<ILocIpcListener> watch;
    {
      auto listener = std::make_shared<SelfDestroyingListener>(c.inReady, own);
      watch = listener;
      std::unique_ptr<LocIpcRecver> recver = LocIpc::getLocIpcLocalRecver(listener, name.c_str());
      ASSERT_NE(recver, nullptr);
      {
        std::lock_guard<std::mutex> lock(own.mutex);
        own.recver = std::move(recver);
      }
      own.handedOver.signal();
    }
    if (!c.inReady) {
      auto sender = LocIpc::getLocIpcLocalSender(name.c_str());
      ASSERT_TRUE(ipcSend(*sender, "destroy yourself"));
    }
    ASSERT_TRUE(own.destroyed.wait());
    {
      std::lock_guard<std::mutex> lock(own.mutex);
      EXPECT_EQ(own.recver, nullptr);
    }
    EXPECT_FALSE(fileExists(pathOf(name)));
    // The delivering thread ends and lets go of the listener.
    waitUntil([&] { return watch.expired(); });
    EXPECT_TRUE(watch.expired());
  }
}

// ---- Fork ---------------------------------------------------------------------------------------

// function so that it is made on first use and never destroyed at exit.
std::unique_ptr<LocIpcRecver>& inheritedRecver() {
  static auto* const inherited = new std::unique_ptr<LocIpcRecver>();
  return *inherited;
}

// The child's half of the fork test: everything it checks becomes its exit status.
int forkedChild(const std::string& parentName) {
  // The receiver inherited from the parent is destroyed in the child: that must leave the parent
  // alone, which the parent checks.
  inheritedRecver().reset();
  // A receiver of the child's own works.
  auto listener = std::make_shared<RecordingListener>();
  auto recver = LocIpc::getLocIpcLocalRecver(listener, "/dev/socket/kivo_child");
  if (!listener->waitReady()) return 10;
  auto sender = LocIpc::getLocIpcLocalSender("/dev/socket/kivo_child");
  if (!ipcSend(*sender, "child to child") || !listener->waitForMessages(1)) return 11;
  // The parent's name stays the parent's.
  auto thief = std::make_shared<RecordingListener>();
  auto thiefRecver = LocIpc::getLocIpcLocalRecver(thief, parentName.c_str());
  thiefRecver.reset();
  if (thief->readyCalls() != 0) return 12;
  // Timers work in the child.
  struct Flag : loc_util::LocTimer {
    std::atomic<bool> fired{false};
    void timeOutCallback() override { fired.store(true); }
  } timer;
  timer.start(1, false);
  if (!waitUntil([&] { return timer.fired.load(); })) return 13;
  return 0;
}

TEST_F(LocIpcTest, ForkedChildLeavesTheParentsReceiverAloneAndGetsWorkingEndpoints) {
  kivo_host::ScopedLogCapture quiet;
  const std::string name = "/dev/socket/kivo_parent";
  auto listener = std::make_shared<RecordingListener>();
  inheritedRecver() = LocIpc::getLocIpcLocalRecver(listener, name.c_str());
  ASSERT_TRUE(listener->waitReady());
  // A timer of the parent that is pending across the fork.
  struct Count : loc_util::LocTimer {
    std::atomic<int> fired{0};
    void timeOutCallback() override { fired.fetch_add(1); }
  } pending;
  pending.start(300, false);
  if (!kivo_sysinfocache::testing_support::kChildThreadsAfterFork) {
    GTEST_SKIP() << "the child must start threads: ThreadSanitizer and qemu-user do not allow it";
  }
  kivo_sysinfocache::testing_support::settleBeforeFork();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(forkedChild(name));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see forkedChild for the step that failed";

  // The parent's receiver still has its file and its delivering thread.
  EXPECT_TRUE(fileExists(pathOf(name)));
  auto sender = LocIpc::getLocIpcLocalSender(name.c_str());
  ASSERT_TRUE(ipcSend(*sender, "parent still hears"));
  ASSERT_TRUE(listener->waitForMessages(1));
  EXPECT_EQ(listener->messages()[0].bytes, "parent still hears");
  waitUntil([&] { return pending.fired.load() != 0; });
  EXPECT_EQ(pending.fired.load(), 1) << "the parent's timer fired in the parent";
  inheritedRecver().reset();
  EXPECT_FALSE(fileExists(pathOf(name)));
}

}  // namespace

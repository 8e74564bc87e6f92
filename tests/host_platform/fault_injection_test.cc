// The host platform's fault-injection tools, each on its own: failing every Nth send, dropping
// or delaying deliveries, restricting senders by user id, their environment variables, and the
// scoped restore of all of them.
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kivo_fd/unique_fd.h"
#include "kivo_host/host_platform.h"
#include "kivo_host/test_hooks.h"
#include "platform/loc_ipc.h"
#include "support/ipc_test_support.h"
#include "support/log_test_support.h"
#include "support/scoped_environment.h"
#include "support/socket_test_support.h"

namespace kivo_sysinfocache {
namespace {

using loc_util::LocIpc;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing_support::ipcSend;
using testing_support::RawSocket;
using testing_support::ScopedSocketRoot;
using testing_support::waitUntil;
using Clock = std::chrono::steady_clock;
using Inbox = testing_support::RecordingListener;

using testing_support::kGenerousDeadline;
constexpr const char* kName = "/dev/socket/kivo_faults";

std::vector<std::string> warnings(const kivo_host::ScopedLogCapture& capture,
                                  const std::string& needle) {
  return testing_support::logTextsWith(capture, needle, 5, "kivo_host");
}

// Restricts the senders to `allowed`, or accepts all of them.
void restrictSenders(bool restrict, const std::vector<unsigned int>& allowed) {
  if (restrict) {
    kivo_host::setAllowedSenderUids(allowed);
  } else {
    kivo_host::acceptAllSenders();
  }
}

struct FaultInjectionTest : ::testing::Test {
  // A receiver at kName with a fresh inbox, ready.
  std::unique_ptr<loc_util::LocIpcRecver> receiver(const std::shared_ptr<Inbox>& inbox) {
    auto recver = LocIpc::getLocIpcLocalRecver(inbox, kName);
    EXPECT_TRUE(inbox->waitReady());
    return recver;
  }
  // Sends "m1" to "m<count>", then "last" (which the tools under test let through), and returns
  // what arrived once "last" has.
  std::vector<std::string> roundTrip(int count) {
    auto inbox = std::make_shared<Inbox>();
    auto recver = receiver(inbox);
    auto sender = LocIpc::getLocIpcLocalSender(kName);
    for (int i = 1; i <= count; ++i) EXPECT_TRUE(ipcSend(*sender, "m" + std::to_string(i)));
    EXPECT_TRUE(ipcSend(*sender, "last"));
    const bool arrived = inbox->waitForTexts(
        [](const std::vector<std::string>& got) { return !got.empty() && got.back() == "last"; });
    std::vector<std::string> got = inbox->texts();
    if (!arrived) {
      ADD_FAILURE() << "\"last\" never arrived";
      return got;
    }
    got.pop_back();
    return got;
  }

  ScopedSocketRoot root;
  kivo_host::ScopedFaultInjection restore;
  kivo_host::ScopedLogCapture capture;
};

TEST_F(FaultInjectionTest, EveryNthSendFailsWithoutSending) {
  auto inbox = std::make_shared<Inbox>();
  auto recver = receiver(inbox);
  auto first = LocIpc::getLocIpcLocalSender(kName);
  auto second = LocIpc::getLocIpcLocalSender(kName);
  kivo_host::setFailEveryNthSend(3);
  EXPECT_EQ(kivo_host::failEveryNthSend(), 3u);
  std::vector<bool> results;
  for (int i = 1; i <= 7; ++i) {
    // Counted over all senders of the process.
    results.push_back(ipcSend(i % 2 != 0 ? *first : *second, "s" + std::to_string(i)));
  }
  EXPECT_THAT(results, ElementsAre(true, true, false, true, true, false, true));
  kivo_host::setFailEveryNthSend(0);
  EXPECT_TRUE(ipcSend(*first, "s8"));
  ASSERT_TRUE(inbox->waitForMessages(6));
  EXPECT_THAT(inbox->texts(), ElementsAre("s1", "s2", "s4", "s5", "s7", "s8"));
  EXPECT_EQ(warnings(capture, "failed on purpose").size(), 2u);
  EXPECT_THAT(warnings(capture, "failed on purpose")[0], ::testing::HasSubstr("send 3 "));
}

TEST_F(FaultInjectionTest, EveryNthDeliveryIsDroppedPerReceiver) {
  kivo_host::setDropEveryNthDelivery(3);
  EXPECT_EQ(kivo_host::dropEveryNthDelivery(), 3u);
  // "last" is the 8th delivery, which is let through.
  EXPECT_THAT(roundTrip(7), ElementsAre("m1", "m2", "m4", "m5", "m7"));
  EXPECT_EQ(warnings(capture, "dropped datagram").size(), 2u);
  // A new receiver counts from its own start.
  capture.clear();
  EXPECT_THAT(roundTrip(4), ElementsAre("m1", "m2", "m4"));
  EXPECT_EQ(warnings(capture, "dropped datagram").size(), 1u);
  kivo_host::setDropEveryNthDelivery(0);
  EXPECT_THAT(roundTrip(3), ElementsAre("m1", "m2", "m3"));
}

TEST_F(FaultInjectionTest, DeliveriesWaitTheDelayAndDestructionCutsItShort) {
  kivo_host::setDeliveryDelayMs(200);
  EXPECT_EQ(kivo_host::deliveryDelayMs(), 200u);
  const auto start = Clock::now();
  EXPECT_THAT(roundTrip(2), ElementsAre("m1", "m2"));
  // Three deliveries, each after its wait (a lower bound only: a slow machine takes longer).
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(600));

  // A receiver in the middle of a very long wait is destroyed without waiting it out.
  kivo_host::setDeliveryDelayMs(600000);
  auto inbox = std::make_shared<Inbox>();
  auto recver = receiver(inbox);
  auto sender = LocIpc::getLocIpcLocalSender(kName);
  ASSERT_TRUE(ipcSend(*sender, "never delivered"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the wait begin
  auto destroyed = std::async(std::launch::async, [&recver] { recver.reset(); });
  EXPECT_EQ(destroyed.wait_for(kGenerousDeadline), std::future_status::ready);
  destroyed.wait();
  EXPECT_TRUE(inbox->texts().empty());
}

// Sends `text` to `path` from a socket of the test's own, with the given credentials when `uid`
// is set (only a privileged process may claim another user id).
bool sendWithCredentials(const std::string& path, const std::string& text, const uid_t* uid) {
  const RawSocket sender;
  if (!sender.valid()) return false;
  const ucred credentials{::getpid(), uid != nullptr ? *uid : ::getuid(), ::getgid()};
  return testing_support::sendWithControl(sender.fd(), path, text, SCM_CREDENTIALS,
                                          uid != nullptr ? &credentials : nullptr,
                                          sizeof credentials);
}

TEST_F(FaultInjectionTest, SendersAreAcceptedByTheirUserId) {
  const unsigned int me = static_cast<unsigned int>(::getuid());
  EXPECT_FALSE(kivo_host::senderUidRestricted()) << "off by default";
  const std::string path = kivo_host::socketPathForName(kName);
  const struct {
    const char* what;
    bool restrict;
    std::vector<unsigned int> allowed;
    bool delivered;
  } cases[] = {
      {"no restriction", false, {}, true},
      {"own uid allowed", true, {me + 1, me}, true},
      {"own uid not allowed", true, {me + 1}, false},
      {"empty list", true, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    capture.clear();
    restrictSenders(c.restrict, c.allowed);
    EXPECT_EQ(kivo_host::senderUidRestricted(), c.restrict);
    EXPECT_EQ(kivo_host::senderUidAllowed(me), c.delivered);
    auto inbox = std::make_shared<Inbox>();
    auto recver = receiver(inbox);
    ASSERT_TRUE(sendWithCredentials(path, "plain", nullptr));
    // The platform's own sender sends only to a socket whose owner the list names (this user's
    // socket, here).
    auto sender = LocIpc::getLocIpcLocalSender(kName);
    EXPECT_EQ(ipcSend(*sender, "hosted"), c.delivered);
    if (c.delivered) {
      ASSERT_TRUE(inbox->waitForMessages(2));
      EXPECT_THAT(inbox->texts(), ElementsAre("plain", "hosted"));
      EXPECT_TRUE(warnings(capture, "not an allowed sender").empty());
    } else {
      waitUntil([&] { return !warnings(capture, "not an allowed sender").empty(); });
      const std::vector<std::string> dropped = warnings(capture, "not an allowed sender");
      ASSERT_EQ(dropped.size(), 1u);
      EXPECT_THAT(dropped[0], ::testing::HasSubstr("from uid " + std::to_string(me) + " "));
      EXPECT_THAT(testing_support::logTextsWith(capture, "nothing sent to", 6, "kivo_host"),
                  ElementsAre("nothing sent to " + path + ": its socket belongs to uid " +
                              std::to_string(me) +
                              ", whom the allowed sender uids (KIVO_HOST_ALLOWED_SENDER_UIDS) "
                              "do not name"));
      EXPECT_TRUE(inbox->texts().empty());
    }
  }
}

TEST_F(FaultInjectionTest, ClaimedUserIdsAreCheckedAsTheKernelReportsThem) {
  // A privileged sender can claim another user id in its credentials; the kernel passes the
  // claim on, and the restriction applies to it.
  if (::geteuid() != 0) GTEST_SKIP() << "claiming another user id needs CAP_SETUID";
  const std::string path = kivo_host::socketPathForName(kName);
  kivo_host::setAllowedSenderUids({1000});
  auto inbox = std::make_shared<Inbox>();
  auto recver = receiver(inbox);
  const uid_t other = 1000;
  const uid_t superuser = 0;
  ASSERT_TRUE(sendWithCredentials(path, "as 0", &superuser));
  ASSERT_TRUE(sendWithCredentials(path, "as 1000", &other));
  ASSERT_TRUE(inbox->waitForMessages(1));
  kivo_host::setAllowedSenderUids({0});
  ASSERT_TRUE(sendWithCredentials(path, "as 1000 again", &other));
  ASSERT_TRUE(sendWithCredentials(path, "as 0 again", &superuser));
  ASSERT_TRUE(inbox->waitForMessages(2));
  EXPECT_THAT(inbox->texts(), ElementsAre("as 1000", "as 0 again"));
  EXPECT_EQ(warnings(capture, "not an allowed sender").size(), 2u);
}

// Sends `text` to `path` from a child process that runs as `uid` (and group `uid`, with no
// others): the socket is connected as this user, so the child needs no access to the folder.
// True when the child sent it.
bool sendAsUser(const std::string& path, const std::string& text, uid_t uid) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const RawSocket sender;
    const sockaddr_un address = testing_support::unixAddress(path);
    const bool sent =
        sender.valid() &&
        ::connect(sender.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
        ::setresuid(uid, uid, uid) == 0 &&
        ::send(sender.fd(), text.data(), text.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(text.size());
    ::_exit(sent ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// True when this process's user namespace maps every uid (as the receiver judges it).
bool everyUidMapped() {
  std::FILE* map = std::fopen("/proc/self/uid_map", "re");
  if (map == nullptr) return false;
  unsigned long inside = 1, outside = 1, count = 0;
  const int fields = std::fscanf(map, "%lu %lu %lu", &inside, &outside, &count);
  const bool one = std::fgetc(map) == '\n' && std::fgetc(map) == EOF;
  std::fclose(map);
  return fields == 3 && one && inside == 0 && outside == 0 && count == 4294967295ul;
}

TEST_F(FaultInjectionTest, SenderRunningAsUid65534IsThatUser) {
  // 65534 is also the uid that the kernel reports for a datagram without credentials (then with
  // pid 0) and for a user that a user namespace cannot map. With the pid, where every uid is
  // mapped, it is a real sender: a HAL side running as nobody is let in by a list holding 65534.
  if (::geteuid() != 0) GTEST_SKIP() << "running a sender as uid 65534 needs root (CAP_SETUID)";
  const std::string path = kivo_host::socketPathForName(kName);
  constexpr uid_t kNobody = 65534;
  auto inbox = std::make_shared<Inbox>();
  auto recver = receiver(inbox);
  const bool mapped = everyUidMapped();
  kivo_host::setAllowedSenderUids({kNobody});
  ASSERT_TRUE(sendAsUser(path, "from nobody", kNobody));
  const uid_t claimed = kNobody;  // a claim the kernel checked (CAP_SETUID)
  ASSERT_TRUE(sendWithCredentials(path, "claimed nobody", &claimed));
  if (mapped) {
    ASSERT_TRUE(inbox->waitForMessages(2));
  } else {
    // Here 65534 may stand for an unmappable user: taken as no credentials, with what to do.
    waitUntil([&] { return warnings(capture, "a HAL side must run as another uid").size() >= 2; });
  }
  // The list is read when a datagram is judged: from here on only this user is let in.
  kivo_host::setAllowedSenderUids({static_cast<unsigned int>(::getuid())});
  ASSERT_TRUE(sendAsUser(path, "from nobody, not listed", kNobody));
  ASSERT_TRUE(sendWithCredentials(path, "as me", nullptr));
  if (mapped) {
    ASSERT_TRUE(inbox->waitForMessages(3));
    EXPECT_THAT(inbox->texts(), ElementsAre("from nobody", "claimed nobody", "as me"));
    const std::vector<std::string> dropped = warnings(capture, "not an allowed sender");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_THAT(dropped[0], ::testing::HasSubstr("from uid 65534 "));
  } else {
    ASSERT_TRUE(inbox->waitForMessages(1));
    EXPECT_THAT(inbox->texts(), ElementsAre("as me"));
    EXPECT_EQ(warnings(capture, "a HAL side must run as another uid").size(), 3u);
  }
  EXPECT_TRUE(warnings(capture, "senders are restricted").empty());
}

TEST_F(FaultInjectionTest, RestrictionChangedForALiveReceiverAppliesToItsNextDatagrams) {
  // The receiver exists before the restriction: it must start asking for credentials when the
  // restriction comes, or the allowed sender's datagram would arrive without any and be refused.
  const unsigned int me = static_cast<unsigned int>(::getuid());
  auto inbox = std::make_shared<Inbox>();
  auto recver = receiver(inbox);
  auto sender = LocIpc::getLocIpcLocalSender(kName);
  kivo_host::setAllowedSenderUids({me});
  ASSERT_TRUE(ipcSend(*sender, "allowed"));
  ASSERT_TRUE(inbox->waitForMessages(1));
  kivo_host::setAllowedSenderUids({me + 1});
  ASSERT_TRUE(ipcSend(*sender, "refused"));
  waitUntil([&] { return !warnings(capture, "not an allowed sender").empty(); });
  kivo_host::acceptAllSenders();
  ASSERT_TRUE(ipcSend(*sender, "unrestricted"));
  ASSERT_TRUE(inbox->waitForMessages(2));
  EXPECT_THAT(inbox->texts(), ElementsAre("allowed", "unrestricted"));
  EXPECT_EQ(warnings(capture, "not an allowed sender").size(), 1u);
  EXPECT_TRUE(warnings(capture, "without sender credentials").empty());
}

// Sends `size` bytes to `path` from a socket of its own with `count` descriptors of `passed`
// attached; the socket's send buffer takes the largest datagram.
bool sendWithDescriptors(const std::string& path, std::size_t size, int passed, int count) {
  RawSocket sender;
  if (!sender.valid()) return false;
  (void)sender.setSendBuffer(4 * static_cast<int>(kivo_host::kIpcMaxMessageSize));
  return testing_support::sendWithDescriptors(sender.fd(), path, size, passed, count);
}

TEST_F(FaultInjectionTest, PassedDescriptorsAreNeverLeftOpen) {
  // 64 datagrams per case, each with descriptors attached: a leak of one per datagram would show
  // as 64 more open descriptors (and 60 of them fill a table of 256).
  constexpr int kDatagrams = 64;
  const unsigned int me = static_cast<unsigned int>(::getuid());
  const std::string path = kivo_host::socketPathForName(kName);
  const kivo_fd::UniqueFd passed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(passed.valid());
  const struct {
    const char* what;
    bool restrict;
    std::vector<unsigned int> allowed;
    std::size_t size;
    int descriptors;
    const char* logged;  // what each datagram logs, or null when it is delivered
  } cases[] = {
      {"delivered", false, {}, 10, 1, nullptr},
      {"delivered, many descriptors", false, {}, 10, 8, nullptr},
      {"delivered to a restricted receiver", true, {me}, 10, 3, nullptr},
      {"oversize", false, {}, kivo_host::kIpcMaxMessageSize + 1, 2, "dropped a datagram of"},
      {"oversize, restricted",
       true,
       {me},
       kivo_host::kIpcMaxMessageSize + 1,
       2,
       "dropped a datagram of"},
      {"from a refused uid", true, {me + 1}, 10, 2, "not an allowed sender"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    capture.clear();
    restrictSenders(c.restrict, c.allowed);
    auto inbox = std::make_shared<Inbox>();
    auto recver = receiver(inbox);
    const std::size_t before = testing_support::openDescriptorCount();
    for (int i = 0; i < kDatagrams; ++i) {
      ASSERT_TRUE(sendWithDescriptors(path, c.size, passed.get(), c.descriptors))
          << std::strerror(errno);
    }
    if (c.logged == nullptr) {
      ASSERT_TRUE(inbox->waitForMessages(kDatagrams));
    } else {
      auto logged = [&] { return testing_support::logTextsWith(capture, c.logged).size(); };
      waitUntil([&] { return logged() >= kDatagrams; });
      ASSERT_EQ(logged(), static_cast<std::size_t>(kDatagrams));
      EXPECT_TRUE(inbox->texts().empty());
    }
    EXPECT_EQ(testing_support::openDescriptorCount(), before);
  }
}

TEST_F(FaultInjectionTest, ScopedFaultInjectionRestoresEverySetting) {
  {
    kivo_host::ScopedFaultInjection inner;
    kivo_host::setFailEveryNthSend(2);
    kivo_host::setDropEveryNthDelivery(3);
    kivo_host::setDeliveryDelayMs(4);
    kivo_host::setAllowedSenderUids({5});
  }
  EXPECT_EQ(kivo_host::failEveryNthSend(), 0u);
  EXPECT_EQ(kivo_host::dropEveryNthDelivery(), 0u);
  EXPECT_EQ(kivo_host::deliveryDelayMs(), 0u);
  EXPECT_FALSE(kivo_host::senderUidRestricted());
  kivo_host::setAllowedSenderUids({7, 8});
  {
    kivo_host::ScopedFaultInjection inner;
    kivo_host::acceptAllSenders();
  }
  EXPECT_TRUE(kivo_host::senderUidRestricted());
  EXPECT_TRUE(kivo_host::senderUidAllowed(8));
  EXPECT_FALSE(kivo_host::senderUidAllowed(9));
}

// ---- The environment variables ------------------------------------------------------------------

constexpr const char* kVariables[] = {
    "KIVO_HOST_FAIL_EVERY_NTH_SEND", "KIVO_HOST_DROP_EVERY_NTH_DELIVERY",
    "KIVO_HOST_DELIVERY_DELAY_MS", "KIVO_HOST_ALLOWED_SENDER_UIDS"};

// Sets the four variables as given (null: unset) and puts the previous ones back on destruction.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::vector<const char*>& values) {
    for (std::size_t i = 0; i < 4; ++i) {
      mVariables.push_back(std::make_unique<testing_support::ScopedEnvironmentVariable>(
          kVariables[i],
          values[i] != nullptr ? std::optional<std::string>(values[i]) : std::nullopt));
    }
  }

 private:
  std::vector<std::unique_ptr<testing_support::ScopedEnvironmentVariable>> mVariables;
};

std::string settings() {
  char text[160];
  std::snprintf(text, sizeof text,
                "fail=%u drop=%u delay=%u restricted=%d allows0=%d allows1000=%d allows7=%d",
                kivo_host::failEveryNthSend(), kivo_host::dropEveryNthDelivery(),
                kivo_host::deliveryDelayMs(), kivo_host::senderUidRestricted() ? 1 : 0,
                kivo_host::senderUidAllowed(0) ? 1 : 0, kivo_host::senderUidAllowed(1000) ? 1 : 0,
                kivo_host::senderUidAllowed(7) ? 1 : 0);
  return text;
}

TEST_F(FaultInjectionTest, EnvironmentVariablesSetTheTools) {
  const struct {
    std::vector<const char*> values;  // the four variables, in the order of kVariables
    const char* settings;
    std::size_t warnings;
  } cases[] = {
      {{nullptr, nullptr, nullptr, nullptr},
       "fail=0 drop=0 delay=0 restricted=0 allows0=1 allows1000=1 allows7=1",
       0},
      {{"3", "4", "5", "0,1000"},
       "fail=3 drop=4 delay=5 restricted=1 allows0=1 allows1000=1 allows7=0",
       0},
      {{" 3 ", "0", "", " 7 , x,1000"},
       "fail=3 drop=0 delay=0 restricted=1 allows0=0 allows1000=1 allows7=1",
       1},
      // Not a number: the tool stays off. A list without a valid user id accepts no one.
      {{"often", "-1", "1000000001", "nobody"},
       "fail=0 drop=0 delay=0 restricted=1 allows0=0 allows1000=0 allows7=0",
       5},
      {{nullptr, nullptr, nullptr, ""},
       "fail=0 drop=0 delay=0 restricted=0 allows0=1 allows1000=1 allows7=1",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "expecting " << c.settings);
    capture.clear();
    ScopedEnvironment environment(c.values);
    kivo_host::readFaultInjectionEnvironment();
    EXPECT_EQ(settings(), c.settings);
    EXPECT_EQ(testing_support::logTextsWith(capture, "KIVO_HOST_", 5).size(), c.warnings);
  }
}

// The allow-list is looked up by binary search: any order, repeats and the ends of the range
// give the same answers as the list says.
TEST_F(FaultInjectionTest, AllowListAnswersForAnyOrderAndRepeats) {
  kivo_host::setAllowedSenderUids({4294967294u, 9, 3, 3, 0, 7});
  for (const unsigned int uid : {0u, 3u, 7u, 9u, 4294967294u}) {
    EXPECT_TRUE(kivo_host::senderUidAllowed(uid)) << uid;
  }
  for (const unsigned int uid : {1u, 2u, 4u, 8u, 10u, 4294967293u, 4294967295u}) {
    EXPECT_FALSE(kivo_host::senderUidAllowed(uid)) << uid;
  }
}

// The warnings that quote the setting escape it: a setting can forge no line and send no
// terminal escape through them; the rest of each line is its plain text.
TEST_F(FaultInjectionTest, AllowListWarningsQuoteTheSettingEscaped) {
  const struct {
    const char* value;
    std::vector<std::string> warnings;
  } cases[] = {
      {"1000,\x1b[2J\nW/kivo_host: forged",
       {"KIVO_HOST_ALLOWED_SENDER_UIDS: \"\\x1b[2J\\nW/kivo_host: forged\" is not a user id and "
        "is ignored"}},
      {"\x1b]0;title\x07\xc2\x9b",
       {"KIVO_HOST_ALLOWED_SENDER_UIDS: \"\\x1b]0;title\\x07\\xc2\\x9b\" is not a user id and is "
        "ignored",
        "KIVO_HOST_ALLOWED_SENDER_UIDS=\"\\x1b]0;title\\x07\\xc2\\x9b\" names no valid user id: no "
        "sender is accepted"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    capture.clear();
    ScopedEnvironment environment({nullptr, nullptr, nullptr, c.value});
    kivo_host::readFaultInjectionEnvironment();
    EXPECT_EQ(testing_support::logTextsWith(capture, "KIVO_HOST_ALLOWED_SENDER_UIDS", 5),
              c.warnings);
  }
}

}  // namespace
}  // namespace kivo_sysinfocache

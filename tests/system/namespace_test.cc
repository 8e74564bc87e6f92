// The host platform's endpoints across namespaces: a binder in another pid namespace sharing the
// socket folder, a process whose /proc is hidden, a sender that a receiver's user namespace cannot
// map. The far side runs in the helper program (namespace_helper.cc), which makes the namespace
// itself: a process with threads cannot enter a new user namespace, and only the children of the
// process that made a pid namespace are in it. Where a namespace cannot be made (a container that
// forbids it, a user without the right), the test is skipped with the helper's reason.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivo_fd/unique_fd.h"
#include "kivo_host/host_platform.h"
#include "kivo_host/test_hooks.h"
#include "platform/loc_ipc.h"
#include "support/ipc_test_support.h"
#include "support/socket_test_support.h"
#include "support/wait_test_support.h"

extern char** environ;

namespace kivo_sysinfocache {
namespace {

using Clock = std::chrono::steady_clock;
using testing_support::kGenerousDeadline;

constexpr int kSkipped = 77;  // the helper's status when the namespace cannot be made

std::vector<char*> execList(const std::vector<std::string>& first,
                            const std::vector<std::string>& rest) {
  std::vector<char*> list;
  for (const std::vector<std::string>* part : {&first, &rest}) {
    for (const std::string& item : *part) list.push_back(const_cast<char*>(item.c_str()));
  }
  list.push_back(nullptr);
  return list;
}

// The helper program run with the socket root in its environment (under the emulator in a cross
// build); its standard output and error read together through one pipe, its standard input a pipe
// that the test closes to end it. Killed and reaped on destruction if it still runs.
class Helper {
 public:
  Helper(const std::vector<std::string>& args, const std::string& socketRoot) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "KIVO_HOST_SOCKET_ROOT=", 22) != 0) env.emplace_back(*e);
    }
    env.push_back("KIVO_HOST_SOCKET_ROOT=" + socketRoot);
    std::vector<std::string> command = {KIVO_TOOL_LAUNCHER};
    command.push_back(KIVO_NAMESPACE_HELPER);
    mArgv = command;
    mArgv.insert(mArgv.end(), args.begin(), args.end());
    std::vector<char*> argv = execList(mArgv, {});
    std::vector<char*> envp = execList(env, {});
    kivo_fd::Pipe out = kivo_fd::makePipe();
    kivo_fd::Pipe in = kivo_fd::makePipe();
    if (!out.readEnd.valid() || !in.readEnd.valid()) return;
    mPid = ::fork();
    if (mPid == 0) {
      ::dup2(in.readEnd.get(), 0);
      ::dup2(out.writeEnd.get(), 1);
      ::dup2(out.writeEnd.get(), 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    mOutput = std::move(out.readEnd);
    mInput = std::move(in.writeEnd);
  }
  ~Helper() {
    if (mPid > 0 && !mStatus) {
      ::kill(mPid, SIGKILL);
      ::waitpid(mPid, nullptr, 0);
    }
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  bool started() const { return mPid > 0; }
  const std::string& text() const { return mText; }

  // Reads what the helper wrote, waiting at most `wait`; false once its output has ended.
  bool read(std::chrono::milliseconds wait) {
    if (!mOutput.valid()) return false;
    pollfd entry{mOutput.get(), POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return true;
    char buffer[4096];
    const ssize_t n = ::read(mOutput.get(), buffer, sizeof buffer);
    if (n <= 0) {
      mOutput.reset();
      return false;
    }
    mText.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  // Reads until the output holds `needle` or ends, or the deadline passes; whether it holds it.
  bool readUntil(const std::string& needle) {
    const auto deadline = Clock::now() + kGenerousDeadline;
    while (mText.find(needle) == std::string::npos && Clock::now() < deadline) {
      if (!read(std::chrono::milliseconds(50))) break;
    }
    return mText.find(needle) != std::string::npos;
  }
  // Ends its input, reads its output to the end and reaps it: its exit status (128 + the signal
  // of a killed one), or nothing when it did not end within the deadline.
  std::optional<int> finish() {
    mInput.reset();
    const auto deadline = Clock::now() + kGenerousDeadline;
    while (Clock::now() < deadline && read(std::chrono::milliseconds(50))) {
    }
    const std::optional<int> status = testing_support::waitForExit(mPid);
    if (!status) return std::nullopt;
    mStatus = status;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  }

 private:
  std::vector<std::string> mArgv;
  pid_t mPid = -1;
  kivo_fd::UniqueFd mOutput;
  kivo_fd::UniqueFd mInput;
  std::string mText;
  std::optional<int> mStatus;
};

// The number after `key` in the helper's output ("failed 3 of 3000": key "failed "), or -1.
long numberAfter(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(key);
  return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + key.size(), nullptr, 10);
}

// The lines of `text` that hold `needle`.
std::vector<std::string> linesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.find(needle) != std::string::npos) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

class QuietListener : public loc_util::ILocIpcListener {
 public:
  void onListenerReady() override {}
  void onReceive(const char*, unsigned int, const loc_util::LocIpcRecver*) override {}
};

bool bindsItsName(const std::string& name) {
  auto recver =
      loc_util::LocIpc::getLocIpcLocalRecver(std::make_shared<QuietListener>(), name.c_str());
  return recver != nullptr && kivo_host::socketFileBoundHere(kivo_host::socketPathForName(name));
}

class NamespaceTest : public ::testing::Test {
 protected:
  testing_support::ScopedSocketRoot mRoot;
};

// Two containers sharing a socket volume: a receiver here and one in a pid namespace of its own
// bind again and again beside each other in one folder. Neither may take the other's private bind
// folder for a dead process's leftover (a pid of one namespace means nothing in the other).
TEST_F(NamespaceTest, BindersInTwoPidNamespacesOfOneFolderNeverTakeEachOthersBinds) {
  constexpr int kInnerBinds = 3000;
  const std::string outerName = "/dev/socket/shared/kivo_outer";
  kivo_host::ScopedLogCapture capture;
  ASSERT_TRUE(bindsItsName(outerName));  // the folders are there before the helper starts
  Helper inner({"bind-loop", "/dev/socket/shared/kivo_inner", std::to_string(kInnerBinds)},
               mRoot.path());
  ASSERT_TRUE(inner.started());
  // This side binds for as long as the other does.
  int outerBinds = 0;
  int outerFailed = 0;
  while (inner.read(std::chrono::milliseconds(0))) {
    ++outerBinds;
    if (!bindsItsName(outerName)) ++outerFailed;
  }
  const std::optional<int> status = inner.finish();
  ASSERT_TRUE(status.has_value()) << inner.text();
  if (*status == kSkipped) GTEST_SKIP() << inner.text();
  ASSERT_EQ(*status, 0) << inner.text();
  const long innerFailed = numberAfter(inner.text(), "failed ");
  std::printf("binds failed: %d of %d here, %ld of %d in the other pid namespace\n", outerFailed,
              outerBinds, innerFailed, kInnerBinds);
  EXPECT_EQ(outerFailed, 0);
  EXPECT_EQ(innerFailed, 0) << inner.text();
  EXPECT_GT(outerBinds, 0);
}

// A minimal container or a chroot without /proc: the sender connects through the descriptor of the
// socket file it checked, and a receiver whose private folder's path is too long for a socket
// address binds through the folder's descriptor, both by /proc/self/fd. Without it each fails with
// one line that names /proc as the cause, never "no endpoint listening"; a receiver with a shorter
// path binds as ever.
TEST_F(NamespaceTest, WithoutProcASendAndALongBindFailWithALineNamingProc) {
  kivo_host::ScopedLogCapture quiet;
  const std::string peerName = "/dev/socket/kivo_peer";
  auto peer = std::make_shared<testing_support::RecordingListener>();
  auto peerRecver = loc_util::LocIpc::getLocIpcLocalRecver(peer, peerName.c_str());
  ASSERT_TRUE(peer->waitReady());
  // A socket path of the longest length an address holds, 107 bytes: the private folder's path
  // beside it (".kivo-<pid>-<n>/s" in place of "kivo_long") does not fit.
  const std::string leaf = "/kivo_long";
  const std::size_t padding = 107 - mRoot.path().size() - std::string("/dev/").size() - leaf.size();
  const std::string longName = "/dev/" + std::string(padding, 'p') + leaf;
  ASSERT_EQ(kivo_host::socketPathForName(longName).size(), 107u);
  const std::string shortName = "/dev/socket/kivo_short";

  Helper helper({"no-proc", peerName, longName, shortName}, mRoot.path());
  ASSERT_TRUE(helper.started());
  const std::optional<int> status = helper.finish();
  ASSERT_TRUE(status.has_value()) << helper.text();
  if (*status == kSkipped) GTEST_SKIP() << helper.text();
  ASSERT_EQ(*status, 0) << helper.text();
  const std::string& text = helper.text();
  EXPECT_EQ(numberAfter(text, "sent "), 0) << text;
  EXPECT_EQ(numberAfter(text, "long bound "), 0) << text;
  EXPECT_EQ(numberAfter(text, "short bound "), 1) << text;
  const std::string proc = "/proc/self/fd is missing: /proc must be mounted";
  EXPECT_THAT(
      linesWith(text, proc),
      ::testing::ElementsAre(
          "E/kivo_host: cannot connect to " + kivo_host::socketPathForName(peerName) +
              ": the connection goes through the descriptor of the socket file checked: " + proc,
          "E/kivo_host: cannot bind socket " + kivo_host::socketPathForName(longName) +
              ": the path of its private folder is too long for a socket address, and "
              "binding there goes through the folder's descriptor: " +
              proc))
      << text;
  EXPECT_THAT(linesWith(text, "no endpoint"), ::testing::IsEmpty()) << text;
  // Nothing reached the peer: a message of this process's own, sent after the helper ended, is
  // the first it gets.
  auto sender = loc_util::LocIpc::getLocIpcLocalSender(peerName.c_str());
  ASSERT_TRUE(testing_support::ipcSend(*sender, "after the helper"));
  ASSERT_TRUE(peer->waitForMessages(1));
  EXPECT_THAT(peer->texts(), ::testing::ElementsAre("after the helper"));
}

// The warning about a datagram from uid 65534 that a receiver's user namespace cannot tell from an
// unmappable user quotes the socket path escaped, as every other line does. The receiver runs in
// a user namespace that maps its own user alone; the sender runs as 65534 outside it.
TEST_F(NamespaceTest, TheUid65534WarningQuotesThePathEscaped) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a sender as uid 65534 needs root (CAP_SETUID)";
  const std::string name = "/dev/socket/kivo_65534\xc2\x9b\\";
  const std::string path = kivo_host::socketPathForName(name);
  Helper helper({"uid-65534", name}, mRoot.path());
  ASSERT_TRUE(helper.started());
  if (!helper.readUntil("ready\n")) {
    const std::optional<int> status = helper.finish();
    if (status == kSkipped) GTEST_SKIP() << helper.text();
    FAIL() << helper.text();
  }
  // From a child that has become uid 65534.
  const pid_t sender = ::fork();
  ASSERT_GE(sender, 0);
  if (sender == 0) {
    // Connected first: the user 65534 may not enter the private socket root.
    const testing_support::RawSocket socket;
    const sockaddr_un address = testing_support::unixAddress(path);
    const bool sent =
        socket.valid() &&
        ::connect(socket.fd(), testing_support::asSockaddr(address), sizeof address) == 0 &&
        ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
        ::setresuid(65534, 65534, 65534) == 0 && ::send(socket.fd(), "tac 1", 5, MSG_NOSIGNAL) == 5;
    ::_exit(sent ? 0 : 1);
  }
  const std::optional<int> sent = testing_support::waitForExit(sender);
  ASSERT_TRUE(sent.has_value());
  ASSERT_TRUE(WIFEXITED(*sent) && WEXITSTATUS(*sent) == 0);
  EXPECT_TRUE(helper.readUntil("a HAL side must run as another uid")) << helper.text();
  EXPECT_EQ(helper.finish(), 0) << helper.text();
  const std::vector<std::string> lines = linesWith(helper.text(), "from uid 65534");
  ASSERT_EQ(lines.size(), 1u) << helper.text();
  EXPECT_THAT(lines[0], ::testing::StartsWith("W/kivo_host: receiver " + mRoot.path() +
                                              "/dev/socket/kivo_65534\\xc2\\x9b\\\\ dropped"));
  EXPECT_EQ(std::count_if(lines[0].begin(), lines[0].end(),
                          [](char c) { return static_cast<unsigned char>(c) >= 0x80; }),
            0);
}

}  // namespace
}  // namespace kivo_sysinfocache

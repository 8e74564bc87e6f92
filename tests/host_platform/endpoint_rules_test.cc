// The binding rules of the host platform's receiving endpoints, asked through
// kivo_host::checkEndpoint: it judges each case as the receiver then binds it, and makes nothing.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kivo_host/host_platform.h"
#include "kivo_host/test_hooks.h"
#include "platform/loc_ipc.h"
#include "support/channel_test_support.h"
#include "support/file_test_support.h"
#include "support/fork_test_support.h"
#include "support/ipc_test_support.h"
#include "support/literal_bytes.h"
#include "support/log_test_support.h"
#include "support/socket_test_support.h"

namespace {

using kivo_sysinfocache::testing_support::inodeOf;
using kivo_sysinfocache::testing_support::logTextsWith;
using kivo_sysinfocache::testing_support::RawEndpoint;
using kivo_sysinfocache::testing_support::ScopedSocketRoot;
using kivo_sysinfocache::testing_support::ScopedUmask;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

// Everything under `root`: each entry's path, inode and mode, in order.
std::vector<std::tuple<std::string, ino_t, mode_t>> treeOf(const std::string& root) {
  std::vector<std::tuple<std::string, ino_t, mode_t>> tree;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    struct stat st;
    if (::lstat(entry.path().c_str(), &st) == 0) {
      tree.emplace_back(entry.path().string(), st.st_ino, st.st_mode);
    }
  }
  std::sort(tree.begin(), tree.end());
  return tree;
}

struct Outcome {
  kivo_host::EndpointCheck check;
  bool subscribed = false;  // subscribeClient's answer for the name, after the check
  bool bound = false;       // whether that subscription bound a socket file of its own there
};

// A subscription under `name`, on a channel of the test's own: its answer, and whether it bound
// a socket file of its own at the name's place (and so replaced whatever was there). The channel
// is destroyed again, and its receiver with it; a refused one started nothing, so it goes at once
// (starting no timer thread: a forked child may have to do without threads).
void subscribeAndLook(const std::string& name, Outcome& outcome) {
  using Peer = kivo_sysinfocache::SysInfoCacheHalChannelTestPeer;
  const std::string path = kivo_host::socketPathForName(name);
  const ino_t before = inodeOf(path);
  kivo_sysinfocache::SysInfoCacheHalChannel* const channel = Peer::make();
  std::string client = name;
  outcome.subscribed =
      channel->subscribeClient(client, kivo_sysinfocache::testing_support::kAllKinds, nullptr);
  outcome.bound = kivo_host::socketFileBoundHere(path) && inodeOf(path) != before;
  if (outcome.subscribed) {
    EXPECT_TRUE(Peer::destroy(channel)) << "timer expiries did not drain; the channel is leaked";
  } else {
    Peer::destroyAtOnce(channel);
  }
}

// The check and then a subscription under `name`, in a child process that is not root: root may
// make files in any folder, so a folder's write permission binds only other users. Run as root, the
// child takes the nobody user first.
Outcome checkAndBindWithoutRoot(const std::string& name) {
  Outcome outcome;
  const std::optional<std::string> fromChild =
      kivo_sysinfocache::testing_support::textFromChild([&name]() -> std::string {
        constexpr uid_t kNobody = 65534;
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
          return std::string();
        }
        Outcome inChild;
        inChild.check = kivo_host::checkEndpoint(name);
        subscribeAndLook(name, inChild);
        return std::string(inChild.check.usable ? "1" : "0") + (inChild.subscribed ? "1" : "0") +
               (inChild.bound ? "1" : "0") + inChild.check.problem;
      });
  if (!fromChild) {
    outcome.check.problem = "pipe failed";
    return outcome;
  }
  const std::string& text = *fromChild;
  if (text.size() < 3) {
    outcome.check.problem = "the child failed";
    return outcome;
  }
  outcome.check.usable = text[0] == '1';
  outcome.subscribed = text[1] == '1';
  outcome.bound = text[2] == '1';
  outcome.check.problem = text.substr(3);
  return outcome;
}

// What a case puts in place before the check, at the socket file of its name or on the way.
enum class InPlace {
  kNothing,         // no folder of the name exists
  kFileAsFolder,    // a regular file where the socket file's folder should be
  kLinkAsFolder,    // a link to a folder where the socket file's folder should be
  kFolderForAll,    // the socket file's folder, which every user may write to (no sticky bit)
  kReadOnlyFolder,  // the socket file's folder, which nobody may write to
  kReadOnlyParent,  // the socket file's folder is missing from a folder nobody may write to
  kRegularFile,     // a regular file at the socket file's place
  kLiveSocket,      // a socket bound there by someone else, who receives on it
  kStaleSocket,     // a socket file that nobody has bound, as a dead process leaves it
  kOwnReceiver,     // the socket file of a live receiver of this process
};

// Whatever must stay alive while a case is judged.
struct Prepared {
  std::unique_ptr<RawEndpoint> live;
  std::unique_ptr<loc_util::LocIpcRecver> ownReceiver;
};

Prepared prepare(InPlace setup, const std::string& name) {
  Prepared prepared;
  const fs::path path = kivo_host::socketPathForName(name);
  const fs::path folder = path.parent_path();
  switch (setup) {
    case InPlace::kNothing:
      break;
    case InPlace::kFileAsFolder:
      fs::create_directories(folder.parent_path());
      std::ofstream(folder) << "x";
      break;
    case InPlace::kLinkAsFolder:
      fs::create_directories(folder.string() + ".real");
      fs::create_directory_symlink(folder.filename().string() + ".real", folder);
      break;
    case InPlace::kFolderForAll:
    case InPlace::kReadOnlyFolder:
      fs::create_directories(folder);
      ::chmod(folder.c_str(), setup == InPlace::kFolderForAll ? 0777 : 0555);
      break;
    case InPlace::kReadOnlyParent:
      fs::create_directories(folder.parent_path());
      ::chmod(folder.parent_path().c_str(), 0555);
      break;
    case InPlace::kRegularFile:
      fs::create_directories(folder);
      std::ofstream(path) << "x";
      break;
    case InPlace::kLiveSocket:
      prepared.live = std::make_unique<RawEndpoint>(name);
      break;
    case InPlace::kStaleSocket:
      fs::create_directories(folder);
      ::mknod(path.c_str(), S_IFSOCK | 0600, 0);
      break;
    case InPlace::kOwnReceiver:
      prepared.ownReceiver = loc_util::LocIpc::getLocIpcLocalRecver(
          std::make_shared<kivo_sysinfocache::testing_support::RecordingListener>(), name.c_str());
      break;
  }
  return prepared;
}

// checkEndpoint, a subscription and its receiver give one answer for every name: the check
// says usable exactly where subscribeClient returns true and binds the name, and where it is
// refused the subscription returns false and leaves everything as it was.
TEST(EndpointRulesTest, CheckJudgesEveryCaseAsTheSubscriptionBindsItAndMakesNothing) {
  const ScopedUmask umask(022);  // any user may enter the folders the test makes
  ScopedSocketRoot root("kivo_endpoint_rules");
  // A user other than root may enter the root (for the cases run without root).
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  kivo_host::ScopedLogCapture quiet;
  const struct {
    const char* what;
    std::string name;
    InPlace setup;
    bool usable;
    bool live;            // what endpointLive says
    std::string problem;  // part of the problem text when not usable
    bool withoutRoot;     // judged in a process that is not root
  } cases[] = {
      {"missing folders, which the receiver makes", "/r1/missing/kivo", InPlace::kNothing, true,
       false, "", false},
      {"a file where a folder should be", "/r2/blocker/kivo", InPlace::kFileAsFolder, false, false,
       "/r2/blocker is not a folder", false},
      {"a link where a folder of the name should be", "/r3/linked/kivo", InPlace::kLinkAsFolder,
       false, false, "/r3/linked is not a folder", false},
      {"a folder that every user may write to", "/r4/open/kivo", InPlace::kFolderForAll, false,
       false, "folder " + root.path() + "/r4/open is not safe: every user may write to it", false},
      {"a folder that nobody may write to", "/r5/locked/kivo", InPlace::kReadOnlyFolder, false,
       false, "no file can be made in " + root.path() + "/r5/locked: Permission denied", true},
      {"a missing folder in a folder that nobody may write to", "/r6/locked/missing/kivo",
       InPlace::kReadOnlyParent, false, false,
       "no folder can be made in " + root.path() + "/r6/locked: Permission denied", true},
      {"a file that is not a socket", "/r7/kivo", InPlace::kRegularFile, false, false,
       "a file that is not a socket is there", false},
      {"a live endpoint of someone else", "/r8/kivo", InPlace::kLiveSocket, false, true,
       "another process is receiving on it", false},
      {"a stale socket file", "/r9/kivo", InPlace::kStaleSocket, true, false, "", false},
      {"the socket of a receiver of this process", "/r10/kivo", InPlace::kOwnReceiver, true, true,
       "", false},
      {"a name that leaves the root", "/r11/../../kivo", InPlace::kNothing, false, false,
       "leaves the socket root", false},
      {"a path too long for an address", "/r12/" + std::string(120, 'n'), InPlace::kNothing, false,
       false, "holds at most 107", false},
      {"an empty name", "", InPlace::kNothing, false, false, "names a folder, not a file", false},
      {"a name that ends in '/'", "/r14/kivo/", InPlace::kNothing, false, false,
       "names a folder, not a file", false},
      {"a name that starts by leaving the root", "../evil", InPlace::kNothing, false, false,
       "leaves the socket root", false},
      {"the HAL side's socket", "/dev/socket/location/socket_hal", InPlace::kNothing, false, false,
       "names the HAL side's socket", false},
      {"the HAL side's socket, written otherwise", "dev//socket/./location/socket_hal",
       InPlace::kNothing, false, false, "names the HAL side's socket", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Prepared prepared = prepare(c.setup, c.name);
    const auto before = treeOf(root.path());
    EXPECT_EQ(kivo_host::endpointLive(c.name), c.live);
    Outcome outcome;
    if (c.withoutRoot) {
      outcome = checkAndBindWithoutRoot(c.name);
    } else {
      outcome.check = kivo_host::checkEndpoint(c.name);
      EXPECT_EQ(treeOf(root.path()), before) << "the check made or changed a file";
      subscribeAndLook(c.name, outcome);
    }
    EXPECT_EQ(outcome.check.usable, c.usable);
    if (c.usable) {
      EXPECT_EQ(outcome.check.problem, "");
    } else {
      EXPECT_THAT(outcome.check.problem, HasSubstr(c.problem));
      // The tools print the problem after this, naming the socket file (or the name).
      if (c.name.find("..") == std::string::npos &&
          c.name.find("socket_hal") == std::string::npos) {
        EXPECT_THAT(outcome.check.problem, HasSubstr(kivo_host::socketPathForName(c.name)));
      }
    }
    // The subscription follows the same rules: it succeeds and binds exactly where the check said
    // it could, and where it refuses it leaves everything as it was.
    EXPECT_EQ(outcome.subscribed, c.usable);
    EXPECT_EQ(outcome.bound, c.usable);
    if (!c.usable) {
      EXPECT_EQ(treeOf(root.path()), before);
    }
  }
}

// A NUL or another control byte in a name gets one answer from checkEndpoint, from a
// subscription's receiver and from a sender: refused, with a line that shows the byte escaped,
// and nothing made under the root. (A subscription hands the name on as a C string, which a NUL
// would cut: "x\0/../../../escape" would bind "x".)
TEST(EndpointRulesTest, NamesWithANulOrControlByteAreRefusedByEveryPathAlike) {
  using kivo_sysinfocache::testing_support::bytes;
  ScopedSocketRoot root("kivo_endpoint_bytes");
  kivo_host::ScopedLogCapture capture;
  const struct {
    const char* what;
    std::string name;
    std::string shown;  // the name as the lines and the problem show it
  } cases[] = {
      {"a NUL before a name that stays in the root", bytes("..\0/x"), "..\\x00/x"},
      {"a NUL before a name that leaves it", bytes("x\0/../../../escape"),
       "x\\x00/../../../escape"},
      {"a line feed that would forge a line", "a/b\nE/kivo_host: forged",
       "a/b\\nE/kivo_host: forged"},
      {"a terminal escape", "ctl\x1b[2J", "ctl\\x1b[2J"},
      {"a tab", "tab\tname", "tab\\tname"},
      {"DEL", "del\x7f", "del\\x7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = treeOf(root.path());
    const kivo_host::EndpointCheck check = kivo_host::checkEndpoint(c.name);
    EXPECT_FALSE(check.usable);
    EXPECT_EQ(check.problem, "the endpoint name " + c.shown + " holds a NUL or control byte");

    capture.clear();
    kivo_sysinfocache::OwnedChannel channel = kivo_sysinfocache::makeChannel();
    std::string name = c.name;
    const bool hasNul = c.name.find('\0') != std::string::npos;
    // The channel refuses a NUL itself; the other bytes the platform's receiver refuses, and the
    // subscription with it.
    EXPECT_FALSE(
        channel->subscribeClient(name, kivo_sysinfocache::testing_support::kAllKinds, nullptr));
    EXPECT_EQ(treeOf(root.path()), before) << "the subscription bound a socket";
    if (hasNul) {
      EXPECT_THAT(logTextsWith(capture, "client name " + c.shown + " refused: it holds a NUL byte"),
                  ::testing::Not(::testing::IsEmpty()));
    } else {
      EXPECT_THAT(logTextsWith(capture, "receiver " + c.shown +
                                            " refused: the name holds a NUL or control byte"),
                  ::testing::Not(::testing::IsEmpty()));
      const std::shared_ptr<loc_util::LocIpcSender> sender =
          loc_util::LocIpc::getLocIpcLocalSender(c.name.c_str());
      EXPECT_FALSE(kivo_sysinfocache::testing_support::ipcSend(*sender, "x"));
      EXPECT_THAT(logTextsWith(capture, "sender to " + c.shown +
                                            " refused: the name holds a NUL or control byte"),
                  ::testing::Not(::testing::IsEmpty()));
    }
    for (const kivo_host::SystemLogLine& line : capture.systemLog()) {
      EXPECT_EQ(std::count_if(line.text.begin(), line.text.end(),
                              [](char b) { return static_cast<unsigned char>(b) < 0x20; }),
                0)
          << line.text;
    }
  }
}

}  // namespace

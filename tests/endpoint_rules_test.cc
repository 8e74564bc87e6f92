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
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kivo_host/host_platform.h"
#include "kivo_host/test_hooks.h"
#include "platform/loc_ipc.h"
#include "socket_test_support.h"

namespace {

using kivo_sysinfocache::testing_support::RawEndpoint;
using kivo_sysinfocache::testing_support::ScopedSocketRoot;
using kivo_sysinfocache::testing_support::ScopedUmask;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

class IdleListener : public loc_util::ILocIpcListener {
 public:
  void onListenerReady() override {}
  void onReceive(const char*, unsigned int, const loc_util::LocIpcRecver*) override {}
};

ino_t inodeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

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

// Whether a receiver of `name` binds a socket file of its own at the name's place (and so
// replaces whatever was there), or refuses. The receiver is destroyed again.
bool receiverBinds(const std::string& name) {
  const std::string path = kivo_host::socketPathForName(name);
  const ino_t before = inodeOf(path);
  auto recver =
      loc_util::LocIpc::getLocIpcLocalRecver(std::make_shared<IdleListener>(), name.c_str());
  return kivo_host::socketFileBoundHere(path) && inodeOf(path) != before;
}

struct Outcome {
  kivo_host::EndpointCheck check;
  bool bound = false;  // receiverBinds after the check
};

// The check and then a receiver of `name`, in a child process that is not root: root may make
// files in any folder, so a folder's write permission binds only other users. Run as root, the
// child takes the nobody user first.
Outcome checkAndBindWithoutRoot(const std::string& name) {
  Outcome outcome;
  int out[2];
  if (::pipe(out) != 0) {
    outcome.check.problem = "pipe failed";
    return outcome;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    constexpr uid_t kNobody = 65534;
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      ::_exit(1);
    }
    const kivo_host::EndpointCheck check = kivo_host::checkEndpoint(name);
    const bool bound = receiverBinds(name);
    const std::string text =
        std::string(check.usable ? "1" : "0") + (bound ? "1" : "0") + check.problem;
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (text.size() < 2) {
    outcome.check.problem = "the child failed";
    return outcome;
  }
  outcome.check.usable = text[0] == '1';
  outcome.bound = text[1] == '1';
  outcome.check.problem = text.substr(2);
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
      prepared.ownReceiver =
          loc_util::LocIpc::getLocIpcLocalRecver(std::make_shared<IdleListener>(), name.c_str());
      break;
  }
  return prepared;
}

TEST(EndpointRulesTest, CheckJudgesEveryCaseAsTheReceiverBindsItAndMakesNothing) {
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
      outcome.bound = receiverBinds(c.name);
    }
    EXPECT_EQ(outcome.check.usable, c.usable);
    if (c.usable) {
      EXPECT_EQ(outcome.check.problem, "");
    } else {
      EXPECT_THAT(outcome.check.problem, HasSubstr(c.problem));
      // The tools print the problem after this, naming the socket file.
      if (c.name.find("..") == std::string::npos) {
        EXPECT_THAT(outcome.check.problem, HasSubstr(kivo_host::socketPathForName(c.name)));
      }
    }
    // The receiver follows the same rules: it binds exactly where the check said it could, and
    // where it refuses it leaves everything as it was.
    EXPECT_EQ(outcome.bound, c.usable);
    if (!c.usable) {
      EXPECT_EQ(treeOf(root.path()), before);
    }
  }
}

}  // namespace

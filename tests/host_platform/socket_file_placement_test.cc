// The placing of a receiver's socket file by the host's local IPC (socket_file_placement.cc, with
// bound_socket_files.cc), over real AF_UNIX sockets under a private socket root: the modes of the
// socket and its folders, a stale file replaced, a file in use left alone, a newer receiver of this
// process taking its name over, names that cannot be used, a link swapped in while the socket is
// made, receivers of one name racing, and the private bind folders: one per socket folder, locked
// and kept, and those that ended processes left taken over or removed.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kivo_fd/unique_fd.h"
#include "kivo_host/host_platform.h"
#include "kivo_host/test_hooks.h"
#include "platform/loc_ipc.h"
#include "support/file_test_support.h"
#include "support/fork_test_support.h"
#include "support/ipc_test_support.h"
#include "support/loc_ipc_test_support.h"
#include "support/log_test_support.h"
#include "support/private_folder.h"

namespace {

using kivo_fd::UniqueFd;
using kivo_sysinfocache::testing_support::bindRawSocket;
using kivo_sysinfocache::testing_support::fileExists;
using kivo_sysinfocache::testing_support::hasErrorLine;
using kivo_sysinfocache::testing_support::inodeOf;
using kivo_sysinfocache::testing_support::ipcSend;
using kivo_sysinfocache::testing_support::LocIpcTest;
using kivo_sysinfocache::testing_support::makeFolders;
using kivo_sysinfocache::testing_support::permissionsOf;
using kivo_sysinfocache::testing_support::RawSocket;
using kivo_sysinfocache::testing_support::RecordingListener;
using kivo_sysinfocache::testing_support::ScopedUmask;
using kivo_sysinfocache::testing_support::waitUntil;
using loc_util::LocIpc;
using loc_util::LocIpcRecver;

// ---- Socket files -------------------------------------------------------------------------------

TEST_F(LocIpcTest, SocketAndFoldersGetTheirModesWhateverTheUmask) {
  const mode_t rootMode = permissionsOf(mRoot.path());
  // 0177 and up take this user's own access from what mkdir and bind make.
  const mode_t masks[] = {0000, 0022, 0077, 0177, 0577, 0777};
  int index = 0;
  for (mode_t mask : masks) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    const std::string top = "/m" + std::to_string(index++);
    const std::string name = top + "/socket/kivo_mode";
    auto listener = std::make_shared<RecordingListener>();
    std::unique_ptr<LocIpcRecver> recver;
    {
      ScopedUmask umask(mask);
      recver = LocIpc::getLocIpcLocalRecver(listener, name.c_str());
    }
    ASSERT_TRUE(listener->waitReady());
    struct stat st;
    ASSERT_EQ(::lstat(pathOf(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(permissionsOf(pathOf(top)), 0770u);
    EXPECT_EQ(permissionsOf(pathOf(top + "/socket")), 0770u);
  }
  // A folder that was there already keeps its mode.
  EXPECT_EQ(permissionsOf(mRoot.path()), rootMode);
}

// A stale file is the library doing its job when an earlier run of this user left it: a line of
// the informational level, which the default level does not show; one of another user's is a
// warning, naming the uid.
TEST_F(LocIpcTest, StaleSocketFileIsReplacedWithALineOfItsOwnersLevel) {
  const bool root = ::geteuid() == 0;
  const struct {
    const char* what;
    uid_t owner;
    int priority;
    const char* suffix;
  } cases[] = {{"this user's", ::geteuid(), 4, ""}, {"another user's", 4242, 5, " of uid 4242"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner != ::geteuid() && !root) continue;  // only root can give a file away
    const std::string name = std::string("/dev/socket/kivo_stale_") + std::to_string(c.owner);
    // At the default level, and at the level that shows informational lines.
    std::vector<kivo_host::SystemLogLine> lines;
    for (const int level : {3, 4}) {
      bindRawSocket(pathOf(name))->leaveStaleFile();  // closed: only the file is left
      ASSERT_EQ(::lchown(pathOf(name).c_str(), c.owner, static_cast<gid_t>(-1)), 0);
      const kivo_sysinfocache::testing_support::ScopedPlatformLogLevel platformLevel(level);
      kivo_host::ScopedLogCapture capture;
      auto listener = std::make_shared<RecordingListener>();
      auto recver = LocIpc::getLocIpcLocalRecver(listener, name.c_str());
      ASSERT_TRUE(listener->waitReady());
      auto sender = LocIpc::getLocIpcLocalSender(name.c_str());
      ASSERT_TRUE(ipcSend(*sender, "fresh"));
      ASSERT_TRUE(listener->waitForMessages(1));
      EXPECT_EQ(listener->messages()[0].bytes, "fresh");
      lines = capture.systemLog();
      recver.reset();
      if (level == 3 && c.priority == 4) {
        EXPECT_TRUE(lines.empty()) << lines[0].text;
      }
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, c.priority);
    EXPECT_EQ(lines[0].text, "replacing stale socket file " + pathOf(name) + c.suffix);
  }
}

TEST_F(LocIpcTest, FileInUseIsNeitherStolenNorRemoved) {
  struct Case {
    const char* what;
    bool liveSocket;  // else a regular file
  };
  const Case cases[] = {{"live socket", true}, {"regular file", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string("/dev/socket/kivo_taken_") + (c.liveSocket ? "s" : "f");
    const std::string path = pathOf(name);
    std::unique_ptr<RawSocket> live;
    if (c.liveSocket) {
      live = bindRawSocket(path);
    } else {
      makeFolders(path);
      const UniqueFd file(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
      ASSERT_TRUE(file.valid());
    }
    const ino_t inode = inodeOf(path);

    kivo_host::ScopedLogCapture capture;
    auto listener = std::make_shared<RecordingListener>();
    auto recver = LocIpc::getLocIpcLocalRecver(listener, name.c_str());
    EXPECT_EQ(recver, nullptr) << "a receiver that cannot bind is no receiver";
    EXPECT_TRUE(hasErrorLine(capture, path));
    EXPECT_EQ(inodeOf(path), inode);

    if (c.liveSocket) {
      // Messages still reach the owner of the socket.
      auto sender = LocIpc::getLocIpcLocalSender(name.c_str());
      ASSERT_TRUE(ipcSend(*sender, "for the owner"));
      const std::optional<std::string> got = live->receive();
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, "for the owner");
    }
    recver.reset();
    EXPECT_EQ(listener->readyCalls(), 0);
    EXPECT_EQ(inodeOf(path), inode) << "the failed receiver removed a file it did not make";
  }
}

TEST_F(LocIpcTest, SocketFileBoundHereTellsAReceiverOfThisProcessFromAnyOtherSocket) {
  kivo_host::ScopedLogCapture quiet;
  const std::string foreign = "/dev/socket/kivo_foreign";
  const std::unique_ptr<RawSocket> raw = bindRawSocket(pathOf(foreign));
  EXPECT_FALSE(kivo_host::socketFileBoundHere(pathOf(foreign)));
  // A receiver that found the name taken does not own it either.
  auto loser = std::make_shared<RecordingListener>();
  auto loserRecver = LocIpc::getLocIpcLocalRecver(loser, foreign.c_str());
  EXPECT_FALSE(kivo_host::socketFileBoundHere(pathOf(foreign)));

  const std::string own = "/dev/socket/kivo_own";
  auto listener = std::make_shared<RecordingListener>();
  auto recver = LocIpc::getLocIpcLocalRecver(listener, own.c_str());
  ASSERT_TRUE(listener->waitReady());
  EXPECT_TRUE(kivo_host::socketFileBoundHere(pathOf(own)));
  recver.reset();
  EXPECT_FALSE(kivo_host::socketFileBoundHere(pathOf(own)));
}

TEST_F(LocIpcTest, NewerReceiverOfThisProcessTakesItsNameOver) {
  // As a client subscribing again under its name does: the new receiver, then the old one gone.
  // The library doing its job: one informational line, which the default level does not show.
  const kivo_sysinfocache::testing_support::ScopedPlatformLogLevel informational(4);
  kivo_host::ScopedLogCapture capture;
  const std::string name = "/dev/socket/kivo_again";
  auto older = std::make_shared<RecordingListener>();
  auto olderRecver = LocIpc::getLocIpcLocalRecver(older, name.c_str());
  ASSERT_TRUE(older->waitReady());
  auto newer = std::make_shared<RecordingListener>();
  auto newerRecver = LocIpc::getLocIpcLocalRecver(newer, name.c_str());
  ASSERT_TRUE(newer->waitReady());
  const ino_t newerInode = inodeOf(pathOf(name));

  olderRecver.reset();
  EXPECT_EQ(inodeOf(pathOf(name)), newerInode) << "the older receiver removed the newer's file";
  auto sender = LocIpc::getLocIpcLocalSender(name.c_str());
  ASSERT_TRUE(ipcSend(*sender, "to the newer"));
  ASSERT_TRUE(newer->waitForMessages(1));
  EXPECT_EQ(newer->messages()[0].bytes, "to the newer");
  EXPECT_TRUE(older->messages().empty());
  const std::vector<kivo_host::SystemLogLine> lines = capture.systemLog();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, 4);
  EXPECT_EQ(lines[0].text,
            "socket " + pathOf(name) + " of an earlier receiver of this process is replaced");
}

TEST_F(LocIpcTest, UnusableNameGivesAnErrorAndNoReceiver) {
  // A regular file where a folder of the path should be.
  const std::string blocker = mRoot.path() + "/blocker";
  { const UniqueFd file(::open(blocker.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)); }
  struct Case {
    const char* what;
    std::string name;
    std::string logged;  // part of the error line
  };
  const Case cases[] = {
      {"path too long", "/dev/socket/" + std::string(200, 'n'), "too long"},
      {"folder cannot be made", "/blocker/socket/kivo", "blocker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kivo_host::ScopedLogCapture capture;
    auto listener = std::make_shared<RecordingListener>();
    auto recver = LocIpc::getLocIpcLocalRecver(listener, c.name.c_str());
    EXPECT_EQ(recver, nullptr);
    EXPECT_TRUE(hasErrorLine(capture, c.logged));
    auto sender = LocIpc::getLocIpcLocalSender(c.name.c_str());
    EXPECT_FALSE(ipcSend(*sender, "nowhere"));
    recver.reset();
    EXPECT_EQ(listener->readyCalls(), 0);
  }
}

TEST_F(LocIpcTest, LinkSwappedInWhileTheSocketIsMadeChangesNoOtherFile) {
  // Whoever may write to the socket's folder swaps a link in at the moment a chmod or unlink by
  // path would follow it: after a folder is made, and after the socket is bound.
  const std::string victimFile = mRoot.path() + "/victim_file";
  const std::string victimFolder = mRoot.path() + "/victim_folder";
  { const UniqueFd file(::open(victimFile.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)); }
  ASSERT_EQ(::chmod(victimFile.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(victimFolder.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(victimFolder.c_str(), 0700), 0);
  struct Case {
    const char* what;
    kivo_host::SocketFileStep step;
    std::string name;
    std::string swapped;  // the path replaced by a link
    std::string target;   // where the link points
  };
  const Case cases[] = {
      {"socket", kivo_host::SocketFileStep::kSocketBound, "/swap_s/kivo", pathOf("/swap_s/kivo"),
       victimFile},
      {"folder", kivo_host::SocketFileStep::kFolderMade, "/swap_f/inner/kivo",
       pathOf("/swap_f/inner"), victimFolder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int swaps = 0;
    kivo_host::ScopedSocketFileHook hook(
        [&](kivo_host::SocketFileStep step, const std::string& path) {
          if (step != c.step || path != c.swapped) return;
          ++swaps;
          std::error_code ignored;
          std::filesystem::remove(c.swapped, ignored);  // the socket file or the new folder
          ASSERT_EQ(::symlink(c.target.c_str(), c.swapped.c_str()), 0) << std::strerror(errno);
        });
    kivo_host::ScopedLogCapture capture;
    auto listener = std::make_shared<RecordingListener>();
    auto recver = LocIpc::getLocIpcLocalRecver(listener, c.name.c_str());
    ASSERT_EQ(swaps, 1);
    EXPECT_EQ(permissionsOf(victimFile), 0600u) << "a chmod followed the link";
    EXPECT_EQ(permissionsOf(victimFolder), 0700u) << "a chmod followed the link";
    EXPECT_TRUE(fileExists(victimFile));
    EXPECT_TRUE(hasErrorLine(capture, c.swapped));
    recver.reset();
    EXPECT_EQ(listener->readyCalls(), 0);
    struct stat st;
    ASSERT_EQ(::lstat(c.swapped.c_str(), &st), 0) << "the link was removed";
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
  // Nothing of the private folders is left behind.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(mRoot.path())) {
    EXPECT_EQ(entry.path().filename().string().rfind(".kivo-", 0), std::string::npos)
        << entry.path();
  }
}

TEST_F(LocIpcTest, ConcurrentReceiversOfOneNameNeitherFailNorRemoveTheirSuccessorsFile) {
  kivo_host::ScopedLogCapture capture;
  const std::string name = "/dev/socket/kivo_race";
  constexpr int kThreads = 8;
  constexpr int kRounds = 30;
  std::vector<std::shared_ptr<RecordingListener>> listeners(kThreads);
  std::vector<std::unique_ptr<LocIpcRecver>> last(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        auto listener = std::make_shared<RecordingListener>();
        auto recver = LocIpc::getLocIpcLocalRecver(listener, name.c_str());
        last[t] = std::move(recver);  // the previous one goes: it must not take the file along
        listeners[t] = listener;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const kivo_host::SystemLogLine& line : capture.systemLog()) {
    EXPECT_NE(line.priority, 6) << line.text;
  }
  // The file in place belongs to one of the receivers still alive, and it delivers.
  ASSERT_TRUE(fileExists(pathOf(name)));
  auto sender = LocIpc::getLocIpcLocalSender(name.c_str());
  ASSERT_TRUE(ipcSend(*sender, "to whoever holds the name"));
  int delivered = 0;
  waitUntil([&] {
    delivered = 0;
    for (const auto& listener : listeners) {
      delivered += static_cast<int>(listener->messages().size());
    }
    return delivered > 0;
  });
  EXPECT_EQ(delivered, 1);
  last.clear();
  EXPECT_FALSE(fileExists(pathOf(name))) << "the last owner removes its file";
}

// ---- Private bind folders, and the leftovers of killed processes --------------------------------

// The private bind folders (".kivo-<pid>-<n>") in `folder`.
std::vector<std::string> privateFoldersIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".kivo-", 0) == 0) names.push_back(name);
  }
  return names;
}

// The private folders of `names` whose name holds the process id `pid`.
std::vector<std::string> privateFoldersOf(pid_t pid, const std::vector<std::string>& names) {
  const std::string prefix = ".kivo-" + std::to_string(pid) + "-";
  std::vector<std::string> found;
  for (const std::string& name : names) {
    if (name.rfind(prefix, 0) == 0) found.push_back(name);
  }
  return found;
}

// Whether a lock on the folder `path` can be taken now (and is let go of again at once).
bool lockFree(const std::string& path) {
  const UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return folder.valid() && ::flock(folder.get(), LOCK_EX | LOCK_NB) == 0;
}

// The id of a process that has ended (and been reaped).
pid_t deadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A forked child that holds the lock of the folder `path` until it is destroyed, as a binder of
// another process (of another pid namespace, say) holds its private folder's.
class LockHoldingProcess {
 public:
  explicit LockHoldingProcess(const std::string& path) {
    kivo_fd::Pipe locked = kivo_fd::makePipe();
    kivo_fd::Pipe release = kivo_fd::makePipe();
    mPid = ::fork();
    if (mPid == 0) {
      release.writeEnd.reset();
      const UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      const char held = folder.valid() && ::flock(folder.get(), LOCK_EX) == 0 ? 'y' : 'n';
      (void)!::write(locked.writeEnd.get(), &held, 1);
      char ignored;
      (void)!::read(release.readEnd.get(), &ignored, 1);  // until the parent closes its end
      ::_exit(0);
    }
    locked.writeEnd.reset();
    char held = 'n';
    mHeld = ::read(locked.readEnd.get(), &held, 1) == 1 && held == 'y';
    mRelease = std::move(release.writeEnd);
  }
  ~LockHoldingProcess() {
    mRelease.reset();
    ::waitpid(mPid, nullptr, 0);
  }
  LockHoldingProcess(const LockHoldingProcess&) = delete;
  LockHoldingProcess& operator=(const LockHoldingProcess&) = delete;

  bool held() const { return mHeld; }

 private:
  pid_t mPid = -1;
  bool mHeld = false;
  UniqueFd mRelease;
};

TEST_F(LocIpcTest, NextBinderTakesOverOrRemovesOnlyThePrivateFoldersThatNoLiveProcessHolds) {
  const std::string folder = mRoot.path() + "/dev/left";
  std::filesystem::create_directories(folder);
  const std::string dead = std::to_string(deadPid());
  const std::string self = std::to_string(::getpid());
  enum Kind {
    kFolder,
    kFolderWithSocket,
    kHeldHere,   // locked through a descriptor of this process, as another thread's bind holds it
    kHeldThere,  // locked by another live process
    kFolderWithFile,
    kOpenFolder,
    kLink,
    kOtherOwner
  };
  // The process id in a name means nothing: whether the folder's lock can be taken decides.
  const struct {
    std::string name;
    Kind kind;
    bool removed;
  } cases[] = {
      {".kivo-" + dead + "-0", kFolderWithSocket, true},
      {".kivo-" + dead + "-1", kFolder, true},
      {".kivo-" + self + "-999", kFolder, true},  // no lock: no bind of this process in it
      {".kivo-1-0", kFolder, true},               // a live process's id, in some namespace
      {".kivo-" + self + "-998", kHeldHere, false},
      {".kivo-" + dead + "-6", kHeldThere, false},       // a dead id here, a live binder elsewhere
      {".kivo-" + dead + "-2", kFolderWithFile, false},  // not what a receiver leaves
      {".kivo-" + dead + "-3", kOpenFolder, false},      // not as a receiver makes it
      {".kivo-" + dead + "-4", kLink, false},            // never followed
      {".kivo-" + dead + "-5", kOtherOwner, false},      // someone else's
      {".kivo-" + dead, kFolder, false},                 // not the private folders' name
      {".kivo-" + dead + "-x", kFolder, false},
  };
  const bool root = ::geteuid() == 0;
  const std::string linked = mRoot.path() + "/linked";
  std::filesystem::create_directories(linked);
  std::unique_ptr<RawSocket> linkedSocket = bindRawSocket(linked + "/s");
  std::vector<std::unique_ptr<RawSocket>> sockets;
  std::vector<UniqueFd> heldHere;
  std::vector<std::unique_ptr<LockHoldingProcess>> heldThere;
  for (const auto& c : cases) {
    const std::string path = folder + "/" + c.name;
    if (c.kind == kLink) {
      ASSERT_EQ(::symlink(linked.c_str(), path.c_str()), 0);
      continue;
    }
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    if (c.kind == kOpenFolder) {
      ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }
    if (c.kind == kFolderWithSocket) sockets.push_back(bindRawSocket(path + "/s"));
    if (c.kind == kFolderWithFile) std::fclose(std::fopen((path + "/other").c_str(), "w"));
    if (c.kind == kOtherOwner && root) {
      ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
    }
    if (c.kind == kHeldHere) {
      heldHere.emplace_back(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_EQ(::flock(heldHere.back().get(), LOCK_EX), 0);
    }
    if (c.kind == kHeldThere) {
      heldThere.push_back(std::make_unique<LockHoldingProcess>(path));
      ASSERT_TRUE(heldThere.back()->held());
    }
  }
  for (auto& socket : sockets) socket->leaveStaleFile();  // as a killed receiver leaves it

  const kivo_sysinfocache::testing_support::ScopedPlatformLogLevel informational(4);
  kivo_host::ScopedLogCapture capture;
  auto listener = std::make_shared<RecordingListener>();
  auto recver = LocIpc::getLocIpcLocalRecver(listener, "/dev/left/kivo");
  ASSERT_TRUE(listener->waitReady());
  // One of those that no live process holds becomes this process's own (taken over, its lock
  // held); the others go.
  std::vector<std::string> takenOver;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without root the folder of "someone else" is this user's, and goes too.
    const bool removable = c.removed || (c.kind == kOtherOwner && !root);
    const std::string path = folder + "/" + c.name;
    if (removable && fileExists(path)) {
      takenOver.push_back(c.name);
      EXPECT_FALSE(lockFree(path)) << "a folder taken over is locked";
    } else {
      EXPECT_EQ(!fileExists(path), removable);
      if (!removable && c.kind != kHeldHere && c.kind != kHeldThere) {
        EXPECT_TRUE(lockFree(path)) << "a folder left alone is never taken over";
      }
    }
  }
  ASSERT_EQ(takenOver.size(), 1u);
  EXPECT_TRUE(fileExists(linked + "/s")) << "a link was followed";
  const std::string beside =
      " that an ended process left beside socket " + pathOf("/dev/left/kivo");
  const std::vector<std::string> removals =
      kivo_sysinfocache::testing_support::logTextsWith(capture, "removed the private folder", 4);
  EXPECT_EQ(removals.size(), root ? 3u : 4u);
  EXPECT_THAT(
      kivo_sysinfocache::testing_support::logTextsWith(capture, "took over the private folder", 4),
      ::testing::ElementsAre("took over the private folder " + takenOver[0] + beside));
  // The one that held a stale socket is gone or this process's own, its socket removed.
  const std::string withSocket = ".kivo-" + dead + "-0";
  EXPECT_TRUE(takenOver[0] == withSocket ||
              std::find(removals.begin(), removals.end(),
                        "removed the private folder " + withSocket + beside) != removals.end());
  EXPECT_FALSE(fileExists(folder + "/" + withSocket + "/s"));
  // Once its holder lets go, the next process that needs a private folder here takes it over or
  // removes it (this one has its own, and looks for leftovers only when it needs one).
  heldThere.clear();
  heldHere.clear();
  if (!kivo_sysinfocache::testing_support::kChildThreadsAfterFork) {
    std::printf("the next process's bind not tried: a forked child may not start threads here\n");
    return;
  }
  kivo_sysinfocache::testing_support::settleBeforeFork();
  const std::optional<std::string> next = kivo_sysinfocache::testing_support::textFromChild([&] {
    auto nextRecver = LocIpc::getLocIpcLocalRecver(std::make_shared<RecordingListener>(),
                                                   "/dev/left/kivo_next_process");
    std::string text = nextRecver != nullptr ? "bound" : "not bound";
    int there = 0;
    for (const std::string& name : {".kivo-" + dead + "-6", ".kivo-" + self + "-998"}) {
      if (!fileExists(folder + "/" + name)) continue;
      ++there;
      if (lockFree(folder + "/" + name)) text += " " + name + " left unlocked";
    }
    return text + " " + std::to_string(there);
  });
  // One of the two is the child's own now, the other one is gone.
  EXPECT_EQ(next, std::optional<std::string>("bound 1"));
}

TEST_F(LocIpcTest, ReceiversOfAProcessShareOneLockedPrivateFolderPerSocketFolder) {
  const std::string folder = mRoot.path() + "/dev/share";
  const auto ready = [](const char* name) {
    auto listener = std::make_shared<RecordingListener>();
    std::unique_ptr<LocIpcRecver> recver = LocIpc::getLocIpcLocalRecver(listener, name);
    EXPECT_TRUE(recver != nullptr && listener->waitReady()) << name;
    return recver;
  };
  std::unique_ptr<LocIpcRecver> first = ready("/dev/share/kivo_a");
  const std::vector<std::string> kept = privateFoldersIn(folder);
  ASSERT_EQ(kept.size(), 1u);
  ASSERT_EQ(privateFoldersOf(::getpid(), kept), kept);
  const std::string keptPath = folder + "/" + kept[0];
  EXPECT_EQ(permissionsOf(keptPath), 0700u);
  EXPECT_FALSE(lockFree(keptPath)) << "a live process's private folder must stay locked";

  // Later binds beside it, also at once from several threads and after every receiver has gone,
  // use the same folder; another socket folder gets one of its own.
  {
    std::vector<std::unique_ptr<LocIpcRecver>> many(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < many.size(); ++i) {
      threads.emplace_back([&many, i, &ready] {
        many[i] = ready(("/dev/share/kivo_t" + std::to_string(i)).c_str());
      });
    }
    for (std::thread& t : threads) t.join();
    for (const auto& recver : many) EXPECT_NE(recver, nullptr);
  }
  first.reset();
  std::unique_ptr<LocIpcRecver> again = ready("/dev/share/kivo_a");
  std::unique_ptr<LocIpcRecver> elsewhere = ready("/dev/other/kivo_a");
  EXPECT_EQ(privateFoldersIn(folder), kept);
  EXPECT_EQ(privateFoldersIn(mRoot.path() + "/dev/other").size(), 1u);
  EXPECT_FALSE(lockFree(keptPath));

  // A folder changed by someone else is let go of, never used: the next bind makes another one
  // (and follows no link put in its place).
  const std::string elsewhereFolder = mRoot.path() + "/outside";
  std::filesystem::create_directories(elsewhereFolder);
  ASSERT_EQ(::chmod(elsewhereFolder.c_str(), 0700), 0);
  const struct {
    const char* what;
    std::function<void(const std::string&)> change;
  } changes[] = {
      {"removed", [](const std::string& path) { std::filesystem::remove_all(path); }},
      {"opened to its group", [](const std::string& path) { ::chmod(path.c_str(), 0750); }},
      {"replaced by a link",
       [&](const std::string& path) {
         std::filesystem::remove_all(path);
         ASSERT_EQ(::symlink(elsewhereFolder.c_str(), path.c_str()), 0);
       }},
  };
  std::string current = kept[0];
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> before = privateFoldersOf(::getpid(), privateFoldersIn(folder));
    c.change(folder + "/" + current);
    std::unique_ptr<LocIpcRecver> next = ready("/dev/share/kivo_changed");
    std::vector<std::string> made = privateFoldersOf(::getpid(), privateFoldersIn(folder));
    made.erase(std::remove_if(made.begin(), made.end(),
                              [&](const std::string& name) {
                                return std::find(before.begin(), before.end(), name) !=
                                       before.end();
                              }),
               made.end());
    ASSERT_EQ(made.size(), 1u) << "no new private folder was made";
    current = made[0];
    EXPECT_FALSE(lockFree(folder + "/" + current));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhereFolder)) << "a bind followed the link";
  }

  // A forked child binds in a folder of its own, never in the parent's, which stays locked.
  if (!kivo_sysinfocache::testing_support::kChildThreadsAfterFork) return;
  const std::string parentFolder = current;
  kivo_sysinfocache::testing_support::settleBeforeFork();
  const std::optional<std::string> child = kivo_sysinfocache::testing_support::textFromChild([&] {
    auto recver = LocIpc::getLocIpcLocalRecver(std::make_shared<RecordingListener>(),
                                               "/dev/share/kivo_child");
    const std::vector<std::string> own = privateFoldersOf(::getpid(), privateFoldersIn(folder));
    return std::string(recver != nullptr ? "bound" : "not bound") + " " +
           std::to_string(own.size()) + (fileExists(folder + "/" + parentFolder) ? "" : " gone");
  });
  EXPECT_EQ(child, std::optional<std::string>("bound 1"));
  EXPECT_FALSE(lockFree(folder + "/" + parentFolder));
}

TEST_F(LocIpcTest, ProcessesKilledWhileSubscribingLeaveOnlyTheNextBindersPrivateFolder) {
  if (!kivo_sysinfocache::testing_support::kChildThreadsAfterFork) {
    GTEST_SKIP() << "the child must start threads: ThreadSanitizer and qemu-user do not allow it";
  }
  kivo_host::ScopedLogCapture quiet;
  const std::string folder = mRoot.path() + "/dev/kill";
  std::filesystem::create_directories(folder);
  kivo_sysinfocache::testing_support::settleBeforeFork();
  constexpr int kKills = 200;
  for (int i = 0; i < kKills; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Subscribes again and again until killed, somewhere in the middle of a bind.
      auto listener = std::make_shared<RecordingListener>();
      const std::string name = "/dev/kill/kivo_" + std::to_string(i);
      for (;;) LocIpc::getLocIpcLocalRecver(listener, name.c_str()).reset();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500 + 37 * (i % 50)));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  const std::size_t left = privateFoldersIn(folder).size();
  std::printf("private folders left by %d killed processes: %zu\n", kKills, left);
  auto listener = std::make_shared<RecordingListener>();
  auto recver = LocIpc::getLocIpcLocalRecver(listener, "/dev/kill/kivo_next");
  ASSERT_TRUE(listener->waitReady());
  // Only the folder that this process keeps for its own binds is there (one that a killed process
  // left, taken over).
  const std::vector<std::string> remaining = privateFoldersIn(folder);
  ASSERT_EQ(remaining.size(), 1u);
  EXPECT_FALSE(lockFree(folder + "/" + remaining[0]));
}

}  // namespace

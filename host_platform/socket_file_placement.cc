// The placing of a receiver's socket file (see socket_file_placement.h), and
// kivo_host::removeSocketFileBoundHere, which removes such a file by the same walk.
#include "socket_file_placement.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bound_socket_files.h"
#include "folder_trust.h"
#include "kivo_host/host_platform.h"
#include "kivo_sync/mutex.h"
#include "socket_folder.h"
#include "system_log.h"
#include "test_seam.h"

namespace loc_util {
namespace KIVO_HOST_INTERNAL host_ipc {
namespace {

constexpr mode_t kSocketFileMode = 0660;

// The private folders in which receivers bind their sockets are ".kivo-<pid>-<n>".
constexpr char kPrivatePrefix[] = ".kivo-";

// The process id in a private folder's name, or 0 when `name` is no such name.
pid_t privateFolderPid(const char* name) {
  if (std::strncmp(name, kPrivatePrefix, sizeof kPrivatePrefix - 1) != 0) return 0;
  const char* digits = name + sizeof kPrivatePrefix - 1;
  long long pid = 0;
  const char* c = digits;
  for (; *c >= '0' && *c <= '9' && pid <= INT_MAX; ++c) pid = pid * 10 + (*c - '0');
  if (c == digits || *c != '-' || pid <= 0 || pid > INT_MAX) return 0;
  const char* count = ++c;
  for (; *c >= '0' && *c <= '9'; ++c) {
  }
  return c != count && *c == '\0' ? static_cast<pid_t>(pid) : 0;
}

// The next entry of a folder listing. glibc's plain readdir on a 32-bit target fails with EOVERFLOW
// at an inode number above 32 bits (XFS, btrfs, overlays, a 64-bit kernel under emulation) unless
// the whole program is built with 64-bit file offsets: its 64-bit form reads every entry.
#if defined(__GLIBC__)
using FolderEntry = struct dirent64;
FolderEntry* nextEntry(DIR* dir) { return ::readdir64(dir); }
#else
using FolderEntry = struct dirent;
FolderEntry* nextEntry(DIR* dir) { return ::readdir(dir); }
#endif

// Removes the private folders that receivers killed while binding left in `folder`: a folder
// whose name gives the id of a process that no longer exists (kill(2) says ESRCH; a live process
// of another user, EPERM, keeps its folder), that belongs to this user, is no link and lets no one
// else in, as a receiver makes it. Only its socket "s" is removed from it, and then the folder if
// that emptied it. All on descriptors: nothing is followed, and a folder that someone else put
// there under such a name is left alone.
void removeLeftoverPrivateFolders(int folder, const std::string& logPath) {
  UniqueFd listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* dir = listing.valid() ? ::fdopendir(listing.get()) : nullptr;
  if (dir == nullptr) return;
  (void)listing.release();  // the stream owns it now
  std::vector<std::string> leftovers;
  const pid_t self = ::getpid();
  while (const FolderEntry* entry = nextEntry(dir)) {
    const pid_t pid = privateFolderPid(entry->d_name);
    if (pid == 0 || pid == self) continue;  // ours may be in use by another thread right now
    if (::kill(pid, 0) != 0 && errno == ESRCH) leftovers.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : leftovers) {
    const UniqueFd leftover(
        ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!leftover.valid() || ::fstat(leftover.get(), &st) != 0 ||
        !kivo_host::folder_trust::privateToThisUser(st)) {
      continue;
    }
    if (::fstatat(leftover.get(), "s", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode)) {
      (void)::unlinkat(leftover.get(), "s", 0);
    }
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0) {
      __android_log_print(KIVO_LOG_PRIORITY_WARN, kTag,
                          "removed the private folder %s that a dead process left beside socket %s",
                          name.c_str(), logPath.c_str());
    }
  }
}

// Whether renameat2 failed for want of the flag in the kernel or the file system.
bool unsupported(int err) { return err == EINVAL || err == ENOSYS; }

}  // namespace

bool PlacedSocketFile::reachFolder(const EndpointName& endpoint) {
  mLeaf = endpoint.leaf;
  FolderWalk walk =
      walkSocketFolder(mPath, endpoint.folders, endpoint.nameFolders, MissingFolders::kMake);
  if (walk.problem.kind != FolderProblem::kNone) {
    logFolderProblem(walk.problem, mPath);
    return false;
  }
  mFolder = std::move(walk.folder);
  return true;
}

bool PlacedSocketFile::bindInPlace(int sock) {
  const char* path = mLogPath.c_str();
  // A private folder beside the socket file's place, which no other user can change: the socket
  // is bound and given its mode there, out of reach, and then renamed into place.
  static std::atomic<unsigned int> gPrivateFolders{0};
  removeLeftoverPrivateFolders(mFolder.get(), mLogPath);
  std::string privateName;
  int made = -1;
  for (int attempt = 0; attempt < 100 && made != 0; ++attempt) {
    privateName = kPrivatePrefix + std::to_string(static_cast<long>(::getpid())) + "-" +
                  std::to_string(gPrivateFolders.fetch_add(1, std::memory_order_relaxed));
    made = ::mkdirat(mFolder.get(), privateName.c_str(), 0700);
    if (made != 0 && errno != EEXIST) break;
  }
  if (made != 0) {
    ErrorText e(errno);
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                        "cannot bind socket %s: cannot make a private folder beside it: %s", path,
                        e.text);
    return false;
  }
  // mkdirat applied the umask, which may leave this user no access to the folder.
  FolderProblem::Kind problem = FolderProblem::kNone;
  UniqueFd privateFolder(openMadeFolder(mFolder.get(), privateName.c_str(), 0700, problem));
  const int openError = errno;
  struct stat st;
  bool ok = privateFolder.valid() && ::fstat(privateFolder.get(), &st) == 0 &&
            kivo_host::folder_trust::privateToThisUser(st);
  if (!ok && problem != FolderProblem::kReplaced && problem != FolderProblem::kNone) {
    ErrorText e(openError);
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                        "cannot bind socket %s: cannot open its private folder %s: %s", path,
                        privateName.c_str(), e.text);
  } else if (!ok) {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                        "cannot bind socket %s: its private folder %s was replaced", path,
                        privateName.c_str());
  }
  const char* const kTemporary = "s";
  if (ok) {
    // The private folder's own path when it fits in an address, else the folder's descriptor.
    const std::string folderPath = mPath.substr(0, mPath.rfind(mLeaf));
    std::string bindPath = folderPath + privateName + "/" + kTemporary;
    sockaddr_un addr;
    socklen_t length = 0;
    if (!makeAddress(bindPath, addr, length)) {
      bindPath = "/proc/self/fd/" + std::to_string(privateFolder.get()) + "/" + kTemporary;
      makeAddress(bindPath, addr, length);
    }
    if (::bind(sock, asSockaddr(addr), length) != 0) {
      ErrorText e(errno);
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot bind socket %s: %s", path, e.text);
      ok = false;
    }
  }
  if (ok) {
    kivo_host::detail::runSocketFileHook(kivo_host::test_seam::kStepSocketBound, mPath);
    // bind applied the umask; the file is in the private folder, so its name is ours.
    if (::fchmodat(privateFolder.get(), kTemporary, kSocketFileMode, 0) != 0 ||
        ::fstatat(privateFolder.get(), kTemporary, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISSOCK(st.st_mode)) {
      ErrorText e(errno);
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot set the mode of socket %s: %s",
                          path, e.text);
      ok = false;
    }
  }
  if (ok) ok = install(privateFolder.get(), kTemporary, st.st_dev, st.st_ino);
  if (!ok && privateFolder.valid()) ::unlinkat(privateFolder.get(), kTemporary, 0);
  ::unlinkat(mFolder.get(), privateName.c_str(), AT_REMOVEDIR);
  return ok;
}
bool PlacedSocketFile::install(int privateFolder, const char* temporary, dev_t device,
                               ino_t inode) {
  const char* path = mLogPath.c_str();
  const char* leaf = mLeaf.c_str();
  BoundSocketFiles& bound = BoundSocketFiles::instance();
  kivo_sync::MutexLock lock(bound.mutex());
  // A few rounds, for a file that disappears or is replaced between the checks.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int moved = ::renameat2(privateFolder, temporary, mFolder.get(), leaf, RENAME_NOREPLACE);
    if (moved != 0 && unsupported(errno)) {
      // A hard link fails as well when the name is taken; then the private name goes.
      moved = ::linkat(privateFolder, temporary, mFolder.get(), leaf, 0);
      if (moved == 0) ::unlinkat(privateFolder, temporary, 0);
    }
    if (moved == 0) {
      bound.addLocked(device, inode);
      mOwnsFile = true;
      mDevice = device;
      mInode = inode;
      return true;
    }
    if (errno != EEXIST) {
      ErrorText e(errno);
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot bind socket %s: %s", path, e.text);
      return false;
    }
    const SocketFileJudgement there = judgeSocketFile(bound, mFolder.get(), leaf, mPath);
    const ErrorText e(there.error);
    switch (there.state) {
      case SocketFileState::kNone:
      case SocketFileState::kUnreadable:
        continue;  // gone meanwhile
      case SocketFileState::kNotSocket:
        __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                            "cannot bind socket %s: a file that is not a socket is in the way",
                            path);
        return false;
      case SocketFileState::kThisProcess:
        __android_log_print(KIVO_LOG_PRIORITY_WARN, kTag,
                            "socket %s of an earlier receiver of this process is replaced", path);
        break;
      case SocketFileState::kCannotProbe:
        __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot probe socket %s: %s", path,
                            e.text);
        return false;
      case SocketFileState::kLive:
        __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                            "cannot bind socket %s: another endpoint is live there", path);
        return false;
      case SocketFileState::kUnknown:
        __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                            "cannot bind socket %s: cannot tell whether it is in use (%s)", path,
                            e.text);
        return false;
      case SocketFileState::kStale:
        __android_log_print(KIVO_LOG_PRIORITY_WARN, kTag, "replacing stale socket file %s", path);
        break;
    }
    // Swap the new file in and the old one out in one step; the old one is removed only if it
    // is still the file checked above, else it is swapped back.
    if (::renameat2(privateFolder, temporary, mFolder.get(), leaf, RENAME_EXCHANGE) == 0) {
      struct stat old;
      if (::fstatat(privateFolder, temporary, &old, AT_SYMLINK_NOFOLLOW) == 0 &&
          old.st_dev == there.device && old.st_ino == there.inode) {
        ::unlinkat(privateFolder, temporary, 0);
        bound.addLocked(device, inode);
        mOwnsFile = true;
        mDevice = device;
        mInode = inode;
        return true;
      }
      ::renameat2(privateFolder, temporary, mFolder.get(), leaf, RENAME_EXCHANGE);
      continue;
    }
    if (!unsupported(errno)) continue;
    // No atomic swap here: remove the old file if it is still the one checked, then try again.
    struct stat again;
    if (::fstatat(mFolder.get(), leaf, &again, AT_SYMLINK_NOFOLLOW) == 0 &&
        again.st_dev == there.device && again.st_ino == there.inode) {
      ::unlinkat(mFolder.get(), leaf, 0);
    }
  }
  __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot bind socket %s: it stays in use",
                      path);
  return false;
}

void PlacedSocketFile::remove() {
  if (!mOwnsFile) return;
  mOwnsFile = false;
  BoundSocketFiles& bound = BoundSocketFiles::instance();
  kivo_sync::MutexLock lock(bound.mutex());
  bound.removeLocked(mDevice, mInode);
  // Only the file bound here: a successor may have bound a new one at the same path. A successor
  // of this process waits for the lock; one of another process finds this socket still open and
  // leaves it alone.
  struct stat st;
  if (::fstatat(mFolder.get(), mLeaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      st.st_dev == mDevice && st.st_ino == mInode) {
    ::unlinkat(mFolder.get(), mLeaf.c_str(), 0);
  }
}

}  // namespace host_ipc
}  // namespace loc_util

namespace kivo_host {

bool removeSocketFileBoundHere(const std::string& name) {
  using loc_util::host_ipc::BoundSocketFiles;
  using loc_util::host_ipc::EndpointName;
  using loc_util::host_ipc::FolderProblem;
  using loc_util::host_ipc::FolderWalk;
  using loc_util::host_ipc::MissingFolders;
  using loc_util::host_ipc::NameProblem;
  const EndpointName endpoint = loc_util::host_ipc::judgeEndpointName(name);
  if (endpoint.problem != NameProblem::kNone) return false;
  // The receiver's own walk, making nothing: the folder is reached as the receiver reached it.
  const FolderWalk walk = loc_util::host_ipc::walkSocketFolder(
      endpoint.path, endpoint.folders, endpoint.nameFolders, MissingFolders::kStop);
  if (walk.problem.kind != FolderProblem::kNone || !walk.complete) return false;
  BoundSocketFiles& bound = BoundSocketFiles::instance();
  // Held while the file is judged and removed, as a receiver of this process holds it while it
  // puts its file in place or removes it.
  kivo_sync::MutexLock lock(bound.mutex());
  struct stat st;
  if (::fstatat(walk.folder.get(), endpoint.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISSOCK(st.st_mode) || !bound.containsLocked(st.st_dev, st.st_ino)) {
    return false;
  }
  return ::unlinkat(walk.folder.get(), endpoint.leaf.c_str(), 0) == 0;
}

}  // namespace kivo_host

// The placing of a receiver's socket file (see socket_file_placement.h), and
// kivo_host::removeSocketFileBoundHere, which removes such a file by the same walk.
#include "socket_file_placement.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

// The private folders in which receivers bind their sockets are ".kivo-<pid>-<n>". The process id
// and the count only make the name unique: whether a folder is in use is told by the lock that
// its binder holds on it (flock), never by the id, which means nothing in another pid namespace.
constexpr char kPrivatePrefix[] = ".kivo-";

// Whether `name` is a private folder's name.
bool isPrivateFolderName(const char* name) {
  if (std::strncmp(name, kPrivatePrefix, sizeof kPrivatePrefix - 1) != 0) return false;
  const char* c = name + sizeof kPrivatePrefix - 1;
  const char* const digits = c;
  for (; *c >= '0' && *c <= '9'; ++c) {
  }
  if (c == digits || *c != '-') return false;
  const char* const count = ++c;
  for (; *c >= '0' && *c <= '9'; ++c) {
  }
  return c != count && *c == '\0';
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

// Whether the folder `fd` holds no entry but "." and "..". Reads through a copy of the descriptor
// (which shares its lock).
bool folderEmpty(int fd) {
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  DIR* dir = copy.valid() ? ::fdopendir(copy.get()) : nullptr;
  if (dir == nullptr) return false;
  (void)copy.release();  // the stream owns it now
  bool empty = true;
  while (const FolderEntry* entry = nextEntry(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

// Takes over or removes the private folders that ended processes left in `folder`: a folder with
// a private folder's name that belongs to this user, is no link and lets no one else in, as a
// binder makes it, and whose lock this call can take. A process holds that lock from before its
// first bind in the folder for as long as it keeps the folder (BoundSocketFiles), and the kernel
// lets go of it when the last descriptor of the process (and of any child it forked meanwhile) is
// closed, in whatever namespace the process ran; a folder whose lock is held, or cannot be taken
// for another reason (a file system without locks), is left alone. Only its socket "s" is removed
// from it. The first one that is then as a binder makes it (mode 0700, empty), whose name still
// leads to the folder locked, becomes this process's own (`taken`, with its lock held) unless
// `taken` holds one already; each of the others is removed if that emptied it. All on descriptors:
// nothing is followed, and a folder that someone else put there under such a name is left alone.
void takeLeftoverPrivateFolders(int folder, const std::string& logPath,
                                BoundSocketFiles::PrivateFolder& taken) {
  UniqueFd listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* dir = listing.valid() ? ::fdopendir(listing.get()) : nullptr;
  if (dir == nullptr) return;
  (void)listing.release();  // the stream owns it now
  std::vector<std::string> candidates;
  while (const FolderEntry* entry = nextEntry(dir)) {
    if (isPrivateFolderName(entry->d_name)) candidates.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : candidates) {
    UniqueFd leftover(
        ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!leftover.valid() || ::fstat(leftover.get(), &st) != 0 ||
        !kivo_host::folder_trust::privateToThisUser(st) ||
        ::flock(leftover.get(), LOCK_EX | LOCK_NB) != 0) {
      continue;
    }
    struct stat socket;
    bool socketFree = true;
    if (::fstatat(leftover.get(), "s", &socket, AT_SYMLINK_NOFOLLOW) == 0) {
      socketFree = S_ISSOCK(socket.st_mode) && ::unlinkat(leftover.get(), "s", 0) == 0;
    }
    struct stat there;
    if (!taken.folder.valid() && socketFree && (st.st_mode & 0777) == 0700 &&
        folderEmpty(leftover.get()) &&
        ::fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        there.st_dev == st.st_dev && there.st_ino == st.st_ino) {
      taken.name = name;
      taken.folder = std::move(leftover);
      taken.device = st.st_dev;
      taken.inode = st.st_ino;
      __android_log_print(
          KIVO_LOG_PRIORITY_INFO, kTag,
          "took over the private folder %s that an ended process left beside socket %s",
          name.c_str(), logPath.c_str());
      continue;
    }
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0) {
      __android_log_print(
          KIVO_LOG_PRIORITY_INFO, kTag,
          "removed the private folder %s that an ended process left beside socket %s", name.c_str(),
          logPath.c_str());
    }
  }
}

// What became of a private folder made for a bind.
enum class PrivateFolderState {
  kHeld,      // made, opened, private to this user and locked by this binder
  kLost,      // a remover took it before it was locked: another one is made
  kReplaced,  // something else is at its name
  kFailed,    // a call failed; errno says why
};

// Opens the private folder `name` just made in `folder` and takes its lock. A remover of another
// binder may have found it unlocked in between and removed it; then it is kLost, also when the
// lock was taken on the removed folder, which the check of its name afterwards tells. `st` gets
// the folder's status.
PrivateFolderState holdPrivateFolder(int folder, const char* name, UniqueFd& held,
                                     FolderProblem::Kind& problem, struct stat& st) {
  held = openMadeFolder(folder, name, 0700, problem, &st);
  if (!held.valid()) {
    if (problem == FolderProblem::kCannotOpen && errno == ENOENT) return PrivateFolderState::kLost;
    return problem == FolderProblem::kReplaced ? PrivateFolderState::kReplaced
                                               : PrivateFolderState::kFailed;
  }
  if (!kivo_host::folder_trust::privateToThisUser(st)) return PrivateFolderState::kReplaced;
  // A remover that holds the lock now removes the folder. Where the file system has no locks,
  // neither can a remover take one, so the folder is safe without.
  if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    return PrivateFolderState::kLost;
  }
  struct stat there;
  if (::fstatat(folder, name, &there, AT_SYMLINK_NOFOLLOW) != 0 || there.st_dev != st.st_dev ||
      there.st_ino != st.st_ino) {
    return PrivateFolderState::kLost;
  }
  return PrivateFolderState::kHeld;
}

// Whether renameat2 failed for want of the flag in the kernel or the file system.
bool unsupported(int err) { return err == EINVAL || err == ENOSYS; }

// What a receiver does about the file in the way of its socket file `path`, as judgeSocketFile
// found it: try again (kGone), replace it (kReplace: a stale socket, or the socket of an earlier
// receiver of this process), or leave it and fail, with the error line (kKeep).
enum class Occupant { kGone, kReplace, kKeep };
Occupant occupantAction(const SocketFileJudgement& there, const char* path) {
  const ErrorText e(there.error);
  switch (there.state) {
    case SocketFileState::kNone:
    case SocketFileState::kUnreadable:
      return Occupant::kGone;  // gone meanwhile
    case SocketFileState::kNotSocket:
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                          "cannot bind socket %s: a file that is not a socket is in the way", path);
      return Occupant::kKeep;
    case SocketFileState::kThisProcess:
      // A re-subscription under the same name: the library doing its job.
      __android_log_print(KIVO_LOG_PRIORITY_INFO, kTag,
                          "socket %s of an earlier receiver of this process is replaced", path);
      return Occupant::kReplace;
    case SocketFileState::kCannotProbe:
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot probe socket %s: %s", path,
                          e.text);
      return Occupant::kKeep;
    case SocketFileState::kLive:
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                          "cannot bind socket %s: another endpoint is live there", path);
      return Occupant::kKeep;
    case SocketFileState::kUnknown:
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                          "cannot bind socket %s: cannot tell whether it is in use (%s)", path,
                          e.text);
      return Occupant::kKeep;
    case SocketFileState::kStale:
      return Occupant::kReplace;  // its line once it is replaced, when its owner is known
  }
  return Occupant::kKeep;
}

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
  mFolderDevice = walk.device;
  mFolderInode = walk.inode;
  return true;
}

BoundSocketFiles::PrivateFolder* PlacedSocketFile::privateFolder(BoundSocketFiles& bound,
                                                                 bool& made) {
  made = false;
  // The kept folder, if its name here still leads to it and it is still as it was made: this
  // user's, mode 0700 (a look at its entry, in place of making, checking and removing one).
  if (BoundSocketFiles::PrivateFolder* kept =
          bound.privateFolderLocked(mFolderDevice, mFolderInode)) {
    struct stat st;
    if (::fstatat(mFolder.get(), kept->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode) && st.st_dev == kept->device && st.st_ino == kept->inode &&
        kivo_host::folder_trust::privateToThisUser(st) && (st.st_mode & 0777) == 0700) {
      return kept;
    }
    // Gone, or changed by someone else: let go of it (its lock with it) and make another.
    bound.forgetPrivateFolderLocked(mFolderDevice, mFolderInode);
  }
  // A private folder beside the socket file's place, which no other user can change: the sockets
  // are bound and given their mode there, out of reach, and then renamed into place. Its lock,
  // held for as long as this process keeps it, tells the removers of other processes that it is
  // in use. One that an ended process left is taken over; else one is made.
  static std::atomic<unsigned int> gPrivateFolders{0};
  BoundSocketFiles::PrivateFolder kept;
  kept.socketDevice = mFolderDevice;
  kept.socketInode = mFolderInode;
  takeLeftoverPrivateFolders(mFolder.get(), mLogPath, kept);
  if (kept.folder.valid()) {
    made = true;
    return &bound.keepPrivateFolderLocked(std::move(kept));
  }
  PrivateFolderState state = PrivateFolderState::kLost;
  FolderProblem::Kind problem = FolderProblem::kNone;
  int error = EEXIST;
  struct stat st;
  for (int attempt = 0; attempt < 100 && state == PrivateFolderState::kLost; ++attempt) {
    kept.name = kPrivatePrefix + std::to_string(static_cast<long>(::getpid())) + "-" +
                std::to_string(gPrivateFolders.fetch_add(1, std::memory_order_relaxed));
    if (::mkdirat(mFolder.get(), kept.name.c_str(), 0700) != 0) {
      error = errno;
      if (error == EEXIST) continue;
      break;
    }
    // mkdirat applied the umask, which may leave this user no access to the folder.
    state = holdPrivateFolder(mFolder.get(), kept.name.c_str(), kept.folder, problem, st);
    error = errno;
  }
  const char* path = mLogPath.c_str();
  switch (state) {
    case PrivateFolderState::kHeld:
      break;
    case PrivateFolderState::kLost: {
      const ErrorText e(error);
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                          "cannot bind socket %s: cannot make a private folder beside it: %s", path,
                          e.text);
      return nullptr;
    }
    case PrivateFolderState::kReplaced:
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                          "cannot bind socket %s: its private folder %s was replaced", path,
                          kept.name.c_str());
      return nullptr;
    case PrivateFolderState::kFailed: {
      const ErrorText e(error);
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                          "cannot bind socket %s: cannot open its private folder %s: %s", path,
                          kept.name.c_str(),
                          problem == FolderProblem::kNoProc ? kProcFdMissingText : e.text);
      ::unlinkat(mFolder.get(), kept.name.c_str(), AT_REMOVEDIR);
      return nullptr;
    }
  }
  kept.device = st.st_dev;
  kept.inode = st.st_ino;
  made = true;
  return &bound.keepPrivateFolderLocked(std::move(kept));
}

bool PlacedSocketFile::bindInPlace(int sock) {
  const char* path = mLogPath.c_str();
  BoundSocketFiles& bound = BoundSocketFiles::instance();
  // Held until the file is in place: this process's receivers bind one at a time in the private
  // folder they share.
  kivo_sync::MutexLock lock(bound.mutex());
  bool made = false;
  BoundSocketFiles::PrivateFolder* const kept = privateFolder(bound, made);
  if (kept == nullptr) return false;
  const int privateFolder = kept->folder.get();
  const char* const kTemporary = "s";
  // The private folder's own path when it fits in an address, else the folder's descriptor.
  const std::string folderPath = mPath.substr(0, mPath.rfind(mLeaf));
  std::string bindPath = folderPath + kept->name + "/" + kTemporary;
  sockaddr_un addr;
  socklen_t length = 0;
  const bool throughDescriptor = !makeAddress(bindPath, addr, length);
  if (throughDescriptor) {
    bindPath = descriptorPath(privateFolder, "/s");
    makeAddress(bindPath, addr, length);
  }
  bool ok = true;
  struct stat st;
  if (::bind(sock, asSockaddr(addr), length) != 0) {
    const int bindError = errno;
    const ErrorText e(bindError);
    if (throughDescriptor && bindError == ENOENT && procFdMissing()) {
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                          "cannot bind socket %s: the path of its private folder is too long for a "
                          "socket address, and binding there goes through the folder's "
                          "descriptor: %s",
                          path, kProcFdMissingText);
    } else {
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot bind socket %s: %s", path, e.text);
    }
    ok = false;
  }
  if (ok) {
    kivo_host::detail::runSocketFileHook(kivo_host::test_seam::kStepSocketBound, mPath);
    // bind applied the umask; the file is in the private folder, so its name is ours.
    if (::fchmodat(privateFolder, kTemporary, kSocketFileMode, 0) != 0 ||
        ::fstatat(privateFolder, kTemporary, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISSOCK(st.st_mode)) {
      ErrorText e(errno);
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot set the mode of socket %s: %s",
                          path, e.text);
      ok = false;
    }
  }
  if (ok) ok = install(bound, privateFolder, kTemporary, st.st_dev, st.st_ino);
  if (!ok) {
    ::unlinkat(privateFolder, kTemporary, 0);
    // A bind that fails leaves no folder that it made or took over: removed while its lock is
    // held (the descriptor closes after this).
    if (made) {
      ::unlinkat(mFolder.get(), kept->name.c_str(), AT_REMOVEDIR);
      bound.forgetPrivateFolderLocked(mFolderDevice, mFolderInode);
    }
  }
  return ok;
}

bool PlacedSocketFile::install(BoundSocketFiles& bound, int privateFolder, const char* temporary,
                               dev_t device, ino_t inode) {
  const char* path = mLogPath.c_str();
  // A few rounds, for a file that disappears or is replaced between the checks.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (moveIntoPlace(privateFolder, temporary)) {
      own(bound, device, inode);
      return true;
    }
    if (errno != EEXIST) {
      ErrorText e(errno);
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot bind socket %s: %s", path, e.text);
      return false;
    }
    const SocketFileJudgement there = judgeSocketFile(bound, mFolder.get(), mLeaf.c_str(), mPath);
    switch (occupantAction(there, path)) {
      case Occupant::kGone:
        continue;
      case Occupant::kKeep:
        return false;
      case Occupant::kReplace:
        break;
    }
    if (replaceOccupant(privateFolder, temporary, there)) {
      own(bound, device, inode);
      return true;
    }
  }
  __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot bind socket %s: it stays in use",
                      path);
  return false;
}

bool PlacedSocketFile::moveIntoPlace(int privateFolder, const char* temporary) const {
  const char* leaf = mLeaf.c_str();
  int moved = ::renameat2(privateFolder, temporary, mFolder.get(), leaf, RENAME_NOREPLACE);
  if (moved != 0 && unsupported(errno)) {
    // A hard link fails as well when the name is taken; then the private name goes.
    moved = ::linkat(privateFolder, temporary, mFolder.get(), leaf, 0);
    if (moved == 0) ::unlinkat(privateFolder, temporary, 0);
  }
  return moved == 0;
}

bool PlacedSocketFile::replaceOccupant(int privateFolder, const char* temporary,
                                       const SocketFileJudgement& there) const {
  const char* leaf = mLeaf.c_str();
  // Swap the new file in and the old one out in one step; the old one is removed only if it
  // is still the file judged, else it is swapped back.
  if (::renameat2(privateFolder, temporary, mFolder.get(), leaf, RENAME_EXCHANGE) == 0) {
    struct stat old;
    if (::fstatat(privateFolder, temporary, &old, AT_SYMLINK_NOFOLLOW) == 0 &&
        old.st_dev == there.device && old.st_ino == there.inode) {
      ::unlinkat(privateFolder, temporary, 0);
      if (there.state == SocketFileState::kStale) logStaleReplaced(old.st_uid);
      return true;
    }
    ::renameat2(privateFolder, temporary, mFolder.get(), leaf, RENAME_EXCHANGE);
    return false;
  }
  if (!unsupported(errno)) return false;
  // No atomic swap here: remove the old file if it is still the one judged; the next round moves
  // the new one in.
  struct stat again;
  if (::fstatat(mFolder.get(), leaf, &again, AT_SYMLINK_NOFOLLOW) == 0 &&
      again.st_dev == there.device && again.st_ino == there.inode &&
      ::unlinkat(mFolder.get(), leaf, 0) == 0 && there.state == SocketFileState::kStale) {
    logStaleReplaced(again.st_uid);
  }
  return false;
}

void PlacedSocketFile::own(BoundSocketFiles& bound, dev_t device, ino_t inode) {
  bound.addLocked(device, inode);
  mOwnsFile = true;
  mDevice = device;
  mInode = inode;
}

void PlacedSocketFile::logStaleReplaced(uid_t owner) const {
  // A file that an earlier run of this user left is the library doing its job; one of another
  // user is worth a look (that user's endpoint died, or did not remove its file).
  if (owner == ::geteuid()) {
    __android_log_print(KIVO_LOG_PRIORITY_INFO, kTag, "replacing stale socket file %s",
                        mLogPath.c_str());
  } else {
    __android_log_print(KIVO_LOG_PRIORITY_WARN, kTag, "replacing stale socket file %s of uid %u",
                        mLogPath.c_str(), static_cast<unsigned int>(owner));
  }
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

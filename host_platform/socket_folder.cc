// The folders of the host platform's socket files (see socket_folder.h).
#include "socket_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "system_log.h"
#include "test_hooks_internal.h"

namespace loc_util {
namespace host_ipc KIVO_HOST_INTERNAL {
namespace {

constexpr mode_t kFolderMode = 0770;

// The trust rule for a folder on the way to a socket file: it belongs to root or to this
// process's user, and not every user may write to it unless it has the sticky bit. Whoever else
// owns or may write to a folder could replace the socket file in it. Empty when the folder passes.
std::string untrustedReason(const struct stat& st) {
  if (kivo_host::allowUnsafeSocketFolders()) return std::string();
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return "it belongs to user " + std::to_string(static_cast<unsigned long>(st.st_uid));
  }
  if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return "every user may write to it";
  }
  return std::string();
}

}  // namespace

// Opens the folder of the socket file `path` on a descriptor, walking it from the file system's
// root (or the working folder, for a relative path) one folder at a time, and makes the missing
// ones with kFolderMode whatever the umask. The last `nameFolders` folders come from the endpoint
// name: no link is followed there; links are followed only in the socket root's own part. A
// folder made here gets its mode on its descriptor, after the descriptor is checked to be that
// of a folder of this user. Every folder passes untrustedReason. Invalid (with an error line) on
// failure. (Reaching the root's folders by their paths, not from "/" down, also keeps the walk
// right under an emulator that maps "/" to a target's system root, as qemu-user does.)
UniqueFd openSocketFolder(const std::string& path, const std::vector<std::string>& folders,
                          std::size_t nameFolders) {
  const bool absolute = !path.empty() && path.front() == '/';
  UniqueFd folder(::open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string walked = absolute ? "/" : ".";
  for (std::size_t i = 0;; ++i) {
    if (!folder.valid()) {
      ErrorText e(errno);
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot open folder %s for socket %s: %s",
                          walked.c_str(), path.c_str(), e.text);
      return UniqueFd();
    }
    struct stat st;
    if (::fstat(folder.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot use folder %s for socket %s",
                          walked.c_str(), path.c_str());
      return UniqueFd();
    }
    const std::string reason = untrustedReason(st);
    if (!reason.empty()) {
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                          "folder %s of socket %s is not safe: %s (a setting, "
                          "KIVO_HOST_ALLOW_UNSAFE_FOLDERS=1, allows it)",
                          walked.c_str(), path.c_str(), reason.c_str());
      return UniqueFd();
    }
    if (i == folders.size()) return folder;

    const std::string& component = folders[i];
    if (walked.back() != '/') walked.push_back('/');
    walked += component;
    // The socket root's own folders are reached by their paths, following links; the trust of
    // each folder before them makes that sound (nobody else can change their entries). The
    // folders of the name are reached from the folder before them, never following a link.
    const bool inName = i >= folders.size() - nameFolders;
    const auto openNext = [&](int flags) {
      flags |= O_RDONLY | O_DIRECTORY | O_CLOEXEC;
      return inName ? ::openat(folder.get(), component.c_str(), flags | O_NOFOLLOW)
                    : ::open(walked.c_str(), flags);
    };
    UniqueFd next(openNext(0));
    if (!next.valid() && errno == ENOENT) {
      const int madeResult = inName ? ::mkdirat(folder.get(), component.c_str(), kFolderMode)
                                    : ::mkdir(walked.c_str(), kFolderMode);
      if (madeResult != 0 && errno != EEXIST) {
        ErrorText e(errno);
        __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                            "cannot make folder %s for socket %s: %s", walked.c_str(), path.c_str(),
                            e.text);
        return UniqueFd();
      }
      runSocketFileHook(kivo_host::SocketFileStep::kFolderMade, walked);
      // Whatever is there now is opened without following a link, and gets its mode only when
      // it is a folder of this user: mkdirat applied the umask.
      next.reset(openNext(O_NOFOLLOW));
      struct stat made;
      if (next.valid() && (::fstat(next.get(), &made) != 0 || made.st_uid != ::geteuid())) {
        __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                            "cannot set the mode of folder %s: it was replaced", walked.c_str());
        return UniqueFd();
      }
      if (next.valid() && ::fchmod(next.get(), kFolderMode) != 0) {
        ErrorText e(errno);
        __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot set the mode of folder %s: %s",
                            walked.c_str(), e.text);
        return UniqueFd();
      }
    }
    if (!next.valid()) {
      ErrorText e(errno);
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                          "cannot open folder %s for socket %s without following a link: %s",
                          walked.c_str(), path.c_str(), e.text);
      return UniqueFd();
    }
    folder = std::move(next);
  }
}

std::vector<std::string> pathComponents(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

}  // namespace KIVO_HOST_INTERNAL
}  // namespace loc_util

namespace kivo_host {

bool socketFileBoundHere(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  loc_util::host_ipc::BoundSocketFiles& bound = loc_util::host_ipc::BoundSocketFiles::instance();
  kivo_sync::MutexLock lock(bound.mutex());
  return bound.containsLocked(st.st_dev, st.st_ino);
}

}  // namespace kivo_host
